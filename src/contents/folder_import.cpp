#include "contents/folder_import.h"

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "core/errors.h"
#include "core/natural_order.h"
#include "core/platform_catalog.h"
#include "core/row.h"
#include "publish/platform_rules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <QStringDecoder>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <iconv.h>
#endif

Q_LOGGING_CATEGORY(lcImport, "tarn.contents.folder_import")

namespace tarn::folder_import {

namespace cm = content_manager;

namespace {

// The order in these lists is the precedence: when a folder has both files, the first name wins.
const QStringList TITLE_FILES = {QStringLiteral("标题.txt"), QStringLiteral("title.txt")};
const QStringList BODY_FILES = {QStringLiteral("正文.txt"), QStringLiteral("body.txt")};
const QStringList TAGS_FILES = {QStringLiteral("话题.txt"), QStringLiteral("tags.txt")};
const QStringList COVER_STEMS = {QStringLiteral("封面"), QStringLiteral("cover")};
// Only these carry the box structure the duration probe reads; other kinds are never judged.
const QStringList PROBED_EXTS = {QStringLiteral(".mp4"), QStringLiteral(".mov"), QStringLiteral(".m4v")};

bool is_video(const QString& path) {
    return cm::VIDEO_EXTS.contains(cm::file_extension(path));
}

std::optional<QString> decode_gb18030(const QByteArray& bytes) {
    // GB18030 is a superset of GBK and GB2312, which is what Chinese Windows Notepad long wrote.
    // Qt decodes it only where it was built with ICU (not our Windows build), so each system's own
    // converter does it: iconv in glibc, MultiByteToWideChar on Windows.
#ifdef Q_OS_WIN
    // 936 is GBK, what Notepad saves as "ANSI" on Chinese Windows; 54936 (GB18030) also takes the
    // rare four-byte sequences, but Wine lacks it, so it only comes second.
    for (const UINT code_page : {UINT(936), UINT(54936)}) {
        const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.constData(),
                                          int(bytes.size()), nullptr, 0);
        if (n <= 0)
            continue;
        std::wstring out(size_t(n), L'\0');
        MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.constData(), int(bytes.size()), out.data(),
                            n);
        return QString::fromWCharArray(out.data(), n);
    }
    return std::nullopt;
#else
    const iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == iconv_t(-1))
        return std::nullopt;
    QByteArray out(bytes.size() * 2 + 4, Qt::Uninitialized);
    char* in_p = const_cast<char*>(bytes.constData());
    size_t in_left = size_t(bytes.size());
    char* out_p = out.data();
    size_t out_left = size_t(out.size());
    const size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    iconv_close(cd);
    if (r == size_t(-1) || in_left != 0)
        return std::nullopt;
    out.truncate(out.size() - qsizetype(out_left));
    return QString::fromUtf8(out);
#endif
}

// Text of the first of `names` present in `dir` (case-insensitive): UTF-8 or UTF-16 with a BOM,
// UTF-8 without, or else GBK / GB18030. A file that is none of these is a problem, not a title
// of mojibake.
QString read_text(const QDir& dir, const QStringList& files, const QStringList& names,
                  QStringList& problems) {
    for (const QString& wanted : names)
        for (const QString& file : files)
            if (file.compare(wanted, Qt::CaseInsensitive) == 0) {
                QFile f(dir.filePath(file));
                if (!f.open(QIODevice::ReadOnly)) {
                    problems << QStringLiteral("无法读取 %1：%2").arg(file, f.errorString());
                    return {};
                }
                const QByteArray bytes = f.read(1 << 20);
                if (const auto bom = QStringConverter::encodingForData(bytes)) {
                    QStringDecoder decoder(*bom, QStringDecoder::Flag::Stateless);
                    QString text = decoder(bytes);
                    if (text.startsWith(QChar(0xFEFF)))
                        text.remove(0, 1);
                    return text;
                }
                QStringDecoder utf8(QStringDecoder::Utf8);
                const QString text = utf8(bytes);
                if (!utf8.hasError())
                    return text;
                if (const auto gbk = decode_gb18030(bytes))
                    return *gbk;
                problems << QStringLiteral(
                                "%1 的文字编码无法识别（既不是 UTF-8 也不是 GBK），请另存为 UTF-8 后再导入")
                                .arg(file);
                return {};
            }
    return {};
}

