// The scheduler with pacing rules and automatic pause, against the engine simulator.

#include "core/clock.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/pacer.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/publish_world.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tarn;
namespace ts = tarn::task_service;
using K = Settings::Key;

namespace {

// Upper limit for each QTRY wait below. A wait ends as soon as its condition holds, so the full 15
// seconds are spent only by a test that is about to fail.
constexpr int WAIT_MS = 15000;

// Adds readers for the two records the tests compare: the simulator's run log, which tells what
// was really launched, and the ledger, which tells what the scheduler says about it.
struct World : test::PublishWorld {
    // One entry per recorded run, in log order, so comparing the list checks order and count
    // together: a second run of acc1 would give {acc2, acc1, acc1} and fail.
    QStringList run_accounts() const {
        QStringList out;
        for (const auto& r : test::sim_runs(engine_root))
            out << r.value(QStringLiteral("account")).toString();
        return out;
    }

    // The tests rely on the items coming back in the order the accounts were given to create_task:
    // with {a1, a2}, ids[0] belongs to a1 and ids[1] to a2.
    static QList<qint64> items_of(qint64 task) {
        QList<qint64> ids;
        for (const Row& r : ts::task_items(task))
            ids << r.value(QStringLiteral("id")).toLongLong();
        return ids;
    }
    static QString status(qint64 id) { return item_status(id); }
};

} // namespace

class SchedulerPacingTest : public QObject {
    Q_OBJECT
private slots:
    // Runs after each test function, also when a failed check returned from it early. One test
    // installs a clock that refers to a local variable, so the function must not outlive that
    // test.
    void cleanup() { clock::set_now_function(nullptr); }

