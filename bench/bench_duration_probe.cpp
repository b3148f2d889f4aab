// Duration probe on a 4 GiB sparse video: a 64-bit mdat, then the moov box at the very end.
#include "publish/platform_rules.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdio>

namespace {

QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray be64(quint64 v) {
    QByteArray b(8, '\0');
    qToBigEndian(v, b.data());
    return b;
}

// The size field counts its own 4 bytes and the 4-byte type, so an empty payload gives 8.
QByteArray box(const char* type, const QByteArray& payload) {
    return be32(quint32(8 + payload.size())) + QByteArray(type, 4) + payload;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    namespace pr = tarn::platform_rules;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.mp4"));

    const qint64 size = 4LL * 1024 * 1024 * 1024 + 4096;
    // The leading zeros select version 0 of the box, whose fields are 32 bits wide. Timescale 1000
    // and duration 1234500 then make 1234500 / 1000 = 1234.5 s.
    const QByteArray mvhd =
        box("mvhd", QByteArray(12, '\0') + be32(1000) + be32(1234500) + QByteArray(80, '\0'));
    // udta puts 4008 bytes ahead of mvhd, so a reader must step over a sibling box to reach the
    // duration.
    const QByteArray moov = box("moov", box("udta", QByteArray(4000, 'u')) + mvhd);
    const QByteArray ftyp = box("ftyp", QByteArray("isom") + be32(512) + QByteArray("isomiso2avc1mp41"));
    const qint64 moov_at = size - moov.size();
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(size)) {
        std::fprintf(stderr, "cannot create sparse file\n");
        return 1;
    }
    // Size 1 means that the real size follows the type as 64 bits. It counts from the start of
    // mdat, so taking off the 32 bytes of ftyp makes the box end exactly at moov_at.
    f.write(ftyp + be32(1) + "mdat" + be64(quint64(moov_at - ftyp.size())));
    f.seek(moov_at);
    f.write(moov);
    f.close();

    // A running total: the difference is taken before the warm loop adds its own reads.
    const qint64 before = pr::bytes_read_total();
    QElapsedTimer t;
    t.start();
    const auto cold = pr::_read_video_duration_sec(path);
    const double cold_ms = double(t.nsecsElapsed()) / 1e6;
    const qint64 per_call = pr::bytes_read_total() - before;

    constexpr int runs = 20;
    t.restart();
    for (int i = 0; i < runs; ++i)
        pr::_read_video_duration_sec(path);
    const double warm_ms = double(t.nsecsElapsed()) / 1e6 / runs;

    std::printf("file size           : %lld bytes\n", static_cast<long long>(size));
    // 1234.500 is the expected figure; -1.000 means no duration was returned.
    std::printf("duration            : %.3f s\n", cold.value_or(-1.0));
    std::printf("bytes read per call : %lld (target < 1 MiB; budget %lld)\n",
                static_cast<long long>(per_call), static_cast<long long>(pr::PROBE_READ_BUDGET));
    std::printf("first call          : %.2f ms\n", cold_ms);
    std::printf("warm call (avg %d)  : %.2f ms (target < 50 ms)\n", runs, warm_ms);
    return 0;
}
