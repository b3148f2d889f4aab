/*
 * Keeps a content's portrait and landscape cover as file copies in a folder of their own, with the
 * paths in one row of content_covers. Setting covers checks both sources, fills a staging folder,
 * renames it into place and writes the row last; a failed step undoes the folder steps before it
 * throws. Copying covers to another content runs the same steps, with the first content's copies
 * as sources.
 */
#include "contents/covers.h"

#include "contents/content_manager.h"
#include "core/app_paths.h"
#include "core/errors.h"
#include "db/database.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>

Q_LOGGING_CATEGORY(lcCovers, "tarn.contents.covers")

namespace tarn::covers {

namespace cm = content_manager;

namespace {

Database& db() {
    return Database::instance();
}

QString media_root() {
    return QDir(app_paths::data_dir_path()).filePath(QStringLiteral("media"));
}

// Both paths empty means no covers, which is kept as no row at all rather than a row of empty
// strings.
void write_row(qint64 content_id, const Covers& copies) {
    if (copies.portrait.isEmpty() && copies.landscape.isEmpty())
        db().execute(QStringLiteral("DELETE FROM content_covers WHERE content_id = ?"), {content_id});
    else
        db().execute(QStringLiteral("INSERT OR REPLACE INTO content_covers (content_id, portrait, landscape) "
                                    "VALUES (?, ?, ?)"),
                     {content_id, copies.portrait, copies.landscape});
}

} // namespace

QString cover_dir(qint64 content_id) {
    return QDir(media_root()).filePath(QStringLiteral("cover_%1").arg(content_id));
}

Covers load(qint64 content_id) {
    const Row row = db().query_one(
        QStringLiteral("SELECT portrait, landscape FROM content_covers WHERE content_id = ?"), {content_id});
    return {row.value(QStringLiteral("portrait")).toString(),
            row.value(QStringLiteral("landscape")).toString()};
}

QString check_file(const QString& path) {
    if (path.isEmpty())
        return {};
    if (!QFileInfo(path).isFile())
        return QStringLiteral("封面文件不存在：%1").arg(QDir::toNativeSeparators(path));
    if (!COVER_EXTS.contains(cm::file_extension(path)))
        return QStringLiteral("封面只能是 jpg / png / webp 图片：%1").arg(QFileInfo(path).fileName());
    return {};
}

void set_covers(qint64 content_id, const Covers& sources) {
    const Covers stored = load(content_id);
    if (stored == sources)
        return;
    // Both sources are checked before any folder is made. An empty path passes, because it stands
    // for removal.
    for (const QString& path : {sources.portrait, sources.landscape})
        if (const QString error = check_file(path); !error.isEmpty())
            throw ContentError(error);

    // New copies go to a fresh folder; the old folder is swapped out only once they are complete.
    const QString final_dir = cover_dir(content_id);
    const QString token = QString::number(QRandomGenerator::global()->generate64(), 36);
    // Staging and aside folders are siblings of the final one, so each swap is a rename within one
    // parent folder.
    const QString staging = final_dir + QStringLiteral(".new-") + token;
    const QString aside = final_dir + QStringLiteral(".old-") + token;
    if (!QDir().mkpath(staging))
        throw ContentError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(staging)));
    // Copies a source into staging but returns its path under final_dir, where the file will be
    // after the rename. For content 7, photo.PNG becomes cover_7/cover.png. A source may be the
    // stored copy itself, so this must run before the old folder moves.
    auto place = [&](const QString& source, const QString& stem) -> QString {
        if (source.isEmpty())
            return {};
        const QString name = stem + cm::file_extension(source);
        QString error;
        if (!cm::copy_file_keep_times(source, QDir(staging).filePath(name), &error)) {
            QDir(staging).removeRecursively();
            throw ContentError(QStringLiteral("封面入库失败：%1").arg(error));
        }
        return QDir::toNativeSeparators(QDir(final_dir).filePath(name));
    };
    const Covers copies{place(sources.portrait, QStringLiteral("cover")),
                        place(sources.landscape, QStringLiteral("cover_landscape"))};

    const bool had = QFileInfo::exists(final_dir);
    if (had && !QDir().rename(final_dir, aside)) {
        QDir(staging).removeRecursively();
        throw ContentError(QStringLiteral("无法移动文件夹：%1").arg(QDir::toNativeSeparators(final_dir)));
    }
    // The old folder had to move first, as the rename needs a free name. If this one fails, the
    // old folder gets its name back.
    if (!QDir().rename(staging, final_dir)) {
        if (had)
            QDir().rename(aside, final_dir);
        QDir(staging).removeRecursively();
        throw ContentError(QStringLiteral("无法移动文件夹：%1").arg(QDir::toNativeSeparators(staging)));
    }
    // The row names files under final_dir, so it is written only once they are there. On a DbError
    // the new folder is deleted and the old one returns.
    try {
        write_row(content_id, copies);
    } catch (const DbError& e) {
        QDir(final_dir).removeRecursively();
        if (had)
            QDir().rename(aside, final_dir);
        throw ContentError(QStringLiteral("封面保存失败：%1").arg(e.message()));
    }
    if (had)
        QDir(aside).removeRecursively();
    // With both covers removed, the swap put an empty folder in place; it goes too.
    if (copies.portrait.isEmpty() && copies.landscape.isEmpty())
        QDir(final_dir).removeRecursively();
    qCInfo(lcCovers).noquote() << QStringLiteral("内容 %1 的封面已更新").arg(content_id);
}

// A source content without covers leaves the target's covers as they are instead of clearing them.
void copy(qint64 from_content_id, qint64 to_content_id) {
    const Covers source = load(from_content_id);
    if (!source.portrait.isEmpty() || !source.landscape.isEmpty())
        set_covers(to_content_id, source);
}

void remove(qint64 content_id) {
    QDir(cover_dir(content_id)).removeRecursively();
}

} // namespace tarn::covers
