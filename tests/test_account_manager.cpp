/*
 * Runs the account functions against a real database and real files, with a clock the tests
 * control. Each test starts from its own temporary base, adds accounts through the public
 * functions, and then compares stored rows, returned ids, error texts or files on disk. Slots
 * ending in _data supply the tables for the slot of the same name, and init and cleanup run around
 * every table row, so no row sees another's accounts. The database singleton and the clock
 * function are shared state, which is why both are set up again each time.
 */
#include "accounts/account_manager.h"
#include "core/clock.h"
#include "engine/publish_adapter.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace tarn;
namespace am = tarn::account_manager;

namespace {

// Hour, minute and second all have one digit, so missing zero padding would show: the stored form
// is "2026-05-15 09:05:07" and the time-of-day name suffix is "090507".
const QDateTime FIXED_NOW(QDate(2026, 5, 15), QTime(9, 5, 7));

// Keeps the order of the rows, so comparing the result checks sorting as well as membership.
QList<qint64> ids_of(const Rows& rows) {
    QList<qint64> ids;
    for (const Row& r : rows)
        ids << r.value(QStringLiteral("id")).toLongLong();
    return ids;
}

// Runs f and turns the AccountError it throws into its text. When nothing is thrown the marker
// text comes back, so a missing refusal fails as a readable mismatch in QCOMPARE. Exceptions of
// other types pass through and fail the test.
template <class F> QString account_error_of(F&& f) {
    try {
        f();
    } catch (const AccountError& e) {
        return e.message();
    }
    return QStringLiteral("<no AccountError>");
}

// Creates the parent folders first, because the credential folder does not exist in a new base.
// QVERIFY expands to a plain return, so this helper has to return void; a failed open leaves only
// the helper, with the test already marked as failed.
void touch(const QString& path, const QByteArray& data = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// An item of a task that refers to the account, so the account cannot be deleted.
void reference_account(qint64 account_id) {
    auto& db = Database::instance();
    // The three inserts must run in this order: the task needs the id of the content, and the item
    // needs the id of the task.
    const qint64 content =
        db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 't')")).lastrowid;
    const qint64 task =
        db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (?)"), {content}).lastrowid;
    db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
               {task, account_id});
}

} // namespace

// The private slots are run by QtTest in the order they are declared. Every test builds what it
// needs itself, so tests can be added, removed or run alone.
class AccountManagerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempBase> _base;

