/*
 * Keeps each content as a database row plus a folder of copied media, and holds the two together
 * through failures and crashes. Creation and MediaReplacement first stage() copies under a
 * token-named folder, then commit() writes the row and renames folders into place. A rename and a
 * database commit cannot be one atomic act, so the folder names left behind tell recovery how far
 * a change came. Recovery runs over the media folder in recover_media_folders, and for one content
 * before its media is replaced or copied as a template. The listings and the copy routine with its
 * per-thread progress callback serve the same rows and folders.
 */
#include "contents/content_manager.h"

#include "contents/covers.h"
#include "contents/platform_texts.h"
#include "core/app_paths.h"
#include "core/fs_util.h"
#include "core/long_paths.h"
#include "core/media_paths.h"
#include "db/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcContents, "tarn.contents.content_manager")

namespace tarn::content_manager {

namespace {

Database& db() {
    return Database::instance();
}

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

QString media_root() {
    return QDir(app_paths::data_dir_path()).filePath(QStringLiteral("media"));
}

QString missing_text(qint64 content_id) {
    return QStringLiteral("内容不存在：id=%1").arg(content_id);
}

// The row as stored, with `media_paths` still JSON text. decoded() turns that field into a list
// before a row leaves through get_content, list_contents or delete_content.
std::optional<Row> raw_content(qint64 content_id) {
    const Rows rows = db().query(QStringLiteral("SELECT * FROM contents WHERE id = ?"), {content_id});
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

Row decoded(Row row) {
    row.insert(QStringLiteral("media_paths"),
               decode_media_paths(row.value(QStringLiteral("media_paths")).toString()));
    return row;
}

// Stem and suffix of the last extension, the way the copy names are formed ("a.b.JPG" -> "a.b", ".JPG").
std::pair<QString, QString> split_name(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot belongs to the stem and a trailing dot starts no suffix: ".jpg" and "name."
    // both come back whole, with an empty suffix.
    if (dot <= 0 || dot == name.size() - 1)
        return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

// "a.jpg" keeps its name when free, otherwise "a_2.jpg", "a_3.jpg" and so on are tried. The link
// test is needed because exists() follows links and answers false for a dangling one, whose name
// is taken all the same.
QString free_name(const QDir& dir, const QString& file_name) {
    if (!QFileInfo::exists(dir.filePath(file_name)) && !QFileInfo(dir.filePath(file_name)).isSymLink())
        return file_name;
    const auto [stem, suffix] = split_name(file_name);
    for (int counter = 2;; ++counter) {
        const QString candidate = QStringLiteral("%1_%2%3").arg(stem).arg(counter).arg(suffix);
        if (!QFileInfo::exists(dir.filePath(candidate)) && !QFileInfo(dir.filePath(candidate)).isSymLink())
            return candidate;
    }
}

// Copies `sources` into `folder` (created if needed) by the copy-naming rule; returns the copies' names.
QStringList copy_files(const QStringList& sources, const QString& folder) {
    if (!QDir().mkpath(folder))
        throw FsError(QStringLiteral("无法创建文件夹：%1").arg(native(folder)));
    const QDir dir(folder);
    QStringList names;
    // The name is picked after the earlier copies are on disk, so two sources both called "a.jpg"
    // end as "a.jpg" and "a_2.jpg". The result keeps the order of the sources. Copies made before
    // a throw stay behind; the stage() methods remove the whole folder.
    for (const QString& source : sources) {
        const QString name = free_name(dir, QFileInfo(source).fileName());
        QString error;
        if (!copy_file_keep_times(source, dir.filePath(name), &error))
            throw FsError(error);
        names << name;
    }
    return names;
}

void log_copies(qint64 content_id, qsizetype count) {
    qCInfo(lcContents).noquote() << QStringLiteral("内容 %1 素材入库副本 %2 个 → %3")
                                        .arg(content_id)
                                        .arg(count)
                                        .arg(native(media_dir(content_id)));
}

QStringList paths_in(const QString& folder, const QStringList& names) {
    QStringList paths;
    for (const QString& name : names)
        paths << native(QDir(folder).filePath(name));
    return paths;
}

void write_media_paths(qint64 content_id, const QStringList& paths) {
    db().execute(QStringLiteral("UPDATE contents SET media_paths = ? WHERE id = ?"),
                 {encode_media_paths(paths), content_id});
}

// Returns nothing on success and the error text on failure, so `!rename_path(...)` in the callers
// reads as "the move worked".
std::optional<QString> rename_path(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::rename(long_paths::fs_path(from), long_paths::fs_path(to), ec);
    if (!ec)
        return std::nullopt;
    return QStringLiteral("无法移动文件夹 %1 → %2：%3")
        .arg(native(from), native(to), QString::fromLocal8Bit(ec.message().c_str()));
}

// Base 36 gives digits and lower-case letters, so a token brings no dot or dash of its own into
// the folder names it ends.
QString random_token() {
    return QString::number(QRandomGenerator::global()->generate64(), 36);
}

// The closing dot keeps ids apart: ".content_1." does not match ".content_12.new-...".
QString staging_prefix(qint64 content_id) {
    return QStringLiteral(".content_%1.").arg(content_id);
}

// Hidden and system files count too, so a stray one makes a folder differ from the row's list. A
// folder that does not exist gives an empty set.
QSet<QString> file_names(const QString& folder) {
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    return QSet<QString>(names.begin(), names.end());
}

// Leftovers of interrupted replacements of one content: ".content_<id>.new-*" and ".content_<id>.old-*".
// `cover_leftovers` are the content's cover leftovers: a change of media and covers together shares
// one token, and its cover side tells whether the change was committed when the names cannot.
int recover_content_folder(qint64 content_id, const QStringList& leftovers,
                           const QStringList& cover_leftovers = {}) {
    // Two tests decide, in this order: the cover side of the same token, then the file names in
    // the folders against those in the row. The result is the number of leftovers dealt with, or 0
    // when a rename failed; the function then returns before its clean-up, and the remaining
    // folders wait for the next run.
    if (leftovers.isEmpty())
        return 0;
    const QDir root(media_root());
    const QString final_dir = media_dir(content_id);
    const QString prefix = staging_prefix(content_id);
    QStringList news, olds;
    for (const QString& name : leftovers) {
        // A link here was never made by a change: it is removed (as a link), never restored.
        if (fs::is_link(root.filePath(name)))
            fs::remove_tree(root.filePath(name));
        else
            (name.startsWith(prefix + QStringLiteral("old-")) ? olds : news) << root.filePath(name);
    }

    for (const QString& old : olds) {
        // The 4 is the length of "old-": for ".content_12.old-k3x" the prefix has 12 characters,
        // so the token starts at 16 and is "k3x".
        const QString token = QFileInfo(old).fileName().mid(prefix.size() + 4);
        if (!raw_content(content_id) || !covers::change_uncommitted(content_id, token, cover_leftovers))
            continue;
        // Swapped, but the row never took the new media and covers: back to the previous copies,
        // even where the new ones bear the same names.
        const QString aside = root.filePath(prefix + QStringLiteral("new-") + random_token());
        // The current folder is parked under a "new-" name before the old one takes its place. If
        // the process dies between the two renames, the next run still finds the "old-" folder to
        // restore and treats the parked one as a staging leftover.
        if (QFileInfo::exists(final_dir) || fs::is_link(final_dir)) {
            if (const auto error = rename_path(final_dir, aside)) {
                qCWarning(lcContents).noquote() << QStringLiteral("素材文件夹恢复失败：%1").arg(*error);
                return 0;
            }
        }
        // When the second rename fails, the parked folder goes back, so the content is not left
        // without a media folder. If there was none to park, that rename simply fails.
        if (const auto error = rename_path(old, final_dir)) {
            rename_path(aside, final_dir);
            qCWarning(lcContents).noquote() << QStringLiteral("素材文件夹恢复失败：%1").arg(*error);
            return 0;
        }
        qCInfo(lcContents).noquote()
            << QStringLiteral("内容 %1 的素材文件夹已恢复：%2").arg(content_id).arg(native(final_dir));
        olds.removeOne(old);
        for (const QString& path : news + olds + QStringList{aside})
            fs::remove_tree(path);
        return int(leftovers.size());
    }

    // From here the row is the measure. Folders are compared with it by file name alone, as sets,
    // so neither the order of the media nor the bytes play a part.
    const auto row = raw_content(content_id);
    QSet<QString> expected;
    if (row)
        for (const QString& p : decode_media_paths(row->value(QStringLiteral("media_paths")).toString()))
            expected.insert(QFileInfo(p).fileName());
    auto matching_old = [&]() -> QString {
        for (const QString& old : olds)
            if (file_names(old) == expected)
                return old;
        return {};
    };

    // Unlike matching_old, an empty list matches nothing here; otherwise a row without media would
    // claim a staging folder that holds no files yet.
    auto matching_new = [&]() -> QString {
        for (const QString& fresh : news)
            if (!expected.isEmpty() && file_names(fresh) == expected)
                return fresh;
        return {};
    };

    // Staged folders are dropped unless one is adopted below. Without a row the "old-" folders go
    // as well, since nothing names their files any more.
    QStringList drop = news;
    if (!row) {
        drop << olds;
    } else if (const QString made = matching_new(); olds.isEmpty() && !made.isEmpty() &&
                                                    !QFileInfo::exists(final_dir) &&
                                                    !fs::is_link(final_dir)) {
        // A creation committed its row and died before moving its copies into place.
        if (const auto error = rename_path(made, final_dir)) {
            qCWarning(lcContents).noquote() << QStringLiteral("素材文件夹恢复失败：%1").arg(*error);
            return 0;
        }
        drop.removeOne(made);
        qCInfo(lcContents).noquote()
            << QStringLiteral("内容 %1 的素材文件夹已恢复：%2").arg(content_id).arg(native(final_dir));
    } else if (!QFileInfo::exists(final_dir)) {
        // Moved aside and the new set never arrived: the previous copies are the content's media.
        if (!olds.isEmpty()) {
            // With several "old-" folders the one holding the files the row names wins; failing
            // that, the first in name order, as the leftovers arrive sorted by name.
            QString back = matching_old();
            if (back.isEmpty())
                back = olds.first();
            if (const auto error = rename_path(back, final_dir)) {
                qCWarning(lcContents).noquote() << QStringLiteral("素材文件夹恢复失败：%1").arg(*error);
                return 0;
            }
            olds.removeOne(back);
            qCInfo(lcContents).noquote()
                << QStringLiteral("内容 %1 的素材文件夹已恢复：%2").arg(content_id).arg(native(final_dir));
        }
        drop << olds;
    } else if (!olds.isEmpty()) {
        // The folder in place already holds what the row names: the change went through and just
        // its clean-up was missed, so the previous copies can go.
        if (file_names(final_dir) == expected) {
            drop << olds;
        } else if (const QString back = matching_old(); !back.isEmpty()) {
            // Swapped but the row never got the new list: go back to what the row names.
            const QString aside = root.filePath(prefix + QStringLiteral("new-") + random_token());
            // The same two renames as above: park the current folder under a "new-" name, then
            // move the previous one in, undoing the first step if the second fails.
            if (const auto error = rename_path(final_dir, aside)) {
                qCWarning(lcContents).noquote() << QStringLiteral("素材文件夹恢复失败：%1").arg(*error);
                return 0;
            }
            if (const auto error = rename_path(back, final_dir)) {
                rename_path(aside, final_dir);
                qCWarning(lcContents).noquote() << QStringLiteral("素材文件夹恢复失败：%1").arg(*error);
                return 0;
            }
            olds.removeOne(back);
            drop << aside << olds;
            qCInfo(lcContents).noquote()
                << QStringLiteral("内容 %1 的素材文件夹已恢复：%2").arg(content_id).arg(native(final_dir));
        } else {
            // Neither folder agrees with the row, so the previous copies are left out of `drop`
            // and stay on disk. They still count as dealt with, and as long as they remain, a
            // later run meets them again.
            qCWarning(lcContents).noquote() << QStringLiteral("内容 %1 的旧素材文件夹无法判定，已保留：%2")
                                                   .arg(content_id)
                                                   .arg(native(olds.join(QStringLiteral(", "))));
        }
    }
    // Deleting comes last, after the renames that had to succeed; every failed rename above
    // returned before this point.
    for (const QString& path : drop)
        fs::remove_tree(path);
    return int(leftovers.size());
}

// The names begin with a dot, which makes them hidden on Unix, hence QDir::Hidden. QDir::System
// brings in dangling links, which recovery removes as links.
QStringList leftovers_of(qint64 content_id) {
    return QDir(media_root())
        .entryList({staging_prefix(content_id) + QLatin1Char('*')},
                   QDir::Dirs | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

bool present(const QString& path) {
    return QFileInfo::exists(path) || fs::is_link(path);
}

QStringList with_covers(QStringList files, const covers::Covers& c) {
    for (const QString& path : {c.portrait, c.landscape})
        if (!path.isEmpty())
            files << path;
    return files;
}

} // namespace

Creation::Creation(const QString& type, const QString& title, const QString& body, const QString& tags,
                   const QStringList& media, NewContentExtras extras, QString failure)
    : _type(type), _title(title.trimmed()), _body(body.isNull() ? QStringLiteral("") : body),
      _tags(tags.trimmed()), _failure(std::move(failure)), _media(media), _extras(std::move(extras)) {
    // Type, title and status are checked before a name is settled or a file copied, so a throw
    // here leaves nothing to undo. The media files are checked later, in stage().
    if (type != TYPE_IMAGE_NOTE && type != TYPE_VIDEO)
        throw ContentError(QStringLiteral("非法内容类型：%1").arg(type));
    if (_title.isEmpty())
        throw ContentError(QStringLiteral("标题不能为空"));
    if (_extras.status != STATUS_DRAFT && _extras.status != STATUS_READY)
        throw ContentError(QStringLiteral("M2 阶段仅支持 draft/ready，收到：%1").arg(_extras.status));
    // Paths are settled here, where the database is: stage() may run on a thread that must not
    // ask the settings for the data folder.
    _token = random_token();
    _root = media_root();
    // The row's id does not exist yet, so these names carry the token alone. Start-up recovery
    // removes a folder with this prefix without asking the database.
    _pending = QDir(_root).filePath(QStringLiteral(".content_pending-") + _token);
    _pending_covers = _pending + QStringLiteral("-covers");
}

Creation::~Creation() {
    _discard();
}

QStringList Creation::sources() const {
    return with_covers(_media, _extras.covers);
}

// Called on failure and again by the destructor, so a Creation that is dropped without a commit
// takes its copies with it. After a commit the flag stops it.
void Creation::_discard() noexcept {
    if (_committed)
        return;
    fs::remove_tree(_pending);
    fs::remove_tree(_pending_covers);
}

// Works on the paths the constructor settled and writes no row. An Error is reworded through
// `_failure`, whose %1 takes the message; other exceptions pass unchanged. Either way the
// half-made copies are removed first, and `_staged` is set only when the whole step succeeded,
// which commit() insists on.
void Creation::stage() {
    auto failed = [&](const QString& message) { return ContentError(_failure.arg(message)); };
    try {
        validate_media(_type, _media);
        _names = copy_files(_media, _pending);
        _cover_names = covers::stage(_extras.covers, _pending_covers, _token);
        if (_extras.check_copies) {
            const QDir at(_pending_covers);
            auto copy_of = [&](const QString& name) {
                return name.isEmpty() ? QString() : at.filePath(name);
            };
            // The callback gets the staged copies, in the order of the sources, with an empty path
            // for a cover that was not chosen. An Error it throws ends the creation like a failed
            // copy.
            _extras.check_copies(paths_in(_pending, _names),
                                 {copy_of(_cover_names.portrait), copy_of(_cover_names.landscape)});
        }
    } catch (const Error& e) {
        _discard();
        throw failed(e.message());
    } catch (...) {
        _discard();
        throw;
    }
    _staged = true;
}

qint64 Creation::commit() {
    if (!_staged || _committed)
        throw ContentError(_failure.arg(QStringLiteral("素材尚未复制完成")));
    auto failed = [&](const QString& message) { return ContentError(_failure.arg(message)); };
    const QDir root(_root);
    qint64 id = 0;
    QString parked, parked_covers;
    try {
        // The row goes in with '[]' because its media paths contain the id, which exists only
        // after the insert. The paths written next name the final folder, which is not there yet;
        // it is moved into place after the transaction.
        db().transaction([&] {
            id = db().execute(QStringLiteral("INSERT INTO contents (type, title, body, tags, media_paths, "
                                             "status) VALUES (?, ?, ?, ?, '[]', ?)"),
                              {_type, _title, _body, _tags, _extras.status})
                     .lastrowid;
            write_media_paths(id, paths_in(media_dir(id), _names));
            covers::write_row(id, _cover_names);
            if (_extras.also_write)
                _extras.also_write(id);
            // Renaming to a name with the id is the last work inside the transaction. A crash
            // before the database commits leaves a "new-" folder without a row, which recovery
            // deletes; a crash after it leaves one whose files match the row, which recovery moves
            // into place.
            parked = root.filePath(QStringLiteral(".content_%1.new-%2").arg(id).arg(_token));
            if (const auto error = rename_path(_pending, parked)) {
                parked.clear();
                throw FsError(*error);
            }
            if (!_cover_names.empty()) {
                parked_covers = covers::cover_dir(id) + QStringLiteral(".new-") + _token;
                if (const auto error = rename_path(_pending_covers, parked_covers)) {
                    parked_covers.clear();
                    throw FsError(*error);
                }
            }
        });
    } catch (const FsError& e) {
        // _discard() knows just the pending names, so folders already renamed to carry the id have
        // to be removed here. They would otherwise refer to an id whose row was rolled back.
        for (const QString& path : {parked, parked_covers})
            fs::remove_tree(path);
        _discard();
        throw failed(e.message());
    } catch (...) {
        for (const QString& path : {parked, parked_covers})
            fs::remove_tree(path);
        _discard();
        throw;
    }
    _committed = true;
    if (const auto error = rename_path(parked, media_dir(id))) {
        // The row names copies that are not in place: it must not stay.
        try {
            // If this delete fails too, the parked folder is kept on purpose: the row still
            // stands, and the next recovery can move the folder into place once the final name is
            // free.
            db().execute(QStringLiteral("DELETE FROM contents WHERE id = ?"), {id});
            fs::remove_tree(parked);
            fs::remove_tree(parked_covers);
        } catch (const DbError& e) {
            qCWarning(lcContents).noquote()
                << QStringLiteral("未完成的内容记录删除失败：id=%1\n%2").arg(id).arg(e.message());
        }
        throw failed(*error);
    }
    if (!parked_covers.isEmpty())
        covers::place_staged(id, parked_covers);
    log_copies(id, _names.size());
    return id;
}

// Settles everything that can be refused before a file is copied: the row must exist, the media
// must suit its type and the covers must pass their check.
MediaReplacement::MediaReplacement(qint64 content_id, const QStringList& media,
                                   const std::optional<covers::Covers>& new_covers)
    : _id(content_id), _media(media) {
    const auto row = raw_content(content_id);
    if (!row)
        throw ContentError(missing_text(content_id));
    // An earlier interrupted change is settled first, so that the folder about to be replaced is
    // the one the row describes.
    recover_content_folder(content_id, leftovers_of(content_id), covers::leftovers_of(content_id));
    try {
        validate_media(row->value(QStringLiteral("type")).toString(), media);
    } catch (const ContentError& e) {
        throw ContentError(QStringLiteral("素材入库失败：%1").arg(e.message()));
    }
    if (new_covers) {
        covers::recover(content_id, covers::leftovers_of(content_id));
        // Covers equal to the stored ones leave `_cover_change` unset, and commit() then touches
        // neither the cover folder nor the cover fields. The comparison comes after recover(), so
        // that it sees the settled state.
        if (*new_covers != covers::load(content_id))
            _cover_change = *new_covers;
        if (_cover_change)
            for (const QString& path : {_cover_change->portrait, _cover_change->landscape})
                if (const QString error = covers::check_file(path); !error.isEmpty())
                    throw ContentError(error);
    }
    const QDir root(media_root());
    // One token goes into all four names, new and old, media and covers. Recovery takes it from
    // the media folder's name and looks for it on the cover side, so separate tokens would break
    // that test.
    _token = random_token();
    _staging = root.filePath(staging_prefix(content_id) + QStringLiteral("new-") + _token);
    _old_dir = root.filePath(staging_prefix(content_id) + QStringLiteral("old-") + _token);
    _final_dir = media_dir(content_id);
    _cover_final = covers::cover_dir(content_id);
    _cover_staging = _cover_final + QStringLiteral(".new-") + _token;
    _cover_aside = _cover_final + QStringLiteral(".old-") + _token;
}

MediaReplacement::~MediaReplacement() {
    _discard();
}

QStringList MediaReplacement::sources() const {
    return _cover_change ? with_covers(_media, *_cover_change) : _media;
}

// Removes the two staging folders and leaves `_old_dir` and `_cover_aside` alone, because after a
// failure those may hold the one set of previous copies.
void MediaReplacement::_discard() noexcept {
    if (_committed)
        return;
    fs::remove_tree(_staging);
    fs::remove_tree(_cover_staging);
}

void MediaReplacement::stage() {
    auto failed = [](const QString& message) {
        return ContentError(QStringLiteral("素材入库失败：%1").arg(message));
    };
    // mkdir() fails if the name already exists, so the copies go into a folder this change made
    // itself and are not mixed with other files.
    if (!QDir().mkpath(QFileInfo(_staging).path()) || !QDir().mkdir(_staging))
        throw failed(QStringLiteral("无法创建文件夹：%1").arg(native(_staging)));
    try {
        _names = copy_files(_media, _staging);
        // Every cover copy is named after this change's token (none is kept under its old name),
        // so that recovery can always tell whether the change was committed.
        if (_cover_change)
            _cover_names = covers::stage(*_cover_change, _cover_staging, _token);
    } catch (const Error& e) {
        _discard();
        throw failed(e.message());
    } catch (...) {
        _discard();
        throw;
    }
    _staged = true;
}

// Moves folders first and writes the row last, the reverse of Creation::commit(). Up to the
// database commit the previous copies survive under the "old-" name, so a failure can put them
// back and a crash leaves them for recovery.
void MediaReplacement::commit() {
    auto failed = [](const QString& message) {
        return ContentError(QStringLiteral("素材入库失败：%1").arg(message));
    };
    if (!_staged || _committed)
        throw failed(QStringLiteral("素材尚未复制完成"));
    log_copies(_id, _names.size());
    // Clearing the covers moves their folder aside under the same token, for the same reason.
    bool cover_moved = false;
    // Just a clearing moves the cover folder at this point. New covers wait in `_cover_staging`
    // and are placed after the row is committed.
    if (_cover_change && _cover_change->empty() && present(_cover_final)) {
        if (const auto error = rename_path(_cover_final, _cover_aside)) {
            _discard();
            throw failed(*error);
        }
        cover_moved = true;
    }
    auto undo_covers = [&] {
        fs::remove_tree(_cover_staging);
        if (cover_moved)
            rename_path(_cover_aside, _cover_final);
    };

    // A content may have lost its folder; then there is nothing to set aside, and the undo steps
    // below skip the move back.
    const bool had_folder = present(_final_dir);
    if (had_folder) {
        if (const auto error = rename_path(_final_dir, _old_dir)) {
            _discard();
            undo_covers();
            throw failed(*error);
        }
    }
    if (const auto error = rename_path(_staging, _final_dir)) {
        // The failed rename left the final name free, so the previous folder can return to it.
        if (had_folder)
            rename_path(_old_dir, _final_dir);
        _discard();
        undo_covers();
        throw failed(*error);
    }

    try {
        // Media paths and cover fields change in one transaction, so the row names either the
        // previous set of both or the new one, not a mix.
        db().transaction([&] {
            write_media_paths(_id, paths_in(_final_dir, _names));
            if (_cover_change)
                covers::write_row(_id, _cover_names);
        });
    } catch (...) {
        // The row still names the previous copies: put them back.
        if (!rename_path(_final_dir, _staging) && (!had_folder || !rename_path(_old_dir, _final_dir)))
            fs::remove_tree(_staging);
        undo_covers();
        throw;
    }
    // The new state is now the valid one. The previous folders are deleted only from here on; a
    // crash before that leaves an "old-" folder beside a folder that matches the row, and recovery
    // drops the old one.
    _committed = true;
    if (_cover_change && !_cover_change->empty())
        covers::place_staged(_id, _cover_staging);
    fs::remove_tree(_cover_aside);
    if (had_folder)
        fs::remove_tree(_old_dir);
    if (_cover_change)
        qCInfo(lcContents).noquote() << QStringLiteral("内容 %1 的封面已更新").arg(_id);
}

namespace {} // namespace

// Lower case and with its dot, as validate_media looks it up: "C.JPG" gives ".jpg". A name without
// a suffix gives an empty string.
QString file_extension(const QString& path) {
    return split_name(QFileInfo(path).fileName()).second.toLower();
}

// Writes a JSON array with a comma and a space between entries: two paths give ["a", "b"], none
// gives []. Non-ASCII characters stay as they are. Backslashes are doubled, so a stored Windows
// path contains escapes, and count_media_paths hands such text to the full decoder.
QString encode_media_paths(const QStringList& paths) {
    QString out = QStringLiteral("[");
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (i)
            out += QStringLiteral(", ");
        out += QLatin1Char('"');
        for (const QChar c : paths[i]) {
            switch (c.unicode()) {
            case '"':
                out += QStringLiteral("\\\"");
                break;
            case '\\':
                out += QStringLiteral("\\\\");
                break;
            case '\n':
                out += QStringLiteral("\\n");
                break;
            case '\r':
                out += QStringLiteral("\\r");
                break;
            case '\t':
                out += QStringLiteral("\\t");
                break;
            case '\b':
                out += QStringLiteral("\\b");
                break;
            case '\f':
                out += QStringLiteral("\\f");
                break;
            default:
                if (c.unicode() < 0x20)
                    out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
                else
                    out += c;
            }
        }
        out += QLatin1Char('"');
    }
    out += QLatin1Char(']');
    return out;
}

QStringList decode_media_paths(const QString& text) {
    return media_paths::decode(text);
}

int count_media_paths(QByteArrayView utf8) {
    // What the app writes is an array of plain strings; anything else (escapes, other values,
    // broken text) is counted by the full decoder so that both always agree.
    auto full = [utf8] { return int(decode_media_paths(QString::fromUtf8(utf8)).size()); };
    const char* p = utf8.data();
    const char* const end = p + utf8.size();
    auto skip_space = [&] {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    };
    skip_space();
    // Empty or null text ends up here as well, since the pointer then equals the end, and the
    // decoder decides what it counts as.
    if (p == end || *p != '[')
        return full();
    ++p;
    skip_space();
    int count = 0;
    if (p < end && *p == ']') {
        ++p;
    } else {
        // Traced on ["a.jpg", "", "b.jpg"]: the first and third strings raise the count, the
        // second has its opening quote right before the closing one and does not, so the result is
        // 2. After a comma the loop demands another quote, so a trailing comma goes to the
        // decoder.
        for (;;) {
            if (p == end || *p != '"')
                return full();
            // Bytes can be scanned without decoding because the bytes of a multi-byte UTF-8
            // character are 0x80 or higher and cannot be mistaken for a quote or backslash. The
            // cast is needed where char is signed: such bytes would be negative and pass for
            // control characters.
            for (++p; p < end && *p != '"'; ++p)
                if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20)
                    return full();
            if (p == end)
                return full();
            // An empty name is no path, as the decoder reads it.
            if (p[-1] != '"')
                ++count;
            ++p;
            skip_space();
            if (p < end && *p == ',') {
                ++p;
                skip_space();
                continue;
            }
            if (p < end && *p == ']') {
                ++p;
                break;
            }
            return full();
        }
    }
    // After the closing bracket just white space may follow; other text there leaves the verdict
    // to the decoder.
    skip_space();
    return p == end ? count : full();
}

// For id 12 this is "content_12". It has no leading dot, which keeps finished folders out of the
// patterns that recovery searches for.
QString media_dir(qint64 content_id) {
    return QDir(media_root()).filePath(QStringLiteral("content_%1").arg(content_id));
}

namespace {
// Kept per thread: a callback set on one thread has no effect on copies made by another, so it
// must be set on the thread that does the copying.
thread_local CopyProgress g_copy_progress;
// Chunk between progress reports: small enough that cancel answers within a moment on a slow
// laptop disk, large enough to stay at cp speed.
constexpr size_t PROGRESS_CHUNK = size_t(8) << 20;
} // namespace

// The callback receives the source, the bytes copied so far and the total size; answering false
// cancels the copy. An empty function turns reporting off.
void set_copy_progress(CopyProgress progress) {
    g_copy_progress = std::move(progress);
}

namespace {

// One attempt at a copy. The target must not exist yet, and a partly written target is removed on
// failure, so the caller can try again under the same name.
bool copy_once(const QString& source, const QString& target, QString* error) {
    auto fail = [&](const QString& why, const QString& path) {
        if (error)
            *error = QStringLiteral("无法复制 %1：%2（%3）").arg(native(source), why, native(path));
        return false;
    };
#ifdef Q_OS_LINUX
    const QByteArray src = QFile::encodeName(source);
    const QByteArray dst = QFile::encodeName(target);
    const int in = ::open(src.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail(qt_error_string(errno), source);
    struct stat st {};
    // Asked of the open descriptor, so the file that was checked is the one that is read. Folders,
    // devices and pipes are refused.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(in);
        return fail(qt_error_string(err), source);
    }
    // O_EXCL refuses a name taken since it was chosen, instead of overwriting it. The copy gets
    // the source's permission bits plus write for the owner: a read-only 0444 asks for 0644,
    // before the umask.
    const int out =
        ::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (st.st_mode & 0777) | S_IWUSR);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return fail(qt_error_string(err), target);
    }

    int err = 0;
    QString err_path = source;
    bool use_read_loop = st.st_size == 0; // proc-like files report 0 and can only be read
    if (!use_read_loop) {
        off_t done = 0;
        for (;;) {
            // Lets the kernel copy without passing the data through this process. The null offsets
            // make both descriptors advance by themselves, and a call may copy less than asked, so
            // the loop runs until it returns 0. With a callback set a step is at most 8 MiB,
            // otherwise 1 GiB.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr,
                                                g_copy_progress ? PROGRESS_CHUNK : size_t(1) << 30, 0);
            if (n > 0) {
                done += n;
                if (g_copy_progress && !g_copy_progress(source, done, st.st_size)) {
                    // ECANCELED marks a stop by the callback; the end of the function turns it
                    // into the "cancelled" text rather than a system message.
                    err = ECANCELED;
                    err_path = target;
                    break;
                }
                continue;
            }
            if (n == 0) {
                // Zero after some bytes means the end of the file. Zero on the very first call,
                // although the size is not 0, means this way delivered nothing, so plain reading
                // gets its turn.
                use_read_loop = done == 0;
                break;
            }
            if (errno == EINTR)
                continue;
            // These errors say that the kernel or file system cannot copy this pair of files this
            // way. Falling back is right only while nothing has been copied: the read loop then
            // starts at the beginning of both files. Later errors are reported.
            if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                              errno == EPERM || errno == ETXTBSY)) {
                use_read_loop = true;
                break;
            }
            err = errno;
            err_path = target;
            break;
        }
    }
    if (!err && use_read_loop) {
        std::vector<char> buffer(size_t(1) << 20);
        qint64 copied = 0, reported = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0)
                break;
            // write() may take less than it was given. If a read brought 1,048,576 bytes and
            // 600,000 were written, the next turn writes the remaining 448,576 from the new
            // offset.
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::write(out, buffer.data() + off, size_t(n - off));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0) {
                    err = errno;
                    err_path = target;
                    break;
                }
                off += w;
            }
            if (err)
                break;
            copied += n;
            // With full 1 MiB reads this reports at every eighth one. A file shorter than 8 MiB
            // finishes here without a report beyond the one made before the copy began.
            if (g_copy_progress && copied - reported >= qint64(PROGRESS_CHUNK)) {
                reported = copied;
                if (!g_copy_progress(source, copied, st.st_size)) {
                    err = ECANCELED;
                    err_path = target;
                    break;
                }
            }
        }
    }
    if (!err) {
        // Set after the last write, because writing would move the modification time again. A copy
        // whose times cannot be set counts as failed.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) {
            err = errno;
            err_path = target;
        }
    }
    ::close(in);
    // Some file systems report a failed write only on close, so its result matters. An earlier
    // error keeps precedence, as it is nearer the cause.
    if (::close(out) != 0 && !err) {
        err = errno;
        err_path = target;
    }
    if (err) {
        ::unlink(dst.constData());
        if (err == ECANCELED)
            return fail(QStringLiteral("已取消"), err_path);
        return fail(qt_error_string(err), err_path);
    }
    return true;
