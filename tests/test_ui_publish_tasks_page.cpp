/*
 * Exercises the publish tasks page against a real database in a temporary folder, with a real
 * scheduler behind it. A test writes tasks and items straight into the tables, shows the page,
 * then clicks painted buttons, types into filters or emits the scheduler's signals, and compares
 * both what the view shows and what the tables hold afterwards. Direct writes raise no signal, so
 * after the page is shown a test must emit one or call refresh() for the page to take them up.
 * Answers to dialogs are queued before the action that asks. Dialog state, the folder opener, the
 * page size and the clock are shared by the process and are put back by init() or a scope guard.
 */
#include "support/publish_world.h"
#include "support/test_env.h"

#include "core/clock.h"
#include "publish/pacing.h"
#include "publish/queue_estimate.h"
#include "publish/scheduler.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/pages/accounts_page.h"
#include "ui/pages/duplicate_dialog.h"
#include "ui/pages/publish_tasks_delegate.h"
#include "ui/pages/publish_tasks_model.h"
#include "ui/pages/publish_tasks_page.h"
#include "ui/pages/settle_dialog.h"

#include <QBrush>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTreeView>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace tarn;

namespace {

using Model = PublishTasksModel;

// A small ledger written straight into the database.
struct Ledger {
    // All rows go through the process-wide database, the same one the page and the scheduler use.
    // The reference is taken when the ledger is built, which is why World creates its temporary
    // base first.
    Database& db = Database::instance();

    // The nickname may be left out. The page then has to fall back to the account name, which
    // several tests rely on when they expect names such as acc_1 in a question.
    qint64 account(const QString& platform, const QString& name, const QString& nickname = {}) {
        return db
            .execute("INSERT INTO accounts(platform, account_name, nickname) VALUES(?, ?, ?)",
                     {platform, name, nickname})
            .lastrowid;
    }
    qint64 content(const QString& type, const QString& title) {
        return db.execute("INSERT INTO contents(type, title) VALUES(?, ?)", {type, title}).lastrowid;
    }
    // Tasks made with the defaults all carry the same creation time, so an order of newest first
    // can come only from their ids. The tests that compare lists of ids depend on that.
    qint64 task(qint64 content_id, const QString& status = QStringLiteral("done"),
                const QString& created_at = QStringLiteral("2024-03-05 09:07:33")) {
        return db
            .execute("INSERT INTO publish_tasks(content_id, status, created_at) VALUES(?, ?, ?)",
                     {content_id, status, created_at})
            .lastrowid;
    }
    // Nothing is checked on the way in, so a test can store a state the page does not know, a
    // blank evidence path or a finish without a start. The task's own status is not adjusted
    // either; the test chooses it separately.
    qint64 item(qint64 task_id, qint64 account_id, const QString& status, const QString& reason = {},
                const QString& evidence = {}, const QString& started = {}, const QString& finished = {}) {
        return db
            .execute(
                "INSERT INTO publish_task_items(task_id, account_id, status, result_reason, evidence_path, "
                "started_at, finished_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
                {task_id, account_id, status, reason, evidence, started, finished})
            .lastrowid;
    }
    // Reads the row anew at each call, so a copy taken before an action can be compared with the
    // row as it is after it.
    Row item_row(qint64 id) { return db.query_one("SELECT * FROM publish_task_items WHERE id = ?", {id}); }
};

// Only tasks the model has read so far are searched. A task on a page not yet loaded gives an
// invalid index, whose data is empty, so the comparison that follows fails on an empty text.
QModelIndex task_index(const Model* model, qint64 task_id) {
    for (int r = 0; r < model->rowCount(); ++r)
        if (model->task(r).id == task_id)
            return model->index(r, 0);
    return {};
}

// The item's row in the view, opening its task first as a user would.
QModelIndex item_index(PublishTasksPage& page, qint64 item_id, int column = 0) {
    // The items of a task are read when it is opened, so each task is expanded before its rows are
    // counted. The search leaves every task it passed open, and some tests call it for that effect
    // alone. Tasks without items are passed over, and an unknown id gives an invalid index.
    Model* model = page.model();
    for (int r = 0; r < model->rowCount(); ++r) {
        const QModelIndex parent = model->index(r, 0);
        if (model->task(r).total == 0)
            continue;
        page.tree()->expand(parent);
        for (int i = 0; i < model->rowCount(parent); ++i) {
            const QModelIndex index = model->index(i, column, parent);
            if (index.data(Model::IdRole).toLongLong() == item_id)
                return index;
        }
    }
    return {};
}

QStringList shown_buttons(PublishTasksPage& page, qint64 item_id) {
    // The row's buttons are not widgets but areas the delegate works out for a cell, so the texts
    // are taken from the delegate for the cell's present rectangle. An item without actions gives
    // an empty list.
    const QModelIndex index = item_index(page, item_id, Model::ColActions);
    QStringList texts;
    for (const auto& b : page.delegate()->buttons(page.tree()->visualRect(index), index))
        texts << page.delegate()->action_text(b.action);
    return texts;
}

bool click_button(PublishTasksPage& page, qint64 item_id, int action) {
    const QModelIndex index = item_index(page, item_id, Model::ColActions);
    if (!index.isValid())
        return false;
    // Scrolling has to come before the rectangle is read, since visualRect is in viewport
    // coordinates and moves with the list. Taken the other way round, the click would land on
    // another row or outside the viewport.
    page.tree()->scrollTo(index);
    const QRect cell = page.tree()->visualRect(index);
    for (const auto& b : page.delegate()->buttons(cell, index)) {
        if (b.action == action) {
            // The event is delivered before mouseClick returns, so the action and any question it
            // asks have run by the next line. The result true says only that the button was there
            // and was clicked, not that its action succeeded.
            QTest::mouseClick(page.tree()->viewport(), Qt::LeftButton, {}, b.rect.center());
            return true;
        }
    }
    return false;
}

// A missing menu gives an empty list, so a test comparing the texts fails on the difference and
// does not dereference a null pointer.
QStringList menu_texts(QMenu* menu) {
    QStringList texts;
    if (menu)
        for (QAction* a : menu->actions())
            texts << a->text();
    return texts;
}

// Reduces the signals to the order in which the ids first appeared. An item that starts and ends
// sends its id twice, so signals for 7, 7, 4, 4 become 7, 4.
QList<qint64> first_seen(const QSignalSpy& spy) {
    QList<qint64> ids;
    for (const auto& args : spy)
        if (!ids.contains(args.first().toLongLong()))
            ids << args.first().toLongLong();
    return ids;
}

// Ids of the task rows the view shows, top to bottom.
QList<qint64> shown_tasks(PublishTasksPage& page) {
    QList<qint64> ids;
    // Filtering hides rows in the view while the model goes on holding them, so the view is asked
    // about each row. Tasks not read yet are not counted, and the result is therefore what is
    // shown up to now, not everything that matches.
    for (int r = 0; r < page.model()->rowCount(); ++r)
        if (!page.tree()->isRowHidden(r, {}))
            ids << page.model()->task(r).id;
    return ids;
}

// Scrolls down until every page is read (or gives up).
void scroll_to_the_end(PublishTasksPage& page) {
    // Moving the bar to its end makes the view ask for the next page, and the maximum grows as
    // rows arrive, so it is read again in each round. The limit of 200 rounds keeps a model that
    // never finishes from hanging the test; callers check all_loaded() afterwards where it
    // matters.
    QScrollBar* bar = page.tree()->verticalScrollBar();
    for (int step = 0; step < 200 && !page.model()->all_loaded(); ++step) {
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
    }
}

// Unlike shown_tasks this includes rows the filter hides, which is what a check for tasks read
// twice or out of order needs.
QList<qint64> held_tasks(const Model& model) {
    QList<qint64> ids;
    for (int r = 0; r < model.rowCount(); ++r)
        ids << model.task(r).id;
    return ids;
}

// Each task once, newest first.
bool strictly_descending(const QList<qint64>& ids) {
    // The search looks for a neighbour pair where the left id is less than or equal to the right
    // one, so a repeated id counts as a fault just like a wrong order. 5, 3, 1 passes, 5, 3, 3
    // does not, and an empty list or a single id passes.
    return std::adjacent_find(ids.begin(), ids.end(), std::less_equal<>()) == ids.end();
}

// Answers the next settle dialog; records what it showed.
struct SettleAnswer {
    QStringList shown;
    // Starts as true so that a test expecting the button to be disabled also fails when the dialog
    // never appeared.
    bool ok_enabled_before = true;
    SettleAnswer(bool accept, bool published, const QString& note = {}) {
        // The handler keeps a pointer to this object, so the object has to be alive whenever a
        // dialog opens and must be created before the click. A dialog of another kind is rejected
        // and leaves the recorded values untouched.
        dialogs::set_dialog_handler([this, accept, published, note](QDialog* d) {
            auto* dialog = qobject_cast<SettleDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            for (QLabel* label : dialog->findChildren<QLabel*>())
                shown << label->text();
            auto* ok = dialog->findChild<QDialogButtonBox*>()->buttons().first();
            // Read before choose() is called, because making a choice is what may enable the
            // button. The recorded value is the state in which a person would find the dialog.
            ok_enabled_before = ok->isEnabled();
            dialog->choose(published, note);
            return int(accept ? QDialog::Accepted : QDialog::Rejected);
        });
    }
    // Takes the handler away together with the object it points to; a later dialog would otherwise
    // call into an object that no longer exists.
    ~SettleAnswer() { dialogs::set_dialog_handler({}); }
};

// The order of the members matters. They are built from top to bottom, so the temporary base
// exists before the ledger and the scheduler use the database, and destroyed from bottom to top,
// so the page goes before the scheduler it points to and the base goes last.
struct World {
    test::TempBase base;
    Ledger ledger;
    PublishScheduler scheduler;
    std::unique_ptr<PublishTasksPage> page;

    // The page is built only here, so rows written before the call are part of its first reading
    // and need no signal. A window that never becomes exposed gives just a warning, because
    // QVERIFY returns without a value and cannot be used in a function that returns a reference.
    PublishTasksPage& show() {
        page = std::make_unique<PublishTasksPage>(&scheduler);
        page->resize(1080, 720);
        page->show();
        if (!QTest::qWaitForWindowExposed(page.get()))
            qWarning("page not exposed");
        return *page;
    }

