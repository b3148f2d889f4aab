// The scheduler against the engine simulator, with tiny gaps, polls and time-outs.

#include "accounts/account_manager.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "engine/engine_output.h"
#include "engine/publish_adapter.h"
#include "publish/alerts.h"
#include "publish/run_evidence.h"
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

// Upper limit of a wait, not its usual length: the QTRY macros go on as soon as their condition
// holds. It has to stay well above the longest normal run used here, the simulator's 2 s, with
// process start-up and gaps on top.
constexpr int WAIT_MS = 15000;

// What a test needs around the scheduler: a temporary base folder with its config.json, the engine
// simulator and one media file. The row helpers write through `Database::instance()`, the same
// database that the scheduler uses. Tests declare the World before the scheduler, so the
// configuration is there when the scheduler is built, and the scheduler is destroyed while the
// folder still exists.
class World {
public:
    // By default gaps last 50 to 100 ms, the due poll comes every 50 ms and a run may take 10 s,
    // so a test sees several polls within 200 ms. With `engine` false no simulator is installed
    // and `engine_root` stays empty.
    explicit World(const QByteArray& config = R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
        "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 10})",
                   bool engine = true) {
        base.write_config(config);
        if (engine)
            engine_root = base.install_dev_engine();
        // The file has to exist, because a run whose material is missing is refused before the
        // engine starts. Its content does not matter to the simulator, so a line of text will do.
        video = base.file(QStringLiteral("src/clip.mp4"));
        QDir().mkpath(QFileInfo(video).absolutePath());
        QFile f(video);
        f.open(QIODevice::WriteOnly);
        f.write("not really a movie");
    }

    // Inserts the row directly and returns its id. The name is stored as account name and as
    // nickname, so a notice that begins with `acc1` is right whichever of the two it is built
    // from. The name is also the middle part of a scenario key.
    qint64 account(const QString& name, const QString& platform = QStringLiteral("douyin"),
                   const QString& status = QStringLiteral("green")) {
        return Database::instance()
            .execute(QStringLiteral(
                         "INSERT INTO accounts (platform, account_name, nickname, status) VALUES (?,?,?,?)"),
                     {platform, name, name, status})
            .lastrowid;
    }

    // An empty list stands for the one prepared video; a list that holds an empty string is not
    // empty and is stored as given. The tags are untidy on purpose: "a, b,,c" must reach the
    // engine as "a,b,c", which checks splitting, trimming and dropping in one go.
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
        // The time is text without seconds, so a task scheduled for the current minute is already
        // due, by up to 59 seconds. The states are left to the table's defaults; a test that needs
        // others updates the rows afterwards.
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

    // A key is platform/account/command with `*` for any value, and an exact key wins over the
    // wildcards. Each call rewrites the whole file, so keys of an earlier call are gone: a test
    // turns failure into success by writing a new map.
    void scenarios(const QJsonObject& map) {
        QFile f(QDir(engine_root).filePath(QStringLiteral("sim_scenarios.json")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(map).toJson());
    }

    // The simulator's own record of its starts. A test counts these to show that the engine ran
    // once, or not at all, which the item's state in the database could not prove by itself.
    QList<QJsonObject> runs() const { return test::sim_runs(engine_root); }

    // Reads the row anew at each call, so it can stand inside a waiting condition. The returned
    // row is a snapshot and does not follow later changes.
    static Row item(qint64 id) {
        return Database::instance().query_one(QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"),
                                              {id});
    }
    static QString status(qint64 id) { return item(id).value(QStringLiteral("status")).toString(); }
    // The tests rely on the order: `ids[0]` belongs to the first account given to `create_task`,
    // `ids[1]` to the second, and the queue runs them in that order.
    static QList<qint64> items_of(qint64 task) {
        QList<qint64> ids;
        for (const Row& r : ts::task_items(task))
            ids << r.value(QStringLiteral("id")).toLongLong();
        return ids;
    }
    // True for success, failure and unknown alike. A wait on it therefore ends with whatever
    // outcome comes, and the test must still compare the state afterwards; a wait for success
    // alone would hide a wrong outcome behind a time-out.
    static bool terminal(qint64 id) { return ts::TERMINAL_ITEM_STATES.contains(status(id)); }

    test::TempBase base;
    // Set only when the simulator is installed. `scenarios()` and `runs()` work in this folder, so
    // they belong to a World with an engine.
    QString engine_root;
    QString video;
};

} // namespace

// Qt Test calls the private slots as tests, and a slot ending in `_data` only to fill the rows of
// its namesake. Each test builds its own World or temporary base, so ids, files and settings do
// not carry over. What is process-wide, such as the clock function and the repair threshold, has
// to be put back by the test that changes it.
class SchedulerTest : public QObject {
    Q_OBJECT
private slots:
    void large_start_repair_runs_after_start_and_holds_the_queue();
    void settings_fallbacks_data();
    void settings_fallbacks();
    void settings_handed_in_win_over_the_file();
    void runs_items_one_after_another();
    void engine_outcomes_data();
    void engine_outcomes();
    void time_out_per_platform_data();
    void time_out_per_platform();
    void per_platform_limit_follows_the_settings();
    void success_renews_the_accounts_login();
    void failed_start_and_missing_engine();
    void refused_command_is_failed();
    void red_account_fails_without_engine_and_still_waits_a_gap();
    void run_takes_the_platforms_own_text_and_hands_its_row_on();
    void rows_gone_from_an_old_database_data();
    void rows_gone_from_an_old_database();
    void stop_during_run_and_with_items_waiting();
    void cancel_while_running_data();
    void cancel_while_running();
    void scheduled_task_picked_up_by_poll_without_schedule_argument();
    void missed_schedule_expired_at_start();
    void enqueue_twice_adds_nothing_twice_and_retry_queues_behind();
    void streamed_run_log_matches_whole_text_evidence();
    void result_kept_and_written_after_a_locked_database();
    void start_settles_what_a_killed_run_left_data();
    void start_settles_what_a_killed_run_left();
    void due_task_with_evidence_is_settled_not_handed_over();
    void retry_archives_the_last_attempt_and_runs_again();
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
        // BEGIN EXCLUSIVE takes the lock at once, not at the first write. With a write-ahead log
        // other connections can still read meanwhile, and the test depends on that when it looks
        // at item states under the lock. This connection has no busy time-out, so a lock held
        // elsewhere shows in `held()` straight away.
        _held = sqlite3_exec(_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Ends the transaction before closing, also when a failed check leaves the test early.
    // Otherwise the lock would outlast the test body and hold up the scheduler's writes.
    ~WriteLock() {
        release();
        sqlite3_close(_db);
    }
    bool held() const { return _held; }
    // Can be called twice, as by the test and then by the destructor: the flag lets the second
    // call pass without a ROLLBACK outside a transaction. Nothing was written under the lock, so
    // rolling back loses nothing.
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
    // The setting is in seconds, the scheduler's value in whole milliseconds, so the default poll
    // of 30 s appears as 30000. The gaps and the time-out stay in seconds as doubles.
    QTest::addColumn<int>("poll_ms");
    QTest::addColumn<double>("timeout");
    QTest::newRow("defaults") << QByteArray("{}") << 240.0 << 360.0 << 30000 << 1800.0;
    // Numbers written as text are accepted. The poll of 0.0257 s is 25.7 ms and is cut to 25, not
    // rounded to 26.
    QTest::newRow("fractions and numeric text")
        << QByteArray(
               R"({"publish_gap_min_sec": 0.5, "publish_gap_max_sec": "1.5", "publish_due_poll_sec": 0.0257,
                         "publish_process_timeout_sec": "2.5"})")
        << 0.5 << 1.5 << 25 << 2.5;
    // A value the settings table refuses means its default, never a value clamped into range.
    QTest::newRow("time-out below one second: default")
        << QByteArray(R"({"publish_process_timeout_sec": 0})") << 240.0 << 360.0 << 30000 << 1800.0;
    // Three refused values in one file: both ends of the gap and the poll fall back to their own
    // defaults, and the time-out, which the file does not name, has its default anyway. Clamping
    // would have given a gap of 0, that is, runs without a pause.
    QTest::newRow("negative gap and poll: defaults")
        << QByteArray(
               R"({"publish_gap_min_sec": -5, "publish_gap_max_sec": -1, "publish_due_poll_sec": -30})")
        << 240.0 << 360.0 << 30000 << 1800.0;
    QTest::newRow("time-out not numeric")
        << QByteArray(R"({"publish_process_timeout_sec": "soon"})") << 240.0 << 360.0 << 30000 << 1800.0;
}

