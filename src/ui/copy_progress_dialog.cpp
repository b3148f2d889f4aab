/*
 * Runs a copy job behind a window-modal progress dialog and turns its outcome into a return or a
 * ContentError. run() builds the dialog first, so that its connections exist before the job
 * starts, then waits for the end. Progress flows from the job into the label and bar, while a
 * cancel flows back through the button's signal, a check the job can call and a polling timer.
 * create_content() and replace_media() wrap their work in a job and pass it to run().
 */
#include "ui/copy_progress_dialog.h"

#include "contents/copy_job.h"
#include "core/errors.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcCopyProgress, "tarn.ui.copy_progress_dialog")

namespace tarn {

namespace cm = content_manager;

namespace {

qint64 g_threshold = 300LL * 1024 * 1024;
// A small copy that ends within this is not worth a flashing dialog.
constexpr int SHOW_AFTER_MS = 400;
constexpr int STEPS = 1000;

// Rounded to whole megabytes with the locale's grouping: 1.5 GiB reads "1,536 MB", and a file
// under half a megabyte reads "0 MB".
QString megabytes(qint64 bytes) {
    return QLocale(QLocale::Chinese, QLocale::China).toString(double(bytes) / (1024.0 * 1024.0), 'f', 0) +
           QStringLiteral(" MB");
}

} // namespace

void CopyProgressDialog::set_threshold(qint64 bytes) {
    g_threshold = bytes;
}

qint64 CopyProgressDialog::threshold() {
    return g_threshold;
}

CopyProgressDialog::CopyProgressDialog(CopyJob& job, QWidget* parent)
    : QProgressDialog(QStringLiteral("正在复制素材到素材库…"), QStringLiteral("取消"), 0, STEPS, parent) {
    setObjectName(QStringLiteral("copyProgress"));
    setWindowTitle(QStringLiteral("复制素材"));
    setWindowModality(Qt::WindowModal);
    // Reaching the maximum must neither hide nor reset the dialog; the job's finished() closes it.
    setAutoClose(false);
    setAutoReset(false);
    setMinimumWidth(420);
    setMinimumDuration(SHOW_AFTER_MS);
    setValue(0);
    // A big copy shows at once: its first progress may be seconds away on a slow disk.
    if (job.total_bytes() > g_threshold)
        show();
    connect(&job, &CopyJob::progress, this, &CopyProgressDialog::_on_progress);
    connect(this, &QProgressDialog::canceled, &job, &CopyJob::cancel);
    // cancel() called on the dialog itself sends no canceled(): the job asks, and a timer passes
    // it on so that the copy stops without waiting for its end.
    job.set_cancel_check([this] { return wasCanceled(); });
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, &job, [this, &job] {
        if (wasCanceled())
            job.cancel();
    });
    poll->start(50);
    connect(&job, &CopyJob::finished, this, &QProgressDialog::close);
}

void CopyProgressDialog::_on_progress(int file, int files, const QString& name, qint64 file_done,
                                      qint64 file_total, qint64 done, qint64 total) {
    // Progress arriving after a cancel is dropped, since setValue() could bring the hidden dialog
    // back.
    if (wasCanceled())
        return;
    // The last four texts go into one arg() call, so a file name containing "%4" is not itself
    // substituted.
    setLabelText(QStringLiteral("正在复制第 %1/%2 个文件：%3\n%4 / %5（共 %6）")
                     .arg(file)
                     .arg(files)
                     .arg(name, megabytes(file_done), megabytes(file_total), megabytes(total)));
    // The bar stops at 999 of 1000 even when all bytes are done; half the bytes give 500. A total
    // of 0 is divided as 1.
    setValue(int(std::min<qint64>(STEPS - 1, done * STEPS / std::max<qint64>(1, total))));
}

namespace copy_progress {

void run(QWidget* parent, CopyJob& job) {
    CopyProgressDialog dialog(job, parent);
    job.start();
    job.wait();
    // The check captures the dialog, which dies when this function returns or throws, so the job
    // must drop it first.
    job.set_cancel_check({});
    if (job.outcome() == CopyJob::Outcome::Cancelled)
        throw ContentError(QStringLiteral("复制已取消，内容保持原样"));
    if (job.outcome() != CopyJob::Outcome::Done)
        throw ContentError(job.error());
}

qint64 create_content(QWidget* parent, const QString& type, const QString& title, const QString& body,
                      const QString& tags, const QStringList& media, const cm::NewContentExtras& extras) {
    auto creation = std::make_shared<cm::Creation>(type, title, body, tags, media, extras);
    auto id = std::make_shared<qint64>(0);
    const auto job = creation_job(creation, id);
    run(parent, *job);
    // run() throws unless the job ended as Done, so a failed or cancelled creation never returns
    // an id.
    return *id;
}

void replace_media(QWidget* parent, qint64 content_id, const QStringList& media,
                   const std::optional<covers::Covers>& covers) {
    const auto job = replacement_job(std::make_shared<cm::MediaReplacement>(content_id, media, covers));
    run(parent, *job);
}

} // namespace copy_progress

} // namespace tarn
