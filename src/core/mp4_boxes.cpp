/*
 * Finds the playing time of an MP4 by walking its nested boxes and decoding the few header fields
 * and tables that matter. Input arrives through a ByteSource, a size plus a read callback, so one
 * parser serves both samples held in memory and a file read piecemeal. file_duration_sec builds
 * such a source and calls duration, which gathers the top-level boxes and then chooses between the
 * movie header, the fragment header and summed sample durations. A failed read gives nullopt
 * rather than an exception, and an unknown duration is reported the same way.
 */
#include "core/mp4_boxes.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>

Q_LOGGING_CATEGORY(lcMp4, "tarn.core.mp4_boxes")

namespace tarn::mp4_boxes {

namespace {

// Shared by probes on any thread, hence atomic.
std::atomic<qint64> g_bytes_read{0};

// Big-endian number of the bytes of `data` in [from, to) that are present; none present reads 0.
quint64 read_be(const QByteArray& data, qsizetype from, qsizetype to) {
    quint64 value = 0;
    // Each byte shifts the earlier ones up by eight bits: 00 00 03 E8 reads as 1000. Missing bytes
    // are not padded, so callers check the length where it matters.
    for (qsizetype i = from; i < to && i < data.size(); ++i)
        value = (value << 8) | quint8(data.at(i));
    return value;
}

std::optional<Box> header_at(const ByteSource& source, qint64 pos, qint64 end) {
    if (pos < 0 || pos + 8 > end)
        return std::nullopt;
    const std::optional<QByteArray> header = source.read(pos, 8);
    if (!header || header->size() < 8)
        return std::nullopt;
    // The 32-bit size counts the header itself. Size 1 means the real size follows in 64 bits,
    // making the header 16 bytes; size 0 means the box runs to `end`.
    quint64 size = read_be(*header, 0, 4);
    qint64 header_len = 8;
    if (size == 1) {
        if (pos + 16 > end)
            return std::nullopt;
        const std::optional<QByteArray> large = source.read(pos + 8, 8);
        if (!large || large->size() < 8)
            return std::nullopt;
        size = read_be(*large, 0, 8);
        header_len = 16;
    } else if (size == 0) {
        size = quint64(end - pos);
    }
    // Compared while still unsigned, so a huge 64-bit size cannot turn negative in the cast below.
    // The lower bound also guarantees that walk_boxes moves forward on each step.
    if (size < quint64(header_len) || size > quint64(end - pos))
        return std::nullopt;
    return Box{pos, header->mid(4, 4), qint64(size), header_len};
}

// Calls `fn(box)` for each box in [start, end) until it returns false or the walk ends; returns
// true when the walk covered the whole range.
template <class F> bool walk_boxes(const ByteSource& source, qint64 start, qint64 end, F&& fn) {
    qint64 pos = start;
    while (pos + 8 <= end) {
        const std::optional<Box> box = header_at(source, pos, end);
        if (!box)
            return false;
        // A stop asked for by `fn` also returns true, so callbacks that meet an error must report
        // it through a variable of their own.
        if (!fn(*box))
            return true;
        pos += box->size;
    }
    // One to seven leftover bytes cannot hold a header, so the range then counts as not covered.
    return pos == end;
}

// Up to `max` bytes of a box's body.
std::optional<QByteArray> body_of(const ByteSource& source, const Box& box, qint64 max) {
    return source.read(box.position + box.header, std::min(box.size - box.header, max));
}

// Returns the first direct child of that type; the walk stops there, so damage after the match
// does not matter.
std::optional<Box> child(const ByteSource& source, const Box& parent, const char* type) {
    std::optional<Box> found;
    walk_boxes(source, parent.position + parent.header, parent.position + parent.size, [&](const Box& b) {
        if (b.type == type)
            found = b;
        return !found;
    });
    return found;
}

// Field at `v0` for version 0 and at `v1` for version 1 of a full box body.
quint64 versioned(const QByteArray& body, int v0, int v1, int bytes0, int bytes1) {
    // The first body byte is the version. Version 1 widens some fields to 64 bits and so shifts
    // later ones: the mvhd timescale sits at 12 in version 0 and at 20 in version 1.
    const bool one = !body.isEmpty() && quint8(body.at(0)) == 1;
    return one ? read_be(body, v1, v1 + bytes1) : read_be(body, v0, v0 + bytes0);
}

struct Track {
    quint64 id = 0;
    quint64 timescale = 0;
    // Used for samples whose fragment gives no duration, neither in tfhd nor in trun.
    quint64 default_duration = 0; // from trex
};

// Sum of one track's sample durations over every movie fragment; nullopt when a fragment
// cannot be read whole.
std::optional<quint64> fragments_duration(const ByteSource& source, const std::vector<Box>& moofs,
                                          const Track& track) {
    quint64 total = 0;
    for (const Box& moof : moofs) {
        bool ok = true;
        const bool moof_walked =
            walk_boxes(source, moof.position + moof.header, moof.position + moof.size, [&](const Box& traf) {
                if (traf.type != "traf")
                    return true;
                const std::optional<Box> tfhd = child(source, traf, "tfhd");
                const std::optional<QByteArray> head = tfhd ? body_of(source, *tfhd, 32) : std::nullopt;
                if (!head || head->size() < 8) {
                    ok = false;
                    return false;
                }
                // Fragments of other tracks are skipped; adding them would count audio and video
                // time twice.
                if (read_be(*head, 4, 8) != track.id)
                    return true;
                const quint64 flags = read_be(*head, 1, 4);
                // The default duration follows two optional fields of 8 and 4 bytes, each present
                // only if flagged. With flags 0x0A (0x02 and 0x08) it starts at 8 + 4 = 12.
                qsizetype at = 8 + ((flags & 0x01) ? 8 : 0) + ((flags & 0x02) ? 4 : 0);
                quint64 fallback = track.default_duration;
                if (flags & 0x08)
                    fallback = read_be(*head, at, at + 4);
                const bool walked = walk_boxes(
                    source, traf.position + traf.header, traf.position + traf.size, [&](const Box& b) {
                        if (b.type != "trun")
                            return true;
                        const std::optional<QByteArray> trun = body_of(source, b, 16);
                        if (!trun || trun->size() < 8)
                            return ok = false;
                        const quint64 tflags = read_be(*trun, 1, 4);
                        const quint64 count = read_be(*trun, 4, 8);
                        // Without per-sample durations every sample in the run lasts the default:
                        // 30 samples of 512 add 15360.
                        if (!(tflags & 0x100)) {
                            total += count * fallback;
                            return true;
                        }
                        // Each flagged per-sample field takes 4 bytes, and optional run-wide
                        // fields push the table back. With flags 0x301 an entry has 8 bytes and
                        // the table starts at 8 + 4 = 12.
                        const qint64 entry = 4 * ((tflags & 0x100 ? 1 : 0) + (tflags & 0x200 ? 1 : 0) +
                                                  (tflags & 0x400 ? 1 : 0) + (tflags & 0x800 ? 1 : 0));
                        const qint64 first = 8 + ((tflags & 0x01) ? 4 : 0) + ((tflags & 0x04) ? 4 : 0);
                        // The count comes from the file, so it is held against the room in the box
                        // before it sizes a read. `entry` is at least 4 here, as flag 0x100 is
                        // set.
                        if (qint64(count) > (b.size - b.header - first) / entry)
                            return ok = false;
                        const std::optional<QByteArray> table =
                            source.read(b.position + b.header + first, qint64(count) * entry);
                        if (!table)
                            return ok = false;
                        // The duration is the first field of an entry, whatever other fields
                        // follow it.
                        for (qint64 i = 0; i < qint64(count); ++i)
                            total += read_be(*table, i * entry, i * entry + 4);
                        return true;
                    });
                // `ok` carries failures raised inside the callback, `walked` those of broken box
                // headers; either one makes the sum unusable.
                ok = ok && walked;
                return ok;
            });
        if (!ok || !moof_walked)
            return std::nullopt;
    }
    return total;
}

// Sum of the sample durations in a track's own sample table (stts); 0 when it has none, nullopt
// when the table cannot be read whole.
std::optional<quint64> sample_table_duration(const ByteSource& source, const Box& trak) {
    std::optional<Box> box = trak;
    // Follows the fixed nesting one level at a time, each found box becoming the parent for the
    // next search.
    for (const char* type : {"mdia", "minf", "stbl", "stts"}) {
        box = child(source, *box, type);
        if (!box)
            return quint64(0);
    }
    const std::optional<QByteArray> head = body_of(source, *box, 8);
    if (!head || head->size() < 8)
        return std::nullopt;
    const quint64 count = read_be(*head, 4, 8);
    // Entries are 8 bytes each. Bounding the count by the box size also keeps the multiplication
    // and the signed cast below in range.
    if (count > quint64((box->size - box->header - 8) / 8))
        return std::nullopt;
    const std::optional<QByteArray> table = source.read(box->position + box->header + 8, qint64(count) * 8);
    if (!table)
        return std::nullopt;
    quint64 total = 0;
    // Each entry is a number of samples and their common duration: (3, 1000) and (1, 500) add up
    // to 3500.
    for (qint64 i = 0; i < qint64(count); ++i)
        total += read_be(*table, i * 8, i * 8 + 4) * read_be(*table, i * 8 + 4, i * 8 + 8);
    return total;
}

} // namespace

// Serves a range only if it lies wholly in the head or wholly in the tail. The tail is taken to
// start at size - SAMPLE_SIZE; a range in the gap or across the two pieces gives nullopt.
std::optional<QByteArray> FileSamples::read(qint64 pos, qint64 len) const {
    if (pos < 0 || len < 0)
        return std::nullopt;
    if (pos + len <= head.size())
        return head.mid(pos, len);
    if (!tail.isEmpty()) {
        const qint64 tail_start = size - SAMPLE_SIZE;
        if (pos >= tail_start && pos + len <= tail_start + tail.size())
            return tail.mid(pos - tail_start, len);
    }
    return std::nullopt;
}

namespace {

// The callback refers to `samples` instead of copying it, so the source must not outlive them.
ByteSource source_of(const FileSamples& samples) {
    return {samples.size, [&samples](qint64 pos, qint64 len) { return samples.read(pos, len); }};
}

} // namespace

// Boxes found before a damaged header are still returned, with no sign that the walk ended early.
std::vector<Box> boxes(const ByteSource& source, qint64 start, qint64 end) {
    std::vector<Box> out;
    walk_boxes(source, start, end, [&](Box box) {
        out.push_back(std::move(box));
        return true;
    });
    return out;
}

std::vector<Box> boxes(const FileSamples& samples, qint64 start, qint64 end) {
    return boxes(source_of(samples), start, end);
}

std::optional<double> duration(const ByteSource& source) {
    // Top level: every moov (the first with an mvhd decides) and every movie fragment.
    std::vector<Box> moovs, moofs;
    // `whole` matters only when fragments are summed: a movie fragment missed after a break would
    // make the total too short.
    const bool whole = walk_boxes(source, 0, source.size, [&](const Box& top) {
        if (top.type == "moov")
            moovs.push_back(top);
        else if (top.type == "moof")
            moofs.push_back(top);
        return true;
    });
    for (const Box& moov : moovs) {
        std::optional<Box> mvhd, mvex;
        std::vector<Box> traks;
        walk_boxes(source, moov.position + moov.header, moov.position + moov.size, [&](const Box& b) {
            if (b.type == "mvhd" && !mvhd)
                mvhd = b;
            else if (b.type == "mvex")
                mvex = b;
            else if (b.type == "trak")
                traks.push_back(b);
            return true;
        });
        if (!mvhd)
            continue;
        const std::optional<QByteArray> body = body_of(source, *mvhd, 32);
        if (!body || body->size() < 20)
            return std::nullopt;
        const quint64 timescale = versioned(*body, 12, 20, 4, 4);
        const quint64 movie_duration = versioned(*body, 16, 24, 4, 8);
        if (timescale == 0)
            return std::nullopt;
        // Without mvex the file is not fragmented and the movie header decides: duration 12500 at
        // timescale 1000 is 12.5 s. Zero counts as unknown.
        if (!mvex)
            return movie_duration > 0 ? std::optional<double>(double(movie_duration) / double(timescale))
                                      : std::nullopt;

        // Fragmented: mvhd covers at most the first fragment.
        if (const auto mehd = child(source, *mvex, "mehd")) {
            // A stated total spares the summing. It is in movie units, so it is divided by the
            // mvhd timescale, not by the track's.
            const std::optional<QByteArray> m = body_of(source, *mehd, 12);
            const quint64 total = m ? versioned(*m, 4, 4, 4, 8) : 0;
            if (total > 0)
                return double(total) / double(timescale);
        }
        if (!whole || traks.empty())
            return std::nullopt;
        // Only the first track is measured. Its ID selects the matching trex and fragments, and
        // its own timescale converts their sample durations.
        Track track;
        if (const auto tkhd = child(source, traks.front(), "tkhd"))
            if (const auto b = body_of(source, *tkhd, 24))
                track.id = versioned(*b, 12, 20, 4, 4);
        if (const auto mdia = child(source, traks.front(), "mdia"))
            if (const auto mdhd = child(source, *mdia, "mdhd"))
                if (const auto b = body_of(source, *mdhd, 24))
                    track.timescale = versioned(*b, 12, 20, 4, 4);
        walk_boxes(source, mvex->position + mvex->header, mvex->position + mvex->size, [&](const Box& b) {
            if (b.type != "trex")
                return true;
            const auto t = body_of(source, b, 16);
            if (t && read_be(*t, 4, 8) == track.id)
                track.default_duration = read_be(*t, 12, 16);
            // Returning false at the matching trex ends the walk; otherwise the search goes on.
            return !(t && read_be(*t, 4, 8) == track.id);
        });
        // Zero here means the field was not found or not readable; stopping also keeps the
        // division below from having a zero divisor.
        if (track.id == 0 || track.timescale == 0)
            return std::nullopt;
        // Without an empty moov (ffmpeg's frag_keyframe alone) the first fragment's samples sit
        // in the track's own sample table, and only the rest in movie fragments.
        const std::optional<quint64> in_moov = sample_table_duration(source, traks.front());
        const std::optional<quint64> in_fragments = fragments_duration(source, moofs, track);
        if (!in_moov || !in_fragments || *in_moov + *in_fragments == 0)
            return std::nullopt;
        // Both sums are in track units: 45000 in the moov plus 135000 in fragments at timescale
        // 90000 gives 2.0 s.
        return double(*in_moov + *in_fragments) / double(track.timescale);
    }
    return std::nullopt;
}

std::optional<double> duration(const FileSamples& samples) {
    return duration(source_of(samples));
}

std::optional<double> file_duration_sec(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    QFile file(path);
    if (info.isDir()) {
        qCDebug(lcMp4).noquote() << QStringLiteral("视频文件读取失败，跳过时长检查：%1（%2）")
                                        .arg(path, QStringLiteral("是文件夹"));
        return std::nullopt;
    }
    const qint64 size = info.size();
    if (size < 32)
        return std::nullopt;
    // Input errors are logged at debug level only, and the caller just sees an unknown duration.
    auto fail = [&](const QString& error) -> std::optional<double> {
        qCDebug(lcMp4).noquote()
            << QStringLiteral("视频文件读取失败，跳过时长检查：%1（%2）").arg(path, error);
        return std::nullopt;
    };
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    // A few small reads at box headers: the probe costs the same for a 10 MB and a 10 GB file.
    qint64 spent = 0;
    bool io_error = false;
    // Captures locals by reference, which works because duration() finishes before they go. A read
    // beyond the file or the remaining budget is refused without setting io_error, so it leaves no
    // log line.
    const ByteSource source{size, [&](qint64 pos, qint64 len) -> std::optional<QByteArray> {
                                if (pos < 0 || len < 0 || pos + len > size || spent + len > PROBE_READ_BUDGET)
                                    return std::nullopt;
                                QByteArray buffer(len, Qt::Uninitialized);
                                if (!file.seek(pos)) {
                                    io_error = true;
                                    return std::nullopt;
                                }
                                const qint64 got = file.read(buffer.data(), len);
                                if (got < 0)
                                    io_error = true;
                                // A short read is dropped whole and charged to neither counter.
                                if (got != len)
                                    return std::nullopt;
                                spent += got;
                                g_bytes_read += got;
                                return buffer;
                            }};
    const std::optional<double> seconds = duration(source);
    // Checked before the result is used: a failed read can make a box look absent, so a value
    // computed after one may be wrong.
    if (io_error)
        return fail(file.errorString());
    return seconds;
}

// Running total of the bytes file_duration_sec has read in this process; it is not reset between
// files.
qint64 bytes_read_total() {
    return g_bytes_read.load();
}

} // namespace tarn::mp4_boxes