void SchedulerTest::settings_fallbacks() {
    QFETCH(QByteArray, json);
    test::TempBase base;
    // Written before the scheduler is constructed: without settings handed in, it goes by the
    // config.json of the current base.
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

// The application hands the scheduler the settings it already read; the scheduler must not read
// config.json a second time, so a file that says otherwise is not what it goes by.
void SchedulerTest::settings_handed_in_win_over_the_file() {
    test::TempBase base;
    base.write_config(R"({"publish_gap_min_sec": 1, "publish_gap_max_sec": 2,
                          "publish_process_timeout_sec": 77})");
    // A second file under another name. With 1, 2 and 77 in config.json and 5, 6 and 123 here,
    // each value the scheduler reports tells which source it was read from.
    AppConfig shared_file(base.file(QStringLiteral("shared.json")));
    Settings shared(&shared_file);
    // An empty string from `set()` means the value was taken. Checking it keeps a refused value
    // from looking like a scheduler that ignores its settings.
    QCOMPARE(shared.set(Settings::Key::PublishGapMinSec, 5), QString());
    QCOMPARE(shared.set(Settings::Key::PublishGapMaxSec, 6), QString());
    QCOMPARE(shared.set(Settings::Key::PublishProcessTimeoutSec, 123), QString());

    // The scheduler keeps the pointer, for the later change to 200 shows through it. The settings
    // must therefore outlive it, which the order of declaration ensures.
    PublishScheduler s(&shared, nullptr);
    QCOMPARE(s.gap_min(), 5.0);
    QCOMPARE(s.gap_max(), 6.0);
    QCOMPARE(s.process_timeout_sec(), 123.0);
    // Read at each start, before any pacing settings are attached: a change shows at once.
    QCOMPARE(s.timeout_sec(QStringLiteral("douyin")), 123.0);
    QCOMPARE(shared.set(Settings::Key::PublishProcessTimeoutSec, 200), QString());
    QCOMPARE(s.timeout_sec(QStringLiteral("douyin")), 200.0);
}

void SchedulerTest::runs_items_one_after_another() {
    World w;
    // 0.2 s per run keeps the first item running while the states right after `enqueue_task` are
    // compared.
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
    // No waiting is needed: `enqueue_task` starts the first item before it returns. The event loop
    // does not turn between these lines, so the run cannot end in between and the second item is
    // still queued.
    QCOMPARE(World::status(ids[0]), ts::ITEM_RUNNING);
    QCOMPARE(World::status(ids[1]), ts::ITEM_QUEUED);
    // Waiting for the last item is enough, as the queue takes them in order; its end implies that
    // the two before it have ended.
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
        // The stamps have a fixed width, year first, so comparing them as text compares them in
        // time. Equal stamps pass, because a gap of 50 to 100 ms can vanish within one second.
        const QString prev_finished = World::item(ids[i - 1]).value(QStringLiteral("finished_at")).toString();
        const QString started = World::item(ids[i]).value(QStringLiteral("started_at")).toString();
        QVERIFY2(started >= prev_finished, qPrintable(started + " < " + prev_finished));
    }
    // A lower bound, as other notices may come between the three results. The exact wording is
    // checked on the last one only.
    QVERIFY(notices.count() >= 3);
    QCOMPARE(notices.last().first().toString(), QStringLiteral("acc3 发布成功"));
    // Tags reach the engine split at commas, trimmed, empty ones dropped.
    const QJsonObject read = runs.first().value(QStringLiteral("options")).toObject();
    QCOMPARE(read.value(QStringLiteral("--tags")).toString(), QStringLiteral("a,b,c"));
    // The scheduler itself waits for the time of a task, so the engine must be told to publish at
    // once and gets no schedule option.
    QVERIFY(!read.contains(QStringLiteral("--schedule")));
    // An item's end can be stored while the scheduler is still finishing the run or keeping a gap.
    // This waits until both are over and so shows that the scheduler comes to rest with an empty
    // queue.
    QTRY_VERIFY(!s.is_busy() && !s.is_cooling());
    s.stop();
}

void SchedulerTest::engine_outcomes_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("cause");
    // An empty reason is not the same check everywhere. For a failure it means that some text must
    // be stored, whatever it says; for a success, that nothing may be stored. Rows that end
    // unknown give their full text.
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("returncode");
    // The account's stored status after the run. All start green, so red shows that this outcome
    // took the account out.
    QTest::addColumn<QString>("light");
    const QString expired = QStringLiteral("登录凭据失效或不存在，请重新登录该账号后再发布");
    const QString green = QStringLiteral("green"), red = QStringLiteral("red");
    QTest::newRow("failed") << "failed" << ts::ITEM_FAILED << "failed" << QString() << "returncode: 1"
                            << green;
    QTest::newRow("cookie expired") << "cookie_expired" << ts::ITEM_FAILED << "credentials_expired" << expired
                                    << "returncode: 1" << red;
    // Expired credentials in the engine's Chinese wording take the account out just the same.
    QTest::newRow("cookie expired, in Chinese") << "verdict_expired_cn" << ts::ITEM_FAILED
                                                << "credentials_expired" << expired << "returncode: 1" << red;
    // The argument parser refused the command line: nothing started, so certainly not published.
    QTest::newRow("arguments refused")
        << "verdict_usage" << ts::ITEM_FAILED << "arguments_refused"
        << QStringLiteral(
               "发布引擎拒绝了本次参数：[SAU 模拟器·未连接任何平台] sau douyin upload-video: error: "
               "argument --title: expected one argument")
        << "returncode: 2" << green;
    // A success may carry a reason too. The steps left out, here cover and collection, are listed
    // for the user, but the video is published and the state must not suggest a retry.
    QTest::newRow("optional steps skipped")
        << "verdict_skip" << ts::ITEM_SUCCESS << "published" << QStringLiteral("已发布；未设置：封面、合集")
        << "returncode: 0" << green;
    // Exit code 0 alone does not count as published. Without the completion marker the outcome is
    // unknown, since calling it a success or a failure could lead to a lost or a double
    // publication.
    QTest::newRow("no marker") << "no_marker" << ts::ITEM_UNKNOWN << "no_marker"
                               << QStringLiteral("引擎未返回完成标记，无法确认发布结果") << "returncode: 0"
                               << green;
    // The same exit code as for refused arguments, but without the parser's message. Only that
    // message proves that nothing was started, so this one stays unknown instead of failed.
    QTest::newRow("exit 2") << "exit2" << ts::ITEM_UNKNOWN << "unknown_exit"
                            << QStringLiteral("发布结果未知（返回码 2）") << "returncode: 2" << green;
    // A process that did not end by itself has no exit code of its own; the log then says -1, as
    // for the runs killed at the time-out.
    QTest::newRow("crash") << "crash" << ts::ITEM_UNKNOWN << "crashed"
                           << PublishScheduler::PROCESS_ERROR_REASON << "returncode: -1" << green;
    // The text names the limit and the platform, and the limit is the 1 second that the test
    // configures for the hanging scenarios. A change there has to be repeated here.
    QTest::newRow("time-out")
        << "hang" << ts::ITEM_UNKNOWN << "timed_out"
        << QStringLiteral("发布引擎超过 1 秒未结束（抖音的发布超时，可在「设置 → 发布超时」调整），"
                          "无法确认是否已发布；本条已转为待确认，请人工核验后再重试")
        << "returncode: -1" << green;
    // Killed while the engine still waited for an SMS code: what it needed was the code.
    QTest::newRow("time-out waiting for an SMS code")
        << "verdict_sms_hang" << ts::ITEM_UNKNOWN << "sms_wait" << PublishScheduler::SMS_TIMEOUT_REASON
        << "returncode: -1" << green;
    // The marker is surrounded by terminal colour codes. They must be removed before the search,
    // or a finished publication would end as unknown.
    QTest::newRow("colour codes in the marker")
        << "ansi" << ts::ITEM_SUCCESS << "published" << QString() << "returncode: 0" << green;
    // Bytes that are no valid UTF-8 must not spoil the decoding of the rest: the marker elsewhere
    // in the output still counts.
    QTest::newRow("invalid utf-8") << "invalid_utf8" << ts::ITEM_SUCCESS << "published" << QString()
                                   << "returncode: 0" << green;
    QTest::newRow("large output") << "huge:3" << ts::ITEM_SUCCESS << "published" << QString()
                                  << "returncode: 0" << green;
}

