/*
 * Drives the publish page as a user would, with key presses and clicks on its widgets, and checks
 * the result in the page's texts, in the recorded dialogs and in the database. Free helpers find
 * widgets by object name or caption and model rows by label or id. Most tests follow one path:
 * make accounts and contents through the stores, build a page, choose a content, tick accounts,
 * submit, then look at the recorded boxes and the task tables. Answers to questions must be queued
 * before the submit that asks them. Each test gets a fresh temporary base, so no rows carry over.
 */
#include "support/test_env.h"

#include "accounts/account_manager.h"
#include "contents/content_manager.h"
#include "contents/covers.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/platform_catalog.h"
#include "core/settings.h"
#include "db/database.h"
#include "engine/engine_capabilities.h"
#include "engine/publish_adapter.h"
#include "publish/platform_rules.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/pages/contents_page.h"
#include "ui/pages/duplicate_dialog.h"
#include "ui/pages/pause_bar.h"
#include "ui/pages/publish_center_page.h"

#include <QComboBox>
#include <QCompleter>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTableView>
#include <QTreeView>
#include <QtTest>
#include <memory>
#include <random>

#include <sqlite3.h>

using namespace tarn;
namespace cm = tarn::content_manager;
namespace am = tarn::account_manager;

namespace {

// Matches the whole caption and returns the first hit, or null when there is none. Callers use the
// result without a check, so a changed caption in the UI must be changed in the tests too.
QPushButton* button_with_text(QWidget* root, const QString& text) {
    const auto buttons = root->findChildren<QPushButton*>();
    for (QPushButton* b : buttons)
        if (b->text() == text)
            return b;
    return nullptr;
}

// Finds the account list by its object name at any depth below the page. A renamed widget gives
// null, and nearly all helpers below build on this one.
QTreeView* tree_of(QWidget* page) {
    return page->findChild<QTreeView*>(QStringLiteral("dataTable"));
}
QComboBox* box_of(QWidget* page) {
    return page->findChild<QComboBox*>(QStringLiteral("contentBox"));
}
QDateTimeEdit* editor_of(QWidget* page) {
    return page->findChild<QDateTimeEdit*>(QStringLiteral("scheduleEdit"));
}

QRadioButton* radio(QWidget* page, const QString& text) {
    const auto radios = page->findChildren<QRadioButton*>();
    for (QRadioButton* r : radios)
        if (r->text() == text)
            return r;
    return nullptr;
}

// The full-width bracket after the label is part of the match, so a label that is merely the start
// of a longer group name is not taken for it. Returns an invalid index when no group fits. The
// index is not persistent, so look it up again after a refresh.
QModelIndex group_item(QWidget* page, const QString& label) {
    const QAbstractItemModel* model = tree_of(page)->model();
    for (int g = 0; g < model->rowCount(); ++g)
        if (model->index(g, 0).data().toString().startsWith(label + QStringLiteral("（")))
            return model->index(g, 0);
    return {};
}

// Walks both levels, groups and then their accounts, and compares the account id kept under
// Qt::UserRole. An account that the search hides or that was deleted gives an invalid index.
QModelIndex account_item(QWidget* page, qint64 id) {
    const QAbstractItemModel* model = tree_of(page)->model();
    for (int g = 0; g < model->rowCount(); ++g) {
        const QModelIndex group = model->index(g, 0);
        for (int i = 0; i < model->rowCount(group); ++i)
            if (model->index(i, 0, group).data(Qt::UserRole).toLongLong() == id)
                return model->index(i, 0, group);
    }
    return {};
}

// An invalid index has no flags, so a row that does not exist reads as not enabled. Tests that
// expect a blocked account therefore also check its text.
bool enabled(const QModelIndex& item) {
    return item.flags().testFlag(Qt::ItemIsEnabled);
}
QString text_of(const QModelIndex& item) {
    return item.data().toString();
}
QString tip_of(const QModelIndex& item) {
    return item.data(Qt::ToolTipRole).toString();
}
// A row without a check state reads as Unchecked, because the empty variant converts to the enum's
// zero value.
Qt::CheckState check_of(const QModelIndex& item) {
    return item.data(Qt::CheckStateRole).value<Qt::CheckState>();
}

// The user's toggle: the view's own key handling goes through the item delegate, as a click does.
void toggle(QWidget* page, const QModelIndex& item) {
    // The key goes to the tree's current row, so the row must be made current before the key is
    // sent.
    QTreeView* tree = tree_of(page);
    tree->setCurrentIndex(item);
    QTest::keyClick(tree, Qt::Key_Space);
}

void choose_content(QWidget* page, qint64 id) {
    // findData searches the rows the box holds at that moment. A content made after the page was
    // built needs a refresh first; an id not listed gives -1, which leaves the box with no row
    // chosen.
    QComboBox* box = box_of(page);
    box->setCurrentIndex(box->findData(id));
}

// Several labels share this object name, so the one with the count is told apart by how its text
// starts. Empty when no such label is found.
QString hint_text(QWidget* page) {
    const auto labels = page->findChildren<QLabel*>(QStringLiteral("pageSubtitle"));
    for (QLabel* l : labels)
        if (l->text().startsWith(QStringLiteral("已选 ")))
            return l->text();
    return {};
}

// isVisibleTo asks whether the label would show if the page did, so this works for pages that a
// test never shows. A hidden flash gives an empty string, and an old message is not mistaken for a
// new one.
QString flash_text(QWidget* page) {
    auto* flash = page->findChild<ui::FlashLabel*>(QStringLiteral("flashInfo"));
    return flash && flash->isVisibleTo(page) ? flash->text() : QString();
}

// The user's next click: the button rests for a double-click's interval after each submit.
void submit(QWidget* page) {
    // Found by caption on each call, so the caption with its circled number is part of what the
    // tests rely on.
    QPushButton* button = button_with_text(page, QStringLiteral("④ 开始发布"));
    // The wait runs the event loop, which lets the timer that enables the button again fire. If it
    // times out, QVERIFY records the failure but returns from this helper alone; the calling test
    // goes on without a click.
    QVERIFY(QTest::qWaitFor([button] { return button->isEnabled(); }));
    // click() runs the connected slots before it returns, so boxes and database rows can be
    // checked on the next line of the caller.
    button->click();
}

// Counts the statements run on the shared connection while it lives.
class StatementLog {
public:
    // Hands SQLite a pointer to this object, so the log must stay where it was built while tracing
    // is on. A connection holds one trace callback: a second log on it would replace the first.
    StatementLog() {
        sqlite3_trace_v2(Database::instance().conn(), SQLITE_TRACE_STMT, &StatementLog::trace, this);
    }
    // Takes the callback off again. Without this the next statement would write through a dangling
    // pointer, so the log must also go before the connection is closed.
    ~StatementLog() { sqlite3_trace_v2(Database::instance().conn(), 0, nullptr, nullptr); }
    // Counts statements that contain the text, not occurrences within one statement. The match
    // minds case and spacing, so a query written in another way is not counted.
    int count(const char* part) const {
        int n = 0;
        for (const QString& sql : statements)
            n += sql.contains(QLatin1String(part)) ? 1 : 0;
        return n;
    }
    QStringList statements;

private:
    // For a statement event the last argument is the SQL text with its placeholders still in it,
    // so a search must look for the query's wording and not for bound values.
    static int trace(unsigned, void* self, void*, void* sql) {
        const char* text = static_cast<const char*>(sql);
        // Statements a trigger or the schema runs come as "--" comments; only the app's count.
        if (text && std::strncmp(text, "--", 2) != 0)
            static_cast<StatementLog*>(self)->statements << QString::fromUtf8(text);
        return 0;
    }
};

} // namespace

