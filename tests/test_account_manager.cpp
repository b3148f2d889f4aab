/*
 * Runs the account manager against a real SQLite database and real credential files inside a
 * temporary base folder. Qt Test calls init() and cleanup() around each test function and each
 * data row, so a case starts with an empty roster and with the clock held at FIXED_NOW. Tests
 * usually seed accounts through am:: calls and turn to raw SQL for states those calls would not
 * produce, such as task references, racing writers or random rosters. They then read back through
 * am:: and compare ids, texts, lights and files. Functions ending in _data supply the rows that
 * their namesakes fetch with QFETCH.
 */
#include "accounts/account_manager.h"
#include "core/clock.h"
#include "db/database.h"
#include "engine/publish_adapter.h"
#include "support/test_env.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <sqlite3.h>

#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace tarn;
namespace am = tarn::account_manager;

namespace {

// Expected values across the tests are worked out from this moment: the stored stamp "2026-05-15
// 09:05:07", the suggestion suffix "090507" and the 14-day limit, which falls on 2026-05-01
// 09:05:07. The seconds are not zero, so the boundary can be tested one second to either side.
// Changing it means changing those expectations too.
const QDateTime FIXED_NOW(QDate(2026, 5, 15), QTime(9, 5, 7));

// Keeps the order of the rows, so comparing the result checks the sort order as well as which rows
// were found.
QList<qint64> ids_of(const Rows& rows) {
    QList<qint64> ids;
    for (const Row& r : rows)
        ids << r.value(QStringLiteral("id")).toLongLong();
    return ids;
}

// Catches AccountError and nothing else, so a DbError that slips through unmapped fails the test
// instead of passing as a message. When nothing is thrown, the marker text differs from each
// expected message, and a comparison shows plainly that the refusal did not happen.
template <class F> QString account_error_of(F&& f) {
    try {
        f();
    } catch (const AccountError& e) {
        return e.message();
    }
    return QStringLiteral("<no AccountError>");
}

// Creates the missing parent folders first, because the credential folder need not exist on a new
// base. A failing QVERIFY marks the test as failed but returns from this helper alone.
void touch(const QString& path, const QByteArray& data = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// An item of a task that refers to the account, so the account cannot be deleted.
void reference_account(qint64 account_id) {
    // Content, task and item are inserted in this order because each row needs the id of the one
    // before. No status is given, so the table defaults apply; the retire test relies on those
    // defaults counting as work still queued.
    auto& db = Database::instance();
    const qint64 content =
        db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 't')")).lastrowid;
    const qint64 task =
        db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (?)"), {content}).lastrowid;
    db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
               {task, account_id});
}

} // namespace

// The base is held by pointer so that it can be built and destroyed around each case rather than
// once for the whole run.
class AccountManagerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempBase> _base;

