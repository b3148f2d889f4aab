#include "publish/platform_rules.h"

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "contents/platform_texts.h"
#include "core/platform_catalog.h"
#include "engine/engine_capabilities.h"
#include "engine/publish_adapter.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QVariantList>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>

Q_LOGGING_CATEGORY(lcRules, "tarn.publish.platform_rules")

namespace tarn::platform_rules {

namespace {

std::atomic<qint64> g_bytes_read{0};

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

// Big-endian number of the bytes of `data` in [from, to) that are present; none present reads 0.
quint64 read_be(const QByteArray& data, qsizetype from, qsizetype to) {
    quint64 value = 0;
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
        if (!fn(*box))
            return true;
        pos += box->size;
    }
    return pos == end;
}

// Up to `max` bytes of a box's body.
std::optional<QByteArray> body_of(const ByteSource& source, const Box& box, qint64 max) {
    return source.read(box.position + box.header, std::min(box.size - box.header, max));
}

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
    const bool one = !body.isEmpty() && quint8(body.at(0)) == 1;
    return one ? read_be(body, v1, v1 + bytes1) : read_be(body, v0, v0 + bytes0);
}

struct Track {
    quint64 id = 0;
    quint64 timescale = 0;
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
                if (read_be(*head, 4, 8) != track.id)
                    return true;
                const quint64 flags = read_be(*head, 1, 4);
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
                        if (!(tflags & 0x100)) {
                            total += count * fallback;
                            return true;
                        }
                        const qint64 entry = 4 * ((tflags & 0x100 ? 1 : 0) + (tflags & 0x200 ? 1 : 0) +
                                                  (tflags & 0x400 ? 1 : 0) + (tflags & 0x800 ? 1 : 0));
                        const qint64 first = 8 + ((tflags & 0x01) ? 4 : 0) + ((tflags & 0x04) ? 4 : 0);
                        if (qint64(count) > (b.size - b.header - first) / entry)
                            return ok = false;
                        const std::optional<QByteArray> table =
                            source.read(b.position + b.header + first, qint64(count) * entry);
                        if (!table)
                            return ok = false;
                        for (qint64 i = 0; i < qint64(count); ++i)
                            total += read_be(*table, i * entry, i * entry + 4);
                        return true;
                    });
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
    for (const char* type : {"mdia", "minf", "stbl", "stts"}) {
        box = child(source, *box, type);
        if (!box)
            return quint64(0);
    }
    const std::optional<QByteArray> head = body_of(source, *box, 8);
    if (!head || head->size() < 8)
        return std::nullopt;
    const quint64 count = read_be(*head, 4, 8);
    if (count > quint64((box->size - box->header - 8) / 8))
        return std::nullopt;
    const std::optional<QByteArray> table = source.read(box->position + box->header + 8, qint64(count) * 8);
    if (!table)
        return std::nullopt;
    quint64 total = 0;
    for (qint64 i = 0; i < qint64(count); ++i)
        total += read_be(*table, i * 8, i * 8 + 4) * read_be(*table, i * 8 + 4, i * 8 + 8);
    return total;
}

QStringList json_array_texts(const QString& text) {
    const nlohmann::json doc = nlohmann::json::parse(text.toStdString(), nullptr, false);
    QStringList out;
    if (doc.is_discarded() || !doc.is_array())
        return out;
    for (const auto& element : doc) {
        if (element.is_null())
            continue;
        const QString item = element.is_string() ? QString::fromStdString(element.get<std::string>())
                                                 : QString::fromStdString(element.dump());
        if (!item.isEmpty())
            out << item;
    }
    return out;
}

} // namespace

const std::map<QString, PlatformRule>& PLATFORM_RULES() {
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
    if (type == QLatin1String("image_note"))
        return QStringLiteral("图文笔记");
    if (type == QLatin1String("video"))
        return QStringLiteral("视频");
    return type;
}

