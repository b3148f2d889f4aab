#pragma once

// Keeps the computer awake for publishing that is due: while an item runs, and from a settable
// number of minutes before a scheduled or paced item may start until the queue is idle. A laptop
// that slept over a schedule found its task missed (rightly turned 待确认, never published late);
// this keeps that from happening while the work is due. On battery only when the user allows it.

#include "core/sleep_blocker.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace tarn {

class PublishScheduler;
class Settings;

class KeepAwake final : public QObject {
    Q_OBJECT
public:
    struct State {
        bool running = false;     // an item is with the engine
        int waiting = 0;          // items queued behind it (in a gap, or held by a pacing rule)
        QDateTime next_paced;     // when a held item may start (invalid: not held, may start now)
        QDateTime next_scheduled; // the earliest scheduled task that still waits (invalid: none)
    };
    // Why the computer must stay awake now, in the user's words; empty when it need not.
    static QString reason_for(const State& state, const QDateTime& now, int lead_min);

    KeepAwake(PublishScheduler* scheduler, Settings* settings, QObject* parent = nullptr);

    // What the tray says; empty when the computer is not kept awake.
    QString reason() const { return _reason; }
    bool holding() const { return _blocker.held(); }
    // Reads the queue and the settings again and holds or releases.
    void evaluate();

    // For tests: the power source (nullopt: unknown, counted as mains).
    static void set_power_source_override(std::function<std::optional<bool>()> fn);

signals:
    void reason_changed(const QString& reason);

private:
    PublishScheduler* _scheduler;
    Settings* _settings;
    SleepBlocker _blocker;
    QTimer _timer;
    QString _reason;
};

} // namespace tarn