#else
    const QFileInfo info(source);
    if (!info.isFile())
        return fail(QStringLiteral("不是文件"), source);
    if (QFileInfo::exists(target))
        return fail(QStringLiteral("目标已存在"), target);
    QFile in(source);
    if (g_copy_progress) {
        // A copy in chunks, so that a progress bar moves and cancel can stop it.
        QFile partial(target);
        if (!in.open(QIODevice::ReadOnly))
            return fail(in.errorString(), source);
        if (!partial.open(QIODevice::NewOnly | QIODevice::WriteOnly))
            return fail(partial.errorString(), target);
        QByteArray buffer(qsizetype(PROGRESS_CHUNK), Qt::Uninitialized);
        qint64 copied = 0;
        for (;;) {
            const qint64 n = in.read(buffer.data(), buffer.size());
            if (n < 0 || (n > 0 && partial.write(buffer.constData(), n) != n)) {
                // The text has to be fetched before close(), which resets a device's error string.
                const QString why = n < 0 ? in.errorString() : partial.errorString();
                partial.close();
                QFile::remove(target);
                return fail(why, n < 0 ? source : target);
            }
            if (n == 0)
                break;
            copied += n;
            if (!g_copy_progress(source, copied, info.size())) {
                partial.close();
                QFile::remove(target);
                return fail(QStringLiteral("已取消"), target);
            }
        }
        partial.close();
    } else if (!in.copy(target)) {
        return fail(in.errorString(), target);
    }
    // QFile::copy takes over the source's permissions, and a read-only copy could not be opened
    // for writing below to set its time.
    QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::WriteOwner);
    QFile out(target);
    if (!out.open(QIODevice::ReadWrite) ||
        !out.setFileTime(info.lastModified(), QFileDevice::FileModificationTime)) {
        const QString why = out.errorString();
        out.close();
        QFile::remove(target);
        return fail(why, target);
    }
    // The modification time above must succeed, but a failure here is ignored: on these platforms
    // the access time is not worth losing the copy.
    out.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
    return true;
