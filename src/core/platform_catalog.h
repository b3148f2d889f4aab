#pragma once

// Everything the app knows about each publishing platform, in one table: the pages, the rule
// check, the limit advice and the engine's command lines all read it. A new platform is one row
// here (plus its support in the engine).

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tarn::platform_catalog {

struct ImageNoteLimits {
    int title_max, body_max, images_min, images_max;
};
struct VideoLimits {
    int title_max, body_max, duration_max_sec;
};

// What happens to the topics beyond Advice::topics_max.
enum class TopicsOver {
    dropped_by_platform, // the creator page keeps the first ones: a warning
    dropped_by_engine,   // the engine types only the first ones and says nothing: a warning
    refused_by_engine,   // the engine fails the whole upload: a refusal
};

// How a platform counts the length of a title or body. Its editor counter, its advice and its
// refusals all count this way, so a text the counter shows as fitting is never refused as too long.
enum class Counting {
    code_points, // every character one, a character outside the BMP (most emoji) too
    ascii_half,  // an ASCII character counts as half a character
};

// What the platform itself accepts beyond the hard refusals: a longer title or more topics pass
// our check but fail or get cut on the platform, so the user is warned before publishing.
struct Advice {
    int title_max = 0;  // 0: no advice on the title
    int topics_max = 0; // 0: no advice on topics
    TopicsOver topics_over = TopicsOver::dropped_by_platform;
};

struct Platform {
    QString key;                               // also the engine's platform argument
    QString label;                             // Chinese name shown everywhere
    std::optional<ImageNoteLimits> image_note; // absent: no image notes on this platform
    VideoLimits video;
    Advice advice;
    bool takes_thumbnail = false;           // upload-video --thumbnail (3:4 portrait)
    bool takes_thumbnail_landscape = false; // upload-video --thumbnail-landscape (4:3)
    int yellow_days = 14;                   // days since the last good check before an account turns yellow
    // What the engine does on this platform without being asked and without a way to turn it
    // off; the operator reads these before confirming a publish.
    QStringList engine_notes;
    Counting counting = Counting::code_points;
};

// Ordered: the order in which pages list platforms.
const std::vector<Platform>& PLATFORMS();
// nullptr for a key that is not in the catalog.
const Platform* find(const QString& key);
QStringList keys();
// The Chinese label, or the key itself when it is not in the catalog.
QString label(const QString& key);
bool supports_image_notes(const QString& key);

// "{label}暂不支持图文发布（引擎限制）"
QString note_unsupported_text(const QString& key);

// The engine's unasked behaviour on the given platforms, each platform once, in catalog order.
QStringList engine_notes(const QStringList& platform_keys);

// Length of a title or body as the platforms and the engine count it: code points, so a
// character outside the Basic Multilingual Plane (most emoji) is one.
qsizetype text_length(const QString& text);

// ---- lengths the platform's way ----

// The length of a title or body in half characters: two per character, one per ASCII character
// where the platform counts those half.
qsizetype length_halves(const Platform& platform, const QString& text);
// The same length in characters as shown to the user: "15", or "15.5" on a half-counting platform.
QString length_text(const Platform& platform, const QString& text);
// Whether the text is longer than `limit` characters the platform's way.
bool exceeds(const Platform& platform, const QString& text, int limit);

// ---- limit advice ----

// "12/20" style counter text for a title against the platform's advice (or its video limit).
QString title_count_text(const Platform& platform, const QString& title);

// Topics as the user typed them, split at blanks, ASCII and full-width commas and "、"; empty
// pieces are dropped and each topic is kept as typed.
QStringList split_tags(const QString& tags);

struct AdviceResult {
    QStringList warnings; // may publish anyway after confirmation
    QStringList refusals; // never queued
};
// Advice for one platform over the text that platform will receive.
AdviceResult advise(const QString& platform, const QString& title, const QString& tags);

} // namespace tarn::platform_catalog