void SchedulerTest::engine_outcomes() {
    QFETCH(QString, scenario);
    QFETCH(QString, state);
    QFETCH(QString, cause);
    QFETCH(QString, reason);
    QFETCH(QString, returncode);
    QFETCH(QString, light);
    // Only the hanging engine should meet the time-out; the others get room for a slow machine.
    const bool hangs = scenario == QLatin1String("hang") || scenario == QLatin1String("verdict_sms_hang");
    // 60 s is beyond the test's own wait of 15 s. An engine that gets stuck unexpectedly thus
    // fails the wait and is not mistaken for a run that met its time-out.
    const QByteArray timeout = hangs ? "1" : "60";
    // The JSON is put together around the number: for a hanging engine it ends in
    // `"publish_process_timeout_sec": 1}`.
    World w(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1, "publish_due_poll_sec": 0.05,
               "publish_process_timeout_sec": )" +
            timeout + "}");
    // The key names `acc1`, so the account created below must have just this name; otherwise the
    // simulator would not find the scenario.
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
    QCOMPARE(r.value(QStringLiteral("result_cause")).toString(), cause);
    // Three cases: a given reason is compared word for word; without one, "failed" needs only some
    // text, and "ansi" must have stored none. The failure's own wording comes from the engine and
    // is left open.
    if (!reason.isEmpty())
        QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), reason);
    else if (state == ts::ITEM_FAILED)
        QVERIFY(!r.value(QStringLiteral("result_reason")).toString().isEmpty());
    else if (state == ts::ITEM_SUCCESS)
        QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), QString());
    const QString log = test::run_log_text(r.value(QStringLiteral("evidence_path")).toString());
    // The log begins with the return code, an empty line and the stdout heading. Comparing from
    // the start makes sure that the code is the log's own line and not something the engine
    // printed.
    QVERIFY2(log.startsWith(returncode + "\n\n[stdout]\n"), qPrintable(log.left(200)));
    // During a run the output is streamed into part files. They must be gone once run.log stands,
    // because a part file found at a later start is taken as the sign of an interrupted run.
    QVERIFY(!QFileInfo::exists(QFileInfo(r.value(QStringLiteral("evidence_path")).toString())
                                   .dir()
                                   .filePath(QStringLiteral(".stdout.part"))));
    QVERIFY(!notices.isEmpty());
    // The notice depends on the outcome. Success and failure name the account, and so do a missing
    // marker and an unclear exit code, with a prefix asking for confirmation. Crash, time-out and
    // SMS wait show their reason alone, since that text is already a full sentence.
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
    const QString shown =
        Database::instance()
            .scalar(QStringLiteral("SELECT status FROM accounts WHERE account_name = 'acc1'"))
            .toString();
    QCOMPARE(shown, light);
    // Whatever the outcome, the engine ran once: nothing goes back to the queue by itself.
    QTest::qWait(300);
    // By now at least one gap of at most 100 ms and several polls of 50 ms have passed, each of
    // them a chance to start the item again. A repeated run could publish twice, so the count has
    // to be exactly one.
    QCOMPARE(test::sim_runs(w.engine_root).size(), 1);
    QCOMPARE(World::status(item), state);
    s.stop();
}

// A successful publish is a passed check of its account: a light gone yellow for want of a check
// turns green, checked when the publish finished. A failure leaves the light as it was.
void SchedulerTest::success_renews_the_accounts_login() {
    World w;
    // Twenty days back is old enough for the light to turn yellow, though the stored status
    // remains green. The format is that of the stored stamps, so it can be compared as text later.
    const QString old_check =
        QDateTime::currentDateTime().addDays(-20).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const qint64 ok_account = w.account(QStringLiteral("acc1"));
    const qint64 failing = w.account(QStringLiteral("acc2"));
    // Without a WHERE, so that both accounts get the old check; it must therefore come after both
    // inserts.
    Database::instance().execute(QStringLiteral("UPDATE accounts SET last_check_time = ?"), {old_check});
    w.scenarios({{QStringLiteral("douyin/acc2/upload-video"), QStringLiteral("failed")}});
    // The light shown is worked out from the stored status and the age of the last check. Yellow
    // is confirmed here first, otherwise the green one at the end would prove nothing.
    QCOMPARE(account_manager::display_status(*account_manager::get_account(ok_account)),
             account_manager::STATUS_YELLOW);
    PublishScheduler s;
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {ok_account, failing});
    const auto ids = World::items_of(task);
    s.enqueue_task(task);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(ids[0]) && World::terminal(ids[1]), WAIT_MS);
    const Row renewed = *account_manager::get_account(ok_account);
    // The very same stamp as the item's end, not merely a recent one: the renewal takes over the
    // finish time and does not read the clock a second time.
    QCOMPARE(renewed.value(QStringLiteral("last_check_time")).toString(),
             World::item(ids[0]).value(QStringLiteral("finished_at")).toString());
    QCOMPARE(account_manager::display_status(renewed), account_manager::STATUS_GREEN);
    const Row kept = *account_manager::get_account(failing);
    // A failed publish says nothing sure about the login, so neither the time of the check nor the
    // light may move.
    QCOMPARE(kept.value(QStringLiteral("last_check_time")).toString(), old_check);
    QCOMPARE(account_manager::display_status(kept), account_manager::STATUS_YELLOW);
    s.stop();
}

void SchedulerTest::time_out_per_platform_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("reason");
    // 视频号 gets room beyond the other platforms' limit, as the engine's own wait needs.
    QTest::newRow("tencent runs past the others' limit") << "tencent" << ts::ITEM_SUCCESS << QString();
    // The expected text comes from the scheduler's own function, so this row checks which limit
    // applied, not the wording. The wording is written out among the engine outcomes.
    QTest::newRow("douyin times out")
        << "douyin" << ts::ITEM_UNKNOWN << PublishScheduler::timeout_reason(QStringLiteral("douyin"), 1);
}

void SchedulerTest::time_out_per_platform() {
    QFETCH(QString, platform);
    QFETCH(QString, state);
    QFETCH(QString, reason);
    // Scaled down: 视频号 5 s, the others 1 s; the engine takes 2 s everywhere.
    World w(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1, "publish_due_poll_sec": 0.05,
               "publish_platform_timeout_sec": {"douyin": 1, "xiaohongshu": 1, "kuaishou": 1, "tencent": 5}})");
    // Two seconds lie between the limits: at 1 s 抖音 is stopped halfway, while 视频号 has 5 s and
    // finishes at about 2 s. Either limit moved across 2 s would make the rows meaningless.
    w.scenarios({{QStringLiteral("*/*/upload-video"), QStringLiteral("slow:2")}});
    PublishScheduler s;
    // Checked before the run, so that a wrong limit shows up as such and not only as an unexpected
    // outcome.
    QCOMPARE(s.timeout_sec(platform), platform == QLatin1String("tencent") ? 5.0 : 1.0);
    s.start();
    const qint64 task =
        ts::create_task(w.content(), ts::MODE_NOW, {w.account(QStringLiteral("a1"), platform)});
    const qint64 item = World::items_of(task).first();
    s.enqueue_task(task);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item), WAIT_MS);
    const Row r = World::item(item);
    QCOMPARE(r.value(QStringLiteral("status")).toString(), state);
    QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), reason);
    const QString log = test::run_log_text(r.value(QStringLiteral("evidence_path")).toString());
    // The code tells how the process ended: 0 means it finished by itself, -1 that the scheduler
    // stopped it at the limit.
    QVERIFY2(log.startsWith(state == ts::ITEM_SUCCESS ? "returncode: 0\n" : "returncode: -1\n"),
             qPrintable(log.left(200)));
    s.stop();
}

void SchedulerTest::per_platform_limit_follows_the_settings() {
    // Each case is a config.json and the limits in seconds that follow from it for two platforms.
    // Two are needed because 视频号 has a longer built-in limit than 抖音.
    struct Case {
        const char* name;
        QByteArray json;
        double douyin, tencent;
    };
    // A valid limit for the platform comes first, then a valid one for all platforms, then the
    // built-in one. With 600 for all and 4000 for 视频号, 抖音 gets 600 and 视频号 4000. A refused value
    // counts as not given, so 0 for 抖音 leads on to 1800.
    const Case cases[] = {
        {"built-in", "{}", 1800, 3900},
        // A limit set by hand for all platforms keeps working, 视频号 included.
        {"global by hand", R"({"publish_process_timeout_sec": 600})", 600, 600},
        // Out of range is not taken: the built-in limits, not a limit of one second.
        {"global below one second", R"({"publish_process_timeout_sec": 0})", 1800, 3900},
        {"global not numeric", R"({"publish_process_timeout_sec": "soon"})", 1800, 3900},
        {"platform wins over global",
         R"({"publish_process_timeout_sec": 600, "publish_platform_timeout_sec": {"tencent": 4000}})", 600,
         4000},
        {"platform value out of range ignored", R"({"publish_platform_timeout_sec": {"douyin": 0}})", 1800,
         3900},
    };
    for (const Case& c : cases) {
        // A new base for each case, removed at the end of the round, so that no setting of the
        // case before is still in force.
        test::TempBase base;
        base.write_config(c.json);
        PublishScheduler s;
        // The case's name is the message on failure, as a loop has no data row that would tell the
        // cases apart.
        QVERIFY2(s.timeout_sec(QStringLiteral("douyin")) == c.douyin, c.name);
        QVERIFY2(s.timeout_sec(QStringLiteral("tencent")) == c.tencent, c.name);
    }
    // With the window's settings the page's change applies to the next start, without a restart.
    test::TempBase base;
    // No config.json was written into this base, so the settings begin with nothing but built-in
    // values: 3900 s for 视频号.
    AppConfig config;
    Settings settings(&config);
    PublishScheduler s;
    s.set_settings(&settings);
    QCOMPARE(s.timeout_sec(QStringLiteral("tencent")), 3900.0);
    // The map names one platform only. The others must keep their limits, which the 1800 s of 快手
    // show below; a map that replaced the built-in limits as a whole would lose them.
    QCOMPARE(settings.set(Settings::Key::PublishPlatformTimeoutSec, QVariantMap{{"tencent", 7200}}),
             QString());
    QCOMPARE(s.timeout_sec(QStringLiteral("tencent")), 7200.0);
    QCOMPARE(s.timeout_sec(QStringLiteral("kuaishou")), 1800.0);
}