#endif
}

} // namespace

bool copy_file_keep_times(const QString& source, const QString& target, QString* error) {
    // A file held a moment by an antivirus scan, a cloud sync or an Explorer preview is copied
    // once it is let go; only a hold that outlasts the retries is refused, with its likely cause.
    if (g_copy_progress && !g_copy_progress(source, 0, QFileInfo(source).size())) {
        if (error)
            *error = QStringLiteral("无法复制 %1：已取消").arg(native(source));
        return false;
    }
    // `error` is written by each failed attempt, so after the retries it describes the last one.
    // The progress call above reports 0 bytes before the target exists, so a cancel between two
    // files leaves nothing to remove.
    const bool done =
        fs::retry_while_locked({source, target}, [&] { return copy_once(source, target, error); });
    if (!done && error && (fs::is_locked(source) || fs::is_locked(target)))
        *error += fs::LOCKED_HINT;
    return done;
}

namespace {

// A name that may be ours, or a folder that cannot be read, answers false and takes the full
// listing. Reading the bare names spares the wildcard match of every content's folder name.
bool surely_nothing_in_flight(const QString& root) {
    try {
        using native_string = std::filesystem::path::string_type;
        // Prefixes are converted once to the platform's own string type, so that the loop compares
        // names without converting them.
        static const native_string content_prefix = std::filesystem::path(".content_").native();
        static const native_string cover_prefix = std::filesystem::path("cover_").native();
        std::error_code ec;
        std::filesystem::directory_iterator it(long_paths::fs_path(root), ec);
        for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const native_string name = it->path().filename().native();
            if (name.starts_with(content_prefix))
                return false;
            // cover_<id> is at rest; "cover_<id>.new-*" / ".old-*" are a change in flight.
            if (name.starts_with(cover_prefix) && name.find('.', cover_prefix.size()) != native_string::npos)
                return false;
        }
        // A listing cut short by an error proves nothing, and neither does a media folder that
        // cannot be opened; both answer false.
        return !ec;
    } catch (const std::exception&) {
        return false; // a name the standard library cannot convert: the full listing decides
    }
}

