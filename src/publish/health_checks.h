#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

namespace tarn {

class LoginController;
class PublishScheduler;
class Settings;
struct CheckOutcome;

// Checks logins nobody asked to check: every account of a scheduled task shortly before it is
// due (so an expired login is known while there is time to log in again), and, when turned on,
// accounts whose last check is older than a chosen number of hours. One check at a time, never
// on an account whose publish the engine is running; the queue holds that account's items while
// its check runs.
class HealthChecks final : public QObject {
    Q_OBJECT
public:
    // `scheduler` may be null (no publish to keep clear of).
    HealthChecks(Settings* settings, PublishScheduler* scheduler, QObject* parent = nullptr);
    ~HealthChecks() override;

    // How often the ledger is looked at for accounts to check (60000 ms; tests shorten it).
    static int look_ms();
    static void set_look_ms(int ms);

    // Looks every `look_ms` from one period after now.
    void start();
    void stop();
    // Queues the accounts due for a check and starts the next check if none runs.
    void look();

    LoginController* controller() const { return _controller; }
    // The account being checked, 0 when none.
    qint64 checking() const { return _checking; }
    QList<qint64> queued() const;

signals:
    // A check this object started has ended; `state` is the engine's "success", "failed" or
    // "unknown".
    void checked(qint64 account_id, const QString& state);
    void notice(const QString& text);

private:
    struct Target {
        qint64 id = 0;
        QString platform;
        QString account_name;
        QString label;
        qint64 task_id = 0; // the scheduled task it is checked for; 0 for a routine check
        QString due;        // that task's time
    };

    void _look();
    void _queue_preflight(const QDateTime& now);
    void _queue_stale(const QDateTime& now);
    void _next();
    void _on_finished(const CheckOutcome& outcome);

    Settings* _settings;
    QPointer<PublishScheduler> _scheduler;
    LoginController* _controller;
    QTimer _timer;
    QList<Target> _queue;
    Target _current;
    qint64 _checking = 0;
    // Scheduled tasks whose accounts were checked, by id and time (a rescheduled task is
    // checked again).
    QSet<QString> _preflight_done;
};

} // namespace tarn
