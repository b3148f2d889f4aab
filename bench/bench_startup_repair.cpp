// Start-up repair after a crash in the middle of a long bulk publish: 50,000 items left `running`
// in a 1× history are turned 待确认 (median of several fresh copies), with the size the
// write-ahead log reached. Every finished item of the history has its evidence folder, and the
// one the engine had when the crash came holds its streamed output: the evidence is asked first.

#include "bench_data.h"
#include "bench_util.h"

#include "db/database.h"
#include "publish/run_evidence.h"
#include "publish/task_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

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
        qint64 in_flight = 0;
        db.for_each_row(QStringLiteral("SELECT id, status = 'running' FROM publish_task_items ORDER BY id"),
                        {}, [&](const tarn::RowView& row) {
                            if (row.integer(1) == 0)
                                QDir().mkpath(tarn::run_evidence::folder_of(row.integer(0)));
                            else
                                in_flight = row.integer(0);
                        });
        {
            QDir().mkpath(tarn::run_evidence::folder_of(in_flight));
            QFile part(
                QDir(tarn::run_evidence::folder_of(in_flight)).filePath(QStringLiteral(".stdout.part")));
            part.open(QIODevice::WriteOnly);
            part.write("uploading\n");
        }
        const bench::Timing once = bench::median_ms(1, [&] {
            tarn::task_service::settle_unfinished_from_evidence();
            tasks = tarn::task_service::recover_interrupted_tasks().size();
        });
        wall.push_back(once.wall);
        cpu.push_back(once.cpu);
        items_left =
            db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE status = 'running'"))
                .toLongLong();
        wal_max = std::max(wal_max, QFileInfo(db.db_path() + QStringLiteral("-wal")).size());
        db.close();
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    const bench::Timing repair{wall[RUNS / 2], cpu[RUNS / 2], RUNS};
    std::printf("repaired %lld tasks (%d interrupted items), %lld left running\n",
                static_cast<long long>(tasks), INTERRUPTED, static_cast<long long>(items_left));
    bench::print("start-up repair of 50,000 interrupted items:", repair, "< 1000 ms");
    std::printf("write-ahead log after the repair: %.1f MB (largest of %d runs)\n",
                double(wal_max) / 1048576.0, RUNS);
    return items_left == 0 ? 0 : 1;
}
