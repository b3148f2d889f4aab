// Task store figures: creating a task for 200 accounts, listing 20,000 tasks with 60,000 items,
// and the due poll over them.
#include "bench_util.h"

#include "core/clock.h"
#include "db/database.h"
#include "publish/task_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tarn;

namespace {

// Builds a tiny MP4, one content row and 200 accounts in a temporary database, then times the task
// service calls against them. Task creation is measured first; its tasks are then deleted and
// replaced by a generated set with fixed ids, over which the listings and the due poll run. The
// clock is pinned just before the due poll, so the earlier figures run on real time.
QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

// The size field counts its own four bytes and the four of the type: the 100-byte mvhd payload
// below gives 108, and the moov around it 116.
QByteArray box(const char* type, const QByteArray& payload) {
    return be32(quint32(8 + payload.size())) + QByteArray(type, 4) + payload;
}

// CPU time of this thread in ms: on a shared, busy machine the wall time mostly measures the others.
double cpu_ms() {
#if defined(Q_OS_UNIX)
    // Counts this thread alone, so work handed to other threads shows up in the wall time but not
    // here.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
#else
    // Without a thread clock this is wall time in whole milliseconds, so the cpu column then
    // repeats the wall column more coarsely.
    return double(QDateTime::currentMSecsSinceEpoch());
#endif
}

// After sorting, the same index in both vectors no longer means the same run.
struct Timing {
    std::vector<double> wall, cpu;
};

// Times f() alone; whatever it returns is released after the clock has stopped.
template <class F> Timing time_runs(int runs, F&& f) {
    Timing t;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        const double c0 = cpu_ms();
        // f must return a value, as a void result could not be held here.
        [[maybe_unused]] auto result = f();
        t.cpu.push_back(cpu_ms() - c0);
        t.wall.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    // report() depends on this order for its median and minimum.
    std::sort(t.wall.begin(), t.wall.end());
    std::sort(t.cpu.begin(), t.cpu.end());
    return t;
}

// Expects sorted vectors with at least one run. The run counts used here are odd, so size / 2 is
// the true middle: index 7 of 15.
void report(const char* what, const Timing& t) {
    std::printf("%-40s median %7.2f ms wall, %7.2f ms cpu (min %.2f / %.2f) target < 50 ms\n", what,
                t.wall[t.wall.size() / 2], t.cpu[t.cpu.size() / 2], t.wall.front(), t.cpu.front());
}

} // namespace