    void held_items_wait_their_turn_and_start_once_when_due() {
        // Declared before the scheduler and therefore destroyed after it: the scheduler holds a
        // pointer to the settings that live in here.
        World w;
        const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
        // acc1 published half an hour ago; the rule wants 40 minutes between two on one account.
        const QDateTime real_now = QDateTime::currentDateTime();
        auto& db = Database::instance();
        // The history item needs a task to belong to, so a finished one is written first and its
        // row id is used below.
        const qint64 old =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, status) VALUES (?, 'done')"),
                       {w.content})
                .lastrowid;
        // The row is written before the scheduler exists, so the pacer can know of it only from
        // the ledger. The expected wait follows from started_at: 2400 - 1800 = 600 s. Counting
        // from finished_at would give 2400 - 1700 = 700 s, which the tolerance further down
        // rejects.
        db.execute(
            QStringLiteral(
                "INSERT INTO publish_task_items (task_id, account_id, status, started_at, finished_at) "
                "VALUES (?, ?, 'success', ?, ?)"),
            {old, a1, real_now.addSecs(-1800).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
             real_now.addSecs(-1700).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))});
        // set() returns the text of the refusal; an empty one means the value was taken.
        QVERIFY(w.settings->set(K::PacingAccountIntervalMin, 40).isEmpty());

        PublishScheduler s;
        s.set_settings(w.settings.get());
        s.start();
        // The held account is put first on purpose of the check: acc2 has to overtake it, so a
        // held item must not block the ones behind it.
        const qint64 task = ts::create_task(w.content, ts::MODE_NOW, {a1, a2});
        const auto ids = World::items_of(task);
        s.enqueue_task(task);

        // acc2 goes first; acc1 keeps its place and says why it waits.
        QTRY_COMPARE_WITH_TIMEOUT(World::status(ids[1]), ts::ITEM_SUCCESS, WAIT_MS);
        // An item can read as success while the scheduler is still finishing the run or sitting
        // out its gap. Only once both are over does a queued acc1 prove that the interval rule
        // holds it.
        QTRY_VERIFY_WITH_TIMEOUT(!s.is_busy() && !s.is_cooling(), WAIT_MS);
        QCOMPARE(World::status(ids[0]), ts::ITEM_QUEUED);
        QCOMPARE(s.pending().size(), 1);
        QVERIFY2(
            s.pacer()->hold_text(ids[0]).startsWith(QStringLiteral("等待节奏：该账号发布间隔未到，预计 ")),
            qPrintable(s.pacer()->hold_text(ids[0])));
        QVERIFY(s.pacer()->estimated_finish(task).isValid());
        // It sleeps until then (about ten minutes), no polling in between.
        QVERIFY(s.pacer()->wake_timer()->isActive());
        // 40 minutes less the 30 already passed is 600000 ms. The 15 s of slack cover the time
        // acc2's run took, since the timer may have been set again after it.
        QVERIFY2(qAbs(s.pacer()->wake_timer()->interval() - 600000) < 15000,
                 qPrintable(QString::number(s.pacer()->wake_timer()->interval())));
        QCOMPARE(w.run_accounts(), QStringList{QStringLiteral("acc2")});

        // Waking early changes nothing; at the due time the item starts, once.
        emit s.pacer()->wake();
        QCOMPARE(World::status(ids[0]), ts::ITEM_QUEUED);
        // The item is due 600 s after real_now, so 601 s is just past it. The timer counts real
        // time and does not notice the replaced clock, which is why wake() is emitted by hand.
        clock::set_now_function([real_now] { return real_now.addSecs(601); });
        emit s.pacer()->wake();
        // The second wake finds the item already taken up by the first. It must not launch it
        // again, which the list of runs below would show.
        emit s.pacer()->wake();
        QTRY_COMPARE_WITH_TIMEOUT(World::status(ids[0]), ts::ITEM_SUCCESS, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!s.is_busy() && !s.is_cooling(), WAIT_MS);
        QCOMPARE(w.run_accounts(), (QStringList{QStringLiteral("acc2"), QStringLiteral("acc1")}));
        // The reason for waiting goes away with the start; a text left over would describe a wait
        // that has ended.
        QVERIFY(s.pacer()->hold_text(ids[0]).isEmpty());
        s.stop();
    }

    // The history the rules weigh is read once and then follows the scheduler's own starts: a
    // start made a moment ago must hold the account's next item without the ledger being read.
    void a_start_of_this_session_holds_the_accounts_next_item() {
        World w;
        const qint64 a1 = w.account(QStringLiteral("acc1"));
        QVERIFY(w.settings->set(K::PacingAccountIntervalMin, 40).isEmpty());
        PublishScheduler s;
        s.set_settings(w.settings.get());
        s.start();
        // Pausing first lets both tasks enter the queue before anything starts. Otherwise the
        // first could be running before the second is enqueued, and the two would not compete for
        // the same account.
        s.pacer()->pause(QStringLiteral("测试"));
        const qint64 first = ts::create_task(w.content, ts::MODE_NOW, {a1});
        const qint64 second = ts::create_task(w.content, ts::MODE_NOW, {a1});
        s.enqueue_task(first);
        s.enqueue_task(second);
        const qint64 item1 = World::items_of(first).first(), item2 = World::items_of(second).first();
        s.pacer()->resume();
        QTRY_COMPARE_WITH_TIMEOUT(World::status(item1), ts::ITEM_SUCCESS, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!s.is_busy() && !s.is_cooling(), WAIT_MS);
        // Being idle may be just the moment before another start. The extra 100 ms of event loop
        // give a wrong start of item2 the time to show.
        QTest::qWait(100);
        QCOMPARE(World::status(item2), ts::ITEM_QUEUED);
        QVERIFY2(s.pacer()->hold_text(item2).startsWith(QStringLiteral("等待节奏：该账号发布间隔未到")),
                 qPrintable(s.pacer()->hold_text(item2)));
        QCOMPARE(w.run_accounts(), QStringList{QStringLiteral("acc1")});
        s.stop();
    }

    // The wall clock was set back an hour after acc1's last start: that start now lies an hour
    // ahead, and the interval counts from now instead of from it.
    void clock_set_back_measures_the_interval_from_now() {
        World w;
        const qint64 a1 = w.account(QStringLiteral("acc1"));
        const QDateTime real_now = QDateTime::currentDateTime();
        QDateTime now = real_now;
        // Captured by reference, so each later assignment to now moves the clock for the scheduler
        // too. It is installed before the scheduler starts, so the first reading of the history
        // already uses it.
        clock::set_now_function([&now] { return now; });
        auto& db = Database::instance();
        const qint64 old =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, status) VALUES (?, 'done')"),
                       {w.content})
                .lastrowid;
        // The stored start is 3600 s ahead of the clock. Measured from it, the next item would be
        // due at 3600 + 2400 = 6000 s; measured from now, at 2400 s.
        db.execute(
            QStringLiteral(
                "INSERT INTO publish_task_items (task_id, account_id, status, started_at, finished_at) "
                "VALUES (?, ?, 'success', ?, ?)"),
            {old, a1, real_now.addSecs(3600).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
             real_now.addSecs(3700).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))});
        QVERIFY(w.settings->set(K::PacingAccountIntervalMin, 40).isEmpty());

        PublishScheduler s;
        s.set_settings(w.settings.get());
        s.start();
        const qint64 task = ts::create_task(w.content, ts::MODE_NOW, {a1});
        const qint64 item = World::items_of(task).first();
        s.enqueue_task(task);
        QTest::qWait(100);
        QCOMPARE(World::status(item), ts::ITEM_QUEUED);
        QVERIFY2(s.pacer()->hold_text(item).startsWith(QStringLiteral("等待节奏：该账号发布间隔未到")),
                 qPrintable(s.pacer()->hold_text(item)));
        // A second task read in between reads the history again; the start keeps the moment it
        // was first seen ahead rather than moving with the clock.
        now = real_now.addSecs(1200);
        // acc2 has no history, so its task runs at once and brings the scheduler to weigh the
        // rules again at 1200 s. If the start ahead were moved to the new now, acc1 would become
        // due at 1200 + 2400 = 3600 s.
        const qint64 other = ts::create_task(w.content, ts::MODE_NOW, {w.account(QStringLiteral("acc2"))});
        s.enqueue_task(other);
        QTRY_COMPARE_WITH_TIMEOUT(World::status(World::items_of(other).first()), ts::ITEM_SUCCESS, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!s.is_busy() && !s.is_cooling(), WAIT_MS);
        QCOMPARE(World::status(item), ts::ITEM_QUEUED);
        // Forty minutes after the clock went back, not forty after the start an hour ahead.
        now = real_now.addSecs(40 * 60 + 5);
        // The clock stands at 2405 s: past 2400, but short of both 3600 and 6000. A start here
        // therefore rules out the two wrong readings, the moving one and the one from the stored
        // time.
        emit s.pacer()->wake();
        QTRY_COMPARE_WITH_TIMEOUT(World::status(item), ts::ITEM_SUCCESS, WAIT_MS);
        QCOMPARE(w.run_accounts(), (QStringList{QStringLiteral("acc2"), QStringLiteral("acc1")}));
        s.stop();
    }

    // The expired login reaches the scheduler in two different forms. Both have to be recognised
    // as the same kind of failure, or the consecutive count would not reach the pause.
    void pauses_after_expired_logins_and_stays_paused_across_a_restart_data() {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("the engine's pre-check") << QStringLiteral("cookie_expired");
        QTest::newRow("a platform's Chinese wording") << QStringLiteral("verdict_expired_cn");
    }

    void pauses_after_expired_logins_and_stays_paused_across_a_restart() {
        QFETCH(QString, scenario);
        World w;
        // Scenarios are keyed by platform, account and engine command. acc3 gets none, so nothing
        // but the pause can keep its item from succeeding.
        w.scenarios({{QStringLiteral("douyin/acc1/upload-video"), scenario},
                     {QStringLiteral("douyin/acc2/upload-video"), scenario}});
        const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2")),
                     a3 = w.account(QStringLiteral("acc3"));
        {
            // The block stands for one session: leaving it destroys the scheduler, so the second
            // part can learn of the pause only from what was stored.
            PublishScheduler s;
            s.set_settings(w.settings.get());
            // Attached before start() so that no change is missed; exactly one is expected,
            // although two items fail.
            QSignalSpy paused(s.pacer(), &PublishPacer::paused_changed);
            s.start();
            const qint64 task = ts::create_task(w.content, ts::MODE_NOW, {a1, a2, a3});
            const auto ids = World::items_of(task);
            s.enqueue_task(task);
            QTRY_COMPARE_WITH_TIMEOUT(paused.size(), 1, WAIT_MS);
            // The second argument of the signal is the reason shown to the user. It names the
            // platform and the count that set off the pause.
            QCOMPARE(paused[0][1].toString(), QStringLiteral("抖音 连续 2 条登录失效"));
            QTRY_VERIFY_WITH_TIMEOUT(!s.is_busy(), WAIT_MS);
            QTest::qWait(300); // well past the gap: nothing more starts
            QCOMPARE(World::status(ids[2]), ts::ITEM_QUEUED);
            QCOMPARE(w.run_accounts().size(), 2);
            // Apart from the pause, each expired login also marks its own account red in the
            // roster.
            for (const qint64 id : {a1, a2})
                QCOMPARE(Database::instance()
                             .scalar(QStringLiteral("SELECT status FROM accounts WHERE id = ?"), {id})
                             .toString(),
                         QStringLiteral("red"));
            s.stop();
        }
        // A newly built AppConfig is asked, so the flag must have reached the file and not just
        // the memory of w.settings.
        QCOMPARE(AppConfig().get(QStringLiteral("scheduler_paused")).toBool(), true);

        // The next start keeps the pause: a new task waits until 继续.
        AppConfig config;
        // New settings over a new config, instead of w.settings, so that the pause cannot come
        // from values kept in memory. Both are declared before the scheduler that uses them.
        Settings settings(&config);
        PublishScheduler s;
        s.set_settings(&settings);
        s.start();
        QVERIFY(s.pacer()->is_paused());
        // With the failing scenarios gone, the item would succeed if started, so staying queued is
        // due to the pause.
        w.scenarios({});
        const qint64 task = ts::create_task(w.content, ts::MODE_NOW, {a3});
        const qint64 item = World::items_of(task).first();
        s.enqueue_task(task);
        QTest::qWait(200);
        QCOMPARE(World::status(item), ts::ITEM_QUEUED);
        s.pacer()->resume();
        QTRY_COMPARE_WITH_TIMEOUT(World::status(item), ts::ITEM_SUCCESS, WAIT_MS);
        // resume() also clears the stored flag; otherwise the next start would be paused again.
        QCOMPARE(AppConfig().get(QStringLiteral("scheduler_paused")).toBool(), false);
        QCOMPARE(w.run_accounts().size(), 3);
        s.stop();
    }
};

QTEST_GUILESS_MAIN(SchedulerPacingTest)
#include "test_scheduler_pacing.moc"