void SchedulerTest::failed_start_and_missing_engine() {
    {
        // An interpreter that cannot be executed: the start fails, the item ends once, and as
        // `failed`: the engine never saw it.
        World w;
        // Breaks the interpreter after the simulator is installed. The engine's files are found
        // and the command is built, and only the start of the process fails.
        QVERIFY(test::make_unstartable_python(w.engine_root));
        const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
        PublishScheduler s;
        s.start();
        const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {a1, a2});
        const auto ids = World::items_of(task);
        s.enqueue_task(task);
        // The wait is for the second item: a failed start has to free the queue like a finished
        // run, or this item would wait for ever.
        QTRY_VERIFY_WITH_TIMEOUT(World::terminal(ids[1]), WAIT_MS);
        for (const qint64 id : ids) {
            const Row r = World::item(id);
            QCOMPARE(r.value(QStringLiteral("status")).toString(), ts::ITEM_FAILED);
            QVERIFY2(r.value(QStringLiteral("result_reason"))
                         .toString()
                         .startsWith(QStringLiteral("引擎进程启动失败")),
                     qPrintable(r.value(QStringLiteral("result_reason")).toString()));
            // No process ran, so there is no output to keep, and the item must not point to a log.
            QCOMPARE(r.value(QStringLiteral("evidence_path")).toString(), QString());
        }
        s.stop();
    }
    {
        // No simulator is installed here, and gaps of 10 ms are enough, as the only item fails at
        // once.
        World w(R"({"publish_gap_min_sec": 0.01, "publish_gap_max_sec": 0.01})", false);
#ifdef Q_OS_WIN
        // The command is built before the engine is looked for, so an interpreter must be found
        // first; there is none on this PATH.
        const QString bin = w.base.file(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(QFile::copy(QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), QDir(bin).filePath("python3.exe")));
        const QByteArray path = qgetenv("PATH");
        // The environment belongs to the whole process. The guard puts PATH back even when a
        // failed check returns early, and later tests find their usual interpreter.
        auto restore_path = qScopeGuard([&] { qputenv("PATH", path); });
        qputenv("PATH", QDir::toNativeSeparators(bin).toUtf8() + ';' + path);
#endif
        PublishScheduler s;
        s.start();
        const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {w.account(QStringLiteral("acc1"))});
        const qint64 item = World::items_of(task).first();
        s.enqueue_task(task);
        // Compared without waiting: the missing engine is noticed inside `enqueue_task`, before
        // any process is started, and the item is settled on the spot.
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
    // An empty file is enough, but it has to be there while the task is created. The temporary
    // QFile closes it at the end of the statement, so it can be removed afterwards.
    QFile(gone).open(QIODevice::WriteOnly);
    PublishScheduler s;
    s.start();
    const qint64 task = ts::create_task(w.content({gone}), ts::MODE_NOW, {w.account(QStringLiteral("acc1"))});
    // Removed between creating the task and queueing it, so the missing file can only be noticed
    // by the run's own check. Material may disappear at any time while a task waits.
    QFile::remove(gone);
    const qint64 item = World::items_of(task).first();
    s.enqueue_task(task);
    QCOMPARE(World::status(item), ts::ITEM_FAILED);
    QCOMPARE(World::item(item).value(QStringLiteral("result_reason")).toString(),
             QStringLiteral("素材文件不存在：") + QDir::toNativeSeparators(gone));
    // The refusal has to come before the start; a failed state alone could also stem from an
    // engine that ran and complained.
    QVERIFY(w.runs().isEmpty());
    s.stop();
}

// The run reads the account's platform text (not another platform's) with the content, and the
// finished item's signal carries the row as stored, so that listeners need not read it back.
void SchedulerTest::run_takes_the_platforms_own_text_and_hands_its_row_on() {
    World w;
    // The second path is empty. The engine must still get just the video, which the comparison of
    // `--file` below shows.
    const qint64 c = w.content({w.video, QString()});
    auto& db = Database::instance();
    // Rows for two platforms with different titles and tags. If the platform were not looked at,
    // the 快手 title could turn up; if the texts were ignored, the content's own. "x y" shows in
    // addition that tags are split at spaces.
    db.execute(
        QStringLiteral("INSERT INTO content_platform_texts (content_id, platform, title, tags) "
                       "VALUES (?, 'douyin', '抖音专属标题', 'x y'), (?, 'kuaishou', '快手标题', 'k')"),
        {c, c});
    const qint64 a = w.account(QStringLiteral("acc1"));
    PublishScheduler s;
    QSignalSpy changed(&s, &PublishScheduler::item_changed);
    s.start();
    const qint64 task = ts::create_task(c, ts::MODE_NOW, {a});
    const qint64 item = World::items_of(task).first();
    s.enqueue_task(task);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item), WAIT_MS);
    // The stored state can be visible before the closing signal has arrived, so the test also
    // waits for a signal that carries a row.
    QTRY_VERIFY(!changed.isEmpty() && !changed.last().at(1).toMap().isEmpty());

    const QJsonObject options = w.runs().first().value(QStringLiteral("options")).toObject();
    QCOMPARE(options.value(QStringLiteral("--title")).toString(), QStringLiteral("抖音专属标题"));
    QCOMPARE(options.value(QStringLiteral("--tags")).toString(), QStringLiteral("x,y"));
    // The command may carry the path with the separators of the system; both sides are compared
    // with forward slashes.
    QCOMPARE(QDir::fromNativeSeparators(options.value(QStringLiteral("--file")).toString()), w.video);

    // The hand-over says only that the item changed; the end hands over the stored row.
    QCOMPARE(changed.first().at(0).toLongLong(), item);
    // Empty because the item is only starting: a listener that wants details at this point has to
    // read the row itself.
    QVERIFY(changed.first().at(1).toMap().isEmpty());
    const Row handed = changed.last().at(1).toMap();
    QCOMPARE(changed.last().at(0).toLongLong(), item);
    // Compared column by column with a fresh read. The row must be taken after the result is
    // stored; one taken earlier would lack the end time or still say running.
    QCOMPARE(handed, *ts::task_item(item));
    QCOMPARE(handed.value(QStringLiteral("status")).toString(), ts::ITEM_SUCCESS);
    QVERIFY(!handed.value(QStringLiteral("finished_at")).toString().isEmpty());
    s.stop();
}

// Without foreign keys (a database of an old version) rows may be gone under a queued item: each
// is refused with its own reason, before the engine.
void SchedulerTest::rows_gone_from_an_old_database_data() {
    // SQL that removes the parent row after the task was queued in the ledger. Each row is refused
    // with its own text, so the user can see what is missing.
    QTest::addColumn<QString>("remove");
    QTest::addColumn<QString>("reason");
    QTest::newRow("account") << "DELETE FROM accounts"
                             << "账号不存在（可能已被删除）";
    QTest::newRow("task") << "DELETE FROM publish_tasks"
                          << "任务不存在（可能已被删除）";
    QTest::newRow("content") << "DELETE FROM contents"
                             << "内容已被删除，无法发布";
}

void SchedulerTest::rows_gone_from_an_old_database() {
    QFETCH(QString, remove);
    QFETCH(QString, reason);
    World w;
    const qint64 a = w.account(QStringLiteral("acc1"));
    PublishScheduler s;
    // The alerts get their news from the scheduler's signals, so they have to watch it before
    // anything runs.
    Alerts alerts;
    alerts.watch(&s);
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {a});
    const qint64 item = World::items_of(task).first();
    auto& db = Database::instance();
    // With foreign keys on, SQLite would refuse the deletion or act on the dependent rows, and the
    // item would not be left orphaned. The switch works only outside a transaction. Turning it on
    // again does not check rows that are already there, so the orphan stays.
    db.execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
    db.execute(remove);
    db.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    s.enqueue_task(task);
    // No row is left from which the account, the task or the content could be read, yet the item
    // must still reach an end. If it stayed queued, it would be refused again and again or block
    // those behind it.
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item), WAIT_MS);
    QCOMPARE(World::status(item), ts::ITEM_FAILED);
    QCOMPARE(World::item(item).value(QStringLiteral("result_reason")).toString(), reason);
    QVERIFY(w.runs().isEmpty());
    // Told from the row the signal carried.
    QCOMPARE(alerts.pending_text(), QStringLiteral("1 个发布失败"));
    s.stop();
}

