// The scheduler against the engine simulator, with tiny gaps, polls and time-outs.

#include "core/clock.h"
#include "db/database.h"
#include "engine/engine_output.h"
#include "engine/publish_adapter.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/test_env.h"

#include <sqlite3.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

using namespace tarn;
namespace ts = tarn::task_service;

namespace {

constexpr int WAIT_MS = 15000;

class World {
public:
    explicit World(const QByteArray& config = R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
        "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 10})",
                   bool engine = true) {
        base.write_config(config);
        if (engine)
            engine_root = base.install_dev_engine();
        video = base.file(QStringLiteral("src/clip.mp4"));
        QDir().mkpath(QFileInfo(video).absolutePath());
        QFile f(video);
        f.open(QIODevice::WriteOnly);
        f.write("not really a movie");
    }

    qint64 account(const QString& name, const QString& platform = QStringLiteral("douyin"),
                   const QString& status = QStringLiteral("green")) {
        return Database::instance()
            .execute(QStringLiteral(
                         "INSERT INTO accounts (platform, account_name, nickname, status) VALUES (?,?,?,?)"),
                     {platform, name, name, status})
            .lastrowid;
    }

    qint64 content(const QStringList& media = {}, const QString& type = QStringLiteral("video")) {
        const QStringList paths = media.isEmpty() ? QStringList{video} : media;
        QJsonArray arr;
        for (const auto& p : paths)
            arr.append(p);
        return Database::instance()
            .execute(QStringLiteral(
                         "INSERT INTO contents (type, title, body, tags, media_paths) VALUES (?,?,?,?,?)"),
                     {type, QStringLiteral("春日穿搭"), QStringLiteral("正文"), QStringLiteral("a, b,,c"),
                      QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact))})
            .lastrowid;
    }

    // A scheduled task with one item, written without the creation checks.
    static std::pair<qint64, qint64> scheduled_task(qint64 content, qint64 account, const QString& minute) {
        auto& db = Database::instance();
        const qint64 task =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at) "
                                      "VALUES (?, 'scheduled', ?)"),
                       {content, minute})
                .lastrowid;
        const qint64 item =
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                       {task, account})
                .lastrowid;
        return {task, item};
    }

    void scenarios(const QJsonObject& map) {
        QFile f(QDir(engine_root).filePath(QStringLiteral("sim_scenarios.json")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(map).toJson());
    }

    QList<QJsonObject> runs() const { return test::sim_runs(engine_root); }

    static Row item(qint64 id) {
        return Database::instance().query_one(QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"),
                                              {id});
    }
    static QString status(qint64 id) { return item(id).value(QStringLiteral("status")).toString(); }
    static QList<qint64> items_of(qint64 task) {
        QList<qint64> ids;
        for (const Row& r : ts::task_items(task))
            ids << r.value(QStringLiteral("id")).toLongLong();
        return ids;
    }
    static bool terminal(qint64 id) { return ts::TERMINAL_ITEM_STATES.contains(status(id)); }

    test::TempBase base;
    QString engine_root;
    QString video;
};

} // namespace

class SchedulerTest : public QObject {
    Q_OBJECT
private slots:
    void settings_fallbacks_data();
    void settings_fallbacks();
    void runs_items_one_after_another();
    void engine_outcomes_data();
    void engine_outcomes();
    void failed_start_and_missing_engine();
    void refused_command_is_failed();
    void red_account_fails_without_engine_and_still_waits_a_gap();
    void stop_during_run_and_with_items_waiting();
    void scheduled_task_picked_up_by_poll_without_schedule_argument();
    void missed_schedule_expired_at_start();
    void enqueue_twice_adds_nothing_twice_and_retry_queues_behind();
    void streamed_run_log_matches_whole_text_evidence();
    void result_kept_and_written_after_a_locked_database();
    void start_settles_what_a_killed_run_left_data();
    void start_settles_what_a_killed_run_left();
    void immediate_task_cut_off_before_the_queue_fails_at_start();
    void schedule_found_past_the_grace_is_expired_data();
    void schedule_found_past_the_grace_is_expired();
};

