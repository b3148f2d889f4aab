// Media copy throughput: our time-keeping copy against `cp` on the same 1 GiB file of real data.
//
// Page cache: the source is read once before timing, so both copies read it from memory and the
// figures compare the copy paths, not the disk. Destinations are removed and `sync` runs between
// rounds, so neither side pays for the other's write-back. Order alternates per round.

#include "contents/content_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 FILE_SIZE = qint64(1) << 30;
constexpr int ROUNDS = 5;

bool write_random_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // 8 MiB per write, so 1 GiB takes 128 full blocks; the min below matters only for a FILE_SIZE
    // that is not a multiple of that.
    std::vector<quint64> block((8 << 20) / sizeof(quint64));
    // The state must not start at zero, because xorshift maps zero to itself and the file would be
    // all zeros. It carries over from block to block, and the fixed start gives the same bytes on
    // every run.
    quint64 x = 0x9E3779B97F4A7C15ull;
    for (qint64 written = 0; written < FILE_SIZE;) {
        for (auto& w : block) { // xorshift64: incompressible, not sparse
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const qint64 n = std::min<qint64>(qint64(block.size() * sizeof(quint64)), FILE_SIZE - written);
        if (f.write(reinterpret_cast<const char*>(block.data()), n) != n)
            return false;
        written += n;
    }
    // QFile buffers writes, so a late error can still show up here.
    return f.flush();
}

void warm(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    std::vector<char> buf(8 << 20);
    while (f.read(buf.data(), qint64(buf.size())) > 0) {
    }
}

void settle() {
    QProcess::execute(QStringLiteral("sync"), {});
}

// The time includes starting the cp process, a cost that time_ours does not have.
double time_cp(const QString& src, const QString& dst) {
    QElapsedTimer t;
    t.start();
    const int rc = QProcess::execute(QStringLiteral("cp"), {src, dst});
    const double secs = double(t.nsecsElapsed()) / 1e9;
    if (rc != 0)
        std::fprintf(stderr, "cp failed (%d)\n", rc);
    return secs;
}

double time_ours(const QString& src, const QString& dst) {
    QElapsedTimer t;
    t.start();
    QString error;
    const bool ok = tarn::content_manager::copy_file_keep_times(src, dst, &error);
    const double secs = double(t.nsecsElapsed()) / 1e9;
    if (!ok)
        std::fprintf(stderr, "copy failed: %s\n", qPrintable(error));
    return secs;
}

// Takes a copy, so the caller's vector keeps its round order. It must not be empty; five values
// give index 2, the true middle, while an even count would give the upper of the two middle
// values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Decimal megabytes: 1 GiB is about 1073.7 MB, so 0.5 s gives about 2147 MB/s.
double mbps(double secs) {
    return double(FILE_SIZE) / 1e6 / secs;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Source and destinations share this folder, so the variable chooses the file system being
    // measured.
    const QString base = qEnvironmentVariable("TARN_BENCH_DIR", QDir::tempPath());
    QTemporaryDir dir(QDir(base).filePath(QStringLiteral("bench_media_copy-XXXXXX")));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder in %s\n", qPrintable(base));
        return 1;
    }
    const QString src = dir.filePath(QStringLiteral("source.mp4"));
    const QString dst_cp = dir.filePath(QStringLiteral("by_cp.mp4"));
    const QString dst_ours = dir.filePath(QStringLiteral("by_tarn.mp4"));

    std::printf("media copy, 1 GiB of random data in %s\n", qPrintable(dir.path()));
    if (!write_random_file(src)) {
        std::fprintf(stderr, "cannot write the source file\n");
        return 1;
    }
    // Write-back of the new source has to finish before the first timed copy, or it would compete
    // with it.
    settle();
    warm(src);

    std::vector<double> cp_secs, our_secs;
    bool mtime_kept = true;
    for (int round = 0; round < ROUNDS; ++round) {
        const bool cp_first = round % 2 == 0;
        for (int leg = 0; leg < 2; ++leg) {
            // Round 0 runs cp on leg 0 and ours on leg 1; in round 1 cp_first is false, so leg 0
            // gives ours.
            const bool run_cp = (leg == 0) == cp_first;
            const QString dst = run_cp ? dst_cp : dst_ours;
            QFile::remove(dst);
            settle();
            (run_cp ? cp_secs : our_secs).push_back(run_cp ? time_cp(src, dst) : time_ours(src, dst));
            if (!run_cp) {
                // Checked after the clock has stopped, and one miss in any round keeps the flag
                // false. A failed copy that leaves no file, or a short one, counts as a miss too.
                mtime_kept = mtime_kept && QFileInfo(dst).lastModified() == QFileInfo(src).lastModified() &&
                             QFileInfo(dst).size() == FILE_SIZE;
            }
            // Frees the space before the next leg, so the folder holds at most the source and one
            // copy.
            QFile::remove(dst);
        }
    }

    const double cp_mb = mbps(median(cp_secs));
    const double our_mb = mbps(median(our_secs));
    // The best rate comes from the shortest time, hence min_element.
    std::printf("cp          median %8.1f MB/s  (best %8.1f MB/s)\n", cp_mb,
                mbps(*std::min_element(cp_secs.begin(), cp_secs.end())));
    std::printf("tarn copy   median %8.1f MB/s  (best %8.1f MB/s)\n", our_mb,
                mbps(*std::min_element(our_secs.begin(), our_secs.end())));
    // Above 1 means the tarn copy is faster. Missing this target only prints a note; the exit code
    // depends on mtime_kept alone.
    std::printf("ratio tarn/cp %.2f (target >= 0.80)%s\n", our_mb / cp_mb,
                our_mb / cp_mb >= 0.8 ? "" : "  BELOW TARGET");
    std::printf("modification time kept: %s\n", mtime_kept ? "yes" : "NO");
    std::printf("note: source warm in the page cache; destinations land in the cache too (no fsync by either "
                "side)\n");
    return mtime_kept ? 0 : 1;
}
