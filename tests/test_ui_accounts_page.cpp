/*
 * Drives the accounts page with real mouse, key and input-method events and compares the table,
 * banners, boxes and database rows with what each action should leave. A test builds a World first
 * (temporary base, database, often a scripted engine), adds accounts, and then makes the page,
 * whose table is filled by the time make_page returns. For engine work a scenario file decides how
 * each command ends, and a run log tells which processes really started. Dialogs and boxes go
 * through a test mode that records them and takes answers from handlers set beforehand. That
 * recording, the clock override and the flash delay are process-wide, so they are reset around
 * each test.
 */
#include "support/process_kill.h"
#include "support/test_env.h"

#include "accounts/account_manager.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/platform_catalog.h"
#include "core/settings.h"
#include "db/database.h"
#include "engine/publish_adapter.h"
#include "publish/health_checks.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/pages/accounts_delegate.h"
#include "ui/pages/accounts_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringListModel>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#endif

using namespace tarn;
namespace am = tarn::account_manager;

namespace {

// Upper limit for waits that depend on an engine process starting, working or ending. The QTRY
// macros poll and go on as soon as the condition holds, so a generous value costs time only when a
// test is failing.
constexpr int PROCESS_TIMEOUT_MS = 15000;

// Input for one accounts row. The constructor order is the order the brace lists in the tests rely
// on, so a new field belongs at the end; inserting one in the middle would silently shift the
// strings, since they share one type. {} in a text position gives a null QString.
struct Account {
    // A null check time stands for "now".
    Account(QString platform_ = QStringLiteral("douyin"), QString name_ = {}, QString nickname_ = {},
            QString group_ = {}, QString remark_ = {}, QString status_ = QStringLiteral("green"),
            QString check_time_ = QString())
        : platform(platform_), name(name_), nickname(nickname_), group(group_), remark(remark_),
          status(status_), check_time(check_time_) {}
    QString platform;
    QString name;
    // May stay empty: the nickname column then shows the account name instead.
    QString nickname;
    QString group;
    QString remark;
    // The stored light, which these tests set to green or red. Yellow is not stored: a green
    // account turns yellow on screen when its last check is older than the stale limit.
    QString status;
    // Null and empty differ here. Null becomes the current time in World::add, while an empty but
    // non-null string is stored as it is, meaning an account without a check time, shown as "—"
    // and still green.
    QString check_time;
};

// The surroundings of one test. Declare it before the page: locals are destroyed in reverse order,
// so the page then goes away while the database and the temporary base still exist.
class World {
public:
    // Pass false when no engine process is needed, or when its absence is the point. engine_root
    // then stays empty, scenarios() must not be called, and runs() answers with an empty list.
    explicit World(bool with_engine = true) {
        if (with_engine)
            engine_root = base.install_dev_engine();
        // Called for its effect alone. Members are constructed before this body runs, so base is
        // in place, and the engine too if wanted, when the database is reached here.
        Database::instance();
    }

    // Inserts by SQL, not through the account manager, so an open page gets no notice of the row:
    // add accounts before make_page, or call refresh() afterwards. Returns the new row id, which
    // also decides the default order on the page, newest first.
    qint64 add(const Account& a) {
        // isNull and not isEmpty, because a test that passes an empty text wants exactly that
        // stored. With isEmpty the "no check time" row would get the current time and show it.
        const QString checked = a.check_time.isNull() ? clock::now_text() : a.check_time;
        return Database::instance()
            .execute(
                QStringLiteral("INSERT INTO accounts (platform, account_name, nickname, group_name, remark, "
                               "status, last_check_time, env_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                {a.platform, a.name, a.nickname, a.group, a.remark, a.status, checked,
                 publish_adapter::cookie_path(a.platform, a.name)})
            .lastrowid;
    }

    void scenarios(const QJsonObject& map) const {
        QFile f(QDir(engine_root).filePath(QStringLiteral("sim_scenarios.json")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(map).toJson());
    }

    // With no argument gives the credentials folder itself, with one the path of that file in it.
    // Nothing is created.
    QString cookies(const QString& file = {}) const {
        const QString dir = QDir(publish_adapter::get_data_root()).filePath(QStringLiteral("cookies"));
        return file.isEmpty() ? dir : QDir(dir).filePath(file);
    }

    // Creates the parent folders first, since QFile does not do so, and replaces an existing file.
    // The same two-byte body serves for credentials, a video and a QR image: the tests using it
    // need the file to be there, not its content.
    void touch(const QString& path) const {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{}");
    }

    // File names of the QR images still on disk for one account, matched by the pattern
    // platform_name_login_qrcode_*.png. Empty when there are none or the folder does not exist, so
    // it serves both to see that an engine is up and that cleaning was done.
    QStringList qr_images(const QString& platform, const QString& name) const {
        return QDir(cookies()).entryList({QStringLiteral("%1_%2_login_qrcode_*.png").arg(platform, name)},
                                         QDir::Files);
    }

    // The engine's log of its own starts, one JSON object per line in the order written, with
    // fields such as argv, account and pid. It is read anew at each call, so a QTRY macro can poll
    // its size. A missing file gives an empty list, which is what "no process started" looks like.
    QList<QJsonObject> runs() const {
        QList<QJsonObject> out;
        // With an empty root the path below would turn into one relative to the working directory
        // and could pick up an unrelated file.
        if (engine_root.isEmpty())
            return out;
        QFile f(QDir(engine_root).filePath(QStringLiteral("sim_runs.jsonl")));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        // The newline after the last entry leaves an empty piece in the split, which must not
        // count as a run.
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        return out;
    }

    // Public because tests also ask it for file paths and write the configuration file through it.
    test::TempBase base;
    QString engine_root;
};

// Builds, sizes and shows the page, then waits until the window is exposed, because clicks on
// table buttons need real geometry. It returns a value, so QVERIFY, which contains a bare return,
// cannot be used here; a failed wait gives a warning and the test goes on.
std::unique_ptr<AccountsPage> make_page() {
    auto page = std::make_unique<AccountsPage>();
    page->resize(1080, 720);
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get()))
        qWarning("page not exposed");
    return page;
}

// The view, found by object name and owned by the page. Its model is what the other helpers read,
// so rows come in the order shown, sorting and filters included.
QTableView* table(AccountsPage* page) {
    return page->findChild<QTableView*>(QStringLiteral("dataTable"));
}

QString cell(AccountsPage* page, int row, int column, int role = Qt::DisplayRole) {
    return table(page)->model()->index(row, column).data(role).toString();
}

// Texts of one column from top to bottom. Most order and filter checks compare this list, so a
// wrong row, a missing row and a wrong order all show up in the same comparison.
QStringList column(AccountsPage* page, int col) {
    QStringList out;
    for (int r = 0; r < table(page)->model()->rowCount(); ++r)
        out.append(cell(page, r, col));
    return out;
}

// The different texts in a column, without order or number. After a filter is set, a one-element
// result proves that no row of another kind slipped through.
QSet<QString> distinct(AccountsPage* page, int col) {
    const QStringList texts = column(page, col);
    return QSet<QString>(texts.cbegin(), texts.cend());
}

// Finds a row by the account name column and gives -1 when the account is not listed. Row numbers
// change when a light changes or the list is sorted, so ask again after such a step instead of
// keeping the number.
int row_of(AccountsPage* page, const QString& account_name) {
    return int(column(page, 3).indexOf(account_name));
}

// The button texts of a row from left to right, read through the model's own role because the
// buttons are painted, not separate widgets.
QStringList action_labels(AccountsPage* page, int row) {
    return table(page)->model()->index(row, 7).data(AccountsTableModel::ActionLabelsRole).toStringList();
}

// Clicks the middle of a painted button. The page gives the rectangle in viewport coordinates, and
// the event must go to the viewport, since item views take their mouse input there. An action the
// row does not offer has no valid rectangle; the failure is then recorded and nothing is clicked.
void click_action(AccountsPage* page, int row, AccountsTableModel::Action action) {
    const QRect rect = page->action_button_rect(row, action);
    QVERIFY(rect.isValid());
    QTest::mouseClick(table(page)->viewport(), Qt::LeftButton, {}, rect.center());
}

QPushButton* add_button(AccountsPage* page) {
    return page->findChild<QPushButton*>(QStringLiteral("addAccountBtn"));
}
QLineEdit* search_field(AccountsPage* page) {
    return page->findChild<QLineEdit*>(QStringLiteral("accountSearch"));
}
QComboBox* group_filter(AccountsPage* page) {
    return page->findChild<QComboBox*>(QStringLiteral("groupFilter"));
}
ui::FlashLabel* flash_line(AccountsPage* page) {
    return page->findChild<ui::FlashLabel*>(QStringLiteral("flashInfo"));
}
// Gives null for a banner that is hidden as well as for one that is missing. isVisible also needs
// the page itself to be shown, which make_page takes care of.
QLabel* banner_label(AccountsPage* page, const char* name) {
    auto* frame = page->findChild<QFrame*>(QLatin1String(name));
    return frame && frame->isVisible() ? frame->findChild<QLabel*>() : nullptr;
}
// Turns "no banner on screen" into an empty string, so a test can compare a single text for both
// cases.
QString banner(AccountsPage* page, const char* name) {
    QLabel* label = banner_label(page, name);
    return label ? label->text() : QString();
}

// Looks for a visible waiting dialog. One that is already closed but not yet deleted is still a
// child of the page, and is passed over.
LoginProgressDialog* wait_dialog(AccountsPage* page) {
    for (auto* d : page->findChildren<LoginProgressDialog*>())
        if (d->isVisible())
            return d;
    return nullptr;
}

// Finds the input beside a form label by the label's exact text, as a user would. Returns null
// when the dialog has no form layout or no such label; callers pass the result through
// qobject_cast, which accepts null.
QWidget* form_field(QDialog* dialog, const QString& label) {
    auto* form = qobject_cast<QFormLayout*>(dialog->layout());
    for (int r = 0; form && r < form->rowCount(); ++r) {
        auto* item = form->itemAt(r, QFormLayout::LabelRole);
        // A row may have no label widget, for example one that spans both columns, so item and
        // widget are both tested before the text is read.
        auto* l = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        if (l && l->text() == label)
            return form->itemAt(r, QFormLayout::FieldRole)->widget();
    }
    return nullptr;
}

// ASCII arrives as key presses, other text as an input method's commit (as CJK input does).
void type_text(QWidget* widget, const QString& text) {
    // Goes one QChar at a time; the texts used here have no characters outside the basic plane, so
    // each unit is a whole character. QTest key clicks need a key code, which is why text from
    // 0x80 upwards takes the other branch.
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClicks(widget, QString(c));
        } else {
            // An event with a commit string and no preedit text is what an input method sends when
            // a character is final. sendEvent delivers it at once, so the text is in the field
            // before the next character.
            QInputMethodEvent commit;
            commit.setCommitString(QString(c));
            QApplication::sendEvent(widget, &commit);
        }
    }
}

// Replaces a field's content through key events, so the dialog sees user edits; setText would not
// emit textEdited. An empty text leaves the field empty, since the deletion has already happened.
void type_into(QDialog* dialog, const QString& label, const QString& text) {
    auto* edit = qobject_cast<QLineEdit*>(form_field(dialog, label));
    QVERIFY(edit);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    type_text(edit, text);
}

// The marker text keeps a missing field apart from an empty one, which a plain empty string would
// hide.
QString field_text(QDialog* dialog, const QString& label) {
    auto* edit = qobject_cast<QLineEdit*>(form_field(dialog, label));
    return edit ? edit->text() : QStringLiteral("<no field>");
}

// Chooses by the item's data, the platform key, and not by its label, so the label may change
// freely. An unknown key gives index -1, which clears the choice.
void choose_platform(QDialog* dialog, const QString& key) {
    auto* combo = qobject_cast<QComboBox*>(form_field(dialog, QStringLiteral("平台")));
    QVERIFY(combo);
    combo->setCurrentIndex(combo->findData(key));
}

