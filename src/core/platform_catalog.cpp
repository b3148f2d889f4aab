#include "core/platform_catalog.h"

#include <QRegularExpression>

namespace tarn::platform_catalog {

const std::vector<Platform>& PLATFORMS() {
    // Hard limits (image_note / video): the app's long-standing publish rules, refused before a
    // task is written. Advice: what each platform's creator page does beyond them.
    static const std::vector<Platform> table = {
        // 抖音: creator page title box stops at 30 characters and keeps the first 5 topics. The
        // engine refuses an image note over 20 title or 1,000 body characters or 35 images
        // (exit 1 after the run has started), so those are the hard image-note limits.
        // Engine: upload-video takes --thumbnail and --thumbnail-landscape.
        {QStringLiteral("douyin"),
         QStringLiteral("抖音"),
         ImageNoteLimits{20, 1000, 1, 35},
         VideoLimits{1000, 5000, 3600},
         Advice{30, 5, TopicsOver::dropped_by_platform},
         true,
         true,
         14,
         {}},
        // 小红书: title box 20 characters with an ASCII character counted as half; at most
        // 10 topics, and the engine exits 1 on an upload with more, so that one is a refusal.
        // Engine: upload-video takes --thumbnail only; every post is declared 「来源转载」.
        {QStringLiteral("xiaohongshu"),
         QStringLiteral("小红书"),
         ImageNoteLimits{20, 1000, 1, 18},
         VideoLimits{20, 1000, 900},
         Advice{20, 10, TopicsOver::refused_by_engine},
         true,
         false,
         14,
         {QStringLiteral("小红书：发布引擎会把每篇内容声明为「来源转载」（来源名称留空），无法关闭")},
         Counting::ascii_half},
        // 快手: the engine types only the first 3 topics. Engine: upload-video takes --thumbnail only.
        {QStringLiteral("kuaishou"),
         QStringLiteral("快手"),
         ImageNoteLimits{50, 5000, 1, 20},
         VideoLimits{50, 5000, 3600},
         Advice{0, 3, TopicsOver::dropped_by_engine},
         true,
         false,
         14,
         {QStringLiteral("快手：发布引擎只填写前 3 个话题，其余话题不会发布")}},
        // 视频号: the engine has no image-note upload for it and labels every video 「含AI生成内容」.
        // Its --draft only saves a draft yet reports "upload submitted" like a publish, so the app
        // never sends it. Engine: upload-video takes --thumbnail and --thumbnail-landscape.
        {QStringLiteral("tencent"),
         QStringLiteral("视频号"),
         std::nullopt,
         VideoLimits{100, 1000, 3600},
         Advice{},
         true,
         true,
         14,
         {QStringLiteral("视频号：发布引擎会给每条视频加上标注「含AI生成内容」，无法关闭")}},
    };
    return table;
}

const Platform* find(const QString& key) {
    for (const Platform& p : PLATFORMS())
        if (p.key == key)
            return &p;
    return nullptr;
}

QStringList keys() {
    QStringList out;
    for (const Platform& p : PLATFORMS())
        out << p.key;
    return out;
}

QString label(const QString& key) {
    const Platform* p = find(key);
    return p ? p->label : key;
}

bool supports_image_notes(const QString& key) {
    const Platform* p = find(key);
    return p && p->image_note.has_value();
}

QString note_unsupported_text(const QString& key) {
    return QStringLiteral("%1暂不支持图文发布（引擎限制）").arg(label(key));
}

QStringList engine_notes(const QStringList& platform_keys) {
    QStringList out;
    for (const Platform& p : PLATFORMS())
        if (platform_keys.contains(p.key))
            out << p.engine_notes;
    return out;
}

qsizetype text_length(const QString& text) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++n)
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    return n;
}

qsizetype length_halves(const Platform& platform, const QString& text) {
    if (platform.counting == Counting::code_points)
        return 2 * text_length(text);
    qsizetype halves = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        halves += c.unicode() < 0x80 ? 1 : 2;
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    return halves;
}

QString length_text(const Platform& platform, const QString& text) {
    const qsizetype halves = length_halves(platform, text);
    return halves % 2 ? QStringLiteral("%1.5").arg(halves / 2) : QString::number(halves / 2);
}

bool exceeds(const Platform& platform, const QString& text, int limit) {
    return length_halves(platform, text) > 2 * qsizetype(limit);
}

QString title_count_text(const Platform& platform, const QString& title) {
    const int limit = platform.advice.title_max > 0 ? platform.advice.title_max : platform.video.title_max;
    return QStringLiteral("%1/%2").arg(length_text(platform, title)).arg(limit);
}

QStringList split_tags(const QString& tags) {
    static const QRegularExpression separators(QStringLiteral("[\\s,，、]+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QStringList out;
    for (const QString& piece : tags.split(separators, Qt::SkipEmptyParts))
        out << piece;
    return out;
}

AdviceResult advise(const QString& platform_key, const QString& title, const QString& tags) {
    AdviceResult result;
    const Platform* platform = find(platform_key);
    if (!platform)
        return result;
    const Advice& advice = platform->advice;
    if (advice.title_max > 0 && exceeds(*platform, title, advice.title_max))
        result.warnings << QStringLiteral("%1标题按平台计数 %2 字，超过平台上限 %3 字，可能被截断")
                               .arg(platform->label, length_text(*platform, title))
                               .arg(advice.title_max);
    if (advice.topics_max > 0) {
        const qsizetype topics = split_tags(tags).size();
        if (topics > advice.topics_max) {
            switch (advice.topics_over) {
            case TopicsOver::refused_by_engine:
                result.refusals << QStringLiteral("%1最多 %2 个话题，当前 %3 个（发布引擎会拒绝）")
                                       .arg(platform->label)
                                       .arg(advice.topics_max)
                                       .arg(topics);
                break;
            case TopicsOver::dropped_by_engine:
                result.warnings << QStringLiteral("%1：发布引擎只填写前 %2 个话题，其余 %3 个将被忽略")
                                       .arg(platform->label)
                                       .arg(advice.topics_max)
                                       .arg(topics - advice.topics_max);
                break;
            case TopicsOver::dropped_by_platform:
                result.warnings << QStringLiteral("%1最多 %2 个话题，当前 %3 个，多出的可能被忽略")
                                       .arg(platform->label)
                                       .arg(advice.topics_max)
                                       .arg(topics);
                break;
            }
        }
    }
    return result;
}

} // namespace tarn::platform_catalog
