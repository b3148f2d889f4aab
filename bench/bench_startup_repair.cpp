// Start-up repair after a crash in the middle of a long bulk publish: 50,000 items left `running`
// in a 1× history, and 500,000 in a 10× one, are turned 待确认 (median of several fresh copies),
// with the size the write-ahead log reached. TARN_BENCH_SCALES leaves out a size whose scale it does
// not name; `bench_startup_repair 500000` (or `50000`) runs only that size. Every
// finished item of the history has its evidence folder, and the one the engine had when the crash came holds
// its streamed output: the evidence is asked first.

#include "bench_data.h"
#include "bench_util.h"

#include "db/database.h"
#include "publish/run_evidence.h"
#include "publish/task_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

#include <cstdio>

namespace {

bool repair(int scale, int interrupted, int runs) {
    const QString seeded = bench::seeded_base(scale, interrupted);
    if (seeded.isEmpty())
        return false;
    qint64 wal_max = 0;
    qint64 tasks = 0;
    qint64 items_left = -1;
    std::vector<double> wall, cpu, evidence;
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir base;
        if (!bench::copy_seeded_db(seeded, base.path()))
            return false;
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
        double evidence_cpu = 0;
        const bench::Timing once = bench::median_ms(1, [&] {
            const double start = bench::thread_cpu_ms();
            tarn::task_service::settle_unfinished_from_evidence();
            evidence_cpu = bench::thread_cpu_ms() - start;
            tasks = tarn::task_service::recover_interrupted_tasks().size();
        });
        evidence.push_back(evidence_cpu);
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
    std::sort(evidence.begin(), evidence.end());
    const bench::Timing timing{wall[runs / 2], cpu[runs / 2], runs};
    std::printf("repaired %lld tasks (%d interrupted items), %lld left running\n",
                static_cast<long long>(tasks), interrupted, static_cast<long long>(items_left));
    bench::print(
        qPrintable(
            QStringLiteral("start-up repair of %L1 interrupted items (%2×):").arg(interrupted).arg(scale)),
        timing, "< 1000 ms");
    std::printf("  of which the evidence folders' part: %.1f ms cpu (median)\n", evidence[runs / 2]);
    std::printf("write-ahead log after the repair: %.1f MB (largest of %d runs)\n",
                double(wal_max) / 1048576.0, runs);
    return items_left == 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "tarn.*.info=false");
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    bool ok = true;
    const std::vector<int> scales = bench::scales();
    const auto wanted = [&](int scale) {
        return std::find(scales.cbegin(), scales.cend(), scale) != scales.cend();
    };
    if (only.isEmpty() ? wanted(1) : only == QLatin1String("50000"))
        ok = repair(1, 50000, 5) && ok;
    if (only.isEmpty() ? wanted(10) : only == QLatin1String("500000"))
        ok = repair(10, 500000, 3) && ok;
    // Not at 100×: an evidence folder for each of its 5.5 million finished items would take longer
    // to make than the rest of the bench target, and a copy of its 2 GB database for every run.
    return ok ? 0 : 1;
}