QStringList _media_list(const Row& content) {
    QVariant value = content.value(QStringLiteral("media_paths"));
    if (!value.isValid() || value.isNull())
        value = content.value(QStringLiteral("media"));
    if (!value.isValid() || value.isNull())
        return {};

    QStringList out;
    switch (value.typeId()) {
    case QMetaType::QStringList:
        for (const QString& s : value.toStringList())
            if (!s.isEmpty())
                out << s;
        return out;
    case QMetaType::QVariantList:
        for (const QVariant& v : value.toList()) {
            const QString s = v.toString();
            if (!s.isEmpty())
                out << s;
        }
        return out;
    case QMetaType::QString:
        return json_array_texts(value.toString());
    default:
        return {};
    }
}

QStringList check_content_for_platform(const Row& stored, const QString& platform) {
    // Each platform is checked against the text it will receive.
    const Row content = platform_texts::for_platform(stored, platform);
    const auto& rules = PLATFORM_RULES();
    const auto found = rules.find(platform);
    // Fail closed: a platform nobody described cannot be known to accept the content.
    if (found == rules.end())
        return {QStringLiteral("未知平台「%1」，无法检查发布规则").arg(platform)};
    const PlatformRule& rule = found->second;
    const QString type = content.value(QStringLiteral("type")).toString();

    int title_max = 0;
    int body_max = 0;
    if (type == QLatin1String("image_note") && rule.image_note) {
        title_max = rule.image_note->title_max;
        body_max = rule.image_note->body_max;
    } else if (type == QLatin1String("video") && rule.video) {
        title_max = rule.video->title_max;
        body_max = rule.video->body_max;
    } else {
        return {QStringLiteral("%1暂不支持%2发布（引擎限制）").arg(rule.label, type_label(type))};
    }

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
        if (videos.size() != 1)
            problems << QStringLiteral("需要且仅需要 1 个视频文件，当前 %1 个").arg(videos.size());
        else
            problems << _check_video_duration(videos.first(), rule.video->duration_max_sec, rule.label);
    }
    // Limits the engine itself enforces by failing the upload are refused here, before queuing.
    problems << platform_catalog::advise(platform, title, tags).refusals;
    // Texts the engine could not receive at all, on the command line the scheduler will build.
    covers::Covers cover;
    if (type == QLatin1String("video"))
        if (const qint64 id = content.value(QStringLiteral("id")).toLongLong(); id > 0)
            cover = covers::load(id);
    problems << publish_adapter::publish_text_refusals(platform, type, media, title, body,
                                                       platform_catalog::split_tags(tags), cover.portrait,
                                                       cover.landscape);
    problems << engine_gaps(content, platform).refusals;
    return problems;
}

EngineGaps engine_gaps(const Row& content, const QString& platform) {
    namespace ec = engine_capabilities;
    EngineGaps gaps;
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
    if (offered.state != ec::HelpState::listed)
        return gaps;
    // An engine without an option the command line carries would refuse the run (exit 2).
    QStringList needed =
        note ? QStringList{QStringLiteral("--title"), QStringLiteral("--images"), QStringLiteral("--note")}
             : QStringList{QStringLiteral("--title"), QStringLiteral("--file"), QStringLiteral("--desc")};
    if (!platform_catalog::split_tags(content.value(QStringLiteral("tags")).toString()).isEmpty())
        needed << QStringLiteral("--tags");
    QStringList missing;
    for (const QString& flag : std::as_const(needed))
        if (!offered.flags.contains(flag))
            missing << flag;
    if (!missing.isEmpty())
        gaps.refusals << QStringLiteral("发布引擎的%1%2发布不接受 %3，无法发布（请更新发布引擎）")
                             .arg(label, kind, missing.join(QStringLiteral("、")));
    if (note || content.value(QStringLiteral("id")).isNull())
        return gaps;
    const covers::Covers cover = covers::load(content.value(QStringLiteral("id")).toLongLong());
    if (!cover.portrait.isEmpty() && !offered.flags.contains(QStringLiteral("--thumbnail")) &&
        !offered.flags.contains(QStringLiteral("--thumbnail-portrait")))
        gaps.covers << QStringLiteral("封面");
    const auto* info = platform_catalog::find(platform);
    if (!cover.landscape.isEmpty() && info && info->takes_thumbnail_landscape &&
        !offered.flags.contains(QStringLiteral("--thumbnail-landscape")))
        gaps.covers << QStringLiteral("横版封面");
    return gaps;
}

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
    t_memo.durations.insert(path, duration);
    return duration;
}

} // namespace