    // `n` finished one-item tasks.
    void finished_tasks(int n) {
        const qint64 content = ledger.content("video", "v");
        const qint64 acc = ledger.account("douyin", "a");
        // One transaction around all inserts avoids a commit for each row, which matters for
        // hundreds of tasks. In a fresh base each task gets one item, so item and task numbers run
        // in step, and a test can speak of item 1 of task 1.
        ledger.db.transaction([&] {
            for (int i = 0; i < n; ++i)
                ledger.item(ledger.task(content), acc, "success");
        });
    }
};

// The item rows the view shows under the current filter, ascending.
QList<qint64> shown_items(PublishTasksPage& page) {
    QList<qint64> ids;
    Model* model = page.model();
    for (int r = 0; r < model->rowCount(); ++r) {
        if (page.tree()->isRowHidden(r, {}))
            continue;
        const QModelIndex parent = model->index(r, 0);
        // Tasks that are closed have not read their items, so they are loaded here without opening
        // them. That leaves the expansion alone, unlike item_index.
        model->load_items(r);
        for (int i = 0; i < model->rowCount(parent); ++i)
            if (!page.tree()->isRowHidden(i, parent))
                ids << model->index(i, 0, parent).data(Model::IdRole).toLongLong();
    }
    // Sorting by id makes the result independent of the order of the tasks, so a test can list the
    // expected items in the order it created them.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The same label can sit on a button that is hidden at the moment, so visibility is part of the
// match. No match gives a null pointer, which callers that click at once do not expect.
QPushButton* visible_button(QWidget& page, const QString& text) {
    for (QPushButton* b : page.findChildren<QPushButton*>())
        if (b->text() == text && b->isVisible())
            return b;
    return nullptr;
}

} // namespace

class PublishTasksPageTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The style sheet's cell padding and button metrics are part of what must fit.
        QVERIFY(load_global_stylesheet());
        // In test mode the message boxes are recorded and answered from a queue, so no test waits
        // for a person.
        dialogs::set_test_mode(true);
        // A flash message normally stays long enough to be read. With 50 ms the tests that wait
        // for it to disappear finish quickly, while one that checks the text directly after the
        // action still finds it.
        ui::FlashLabel::set_hide_delay_ms(50);
    }
    // Boxes and answers left by one test would be counted or used by the next. The folder opener
    // is cleared as well, because the ones set in the tests refer to local variables that are gone
    // when the test returns.
    void init() {
        dialogs::reset();
        PublishTasksPage::set_folder_opener({});
    }

    // The list and the hint for an empty ledger replace each other, in both directions of
    // visibility. The second half checks that a page that started empty switches over by a signal,
    // without being shown again.
    void empty_state_shows_only_the_hint() {
        World w;
        auto& page = w.show();
        QVERIFY(!page.tree()->isVisible());
        QVERIFY(page.empty_label()->isVisible());
        QCOMPARE(page.empty_label()->text(),
                 QStringLiteral("还没有发布任务。到「发布中心」创建第一条发布吧。"));
        QVERIFY(!page.flash_label()->isVisible());

        // The first task arrives with a scheduler signal.
        const qint64 acc = w.ledger.account("douyin", "a1");
        const qint64 task = w.ledger.task(w.ledger.content("video", "片子"), "queued");
        w.ledger.item(task, acc, "queued");
        // The signal carries only an id and the page reads the rows itself, so task and item have
        // to be stored before it is emitted. The page may take the change up a little later, hence
        // the waiting check.
        emit w.scheduler.task_changed(task);
        QTRY_VERIFY(page.tree()->isVisible());
        QVERIFY(!page.empty_label()->isVisible());
        QCOMPARE(page.model()->rowCount(), 1);
    }

    void signals_while_hidden_show_up_when_shown() {
        World w;
        const qint64 acc = w.ledger.account("douyin", "a1");
        const qint64 content = w.ledger.content("video", "v");
        const qint64 first = w.ledger.task(content);
        w.ledger.item(first, acc, "success");
        auto& page = w.show();
        // The second task is written and announced while the page is hidden. The short wait runs
        // the event loop in that state, so the signals are delivered before the page comes back
        // and are not merely still waiting when it is shown.
        page.hide();
        const qint64 second = w.ledger.task(content, "running");
        w.ledger.item(second, acc, "running");
        emit w.scheduler.task_changed(second);
        // In the fresh base the two items are numbered 1 and 2, so this names the item just
        // written.
        emit w.scheduler.item_changed(2);
        QTest::qWait(5);
        page.show();
        QTRY_COMPARE(page.model()->rowCount(), 2);
        QCOMPARE(page.model()->task(0).id, second);
        // The new task is on top and open because its item is still running, which shows that
        // returning to view applies the same rule for opening as a signal does.
        QVERIFY(page.tree()->isExpanded(page.model()->index(0, 0)));
    }

    void ledger_layout() {
        World w;
        w.ledger.task(w.ledger.content("video", "v"));
        auto& page = w.show();
        QTreeView* tree = page.tree();
        QCOMPARE(tree->objectName(), QStringLiteral("dataTable"));
        QCOMPARE(tree->indentation(), 18);
        QVERIFY(!tree->wordWrap());
        const QStringList expected = {"时间", "内容", "平台 × 账号", "状态", "说明", "操作"};
        for (int c = 0; c < expected.size(); ++c)
            QCOMPARE(page.model()->headerData(c, Qt::Horizontal).toString(), expected[c]);
        QHeaderView* header = tree->header();
        // The reasons get the spare width; content keeps a fixed, user-resizable one.
        QCOMPARE(header->sectionResizeMode(Model::ColContent), QHeaderView::Interactive);
        QCOMPARE(header->sectionResizeMode(Model::ColReason), QHeaderView::Stretch);
        QVERIFY(!header->stretchLastSection());
        QVERIFY(header->sectionSize(Model::ColReason) > header->sectionSize(Model::ColContent));
        // The sections must add up to exactly the width of the viewport. A smaller sum would leave
        // a blank strip at the right, a larger one would push the action column out and bring a
        // horizontal scroll bar.
        int used = 0;
        for (int c = 0; c < Model::ColumnCount; ++c)
            used += header->sectionSize(c);
        QCOMPARE(used, tree->viewport()->width());
    }

    // A message, a pause and a resume appear in room that is always there: the rows never move
    // under the mouse.
    void messages_never_move_the_rows() {
        World w;
        w.ledger.item(w.ledger.task(w.ledger.content("video", "v")), w.ledger.account("douyin", "a"),
                      "failed", "x");
        auto& page = w.show();
        QTreeView* tree = page.tree();
        // Both the place of the viewport inside the page and its size are compared, so the test
        // notices a list that is pushed down as well as one that only becomes shorter.
        auto geometry = [&] {
            return QRect(tree->viewport()->mapTo(&page, QPoint(0, 0)), tree->viewport()->size());
        };
        const QRect before = geometry();
        // The last return names the pointer type because all returns of a lambda without a stated
        // type have to agree; a bare nullptr would not compile beside the button pointer.
        auto button = [&](const QString& text) {
            for (QPushButton* b : page.findChildren<QPushButton*>())
                if (b->text() == text && b->isVisible())
                    return b;
            return static_cast<QPushButton*>(nullptr);
        };

        // The text is repeated to 280 characters, far wider than the page. A label that wrapped or
        // asked for its full width would change the layout here, where a short message would not.
        page.flash_label()->flash(QStringLiteral("一条很长的提示").repeated(40));
        QCoreApplication::processEvents();
        QCOMPARE(geometry(), before);
        QVERIFY(button(QStringLiteral("暂停")));
        // Each click swaps the button for its counterpart, so the button is looked up again by
        // label for every step and not kept from before.
        button(QStringLiteral("暂停"))->click();
        QCoreApplication::processEvents();
        QVERIFY(button(QStringLiteral("继续")));
        QCOMPARE(geometry(), before);
        button(QStringLiteral("继续"))->click();
        QTRY_VERIFY(!page.flash_label()->isVisible());
        QCOMPARE(geometry(), before);
    }

    void task_rows_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("created_at");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("aggregate");

        // The state column shows one word chosen by rank while the last text counts every kind.
        // Here one running item among six is enough for 发布中, and the counts 1, 2 and 3 add up to
        // the six items.
        QTest::newRow("mixed progress")
            << "video" << QStringList{"running", "queued", "queued", "success", "success", "success"}
            << "2024-03-05 09:07:33"
            << "03-05 09:07"
            << "[视频] 春日"
            << "发布中"
            << "#4a7dfa"
            << "发布中 1 · 排队 2 · 成功 3";
        // The creation time has blanks around it and still has to be shown, so the text is trimmed
        // before it is parsed. One unconfirmed item decides the state although another one failed.
        QTest::newRow("needs confirm outranks failed")
            << "image_note" << QStringList{"success", "failed", "unknown"} << "  2024-12-31 23:59:00 "
            << "12-31 23:59"
            << "[图文笔记] 春日"
            << "待确认"
            << "#b45309"
            << "成功 1 · 失败 1 · 待确认 1";
        QTest::newRow("failed") << "video" << QStringList{"success", "failed"} << "2024-03-05 09:07"
                                << "03-05 09:07"
                                << "[视频] 春日"
                                << "有失败"
                                << "#e5484d"
                                << "成功 1 · 失败 1";
        // A date without a time of day cannot be shown as month, day and minute, so a dash stands
        // there and no midnight is made up. The row before it shows that missing seconds are
        // accepted.
        QTest::newRow("all success") << "video" << QStringList{"success"} << "2024-03-05"
                                     << "—"
                                     << "[视频] 春日"
                                     << "全部成功"
                                     << "#1a7f37"
                                     << "成功 1";
        // A content type without a label of its own is shown by its stored name, and a task
        // without items counts as queued, with dashes where there is nothing to show.
        QTest::newRow("no items") << "story" << QStringList{} << ""
                                  << "—"
                                  << "[story] 春日"
                                  << "排队中"
                                  << "#6b7280"
                                  << "—";
    }
    void task_rows() {
        QFETCH(QString, type);
        QFETCH(QStringList, items);
        QFETCH(QString, created_at);
        QFETCH(QString, time);
        QFETCH(QString, content);
        QFETCH(QString, state);
        QFETCH(QString, color);
        QFETCH(QString, aggregate);
        World w;
        // Every task is stored as running whatever its items are. The expected states differ all
        // the same, which shows that the state cell follows the items and not the status column of
        // the task.
        const qint64 task = w.ledger.task(w.ledger.content(type, "春日"), "running", created_at);
        for (int i = 0; i < items.size(); ++i)
            w.ledger.item(task, w.ledger.account("douyin", QStringLiteral("a%1").arg(i)), items[i]);
        auto& page = w.show();

        const QModelIndex row = task_index(page.model(), task);
        // All cells are read through the row's first index, so a single lookup serves each column
        // and role.
        auto cell = [&](int column, int role = Qt::DisplayRole) {
            return row.siblingAtColumn(column).data(role);
        };
        QCOMPARE(cell(Model::ColTime).toString(), time);
        QCOMPARE(cell(Model::ColContent).toString(), content);
        QCOMPARE(cell(Model::ColAccounts).toString(), QStringLiteral("%1 个账号").arg(items.size()));
        QCOMPARE(cell(Model::ColState).toString(), state);
        QCOMPARE(cell(Model::ColState, Qt::ForegroundRole).value<QBrush>().color(), QColor(color));
        QCOMPARE(cell(Model::ColReason).toString(), aggregate);
        QCOMPARE(cell(Model::ColActions).toString(), QString());
        QCOMPARE(cell(Model::ColTime, Model::IdRole).toLongLong(), task);
    }

    void deleted_content_is_named() {
        World w;
        const qint64 content = w.ledger.content("video", "gone");
        const qint64 task = w.ledger.task(content);
        // With foreign keys enforced the database would not leave a task behind that points to
        // nothing, so enforcement is off just for this delete. It is switched on again before the
        // page reads, so that the page works under the usual settings.
        w.ledger.db.execute("PRAGMA foreign_keys = OFF");
        w.ledger.db.execute("DELETE FROM contents WHERE id = ?", {content});
        w.ledger.db.execute("PRAGMA foreign_keys = ON");
        auto& page = w.show();
        QCOMPARE(task_index(page.model(), task).siblingAtColumn(Model::ColContent).data().toString(),
                 QStringLiteral("（内容已删除）"));
    }

    void item_rows_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("evidence");
        QTest::addColumn<QString>("started");
        QTest::addColumn<QString>("finished");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("shown_reason");
        QTest::addColumn<QStringList>("buttons");

        // The end is one second short of 10:05 and is still expected as 10:04, so minutes are cut
        // off and not rounded. The minute shown also tells which of the two times was used: 10:00
        // for the start, 10:04 for the finish.
        const QString start = "2024-03-05 10:00:01", end = "2024-03-05 10:04:59";
        QTest::newRow("queued never started") << "queued"
                                              << "" << false << ""
                                              << ""
                                              << "—"
                                              << "排队中"
                                              << "#6b7280"
                                              << "—" << QStringList{};
        QTest::newRow("running") << "running"
                                 << "" << false << start << ""
                                 << "03-05 10:00"
                                 << "发布中"
                                 << "#4a7dfa"
                                 << "—" << QStringList{};
        QTest::newRow("success with evidence") << "success"
                                               << "" << true << start << end << "03-05 10:04"
                                               << "成功"
                                               << "#1a7f37"
                                               << "—" << QStringList{"查看证据"};
        // The reason is stored with blanks on both sides and expected without them, in the cell
        // and in the tooltip. The order of the buttons counts too, since the lists are compared as
        // they are.
        QTest::newRow("failed with evidence")
            << "failed"
            << "  上传失败：标题过长  " << true << start << end << "03-05 10:04"
            << "失败"
            << "#e5484d"
            << "上传失败：标题过长" << QStringList{"重试", "查看证据"};
        QTest::newRow("unknown without evidence") << "unknown"
                                                  << "应用关闭，待确认" << false << "" << end << "03-05 10:04"
                                                  << "待确认"
                                                  << "#b45309"
                                                  << "应用关闭，待确认" << QStringList{"核验", "重试"};
        // Blank text counts as nothing. The finish of two blanks falls back to the start, giving
        // 10:00, and the blank evidence path brings no 查看证据 button, so only the retry is left.
        QTest::newRow("blank evidence is none") << "failed"
                                                << "x" << false << start << "  "
                                                << "03-05 10:00"
                                                << "失败"
                                                << "#e5484d"
                                                << "x" << QStringList{"重试"};
        // A state the page does not know is shown by its stored word in a plain text colour and
        // offers no action, so such a row stays readable.
        QTest::newRow("unlisted state") << "paused"
                                        << "" << false << ""
                                        << ""
                                        << "—"
                                        << "paused"
                                        << "#23262b"
                                        << "—" << QStringList{};
    }
    void item_rows() {
        QFETCH(QString, status);
        QFETCH(QString, reason);
        QFETCH(bool, evidence);
        QFETCH(QString, started);
        QFETCH(QString, finished);
        World w;
        // The data rows carry only a yes or no for evidence. The third case, a path of blanks, is
        // picked by the name of the data row, so renaming that row would quietly turn it into the
        // case of an empty path.
        const QString evidence_path = evidence ? w.base.data("evidence/item_1/run.log")
                                      : QString(QTest::currentDataTag()).startsWith("blank") ? "   "
                                                                                             : "";
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"), "running");
        const qint64 item = w.ledger.item(task, w.ledger.account("xiaohongshu", "acc", "小红"), status,
                                          reason, evidence_path, started, finished);
        auto& page = w.show();

        const QModelIndex row = item_index(page, item);
        QVERIFY(row.isValid());
        auto cell = [&](int column, int role = Qt::DisplayRole) {
            return row.siblingAtColumn(column).data(role);
        };
        QTEST(cell(Model::ColTime).toString(), "time");
        QCOMPARE(cell(Model::ColContent).toString(), QString());
        QCOMPARE(cell(Model::ColAccounts).toString(), QStringLiteral("小红书 · 小红"));
        QTEST(cell(Model::ColState).toString(), "state");
        QFETCH(QString, color);
        QCOMPARE(cell(Model::ColState, Qt::ForegroundRole).value<QBrush>().color(), QColor(color));
        QTEST(cell(Model::ColReason).toString(), "shown_reason");
        QFETCH(QString, shown_reason);
        QCOMPARE(cell(Model::ColReason, Qt::ToolTipRole).toString(), shown_reason == "—" ? "" : shown_reason);
        QTEST(shown_buttons(page, item), "buttons");
    }

    void account_name_and_platform_fallbacks() {
        World w;
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        // Two fallbacks are covered: without a nickname the account name is shown, and a platform
        // without a label is shown by its stored key. The second item has a nickname, so only its
        // platform falls back.
        const qint64 by_name = w.ledger.item(task, w.ledger.account("tencent", "wx_01"), "success");
        const qint64 odd = w.ledger.item(task, w.ledger.account("weibo", "wb", "微博号"), "success");
        auto& page = w.show();
        QCOMPARE(item_index(page, by_name, Model::ColAccounts).data().toString(),
                 QStringLiteral("视频号 · wx_01"));
        QCOMPARE(item_index(page, odd, Model::ColAccounts).data().toString(),
                 QStringLiteral("weibo · 微博号"));
    }

    void expansion_follows_waiting_items_on_every_rebuild() {
        World w;
        const qint64 acc = w.ledger.account("douyin", "a");
        const qint64 acc2 = w.ledger.account("kuaishou", "b");
        const qint64 content = w.ledger.content("video", "v");
        const qint64 finished = w.ledger.task(content);
        w.ledger.item(finished, acc, "success");
        w.ledger.item(finished, acc2, "failed", "x");
        const qint64 waiting = w.ledger.task(content, "running");
        w.ledger.item(waiting, acc, "success");
        w.ledger.item(waiting, acc2, "queued");
        const qint64 waiting2 = w.ledger.task(content, "running");
        w.ledger.item(waiting2, acc, "queued");
        const qint64 empty = w.ledger.task(content, "queued");
        auto& page = w.show();
        QTreeView* tree = page.tree();
        // The index is looked up by id at each check, since rows can be replaced between two
        // checks and a row number kept from before could mean another task.
        auto expanded = [&](qint64 id) { return tree->isExpanded(task_index(page.model(), id)); };

        QVERIFY(!expanded(finished));
        QVERIFY(expanded(waiting));
        QVERIFY(!expanded(empty));
        QCOMPARE(page.model()->rowCount(task_index(page.model(), waiting)), 2);
        QVERIFY(page.model()->hasChildren(task_index(page.model(), finished)));
        // A task without items must not claim children, or the view would draw an arrow that opens
        // nothing. The finished task does claim them although its items have not been read yet,
        // because otherwise it could not be opened.
        QVERIFY(!page.model()->hasChildren(task_index(page.model(), empty)));

        // The user opens the finished task (its items are read then) and closes the waiting one.
        tree->expand(task_index(page.model(), finished));
        QCOMPARE(page.model()->rowCount(task_index(page.model(), finished)), 2);
        tree->collapse(task_index(page.model(), waiting));
        QVERIFY(expanded(finished));

        // A rebuild keeps what the user opened, the selection and the current row.
        const QModelIndex failed_row = page.model()->index(1, 0, task_index(page.model(), finished));
        // Selection and current row are set together on an item inside the opened task. After the
        // rebuild both have to be found again by id, which needs the items of that task to be
        // loaded again as well.
        tree->selectionModel()->setCurrentIndex(failed_row, QItemSelectionModel::ClearAndSelect |
                                                                QItemSelectionModel::Rows);
        page.refresh();
        QVERIFY(expanded(finished));
        // Closed by the user while it had work left: it stays closed, on rebuilds and its signals.
        QVERIFY(!expanded(waiting));
        QVERIFY(expanded(waiting2));
        const QModelIndexList selected = tree->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().data(Model::IdRole), failed_row.data(Model::IdRole));
        QCOMPARE(tree->currentIndex().data(Model::IdRole), failed_row.data(Model::IdRole));
        // The same choices must survive the second way of updating, where a signal changes rows
        // without a full refresh. The two signals are sent together and then worked off in one go.
        emit w.scheduler.task_changed(finished);
        emit w.scheduler.task_changed(waiting);
        QCoreApplication::processEvents();
        QVERIFY(expanded(finished));
        QVERIFY(!expanded(waiting));
        QCOMPARE(tree->selectionModel()->selectedRows().size(), 1);

        // A task opened because it had work left is collapsed by the signal after its last item.
        w.ledger.db.execute("UPDATE publish_task_items SET status = 'success' WHERE task_id = ?", {waiting2});
        // No item has the number 0, and still the page has to notice that the last waiting item of
        // the task is done. The task was opened by the page itself and never by the user, so the
        // page may also close it.
        emit w.scheduler.item_changed(0);
        QTRY_VERIFY(!expanded(waiting2));
        QCOMPARE(task_index(page.model(), waiting2).siblingAtColumn(Model::ColState).data().toString(),
                 QStringLiteral("全部成功"));
        // Opened by the user again, a waiting task is the user's and stays open.
        tree->expand(task_index(page.model(), waiting));
        page.refresh();
        QVERIFY(expanded(waiting));
    }

    // While the start-up repair still rewrites the ledger, a retry or a settle would race it: both
    // are refused with the reason and nothing asked; once it has ended they ask as usual.
    void item_actions_wait_for_the_start_repair_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("status");
        // Both rows use the state in which the action is offered, failed for the retry and unknown
        // for settling. With any other state the button would be missing and the click helper
        // would return false.
        QTest::newRow("retry") << int(Model::RetryAction) << QStringLiteral("failed");
        QTest::newRow("settle") << int(Model::SettleAction) << QStringLiteral("unknown");
    }

    void item_actions_wait_for_the_start_repair() {
        QFETCH(int, action);
        QFETCH(QString, status);
        World w;
        // The limit decides from what size on the repair is cut into slices. With 0 even this
        // small ledger is repaired in slices, which leaves a time during which the repair is
        // running and a click can be tried. The old value comes back through the guard, also when
        // a check fails early.
        const qint64 previous = PublishScheduler::set_repair_in_slices_above(0);
        const auto restore = qScopeGuard([previous] { PublishScheduler::set_repair_in_slices_above(previous); });
        const qint64 content = w.ledger.content("video", "v");
        const qint64 item = w.ledger.item(w.ledger.task(content), w.ledger.account("douyin", "acc_1", "小岚"),
                                          status, "上传失败", {}, "2024-03-05 10:00:00", "2024-03-05 10:01:00");
        // An item stored as running with no run behind it is what an interrupted session leaves,
        // so the repair has something to do at the start.
        const qint64 cut = w.ledger.task(content, "running");
        w.ledger.item(cut, w.ledger.account("douyin", "acc_2"), "running", {}, {}, "2024-03-05 10:02:00");
        // Each call accounts for one message, and a message that never comes fails the test. The
        // first pattern takes either text, so one line about the slices and one about the repaired
        // tasks are both covered.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("分段整理|恢复中断任务")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("恢复中断任务")));
        auto& page = w.show();
        // No event between the start and the click: the small repair would end in one slice.
        w.scheduler.start();
        QVERIFY(w.scheduler.is_repairing());
        // The click itself succeeds, as the button stays in place during the repair. The refusal
        // shows in what follows: no box, the reason as a flash message and an unchanged row.
        QVERIFY(click_button(page, item, action));
        QVERIFY(dialogs::shown_boxes().isEmpty());
        QCOMPARE(page.flash_label()->text(), PublishScheduler::REPAIRING_TEXT);
        QCOMPARE(w.ledger.item_row(item)["status"].toString(), status);

        QTRY_VERIFY(!w.scheduler.is_repairing());
        // The two actions ask in different ways. The retry uses a message box, which is recorded
        // and answered from the queue; settling opens a dialog of its own, which is caught by a
        // handler that only notes that it was asked.
        if (action == Model::RetryAction) {
            dialogs::push_answer(false);
            QVERIFY(click_button(page, item, action));
            QCOMPARE(dialogs::shown_boxes().size(), 1);
        } else {
            bool asked = false;
            dialogs::set_dialog_handler([&asked](QDialog*) {
                asked = true;
                return int(QDialog::Rejected);
            });
            QVERIFY(click_button(page, item, action));
            dialogs::set_dialog_handler({});
            QVERIFY(asked);
        }
        w.scheduler.stop();
    }

    void retry_confirmed_requeues_and_hands_over() {
        World w;
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        const qint64 item = w.ledger.item(task, w.ledger.account("douyin", "acc_1", "小岚"), "failed",
                                          "上传失败", w.base.data("evidence/item_1/run.log"),
                                          "2024-03-05 10:00:00", "2024-03-05 10:01:00");
        auto& page = w.show();
        QSignalSpy handed_over(&w.scheduler, &PublishScheduler::task_changed);
        // The text holds the item first and the task second and has to match exactly. It doubles
        // as a check, because QtTest fails a test whose expected message was not logged.
        QTest::ignoreMessage(
            QtInfoMsg,
            qUtf8Printable(QStringLiteral("item %1 用户确认重试，任务 %2 重新入队").arg(item).arg(task)));

        dialogs::push_answer(true);
        QVERIFY(click_button(page, item, Model::RetryAction));

        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].kind, QStringLiteral("question"));
        QCOMPARE(dialogs::shown_boxes()[0].title, QStringLiteral("重试发布"));
        QCOMPARE(dialogs::shown_boxes()[0].text,
                 QStringLiteral("确定重试「小岚」的发布吗？\n\n重试将重新排队，并按错峰节奏自动执行。"));
        QVERIFY(page.flash_label()->isVisible());
        QCOMPARE(page.flash_label()->text(), QStringLiteral("「小岚」已重新排队，将按错峰节奏执行"));

        // The scheduler ran the item again at once; with nothing publishable it never reaches the
        // engine and ends failed with a fresh start, its old reason and evidence gone.
        QVERIFY(!handed_over.isEmpty());
        // Only the first signal is looked at, since the run that follows at once may send more for
        // the same task.
        QCOMPARE(handed_over.first().first().toLongLong(), task);
        const Row row = w.ledger.item_row(item);
        QCOMPARE(row["status"].toString(), QStringLiteral("failed"));
        QVERIFY(!row["result_reason"].toString().isEmpty());
        // The old reason must be gone, not just non-empty: the item ends failed as it began, so
        // only a new reason and a new start time prove that it really went through the queue
        // again.
        QVERIFY(row["result_reason"].toString() != QStringLiteral("上传失败"));
        QCOMPARE(row["evidence_path"].toString(), QString());
        QVERIFY(!row["started_at"].toString().isEmpty());
        QVERIFY(row["started_at"].toString() != QStringLiteral("2024-03-05 10:00:00"));
        // The ledger shows the new outcome.
        QCOMPARE(item_index(page, item, Model::ColReason).data().toString(), row["result_reason"].toString());
        QTRY_VERIFY(!page.flash_label()->isVisible());
    }

    void retry_declined_changes_nothing() {
        World w;
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        const qint64 item = w.ledger.item(task, w.ledger.account("douyin", "acc_1"), "unknown", "待核验");
        auto& page = w.show();
        QSignalSpy handed_over(&w.scheduler, &PublishScheduler::task_changed);
        // The whole row is kept and compared, so a change to any column shows, including the times
        // and the evidence. The task's own status and the missing signal are checked apart from
        // it.
        const Row before = w.ledger.item_row(item);

        dialogs::push_answer(false);
        QVERIFY(click_button(page, item, Model::RetryAction));
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].text,
                 QStringLiteral("确定重试「acc_1」的发布吗？\n\n重试将重新排队，并按错峰节奏自动执行。"));
        QCOMPARE(w.ledger.item_row(item), before);
        QCOMPARE(w.ledger.db.scalar("SELECT status FROM publish_tasks WHERE id = ?", {task}).toString(),
                 QStringLiteral("done"));
        QVERIFY(handed_over.isEmpty());
        QVERIFY(!page.flash_label()->isVisible());
    }

    void retry_refused_by_the_store() {
        World w;
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        const qint64 item = w.ledger.item(task, w.ledger.account("douyin", "acc_1"), "failed", "x");
        auto& page = w.show();
        QSignalSpy handed_over(&w.scheduler, &PublishScheduler::task_changed);
        QVERIFY(item_index(page, item).isValid());
        // Someone else settled the item after the ledger was drawn.
        w.ledger.db.execute("UPDATE publish_task_items SET status = 'success' WHERE id = ?", {item});

        dialogs::push_answer(true);
        QVERIFY(click_button(page, item, Model::RetryAction));
        // Two boxes are expected, the question and then the refusal. The check comes after the
        // answer, so a change made while the question is open would be caught as well.
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        QCOMPARE(dialogs::shown_boxes()[1].kind, QStringLiteral("critical"));
        QCOMPARE(dialogs::shown_boxes()[1].title, QStringLiteral("重试失败"));
        QCOMPARE(dialogs::shown_boxes()[1].text, QStringLiteral("只有失败或待确认的发布可以重试"));
        QCOMPARE(w.ledger.item_row(item)["status"].toString(), QStringLiteral("success"));
        QVERIFY(handed_over.isEmpty());
        QVERIFY(!page.flash_label()->isVisible());
    }

    void evidence_click_opens_the_run_log_folder() {
        World w;
        const QString folder = w.base.data("evidence/item_7");
        QVERIFY(QDir().mkpath(folder));
        QFile log(folder + "/run.log");
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.close();
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        const qint64 item =
            w.ledger.item(task, w.ledger.account("douyin", "a"), "success", "", log.fileName());
        QStringList opened;
        // The opener stands in for the system's file manager and notes the folder it is given. The
        // item stores the path of run.log, and what must arrive is the folder around it, as an
        // absolute path.
        PublishTasksPage::set_folder_opener([&](const QString& dir, QString*) {
            opened << dir;
            return true;
        });
        auto& page = w.show();
        QVERIFY(click_button(page, item, Model::EvidenceAction));
        QCOMPARE(opened, QStringList{QFileInfo(folder).absoluteFilePath()});
        QVERIFY(dialogs::shown_boxes().isEmpty());
    }

    void evidence_boxes_data() {
        QTest::addColumn<QString>("path"); // "@" stands for the test's evidence folder
        QTest::addColumn<bool>("open_ok");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");

        QTest::newRow("empty") << "" << true << ""
                               << "information"
                               << "暂无证据"
                               << "该条发布暂无证据存档。";
        QTest::newRow("blank") << "  " << true << ""
                               << "information"
                               << "暂无证据"
                               << "该条发布暂无证据存档。";
        // The path is well formed but its folder does not exist. The text differs from the one for
        // an empty path, and the opener must not be called in either case.
        QTest::newRow("missing folder") << "@/gone/run.log" << true << ""
                                        << "information"
                                        << "暂无证据"
                                        << "证据目录不存在（可能已被清理）。";
        // A path that names the folder itself is opened as it is and not replaced by its parent.
        // The blanks around it are removed first.
        QTest::newRow("folder itself") << " @ " << true << "@"
                                       << ""
                                       << ""
                                       << "";
        QTest::newRow("run.log") << "@/run.log" << true << "@"
                                 << ""
                                 << ""
                                 << "";
        QTest::newRow("system refuses") << "@/run.log" << false << "@"
                                        << "warning"
                                        << "无法打开"
                                        << "打开证据目录失败：no file manager";
    }
    void evidence_boxes() {
        QFETCH(QString, path);
        QFETCH(bool, open_ok);
        QFETCH(QString, opened);
        World w;
        const QString folder = QFileInfo(w.base.data("evidence/item_3")).absoluteFilePath();
        QVERIFY(QDir().mkpath(folder));
        QFile log(folder + "/run.log");
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.close();
        QStringList calls;
        // The opener reports failure through its return value and gives the reason through the
        // pointer. The reason is written only when it refuses, and it has to reappear at the end
        // of the warning's text.
        PublishTasksPage::set_folder_opener([&](const QString& dir, QString* error) {
            calls << dir;
            if (!open_ok)
                *error = QStringLiteral("no file manager");
            return open_ok;
        });
        auto& page = w.show();
        page.open_evidence(path.replace("@", folder));

        // An empty entry means that the opener was not called at all, which is different from a
        // call with an empty path. The place-holder is replaced in both columns, so the test data
        // need no real paths.
        QCOMPARE(calls, opened.isEmpty() ? QStringList() : QStringList{opened.replace("@", folder)});
        QFETCH(QString, kind);
        if (kind.isEmpty()) {
            QVERIFY(dialogs::shown_boxes().isEmpty());
        } else {
            QCOMPARE(dialogs::shown_boxes().size(), 1);
            QCOMPARE(dialogs::shown_boxes()[0].kind, kind);
            QTEST(dialogs::shown_boxes()[0].title, "title");
            QTEST(dialogs::shown_boxes()[0].text, "text");
        }
    }

    void contents_sized_columns_fit_their_texts() {
        World w;
        // The title is far longer than its column, and so are the reason and the nickname below.
        // The check is about the columns sized to their contents, which must fit whatever the
        // other columns do.
        const qint64 content = w.ledger.content("video", QString(80, u'长'));
        const qint64 task = w.ledger.task(content, "running");
        w.ledger.item(task, w.ledger.account("xiaohongshu", "acc", "一个名字相当长的小红书账号昵称"),
                      "queued");
        const qint64 done = w.ledger.task(content);
        const qint64 failed = w.ledger.item(done, w.ledger.account("douyin", "b"), "failed",
                                            QString(200, u'因'), "/tmp/x/run.log");
        auto& page = w.show();
        QTreeView* tree = page.tree();
        // Every text of a contents-sized column fits the text area the style leaves in its cell.
        auto check_fits = [&](const QModelIndex& row) {
            for (int c : {Model::ColTime, Model::ColAccounts, Model::ColState}) {
                const QModelIndex index = row.siblingAtColumn(c);
                // The option is filled by hand in the way a view would do it, so that the style
                // itself says how much of the cell is left for text. The padding of the style
                // sheet is taken off there; comparing with the width of the cell would miss it.
                QStyleOptionViewItem opt;
                opt.initFrom(tree);
                opt.rect = tree->visualRect(index);
                opt.features = QStyleOptionViewItem::HasDisplay;
                opt.text = index.data().toString();
                const QRect text = tree->style()->subElementRect(QStyle::SE_ItemViewItemText, &opt, tree);
                QVERIFY2(text.width() >= tree->fontMetrics().horizontalAdvance(opt.text),
                         qPrintable(QStringLiteral("column %1: %2").arg(c).arg(opt.text)));
            }
        };
        const QModelIndex waiting_task = task_index(page.model(), task);
        check_fits(waiting_task);
        // The item row is reached without opening the task, because a task with a queued item
        // opens by itself when the page is shown.
        check_fits(page.model()->index(0, 0, waiting_task));

        // Opening a task with actions widens the action column to hold both buttons.
        const QModelIndex actions = item_index(page, failed, Model::ColActions);
        check_fits(actions);
        const auto buttons = page.delegate()->buttons(tree->visualRect(actions), actions);
        // A failed item with evidence has two actions, 重试 and 查看证据. If the last button lies inside
        // the cell, the ones before it do too, as long as they are laid out from left to right.
        QCOMPARE(buttons.size(), 2);
        QVERIFY(tree->visualRect(actions).contains(buttons.last().rect));
        int used = 0;
        for (int c = 0; c < Model::ColumnCount; ++c)
            used += tree->header()->sectionSize(c);
        QCOMPARE(used, tree->viewport()->width());
    }

    // In the smallest window (the page gets 700 px beside the navigation) long titles and
    // nicknames elide, the reasons keep some room and the row actions stay in view.
    void narrow_window_keeps_the_actions_in_view() {
        World w;
        const QString nickname = QStringLiteral("穿搭日记·每天一套不重样的通勤搭配灵感分享与好物种草合集");
        const qint64 task = w.ledger.task(w.ledger.content("video", QString(60, u'长')));
        // An unconfirmed item with evidence has the most buttons a row can show here, three, so it
        // is the hardest case for the width of the action column.
        const qint64 unknown = w.ledger.item(task, w.ledger.account("xiaohongshu", "xhs", nickname),
                                             "unknown", "发布结果未知", "/tmp/x/run.log");
        auto& page = w.show();
        page.resize(700, 560);
        QTreeView* tree = page.tree();
        QHeaderView* header = tree->header();
        const QModelIndex actions = item_index(page, unknown, Model::ColActions);
        // The widths are worked out again after the resize and after the task was opened, so the
        // event loop gets a moment before they are read.
        QTest::qWait(20);
        QStringList widths;
        for (int c = 0; c < Model::ColumnCount; ++c)
            widths << QString::number(header->sectionSize(c));
        const QString shown = widths.join(' ') + QStringLiteral(" in %1").arg(tree->viewport()->width());
        // The right edge of the action column must not pass the edge of the viewport. The widths
        // of all columns are given in the failure text, because they show which column took the
        // room.
        QVERIFY2(header->sectionViewportPosition(Model::ColActions) +
                         header->sectionSize(Model::ColActions) <=
                     tree->viewport()->width(),
                 qPrintable(shown));
        QVERIFY2(header->sectionSize(Model::ColReason) >= 80, qPrintable(shown));
        QCOMPARE(page.delegate()->buttons(tree->visualRect(actions), actions).size(), 3);
        QVERIFY(tree->visualRect(actions).contains(
            page.delegate()->buttons(tree->visualRect(actions), actions).last().rect));
        // The elided account keeps its whole name in the tooltip; a wider window gives the width back.
        const QModelIndex account = item_index(page, unknown, Model::ColAccounts);
        // This proves that the account column really was cut in the narrow window; without it the
        // check of the tooltip would pass even if nothing had been elided.
        QVERIFY(header->sectionSize(Model::ColAccounts) <
                tree->fontMetrics().horizontalAdvance(account.data().toString()));
        QCOMPARE(account.data(Qt::ToolTipRole).toString(), QStringLiteral("小红书 · ") + nickname);
        page.resize(1400, 720);
        QTest::qWait(20);
        // The content column takes its normal 220 pixels again once there is room, so a narrow
        // moment does not leave a lasting mark on the layout.
        QCOMPARE(header->sectionSize(Model::ColContent), 220);
    }

    // Every field a row shows, for comparing two models row by row.
    static QStringList shown_rows(const Model& model) {
        QStringList out;
        const int roles[] = {Qt::DisplayRole, Qt::ToolTipRole, Model::IdRole, Model::ActionsRole};
        // A row becomes one line of text, so a difference between two models shows as two strings
        // that can be read. The colour is added by name because a brush does not turn into a
        // string by itself.
        auto row_text = [&](const QModelIndex& first) {
            QStringList cells;
            for (int c = 0; c < Model::ColumnCount; ++c)
                for (int role : roles)
                    cells << first.siblingAtColumn(c).data(role).toString();
            cells << first.siblingAtColumn(Model::ColState)
                         .data(Qt::ForegroundRole)
                         .value<QBrush>()
                         .color()
                         .name();
            return cells.join(QLatin1Char('|'));
        };
        for (int r = 0; r < model.rowCount(); ++r) {
            const QModelIndex task = model.index(r, 0);
            out << row_text(task);
            // Items appear only where the model has read them. Two models can be compared only
            // when the same tasks are loaded in both, and the caller takes care of that.
            for (int i = 0; i < model.rowCount(task); ++i)
                out << QStringLiteral("  ") + row_text(model.index(i, 0, task));
        }
        return out;
    }

    void updates_in_place_match_a_full_read_after_random_scheduler_events() {
        World w;
        const QList<qint64> accounts = {w.ledger.account("douyin", "a", "小岚"),
                                        w.ledger.account("kuaishou", "b"), w.ledger.account("tencent", "c"),
                                        w.ledger.account("xiaohongshu", "d")};
        const qint64 content = w.ledger.content("video", "片子");
        const QStringList states = {"queued", "running", "success", "failed", "unknown"};
        // A fixed seed gives the same sequence of events at each run, so a failure can be
        // repeated. Adding or removing a call to the generator changes all that follows it.
        QRandomGenerator rng(20261215);
        QList<qint64> items;
        auto add_task = [&](const QString& status) {
            const qint64 task = w.ledger.task(content, status);
            // bounded(4) gives 0 to 3, so a task gets one to four items, each with another account
            // from the list of four.
            const int n = 1 + int(rng.bounded(4));
            for (int k = 0; k < n; ++k)
                items << w.ledger.item(task, accounts[k], states[int(rng.bounded(5))]);
            return task;
        };
        for (int i = 0; i < 12; ++i)
            add_task("done");
        auto& page = w.show();
        page.tree()->expand(page.model()->index(3, 0)); // a finished task the user opened
        // A model that reads everything again announces a reset. Counting resets is how the test
        // tells updates in place from a full reading that would give the same rows.
        QSignalSpy reads(page.model(), &QAbstractItemModel::modelReset);

        for (int step = 0; step < 60; ++step) {
            switch (rng.bounded(4)) {
            case 0: { // an item moves on
                const qint64 item = items[int(rng.bounded(items.size()))];
                w.ledger.db.execute(
                    "UPDATE publish_task_items SET status = ?, result_reason = ?, evidence_path = ? "
                    "WHERE id = ?",
                    {states[int(rng.bounded(5))], QStringLiteral("原因 %1").arg(step),
                     rng.bounded(2) ? QStringLiteral("/ev/%1/run.log").arg(step) : QString(), item});
                emit w.scheduler.item_changed(item);
                break;
            }
            case 1: { // a task's own status changes
                // Task numbers run from 1 without gaps, so this picks any task up to the newest
                // one the page has taken up. A task added a moment ago may not be among them while
                // its signal is still waiting.
                const qint64 task = 1 + rng.bounded(qint64(page.model()->task(0).id));
                w.ledger.db.execute(
                    "UPDATE publish_tasks SET status = ? WHERE id = ?",
                    {rng.bounded(2) ? QStringLiteral("running") : QStringLiteral("done"), task});
                emit w.scheduler.task_changed(task);
                break;
            }
            case 2: // a new task from the publish center
                emit w.scheduler.task_changed(add_task("queued"));
                break;
            default: // a burst: the same item twice and its task
            {
                // The item passes through running to success before the page gets to read it, and
                // three signals are sent for that one change. The page has to end with the last
                // state, however many of the signals it merges.
                const qint64 item = items[int(rng.bounded(items.size()))];
                w.ledger.db.execute("UPDATE publish_task_items SET status = 'running' WHERE id = ?", {item});
                emit w.scheduler.item_changed(item);
                w.ledger.db.execute("UPDATE publish_task_items SET status = 'success' WHERE id = ?", {item});
                emit w.scheduler.item_changed(item);
                emit w.scheduler.task_changed(w.ledger.item_row(item)["task_id"].toLongLong());
                break;
            }
            }
            // Events are worked off in about one step of three, so signals of several steps pile
            // up and are handled together. Changes that touch the same row in one batch are the
            // case that is easy to get wrong.
            if (rng.bounded(3) == 0)
                QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        QCOMPARE(reads.count(), 0); // never read the ledger again

        // The second model reads the ledger from scratch and serves as the truth. It loads items
        // just for the tasks the page has loaded, since the others contribute no item rows on
        // either side.
        Model fresh;
        fresh.reload();
        for (int r = 0; r < fresh.task_count(); ++r)
            if (page.model()->task(r).loaded)
                fresh.load_items(r);
        QCOMPARE(shown_rows(*page.model()), shown_rows(fresh));
        // Tasks with items to run are open; the finished one the user opened stays open.
        for (int r = 0; r < fresh.task_count(); ++r)
            if (fresh.task(r).waiting())
                QVERIFY(page.tree()->isExpanded(page.model()->index(r, 0)));
    }

    void paged_loading_shows_every_task_once_while_scrolling() {
        World w;
        // With pages of 40 the 173 tasks need five readings, the last of them with 13 tasks only,
        // so a page that is not full is covered too. The size belongs to the class and not to one
        // model, so the guard restores it for the tests that follow.
        Model::set_page_size(40);
        auto restore = qScopeGuard([] { Model::set_page_size(500); });
        const qint64 content = w.ledger.content("video", "v");
        const qint64 acc = w.ledger.account("douyin", "a");
        QList<qint64> ids;
        w.ledger.db.transaction([&] {
            for (int i = 0; i < 173; ++i) {
                // Putting each new id in front builds the expected list newest first, which is the
                // order in which the page shows it.
                ids.prepend(w.ledger.task(content));
                w.ledger.item(ids.first(), acc, "success");
            }
        });
        auto& page = w.show();
        QVERIFY(page.model()->rowCount() < ids.size()); // a page or two, as the view asked
        QVERIFY(!page.model()->all_loaded());

        // A task created meanwhile comes on top, once.
        ids.prepend(w.ledger.task(content, "queued"));
        // The new task arrives between two pages. If pages were counted by position, all older
        // tasks would have moved down by one and the last one shown would be read again; the
        // comparison at the end would find it twice.
        w.ledger.item(ids.first(), acc, "queued");
        emit w.scheduler.task_changed(ids.first());
        QTRY_COMPARE(page.model()->task(0).id, ids.first());

        QScrollBar* bar = page.tree()->verticalScrollBar();
        int steps = 0;
        while (!page.model()->all_loaded() && steps++ < 20) {
            bar->setValue(bar->maximum());
            QCoreApplication::processEvents();
        }
        QVERIFY(page.model()->all_loaded());
        QList<qint64> shown;
        for (int r = 0; r < page.model()->rowCount(); ++r)
            shown << page.model()->task(r).id;
        // The plain comparison covers everything at once: no task missing, none shown twice, and
        // all in the right order.
        QCOMPARE(shown, ids);
    }

    void tasks_arriving_while_shown_keep_what_is_held_bounded() {
        World w;
        Model::set_page_size(20);
        auto restore = qScopeGuard([] { Model::set_page_size(500); });
        const qint64 content = w.ledger.content("video", "v");
        const qint64 acc = w.ledger.account("douyin", "a");
        QList<qint64> ids;
        w.ledger.db.transaction([&] {
            for (int i = 0; i < 100; ++i) {
                ids.prepend(w.ledger.task(content));
                w.ledger.item(ids.first(), acc, "success");
            }
        });
        auto& page = w.show();
        // This is the number of rows the viewport can show, with one added for a row cut off at
        // the bottom. The limit below allows two pages of 20 on top of that.
        const int rows_shown = page.tree()->viewport()->height() / page.tree()->sizeHintForRow(0) + 1;
        for (int i = 0; i < 150; ++i) {
            ids.prepend(w.ledger.task(content));
            w.ledger.item(ids.first(), acc, "success");
            // Each arrival is taken up before the next is written, so the limit is checked 150
            // times and not only at the end. With nothing let go, the count would rise by one each
            // time and soon pass the limit.
            emit w.scheduler.task_changed(ids.first());
            QTRY_COMPARE(page.model()->task(0).id, ids.first());
            QVERIFY2(page.model()->task_count() <= rows_shown + 2 * Model::page_size(),
                     qPrintable(QStringLiteral("%1 tasks held").arg(page.model()->task_count())));
        }
        // What was let go is read again on the way down, each task once.
        QScrollBar* bar = page.tree()->verticalScrollBar();
        for (int steps = 0; !page.model()->all_loaded() && steps < 50; ++steps) {
            bar->setValue(bar->maximum());
            QCoreApplication::processEvents();
        }
        QList<qint64> shown;
        for (int r = 0; r < page.model()->rowCount(); ++r)
            shown << page.model()->task(r).id;
        QCOMPARE(shown, ids);
    }

    // Under a filter only matching tasks are read below the newest ones, so a match deep in the
    // history shows at once and a long match list pages in as the reader scrolls, each task once.
    void filtered_list_pages_through_matching_tasks_only() {
        World w;
        Model::set_page_size(40);
        auto restore = qScopeGuard([] { Model::set_page_size(500); });
        const qint64 content = w.ledger.content("video", "v");
        const qint64 plain = w.ledger.account("douyin", "plain");
        const qint64 rare = w.ledger.account("douyin", "rare_one");
        const qint64 wide = w.ledger.account("kuaishou", "wide");
        constexpr int TASKS = 600;
        QList<qint64> rare_tasks, rare_items, wide_tasks;
        w.ledger.db.transaction([&] {
            for (int i = 1; i <= TASKS; ++i) {
                const qint64 task = w.ledger.task(content);
                w.ledger.item(task, plain, "success");
                // The rare account sits in tasks 2, 5 and 590 of 600. With pages of 40 the first
                // one covers 600 down to 561, so one match is at hand and the other two lie at the
                // far end of the history.
                if (i == 2 || i == 5 || i == 590) {
                    rare_tasks.prepend(task);
                    rare_items.prepend(w.ledger.item(task, rare, "failed", "x"));
                }
                // Every second task matches here, 300 in all, which is several pages even when
                // only matching tasks are counted. Task 590 belongs to both groups.
                if (i % 2 == 0) {
                    wide_tasks.prepend(task);
                    w.ledger.item(task, wide, "failed", "x");
                }
            }
        });
        auto& page = w.show();
        QVERIFY(!page.model()->all_loaded());

        // Two of the three are far below the first page; all are shown and opened.
        page.account_filter()->setText(QStringLiteral("RARE"));
        // The text filter acts a moment after typing, so the first comparison waits. The name is
        // typed in capitals and stored in small letters, so case must not matter.
        QTRY_COMPARE(shown_tasks(page), rare_tasks);
        QList<qint64> shown_items;
        for (qint64 task : rare_tasks) {
            const QModelIndex parent = task_index(page.model(), task);
            QVERIFY(page.tree()->isExpanded(parent));
            // Each task also holds an item of the plain account. That row stays in the model and
            // is hidden in the view, so only the rows not hidden are collected.
            for (int i = 0; i < page.model()->rowCount(parent); ++i)
                if (!page.tree()->isRowHidden(i, parent))
                    shown_items << page.model()->index(i, 0, parent).data(Model::IdRole).toLongLong();
        }
        QCOMPARE(shown_items, rare_items);
        QVERIFY(page.model()->task_count() < TASKS);

        // "All matching" means the whole history, not what has been read so far.
        page.account_filter()->setText(QStringLiteral("wide"));
        QTRY_COMPARE(shown_tasks(page).mid(0, 3), wide_tasks.mid(0, 3));
        QVERIFY(!page.model()->all_loaded());
        page.all_matching()->setChecked(true);
        // No answer is queued, and a question without one counts as declined, so nothing is
        // re-queued. The number in the question has to be all 300 although the model has not read
        // them all.
        page.retry_selected(); // declined: the question is what counts
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QVERIFY2(dialogs::shown_boxes()[0].text.startsWith(
                     QStringLiteral("确定重试以下 %1 条发布吗？").arg(wide_tasks.size())),
                 qPrintable(dialogs::shown_boxes()[0].text));
        page.all_matching()->setChecked(false);

        scroll_to_the_end(page);
        QVERIFY(page.model()->all_loaded());
        QCOMPARE(shown_tasks(page), wide_tasks);
        QVERIFY(strictly_descending(held_tasks(*page.model())));
        // Reaching the end of the list must not have meant reading all 600 tasks. This is what
        // separates reading only matching tasks from reading everything and hiding the rest.
        QVERIFY(page.model()->task_count() < TASKS);
        // A re-read reads the matching tasks down to where the reader is, with none left out.
        page.refresh();
        // How many tasks are held after a refresh is left open, but those shown must be the newest
        // matches without a gap, so the expected list is cut to the same length.
        QCOMPARE(shown_tasks(page), wide_tasks.mid(0, shown_tasks(page).size()));
        scroll_to_the_end(page);
        QCOMPARE(shown_tasks(page), wide_tasks);
        QVERIFY(page.model()->task_count() < TASKS);

        // Without a filter the list is every task again, in a row.
        page.account_filter()->clear();
        QTRY_COMPARE(shown_tasks(page).size(), page.model()->task_count());
        scroll_to_the_end(page);
        QList<qint64> all;
        // The ids run from 1 to 600 in a fresh base, so the full list can be written down without
        // collecting it.
        for (qint64 id = TASKS; id >= 1; --id)
            all << id;
        QCOMPARE(held_tasks(*page.model()), all);
        QCOMPARE(shown_tasks(page), all);
    }

    // The roster is looked up once per filter; a re-read looks again, so an account renamed
    // meanwhile joins or leaves the list.
    void refresh_under_a_filter_sees_renamed_accounts() {
        World w;
        const qint64 content = w.ledger.content("video", "v");
        const qint64 a = w.ledger.account("douyin", "a", QStringLiteral("小岚"));
        const qint64 b = w.ledger.account("douyin", "b");
        const qint64 first = w.ledger.task(content);
        w.ledger.item(first, a, "success");
        const qint64 second = w.ledger.task(content);
        w.ledger.item(second, b, "success");
        auto& page = w.show();
        page.account_filter()->setText(QStringLiteral("小岚"));
        QTRY_COMPARE(shown_tasks(page), QList<qint64>{first});
        // One statement swaps the names: the first account loses its nickname and the other one
        // gets it. The filter text stays as it is, so only a new look at the accounts can change
        // the list from the first task to the second.
        w.ledger.db.execute("UPDATE accounts SET nickname = CASE id WHEN ? THEN '' ELSE '小岚' END", {a});
        page.refresh();
        QCOMPARE(shown_tasks(page), QList<qint64>{second});
    }

    // Scheduler signals under a filter: whatever moves, in the held range or below it, the list
    // shows the newest matching tasks with none missing in between, and after scrolling to the
    // end every matching task once.
    void filtered_list_follows_scheduler_events() {
        World w;
        Model::set_page_size(20);
        auto restore = qScopeGuard([] { Model::set_page_size(500); });
        const QList<qint64> accounts = {w.ledger.account("douyin", "a"), w.ledger.account("kuaishou", "b"),
                                        w.ledger.account("tencent", "c")};
        const qint64 content = w.ledger.content("video", "v");
        // The sequence is the same at each run. At the start about one task in five has a failed
        // item, and it is always the first item of its task that decides, as the others are stored
        // as success.
        QRandomGenerator rng(20261216);
        QList<qint64> items;
        auto add_task = [&](const QString& status, const QString& state) {
            const qint64 task = w.ledger.task(content, status);
            const int n = 1 + int(rng.bounded(3));
            for (int k = 0; k < n; ++k)
                items << w.ledger.item(task, accounts[k], k == 0 ? state : QStringLiteral("success"));
            return task;
        };
        w.ledger.db.transaction([&] {
            for (int i = 0; i < 200; ++i)
                add_task("done", rng.bounded(5) == 0 ? "failed" : "success");
        });
        auto& page = w.show();
        page.status_filter()->setCurrentText(QStringLiteral("失败"));
        // The expected list comes from the database by a query of its own, so it does not share
        // any paging or filtering with the page it is compared with.
        auto matching = [&] {
            QList<qint64> ids;
            for (const Row& r : w.ledger.db.query("SELECT DISTINCT task_id FROM publish_task_items "
                                                  "WHERE status = 'failed' ORDER BY task_id DESC"))
                ids << r.value("task_id").toLongLong();
            return ids;
        };
        // While pages are missing, the tasks shown must be the beginning of the true list; once
        // all is loaded, they must be the whole of it. An empty list is refused in the first case,
        // since it would be the beginning of anything.
        auto check_prefix = [&] {
            const QList<qint64> shown = shown_tasks(page);
            const QList<qint64> truth = matching();
            QVERIFY2(truth.mid(0, shown.size()) == shown,
                     qPrintable(QStringLiteral("shown %1 of %2").arg(shown.size()).arg(truth.size())));
            QVERIFY(page.model()->all_loaded() ? shown == truth : !shown.isEmpty());
        };
        check_prefix();

        for (int step = 0; step < 80; ++step) {
            if (rng.bounded(6) == 0) {
                emit w.scheduler.task_changed(add_task("done", rng.bounded(2) ? "failed" : "success"));
            } else {
                // Anywhere in the history: retries and verdicts reach old tasks too.
                const qint64 item = items[int(rng.bounded(items.size()))];
                w.ledger.db.execute(
                    "UPDATE publish_task_items SET status = ? WHERE id = ?",
                    {rng.bounded(2) ? QStringLiteral("failed") : QStringLiteral("success"), item});
                emit w.scheduler.item_changed(item);
                emit w.scheduler.task_changed(w.ledger.item_row(item)["task_id"].toLongLong());
            }
            QCoreApplication::processEvents();
            if (step % 10 == 9) {
                check_prefix();
                // A failed check inside the lambda returns only from the lambda. Without this test
                // the loop would go on and report follow-up failures that hide the first one.
                if (QTest::currentTestFailed())
                    return;
            }
            // Half way through the list is scrolled down once, so later events also meet a model
            // that has read further than its first page.
            if (step == 40)
                page.tree()->verticalScrollBar()->setValue(page.tree()->verticalScrollBar()->maximum());
        }
        scroll_to_the_end(page);
        QVERIFY(page.model()->all_loaded());
        check_prefix();
        QVERIFY(strictly_descending(held_tasks(*page.model())));
    }

    // Every refresh re-reads the tasks; it must read what the reader has scrolled through, not
    // one page more each time.
    void refresh_keeps_the_loaded_window() {
        World w;
        Model::set_page_size(40);
        auto restore = qScopeGuard([] { Model::set_page_size(500); });
        w.finished_tasks(300);
        auto& page = w.show();
        QCoreApplication::processEvents();
        // The number depends on how many rows the view asks for at the start, so it is measured
        // and not written as a constant. All later counts are compared with it.
        const int first = page.model()->task_count();
        QVERIFY(first < 300);
        for (int i = 0; i < 5; ++i) {
            page.refresh();
            QCoreApplication::processEvents();
        }
        QCOMPARE(page.model()->task_count(), first);

        QScrollBar* bar = page.tree()->verticalScrollBar();
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        const int scrolled = page.model()->task_count();
        QVERIFY(scrolled > first);
        // The view fetches on its own while it sits at the end of the list, and how far differs
        // by platform (under Wine it takes three pages where Linux takes one). What must hold: a
        // refresh reads no further than the reader has scrolled, so refreshes never add up.
        QList<int> settled;
        for (int i = 0; i < 5; ++i) {
            page.refresh();
            QVERIFY2(page.model()->task_count() <= scrolled,
                     qPrintable(QStringLiteral("refresh %1 read %2 after scrolling to %3")
                                    .arg(i)
                                    .arg(page.model()->task_count())
                                    .arg(scrolled)));
            QCoreApplication::processEvents();
            settled << page.model()->task_count();
        }
        // The expected list repeats the first count as often as there were refreshes, so the
        // comparison says that each refresh ends with the same number of tasks held.
        QCOMPARE(settled, QList<int>(settled.size(), settled.first()));
        // Back at the top, a refresh has to let go of what was read further down. The window
        // follows the reader in both directions.
        bar->setValue(0);
        QCoreApplication::processEvents();
        page.refresh();
        QCoreApplication::processEvents();
        QCOMPARE(page.model()->task_count(), first);
    }

    // Rebuilds come with every scheduler signal; the reader must not be thrown back to the top.
    void rebuild_keeps_the_reading_position() {
        World w;
        w.finished_tasks(300);
        auto& page = w.show();
        QScrollBar* bar = page.tree()->verticalScrollBar();
        // All 300 tasks fit into one page of 500, and being finished they are closed, so the list
        // has one row per task. The check makes sure that position 100 can be reached before it is
        // set.
        QVERIFY(bar->maximum() > 100);
        bar->setValue(100);
        w.ledger.db.execute("UPDATE publish_task_items SET status = 'failed' WHERE id = 1");
        emit w.scheduler.task_changed(1);
        // Task 1 is the oldest and so the last row. Waiting for its failure count shows that the
        // change has arrived before the position is compared.
        QTRY_COMPARE(page.model()->task(page.model()->rowCount() - 1).failed, 1);
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 100);
        // The bar counts rows, so the value 100 means that row 100 is at the top. Checking the row
        // under a point near the upper edge shows that the view has really not moved, not just the
        // number.
        QCOMPARE(page.tree()->indexAt(QPoint(5, 5)).row(), 100);
    }
    void settle_by_hand_data() {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<bool>("published");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("flash");
        QTest::newRow("published") << true << true << "success"
                                   << "人工核验：已发布（后台可见）"
                                   << "「小岚」已核验为已发布";
        QTest::newRow("not published") << true << false << "failed"
                                       << "人工核验：未发布（后台可见）"
                                       << "「小岚」已核验为未发布";
        // A verdict is chosen here but the dialog is rejected, so the choice must have no effect:
        // state and reason stay and no message appears.
        QTest::newRow("dialog cancelled") << false << true << "unknown"
                                          << "引擎超时"
                                          << "";
    }
    void settle_by_hand() {
        QFETCH(bool, accept);
        QFETCH(bool, published);
        QFETCH(QString, status);
        World w;
        const QString evidence = w.base.data("evidence/item_1/run.log");
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        const qint64 item = w.ledger.item(task, w.ledger.account("douyin", "acc_1", "小岚"), "unknown",
                                          "引擎超时", evidence, "2024-03-05 10:00:00", "2024-03-05 10:30:00");
        auto& page = w.show();
        // It has to be created before the click, because the dialog opens and is answered while
        // the click is being handled.
        SettleAnswer answer(accept, published, QStringLiteral("后台可见"));

        QVERIFY(click_button(page, item, Model::SettleAction));
        QVERIFY(!answer.ok_enabled_before); // no verdict is preselected
        QVERIFY(answer.shown.join('\n').contains(QStringLiteral("「小岚」这条发布")));
        const Row row = w.ledger.item_row(item);
        QCOMPARE(row["status"].toString(), status);
        QTEST(row["result_reason"].toString(), "reason");
        // Settling changes the state and the reason but must leave the evidence path, which is
        // still needed to look up what happened.
        QCOMPARE(row["evidence_path"].toString(), evidence);
        // The message is read only while it is visible, so an empty text stands for no message.
        // That lets the cancelled case use the same line as the other two.
        QTEST(page.flash_label()->isVisible() ? page.flash_label()->text() : QString(), "flash");
        QCOMPARE(item_index(page, item, Model::ColState).data().toString(),
                 tasks_view::item_state_text(status));
        QVERIFY(dialogs::shown_boxes().isEmpty());
    }

    void settle_refused_when_no_longer_unknown() {
        World w;
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        const qint64 item = w.ledger.item(task, w.ledger.account("douyin", "a"), "unknown", "x");
        auto& page = w.show();
        QVERIFY(item_index(page, item).isValid());
        // As no signal is sent, the page still draws the item as unconfirmed and opens the dialog.
        // The verdict is given and then refused, so the state written in between stays.
        w.ledger.db.execute("UPDATE publish_task_items SET status = 'failed' WHERE id = ?", {item});
        SettleAnswer answer(true, true);
        QVERIFY(click_button(page, item, Model::SettleAction));
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].title, QStringLiteral("核验失败"));
        QCOMPARE(dialogs::shown_boxes()[0].text, QStringLiteral("只有待确认的发布可以核验"));
        QCOMPARE(w.ledger.item_row(item)["status"].toString(), QStringLiteral("failed"));
    }

    // With 待确认 items in the selection, the default answer leaves them as they are and
    // re-queues only the failed ones.
    void bulk_retry_can_leave_unconfirmed_items_out() {
        World w;
        const qint64 content = w.ledger.content("video", "v");
        const qint64 a1 = w.ledger.account("douyin", "a1"), a2 = w.ledger.account("douyin", "a2");
        const qint64 task = w.ledger.task(content);
        const qint64 failed = w.ledger.item(task, a1, "failed", "x");
        const qint64 unknown = w.ledger.item(task, a2, "unknown", "y");
        auto& page = w.show();
        QItemSelection selection;
        for (qint64 id : {failed, unknown}) {
            const QModelIndex index = item_index(page, id);
            // The range runs from the first column to the action column and so covers the whole
            // row. The bulk actions work on selected rows, and a row counts as selected only when
            // all of its cells are.
            selection.select(index, index.siblingAtColumn(Model::ColActions));
        }
        page.tree()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        // The question about possible duplicates has an answer queue of its own, apart from the
        // one for plain questions. It must be filled before retry_selected(), which asks at once.
        duplicate_dialog::push_answer(DuplicateDialog::Answer::Skip);
        page.retry_selected();
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].kind, QStringLiteral("duplicate"));
        // The failed item ran at once and was refused again for lack of an engine, so its status
        // alone would not show the retry. A changed reason does.
        QVERIFY(w.ledger.item_row(failed)["result_reason"].toString() != QStringLiteral("x"));
        QCOMPARE(w.ledger.item_row(unknown)["status"].toString(), QStringLiteral("unknown"));
        QCOMPARE(w.ledger.item_row(unknown)["result_reason"].toString(), QStringLiteral("y"));
        QCOMPARE(page.flash_label()->text(), QStringLiteral("1 条发布已重新排队，将按错峰节奏执行"));
    }

    // Bulk retry re-queues exactly the selected failed / unconfirmed items, once each, in the
    // order the ledger shows them.
    void bulk_retry_requeues_exactly_the_selection_in_order() {
        World w;
        const qint64 content = w.ledger.content("video", "v");
        const qint64 a1 = w.ledger.account("douyin", "a1"), a2 = w.ledger.account("douyin", "a2");
        const qint64 a3 = w.ledger.account("kuaishou", "a3");
        const qint64 older = w.ledger.task(content);
        const qint64 o1 = w.ledger.item(older, a1, "failed", "x");
        const qint64 o2 = w.ledger.item(older, a2, "success");
        const qint64 o3 = w.ledger.item(older, a3, "unknown", "y");
        const qint64 newer = w.ledger.task(content);
        const qint64 n1 = w.ledger.item(newer, a1, "failed", "z");
        const qint64 n2 = w.ledger.item(newer, a2, "unknown", "q");
        auto& page = w.show();
        QItemSelection selection;
        // The items are selected in mixed order and one that succeeded is among them, while the
        // failed n1 is left out. The queue must follow the list, giving n2, o1, o3, and not the
        // order of selecting.
        for (qint64 id : {o3, n2, o2, o1}) {
            const QModelIndex index = item_index(page, id);
            selection.select(index, index.siblingAtColumn(Model::ColActions));
        }
        page.tree()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        QSignalSpy ran(&w.scheduler, &PublishScheduler::item_changed);

        // Two of them are 待确认: the question lists those, and "all" retries every one.
        duplicate_dialog::push_answer(DuplicateDialog::Answer::All);
        QPushButton* retry = nullptr;
        for (QPushButton* b : page.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("重试所选") && b->isVisible())
                retry = b;
        QVERIFY(retry);
        retry->click();

        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].title, QStringLiteral("批量重试"));
        QCOMPARE(dialogs::shown_boxes()[0].kind, QStringLiteral("duplicate"));
        const QStringList asked = dialogs::shown_boxes()[0].text.split(QLatin1Char('\n'));
        // There is one line for the question and one for each unconfirmed item. The failed item is
        // not listed, since repeating it cannot publish anything twice.
        QCOMPARE(asked.size(), 3);
        QCOMPARE(asked[0], QStringLiteral("以下 2 条发布待确认：它们可能已经发布成功，重试可能重复发布。"));
        QVERIFY2(asked[1].startsWith(QStringLiteral("抖音 · a2 · 待确认")), qPrintable(asked[1]));
        QVERIFY2(asked[2].startsWith(QStringLiteral("快手 · a3 · 待确认")), qPrintable(asked[2]));
        // Each ran or waits once, in the order shown: the first two ran at once (the scheduler was
        // idle; with no engine here they are refused), the third waits for its gap.
        QCOMPARE(first_seen(ran), (QList<qint64>{n2, o1}));
        QCOMPARE(ran.size(), 4); // each started once and ended once
        // The entry pairs the task with the item. Only the third item is left in the queue, and
        // its state in the table is queued, so queue and ledger agree.
        QCOMPARE(w.scheduler.pending(), (QList<std::pair<qint64, qint64>>{{older, o3}}));
        QCOMPARE(w.ledger.item_row(o3)["status"].toString(), QStringLiteral("queued"));
        QVERIFY(w.ledger.item_row(o1)["result_reason"].toString() != QStringLiteral("x"));
        QCOMPARE(w.ledger.item_row(o2)["status"].toString(), QStringLiteral("success"));
        QCOMPARE(w.ledger.item_row(n1)["status"].toString(), QStringLiteral("failed"));
        QCOMPARE(w.ledger.item_row(n1)["result_reason"].toString(), QStringLiteral("z"));
        QCOMPARE(page.flash_label()->text(), QStringLiteral("3 条发布已重新排队，将按错峰节奏执行"));
        // An item is still waiting for its gap, so the scheduler is stopped before the world is
        // taken down.
        w.scheduler.stop();
    }

    void filter_row_and_bulk_settle_of_all_matching() {
        World w;
        const qint64 content = w.ledger.content("video", "v");
        const qint64 dy = w.ledger.account("douyin", "dy_shop", "抖店");
        const qint64 dy2 = w.ledger.account("douyin", "dy_home");
        const qint64 ks = w.ledger.account("kuaishou", "ks_shop");
        const qint64 first = w.ledger.task(content);
        const qint64 f_dy = w.ledger.item(first, dy, "unknown", "x");
        const qint64 f_ks = w.ledger.item(first, ks, "unknown", "x");
        const qint64 second = w.ledger.task(content);
        const qint64 s_dy2 = w.ledger.item(second, dy2, "unknown", "x");
        const qint64 s_dy = w.ledger.item(second, dy, "success");
        const qint64 third = w.ledger.task(content);
        w.ledger.item(third, ks, "failed", "x");
        auto& page = w.show();
        QTreeView* tree = page.tree();
        // This one hides the helper of the same name on purpose of its order: it keeps the ids as
        // the page lists them, newest task first, and does not load items itself. The comparisons
        // below depend on that order.
        auto shown_items = [&] {
            QList<qint64> ids;
            for (int r = 0; r < page.model()->rowCount(); ++r) {
                if (tree->isRowHidden(r, {}))
                    continue;
                const QModelIndex parent = page.model()->index(r, 0);
                for (int i = 0; i < page.model()->rowCount(parent); ++i)
                    if (!tree->isRowHidden(i, parent))
                        ids << page.model()->index(i, 0, parent).data(Model::IdRole).toLongLong();
            }
            return ids;
        };

        page.status_filter()->setCurrentText(QStringLiteral("待确认"));
        page.platform_filter()->setCurrentText(QStringLiteral("抖音"));
        QCOMPARE(shown_items(), (QList<qint64>{s_dy2, f_dy}));
        QVERIFY(tree->isRowHidden(task_index(page.model(), third).row(), {}));
        // The text is looked for in the nickname as well as in the account name: 抖店 is found only
        // as a nickname, while DY_ matches the two account names dy_home and dy_shop in spite of
        // the capitals.
        page.account_filter()->setText(QStringLiteral("抖店"));
        QTRY_COMPARE(shown_items(), QList<qint64>{f_dy});
        page.account_filter()->setText(QStringLiteral("DY_"));
        QTRY_COMPARE(shown_items(), (QList<qint64>{s_dy2, f_dy}));
        // The filter holds across a rebuild.
        emit w.scheduler.task_changed(first);
        QCoreApplication::processEvents();
        QCOMPARE(shown_items(), (QList<qint64>{s_dy2, f_dy}));

        // Typing is read a moment later; a bulk action at once still acts on the text in the box.
        page.account_filter()->setText(QStringLiteral("抖店"));
        // The list is first brought to a single item, so that the next text has not reached it
        // when the bulk action starts. Acting on the list would then settle one item, acting on
        // the text in the box settles two.
        QTRY_COMPARE(shown_items(), QList<qint64>{f_dy});
        page.account_filter()->setText(QStringLiteral("DY_"));
        page.all_matching()->setChecked(true);
        SettleAnswer answer(true, true, QStringLiteral("批量"));
        page.settle_selected();
        QVERIFY(answer.shown.join('\n').contains(QStringLiteral("以下 2 条发布")));
        QVERIFY(answer.shown.join('\n').contains(QStringLiteral("账号：dy_home、抖店")));
        for (qint64 id : {s_dy2, f_dy})
            QCOMPARE(w.ledger.item_row(id)["result_reason"].toString(),
                     QStringLiteral("人工核验：已发布（批量）"));
        // These two stand for what the filter keeps out: one has the right state on another
        // platform, the other the right account in another state. Both must be unchanged.
        QCOMPARE(w.ledger.item_row(f_ks)["status"].toString(), QStringLiteral("unknown"));
        QCOMPARE(w.ledger.item_row(s_dy)["status"].toString(), QStringLiteral("success"));
        // Nothing of that kind is left: the bulk action says so instead of asking.
        page.settle_selected();
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].title, QStringLiteral("没有待确认的发布"));
        // The settled items no longer match the status filter, so they leave the list and the bulk
        // action finds nothing to ask about.
        QCOMPARE(shown_items(), QList<qint64>{});

        page.status_filter()->setCurrentIndex(0);
        page.platform_filter()->setCurrentIndex(0);
        page.account_filter()->clear();
        // The text filter takes effect a moment later, so this is asked repeatedly until no task
        // row is hidden any more.
        auto all_shown = [&] {
            for (int r = 0; r < page.model()->rowCount(); ++r)
                if (tree->isRowHidden(r, {}))
                    return false;
            return true;
        };
        QTRY_VERIFY(all_shown());
    }

    // A task with waiting items can be called off: scheduled and not yet due, waiting in the
    // scheduler's queue behind another task, or partly run.
    void cancel_task_that_has_not_started() {
        World w;
        const qint64 content = w.ledger.content("video", "片子");
        const qint64 a = w.ledger.account("douyin", "a"), b = w.ledger.account("kuaishou", "b");
        const qint64 running = w.ledger.task(content, "queued");
        w.ledger.item(running, a, "queued");
        const qint64 r2 = w.ledger.item(running, b, "queued");
        const qint64 waiting = w.ledger.task(content, "queued");
        const qint64 w1 = w.ledger.item(waiting, a, "queued");
        const qint64 w2 = w.ledger.item(waiting, b, "queued");
        // The helper for tasks does not write a mode or a planned time, so this row is inserted by
        // hand. The year lies far ahead, so the task cannot become due during the test.
        const qint64 scheduled =
            w.ledger.db
                .execute("INSERT INTO publish_tasks(content_id, mode, scheduled_at, status) "
                         "VALUES(?, 'scheduled', '2030-01-02 08:30', 'queued')",
                         {content})
                .lastrowid;
        const qint64 s1 = w.ledger.item(scheduled, a, "queued");
        QSignalSpy ran(&w.scheduler, &PublishScheduler::item_changed);
        w.scheduler.enqueue_task(running); // the first item runs and ends, a gap begins
        w.scheduler.enqueue_task(waiting);
        // Of the first task one item has already run and ended, refused without an engine, and the
        // other waits for the gap. With the two items of the second task that makes three; the
        // planned task is not in the queue yet.
        QCOMPARE(w.scheduler.pending().size(), 3);
        auto& page = w.show();

        const QModelIndex sched_row = task_index(page.model(), scheduled);
        QCOMPARE(sched_row.siblingAtColumn(Model::ColState).data().toString(), QStringLiteral("定时待发"));
        // One account takes about two minutes from 08:30, so the finish falls somewhere from 08:30
        // to 08:39. The pattern leaves the last digit open, so the test does not depend on the
        // exact length of a run.
        QVERIFY(
            sched_row.siblingAtColumn(Model::ColReason)
                .data()
                .toString()
                .contains(QRegularExpression(QStringLiteral("^定时 2030-01-02 08:30 · 约 08:3\\d 完成$"))));
        QCOMPARE(page.row_actions(sched_row), QList<int>{Model::CancelAction});
        QCOMPARE(page.row_actions(task_index(page.model(), running)), QList<int>{Model::CancelAction});

        // No is the default and changes nothing.
        page.run_action(Model::CancelAction, task_index(page.model(), waiting));
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].title, QStringLiteral("取消任务"));
        QCOMPARE(
            dialogs::shown_boxes()[0].text,
            QStringLiteral("确定取消「片子」这条任务吗？\n\n还在排队的 2 个账号将不再发布，记为「已取消」"
                           "（不算失败，之后仍可单独重试）。"));
        QCOMPARE(w.scheduler.pending().size(), 3);

        dialogs::push_answer(true);
        page.run_action(Model::CancelAction, task_index(page.model(), waiting));
        dialogs::push_answer(true);
        page.run_action(Model::CancelAction, task_index(page.model(), scheduled));
        // Cancelling must take out exactly the items of the cancelled task. The remaining item of
        // the first task keeps its place in the queue.
        QCOMPARE(w.scheduler.pending(), (QList<std::pair<qint64, qint64>>{{running, r2}}));
        for (qint64 id : {w1, w2, s1}) {
            QCOMPARE(w.ledger.item_row(id)["status"].toString(), QStringLiteral("failed"));
            QCOMPARE(w.ledger.item_row(id)["result_reason"].toString(), QStringLiteral("已取消"));
        }
        // The message is that of the second cancellation, with one account. Both tasks have the
        // same content, so the number is what tells them apart.
        QCOMPARE(page.flash_label()->text(), QStringLiteral("任务「片子」已取消：1 个账号不再发布"));
        const QModelIndex cancelled = task_index(page.model(), waiting);
        QCOMPARE(page.row_actions(cancelled), QList<int>{});
        // Grey and not a failure, on the task and on its items; each item can still be retried.
        QCOMPARE(cancelled.siblingAtColumn(Model::ColState).data().toString(), QStringLiteral("已取消"));
        QCOMPARE(cancelled.siblingAtColumn(Model::ColReason).data().toString(), QStringLiteral("已取消 2"));
        const QModelIndex item_state = item_index(page, w1, Model::ColState);
        QCOMPARE(item_state.data().toString(), QStringLiteral("已取消"));
        // In the table a cancelled item is stored as failed, with 已取消 as its reason. The page has
        // to show it apart from real failures, so both the word and the grey are checked.
        QCOMPARE(item_state.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(0x9ca3af));
        QCOMPARE(page.row_actions(item_state), QList<int>{Model::RetryAction});

        // The gap ends, the remaining item runs; nothing of the cancelled tasks ever does.
        w.scheduler.stop();
        // The spy has been listening since before the first task was handed over, so a signal for
        // one of the cancelled items at any time in the test would show up here.
        for (qint64 id : first_seen(ran))
            QVERIFY(id != w1 && id != w2 && id != s1);
    }

    // Cancelling the task of the run in progress: its waiting items never reach the engine; the
    // run finishes unless 立即中止 is ticked, which ends it as 待确认. Bulk retry then passes the
    // cancelled items by unless the filter asks for them.
    void cancel_during_a_run_data() {
        QTest::addColumn<bool>("abort");
        QTest::newRow("the run finishes") << false;
        QTest::newRow("立即中止") << true;
    }
    void cancel_during_a_run() {
        QFETCH(bool, abort);
        test::PublishWorld w;
        // The scenario decides how long the first run lasts. With a slow run the test can cancel
        // in time and still see it end by itself; a run that hangs ends only when it is aborted.
        w.scenarios({{QStringLiteral("*/*/*"), abort ? QStringLiteral("hang") : QStringLiteral("slow:1")}});
        const qint64 a1 = test::PublishWorld::account(QStringLiteral("acc1")),
                     a2 = test::PublishWorld::account(QStringLiteral("acc2")),
                     a3 = test::PublishWorld::account(QStringLiteral("acc3"));
        PublishScheduler scheduler;
        scheduler.start();
        const qint64 task = task_service::create_task(w.content, task_service::MODE_NOW, {a1, a2, a3});
        QList<qint64> ids;
        for (const Row& r : task_service::task_items(task))
            ids << r.value(QStringLiteral("id")).toLongLong();
        scheduler.enqueue_task(task);
        // Cancelling must happen during a run, so the test waits until the first item is marked as
        // running. The engine is a separate process, hence the long limit.
        QTRY_COMPARE_WITH_TIMEOUT(test::PublishWorld::item_status(ids[0]), QStringLiteral("running"), 15000);
        PublishTasksPage page(&scheduler);
        page.resize(1080, 720);
        page.show();
        QCOMPARE(page.row_actions(task_index(page.model(), task)), QList<int>{Model::CancelAction});

        dialogs::push_answer(true);
        // The tick box in the question has its own queue. The recorded text shows the box unticked
        // in both cases, because it is written down as offered and not as answered.
        dialogs::push_option(abort);
        page.run_action(Model::CancelAction, task_index(page.model(), task));
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].text,
                 QStringLiteral("确定取消「v」这条任务吗？\n\n还在排队的 2 个账号将不再发布，记为「已取消」"
                                "（不算失败，之后仍可单独重试）。\n\n正在发布的 1 个账号会继续完成；"
                                "勾选「立即中止」则马上结束它，它的结果转为待确认，需要人工核验。\n"
                                "[ ] 立即中止正在发布的账号"));
        QCOMPARE(page.flash_label()->text(),
                 abort ? QStringLiteral("任务「v」已取消：2 个账号不再发布；正在发布的一条已中止，转为待确认")
                       : QStringLiteral("任务「v」已取消：2 个账号不再发布；正在发布的一条会继续完成"));
        // The waiting items leave the queue at once, while the run may still be going on. That is
        // why the states are compared only after the scheduler is no longer busy.
        QVERIFY(scheduler.pending().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!scheduler.is_busy(), 15000);
        QCOMPARE(test::PublishWorld::item_status(ids[0]),
                 abort ? QStringLiteral("unknown") : QStringLiteral("success"));
        for (qint64 id : {ids[1], ids[2]})
            QCOMPARE(test::PublishWorld::item_status(id), QStringLiteral("failed"));
        // Nothing is left to publish, so no gap may be running after the last item; a gap would
        // hold up the next task for no reason.
        QVERIFY(!scheduler.is_cooling());
        page.refresh();
        const QModelIndex row = task_index(page.model(), task);
        QCOMPARE(row.siblingAtColumn(Model::ColState).data().toString(),
                 abort ? QStringLiteral("待确认") : QStringLiteral("部分完成"));
        QCOMPARE(row.siblingAtColumn(Model::ColReason).data().toString(),
                 abort ? QStringLiteral("待确认 1 · 已取消 2") : QStringLiteral("成功 1 · 已取消 2"));

        // Everything selected: bulk retry takes the 待确认 one only, or says there is nothing.
        item_index(page, ids[0]);
        page.tree()->selectAll();
        duplicate_dialog::push_answer(DuplicateDialog::Answer::Cancel);
        page.retry_selected();
        // Without an abort there is no unconfirmed item, the duplicate question is not asked and
        // its answer stays in the queue. Clearing it keeps it from answering a later question.
        duplicate_dialog::clear_answers();
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        if (abort)
            QVERIFY2(dialogs::shown_boxes()[1].text.startsWith(QStringLiteral("以下 1 条发布待确认")),
                     qPrintable(dialogs::shown_boxes()[1].text));
        else
            QCOMPARE(dialogs::shown_boxes()[1].title, QStringLiteral("没有可重试的发布"));
        // Asked for by the filter, the cancelled items are what it retries.
        page.status_filter()->setCurrentText(QStringLiteral("已取消"));
        page.tree()->selectAll();
        page.retry_selected();
        QCOMPARE(dialogs::shown_boxes().size(), 3);
        // The same selection gives another result once the filter asks for cancelled items: the
        // two that never ran are now offered for a retry, with a plain question since they cannot
        // have been published.
        QVERIFY2(dialogs::shown_boxes()[2].text.startsWith(QStringLiteral("确定重试以下 2 条发布吗？")),
                 qPrintable(dialogs::shown_boxes()[2].text));
        scheduler.stop();
    }

    void keyboard_and_context_menu_offer_the_row_actions() {
        World w;
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        const qint64 unknown = w.ledger.item(task, w.ledger.account("douyin", "a", "小岚"), "unknown", "x");
        const qint64 success = w.ledger.item(task, w.ledger.account("kuaishou", "b"), "success");
        auto& page = w.show();
        QTreeView* tree = page.tree();
        tree->setFocus();
        tree->setCurrentIndex(item_index(page, unknown, Model::ColAccounts));

        // The menu key opens the menu of the focused row, whatever the mouse is over.
        QContextMenuEvent by_key(QContextMenuEvent::Keyboard, QPoint(1, 1), tree->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(tree, &by_key);
        QCOMPARE(menu_texts(page.delegate()->menu()), (QStringList{"核验", "重试"}));
        page.delegate()->menu()->close();
        // The menu goes away only after control has returned to the event loop, so its end is
        // waited for. A later check for no menu would otherwise find this one.
        QTRY_VERIFY(!page.delegate()->menu());

        // Right-click works on the row under the pointer.
        const QRect success_rect = tree->visualRect(item_index(page, success, Model::ColAccounts));
        // Mouse events carry viewport coordinates and have to go to the viewport, unlike the event
        // of the key, which goes to the tree itself.
        QContextMenuEvent by_mouse(QContextMenuEvent::Mouse, success_rect.center(),
                                   tree->viewport()->mapToGlobal(success_rect.center()));
        QApplication::sendEvent(tree->viewport(), &by_mouse);
        QVERIFY(!page.delegate()->menu()); // a success row has nothing to offer
        // Although no menu opens, the right-click has made the row under the pointer the current
        // one. The unconfirmed row therefore has to be made current again for the next part.
        QCOMPARE(tree->currentIndex().data(Model::IdRole).toLongLong(), success);
        tree->setCurrentIndex(item_index(page, unknown, Model::ColAccounts));
        QContextMenuEvent again(QContextMenuEvent::Keyboard, QPoint(1, 1), tree->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(tree, &again);
        QMenu* menu = page.delegate()->menu();
        QVERIFY(menu);
        dialogs::push_answer(false);
        // The second entry is 重试, after 核验. Triggering it has to reach the same question as the
        // painted button does, and the answer no leaves the item as it was.
        menu->actions().at(1)->trigger();
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].title, QStringLiteral("重试发布"));

        // A click on a row's button acts on that row alone and leaves the selection the bulk
        // actions work on as it was.
        tree->selectAll();
        // The number of selected rows is kept, since an ordinary click on a row would reduce the
        // selection to that row. It has to be the same after the button was used.
        const int selected = int(tree->selectionModel()->selectedRows().size());
        dialogs::push_answer(false);
        QVERIFY(click_button(page, unknown, Model::RetryAction));
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        QCOMPARE(dialogs::shown_boxes()[1].text,
                 QStringLiteral("确定重试「小岚」的发布吗？\n\n重试将重新排队，并按错峰节奏自动执行。"));
        QCOMPARE(tree->selectionModel()->selectedRows().size(), selected);

        // Enter runs the first action: 核验 on a 待确认 row.
        SettleAnswer answer(true, false);
        QTest::keyClick(tree, Qt::Key_Return);
        QCOMPARE(w.ledger.item_row(unknown)["status"].toString(), QStringLiteral("failed"));
        // No note was given, so the reason ends after the verdict and has no empty brackets behind
        // it.
        QCOMPARE(w.ledger.item_row(unknown)["result_reason"].toString(), QStringLiteral("人工核验：未发布"));
    }

    // The painted buttons are drawn by the style sheet's ghost button rule: white, not the
    // primary blue of a plain button.
    void painted_buttons_follow_the_style_sheet() {
        World w;
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        const qint64 unknown =
            w.ledger.item(task, w.ledger.account("douyin", "a"), "unknown", "x", "/tmp/x/run.log");
        auto& page = w.show();
        const qint64 scheduled =
            w.ledger.db
                .execute("INSERT INTO publish_tasks(content_id, mode, scheduled_at, status) "
                         "VALUES(?, 'scheduled', '2030-01-02 08:30', 'queued')",
                         {w.ledger.content("video", "later")})
                .lastrowid;
        w.ledger.item(scheduled, w.ledger.account("kuaishou", "b"), "queued");
        // The planned task was written after the page was shown and without a signal, so the page
        // has to read the ledger again before the row can be found.
        page.refresh();
        QTreeView* tree = page.tree();
        QList<std::pair<QModelIndex, int>> cells;
        const QModelIndex item = item_index(page, unknown, Model::ColActions);
        for (int action : page.row_actions(item))
            cells.append({item, action});
        cells.append(
            {task_index(page.model(), scheduled).siblingAtColumn(Model::ColActions), Model::CancelAction});
        // The unconfirmed item with evidence brings three buttons and the planned task one, so all
        // four kinds of row action are looked at in one picture.
        QCOMPARE(cells.size(), 4);
        const QImage shot = tree->viewport()->grab().toImage();
        for (const auto& [index, action] : cells) {
            for (const auto& b : page.delegate()->buttons(tree->visualRect(index), index)) {
                if (b.action != action)
                    continue;
                // The point lies three pixels inside the left edge at half height, past the frame
                // and before the text, so it shows the fill of the button. White has a lightness
                // of 255, and the limit of 230 leaves room for a slight tint.
                const QColor inside = shot.pixelColor(b.rect.left() + 3, b.rect.center().y());
                QVERIFY2(inside.lightness() > 230,
                         qPrintable(page.delegate()->action_text(action) + inside.name()));
            }
        }
    }

    void selected_row_keeps_its_state_colour() {
        World w;
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        const qint64 item = w.ledger.item(task, w.ledger.account("douyin", "a"), "failed", "x");
        auto& page = w.show();
        const QModelIndex state = item_index(page, item, Model::ColState);
        QStyleOptionViewItem option;
        option.initFrom(page.tree());
        option.rect = QRect(0, 0, 120, 30);
        // Selected and active together is the state in which a style normally switches to the
        // highlight text colour, which would hide the red of a failed item. The cell is painted
        // into an image, so no real selection is needed.
        option.state |= QStyle::State_Selected | QStyle::State_Active;
        QImage image(option.rect.size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        page.delegate()->paint(&painter, option, state);
        painter.end();
        // Some text pixel is near the state's red rather than the highlight text colour.
        const QColor red = tasks_view::item_state_color("failed");
        bool found = false;
        for (int y = 0; y < image.height() && !found; ++y)
            for (int x = 0; x < image.width() && !found; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Smoothed letters rarely hold the exact colour, so each channel may differ by up
                // to 39. With the red #e5484d white is still ruled out, as its green of 255 is far
                // from 72.
                found = std::abs(c.red() - red.red()) < 40 && std::abs(c.green() - red.green()) < 40 &&
                        std::abs(c.blue() - red.blue()) < 40;
            }
        QVERIFY(found);
    }
    // The cause row counts failures by cause and a click narrows the list to exactly them.
    void cause_row_counts_and_filters() {
        World w;
        const qint64 content = w.ledger.content("video", "v");
        const qint64 a = w.ledger.account("douyin", "a"), b = w.ledger.account("kuaishou", "b");
        // The cause is stored in a column the ledger helper does not write, so it is added in a
        // second step. All items get the same reason text, which shows that the counting goes by
        // the cause alone.
        auto failed = [&](qint64 task, qint64 account, const char* status, const char* cause) {
            const qint64 id = w.ledger.item(task, account, status, "r");
            w.ledger.db.execute("UPDATE publish_task_items SET result_cause = ? WHERE id = ?",
                                {QString::fromUtf8(cause), id});
            return id;
        };
        const qint64 t1 = w.ledger.task(content), t2 = w.ledger.task(content);
        const qint64 l1 = failed(t1, a, "failed", "credentials_expired");
        const qint64 l2 = failed(t2, b, "failed", "credentials_expired");
        // An unconfirmed item counts among the failures as well. It is the only one with this
        // cause, and it sits on the second platform, which matters when the platform filter is
        // used below.
        const qint64 slow = failed(t1, b, "unknown", "timed_out");
        failed(t2, a, "failed", "cancelled"); // no failure: not counted anywhere
        w.ledger.item(w.ledger.task(content), a, "success");
        auto& page = w.show();

        using G = item_retry::CauseGroup;
        QCOMPARE(page.cause_button(G::login)->text(), QStringLiteral("登录失效 2"));
        QCOMPARE(page.cause_button(G::timed_out)->text(), QStringLiteral("超时 1"));
        QVERIFY(page.cause_button(G::login)->isVisible());
        // Causes without an item have no button on screen. The cancelled item must not make any of
        // them appear.
        for (G hidden : {G::arguments, G::platform_rule, G::interrupted, G::other, G::skipped})
            QVERIFY(!page.cause_button(hidden)->isVisible());

        page.cause_button(G::login)->click();
        QCOMPARE(page.cause(), std::optional(G::login));
        // Choosing a cause also sets the status filter to failed or unconfirmed, since only such
        // items have one. A filter left at another state could otherwise leave the list empty.
        QCOMPARE(page.status_filter()->currentText(), QStringLiteral("失败或待确认"));
        QCOMPARE(shown_items(page), (QList<qint64>{l1, l2}));
        // The platform narrows the counts too; the chosen cause stays.
        page.platform_filter()->setCurrentIndex(page.platform_filter()->findData(QStringLiteral("douyin")));
        // One of the two expired logins is on this platform, so the count falls to 1. The
        // timed-out item is on the other one, so its button disappears.
        QCOMPARE(page.cause_button(G::login)->text(), QStringLiteral("登录失效 1"));
        QVERIFY(!page.cause_button(G::timed_out)->isVisible());
        QCOMPARE(shown_items(page), QList<qint64>{l1});
        page.platform_filter()->setCurrentIndex(0);

        page.cause_button(G::timed_out)->click();
        QCOMPARE(shown_items(page), QList<qint64>{slow});
        // Just one cause can be chosen at a time, so choosing the second one has to release the
        // first.
        QVERIFY(!page.cause_button(G::login)->isChecked());
        // A state the cause's items cannot be in ends the cause choice.
        page.status_filter()->setCurrentIndex(page.status_filter()->findText(QStringLiteral("成功")));
        QCOMPARE(page.cause(), std::nullopt);
        QVERIFY(!page.cause_button(G::timed_out)->isChecked());
        page.status_filter()->setCurrentIndex(0);
        page.cause_button(G::timed_out)->click();
        page.cause_button(G::timed_out)->click(); // clicked again: failures of every cause
        QCOMPARE(page.cause(), std::nullopt);
        // The second click removes the cause but leaves the status filter where the first one put
        // it, so the list holds the three real failures. The cancelled item is still missing,
        // though it is stored as failed.
        QCOMPARE(shown_items(page), (QList<qint64>{l1, l2, slow}));
    }

    void relogin_then_retry_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("queued");
        QTest::newRow("logged in, confirmed") << "success" << true << true;
        QTest::newRow("logged in, declined") << "success" << false << false;
        // The user would have confirmed here, but a failed login leaves nothing to confirm. The
        // items must stay failed whatever the answer is.
        QTest::newRow("login failed") << "failed" << true << false;
    }
    // 重新登录并重试 logs the account in once, asks once, and re-queues exactly that account's
    // items the expired login failed, oldest first.
    void relogin_then_retry() {
        QFETCH(QString, login);
        QFETCH(bool, confirm);
        QFETCH(bool, queued);
        World w;
        const QString engine = w.base.install_dev_engine();
        {
            // The engine reads this file when it starts. The braces end the life of the file
            // object, which closes the file and writes out its contents before any login begins.
            QFile f(QDir(engine).filePath(QStringLiteral("sim_scenarios.json")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral(R"({"*/red/login": "%1"})").arg(login).toUtf8());
        }
        const qint64 content = w.ledger.content("video", "v");
        const qint64 red = w.ledger.account("douyin", "red", "红号");
        const qint64 green = w.ledger.account("douyin", "green");
        // The state of the account, not that of the item, decides which button is offered. The
        // second account failed for the same cause but is not marked red, so it serves as the
        // counter-example.
        w.ledger.db.execute("UPDATE accounts SET status = 'red' WHERE id = ?", {red});
        auto failed = [&](qint64 task, qint64 account, const char* cause) {
            const qint64 id = w.ledger.item(task, account, "failed", "登录已失效");
            w.ledger.db.execute("UPDATE publish_task_items SET result_cause = ? WHERE id = ?",
                                {QString::fromUtf8(cause), id});
            return id;
        };
        const qint64 t1 = w.ledger.task(w.ledger.content("video", "v1"));
        const qint64 t2 = w.ledger.task(content);
        const qint64 first = failed(t1, red, "credentials_expired");
        const qint64 others = failed(t1, green, "credentials_expired");
        const qint64 second = failed(t2, red, "credentials_expired");
        // Same account but another cause. The item gets the plain retry and must not be taken
        // along when the expired logins are retried.
        const qint64 rule = failed(w.ledger.task(content), red, "platform_rule");
        auto& page = w.show();
        // Retried items wait in the queue, where their order can be read.
        w.scheduler.pacer()->pause(QStringLiteral("测试"));
        QVERIFY(shown_buttons(page, second).contains(QStringLiteral("重新登录并重试")));
        QVERIFY(!shown_buttons(page, second).contains(QStringLiteral("重试")));
        QVERIFY(shown_buttons(page, rule).contains(QStringLiteral("重试")));
        // An account logged in again since its items failed needs only the retry.
        QVERIFY(shown_buttons(page, others).contains(QStringLiteral("重试")));
        QVERIFY(!shown_buttons(page, others).contains(QStringLiteral("重新登录并重试")));

        // The question comes only after the login has ended, well after the click. The answer is
        // queued beforehand because the test has no moment in between to give it.
        dialogs::push_answer(confirm);
        QVERIFY(click_button(page, second, Model::ReloginAction));
        QVERIFY(page.relogin_running());
        QVERIFY(page.findChild<LoginProgressDialog*>());
        // The login runs in a process of its own, so the wait is long. The progress dialog goes
        // away on a later turn of the event loop and is waited for separately.
        QTRY_VERIFY_WITH_TIMEOUT(!page.relogin_running(), 30000);
        QTRY_VERIFY(!page.findChild<LoginProgressDialog*>());

        QCOMPARE(dialogs::shown_boxes().size(), 1);
        const auto box = dialogs::shown_boxes().first();
        const bool logged_in = login == QLatin1String("success");
        QCOMPARE(box.title, logged_in ? QStringLiteral("重新登录成功") : QStringLiteral("重新登录未成功"));
        if (logged_in)
            QVERIFY2(box.text.contains(
                         QStringLiteral("「红号」已重新登录。\n\n重试它因登录失效而失败的 2 条发布吗？")),
                     qPrintable(box.text));
        QCOMPARE(w.ledger.db.scalar("SELECT status FROM accounts WHERE id = ?", {red}).toString(),
                 logged_in ? QStringLiteral("green") : QStringLiteral("red"));
        using Pending = QList<std::pair<qint64, qint64>>;
        // Both items of the account are queued, the one of the older task first, although the
        // click was on the newer one. In the other two cases the queue must be empty.
        QCOMPARE(w.scheduler.pending(), queued ? (Pending{{t1, first}, {t2, second}}) : Pending{});
        for (qint64 id : {first, second})
            QCOMPARE(w.ledger.item_row(id)["status"].toString(),
                     queued ? QStringLiteral("queued") : QStringLiteral("failed"));
        for (qint64 id : {others, rule})
            QCOMPARE(w.ledger.item_row(id)["status"].toString(), QStringLiteral("failed"));
        w.scheduler.stop();
    }

    // An item whose account is logged out is not re-queued to be refused at once: the single retry
    // offers the login, the bulk retry leaves it out and says why.
    void retry_of_a_logged_out_account_is_refused_up_front() {
        World w;
        const qint64 red = w.ledger.account("douyin", "red", "红号");
        const qint64 green = w.ledger.account("douyin", "green");
        w.ledger.db.execute("UPDATE accounts SET status = 'red' WHERE id = ?", {red});
        const qint64 task = w.ledger.task(w.ledger.content("video", "v"));
        // The item itself says nothing about the login, it timed out. The refusal has to come from
        // the present state of the account, not from the cause of the old failure.
        const qint64 on_red = w.ledger.item(task, red, "unknown", "超时");
        const qint64 on_green = w.ledger.item(task, green, "failed", "x");
        auto& page = w.show();
        // With the pacing paused a re-queued item stays in the queue, where it can be compared;
        // otherwise it would be run and refused at once.
        w.scheduler.pacer()->pause(QStringLiteral("测试"));

        dialogs::push_answer(false);
        QVERIFY(click_button(page, on_red, Model::RetryAction));
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].title, QStringLiteral("账号登录已失效"));
        QVERIFY(dialogs::shown_boxes()[0].text.startsWith(
            QStringLiteral("「红号」的登录已失效，现在重试会被立即拒绝。\n\n先重新登录这个账号吗？")));
        // The offer to log in was declined, so no login may start, and the item keeps its state
        // since it never reached the queue.
        QVERIFY(!page.relogin_running());
        QCOMPARE(w.ledger.item_row(on_red)["status"].toString(), QStringLiteral("unknown"));

        QItemSelection selection;
        for (qint64 id : {on_red, on_green}) {
            const QModelIndex index = item_index(page, id);
            selection.select(index, index.siblingAtColumn(Model::ColActions));
        }
        page.tree()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        // The plain question is the one asked here and not the one about duplicates: the only
        // unconfirmed item is left out for its account, which leaves a single failed item to
        // retry.
        dialogs::push_answer(true);
        visible_button(page, QStringLiteral("重试所选"))->click();
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        QCOMPARE(dialogs::shown_boxes()[1].text,
                 QStringLiteral(
                     "确定重试以下 1 条发布吗？\n\n账号：green\n\n重试将重新排队，并按错峰节奏自动执行。"
                     "\n\n另有 1 条不会重试：账号 红号 "
                     "的登录已失效，请先在该账号的失败发布上点「重新登录并重试」。"));
        QCOMPARE(w.scheduler.pending(), (QList<std::pair<qint64, qint64>>{{task, on_green}}));
        QCOMPARE(w.ledger.item_row(on_red)["status"].toString(), QStringLiteral("unknown"));
        w.scheduler.stop();
    }
    // The export is what the filter shows, read back by Python's csv module as a spreadsheet
    // would read it: quotes, commas, line breaks and Chinese survive, and the BOM is there.
    void csv_export_of_the_filtered_items() {
        World w;
        // The title holds what breaks a careless writer: double quotes, both kinds of comma and a
        // line break. It must come back from the reader as one cell.
        const QString tricky = QStringLiteral("春季\"新品\"，上市, 第一批\n第二行");
        const qint64 shown_content = w.ledger.content("video", tricky);
        // This title and the reason =1+1 begin with signs that a spreadsheet takes as the start of
        // a formula. They are expected back with an apostrophe in front, which makes them text.
        const qint64 minus = w.ledger.content("note", "-新品上市");
        const qint64 a = w.ledger.account("douyin", "a", "账号,甲");
        const qint64 b = w.ledger.account("kuaishou", "b");
        const qint64 t1 = w.ledger.task(shown_content);
        const qint64 f1 = w.ledger.item(t1, a, "failed", "原因含\"引号\"\r\n和换行", "/no/such/ev",
                                        "2024-03-05 09:08:00", "2024-03-05 09:09:00");
        w.ledger.item(t1, b, "success");
        const qint64 t2 = w.ledger.task(minus);
        w.ledger.db.execute(
            "UPDATE publish_tasks SET mode = 'scheduled', scheduled_at = '2024-03-06 08:00' WHERE id = ?",
            {t2});
        const qint64 f2 = w.ledger.item(t2, b, "failed", "=1+1");
        auto& page = w.show();
        page.status_filter()->setCurrentIndex(page.status_filter()->findText(QStringLiteral("失败")));

        const QString path = w.base.file(QStringLiteral("out/导出.csv"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        // The path is chosen before the button is clicked, in place of the file dialog. The folder
        // has to exist by then, which is why it is created first.
        dialogs::push_file_selection({path});
        visible_button(page, QStringLiteral("导出 CSV"))->click();
        QVERIFY(dialogs::shown_boxes().isEmpty());
        QVERIFY(page.flash_label()->text().startsWith(QStringLiteral("已导出 2 条发布明细")));

        QFile raw(path);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        // The mark is checked on the raw bytes, because the Python reader below drops it without a
        // word and would accept a file that has none.
        QVERIFY(raw.read(3) == QByteArray("\xEF\xBB\xBF"));
#ifdef Q_OS_WIN
        // The reader is the host's Python, which a Windows process under Wine cannot wait for.
        QSKIP("reads the file back with the host's python3");
#endif
        QProcess python;
        // The option newline='' keeps Python from changing the \r\n inside a cell. The rows come
        // back as JSON, where characters outside ASCII are escaped, so the encoding of the
        // standard output plays no part.
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import csv, json, sys\n"
                                     "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
                                     "    print(json.dumps(list(csv.reader(f))))\n"),
                      path});
        QVERIFY(python.waitForFinished(30000));
        QCOMPARE(python.exitCode(), 0);
        const QJsonArray rows = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
        auto row = [&](int i) { return rows.at(i).toVariant().toStringList(); };
        // Three rows are the header and the two failed items. The item that succeeded is kept out
        // by the filter, and the line breaks inside cells have not added rows.
        QCOMPARE(rows.size(), 3);
        QCOMPARE(row(0), (QStringList{"任务", "内容", "平台", "账号", "状态", "说明", "定时", "开始时间",
                                      "结束时间", "证据目录"}));
        // Newest task first, as the page lists them.
        QCOMPARE(row(1), (QStringList{QString::number(t2), "'-新品上市", "快手", "b", "失败", "'=1+1",
                                      "2024-03-06 08:00", "", "", ""}));
        // The evidence folder is written as stored, in the system's own notation, although it does
        // not exist. The title and the reason come back unchanged, since neither starts like a
        // formula.
        QCOMPARE(row(2), (QStringList{QString::number(t1), tricky, "抖音", "账号,甲", "失败",
                                      "原因含\"引号\"\r\n和换行", "", "2024-03-05 09:08:00",
                                      "2024-03-05 09:09:00", QDir::toNativeSeparators("/no/such/ev")}));
        Q_UNUSED(f1);
        Q_UNUSED(f2);

        // Cancelling the file dialog writes nothing.
        QVERIFY(QFile::remove(path));
        visible_button(page, QStringLiteral("导出 CSV"))->click();
        QVERIFY(!QFileInfo::exists(path));
    }
    // Without pacing rules every unfinished task still shows when it should end, from the gaps
    // and the typical run (two minutes while nothing has run yet).
    void unfinished_tasks_show_their_estimated_finish() {
        World w;
        const QDateTime now = QDateTime::fromString("2027-01-02 09:00:00", "yyyy-MM-dd HH:mm:ss");
        clock::set_now_function([now] { return now; });
        // init() does not touch the clock, so this test has to put it back itself, also when a
        // check fails half way.
        auto restore = qScopeGuard([] { clock::set_now_function({}); });
        const qint64 content = w.ledger.content("video", "v");
        QList<qint64> accounts;
        for (int i = 0; i < 5; ++i)
            accounts << w.ledger.account("douyin", QStringLiteral("a%1").arg(i));
        const qint64 first = w.ledger.task(content, "queued"), second = w.ledger.task(content, "queued");
        for (int i = 0; i < 3; ++i)
            w.ledger.item(first, accounts[i], "queued");
        for (int i = 3; i < 5; ++i)
            w.ledger.item(second, accounts[i], "queued");
        const qint64 later = w.ledger.task(content, "queued");
        // The planned task is given its time in a second step, as in the export test. Noon is
        // three hours after the frozen time, so the queue ahead of it does not reach it.
        w.ledger.db.execute(
            "UPDATE publish_tasks SET mode = 'scheduled', scheduled_at = '2027-01-02 12:00' WHERE id = ?",
            {later});
        w.ledger.item(later, accounts[0], "queued");
        w.ledger.item(later, accounts[1], "queued");
        w.scheduler.pacer()->pause(QStringLiteral("测试"));
        w.scheduler.enqueue_task(first);
        w.scheduler.enqueue_task(second);
        auto& page = w.show();
        // The estimate uses the middle of the smallest and the largest gap. Taking both from the
        // scheduler keeps the expected times right if the default gaps are changed.
        const qint64 gap = qint64((w.scheduler.gap_min() + w.scheduler.gap_max()) / 2);
        auto reason = [&](qint64 task) {
            return task_index(page.model(), task).siblingAtColumn(Model::ColReason).data().toString();
        };
        // Queued behind the first task, the second ends after all five items.
        QCOMPARE(reason(first), QStringLiteral("排队 3 · 已暂停，继续后%1完成")
                                    .arg(queue_estimate::duration_text(3 * 120 + 2 * gap)));
        // The second task has two items but waits for the three before it, so five runs and four
        // gaps count. With a gap of 300 seconds that is 600 + 1200 = 1800 seconds, or 30 minutes.
        QCOMPARE(reason(second), QStringLiteral("排队 2 · 已暂停，继续后%1完成")
                                     .arg(queue_estimate::duration_text(5 * 120 + 4 * gap)));
        const QDateTime at_noon = QDateTime::fromString("2027-01-02 12:00", "yyyy-MM-dd HH:mm");
        // A planned task starts at its own time and not behind the queue, so the pause does not
        // show. Two runs and one gap of 300 seconds are 9 minutes, which gives 12:09.
        QCOMPARE(reason(later), QStringLiteral("定时 01-02 12:00 · 约 %1 完成")
                                    .arg(at_noon.addSecs(2 * 120 + gap).toString("HH:mm")));

        // Once the pause ends the estimate is a time of day; the first item is handed over at
        // once (and, with no engine here, refused), so what remains is counted from now.
        w.scheduler.pacer()->resume();
        QTRY_VERIFY(w.scheduler.pending().size() < 5);
        page.refresh();
        // The exact minute is left open, because it depends on how many items were handed over
        // before the page was read. Only the change from a length to a time of today is compared.
        QVERIFY2(reason(second).contains(QStringLiteral(" · 预计 今天 ")), qPrintable(reason(second)));
        w.scheduler.stop();
    }
};

QTEST_MAIN(PublishTasksPageTest)
#include "test_ui_publish_tasks_page.moc"
