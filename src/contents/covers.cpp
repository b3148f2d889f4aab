/*
 * Keeps the cover images of a content in step with its database row, although files and row cannot
 * change in one atomic act. A change copies the new set into a staging folder beside the final
 * one, writes the row, and then swaps the folders by renames. The row is the deciding record: it
 * names files by their place in the final folder even while they still lie in staging. After an
 * interruption, recover() compares the names in the row with what the leftover folders hold, puts
 * the matching folder in place and removes the others. This relies on file names that carry the
 * token of the change that made them.
 */
#include "contents/covers.h"

#include "contents/content_manager.h"
#include "core/app_paths.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "db/database.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

Q_LOGGING_CATEGORY(lcCovers, "tarn.contents.covers")

namespace tarn::covers {

namespace cm = content_manager;

namespace {

const QString PORTRAIT_STEM = QStringLiteral("cover");
const QString LANDSCAPE_STEM = QStringLiteral("cover_landscape");

Database& db() {
    return Database::instance();
}

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

QString media_root() {
    return QDir(app_paths::data_dir_path()).filePath(QStringLiteral("media"));
}

// Base 36 gives digits and lower-case letters, so a token has no dash or dot that could blur the
// folder and file names built from it.
QString random_token() {
    return QString::number(QRandomGenerator::global()->generate64(), 36);
}

bool rename_dir(const QString& from, const QString& to) {
    return QDir().rename(from, to);
}

// exists() follows links and is false for a dangling one, which would still occupy the name; the
// second test catches it.
bool present(const QString& path) {
    return QFileInfo::exists(path) || fs::is_link(path);
}

// Hidden and system files are listed too, so that an exact comparison in recover() notices any
// extra file.
QSet<QString> file_names(const QString& folder) {
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    return QSet<QString>(names.begin(), names.end());
}

// Bare file names, without the folder, can be compared with the listing of a staging or aside
// folder that the stored paths do not point to.
QSet<QString> named_files(const Covers& stored) {
    QSet<QString> out;
    for (const QString& path : {stored.portrait, stored.landscape})
        if (!path.isEmpty())
            out.insert(QFileInfo(path).fileName());
    return out;
}

// The covers a folder holds, told apart by the names every change gives them.
Covers covers_in(const QString& folder) {
    Covers out;
    for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name)) {
        const QString stem = QFileInfo(name).completeBaseName();
        // The landscape stem must be tested first, because "cover_landscape-k3.png" also starts
        // with "cover".
        if (stem.startsWith(LANDSCAPE_STEM))
            out.landscape = name;
        else if (stem.startsWith(PORTRAIT_STEM))
            out.portrait = name;
    }
    return out;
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

// Returns an error text, or an empty string when the file is acceptable. An empty path means no
// cover in that slot and passes.
QString check_file(const QString& path) {
    if (path.isEmpty())
        return {};
    if (!QFileInfo(path).isFile())
        return QStringLiteral("封面文件不存在：%1").arg(native(path));
    if (!COVER_EXTS.contains(cm::file_extension(path)))
        return QStringLiteral("封面只能是 jpg / png / webp 图片：%1").arg(QFileInfo(path).fileName());
    return {};
}

// Both sources are checked before the folder is made, so a bad second file leaves nothing on disk.
// The result holds bare file names, which write_row() turns into full paths.
Covers stage(const Covers& sources, const QString& folder, const QString& token, const Covers& kept) {
    for (const QString& path : {sources.portrait, sources.landscape})
        if (const QString error = check_file(path); !error.isEmpty())
            throw ContentError(error);
    if (sources.empty())
        return {};
    if (!QDir().mkpath(folder))
        throw ContentError(QStringLiteral("无法创建文件夹：%1").arg(native(folder)));
    auto place = [&](const QString& source, const QString& stem, const QString& kept_copy) -> QString {
        if (source.isEmpty())
            return {};
        // A source that is already the stored copy keeps its name; a new one gets the token. With
        // token k3, a new portrait "a.JPG" becomes "cover-k3.jpg", while a kept "cover-a1.jpg"
        // stays as it is. change_uncommitted() depends on this difference.
        const QString name = !kept_copy.isEmpty() && source == kept_copy
                                 ? QFileInfo(kept_copy).fileName()
                                 : stem + QLatin1Char('-') + token + cm::file_extension(source);
        QString error;
        if (!cm::copy_file_keep_times(source, QDir(folder).filePath(name), &error)) {
            // Drops the whole folder, including a portrait already copied when the landscape
            // fails.
            fs::remove_tree(folder);
            throw ContentError(QStringLiteral("封面入库失败：%1").arg(error));
        }
        return name;
    };
    const QString portrait = place(sources.portrait, PORTRAIT_STEM, kept.portrait);
    const QString landscape = place(sources.landscape, LANDSCAPE_STEM, kept.landscape);
    return {portrait, landscape};
}

// No names at all means no row. Otherwise both columns are replaced, so an empty slot clears the
// cover stored there before.
void write_row(qint64 content_id, const Covers& names) {
    if (names.empty()) {
        db().execute(QStringLiteral("DELETE FROM content_covers WHERE content_id = ?"), {content_id});
        return;
    }
    const QDir final_dir(cover_dir(content_id));
    auto full = [&](const QString& name) {
        return name.isEmpty() ? QString() : native(final_dir.filePath(name));
    };
    db().execute(QStringLiteral("INSERT OR REPLACE INTO content_covers (content_id, portrait, landscape) "
                                "VALUES (?, ?, ?)"),
                 {content_id, full(names.portrait), full(names.landscape)});
}

// Call this after the row is written. The staging folder holds the full new set, kept covers
// included, so the old folder is no longer needed. If the last rename fails, staging stays on disk
// and recover() can match it to the row.
void place_staged(qint64 content_id, const QString& staging) {
    const QString final_dir = cover_dir(content_id);
    const QString aside = final_dir + QStringLiteral(".old-") + random_token();
    if (present(final_dir) && !rename_dir(final_dir, aside))
        fs::remove_tree(final_dir);
    if (!rename_dir(staging, final_dir))
        qCWarning(lcCovers).noquote() << QStringLiteral("内容 %1 的封面文件夹未能就位，下次启动时恢复：%2")
                                             .arg(content_id)
                                             .arg(native(staging));
    fs::remove_tree(aside);
}

void set_covers(qint64 content_id, const Covers& sources) {
    if (load(content_id) == sources)
        return;
    for (const QString& path : {sources.portrait, sources.landscape})
        if (const QString error = check_file(path); !error.isEmpty())
            throw ContentError(error);
    // Leftovers are settled before a new change starts. That may rewrite the row, which is why the
    // covers are loaded and compared again.
    recover(content_id, leftovers_of(content_id));
    const Covers stored = load(content_id);
    if (stored == sources)
        return;

    const QString final_dir = cover_dir(content_id);
    const QString token = random_token();
    auto failed_row = [](const DbError& e) {
        return ContentError(QStringLiteral("封面保存失败：%1").arg(e.message()));
    };
    if (sources.empty()) {
        // Moved aside first, so that a crash before the row is gone finds the covers again.
        const QString aside = final_dir + QStringLiteral(".old-") + token;
        const bool had = present(final_dir);
        if (had && !rename_dir(final_dir, aside))
            throw ContentError(QStringLiteral("无法移动文件夹：%1").arg(native(final_dir)));
        try {
            write_row(content_id, {});
        } catch (const DbError& e) {
            // The row still names these files, so the folder goes back under its old name.
            if (had)
                rename_dir(aside, final_dir);
            throw failed_row(e);
        }
        fs::remove_tree(aside);
    } else {
        const QString staging = final_dir + QStringLiteral(".new-") + token;
        // Until the row is written the old folder is untouched, so a failure here or in
        // write_row() leaves the previous covers in use.
        const Covers names = stage(sources, staging, token, stored);
        try {
            write_row(content_id, names);
        } catch (const DbError& e) {
            fs::remove_tree(staging);
            throw failed_row(e);
        }
        place_staged(content_id, staging);
    }
    qCInfo(lcCovers).noquote() << QStringLiteral("内容 %1 的封面已更新").arg(content_id);
}

void remove(qint64 content_id) {
    fs::remove_tree(cover_dir(content_id));
}

// Tells a working folder from a finished one: "cover_12" is false, "cover_12.new-k3" is true. A
// bare "cover_" with no id also counts as in flight.
bool is_in_flight_name(const QString& name) {
    static const QLatin1String prefix("cover_");
    if (!name.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i)
        if (!name.at(i).isDigit())
            return true;
    return name.size() == prefix.size();
}

// True when the folders show that the change with this token began but its row was not written. If
// "cover_12.new-k3" holds "cover-k3.jpg" and the row names "cover-a1.jpg", the answer is true;
// once the row names "cover-k3.jpg" it is false.
bool change_uncommitted(qint64 content_id, const QString& token, const QStringList& leftovers) {
    if (token.isEmpty())
        return false;
    const QString fresh = QStringLiteral("cover_%1.new-%2").arg(content_id).arg(token);
    const QString aside = QStringLiteral("cover_%1.old-%2").arg(content_id).arg(token);
    const Covers stored = load(content_id);
    if (leftovers.contains(fresh)) {
        const QSet<QString> named = named_files(stored);
        bool telling = false;
        for (const QString& name : file_names(QDir(media_root()).filePath(fresh))) {
            // Kept copies have the same name before and after the change, so they prove nothing. A
            // folder with no file of this token gives false.
            if (!QFileInfo(name).completeBaseName().endsWith(QLatin1Char('-') + token))
                continue;
            if (named.contains(name))
                return false;
            telling = true;
        }
        return telling;
    }
    // With no fresh folder, a folder moved aside under this token belongs to a clearing of covers;
    // a row that still names some shows the clearing did not reach it.
    return leftovers.contains(aside) && !stored.empty();
}

// The dot after the id keeps "cover_123" out of the list for content 12, and the final folder
// "cover_12" as well.
QStringList leftovers_of(qint64 content_id) {
    return QDir(media_root())
        .entryList({QStringLiteral("cover_%1.*").arg(content_id)},
                   QDir::Dirs | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

int recover(qint64 content_id, const QStringList& leftovers) {
    if (leftovers.isEmpty())
        return 0;
    const QDir root(media_root());
    const QString final_dir = cover_dir(content_id);
    QStringList news, olds;
    for (const QString& name : leftovers)
        (name.contains(QStringLiteral(".old-")) ? olds : news) << root.filePath(name);
    // Every leftover is due for removal unless put_in_place() takes it off this list.
    QStringList drop = news + olds;

    const bool content_exists =
        db().scalar(QStringLiteral("SELECT 1 FROM contents WHERE id = ?"), {content_id}).isValid();
    const Covers stored = load(content_id);
    const QSet<QString> named = named_files(stored);
    auto put_in_place = [&](const QString& folder) {
        fs::remove_tree(final_dir);
        if (!rename_dir(folder, final_dir)) {
            qCWarning(lcCovers).noquote()
                << QStringLiteral("封面文件夹恢复失败：%1 → %2").arg(native(folder), native(final_dir));
            return false;
        }
        drop.removeOne(folder);
        return true;
    };

    if (!content_exists || named.isEmpty()) {
        // Nothing names these covers any more: a content gone, or covers cleared.
        drop << final_dir;
    } else {
        QStringList candidates;
        if (QFileInfo(final_dir).isDir() && !fs::is_link(final_dir))
            candidates << final_dir;
        // The order sets which folder wins a tie: the final one, then new ones, then those moved
        // aside. Links are not considered.
        for (const QString& folder : news + olds)
            if (!fs::is_link(folder))
                candidates << folder;
        QString exact, holding;
        for (const QString& folder : candidates) {
            const QSet<QString> files = file_names(folder);
            // An exact match beats a folder that merely contains the names. If a change drops the
            // landscape and keeps "cover-a1.jpg", the old folder still contains that name, but
            // staging holds exactly it and is chosen.
            if (exact.isEmpty() && files == named)
                exact = folder;
            if (holding.isEmpty() && files.contains(named))
                holding = folder;
        }
        const QString chosen = exact.isEmpty() ? holding : exact;
        if (!chosen.isEmpty()) {
            if (chosen != final_dir) {
                // Giving up here skips the removals below, so the chosen folder remains for a
                // later recovery.
                if (!put_in_place(chosen))
                    return 0;
                qCInfo(lcCovers).noquote() << QStringLiteral("内容 %1 的封面文件夹已恢复：%2")
                                                  .arg(content_id)
                                                  .arg(native(final_dir));
            }
        } else {
            // The row names files that are nowhere: back to the covers moved aside, else keep
            // what is still there.
            QString back;
            for (const QString& folder : olds)
                if (!fs::is_link(folder) && !covers_in(folder).empty()) {
                    back = folder;
                    break;
                }
            Covers repaired;
            if (!back.isEmpty() && put_in_place(back)) {
                // The old covers have other names than the row, so the names are read back from
                // the folder and written to it.
                repaired = covers_in(final_dir);
                qCWarning(lcCovers).noquote()
                    << QStringLiteral("内容 %1 的封面文件缺失，已恢复为之前的封面").arg(content_id);
            } else {
                // Each slot is judged alone: a cover whose file still exists keeps its name, a
                // missing one becomes empty.
                for (auto [path, kept] : {std::pair{stored.portrait, &repaired.portrait},
                                          std::pair{stored.landscape, &repaired.landscape}})
                    if (!path.isEmpty() && QFileInfo(path).isFile() && !fs::is_link(final_dir))
                        *kept = QFileInfo(path).fileName();
                qCWarning(lcCovers).noquote()
                    << (repaired.empty()
                            ? QStringLiteral("内容 %1 的封面文件缺失，已改为无封面").arg(content_id)
                            : QStringLiteral("内容 %1 的部分封面文件缺失，已去掉缺失的封面").arg(content_id));
            }
            try {
                write_row(content_id, repaired);
            } catch (const DbError& e) {
                qCWarning(lcCovers).noquote()
                    << QStringLiteral("内容 %1 的封面记录修复失败：%2").arg(content_id).arg(e.message());
            }
            if (repaired.empty())
                drop << final_dir;
        }
    }
    // Removal comes last, after the search for usable covers has finished with these folders.
    for (const QString& path : drop)
        fs::remove_tree(path);
    return int(leftovers.size());
}

} // namespace tarn::covers
