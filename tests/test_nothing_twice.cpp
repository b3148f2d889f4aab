// The application ended mid-publish (SIGKILL or SIGTERM) and started again publishes nothing a
// second time, leaves no process of the run behind and keeps the run's output as evidence.

#include "core/clock.h"
#include "db/database.h"
#include "publish/run_evidence.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/process_kill.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <sqlite3.h>

using namespace tarn;

using test::app_env;

#ifdef Q_OS_WIN
constexpr int SIGKILL = 9; // the C runtime here names no signal for an end that cannot be refused
#endif

class NothingTwiceTest : public QObject {
    Q_OBJECT
private slots:
    void ended_app_leaves_item_unknown_and_engine_started_once_data();
    void ended_app_leaves_item_unknown_and_engine_started_once();
    void app_killed_while_the_result_waits_for_the_database();
    void suspended_app_never_publishes_a_missed_schedule();
    void power_cut_takes_back_the_ledger_not_the_engine_data();
    void power_cut_takes_back_the_ledger_not_the_engine();
    void deleted_write_ahead_log_publishes_nothing_again();
};

namespace {

bool alive(qint64 pid) {
#ifdef Q_OS_WIN
    return test::process_alive(pid);
#else
    // A zombie (reaped by nobody yet) counts as gone: it runs nothing any more.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = f.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) != "Z";
#endif
}

// The engine and the child it started (the browser of the real engine).
QList<qint64> run_processes(const QString& engine) {
    QList<qint64> pids;
    for (const QJsonObject& run : test::sim_runs(engine))
        pids << run.value(QStringLiteral("pid")).toInteger();
    QFile f(QDir(engine).filePath(QStringLiteral("sim_children.jsonl")));
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                pids << QJsonDocument::fromJson(line).object().value(QStringLiteral("pid")).toInteger();
    return pids;
}

QString read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A video task due at the current minute (or `minutes` later): the first poll of the app at or
// after that minute hands it to the engine.
qint64 due_item(const test::TempBase& base, int minutes = 0) {
    const QString video = base.file(QStringLiteral("clip.mp4"));
    QFile(video).open(QIODevice::WriteOnly);
    auto& db = Database::instance();
    const qint64 acc =
        db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', 'acc1')"))
            .lastrowid;
    const qint64 content =
        db.execute(QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 't', ?)"),
                   {QStringLiteral("[\"%1\"]").arg(video)})
            .lastrowid;
    const qint64 task =
        db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at) "
                                  "VALUES (?, 'scheduled', strftime('%Y-%m-%d %H:%M', 'now', "
                                  "'localtime', ?))"),
                   {content, QStringLiteral("+%1 minutes").arg(minutes)})
            .lastrowid;
    const qint64 item =
        db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                   {task, acc})
            .lastrowid;
    db.close();
    return item;
}

// The ledger as the disk holds it at one moment: the database file and its write-ahead log. Put
// back, it is the ledger a power cut at that moment leaves (the log cut back to the commits
// before it); the evidence folders, written by then, stay as they are.
struct LedgerCopy {
    QByteArray db, wal;
    bool taken = false;

    void take(const test::TempBase& base) {
        db = test::read_file(base.data(QStringLiteral("tarn.db")));
        wal = test::read_file(base.data(QStringLiteral("tarn.db-wal")));
        taken = true;
    }
    void put_back(const test::TempBase& base) const {
        Database::instance().close();
        test::write_file(base.data(QStringLiteral("tarn.db")), db);
        QFile::remove(base.data(QStringLiteral("tarn.db-shm")));
        QFile::remove(base.data(QStringLiteral("tarn.db-wal")));
        if (!wal.isEmpty())
            test::write_file(base.data(QStringLiteral("tarn.db-wal")), wal);
    }
};

qint64 scheduled_item(const test::TempBase& base, const QString& minute) {
    const QString video = base.file(QStringLiteral("clip.mp4"));
    test::write_file(video, "v");
    auto& db = Database::instance();
    const qint64 acc =
        db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', 'acc1')"))
            .lastrowid;
    const qint64 content =
        db.execute(QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 't', ?)"),
                   {QStringLiteral("[\"%1\"]").arg(video)})
            .lastrowid;
    const qint64 task =
        db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at) "
                                  "VALUES (?, 'scheduled', ?)"),
                   {content, minute})
            .lastrowid;
    return db
        .execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                 {task, acc})
        .lastrowid;
}

Row item_row(qint64 item) {
    return Database::instance().query_one(QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"),
                                          {item});
}

} // namespace