private slots:
    // The base has to exist before a test body touches the database, since its constructor points
    // TARN_BASE_DIR at the new folder.
    void init() {
        _base = std::make_unique<test::TempBase>();
        clock::set_now_function([] { return FIXED_NOW; });
    }
    // Also runs after a failed test, so a clock that a test replaced does not reach the next one.
    // The base must be destroyed here: left to the next init(), the new base would be built before
    // the old one was destroyed, and the old destructor would then put the earlier TARN_BASE_DIR
    // back over the new one.
    void cleanup() {
        clock::set_now_function({});
        _base.reset();
    }

    // a2 and a4 are stored red, so they lead with the newer a4 first; then come a3 and a1, again
    // newest first. If the sort used the light shown instead of the stored status, the yellow a3
    // could move.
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

    // Results come newest first, which is why a match on the first two accounts is written {2, 1}.
    // An empty search or group leaves that filter out.
    void list_filters_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QList<int>>("expected"); // positions in the fixture, 1-based

        QTest::newRow("ascii letters ignore case") << "ALPHA"
                                                   << "" << QList<int>{1};
        // "_" stands for exactly one character, so "shop_1" finds both "shop01" and "shopX1".
        QTest::newRow("underscore is a wildcard") << "shop_1"
                                                  << "" << QList<int>{2, 1};
        QTest::newRow("percent is a wildcard") << "shop%1"
                                               << "" << QList<int>{2, 1};
        QTest::newRow("remark") << "老客户"
                                << "" << QList<int>{2};
        // The search folds ASCII letters, so "a组" finds the group "A组" here, while the same text
        // given as a group filter further down finds nothing.
        QTest::newRow("group text is searched too") << "a组"
                                                    << "" << QList<int>{3, 1};
        QTest::newRow("quote is data, not SQL") << "'); DROP TABLE accounts;--"
                                                << "" << QList<int>{3};
        QTest::newRow("group exact") << ""
                                     << "A组" << QList<int>{3, 1};
        QTest::newRow("group is case-sensitive") << ""
                                                 << "a组" << QList<int>{};
        // "shop" alone fits accounts 1 and 2 and the group alone fits 1 and 3; both filters must
        // hold, which leaves 1.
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
        // Turns the 1-based positions of the data row into the ids this run was given.
        QList<qint64> want;
        for (int pos : expected)
            want << fixture[pos - 1];
        QCOMPARE(ids_of(am::list_accounts(search, group)), want);
        // Reading the whole roster afterwards proves that the search text holding DROP TABLE was
        // handled as a value and that the table is still there.
        QCOMPARE(am::list_accounts().size(), 3);
    }

    // "乙" is stored twice but comes back once, and the account without a group adds no empty
    // entry.
    void distinct_groups_sorted_without_empty() {
        am::add_account(QStringLiteral("douyin"), QStringLiteral("a"), {}, QStringLiteral("乙"));
        am::add_account(QStringLiteral("douyin"), QStringLiteral("b"), {}, QStringLiteral("B"));
        am::add_account(QStringLiteral("douyin"), QStringLiteral("c"), {}, QStringLiteral("乙"));
        am::add_account(QStringLiteral("douyin"), QStringLiteral("d"));
        QCOMPARE(am::distinct_groups(), (QStringList{QStringLiteral("B"), QStringLiteral("乙")}));
    }

    // Digit runs are compared as numbers: plain text order would put "第10组" before "第2组" because
    // "1" sorts before "2".
    void groups_sort_naturally_data() {
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QStringList>("sorted");
        QTest::newRow("numbers by value")
            << QStringList{"第10组", "第2组", "第1组"} << QStringList{"第1组", "第2组", "第10组"};
        // "g9" and "g09" have the same numeric value, so the tie has to be settled in a fixed way:
        // the form without the extra zero comes first.
        QTest::newRow("leading zeros")
            << QStringList{"g010", "g9", "g09"} << QStringList{"g9", "g09", "g010"};
        QTest::newRow("text before longer text")
            << QStringList{"A组2", "A组", "B"} << QStringList{"A组", "A组2", "B"};
        // The first number that differs decides: 2 against 10 puts "区10-1" last, and between the
        // other two 9 comes before 10.
        QTest::newRow("numbers inside")
            << QStringList{"区2-10", "区2-9", "区10-1"} << QStringList{"区2-9", "区2-10", "区10-1"};
    }
    void groups_sort_naturally() {
        QFETCH(QStringList, groups);
        QFETCH(QStringList, sorted);
        QCOMPARE(am::sorted_groups(groups), sorted);
    }

    // Either every chosen account takes the new group, or none does: a refusal on the third row
    // and a database held by another program both leave the first two as they were.
    void bulk_edit_is_all_or_nothing() {
        const QList<qint64> ids = {
            am::add_account(QStringLiteral("douyin"), QStringLiteral("a"), {}, QStringLiteral("旧"),
                            QStringLiteral("r1")),
            am::add_account(QStringLiteral("douyin"), QStringLiteral("b"), {}, QStringLiteral("旧")),
            am::add_account(QStringLiteral("douyin"), QStringLiteral("c"), {}, QStringLiteral("另")),
        };
        // Reads the groups from the database at each call, so it shows what was really stored and
        // not what the update was asked to store.
        auto groups = [&] {
            QStringList out;
            for (qint64 id : ids)
                out << am::get_account(id)->value(QStringLiteral("group_name")).toString();
            return out;
        };
        auto& db = Database::instance();
        // The trigger refuses account "c" alone. ABORT undoes the statement that hit it but not
        // earlier ones in the same transaction, so if the accounts are written one statement at a
        // time, "a" and "b" keep their old group only when the whole edit is rolled back.
        db.execute(
            QStringLiteral("CREATE TEMP TRIGGER refuse_c BEFORE UPDATE ON accounts WHEN old.account_name "
                           "= 'c' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        QVERIFY_THROWS_EXCEPTION(DbError, am::update_accounts(ids, QStringLiteral("新"), std::nullopt));
        QCOMPARE(groups(), (QStringList{"旧", "旧", "另"}));
        db.execute(QStringLiteral("DROP TRIGGER refuse_c"));

        // A second connection plays the other program. Its exclusive transaction keeps the first
        // connection from writing, and it has to be rolled back before the later update can
        // succeed.
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(db.db_path().toUtf8().constData(), &other), SQLITE_OK);
        QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        QVERIFY_THROWS_EXCEPTION(DbError, am::update_accounts(ids, QStringLiteral("新"), std::nullopt));
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        QCOMPARE(groups(), (QStringList{"旧", "旧", "另"}));

        // The group is trimmed before it is stored, so " 新 " reads back as "新".
        am::update_accounts(ids, QStringLiteral(" 新 "), std::nullopt);
        QCOMPARE(groups(), (QStringList{"新", "新", "新"}));
        // Only the field asked for changes.
        QCOMPARE(am::get_account(ids[0])->value(QStringLiteral("remark")).toString(), QStringLiteral("r1"));
        // std::nullopt leaves a field as it is, while an empty string clears it: the remark goes
        // and the groups stay.
        am::update_accounts(ids, std::nullopt, QString());
        QCOMPARE(am::get_account(ids[0])->value(QStringLiteral("remark")).toString(), QString());
        QCOMPARE(groups(), (QStringList{"新", "新", "新"}));
    }

    // A retired account keeps its row and credential but leaves the publish choices, the default
    // list and the counts; it cannot be retired while the queue still means to publish as it.
    void retire_takes_an_account_out_of_use_until_restored() {
        // The order of creation matters below: "old" has the higher id and so comes first when
        // both accounts are listed.
        const qint64 kept = am::add_account(QStringLiteral("douyin"), QStringLiteral("kept"));
        const qint64 old = am::add_account(QStringLiteral("douyin"), QStringLiteral("old"));
        const QString cookie = publish_adapter::cookie_path(QStringLiteral("douyin"), QStringLiteral("old"));
        touch(cookie);
        reference_account(old); // a queued item of a queued task
        QVERIFY(account_error_of([&] { am::retire_account(old); }).contains(QStringLiteral("待发布")));
        // Finishing the item lifts the refusal but keeps the reference, so the account can be
        // retired and still has history. Without a WHERE the update reaches the single item that
        // this test created.
        Database::instance().execute(QStringLiteral("UPDATE publish_task_items SET status = 'success'"));
        QVERIFY(am::has_history(old));
        QVERIFY(!am::has_history(kept));

        am::retire_account(old);
        auto choice_ids = [] {
            QList<qint64> out;
            for (const auto& c : am::list_account_choices())
                out << c.id;
            return out;
        };
        auto line_ids = [](const am::ListFilter& f) {
            QList<qint64> out;
            for (const auto& l : am::list_account_lines(f))
                out << l.id;
            return out;
        };
        QCOMPARE(choice_ids(), QList<qint64>{kept});
        QCOMPARE(line_ids({}), QList<qint64>{kept});
        // The retired flag switches the list over rather than widening it: with it set, "kept" is
        // no longer listed.
        am::ListFilter retired;
        retired.retired = true;
        QCOMPARE(line_ids(retired), QList<qint64>{old});
        QVERIFY(QFileInfo::exists(cookie));
        const am::RosterCounts counts = am::count_accounts();
        // The total covers accounts in use, and retired ones are counted apart, so two stored rows
        // give 1 and 1.
        QCOMPARE(counts.all.total, 1);
        QCOMPARE(counts.retired, 1);

        am::restore_account(old);
        // A restored account goes back to its place by age and is not appended at the end.
        QCOMPARE(choice_ids(), (QList<qint64>{old, kept}));
        QCOMPARE(am::count_accounts().retired, 0);
    }

    // The grouped counts and the filter test of a single row agree with what the list itself
    // reads, over a random roster with every kind of light, stamp and text.
    void counts_and_row_filter_agree_with_the_list() {
        // The fixed seed gives the same roster and the same filters on each run, so a failure can
        // be repeated. Adding or removing a draw shifts all the values drawn after it.
        QRandomGenerator rng(20260515);
        const QStringList platforms = {"douyin", "kuaishou", "xiaohongshu", "tencent"};
        // The ages are chosen around the limits set below: three days is stale for kuaishou (2
        // days) but fresh elsewhere (14 days), and thirty days is stale for all. Compared as text,
        // "2026-5-1" would sort after "2026-05-15", so that stamp catches code that does not parse
        // it as a date.
        const QStringList stamps = {FIXED_NOW.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                    FIXED_NOW.addDays(-3).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                    FIXED_NOW.addDays(-30).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                    QStringLiteral("2026-5-1 8:00:00"), // not the canonical form
                                    QString()};
        const QStringList words = {"Shop", "shop_1", "店铺", "第2组", "第10组", "a%b", ""};
        am::set_stale_days_source([](const QString& p) { return p == QLatin1String("kuaishou") ? 2 : 14; });
        // The stale-days source outlives this test and cleanup() does not reset it, so the guard
        // does, even when a failed check returns early.
        const auto restore = qScopeGuard([] { am::set_stale_days_source({}); });
        auto& db = Database::instance();
        // Rows are inserted directly because add_account always starts an account as green and
        // checked now. One transaction saves 400 separate commits.
        db.transaction([&] {
            for (int i = 0; i < 400; ++i) {
                // Of ten rolls, one gives red, one yellow, one an empty status and seven green, so
                // most rows have a light that depends on the age of the stamp. About one row in
                // twelve is retired; an empty retired_at means in use.
                const int roll = int(rng.bounded(10));
                db.execute(
                    QStringLiteral(
                        "INSERT INTO accounts (platform, account_name, nickname, group_name, "
                        "remark, status, last_check_time, retired_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                    {platforms[rng.bounded(4)], QStringLiteral("acc%1").arg(i),
                     words[rng.bounded(words.size())], words[rng.bounded(words.size())],
                     words[rng.bounded(words.size())],
                     roll == 0   ? "red"
                     : roll == 1 ? "yellow"
                     : roll == 2 ? ""
                                 : "green",
                     stamps[rng.bounded(stamps.size())], rng.bounded(12) == 0 ? "2026-01-01 00:00:00" : ""});
            }
        });
        const QDateTime now = clock::now();
        am::ListFilter retired;
        retired.retired = true;
        // The default filter and the retired filter must split the roster between them, so the two
        // lists together have to hold all 400 rows.
        std::vector<am::AccountLine> all = am::list_account_lines(am::ListFilter{});
        const auto retired_lines = am::list_account_lines(retired);
        all.insert(all.end(), retired_lines.begin(), retired_lines.end());
        QCOMPARE(int(all.size()), 400);

        const am::RosterCounts counts = am::count_accounts();
        QMap<QString, QList<int>> expected; // platform -> total, green, yellow, red
        int retired_count = 0;
        for (const auto& line : all) {
            if (line.retired()) {
                ++retired_count;
                continue;
            }
            const QString light = am::display_status(line, now);
            // A platform's first row creates an empty list here, and resize(4) fills it with
            // zeros; for later rows the size is already right and the counts stay.
            QList<int>& c = expected[line.platform];
            c.resize(4);
            c[0]++;
            // Slot 0 holds the total, 1 green, 2 yellow, and slot 3 takes whatever light is left,
            // so the three lights add up to the total.
            c[light == am::STATUS_GREEN ? 1 : light == am::STATUS_YELLOW ? 2 : 3]++;
        }
        QCOMPARE(counts.retired, retired_count);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const am::LightCounts& got = counts.platforms.value(it.key());
            QCOMPARE((QList<int>{got.total, got.green, got.yellow, got.red}), it.value());
        }

        for (int round = 0; round < 60; ++round) {
            am::ListFilter f;
            // About one search in three is empty. The others take the first one to three
            // characters of a word, since bounded(1, 4) excludes 4, and size() - 1 keeps the empty
            // last word out. "a%b" can give "a%", so wildcards are drawn as well.
            f.search = rng.bounded(3) == 0
                           ? QString()
                           : words[rng.bounded(words.size() - 1)].left(int(rng.bounded(1, 4)));
            f.group = rng.bounded(4) == 0 ? words[rng.bounded(words.size() - 1)] : QString();
            f.platform = rng.bounded(3) == 0 ? platforms[rng.bounded(4)] : QString();
            const QStringList lights = {QString(), am::STATUS_GREEN, am::STATUS_YELLOW, am::STATUS_RED};
            f.light = lights[rng.bounded(4)];
            f.retired = rng.bounded(5) == 0;
            // Sets are compared because order does not matter here. The in-memory side runs over
            // retired rows too, so matches() has to apply the retired flag itself.
            QSet<qint64> listed, matched;
            for (const auto& l : am::list_account_lines(f))
                listed.insert(l.id);
            for (const auto& l : all)
                if (am::matches(l, am::display_status(l, now), f))
                    matched.insert(l.id);
            QVERIFY2(listed == matched, qPrintable(QStringLiteral("search=%1 group=%2 platform=%3 light=%4")
                                                       .arg(f.search, f.group, f.platform, f.light)));
        }
    }

    // The page narrows the roster it holds in memory: each search must find what SQLite's LIKE
    // finds, letter case folded for ASCII only.
    void search_in_memory_agrees_with_like() {
        // The number keeps account names unique, while the nickname carries the text under test.
        int n = 0;
        for (const char* name :
             {"Ärger", "ärger", "KELVIN", "\u212Aelvin", "ab_cd", "abXcd", "店铺Abc", "x", "tail_end"})
            am::add_account(QStringLiteral("douyin"), QStringLiteral("n%1").arg(n++),
                            QString::fromUtf8(name));
        const auto all = am::list_account_lines(am::ListFilter{});
        const QDateTime now = clock::now();
        // Each pair probes a folding rule. "ä" must not find "Ärger", and "k" must find "KELVIN"
        // but not the word starting with the Kelvin sign U+212A, which full Unicode folding would
        // treat as "k". "B_C" has to find both "ab_cd" and "abXcd", as "_" is a wildcard in memory
        // too.
        for (const char* search : {"ä", "Ä", "k", "\u212A", "KEL", "B_C", "b%d", "%", "_", "店铺a", "ABC",
                                   "xx", "END", "tail_end", "ail_", "rg"}) {
            am::ListFilter f;
            f.search = QString::fromUtf8(search);
            // The matcher is built once per search and then applied to each line, the way a page
            // would filter a roster it already holds.
            const am::Matcher passes(f);
            QList<qint64> in_memory;
            for (const auto& l : all)
                if (passes(l, am::display_status(l, now)))
                    in_memory << l.id;
            // These are lists, not sets, so the filtered lines must also keep the order the
            // database query gives.
            QVERIFY2(in_memory == ids_of(am::list_accounts(f.search)), search);
        }
    }

    // Without a nickname the account name is used, group and remark lose their surrounding blanks,
    // and a new account counts as checked at the moment it is added.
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
        QCOMPARE(row.value("env_path").toString(),
                 publish_adapter::cookie_path(QStringLiteral("xiaohongshu"), QStringLiteral("a-b_C9")));
        QCOMPARE(am::find_by_name(QStringLiteral("xiaohongshu"), QStringLiteral("a-b_C9"))
                     ->value("id")
                     .toLongLong(),
                 id);
        // A name is looked up within its platform: the same name under douyin finds nothing.
        QVERIFY(!am::find_by_name(QStringLiteral("douyin"), QStringLiteral("a-b_C9")));
        QVERIFY(!am::get_account(id + 1));

        const qint64 named =
            am::add_account(QStringLiteral("douyin"), QStringLiteral("n1"), QStringLiteral("小店"));
        QCOMPARE(am::get_account(named)->value("nickname").toString(), QStringLiteral("小店"));
    }

    // An unknown platform is named by its raw id in the message, whereas a duplicate is reported
    // with the display name, "抖音" for douyin.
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
    void add_refusals() {
        QFETCH(QString, platform);
        QFETCH(QString, name);
        QFETCH(QString, error);
        // The existing account is what the two duplicate rows collide with. The size check
        // afterwards shows that a refused add stores nothing.
        am::add_account(QStringLiteral("douyin"), QStringLiteral("shop01"));
        QCOMPARE(account_error_of([&] { am::add_account(platform, name); }), error);
        QCOMPARE(am::list_accounts().size(), 1);
    }

    void same_name_on_other_platform_is_accepted() {
        am::add_account(QStringLiteral("douyin"), QStringLiteral("shop01"));
        am::add_account(QStringLiteral("tencent"), QStringLiteral("shop01"));
        QCOMPARE(am::list_accounts().size(), 2);
    }

    // The lookup in add_account finds no such account, so the clash appears only at the insert,
    // where the database reports it. That failure has to reach the caller with the same text as a
    // duplicate found by the lookup.
    void add_racing_duplicate_maps_to_duplicate_text() {
        // The trigger plays another writer that stores the same account between lookup and insert.
        Database::instance().execute(QStringLiteral(
            "CREATE TEMP TRIGGER race BEFORE INSERT ON accounts WHEN NEW.account_name = 'raced' BEGIN "
            "INSERT INTO accounts (platform, account_name) VALUES (NEW.platform, NEW.account_name); END"));
        QCOMPARE(
            account_error_of([] { am::add_account(QStringLiteral("kuaishou"), QStringLiteral("raced")); }),
            QStringLiteral("账号已存在：快手 / raced"));
    }

    void update_writes_only_passed_fields() {
        const qint64 id =
            am::add_account(QStringLiteral("douyin"), QStringLiteral("u1"), QStringLiteral("昵称"),
                            QStringLiteral("组"), QStringLiteral("旧备注"));
        // A red light and a January stamp differ from what a new account gets, so an edit that
        // also rewrote status or check time would show up below.
        am::set_status(id, am::STATUS_RED, QStringLiteral("2026-01-01 00:00:00"));
        // Shows the three cases at once: the nickname is not passed and stays, the group is passed
        // empty and is cleared, the remark is trimmed and replaced.
        am::update_account(id, std::nullopt, QString(), QStringLiteral("  新备注  "));
        Row row = *am::get_account(id);
        QCOMPARE(row.value("nickname").toString(), QStringLiteral("昵称"));
        QCOMPARE(row.value("group_name").toString(), QString());
        QCOMPARE(row.value("remark").toString(), QStringLiteral("新备注"));
        QCOMPARE(row.value("status").toString(), am::STATUS_RED);
        QCOMPARE(row.value("last_check_time").toString(), QStringLiteral("2026-01-01 00:00:00"));

        // A blank nickname is stored empty; the fallback to the account name belongs to adding,
        // not to editing.
        am::update_account(id, QStringLiteral(" "));
        QCOMPARE(am::get_account(id)->value("nickname").toString(), QString());
        QCOMPARE(am::get_account(id)->value("remark").toString(), QStringLiteral("新备注"));

        QCOMPARE(account_error_of([] { am::update_account(999, QStringLiteral("x")); }),
                 QStringLiteral("账号不存在：id=999"));
    }

    void set_status_checks_value_and_stamps_time() {
        const qint64 id = am::add_account(QStringLiteral("douyin"), QStringLiteral("s1"));
        am::set_status(id, am::STATUS_RED, QStringLiteral("2026-02-03 04:05:06"));
        QCOMPARE(account_error_of([&] { am::set_status(id, QStringLiteral("blue")); }),
                 QStringLiteral("非法状态：blue"));
        // The refusal has to come before the write: both the light and the stamp are still those
        // of the earlier call.
        QCOMPARE(am::get_account(id)->value("status").toString(), am::STATUS_RED);
        QCOMPARE(am::get_account(id)->value("last_check_time").toString(),
                 QStringLiteral("2026-02-03 04:05:06"));

        // The clock is moved on so that a stamp taken from it cannot be confused with the one
        // passed explicitly or with the time of creation.
        clock::set_now_function([] { return QDateTime(QDate(2026, 6, 1), QTime(8, 0, 0)); });
        am::set_status(id, am::STATUS_YELLOW);
        QCOMPARE(am::get_account(id)->value("status").toString(), am::STATUS_YELLOW);
        QCOMPARE(am::get_account(id)->value("last_check_time").toString(),
                 QStringLiteral("2026-06-01 08:00:00"));

        am::set_status(12345, am::STATUS_GREEN); // no such row: nothing happens
        QCOMPARE(am::list_accounts().size(), 1);
    }

    void delete_removes_row_credential_and_qr_images() {
        const QString platform = QStringLiteral("douyin");
        const QString name = QStringLiteral("a-b_c");
        const qint64 id = am::add_account(platform, name, QStringLiteral("昵称"));
        const QString cookie = publish_adapter::cookie_path(platform, name);
        const QDir folder = QFileInfo(cookie).absoluteDir();
        // The part after "qrcode_" may be anything, even empty.
        const QStringList ours = {QStringLiteral("douyin_a-b_c_login_qrcode_1.png"),
                                  QStringLiteral("douyin_a-b_c_login_qrcode_.png")};
        // Each name misses in one respect: the extension, a longer account name, another platform,
        // a backup of the credential, one differing letter, or text after ".png". A pattern that
        // is too loose would delete one of them.
        const QStringList others = {QStringLiteral("douyin_a-b_c_login_qrcode_1.jpg"),
                                    QStringLiteral("douyin_a-b_cd_login_qrcode_1.png"),
                                    QStringLiteral("kuaishou_a-b_c_login_qrcode_1.png"),
                                    QStringLiteral("douyin_a-b_c.json.bak"),
                                    QStringLiteral("douyin_aXb_c_login_qrcode_1.png"),
                                    QStringLiteral("douyin_a-b_c_login_qrcode_1.png.txt")};
        touch(cookie);
        for (const QString& f : ours + others)
            touch(folder.filePath(f));

        // The returned row is the account as it was before deletion, so the caller can still name
        // it.
        const Row deleted = am::delete_account(id);
        QCOMPARE(deleted.value("nickname").toString(), QStringLiteral("昵称"));
        QVERIFY(!am::get_account(id));
        QVERIFY(!QFileInfo::exists(cookie));
        for (const QString& f : ours)
            QVERIFY2(!QFileInfo::exists(folder.filePath(f)), qPrintable(f));
        for (const QString& f : others)
            QVERIFY2(QFileInfo::exists(folder.filePath(f)), qPrintable(f));

        QCOMPARE(account_error_of([&] { am::delete_account(id); }),
                 QStringLiteral("账号不存在：id=%1").arg(id));
    }

    // The credential is created last and the images in reverse order, so the credential coming
    // first cannot be a by-product of creation order. The order of the images is left open, hence
    // the set.
    void cleanup_returns_credential_first_then_images() {
        const QString cookie = publish_adapter::cookie_path(QStringLiteral("tencent"), QStringLiteral("v1"));
        const QDir folder = QFileInfo(cookie).absoluteDir();
        touch(folder.filePath(QStringLiteral("tencent_v1_login_qrcode_b.png")));
        touch(folder.filePath(QStringLiteral("tencent_v1_login_qrcode_a.png")));
        touch(cookie);
        const QStringList removed = am::cleanup_env(QStringLiteral("tencent"), QStringLiteral("v1"));
        QCOMPARE(removed.size(), 3);
        QCOMPARE(removed.first(), cookie);
        QCOMPARE(QSet<QString>(removed.begin() + 1, removed.end()),
                 (QSet<QString>{folder.filePath(QStringLiteral("tencent_v1_login_qrcode_a.png")),
                                folder.filePath(QStringLiteral("tencent_v1_login_qrcode_b.png"))}));
    }

    // The first check makes sure that asking for the path does not create the folder; otherwise
    // the case of a missing folder would not be tested.
    void cleanup_without_folder_returns_nothing() {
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
        // Has to be registered before the call that logs, and the test fails if the warning does
        // not come. The path is escaped because it may hold characters with a meaning in a regular
        // expression, such as dots.
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(
                QStringLiteral("^凭据文件删除失败：%1（.+）$").arg(QRegularExpression::escape(cookie))));
        // The result names what was really removed: the credential that stayed is left out, and
        // the image is still deleted after that failure.
        QCOMPARE(am::cleanup_env(QStringLiteral("douyin"), QStringLiteral("w1")), QStringList{qr});
        QVERIFY(QFileInfo::exists(cookie));
    }

    void cleanup_never_leaves_the_credential_folder() {
        // An ordinary account is used only to learn where the credential folder lies; the file to
        // be spared is then placed one level above it.
        const QString cookie = publish_adapter::cookie_path(QStringLiteral("douyin"), QStringLiteral("x"));
        // "../x" as platform would name <data root>/x_victim.json.
        const QString outside =
            QDir::cleanPath(QFileInfo(cookie).absolutePath() + QStringLiteral("/../x_victim.json"));
        // The file must exist beforehand, or a cleanup that reached outside the folder would leave
        // no trace.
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
    void delete_refused_while_items_refer() {
        QFETCH(bool, foreign_keys);
        const qint64 id = am::add_account(QStringLiteral("douyin"), QStringLiteral("busy"));
        const QString cookie = publish_adapter::cookie_path(QStringLiteral("douyin"), QStringLiteral("busy"));
        touch(cookie);
        reference_account(id);
        Database::instance().execute(
            QStringLiteral("PRAGMA foreign_keys = %1").arg(foreign_keys ? "ON" : "OFF"));
        QCOMPARE(
            account_error_of([&] { am::delete_account(id); }),
            QStringLiteral("账号仍被发布任务历史引用，暂不能删除；请保留账号并重新登录，或先处理相关任务"));
        // Row and credential must both survive, so files may be removed only once the deletion of
        // the row is certain.
        QVERIFY(am::get_account(id));
        QVERIFY(QFileInfo::exists(cookie));
    }

    // A green light turns yellow once 14 full days have passed since the check. Red and yellow are
    // shown as stored, and a time that cannot be read leaves green as it is.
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
        // Reads as 2026-05-01 09:05:07, exactly the limit, so fields without leading zeros must be
        // accepted.
        QTest::newRow("single-digit fields") << "green"
                                             << "2026-5-1 9:5:7"
                                             << "yellow";
        QTest::newRow("in the future") << "green"
                                       << "2026-06-30 00:00:00"
                                       << "green";
        QTest::newRow("empty time") << "green"
                                    << ""
                                    << "green";
        // Read as a date this would be over four months old and yellow; green shows that a stamp
        // without a time of day is not accepted.
        QTest::newRow("date only") << "green"
                                   << "2026-01-01"
                                   << "green";
        // The form is right but February has no 30th day, so the stamp counts as unreadable.
        QTest::newRow("impossible date") << "green"
                                         << "2026-02-30 00:00:00"
                                         << "green";
        QTest::newRow("garbage") << "green"
                                 << "last week"
                                 << "green";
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
        QCOMPARE(am::display_status(row, FIXED_NOW), QStringLiteral("green"));
        // May 29 plus 14 days is June 12, so 09:05:06 is the first yellow second, and one second
        // earlier the age is still 13 days 23:59:59.
        QCOMPARE(am::display_status(row, QDateTime(QDate(2026, 6, 12), QTime(9, 5, 6))),
                 QStringLiteral("yellow"));
        QCOMPARE(am::display_status(row, QDateTime(QDate(2026, 6, 12), QTime(9, 5, 5))),
                 QStringLiteral("green"));
    }

    void stale_accounts_uses_shown_light() {
        const qint64 fresh = am::add_account(QStringLiteral("douyin"), QStringLiteral("f"));
        const qint64 old1 = am::add_account(QStringLiteral("douyin"), QStringLiteral("o1"));
        const qint64 old_red = am::add_account(QStringLiteral("douyin"), QStringLiteral("o2"));
        const qint64 old2 = am::add_account(QStringLiteral("douyin"), QStringLiteral("o3"));
        am::set_status(old1, am::STATUS_GREEN, QStringLiteral("2026-04-01 00:00:00"));
        am::set_status(old_red, am::STATUS_RED, QStringLiteral("2026-04-01 00:00:00"));
        am::set_status(old2, am::STATUS_GREEN, QStringLiteral("2026-04-30 00:00:00"));
        // o3 was checked 15 days ago and o1 44 days ago, and the newer account comes first. o2 is
        // just as old as o1 but shows red, and the fresh account is green, so neither is listed.
        QCOMPARE(ids_of(am::stale_accounts()), (QList<qint64>{old2, old1}));
        // Rows passed in replace the roster, so o3, although stale, is missing from this result.
        const Rows given = {*am::get_account(fresh), *am::get_account(old1)};
        QCOMPARE(ids_of(am::stale_accounts(given)), QList<qint64>{old1});
    }

    // The suggestion is the lowest free number from 01 to 99 within the platform, written with two
    // digits.
    void next_suggestion_data() {
        QTest::addColumn<QStringList>("douyin_names");
        QTest::addColumn<QStringList>("kuaishou_names");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty roster") << QStringList{} << QStringList{} << "tarn_douyin_01";
        QTest::newRow("gap is reused")
            << QStringList{"tarn_douyin_01", "tarn_douyin_03"} << QStringList{} << "tarn_douyin_02";
        // Names are unique per platform, so a "tarn_douyin_01" held by a kuaishou account does not
        // block the same name for douyin.
        QTest::newRow("other platform does not count")
            << QStringList{} << QStringList{"tarn_douyin_01", "tarn_kuaishou_01"} << "tarn_douyin_01";
        QTest::newRow("unpadded and longer names do not count")
            << QStringList{"tarn_douyin_1", "tarn_douyin_001", "tarn_douyin_01x"} << QStringList{}
            << "tarn_douyin_01";
        // Takes all 99 two-digit names (7 becomes "07"), which forces the fallback: the time of
        // day from the fixed clock, 09:05:07, as "090507".
        QStringList all;
        for (int n = 1; n <= 99; ++n)
            all << QStringLiteral("tarn_douyin_%1").arg(n, 2, 10, QLatin1Char('0'));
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

// Starts a QCoreApplication without a GUI, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(AccountManagerTest)
#include "test_account_manager.moc"