void SchedulerTest::red_account_fails_without_engine_and_still_waits_a_gap() {
    // A fixed gap of 300 ms, long enough to look at the waiting item before its turn comes.
    World w(R"({"publish_gap_min_sec": 0.3, "publish_gap_max_sec": 0.3, "publish_due_poll_sec": 1})");
    const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {a1, a2});
    // Turned red after the task was created, because new tasks leave out such accounts. This is an
    // account whose login ran out while its item was waiting.
    Database::instance().execute(QStringLiteral("UPDATE accounts SET status = 'red' WHERE id = ?"), {a1});
    const auto ids = World::items_of(task);
    s.enqueue_task(task);
    QCOMPARE(World::status(ids[0]), ts::ITEM_FAILED);
    // The stored reason and the notice differ: the reason says what was done, the notice names the
    // account and asks for a new login.
    QCOMPARE(World::item(ids[0]).value(QStringLiteral("result_reason")).toString(),
             QStringLiteral("账号已失效，未执行发布（失效保护）"));
    QCOMPARE(notices.last().first().toString(),
             QStringLiteral("acc1 账号已失效，本条发布未执行，请重新登录后重试"));
    // The gap is kept even though no engine ran for the first item. Both this and the queued
    // second item are read directly after `enqueue_task`, well within the 300 ms.
    QVERIFY(s.is_cooling());
    QCOMPARE(World::status(ids[1]), ts::ITEM_QUEUED);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(ids[1]), WAIT_MS);
    QCOMPARE(World::status(ids[1]), ts::ITEM_SUCCESS);
    // One start for two items: the red account's item never reached the engine.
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
    // Waits for the simulator's own record, not just for the running state, which is set before
    // the process has come up. Only then does the stop hit an engine that is really at work.
    QTRY_VERIFY_WITH_TIMEOUT(w.runs().size() == 1, WAIT_MS);
    // Created this late so that it counts only the notices of the stop: one for both items
    // together, not one each.
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.stop();
    const Row running = World::item(ids[0]);
    // Read right after `stop()`, which settles the items before it returns; an application about
    // to quit has no event loop left to do it later. The engine may already have published, hence
    // unknown and not failed.
    QCOMPARE(running.value(QStringLiteral("status")).toString(), ts::ITEM_UNKNOWN);
    QCOMPARE(running.value(QStringLiteral("result_reason")).toString(), PublishScheduler::STOP_REASON);
    // The output gathered up to the stop is kept as a log, so that a person can look up how far
    // the run had come.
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
    // 200 ms exceed the longest gap of 100 ms, so an item wrongly accepted after the stop would
    // have started by now.
    QCOMPARE(w.runs().size(), 1);
}

void SchedulerTest::cancel_while_running_data() {
    QTest::addColumn<bool>("abort");
    QTest::newRow("the running item finishes") << false;
    QTest::newRow("立即中止: the running item is 待确认") << true;
}

void SchedulerTest::cancel_while_running() {
    QFETCH(bool, abort);
    World w;
    // Long enough to cancel during the run; without 立即中止 the run must end by itself.
    w.scenarios({{QStringLiteral("*/*/*"), abort ? QStringLiteral("hang") : QStringLiteral("slow:1")}});
    const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2")),
                 a3 = w.account(QStringLiteral("acc3"));
    AppConfig config;
    // Declared before the scheduler that is given a pointer to them, so they are destroyed after
    // it.
    Settings settings(&config);
    // Even one bad outcome in a row would pause: the user's own stop must not.
    settings.set(Settings::Key::PauseFailures, 1);
    PublishScheduler s;
    s.set_settings(&settings);
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {a1, a2, a3});
    const auto ids = World::items_of(task);
    s.enqueue_task(task);
    // `cancel_task` distinguishes running from waiting items by their stored state, so the first
    // item must be marked as running before it is called.
    QTRY_COMPARE_WITH_TIMEOUT(World::status(ids[0]), ts::ITEM_RUNNING, WAIT_MS);

    // Two of three: the running item is left alone and not counted, because the engine already has
    // it.
    QCOMPARE(ts::cancel_task(task), 2);
    // `cancel_task` changes the rows, `drop_task` the scheduler's own list. Both are needed:
    // without the second, the list would still hold two items that the database calls cancelled.
    s.drop_task(task);
    QVERIFY(s.pending().isEmpty());
    if (abort)
        QVERIFY(s.abort_task_run(task));
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(ids[0]), WAIT_MS);
    // False, as no run of this task is left to abort. The caller can tell by this whether the call
    // had an effect.
    QVERIFY(!s.abort_task_run(task));

    const Row ran = World::item(ids[0]);
    if (abort) {
        QCOMPARE(ran.value(QStringLiteral("status")).toString(), ts::ITEM_UNKNOWN);
        QCOMPARE(ran.value(QStringLiteral("result_reason")).toString(), PublishScheduler::USER_ABORT_REASON);
        QVERIFY(test::run_log_text(ran.value(QStringLiteral("evidence_path")).toString())
                    .startsWith("returncode: -1\n"));
        // One unknown item is enough for the task to ask for confirmation, although the two others
        // were cancelled. Without it, one success and two cancelled items make the task partly
        // done.
        QCOMPARE(ts::task_summary(task)->display_status, QStringLiteral("needs_confirm"));
    } else {
        QCOMPARE(ran.value(QStringLiteral("status")).toString(), ts::ITEM_SUCCESS);
        QCOMPARE(ts::task_summary(task)->display_status, QStringLiteral("part_done"));
    }
    // With a limit of one, an aborted run counted as a bad outcome would pause the whole queue,
    // and other tasks would stop because the user ended this one.
    QVERIFY(!s.pacer()->is_paused());
    // The waiting items never reached the engine: no hand-over, no evidence folder, and nothing
    // is left that a gap could start.
    for (qint64 id : {ids[1], ids[2]}) {
        const Row r = World::item(id);
        QCOMPARE(r.value(QStringLiteral("status")).toString(), ts::ITEM_FAILED);
        QCOMPARE(r.value(QStringLiteral("result_cause")).toString(), ts::CANCELLED_CAUSE);
        // Empty, since the start time is set at the hand-over. A cancelled item with a start time
        // would look as if the engine might have published it.
        QCOMPARE(r.value(QStringLiteral("started_at")).toString(), QString());
        QVERIFY(!QFileInfo::exists(w.base.file(QStringLiteral("data/evidence/item_%1").arg(id))));
    }
    QCOMPARE(ts::get_task(task)->value(QStringLiteral("status")).toString(), ts::TASK_DONE);
    QVERIFY(s.pending().isEmpty());
    QVERIFY(!s.is_busy());
    QVERIFY(!s.is_cooling());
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
    // Still queued right after the start: a task due within this minute is neither expired as
    // missed nor run inside `start()`.
    QCOMPARE(World::status(item), ts::ITEM_QUEUED);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item), WAIT_MS);
    QCOMPARE(World::status(item), ts::ITEM_SUCCESS);
    // The first notice announces the task, before the result of its item. It names the task's id,
    // as nobody pressed a button for it.
    QCOMPARE(notices.first().first().toString(), QStringLiteral("定时发布到点：任务 %1 开始执行").arg(task));
    const QJsonObject read = w.runs().first().value(QStringLiteral("options")).toObject();
    // Finding the title proves that the options were recorded at all; only then does the missing
    // schedule option mean something.
    QVERIFY(read.contains(QStringLiteral("--title")) && !read.contains(QStringLiteral("--schedule")));
    s.stop();
}

void SchedulerTest::missed_schedule_expired_at_start() {
    World w;
    const qint64 a1 = w.account(QStringLiteral("acc1"));
    // Years overdue, so whatever the grace, the task counts as missed.
    const auto [task, item] = w.scheduled_task(w.content(), a1, QStringLiteral("2020-01-01 08:00"));
    Q_UNUSED(task);
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    // Settled within `start()`, before the first poll could find the task due. It becomes unknown
    // and waits for a person, because a video published at the wrong time can be worse than none.
    QCOMPARE(World::status(item), ts::ITEM_UNKNOWN);
    QCOMPARE(World::item(item).value(QStringLiteral("result_reason")).toString(), ts::MISSED_SCHEDULE_REASON);
    QCOMPARE(notices.count(), 1);
    QCOMPARE(notices.first().first().toString(),
             QStringLiteral("检测到 1 个错过定时的任务，已转为待确认（未自动补发）"));
    QTest::qWait(200);
    // Four poll intervals of 50 ms have passed by now. The expired task must not be due for any of
    // them.
    QVERIFY(w.runs().isEmpty());
    s.stop();
}