QStringList sorted(QStringList names) {
    std::sort(names.begin(), names.end(), natural_order::less);
    return names;
}

// What the first bytes of a file say it is, as an extension of that kind; empty when unknown.
QString kind_by_header(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray h = f.read(16);
    if (h.startsWith("\xFF\xD8\xFF"))
        return QStringLiteral(".jpg");
    if (h.startsWith("\x89PNG\r\n\x1A\n"))
        return QStringLiteral(".png");
    if (h.startsWith("GIF87a") || h.startsWith("GIF89a"))
        return QStringLiteral(".gif");
    if (h.startsWith("BM"))
        return QStringLiteral(".bmp");
    if (h.startsWith("RIFF") && h.mid(8, 4) == "WEBP")
        return QStringLiteral(".webp");
    if (h.startsWith("RIFF") && h.mid(8, 4) == "AVI ")
        return QStringLiteral(".avi");
    if (h.startsWith("FLV"))
        return QStringLiteral(".flv");
    if (h.startsWith("\x1A\x45\xDF\xA3"))
        return QStringLiteral(".mkv");
    if (h.startsWith("\x30\x26\xB2\x75\x8E\x66\xCF\x11"))
        return QStringLiteral(".wmv");
    static const QList<QByteArray> iso_boxes = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
    if (h.size() >= 8 && iso_boxes.contains(h.mid(4, 4)))
        return QStringLiteral(".mp4");
    return {};
}

// The same container family goes under several names.
QString family(const QString& ext) {
    if (ext == QLatin1String(".jpeg"))
        return QStringLiteral(".jpg");
    if (ext == QLatin1String(".mov") || ext == QLatin1String(".m4v"))
        return QStringLiteral(".mp4");
    if (ext == QLatin1String(".webm"))
        return QStringLiteral(".mkv");
    return ext;
}

QString kind_label(const QString& ext) {
    if (cm::VIDEO_EXTS.contains(ext))
        return QStringLiteral("%1 视频").arg(ext.mid(1).toUpper());
    return QStringLiteral("%1 图片").arg(ext.mid(1).toUpper());
}

// A file whose bytes are not what its name says: a platform refuses it after the upload, or the
// preview shows nothing. Empty when it is.
QString header_problem(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const QString said = cm::file_extension(path);
    if (QFileInfo(path).size() == 0)
        return QStringLiteral("文件是空的：%1").arg(name);
    const QString found = kind_by_header(path);
    if (found.isEmpty())
        return cm::VIDEO_EXTS.contains(said)
                   ? QStringLiteral("文件内容不是视频（扩展名是 %1）：%2").arg(said, name)
                   : QStringLiteral("文件内容不是图片（扩展名是 %1）：%2").arg(said, name);
    if (family(found) != family(said))
        return QStringLiteral("文件内容是 %1，与扩展名 %2 不符：%3").arg(kind_label(found), said, name);
    return {};
}

// Builds a row like that of a stored content, but without an id, so the publish rules can judge a
// plan before anything is saved. Plans with problems are skipped, since they will not be created.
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

QString decoder_problem(const QString& path, const ImageFormats& formats) {
    if (!formats)
        return {};
    QString ext = cm::file_extension(path).mid(1);
    if (ext == QLatin1String("jpeg"))
        ext = QStringLiteral("jpg");
    if (formats->contains(ext))
        return {};
    return QStringLiteral(
               "本机的岚帆缺少 %1 图片的解码组件，无法读取这张图片；请转换为 JPG 或 PNG 后再导入：%2")
        .arg(ext.toUpper(), QFileInfo(path).fileName());
}