void NothingTwiceTest::ended_app_leaves_item_unknown_and_engine_started_once_data() {
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGKILL, then restart") << int(SIGKILL);
#ifndef Q_OS_WIN // Windows has no SIGTERM: its app is ended by TerminateProcess or asked via its window
    QTest::newRow("SIGTERM: the normal quit path") << int(SIGTERM);
#endif
}

void NothingTwiceTest::ended_app_leaves_item_unknown_and_engine_started_once() {
    QFETCH(int, sig);
    test::TempBase base;
    base.write_config(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
                              "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 60})");
    const QString engine = base.install_dev_engine();
    {
        QFile f(QDir(engine).filePath(QStringLiteral("sim_scenarios.json")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"*/*/upload-video": "grandchild_hang"})");
    }
    const qint64 item = due_item(base);

    QProcess app;
    app.setProcessEnvironment(app_env(base.path()));
    app.start(QStringLiteral(TARN_TEST_APP_EXE), {});
    QVERIFY(app.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(run_processes(engine).size() == 2, 20000);
    // The app has taken in the engine's output so far (streamed beside the evidence).
    const QString part = base.data(QStringLiteral("evidence/item_%1/.stdout.part").arg(item));
    QTRY_VERIFY_WITH_TIMEOUT(read_all(part).contains(QStringLiteral("模拟卡住")), 20000);
    const QList<qint64> pids = run_processes(engine);
    if (sig == SIGKILL)
        test::kill_hard(app.processId());
#ifdef Q_OS_UNIX
    else
        ::kill(pid_t(app.processId()), sig);
#endif
    QVERIFY(app.waitForFinished(10000));
    if (sig == SIGTERM)
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    // Also after SIGKILL: the run's group ends with the app, not only at the next start.
    for (const qint64 pid : pids)
        QTRY_VERIFY2(!alive(pid), qPrintable(QStringLiteral("process %1 outlived the app").arg(pid)));

    QProcess again;
    again.setProcessEnvironment(app_env(base.path()));
    again.start(QStringLiteral(TARN_TEST_APP_EXE), {QStringLiteral("--selfcheck")});
    QVERIFY(again.waitForFinished(20000));
    QCOMPARE(again.exitCode(), 0);

    // The restart ended what the killed app left running before anything could be retried.
    for (const qint64 pid : pids)
        QTRY_VERIFY2(!alive(pid), qPrintable(QStringLiteral("process %1 outlived the restart").arg(pid)));

    auto& db = Database::instance();
    const Row r = db.query_one(QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"), {item});
    QCOMPARE(r.value(QStringLiteral("status")).toString(), task_service::ITEM_UNKNOWN);
    QCOMPARE(r.value(QStringLiteral("result_reason")).toString(),
             sig == SIGTERM ? PublishScheduler::STOP_REASON : task_service::INTERRUPTED_REASON);
    // Either way the output of the cut-off run is the item's evidence.
    const QString log = test::run_log_text(r.value(QStringLiteral("evidence_path")).toString());
    QVERIFY2(log.startsWith(QStringLiteral("returncode: -1\n\n[stdout]\n")), qPrintable(log.left(300)));
    QVERIFY(log.contains(QStringLiteral("模拟浏览器子进程已启动")));
    QVERIFY(!QFileInfo::exists(QFileInfo(r.value(QStringLiteral("evidence_path")).toString())
                                   .dir()
                                   .filePath(QStringLiteral(".stdout.part"))));
    QCOMPARE(test::sim_runs(engine).size(), 1);
    QCOMPARE(db.integrity_check().second, QStringLiteral("ok"));
}

void NothingTwiceTest::app_killed_while_the_result_waits_for_the_database() {
    test::TempBase base;
    base.write_config(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
                              "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 60})");
    const QString engine = base.install_dev_engine();
    {
        QFile f(QDir(engine).filePath(QStringLiteral("sim_scenarios.json")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"*/*/upload-video": "slow:1"})");
    }
    const qint64 item = due_item(base);

    QProcess app;
    app.setProcessEnvironment(app_env(base.path()));
    app.start(QStringLiteral(TARN_TEST_APP_EXE), {});
    QVERIFY(app.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(test::sim_runs(engine).size() == 1, 20000);
    // Another program takes the database while the engine finishes its publish.
    sqlite3* other = nullptr;
    QCOMPARE(sqlite3_open(base.data(QStringLiteral("tarn.db")).toUtf8().constData(), &other), SQLITE_OK);
    QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const QString evidence = base.data(QStringLiteral("evidence/item_%1").arg(item));
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(QDir(evidence).filePath(QStringLiteral(".engine_result.json"))), 20000);
    QTest::qWait(300); // the app is retrying its write now
    QCOMPARE(app.state(), QProcess::Running);
    test::kill_hard(app.processId());
    QVERIFY(app.waitForFinished(10000));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    QProcess again;
    again.setProcessEnvironment(app_env(base.path()));
    again.start(QStringLiteral(TARN_TEST_APP_EXE), {QStringLiteral("--selfcheck")});
    QVERIFY(again.waitForFinished(20000));
    QCOMPARE(again.exitCode(), 0);

    // The engine said it published, and its result marker says so to the next start.
    const Row r = Database::instance().query_one(
        QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"), {item});
    QCOMPARE(r.value(QStringLiteral("status")).toString(), task_service::ITEM_SUCCESS);
    QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), QString());
    QVERIFY(test::run_log_text(r.value(QStringLiteral("evidence_path")).toString())
                .startsWith(QStringLiteral("returncode: 0\n")));
    QCOMPARE(test::sim_runs(engine).size(), 1);
}

void NothingTwiceTest::suspended_app_never_publishes_a_missed_schedule() {
#ifndef Q_OS_UNIX
    QSKIP("suspends and resumes the app with SIGSTOP and SIGCONT");
#else
    test::TempBase base;
    // A grace of 3 s keeps the test short; the default is minutes.
    base.write_config(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
                              "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 60,
                              "publish_missed_grace_min": 0.05})");
    const QString engine = base.install_dev_engine();
    // Leave the app the rest of the minute to start before the task falls due.
    while (QTime::currentTime().second() >= 45)
        QTest::qWait(200);
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime due = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute())).addSecs(60);
    const qint64 item = due_item(base, 1);

    QProcess app;
    app.setProcessEnvironment(app_env(base.path()));
    app.start(QStringLiteral(TARN_TEST_APP_EXE), {});
    QVERIFY(app.waitForStarted());
    const QString log = base.data(
        QStringLiteral("logs/tarn_%1.log").arg(QDate::currentDate().toString(QStringLiteral("yyyyMM"))));
    QTRY_VERIFY_WITH_TIMEOUT(read_all(log).contains(QStringLiteral("发布调度器已启动")), 20000);
    QVERIFY2(QDateTime::currentDateTime() < due, "the app took the whole minute to start");
    // The laptop sleeps across the task's minute and wakes after the grace.
    ::kill(pid_t(app.processId()), SIGSTOP);
    while (QDateTime::currentDateTime() < due.addSecs(3 + 2))
        QTest::qWait(200);
    ::kill(pid_t(app.processId()), SIGCONT);

    const auto status = [&] {
        const Row r = Database::instance().query_one(
            QStringLiteral("SELECT status FROM publish_task_items WHERE id = ?"), {item});
        Database::instance().close();
        return r.value(QStringLiteral("status")).toString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(status(), task_service::ITEM_UNKNOWN, 20000);
    QTest::qWait(500); // time enough for a wrong start to show
    ::kill(pid_t(app.processId()), SIGTERM);
    QVERIFY(app.waitForFinished(20000));
    const Row r = Database::instance().query_one(
        QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"), {item});
    QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), task_service::MISSED_SCHEDULE_REASON);
    QCOMPARE(test::sim_runs(engine).size(), 0);