void SchedulerTest::enqueue_twice_adds_nothing_twice_and_retry_queues_behind() {
    World w(R"({"publish_gap_min_sec": 0.2, "publish_gap_max_sec": 0.2, "publish_due_poll_sec": 1})");
    // The exact key lets `acc1` fail while the wildcard lets the others succeed after 0.1 s, so
    // there is a failed item to retry and a queue to put it behind.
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
    // Replaces the whole map: the failure of `acc1` is gone, and its retry can succeed.
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("success")}});
    // Returns the id of the item's task, which is what `enqueue_task` takes. The retry makes the
    // item waiting again in the database only; without queueing the task it would not run.
    QCOMPARE(ts::retry_item(item1), first);
    s.enqueue_task(first);
    QCOMPARE(s.pending().size(), 2);
    // The entries are pairs of task and item. The retried item stands last, so a retry does not
    // overtake what was already waiting.
    QCOMPARE(s.pending().last().second, item1);
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item1), WAIT_MS);
    const auto runs = w.runs();
    // `acc1` failed, `acc2`, `acc3`, then `acc1` again: four starts. Had the second `enqueue_task`
    // added its items once more, there would be more.
    QCOMPARE(runs.size(), 4);
    QCOMPARE(runs.last().value(QStringLiteral("account")).toString(), QStringLiteral("acc1"));
    QCOMPARE(World::status(item1), ts::ITEM_SUCCESS);
    s.stop();
}

void SchedulerTest::streamed_run_log_matches_whole_text_evidence() {
    test::TempBase base;
    // Ends in the first two bytes of a three-byte character and contains 0xFF and 0xFE, which
    // occur nowhere in UTF-8. Both ways must replace these alike, even at the very end, where no
    // further byte follows.
    QByteArray broken = "line one\r\nupload \x1b[32msub";
    broken += "mitted\x1b[0m\n\xe4\xb8\xad\xe6\x96\x87 \xff\xfe broken \xe4\xb8";
    // Valid UTF-8 throughout: run.log takes the bytes as they came, without decoding them.
    const QByteArray valid =
        "line one\r\nupload \x1b[32msubmitted\x1b[0m\n\xe4\xb8\xad\xe6\x96\x87\xc2\x85 end";
    // Contains a vertical tab and U+0085, which some line splitters take for line ends, and
    // trailing blanks and empty lines. A difference in splitting or trimming between the two ways
    // would show here.
    const QByteArray err = "warn\x0b\xc2\x85last line  \n   \n";
    int round = 0;
    for (const QByteArray& out : {broken, valid}) {
        const QString a = base.file(QStringLiteral("a%1").arg(round)),
                      b = base.file(QStringLiteral("b%1").arg(round));
        ++round;
        {
            // The first escape byte is at index 17, the last of the chunk 15 to 17, so its "[32"
            // arrives only with the next chunk. A capture that treated chunks on their own would
            // not recognise the code and would miss the marker.
            engine_output::Capture cap(a);
            // Split every few bytes so escape sequences and UTF-8 characters straddle chunks.
            for (int i = 0; i < out.size(); i += 3)
                cap.append_stdout(out.mid(i, 3));
            for (int i = 0; i < err.size(); i += 2)
                cap.append_stderr(err.mid(i, 2));
            const auto streamed = cap.classify_publish(0);
            // The reference: the same bytes decoded in one piece and judged by the plain parser.
            // The streamed way must give the same result without holding the whole output as text.
            const auto whole = publish_adapter::parse_publish_result(0, publish_adapter::decode_output(out),
                                                                     publish_adapter::decode_output(err));
            QCOMPARE(streamed, whole);
            // Equality alone would also hold if both had missed the marker, so the state itself is
            // checked once.
            QCOMPARE(streamed.state, QStringLiteral("success"));
            // The same capture is asked again with another exit code. Judging must not use up what
            // was collected, as `write_evidence` needs it after this.
            const auto failed = cap.classify_publish(1);
            QCOMPARE(failed, publish_adapter::parse_publish_result(1, publish_adapter::decode_output(out),
                                                                   publish_adapter::decode_output(err)));
            // The last use of the capture. It goes out of scope right after, so its files are
            // closed before run.log is read back.
            cap.write_evidence(0, 0);
        }
        publish_adapter::save_evidence(b, 0, publish_adapter::decode_output(out),
                                       publish_adapter::decode_output(err), 0);
        QFile fa(QDir(a).filePath(QStringLiteral("run.log"))),
            fb(QDir(b).filePath(QStringLiteral("run.log")));
        QVERIFY(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
        // Compared byte for byte, line ends included: a reader of run.log cannot tell which of the
        // two ways wrote it.
        QCOMPARE(fa.readAll(), fb.readAll());
    }
}

void SchedulerTest::result_kept_and_written_after_a_locked_database() {
    // The due poll comes once a minute, far beyond the 15 s wait. A result written in time was
    // therefore brought in by the scheduler's own repeated attempts and not by the next poll.
    World w(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.05, "publish_due_poll_sec": 60})");
    // One second leaves time to take the lock after the engine has started and before it ends.
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("slow:1")}});
    const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {a1, a2});
    const auto ids = World::items_of(task);
    s.enqueue_task(task);
    QTRY_VERIFY_WITH_TIMEOUT(w.runs().size() == 1, WAIT_MS);
    // Taken only when the engine is running. Earlier, the scheduler could not have marked the item
    // as running, and the test would not get as far as a finished run.
    WriteLock lock(w.base.data(QStringLiteral("tarn.db")));
    QVERIFY(lock.held());
    // The run ends while another program holds the database: the result waits, nothing else starts.
    QTRY_VERIFY_WITH_TIMEOUT(s.has_unwritten_result(), WAIT_MS);
    // Readers are not locked out, and the row still says running, since the result exists only in
    // the scheduler's memory and in the evidence folder.
    QCOMPARE(World::status(ids[0]), ts::ITEM_RUNNING);
    QVERIFY(notices.last().first().toString().startsWith(QStringLiteral("发布结果暂未写入数据库")));
    QTest::qWait(300);
    // The gap of 50 ms has long passed within the 300 ms. The queue waits for the result and not
    // just for the gap; otherwise unwritten results could pile up.
    QCOMPARE(w.runs().size(), 1);
    QCOMPARE(World::status(ids[1]), ts::ITEM_QUEUED);
    lock.release();
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(ids[1]), WAIT_MS);
    // By the time the second item ends, the first must have its true result. The delay may not
    // turn a success into an unknown one.
    QCOMPARE(World::status(ids[0]), ts::ITEM_SUCCESS);
    QVERIFY(QFileInfo::exists(World::item(ids[0]).value(QStringLiteral("evidence_path")).toString()));
    QCOMPARE(World::status(ids[1]), ts::ITEM_SUCCESS);
    QCOMPARE(w.runs().size(), 2); // each once
    s.stop();
}

void SchedulerTest::start_settles_what_a_killed_run_left_data() {
    // What the ledger kept of the item: still running, or its start lost (a power cut undid the
    // last commits, or the write-ahead log was deleted) with its task running or back to waiting.
    QTest::addColumn<QString>("ledger");
    // `parts` is an output cut off during the run, `log` a finished run.log, `stamp` only the mark
    // of the hand-over. Anything else is taken as the JSON of the result marker and written beside
    // a run.log.
    QTest::addColumn<QString>("evidence"); // parts, log, stamp, or the result marker's JSON
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("log_start"); // empty: no run.log
    const QString cut = QStringLiteral("returncode: -1\n\n[stdout]\npartial line");
    const QString done = QStringLiteral("returncode: 0\n\n[stdout]\nupload submitted");
    // The item's id is 1 because it is the first item inserted into a new database. The marker has
    // to name the item whose folder it lies in.
    const QString success = QStringLiteral(R"({"item_id": 1, "state": "success", "reason": ""})");
    // The ledger knew of the run, so the reason is that it was interrupted. In the next row only
    // the folder knows of it, and the reason says that the engine had the item.
    QTest::newRow("running, killed during the run: its streamed output")
        << "running"
        << "parts" << ts::ITEM_UNKNOWN << ts::INTERRUPTED_REASON << cut;
    QTest::newRow("start lost, task running: streamed output")
        << "queued"
        << "parts" << ts::ITEM_UNKNOWN << run_evidence::ENGINE_HAD_IT_REASON << cut;
    // The marker is the result already worked out, written before the database. With it, nobody
    // has to confirm a publication that is known to have succeeded.
    QTest::newRow("running, killed before the result was stored")
        << "running" << success << ts::ITEM_SUCCESS << QString() << done;
    QTest::newRow("start lost, scheduled task waiting again: success marker")
        << "scheduled" << success << ts::ITEM_SUCCESS << QString() << done;
    // The log written beside it says return code 0 and "upload submitted", yet the item fails: the
    // marker decides, and the log is not judged a second time.
    QTest::newRow("start lost: failure marker")
        << "queued" << QStringLiteral(R"({"item_id": 1, "state": "failed", "reason": "标题过长"})")
        << ts::ITEM_FAILED << QStringLiteral("标题过长") << done;
    QTest::newRow("running: 待确认 marker of a stopped run")
        << "running"
        << QStringLiteral(R"({"item_id": 1, "state": "unknown", "reason": "%1"})")
               .arg(PublishScheduler::STOP_REASON)
        << ts::ITEM_UNKNOWN << PublishScheduler::STOP_REASON << done;
    // The log looks like a success, but without a marker it is not interpreted. The item goes to a
    // person as unknown.
    QTest::newRow("start lost: run.log without a marker")
        << "queued"
        << "log" << ts::ITEM_UNKNOWN << run_evidence::ENGINE_HAD_IT_REASON << done;
    // The weakest trace: the stamp shows that the item was given to the engine, not what came of
    // it. That is enough to rule out a second run; there is no output, so no log either.
    QTest::newRow("start lost, scheduled task waiting again: only the hand-over stamp")
        << "scheduled"
        << "stamp" << ts::ITEM_UNKNOWN << run_evidence::ENGINE_HAD_IT_REASON << QString();
}