// The cover must be decodable and be what its name says, like the media.
QString cover_problem(const QString& path, const ImageFormats& formats) {
    if (path.isEmpty())
        return {};
    if (const QString error = covers::check_file(path); !error.isEmpty())
        return error;
    if (const QString missing = decoder_problem(path, formats); !missing.isEmpty())
        return QStringLiteral("封面：%1").arg(missing);
    if (const QString lie = header_problem(path); !lie.isEmpty())
        return QStringLiteral("封面：%1").arg(lie);
    return {};
}

// What makes media unusable whatever the platform: the kind of each file (by name, by its first
// bytes and by whether this computer can decode it), and a video whose duration cannot be read. Asked at the
// preview of the sources and again of the copies.
QStringList copy_problems(const QString& type, const QStringList& media, const ImageFormats& formats) {
    QStringList problems;
    try {
        cm::validate_media(type, media);
    } catch (const ContentError& e) {
        problems << e.message();
        return problems;
    }
    for (const QString& path : media) {
        if (type == cm::TYPE_IMAGE_NOTE)
            if (const QString missing = decoder_problem(path, formats); !missing.isEmpty()) {
                problems << missing;
                continue;
            }
        if (const QString lie = header_problem(path); !lie.isEmpty())
            problems << lie;
    }
    if (!problems.isEmpty())
        return problems;
    if (type == cm::TYPE_VIDEO && PROBED_EXTS.contains(cm::file_extension(media.first())) &&
        !platform_rules::_read_video_duration_sec(media.first()))
        problems << QStringLiteral("视频无法读取（文件损坏或不完整）：%1")
                        .arg(QFileInfo(media.first()).fileName());
    return problems;
}

} // namespace

// Folders come first, then loose videos, each group sorted on its own. Other loose files are left
// out.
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

Planned plan_source(const QString& source, const QStringList& platforms, const ImageFormats& formats) {
    Planned p;
    p.source = source;
    p.image_formats = formats;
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
        p.title = read_text(dir, files, TITLE_FILES, p.problems).trimmed();
        if (p.title.isEmpty())
            p.title = dir.dirName();
        p.body = read_text(dir, files, BODY_FILES, p.problems).trimmed();
        p.tags = platform_catalog::split_tags(read_text(dir, files, TAGS_FILES, p.problems))
                     .join(QLatin1Char(' '));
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
        p.problems << copy_problems(p.type, p.media, formats);
    if (const QString cover = cover_problem(p.cover, formats); p.ok() && !cover.isEmpty())
        p.problems << cover;
    check_rules(p, platforms);
    return p;
}

std::unique_ptr<cm::Creation> prepare_import(const Planned& planned, const QString& status) {
    if (!planned.ok())
        throw ContentError(planned.problems.join(QLatin1Char('\n')));
    cm::NewContentExtras extras;
    extras.covers.portrait = planned.cover;
    extras.status = status;
    // The preview looked at the sources; a file changed since then is judged again on its copy,
    // which is what will be published.
    extras.check_copies = [type = planned.type, formats = planned.image_formats](
                              const QStringList& copies, const covers::Covers& cover_copies) {
        QStringList problems = copy_problems(type, copies, formats);
        if (const QString error = cover_problem(cover_copies.portrait, formats); !error.isEmpty())
            problems << error;
        if (!problems.isEmpty())
            throw ContentError(
                QStringLiteral("文件在预览后已改变：%1").arg(problems.join(QStringLiteral("；"))));
    };
    return std::make_unique<cm::Creation>(planned.type, planned.title, planned.body, planned.tags,
                                          planned.media, std::move(extras));
}

void log_imported(const Planned& planned, qint64 id) {
    qCInfo(lcImport).noquote()
        << QStringLiteral("批量导入：%1 → 内容 %2").arg(QDir::toNativeSeparators(planned.source)).arg(id);
}

qint64 import_planned(const Planned& planned, const QString& status) {
    const auto creation = prepare_import(planned, status);
    creation->stage();
    const qint64 id = creation->commit();
    log_imported(planned, id);
    return id;
}

} // namespace tarn::folder_import
