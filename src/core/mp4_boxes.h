#pragma once

// The duration of an MP4/QuickTime file, read from its box headers by seeking: a few small reads
// whatever the size of the file, and "unreadable" rather than a wrong number.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tarn::mp4_boxes {

inline constexpr qint64 SAMPLE_SIZE = 4 * 1024 * 1024;
// The most the probe reads of one file; a file that would need more is "unreadable".
inline constexpr qint64 PROBE_READ_BUDGET = 768 * 1024;

// Bytes of a file at given offsets; nullopt when they cannot be had.
struct ByteSource {
    qint64 size = 0;
    std::function<std::optional<QByteArray>(qint64 pos, qint64 len)> read;
};

// Two samples of a file held in memory (tests and fuzzing feed the box reader through them).
struct FileSamples {
    qint64 size = 0;
    QByteArray head; // first min(size, 4 MiB) bytes
    QByteArray tail; // last 4 MiB when size > 4 MiB, else empty
    // Bytes [pos, pos+len) when they lie wholly in one sample.
    std::optional<QByteArray> read(qint64 pos, qint64 len) const;
};

struct Box {
    qint64 position;
    QByteArray type;
    qint64 size;
    qint64 header = 8; // 16 with a 64-bit size
};

// Boxes in [start, end): a 64-bit size (size 1) is followed, size 0 runs to `end`; the walk ends
// at a header it cannot read or a box that would reach beyond `end`.
std::vector<Box> boxes(const ByteSource& source, qint64 start, qint64 end);
std::vector<Box> boxes(const FileSamples& samples, qint64 start, qint64 end);

// Duration from moov/mvhd wherever moov lies; fragmented files from mehd or the sum of the
// fragments of one track. nullopt when unreadable.
std::optional<double> duration(const ByteSource& source);
std::optional<double> duration(const FileSamples& samples);

// The duration of the file at `path`; nullopt when it is missing, a folder, too short, cannot be
// read or is not an MP4 the walk understands (each said in the debug log).
std::optional<double> file_duration_sec(const QString& path);

// Bytes read by file_duration_sec since the process started (for the benchmark).
qint64 bytes_read_total();

} // namespace tarn::mp4_boxes
