/*
 * Runs a slow copy step on a worker thread, then its commit on the thread that owns the job.
 * start() launches the worker, whose copies report through a progress callback. When that thread
 * finishes, a queued signal brings control back to _on_stage_ended(), which settles the outcome,
 * commits if nothing went wrong and emits finished(). The cancel flag is shared while both threads
 * run and is therefore atomic; the stage results are plain fields, read after the worker has been
 * joined.
 */
#include "contents/copy_job.h"

#include "contents/content_manager.h"
#include "core/errors.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <chrono>

Q_LOGGING_CATEGORY(lcCopyJob, "tarn.contents.copy_job")

namespace tarn {

namespace {

// Progress is sent at most this often: a bar cannot show more, and a flood of queued signals
// would itself keep the event loop busy.
constexpr auto REPORT_EVERY = std::chrono::milliseconds(40);

QString text_of(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e))
        return error->user_text();
    return QString::fromUtf8(e.what());
}

} // namespace

CopyJob::CopyJob(QStringList sources, std::function<void()> stage, std::function<void()> commit,
                 QObject* parent)
    : QObject(parent), _sources(std::move(sources)), _stage(std::move(stage)), _commit(std::move(commit)) {
    // Sizes are measured before the copy starts, and a file that does not exist adds 0.
    for (const QString& path : _sources)
        _total += QFileInfo(path).size();
}

// The worker's lambda uses this object, so destruction asks it to stop and blocks until it has. On
// this path the commit does not run and finished() is not emitted.
CopyJob::~CopyJob() {
    if (_thread) {
        _cancel = true;
        _thread->wait();
        delete _thread;
    }
}

void CopyJob::start() {
    if (_outcome != Outcome::Waiting)
        return;
    _outcome = Outcome::Running;
    _thread = QThread::create([this] {
        // Only this thread's copies report here; the job's own thread is never called from it.
        int file = 0;
        qint64 before = 0, file_size = 0;
        QString current;
        auto last = std::chrono::steady_clock::now() - REPORT_EVERY;
        content_manager::set_copy_progress([&](const QString& source, qint64 done, qint64 total) {
            // The first report of a new source closes the previous file. With files of 10 and 30
            // bytes, `before` is 10 once the second starts, so 5 bytes into it the overall count
            // is 15.
            if (done == 0 && source != current) {
                before += file_size;
                file_size = total;
                current = source;
                ++file;
            }
            const auto now = std::chrono::steady_clock::now();
            // The start and end of a file bypass the rate limit, so the bar does not stop short of
            // a finished file.
            if (done == 0 || done >= total || now - last >= REPORT_EVERY) {
                last = now;
                // A file may have grown since the constructor measured it; raising the total keeps
                // the overall count from passing it.
                emit progress(std::min(file, int(_sources.size())), int(_sources.size()),
                              QFileInfo(source).fileName(), done, total, before + done,
                              std::max(_total, before + done));
            }
            return !_cancel.load();
        });
        try {
            _stage();
        } catch (const std::exception& e) {
            _stage_error = text_of(e);
        } catch (...) {
            _stage_error = QStringLiteral("未知错误");
        }
        _stage_cancelled = _cancel.load();
        // The callback holds references to locals of this lambda, so it must be gone before they
        // are.
        content_manager::set_copy_progress({});
    });
    // The signal is emitted from the worker; queueing it makes the slot, and with it the commit,
    // run on the job's thread.
    connect(_thread, &QThread::finished, this, &CopyJob::_on_stage_ended, Qt::QueuedConnection);
    _thread->start();
}

void CopyJob::cancel() {
    _cancel = true;
}

void CopyJob::_on_stage_ended() {
    if (!_thread)
        return; // already settled by wait()
    // finished() can arrive just before the thread has really ended. Joining it makes the delete
    // valid and the worker's plain fields readable.
    _thread->wait();
    delete _thread;
    _thread = nullptr;
    // Nothing may leave this slot: whatever the commit throws becomes the job's error.
    try {
        if (_cancel_check && _cancel_check())
            _cancel = true;
        // Cancel is tested before the stage error because a cancelled copy also throws, and would
        // otherwise be reported as a failure.
        if (_stage_cancelled || _cancel.load()) {
            _outcome = Outcome::Cancelled;
            _error = QStringLiteral("已取消");
        } else if (!_stage_error.isEmpty()) {
            _outcome = Outcome::Failed;
            _error = _stage_error;
        } else {
            _commit();
            _outcome = Outcome::Done;
        }
    } catch (const std::exception& e) {
        _outcome = Outcome::Failed;
        _error = text_of(e);
    } catch (...) {
        _outcome = Outcome::Failed;
        _error = QStringLiteral("未知错误");
    }
    if (_outcome != Outcome::Done)
        qCInfo(lcCopyJob).noquote() << QStringLiteral("素材复制未完成：%1").arg(_error);
    emit finished();
}

void CopyJob::wait() {
    if (_outcome == Outcome::Waiting)
        start();
    if (!running())
        return;
    QEventLoop loop;
    connect(this, &CopyJob::finished, &loop, &QEventLoop::quit);
    if (running())
        loop.exec();
    // The loop also ends when the application quits: the copy is then given up, not left behind.
    if (running()) {
        cancel();
        // Called directly because the loop is no longer there to deliver the queued call. Should
        // that call still arrive later, it finds `_thread` null and returns.
        _on_stage_ended();
    }
}

// Both lambdas share ownership, so the creation lives at least as long as the job. `*id` is
// written when the commit returns and keeps its old value on a cancel or failure.
std::unique_ptr<CopyJob> creation_job(std::shared_ptr<content_manager::Creation> creation,
                                      std::shared_ptr<qint64> id, QObject* parent) {
    const QStringList sources = creation->sources();
    return std::make_unique<CopyJob>(
        sources, [creation] { creation->stage(); }, [creation, id] { *id = creation->commit(); }, parent);
}

std::unique_ptr<CopyJob> replacement_job(std::shared_ptr<content_manager::MediaReplacement> replacement,
                                         QObject* parent) {
    const QStringList sources = replacement->sources();
    return std::make_unique<CopyJob>(
        sources, [replacement] { replacement->stage(); }, [replacement] { replacement->commit(); }, parent);
}

} // namespace tarn