int main(int argc, char** argv) {
    bench::use_app_heap_settings();
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("tarn.*.info=false"));
    QTemporaryDir base;
    // Set before the first Database::instance() call, so that the database lands in the temporary
    // folder.
    qputenv("TARN_BASE_DIR", base.path().toUtf8());
    Database& db = Database::instance();

    // A small real video so that the rule check reads a duration for every platform.
    const QString video = base.filePath(QStringLiteral("clip.mp4"));
    {
        QFile f(video);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        // In mvhd the twelve zero bytes cover version, flags and both timestamps; then come the
        // timescale and the duration, 30000 / 1000 = 30 seconds.
        f.write(
            box("ftyp", QByteArray("isom") + be32(512)) + box("mdat", QByteArray(64 * 1024, 'm')) +
            box("moov", box("mvhd", QByteArray(12, '\0') + be32(1000) + be32(30000) + QByteArray(80, '\0'))));
    }
    const qint64 content =
        db.execute(QStringLiteral("INSERT INTO contents (type, title, body, media_paths, status) "
                                  "VALUES ('video', '标题', '正文', ?, 'ready')"),
                   {QStringLiteral("[\"%1\"]").arg(video)})
            .lastrowid;

    const QStringList platforms = {QStringLiteral("douyin"), QStringLiteral("xiaohongshu"),
                                   QStringLiteral("kuaishou"), QStringLiteral("tencent")};
    QList<QVariantList> accounts;
    for (int i = 0; i < 200; ++i)
        accounts.append({platforms[i % 4], QStringLiteral("account_%1").arg(i)});
    db.transaction([&] {
        db.executemany(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES (?, ?)"),
                       accounts);
    });
    QList<qint64> account_ids;
    for (const Row& r : db.query(QStringLiteral("SELECT id FROM accounts ORDER BY id")))
        account_ids << r.value(QStringLiteral("id")).toLongLong();

    // Every run adds another task for the same accounts, so later runs write into a slightly
    // fuller table.
    report("create_task, 200 accounts", time_runs(15, [&] {
               return task_service::create_task(content, task_service::MODE_NOW, account_ids);
           }));

    // 20,000 tasks with 3 items each, in assorted states; a quarter scheduled.
    db.execute(QStringLiteral("DELETE FROM publish_tasks"));
    const QStringList item_states = {QStringLiteral("success"), QStringLiteral("failed"),
                                     QStringLiteral("unknown"), QStringLiteral("queued")};
    QElapsedTimer fill;
    fill.start();
    db.transaction([&] {
        QList<QVariantList> tasks;
        QList<QVariantList> items;
        for (int t = 1; t <= 20000; ++t) {
            // Every fourth task is scheduled, 5,000 in all; those divisible by 8 stay queued and
            // the other half are done.
            const bool scheduled = t % 4 == 0;
            // Ids are given explicitly so the items can name their task without reading it back.
            // Month and day stay within 1-12 and 1-28, so each date is valid: t = 8 gives
            // 2026-09-09 09:30.
            tasks.append({t, content, scheduled ? QStringLiteral("scheduled") : QStringLiteral("now"),
                          scheduled ? QStringLiteral("2026-%1-%2 09:30")
                                          .arg(1 + t % 12, 2, 10, QLatin1Char('0'))
                                          .arg(1 + t % 28, 2, 10, QLatin1Char('0'))
                                    : QString(),
                          scheduled && t % 8 == 0 ? QStringLiteral("queued") : QStringLiteral("done")});
            // Consecutive offsets give a task three different accounts and three different states:
            // t = 1 gets failed, unknown and queued.
            for (int k = 0; k < 3; ++k)
                items.append({t, account_ids[(t + k) % account_ids.size()], item_states[(t + k) % 4]});
        }
        db.executemany(
            QStringLiteral("INSERT INTO publish_tasks (id, content_id, mode, scheduled_at, status) "
                           "VALUES (?, ?, ?, ?, ?)"),
            tasks);
        db.executemany(
            QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status) VALUES (?, ?, ?)"),
            items);
    });
    std::printf("fixture: 20000 tasks, 60000 items inserted in %.0f ms\n", double(fill.nsecsElapsed()) / 1e6);

    qsizetype listed = 0;
    report("list_tasks, 20000 tasks / 60000 items", time_runs(9, [&] {
               Rows rows = task_service::list_tasks();
               listed = rows.size();
               return rows;
           }));
    std::printf("  (%lld rows)\n", static_cast<long long>(listed));
    report("list_task_summaries (what the tasks page reads)", time_runs(9, [&] {
               auto rows = task_service::list_task_summaries();
               listed = qsizetype(rows.size());
               // Returns just the count, so freeing the rows falls inside the timing here, unlike
               // in the list_tasks figure.
               return rows.size();
           }));

    // A fixed noon on 1 March 2026 keeps the due set the same on any day. Scheduled months come
    // out as January, May or September, so the queued tasks already past are the January ones, t
    // divisible by 24: 833 of them.
    clock::set_now_function([] { return QDateTime(QDate(2026, 3, 1), QTime(12, 0)); });
    qsizetype due = 0;
    report("due_scheduled_tasks, 20000 tasks", time_runs(21, [&] {
               Rows rows = task_service::due_scheduled_tasks();
               due = rows.size();
               return rows;
           }));
    std::printf("  (%lld due)\n", static_cast<long long>(due));
    return 0;
}