DurationMemo::DurationMemo() : _outer(t_memo.active) {
    t_memo.active = this;
}

DurationMemo::~DurationMemo() {
    t_memo.active = _outer;
    if (!_outer)
        t_memo.durations.clear();
}

QStringList _check_video_duration(const QString& path, int max_sec, const QString& label) {
    const std::optional<double> duration = probed_duration(path);
    if (!duration) {
        qCDebug(lcRules).noquote() << QStringLiteral("视频时长无法解析，跳过时长检查：%1").arg(path);
        return {};
    }
    if (*duration < 1.0)
        return {QStringLiteral("视频时长异常（不足 1 秒），疑似损坏文件：%1").arg(file_name_of(path))};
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

ByteSource source_of(const FileSamples& samples) {
    return {samples.size, [&samples](qint64 pos, qint64 len) { return samples.read(pos, len); }};
}

} // namespace

std::vector<Box> _iter_boxes(const ByteSource& source, qint64 start, qint64 end) {
    std::vector<Box> boxes;
    walk_boxes(source, start, end, [&](Box box) {
        boxes.push_back(std::move(box));
        return true;
    });
    return boxes;
}

std::vector<Box> _iter_boxes(const FileSamples& samples, qint64 start, qint64 end) {
    return _iter_boxes(source_of(samples), start, end);
}

std::optional<double> _mp4_duration(const ByteSource& source) {
    // Top level: every moov (the first with an mvhd decides) and every movie fragment.
    std::vector<Box> moovs, moofs;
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
        const quint64 duration = versioned(*body, 16, 24, 4, 8);
        if (timescale == 0)
            return std::nullopt;
        if (!mvex)
            return duration > 0 ? std::optional<double>(double(duration) / double(timescale)) : std::nullopt;

        // Fragmented: mvhd covers at most the first fragment.
        if (const auto mehd = child(source, *mvex, "mehd")) {
            const std::optional<QByteArray> m = body_of(source, *mehd, 12);
            const quint64 total = m ? versioned(*m, 4, 4, 4, 8) : 0;
            if (total > 0)
                return double(total) / double(timescale);
        }
        if (!whole || traks.empty())
            return std::nullopt;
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
            return !(t && read_be(*t, 4, 8) == track.id);
        });
        if (track.id == 0 || track.timescale == 0)
            return std::nullopt;
        // Without an empty moov (ffmpeg's frag_keyframe alone) the first fragment's samples sit
        // in the track's own sample table, and only the rest in movie fragments.
        const std::optional<quint64> in_moov = sample_table_duration(source, traks.front());
        const std::optional<quint64> in_fragments = fragments_duration(source, moofs, track);
        if (!in_moov || !in_fragments || *in_moov + *in_fragments == 0)
            return std::nullopt;
        return double(*in_moov + *in_fragments) / double(track.timescale);
    }
    return std::nullopt;
}

std::optional<double> _mp4_duration_from_bytes(const FileSamples& samples) {
    return _mp4_duration(source_of(samples));
}

std::optional<double> _read_video_duration_sec(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    QFile file(path);
    if (info.isDir()) {
        qCDebug(lcRules).noquote() << QStringLiteral("视频文件读取失败，跳过时长检查：%1（%2）")
                                          .arg(path, QStringLiteral("是文件夹"));
        return std::nullopt;
    }
    const qint64 size = info.size();
    if (size < 32)
        return std::nullopt;
    auto fail = [&](const QString& error) -> std::optional<double> {
        qCDebug(lcRules).noquote()
            << QStringLiteral("视频文件读取失败，跳过时长检查：%1（%2）").arg(path, error);
        return std::nullopt;
    };
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    // A few small reads at box headers: the probe costs the same for a 10 MB and a 10 GB file.
    qint64 spent = 0;
    bool io_error = false;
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
                                if (got != len)
                                    return std::nullopt;
                                spent += got;
                                g_bytes_read += got;
                                return buffer;
                            }};
    const std::optional<double> duration = _mp4_duration(source);
    if (io_error)
        return fail(file.errorString());
    return duration;
}

qint64 bytes_read_total() {
    return g_bytes_read.load();
}

} // namespace tarn::platform_rules
