#include "contents/folder_import.h"

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "core/errors.h"
#include "core/row.h"
#include "core/platform_catalog.h"
#include "publish/platform_rules.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcImport, "tarn.contents.folder_import")

namespace tarn::folder_import {

namespace cm = content_manager;

namespace {

const QStringList TITLE_FILES = {QStringLiteral("标题.txt"), QStringLiteral("title.txt")};
const QStringList BODY_FILES = {QStringLiteral("正文.txt"), QStringLiteral("body.txt")};
const QStringList TAGS_FILES = {QStringLiteral("话题.txt"), QStringLiteral("tags.txt")};
const QStringList COVER_STEMS = {QStringLiteral("封面"), QStringLiteral("cover")};
// Only these carry the box structure the duration probe reads; other kinds are never judged.
const QStringList PROBED_EXTS = {QStringLiteral(".mp4"), QStringLiteral(".mov"), QStringLiteral(".m4v")};

bool is_video(const QString& path) {
    return cm::VIDEO_EXTS.contains(cm::file_extension(path));
}

// Text of the first of `names` present in `dir` (case-insensitive), UTF-8 with a BOM dropped.
QString read_text(const QDir& dir, const QStringList& files, const QStringList& names) {
    for (const QString& wanted : names)
        for (const QString& file : files)
            if (file.compare(wanted, Qt::CaseInsensitive) == 0) {
                QFile f(dir.filePath(file));
                if (!f.open(QIODevice::ReadOnly))
                    return {};
                QString text = QString::fromUtf8(f.read(1 << 20));
                if (text.startsWith(QChar(0xFEFF)))
                    text.remove(0, 1);
                return text;
            }
    return {};
}

QStringList sorted(QStringList names) {
    QCollator collator;
    collator.setNumericMode(true);
    std::sort(names.begin(), names.end(), collator);
    return names;
}

void check_rules(Planned& p, const QStringList& platforms) {
    if (!p.ok())
        return;
    const Row row{{QStringLiteral("type"), p.type},
                  {QStringLiteral("title"), p.title},
                  {QStringLiteral("body"), p.body},
                  {QStringLiteral("tags"), p.tags},
                  {QStringLiteral("media_paths"), p.media}};
    for (const QString& platform : platforms) {
        if (p.type == cm::TYPE_IMAGE_NOTE && !platform_catalog::supports_image_notes(platform))
            continue; // not offered there anyway
        for (const QString& problem : platform_rules::check_content_for_platform(row, platform))
            p.warnings << QStringLiteral("%1：%2").arg(platform_catalog::label(platform), problem);
    }
}

// What makes media unusable whatever the platform: the kind of each file, and a video whose
// duration cannot be read. Asked at the preview of the sources and again of the copies.
QStringList copy_problems(const QString& type, const QStringList& media) {
    QStringList problems;
    try {
        cm::validate_media(type, media);
    } catch (const ContentError& e) {
        problems << e.message();
        return problems;
    }
    if (type == cm::TYPE_VIDEO && PROBED_EXTS.contains(cm::file_extension(media.first())) &&
        !platform_rules::_read_video_duration_sec(media.first()))
        problems << QStringLiteral("视频无法读取（文件损坏或不完整）：%1")
                        .arg(QFileInfo(media.first()).fileName());
    return problems;
}

} // namespace

QStringList list_sources(const QString& root) {
    const QDir dir(root);
    QStringList out;
    for (const QString& name : sorted(dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)))
        out << dir.filePath(name);
    for (const QString& name : sorted(dir.entryList(QDir::Files)))
        if (is_video(name))
            out << dir.filePath(name);
    return out;
}

Planned plan_source(const QString& source, const QStringList& platforms) {
    Planned p;
    p.source = source;
    const QFileInfo info(source);
    if (info.isFile()) {
        p.type = cm::TYPE_VIDEO;
        p.title = info.completeBaseName();
        p.media = {info.absoluteFilePath()};
    } else {
        const QDir dir(source);
        const QStringList files = sorted(dir.entryList(QDir::Files));
        QStringList images, videos;
        for (const QString& name : files) {
            const QString ext = cm::file_extension(name);
            const QString stem = QFileInfo(name).completeBaseName();
            if (COVER_STEMS.contains(stem, Qt::CaseInsensitive) && covers::COVER_EXTS.contains(ext)) {
                if (p.cover.isEmpty())
                    p.cover = dir.filePath(name);
            } else if (cm::IMAGE_EXTS.contains(ext)) {
                images << dir.filePath(name);
            } else if (cm::VIDEO_EXTS.contains(ext)) {
                videos << dir.filePath(name);
            }
        }
        p.title = read_text(dir, files, TITLE_FILES).trimmed();
        if (p.title.isEmpty())
            p.title = dir.dirName();
        p.body = read_text(dir, files, BODY_FILES).trimmed();
        p.tags = platform_catalog::split_tags(read_text(dir, files, TAGS_FILES)).join(QLatin1Char(' '));
        if (videos.size() > 1) {
            p.problems << QStringLiteral("一个文件夹只能有一个视频，当前 %1 个").arg(videos.size());
        } else if (videos.size() == 1) {
            p.type = cm::TYPE_VIDEO;
            p.media = videos;
        } else if (!images.isEmpty()) {
            p.type = cm::TYPE_IMAGE_NOTE;
            p.media = images;
            if (images.size() > cm::MAX_IMAGES)
                p.problems
                    << QStringLiteral("图片过多：%1 张，最多 %2 张").arg(images.size()).arg(cm::MAX_IMAGES);
        } else {
            p.problems << QStringLiteral("没有找到图片或视频");
        }
        if (p.type == cm::TYPE_IMAGE_NOTE && !p.cover.isEmpty())
            p.warnings << QStringLiteral("图文内容不使用封面，已忽略 %1").arg(QFileInfo(p.cover).fileName());
        if (p.type != cm::TYPE_VIDEO)
            p.cover.clear();
    }
    if (p.ok())
        p.problems << copy_problems(p.type, p.media);
    check_rules(p, platforms);
    return p;
}

qint64 import_planned(const Planned& planned, const QString& status) {
    if (!planned.ok())
        throw ContentError(planned.problems.join(QLatin1Char('\n')));
    cm::NewContentExtras extras;
    extras.covers.portrait = planned.cover;
    extras.status = status;
    // The preview looked at the sources; a file changed since then is judged again on its copy,
    // which is what will be published.
    extras.check_copies = [&planned](const QStringList& copies, const covers::Covers& cover_copies) {
        QStringList problems = copy_problems(planned.type, copies);
        if (const QString error = covers::check_file(cover_copies.portrait); !error.isEmpty())
            problems << error;
        if (!problems.isEmpty())
            throw ContentError(
                QStringLiteral("文件在预览后已改变：%1").arg(problems.join(QStringLiteral("；"))));
    };
    const qint64 id =
        cm::create_content(planned.type, planned.title, planned.body, planned.tags, planned.media, extras);
    qCInfo(lcImport).noquote()
        << QStringLiteral("批量导入：%1 → 内容 %2").arg(QDir::toNativeSeparators(planned.source)).arg(id);
    return id;
}

} // namespace tarn::folder_import
