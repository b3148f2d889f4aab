// The computer is kept awake while publishing is due, and only then.

#include "core/clock.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/keep_awake.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/publish_world.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tarn;
namespace ts = tarn::task_service;
using K = Settings::Key;

// One test feeds the bare decision function fixed values, the other lets a live object read the
// ledger, the settings and a replaced clock.
class KeepAwakeTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function, a failed one too. The clock function set below
    // refers to a local variable of its test, so it must not outlive that test.
    void cleanup() {
        clock::set_now_function(nullptr);
        KeepAwake::set_power_source_override(nullptr);
    }

    // Every time is relative to 09:00 and the lead is 10 minutes. The lead includes its end: 09:10
    // gives a reason, 09:11 gives none. A default QDateTime stands for no such time.
    void reason_data() {
        const QDateTime now(QDate(2027, 1, 2), QTime(9, 0));
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("waiting");
        QTest::addColumn<QDateTime>("paced");
        QTest::addColumn<QDateTime>("scheduled");
        QTest::addColumn<QString>("expected");
        QTest::newRow("idle") << false << 0 << QDateTime() << QDateTime() << QString();
        QTest::newRow("running") << true << 3 << QDateTime() << QDateTime() << QStringLiteral("发布进行中");
        QTest::newRow("waiting out a gap")
            << false << 2 << QDateTime() << QDateTime() << QStringLiteral("队列中还有 2 条待发布");
        // Two items wait, but their next turn lies a day ahead, far past the 10 minutes, so the
        // queue alone is no reason.
        QTest::newRow("held until tomorrow") << false << 2 << now.addDays(1) << QDateTime() << QString();
        QTest::newRow("held, due within the lead")
            << false << 1 << now.addSecs(9 * 60) << QDateTime() << QStringLiteral("队列中还有 1 条待发布");
        QTest::newRow("scheduled within the lead")
            << false << 0 << QDateTime() << now.addSecs(10 * 60) << QStringLiteral("定时任务将于 09:10 开始");
        QTest::newRow("scheduled later") << false << 0 << QDateTime() << now.addSecs(11 * 60) << QString();
        QTest::newRow("scheduled and missed")
            << false << 0 << QDateTime() << now.addSecs(-60) << QStringLiteral("定时任务将于 08:59 开始");
    }
    void reason() {
        QFETCH(bool, running);
        QFETCH(int, waiting);
        QFETCH(QDateTime, paced);
        QFETCH(QDateTime, scheduled);
        QFETCH(QString, expected);
        // Must equal the moment in reason_data(), whose rows carry absolute times.
        const QDateTime now(QDate(2027, 1, 2), QTime(9, 0));
        QCOMPARE(KeepAwake::reason_for({running, waiting, paced, scheduled}, now, 10), expected);
    }

    // A scheduled task in the ledger keeps the computer awake from the lead on; the switch, and
    // battery power unless allowed, let it sleep.
    void scheduled_task_from_the_ledger() {
        test::PublishWorld w;
        const qint64 account = w.account(QStringLiteral("acc1"));
        const QDateTime now(QDate(2027, 1, 2), QTime(9, 0));
        clock::set_now_function([&] { return now; });
        const qint64 task =
            ts::create_task(w.content, ts::MODE_SCHEDULED, {account}, QStringLiteral("2027-01-02 11:30"));
        QVERIFY(task > 0);
        PublishScheduler scheduler;
        // Declared after the world and the scheduler, so it is destroyed before the objects it
        // points to.
        KeepAwake awake(&scheduler, w.settings.get());
        QSignalSpy changes(&awake, &KeepAwake::reason_changed);

        awake.evaluate();
        QCOMPARE(awake.reason(), QString()); // 2.5 h ahead

        // 180 minutes cover the 150 until 11:30. No evaluate() follows: the changed setting has to
        // take effect by itself. The earlier evaluation left the reason empty, so this is the
        // first signal.
        QVERIFY(w.settings->set(K::KeepAwakeLeadMin, 180).isEmpty());
        QCOMPARE(awake.reason(), QStringLiteral("定时任务将于 11:30 开始"));
        QCOMPARE(changes.count(), 1);

        // The task is still within the lead, so only the power source can empty the reason here.
        KeepAwake::set_power_source_override([] { return std::optional<bool>(false); });
        awake.evaluate();
        QCOMPARE(awake.reason(), QString());
        QVERIFY(w.settings->set(K::KeepAwakeOnBattery, true).isEmpty());
        QCOMPARE(awake.reason(), QStringLiteral("定时任务将于 11:30 开始"));

        // The switch wins although the task is within the lead and battery use is allowed.
        QVERIFY(w.settings->set(K::KeepAwake, false).isEmpty());
        QCOMPARE(awake.reason(), QString());
        QVERIFY(!awake.holding());
    }
};

QTEST_GUILESS_MAIN(KeepAwakeTest)
#include "test_keep_awake.moc"
