#pragma once

// Bulk import from a folder: each sub-folder (or each loose video file) becomes one content.
// A sub-folder holds images or one video, optional 标题.txt / title.txt, 正文.txt / body.txt,
// 话题.txt / tags.txt and a cover 封面.* / cover.*.

#include <QString>
#include <QStringList>

namespace tarn::folder_import {

struct Planned {
    QString source; // the sub-folder or the loose video file
    QString type;   // image_note / video; empty when nothing usable was found
    QString title, body, tags;
    QStringList media;
    QString cover;
    QStringList problems; // any of these: the content is not created
    QStringList warnings; // rule refusals per platform: created, but not publishable there yet
    bool ok() const { return problems.isEmpty(); }
};

// The sources of an import root, in name order: sub-folders and loose video files.
QStringList list_sources(const QString& root);
// Plans one source; `platforms` are the keys whose publish rules are checked.
Planned plan_source(const QString& source, const QStringList& platforms);

// Creates one planned content with the given status (draft / ready), its cover included;
// all-or-nothing. Returns the new id; throws ContentError.
qint64 import_planned(const Planned& planned, const QString& status);

} // namespace tarn::folder_import