namespace {

// A second connection holding the write lock, as another program would.
class WriteLock {
public:
    explicit WriteLock(const QString& path) {
        sqlite3_open(path.toUtf8().constData(), &_db);
        _held = sqlite3_exec(_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() {
        release();
        sqlite3_close(_db);
    }
    bool held() const { return _held; }
    void release() {
        if (_held)
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        _held = false;
    }

private:
    sqlite3* _db = nullptr;
    bool _held = false;
};

} // namespace

void SchedulerTest::settings_fallbacks_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<double>("gap_min");
    QTest::addColumn<double>("gap_max");
    QTest::addColumn<int>("poll_ms");
    QTest::addColumn<double>("timeout");
    QTest::newRow("defaults") << QByteArray("{}") << 240.0 << 360.0 << 30000 << 1800.0;
    QTest::newRow("fractions and numeric text")
        << QByteArray(
               R"({"publish_gap_min_sec": 0.5, "publish_gap_max_sec": "1.5", "publish_due_poll_sec": 0.0257,
                         "publish_process_timeout_sec": "2.5"})")
        << 0.5 << 1.5 << 25 << 2.5;
    QTest::newRow("time-out below one second")
        << QByteArray(R"({"publish_process_timeout_sec": 0})") << 240.0 << 360.0 << 30000 << 1.0;
    QTest::newRow("time-out not numeric")
        << QByteArray(R"({"publish_process_timeout_sec": "soon"})") << 240.0 << 360.0 << 30000 << 1800.0;
}

void SchedulerTest::settings_fallbacks() {
    QFETCH(QByteArray, json);
    test::TempBase base;
    base.write_config(json);
    PublishScheduler s;
    QFETCH(double, gap_min);
    QFETCH(double, gap_max);
    QFETCH(int, poll_ms);
    QFETCH(double, timeout);
    QCOMPARE(s.gap_min(), gap_min);
    QCOMPARE(s.gap_max(), gap_max);
    QCOMPARE(s.due_poll_ms(), poll_ms);
    QCOMPARE(s.process_timeout_sec(), timeout);
}

void SchedulerTest::runs_items_one_after_another() {
    World w;
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("slow:0.2")}});
    const qint64 c = w.content();
    const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2")),
                 a3 = w.account(QStringLiteral("acc3"));
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    const qint64 task = ts::create_task(c, ts::MODE_NOW, {a1, a2, a3});
    const auto ids = World::items_of(task);

    s.enqueue_task(task);
    QCOMPARE(World::status(ids[0]), ts::ITEM_RUNNING);
    QCOMPARE(World::status(ids[1]), ts::ITEM_QUEUED);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(ids[2]), WAIT_MS);

    for (const qint64 id : ids) {
        const Row r = World::item(id);
        QCOMPARE(r.value(QStringLiteral("status")).toString(), ts::ITEM_SUCCESS);
        QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), QString());
        QVERIFY(QFileInfo::exists(r.value(QStringLiteral("evidence_path")).toString()));
    }
    QCOMPARE(ts::get_task(task)->value(QStringLiteral("status")).toString(), ts::TASK_DONE);
    // Strictly one at a time: each run starts after the previous item has finished.
    const auto runs = w.runs();
    QCOMPARE(runs.size(), 3);
    for (int i = 1; i < 3; ++i) {
        const QString prev_finished = World::item(ids[i - 1]).value(QStringLiteral("finished_at")).toString();
        const QString started = World::item(ids[i]).value(QStringLiteral("started_at")).toString();
        QVERIFY2(started >= prev_finished, qPrintable(started + " < " + prev_finished));
    }
    QVERIFY(notices.count() >= 3);
    QCOMPARE(notices.last().first().toString(), QStringLiteral("acc3 发布成功"));
    // Tags reach the engine split at commas, trimmed, empty ones dropped.
    const QJsonObject read = runs.first().value(QStringLiteral("options")).toObject();
    QCOMPARE(read.value(QStringLiteral("--tags")).toString(), QStringLiteral("a,b,c"));
    QVERIFY(!read.contains(QStringLiteral("--schedule")));
    QTRY_VERIFY(!s.is_busy() && !s.is_cooling());
    s.stop();
}

