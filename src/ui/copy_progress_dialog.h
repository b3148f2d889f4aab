#pragma once

// The progress of a media copy running on a worker: which file of how many, its bytes and the
// whole, and a cancel. The window stays live meanwhile; input to it waits behind this dialog.

#include "contents/content_manager.h"

#include <QProgressDialog>

namespace tarn {

class CopyJob;

class CopyProgressDialog final : public QProgressDialog {
    Q_OBJECT
public:
    CopyProgressDialog(CopyJob& job, QWidget* parent);

    // Copies of at most this many bytes in total show the dialog only if they outlast a moment.
    static void set_threshold(qint64 bytes); // tests
    static qint64 threshold();

private:
    void _on_progress(int file, int files, const QString& name, qint64 file_done, qint64 file_total,
                      qint64 done, qint64 total);
};

namespace copy_progress {

// Runs the job under a CopyProgressDialog and returns once it has ended; throws ContentError
// with the job's error when it failed or was cancelled ("已取消").
void run(QWidget* parent, CopyJob& job);

// The editor's save of a new content and of replaced media, copying on a worker.
qint64 create_content(QWidget* parent, const QString& type, const QString& title, const QString& body,
                      const QString& tags, const QStringList& media,
                      const content_manager::NewContentExtras& extras);
void replace_media(QWidget* parent, qint64 content_id, const QStringList& media,
                   const std::optional<covers::Covers>& covers);

} // namespace copy_progress

} // namespace tarn
