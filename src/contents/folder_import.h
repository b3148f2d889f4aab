#pragma once

// Bulk import from a folder: each sub-folder (or each loose video file) becomes one content.
// A sub-folder holds images or one video, optional 标题.txt / title.txt, 正文.txt / body.txt,
// 话题.txt / tags.txt and a cover 封面.* / cover.*.

#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarn::content_manager {
class Creation;
}

namespace tarn::folder_import {

// Image formats this computer can decode, as lower-case suffixes ("jpg" for JPEG); the widgets
// layer reads them from its image readers. nullopt: not asked (every image kind is taken).
using ImageFormats = std::optional<QSet<QString>>;

struct Planned {
    QString source; // the sub-folder or the loose video file
    QString type;   // image_note / video; empty when nothing usable was found
    QString title, body, tags;
    QStringList media;
    QString cover;
    QStringList problems;       // any of these: the content is not created
    QStringList warnings;       // rule refusals per platform: created, but not publishable there yet
    ImageFormats image_formats; // what the plan was judged with; the copies are judged the same way
    bool ok() const { return problems.isEmpty(); }
};

// The sources of an import root in natural name order (2 before 10): sub-folders, then loose
// video files.
QStringList list_sources(const QString& root);
// Plans one source; `platforms` are the keys whose publish rules are checked. Reads the text
// files and the first bytes of every media file; copies nothing.
Planned plan_source(const QString& source, const QStringList& platforms,
                    const ImageFormats& formats = std::nullopt);

// The creation of one planned content with the given status (draft / ready), its cover included:
// all-or-nothing, its copies to be staged wherever the caller likes. Throws ContentError.
std::unique_ptr<content_manager::Creation> prepare_import(const Planned& planned, const QString& status);
void log_imported(const Planned& planned, qint64 id);
// prepare_import, staged and committed here. Returns the new id; throws ContentError.
qint64 import_planned(const Planned& planned, const QString& status);

} // namespace tarn::folder_import
