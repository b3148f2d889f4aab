// Scheduler figures.
// (a) Overhead of one scheduler cycle per item, everything but the engine and the gap: 100 items
//     through a packaged engine that is a tiny shell script, gaps 0; the script's own spawn+run
//     time (measured alone through QProcess) is subtracted (target < 20 ms per item).
// (b) One run whose engine prints 1 GiB: from the start to the item's final state the app takes
//     less than twice the engine's own time for the same output (the engine alone, its output read
//     by `cat`), the peak resident memory of this process grows by less than 50 MB, run.log holds
//     all of the output, the item ends success and the next item (gap 0) starts at once; a 10 ms
//     timer keeps firing throughout (worst lateness < 100 ms: the window never freezes).
// (c) Flat in task size: the first items of a 5,000-item task over a ledger of 600,000 items cost
//     the same per item as in (a) (target < 5 ms CPU per item).
// (d) The hand-over commit three ways: as every other commit (synchronous = NORMAL), synced
//     (synchronous = FULL for that commit), and unsynced followed by a checkpoint.
// An argument "overhead", "ledger", "output" or "handover" runs only (a), (c), (b) or (d), e.g.
// under a profiler.
#include "core/app_paths.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tarn;

namespace {

constexpr int ITEMS = 100;
constexpr qint64 HUGE_BYTES = 1LL << 30;

qint64 proc_status_kb(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Resets VmHWM to the current VmRSS (Linux "clear_refs" value 5).
bool reset_peak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

QString install_engine(const QString& base, const QByteArray& script) {
    const QString root = QDir(base).filePath(QStringLiteral("engine/sau_engine"));
    QDir().mkpath(root);
    const QString exe = QDir(root).filePath(QStringLiteral("sau_engine"));
    QFile f(exe);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(script);
    f.close();
    QFile::setPermissions(exe, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return exe;
}

// One task of `accounts` items on douyin for a video content; returns the task id.
qint64 make_task(const QString& base, int accounts, int first_account) {
    auto& db = Database::instance();
    const QString video = QDir(base).filePath(QStringLiteral("clip.mp4"));
    QFile(video).open(QIODevice::WriteOnly);
    const qint64 content =
        db.execute(QStringLiteral(
                       "INSERT INTO contents (type, title, body, media_paths) VALUES ('video', 't', 'b', ?)"),
                   {QStringLiteral("[\"%1\"]").arg(video)})
            .lastrowid;
    const qint64 task =
        db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode) VALUES (?, 'now')"),
                   {content})
            .lastrowid;
    db.transaction([&] {
        for (int i = 0; i < accounts; ++i) {
            const qint64 acc =
                db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES "
                                          "('douyin', ?)"),
                           {QStringLiteral("acc%1").arg(first_account + i)})
                    .lastrowid;
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                       {task, acc});
        }
    });
    return task;
}

// CPU time of this process (all its threads, not the engine's), user and system.
struct Cpu {
    double user = 0, sys = 0;
    Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
    double total() const { return user + sys; }
};

Cpu cpu_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return {ms(u.ru_utime), ms(u.ru_stime)};
}

// A ledger of `items` finished items (tasks of 5,000) started evenly over the last year, as years
// of history leave it: about 1,600 starts a day.
void seed_ledger(qint64 items) {
    auto& db = Database::instance();
    const qint64 content =
        db.execute(
              QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 'old', '[]')"))
            .lastrowid;
    QList<qint64> accounts;
    db.transaction([&] {
        for (int i = 0; i < 5000; ++i)
            accounts << db.execute(
                              QStringLiteral(
                                  "INSERT INTO accounts (platform, account_name) VALUES ('kuaishou', ?)"),
                              {QStringLiteral("old%1").arg(i)})
                            .lastrowid;
    });
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const double step = 365.0 * 86400.0 / double(items);
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    for (qint64 done = 0; done < items; done += accounts.size()) {
        db.transaction([&] {
            const qint64 task =
                db.execute(
                      QStringLiteral(
                          "INSERT INTO publish_tasks (content_id, mode, status) VALUES (?, 'now', 'done')"),
                      {content})
                    .lastrowid;
            QList<QVariantList> rows;
            for (int k = 0; k < accounts.size(); ++k) {
                const qint64 at = now - qint64(double(items - done - k) * step) - 600;
                rows.append({task, accounts[k], QDateTime::fromSecsSinceEpoch(at).toString(format),
                             QDateTime::fromSecsSinceEpoch(at + 120).toString(format)});
            }
            db.executemany(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status, "
                                          "started_at, finished_at) VALUES (?, ?, 'success', ?, ?)"),
                           rows);
        });
    }
}