#endif
}

void NothingTwiceTest::power_cut_takes_back_the_ledger_not_the_engine_data() {
    // When the power went, relative to the one publish of a due scheduled task.
    QTest::addColumn<QString>("cut");
    QTest::newRow("before the hand-over: the task waits again, the engine had it") << "before";
    QTest::newRow("after the task went running: the item waits again, the engine had it") << "task_running";
    QTest::newRow("after the synced hand-over") << "handed_over";
    QTest::newRow("before the engine started: nothing to speak of") << "never_started";
}

// The ledger cut back to an earlier commit while the engine's run is on the disk: the next start
// settles from the evidence and never hands the item over again; where no run happened the item
// is certainly unpublished, and a person's retry publishes it once.
void NothingTwiceTest::power_cut_takes_back_the_ledger_not_the_engine() {
    QFETCH(QString, cut);
    const bool never_started = cut == QLatin1String("never_started");
    test::TempBase base;
    base.write_config(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
                          "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 60})");
    const QString engine = base.install_dev_engine();
    const QDateTime now(QDate(2030, 3, 1), QTime(14, 30, 10));
    clock::set_now_function([now] { return now; });
    const qint64 item = scheduled_item(base, QStringLiteral("2030-03-01 14:30"));
    const auto settled = [item] {
        return task_service::TERMINAL_ITEM_STATES.contains(
            item_row(item).value(QStringLiteral("status")).toString());
    };

    LedgerCopy ledger;
    if (cut == QLatin1String("before"))
        ledger.take(base);
    {
        PublishScheduler s;
        // Held back by a pause: the task is handed to the queue, the engine never started.
        if (never_started)
            s.pacer()->pause(QStringLiteral("断电前"));
        connect(&s, &PublishScheduler::task_changed, this, [&] {
            if (!ledger.taken && (cut == QLatin1String("task_running") || never_started))
                ledger.take(base);
        });
        connect(&s, &PublishScheduler::item_changed, this, [&] {
            if (!ledger.taken && cut == QLatin1String("handed_over"))
                ledger.take(base);
        });
        s.start();
        if (never_started)
            QTRY_VERIFY_WITH_TIMEOUT(ledger.taken && s.pending().size() == 1, 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(settled() && !s.is_busy(), 20000);
        QVERIFY(ledger.taken);
        // The power goes: no stop, nothing more reaches the ledger.
    }
    QCOMPARE(test::sim_runs(engine).size(), never_started ? 0 : 1);
    ledger.put_back(base);
    QVERIFY(!settled()); // the ledger lost the outcome

    PublishScheduler s;
    s.start();
    QTest::qWait(300); // start-up and several due polls
    const Row r = item_row(item);
    if (never_started) {
        QCOMPARE(r.value(QStringLiteral("status")).toString(), task_service::ITEM_FAILED);
        QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), task_service::NOT_STARTED_REASON);
        QCOMPARE(test::sim_runs(engine).size(), 0);
        s.enqueue_task(task_service::retry_item(item));
        QTRY_VERIFY_WITH_TIMEOUT(settled() && !s.is_busy(), 20000);
    }
    QCOMPARE(item_row(item).value(QStringLiteral("status")).toString(), task_service::ITEM_SUCCESS);
    QTest::qWait(200);
    QCOMPARE(test::sim_runs(engine).size(), 1);
    s.stop();
    clock::set_now_function({});
}

