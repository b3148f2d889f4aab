// Start-up repair after a crash in the middle of a long bulk publish: 50,000 items left `running`
// in a 1× history are turned 待确认 (median of several fresh copies), with the size the
// write-ahead log reached.

#include "bench_data.h"
#include "bench_util.h"

#include "db/database.h"
#include "publish/task_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

// Times the repair once per run on a new copy of the seeded history, because a repaired copy has
// no interrupted items left to repair. Each run points TARN_BASE_DIR at its copy before fetching
// the database, and closes the database before the temporary folder goes. The exit code reflects
// the count left by the last run.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "tarn.*.info=false");
    constexpr int INTERRUPTED = 50000;
    const QString seeded = bench::seeded_base(1, INTERRUPTED);
    if (seeded.isEmpty())
        return 1;
    constexpr int RUNS = 5;
    qint64 wal_max = 0;
    qint64 tasks = 0;
    qint64 items_left = -1;
    std::vector<double> wall, cpu;
    for (int run = 0; run < RUNS; ++run) {
        QTemporaryDir base;
        if (!bench::copy_seeded_db(seeded, base.path()))
            return 1;
        qputenv("TARN_BASE_DIR", base.path().toUtf8());
        auto& db = tarn::Database::instance();
        const bench::Timing once =
            bench::median_ms(1, [&] { tasks = tarn::task_service::recover_interrupted_tasks().size(); });
        wall.push_back(once.wall);
        cpu.push_back(once.cpu);
        items_left =
            db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE status = 'running'"))
                .toLongLong();
        // Read while the database is still open, since SQLite normally deletes the log when the
        // last connection closes.
        wal_max = std::max(wal_max, QFileInfo(db.db_path() + QStringLiteral("-wal")).size());
        db.close();
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    // Index 2 of the five sorted values. Wall and processor times were sorted separately, so the
    // two medians can come from different runs.
    const bench::Timing repair{wall[RUNS / 2], cpu[RUNS / 2], RUNS};
    std::printf("repaired %lld tasks (%d interrupted items), %lld left running\n",
                static_cast<long long>(tasks), INTERRUPTED, static_cast<long long>(items_left));
    bench::print("start-up repair of 50,000 interrupted items:", repair, "< 1000 ms");
    std::printf("write-ahead log after the repair: %.1f MB (largest of %d runs)\n",
                double(wal_max) / 1048576.0, RUNS);
    return items_left == 0 ? 0 : 1;
}