void SchedulerTest::engine_outcomes_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("returncode");
    QTest::newRow("failed") << "failed" << ts::ITEM_FAILED << QString() << "returncode: 1";
    QTest::newRow("cookie expired") << "cookie_expired" << ts::ITEM_FAILED
                                    << QStringLiteral("登录凭据失效或不存在，请重新登录该账号后再发布")
                                    << "returncode: 1";
    QTest::newRow("no marker") << "no_marker" << ts::ITEM_UNKNOWN
                               << QStringLiteral("引擎未返回完成标记，无法确认发布结果") << "returncode: 0";
    QTest::newRow("exit 2") << "exit2" << ts::ITEM_UNKNOWN << QStringLiteral("发布结果未知（返回码 2）")
                            << "returncode: 2";
    QTest::newRow("crash") << "crash" << ts::ITEM_UNKNOWN << PublishScheduler::PROCESS_ERROR_REASON
                           << "returncode: -1";
    QTest::newRow("time-out") << "hang" << ts::ITEM_UNKNOWN << PublishScheduler::TIMEOUT_REASON
                              << "returncode: -1";
    QTest::newRow("colour codes in the marker") << "ansi" << ts::ITEM_SUCCESS << QString() << "returncode: 0";
    QTest::newRow("invalid utf-8") << "invalid_utf8" << ts::ITEM_SUCCESS << QString() << "returncode: 0";
    QTest::newRow("large output") << "huge:3" << ts::ITEM_SUCCESS << QString() << "returncode: 0";
}

void SchedulerTest::engine_outcomes() {
    QFETCH(QString, scenario);
    QFETCH(QString, state);
    QFETCH(QString, reason);
    QFETCH(QString, returncode);
    // Only the hanging engine should meet the time-out; the others get room for a slow machine.
    const QByteArray timeout = scenario == QLatin1String("hang") ? "1" : "60";
    World w(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1, "publish_due_poll_sec": 0.05,
               "publish_process_timeout_sec": )" +
            timeout + "}");
    w.scenarios({{QStringLiteral("douyin/acc1/upload-video"), scenario}});
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {w.account(QStringLiteral("acc1"))});
    const qint64 item = World::items_of(task).first();

    s.enqueue_task(task);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item), WAIT_MS);
    const Row r = World::item(item);
    QCOMPARE(r.value(QStringLiteral("status")).toString(), state);
    if (!reason.isEmpty())
        QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), reason);
    else if (state == ts::ITEM_FAILED)
        QVERIFY(!r.value(QStringLiteral("result_reason")).toString().isEmpty());
    const QString log = test::run_log_text(r.value(QStringLiteral("evidence_path")).toString());
    QVERIFY2(log.startsWith(returncode + "\n\n[stdout]\n"), qPrintable(log.left(200)));
    QVERIFY(!QFileInfo::exists(QFileInfo(r.value(QStringLiteral("evidence_path")).toString())
                                   .dir()
                                   .filePath(QStringLiteral(".stdout.part"))));
    QVERIFY(!notices.isEmpty());
    if (state == ts::ITEM_SUCCESS)
        QCOMPARE(notices.last().first().toString(), QStringLiteral("acc1 发布成功"));
    else if (state == ts::ITEM_FAILED)
        QCOMPARE(notices.last().first().toString(),
                 QStringLiteral("acc1 发布失败：") + r.value("result_reason").toString());
    else if (scenario == QLatin1String("no_marker") || scenario == QLatin1String("exit2"))
        QCOMPARE(notices.last().first().toString(), QStringLiteral("acc1 发布结果待确认：") + reason);
    else
        QCOMPARE(notices.last().first().toString(), reason);
    QCOMPARE(ts::get_task(task)->value(QStringLiteral("status")).toString(), ts::TASK_DONE);
    // Expired credentials (and only they) take the account out of new tasks until it logs in again.
    const QString light =
        Database::instance()
            .scalar(QStringLiteral("SELECT status FROM accounts WHERE account_name = 'acc1'"))
            .toString();
    QCOMPARE(light,
             scenario == QLatin1String("cookie_expired") ? QStringLiteral("red") : QStringLiteral("green"));
    s.stop();
}