private slots:
    // Runs before each test and each table row. The ten rows of list_filters, for example, each
    // add the same three accounts, which would be refused as duplicates if the base were kept.
    void init() {
        _base = std::make_unique<test::TempBase>();
        clock::set_now_function([] { return FIXED_NOW; });
    }
    // Drops the clock function before the base goes. One test replaces it with a June date, so
    // nothing may rely on it still being FIXED_NOW at this point.
    void cleanup() {
        clock::set_now_function({});
        _base.reset();
    }

    // The accounts are added as a1 to a4, and a2 and a4 are set to red. The expected order is a4,
    // a2 (red, newest first) and then a3, a1 (the rest, newest first).
    void list_puts_stored_red_first_then_newest() {
        QList<qint64> ids;
        for (const char* name : {"a1", "a2", "a3", "a4"})
            ids << am::add_account(QStringLiteral("douyin"), QLatin1String(name));
        am::set_status(ids[1], am::STATUS_RED);
        am::set_status(ids[3], am::STATUS_RED);
        // A stale green shows yellow but keeps its place.
        am::set_status(ids[2], am::STATUS_GREEN, QStringLiteral("2020-01-01 00:00:00"));
        QCOMPARE(ids_of(am::list_accounts()), (QList<qint64>{ids[3], ids[1], ids[2], ids[0]}));
    }

    // Expected positions are written in list order, newest first, so {2, 1} means the second
    // account added comes before the first.
    void list_filters_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QList<int>>("expected"); // positions in the fixture, 1-based

        QTest::newRow("ascii letters ignore case") << "ALPHA"
                                                   << "" << QList<int>{1};
        // The underscore stands for any one character, so the text finds both shop01 and shopX1.
        QTest::newRow("underscore is a wildcard") << "shop_1"
                                                  << "" << QList<int>{2, 1};
        // The percent sign stands for any run of characters, here "0" in shop01 and "X" in shopX1.
        QTest::newRow("percent is a wildcard") << "shop%1"
                                               << "" << QList<int>{2, 1};
        QTest::newRow("remark") << "老客户"
                                << "" << QList<int>{2};
        // The search ignores ASCII case in the group text as well, so "a组" finds the two accounts
        // in "A组". The group filter below gets the same text and finds none.
        QTest::newRow("group text is searched too") << "a组"
                                                    << "" << QList<int>{3, 1};
        // This is the exact remark of the third account. It has to be found as ordinary text, and
        // the count at the end of the test shows that the table is still there.
        QTest::newRow("quote is data, not SQL") << "'); DROP TABLE accounts;--"
                                                << "" << QList<int>{3};
        QTest::newRow("group exact") << ""
                                     << "A组" << QList<int>{3, 1};
        QTest::newRow("group is case-sensitive") << ""
                                                 << "a组" << QList<int>{};
        // The search alone would find accounts 1 and 2, and the group alone 1 and 3; both
        // conditions must hold, which leaves 1.
        QTest::newRow("search and group") << "shop"
                                          << "A组" << QList<int>{1};
        QTest::newRow("no match") << "zzz"
                                  << "" << QList<int>{};
    }
    void list_filters() {
        QFETCH(QString, search);
        QFETCH(QString, group);
        QFETCH(QList<int>, expected);
        const QList<qint64> fixture = {
            am::add_account(QStringLiteral("douyin"), QStringLiteral("shop01"), QStringLiteral("Alpha"),
                            QStringLiteral("A组")),
            am::add_account(QStringLiteral("douyin"), QStringLiteral("shopX1"), QStringLiteral("beta"),
                            QStringLiteral("B组"), QStringLiteral("老客户")),
            am::add_account(QStringLiteral("kuaishou"), QStringLiteral("brand-9"), {}, QStringLiteral("A组"),
                            QStringLiteral("'); DROP TABLE accounts;--")),
        };
        // Turns the 1-based positions of the table into the ids this run was given.
        QList<qint64> want;
        for (int pos : expected)
            want << fixture[pos - 1];
        QCOMPARE(ids_of(am::list_accounts(search, group)), want);
        // Filtering only reads: an unfiltered list still returns all three accounts.
        QCOMPARE(am::list_accounts().size(), 3);
    }

    // Two accounts share "乙", which must be listed once, and the account without a group must not
    // add an empty entry. "B" sorts before "乙" although it was added later.
    void distinct_groups_sorted_without_empty() {
        am::add_account(QStringLiteral("douyin"), QStringLiteral("a"), {}, QStringLiteral("乙"));
        am::add_account(QStringLiteral("douyin"), QStringLiteral("b"), {}, QStringLiteral("B"));
        am::add_account(QStringLiteral("douyin"), QStringLiteral("c"), {}, QStringLiteral("乙"));
        am::add_account(QStringLiteral("douyin"), QStringLiteral("d"));
        QCOMPARE(am::distinct_groups(), (QStringList{QStringLiteral("B"), QStringLiteral("乙")}));
    }

    // Covers what add_account fills in by itself: an omitted nickname becomes the account name,
    // group and remark lose their surrounding blanks and tabs, the status starts as green, and the
    // check time is taken from the injected clock.
    void add_stores_defaults() {
        const qint64 id = am::add_account(QStringLiteral("xiaohongshu"), QStringLiteral("a-b_C9"), {},
                                          QStringLiteral("  运营组 \t"), QStringLiteral(" 备注 "));
        const Row row = *am::get_account(id);
        QCOMPARE(row.value("platform").toString(), QStringLiteral("xiaohongshu"));
        QCOMPARE(row.value("nickname").toString(), QStringLiteral("a-b_C9"));
        QCOMPARE(row.value("group_name").toString(), QStringLiteral("运营组"));
        QCOMPARE(row.value("remark").toString(), QStringLiteral("备注"));
        QCOMPARE(row.value("status").toString(), am::STATUS_GREEN);
        QCOMPARE(row.value("last_check_time").toString(), QStringLiteral("2026-05-15 09:05:07"));
        // The stored path must equal the one publish_adapter computes, since the deletion tests
        // below locate the credential file through cookie_path.
        QCOMPARE(row.value("env_path").toString(),
                 publish_adapter::cookie_path(QStringLiteral("xiaohongshu"), QStringLiteral("a-b_C9")));
        QCOMPARE(am::find_by_name(QStringLiteral("xiaohongshu"), QStringLiteral("a-b_C9"))
                     ->value("id")
                     .toLongLong(),
                 id);
        // The lookup needs platform and name together; the same name under another platform finds
        // nothing.
        QVERIFY(!am::find_by_name(QStringLiteral("douyin"), QStringLiteral("a-b_C9")));
        // Only one account exists so far, so the next id is certain to be unused.
        QVERIFY(!am::get_account(id + 1));

        const qint64 named =
            am::add_account(QStringLiteral("douyin"), QStringLiteral("n1"), QStringLiteral("小店"));
        QCOMPARE(am::get_account(named)->value("nickname").toString(), QStringLiteral("小店"));
    }

    // An unknown platform is reported as it was typed ("weibo"), while the duplicate texts show
    // the platform's display name ("抖音" for douyin) followed by the name as requested.
    void add_refusals_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("platform") << "weibo"
                                  << "shop01" << QStringLiteral("不支持的平台：weibo");
        QTest::newRow("dot in name") << "douyin"
                                     << "shop.01"
                                     << QStringLiteral("账号名只能包含字母/数字/下划线/中划线，长度 1-40");
        QTest::newRow("duplicate") << "douyin"
                                   << "shop01" << QStringLiteral("账号已存在：抖音 / shop01");
        // Names that differ only in letter case share one credential file on Windows.
        QTest::newRow("letter case") << "douyin"
                                     << "SHOP01" << QStringLiteral("账号已存在：抖音 / SHOP01");
    }
    // shop01 is stored before each attempt, so the duplicate rows have something to collide with.
    // The count of 1 afterwards proves that a refused add stores nothing.
    void add_refusals() {
        QFETCH(QString, platform);
        QFETCH(QString, name);
        QFETCH(QString, error);
        am::add_account(QStringLiteral("douyin"), QStringLiteral("shop01"));
        QCOMPARE(account_error_of([&] { am::add_account(platform, name); }), error);
        QCOMPARE(am::list_accounts().size(), 1);
    }

    // A name is unique only within its platform.
    void same_name_on_other_platform_is_accepted() {
        am::add_account(QStringLiteral("douyin"), QStringLiteral("shop01"));
        am::add_account(QStringLiteral("tencent"), QStringLiteral("shop01"));
        QCOMPARE(am::list_accounts().size(), 2);
    }

    // The lookup in add_account finds nothing, then its insert fires the trigger, which stores the
    // same platform and name first. The outer insert then breaks the uniqueness rule, and that
    // database error must reach the caller as the same text an ordinary duplicate gets. SQLite
    // does not fire triggers recursively by default, so the inner insert does not set it off
    // again.
    void add_racing_duplicate_maps_to_duplicate_text() {
        // The trigger plays another writer that stores the same account between lookup and insert.
        Database::instance().execute(QStringLiteral(
            "CREATE TEMP TRIGGER race BEFORE INSERT ON accounts WHEN NEW.account_name = 'raced' BEGIN "
            "INSERT INTO accounts (platform, account_name) VALUES (NEW.platform, NEW.account_name); END"));
        QCOMPARE(
            account_error_of([] { am::add_account(QStringLiteral("kuaishou"), QStringLiteral("raced")); }),
            QStringLiteral("账号已存在：快手 / raced"));
    }

    // Tells apart the two ways of giving no text: std::nullopt leaves a field as it is, while an
    // empty string clears it.
    void update_writes_only_passed_fields() {
        const qint64 id =
            am::add_account(QStringLiteral("douyin"), QStringLiteral("u1"), QStringLiteral("昵称"),
                            QStringLiteral("组"), QStringLiteral("旧备注"));
        am::set_status(id, am::STATUS_RED, QStringLiteral("2026-01-01 00:00:00"));
        // The nickname is not passed and stays, the group is cleared, and the remark is trimmed
        // before it is stored.
        am::update_account(id, std::nullopt, QString(), QStringLiteral("  新备注  "));
        Row row = *am::get_account(id);
        QCOMPARE(row.value("nickname").toString(), QStringLiteral("昵称"));
        QCOMPARE(row.value("group_name").toString(), QString());
        QCOMPARE(row.value("remark").toString(), QStringLiteral("新备注"));
        // Editing the texts must not count as a check: status and check time keep the values set
        // above.
        QCOMPARE(row.value("status").toString(), am::STATUS_RED);
        QCOMPARE(row.value("last_check_time").toString(), QStringLiteral("2026-01-01 00:00:00"));

        // A single blank is trimmed to an empty nickname. The arguments left out count as not
        // passed, so the remark from the previous update survives.
        am::update_account(id, QStringLiteral(" "));
        QCOMPARE(am::get_account(id)->value("nickname").toString(), QString());
        QCOMPARE(am::get_account(id)->value("remark").toString(), QStringLiteral("新备注"));

        QCOMPARE(account_error_of([] { am::update_account(999, QStringLiteral("x")); }),
                 QStringLiteral("账号不存在：id=999"));
    }

    void set_status_checks_value_and_stamps_time() {
        const qint64 id = am::add_account(QStringLiteral("douyin"), QStringLiteral("s1"));
        am::set_status(id, am::STATUS_RED, QStringLiteral("2026-02-03 04:05:06"));
        // The value is checked before anything is written, so after the refusal both the red
        // status and its time are unchanged.
        QCOMPARE(account_error_of([&] { am::set_status(id, QStringLiteral("blue")); }),
                 QStringLiteral("非法状态：blue"));
        QCOMPARE(am::get_account(id)->value("status").toString(), am::STATUS_RED);
        QCOMPARE(am::get_account(id)->value("last_check_time").toString(),
                 QStringLiteral("2026-02-03 04:05:06"));

        // Moves the clock away from FIXED_NOW. Without this, a time left over from add_account
        // could not be told from one stamped by set_status.
        clock::set_now_function([] { return QDateTime(QDate(2026, 6, 1), QTime(8, 0, 0)); });
        // No time is given here, so the stamp has to come from the injected clock.
        am::set_status(id, am::STATUS_YELLOW);
        QCOMPARE(am::get_account(id)->value("status").toString(), am::STATUS_YELLOW);
        QCOMPARE(am::get_account(id)->value("last_check_time").toString(),
                 QStringLiteral("2026-06-01 08:00:00"));

        am::set_status(12345, am::STATUS_GREEN); // no such row: nothing happens
        QCOMPARE(am::list_accounts().size(), 1);
    }

    // Deletion takes the row, the credential file and the login QR images of exactly this account.
    // Near misses in the same folder must survive, because accounts of all platforms used here
    // keep their files side by side.
    void delete_removes_row_credential_and_qr_images() {
        const QString platform = QStringLiteral("douyin");
        const QString name = QStringLiteral("a-b_c");
        const qint64 id = am::add_account(platform, name, QStringLiteral("昵称"));
        const QString cookie = publish_adapter::cookie_path(platform, name);
        const QDir folder = QFileInfo(cookie).absoluteDir();
        // The part between "_login_qrcode_" and ".png" may be anything, including nothing, as in
        // the second name.
        const QStringList ours = {QStringLiteral("douyin_a-b_c_login_qrcode_1.png"),
                                  QStringLiteral("douyin_a-b_c_login_qrcode_.png")};
        // Each name misses the pattern in one way: another extension, a longer account name,
        // another platform, a file that only starts like the credential, a different character in
        // place of the hyphen, and text after ".png".
        const QStringList others = {QStringLiteral("douyin_a-b_c_login_qrcode_1.jpg"),
                                    QStringLiteral("douyin_a-b_cd_login_qrcode_1.png"),
                                    QStringLiteral("kuaishou_a-b_c_login_qrcode_1.png"),
                                    QStringLiteral("douyin_a-b_c.json.bak"),
                                    QStringLiteral("douyin_aXb_c_login_qrcode_1.png"),
                                    QStringLiteral("douyin_a-b_c_login_qrcode_1.png.txt")};
        touch(cookie);
        for (const QString& f : ours + others)
            touch(folder.filePath(f));

        // The returned row still holds the nickname although the account can no longer be found,
        // so callers can use it to report what was deleted.
        const Row deleted = am::delete_account(id);
        QCOMPARE(deleted.value("nickname").toString(), QStringLiteral("昵称"));
        QVERIFY(!am::get_account(id));
        QVERIFY(!QFileInfo::exists(cookie));
        for (const QString& f : ours)
            QVERIFY2(!QFileInfo::exists(folder.filePath(f)), qPrintable(f));
        for (const QString& f : others)
            QVERIFY2(QFileInfo::exists(folder.filePath(f)), qPrintable(f));

        // A second deletion of the same id is an error, not a silent success.
        QCOMPARE(account_error_of([&] { am::delete_account(id); }),
                 QStringLiteral("账号不存在：id=%1").arg(id));
    }

    // No account is added here: cleanup_env works from platform and name alone and returns the
    // paths it removed.
    void cleanup_returns_credential_first_then_images() {
        const QString cookie = publish_adapter::cookie_path(QStringLiteral("tencent"), QStringLiteral("v1"));
        const QDir folder = QFileInfo(cookie).absoluteDir();
        touch(folder.filePath(QStringLiteral("tencent_v1_login_qrcode_b.png")));
        touch(folder.filePath(QStringLiteral("tencent_v1_login_qrcode_a.png")));
        touch(cookie);
        const QStringList removed = am::cleanup_env(QStringLiteral("tencent"), QStringLiteral("v1"));
        QCOMPARE(removed.size(), 3);
        QCOMPARE(removed.first(), cookie);
        // The first entry was checked above, so the comparison starts after it. The images are
        // compared as a set because their order among themselves is not part of the contract.
        QCOMPARE(QSet<QString>(removed.begin() + 1, removed.end()),
                 (QSet<QString>{folder.filePath(QStringLiteral("tencent_v1_login_qrcode_a.png")),
                                folder.filePath(QStringLiteral("tencent_v1_login_qrcode_b.png"))}));
    }

    void cleanup_without_folder_returns_nothing() {
        // Nothing has created the credential folder in this base yet. Checking that first makes
        // sure the test covers a missing folder and not merely an empty one.
        QVERIFY(!QFileInfo::exists(
            QFileInfo(publish_adapter::cookie_path(QStringLiteral("douyin"), QStringLiteral("x")))
                .absolutePath()));
        QCOMPARE(am::cleanup_env(QStringLiteral("douyin"), QStringLiteral("x")), QStringList());
    }

    void cleanup_logs_a_credential_it_cannot_remove_and_goes_on() {
        const QString cookie = publish_adapter::cookie_path(QStringLiteral("douyin"), QStringLiteral("w1"));
        // A non-empty folder in the credential file's place cannot be removed as a file, even by root.
        touch(QDir(cookie).filePath(QStringLiteral("inner")));
        const QString qr =
            QFileInfo(cookie).absoluteDir().filePath(QStringLiteral("douyin_w1_login_qrcode_9.png"));
        touch(qr);
        // ignoreMessage also makes the warning mandatory: the test fails if no matching message
        // arrives. The path is escaped because characters such as its dots would act as pattern
        // syntax. The full-width brackets are ordinary characters, and at least one character of
        // reason must stand between them.
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(
                QStringLiteral("^凭据文件删除失败：%1（.+）$").arg(QRegularExpression::escape(cookie))));
        // Only the image is returned. The credential that could not be removed is left out of the
        // list, and the failure does not stop the images from being handled.
        QCOMPARE(am::cleanup_env(QStringLiteral("douyin"), QStringLiteral("w1")), QStringList{qr});
        QVERIFY(QFileInfo::exists(cookie));
    }

    void cleanup_never_leaves_the_credential_folder() {
        const QString cookie = publish_adapter::cookie_path(QStringLiteral("douyin"), QStringLiteral("x"));
        // "../x" as platform would name <data root>/x_victim.json.
        const QString outside =
            QDir::cleanPath(QFileInfo(cookie).absolutePath() + QStringLiteral("/../x_victim.json"));
        touch(outside);
        QCOMPARE(am::cleanup_env(QStringLiteral("../x"), QStringLiteral("victim")), QStringList());
        QVERIFY(QFileInfo::exists(outside));
    }

    void delete_refused_while_items_refer_data() {
        QTest::addColumn<bool>("foreign_keys");
        QTest::newRow("foreign keys") << true;
        // A legacy database whose upgrade is blocked has no foreign keys to refuse it.
        QTest::newRow("no foreign keys") << false;
    }
    // Both rows expect the same text. With foreign keys off the database would let the row go, so
    // there the refusal has to come from looking for items that refer to the account.
    void delete_refused_while_items_refer() {
        QFETCH(bool, foreign_keys);
        const qint64 id = am::add_account(QStringLiteral("douyin"), QStringLiteral("busy"));
        const QString cookie = publish_adapter::cookie_path(QStringLiteral("douyin"), QStringLiteral("busy"));
        touch(cookie);
        reference_account(id);
        // In SQLite this setting belongs to the connection and has no effect inside an open
        // transaction, so it is changed here on its own, after the referring rows are in place.
        Database::instance().execute(
            QStringLiteral("PRAGMA foreign_keys = %1").arg(foreign_keys ? "ON" : "OFF"));
        QCOMPARE(
            account_error_of([&] { am::delete_account(id); }),
            QStringLiteral("账号仍被发布任务历史引用，暂不能删除；请保留账号并重新登录，或先处理相关任务"));
        // A refused deletion must leave both halves intact. If the files were removed before the
        // refusal, the account would stay but have lost its login.
        QVERIFY(am::get_account(id));
        QVERIFY(QFileInfo::exists(cookie));
    }

    // Only a green light ages: it shows yellow once 14 full days have passed since the check. Red
    // and yellow are shown as stored, and a time that cannot be read leaves green as it is.
    void display_status_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("checked");
        QTest::addColumn<QString>("shown");
        // now = 2026-05-15 09:05:07
        QTest::newRow("exactly 14 days") << "green"
                                         << "2026-05-01 09:05:07"
                                         << "yellow";
        QTest::newRow("one second short of 14 days") << "green"
                                                     << "2026-05-01 09:05:08"
                                                     << "green";
        QTest::newRow("13 days 23 hours") << "green"
                                          << "2026-05-01 10:05:07"
                                          << "green";
        QTest::newRow("long ago") << "green"
                                  << "2025-01-01 00:00:00"
                                  << "yellow";
        QTest::newRow("surrounding blanks") << "green"
                                            << "  2026-05-01 09:05:07 "
                                            << "yellow";
        QTest::newRow("single-digit fields") << "green"
                                             << "2026-5-1 9:5:7"
                                             << "yellow";
        QTest::newRow("in the future") << "green"
                                       << "2026-06-30 00:00:00"
                                       << "green";
        QTest::newRow("empty time") << "green"
                                    << ""
                                    << "green";
        // This would be 134 days old if it were read as a date. Without a time of day it does not
        // count as a check time, so the light stays green.
        QTest::newRow("date only") << "green"
                                   << "2026-01-01"
                                   << "green";
        // February has no 30th, so the text has the right form but no valid value, and is treated
        // like the other unreadable times.
        QTest::newRow("impossible date") << "green"
                                         << "2026-02-30 00:00:00"
                                         << "green";
        QTest::newRow("garbage") << "green"
                                 << "last week"
                                 << "green";
        // An empty status follows the green rule, so a check 134 days ago turns it yellow.
        QTest::newRow("empty status counts as green") << ""
                                                      << "2026-01-01 00:00:00"
                                                      << "yellow";
        QTest::newRow("red whatever the time") << "red"
                                               << "2026-05-15 09:00:00"
                                               << "red";
        QTest::newRow("red old") << "red"
                                 << "2020-01-01 00:00:00"
                                 << "red";
        QTest::newRow("stored yellow stays") << "yellow"
                                             << "2026-05-15 09:00:00"
                                             << "yellow";
    }
    // The row is built by hand, which allows values that set_status would refuse or never store,
    // such as an empty status.
    void display_status() {
        QFETCH(QString, status);
        QFETCH(QString, checked);
        QFETCH(QString, shown);
        const Row row{{QStringLiteral("status"), status}, {QStringLiteral("last_check_time"), checked}};
        QCOMPARE(am::display_status(row, FIXED_NOW), shown);
        QCOMPARE(am::display_status(row), shown); // the injected clock
    }

    void display_status_counts_days_down() {
        // A check time in the future counts negative days; 14 days are reached only on the second.
        const Row row{{QStringLiteral("status"), QStringLiteral("green")},
                      {QStringLiteral("last_check_time"), QStringLiteral("2026-05-29 09:05:06")}};
        // The check lies 13 days, 23:59:59 ahead. Rounded down that is -14 days, so a comparison
        // that ignored the sign could wrongly show yellow.
        QCOMPARE(am::display_status(row, FIXED_NOW), QStringLiteral("green"));
        // June 12 at 09:05:06 is exactly 14 days after the check on May 29; one second earlier,
        // below, is still green.
        QCOMPARE(am::display_status(row, QDateTime(QDate(2026, 6, 12), QTime(9, 5, 6))),
                 QStringLiteral("yellow"));
        QCOMPARE(am::display_status(row, QDateTime(QDate(2026, 6, 12), QTime(9, 5, 5))),
                 QStringLiteral("green"));
    }

    // Stale means that the shown light is yellow. Of the four accounts, the fresh one shows green
    // and the old red one stays red, which leaves the two old greens, newest first.
    void stale_accounts_uses_shown_light() {
        const qint64 fresh = am::add_account(QStringLiteral("douyin"), QStringLiteral("f"));
        const qint64 old1 = am::add_account(QStringLiteral("douyin"), QStringLiteral("o1"));
        const qint64 old_red = am::add_account(QStringLiteral("douyin"), QStringLiteral("o2"));
        const qint64 old2 = am::add_account(QStringLiteral("douyin"), QStringLiteral("o3"));
        am::set_status(old1, am::STATUS_GREEN, QStringLiteral("2026-04-01 00:00:00"));
        am::set_status(old_red, am::STATUS_RED, QStringLiteral("2026-04-01 00:00:00"));
        am::set_status(old2, am::STATUS_GREEN, QStringLiteral("2026-04-30 00:00:00"));
        QCOMPARE(ids_of(am::stale_accounts()), (QList<qint64>{old2, old1}));
        const Rows given = {*am::get_account(fresh), *am::get_account(old1)};
        // With rows passed in, only those are looked at: old2 is just as stale but was not given,
        // so it is absent.
        QCOMPARE(ids_of(am::stale_accounts(given)), QList<qint64>{old1});
    }

    // The suggestion is the lowest two-digit number from 01 to 99 that is free on the platform,
    // and the time of day once all are taken.
    void next_suggestion_data() {
        QTest::addColumn<QStringList>("douyin_names");
        QTest::addColumn<QStringList>("kuaishou_names");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty roster") << QStringList{} << QStringList{} << "tarn_douyin_01";
        QTest::newRow("gap is reused")
            << QStringList{"tarn_douyin_01", "tarn_douyin_03"} << QStringList{} << "tarn_douyin_02";
        // A kuaishou account may itself be called tarn_douyin_01; it still does not occupy that
        // number on douyin.
        QTest::newRow("other platform does not count")
            << QStringList{} << QStringList{"tarn_douyin_01", "tarn_kuaishou_01"} << "tarn_douyin_01";
        // Only the exact two-digit form takes a number. Reading "1" or "001" as the number one
        // would wrongly suggest 02 here.
        QTest::newRow("unpadded and longer names do not count")
            << QStringList{"tarn_douyin_1", "tarn_douyin_001", "tarn_douyin_01x"} << QStringList{}
            << "tarn_douyin_01";
        QStringList all;
        // Fills every number, padded to two digits: tarn_douyin_01 up to tarn_douyin_99.
        for (int n = 1; n <= 99; ++n)
            all << QStringLiteral("tarn_douyin_%1").arg(n, 2, 10, QLatin1Char('0'));
        // 09:05:07 on the pinned clock gives 090507.
        QTest::newRow("all taken: time of day") << all << QStringList{} << "tarn_douyin_090507";
    }
    void next_suggestion() {
        QFETCH(QStringList, douyin_names);
        QFETCH(QStringList, kuaishou_names);
        QFETCH(QString, expected);
        for (const QString& n : douyin_names)
            am::add_account(QStringLiteral("douyin"), n);
        for (const QString& n : kuaishou_names)
            am::add_account(QStringLiteral("kuaishou"), n);
        QCOMPARE(am::next_account_suggestion(QStringLiteral("douyin")), expected);
    }
};

QTEST_GUILESS_MAIN(AccountManagerTest)
#include "test_account_manager.moc"
