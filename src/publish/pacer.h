#pragma once

#include "publish/pacing.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <optional>
#include <utility>

namespace tarn {

class Settings;

// The scheduler's pacing and pause state: which waiting item may start now, when to look again
// if none may, why each held item waits, and the pause that risk signals or the user set.
// The scheduler asks it before every start and tells it every outcome.
class PublishPacer final : public QObject {
    Q_OBJECT
public:
    using Pending = QList<std::pair<qint64, qint64>>; // (task id, item id), queue order

    explicit PublishPacer(QObject* parent = nullptr);

    // Rules, thresholds and the stored pause state come from `settings` (may be null: no rules
    // and no automatic pause).
    void set_settings(Settings* settings);
    Settings* settings() const { return _settings; }

    // What the decision needs of a queued item; the scheduler says it when queueing.
    void note_item(qint64 item_id, qint64 account_id, const QString& platform);
    void forget_item(qint64 item_id);
    // The scheduler set the item running: its start joins the history the rules weigh.
    void note_started(qint64 item_id);
    // Starts may have changed behind the scheduler's back (a retry clears an item's start): the
    // next decision reads the ledger again.
    void ledger_changed();

    // Position in `pending` of the item to start now, or -1 (paused, empty, or held: then the
    // wake timer is armed for the earliest moment one may start and `wake` follows).
    int pick(const Pending& pending);

    // An account the engine works on outside the queue (a credential check): its items keep
    // their place until it is free again, and then `wake` follows.
    void set_account_busy(qint64 account_id, bool busy);
    bool is_account_busy(qint64 account_id) const { return _busy_accounts.contains(account_id); }

    // A queued item ended. `ran` is false when it ended before the engine ran (a pre-check or
    // a refused start): only what the platform said counts towards a pause.
    void note_outcome(qint64 item_id, const QString& state, bool ran, bool credentials_expired);

    bool is_paused() const { return _paused; }
    QString pause_reason() const { return _pause_reason; }
    void pause(const QString& reason);
    void resume();

    // "等待节奏：该账号今日已达上限，预计 明天 08:00" for a held item, else empty.
    QString hold_text(qint64 item_id) const { return _holds.value(item_id); }
    // When the last waiting item of the task is expected to end; invalid when unknown.
    QDateTime estimated_finish(qint64 task_id) const { return _finish.value(task_id); }
    // When a waiting item is expected to start under the pacing rules; invalid when unknown.
    QDateTime estimated_start(qint64 item_id) const { return _starts.value(item_id); }

    QTimer* wake_timer() { return &_wake_timer; }

signals:
    void wake();
    // The 说明 of a waiting item changed (held, released or its estimate moved).
    void hold_changed(qint64 item_id);
    void estimates_changed();
    void paused_changed(bool paused, const QString& reason);
    void notice(const QString& text);

private:
    int _pick_free(const Pending& pending, QHash<qint64, QString> holds);
    void _sync_planner(const Pending& pending, const pacing::Rules& rules, qint64 now);
    void _set_holds(QHash<qint64, QString> holds);
    void _estimate(const Pending& pending, const QDateTime& now);
    void _store_pause();
    bool _load_history(const pacing::Rules& rules, const QDateTime& now);
    void _measure_from_now(QList<pacing::Start>& starts, qint64 now);

    struct Meta {
        qint64 account_id = 0;
        QString platform;
    };

    Settings* _settings = nullptr;
    QHash<qint64, Meta> _meta;
    QHash<qint64, QString> _holds;
    QHash<qint64, QDateTime> _finish;
    QHash<qint64, QDateTime> _starts; // by item id
    QDateTime _wake_at;
    QTimer _wake_timer;
    bool _paused = false;
    QString _pause_reason;
    QHash<QString, int> _expired_in_a_row; // per platform
    int _bad_in_a_row = 0;
    QSet<qint64> _busy_accounts;
    // Starts since `_history_since` as the ledger holds them, kept up to date by `note_started`:
    // reading them for every decision scans the whole items table.
    QList<pacing::Start> _history;
    // Starts recorded ahead of the clock (it was set back) and the moment each was first seen
    // so: a rule counts from then, not from a time that has not come yet.
    QHash<std::pair<qint64, qint64>, qint64> _future_starts;
    qint64 _history_since = 0;
    bool _history_loaded = false;
    int _history_added = 0;
    // The queue and history as the last decision saw them: the next one catches up on what
    // changed (one item gone, starts added) rather than weighing thousands of items afresh.
    pacing::Planner _planner;
    Pending _planned; // the queue `_planner` holds
    bool _planner_valid = false;
    qsizetype _history_told = 0; // entries of `_history` the planner holds
    // The runs the typical run length is the median of, and the items that finished since.
    std::optional<pacing::RecentRuns> _runs;
    QList<qint64> _finished;
};

} // namespace tarn
