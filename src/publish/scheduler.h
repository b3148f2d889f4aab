#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include "core/row.h"
#include "publish/pacer.h"

#include <memory>
#include <optional>
#include <utility>

namespace tarn {

class Settings;

namespace engine {
class EngineRun;
}
namespace publish_adapter {
struct EngineResult;
}
namespace task_service {
class InterruptedRepair;
}
namespace run_inputs {
struct Inputs;
}

// A publish run that waits for the SMS code the platform sent to the account's phone.
struct SmsCodeRequest {
    qint64 task_id = 0;
    qint64 item_id = 0;
    qint64 account_id = 0;
    QString platform;
    QString account_name;
    QString file;       // where the engine polls for the code
    QDateTime deadline; // when the run's time-out ends it (tarn::clock time)
};

// Runs publish items through the engine strictly one at a time, with a random gap between
// items, a per-run time-out, a poll for scheduled tasks that fall due, and a safe stop.
class PublishScheduler final : public QObject {
    Q_OBJECT
public:
    static const QString STOP_REASON;
    // Why a run that reached its time-out is 待确认: the limit, the platform and where to raise it.
    static QString timeout_reason(const QString& platform, double seconds);
    static const QString PROCESS_ERROR_REASON;
    static const QString START_FAILED_REASON;
    static const QString START_TIMEOUT_REASON;
    static const QString UNWRITTEN_SUCCESS_REASON;
    static const QString SMS_CANCEL_REASON;
    static const QString SMS_TIMEOUT_REASON;
    static const QString USER_ABORT_REASON;

    // Reads <data folder>/config.json into settings of its own (tests and tools that run a
    // scheduler alone).
    explicit PublishScheduler(QObject* parent = nullptr);
    // Works on the application's one `settings`, which must outlive the scheduler.
    PublishScheduler(Settings* settings, QObject* parent);
    ~PublishScheduler() override;

    void start();
    void stop();
    void enqueue_task(qint64 task_id);
    // Forgets the waiting items of a task the user cancelled, so that no gap is spent on them;
    // the run in progress is never one of them and is left alone.
    void drop_task(qint64 task_id);
    // Ends the run in progress now when it is one of the task's: the engine may have reached the
    // platform, so the item becomes 待确认 (USER_ABORT_REASON). False when no run of the task goes.
    bool abort_task_run(qint64 task_id);
    // The task of the run in progress, if any.
    std::optional<qint64> running_task() const {
        return _current ? std::optional<qint64>(_current->task_id) : std::nullopt;
    }

    // Pacing rules, pause thresholds and the stored pause state. Without settings the queue
    // runs as it always did: one item after another with the random gap between them.
    // The per-platform time-outs are read from it at every start, so a change on the settings page
    // applies to the next item.
    void set_settings(Settings* settings) { _pacer.set_settings(settings); }
    PublishPacer* pacer() { return &_pacer; }

    // The SMS code the running item waits for, if any.
    std::optional<SmsCodeRequest> sms_request() const { return _sms; }
    // Hands the code to the engine of `item_id`; empty on success, else why not (for the operator).
    QString provide_sms_code(qint64 item_id, const QString& code);
    // The operator will not give the code: the run ends and the item waits as 待确认. False when
    // that item is no longer running.
    bool cancel_sms_wait(qint64 item_id);