void SchedulerTest::failed_start_and_missing_engine() {
    {
        // An interpreter that cannot be executed: the start fails, the item ends once, and as
        // `failed`: the engine never saw it.
        World w;
        QVERIFY(test::make_unstartable_python(w.engine_root));
        const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
        PublishScheduler s;
        s.start();
        const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {a1, a2});
        const auto ids = World::items_of(task);
        s.enqueue_task(task);
        QTRY_VERIFY_WITH_TIMEOUT(World::terminal(ids[1]), WAIT_MS);
        for (const qint64 id : ids) {
            const Row r = World::item(id);
            QCOMPARE(r.value(QStringLiteral("status")).toString(), ts::ITEM_FAILED);
            QVERIFY2(r.value(QStringLiteral("result_reason"))
                         .toString()
                         .startsWith(QStringLiteral("引擎进程启动失败")),
                     qPrintable(r.value(QStringLiteral("result_reason")).toString()));
            QCOMPARE(r.value(QStringLiteral("evidence_path")).toString(), QString());
        }
        s.stop();
    }
    {
        World w(R"({"publish_gap_min_sec": 0.01, "publish_gap_max_sec": 0.01})", false);
#ifdef Q_OS_WIN
        // The command is built before the engine is looked for, so an interpreter must be found
        // first; there is none on this PATH.
        const QString bin = w.base.file(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(QFile::copy(QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), QDir(bin).filePath("python3.exe")));
        const QByteArray path = qgetenv("PATH");
        auto restore_path = qScopeGuard([&] { qputenv("PATH", path); });
        qputenv("PATH", QDir::toNativeSeparators(bin).toUtf8() + ';' + path);
#endif
        PublishScheduler s;
        s.start();
        const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {w.account(QStringLiteral("acc1"))});
        const qint64 item = World::items_of(task).first();
        s.enqueue_task(task);
        QCOMPARE(World::status(item), ts::ITEM_FAILED);
        QVERIFY(World::item(item)
                    .value(QStringLiteral("result_reason"))
                    .toString()
                    .startsWith(QStringLiteral("引擎缺失：")));
        s.stop();
    }
}

void SchedulerTest::refused_command_is_failed() {
    World w;
    const QString gone = w.base.file(QStringLiteral("src/gone.mp4"));
    QFile(gone).open(QIODevice::WriteOnly);
    PublishScheduler s;
    s.start();
    const qint64 task = ts::create_task(w.content({gone}), ts::MODE_NOW, {w.account(QStringLiteral("acc1"))});
    QFile::remove(gone);
    const qint64 item = World::items_of(task).first();
    s.enqueue_task(task);
    QCOMPARE(World::status(item), ts::ITEM_FAILED);
    QCOMPARE(World::item(item).value(QStringLiteral("result_reason")).toString(),
             QStringLiteral("素材文件不存在：") + QDir::toNativeSeparators(gone));
    QVERIFY(w.runs().isEmpty());
    s.stop();
}

void SchedulerTest::red_account_fails_without_engine_and_still_waits_a_gap() {
    World w(R"({"publish_gap_min_sec": 0.3, "publish_gap_max_sec": 0.3, "publish_due_poll_sec": 1})");
    const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {a1, a2});
    Database::instance().execute(QStringLiteral("UPDATE accounts SET status = 'red' WHERE id = ?"), {a1});
    const auto ids = World::items_of(task);
    s.enqueue_task(task);
    QCOMPARE(World::status(ids[0]), ts::ITEM_FAILED);
    QCOMPARE(World::item(ids[0]).value(QStringLiteral("result_reason")).toString(),
             QStringLiteral("账号已失效，未执行发布（失效保护）"));
    QCOMPARE(notices.last().first().toString(),
             QStringLiteral("acc1 账号已失效，本条发布未执行，请重新登录后重试"));
    QVERIFY(s.is_cooling());
    QCOMPARE(World::status(ids[1]), ts::ITEM_QUEUED);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(ids[1]), WAIT_MS);
    QCOMPARE(World::status(ids[1]), ts::ITEM_SUCCESS);
    QCOMPARE(w.runs().size(), 1);
    s.stop();
}

