#pragma once

// Bodies of the fuzz targets, shared by the libFuzzer entry points and the regression test that
// replays the corpus. Each takes the raw input; a property that does not hold aborts.

#include "contents/content_manager.h"
#include "core/config.h"
#include "core/errors.h"
#include "engine/engine_events.h"
#include "engine/engine_output.h"
#include "engine/publish_adapter.h"
#include "publish/platform_rules.h"
#include "publish/task_service.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace tarn::fuzz {

[[noreturn]] inline void mismatch(const char* what, const QString& a, const QString& b) {
    std::fprintf(stderr, "MISMATCH %s\n  whole:  %s\n  stream: %s\n", what, qUtf8Printable(a),
                 qUtf8Printable(b));
    std::abort();
}

// The input is a file. A first byte 0xFF makes it a file larger than both samples: the rest is
// split between the head sample and the tail sample, each padded with zeros to its full size.
inline platform_rules::FileSamples mp4_samples(const QByteArray& data) {
    platform_rules::FileSamples s;
    if (!data.isEmpty() && quint8(data.at(0)) == 0xFF && data.size() >= 5) {
        // Two zeroed 4 MiB buffers kept between calls: only the bytes of the input are written
        // (and wiped afterwards), so an execution does not pay for 8 MiB of fresh memory.
        static QByteArray head_buf(platform_rules::SAMPLE_SIZE, '\0');
        static QByteArray tail_buf(platform_rules::SAMPLE_SIZE, '\0');
        static qsizetype head_used = 0, tail_used = 0;
        std::memset(head_buf.data(), 0, size_t(head_used));
        std::memset(tail_buf.data() + tail_buf.size() - tail_used, 0, size_t(tail_used));
        const quint32 gap = quint32(quint8(data.at(1))) << 16 | quint32(quint8(data.at(2))) << 8 |
                            quint32(quint8(data.at(3)));
        const QByteArray rest = data.mid(4, 2 * platform_rules::SAMPLE_SIZE);
        head_used = rest.size() / 2;
        tail_used = rest.size() - head_used;
        std::memcpy(head_buf.data(), rest.constData(), size_t(head_used));
        std::memcpy(tail_buf.data() + tail_buf.size() - tail_used, rest.constData() + head_used,
                    size_t(tail_used));
        s.size = 2 * platform_rules::SAMPLE_SIZE + gap;
        s.head = head_buf;
        s.tail = tail_buf;
    } else {
        s.size = data.size();
        s.head = data.left(platform_rules::SAMPLE_SIZE);
        if (data.size() > platform_rules::SAMPLE_SIZE)
            s.tail = data.right(platform_rules::SAMPLE_SIZE);
    }
    return s;
}

inline void mp4_duration(const QByteArray& data) {
    const platform_rules::FileSamples s = mp4_samples(data);
    if (const auto d = platform_rules::_mp4_duration_from_bytes(s); d && !(*d >= 0))
        mismatch("mp4 duration", QStringLiteral("a duration >= 0"), QString::number(*d));
}

// Whatever parses as an object writes out and reads back as the same object.
inline void config_object(const QByteArray& data) {
    const auto parsed = config_json::parse_object(data);
    if (!parsed)
        return;
    if (!parsed->is_object())
        mismatch("config object", QStringLiteral("an object"), QString::fromStdString(parsed->dump()));
    const std::string text = parsed->dump(2);
    const auto again = config_json::parse_object(QByteArray::fromStdString(text));
    if (!again || *again != *parsed)
        mismatch("config round trip", QString::fromStdString(parsed->dump()),
                 again ? QString::fromStdString(again->dump()) : QStringLiteral("(none)"));
    for (const auto& [key, value] : parsed->items())
        config_json::from_variant(config_json::to_variant(value));
}

inline bool well_formed(const QString& s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        else if (s.at(i).isSurrogate())
            return false;
    }
    return true;
}

