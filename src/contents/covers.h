#pragma once

// Cover images of video contents: a 3:4 portrait cover and, for the platforms that take one, a
// 4:3 landscape cover. Copies live in media/cover_<id>, beside the content's media folder, so
// that replacing the media never touches them.
//
// The cover row is what counts. Every change copies into cover_<id>.new-<token> under names that
// carry the token, commits the row naming those names, and only then swaps the folders; so after a
// crash the folder (final, staging or aside) that holds the files the row names is the right one,
// and start-up recovery puts it in place.

#include <QString>
#include <QStringList>

namespace tarn::covers {

inline const QStringList COVER_EXTS = {QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                       QStringLiteral(".png"), QStringLiteral(".webp")};
inline const QString COVER_FILTER = QStringLiteral("封面图片 (*.jpg *.jpeg *.png *.webp)");

struct Covers {
    QString portrait;  // empty: none
    QString landscape; // empty: none
    bool operator==(const Covers&) const = default;
    bool empty() const { return portrait.isEmpty() && landscape.isEmpty(); }
};

Covers load(qint64 content_id);
// Error text for a cover file that cannot be used, or empty.
QString check_file(const QString& path);
// Makes `sources` the content's covers: new files are copied, a path equal to the stored copy
// keeps it, an empty one removes it. All-or-nothing, also across a crash; throws ContentError.
void set_covers(qint64 content_id, const Covers& sources);
void remove(qint64 content_id);
QString cover_dir(qint64 content_id);

// The steps of a change, for a content created together with its covers.
// Copies the sources into `folder` (created here) under names that carry `token`; a source equal
// to the copy in `kept` keeps that copy's name. Returns the file names of the copies. Throws
// ContentError and then leaves no `folder`.
Covers stage(const Covers& sources, const QString& folder, const QString& token, const Covers& kept = {});
// Writes the row naming the staged `names` inside cover_<id> (none: no row); joins the caller's
// transaction. Throws DbError.
void write_row(qint64 content_id, const Covers& names);
// After the row is committed: `staging` takes the place of cover_<id>. Never throws; what cannot
// be done now is left for recovery, which the row leads.
void place_staged(qint64 content_id, const QString& staging);

// Names in the media folder that belong to a cover change in flight: "cover_<id>.new-*",
// "cover_<id>.old-*", or anything else after "cover_" that is not a bare id.
bool is_in_flight_name(const QString& name);
// Settles one content's leftovers (names in the media folder): the folder holding the files the
// row names becomes cover_<id>; a row whose files are gone goes back to the previous cover when
// its aside copy is there, else to no cover, with a log line. Returns the leftovers dealt with.
int recover(qint64 content_id, const QStringList& leftovers);
// For a change of media and covers made under one `token`: true when its cover side shows that
// the change was not committed (its staged copies are not what the row names, or the covers it
// moved aside are still named). False when committed or when the leftovers cannot tell.
bool change_uncommitted(qint64 content_id, const QString& token, const QStringList& leftovers);
// The leftovers of one content, for a recovery before a change.
QStringList leftovers_of(qint64 content_id);

} // namespace tarn::covers