    // Read-only views for tests and diagnostics.
    bool is_busy() const { return _busy; }
    bool is_cooling() const { return _cooldown; }
    bool is_started() const { return _started; }
    // The repair of what the last run left unfinished still runs: nothing is handed to the
    // engine, and nothing a person does may change an item, until repair_ended.
    bool is_repairing() const { return _repair != nullptr; }
    // Up to this many unfinished items are repaired at once in start(); more are repaired after
    // it returns, in slices between events. Tests lower it to reach the sliced repair.
    // Returns the bound it replaces.
    static qint64 set_repair_in_slices_above(qint64 items);
    // The line that refuses a change to items while the repair runs.
    static const QString REPAIRING_TEXT;
    bool is_stopping() const { return _stopping; }
    bool has_unwritten_result() const { return _unwritten.has_value(); }
    // The account whose publish the engine is running now.
    std::optional<qint64> running_account() const {
        return _current ? std::optional<qint64>(_current->account_id) : std::nullopt;
    }
    QList<std::pair<qint64, qint64>> pending() const { return _pending; }
    double gap_min() const { return _gap_min; }
    double gap_max() const { return _gap_max; }
    int due_poll_ms() const { return _due_timer.interval(); }
    double process_timeout_sec() const { return _process_timeout_sec; }
    // The limit of one publish run on `platform`: the platform's own setting where one is stored,
    // else publish_process_timeout_sec where that is set by hand, else the built-in limit.
    static double effective_timeout_sec(const Settings& settings, const QString& platform);
    double timeout_sec(const QString& platform) const;
    double missed_grace_min() const { return _missed_grace_min; }

signals:
    // `item` is the item's row as task_service::task_item() reads it, handed along when the item
    // has just finished so that no listener reads it again; empty for any other change.
    void item_changed(qint64 item_id, const tarn::Row& item = tarn::Row());
    void task_changed(qint64 task_id);
    // The start-up repair has ended (at once inside start(), or in slices after it): what the
    // pages showed while it ran may have changed.
    void repair_ended();
    void notice(const QString& text);
    void sms_code_requested(const tarn::SmsCodeRequest& request);
    // The engine read a code (right or wrong: it says so only by going on).
    void sms_code_taken(qint64 item_id);
    // The engine went on, or the run ended: nobody needs to be asked any more.
    void sms_wait_ended(qint64 item_id);

private:
    struct Run {
        qint64 task_id = 0;
        qint64 item_id = 0;
        qint64 account_id = 0;
        QString account_name;
        QString folder; // evidence
        double timeout_sec = 0;
    };
    // A final state that has not reached the database yet.
    struct Outcome {
        Run run;
        QString state;
        QString reason;
        QString evidence;
        QString notice;
        QString cause; // the engine result's cause key
        bool account_red = false;
        bool account_proven = false; // a success renews the account's login
        bool platform_said = true;   // false: the platform never heard of it (no risk signal)
        int attempts = 0;
    };

    void _recover_at_start();
    void _repair_slice();
    // Tells what the repair changed, then lets the queue and the due poll go.
    void _after_repair(const QList<qint64>& changed);
    bool _expire_missed(const QString& before, const char* failure_log);
    void _on_due_poll();
    // True when the due task must not be handed over (it was before): then it has been settled.
    bool _settle_handed_over(qint64 task_id);
    void _try_next();
    // True when the item's evidence folder shows the engine had it: then it is settled, not run.
    bool _settled_by_evidence(qint64 task_id, qint64 item_id);
    void _run_item(qint64 task_id, qint64 item_id);
    void _hand_to_engine(const run_inputs::Inputs& in, const QStringList& command);
    void _on_run_finished(const publish_adapter::EngineResult& result, const QString& evidence);
    void _write_outcome();
    void _finish_step();
    void _schedule_next();
    void _db_trouble(const QString& what, const std::exception& e);
    // Emits item_changed with the finished item's row (read once here, for every listener).
    void _tell_finished(qint64 item_id);
    void _watch_sms(engine::EngineRun* run, const QString& platform, const QDateTime& deadline);

    // Set at construction from the settings file (each default is the settings table's).
    double _gap_min = 0;
    double _gap_max = 0;
    double _process_timeout_sec = 0;
    double _missed_grace_min = 0;
    QList<std::pair<qint64, qint64>> _pending;
    QSet<qint64> _pending_items; // the item ids of `_pending`
    bool _busy = false;
    bool _cooldown = false;
    bool _started = false;
    bool _stopping = false;
    bool _expiry_done = false;
    QPointer<engine::EngineRun> _run;
    std::optional<Run> _current;
    std::optional<Outcome> _unwritten;
    std::unique_ptr<Settings> _own_settings; // only when constructed without settings
    Settings* _settings = nullptr;
    std::optional<SmsCodeRequest> _sms;
    qint64 _aborted_item = 0; // the run the user ended (abort_task_run)
    std::unique_ptr<task_service::InterruptedRepair> _repair;
    QList<qint64> _held_tasks; // handed to enqueue_task while the repair ran
    QTimer _repair_timer;
    QTimer _due_timer;
    QTimer _retry_timer;
    QTimer _gap_timer;
    PublishPacer _pacer;
};

} // namespace tarn

Q_DECLARE_METATYPE(tarn::SmsCodeRequest)