// Qt Test runs init() before and cleanup() after each test slot. The private functions above the
// slots are helpers and are not run as tests.
class PublishCenterTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempBase> base;

    // Makes the folders in the relative path too, so callers can pass names such as "spot/a.jpg".
    // The content is 21 bytes of plain text: enough for a file that must exist, and too short for
    // the duration probe, which passes by files under 32 bytes.
    QString make_file(const QString& rel) {
        const QString path = base->file(QStringLiteral("src/") + rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write("not a real media file");
        return path;
    }

    // The title becomes the folder of the source file, so contents with different titles get
    // different files. The extension follows the type: clip.mp4 for a video, photo.jpg for
    // anything else. Title and status end up in the box's row text, which is what several tests
    // compare.
    qint64 make_content(const QString& type, const QString& title,
                        const QString& status = QStringLiteral("ready")) {
        const QString file = make_file(
            title + (type == cm::TYPE_VIDEO ? QStringLiteral("/clip.mp4") : QStringLiteral("/photo.jpg")));
        const qint64 id =
            cm::create_content(type, title, QStringLiteral("正文"), QStringLiteral("春天, 穿搭"), {file});
        // create_content takes no status, so it is set in a second step. The default is ready,
        // which lists the content before the drafts.
        cm::set_status(id, status);
        return id;
    }

    // Reads the day back from the row instead of asking the clock, so the expected text agrees
    // with what was stored. The first ten characters of the timestamp are its date part.
    static QString created_day(qint64 content) {
        return Database::instance()
            .scalar(QStringLiteral("SELECT substr(created_at, 1, 10) FROM contents WHERE id = ?"), {content})
            .toString();
    }

    // The nickname is derived from the name, which makes row texts predictable: "d1" shows as
    // "d1昵称（d1）". A red account is one that must log in again and cannot be ticked.
    static qint64 add(const QString& platform, const QString& name, bool red = false) {
        const qint64 id = am::add_account(platform, name, name + QStringLiteral("昵称"));
        if (red)
            am::set_status(id, am::STATUS_RED);
        return id;
    }

private slots:
    // The base comes first because pages, stores and dialogs in the tests work on its database. In
    // test mode boxes are recorded and answered from a queue, so no modal window holds up the run;
    // the reset drops records and answers of an earlier test.
    void init() {
        base = std::make_unique<test::TempBase>();
        dialogs::set_test_mode(true);
        dialogs::reset();
    }
    void cleanup() {
        // The replaced clocks are lambdas that hold a test's local variable by reference. That
        // variable is gone once the test has returned, so the clock must be restored before
        // anything asks for the time.
        clock::set_now_function({});
        dialogs::reset();
        // An answer that a failed test left in the queue would otherwise answer a question in the
        // next one.
        duplicate_dialog::clear_answers();
        // Goes last, so that the resets above run while the database and its files are still
        // there.
        base.reset();
    }

    // Covers the box's order, its search and what it keeps across a refresh. It also shows the
    // order of the checks on submit: content first, then accounts.
    void content_box_order_and_selection() {
        PublishCenterPage page(nullptr);
        QComboBox* box = box_of(&page);
        // Row 0 is the prompt and stays even with no contents, so the counts in these tests are
        // one more than the number of contents listed.
        QCOMPARE(box->count(), 1);
        QCOMPARE(box->itemText(0), QStringLiteral("请选择要发布的内容…"));
        // Neither content nor account is chosen here, yet one box appears: the submit stops at the
        // first thing that is missing.
        submit(&page);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes().first().title, QStringLiteral("还没有选择内容"));
        QCOMPARE(dialogs::shown_boxes().first().text, QStringLiteral("请先在 ① 中选择要发布的内容。"));

        // The ready content is older, yet listed before the draft.
        const qint64 ready = make_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("准备好"));
        // Made after the ready one, so an order by age alone would put it first.
        const qint64 draft = make_content(cm::TYPE_VIDEO, QStringLiteral("还在改"), cm::STATUS_DRAFT);
        page.refresh();
        QCOMPARE(box->count(), 3);
        const QString day = created_day(ready);
        QCOMPARE(box->itemText(1), QStringLiteral("[图文笔记] 准备好 · ") + day);
        QCOMPARE(box->itemData(1).toLongLong(), ready);
        QCOMPARE(box->itemText(2), QStringLiteral("[视频] 还在改（草稿） · ") + day);
        // Typing in the box searches the titles anywhere in them.
        QCompleter* completer = box->completer();
        QVERIFY(completer);
        // The typed text sits in the middle of the title 还在改, so a completer that matches from the
        // start would find nothing.
        completer->setCompletionPrefix(QStringLiteral("在改"));
        QCOMPARE(completer->completionCount(), 1);
        QCOMPARE(completer->currentIndex().data(Qt::UserRole).toLongLong(), draft);

        choose_content(&page, draft);
        // Another ready content goes in ahead of the drafts, so the chosen draft moves from row 2
        // to row 3. The selection has to follow the id, not the row number.
        make_content(cm::TYPE_VIDEO, QStringLiteral("新就绪"));
        page.refresh();
        QCOMPARE(box->count(), 4);
        QCOMPARE(box->currentData().toLongLong(), draft);

        // The record grows through the test; it is emptied so that first() below is the box of
        // this submit.
        dialogs::shown_boxes().clear();
        submit(&page);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes().first().title, QStringLiteral("还没有选择账号"));
        QCOMPARE(dialogs::shown_boxes().first().text, QStringLiteral("请先在 ② 中勾选至少一个发布账号。"));

        // A chosen content that is deleted elsewhere sends the box back to the prompt in row 0,
        // not to a neighbour.
        cm::delete_content(draft);
        page.refresh();
        QCOMPARE(box->currentIndex(), 0);
    }

    // A long list is read as it is needed; still every content can be found by typing, stays
    // chosen across a refresh however far down it is, and the rows come in the same order.
    void content_box_reaches_every_content() {
        auto& db = Database::instance();
        // Writes 900 rows in one statement. Every third is a draft (300), the multiples of 7 among
        // the rest are archived (128 - 42 = 86), and the other 514 are ready. Row 1 is neither, so
        // the title 'oldest' belongs to a ready content at the far end of the ready ones. Archived
        // contents must not be listed.
        db.execute(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900) "
            "INSERT INTO contents (type, title, status) SELECT 'video', CASE WHEN i = 1 THEN 'oldest' "
            "ELSE 'title' || i END, CASE WHEN i % 3 = 0 THEN 'draft' WHEN i % 7 = 0 THEN 'archived' "
            "ELSE 'ready' END FROM n"));
        // Builds the order the box must keep: the 514 ready contents from newest to oldest, then
        // the 300 drafts in the same way, 814 in all.
        QList<qint64> expected;
        for (const char* status : {"ready", "draft"})
            for (const Row& r :
                 db.query(QStringLiteral("SELECT id FROM contents WHERE status = ? ORDER BY id DESC"),
                          {QString::fromLatin1(status)}))
                expected << r.value(QStringLiteral("id")).toLongLong();
        // Starts at 1 to leave out the prompt row, which has no content id.
        const auto listed = [](QComboBox* box) {
            QList<qint64> ids;
            for (int i = 1; i < box->count(); ++i)
                ids << box->itemData(i).toLongLong();
            return ids;
        };
        PublishCenterPage page(nullptr);
        QComboBox* box = box_of(&page);
        // The box must hold fewer than the 814 rows at first, which shows that it reads in parts.
        QVERIFY(box->count() < expected.size());
        // What has been read so far must be the exact start of the full order. The subtraction
        // takes off the prompt row.
        QCOMPARE(listed(box), expected.mid(0, box->count() - 1));

        // The match is the last of the ready contents, well beyond the first part. Typing has to
        // bring in the rest, which the comparison with the full list then confirms.
        QTest::keyClicks(box->lineEdit(), QStringLiteral("oldes"));
        QCOMPARE(box->completer()->completionCount(), 1);
        QCOMPARE(box->completer()->currentIndex().data(Qt::UserRole).toLongLong(),
                 db.scalar(QStringLiteral("SELECT id FROM contents WHERE title = 'oldest'")).toLongLong());
        QCOMPARE(listed(box), expected);

        // The oldest draft is the very last row. It can be chosen by id here because the typing
        // above has already brought in the whole list.
        const qint64 last_draft = expected.last();
        choose_content(&page, last_draft);
        // Changes a row at the other end of the list directly in the database. The refresh must
        // show the new title and still keep the far-down choice and all rows read so far.
        db.execute(QStringLiteral("UPDATE contents SET title = 'renamed' WHERE id = ?"), {expected.first()});
        page.refresh();
        QCOMPARE(box->currentData().toLongLong(), last_draft);
        QCOMPARE(listed(box), expected);
        QVERIFY(box->itemText(1).contains(QStringLiteral("renamed")));

        // Scrolling the open list to its end reads on.
        PublishCenterPage other(nullptr);
        // A second page is needed because the first has read everything by now and has nothing
        // left to fetch.
        QComboBox* other_box = box_of(&other);
        other_box->showPopup();
        QScrollBar* bar = other_box->view()->verticalScrollBar();
        const int shown = other_box->count();
        // Jumping to the end must read the next part at once; the count is compared on the next
        // line without waiting for events.
        bar->setValue(bar->maximum());
        QVERIFY(other_box->count() > shown);
        QCOMPARE(listed(other_box), expected.mid(0, other_box->count() - 1));
        other_box->hidePopup();
    }

    // Follows one account through a change of content type. Choosing an image note takes the tick
    // away and blocks the row; choosing a video again unblocks the row but does not bring the tick
    // back.
    void image_note_blocks_tencent() {
        const qint64 douyin = add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 t1 = add(QStringLiteral("tencent"), QStringLiteral("t1"));
        const qint64 t2 = add(QStringLiteral("tencent"), QStringLiteral("t2"), true);
        const qint64 note = make_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("图文"));
        const qint64 video = make_content(cm::TYPE_VIDEO, QStringLiteral("视频"));
        PublishCenterPage page(nullptr);

        // No content chosen: only the red account is blocked.
        QVERIFY(enabled(account_item(&page, t1)));
        QCOMPARE(text_of(account_item(&page, t1)), QStringLiteral("t1昵称（t1）"));
        QCOMPARE(text_of(account_item(&page, t2)), QStringLiteral("t2昵称（t2） · 已失效"));
        QVERIFY(!enabled(account_item(&page, t2)));
        QCOMPARE(tip_of(account_item(&page, t2)), QStringLiteral("账号已失效，请到账号管理重新登录后再发布"));
        // The group's number counts its red account too, so it is the size of the group and not
        // the number that can be ticked.
        QCOMPARE(text_of(group_item(&page, QStringLiteral("视频号"))), QStringLiteral("视频号（2 个账号）"));

        choose_content(&page, video);
        toggle(&page, account_item(&page, t1));
        toggle(&page, account_item(&page, douyin));
        // t1 was ticked first but comes second: ids are given in the order of the list, not in the
        // order of the clicks.
        QCOMPARE(page.ticked_account_ids(), (QList<qint64>{douyin, t1}));

        // The tick on t1 was set while a video was chosen, so the page has to remove it now.
        // Otherwise the submit would include an account that cannot take the content.
        choose_content(&page, note);
        const QModelIndex item = account_item(&page, t1);
        QCOMPARE(text_of(item), QStringLiteral("t1昵称（t1） · 暂不支持图文"));
        QCOMPARE(tip_of(item), QStringLiteral("视频号暂不支持图文发布（引擎限制）"));
        QVERIFY(!enabled(item));
        QCOMPARE(check_of(item), Qt::Unchecked);
        // Not even a direct request to the list ticks a blocked account.
        QVERIFY(!tree_of(&page)->model()->setData(item, Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(check_of(item), Qt::Unchecked);
        // The red mark wins over the image-note mark.
        QCOMPARE(text_of(account_item(&page, t2)), QStringLiteral("t2昵称（t2） · 已失效"));
        QCOMPARE(page.ticked_account_ids(), QList<qint64>{douyin});
        QCOMPARE(hint_text(&page), QStringLiteral("已选 1 个账号"));

        const QModelIndex group = group_item(&page, QStringLiteral("视频号"));
        // Both accounts in this group are blocked, t1 for the image note and t2 because it is red.
        // Toggling the group must leave it unticked and not touch the tick on the other platform.
        toggle(&page, group);
        QCOMPARE(check_of(group), Qt::Unchecked);
        QCOMPARE(check_of(account_item(&page, t1)), Qt::Unchecked);
        QCOMPARE(page.ticked_account_ids(), QList<qint64>{douyin});

        choose_content(&page, video);
        QVERIFY(enabled(account_item(&page, t1)));
        // A tick lost to a block is not remembered, so the user has to set it again.
        QCOMPARE(check_of(account_item(&page, t1)), Qt::Unchecked);
        QCOMPARE(text_of(account_item(&page, t1)), QStringLiteral("t1昵称（t1）"));
        QCOMPARE(page.ticked_account_ids(), QList<qint64>{douyin});
    }

    // Covers the three states of a group's box, the order of the ticked ids, and what a refresh
    // does to ticks when accounts were deleted, renamed or turned red in between.
    void group_ticking_and_partial_state() {
        const qint64 a = add(QStringLiteral("douyin"), QStringLiteral("a"));
        const qint64 b = add(QStringLiteral("douyin"), QStringLiteral("b"));
        const qint64 c = add(QStringLiteral("kuaishou"), QStringLiteral("c"));
        add(QStringLiteral("kuaishou"), QStringLiteral("e"), true);
        // An empty nickname makes the row fall back to the account name, which gives "b（b）" below.
        am::update_account(b, QString());
        PublishCenterPage page(nullptr);
        const QModelIndex douyin = group_item(&page, QStringLiteral("抖音"));
        const QModelIndex kuaishou = group_item(&page, QStringLiteral("快手"));
        QCOMPARE(tree_of(&page)->model()->rowCount(), 2);
        QCOMPARE(text_of(account_item(&page, b)), QStringLiteral("b（b）"));
        QVERIFY(!douyin.flags().testFlag(Qt::ItemIsSelectable));
        // The page works out the group's state itself. Qt's automatic state would count blocked
        // children too, while here a group is fully ticked once all its enabled accounts are.
        QVERIFY(!douyin.flags().testFlag(Qt::ItemIsAutoTristate));
        QCOMPARE(hint_text(&page), QStringLiteral("已选 0 个账号"));

        toggle(&page, account_item(&page, a));
        QCOMPARE(check_of(douyin), Qt::PartiallyChecked);
        QCOMPARE(hint_text(&page), QStringLiteral("已选 1 个账号"));
        toggle(&page, account_item(&page, b));
        QCOMPARE(check_of(douyin), Qt::Checked);
        toggle(&page, account_item(&page, a));
        QCOMPARE(check_of(douyin), Qt::PartiallyChecked);
        // A click on a partial group ticks all of it.
        toggle(&page, douyin);
        QCOMPARE(check_of(douyin), Qt::Checked);
        QCOMPARE(check_of(account_item(&page, a)), Qt::Checked);
        QCOMPARE(check_of(account_item(&page, b)), Qt::Checked);
        // On a fully ticked group the same key clears all of it, so the two toggles in a row go
        // from partial to full to empty.
        toggle(&page, douyin);
        QCOMPARE(page.ticked_account_ids(), QList<qint64>{});

        // One enabled and one blocked account: ticking the enabled one ticks the group.
        toggle(&page, account_item(&page, c));
        QCOMPARE(check_of(kuaishou), Qt::Checked);
        toggle(&page, douyin);
        // b comes before a because the later account is listed first within a platform. The ids
        // then go on group by group, so c on the next platform follows.
        QCOMPARE(page.ticked_account_ids(), (QList<qint64>{b, a, c}));
        QCOMPARE(hint_text(&page), QStringLiteral("已选 3 个账号"));

        // Ticks survive a refresh; an account deleted elsewhere drops out with its tick.
        am::delete_account(a);
        page.refresh();
        QCOMPARE(page.ticked_account_ids(), (QList<qint64>{b, c}));
        // Looks the group up again instead of using the index from before the refresh, which may
        // no longer point to the same row.
        QCOMPARE(text_of(group_item(&page, QStringLiteral("抖音"))), QStringLiteral("抖音（1 个账号）"));
        QCOMPARE(check_of(group_item(&page, QStringLiteral("抖音"))), Qt::Checked);
        QCOMPARE(hint_text(&page), QStringLiteral("已选 2 个账号"));

        // Same number of accounts per platform: the rows still show what changed elsewhere, and an
        // account that turned red loses its tick.
        am::set_status(c, am::STATUS_RED);
        am::update_account(b, QStringLiteral("新昵称"));
        page.refresh();
        QCOMPARE(text_of(account_item(&page, c)), QStringLiteral("c昵称（c） · 已失效"));
        QVERIFY(!enabled(account_item(&page, c)));
        QCOMPARE(check_of(account_item(&page, c)), Qt::Unchecked);
        // The group's only other account was already red, so with c blocked as well nothing in it
        // can be ticked, and its box must fall back to unticked.
        QCOMPARE(check_of(group_item(&page, QStringLiteral("快手"))), Qt::Unchecked);
        QCOMPARE(text_of(account_item(&page, b)), QStringLiteral("新昵称（b）"));
        QCOMPARE(page.ticked_account_ids(), QList<qint64>{b});
        QCOMPARE(hint_text(&page), QStringLiteral("已选 1 个账号"));
    }

    // Covers the second way to group the list, the search, how the two act together on ticks, and
    // that the chosen grouping is kept in the settings for the next page.
    void grouping_by_group_and_search() {
        const qint64 a = add(QStringLiteral("douyin"), QStringLiteral("a"));
        const qint64 b = add(QStringLiteral("kuaishou"), QStringLiteral("b"), true);
        const qint64 c = add(QStringLiteral("douyin"), QStringLiteral("c"));
        const qint64 d = add(QStringLiteral("xiaohongshu"), QStringLiteral("d"));
        // nullopt leaves a field as it is, unlike the empty string used in the test above, which
        // clears it. The nickname therefore survives these updates.
        am::update_account(a, std::nullopt, QStringLiteral("美妆"));
        am::update_account(b, std::nullopt, QStringLiteral("美妆"));
        am::update_account(c, std::nullopt, QStringLiteral("数码"), QStringLiteral("主号 Main"));
        // Config and settings are declared before the page, so they are destroyed after it; the
        // page keeps a pointer to the settings.
        AppConfig config(base->data(QStringLiteral("config.json")));
        Settings settings(&config);
        auto page = std::make_unique<PublishCenterPage>(nullptr);
        page->set_settings(&settings);
        const QAbstractItemModel* model = tree_of(page.get())->model();
        QCOMPARE(model->rowCount(), 3); // 抖音, 快手, 小红书

        // click() is used because it acts as the user does; the new value must be in the settings
        // right away.
        radio(page.get(), QStringLiteral("按分组"))->click();
        QCOMPARE(settings.text(Settings::Key::PublishCenterGrouping), QStringLiteral("group"));
        QStringList groups;
        for (int g = 0; g < model->rowCount(); ++g)
            groups << text_of(model->index(g, 0));
        // Accounts with no group are gathered under 未分组, which comes last although its account was
        // added last and the later ones are listed first elsewhere.
        QCOMPARE(groups, (QStringList{QStringLiteral("数码（1 个账号）"), QStringLiteral("美妆（2 个账号）"),
                                      QStringLiteral("未分组（1 个账号）")}));
        // Under this grouping the heading no longer tells the platform, so the row's own text
        // names it.
        QCOMPARE(text_of(account_item(page.get(), c)), QStringLiteral("[抖音] c昵称（c）"));

        // A group's box ticks only the accounts that may be chosen: b is red.
        toggle(page.get(), group_item(page.get(), QStringLiteral("美妆")));
        QCOMPARE(page->ticked_account_ids(), QList<qint64>{a});
        QCOMPARE(check_of(group_item(page.get(), QStringLiteral("美妆"))), Qt::Checked);

        // The search looks at nickname, account name, 分组 and remark, case ignored; what it hides
        // keeps its tick, and a group's box then ticks only what is shown.
        const struct {
            // The inputs hit different fields: "main" the remark "主号 Main" in another case, "美妆"
            // the group name, "d昵称" a nickname and "D" an account name in another case. The last
            // one matches nobody and must leave an empty list.
            const char* text;
            QList<qint64> shown;
        } searches[] = {{"main", {c}}, {"美妆", {a, b}}, {"d昵称", {d}}, {"D", {d}}, {"无此人", {}}};
        for (const auto& search : searches) {
            page->account_search()->setText(QString::fromUtf8(search.text));
            QList<qint64> shown;
            for (int g = 0; g < model->rowCount(); ++g)
                for (int i = 0; i < model->rowCount(model->index(g, 0)); ++i)
                    shown << model->index(i, 0, model->index(g, 0)).data(Qt::UserRole).toLongLong();
            // The list shows later accounts first and the expected ids are ascending, so both
            // sides are brought into one order before they are compared.
            std::sort(shown.begin(), shown.end());
            QCOMPARE(shown, search.shown);
        }
        // The letter matches account a by name but not b, so the group shows one of its two
        // accounts. The heading then gives both numbers, shown and total.
        page->account_search()->setText(QStringLiteral("a"));
        QCOMPARE(text_of(group_item(page.get(), QStringLiteral("美妆"))),
                 QStringLiteral("美妆（1/2 个账号）"));
        page->account_search()->setText(QStringLiteral("主号"));
        // With this search c alone is visible. Ticking its group adds c, while a, ticked earlier
        // and hidden now, must stay ticked; the result lists both in list order.
        toggle(page.get(), group_item(page.get(), QStringLiteral("数码")));
        QCOMPARE(page->ticked_account_ids(), (QList<qint64>{c, a}));
        // Compares the start of the text, because what follows is an estimate of the duration and
        // not the point of this test.
        QVERIFY(hint_text(page.get()).startsWith(QStringLiteral("已选 2 个账号 · 2 条，预计")));
        page->account_search()->clear();
        QCOMPARE(page->ticked_account_ids(), (QList<qint64>{c, a}));

        // The grouping is remembered: the next page opens grouped the same way, ticks start empty.
        page = std::make_unique<PublishCenterPage>(nullptr);
        page->set_settings(&settings);
        QVERIFY(radio(page.get(), QStringLiteral("按分组"))->isChecked());
        // Asks the new page for its model. The pointer taken earlier belongs to the page that was
        // just replaced and must not be used any more.
        QCOMPARE(text_of(tree_of(page.get())->model()->index(0, 0)), QStringLiteral("数码（1 个账号）"));
        radio(page.get(), QStringLiteral("按平台"))->click();
        QCOMPARE(settings.text(Settings::Key::PublishCenterGrouping), QStringLiteral("platform"));
    }

    // A refresh reads only what changed since it last looked; whatever the stores or another
    // writer changed, it must show exactly what a page that reads everything shows.
    void refresh_shows_what_a_full_read_shows() {
        // Applies 60 random changes to one long-lived page and compares it with a newly built page
        // after each. A change that the partial read misses shows up at the step that made it.
        auto& db = Database::instance();
        // Flattens a page into lines: group headings with their counts, account rows and box rows.
        // Ticks are left out, because a new page has none to compare with.
        const auto snapshot = [](PublishCenterPage& page) {
            QStringList lines;
            const QAbstractItemModel* model = tree_of(&page)->model();
            for (int g = 0; g < model->rowCount(); ++g) {
                const QModelIndex group = model->index(g, 0);
                lines << text_of(group);
                for (int i = 0; i < model->rowCount(group); ++i)
                    lines << QStringLiteral("  ") + text_of(model->index(i, 0, group));
            }
            const QComboBox* box = box_of(&page);
            for (int i = 0; i < box->count(); ++i)
                lines << box->itemText(i);
            return lines;
        };
        QList<qint64> accounts, contents;
        for (int i = 0; i < 4; ++i)
            accounts << add(QStringLiteral("douyin"), QStringLiteral("a%1").arg(i));
        contents << make_content(cm::TYPE_VIDEO, QStringLiteral("c0"));
        PublishCenterPage page(nullptr);
        // A fixed seed makes a failure happen again at the same step when the test is run again.
        std::mt19937 rng(20270102);
        const QStringList platforms = platform_catalog::keys();
        for (int step = 0; step < 60; ++step) {
            switch (rng() % 7) {
            case 0:
                accounts << add(platforms[int(rng() % platforms.size())], QStringLiteral("n%1").arg(step));
                break;
            case 1:
                // One account is kept, because the other cases take the remainder by the list's
                // size and an empty list would mean a division by zero. takeAt also drops the id,
                // so a deleted account is not picked later.
                if (accounts.size() > 1)
                    am::delete_account(accounts.takeAt(int(rng() % accounts.size())));
                break;
            case 2:
                am::update_account(accounts[int(rng() % accounts.size())],
                                   QStringLiteral("昵称%1").arg(step));
                break;
            case 3:
                am::set_status(accounts[int(rng() % accounts.size())],
                               rng() % 2 ? am::STATUS_RED : am::STATUS_GREEN);
                break;
            case 4:
                contents << make_content(rng() % 2 ? cm::TYPE_VIDEO : cm::TYPE_IMAGE_NOTE,
                                         QStringLiteral("c%1").arg(step),
                                         rng() % 2 ? cm::STATUS_READY : cm::STATUS_DRAFT);
                break;
            case 5:
                // Written past the stores, as another program on the database would.
                db.execute(QStringLiteral("UPDATE contents SET title = ? WHERE id = ?"),
                           {QStringLiteral("改%1").arg(step), contents[int(rng() % contents.size())]});
                break;
            case 6:
                // Keeps one content for the same reason: the case above picks a random one and
                // needs a list that is not empty.
                if (contents.size() > 1)
                    cm::delete_content(contents.takeAt(int(rng() % contents.size())));
                break;
            }
            page.refresh();
            // A page built now has no earlier state, so it serves as the expected result. The old
            // page was refreshed before it was built, so both see the same data.
            PublishCenterPage fresh(nullptr);
            QCOMPARE(snapshot(page), snapshot(fresh));
        }
    }

    // Checks the default time, the text format in which a schedule is stored, and that the editor
    // can be used only in scheduled mode.
    void scheduled_submit_stores_padded_minute() {
        QDateTime now(QDate(2030, 5, 1), QTime(7, 3, 20));
        // Holds the variable by reference, so a later assignment to it moves the clock for the
        // whole program.
        clock::set_now_function([&] { return now; });
        const qint64 account = add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("定时"));
        PublishCenterPage page(nullptr);
        QDateTimeEdit* editor = editor_of(&page);
        // The earliest time is now plus 121 minutes: 07:03:20 gives 09:04:20. The store cuts the
        // seconds, and 09:04:00 is still 120 minutes and 40 seconds ahead. With 120 minutes, the
        // cut value would fall short of the required lead.
        QCOMPARE(editor->minimumDateTime(), QDateTime(QDate(2030, 5, 1), QTime(9, 4, 20)));
        QCOMPARE(editor->dateTime(), editor->minimumDateTime());
        QVERIFY(!editor->isEnabled());
        radio(&page, QStringLiteral("定时发布"))->setChecked(true);
        QVERIFY(editor->isEnabled());

        choose_content(&page, content);
        toggle(&page, account_item(&page, account));
        submit(&page);
        QVERIFY(dialogs::shown_boxes().isEmpty());
        const Rows tasks = Database::instance().query(QStringLiteral(
            "SELECT id, content_id, mode, scheduled_at, status FROM publish_tasks ORDER BY id"));
        QCOMPARE(tasks.size(), 1);
        const Row& t = tasks.first();
        QCOMPARE(t.value(QStringLiteral("content_id")).toLongLong(), content);
        QCOMPARE(t.value(QStringLiteral("mode")).toString(), QStringLiteral("scheduled"));
        // The hour is padded with a zero and the seconds are gone. With this fixed width the
        // stored times sort as text in the order of time.
        QCOMPARE(t.value(QStringLiteral("scheduled_at")).toString(), QStringLiteral("2030-05-01 09:04"));
        QCOMPARE(t.value(QStringLiteral("status")).toString(), QStringLiteral("queued"));
        QCOMPARE(flash_text(&page),
                 QStringLiteral(
                     "定时发布任务 #%1 已创建，到点自动执行（需保持程序运行），进度可在「发布任务」页查看")
                     .arg(t.value(QStringLiteral("id")).toLongLong()));
        radio(&page, QStringLiteral("立即发布"))->setChecked(true);
        QVERIFY(!editor->isEnabled());
    }

    // The default schedule never goes stale: left untouched it means "the earliest allowed time"
    // at the moment of the submit; a value the user chose is checked as it is. The editor's
    // minimum follows the clock minute by minute.
    void default_schedule_follows_the_clock() {
        // The clock is moved by hand through four moments, so each expected time can be worked out
        // from the assignment before it.
        QDateTime now(QDate(2030, 5, 1), QTime(7, 3, 20));
        clock::set_now_function([&] { return now; });
        const qint64 account = add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("定时"));
        PublishCenterPage page(nullptr);
        QDateTimeEdit* editor = editor_of(&page);
        // The timer must run as soon as the page is built, without the page being shown. The test
        // checks this and then calls the tick itself instead of waiting a minute.
        QVERIFY(page.minute_timer_active());
        radio(&page, QStringLiteral("定时发布"))->setChecked(true);
        choose_content(&page, content);
        toggle(&page, account_item(&page, account));
        // Reads the newest task, because the test wants the time of the submit just made.
        auto scheduled_at = [] {
            return Database::instance()
                .scalar(QStringLiteral("SELECT scheduled_at FROM publish_tasks ORDER BY id DESC LIMIT 1"))
                .toString();
        };

        // Left open past the next minute: the untouched default is taken as now + 121 minutes.
        now = QDateTime(QDate(2030, 5, 1), QTime(7, 30, 0));
        // The editor still shows 09:04:20, which is just 94 minutes ahead of 07:30. The submit
        // must replace the untouched value with 07:30 plus 121 minutes, 09:31, and not refuse it.
        submit(&page);
        QVERIFY(dialogs::shown_boxes().isEmpty());
        QCOMPARE(scheduled_at(), QStringLiteral("2030-05-01 09:31"));

        // The minute tick raises minimum and default together.
        now = QDateTime(QDate(2030, 5, 1), QTime(7, 31, 0, 5));
        page.update_schedule_minimum();
        // The milliseconds are carried over: 07:31:00.005 plus 121 minutes is 09:32:00.005.
        QCOMPARE(editor->minimumDateTime(), QDateTime(QDate(2030, 5, 1), QTime(9, 32, 0, 5)));
        QCOMPARE(editor->dateTime(), editor->minimumDateTime());

        // A value the user chose stays; once it is too close it is refused like any other.
        editor->setDateTime(QDateTime(QDate(2030, 5, 1), QTime(10, 0)));
        // The chosen 10:00 is now 119 minutes and 30 seconds away, just under the limit, and must
        // be refused rather than silently moved as the default was.
        now = QDateTime(QDate(2030, 5, 1), QTime(8, 0, 30));
        submit(&page);
        QCOMPARE(dialogs::shown_boxes().last().kind, QStringLiteral("critical"));
        QCOMPARE(dialogs::shown_boxes().last().title, QStringLiteral("无法创建发布任务"));
        QCOMPARE(dialogs::shown_boxes().last().text,
                 QStringLiteral("定时时间必须晚于当前时间 120 分钟 （发布引擎要求至少提前 2 小时）"));
        // The one task is from the first submit; the refused one left nothing behind.
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 1);
        // The next tick lifts the chosen value to the earliest allowed time.
        page.update_schedule_minimum();
        // 08:00:30 plus 121 minutes is 10:01:30. That is later than the chosen 10:00, so raising
        // the minimum pushes the editor's value up with it.
        QCOMPARE(editor->dateTime(), QDateTime(QDate(2030, 5, 1), QTime(10, 1, 30)));
    }

    // A double-click on the submit button creates one task. Publishing the same content again to
    // an account that has it queued, running, published or unconfirmed asks first (No by default).
    void second_submit_asks_before_publishing_again() {
        // All on 抖音: no engine notes, so the only question is the one about repeats.
        const qint64 d1 = add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 k1 = add(QStringLiteral("douyin"), QStringLiteral("k1"));
        const qint64 x1 = add(QStringLiteral("douyin"), QStringLiteral("x1"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("一次"));
        PublishCenterPage page(nullptr);
        choose_content(&page, content);
        toggle(&page, account_item(&page, d1));
        toggle(&page, account_item(&page, k1));
        QPushButton* button = button_with_text(&page, QStringLiteral("④ 开始发布"));
        // A double-click holds two presses, and the extra click below makes a third. The first one
        // creates the task, and the resting button must swallow the others. submit() is not used
        // here because it would wait for the button.
        QTest::mouseDClick(button, Qt::LeftButton);
        QTest::mouseClick(button, Qt::LeftButton);
        // Counts all tasks in the database, so the numbers below add up through the test.
        auto task_count = [] {
            return Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt();
        };
        QCOMPARE(task_count(), 1);
        QVERIFY(dialogs::shown_boxes().isEmpty());

        // Items that failed do not count; queued, running, success and unknown do, each shown
        // with its state. Cancel creates nothing.
        Database::instance().execute(
            QStringLiteral("UPDATE publish_task_items SET status = 'failed' WHERE account_id = ?"), {k1});
        // The ticked accounts now differ in their past: d1 has an item, k1 has one that failed,
        // and x1 has none. Only d1 may appear in the question.
        toggle(&page, account_item(&page, x1));
        const struct {
            const char* status;
            const char* shown;
        } states[] = {
            {"queued", "排队中"}, {"running", "发布中"}, {"success", "成功"}, {"unknown", "待确认"}};
        for (const auto& state : states) {
            // Sets a finish time for each state, queued ones too, so that the expected line can be
            // the same but for the state's name. The box shows it cut to the minute.
            Database::instance().execute(
                QStringLiteral("UPDATE publish_task_items SET status = ?, "
                               "finished_at = '2030-05-01 08:09:10' WHERE account_id = ?"),
                {QString::fromLatin1(state.status), d1});
            dialogs::shown_boxes().clear();
            // Queued before the submit, because the question is asked and answered inside the
            // click.
            duplicate_dialog::push_answer(DuplicateDialog::Answer::Cancel);
            submit(&page);
            QCOMPARE(task_count(), 1);
            QCOMPARE(dialogs::shown_boxes().size(), 1);
            const auto asked = dialogs::shown_boxes().first();
            QCOMPARE(asked.kind, QStringLiteral("duplicate"));
            QCOMPARE(asked.title, QStringLiteral("重复发布确认"));
            QCOMPARE(asked.text,
                     QStringLiteral("以下 1 个账号已发布过、正在发布或待确认此内容，再次发布可能重复：\n"
                                    "抖音 · d1昵称（d1） · %1 · 2030-05-01 08:09")
                         .arg(QString::fromUtf8(state.shown)));
        }

        // Skipping queues exactly the new accounts; then every account has it, and only "all" can
        // publish again.
        duplicate_dialog::push_answer(DuplicateDialog::Answer::Skip);
        submit(&page);
        QCOMPARE(task_count(), 2);
        // Lists the accounts of the newest task in the order of its items, which shows both whom a
        // task covers and in what order.
        const auto newest_items = [] {
            QList<qint64> ids;
            for (const Row& item :
                 task_service::task_items(Database::instance()
                                              .scalar(QStringLiteral("SELECT MAX(id) FROM publish_tasks"))
                                              .toLongLong()))
                ids << item.value(QStringLiteral("account_id")).toLongLong();
            return ids;
        };
        QCOMPARE(newest_items(), (QList<qint64>{x1, k1})); // in the list's order
        duplicate_dialog::push_answer(DuplicateDialog::Answer::All);
        // By now all three ticked accounts have the content queued or unconfirmed, so skipping
        // would leave nobody. Publishing to all creates a task with three items.
        submit(&page);
        QCOMPARE(task_count(), 3);
        QCOMPARE(newest_items().size(), 3);
    }

    // 200 accounts that already have the content: the dialog fits a 1280×800 screen with its
    // buttons, the list scrolls, Enter skips, and only the new accounts are queued.
    void duplicate_dialog_fits_and_skips_by_default() {
        // Rows are written with plain SQL to make 205 accounts. The first 200 get the content
        // through a task and the last 5 do not, so the dialog must list 200 and the new task must
        // hold 5.
        auto& db = Database::instance();
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("再发"));
        QList<qint64> had, fresh;
        for (int i = 0; i < 205; ++i) {
            const qint64 id =
                db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name, nickname, "
                                          "status) VALUES ('douyin', ?, ?, 'green')"),
                           {QStringLiteral("acc%1").arg(i), QStringLiteral("昵称%1").arg(i)})
                    .lastrowid;
            (i < 200 ? had : fresh) << id;
        }
        task_service::create_task(content, task_service::MODE_NOW, had);
        PublishCenterPage page(nullptr);
        choose_content(&page, content);
        // One toggle on the group ticks all 205 accounts, since none of them is blocked.
        toggle(&page, group_item(&page, QStringLiteral("抖音")));
        QCOMPARE(page.ticked_account_ids().size(), 205);

        // Set inside the handler. If the dialog never came up, the checks in there would not run
        // and the test could pass without them.
        bool seen = false;
        // The handler stands in for the modal loop: it gets the dialog, acts on it and returns the
        // result code.
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dialog = qobject_cast<DuplicateDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            seen = true;
            // The dialog must be shown before it is measured, because sizes and positions are
            // settled by the layout then.
            dialog->show();
            const QRect screen(0, 0, 1280, 800);
            // QVERIFY and QCOMPARE return without a value when they fail, which does not compile
            // in a handler that returns an int. The inner lambda returns void, and a failure in it
            // leaves the rest of the handler running.
            [&] {
                QVERIFY2(dialog->width() <= screen.width() && dialog->height() <= screen.height() - 40,
                         qPrintable(QStringLiteral("%1×%2").arg(dialog->width()).arg(dialog->height())));
                // Positions are mapped to the dialog's own coordinates, since a button's geometry
                // is relative to its direct parent. Each button must lie fully inside.
                for (QPushButton* b : {dialog->skip_button(), dialog->all_button(), dialog->cancel_button()})
                    QVERIFY(dialog->rect().contains(QRect(b->mapTo(dialog, QPoint(0, 0)), b->size())));
                QCOMPARE(dialog->list()->model()->rowCount(), 200);
                // A maximum above 0 means that the rows do not fit and the list scrolls, instead
                // of stretching the dialog.
                QVERIFY(dialog->list()->verticalScrollBar()->maximum() > 0);
                QVERIFY(dialog->skip_button()->isDefault());
                QCOMPARE(dialog->skip_button()->text(), QStringLiteral("跳过这些账号"));
                QCOMPARE(dialog->all_button()->text(), QStringLiteral("仍全部发布"));
            }();
            // Enter presses the default button, which ends the dialog with the skip result.
            QTest::keyClick(dialog, Qt::Key_Return);
            return dialog->result();
        });
        submit(&page);
        QVERIFY(seen);
        const qint64 newest = db.scalar(QStringLiteral("SELECT MAX(id) FROM publish_tasks")).toLongLong();
        QList<qint64> queued;
        for (const Row& item : task_service::task_items(newest))
            queued << item.value(QStringLiteral("account_id")).toLongLong();
        // The ids in fresh are ascending, while items follow the list's order with later accounts
        // first, so the order is evened out before comparing.
        std::sort(queued.begin(), queued.end());
        QCOMPARE(queued, fresh);
    }

    // First all ticked accounts are refused, which is an error box. Then some are, which is a
    // question. Last the question gets a yes, and the task holds the remaining accounts.
    void store_refusals_list_every_problem() {
        const qint64 xhs = add(QStringLiteral("xiaohongshu"), QStringLiteral("x1"));
        const qint64 ks = add(QStringLiteral("kuaishou"), QStringLiteral("k1"));
        const qint64 d1 = add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 d2 = add(QStringLiteral("douyin"), QStringLiteral("d2"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("短"));
        // Written straight to the row, so the title's length is judged by the submit. It has 60
        // characters, above both the limit of 20 and the limit of 50, so one box must name both
        // platforms.
        Database::instance().execute(QStringLiteral("UPDATE contents SET title=? WHERE id=?"),
                                     {QString(60, QChar(u'长')), content});
        PublishCenterPage page(nullptr);
        choose_content(&page, content);
        toggle(&page, group_item(&page, QStringLiteral("小红书")));
        toggle(&page, group_item(&page, QStringLiteral("快手")));
        QCOMPARE(page.ticked_account_ids(), (QList<qint64>{xhs, ks}));
        submit(&page);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes().first().title, QStringLiteral("无法创建发布任务"));
        QCOMPARE(dialogs::shown_boxes().first().text, QStringLiteral("发布前规则检查未通过，已拦截：\n"
                                                                     "标题超长：60 字，小红书上限 20 字\n"
                                                                     "标题超长：60 字，快手上限 50 字"));

        // Some accounts kept out (one turned red after the last refresh, one platform's rule is
        // broken): the question names platform, accounts and reason, and only a yes creates the
        // task, for exactly the others.
        toggle(&page, group_item(&page, QStringLiteral("抖音")));
        // The page is not refreshed after this, so it still shows the account as ticked. The
        // submit has to find the change on its own.
        am::set_status(ks, am::STATUS_RED);
        Database::instance().execute(QStringLiteral("UPDATE contents SET title=? WHERE id=?"),
                                     {QString(25, QChar(u'长')), content});
        submit(&page);
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        const auto question = dialogs::shown_boxes().last();
        QCOMPARE(question.kind, QStringLiteral("question"));
        QCOMPARE(question.title, QStringLiteral("部分账号无法发布"));
        // 25 characters break the limit of 20 but not that of 50. One account is out for its
        // title, one for being red, and two of the four remain.
        for (const char* line : {"快手 · k1昵称：账号已失效，请先重新登录该账号",
                                 "小红书 · x1昵称：标题超长：25 字，小红书上限 20 字",
                                 "是否不含这 2 个账号，为其余 2 个账号创建发布任务？"})
            QVERIFY2(question.text.contains(QString::fromUtf8(line)), qPrintable(question.text));
        // No answer was queued, and a question without one counts as No, so nothing may be
        // created.
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 0);

        dialogs::push_answer(true);
        submit(&page);
        QCOMPARE(dialogs::shown_boxes().size(), 3);
        QList<qint64> queued;
        for (const Row& r : Database::instance().query(
                 QStringLiteral("SELECT account_id FROM publish_task_items ORDER BY account_id")))
            queued << r.value(QStringLiteral("account_id")).toLongLong();
        // The task must hold the two unaffected accounts and nothing of the two named in the
        // question.
        QCOMPARE(queued, (QList<qint64>{d1, d2}));
    }

    // One submit reads the content row once, the accounts once, and probes the video once,
    // however many questions it asks before the task is created.
    void one_submit_reads_each_row_once() {
        const qint64 d1 = add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 d2 = add(QStringLiteral("douyin"), QStringLiteral("d2"));
        const qint64 k1 = add(QStringLiteral("kuaishou"), QStringLiteral("k1"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("一次"));
        // Takes the path from the stored row, because that is the file the submit will probe, not
        // the source file the content was made from.
        const QString video =
            cm::get_content(content)->value(QStringLiteral("media_paths")).toStringList().first();
        {
            // Long enough for the probe to read a box header (it passes files under 32 bytes by).
            QFile file(video);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QByteArray(64, 'x'));
        }
        // The counter runs on for the whole program, so the cost of one probe is the difference
        // between two readings.
        const qint64 probe_before = platform_rules::bytes_read_total();
        (void)platform_rules::_read_video_duration_sec(video);
        const qint64 one_probe = platform_rules::bytes_read_total() - probe_before;
        // Without this check the last comparison could hold as 0 equals 0 and prove nothing.
        QVERIFY(one_probe > 0);
        // Asked twice before the task: the content went out before (duplicate question) and
        // 快手 drops topics beyond 3 (advice).
        task_service::create_task(content, task_service::MODE_NOW, {d1});
        // Four topics are one more than the three that are filled in on this platform, which is
        // enough to bring up the advice.
        Database::instance().execute(QStringLiteral("UPDATE contents SET tags = '1 2 3 4' WHERE id = ?"),
                                     {content});
        PublishCenterPage page(nullptr);
        choose_content(&page, content);
        for (const qint64 id : {d1, d2, k1})
            toggle(&page, account_item(&page, id));
        dialogs::push_answer(true);
        duplicate_dialog::push_answer(DuplicateDialog::Answer::All);
        // Read after all preparation, so that the difference at the end covers the submit alone.
        const qint64 probed = platform_rules::bytes_read_total();
        // Created just before the submit, so the page's own reads while it was built and ticked
        // are not counted.
        StatementLog log;
        submit(&page);
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 2);
        // Two boxes prove that both questions were asked. Otherwise a single read would be no
        // surprise, as a submit without questions has less reason to read again.
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        // The count query above is logged too, but it reads another table and does not match
        // either text.
        QCOMPARE(log.count("FROM contents WHERE"), 1);
        QCOMPARE(log.count("FROM accounts WHERE"), 1);
        QCOMPARE(platform_rules::bytes_read_total() - probed, one_probe);
    }

    // Beyond-the-rules limits ask first (No keeps everything as it was); the 小红书 topic limit the
    // engine enforces is refused outright.
    void platform_advice_asks_before_queuing() {
        add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 xhs = add(QStringLiteral("xiaohongshu"), QStringLiteral("x1"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("短"));
        // The title has 31 characters and there are six topics, so one question has to name both
        // excesses.
        Database::instance().execute(
            QStringLiteral("UPDATE contents SET title=?, tags=? WHERE id=?"),
            {QString(31, QChar(u'a')), QStringLiteral("#1 #2 #3 #4 #5 #6"), content});
        PublishCenterPage page(nullptr);
        choose_content(&page, content);
        toggle(&page, group_item(&page, QStringLiteral("抖音")));
        submit(&page);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes().first().kind, QStringLiteral("question"));
        QVERIFY(dialogs::shown_boxes().first().text.contains(QStringLiteral("抖音标题按平台计数 31 字")));
        QVERIFY(dialogs::shown_boxes().first().text.contains(QStringLiteral("抖音最多 5 个话题，当前 6 个")));
        QVERIFY(dialogs::shown_boxes().first().text.endsWith(QStringLiteral("仍要发布吗？")));
        // Without a queued answer the question counts as No and must leave the table empty.
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 0);

        dialogs::push_answer(true);
        submit(&page);
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 1);

        // The topics are split by an ASCII comma, a full-width comma, an enumeration comma and
        // spaces. The expected 11 shows that all of them separate topics.
        Database::instance().execute(QStringLiteral("UPDATE contents SET title='短', tags=? WHERE id=?"),
                                     {QStringLiteral("1,2，3、4 5 6 7 8 9 10 11"), content});
        // Unticks the group from the first half, so that the second half is about the other
        // platform alone.
        toggle(&page, group_item(&page, QStringLiteral("抖音")));
        toggle(&page, group_item(&page, QStringLiteral("小红书")));
        QCOMPARE(page.ticked_account_ids(), QList<qint64>{xhs});
        dialogs::shown_boxes().clear();
        submit(&page);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        // An error box offers no way to go on, unlike the question above, so the number of tasks
        // stays at one.
        QCOMPARE(dialogs::shown_boxes().first().kind, QStringLiteral("critical"));
        QCOMPARE(dialogs::shown_boxes().first().text,
                 QStringLiteral(
                     "发布前规则检查未通过，已拦截：\n小红书最多 10 个话题，当前 11 个（发布引擎会拒绝）"));
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 1);
    }

    // An engine that lists no cover option on a platform: the user is asked (No is the default),
    // and the task then goes without the cover, never with an option the engine refuses.
    void cover_the_engine_cannot_set_asks_before_queuing() {
        namespace ec = engine_capabilities;
        // The engine has to be in place before the cache is written, because the cache is stored
        // under the engine's identity.
        base->install_dev_engine();
        // A ready answer for the video upload on this platform. It names the options the engine
        // lists, and none of them sets a cover.
        const QJsonObject answers{
            {"douyin/upload-video",
             QJsonObject{{"state", "listed"},
                         {"flags", QJsonArray{"--account", "--title", "--file", "--desc", "--tags"}}}}};
        // Puts the answer where the capabilities are looked up, so the test controls what the
        // engine is said to support.
        test::write_file(
            ec::cache_path(),
            QJsonDocument(QJsonObject{{"identity", ec::engine_identity()}, {"answers", answers}}).toJson());
        add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("有封面"));
        // One of the two covers is set and the other left empty; a single one is enough to bring
        // up the reminder.
        covers::set_covers(content, {make_file(QStringLiteral("cover.jpg")), QString()});
        PublishCenterPage page(nullptr);
        choose_content(&page, content);
        toggle(&page, group_item(&page, QStringLiteral("抖音")));
        submit(&page);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes().first().kind, QStringLiteral("question"));
        QCOMPARE(dialogs::shown_boxes().first().title, QStringLiteral("封面提醒"));
        QCOMPARE(dialogs::shown_boxes().first().text,
                 QStringLiteral("发布引擎不支持为抖音设置封面，将使用平台推荐封面，仍要发布？"));
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 0);

        dialogs::push_answer(true);
        submit(&page);
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 1);
    }

    // What the engine does unasked on the ticked platforms stands above ③ in a block that keeps
    // its size, so ticking never moves a row; the question before publishing repeats it, with the
    // 快手 topic advice (No by default).
    void engine_notes_before_publishing() {
        const qint64 d1 = add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 k1 = add(QStringLiteral("kuaishou"), QStringLiteral("k1"));
        const qint64 x1 = add(QStringLiteral("xiaohongshu"), QStringLiteral("x1"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("说明"));
        Database::instance().execute(
            QStringLiteral("UPDATE contents SET tags = '#1 #2 #3 #4 #5' WHERE id = ?"), {content});
        PublishCenterPage page(nullptr);
        // A fixed size and a shown window give the layout real positions. On a page that is not
        // laid out the geometry checks below would say nothing.
        page.resize(1100, 720);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        choose_content(&page, content);
        QLabel* notes = page.engine_notes_label();
        // Taken after the content is chosen, so that ticking accounts is the one thing that could
        // move the list or the block from here on.
        const QRect tree = tree_of(&page)->geometry();
        const QRect block = notes->parentWidget()->geometry();
        // The notes come from the catalog and are not repeated here, so a change in their wording
        // does not break the test.
        const QString xhs_note = platform_catalog::engine_notes({QStringLiteral("xiaohongshu")}).value(0);
        const QString ks_note = platform_catalog::engine_notes({QStringLiteral("kuaishou")}).value(0);
        // An empty string is contained in any text, so the checks below would hold without proof
        // if a note were missing.
        QVERIFY(!xhs_note.isEmpty() && !ks_note.isEmpty());
        QVERIFY(!notes->text().contains(xhs_note));

        toggle(&page, account_item(&page, d1));
        // This platform has no note, and the text checked for is the part that a note about the
        // engine's doings would carry.
        QVERIFY(!notes->text().contains(QStringLiteral("：发布引擎")));
        toggle(&page, account_item(&page, k1));
        toggle(&page, account_item(&page, x1));
        QVERIFY(notes->text().contains(xhs_note) && notes->text().contains(ks_note));
        QCOMPARE(tree_of(&page)->geometry(), tree);
        QCOMPARE(notes->parentWidget()->geometry(), block);
        // The block holds the longest list of notes there can be.
        QVERIFY(notes->sizeHint().height() <= notes->height());

        submit(&page);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        const auto question = dialogs::shown_boxes().first();
        QCOMPARE(question.kind, QStringLiteral("question"));
        QCOMPARE(question.title, QStringLiteral("发布前提醒"));
        // Five topics with three filled in leave two, which the question has to spell out.
        QVERIFY(question.text.contains(QStringLiteral("快手：发布引擎只填写前 3 个话题，其余 2 个将被忽略")));
        QVERIFY(question.text.contains(xhs_note) && question.text.contains(ks_note));
        QVERIFY(question.text.endsWith(QStringLiteral("仍要发布吗？")));
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 0);

        dialogs::push_answer(true);
        submit(&page);
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toInt(),
                 1);

        toggle(&page, account_item(&page, k1));
        toggle(&page, account_item(&page, x1));
        // The notes follow the ticks in both directions: they go when the platforms are unticked,
        // and the block stays the same size.
        QVERIFY(!notes->text().contains(QStringLiteral("：发布引擎")));
        QCOMPARE(notes->parentWidget()->geometry(), block);
    }

    // Makes a content from inside the page and checks that it is chosen at once, that it blocks
    // accounts by its type, and that its image ends up in the content's own folder.
    void new_content_on_the_spot() {
        const qint64 tencent = add(QStringLiteral("tencent"), QStringLiteral("t1"));
        make_content(cm::TYPE_VIDEO, QStringLiteral("已有"));
        const QString image = make_file(QStringLiteral("spot/a.jpg"));
        PublishCenterPage page(nullptr);

        // Cancelled editor: nothing happens.
        button_with_text(&page, QStringLiteral("＋ 新建内容"))->click();
        // No handler is set yet, so the dialog counts as cancelled. The box keeps its prompt and
        // the one existing content.
        QCOMPARE(box_of(&page)->count(), 2);

        // The file choice is queued before the dialog opens, because the add button in the handler
        // asks for it immediately.
        dialogs::push_file_selection({image});
        // Fills in the real dialog and presses its own buttons, so its checks and its saving run
        // as they do for a user.
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dlg = qobject_cast<ContentEditDialog*>(d);
            dlg->findChild<QLineEdit*>(QStringLiteral("contentTitle"))->setText(QStringLiteral("现场"));
            button_with_text(dlg, QStringLiteral("添加图片（可多选）…"))->click();
            dlg->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            return dlg->result();
        });
        button_with_text(&page, QStringLiteral("＋ 新建内容"))->click();
        QVERIFY(dialogs::shown_boxes().isEmpty());
        QComboBox* box = box_of(&page);
        QCOMPARE(box->count(), 3);
        // The new content is a draft, so it stands after the ready one, and the box has moved to
        // it without a call to choose it.
        QCOMPARE(box->currentIndex(), 2);
        QCOMPARE(box->currentText(),
                 QStringLiteral("[图文笔记] 现场（草稿） · ") + created_day(box->currentData().toLongLong()));
        // The new content is an image note, so the account is blocked right away, with no refresh
        // from the test.
        QVERIFY(!enabled(account_item(&page, tencent)));
        QCOMPARE(flash_text(&page), QStringLiteral("内容「现场」已保存，可继续选择发布账号"));
        const Row row = *cm::get_content(box->currentData().toLongLong());
        QCOMPARE(row.value(QStringLiteral("status")).toString(), QStringLiteral("draft"));
        // The stored path must lie in the folder that belongs to this content's id and not where
        // the picked file came from.
        QCOMPARE(QFileInfo(row.value(QStringLiteral("media_paths")).toStringList().first()).absolutePath(),
                 QFileInfo(cm::media_dir(row.value(QStringLiteral("id")).toLongLong())).absoluteFilePath());
    }

    void immediate_submit_runs_through_scheduler() {
        // Written before the scheduler is built. The short gaps keep the wait between the two
        // accounts well within the timeout below.
        base->write_config(
            R"({"publish_gap_min_sec":0.05,"publish_gap_max_sec":0.1,"publish_due_poll_sec":0.05})");
        base->install_dev_engine();
        const qint64 d1 = add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 d2 = add(QStringLiteral("douyin"), QStringLiteral("d2"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("立即"));
        // Declared before the page, which holds a pointer to it, so the page is destroyed first.
        PublishScheduler scheduler;
        scheduler.start();
        PublishCenterPage page(&scheduler);
        choose_content(&page, content);
        toggle(&page, group_item(&page, QStringLiteral("抖音")));
        // Later accounts come first in the list, so d2 precedes d1.
        QCOMPARE(page.ticked_account_ids(), (QList<qint64>{d2, d1}));
        submit(&page);
        QVERIFY(dialogs::shown_boxes().isEmpty());

        const qint64 task =
            Database::instance().scalar(QStringLiteral("SELECT MAX(id) FROM publish_tasks")).toLongLong();
        QCOMPARE(flash_text(&page),
                 QStringLiteral("发布任务 #%1 已开始，2 个账号将自动错峰执行，进度可在「发布任务」页查看")
                     .arg(task));
        // The task is running as soon as the submit returns, before the test has given the event
        // loop any more time.
        QCOMPARE(task_service::get_task(task)->value(QStringLiteral("status")).toString(),
                 QStringLiteral("running"));

        // Runs the event loop while it waits, which lets timers and finished work be handled. 30
        // seconds is the limit for failing, not the expected duration.
        QTRY_VERIFY_WITH_TIMEOUT(task_service::get_task(task)->value(QStringLiteral("status")).toString() ==
                                     QStringLiteral("done"),
                                 30000);
        const Rows items = task_service::task_items(task);
        QCOMPARE(items.size(), 2);
        for (const Row& item : items) {
            QCOMPARE(item.value(QStringLiteral("status")).toString(), QStringLiteral("success"));
            const QString log = base->data(QStringLiteral("evidence/item_%1/run.log")
                                               .arg(item.value(QStringLiteral("id")).toLongLong()));
            // Must come before the comparison below: a canonical path is empty for a file that
            // does not exist, and two empty paths would be equal.
            QVERIFY2(QFileInfo::exists(log), qPrintable(log));
            // Canonical paths are compared because the temporary folder may be reached through a
            // link, and the same file would then have two spellings.
            QCOMPARE(QFileInfo(item.value(QStringLiteral("evidence_path")).toString()).canonicalFilePath(),
                     QFileInfo(log).canonicalFilePath());
        }
        scheduler.stop();
    }

    // While the queue is paused the page says so, and a new task is said to wait for 继续.
    void submit_while_paused_says_the_task_waits() {
        const qint64 d1 = add(QStringLiteral("douyin"), QStringLiteral("d1"));
        const qint64 content = make_content(cm::TYPE_VIDEO, QStringLiteral("暂停中"));
        // The scheduler is not started here, so the queued item stays where it is and can be
        // counted.
        PublishScheduler scheduler;
        PublishCenterPage page(&scheduler);
        page.show();
        // isHidden tells whether the bar itself was hidden, whatever the state of the window, so
        // the check does not depend on the page being on screen yet.
        QVERIFY(page.pause_bar()->isHidden());
        // The given reason must appear word for word in the bar's text, and the bar must react at
        // once without a refresh of the page.
        scheduler.pacer()->pause(QStringLiteral("手动暂停"));
        QVERIFY(!page.pause_bar()->isHidden());
        QCOMPARE(page.pause_bar()->state_label()->text(),
                 QStringLiteral("已暂停：手动暂停。不会开始新的发布，点「继续」恢复。"));

        choose_content(&page, content);
        toggle(&page, account_item(&page, d1));
        submit(&page);
        const qint64 task =
            Database::instance().scalar(QStringLiteral("SELECT MAX(id) FROM publish_tasks")).toLongLong();
        QCOMPARE(flash_text(&page),
                 QStringLiteral("发布任务 #%1 已创建，1 个账号在排队；发布已暂停，点「继续」后才会开始")
                     .arg(task));
        // The item is held in the queue: pausing delays a new task, it does not refuse it.
        QCOMPARE(scheduler.pending().size(), 1);

        page.pause_bar()->resume_button()->click();
        QVERIFY(page.pause_bar()->isHidden());
        scheduler.stop();
    }
};

// Provides a main() with the application object that widgets need and runs the slots. The moc
// include after it is required because the class with Q_OBJECT is declared in a source file.
QTEST_MAIN(PublishCenterTest)
#include "test_ui_publish_center.moc"