void SchedulerTest::start_settles_what_a_killed_run_left() {
    QFETCH(QString, ledger);
    QFETCH(QString, evidence);
    QFETCH(QString, state);
    QFETCH(QString, reason);
    QFETCH(QString, log_start);
    World w;
    // Due at once: a scheduled task waiting again would be handed over by the first poll.
    const auto [task, item] =
        w.scheduled_task(w.content(), w.account(QStringLiteral("acc1")),
                         ledger == QLatin1String("scheduled")
                             ? QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                             : QStringLiteral("2020-01-01 08:00"));
    auto& db = Database::instance();
    // For "queued" only the task becomes running and the item keeps its inserted state; for
    // "running" both change; for "scheduled" neither does, and the task looks as if it had never
    // begun.
    if (ledger != QLatin1String("scheduled"))
        db.execute(QStringLiteral("UPDATE publish_tasks SET status = 'running' WHERE id = ?"), {task});
    if (ledger == QLatin1String("running"))
        db.execute(QStringLiteral("UPDATE publish_task_items SET status = 'running' WHERE id = ?"), {item});
    const QDir folder(w.base.data(QStringLiteral("evidence/item_%1").arg(item)));
    QVERIFY(folder.mkpath(QStringLiteral(".")));
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(folder.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    QByteArray log("returncode: 0\n\n[stdout]\nupload submitted\n\n\n[stderr]\n\n");
#ifdef Q_OS_WIN
    // run.log has the line ends of the system, so a log written by hand must have them too.
    log.replace("\n", "\r\n");
#endif
    if (evidence == QLatin1String("parts")) {
        write(QStringLiteral(".stdout.part"), "partial line\n");
        write(QStringLiteral(".stderr.part"), "warning");
    } else if (evidence == QLatin1String("log")) {
        write(QStringLiteral("run.log"), log);
    } else if (evidence == QLatin1String("stamp")) {
        write(QStringLiteral(".handover"), "{}");
    } else {
        write(QStringLiteral("run.log"), log);
        // A finished run leaves both files. The part files are missing here, since they are
        // removed once the log is complete.
        write(QStringLiteral(".engine_result.json"), evidence.toUtf8());
    }
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    s.start();
    const Row r = World::item(item);
    // Compared right after `start()`: the repair of these few rows is done before it returns, and
    // so before the first poll could hand the task over.
    QCOMPARE(r.value(QStringLiteral("status")).toString(), state);
    QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), reason);
    QCOMPARE(ts::get_task(task)->value(QStringLiteral("status")).toString(), ts::TASK_DONE);
    const QString log_text = test::run_log_text(r.value(QStringLiteral("evidence_path")).toString());
    // An empty `log_start` fits any text, so the row with only a stamp is checked by the empty
    // evidence path that follows.
    QVERIFY2(log_text.startsWith(log_start), qPrintable(log_text));
    if (log_start.isEmpty())
        QCOMPARE(r.value(QStringLiteral("evidence_path")).toString(), QString());
    if (evidence == QLatin1String("parts")) {
        // The two part files are joined into one run.log with the usual headings. "warning" had no
        // line end of its own and gets one.
        QVERIFY(log_text.contains(QStringLiteral("[stderr]\nwarning\n")));
        QVERIFY(log_text.contains(QStringLiteral("应用在引擎运行期间中断")));
        // Removed after being joined, so the next start does not find them and treat the item as
        // interrupted again.
        QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral(".stdout.part"))));
    }
    // The notice counts the tasks found, whatever state the evidence gave their items, so the same
    // text is expected for all rows.
    QCOMPARE(notices.first().first().toString(),
             QStringLiteral("检测到 1 个中断发布任务，已转为待确认（未自动补发）"));
    QTest::qWait(200); // several due polls
    // The rows with a scheduled task are due in this minute. Only the settled state keeps the
    // polls within these 200 ms from publishing them a second time.
    QVERIFY(w.runs().isEmpty());
    s.stop();
}

void SchedulerTest::due_task_with_evidence_is_settled_not_handed_over() {
    World w;
    PublishScheduler s;
    QSignalSpy notices(&s, &PublishScheduler::notice);
    // Started on an empty ledger, so its repair has nothing to find and the task below is left to
    // the poll.
    s.start();
    // Found by the poll, not by the start: one item's folder shows an earlier hand-over.
    const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
    const auto [task, first] = w.scheduled_task(
        w.content(), a1, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    // A second item in the same task, without a folder. The poll cannot come in halfway: it needs
    // the event loop, which does not turn until the wait below, when both items and the part file
    // are in place.
    const qint64 second =
        Database::instance()
            .execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                     {task, a2})
            .lastrowid;
    test::write_file(w.base.data(QStringLiteral("evidence/item_%1/.stdout.part").arg(first)), "uploading\n");
    // Waits for the task, not for an item, because its end means that both items have been
    // settled.
    QTRY_COMPARE_WITH_TIMEOUT(ts::get_task(task)->value(QStringLiteral("status")).toString(), ts::TASK_DONE,
                              WAIT_MS);
    QCOMPARE(World::status(first), ts::ITEM_UNKNOWN);
    QCOMPARE(World::item(first).value(QStringLiteral("result_reason")).toString(),
             run_evidence::ENGINE_HAD_IT_REASON);
    // The output found is kept as the item's log, the same as in the repair at start.
    QVERIFY(test::run_log_text(World::item(first).value(QStringLiteral("evidence_path")).toString())
                .contains(QStringLiteral("uploading")));
    // The other item never reached the engine (its folder is silent).
    QCOMPARE(World::status(second), ts::ITEM_FAILED);
    // Each item is judged by its own folder. This one fails and can be retried without fear of a
    // double publication, while the first one needs confirmation; the task as a whole is not
    // started any more.
    QCOMPARE(World::item(second).value(QStringLiteral("result_reason")).toString(), ts::NOT_STARTED_REASON);
    QVERIFY(notices.last().first().toString().contains(QStringLiteral("未再次执行")));
    QTest::qWait(200);
    QVERIFY(w.runs().isEmpty());
    s.stop();
}