void SchedulerTest::stop_during_run_and_with_items_waiting() {
    World w;
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("hang")}});
    const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
    PublishScheduler s;
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {a1, a2});
    const auto ids = World::items_of(task);
    s.enqueue_task(task);
    QTRY_VERIFY_WITH_TIMEOUT(w.runs().size() == 1, WAIT_MS);
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.stop();
    const Row running = World::item(ids[0]);
    QCOMPARE(running.value(QStringLiteral("status")).toString(), ts::ITEM_UNKNOWN);
    QCOMPARE(running.value(QStringLiteral("result_reason")).toString(), PublishScheduler::STOP_REASON);
    QVERIFY(test::run_log_text(running.value(QStringLiteral("evidence_path")).toString())
                .startsWith("returncode: -1\n"));
    // The waiting item never reached the engine: certainly not published.
    const Row waiting = World::item(ids[1]);
    QCOMPARE(waiting.value(QStringLiteral("status")).toString(), ts::ITEM_FAILED);
    QCOMPARE(waiting.value(QStringLiteral("result_reason")).toString(), ts::NOT_STARTED_REASON);
    QCOMPARE(waiting.value(QStringLiteral("evidence_path")).toString(), QString());
    QCOMPARE(ts::get_task(task)->value(QStringLiteral("status")).toString(), ts::TASK_DONE);
    QCOMPARE(notices.count(), 1);
    // Nothing starts after a stop.
    s.enqueue_task(task);
    QTest::qWait(200);
    QCOMPARE(w.runs().size(), 1);
}

void SchedulerTest::scheduled_task_picked_up_by_poll_without_schedule_argument() {
    World w;
    const qint64 a1 = w.account(QStringLiteral("acc1"));
    // Written directly: the minute is already due, which creation would refuse.
    const auto [task, item] = w.scheduled_task(
        w.content(), a1, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    QCOMPARE(World::status(item), ts::ITEM_QUEUED);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item), WAIT_MS);
    QCOMPARE(World::status(item), ts::ITEM_SUCCESS);
    QCOMPARE(notices.first().first().toString(), QStringLiteral("定时发布到点：任务 %1 开始执行").arg(task));
    const QJsonObject read = w.runs().first().value(QStringLiteral("options")).toObject();
    QVERIFY(read.contains(QStringLiteral("--title")) && !read.contains(QStringLiteral("--schedule")));
    s.stop();
}

void SchedulerTest::missed_schedule_expired_at_start() {
    World w;
    const qint64 a1 = w.account(QStringLiteral("acc1"));
    const auto [task, item] = w.scheduled_task(w.content(), a1, QStringLiteral("2020-01-01 08:00"));
    Q_UNUSED(task);
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    QCOMPARE(World::status(item), ts::ITEM_UNKNOWN);
    QCOMPARE(World::item(item).value(QStringLiteral("result_reason")).toString(), ts::MISSED_SCHEDULE_REASON);
    QCOMPARE(notices.count(), 1);
    QCOMPARE(notices.first().first().toString(),
             QStringLiteral("检测到 1 个错过定时的任务，已转为待确认（未自动补发）"));
    QTest::qWait(200);
    QVERIFY(w.runs().isEmpty());
    s.stop();
}

void SchedulerTest::enqueue_twice_adds_nothing_twice_and_retry_queues_behind() {
    World w(R"({"publish_gap_min_sec": 0.2, "publish_gap_max_sec": 0.2, "publish_due_poll_sec": 1})");
    w.scenarios({{QStringLiteral("douyin/acc1/upload-video"), QStringLiteral("failed")},
                 {QStringLiteral("*/*/*"), QStringLiteral("slow:0.1")}});
    const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2")),
                 a3 = w.account(QStringLiteral("acc3"));
    const qint64 c = w.content();
    PublishScheduler s;
    s.start();
    const qint64 first = ts::create_task(c, ts::MODE_NOW, {a1});
    const qint64 item1 = World::items_of(first).first();
    s.enqueue_task(first);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item1), WAIT_MS);
    QCOMPARE(World::status(item1), ts::ITEM_FAILED);

    const qint64 second = ts::create_task(c, ts::MODE_NOW, {a2, a3});
    s.enqueue_task(second);
    s.enqueue_task(second);
    QCOMPARE(s.pending().size(), 1); // the second item waits; the first is running and not re-added
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("success")}});
    QCOMPARE(ts::retry_item(item1), first);
    s.enqueue_task(first);
    QCOMPARE(s.pending().size(), 2);
    QCOMPARE(s.pending().last().second, item1);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item1), WAIT_MS);
    const auto runs = w.runs();
    QCOMPARE(runs.size(), 4);
    QCOMPARE(runs.last().value(QStringLiteral("account")).toString(), QStringLiteral("acc1"));
    QCOMPARE(World::status(item1), ts::ITEM_SUCCESS);
    s.stop();
}

