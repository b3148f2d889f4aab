#include "publish/platform_rules.h"

#include "contents/content_manager.h"

#include <QFile>
#include <QFileInfo>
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

qsizetype code_points(const QString& text) {
    return text.toUcs4().size();
}

// Big-endian number of the bytes of `data` in [from, to) that are present; none present reads 0.
quint64 read_be(const QByteArray& data, qsizetype from, qsizetype to) {
    quint64 value = 0;
    for (qsizetype i = from; i < to && i < data.size(); ++i)
        value = (value << 8) | quint8(data.at(i));
    return value;
}

// Calls `fn(box)` for each box in [start, end) until it returns false or the walk ends.
template <class F> void walk_boxes(const FileSamples& samples, qint64 start, qint64 end, F&& fn) {
    qint64 pos = start;
    while (pos + 8 <= end) {
        const std::optional<QByteArray> header = samples.read(pos, 8);
        if (!header)
            return;
        const qint64 size = qint64(read_be(*header, 0, 4));
        if (size < 8 || pos + size > end)
            return;
        if (!fn(Box{pos, header->mid(4, 4), size}))
            return;
        pos += size;
    }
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
    static const std::map<QString, PlatformRule> rules = {
        {QStringLiteral("douyin"),
         {QStringLiteral("抖音"), ImageNoteRule{1000, 5000, 1, 35}, VideoRule{1000, 5000, 3600}}},
        {QStringLiteral("xiaohongshu"),
         {QStringLiteral("小红书"), ImageNoteRule{20, 1000, 1, 18}, VideoRule{20, 1000, 900}}},
        {QStringLiteral("kuaishou"),
         {QStringLiteral("快手"), ImageNoteRule{50, 5000, 1, 20}, VideoRule{50, 5000, 3600}}},
        {QStringLiteral("tencent"), {QStringLiteral("视频号"), std::nullopt, VideoRule{100, 1000, 3600}}},
    };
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

QStringList check_content_for_platform(const Row& content, const QString& platform) {
    const auto& rules = PLATFORM_RULES();
    const auto found = rules.find(platform);
    if (found == rules.end())
        return {};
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
    const qsizetype title_len = code_points(content.value(QStringLiteral("title")).toString());
    if (title_len > title_max)
        problems
            << QStringLiteral("标题超长：%1 字，%2上限 %3 字").arg(title_len).arg(rule.label).arg(title_max);
    const qsizetype body_len = code_points(content.value(QStringLiteral("body")).toString());
    if (body_len > body_max)
        problems
            << QStringLiteral("正文超长：%1 字，%2上限 %3 字").arg(body_len).arg(rule.label).arg(body_max);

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
    return problems;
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

QStringList _check_video_duration(const QString& path, int max_sec, const QString& label) {
    const std::optional<double> duration = _read_video_duration_sec(path);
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

std::vector<Box> _iter_boxes(const FileSamples& samples, qint64 start, qint64 end) {
    std::vector<Box> boxes;
    walk_boxes(samples, start, end, [&](Box box) {
        boxes.push_back(std::move(box));
        return true;
    });
    return boxes;
}

std::optional<double> _mp4_duration_from_bytes(const FileSamples& samples) {
    std::optional<double> result;
    bool decided = false;
    walk_boxes(samples, 0, samples.size, [&](const Box& top) {
        if (top.type != "moov")
            return true;
        walk_boxes(samples, top.position + 8, top.position + top.size, [&](const Box& child) {
            if (child.type != "mvhd")
                return true;
            decided = true;
            const std::optional<QByteArray> body = samples.read(child.position + 8, child.size - 8);
            if (!body || body->size() < 20)
                return false;
            const bool v1 = quint8(body->at(0)) == 1;
            const quint64 timescale = v1 ? read_be(*body, 20, 24) : read_be(*body, 12, 16);
            const quint64 duration = v1 ? read_be(*body, 24, 32) : read_be(*body, 16, 20);
            if (timescale > 0 && duration > 0)
                result = double(duration) / double(timescale);
            return false;
        });
        return !decided;
    });
    return result;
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
    FileSamples samples;
    samples.size = info.size();
    if (samples.size < 32)
        return std::nullopt;
    auto fail = [&](const QString& error) -> std::optional<double> {
        qCDebug(lcRules).noquote()
            << QStringLiteral("视频文件读取失败，跳过时长检查：%1（%2）").arg(path, error);
        return std::nullopt;
    };
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    // Fresh 4 MiB buffers cost thousands of page faults per probe; the buffers are kept per thread.
    thread_local QByteArray head_buffer;
    thread_local QByteArray tail_buffer;
    auto read_into = [&](QByteArray& buffer, qint64 offset, qint64 length) {
        buffer.resize(length);
        if (!file.seek(offset))
            return false;
        const qint64 got = file.read(buffer.data(), length);
        if (got < 0)
            return false;
        buffer.resize(got);
        g_bytes_read += got;
        return true;
    };
    if (!read_into(head_buffer, 0, std::min(samples.size, SAMPLE_SIZE)))
        return fail(file.errorString());
    samples.head = head_buffer;
    if (samples.size > SAMPLE_SIZE) {
        if (!read_into(tail_buffer, samples.size - SAMPLE_SIZE, SAMPLE_SIZE))
            return fail(file.errorString());
        samples.tail = tail_buffer;
    }
    return _mp4_duration_from_bytes(samples);
}

qint64 bytes_read_total() {
    return g_bytes_read.load();
}

} // namespace tarn::platform_rules
