#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarn {
class Settings;
}

// Which waiting publish item may start now, and when one may if none can: a pure function of
// the waiting items, the recent starts, the rules and the time. The scheduler only asks it.
namespace tarn::pacing {

struct Rules {
    int daily_cap = 0;                         // items started per account per calendar day; 0: no cap
    QHash<QString, int> platform_caps;         // replaces daily_cap on that platform; 0 there: no cap
    qint64 account_interval_sec = 0;           // between two starts on one account
    qint64 platform_interval_sec = 0;          // between two starts on one platform
    std::optional<std::pair<int, int>> window; // minutes of the day [start, end); may cross midnight

    bool empty() const;
    int cap_for(const QString& platform) const;
    bool operator==(const Rules&) const = default;
    static Rules from_settings(const Settings& settings);
};

struct Waiting {
    qint64 item_id = 0;
    qint64 account_id = 0;
    QString platform;
};

// One earlier start of an item (whatever its outcome), in seconds since the epoch.
struct Start {
    qint64 account_id = 0;
    QString platform;
    qint64 at = 0;
};

enum class Hold { None, DailyCap, AccountInterval, PlatformInterval, Window };

struct Verdict {
    Hold hold = Hold::None;
    qint64 at = 0; // seconds since the epoch
};

struct Decision {
    int index = -1; // position in the waiting list of the item to start now; -1: none may
    QDateTime wake; // when none may: the earliest moment one may (invalid when nothing waits)
    // Why each waiting item waits (Hold::None: it may start now) and until when, by position in
    // the list. Items of one account share their verdict, so this stays small.
    QList<Verdict> verdicts;
    QList<int> verdict_of; // per waiting item, an index into `verdicts`
};

// `history` need not be sorted; only starts of the last days matter.
Decision decide(const QList<Waiting>& waiting, const QList<Start>& history, const Rules& rules,
                const QDateTime& now);

struct Planned {
    qint64 item_id = 0;
    QDateTime start;
    Hold hold = Hold::None; // what made it wait past the moment it would otherwise start
};

struct PlannedSec {
    qint64 item_id = 0;
    qint64 start = 0; // seconds since the epoch
    Hold hold = Hold::None;
    int index = -1; // position in the waiting list
};

// Expected starts of the first `limit` waiting items if each takes `step_sec` (run and gap)
// and the first may start no earlier than `from`.
QList<Planned> plan(const QList<Waiting>& waiting, const QList<Start>& history, const Rules& rules,
                    const QDateTime& now, const QDateTime& from, qint64 step_sec, int limit = 2000);
// The same in seconds since the epoch, for callers that need no local time per item.
std::vector<PlannedSec> plan_secs(const QList<Waiting>& waiting, const QList<Start>& history,
                                  const Rules& rules, qint64 now, qint64 from, qint64 step_sec,
                                  int limit = 2000);

// `decide` and `plan_secs` for a caller that asks again and again while the queue loses an item
// and the history gains a start at a time (the scheduler, before every start): the accounts and
// platforms of the queue are numbered and the history is weighed once, not at every decision.
// The functions above build one for each call, so both give the same answers.
class Planner final {
public:
    Planner();
    ~Planner();
    Planner(const Planner&) = delete;
    Planner& operator=(const Planner&) = delete;

    // Everything from scratch, for decisions on the local day of `now` (seconds since the epoch).
    void reset(const QList<Waiting>& waiting, const QList<Start>& history, const Rules& rules, qint64 now);
    // False before the first reset and when `now` lies on another day or the rules changed:
    // the caller resets.
    bool fits(const Rules& rules, qint64 now) const;
    // A start that joined the history after the reset, as if it had been at its end.
    void add_start(const Start& start);
    // The item at `index` left the queue.
    void remove_at(int index);
    const QList<Waiting>& waiting() const;

    Decision decide(qint64 now);
    std::vector<PlannedSec> plan(qint64 now, qint64 from, qint64 step_sec, int limit = 2000);

private:
    struct State;
    std::unique_ptr<State> _d;
};

// "今天 21:40", "明天 08:00", or "12-17 08:00".
QString when_text(const QDateTime& at, const QDateTime& now);
// "等待节奏：该账号今日已达上限，预计 明天 08:00"; empty for Hold::None.
QString hold_text(Hold hold, const QDateTime& at, const QDateTime& now);
// "预计今天 21:40 完成 12 个，其余 3 个明天 08:00 起"; empty for an empty plan.
QString plan_summary(const QList<Planned>& planned, const QDateTime& now, qint64 run_sec);

// Starts recorded in the ledger since `since` (items that have a start time).
QList<Start> load_recent_starts(const QDateTime& since);
// The start of one item, as `load_recent_starts` would read it; nullopt when it has none.
std::optional<Start> load_start(qint64 item_id);
// Queued items of tasks that are running, in queue order: what waits for the scheduler.
QList<Waiting> load_waiting();
// Seconds one publish usually runs: the median of the last finished items, two minutes when
// there are none.
qint64 typical_run_sec();

// The finished items `typical_run_sec` weighs. The scheduler sees every run end: it keeps one
// and tells it which item finished, instead of asking the ledger again after every run.
class RecentRuns final {
public:
    static RecentRuns load();
    // Reads the item's row again; false when the list can no longer tell (then load anew).
    bool note_finished(qint64 item_id);
    qint64 typical_sec() const;

private:
    struct Run {
        qint64 id = 0;
        qint64 sec = -1; // -1: its times do not read as a run
    };
    QList<Run> _runs; // newest first
};
// Seconds from one start to the next without rules: a typical run plus the mean random gap.
qint64 typical_step_sec(const Settings& settings, qint64 run_sec);

struct TaskPlan {
    QList<Planned> items; // the new task's items, ids -1, -2, … in the order of `accounts`
    QString summary;      // "预计今天 21:40 完成 12 个，其余 3 个明天 08:00 起"
    QDateTime finish;     // when the last item is expected to end
};
// Where the items of a task for `accounts` would fall behind what already waits, starting no
// earlier than `from`, with the current gaps and any pacing rules; empty without accounts.
TaskPlan plan_new_task(const Settings& settings, const QList<qint64>& accounts, const QDateTime& now,
                       const QDateTime& from);
// How far back `decide` needs history for these rules.
QDateTime history_horizon(const Rules& rules, const QDateTime& now);

} // namespace tarn::pacing
