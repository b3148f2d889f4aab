#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <utility>

namespace tarn {

namespace engine_output {
class Capture;
}

// Runs publish items through the engine strictly one at a time, with a random gap between
// items, a per-run time-out, a poll for scheduled tasks that fall due, and a safe stop.
class PublishScheduler final : public QObject {
    Q_OBJECT
public:
    static constexpr double DEFAULT_GAP_MIN_SEC = 240;
    static constexpr double DEFAULT_GAP_MAX_SEC = 360;
    static constexpr double DEFAULT_DUE_POLL_SEC = 30;
    static constexpr double DEFAULT_PROCESS_TIMEOUT_SEC = 1800;

    static const QString STOP_REASON;
    static const QString TIMEOUT_REASON;
    static const QString PROCESS_ERROR_REASON;

    explicit PublishScheduler(QObject* parent = nullptr);
    ~PublishScheduler() override;

    void start();
    void stop();
    void enqueue_task(qint64 task_id);
    // Forgets the waiting items of a task the user cancelled, so that no gap is spent on them;
    // the run in progress is never one of them and is left alone.
    void drop_task(qint64 task_id);

    // Read-only views for tests and diagnostics.
    bool is_busy() const { return _busy; }
    bool is_cooling() const { return _cooldown; }
    bool is_started() const { return _started; }
    bool is_stopping() const { return _stopping; }
    QList<std::pair<qint64, qint64>> pending() const { return _pending; }
    double gap_min() const { return _gap_min; }
    double gap_max() const { return _gap_max; }
    int due_poll_ms() const { return _due_timer.interval(); }
    double process_timeout_sec() const { return _process_timeout_sec; }

signals:
    void item_changed(qint64 item_id);
    void task_changed(qint64 task_id);
    void notice(const QString& text);

private:
    struct Run {
        qint64 task_id;
        qint64 item_id;
        QString account_name;
    };

    void _on_due_poll();
    void _try_next();
    void _run_item(qint64 task_id, qint64 item_id);
    void _drain(QProcess* proc);
    void _on_finished(QProcess* proc, int exit_code, QProcess::ExitStatus status);
    void _on_error(QProcess* proc, QProcess::ProcessError error);
    void _on_timeout();
    void _abort_current(const QString& reason, bool finish_step);
    void _finish_step();
    void _schedule_next();

    double _gap_min = DEFAULT_GAP_MIN_SEC;
    double _gap_max = DEFAULT_GAP_MAX_SEC;
    double _process_timeout_sec = DEFAULT_PROCESS_TIMEOUT_SEC;
    QList<std::pair<qint64, qint64>> _pending;
    bool _busy = false;
    bool _cooldown = false;
    bool _started = false;
    bool _stopping = false;
    QPointer<QProcess> _proc;
    std::optional<Run> _current;
    std::unique_ptr<engine_output::Capture> _capture;
    double _since_ts = 0;
    QTimer _due_timer;
    QTimer _process_timer;
};

} // namespace tarn