void SchedulerTest::streamed_run_log_matches_whole_text_evidence() {
    test::TempBase base;
    QByteArray out = "line one\r\nupload \x1b[32msub";
    out += "mitted\x1b[0m\n\xe4\xb8\xad\xe6\x96\x87 \xff\xfe broken \xe4\xb8";
    const QByteArray err = "warn\x0b\xc2\x85last line  \n   \n";
    const QString a = base.file(QStringLiteral("a")), b = base.file(QStringLiteral("b"));
    {
        engine_output::Capture cap(a);
        // Split every few bytes so escape sequences and UTF-8 characters straddle chunks.
        for (int i = 0; i < out.size(); i += 3)
            cap.append_stdout(out.mid(i, 3));
        for (int i = 0; i < err.size(); i += 2)
            cap.append_stderr(err.mid(i, 2));
        const auto streamed = cap.classify_publish(0);
        const auto whole = publish_adapter::parse_publish_result(0, publish_adapter::decode_output(out),
                                                                 publish_adapter::decode_output(err));
        QCOMPARE(streamed, whole);
        QCOMPARE(streamed.state, QStringLiteral("success"));
        const auto failed = cap.classify_publish(1);
        QCOMPARE(failed, publish_adapter::parse_publish_result(1, publish_adapter::decode_output(out),
                                                               publish_adapter::decode_output(err)));
        cap.write_evidence(0, 0);
    }
    publish_adapter::save_evidence(b, 0, publish_adapter::decode_output(out),
                                   publish_adapter::decode_output(err), 0);
    QFile fa(QDir(a).filePath(QStringLiteral("run.log"))), fb(QDir(b).filePath(QStringLiteral("run.log")));
    QVERIFY(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
    QCOMPARE(fa.readAll(), fb.readAll());
}

void SchedulerTest::result_kept_and_written_after_a_locked_database() {
    World w(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.05, "publish_due_poll_sec": 60})");
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("slow:1")}});
    const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {a1, a2});
    const auto ids = World::items_of(task);
    s.enqueue_task(task);
    QTRY_VERIFY_WITH_TIMEOUT(w.runs().size() == 1, WAIT_MS);
    WriteLock lock(w.base.data(QStringLiteral("tarn.db")));
    QVERIFY(lock.held());
    // The run ends while another program holds the database: the result waits, nothing else starts.
    QTRY_VERIFY_WITH_TIMEOUT(s.has_unwritten_result(), WAIT_MS);
    QCOMPARE(World::status(ids[0]), ts::ITEM_RUNNING);
    QVERIFY(notices.last().first().toString().startsWith(QStringLiteral("发布结果暂未写入数据库")));
    QTest::qWait(300);
    QCOMPARE(w.runs().size(), 1);
    QCOMPARE(World::status(ids[1]), ts::ITEM_QUEUED);
    lock.release();
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(ids[1]), WAIT_MS);
    QCOMPARE(World::status(ids[0]), ts::ITEM_SUCCESS);
    QVERIFY(QFileInfo::exists(World::item(ids[0]).value(QStringLiteral("evidence_path")).toString()));
    QCOMPARE(World::status(ids[1]), ts::ITEM_SUCCESS);
    QCOMPARE(w.runs().size(), 2); // each once
    s.stop();
}

void SchedulerTest::start_settles_what_a_killed_run_left_data() {
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("log_start");
    QTest::newRow("killed during the run: its streamed output")
        << QString() << ts::INTERRUPTED_REASON << QStringLiteral("returncode: -1\n\n[stdout]\npartial line");
    QTest::newRow("killed before the result was stored")
        << QStringLiteral(R"({"item_id": 1, "state": "success", "reason": ""})")
        << PublishScheduler::UNWRITTEN_SUCCESS_REASON
        << QStringLiteral("returncode: 0\n\n[stdout]\nupload submitted");
}

