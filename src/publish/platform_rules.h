#pragma once

// Each platform's basic limits on publishable content, and the MP4/QuickTime duration probe.

#include "core/row.h"

#include <QByteArray>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>

namespace tarn::platform_rules {

struct ImageNoteRule {
    int title_max, body_max, images_min, images_max;
};
struct VideoRule {
    int title_max, body_max, duration_max_sec;
};
struct PlatformRule {
    QString label;
    std::optional<ImageNoteRule> image_note;
    std::optional<VideoRule> video;
};
const std::map<QString, PlatformRule>& PLATFORM_RULES();
QString type_label(const QString& type);

inline constexpr qint64 SAMPLE_SIZE = 4 * 1024 * 1024;

QStringList check_content_for_platform(const Row& content, const QString& platform);
QStringList check_content_for_accounts(const Row& content, const Rows& accounts);

QStringList _media_list(const Row& content);
QStringList _check_video_duration(const QString& path, int max_sec, const QString& label);
std::optional<double> _read_video_duration_sec(const QString& path);

// The two samples of a file and the box reader over them (exposed for tests and fuzzing).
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
};
std::vector<Box> _iter_boxes(const FileSamples& samples, qint64 start, qint64 end);
std::optional<double> _mp4_duration_from_bytes(const FileSamples& samples);

// Bytes read by _read_video_duration_sec since the process started (for the benchmark).
qint64 bytes_read_total();

} // namespace tarn::platform_rules