// A clean-up tool deleted the write-ahead log of a killed app: the ledger forgot 30 publishes,
// their evidence folders did not.
void NothingTwiceTest::deleted_write_ahead_log_publishes_nothing_again() {
    constexpr int ITEMS = 30;
    test::TempBase base;
    base.write_config(R"({"publish_gap_min_sec": 0.01, "publish_gap_max_sec": 0.02,
                          "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 60})");
    const QString engine = base.install_dev_engine();
    // The task is due in this minute; leave the first app the rest of it to hand it over.
    while (QTime::currentTime().second() >= 45)
        QTest::qWait(200);
    QList<qint64> items;
    {
        items << scheduled_item(base,
                                QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        auto& db = Database::instance();
        const qint64 task =
            db.scalar(QStringLiteral("SELECT task_id FROM publish_task_items WHERE id = ?"), {items.first()})
                .toLongLong();
        for (int i = 1; i < ITEMS; ++i) {
            const qint64 acc = db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) "
                                                         "VALUES ('douyin', ?)"),
                                          {QStringLiteral("acc%1").arg(i + 1)})
                                   .lastrowid;
            items << db.execute(QStringLiteral(
                                    "INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                                {task, acc})
                         .lastrowid;
        }
        db.close(); // the task and its items are in tarn.db itself
    }
    const auto markers = [&] {
        int n = 0;
        for (const qint64 id : items)
            n += QFileInfo::exists(QDir(base.data(QStringLiteral("evidence/item_%1").arg(id)))
                                       .filePath(run_evidence::RESULT_MARKER))
                     ? 1
                     : 0;
        return n;
    };
    QProcess app;
    app.setProcessEnvironment(app_env(base.path()));
    app.start(QStringLiteral(TARN_TEST_APP_EXE), {});
    QVERIFY(app.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(markers(), ITEMS, 60000);
    test::kill_hard(app.processId());
    QVERIFY(app.waitForFinished(10000));
    QCOMPARE(test::sim_runs(engine).size(), ITEMS);

    QVERIFY(QFile::remove(base.data(QStringLiteral("tarn.db-wal"))));
    QFile::remove(base.data(QStringLiteral("tarn.db-shm")));
    QCOMPARE(Database::instance()
                 .scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE status = 'queued'"))
                 .toLongLong(),
             qint64(ITEMS)); // all forgotten: the test means something
    Database::instance().close();

    QProcess again;
    again.setProcessEnvironment(app_env(base.path()));
    again.start(QStringLiteral(TARN_TEST_APP_EXE), {QStringLiteral("--selfcheck")});
    QVERIFY(again.waitForFinished(30000));
    QCOMPARE(again.exitCode(), 0);
    QCOMPARE(test::sim_runs(engine).size(), ITEMS);
    QCOMPARE(Database::instance()
                 .scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE status = 'success'"))
                 .toLongLong(),
             qint64(ITEMS));
}

QTEST_GUILESS_MAIN(NothingTwiceTest)
#include "test_nothing_twice.moc"