// Clicks the real OK button so the dialog's own checks run. Bad input leaves the dialog open, and
// its result then stays at Rejected.
void press_ok(QDialog* dialog) {
    auto* box = dialog->findChild<QDialogButtonBox*>();
    QVERIFY(box);
    QTest::mouseClick(box->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// Fills the add dialog and presses its OK button; the dialog's own verdict decides.
void answer_add_dialog(const QString& platform, const QString& name, const QString& nickname = {},
                       const QString& group = {}, const QString& remark = {}) {
    // Captures by value because the handler runs later, when the page opens the dialog and the
    // arguments of this function are long gone. It must be set before the click on the add button.
    dialogs::set_dialog_handler([=](QDialog* d) -> int {
        // Any other dialog that turns up meanwhile is turned down, so it cannot be filled in by
        // mistake.
        if (!qobject_cast<AddAccountDialog*>(d))
            return QDialog::Rejected;
        // Shown first so that the key presses and the click on OK reach a visible, laid-out
        // dialog.
        d->show();
        // The platform comes first: changing it replaces the account name with a new suggestion,
        // so a name typed earlier would be lost.
        choose_platform(d, platform);
        type_into(d, QStringLiteral("账号名"), name);
        type_into(d, QStringLiteral("昵称"), nickname);
        type_into(d, QStringLiteral("分组"), group);
        type_into(d, QStringLiteral("备注"), remark);
        press_ok(d);
        // Hands on what the dialog decided. It is Accepted when OK got past the checks, and still
        // Rejected, the initial value of a QDialog, when the input was refused.
        return d->result();
    });
}

// Searches the boxes recorded since the last reset. Kind and title must match in the same box, so
// a warning with the title of an expected information box does not count.
bool has_box(const QString& kind, const QString& title) {
    for (const auto& b : dialogs::shown_boxes())
        if (b.kind == kind && b.title == title)
            return true;
    return false;
}

// Text of the first recorded box with this title. If there is none, the answer names the title, so
// a failed comparison says which box was missing.
QString box_text(const QString& title) {
    for (const auto& b : dialogs::shown_boxes())
        if (b.title == title)
            return b.text;
    return QStringLiteral("<no box %1>").arg(title);
}

// The account as the database has it now, past whatever the page shows. A deleted id gives an
// empty row whose values read as empty, while a retired account is still found.
Row stored(qint64 id) {
    return am::get_account(id).value_or(Row());
}

} // namespace

// Lets QList<Account> be the type of a test data column, since Qt derives the list type from its
// element. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Account)

class AccountsPageTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test. From here on boxes are recorded and dialogs go to a
    // handler, so no test stops to wait for a person.
    void initTestCase() { dialogs::set_test_mode(true); }
    // Starts each test, and each data row, without recorded boxes, queued answers or a handler.
    void init() { dialogs::reset(); }
    // Qt Test calls this after a failed test too, where an early return has skipped the test's own
    // last lines. That matters for the clock override, which may refer to a local variable. The
    // stale limit is not reset here, so tests that replace it carry a scope guard.
    void cleanup() {
        dialogs::reset();
        clock::set_now_function({});
        // Puts back the delay that the cancelled-login test shortens to 300 ms.
        ui::FlashLabel::set_hide_delay_ms(6000);
    }

    // Four accounts cover the ways a row can look, at a fixed time of 2026-05-20 12:00. "fresh"
    // was checked a day ago; "stale" 14 days and almost five hours ago, just past the limit;
    // "nocheck" has an empty time and stays green; "dead" is red, and red wins over its 49-day-old
    // check.
    void rows_show_lights_labels_and_short_times() {
        World w(false);
        clock::set_now_function([] { return QDateTime(QDate(2026, 5, 20), QTime(12, 0, 0)); });
        w.add({QStringLiteral("douyin"), QStringLiteral("fresh"), QStringLiteral("新号"),
               QStringLiteral("主力号"), QStringLiteral("日更"), QStringLiteral("green"),
               QStringLiteral("2026-05-19 10:00:00")});
        w.add({QStringLiteral("xiaohongshu"),
               QStringLiteral("stale"),
               {},
               {},
               {},
               QStringLiteral("green"),
               QStringLiteral("2026-05-06 07:08:09")});
        w.add({QStringLiteral("weibo"),
               QStringLiteral("nocheck"),
               {},
               {},
               {},
               QStringLiteral("green"),
               QStringLiteral("")});
        w.add({QStringLiteral("tencent"),
               QStringLiteral("dead"),
               QStringLiteral("失效号"),
               {},
               {},
               QStringLiteral("red"),
               QStringLiteral("2026-04-01 09:30:00")});
        auto page = make_page();

        QAbstractItemModel* model = table(page.get())->model();
        QCOMPARE(model->columnCount(), 8);
        QStringList headers;
        for (int c = 0; c < 8; ++c)
            headers << model->headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headers,
                 (QStringList{"状态", "平台", "昵称", "账号名", "分组", "备注", "最近检测", "操作"}));

        // Red first, then newest first.
        QCOMPARE(column(page.get(), 3), (QStringList{"dead", "nocheck", "stale", "fresh"}));
        // The yellow text appears although "stale" is stored as green: the light is worked out
        // from the age of the check when the row is read.
        QCOMPARE(column(page.get(), 0), (QStringList{"● 已失效", "● 正常", "● 疑似异常", "● 正常"}));
        QCOMPARE(table(page.get())->model()->index(2, 0).data(Qt::ForegroundRole).value<QColor>(),
                 QColor("#d97706"));
        QCOMPARE(table(page.get())->model()->index(0, 0).data(Qt::ForegroundRole).value<QColor>(),
                 QColor("#e5484d"));
        QCOMPARE(table(page.get())->model()->index(3, 0).data(Qt::ForegroundRole).value<QColor>(),
                 QColor("#16a34a"));
        // A platform the catalog has no label for, here weibo, is shown by its key instead of
        // being left blank.
        QCOMPARE(column(page.get(), 1), (QStringList{"视频号", "weibo", "小红书", "抖音"}));
        // The two accounts without a nickname show their account names, so the column is never
        // empty here.
        QCOMPARE(column(page.get(), 2), (QStringList{"失效号", "nocheck", "stale", "新号"}));
        QCOMPARE(column(page.get(), 4), (QStringList{"—", "—", "—", "主力号"}));
        QCOMPARE(column(page.get(), 5), (QStringList{"—", "—", "—", "日更"}));
        // Year and seconds are dropped: 2026-05-06 07:08:09 becomes 05-06 07:08. An empty time
        // shows the same dash as an empty group or remark.
        QCOMPARE(column(page.get(), 6), (QStringList{"04-01 09:30", "—", "05-06 07:08", "05-19 10:00"}));
        // Every light offers the same actions in the same order.
        for (int row = 0; row < 4; ++row)
            QCOMPARE(action_labels(page.get(), row), (QStringList{"检测", "编辑", "删除", "重新登录"}));
    }

    // Each row lists the accounts and the two banner texts; Qt Test runs banners() once per row.
    // An empty expected text means the banner is not on screen.
    void banners_data() {
        QTest::addColumn<QList<Account>>("accounts");
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QString>("warn");
        const QString now = QStringLiteral("2026-05-20 12:00:00");
        // Red accounts get a check time 19 days back on purpose. If age were counted for them as
        // well, the yellow banner would appear in the rows that expect none.
        auto red = [](const QString& n) {
            return Account{QStringLiteral("douyin"),
                           n,
                           QStringLiteral("红") + n,
                           {},
                           {},
                           QStringLiteral("red"),
                           QStringLiteral("2026-05-01 12:00:00")};
        };
        // Green accounts take their time from the caller, so the same helper makes fresh and stale
        // ones. The nickname equals the account name.
        auto green = [](const QString& n, const QString& time) {
            return Account{QStringLiteral("douyin"), n, n, {}, {}, QStringLiteral("green"), time};
        };
        QTest::newRow("all fresh") << QList<Account>{green("a", now), green("b", now)} << QString()
                                   << QString();
        QTest::newRow("two red") << QList<Account>{red("r1"), green("g", now), red("r2")}
                                 << QStringLiteral("⚠ 有 2 个账号登录已失效（已置顶标红）：红r2、红r1。"
                                                   "请重新登录后再安排发布任务。")
                                 << QString();
        QTest::newRow("four red, first three named")
            << QList<Account>{red("r1"), red("r2"), red("r3"), red("r4"), green("g", now)}
            << QStringLiteral("⚠ 有 4 个账号登录已失效（已置顶标红）：红r4、红r3、红r2 等 4 个。"
                              "请重新登录后再安排发布任务。")
            << QString();
        // 14 whole days is stale, 13 days 23 hours is not; an old red one counts only as red.
        QTest::newRow("stale and red apart")
            << QList<Account>{green("old", QStringLiteral("2026-05-06 12:00:00")),
                              green("almost", QStringLiteral("2026-05-06 13:00:00")), red("r1")}
            << QStringLiteral("⚠ 有 1 个账号登录已失效（已置顶标红）：红r1。请重新登录后再安排发布任务。")
            << QStringLiteral("有 1 个账号凭据超过 14 天未验证，建议点击「检测」确认状态。");
    }
    // The clock is fixed before the page is made because the lights are worked out while it reads
    // the roster. Names in the red banner come newest first, so r2, added last, stands before r1.
    void banners() {
        QFETCH(QList<Account>, accounts);
        QFETCH(QString, alert);
        QFETCH(QString, warn);
        World w(false);
        clock::set_now_function([] { return QDateTime(QDate(2026, 5, 20), QTime(12, 0, 0)); });
        for (const Account& a : accounts)
            w.add(a);
        auto page = make_page();
        QCOMPARE(banner(page.get(), "alertBanner"), alert);
        QCOMPARE(banner(page.get(), "warnBanner"), warn);
    }

    // The yellow banner names the rule that made the accounts yellow: 抖音 set to 3 days,
    // the rest on the default 14.
    void stale_banner_names_each_platforms_own_rule() {
        // Four days lie between the two limits: past the 3 days given to douyin, well inside the
        // 14 of the others. The same time must therefore make one account yellow and leave the
        // other green.
        const QString four_days = QStringLiteral("2026-05-16 12:00:00");
        // Twenty days are over both limits, so the second case has yellow accounts under two
        // different rules and the banner has to name both.
        const QString twenty_days = QStringLiteral("2026-04-30 12:00:00");
        // A table walked in a loop and not a data function, so the name is kept for QVERIFY2 to
        // tell which case failed.
        const struct {
            const char* name;
            QList<Account> accounts;
            QString warn;
        } cases[] = {
            {"one platform",
             {{QStringLiteral("douyin"),
               QStringLiteral("d1"),
               {},
               {},
               {},
               QStringLiteral("green"),
               four_days},
              {QStringLiteral("kuaishou"),
               QStringLiteral("k1"),
               {},
               {},
               {},
               QStringLiteral("green"),
               four_days}},
             QStringLiteral("有 1 个账号凭据超过 3 天未验证，建议点击「检测」确认状态。")},
            {"two rules",
             {{QStringLiteral("douyin"),
               QStringLiteral("d1"),
               {},
               {},
               {},
               QStringLiteral("green"),
               four_days},
              {QStringLiteral("douyin"),
               QStringLiteral("d2"),
               {},
               {},
               {},
               QStringLiteral("green"),
               twenty_days},
              {QStringLiteral("kuaishou"),
               QStringLiteral("k1"),
               {},
               {},
               {},
               QStringLiteral("green"),
               twenty_days}},
             QStringLiteral("有 3 个账号凭据超过平台期限未验证（抖音 3 天、快手 14 天），"
                            "建议点击「检测」确认状态。")},
        };
        // Replaces the limit for the whole process. Platforms without a rule of their own get the
        // default constant, so the expected text follows the 14 days there.
        am::set_stale_days_source(
            [](const QString& platform) { return platform == QLatin1String("douyin") ? 3 : am::STALE_DAYS; });
        // Put back on every way out, a failed check included, because cleanup() does not do it and
        // later tests count on the default limit.
        const auto restore = qScopeGuard([] { am::set_stale_days_source({}); });
        clock::set_now_function([] { return QDateTime(QDate(2026, 5, 20), QTime(12, 0, 0)); });
        for (const auto& c : cases) {
            // A new World per case, so the accounts of the first case cannot add to the counts of
            // the second.
            World w(false);
            for (const Account& a : c.accounts)
                w.add(a);
            auto page = make_page();
            QVERIFY2(banner(page.get(), "warnBanner") == c.warn, c.name);
        }
    }

    // The lights a keystroke filters by are the page's own, taken once per roster read: a changed
    // stale limit or a clock a day on must still show on the next keystroke, not the old light.
    void a_keystroke_shows_lights_of_the_current_limit_and_time() {
        // One account checked ten days ago goes through three changes. With a limit of 14 it is
        // green; 7 makes it yellow; 14 again makes it green; five more days make its age 15, which
        // is yellow under the same limit. The stored row stays as it is throughout.
        int days = 14;
        // Captured by reference so that assigning to days changes the rule at once. The guard in
        // the next line removes the function before days goes out of scope.
        am::set_stale_days_source([&days](const QString&) { return days; });
        const auto restore = qScopeGuard([] { am::set_stale_days_source({}); });
        QDateTime now(QDate(2026, 5, 20), QTime(12, 0, 0));
        clock::set_now_function([&now] { return now; });
        World w(false);
        w.add({QStringLiteral("douyin"), QStringLiteral("ten_days"), {}, {}, {}, QStringLiteral("green"),
               QStringLiteral("2026-05-10 12:00:00")});
        auto page = make_page();
        QLineEdit* search = search_field(page.get());
        QCOMPARE(cell(page.get(), 0, 0), QStringLiteral("● 正常"));
        days = 7;
        // Each step changes the search text as well as the rule, and "ten" and "ten_" both match
        // the account. A light kept over from the last read would therefore show here. refresh()
        // reads at once instead of waiting for the pause after typing.
        search->setText(QStringLiteral("ten"));
        page->refresh();
        QCOMPARE(cell(page.get(), 0, 0), QStringLiteral("● 疑似异常"));
        days = 14;
        search->setText(QStringLiteral("ten_"));
        page->refresh();
        QCOMPARE(cell(page.get(), 0, 0), QStringLiteral("● 正常"));
        now = now.addDays(5);
        search->setText(QStringLiteral("ten"));
        page->refresh();
        QCOMPARE(cell(page.get(), 0, 0), QStringLiteral("● 疑似异常"));
        // The override refers to the local now, so it is removed before that variable ends.
        clock::set_now_function({});
    }

    // Every light offers the same buttons in the same places, and Enter runs the same first
    // action (a check) on every row: a red row never opens a browser from a stray Enter.
    void row_actions_sit_in_the_same_place_for_every_light() {
        World w;
        // A hanging check stays under way until it is cancelled, so is_checking can be asserted
        // without racing against the process.
        w.scenarios({{QStringLiteral("*/*/check"), QStringLiteral("hang")}});
        clock::set_now_function([] { return QDateTime(QDate(2026, 5, 20), QTime(12, 0, 0)); });
        // The yellow account is stored as green with a check 49 days old, and the red one has a
        // recent check, so the three lights have different causes. The ids are kept because the
        // row order differs from the order here.
        const QList<std::pair<QString, qint64>> rows = {
            {QStringLiteral("green"), w.add({QStringLiteral("douyin"),
                                             QStringLiteral("g1"),
                                             {},
                                             {},
                                             {},
                                             QStringLiteral("green"),
                                             QStringLiteral("2026-05-20 11:00:00")})},
            {QStringLiteral("yellow"), w.add({QStringLiteral("douyin"),
                                              QStringLiteral("y1"),
                                              {},
                                              {},
                                              {},
                                              QStringLiteral("green"),
                                              QStringLiteral("2026-04-01 11:00:00")})},
            {QStringLiteral("red"), w.add({QStringLiteral("douyin"),
                                           QStringLiteral("r1"),
                                           {},
                                           {},
                                           {},
                                           QStringLiteral("red"),
                                           QStringLiteral("2026-05-20 11:00:00")})},
        };
        auto page = make_page();
        QTableView* view = table(page.get());
        const QList<AccountsTableModel::Action> order = {
            AccountsTableModel::CheckAction, AccountsTableModel::EditAction, AccountsTableModel::DeleteAction,
            AccountsTableModel::ReloginAction};
        // Left edge and width of each button in a row; the top is left out because it differs from
        // row to row. A button that has no rectangle or sticks out of its cell adds the pair -1,
        // -1, which makes the list differ from a good one.
        auto geometry = [&](int row) {
            QList<std::pair<int, int>> spans;
            const QRect cell_rect = view->visualRect(view->model()->index(row, 7));
            for (auto action : order) {
                const QRect r = page->action_button_rect(row, action);
                spans.append({r.left(), r.width()});
                if (!r.isValid() || r.top() < cell_rect.top() || r.bottom() > cell_rect.bottom())
                    spans.append({-1, -1});
            }
            return spans;
        };
        // The first row is the reference. Its left edges must rise in the listed order, and this
        // also rejects a -1 marker in the reference itself, which would otherwise compare equal to
        // the same mistake in the other rows.
        const auto first = geometry(0);
        for (int i = 1; i < first.size(); ++i)
            QVERIFY(first[i].first > first[i - 1].first);
        for (const auto& [light, id] : rows) {
            // Looks the row up by account id. value(0) on an empty match gives an invalid index
            // with row -1, which the next check reports together with the light.
            const int row = view->model()
                                ->match(view->model()->index(0, 7), AccountsTableModel::AccountIdRole, id)
                                .value(0)
                                .row();
            QVERIFY2(row >= 0, qPrintable(light));
            QCOMPARE(action_labels(page.get(), row), (QStringList{"检测", "编辑", "删除", "重新登录"}));
            QCOMPARE(geometry(row), first);

            view->setFocus();
            // A cell in the nickname column is made current, not the actions cell: Enter has to
            // work from wherever the user is in the row.
            view->setCurrentIndex(view->model()->index(row, 2));
            QTest::keyClick(view, Qt::Key_Return);
            QVERIFY2(page->is_checking(id), qPrintable(light));
            QVERIFY2(!page->login_in_progress(), qPrintable(light));
            // While a check runs its own button is disabled, so the first enabled action is now 取消
            // and the same key ends the check. Waiting for that keeps the next row from starting
            // with a check still under way.
            QTest::keyClick(view, Qt::Key_Return); // 取消
            QTRY_VERIFY_WITH_TIMEOUT(!page->is_checking(id), PROCESS_TIMEOUT_MS);
        }
    }

    // While the engine uploads as an account its row says so and its 检测 and 重新登录 are
    // refused with a box; the next publish of another account shows its time; both notes go
    // when the queue is done with them.
    void publishing_rows_say_so_and_refuse_engine_work() {
        World w;
        // A slow upload of 1.5 seconds leaves time for the assertions made while the account is
        // publishing, and ends by itself so the last part can see the note go.
        w.scenarios({{QStringLiteral("douyin/busy/upload-video"), QStringLiteral("slow:1.5")}});
        clock::set_now_function([] { return QDateTime(QDate(2026, 5, 20), QTime(12, 0, 0)); });
        const qint64 busy = w.add({QStringLiteral("douyin"), QStringLiteral("busy")});
        const qint64 later = w.add({QStringLiteral("douyin"), QStringLiteral("later")});
        w.add({QStringLiteral("douyin"), QStringLiteral("idle")});
        // The task needs a media file on disk and a content row whose media_paths holds a JSON
        // array with that path.
        const QString video = w.base.file(QStringLiteral("src/clip.mp4"));
        w.touch(video);
        const qint64 content =
            Database::instance()
                .execute(QStringLiteral(
                             "INSERT INTO contents (type, title, media_paths) VALUES ('video', 'v', ?)"),
                         {QString::fromUtf8(QJsonDocument(QJsonArray{video}).toJson(QJsonDocument::Compact))})
                .lastrowid;
        // The scheduled time lies after the fixed clock, so this task stays queued during the test
        // and its account shows the time and not a running upload.
        const qint64 scheduled =
            Database::instance()
                .execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at, status) "
                                        "VALUES (?, 'scheduled', '2026-05-21 09:30', 'queued')"),
                         {content})
                .lastrowid;
        Database::instance().execute(
            QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
            {scheduled, later});

        // Declared before the page, which keeps a pointer to it: the page is destroyed first and
        // does not outlive the scheduler.
        PublishScheduler scheduler;
        auto page = make_page();
        page->set_scheduler(&scheduler);
        // Finds the row by name at each call, since the list may be read anew between two
        // comparisons.
        auto status_of = [&](const QString& name) { return cell(page.get(), row_of(page.get(), name), 0); };
        // The planned time already shows before the scheduler is started: it comes from the queued
        // task, not from work in progress.
        QCOMPARE(status_of(QStringLiteral("later")), QStringLiteral("● 正常 · 05-21 09:30 发布"));
        QCOMPARE(status_of(QStringLiteral("busy")), QStringLiteral("● 正常"));

        scheduler.start();
        // The comparisons right after this have no wait in them: enqueueing starts the upload
        // within the call and the page marks the row in the same turn.
        scheduler.enqueue_task(task_service::create_task(content, task_service::MODE_NOW, {busy}));
        QCOMPARE(scheduler.running_account(), busy);
        QCOMPARE(status_of(QStringLiteral("busy")), QStringLiteral("● 正常 · 发布中"));
        QCOMPARE(status_of(QStringLiteral("idle")), QStringLiteral("● 正常"));

        // The buttons stay where they are while the account publishes; a click is answered with a
        // box. Two clicks must give two boxes and start neither a check nor a login.
        click_action(page.get(), row_of(page.get(), QStringLiteral("busy")), AccountsTableModel::CheckAction);
        click_action(page.get(), row_of(page.get(), QStringLiteral("busy")),
                     AccountsTableModel::ReloginAction);
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        for (const auto& b : dialogs::shown_boxes())
            QCOMPARE(b.text, QStringLiteral("该账号正在发布，请稍后再试"));
        QVERIFY(!page->is_checking(busy));
        QVERIFY(!page->login_in_progress());

        // No refresh here: the page has to drop the note by itself when the upload ends.
        QTRY_COMPARE_WITH_TIMEOUT(status_of(QStringLiteral("busy")), QStringLiteral("● 正常"),
                                  PROCESS_TIMEOUT_MS);
        // Deleted by SQL, so nothing tells the page; the refresh in the next line makes it read
        // the queue again.
        Database::instance().execute(QStringLiteral("DELETE FROM publish_tasks WHERE id = ?"), {scheduled});
        page->refresh();
        QCOMPARE(status_of(QStringLiteral("later")), QStringLiteral("● 正常"));
        scheduler.stop();
    }

    // An item held by the pacing rules shows when the queue expects to start it.
    void a_paced_wait_shows_its_expected_time() {
        World w;
        // The real time, frozen by value. The offsets below are taken from the same instant, so
        // the expected start does not move while the test runs.
        const QDateTime now = QDateTime::currentDateTime();
        clock::set_now_function([now] { return now; });
        const qint64 id = w.add({QStringLiteral("douyin"), QStringLiteral("paced")});
        const QString video = w.base.file(QStringLiteral("src/clip.mp4"));
        w.touch(video);
        Database& db = Database::instance();
        const qint64 content =
            db.execute(
                  QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 'v', ?)"),
                  {QString::fromUtf8(QJsonDocument(QJsonArray{video}).toJson(QJsonDocument::Compact))})
                .lastrowid;
        // A finished task from the past gives the account a last publish for the pacing rule to
        // count from.
        const qint64 old =
            db.execute(QStringLiteral(
                           "INSERT INTO publish_tasks (content_id, mode, status) VALUES (?, 'now', 'done')"),
                       {content})
                .lastrowid;
        // Started 1800 seconds ago. With an interval of 40 minutes, 2400 seconds, 600 are left,
        // and that is the wait computed below.
        db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status, started_at, "
                                  "finished_at) VALUES (?, ?, 'success', ?, ?)"),
                   {old, id, now.addSecs(-1800).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                    now.addSecs(-1700).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))});
        AppConfig config;
        Settings settings(&config);
        // set() gives back something empty when the value was accepted, so this also proves that
        // 40 is allowed for the key.
        QVERIFY(settings.set(Settings::Key::PacingAccountIntervalMin, 40).isEmpty());
        PublishScheduler scheduler;
        scheduler.set_settings(&settings);
        auto page = make_page();
        page->set_scheduler(&scheduler);
        scheduler.start();
        const qint64 task = task_service::create_task(content, task_service::MODE_NOW, {id});
        scheduler.enqueue_task(task);
        // Enqueued but not running: the item is held back. If it had started, the row would show
        // the publishing note and the rest would prove nothing.
        QVERIFY(!scheduler.is_busy());

        // About ten minutes from now: the 40 minutes since the last start.
        const QDateTime expected = now.addSecs(600);
        const QString text = cell(page.get(), 0, 0);
        // The minute of the expected time and the one after it are both accepted, so rounding
        // seconds away or up makes no difference. The date is added when the start falls on
        // another day: at 23:55 the item is due at 00:05, shown with month and day.
        QVERIFY2(text == QStringLiteral("● 正常 · 约 %1 发布")
                             .arg(expected.toString(expected.date() == now.date()
                                                        ? QStringLiteral("HH:mm")
                                                        : QStringLiteral("MM-dd HH:mm"))) ||
                     text == QStringLiteral("● 正常 · 约 %1 发布")
                                 .arg(expected.addSecs(60).toString(expected.date() == now.date()
                                                                        ? QStringLiteral("HH:mm")
                                                                        : QStringLiteral("MM-dd HH:mm"))),
                 qPrintable(text));
        scheduler.stop();
    }

    // Checks nobody started on this page (the background ones) change its rows, lights and banners
    // while it is shown; the user's selection stays on its accounts and the table is not reset.
    void background_check_updates_rows_and_banners_in_place() {
        // Four accounts, of which two are due for a background check. With checks set to every
        // hour, the one checked two hours ago and the one checked 20 days ago are due; the two
        // checked just now are left alone, which is why exactly two results are awaited.
        World w;
        const QString now = clock::now_text();
        const QString hours_ago =
            clock::now().addSecs(-2 * 3600).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const QString weeks_ago = clock::now().addDays(-20).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        w.add({QStringLiteral("douyin"), QStringLiteral("red1"), {}, {}, {}, QStringLiteral("red"), now});
        w.add({QStringLiteral("douyin"),
               QStringLiteral("stale"),
               {},
               {},
               {},
               QStringLiteral("green"),
               weeks_ago});
        w.add({QStringLiteral("douyin"), QStringLiteral("fresh"), {}, {}, {}, QStringLiteral("green"), now});
        w.add({QStringLiteral("douyin"),
               QStringLiteral("expiring"),
               QStringLiteral("将失效"),
               {},
               {},
               QStringLiteral("green"),
               hours_ago});
        // Names one account only. The stale one has no entry and its check passes, which is how
        // the engine treats a command without a scenario.
        w.scenarios({{QStringLiteral("douyin/expiring/check"), QStringLiteral("invalid")}});
        auto page = make_page();
        QCOMPARE(column(page.get(), 3), (QStringList{"red1", "expiring", "fresh", "stale"}));
        QVERIFY(banner(page.get(), "alertBanner").startsWith(QStringLiteral("⚠ 有 1 个账号")));
        QVERIFY(banner(page.get(), "warnBanner").startsWith(QStringLiteral("有 1 个账号")));
        QTableView* view = table(page.get());
        view->selectRow(row_of(page.get(), QStringLiteral("fresh")));
        // Created after the page has filled its table, so the first read is not counted. A reset
        // would make the view lose selection and scroll position, and at the end the count must
        // still be zero.
        QSignalSpy resets(view->model(), &QAbstractItemModel::modelReset);

        AppConfig config;
        Settings settings(&config);
        QVERIFY(settings.set(Settings::Key::AutoCheckHours, 1).isEmpty());
        HealthChecks checks(&settings, nullptr);
        QSignalSpy checked(&checks, &HealthChecks::checked);
        // Runs a round of looking for due accounts now instead of waiting for a timer.
        checks.look();
        QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 2, PROCESS_TIMEOUT_MS);

        // The expired login joins the red ones at the top; the stale one passed and is green.
        QTRY_COMPARE(column(page.get(), 3), (QStringList{"expiring", "red1", "fresh", "stale"}));
        QCOMPARE(cell(page.get(), 0, 0), QStringLiteral("● 已失效"));
        QCOMPARE(cell(page.get(), 3, 0), QStringLiteral("● 正常"));
        QVERIFY2(banner(page.get(), "alertBanner").startsWith(QStringLiteral("⚠ 有 2 个账号登录已失效")),
                 qPrintable(banner(page.get(), "alertBanner")));
        QVERIFY(banner(page.get(), "alertBanner").contains(QStringLiteral("将失效")));
        // The only stale account passed its check and has a new time, so the yellow banner
        // disappears as a whole.
        QCOMPARE(banner(page.get(), "warnBanner"), QString());
        const QModelIndexList selected = view->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        // The selection is compared by account name, because rows above it changed places.
        QCOMPARE(cell(page.get(), selected.first().row(), 3), QStringLiteral("fresh"));
        QCOMPARE(resets.size(), 0);
    }

    // 2,000 accounts over four platforms, twelve groups and every light: each filter narrows to
    // exactly its accounts, the counts say how many there are, groups sort by their number.
    void filters_and_counts_over_2000_accounts() {
        // The spread comes from remainders, so the expected numbers can be counted while
        // inserting. Platform goes by i % 4, group by i % 12, red by 37, yellow by 11, retired by
        // i % 101 == 5, which hits 20 of the 2000.
        World w(false);
        const QStringList platforms = {"douyin", "kuaishou", "xiaohongshu", "tencent"};
        const QString old = clock::now().addDays(-20).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        QMap<QString, QList<int>> expected; // platform -> green, yellow, red
        QMap<QString, int> per_group;
        int retired = 0;
        auto& db = Database::instance();
        // One transaction around the inserts, so the database does not commit 2000 times.
        db.transaction([&] {
            for (int i = 0; i < 2000; ++i) {
                const QString platform = platforms[i % 4];
                // Red is tested first: 407 is a multiple of both 37 and 11 and counts as red.
                // Yellow is then stored as green with a check 20 days back.
                const QString light = i % 37 == 0 ? "red" : i % 11 == 0 ? "yellow" : "green";
                const QString group = QStringLiteral("第%1组").arg(i % 12 + 1);
                const bool out = i % 101 == 5;
                db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name, group_name, status, "
                                          "last_check_time, retired_at) VALUES (?, ?, ?, ?, ?, ?)"),
                           {platform, QStringLiteral("n%1").arg(i), group, light == "red" ? "red" : "green",
                            light == "yellow" ? old : clock::now_text(),
                            out ? clock::now_text() : QString()});
                // Retired accounts are inserted like the others but left out of the expected
                // counts, because the normal list, its filters and the group numbers do not
                // include them.
                if (out) {
                    ++retired;
                    continue;
                }
                // Makes sure of three zeroed places on a platform's first account and changes
                // nothing afterwards. The places stand for green, yellow and red.
                expected[platform].resize(3);
                expected[platform][light == "green" ? 0 : light == "yellow" ? 1 : 2]++;
                per_group[group]++;
            }
        });
        auto page = make_page();
        auto* platform = page->findChild<QComboBox*>(QStringLiteral("platformFilter"));
        auto* light = page->findChild<QComboBox*>(QStringLiteral("lightFilter"));
        auto* counts = page->findChild<QLabel*>(QStringLiteral("accountCounts"));
        auto* show_retired = page->findChild<QCheckBox*>(QStringLiteral("showRetired"));
        QVERIFY(platform && light && counts && show_retired);
        QCOMPARE(table(page.get())->model()->rowCount(), 2000 - retired);

        QComboBox* groups = group_filter(page.get());
        QStringList group_items;
        // Entry 0 stands for all groups and has no count, so the comparison starts at 1.
        for (int i = 1; i < groups->count(); ++i)
            group_items << groups->itemText(i);
        // Expected in number order. Sorted as plain text, 第10组 would come before 第2组.
        QStringList want_groups;
        for (int g = 1; g <= 12; ++g)
            want_groups
                << QStringLiteral("第%1组 (%2)").arg(g).arg(per_group.value(QStringLiteral("第%1组").arg(g)));
        QCOMPARE(group_items, want_groups);

        const QMap<QString, QString> shown = {
            {"green", "● 正常"}, {"yellow", "● 疑似异常"}, {"red", "● 已失效"}};
        for (const QString& p : platforms) {
            platform->setCurrentIndex(platform->findData(p));
            const QList<int>& c = expected[p];
            const QString label = platform_catalog::label(p);
            // The counts follow the chosen platform, while the retired number at the end is that
            // of the whole roster: the same value is expected for all four platforms.
            QCOMPARE(counts->text(), QStringLiteral("%1 %2 · 正常 %3 · 疑似 %4 · 失效 %5｜已停用 %6")
                                         .arg(label)
                                         .arg(c[0] + c[1] + c[2])
                                         .arg(c[0])
                                         .arg(c[1])
                                         .arg(c[2])
                                         .arg(retired));
            QCOMPARE(platform->currentText(), QStringLiteral("%1 (%2)").arg(label).arg(c[0] + c[1] + c[2]));
            const QStringList keys = {"green", "yellow", "red"};
            for (int k = 0; k < 3; ++k) {
                light->setCurrentIndex(light->findData(keys[k]));
                QCOMPARE(table(page.get())->model()->rowCount(), c[k]);
                // Row count and set together prove the filter exact: the right number of rows, and
                // nothing but this light among them.
                QCOMPARE(distinct(page.get(), 0), QSet<QString>{shown[keys[k]]});
                QCOMPARE(distinct(page.get(), 1), QSet<QString>{label});
            }
            // Back to all lights before the next platform is chosen, so its counts are read
            // without a light filter.
            light->setCurrentIndex(0);
        }
        platform->setCurrentIndex(0);
        // Filters combine: a group within a light.
        groups->setCurrentIndex(groups->findData(QStringLiteral("第2组")));
        light->setCurrentIndex(light->findData(QStringLiteral("red")));
        // Counts the expected rows by the insertion rules. Group 2 holds i = 1, 13, 25 and so on,
        // and of those the red ones that are not retired remain.
        int red_in_2 = 0;
        for (int i = 1; i < 2000; i += 12)
            red_in_2 += i % 37 == 0 && i % 101 != 5;
        QCOMPARE(table(page.get())->model()->rowCount(), red_in_2);

        light->setCurrentIndex(0);
        groups->setCurrentIndex(0);
        // The box switches the list over to the retired accounts and does not add them to the
        // others, hence exactly that number of rows.
        show_retired->setChecked(true);
        QCOMPARE(table(page.get())->model()->rowCount(), retired);
        QCOMPARE(distinct(page.get(), 0), QSet<QString>{QStringLiteral("○ 已停用")});
    }

    // Deleting an account with history offers to retire it; a retired account leaves the list
    // and the publish choices, and 启用 on its row brings it back.
    void an_account_with_history_is_retired_instead_and_restored() {
        // The finished publish item inserted below is the history that rules out deletion. The
        // second account has none and stays in the list, to show that only the first one is
        // affected.
        World w(false);
        const qint64 id =
            w.add({QStringLiteral("xiaohongshu"), QStringLiteral("x1"), QStringLiteral("小红一")});
        w.add({QStringLiteral("xiaohongshu"), QStringLiteral("x2")});
        const QString cookie = w.cookies(QStringLiteral("xiaohongshu_x1.json"));
        w.touch(cookie);
        auto& db = Database::instance();
        const qint64 content =
            db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 't')")).lastrowid;
        const qint64 task =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, status) VALUES (?, 'done')"),
                       {content})
                .lastrowid;
        db.execute(
            QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status) VALUES (?, ?, "
                           "'success')"),
            {task, id});
        auto page = make_page();

        // Declined: nothing changes.
        click_action(page.get(), row_of(page.get(), QStringLiteral("x1")), AccountsTableModel::DeleteAction);
        // No answer was queued for this question, which counts as a refusal.
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].title, QStringLiteral("无法删除，改为停用？"));
        QVERIFY(row_of(page.get(), QStringLiteral("x1")) >= 0);

        // Queues a yes for the next question. It has to stand before the click, because the
        // question is asked and answered within it.
        dialogs::push_answer(true);
        click_action(page.get(), row_of(page.get(), QStringLiteral("x1")), AccountsTableModel::DeleteAction);
        QCOMPARE(column(page.get(), 3), QStringList{"x2"});
        // Retiring keeps the row and the credential file, so the account can come back without a
        // new login. It only leaves the normal list and the publish choices.
        QVERIFY(am::get_account(id).has_value());
        QVERIFY(QFileInfo::exists(cookie));
        QCOMPARE(int(am::list_account_choices().size()), 1);

        auto* show_retired = page->findChild<QCheckBox*>(QStringLiteral("showRetired"));
        show_retired->setChecked(true);
        QCOMPARE(column(page.get(), 3), QStringList{"x1"});
        // For a retired account the first place holds 启用 instead of 检测, so the page has no
        // rectangle for a check here.
        QCOMPARE(action_labels(page.get(), 0), (QStringList{"启用", "编辑", "删除", "重新登录"}));
        QVERIFY(page->action_button_rect(0, AccountsTableModel::CheckAction).isNull());
        click_action(page.get(), 0, AccountsTableModel::RestoreAction);
        // Restoring takes the account out of the list being viewed, which is now empty. After
        // switching back it stands in its old place, below the newer x2.
        QCOMPARE(table(page.get())->model()->rowCount(), 0);
        show_retired->setChecked(false);
        QCOMPARE(column(page.get(), 3), (QStringList{"x2", "x1"}));
        QCOMPARE(int(am::list_account_choices().size()), 2);
    }

    // Several rows get one group (suggested from those in use) or one remark at once; editing
    // again undoes it.
    void bulk_edit_changes_every_selected_account() {
        // Accounts a and b are selected and c is not, though c shares a's group. Whatever happens
        // to the two, c has to keep its group and its remark.
        World w(false);
        const qint64 a = w.add({QStringLiteral("douyin"), QStringLiteral("a"), {}, QStringLiteral("第2组")});
        const qint64 b = w.add({QStringLiteral("douyin"), QStringLiteral("b"), {}, QStringLiteral("第10组")});
        const qint64 c = w.add({QStringLiteral("douyin"),
                                QStringLiteral("c"),
                                {},
                                QStringLiteral("第2组"),
                                QStringLiteral("留")});
        auto page = make_page();
        QTableView* view = table(page.get());
        // The range covers columns 0 to 7 because selectedRows() counts a row only when all its
        // columns are selected. Select without Clear adds to what is selected, so the same step
        // for b keeps a.
        view->selectionModel()->select(QItemSelection(view->model()->index(row_of(page.get(), "a"), 0),
                                                      view->model()->index(row_of(page.get(), "a"), 7)),
                                       QItemSelectionModel::Select);
        view->selectionModel()->select(QItemSelection(view->model()->index(row_of(page.get(), "b"), 0),
                                                      view->model()->index(row_of(page.get(), "b"), 7)),
                                       QItemSelectionModel::Select);
        auto* group_action = page->findChild<QAction*>(QStringLiteral("bulkGroup"));
        QVERIFY(group_action);
        QStringList suggested;
        // Starts with a text the dialog would not offer, so an empty field can be told apart from
        // a handler that was never called.
        QString offered = QStringLiteral("<none>");
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dialog = qobject_cast<BulkEditDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            offered = dialog->field()->text();
            if (auto* completer = dialog->field()->completer())
                suggested = qobject_cast<QStringListModel*>(completer->model())->stringList();
            // The spaces around the name are there to be trimmed: the stored group is compared
            // without them.
            dialog->field()->setText(QStringLiteral(" 新组 "));
            return int(QDialog::Accepted);
        });
        group_action->trigger();
        QCOMPARE(offered, QString()); // they differ
        // Groups in use are suggested once each and by number, so 第2组 stands before 第10组.
        QCOMPARE(suggested, (QStringList{"第2组", "第10组"}));
        for (qint64 id : {a, b})
            QCOMPARE(stored(id).value("group_name").toString(), QStringLiteral("新组"));
        QCOMPARE(stored(c).value("group_name").toString(), QStringLiteral("第2组"));
        QCOMPARE(cell(page.get(), row_of(page.get(), "a"), 4), QStringLiteral("新组"));
        QCOMPARE(view->selectionModel()->selectedRows().size(), 2); // still chosen: edit again to undo

        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dialog = qobject_cast<BulkEditDialog*>(d);
            offered = dialog->field()->text();
            dialog->field()->setText(QString());
            return int(QDialog::Accepted);
        });
        // The remark field starts empty because a and b both have no remark. Saving it empty must
        // not touch the remark of c, which is compared at the end.
        page->findChild<QAction*>(QStringLiteral("bulkRemark"))->trigger();
        QCOMPARE(offered, QString());
        // The handler is still the one that clears the field, so this second edit shows the shared
        // name and then removes the group from both accounts.
        group_action->trigger();
        QCOMPARE(offered, QStringLiteral("新组")); // shared now
        for (qint64 id : {a, b})
            QCOMPARE(stored(id).value("group_name").toString(), QString());
        QCOMPARE(stored(c).value("remark").toString(), QStringLiteral("留"));
    }

    // Random changes through the roster while the page is shown: what the page shows after
    // updating in place is exactly what a page reading everything anew shows. A change that
    // bypasses the notices (as a broken in-place update would miss one) is caught by the same
    // comparison.
    void updates_in_place_equal_a_full_read() {
        World w(false);
        // A fixed seed, so the sequence of choices is the same in each run and a failure can be
        // repeated.
        QRandomGenerator rng(4711);
        const QStringList platforms = {"douyin", "kuaishou", "xiaohongshu", "tencent"};
        // A time from 0 to 29 days back. With the limit at 14 days both fresh and stale accounts
        // turn up, and the yellow banner changes as well.
        auto when = [&] {
            return clock::now()
                .addDays(-qint64(rng.bounded(30)))
                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        };
        QList<qint64> ids;
        for (int i = 0; i < 60; ++i)
            ids << w.add({platforms[i % 4],
                          QStringLiteral("r%1").arg(i),
                          QStringLiteral("号%1").arg(i),
                          QStringLiteral("G%1").arg(i % 5),
                          {},
                          i % 9 == 0 ? "red" : "green",
                          when()});
        auto page = make_page();
        // Everything a user can read on the page as one list: seven text columns, the button
        // labels, both banners, the counts and all entries of the filters. Two pages are equal
        // when these lists are, and a difference points to the line.
        auto snapshot = [](AccountsPage* p) {
            QStringList out;
            for (int r = 0; r < table(p)->model()->rowCount(); ++r) {
                QStringList cells;
                for (int c = 0; c < 7; ++c)
                    cells << cell(p, r, c);
                cells << action_labels(p, r).join(QLatin1Char('/'));
                out << cells.join(QLatin1Char('|'));
            }
            out << banner(p, "alertBanner") << banner(p, "warnBanner")
                << p->findChild<QLabel*>(QStringLiteral("accountCounts"))->text();
            for (auto* combo : p->findChildren<QComboBox*>())
                for (int i = 0; i < combo->count(); ++i)
                    out << combo->itemText(i);
            return out;
        };
        // Numbers for accounts added later. They count upwards and are not used again, so a new
        // name cannot clash with one that was deleted or still exists.
        int next = 60;
        for (int round = 0; round < 25; ++round) {
            // Four changes before each comparison, so the page also has to cope with several
            // notices arriving together, even about the same account.
            for (int k = 0; k < 4; ++k) {
                // ids holds existing accounts only: deleted ones are taken out and added ones put
                // in. Case 4 reads the account without testing for it and depends on that.
                const qint64 id = ids[rng.bounded(ids.size())];
                switch (rng.bounded(7)) {
                case 0:
                    am::set_status(id, rng.bounded(2) ? am::STATUS_RED : am::STATUS_GREEN, when());
                    break;
                case 1:
                    am::note_login_proven(id, clock::now_text());
                    break;
                case 2:
                    am::update_account(id, QStringLiteral("改名%1").arg(rng.bounded(100)), std::nullopt,
                                       QStringLiteral("备注%1").arg(round));
                    break;
                case 3:
                    // The two ids may turn out to be the same, so a list with a duplicate is
                    // covered too.
                    am::update_accounts({id, ids[rng.bounded(ids.size())]},
                                        QStringLiteral("G%1").arg(rng.bounded(7)), std::nullopt);
                    break;
                case 4:
                    if (am::get_account(id)->value(QStringLiteral("retired_at")).toString().isEmpty())
                        am::retire_account(id);
                    else
                        am::restore_account(id);
                    break;
                case 5:
                    ids << am::add_account(platforms[rng.bounded(4)], QStringLiteral("new%1").arg(next++));
                    break;
                default:
                    am::delete_account(id);
                    ids.removeOne(id);
                    break;
                }
            }
            // Lets the event loop run once, so that what the page has put off until then is done
            // before it is read.
            QTest::qWait(1);
            // A second page has no earlier state and reads the roster as a whole, which makes it
            // the measure for the page updated piece by piece.
            auto fresh = make_page();
            QCOMPARE(snapshot(page.get()), snapshot(fresh.get()));
        }

        // The broken variant: a change the page was never told of.
        Database::instance().execute(QStringLiteral("UPDATE accounts SET nickname = '悄悄改' WHERE id = ?"),
                                     {ids.first()});
        // The same wait as in the rounds, so the difference found next is not just a matter of
        // time: the page was not told.
        QTest::qWait(1);
        auto fresh = make_page();
        // Shows that the comparison can fail. If it could not, the 25 equal rounds above would
        // prove nothing.
        QVERIFY(snapshot(page.get()) != snapshot(fresh.get()));
        // A refresh sees it: it bypassed the notices, not the database.
        page->refresh();
        QCOMPARE(snapshot(page.get()), snapshot(fresh.get()));
    }

    // Three accounts that share letters and groups, so each search or group choice leaves a
    // different set. Typing is followed by a wait, because the page pauses before reading, while a
    // group choice is compared at once.
    void search_and_group_filter_narrow_at_each_change() {
        World w(false);
        w.add({QStringLiteral("douyin"), QStringLiteral("alpha"), QStringLiteral("阿尔法"),
               QStringLiteral("G1")});
        w.add({QStringLiteral("douyin"), QStringLiteral("beta"), QStringLiteral("贝塔"), QStringLiteral("G2"),
               QStringLiteral("重点")});
        w.add({QStringLiteral("kuaishou"),
               QStringLiteral("gamma"),
               QStringLiteral("伽马"),
               QStringLiteral("G2"),
               {},
               QStringLiteral("red")});
        auto page = make_page();
        QLineEdit* search = search_field(page.get());
        QComboBox* groups = group_filter(page.get());
        // The entry for all groups plus G1 and G2, each with its number of accounts.
        QCOMPARE(groups->count(), 3);
        QCOMPARE(groups->itemText(0), QStringLiteral("全部分组"));
        QCOMPARE(groups->itemText(2), QStringLiteral("G2 (2)"));
        QVERIFY(!banner(page.get(), "alertBanner").isEmpty());

        // A key press without Shift, so a small m is typed, which occurs in gamma alone.
        QTest::keyClick(search, Qt::Key_M);
        QTRY_COMPARE(column(page.get(), 3), (QStringList{"gamma"}));
        QTest::keyClick(search, Qt::Key_Backspace);
        QTRY_COMPARE(column(page.get(), 3), (QStringList{"gamma", "beta", "alpha"}));
        QTest::keyClicks(search, QStringLiteral("al"));
        QTRY_COMPARE(column(page.get(), 3), (QStringList{"alpha"}));
        QCOMPARE(banner(page.get(), "alertBanner"), QString()); // the red one is filtered out
        search->clear();
        QTRY_COMPARE(column(page.get(), 3), (QStringList{"gamma", "beta", "alpha"}));
        // Typed as an input method would send it. The text stands in beta's remark, so the search
        // covers that column too.
        type_text(search, QStringLiteral("重点"));
        QTRY_COMPARE(column(page.get(), 3), (QStringList{"beta"}));
        search->clear();

        // A group choice reads at once, with whatever is in the search box.
        groups->setCurrentIndex(groups->findData(QStringLiteral("G2")));
        // No wait here, although the search field has just been cleared and its pause may still be
        // running: the choice reads straight away with the current text.
        QCOMPARE(column(page.get(), 3), (QStringList{"gamma", "beta"}));
        QTest::keyClick(search, Qt::Key_B);
        QTRY_COMPARE(column(page.get(), 3), (QStringList{"beta"}));
        QCOMPARE(groups->currentData().toString(), QStringLiteral("G2")); // rebuilt, selection kept
        search->clear();
        QTRY_COMPARE(column(page.get(), 3), (QStringList{"gamma", "beta"}));

        // Move everything out of G1 while it is selected: the filter falls back to all groups.
        groups->setCurrentIndex(groups->findData(QStringLiteral("G1")));
        QCOMPARE(column(page.get(), 3), (QStringList{"alpha"}));
        QTest::keyClick(search, Qt::Key_A);
        QTRY_COMPARE(column(page.get(), 3), (QStringList{"alpha"}));
        // Changes the group field alone; the others keep what the dialog filled in, so only the
        // group of the account moves.
        dialogs::set_dialog_handler([](QDialog* d) {
            type_into(d, QStringLiteral("分组"), QStringLiteral("G3"));
            press_ok(d);
            return d->result();
        });
        click_action(page.get(), 0, AccountsTableModel::EditAction);
        QCOMPARE(groups->currentText(), QStringLiteral("全部分组"));
        QCOMPARE(groups->count(), 3); // 全部分组, G2, G3
        // The search box still holds "a", which all three names contain, so the full list is right
        // here and not a sign of a forgotten filter.
        QCOMPARE(column(page.get(), 3), (QStringList{"gamma", "beta", "alpha"}));
        QCOMPARE(cell(page.get(), 2, 4), QStringLiteral("G3"));
    }

    // A model reset stands for one read of the roster, so the spy counts reads. Typing restarts
    // the pause with each key, and the read that follows must use the final text.
    void search_keystrokes_are_coalesced_and_end_on_the_last_one() {
        World w(false);
        for (const char* name : {"sun", "sunny", "sunny_day"})
            w.add({QStringLiteral("douyin"), QString::fromUtf8(name), {}, {}});
        auto page = make_page();
        QLineEdit* search = search_field(page.get());
        QSignalSpy reads(page->findChild<QTableView*>()->model(), &QAbstractItemModel::modelReset);
        QTest::keyClicks(search, QStringLiteral("sunny_d"));
        // Seven keys have been sent and none has caused a read yet.
        QCOMPARE(reads.count(), 0);
        QTRY_COMPARE(reads.count(), 1);
        QCOMPARE(column(page.get(), 3), (QStringList{"sunny_day"}));
        // Enter does not wait for the pause, and leaves nothing pending behind it.
        QTest::keyClick(search, Qt::Key_Backspace);
        // The second Backspace takes the text from "sunny_" to "sunny", which matches two
        // accounts; had Enter used an earlier text, the list would be shorter.
        QTest::keyClick(search, Qt::Key_Backspace);
        QTest::keyClick(search, Qt::Key_Return);
        QCOMPARE(reads.count(), 2);
        QCOMPARE(column(page.get(), 3), (QStringList{"sunny_day", "sunny"}));
        // Twice the pause, so a timer that Enter had left running would have fired by now and
        // raised the count.
        QTest::qWait(AccountsPage::SEARCH_DEBOUNCE_MS * 2);
        QCOMPARE(reads.count(), 2);
    }

    // Goes from the edit button through the dialog to the database. Clearing a field is a change
    // like any other and must be stored, and surrounding spaces are removed on the way.
    void edit_writes_trimmed_values_including_empty() {
        World w(false);
        const qint64 id = w.add({QStringLiteral("kuaishou"), QStringLiteral("k1"), QStringLiteral("快一"),
                                 QStringLiteral("老组"), QStringLiteral("旧备注")});
        auto page = make_page();
        QString identity;
        QStringList prefilled;
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* edit = qobject_cast<EditAccountDialog*>(d);
            if (!edit)
                return int(QDialog::Rejected);
            identity = d->findChild<QLabel*>(QStringLiteral("pageSubtitle"))->text();
            // Read before anything is typed, to see that the dialog starts from the stored values.
            prefilled = {field_text(d, QStringLiteral("昵称")), field_text(d, QStringLiteral("分组")),
                         field_text(d, QStringLiteral("备注"))};
            type_into(d, QStringLiteral("昵称"), QString());
            type_into(d, QStringLiteral("分组"), QStringLiteral("  新组 "));
            type_into(d, QStringLiteral("备注"), QStringLiteral(" 备注二"));
            press_ok(d);
            return d->result();
        });
        click_action(page.get(), 0, AccountsTableModel::EditAction);
        QCOMPARE(identity, QStringLiteral("快手 / k1"));
        QCOMPARE(prefilled, (QStringList{"快一", "老组", "旧备注"}));
        const Row row = stored(id);
        QCOMPARE(row.value("nickname").toString(), QString());
        QCOMPARE(row.value("group_name").toString(), QStringLiteral("新组"));
        QCOMPARE(row.value("remark").toString(), QStringLiteral("备注二"));
        QCOMPARE(cell(page.get(), 0, 2), QStringLiteral("k1")); // empty nickname shows the account name
        QCOMPARE(cell(page.get(), 0, 4), QStringLiteral("新组"));
    }

    // Collects what the dialog shows after each step in one list, compared once it has closed. The
    // handler answers Rejected at the end, so no account is added and no login starts.
    void add_dialog_suggests_and_keeps_bad_input_open() {
        World w(false);
        w.add({QStringLiteral("douyin"), QStringLiteral("tarn_douyin_01")});
        w.add({QStringLiteral("douyin"), QStringLiteral("shop01")});
        auto page = make_page();
        QStringList seen;
        dialogs::set_dialog_handler([&](QDialog* d) {
            d->show();
            // The suggestion continues the numbering of matching names: tarn_douyin_01 exists, so
            // 02 is offered, while shop01 does not follow the pattern and has no influence.
            seen << field_text(d, QStringLiteral("账号名"));
            type_into(d, QStringLiteral("账号名"), QStringLiteral("typed"));
            // Changing the platform replaces even a typed name with that platform's suggestion.
            // xiaohongshu has no accounts yet, so its numbering starts at 01.
            choose_platform(d, QStringLiteral("xiaohongshu"));
            seen << field_text(d, QStringLiteral("账号名"));
            choose_platform(d, QStringLiteral("douyin"));
            seen << field_text(d, QStringLiteral("账号名"));

            // A space in the middle is not an allowed character. The dialog stays open with the
            // text as typed, so the user can correct it.
            type_into(d, QStringLiteral("账号名"), QStringLiteral("bad name"));
            press_ok(d);
            seen << QString::number(d->isVisible()) << field_text(d, QStringLiteral("账号名"));
            // Outer spaces are dropped before the duplicate check; otherwise this name would be
            // refused for its characters and not because shop01 exists.
            type_into(d, QStringLiteral("账号名"), QStringLiteral(" shop01 "));
            press_ok(d);
            seen << QString::number(d->isVisible());
            return int(QDialog::Rejected);
        });
        QTest::mouseClick(add_button(page.get()), Qt::LeftButton);
        QCOMPARE(seen, (QStringList{"tarn_douyin_02", "tarn_xiaohongshu_01", "tarn_douyin_02", "1",
                                    "bad name", "1"}));
        QCOMPARE(box_text(QStringLiteral("账号名不合法")),
                 QStringLiteral("账号名只能包含字母/数字/下划线/中划线，长度 1-40"));
        QCOMPARE(
            box_text(QStringLiteral("账号已存在")),
            QStringLiteral("该平台已存在同名账号：shop01\n请换一个账号名（可点击平台重新生成建议名）。"));
        QVERIFY(!page->login_in_progress());
    }

    // Four ways a login can end. Success adds the account. A clear failure removes the credential
    // file. After a crash or an end without a clear result nobody knows whether the login took
    // hold, so no account is added but the file is kept. An empty expected start of the text
    // matches any text.
    void login_outcomes_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("box_kind");
        QTest::addColumn<QString>("box_title");
        QTest::addColumn<QString>("box_text_start");
        QTest::addColumn<bool>("added");
        QTest::addColumn<bool>("files_left");
        QTest::newRow("success") << "success"
                                 << "information"
                                 << "添加成功"
                                 << "账号「小店」已加入花名册，环境隔离文件已生成。" << true << true;
        QTest::newRow("failed cleans up") << "failed"
                                          << "warning"
                                          << "登录失败"
                                          << "" << false << false;
        QTest::newRow("crash only reports") << "crash"
                                            << "warning"
                                            << "结果待确认"
                                            << "登录进程异常终止\n"
                                            << false << true;
        QTest::newRow("no marker only reports") << "no_marker"
                                                << "warning"
                                                << "结果待确认"
                                                << "引擎返回码 0\n"
                                                << false << true;
    }
    // Goes through one add from the dialog to the final box. The argument list of the engine run,
    // the roster row, the files and the state of the add button are all compared, because a login
    // that leaves one of them behind would block or confuse the next one.
    void login_outcomes() {
        QFETCH(QString, scenario);
        QFETCH(QString, box_kind);
        QFETCH(QString, box_title);
        QFETCH(QString, box_text_start);
        QFETCH(bool, added);
        QFETCH(bool, files_left);
        World w;
        w.scenarios({{QStringLiteral("douyin/shop9/login"), scenario}});
        // A credential file left from an earlier attempt.
        const QString cookie = w.cookies(QStringLiteral("douyin_shop9.json"));
        // Put there before the login starts, so that its absence afterwards shows the page removed
        // it, and its presence shows the page left it alone.
        w.touch(cookie);
        auto page = make_page();
        answer_add_dialog(QStringLiteral("douyin"), QStringLiteral("shop9"), QStringLiteral("小店"),
                          QStringLiteral(" 主力号 "), QStringLiteral("备注"));
        QTest::mouseClick(add_button(page.get()), Qt::LeftButton);

        // The waiting dialog is there right after the click, without running the event loop. While
        // it is open the page counts as busy and takes no second add.
        LoginProgressDialog* dialog = wait_dialog(page.get());
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("正在等待登录 · 抖音 · 小店（shop9）"));
        QVERIFY(dialog->isModal());
        QVERIFY(page->login_in_progress());
        QVERIFY(!add_button(page.get())->isEnabled());

        QTRY_VERIFY_WITH_TIMEOUT(has_box(box_kind, box_title), PROCESS_TIMEOUT_MS);
        QVERIFY2(box_text(box_title).startsWith(box_text_start), qPrintable(box_text(box_title)));
        // Only one box in all: an outcome must not be reported twice.
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QVERIFY(!page->login_in_progress());
        QVERIFY(add_button(page.get())->isEnabled());
        QTRY_VERIFY(!wait_dialog(page.get()));

        const auto runs = w.runs();
        QCOMPARE(runs.size(), 1);
        // The exact command line. The browser is shown unless the configuration says otherwise,
        // hence --headed.
        QCOMPARE(runs[0].value("argv").toVariant().toStringList(),
                 (QStringList{"douyin", "login", "--account=shop9", "--headed"}));

        const auto account = am::find_by_name(QStringLiteral("douyin"), QStringLiteral("shop9"));
        QCOMPARE(account.has_value(), added);
        QCOMPARE(QFileInfo::exists(cookie), files_left);
        if (added) {
            QCOMPARE(account->value("status").toString(), QStringLiteral("green"));
            QCOMPARE(account->value("nickname").toString(), QStringLiteral("小店"));
            // Typed with spaces around it and stored without them.
            QCOMPARE(account->value("group_name").toString(), QStringLiteral("主力号"));
            QCOMPARE(row_of(page.get(), QStringLiteral("shop9")), 0);
            QCOMPARE(cell(page.get(), 0, 0), QStringLiteral("● 正常"));
        } else {
            QCOMPARE(table(page.get())->model()->rowCount(), 0);
        }
        // Whatever the outcome, no QR image outlives the login (the credentials may).
        QCOMPARE(w.qr_images(QStringLiteral("douyin"), QStringLiteral("shop9")), QStringList());
        // When the result is unclear, the flash line repeats the reason after its own prefix.
        // trimmed() takes off the newline that ends the reason in the box, since the line has
        // none.
        if (box_title == QStringLiteral("结果待确认"))
            QVERIFY(flash_line(page.get())
                        ->text()
                        .startsWith(QStringLiteral("登录结果待确认：") + box_text_start.trimmed()));
    }

    void login_dialog_shows_the_qr_image_and_its_renewal_data() {
        QTest::addColumn<bool>("headless");
        QTest::newRow("browser shown") << false;
        QTest::newRow("headless") << true;
    }
    // The engine saves a QR image, renews it once, then completes: the dialog names platform and
    // account, shows each image as it comes, and no image is left afterwards.
    void login_dialog_shows_the_qr_image_and_its_renewal() {
        QFETCH(bool, headless);
        World w;
        // Has to be written before the login begins, because the setting decides the last argument
        // of the engine command compared at the end.
        if (headless)
            w.base.write_config(R"({"login_headless": true})");
        w.scenarios({{QStringLiteral("douyin/shop9/login"), QStringLiteral("smsqr_qr:0.8")}});
        auto page = make_page();
        answer_add_dialog(QStringLiteral("douyin"), QStringLiteral("shop9"), QStringLiteral("小店"));
        QTest::mouseClick(add_button(page.get()), Qt::LeftButton);
        // The dialog is deleted when the login ends, which can happen during one of the waits
        // below. A QPointer turns null then, and the waits test it first.
        const QPointer<LoginProgressDialog> dialog = wait_dialog(page.get());
        QVERIFY(dialog);
        QCOMPARE(dialog->identity_label()->text(), QStringLiteral("抖音 · 账号「小店（shop9）」"));
        QCOMPARE(dialog->qr_label()->text(), QStringLiteral("正在等待引擎生成二维码…"));

        QTRY_VERIFY_WITH_TIMEOUT(dialog && !dialog->qr_image().isEmpty(), PROCESS_TIMEOUT_MS);
        const QString first = dialog->qr_image();
        // The image has to lie in the credentials folder. The file name x is a placeholder: only
        // the folder part of the path is compared.
        QCOMPARE(QFileInfo(first).absolutePath(), QFileInfo(w.cookies(QStringLiteral("x"))).absolutePath());
        QVERIFY2(QFileInfo(first).fileName().startsWith(QStringLiteral("douyin_shop9_login_qrcode_")),
                 qPrintable(first));
        const QImage first_image = dialog->qr_label()->pixmap().toImage();
        // The picture is scaled to leave 8 pixels of the label's side free, whatever size the
        // engine's file has.
        QCOMPARE(first_image.size(),
                 QSize(LoginProgressDialog::QR_SIZE - 8, LoginProgressDialog::QR_SIZE - 8));

        // A renewed code comes as a file with another name, so a changed path is the sign to wait
        // for. The pixels are compared as well, to see that the label really shows the new one.
        QTRY_VERIFY_WITH_TIMEOUT(dialog && !dialog->qr_image().isEmpty() && dialog->qr_image() != first,
                                 PROCESS_TIMEOUT_MS);
        const QString second = dialog->qr_image();
        const QImage second_image = dialog->qr_label()->pixmap().toImage();
        QCOMPARE(second_image.size(), first_image.size());
        QVERIFY(second_image != first_image);

        QTRY_VERIFY_WITH_TIMEOUT(has_box(QStringLiteral("information"), QStringLiteral("添加成功")),
                                 PROCESS_TIMEOUT_MS);
        QTRY_VERIFY(!dialog);
        // Both images must be gone, the replaced one as well as the last.
        QVERIFY(!QFileInfo::exists(first));
        QVERIFY(!QFileInfo::exists(second));
        QCOMPARE(w.qr_images(QStringLiteral("douyin"), QStringLiteral("shop9")), QStringList());
        QCOMPARE(w.runs().value(0).value("argv").toVariant().toStringList().last(),
                 headless ? QStringLiteral("--headless") : QStringLiteral("--headed"));
    }

    // 重新登录所选 over three red accounts logs them in one after another in one window, each
    // result in the roster as it comes; the failing one stays red and the queue goes on.
    void relogin_queue_runs_the_selected_accounts_in_turn() {
        // The three scenarios put a failure between two successes, so the third login proves that
        // the queue goes on after one.
        World w;
        w.scenarios({{QStringLiteral("douyin/q1/login"), QStringLiteral("smsqr_qr:0.4")},
                     {QStringLiteral("douyin/q2/login"), QStringLiteral("failed")},
                     {QStringLiteral("douyin/q3/login"), QStringLiteral("success")}});
        // Accounts are added in reverse and their ids put in front, so ids[0] belongs to q1, the
        // first row on the page and the first in the queue.
        QList<qint64> ids;
        for (const char* name : {"q3", "q2", "q1"}) // newest first on the page: q1, q2, q3
            ids.prepend(
                w.add({QStringLiteral("douyin"), QLatin1String(name), {}, {}, {}, QStringLiteral("red")}));
        auto page = make_page();
        QTableView* view = table(page.get());
        view->selectAll();
        auto* button = page->findChild<QPushButton*>(QStringLiteral("reloginSelectedBtn"));
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        const QPointer<ReloginQueueDialog> queue = page->relogin_queue();
        QVERIFY(queue && queue->isVisible());
        QCOMPARE(queue->progress_text(), QStringLiteral("1/3"));
        // Without a nickname the account name stands alone; with one it would follow in brackets.
        QCOMPARE(queue->current_text(), QStringLiteral("抖音 · 账号「q1」"));
        // Each step as it shows, and the roster while the second login runs.
        QStringList steps{queue->progress_text()};
        QString first_while_second;
        // Looks at the dialog every 2 ms while the waits below run the event loop, and notes each
        // new progress text. A wait for a single step could miss one that passes quickly.
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (!queue || queue->progress_text() == steps.last())
                return;
            // At the change to 2/3 the status of q1 is read from the database. Green at that
            // moment shows that the first result was stored when it came, and not at the end of
            // the queue.
            steps << queue->progress_text();
            if (steps.last() == QStringLiteral("2/3"))
                first_while_second = stored(ids[0]).value("status").toString();
        });
        watch.start(2);
        QTRY_VERIFY_WITH_TIMEOUT(queue->qr_image().contains(QStringLiteral("douyin_q1_login_qrcode_")),
                                 PROCESS_TIMEOUT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(queue->finished_all(), PROCESS_TIMEOUT_MS);
        QCOMPARE(queue->results().size(), 3);
        QVERIFY(queue->results()[0].startsWith(QStringLiteral("✓ 抖音 · q1")));
        QVERIFY2(queue->results()[1].startsWith(QStringLiteral("✗ 抖音 · q2 登录失败：")),
                 qPrintable(queue->results()[1]));
        QVERIFY(queue->results()[2].startsWith(QStringLiteral("✓ 抖音 · q3")));
        QCOMPARE(queue->progress_text(), QStringLiteral("已结束：成功 2，失败 1，跳过 0"));
        QCOMPARE(steps, (QStringList{"1/3", "2/3", "3/3", "已结束：成功 2，失败 1，跳过 0"}));
        QCOMPARE(first_while_second, QStringLiteral("green"));
        QCOMPARE(stored(ids[1]).value("status").toString(), QStringLiteral("red"));
        QCOMPARE(stored(ids[2]).value("status").toString(), QStringLiteral("green"));
        QStringList order;
        // The run log confirms the order from the engine's side, independent of what the window
        // says.
        for (const QJsonObject& run : w.runs())
            order << run.value("account").toString();
        QCOMPARE(order, (QStringList{"q1", "q2", "q3"}));
        // One window said it all: no box per account.
        QVERIFY(dialogs::shown_boxes().isEmpty());
        QCOMPARE(flash_line(page.get())->text(),
                 QStringLiteral("批量重新登录结束：成功 2 个，失败 1 个，跳过 0 个"));
        QCOMPARE(cell(page.get(), row_of(page.get(), QStringLiteral("q2")), 0), QStringLiteral("● 已失效"));
        queue->accept();
        // Closing the finished window also deletes it, which the QPointer shows.
        QTRY_VERIFY(!queue);
    }

    // 跳过 ends the login under way and goes to the next; 停止 ends it and starts nothing more.
    void relogin_queue_skips_and_stops() {
        World w;
        // A login that hangs ends neither well nor badly by itself, so each step on is caused by a
        // button.
        w.scenarios({{QStringLiteral("*/*/login"), QStringLiteral("hang")}});
        for (const char* name : {"s3", "s2", "s1"})
            w.add({QStringLiteral("kuaishou"), QLatin1String(name), {}, {}, {}, QStringLiteral("red")});
        auto page = make_page();
        table(page.get())->selectAll();
        QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("reloginSelectedBtn")),
                          Qt::LeftButton);
        const QPointer<ReloginQueueDialog> queue = page->relogin_queue();
        QVERIFY(queue);
        // Waits until the engine has logged its run, so that the click ends a login that is really
        // under way and the run counts below are fixed.
        QTRY_COMPARE_WITH_TIMEOUT(w.runs().size(), 1, PROCESS_TIMEOUT_MS);
        QTest::mouseClick(queue->findChild<QPushButton*>(QStringLiteral("reloginSkip")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(queue->progress_text(), QStringLiteral("2/3"), PROCESS_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(w.runs().size(), 2, PROCESS_TIMEOUT_MS);
        QTest::mouseClick(queue->findChild<QPushButton*>(QStringLiteral("reloginStop")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(queue->finished_all(), PROCESS_TIMEOUT_MS);
        QCOMPARE(queue->results(), (QStringList{"— 快手 · s1 已跳过", "— 快手 · s2 已停止"}));
        // The number of skipped accounts takes in the one skipped, the one stopped and s3, which
        // had not begun; s3 gets no result line of its own.
        QCOMPARE(queue->progress_text(), QStringLiteral("已结束：成功 0，失败 0，跳过 3"));
        // Gives a wrongly started third login time to appear in the log before the count is
        // compared.
        QTest::qWait(200);
        QCOMPARE(w.runs().size(), 2); // s3 never started
        QVERIFY(!page->login_in_progress());
        for (const auto& line : page->current_accounts())
            QCOMPARE(line.status, QStringLiteral("red"));
    }

    // Cancelling must leave nothing behind: no process, no QR image, no account, no box, and a
    // page ready for the next add. The one trace is a short message that hides itself.
    void cancelled_login_kills_engine_and_cleans_up() {
        World w;
        w.scenarios({{QStringLiteral("*/*/login"), QStringLiteral("hang")}});
        // Shortened so that the wait for the message to disappear is quick; cleanup() restores the
        // normal delay.
        ui::FlashLabel::set_hide_delay_ms(300);
        auto page = make_page();
        answer_add_dialog(QStringLiteral("kuaishou"), QStringLiteral("k9"));
        QTest::mouseClick(add_button(page.get()), Qt::LeftButton);
        LoginProgressDialog* dialog = wait_dialog(page.get());
        QVERIFY(dialog);
        // Takes the last label of the dialog for the seconds counter; the comparison in the next
        // line makes sure it is the right one.
        auto* elapsed = dialog->findChildren<QLabel*>().last();
        QCOMPARE(elapsed->text(), QStringLiteral("已等待 0 秒"));

        // The engine is up once it has logged its run and drawn its QR image.
        QTRY_COMPARE_WITH_TIMEOUT(w.qr_images(QStringLiteral("kuaishou"), QStringLiteral("k9")).size(), 1,
                                  PROCESS_TIMEOUT_MS);
        // The counter goes on while the user waits; on a busy machine the engine may have needed
        // several seconds to come up, so any count past zero will do.
        const QRegularExpression waited(QStringLiteral("\\A已等待 ([1-9]\\d*) 秒\\z"));
        QTRY_VERIFY_WITH_TIMEOUT(waited.match(elapsed->text()).hasMatch(), 3000);

        // A second add while waiting is refused (the button is disabled, the page checks as well).
        QVERIFY(!add_button(page.get())->isEnabled());

        // The first button found in the dialog; its text is compared before the click.
        auto* cancel = dialog->findChild<QPushButton*>();
        QCOMPARE(cancel->text(), QStringLiteral("取消登录"));
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(flash_line(page.get())->text(),
                                  QStringLiteral("已取消登录，已清理临时文件"), PROCESS_TIMEOUT_MS);
        QVERIFY(flash_line(page.get())->isVisible());
        QVERIFY(!page->login_in_progress());
        QVERIFY(add_button(page.get())->isEnabled());
        QVERIFY(w.qr_images(QStringLiteral("kuaishou"), QStringLiteral("k9")).isEmpty());
        QVERIFY(!am::find_by_name(QStringLiteral("kuaishou"), QStringLiteral("k9")));
        QVERIFY(dialogs::shown_boxes().isEmpty());
        // The engine wrote its process id into the run log. An empty log gives 0, which the next
        // check rejects before the id is used.
        const qint64 pid = w.runs().value(0).value("pid").toInteger();
        QVERIFY(pid > 0);
        // Tested without a wait: by the time the page says the login was cancelled, the process
        // must already have ended.
        QVERIFY(!test::process_alive(pid));
        QTRY_VERIFY(!flash_line(page.get())->isVisible());
    }

    // A check has three kinds of result. Valid and invalid set the light and the check time. A
    // crash or an unexpected return code says nothing about the account, so light and time stay,
    // and the message gives the reason.
    void check_outcomes_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("time_changes");
        QTest::addColumn<QString>("flash");
        QTest::newRow("valid restores green") << "success"
                                              << "red"
                                              << "green" << true << "检测通过：acc_b，状态灯已恢复绿色";
        QTest::newRow("invalid turns red") << "invalid"
                                           << "green"
                                           << "red" << true << "检测失效：acc_b 已标红置顶，请重新登录";
        QTest::newRow("crash leaves the light")
            << "crash"
            << "green"
            << "green" << false << "检测未定：acc_b 状态未知（检测进程异常终止），未变更状态灯";
        QTest::newRow("other exit code leaves the light")
            << "exit2"
            << "red"
            << "red" << false << "检测未定：acc_b 状态未知（无法确认账号状态（返回码 2）），未变更状态灯";
    }
    // The second account is newer and green, so acc_b starts below it when green. A failed check
    // must then lift it to the first row, which shows that the list is sorted again and not just
    // recoloured.
    void check_outcomes() {
        QFETCH(QString, scenario);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(bool, time_changes);
        QFETCH(QString, flash);
        World w;
        w.scenarios({{QStringLiteral("*/acc_b/check"), scenario}});
        const QString old_time = QStringLiteral("2026-01-02 03:04:05");
        const qint64 b = w.add({QStringLiteral("douyin"),
                                QStringLiteral("acc_b"),
                                QStringLiteral("乙号"),
                                {},
                                {},
                                before,
                                old_time});
        w.add({QStringLiteral("douyin"), QStringLiteral("acc_c"), QStringLiteral("丙号")});
        auto page = make_page();
        const int row = row_of(page.get(), QStringLiteral("acc_b"));
        click_action(page.get(), row, AccountsTableModel::CheckAction);
        QCOMPARE(flash_line(page.get())->text(),
                 QStringLiteral("正在检测：乙号（检测窗口打开期间请勿操作平台登录）"));

        QTRY_COMPARE_WITH_TIMEOUT(flash_line(page.get())->text(), flash, PROCESS_TIMEOUT_MS);
        QVERIFY(!page->is_checking(b));
        const Row row_after = stored(b);
        QCOMPARE(row_after.value("status").toString(), after);
        // Compares two truth values: whether the time differs from the old one, and whether it
        // should.
        QCOMPARE(row_after.value("last_check_time").toString() != old_time, time_changes);
        const QString shown =
            after == QLatin1String("red") ? QStringLiteral("● 已失效") : QStringLiteral("● 正常");
        if (after == QLatin1String("red")) {
            QCOMPARE(row_of(page.get(), QStringLiteral("acc_b")), 0);
            QVERIFY(banner(page.get(), "alertBanner").contains(QStringLiteral("乙号")));
        }
        if (!time_changes && after == QLatin1String("green")) {
            // The old check time still makes it stale on screen.
            QCOMPARE(cell(page.get(), row_of(page.get(), QStringLiteral("acc_b")), 0),
                     QStringLiteral("● 疑似异常"));
        } else {
            QCOMPARE(cell(page.get(), row_of(page.get(), QStringLiteral("acc_b")), 0), shown);
        }
        const QStringList labels = action_labels(page.get(), row_of(page.get(), QStringLiteral("acc_b")));
        // The finished check has to give the row its normal buttons back, whatever the result was.
        QVERIFY(labels.contains(QStringLiteral("检测")) && !labels.contains(QStringLiteral("检测中…")));
    }

    // One check hangs while another starts and ends, to show that running checks are kept per
    // account. The engine log at the end proves that the clicks on disabled buttons started
    // nothing.
    void running_check_disables_its_row_only() {
        World w;
        w.scenarios({{QStringLiteral("*/slowpoke/check"), QStringLiteral("hang")}});
        const qint64 slow =
            w.add({QStringLiteral("douyin"), QStringLiteral("slowpoke"), QStringLiteral("慢号")});
        const qint64 quick = w.add({QStringLiteral("tencent"),
                                    QStringLiteral("quick"),
                                    QStringLiteral("快号"),
                                    {},
                                    {},
                                    QStringLiteral("red")});
        auto page = make_page();
        click_action(page.get(), row_of(page.get(), QStringLiteral("slowpoke")),
                     AccountsTableModel::CheckAction);
        QVERIFY(page->is_checking(slow));
        int row = row_of(page.get(), QStringLiteral("slowpoke"));
        QCOMPARE(action_labels(page.get(), row), (QStringList{"检测中…", "取消", "编辑", "删除"}));
        // Stands place by place beside the labels above: while a check runs, 取消 is the one button
        // that can be used.
        QCOMPARE(
            table(page.get())->model()->index(row, 7).data(AccountsTableModel::ActionsEnabledRole).toList(),
            (QVariantList{false, true, false, false}));

        // Clicking the disabled buttons does nothing: no second run, no question, no dialog.
        click_action(page.get(), row, AccountsTableModel::CheckAction);
        // The disabled buttons still have rectangles, or click_action would fail; the clicks
        // arrive and must be ignored.
        click_action(page.get(), row, AccountsTableModel::DeleteAction);
        click_action(page.get(), row, AccountsTableModel::EditAction);
        QVERIFY(dialogs::shown_boxes().isEmpty());

        // Another account checks meanwhile and finishes on its own.
        click_action(page.get(), row_of(page.get(), QStringLiteral("quick")),
                     AccountsTableModel::CheckAction);
        QVERIFY(page->is_checking(quick));
        QTRY_COMPARE_WITH_TIMEOUT(stored(quick).value("status").toString(), QStringLiteral("green"),
                                  PROCESS_TIMEOUT_MS);
        // The result is stored before the row is free again, so this needs a wait of its own.
        QTRY_VERIFY(!page->is_checking(quick));
        QVERIFY(page->is_checking(slow));
        row = row_of(page.get(), QStringLiteral("slowpoke"));
        QCOMPARE(action_labels(page.get(), row), (QStringList{"检测中…", "取消", "编辑", "删除"}));

        QTRY_COMPARE_WITH_TIMEOUT(w.runs().size(), 2, PROCESS_TIMEOUT_MS);
        QStringList checked;
        for (const QJsonObject& run : w.runs())
            checked << run.value("account").toString();
        // Sorted because two processes run side by side and may write their log lines in either
        // order.
        checked.sort();
        QCOMPARE(checked, (QStringList{"quick", "slowpoke"}));
        // Closing the page ends the hanging check without touching the page's handlers.
        page.reset();
        QCOMPARE(stored(slow).value("status").toString(), QStringLiteral("green"));
    }

    // Three faults, each met by a login and by a check, which makes six rows. The two ways in
    // share the title for a fault but name their own command in the text, except where the engine
    // is missing altogether.
    void engine_problems_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("login");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text_start");
        for (const bool login : {true, false}) {
            const char* what = login ? "login" : "check";
            QTest::addRow("%s: engine missing", what) << "missing" << login << "warning"
                                                      << "引擎不可用"
                                                      << "引擎缺失：";
            QTest::addRow("%s: no interpreter", what) << "no_python" << login << "warning"
                                                      << "功能暂不可用"
                                                      << (login ? "无法构建登录命令，请重新安装完整分发包。"
                                                                : "无法构建检测命令，请重新安装完整分发包。");
            QTest::addRow("%s: interpreter does not start", what)
                << "bad_python" << login << "critical"
                << "启动失败" << (login ? "引擎进程启动失败" : "检测进程启动失败，请重试。");
        }
    }
    // In each case the user gets exactly one box and the page is back to normal: nothing counts as
    // running, the buttons are as before, the light is unchanged and the engine log is empty.
    void engine_problems() {
        QFETCH(QString, setup);
        QFETCH(bool, login);
        QFETCH(QString, kind);
        QFETCH(QString, title);
        QFETCH(QString, text_start);
        // Without an installed engine the missing case needs no further preparation.
        World w(setup != QLatin1String("missing"));
        const QByteArray path = qgetenv("PATH");
        // The environment belongs to the whole process, so PATH is restored even when a check
        // fails on the way.
        auto restore_path = qScopeGuard([&] { qputenv("PATH", path); });
        if (setup == QLatin1String("no_python")) {
            // Both places must go: the engine's own interpreter and those that could be found
            // through PATH. With one of them left, a command could still be built.
            QFile::remove(test::venv_python(w.engine_root));
            qputenv("PATH", "/nonexistent");
        }
        if (setup == QLatin1String("bad_python"))
            QVERIFY(test::make_unstartable_python(w.engine_root));
        const qint64 id = w.add({QStringLiteral("douyin"), QStringLiteral("acc1")});
        auto page = make_page();
        if (login) {
            answer_add_dialog(QStringLiteral("douyin"), QStringLiteral("newone"));
            QTest::mouseClick(add_button(page.get()), Qt::LeftButton);
        } else {
            click_action(page.get(), 0, AccountsTableModel::CheckAction);
        }
        QTest::qWait(50); // let a late start-failure notification arrive
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].kind, kind);
        QCOMPARE(dialogs::shown_boxes()[0].title, title);
        QVERIFY2(dialogs::shown_boxes()[0].text.startsWith(text_start),
                 qPrintable(dialogs::shown_boxes()[0].text));
        QVERIFY(!page->login_in_progress());
        QVERIFY(!page->is_checking(id));
        QVERIFY(add_button(page.get())->isEnabled());
        QVERIFY(!wait_dialog(page.get()));
        QCOMPARE(action_labels(page.get(), 0), (QStringList{"检测", "编辑", "删除", "重新登录"}));
        QCOMPARE(stored(id).value("status").toString(), QStringLiteral("green"));
        QVERIFY(w.runs().isEmpty());
    }

    // The same question answered with no and with yes. The account has no publish history, so it
    // is offered for deletion and not for retiring.
    void deletion_data() {
        QTest::addColumn<QString>("answer");
        QTest::addRow("declined") << "no";
        QTest::addRow("deleted") << "yes";
    }
    // Four things stand or fall together with the answer: the row on the page, the row in the
    // database, the credential file and the QR image. After a no all of them must still be there.
    void deletion() {
        QFETCH(QString, answer);
        World w;
        const qint64 id =
            w.add({QStringLiteral("xiaohongshu"), QStringLiteral("x1"), QStringLiteral("小红一")});
        w.add({QStringLiteral("xiaohongshu"), QStringLiteral("x2")});
        const QString cookie = w.cookies(QStringLiteral("xiaohongshu_x1.json"));
        // Named like an image the engine leaves behind, so that the deletion has one to clean up.
        const QString qr = w.cookies(QStringLiteral("xiaohongshu_x1_login_qrcode_7.png"));
        w.touch(cookie);
        w.touch(qr);
        auto page = make_page();
        // Queued before the click, because the question is answered while the click is being
        // handled.
        dialogs::push_answer(answer != QLatin1String("no"));
        click_action(page.get(), row_of(page.get(), QStringLiteral("x1")), AccountsTableModel::DeleteAction);

        QCOMPARE(dialogs::shown_boxes().value(0).kind, QStringLiteral("question"));
        QCOMPARE(
            box_text(QStringLiteral("删除账号")),
            QStringLiteral(
                "确定删除「小红书 / 小红一」吗？\n\n将同时清理该账号的登录环境（凭据文件与二维码临时图），"
                "此操作不可恢复。"));
        const bool gone = answer == QLatin1String("yes");
        QCOMPARE(row_of(page.get(), QStringLiteral("x1")) < 0, gone);
        QCOMPARE(am::get_account(id).has_value(), !gone);
        QCOMPARE(QFileInfo::exists(cookie), !gone);
        QCOMPARE(QFileInfo::exists(qr), !gone);
        if (gone)
            QCOMPARE(flash_line(page.get())->text(), QStringLiteral("已删除账号「小红一」并清理其登录环境"));
        else
            QVERIFY(!flash_line(page.get())->isVisible());
        // Deleting reports through the flash line, so the question stays the one box.
        QCOMPARE(dialogs::shown_boxes().size(), 1);
    }
    // Logging in again either turns the light green with a new check time or leaves the account as
    // it was. Unlike a failed first login, a failure here keeps the credential file.
    void relogin_keeps_the_account_or_changes_nothing_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("recovered");
        QTest::addColumn<QString>("box_title");
        QTest::newRow("success turns green") << "success" << true << "重新登录成功";
        QTest::newRow("failure changes nothing") << "failed" << false << "登录失败";
    }
    // Starts from a red account with nickname, group and remark filled in. These and the id must
    // come through unchanged, and the table must keep its single row, because the login belongs to
    // the existing account and not to a new one.
    void relogin_keeps_the_account_or_changes_nothing() {
        QFETCH(QString, scenario);
        QFETCH(bool, recovered);
        QFETCH(QString, box_title);
        World w;
        w.scenarios({{QStringLiteral("*/dead/login"), scenario}});
        const QString old_time = QStringLiteral("2026-01-02 03:04:05");
        const qint64 id =
            w.add({QStringLiteral("xiaohongshu"), QStringLiteral("dead"), QStringLiteral("旧号"),
                   QStringLiteral("主力号"), QStringLiteral("备注一"), QStringLiteral("red"), old_time});
        const QString cookie = w.cookies(QStringLiteral("xiaohongshu_dead.json"));
        w.touch(cookie);
        auto page = make_page();
        const int row = row_of(page.get(), QStringLiteral("dead"));
        click_action(page.get(), row, AccountsTableModel::ReloginAction);
        QVERIFY(wait_dialog(page.get()));
        QVERIFY(page->login_in_progress());
        QTRY_VERIFY_WITH_TIMEOUT(!page->login_in_progress(), PROCESS_TIMEOUT_MS);
        QVERIFY(!wait_dialog(page.get()));

        const auto runs = w.runs();
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs[0].value("argv").toVariant().toStringList(),
                 (QStringList{"xiaohongshu", "login", "--account=dead", "--headed"}));
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes()[0].title, box_title);
        const Row after = stored(id);
        QCOMPARE(after.value("id").toLongLong(), id);
        QCOMPARE(after.value("nickname").toString(), QStringLiteral("旧号"));
        QCOMPARE(after.value("group_name").toString(), QStringLiteral("主力号"));
        QCOMPARE(after.value("remark").toString(), QStringLiteral("备注一"));
        QCOMPARE(after.value("status").toString(),
                 recovered ? QStringLiteral("green") : QStringLiteral("red"));
        // The time moves only with a login that worked; a failed one tells nothing new about the
        // stored credentials.
        QCOMPARE(after.value("last_check_time").toString() != old_time, recovered);
        QVERIFY(QFileInfo::exists(cookie)); // a failed attempt never takes the old credentials away
        QCOMPARE(table(page.get())->model()->rowCount(), 1);
        QCOMPARE(cell(page.get(), 0, 0), recovered ? QStringLiteral("● 正常") : QStringLiteral("● 已失效"));
        QCOMPARE(banner(page.get(), "alertBanner").isEmpty(), recovered);
    }

    // Messages and banners appear in space that is always reserved: the table never moves.
    void messages_never_move_the_rows() {
        World w(false);
        const qint64 a = w.add({QStringLiteral("douyin"), QStringLiteral("a1"), QStringLiteral("甲")});
        w.add({QStringLiteral("douyin"), QStringLiteral("a2"), QStringLiteral("乙")});
        auto page = make_page();
        QTableView* view = table(page.get());
        // Position within the page and size of the area that holds the rows. If a message pushed
        // the table down or took height from it, one of the two would change.
        auto geometry = [&] {
            return QRect(view->viewport()->mapTo(page.get(), QPoint(0, 0)), view->viewport()->size());
        };
        const QRect before = geometry();
        QVERIFY(banner(page.get(), "alertBanner").isEmpty());

        // 280 characters, far wider than the page, so the line must neither wrap nor grow.
        flash_line(page.get())->flash(QStringLiteral("一条很长的提示").repeated(40));
        QVERIFY(flash_line(page.get())->isVisible());
        QCOMPARE(geometry(), before);

        // One account turns red and the other gets a very old check time, so both banners are on
        // screen together, which takes the most space.
        am::set_status(a, am::STATUS_RED);
        Database::instance().execute(
            QStringLiteral("UPDATE accounts SET last_check_time = ? WHERE account_name = ?"),
            {QStringLiteral("2020-01-01 00:00:00"), QStringLiteral("a2")});
        page->refresh();
        QVERIFY(!banner(page.get(), "alertBanner").isEmpty());
        QVERIFY(!banner(page.get(), "warnBanner").isEmpty());
        QCOMPARE(geometry(), before);

        flash_line(page.get())->hide();
        // Makes all accounts green and fresh again, to see that the space stays reserved after the
        // banners have gone.
        Database::instance().execute(
            QStringLiteral("UPDATE accounts SET status = 'green', last_check_time = ?"), {clock::now_text()});
        page->refresh();
        QVERIFY(banner(page.get(), "alertBanner").isEmpty());
        QCOMPARE(geometry(), before);
    }

    void narrow_window_keeps_the_actions_in_view_data() {
        QTest::addColumn<int>("page_width");
        QTest::addColumn<bool>("all_long");
        // What the page gets beside the navigation in a 900×620 and a 1080×720 window; every
        // text long, or only the nickname (the short columns then cannot give it their share).
        QTest::newRow("smallest window") << 700 << true;
        QTest::newRow("default window") << 880 << true;
        QTest::newRow("smallest window, long nickname") << 700 << false;
        QTest::newRow("default window, long nickname") << 880 << false;
    }
    // Long texts elide; the action buttons keep their full width in view.
    void narrow_window_keeps_the_actions_in_view() {
        QFETCH(int, page_width);
        QFETCH(bool, all_long);
        World w(false);
        w.add({QStringLiteral("douyin"),
               all_long ? QStringLiteral("long_name_").repeated(4) : QStringLiteral("dy"),
               QStringLiteral("非常长的昵称").repeated(12),
               all_long ? QStringLiteral("分组").repeated(20) : QString(),
               all_long ? QStringLiteral("备注").repeated(30) : QString(), QStringLiteral("red")});
        for (int i = 0; i < 30; ++i) // enough rows for a vertical scroll bar
            w.add({QStringLiteral("xiaohongshu"), QStringLiteral("f%1").arg(i)});
        auto page = make_page();
        QTableView* view = table(page.get());
        QHeaderView* header = view->horizontalHeader();
        // A header that keeps every section at 43 px at least (as the style does under X11 with
        // the CJK fonts) must not push the actions out either.
        header->setMinimumSectionSize(43);
        page->resize(page_width, 560);
        // Lets the new size pass through the layout before the column widths are read.
        QTest::qWait(20);
        QCOMPARE(page->width(), page_width);
        // The right edge of the actions column has to lie within the visible width. On failure the
        // message lists the eight column widths and the limit, to show which column took the room.
        QVERIFY2(header->sectionViewportPosition(7) + header->sectionSize(7) <= view->viewport()->width(),
                 qPrintable(QStringLiteral("%1 %2 %3 %4 %5 %6 %7 + %8 > %9")
                                .arg(header->sectionSize(0))
                                .arg(header->sectionSize(1))
                                .arg(header->sectionSize(2))
                                .arg(header->sectionSize(3))
                                .arg(header->sectionSize(4))
                                .arg(header->sectionSize(5))
                                .arg(header->sectionSize(6))
                                .arg(header->sectionSize(7))
                                .arg(view->viewport()->width())));
        const QStringList labels = action_labels(page.get(), 0);
        const QRect last = page->action_button_rect(0, AccountsTableModel::DeleteAction);
        QVERIFY(last.right() <= view->viewport()->width());
        QCOMPARE(labels.size(), 4);
        // The nickname column shrank rather than pushing the buttons out.
        QVERIFY(header->sectionSize(2) < view->fontMetrics().horizontalAdvance(cell(page.get(), 0, 2)));
        // What the narrow column cuts off can still be read in full in the tooltip.
        QCOMPARE(cell(page.get(), 0, 2, Qt::ToolTipRole), QStringLiteral("非常长的昵称").repeated(12));
    }

    // In the smallest window, names that share a long start stay apart: they are cut in the
    // middle, so what is painted for each differs.
    void narrow_names_keep_their_ends() {
        // Three names that differ in their last digit alone. Cut at the end, all three would look
        // the same.
        World w(false);
        for (int i = 1; i <= 3; ++i)
            w.add({QStringLiteral("tencent"), QStringLiteral("sph_brand_channel_news%1").arg(i),
                   QStringLiteral("视频号品牌新闻频道账号news%1").arg(i)});
        auto page = make_page();
        page->resize(700, 560);
        QTest::qWait(20);
        QTableView* view = table(page.get());
        for (int col : {2, 3}) {
            // Makes sure the text really is too wide for the column. If it fitted, nothing would
            // be cut and the comparison would pass without proving anything.
            QVERIFY(view->horizontalHeader()->sectionSize(col) <
                    view->fontMetrics().horizontalAdvance(cell(page.get(), 0, col)));
            QList<QImage> painted;
            for (int row = 0; row < 3; ++row) {
                const QRect rect = view->visualRect(view->model()->index(row, col));
                // Each cell is painted into an image of its own, so what the user would see can be
                // compared instead of the model's text, which differs anyway.
                QImage image(rect.size(), QImage::Format_ARGB32);
                image.fill(Qt::white);
                QPainter painter(&image);
                // Filled in from the view, with its font and its way of cutting text, because the
                // delegate is called here without the view that would normally prepare the option.
                QStyleOptionViewItem option;
                option.initFrom(view->viewport());
                // The cell's rectangle moved to the corner of the image; at its place in the table
                // it would be painted outside.
                option.rect = QRect(QPoint(0, 0), rect.size());
                option.font = view->font();
                option.fontMetrics = view->fontMetrics();
                option.textElideMode = view->textElideMode();
                // A focus frame around one of the cells would make its image differ for a reason
                // that has nothing to do with the text.
                option.state &= ~QStyle::State_HasFocus;
                view->itemDelegate()->paint(&painter, option, view->model()->index(row, col));
                painter.end();
                painted << image;
            }
            QVERIFY(painted[0] != painted[1] && painted[1] != painted[2] && painted[0] != painted[2]);
        }
    }

    // The search field and the group filter take their full widths where the window allows and
    // give way in the smallest one.
    void filter_widths_follow_the_window_data() {
        QTest::addColumn<int>("page_width");
        QTest::addColumn<bool>("full");
        QTest::newRow("default window") << 1080 << true;
        QTest::newRow("smallest window") << 700 << false;
    }
    // With room enough both fields have exactly their nominal widths. In the narrow window neither
    // may exceed its own, and the search field has to keep at least 120 pixels to remain usable.
    void filter_widths_follow_the_window() {
        QFETCH(int, page_width);
        QFETCH(bool, full);
        World w(false);
        w.add({QStringLiteral("douyin"),
               QStringLiteral("a"),
               {},
               QStringLiteral("很长很长的分组名称第十二组")});
        auto page = make_page();
        page->resize(page_width, 560);
        QTest::qWait(20);
        QCOMPARE(page->width(), page_width);
        const int search = search_field(page.get())->width(), group = group_filter(page.get())->width();
        if (full) {
            QCOMPARE(search, AccountsPage::SEARCH_WIDTH);
            QCOMPARE(group, AccountsPage::GROUP_WIDTH);
        } else {
            QVERIFY2(search >= 120 && search <= AccountsPage::SEARCH_WIDTH,
                     qPrintable(QString::number(search)));
            QVERIFY(group <= AccountsPage::GROUP_WIDTH);
        }
    }

    // Three ways to the same row actions: the menu key, the right mouse button and Enter. The
    // hanging check keeps the row in its running state while its menu is read.
    void keyboard_and_menu_reach_the_row_actions() {
        World w;
        w.scenarios({{QStringLiteral("*/*/check"), QStringLiteral("hang")}});
        const qint64 green = w.add({QStringLiteral("douyin"), QStringLiteral("g1"), QStringLiteral("绿号")});
        auto page = make_page();
        QTableView* view = table(page.get());
        view->setFocus();
        view->setCurrentIndex(view->model()->index(0, 2));

        // The open row menu's entries; "(off)" marks a disabled one.
        auto offered = [&] {
            QStringList texts;
            // There may be no menu open, and the list is then empty.
            if (QMenu* menu = page->actions()->menu())
                for (QAction* a : menu->actions())
                    texts << a->text() + (a->isEnabled() ? QString() : QStringLiteral("(off)"));
            return texts;
        };
        // Triggers the entry with this exact text and closes the menu, as a choice by hand would.
        // Without a matching entry nothing is triggered, and the comparison after the call shows
        // it.
        auto choose = [&](const QString& text) {
            QMenu* menu = page->actions()->menu();
            QVERIFY(menu);
            for (QAction* a : menu->actions())
                if (a->text() == text)
                    a->trigger();
            menu->close();
        };
        // A keyboard context menu event goes to the view itself, which then has to work from the
        // current row, whereas the right click below goes to the viewport with a position.
        auto menu_key = [&] {
            QContextMenuEvent by_key(QContextMenuEvent::Keyboard, QPoint(1, 1),
                                     view->mapToGlobal(QPoint(1, 1)));
            QApplication::sendEvent(view, &by_key);
        };
        QStringList edited;
        // Notes for which account the edit dialog was opened and cancels it, so the account stays
        // unchanged.
        dialogs::set_dialog_handler([&](QDialog* d) {
            if (qobject_cast<EditAccountDialog*>(d))
                edited << d->findChild<QLabel*>(QStringLiteral("pageSubtitle"))->text();
            return int(QDialog::Rejected);
        });

        // The menu key offers the row's actions; choosing 编辑 opens the edit dialog.
        menu_key();
        QCOMPARE(offered(), (QStringList{"检测", "编辑", "删除", "重新登录"}));
        choose(QStringLiteral("编辑"));
        QCOMPARE(edited, QStringList{"抖音 / g1"});

        // A refresh while the menu is open puts a newer account on the first row: the choice
        // still acts on the account it was offered for.
        menu_key();
        // Added by SQL, so the refresh in the next line is needed to bring it onto the page, where
        // it pushes g1 to row 1 under the open menu.
        w.add({QStringLiteral("kuaishou"), QStringLiteral("newer")});
        page->refresh();
        QCOMPARE(row_of(page.get(), QStringLiteral("g1")), 1);
        choose(QStringLiteral("编辑"));
        QCOMPARE(edited, (QStringList{"抖音 / g1", "抖音 / g1"}));

        // Enter runs the first action: the check starts; the menu of a checking row offers 取消.
        view->setCurrentIndex(view->model()->index(1, 2));
        QTest::keyClick(view, Qt::Key_Return);
        QVERIFY(page->is_checking(green));
        const QRect cell_rect = view->visualRect(view->model()->index(1, 3));
        QContextMenuEvent right_click(QContextMenuEvent::Mouse, cell_rect.center(),
                                      view->viewport()->mapToGlobal(cell_rect.center()));
        QApplication::sendEvent(view->viewport(), &right_click);
        // Unlike on the buttons, the entry keeps its plain text 检测 while a check runs, and is
        // greyed out instead.
        QCOMPARE(offered(), (QStringList{"检测(off)", "取消", "编辑(off)", "删除(off)"}));
        // Enter skips the disabled 检测 and runs 取消.
        QTest::keyClick(view, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!page->is_checking(green), PROCESS_TIMEOUT_MS);
        // A cancelled check is no result, so the light is left alone, and the message says so.
        QCOMPARE(flash_line(page.get())->text(), QStringLiteral("已取消检测：g1，未变更状态灯"));
    }

    // Names, nicknames, platforms and insertion order are arranged so that the default order,
    // ascending and descending names give three different lists. A selection that stuck to a row
    // number would end up on another account.
    void sorting_by_header_keeps_the_selection() {
        World w(false);
        w.add({QStringLiteral("kuaishou"), QStringLiteral("bravo"), QStringLiteral("B")});
        w.add({QStringLiteral("douyin"),
               QStringLiteral("charlie"),
               QStringLiteral("C"),
               {},
               {},
               QStringLiteral("red")});
        w.add({QStringLiteral("tencent"), QStringLiteral("alpha"), QStringLiteral("A")});
        auto page = make_page();
        QTableView* view = table(page.get());
        QHeaderView* header = view->horizontalHeader();
        // Clicks 10 pixels into a section at half height, well away from its left border, where
        // the pointer would resize the column.
        auto click_header = [&](int section) {
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(header->sectionViewportPosition(section) + 10, header->height() / 2));
        };
        QCOMPARE(column(page.get(), 3), (QStringList{"charlie", "alpha", "bravo"}));
        view->selectRow(2); // bravo
        click_header(3);
        QCOMPARE(column(page.get(), 3), (QStringList{"alpha", "bravo", "charlie"}));
        // bravo moved from row 2 to row 1 and is still the selected account.
        QCOMPARE(view->selectionModel()->selectedRows().value(0).row(), 1);
        click_header(3);
        QCOMPARE(column(page.get(), 3), (QStringList{"charlie", "bravo", "alpha"}));
        // The order holds across a refresh; row actions act on the account shown in the row.
        page->refresh();
        QCOMPARE(column(page.get(), 3), (QStringList{"charlie", "bravo", "alpha"}));
        QString edited;
        dialogs::set_dialog_handler([&](QDialog* d) {
            edited = d->findChild<QLabel*>(QStringLiteral("pageSubtitle"))->text();
            return int(QDialog::Rejected);
        });
        // Row 2 shows alpha after the descending sort. An index from before sorting would open the
        // dialog for another account.
        click_action(page.get(), 2, AccountsTableModel::EditAction);
        QCOMPARE(edited, QStringLiteral("视频号 / alpha"));
        click_header(7); // the actions column does not sort
        // Clicking that header drops the chosen sorting, so the default order is back: red first,
        // then newest first.
        QCOMPARE(column(page.get(), 3), (QStringList{"charlie", "alpha", "bravo"}));
    }

    // The hanging check would not end by itself, so the limit of one second from the configuration
    // has to end it. The outcome is unknown and not a failure: the light stays as it was and the
    // reason names the limit.
    void check_times_out_as_unknown() {
        World w;
        // Written before the check starts, because the limit applies to that run.
        w.base.write_config(R"({"account_check_timeout_sec": 1})");
        w.scenarios({{QStringLiteral("*/stuck/check"), QStringLiteral("hang")}});
        const qint64 id = w.add({QStringLiteral("douyin"),
                                 QStringLiteral("stuck"),
                                 QStringLiteral("卡住"),
                                 {},
                                 {},
                                 QStringLiteral("red")});
        auto page = make_page();
        click_action(page.get(), 0, AccountsTableModel::CheckAction);
        QVERIFY(page->is_checking(id));
        QTRY_COMPARE_WITH_TIMEOUT(
            flash_line(page.get())->text(),
            QStringLiteral(
                "检测未定：stuck 状态未知（检测超时：超过 1 秒未结束，已结束检测进程），未变更状态灯"),
            PROCESS_TIMEOUT_MS);
        QVERIFY(!page->is_checking(id));
        QCOMPARE(stored(id).value("status").toString(), QStringLiteral("red"));
#ifdef Q_OS_UNIX
        const qint64 pid = w.runs().value(0).value("pid").toInteger();
        QVERIFY(pid > 0);
        // Signal 0 sends nothing and only asks whether the process exists; -1 with ESRCH means
        // there is no such process. The wait allows for the moment the system needs to remove it.
        QTRY_VERIFY(::kill(pid_t(pid), 0) == -1 && errno == ESRCH);
#endif
    }

    // Over 50 accounts 检测全部 asks first, naming how many and how long; No starts nothing.
    // Retired accounts are never among them.
    void checking_many_accounts_asks_first() {
        World w;
        auto& db = Database::instance();
        db.transaction([&] {
            for (int i = 0; i < 53; ++i)
                w.add({QStringLiteral("douyin"), QStringLiteral("n%1").arg(i)});
        });
        // Ids start at 1 in the new database, so this retires two of the 53 and leaves 51, one
        // more than the number that is checked without asking. Counting the retired ones would
        // show up in the number the box names.
        db.execute(QStringLiteral("UPDATE accounts SET retired_at = '2026-01-01 00:00:00' WHERE id <= 2"));
        auto page = make_page();
        QPushButton* all = nullptr;
        // Found by its text, since that is how a user knows the button.
        for (auto* b : page->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("检测全部"))
                all = b;
        QTest::mouseClick(all, Qt::LeftButton);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        // The time follows what checks took so far in this process; the count and the parallelism
        // are fixed.
        const QString text = dialogs::shown_boxes()[0].text;
        // Compares the start and the end of the text and leaves out the estimate between them,
        // which depends on how long earlier checks took.
        QVERIFY2(text.startsWith(QStringLiteral("将检测 51 个账号（每次同时 2 个），预计约需 ")) &&
                     text.endsWith(QStringLiteral("。\n\n检测期间可随时点「停止检测」。确定开始吗？")),
                 qPrintable(text));
        // No answer was queued, which counts as no, so neither a batch nor a process may have
        // started.
        QVERIFY(!page->controller()->batch_running());
        QVERIFY(w.runs().isEmpty());
        // Fifty or fewer go at once.
        page->show_only({3, 4}, QStringLiteral("所选"));
        QTest::mouseClick(all, Qt::LeftButton);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QVERIFY(page->controller()->batch_running());
        // Ends the batch and waits for it, so no check is still under way when the page is
        // destroyed.
        page->controller()->cancel_batch();
        QTRY_VERIFY_WITH_TIMEOUT(!page->controller()->batch_running(), PROCESS_TIMEOUT_MS);
    }

    // Four accounts end in two passes, one failure and one unknown result, so each number of the
    // final message has something to count. The second half repeats the work for a selection.
    void batch_check_runs_each_account_once_a_few_at_a_time() {
        World w;
        // The passing checks take 0.4 seconds so that they overlap long enough for the timer below
        // to see how many run at once.
        w.scenarios({{QStringLiteral("*/ok1/check"), QStringLiteral("slow:0.4")},
                     {QStringLiteral("*/ok2/check"), QStringLiteral("slow:0.4")},
                     {QStringLiteral("*/bad/check"), QStringLiteral("invalid")},
                     {QStringLiteral("*/odd/check"), QStringLiteral("exit2")}});
        for (const char* name : {"ok1", "ok2", "bad", "odd"})
            w.add({QStringLiteral("douyin"), QLatin1String(name), {}, {}, {}, QStringLiteral("red")});
        auto page = make_page();
        QPushButton* all = nullptr;
        for (auto* b : page->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("检测全部"))
                all = b;
        QVERIFY(all);
        int most = 0;
        QTimer watch;
        // Counts the running checks every 5 ms and keeps the highest number seen. is_checking
        // gives a bool, which adds 0 or 1.
        connect(&watch, &QTimer::timeout, this, [&] {
            int running = 0;
            for (const auto& line : page->current_accounts())
                running += page->is_checking(line.id);
            most = qMax(most, running);
        });
        watch.start(5);
        QStringList problems;
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* summary = qobject_cast<CheckSummaryDialog*>(d);
            if (!summary)
                return int(QDialog::Rejected);
            // The summary opens while the batch is ending, so its list is copied here and compared
            // after the wait.
            problems = summary->problems();
            return int(QDialog::Accepted); // only those on the page
        });
        QTest::mouseClick(all, Qt::LeftButton);
        // The button turns into the stop button at once, with 0 of 4 done.
        QVERIFY(all->text().startsWith(QStringLiteral("停止检测（0/4）")));
        QTRY_COMPARE_WITH_TIMEOUT(
            flash_line(page.get())->text(),
            QStringLiteral("批量检测完成：共 4 个账号，正常 2 个，失效 1 个，未定 1 个"), PROCESS_TIMEOUT_MS);
        QCOMPARE(all->text(), QStringLiteral("检测全部"));
        // At least one shows that the timer saw the batch at work; the upper limit is the
        // controller's own constant.
        QVERIFY(most >= 1 && most <= LoginController::BATCH_PARALLEL);
        QStringList checked;
        for (const QJsonObject& run : w.runs())
            checked << run.value("account").toString();
        checked.sort();
        QCOMPARE(checked, (QStringList{"bad", "odd", "ok1", "ok2"}));
        // The summary names who did not pass, and the page narrows to them until asked back.
        problems.sort();
        QCOMPARE(problems.size(), 2);
        QVERIFY2(problems[0].startsWith(QStringLiteral("【失效】  抖音 · bad")), qPrintable(problems[0]));
        QVERIFY2(problems[1].startsWith(QStringLiteral("【未定】  抖音 · odd：")), qPrintable(problems[1]));
        // Accepting the summary leaves only the accounts that did not pass. Both are red, one from
        // its check and one because an unknown result kept its old light, and the newer one stands
        // first.
        QCOMPARE(column(page.get(), 3), (QStringList{"odd", "bad"}));
        auto* only = page->findChild<QPushButton*>(QStringLiteral("onlyChosenBtn"));
        QVERIFY(only->isVisible());
        QTest::mouseClick(only, Qt::LeftButton);
        QCOMPARE(table(page.get())->model()->rowCount(), 4);
        QVERIFY(!only->isVisible());
        // Takes the handler away before the second batch, so its summary does not narrow the page
        // again.
        dialogs::set_dialog_handler({});

        // 检测所选 checks only the selected rows.
        QTableView* view = table(page.get());
        view->selectionModel()->clearSelection();
        for (const QString& name : {QStringLiteral("ok1"), QStringLiteral("bad")})
            view->selectionModel()->select(view->model()->index(row_of(page.get(), name), 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QPushButton* selected = nullptr;
        for (auto* b : page->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("检测所选"))
                selected = b;
        QVERIFY(selected && selected->isEnabled());
        QTest::mouseClick(selected, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(
            flash_line(page.get())->text(),
            QStringLiteral("批量检测完成：共 2 个账号，正常 1 个，失效 1 个，未定 0 个"), PROCESS_TIMEOUT_MS);
        // Four runs from the first batch and two from this one; more would mean that accounts
        // outside the selection were checked.
        QCOMPARE(w.runs().size(), 6);
        QStringList second;
        // The log only grows, so what follows the first four entries belongs to the second batch.
        for (const QJsonObject& run : w.runs().mid(4))
            second << run.value("account").toString();
        second.sort();
        QCOMPARE(second, (QStringList{"bad", "ok1"}));
    }
};

// Provides main() with a QApplication, which widgets need. The moc file is included below because
// the test class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(AccountsPageTest)
#include "test_ui_accounts_page.moc"