// Every change in flight begins by making or renaming a name in the media folder, and that moves
// the folder's own modification time. So when the time is still the one noted while the folder
// was known to hold nothing in flight, a start needs no listing of its names (20–45 ms at 50,000
// contents, and it grows with them). The note sits beside the folder, not in it, so that writing
// it does not move the time it records.
QString rest_note_path() {
    return QDir(app_paths::data_dir_path()).filePath(QStringLiteral(".media_at_rest"));
}

std::optional<std::filesystem::file_time_type> folder_time(const QString& root) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(long_paths::fs_path(root), ec);
    if (ec)
        return std::nullopt;
    return time;
}

// The raw tick count of the file clock. It is compared for equality with another value from this
// same function and has no meaning as a date.
QByteArray time_text(std::filesystem::file_time_type time) {
    return QByteArray::number(qint64(time.time_since_epoch().count()));
}

// A missing or unreadable note, or a folder without a readable time, answers false, which just
// costs a look at the names. 32 bytes are enough, as a signed 64-bit number has at most 20
// characters.
bool noted_at_rest(const QString& root) {
    const auto time = folder_time(root);
    QFile note(rest_note_path());
    return time && note.open(QIODevice::ReadOnly) && note.read(32).trimmed() == time_text(*time);
}

// Called once the folder's names were seen with nothing in flight. A time younger than the
// coarsest clock step of a file system (two seconds on FAT) is not noted: a change made in the
// same step would leave the time as it was, and the note would hide it.
void note_at_rest(const QString& root) {
    // The time is read after the names were listed. A change begun just in between therefore shows
    // as a fresh time and fails the two-second test, so it is not noted as rest.
    const auto time = folder_time(root);
    const bool settled =
        time && std::filesystem::file_time_type::clock::now() - *time > std::chrono::seconds(2);
    if (!settled) {
        // Without a note the next start has to look at the names again, which is slower but misses
        // nothing.
        QFile::remove(rest_note_path());
        return;
    }
    // QSaveFile writes to a temporary file and renames it on commit(), so a crash leaves the
    // former note or the whole new one, not half a number. That temporary file lies beside the
    // note, outside the media folder.
    QSaveFile note(rest_note_path());
    if (!note.open(QIODevice::WriteOnly) || note.write(time_text(*time)) < 0 || !note.commit())
        qCWarning(lcContents).noquote()
            << QStringLiteral("素材目录状态记录写入失败：%1").arg(note.errorString());
}

} // namespace

