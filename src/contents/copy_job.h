#pragma once

// Media copies on a worker thread, so that a 1 GiB video never holds the window: the copies run
// there with progress for every file and a cancel, and what must happen where the database is
// (the commit) runs back on the job's own thread once the copies are whole.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

namespace tarn {

class CopyJob final : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Waiting, Running, Done, Cancelled, Failed };

    // `sources` are the files `stage` copies (for the byte totals); `stage` runs on the worker and
    // must not touch the database; `commit` runs on this object's thread after a stage that ended
    // with no cancel. Either may throw; the text of what they threw becomes error().
    CopyJob(QStringList sources, std::function<void()> stage, std::function<void()> commit,
            QObject* parent = nullptr);
    ~CopyJob() override;

    void start();
    // Stops the copy at the next chunk; the stage then cleans up and the commit never runs. A
    // cancel that comes after the copies ended but before the commit still wins.
    void cancel();
    bool cancel_requested() const { return _cancel.load(); }
    // Asked on this object's thread before the commit, for a cancel that a view holds itself.
    void set_cancel_check(std::function<bool()> asked) { _cancel_check = std::move(asked); }

    Outcome outcome() const { return _outcome; }
    bool running() const { return _outcome == Outcome::Running; }
    QString error() const { return _error; }
    qint64 total_bytes() const { return _total; }
    int file_count() const { return int(_sources.size()); }

    // Runs a local event loop until the job has ended; the window keeps painting meanwhile.
    void wait();

signals:
    // `file` counts from 1; bytes of the current file and of all files.
    void progress(int file, int files, const QString& name, qint64 file_done, qint64 file_total, qint64 done,
                  qint64 total);
    void finished();

private:
    void _on_stage_ended();

    QStringList _sources;
    std::function<void()> _stage, _commit;
    std::function<bool()> _cancel_check;
    qint64 _total = 0;
    std::atomic<bool> _cancel{false};
    Outcome _outcome = Outcome::Waiting;
    QString _error;
    QString _stage_error; // written by the worker, read after it ended
    bool _stage_cancelled = false;
    QThread* _thread = nullptr;
};

// The copy jobs of the content library's two slow steps.
namespace content_manager {
class Creation;
class MediaReplacement;
} // namespace content_manager

// Creates the content when the job is done: `*id` holds the new id afterwards.
std::unique_ptr<CopyJob> creation_job(std::shared_ptr<content_manager::Creation> creation,
                                      std::shared_ptr<qint64> id, QObject* parent = nullptr);
std::unique_ptr<CopyJob> replacement_job(std::shared_ptr<content_manager::MediaReplacement> replacement,
                                         QObject* parent = nullptr);

} // namespace tarn
