#pragma once

// The rule check of a content against each platform's limits (from the platform catalog), and the
// names under which it reads a video's duration (the box walk itself is core/mp4_boxes).

#include "core/mp4_boxes.h"
#include "core/row.h"

#include <QStringList>
#include <map>
#include <optional>
#include <vector>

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

inline constexpr qint64 SAMPLE_SIZE = mp4_boxes::SAMPLE_SIZE;
inline constexpr qint64 PROBE_READ_BUDGET = mp4_boxes::PROBE_READ_BUDGET;

QStringList check_content_for_platform(const Row& content, const QString& platform);

// While one lives on this thread, each video is probed once: a check of one content against
// several platforms reads the file once, not once per platform.
class DurationMemo final {
public:
    DurationMemo();
    ~DurationMemo();
    DurationMemo(const DurationMemo&) = delete;
    DurationMemo& operator=(const DurationMemo&) = delete;

private:
    DurationMemo* _outer;
};
QStringList check_content_for_accounts(const Row& content, const Rows& accounts);

// What the engine, as far as its own help was read (engine_capabilities), lacks for this content on
// `platform`: `refusals` for an upload it cannot take at all or an option the upload needs,
// `covers` for the covers it cannot set ("封面", "横版封面"), which the platform then picks itself.
// Empty while the engine's options are not known.
struct EngineGaps {
    QStringList refusals;
    QStringList covers;
};
EngineGaps engine_gaps(const Row& content, const QString& platform);
// The question asked before queuing when the engine cannot set a cover the content has on some
// of the accounts' platforms; empty when there is nothing to ask.
QString engine_cover_question(const Row& content, const Rows& accounts);

QStringList _media_list(const Row& content);
QStringList _check_video_duration(const QString& path, int max_sec, const QString& label);
std::optional<double> _read_video_duration_sec(const QString& path);

using ByteSource = mp4_boxes::ByteSource;
using FileSamples = mp4_boxes::FileSamples;
using Box = mp4_boxes::Box;

// Boxes in [start, end): a 64-bit size (size 1) is followed, size 0 runs to `end`; the walk ends
// at a header it cannot read or a box that would reach beyond `end`.
std::vector<Box> _iter_boxes(const ByteSource& source, qint64 start, qint64 end);
std::vector<Box> _iter_boxes(const FileSamples& samples, qint64 start, qint64 end);
// Duration from moov/mvhd wherever moov lies; fragmented files from mehd or the sum of the
// fragments of one track. nullopt when unreadable.
std::optional<double> _mp4_duration(const ByteSource& source);
std::optional<double> _mp4_duration_from_bytes(const FileSamples& samples);

// Bytes read by _read_video_duration_sec since the process started (for the benchmark).
qint64 bytes_read_total();

} // namespace tarn::platform_rules