// Does nothing when the note still matches. If something is in flight, the old note may stay, as
// its time no longer equals the folder's.
void note_media_at_rest() {
    const QString root = media_root();
    if (!noted_at_rest(root) && surely_nothing_in_flight(root))
        note_at_rest(root);
}

// Goes from cheap to costly: compare the noted time, scan the bare names, then list and sort the
// leftovers. The first two end with 0 when nothing is in flight. After actual repairs no note is
// written here, so the next call scans again.
int recover_media_folders() {
    const QString root = media_root();
    if (noted_at_rest(root))
        return 0;
    if (surely_nothing_in_flight(root)) {
        note_at_rest(root);
        return 0;
    }
    // ".content_12.new-k3x" yields the id 12, as does "cover_12.old-k3x" in the second pattern.
    // ".content_pending-k3x" has no digits there and falls through to the removal below.
    static const QRegularExpression content_re(QStringLiteral("\\A\\.content_(\\d+)\\.(new|old)-"));
    static const QRegularExpression cover_re(QStringLiteral("\\Acover_(\\d+)\\.(new|old)-"));
    // Grouped by id because the leftovers of one content have to be weighed against each other,
    // and its media recovery needs its cover leftovers too.
    QMap<qint64, QStringList> by_content, covers_by_content;
    // Only the names of a replacement, creation or cover change in flight matter; filtering by
    // name first spares a stat of every content's folder. One listing serves both kinds.
    const QStringList names =
        QDir(media_root())
            .entryList({QStringLiteral(".content_*"), QStringLiteral("cover_*.*")},
                       QDir::Dirs | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    int handled = 0;
    for (const QString& name : names) {
        if (const auto m = content_re.match(name); m.hasMatch()) {
            by_content[m.captured(1).toLongLong()] << name;
        } else if (const auto c = cover_re.match(name); c.hasMatch()) {
            covers_by_content[c.captured(1).toLongLong()] << name;
        } else if (name.startsWith(QLatin1String(".content_pending-")) || covers::is_in_flight_name(name)) {
            // Copies of a creation that never reached its row, or a cover staging of unknown kind.
            fs::remove_tree(QDir(media_root()).filePath(name));
            ++handled;
        }
    }
    // Media must come before covers: recover_content_folder reads the cover leftovers as evidence
    // of whether a change was committed, and covers::recover then settles those same leftovers.
    for (auto it = by_content.cbegin(); it != by_content.cend(); ++it)
        handled += recover_content_folder(it.key(), it.value(), covers_by_content.value(it.key()));
    for (auto it = covers_by_content.cbegin(); it != covers_by_content.cend(); ++it)
        handled += covers::recover(it.key(), it.value());
    return handled;
}

std::optional<Row> get_content(qint64 content_id) {
    const auto row = raw_content(content_id);
    if (!row)
        return std::nullopt;
    return decoded(*row);
}

namespace {

// The filters and order shared by the full and the summary listing, after `select`.
std::pair<QString, QVariantList> listing_sql(const QString& select, const QString& search,
                                             const QString& type, const QString& status) {
    // "1 = 1" lets each filter be appended with AND, whichever come first. An empty filter adds no
    // condition, and the parameters are added in the order of their question marks.
    QString sql = select + QStringLiteral(" FROM contents WHERE 1 = 1");
    QVariantList params;
    if (!search.isEmpty()) {
        sql += QStringLiteral(" AND (title LIKE ? OR body LIKE ? OR tags LIKE ?)");
        const QString pattern = QLatin1Char('%') + search + QLatin1Char('%');
        params << pattern << pattern << pattern;
    }
    if (!type.isEmpty()) {
        sql += QStringLiteral(" AND type = ?");
        params << type;
    }
    if (!status.isEmpty()) {
        sql += QStringLiteral(" AND status = ?");
        params << status;
    }
    sql += QStringLiteral(" ORDER BY id DESC");
    return {sql, params};
}

} // namespace

Rows list_contents(const QString& search, const QString& type, const QString& status) {
    const auto [sql, params] = listing_sql(QStringLiteral("SELECT *"), search, type, status);
    Rows rows = db().query(sql, params);
    for (Row& row : rows)
        row = decoded(std::move(row));
    return rows;
}

std::vector<ContentSummary> list_content_summaries(const QString& search, const QString& type,
                                                   const QString& status) {
    const auto [sql, params] =
        listing_sql(QStringLiteral("SELECT id, type, status, title, tags, created_at, media_paths"), search,
                    type, status);
    std::vector<ContentSummary> out;
    // The indices follow the SELECT list above, 0 for id up to 6 for media_paths, so the two must
    // be changed together. The media are counted from the raw text without building a list of
    // paths.
    db().for_each_row(sql, params, [&out](const RowView& r) {
        out.push_back({r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5),
                       count_media_paths(r.utf8(6))});
    });
    return out;
}

