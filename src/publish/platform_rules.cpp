/*
 * Decides whether a content may be published on a platform and returns the objections as texts to
 * show; an empty list means none were found. check_content_for_accounts reduces the accounts to
 * their distinct platforms and hands each to check_content_for_platform, which measures the
 * platform's own text and media, then appends the refusals of the catalog, the command line and
 * engine_gaps. Covers the engine cannot set do not refuse anything: engine_cover_question turns
 * them into a question instead. Video lengths pass through a cache per thread that is filled while
 * a DurationMemo is alive on that thread.
 */
#include "publish/platform_rules.h"

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "contents/platform_texts.h"
#include "core/content_types.h"
#include "core/media_paths.h"
#include "core/platform_catalog.h"
#include "engine/engine_capabilities.h"
#include "engine/publish_adapter.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QVariantList>

#include <cmath>

Q_LOGGING_CATEGORY(lcRules, "tarn.publish.platform_rules")

namespace tarn::platform_rules {

namespace {

// Accepts both separators whatever the platform. Without one the cut is -1, so the whole string is
// the name.
QString file_name_of(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

// ".mp4" for "clip.MP4"; empty for "clip", ".hidden" and "clip.".
QString extension_of(const QString& path) {
    const QString name = file_name_of(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot).toLower();
}

} // namespace

const std::map<QString, PlatformRule>& PLATFORM_RULES() {
    // Built on the first call and kept for the life of the process. A platform without image notes
    // in the catalog keeps an empty optional, which the check below reads as "not supported".
    static const std::map<QString, PlatformRule> rules = [] {
        std::map<QString, PlatformRule> out;
        for (const platform_catalog::Platform& p : platform_catalog::PLATFORMS()) {
            std::optional<ImageNoteRule> note;
            if (p.image_note)
                note = ImageNoteRule{p.image_note->title_max, p.image_note->body_max,
                                     p.image_note->images_min, p.image_note->images_max};
            out.emplace(p.key, PlatformRule{
                                   p.label, note,
                                   VideoRule{p.video.title_max, p.video.body_max, p.video.duration_max_sec}});
        }
        return out;
    }();
    return rules;
}

QString type_label(const QString& type) {
    return content_types::label(type);
}

QStringList _media_list(const Row& content) {
    QVariant value = content.value(QStringLiteral("media_paths"));
    // The fallback applies when the first value is missing or null; a value that is present but
    // empty is taken as it is.
    if (!value.isValid() || value.isNull())
        value = content.value(QStringLiteral("media"));
    if (!value.isValid() || value.isNull())
        return {};

    return media_paths::from_value(value);
}

QStringList check_content_for_platform(const Row& stored, const QString& platform) {
    // Each platform is checked against the text it will receive.
    const Row content = platform_texts::for_platform(stored, platform);
    const auto& rules = PLATFORM_RULES();
    const auto found = rules.find(platform);
    // Fail closed: a platform nobody described cannot be known to accept the content.
    if (found == rules.end())
        return {QStringLiteral("未知平台「%1」，无法检查发布规则").arg(platform)};
    // The keys of this table come from the catalog, which the unchecked dereference of
    // platform_catalog::find below relies on.
    const PlatformRule& rule = found->second;
    const QString type = content.value(QStringLiteral("type")).toString();

    int title_max = 0;
    int body_max = 0;
    // Past this choice the type is image_note or video and the matching rule is set, so the later
    // accesses through rule.image_note and rule.video need no test. Everything else leaves here
    // with a single message, as there are no limits to measure against.
    if (type == QLatin1String("image_note") && rule.image_note) {
        title_max = rule.image_note->title_max;
        body_max = rule.image_note->body_max;
    } else if (type == QLatin1String("video") && rule.video) {
        title_max = rule.video->title_max;
        body_max = rule.video->body_max;
    } else {
        return {QStringLiteral("%1暂不支持%2发布（引擎限制）").arg(rule.label, type_label(type))};
    }

    // From here on problems are collected rather than returned one at a time, so the user sees all
    // of them in one pass.
    QStringList problems;
    const QString title = content.value(QStringLiteral("title")).toString();
    const QString body = content.value(QStringLiteral("body")).toString();
    const QString tags = content.value(QStringLiteral("tags")).toString();
    // Counted as the editor's counter counts them on this platform.
    const platform_catalog::Platform& counted = *platform_catalog::find(platform);
    if (platform_catalog::exceeds(counted, title, title_max))
        problems << QStringLiteral("标题超长：%1 字，%2上限 %3 字")
                        .arg(platform_catalog::length_text(counted, title), rule.label)
                        .arg(title_max);
    if (platform_catalog::exceeds(counted, body, body_max))
        problems << QStringLiteral("正文超长：%1 字，%2上限 %3 字")
                        .arg(platform_catalog::length_text(counted, body), rule.label)
                        .arg(body_max);

    const QStringList media = _media_list(content);
    if (type == QLatin1String("image_note")) {
        // Only files with a known image extension count. With a minimum of 1, a note whose only
        // file is clip.mp4 has 0 images and is refused.
        qsizetype images = 0;
        for (const QString& path : media)
            if (content_manager::IMAGE_EXTS.contains(extension_of(path)))
                ++images;
        if (images < rule.image_note->images_min)
            problems << QStringLiteral("至少需要 %1 张图片，当前 %2 张")
                            .arg(rule.image_note->images_min)
                            .arg(images);
        else if (images > rule.image_note->images_max)
            problems
                << QStringLiteral("图片最多 %1 张，当前 %2 张").arg(rule.image_note->images_max).arg(images);
    } else {
        QStringList videos;
        for (const QString& path : media)
            if (content_manager::VIDEO_EXTS.contains(extension_of(path)))
                videos << path;
        // The duration is probed only when there is exactly one video; with none or several there
        // is no single file to judge.
        if (videos.size() != 1)
            problems << QStringLiteral("需要且仅需要 1 个视频文件，当前 %1 个").arg(videos.size());
        else
            problems << _check_video_duration(videos.first(), rule.video->duration_max_sec, rule.label);
    }
    // Limits the engine itself enforces by failing the upload are refused here, before queuing.
    problems << platform_catalog::advise(platform, title, tags).refusals;
    // Texts the engine could not receive at all, on the command line the scheduler will build.
    covers::Covers cover;
    // Covers are loaded by content id, so a content without a positive id, such as one not stored
    // yet, is checked with empty covers, and so is an image note.
    if (type == QLatin1String("video"))
        if (const qint64 id = content.value(QStringLiteral("id")).toLongLong(); id > 0)
            cover = covers::load(id);
    problems << publish_adapter::publish_text_refusals(platform, type, media, title, body,
                                                       platform_catalog::split_tags(tags), cover.portrait,
                                                       cover.landscape);
    // Only the refusals are taken over; the covers list is left to engine_cover_question, since
    // the upload can go ahead without them.
    problems << engine_gaps(content, platform).refusals;
    return problems;
}

EngineGaps engine_gaps(const Row& content, const QString& platform) {
    namespace ec = engine_capabilities;
    EngineGaps gaps;
    // Any type other than image_note is handled as a video here.
    const bool note = content.value(QStringLiteral("type")).toString() == QLatin1String("image_note");
    const QString action = note ? QStringLiteral("upload-note") : QStringLiteral("upload-video");
    const ec::ActionOptions offered = ec::options(platform, action);
    const QString label = platform_catalog::label(platform);
    const QString kind = note ? QStringLiteral("图文") : QStringLiteral("视频");
    if (offered.state == ec::HelpState::absent) {
        // 视频号's missing image notes are the catalog's refusal already.
        if (!note || platform_catalog::supports_image_notes(platform))
            gaps.refusals << QStringLiteral("发布引擎不提供%1%2发布（请更新发布引擎）").arg(label, kind);
        return gaps;
    }
    // Without listed options the flags say nothing, and comparing against them would report every
    // needed option as missing. The result therefore stays empty.
    if (offered.state != ec::HelpState::listed)
        return gaps;
    // An engine without an option the command line carries would refuse the run (exit 2).
    QStringList needed =
        note ? QStringList{QStringLiteral("--title"), QStringLiteral("--images"), QStringLiteral("--note")}
             : QStringList{QStringLiteral("--title"), QStringLiteral("--file"), QStringLiteral("--desc")};
    // Needed only when the tags split into at least one, so an engine without this option can
    // still take a content without tags.
    if (!platform_catalog::split_tags(content.value(QStringLiteral("tags")).toString()).isEmpty())
        needed << QStringLiteral("--tags");
    QStringList missing;
    for (const QString& flag : std::as_const(needed))
        if (!offered.flags.contains(flag))
            missing << flag;
    if (!missing.isEmpty())
        gaps.refusals << QStringLiteral("发布引擎的%1%2发布不接受 %3，无法发布（请更新发布引擎）")
                             .arg(label, kind, missing.join(QStringLiteral("、")));
    // Image notes have no covers to compare, and without an id there is nothing to load them by.
    if (note || content.value(QStringLiteral("id")).isNull())
        return gaps;
    const covers::Covers cover = covers::load(content.value(QStringLiteral("id")).toLongLong());
    // Either option can carry the portrait cover, so it counts as lost only when both are missing.
    if (!cover.portrait.isEmpty() && !offered.flags.contains(QStringLiteral("--thumbnail")) &&
        !offered.flags.contains(QStringLiteral("--thumbnail-portrait")))
        gaps.covers << QStringLiteral("封面");
    const auto* info = platform_catalog::find(platform);
    // A platform that takes no landscape cover loses nothing when the engine lacks the option, so
    // it is not reported.
    if (!cover.landscape.isEmpty() && info && info->takes_thumbnail_landscape &&
        !offered.flags.contains(QStringLiteral("--thumbnail-landscape")))
        gaps.covers << QStringLiteral("横版封面");
    return gaps;
}

// Platforms are grouped by the cover they lose, giving one clause per cover: if A and B lose 封面
// and B also 横版封面, the first clause names A、B and the second names B.
QString engine_cover_question(const Row& content, const Rows& accounts) {
    QStringList seen;
    QList<QPair<QString, QStringList>> by_cover; // "封面" → platforms, in the order first met
    for (const Row& account : accounts) {
        const QString platform = account.value(QStringLiteral("platform")).toString();
        if (seen.contains(platform))
            continue;
        seen << platform;
        for (const QString& cover : engine_gaps(content, platform).covers) {
            auto it = std::find_if(by_cover.begin(), by_cover.end(),
                                   [&cover](const auto& entry) { return entry.first == cover; });
            // Inserting may move the list's storage, so the iterator is replaced by the returned
            // one before it is used below.
            if (it == by_cover.end())
                it = by_cover.insert(by_cover.end(), {cover, {}});
            it->second << platform_catalog::label(platform);
        }
    }
    if (by_cover.isEmpty())
        return {};
    QStringList parts;
    for (const auto& [cover, platforms] : std::as_const(by_cover))
        parts << QStringLiteral("发布引擎不支持为%1设置%2").arg(platforms.join(QStringLiteral("、")), cover);
    return parts.join(QStringLiteral("；")) + QStringLiteral("，将使用平台推荐封面，仍要发布？");
}

QStringList check_content_for_accounts(const Row& content, const Rows& accounts) {
    QStringList seen;
    QStringList problems;
    // Several accounts on one platform would yield identical messages, so only the first is
    // checked. No DurationMemo is created here; a caller that wants one probe per video across
    // platforms holds one around the call.
    for (const Row& account : accounts) {
        const QString platform = account.value(QStringLiteral("platform")).toString();
        if (seen.contains(platform))
            continue;
        seen << platform;
        problems << check_content_for_platform(content, platform);
    }
    return problems;
}

namespace {

// One cache serves all nested memos of a thread, with `active` naming the innermost. Being
// thread-local it needs no lock, but a memo must be destroyed on the thread that made it.
struct MemoState {
    DurationMemo* active = nullptr;
    QHash<QString, std::optional<double>> durations;
};
thread_local MemoState t_memo;

std::optional<double> probed_duration(const QString& path) {
    if (!t_memo.active)
        return _read_video_duration_sec(path);
    const auto known = t_memo.durations.constFind(path);
    if (known != t_memo.durations.constEnd())
        return *known;
    const std::optional<double> duration = _read_video_duration_sec(path);
    // A failed probe is stored too, as nullopt, so an unreadable file is not read again. The key
    // is the path alone: a file replaced while a memo lives keeps its first duration.
    t_memo.durations.insert(path, duration);
    return duration;
}

} // namespace

DurationMemo::DurationMemo() : _outer(t_memo.active) {
    t_memo.active = this;
}

// Restoring the outer memo relies on memos ending in reverse order, as scopes do. Only the
// outermost clears the cache, so an inner one ending early does not cost the outer its durations.
DurationMemo::~DurationMemo() {
    t_memo.active = _outer;
    if (!_outer)
        t_memo.durations.clear();
}

QStringList _check_video_duration(const QString& path, int max_sec, const QString& label) {
    const std::optional<double> duration = probed_duration(path);
    // An unreadable duration lets the video pass with a log line, unlike an unknown platform,
    // which is refused.
    if (!duration) {
        qCDebug(lcRules).noquote() << QStringLiteral("视频时长无法解析，跳过时长检查：%1").arg(path);
        return {};
    }
    if (*duration < 1.0)
        return {QStringLiteral("视频时长异常（不足 1 秒），疑似损坏文件：%1").arg(file_name_of(path))};
    // A video exactly at the limit passes. With a limit of 900, a duration of 930.5 is reported as
    // 15 分 30 秒 against 15 分钟.
    if (*duration > max_sec) {
        const auto minutes = qint64(std::floor(*duration / 60.0));
        const auto seconds = qint64(std::fmod(*duration, 60.0));
        return {QStringLiteral("视频时长 %1 分 %2 秒，超过%3上限 %4 分钟")
                    .arg(minutes)
                    .arg(seconds)
                    .arg(label)
                    .arg(max_sec / 60)};
    }
    return {};
}

std::vector<Box> _iter_boxes(const ByteSource& source, qint64 start, qint64 end) {
    return mp4_boxes::boxes(source, start, end);
}
std::vector<Box> _iter_boxes(const FileSamples& samples, qint64 start, qint64 end) {
    return mp4_boxes::boxes(samples, start, end);
}
std::optional<double> _mp4_duration(const ByteSource& source) {
    return mp4_boxes::duration(source);
}
std::optional<double> _mp4_duration_from_bytes(const FileSamples& samples) {
    return mp4_boxes::duration(samples);
}
// Reads the file on each call; the check above goes through probed_duration to profit from the
// memo.
std::optional<double> _read_video_duration_sec(const QString& path) {
    return mp4_boxes::file_duration_sec(path);
}
qint64 bytes_read_total() {
    return mp4_boxes::bytes_read_total();
}

} // namespace tarn::platform_rules