void SchedulerTest::start_settles_what_a_killed_run_left() {
    QFETCH(QString, marker);
    QFETCH(QString, reason);
    QFETCH(QString, log_start);
    World w;
    const auto [task, item] =
        w.scheduled_task(w.content(), w.account(QStringLiteral("acc1")), QStringLiteral("2020-01-01 08:00"));
    auto& db = Database::instance();
    db.execute(QStringLiteral("UPDATE publish_tasks SET status = 'running' WHERE id = ?"), {task});
    db.execute(QStringLiteral("UPDATE publish_task_items SET status = 'running' WHERE id = ?"), {item});
    const QDir folder(w.base.data(QStringLiteral("evidence/item_%1").arg(item)));
    QVERIFY(folder.mkpath(QStringLiteral(".")));
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(folder.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    if (marker.isEmpty()) {
        write(QStringLiteral(".stdout.part"), "partial line\n");
        write(QStringLiteral(".stderr.part"), "warning");
    } else {
        QByteArray log("returncode: 0\n\n[stdout]\nupload submitted\n\n\n[stderr]\n\n");
#ifdef Q_OS_WIN
        log.replace("\n", "\r\n");
#endif
        write(QStringLiteral("run.log"), log);
        write(QStringLiteral(".engine_result.json"), marker.toUtf8());
    }
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    const Row r = World::item(item);
    QCOMPARE(r.value(QStringLiteral("status")).toString(), ts::ITEM_UNKNOWN);
    QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), reason);
    const QString log = test::run_log_text(r.value(QStringLiteral("evidence_path")).toString());
    QVERIFY2(log.startsWith(log_start), qPrintable(log));
    if (marker.isEmpty()) {
        QVERIFY(log.contains(QStringLiteral("[stderr]\nwarning\n")));
        QVERIFY(log.contains(QStringLiteral("应用在引擎运行期间中断")));
        QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral(".stdout.part"))));
    }
    QCOMPARE(notices.first().first().toString(),
             QStringLiteral("检测到 1 个中断发布任务，已转为待确认（未自动补发）"));
    QVERIFY(w.runs().isEmpty());
    s.stop();
}

void SchedulerTest::immediate_task_cut_off_before_the_queue_fails_at_start() {
    World w;
    // Created, then the application died before handing it to the queue.
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {w.account(QStringLiteral("acc1"))});
    const qint64 item = World::items_of(task).first();
    PublishScheduler s;
    s.start();
    QCOMPARE(World::status(item), ts::ITEM_FAILED);
    QCOMPARE(World::item(item).value(QStringLiteral("result_reason")).toString(), ts::NOT_STARTED_REASON);
    QCOMPARE(ts::get_task(task)->value(QStringLiteral("status")).toString(), ts::TASK_DONE);
    QTest::qWait(200);
    QVERIFY(w.runs().isEmpty());
    s.stop();
}

void SchedulerTest::schedule_found_past_the_grace_is_expired_data() {
    QTest::addColumn<int>("late_sec");
    QTest::addColumn<QString>("state");
    QTest::newRow("within the grace: runs") << 4 * 60 << ts::ITEM_SUCCESS;
    QTest::newRow("past the grace (suspended, frozen): expired") << 6 * 60 << ts::ITEM_UNKNOWN;
}

void SchedulerTest::schedule_found_past_the_grace_is_expired() {
    QFETCH(int, late_sec);
    QFETCH(QString, state);
    World w(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1, "publish_due_poll_sec": 0.05,
               "publish_missed_grace_min": 5})");
    const QDateTime minute(QDate(2030, 3, 1), QTime(14, 30));
    QDateTime now = minute.addSecs(10);
    clock::set_now_function([&now] { return now; });
    const auto [task, item] =
        w.scheduled_task(w.content(), w.account(QStringLiteral("acc1")), QStringLiteral("2030-03-01 14:30"));
    Q_UNUSED(task);
    PublishScheduler s;
    s.start(); // in time: the start-up repair leaves the task alone
    // Frozen before the first poll; the poll learns of the time only when it runs again.
    now = minute.addSecs(late_sec);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item), WAIT_MS);
    QCOMPARE(World::status(item), state);
    if (state == ts::ITEM_UNKNOWN) {
        QCOMPARE(World::item(item).value(QStringLiteral("result_reason")).toString(),
                 ts::MISSED_SCHEDULE_REASON);
        QTest::qWait(200);
        QVERIFY(w.runs().isEmpty());
    } else {
        QCOMPARE(w.runs().size(), 1);
    }
    s.stop();
    clock::set_now_function({});
}

QTEST_GUILESS_MAIN(SchedulerTest)
#include "test_scheduler.moc"