std::vector<ContentTitle> list_content_titles() {
    const auto [sql, params] = listing_sql(QStringLiteral("SELECT id, type, status, title"), {}, {}, {});
    std::vector<ContentTitle> out;
    db().for_each_row(sql, params, [&out](const RowView& r) {
        out.push_back({r.integer(0), r.text(1), r.text(2), r.text(3)});
    });
    return out;
}

// Throws at the first problem and otherwise returns the paths unchanged. The files are judged
// before their number: a video plus an image is refused for the image, two videos for being two.
QStringList validate_media(const QString& type, const QStringList& paths) {
    if (paths.isEmpty())
        throw ContentError(type == TYPE_IMAGE_NOTE ? QStringLiteral("请至少选择一个素材文件")
                                                   : QStringLiteral("请选择一个视频文件"));
    for (const QString& path : paths) {
        if (path.isEmpty() || !QFileInfo(path).isFile())
            throw ContentError(QStringLiteral("素材文件不存在：%1").arg(native(path)));
        const QString ext = file_extension(path);
        const QString name = QFileInfo(path).fileName();
        if (type == TYPE_IMAGE_NOTE && !IMAGE_EXTS.contains(ext))
            throw ContentError(QStringLiteral("图文内容只能添加图片文件（%1 不是图片）").arg(name));
        if (type == TYPE_VIDEO && !VIDEO_EXTS.contains(ext))
            throw ContentError(QStringLiteral("视频内容只能添加一个视频文件（%1 不是视频）").arg(name));
    }
    if (type == TYPE_VIDEO && paths.size() != 1)
        throw ContentError(QStringLiteral("视频内容只能添加一个视频文件"));
    if (type == TYPE_IMAGE_NOTE && paths.size() > MAX_IMAGES)
        throw ContentError(QStringLiteral("图片最多 %1 张").arg(MAX_IMAGES));
    return paths;
}

