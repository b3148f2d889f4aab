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
qint64 create_content(const QString& type, const QString& title, const QString& body, const QString& tags,
                      const QStringList& media);
// What a new content brings beyond its texts and media; written in the same step as its row, so
// that even a crash leaves the content whole or not there at all.
struct NewContentExtras {
    covers::Covers covers;         // source files of the covers; empty: none
    QString status = STATUS_DRAFT; // draft or ready
    // Looks at the copies before anything is committed (they may differ from what was chosen if a
    // file changed meanwhile); a ContentError refuses the content with its message.
    std::function<void(const QStringList& media_copies, const covers::Covers& cover_copies)> check_copies;
    // More rows of the new content (its per-platform texts), written inside its transaction.
    std::function<void(qint64 content_id)> also_write;
};
qint64 create_content(const QString& type, const QString& title, const QString& body, const QString& tags,
                      const QStringList& media, const NewContentExtras& extras);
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
// Array elements as text; anything that is not a JSON array gives an empty list.
QStringList decode_media_paths(const QString& text);
// decode_media_paths(text).size() of the UTF-8 text, without building the list.
int count_media_paths(QByteArrayView utf8);
// data/media/content_<id>
QString media_dir(qint64 content_id);

// Progress of media copies on this thread: called with the bytes copied so far of the current
// file and its size; returning false cancels the copy, which then fails with "已取消" and leaves
// the content as it was. Set it around a save; an empty function removes it.
using CopyProgress = std::function<bool(qint64 done, qint64 total)>;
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