// Sleeps in the event loop until `done` holds. processEvents(flags, ms) drops WaitForMoreEvents
// and returns at once when nothing is pending, so looping on it spins a core and the CPU figures
// would measure the spin rather than the scheduler.
bool wait_for(const std::function<bool()>& done, int timeout_ms) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(10);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    if (!done())
        loop.exec();
    return done();
}

bool run_task(PublishScheduler& scheduler, qint64 task, int timeout_ms) {
    scheduler.enqueue_task(task);
    return wait_for(
        [&] {
            const auto row = task_service::get_task(task);
            return row && row->value(QStringLiteral("status")).toString() == task_service::TASK_DONE &&
                   !scheduler.is_busy();
        },
        timeout_ms);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("tarn.*.info=false"));
    QTemporaryDir base;
    qputenv("TARN_BASE_DIR", base.path().toUtf8());
    app_paths::set_packaged_override(true);
    QDir().mkpath(QDir(base.path()).filePath(QStringLiteral("data")));
    {
        QFile cfg(QDir(base.path()).filePath(QStringLiteral("data/config.json")));
        cfg.open(QIODevice::WriteOnly);
        cfg.write(R"({"publish_gap_min_sec": 0, "publish_gap_max_sec": 0, "publish_due_poll_sec": 3600,
                      "publish_process_timeout_sec": 600})");
    }
    const QString exe = install_engine(base.path(), "#!/bin/sh\necho \"upload submitted\"\n");
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const auto wanted = [&only](const char* part) { return only.isEmpty() || only == QLatin1String(part); };
    Settings settings;
    PublishScheduler scheduler;
    scheduler.set_settings(&settings);
    scheduler.start();

    if (wanted("handover")) {
        const qint64 task = make_task(base.path(), 1, 900000);
        const qint64 item =
            Database::instance()
                .scalar(QStringLiteral("SELECT id FROM publish_task_items WHERE task_id = ?"), {task})
                .toLongLong();
        auto& db = Database::instance();
        const auto flip = [&](int i) {
            db.execute(QStringLiteral("UPDATE publish_task_items SET status = ? WHERE id = ?"),
                       {i % 2 ? QStringLiteral("running") : QStringLiteral("queued"), item});
            db.execute(QStringLiteral("UPDATE publish_tasks SET status = 'running' WHERE id = ?"), {task});
        };
        constexpr int COMMITS = 200;
        const auto per_commit = [&](const char* what, const std::function<void(int)>& commit) {
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < COMMITS; ++i)
                commit(i);
            std::printf("hand-over commit, %s: %.3f ms wall per commit\n", what,
                        double(t.nsecsElapsed()) / 1e6 / COMMITS);
        };
        per_commit("unsynced (synchronous = NORMAL)", [&](int i) { db.transaction([&] { flip(i); }); });
        per_commit("synced (synchronous = FULL for the commit)",
                   [&](int i) { db.transaction_synced([&] { flip(i); }); });
        per_commit("unsynced, then wal_checkpoint(PASSIVE)", [&](int i) {
            db.transaction([&] { flip(i); });
            db.query(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
        });
    }

    if (wanted("overhead")) {
        // The script alone, started the way the scheduler starts it.
        std::vector<double> alone;
        for (int i = 0; i < ITEMS; ++i) {
            QProcess p;
            QElapsedTimer t;
            t.start();
            p.start(exe, {QStringLiteral("douyin"), QStringLiteral("upload-video")});
            p.waitForFinished(10000);
            p.readAllStandardOutput();
            alone.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        double alone_total = 0;
        for (double v : alone)
            alone_total += v;
        const double alone_mean = alone_total / ITEMS;

        const qint64 task = make_task(base.path(), ITEMS, 0);
        QElapsedTimer total;
        total.start();
        const Cpu cpu_before = cpu_now();
        if (!run_task(scheduler, task, 120000)) {
            std::fprintf(stderr, "the task did not finish\n");
            return 1;
        }
        const double total_ms = double(total.nsecsElapsed()) / 1e6;
        const Cpu cpu = cpu_now() - cpu_before;
        const qint64 successes =
            Database::instance()
                .scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE task_id = ? "
                                       "AND status = 'success'"),
                        {task})
                .toLongLong();
        std::printf("%d items in %.0f ms, %lld success; engine script alone %.2f ms per run (mean)\n", ITEMS,
                    total_ms, static_cast<long long>(successes), alone_mean);
        std::printf("scheduler overhead per item: %.2f ms  (target < 20 ms)\n",
                    (total_ms - alone_total) / ITEMS);
        std::printf("scheduler CPU per item, 100-item task, empty ledger: %.2f ms (user %.2f, system %.2f)\n",
                    cpu.total() / ITEMS, cpu.user / ITEMS, cpu.sys / ITEMS);
    }

    if (wanted("ledger")) {
        // (c) The first items of a 5,000-item task over a ledger of 600,000.
        seed_ledger(600000);
        const qint64 big_task = make_task(base.path(), 5000, 100000);
        int finished_items = 0;
        QObject::connect(&scheduler, &PublishScheduler::notice, [&finished_items](const QString& text) {
            if (text.endsWith(QStringLiteral("发布成功")))
                ++finished_items;
        });
        // The next `ITEMS` items, measured from the last finish before them.
        const auto measure = [&](const char* what, bool enqueue) {
            const int target = finished_items + ITEMS;
            const Cpu cpu_before = cpu_now();
            QElapsedTimer wall;
            wall.start();
            if (enqueue)
                scheduler.enqueue_task(big_task);
            wait_for([&] { return finished_items >= target; }, 120000);
            const Cpu cpu = cpu_now() - cpu_before;
            std::printf("5,000-item task over a 600,000-item ledger, %s: %d items, scheduler CPU %.2f ms per "
                        "item (user %.2f, system %.2f)  (target < 5 ms)\n",
                        what, finished_items - target + ITEMS, cpu.total() / ITEMS, cpu.user / ITEMS,
                        cpu.sys / ITEMS);
            std::printf("  the same items, wall time: %.2f ms per item with the engine script\n",
                        double(wall.nsecsElapsed()) / 1e6 / ITEMS);
        };
        measure("no pacing rules", true);
        // Rules that hold nobody here (every account appears once) but make every start weigh the
        // day's history and plan the rest of the queue.
        const QString refused = settings.set(Settings::Key::PacingDailyCap, 1000) +
                                settings.set(Settings::Key::PacingAccountIntervalMin, 60);
        if (!refused.isEmpty()) {
            std::fprintf(stderr, "pacing rules refused: %s\n", qPrintable(refused));
            return 1;
        }
        measure("pacing rules on", false);
    }
    scheduler.stop();
    if (!wanted("output")) {
        Database::instance().close();
        return 0;
    }
    PublishScheduler huge_scheduler;
    huge_scheduler.start();

    // (b) 1 GiB of output in whole lines, then the marker, for the first account; the second
    // account's publish prints only the marker. Both say when they ended or began.
    const QString begin_file = QDir(base.path()).filePath(QStringLiteral("engine_begin"));
    const QString end_file = QDir(base.path()).filePath(QStringLiteral("engine_end"));
    const QString next_file = QDir(base.path()).filePath(QStringLiteral("next_start"));
    qputenv("TARN_BENCH_BEGIN", begin_file.toUtf8());
    qputenv("TARN_BENCH_END", end_file.toUtf8());
    qputenv("TARN_BENCH_NEXT", next_file.toUtf8());
    const QByteArray huge_body =
        QByteArray("yes 'engine progress line: uploading chunk of the video file to the platform ...' | "
                   "head -c ") +
        QByteArray::number(HUGE_BYTES) + "\necho\necho 'upload submitted'\n";
    const QString huge_exe = install_engine(
        base.path(), "#!/bin/sh\ncase \"$*\" in\n*acc100*)\ndate +%s%N > \"$TARN_BENCH_BEGIN\"\n" +
                         huge_body +
                         "date +%s%N > \"$TARN_BENCH_END\";;\n*)\ndate +%s%N > \"$TARN_BENCH_NEXT\"\n"
                         "echo 'upload submitted';;\nesac\n");
    // The engine's own time for the same output, read by a reader that does nothing with it.
    double engine_alone_s = 0;
    {
        QProcess alone;
        QElapsedTimer t;
        t.start();
        alone.start(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("\"$0\" --account acc100 | cat > /dev/null"), huge_exe});
        alone.waitForFinished(600000);
        engine_alone_s = double(t.nsecsElapsed()) / 1e9;
    }
    const qint64 huge_task = make_task(base.path(), 2, ITEMS);
    const qint64 huge_item =
        Database::instance()
            .scalar(QStringLiteral("SELECT MIN(id) FROM publish_task_items WHERE task_id = ?"), {huge_task})
            .toLongLong();
    qint64 final_ns = 0;
    QObject::connect(&huge_scheduler, &PublishScheduler::item_changed, [&](qint64 id) {
        if (id == huge_item && !final_ns &&
            task_service::TERMINAL_ITEM_STATES.contains(
                Database::instance()
                    .scalar(QStringLiteral("SELECT status FROM publish_task_items "
                                           "WHERE id = ?"),
                            {id})
                    .toString()))
            final_ns = QDateTime::currentMSecsSinceEpoch() * 1000000;
    });
    const qint64 rss_before = proc_status_kb("VmRSS");
    const bool peak_reset = reset_peak();
    const qint64 hwm_before = peak_reset ? rss_before : proc_status_kb("VmHWM");
    // The event loop must keep answering while hundreds of megabytes stream in and are archived.
    QElapsedTimer tick_clock;
    tick_clock.start();
    qint64 last_tick = 0, worst_late = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = tick_clock.elapsed();
        worst_late = std::max(worst_late, now - last_tick - 10);
        last_tick = now;
    });
    ticker.start(10);
    const qint64 start_ns = QDateTime::currentMSecsSinceEpoch() * 1000000;
    if (!run_task(huge_scheduler, huge_task, 600000)) {
        std::fprintf(stderr, "the huge run did not finish\n");
        return 1;
    }
    ticker.stop();
    const qint64 hwm_after = proc_status_kb("VmHWM");
    const Row item = Database::instance().query_one(
        QStringLiteral("SELECT status, evidence_path FROM publish_task_items WHERE id = ?"), {huge_item});
    const auto stamp = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    };
    const qint64 begin_ns = stamp(begin_file), end_ns = stamp(end_file), next_ns = stamp(next_file);
    const QString log_path = item.value(QStringLiteral("evidence_path")).toString();
    const qint64 log_size = QFileInfo(log_path).size();
    const double app_s = double(final_ns - start_ns) / 1e9;
    std::printf("1 GiB engine output: item %s %.2f s after the start, run.log %.1f MB (output %.1f MB)\n",
                qPrintable(item.value(QStringLiteral("status")).toString()), app_s, double(log_size) / 1e6,
                double(HUGE_BYTES) / 1e6);
    std::printf("engine alone, same output into a pipe: %.2f s\n", engine_alone_s);
    std::printf("start to final against the engine alone: %.2fx\n", app_s / engine_alone_s);
    const double engine_s = double(end_ns - begin_ns) / 1e9, after_s = double(final_ns - end_ns) / 1e9;
    std::printf("engine in this run: %.2f s; item final %.2f s after the engine ended: %.2fx the engine's "
                "time  (target < 2x)\n",
                engine_s, after_s, after_s / engine_s);
    std::printf("next item started after the first was final: %.2f s  (target: not held back, gap 0)\n",
                double(next_ns - final_ns) / 1e9);
    std::printf("peak memory growth during the run: %.1f MB%s  (target < 50 MB)\n",
                double(hwm_after - hwm_before) / 1024.0,
                peak_reset ? "" : " (peak not resettable: lower bound)");
    const bool holds_all = log_size >= HUGE_BYTES;
    std::printf("run.log holds all the output: %s\n", holds_all ? "yes" : "NO");
    std::printf("event loop during the 1 GiB run: worst timer lateness %lld ms  (target < 100 ms)\n",
                static_cast<long long>(worst_late));
    huge_scheduler.stop();
    Database::instance().close();
    return holds_all && item.value(QStringLiteral("status")).toString() == task_service::ITEM_SUCCESS ? 0 : 1;
}