// The whole creation in one blocking call. If either step throws, the Creation's destructor
// removes what was staged.
qint64 create_content(const QString& type, const QString& title, const QString& body, const QString& tags,
                      const QStringList& media, const NewContentExtras& extras) {
    Creation creation(type, title, body, tags, media, extras);
    creation.stage();
    return creation.commit();
}

// An absent argument leaves its field as it is. The fields are stored one after another, text
// before media, and not in one transaction; a blank title is refused before the first of them is
// written.
void update_content(qint64 content_id, const std::optional<QString>& title,
                    const std::optional<QString>& body, const std::optional<QString>& tags,
                    const std::optional<QStringList>& media, const std::optional<covers::Covers>& covers) {
    const auto row = raw_content(content_id);
    if (!row)
        throw ContentError(missing_text(content_id));
    if (title) {
        if (title->trimmed().isEmpty())
            throw ContentError(QStringLiteral("标题不能为空"));
        db().execute(QStringLiteral("UPDATE contents SET title = ? WHERE id = ?"),
                     {title->trimmed(), content_id});
    }
    if (body)
        db().execute(QStringLiteral("UPDATE contents SET body = ? WHERE id = ?"),
                     {body->isNull() ? QStringLiteral("") : *body, content_id});
    if (tags)
        db().execute(QStringLiteral("UPDATE contents SET tags = ? WHERE id = ?"),
                     {tags->trimmed(), content_id});
    // Covers given together with media go through the same replacement, so that both share its
    // token and its transaction. Covers alone take their own path.
    if (media) {
        MediaReplacement replacement(content_id, *media, covers);
        replacement.stage();
        replacement.commit();
    } else if (covers)
        covers::set_covers(content_id, *covers);
}