void SchedulerTest::retry_archives_the_last_attempt_and_runs_again() {
    World w;
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("failed")}});
    PublishScheduler s;
    s.start();
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {w.account(QStringLiteral("acc1"))});
    const qint64 item = World::items_of(task).first();
    const QDir folder(w.base.data(QStringLiteral("evidence/item_%1").arg(item)));
    s.enqueue_task(task);
    // The end of the item is stored before the scheduler is free. Waiting for both makes sure that
    // the log is complete and that the next attempt can begin at once.
    QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item) && !s.is_busy(), WAIT_MS);
    QCOMPARE(World::status(item), ts::ITEM_FAILED);
    const QByteArray first_log = test::read_file(folder.filePath(QStringLiteral("run.log")));
    QVERIFY(!first_log.isEmpty());

    // A person retries twice; each attempt starts with a silent folder, the last one archived.
    QByteArray last_log = first_log;
    // In round 1 the failed first run moves to attempt_1 and the retry fails too; in round 2 that
    // retry moves to attempt_2 and the last run succeeds. Three attempts thus leave two archives
    // and one current folder.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (attempt == 2)
            w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("success")}});
        s.enqueue_task(ts::retry_item(item));
        QTRY_VERIFY_WITH_TIMEOUT(World::terminal(item) && !s.is_busy(), WAIT_MS);
        QCOMPARE(World::status(item), attempt == 2 ? ts::ITEM_SUCCESS : ts::ITEM_FAILED);
        // One more start per round, 2 and then 3. Old evidence in the folder must not make the
        // scheduler settle the item instead of running it, as it does for a task nobody retried.
        QCOMPARE(w.runs().size(), attempt + 1);
        const QString archived = QStringLiteral("attempt_%1/").arg(attempt);
        // Byte for byte the log that lay in the item's folder before the retry: archiving moves it
        // unchanged and under the number of this attempt.
        QCOMPARE(test::read_file(folder.filePath(archived + QStringLiteral("run.log"))), last_log);
        // The marker and the stamp go with it. Left in place, they would speak for the new
        // attempt, and a crash during it could be settled with the old result.
        QVERIFY(QFileInfo::exists(folder.filePath(archived + QStringLiteral(".engine_result.json"))));
        QVERIFY(QFileInfo::exists(folder.filePath(archived + QStringLiteral(".handover"))));
        last_log = test::read_file(folder.filePath(QStringLiteral("run.log")));
    }
    // The current folder belongs to the last run, the successful one; the archived logs are those
    // of the failures.
    QVERIFY(test::read_file(folder.filePath(QStringLiteral("run.log"))).contains("upload submitted"));
    s.stop();
}

void SchedulerTest::large_start_repair_runs_after_start_and_holds_the_queue() {
    World w;
    // With a limit of 0 even this single item is too much for `start()`, and the repair is done in
    // slices from the event loop. No large database is needed for it.
    const qint64 previous = PublishScheduler::set_repair_in_slices_above(0);
    // The limit is static and would apply to every later scheduler in this process. The guard
    // restores it on each way out, a failed check included.
    const auto restore = qScopeGuard([previous] { PublishScheduler::set_repair_in_slices_above(previous); });
    const qint64 content = w.content();
    // The last run died while the engine had this one.
    const qint64 cut = ts::create_task(content, ts::MODE_NOW, {w.account(QStringLiteral("cut"))});
    const qint64 cut_item = World::items_of(cut).first();
    // Task and item are both marked as running without a scheduler, which is how a run that died
    // leaves the ledger. There is no evidence folder, so the item can only become unknown.
    ts::mark_task_running(cut);
    QVERIFY(ts::set_item_running(cut_item));
    // Due now, and a task made while the repair runs: both wait for its end.
    const auto [due, due_item] = w.scheduled_task(content, w.account(QStringLiteral("due")),
                                                  clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    Q_UNUSED(due);

    PublishScheduler s;
    QStringList notices;
    connect(&s, &PublishScheduler::notice, this, [&notices](const QString& text) { notices << text; });
    int ended = 0;
    // Starts at -1, a value no count can have, so a handler that was never called cannot pass for
    // "no runs so far".
    qsizetype runs_at_end = -1;
    QString cut_at_end;
    // The values are taken inside the handler, at the moment the repair ends. Once control returns
    // to the waiting test, the queue may already have started an engine, and the count would no
    // longer be 0.
    connect(&s, &PublishScheduler::repair_ended, this, [&] {
        ++ended;
        runs_at_end = w.runs().size();
        cut_at_end = World::status(cut_item);
    });
    s.start();
    QVERIFY(s.is_repairing());
    QCOMPARE(World::status(cut_item), ts::ITEM_RUNNING); // start() returned before repairing
    const qint64 fresh = ts::create_task(content, ts::MODE_NOW, {w.account(QStringLiteral("fresh"))});
    // Accepted while the repair runs, but not started: starting before the old runs are settled
    // could publish something again that is still being looked at.
    s.enqueue_task(fresh);
    QVERIFY(!s.is_busy());

    QTRY_COMPARE_WITH_TIMEOUT(ended, 1, WAIT_MS);
    QVERIFY(!s.is_repairing());
    QCOMPARE(runs_at_end, 0);
    // The item was settled before the signal was sent, so a listener can rely on the ledger from
    // then on.
    QCOMPARE(cut_at_end, ts::ITEM_UNKNOWN);
    // Once; the due task's own notice may already follow it on a slow machine.
    const auto repair_notices = [&notices] {
        // Keeps only the notices of the repair, which share their first words. Results and the
        // announcement of the due task have other beginnings and may arrive at any time.
        QStringList out;
        for (const QString& n : notices)
            if (n.startsWith(QStringLiteral("检测到")))
                out << n;
        return out;
    };
    QCOMPARE(repair_notices(),
             QStringList{QStringLiteral("检测到 1 个中断发布任务，已转为待确认（未自动补发）")});

    const qint64 fresh_item = World::items_of(fresh).first();
    QTRY_COMPARE_WITH_TIMEOUT(World::status(fresh_item), ts::ITEM_SUCCESS, WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(World::status(due_item), ts::ITEM_SUCCESS, WAIT_MS);
    QCOMPARE(World::status(cut_item), ts::ITEM_UNKNOWN);
    // The new task and the due one, once each. The interrupted item is not among them, for it
    // stays with the user.
    QCOMPARE(w.runs().size(), 2);
    // Looked at again after both runs: neither they nor the polls in between may set off another
    // repair or repeat its notice.
    QCOMPARE(ended, 1);
    QCOMPARE(repair_notices().size(), 1);
    s.stop();
}

void SchedulerTest::immediate_task_cut_off_before_the_queue_fails_at_start() {
    World w;
    // Created, then the application died before handing it to the queue.
    const qint64 task = ts::create_task(w.content(), ts::MODE_NOW, {w.account(QStringLiteral("acc1"))});
    // The item is in the database but in no queue: `enqueue_task` is never called in this test,
    // and no evidence folder exists.
    const qint64 item = World::items_of(task).first();
    PublishScheduler s;
    s.start();
    // Failed and not unknown, because nothing points to a hand-over. It is not run late either:
    // the user pressed the button in an earlier session and may have published by other means
    // since.
    QCOMPARE(World::status(item), ts::ITEM_FAILED);
    QCOMPARE(World::item(item).value(QStringLiteral("result_reason")).toString(), ts::NOT_STARTED_REASON);
    QCOMPARE(ts::get_task(task)->value(QStringLiteral("status")).toString(), ts::TASK_DONE);
    QTest::qWait(200);
    QVERIFY(w.runs().isEmpty());
    s.stop();
}

void SchedulerTest::schedule_found_past_the_grace_is_expired_data() {
    // Bytes, since the value is pasted into the JSON as it stands; it is in minutes, whereas
    // `late_sec` is in seconds.
    QTest::addColumn<QByteArray>("grace");
    QTest::addColumn<int>("late_sec");
    QTest::addColumn<QString>("state");
    // 240 s late against a grace of 300 s. The next row is 360 s late and so past it.
    QTest::newRow("within the grace: runs") << QByteArray("5") << 4 * 60 << ts::ITEM_SUCCESS;
    QTest::newRow("past the grace (suspended, frozen): expired")
        << QByteArray("5") << 6 * 60 << ts::ITEM_UNKNOWN;
    // A negative grace is refused and means the default of 10 minutes, not 0: a task due this
    // minute still runs.
    QTest::newRow("negative grace: the default, not 0") << QByteArray("-10") << 10 << ts::ITEM_SUCCESS;
}

void SchedulerTest::schedule_found_past_the_grace_is_expired() {
    QFETCH(QByteArray, grace);
    QFETCH(int, late_sec);
    QFETCH(QString, state);
    World w(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1, "publish_due_poll_sec": 0.05,
               "publish_missed_grace_min": )" +
            grace + "}");
    // A fixed minute, so the test does not depend on the real time or on when a minute ends.
    // Lateness counts from 14:30:00.
    const QDateTime minute(QDate(2030, 3, 1), QTime(14, 30));
    QDateTime now = minute.addSecs(10);
    // The function refers to the local `now`. Assigning to it moves the time for the scheduler at
    // once, so minutes of delay cost no waiting.
    clock::set_now_function([&now] { return now; });
    const auto [task, item] =
        w.scheduled_task(w.content(), w.account(QStringLiteral("acc1")), QStringLiteral("2030-03-01 14:30"));
    Q_UNUSED(task);
    PublishScheduler s;
    s.start(); // in time: the start-up repair leaves the task alone
    // Frozen before the first poll; the poll learns of the time only when it runs again.
    now = minute.addSecs(late_sec);
    // The event loop turns here for the first time since the start, so the first poll already sees
    // the later time.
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
    // The clock function is process-wide and refers to a variable of this test. An empty function
    // brings back the real time before that variable is gone.
    clock::set_now_function({});
}

// Creates an application object without a GUI, which the timers and processes of the scheduler
// need. The moc file is included below because a class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(SchedulerTest)
#include "test_scheduler.moc"
