#pragma once

// The content library: rows of `contents` and one media folder of copies per content.

#include "contents/covers.h"
#include "core/errors.h"
#include "core/row.h"

#include <QByteArrayView>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace tarn::content_manager {

inline const QString TYPE_IMAGE_NOTE = QStringLiteral("image_note");
inline const QString TYPE_VIDEO = QStringLiteral("video");
inline const QString STATUS_DRAFT = QStringLiteral("draft");
inline const QString STATUS_READY = QStringLiteral("ready");
inline constexpr int MAX_IMAGES = 18;
inline const QStringList IMAGE_EXTS = {QStringLiteral(".bmp"), QStringLiteral(".gif"),
                                       QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                       QStringLiteral(".png"), QStringLiteral(".webp")};
inline const QStringList VIDEO_EXTS = {QStringLiteral(".avi"), QStringLiteral(".flv"), QStringLiteral(".m4v"),
                                       QStringLiteral(".mkv"), QStringLiteral(".mov"), QStringLiteral(".mp4"),
                                       QStringLiteral(".wmv"), QStringLiteral(".webm")};

// Rows hand out `media_paths` decoded as a QStringList.
std::optional<Row> get_content(qint64 content_id);
Rows list_contents(const QString& search = {}, const QString& type = {}, const QString& status = {});
// What a list of contents shows, read without the bodies or the media paths (same filters and
// order as list_contents): the library's list reads this on every keystroke.
struct ContentSummary {
    qint64 id = 0;
    QString type, status, title, tags, created_at;
    int media_count = 0;
};
std::vector<ContentSummary> list_content_summaries(const QString& search = {}, const QString& type = {},
                                                   const QString& status = {});
// Id, type, status and title of every content, newest first: what a chooser of contents shows,
// without reading the media lists that make up most of a content's row.
struct ContentTitle {
    qint64 id = 0;
    QString type, status, title;
};
std::vector<ContentTitle> list_content_titles();
QStringList validate_media(const QString& type, const QStringList& paths);
// What a new content brings beyond its texts and media; written in the same step as its row, so
// that even a crash leaves the content whole or not there at all.
struct NewContentExtras {
    covers::Covers covers;         // source files of the covers; empty: none
    QString status = STATUS_DRAFT; // draft or ready
    // Looks at the copies before anything is committed (they may differ from what was chosen if a
    // file changed meanwhile); a ContentError refuses the content with its message. Runs where the
    // copies are made, so it must not touch the database.
    std::function<void(const QStringList& media_copies, const covers::Covers& cover_copies)> check_copies;
    // More rows of the new content (its per-platform texts), written inside its transaction.
    std::function<void(qint64 content_id)> also_write;
};

// The one way a content comes into being (the editor, the folder import and a template copy all
// take it): the copies are made in a folder no row names, then the row, its covers and whatever
// `also_write` adds are committed in one transaction together with the moves of those folders,
// and only then do the folders take their final names. Start-up recovery drops staging without a
// committed row and finishes the last moves for one with a row.
//
// Copying can take minutes, so it is a step of its own: construct and commit() on the thread that
// owns the database, stage() (the copies, no database) on any thread in between. A Creation that
// is destroyed without a commit removes what it copied.
class Creation final {
public:
    // Throws ContentError for a type, title or status that cannot be.
    Creation(const QString& type, const QString& title, const QString& body, const QString& tags,
             const QStringList& media, NewContentExtras extras = {},
             QString failure = QStringLiteral("素材入库失败：%1"));
    ~Creation();
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;

    // Every file stage() copies, in the order it copies them.
    QStringList sources() const;
    // Throws ContentError (with "已取消" when the copy progress said stop) and then leaves nothing.
    void stage();
    // Returns the new id; throws ContentError or DbError and then leaves nothing.
    qint64 commit();

private:
    void _discard() noexcept;
    QString _type, _title, _body, _tags, _failure;
    QStringList _media;
    NewContentExtras _extras;
    QString _token, _root, _pending, _pending_covers;
    QStringList _names;
    covers::Covers _cover_names;
    bool _staged = false, _committed = false;
};

qint64 create_content(const QString& type, const QString& title, const QString& body, const QString& tags,
                      const QStringList& media, const NewContentExtras& extras = {});

// Replaces a content's media and, when `covers` is given, its covers in one step (all-or-nothing,
// also across a crash): the copies are staged in a fresh folder beside content_<id> under one
// token, the folders swapped by renames, then the media list and the cover row committed together
// and the cover folder put in place last. Nothing of the old set is touched before commit().
// Threads as for Creation: construct and commit() where the database is, stage() anywhere.
class MediaReplacement final {
public:
    // Settles leftovers of an earlier interrupted change and checks the new files; throws ContentError.
    MediaReplacement(qint64 content_id, const QStringList& media,
                     const std::optional<covers::Covers>& covers = std::nullopt);
    ~MediaReplacement();
    MediaReplacement(const MediaReplacement&) = delete;
    MediaReplacement& operator=(const MediaReplacement&) = delete;

    QStringList sources() const;
    void stage();
    void commit();

private:
    void _discard() noexcept;
    qint64 _id = 0;
    QStringList _media;
    std::optional<covers::Covers> _cover_change;
    QString _token, _staging, _old_dir, _final_dir, _cover_final, _cover_staging, _cover_aside;
    QStringList _names;
    covers::Covers _cover_names;
    bool _staged = false, _committed = false;
};

// Media and covers passed together are replaced in one step (all-or-nothing, also across a
// crash); covers alone as covers::set_covers.
void update_content(qint64 content_id, const std::optional<QString>& title = std::nullopt,
                    const std::optional<QString>& body = std::nullopt,
                    const std::optional<QString>& tags = std::nullopt,
                    const std::optional<QStringList>& media = std::nullopt,
                    const std::optional<covers::Covers>& covers = std::nullopt);
void set_status(qint64 content_id, const QString& status);
Row delete_content(qint64 content_id);
qint64 copy_as_template(qint64 content_id);

// Helpers shared with the pages and the rules.
// Lower-cased last extension with its dot (".jpg"), empty when the name has none.
QString file_extension(const QString& path);
// JSON array text with ", " between items and non-ASCII kept.
QString encode_media_paths(const QStringList& paths);
// The one decoder (core/media_paths): nulls and empty names are no paths; anything that is not
// a JSON array gives an empty list.
QStringList decode_media_paths(const QString& text);
// decode_media_paths(text).size() of the UTF-8 text, without building the list.
int count_media_paths(QByteArrayView utf8);
// data/media/content_<id>
QString media_dir(qint64 content_id);

// Progress of media and cover copies on this thread: called with 0 when a file starts and then
// with the bytes copied so far of that file and its size; returning false cancels the copy, which
// then fails with "已取消" and leaves the content as it was. An empty function removes it.
using CopyProgress = std::function<bool(const QString& source, qint64 done, qint64 total)>;
void set_copy_progress(CopyProgress progress);

// Copies one file without ever overwriting `target`, keeping the source's modification and
// access times. On failure nothing is left at `target` and `error` (if given) says why.
bool copy_file_keep_times(const QString& source, const QString& target, QString* error = nullptr);

// Settles media and cover folders left half-replaced by an interrupted creation, replacement or
// cover change (start-up calls it): a content whose folder was moved aside gets it back, a cover
// row follows its files, and staging leftovers are removed. Returns the leftovers dealt with.
// A start finds the folder as it was left noted here and reads none of its names.
int recover_media_folders();
// At the end of a run: notes the media folder as holding nothing in flight, when it does.
void note_media_at_rest();

} // namespace tarn::content_manager