void set_status(qint64 content_id, const QString& status) {
    if (status != STATUS_DRAFT && status != STATUS_READY)
        throw ContentError(QStringLiteral("M2 阶段仅支持 draft/ready，收到：%1").arg(status));
    db().execute(QStringLiteral("UPDATE contents SET status = ? WHERE id = ?"), {status, content_id});
}

// Returns the row as it was before the deletion, for the caller's use; the files its media paths
// name are gone by then.
Row delete_content(qint64 content_id) {
    const auto row = raw_content(content_id);
    if (!row)
        throw ContentError(missing_text(content_id));
    const QString referenced =
        QStringLiteral("内容仍被发布任务历史引用，暂不能删除；请保留内容或先处理相关任务");
    // Asked explicitly as well: a legacy database whose upgrade is blocked has no foreign keys.
    auto is_referenced = [&] {
        return db()
            .scalar(QStringLiteral("SELECT 1 FROM publish_tasks WHERE content_id = ? LIMIT 1"), {content_id})
            .isValid();
    };
    // Asked before the folders are moved, so that a refused deletion leaves the disk untouched.
    if (is_referenced())
        throw ContentError(referenced);

    // The folders go aside before the row goes: a crash in between leaves names that start-up
    // recovery settles (back in place while the row is there, removed once it is gone).
    const QString token = random_token();
    const QString media_aside =
        QDir(media_root()).filePath(staging_prefix(content_id) + QStringLiteral("old-") + token);
    const QString cover_aside = covers::cover_dir(content_id) + QStringLiteral(".old-") + token;
    // A folder that cannot be moved aside does not stop the deletion. The flag stays false,
    // put_back then leaves that folder alone, and the clean-up after the transaction removes it
    // from its usual place.
    const bool media_moved =
        (QFileInfo::exists(media_dir(content_id)) || fs::is_link(media_dir(content_id))) &&
        !rename_path(media_dir(content_id), media_aside);
    const bool cover_moved =
        (QFileInfo::exists(covers::cover_dir(content_id)) || fs::is_link(covers::cover_dir(content_id))) &&
        !rename_path(covers::cover_dir(content_id), cover_aside);
    auto put_back = [&] {
        if (media_moved)
            rename_path(media_aside, media_dir(content_id));
        if (cover_moved)
            rename_path(cover_aside, covers::cover_dir(content_id));
    };
    try {
        db().transaction([&] {
            // Asked again inside the transaction, because a task may have come to refer to the
            // content since the first check. The foreign key, where there is one, leads to the
            // same message below.
            if (is_referenced())
                throw ContentError(referenced);
            db().execute(QStringLiteral("DELETE FROM contents WHERE id = ?"), {content_id});
        });
    } catch (const DbError& e) {
        put_back();
        if (e.is_foreign_key())
            throw ContentError(referenced);
        throw;
    } catch (...) {
        put_back();
        throw;
    }
    // Runs only after the row is gone. Both the moved and the original names are cleared, which
    // covers folders that could not be moved, and then the leftovers of earlier interrupted
    // changes.
    fs::remove_tree(media_aside);
    fs::remove_tree(cover_aside);
    fs::remove_tree(media_dir(content_id));
    covers::remove(content_id);
    for (const QString& leftover : leftovers_of(content_id) + covers::leftovers_of(content_id))
        fs::remove_tree(QDir(media_root()).filePath(leftover));
    qCInfo(lcContents).noquote() << QStringLiteral("内容已删除（含素材副本）：id=%1").arg(content_id);
    return decoded(*row);
}

qint64 copy_as_template(qint64 content_id) {
    const auto source = raw_content(content_id);
    if (!source)
        throw ContentError(missing_text(content_id));
    // Media and covers are settled before they are read as sources, so that the stored paths lead
    // to the copies the row means.
    recover_content_folder(content_id, leftovers_of(content_id));
    covers::recover(content_id, covers::leftovers_of(content_id));
    const QString type = source->value(QStringLiteral("type")).toString();
    const QStringList media = decode_media_paths(source->value(QStringLiteral("media_paths")).toString());
    // The copy is whole only with its per-platform texts and covers: they go in with its row.
    NewContentExtras creation;
    creation.covers = covers::load(content_id);
    // Runs inside the new row's transaction with its fresh id, so a failure to copy the platform
    // texts rolls the new content back as a whole.
    creation.also_write = [content_id](qint64 id) { platform_texts::copy(content_id, id); };
    Creation copy(type, source->value(QStringLiteral("title")).toString() + QStringLiteral("（副本）"),
                  source->value(QStringLiteral("body")).toString(),
                  source->value(QStringLiteral("tags")).toString(), media, creation,
                  QStringLiteral("素材复制失败：%1"));
    // The media are copied into a folder of the new content, so deleting or editing either one
    // leaves the other's files alone. A source file that has gone missing is refused here, by the
    // check in stage().
    copy.stage();
    return copy.commit();
}

} // namespace tarn::content_manager