// Decoding never fails, and a decoded list encodes and decodes back to itself.
inline void media_paths(const QByteArray& data) {
    const QString text = QString::fromUtf8(data);
    const QStringList paths = content_manager::decode_media_paths(text);
    bool paths_well_formed = true;
    for (const QString& p : paths)
        paths_well_formed = paths_well_formed && well_formed(p);
    if (paths_well_formed) {
        const QString encoded = content_manager::encode_media_paths(paths);
        const QStringList again = content_manager::decode_media_paths(encoded);
        if (again != paths)
            mismatch("media_paths round trip", paths.join(QLatin1Char('|')), again.join(QLatin1Char('|')));
    }
    Row row;
    row.insert(QStringLiteral("media_paths"), text);
    platform_rules::_media_list(row);
    row.insert(QStringLiteral("media_paths"), paths);
    platform_rules::_media_list(row);
}

// Input: exit code selector, chunk seed, stdout/stderr split, then the output bytes. The streamed
// classification (fed in chunks of varying sizes) must equal the whole-text one.
inline void engine_output(const QByteArray& data) {
    if (data.size() < 3)
        return;
    static const int codes[] = {0, 1, 2, -1, 0, 1, 137, 0};
    const int code = codes[quint8(data.at(0)) % 8];
    quint32 seed = quint8(data.at(1)) | 1u;
    const QByteArray rest = data.mid(3);
    const qsizetype split = rest.size() * quint8(data.at(2)) / 256;
    const QByteArray out = rest.left(split);
    const QByteArray err = rest.mid(split);

    // What the capture reads is masked first (the SMS code the engine echoes).
    const QString out_text = publish_adapter::decode_output(engine_events::mask_sms_code(out));
    const QString err_text = publish_adapter::decode_output(engine_events::mask_sms_code(err));
    const auto whole = publish_adapter::parse_publish_result(code, out_text, err_text);
    publish_adapter::parse_login_result(code, out_text, err_text);
    publish_adapter::parse_check_result(code, out_text, err_text);

    auto next_chunk = [&seed](qsizetype left) {
        seed = seed * 1103515245u + 12345u;
        return std::min<qsizetype>(left, 1 + (seed >> 16) % 7);
    };
    static QTemporaryDir scratch;
    engine_output::Capture capture(QDir(scratch.path()).filePath(QStringLiteral("item")));
    engine_output::StreamSummary summary;
    engine_events::CodeMask mask;
    for (qsizetype pos = 0; pos < out.size();) {
        const qsizetype n = next_chunk(out.size() - pos);
        capture.append_stdout(out.mid(pos, n));
        summary.feed(mask.feed(out.mid(pos, n)));
        pos += n;
    }
    summary.feed(mask.finish());
    for (qsizetype pos = 0; pos < err.size();) {
        const qsizetype n = next_chunk(err.size() - pos);
        capture.append_stderr(err.mid(pos, n));
        pos += n;
    }
    summary.finish();
    const QString whole_line = publish_adapter::last_meaningful_line(out_text);
    if (whole_line.size() <= engine_output::StreamSummary::MAX_LINE &&
        summary.last_meaningful_line() != whole_line)
        mismatch("last meaningful line", whole_line, summary.last_meaningful_line());
    const auto streamed = capture.classify_publish(code);
    if (streamed != whole && whole_line.size() <= engine_output::StreamSummary::MAX_LINE &&
        publish_adapter::last_meaningful_line(err_text).size() <= engine_output::StreamSummary::MAX_LINE)
        mismatch("publish result", whole.to_string(), streamed.to_string());
}

// Returns a time or refuses with PublishError; anything else escapes and fails.
inline void schedule_time(const QByteArray& data) {
    static const QDateTime reference(QDate(2026, 5, 1), QTime(9, 30));
    try {
        task_service::validate_schedule_time(QString::fromUtf8(data), reference);
    } catch (const PublishError&) {
    }
}

inline const std::map<std::string, std::function<void(const QByteArray&)>>& targets() {
    static const std::map<std::string, std::function<void(const QByteArray&)>> all = {
        {"mp4_duration", mp4_duration},   {"config_object", config_object}, {"media_paths", media_paths},
        {"engine_output", engine_output}, {"schedule_time", schedule_time},
    };
    return all;
}

} // namespace tarn::fuzz
