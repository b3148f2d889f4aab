#pragma once

// Publish tasks and their items: creation with validation, the item and task state machine,
// the lists for the pages, and the repairs at start and stop of the scheduler.

#include "core/errors.h"
#include "core/row.h"
#include "core/states.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace tarn::task_preview {
struct Preview;
}

namespace tarn::task_service {

// The stored words of core/states, under the names the ledger code uses.
inline const QString TASK_QUEUED = states::text(states::Task::queued);
inline const QString TASK_RUNNING = states::text(states::Task::running);
inline const QString TASK_DONE = states::text(states::Task::done);
inline const QString ITEM_QUEUED = states::text(states::Item::queued);
inline const QString ITEM_RUNNING = states::text(states::Item::running);
inline const QString ITEM_SUCCESS = states::text(states::Item::success);
inline const QString ITEM_FAILED = states::text(states::Item::failed);
inline const QString ITEM_UNKNOWN = states::text(states::Item::unknown);
inline const QStringList TERMINAL_ITEM_STATES = {ITEM_SUCCESS, ITEM_FAILED, ITEM_UNKNOWN};
inline const QString MODE_NOW = QStringLiteral("now");
inline const QString MODE_SCHEDULED = QStringLiteral("scheduled");
inline constexpr const char* SCHEDULE_FORMAT = "%Y-%m-%d %H:%M";
inline constexpr int MIN_SCHEDULE_LEAD_MINUTES = 120;

inline const QString MISSED_SCHEDULE_REASON =
    QStringLiteral("定时时间已过但程序当时未运行。为避免重复发布，未自动补发，请人工确认后再重试");
inline const QString INTERRUPTED_REASON = QStringLiteral(
    "应用关闭或发布引擎进程中断，无法确认是否已发布。为避免重复发布，本条已转为待确认，请人工核验后再重试");
// Items that were still waiting: the engine never saw them.
inline const QString NOT_STARTED_REASON =
    QStringLiteral("应用中断时本条尚未交给发布引擎，确定未发布；可直接重试");
// The cause key the repairs after an interruption (or a missed schedule) store, so that the
// ledger can group those items without reading their reasons.
inline const QString INTERRUPTED_CAUSE = QStringLiteral("interrupted");

// Parsed schedule time; `reference` defaults to tarn::clock::now().
QDateTime validate_schedule_time(const QString& text,
                                 const std::optional<QDateTime>& reference = std::nullopt);
qint64 create_task(qint64 content_id, const QString& mode, const QList<qint64>& account_ids,
                   const QString& schedule = {});
// The task a preview shows, refused exactly as create_task would refuse it; the schedule is
// checked again against the present. The other create_task is this over a fresh preview.
qint64 create_task(const task_preview::Preview& preview);
// What is asked before a task is queued, from the checks create_task makes.
struct PublishAdvice {
    QStringList problems; // create_task's refusal (shown as it is, no question before it)
    QStringList warnings; // a platform or the engine will cut or drop something: publish anyway?
    QStringList notes;    // what the engine does unasked on these accounts' platforms
};
// The questions before create_task with the same arguments: warnings for each distinct platform
// of the accounts over the text that platform will receive, only when create_task would accept.
PublishAdvice publish_advice(qint64 content_id, const QString& mode, const QList<qint64>& account_ids,
                             const QString& schedule = {});
std::optional<Row> get_task(qint64 task_id);
Rows task_items(qint64 task_id);
// One item as task_items shows it, or nothing when the id is unknown.
std::optional<Row> task_item(qint64 item_id);
Rows list_tasks();

// What the ledger shows of one task: list_tasks without building a map per row, for pages that
// rebuild on every scheduler signal over the whole history.
struct TaskSummary {
    qint64 id = 0;
    qint64 content_id = 0;
    QString mode, scheduled_at, status, created_at;
    QString content_title, content_type; // null when the content row is missing
    // `failed` leaves out the items the user cancelled, which are counted in `cancelled`.
    int total = 0, queued = 0, running = 0, success = 0, failed = 0, unknown = 0, cancelled = 0;
    QString display_status;
};
// Newest first; `below_id` > 0 keeps tasks with smaller ids, `limit` >= 0 keeps that many: the
// ledger page reads its history a page at a time.
std::vector<TaskSummary> list_task_summaries(qint64 below_id = 0, int limit = -1);
// The summaries of the given tasks (anywhere in the history), newest first.
std::vector<TaskSummary> task_summaries(QList<qint64> task_ids);
std::optional<TaskSummary> task_summary(qint64 task_id);
QString task_display_status(const Row& task);
void mark_task_running(qint64 task_id);
bool set_item_running(qint64 item_id);
// set_item_running and the task's move to running in one commit that is synced to the disk before
// it returns: the engine is started only after this, so a power cut can never undo a hand-over
// the engine already acted on. False when the item was no longer queued.
bool hand_over_item(qint64 task_id, qint64 item_id);
// `cause` is the engine result's cause key (publish_adapter::cause_key); empty stores none.
void finish_item(qint64 item_id, const QString& status, const QString& reason = {},
                 const QString& evidence_path = {}, const QString& cause = {});
qint64 retry_item(qint64 item_id);
// retry_item for several items in one transaction: all are re-queued or, when one of them is no
// longer failed or 待确认, none. Returns their task ids, each once, in the order first met.
QList<qint64> retry_items(const QList<qint64>& item_ids);

inline const QString CANCELLED_REASON = QStringLiteral("已取消");
// The cause key of an item the user cancelled before it ran; such an item is stored `failed` but
// is no failure: nothing was tried, and alerts, the home page and bulk retry pass it by.
inline const QString CANCELLED_CAUSE = QStringLiteral("cancelled");
// What the pages show for a `failed` item of that cause, and what an item filter asks for to get
// just those items.
inline const QString ITEM_CANCELLED = QStringLiteral("cancelled");
// The state to show for a stored status and cause: ITEM_CANCELLED for a cancelled item, else the
// status itself.
QString shown_item_state(const QString& status, const QString& cause);
// A person's verdict on 待确认 items after looking at the platform: each becomes `success`
// (published) or `failed`, with the reason "人工核验：已发布/未发布（note）"; evidence and times
// stay. All or nothing, like retry_items; returns the task ids the same way.
QList<qint64> settle_items(const QList<qint64>& item_ids, bool published, const QString& note = {});
// Takes a task's waiting items out: each becomes `failed` with CANCELLED_REASON and the cause
// CANCELLED_CAUSE; an item that is running is left to its run. The task is `done` once nothing of
// it is left to run. Refused when no item waits. Returns the number of items ended.
int cancel_task(qint64 task_id);

// What the ledger's filter row asks for; empty parts match everything.
struct ItemFilter {
    QStringList statuses;
    QString platform;
    QString account_text; // part of the account name or nickname, case ignored
    qint64 task_id = 0;   // one task only; 0: every task
    // Only publishes that succeeded but left optional steps unset (their reason says which).
    bool partial = false;
    // Bounds on the task id (0: none), for views that hold only part of the history.
    qint64 from_task_id = 0;  // this task and newer ones
    qint64 below_task_id = 0; // older tasks than this one
    // The accounts the platform and text name, once looked up (with_accounts_resolved); a view
    // asking many questions under one filter reads the roster once, not per question.
    std::optional<QList<qint64>> account_ids;
    // Only items whose stored cause key is one of these ("" for none stored), or with
    // `causes_excluded` none of them: failures grouped by what caused them.
    std::optional<QStringList> causes;
    bool causes_excluded = false;
    bool empty() const {
        return statuses.isEmpty() && !partial && !causes && platform.isEmpty() &&
               account_text.trimmed().isEmpty();
    }
};
struct MatchedItem {
    qint64 task_id = 0;
    qint64 item_id = 0;
    QString status;  // as shown: shown_item_state of the stored status and cause
    QString account; // nickname, or the account name when it has none
};
// The filter with the accounts it names looked up now (none named: unchanged).
ItemFilter with_accounts_resolved(ItemFilter filter);
// Items that pass the filter: newest task first, items in id order within a task.
std::vector<MatchedItem> matching_items(const ItemFilter& filter);
// The same items as task id → item ids, in no order: what a view needs to show or hide rows, read
// without the account names, states and sort that matching_items pays for.
QHash<qint64, QSet<qint64>> matching_item_ids(const ItemFilter& filter);
struct MatchedTask {
    qint64 task_id = 0;
    QSet<qint64> item_ids;
};
// The newest `limit` tasks that have an item passing the filter, newest first, with those items:
// a filtered view reads the history page by page and never further than it shows.
std::vector<MatchedTask> newest_matching_tasks(const ItemFilter& filter, int limit);
// Running items become `unknown` (the reason, or the interruption reason); waiting items of those
// tasks, and every item of an immediate task that never reached the queue, become `failed`.
// Returns those tasks (id and the status they had), ascending by id.
Rows recover_interrupted_tasks(const QString& reason = {});
// Start-up, before recover_interrupted_tasks: every item not yet final whose evidence folder shows
// that the engine had it is settled from that evidence (the result marker's state, else 待确认),
// whatever the ledger lost of its start. Returns the ids of the tasks changed, ascending.
QList<qint64> settle_unfinished_from_evidence();

// Items not yet final (waiting or running), by one indexed count that stops at `up_to`: what the
// start-up repair has to look at, and so what it costs.
qint64 count_unfinished_items(qint64 up_to);

// settle_unfinished_from_evidence then recover_interrupted_tasks, done a bounded piece at a time
// so that a ledger left with hundreds of thousands of interrupted items is repaired while the
// window answers. Every piece is its own commit and leaves the ledger as the two would after a
// crash halfway through: a kill at any point is repaired again at the next start, the tasks last.
// Tasks created after construction are not touched (their ids lie above the one it read).
class InterruptedRepair {
public:
    // `first_window`: the ids a piece starts with in each part (tests make it small).
    explicit InterruptedRepair(qint64 first_window = 2048);
    ~InterruptedRepair();
    InterruptedRepair(const InterruptedRepair&) = delete;
    InterruptedRepair& operator=(const InterruptedRepair&) = delete;
    // Works for about `budget_ms`; true once the repair has ended.
    bool step(int budget_ms);
    bool done() const;
    // The tasks changed by either part, ascending; complete once done.
    QList<qint64> changed_tasks() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};
// The items of one task that are not final, settled from their evidence where they have any;
// returns the verdicts applied (empty: no item of the task was ever handed to the engine).
std::vector<std::pair<qint64, QString>> settle_task_from_evidence(qint64 task_id);
// A task that must not be handed over again: its waiting items end `failed` as never handed
// over (NOT_STARTED_REASON) and the task `done`. Returns the items ended.
QList<qint64> end_waiting_items(qint64 task_id);
Rows due_scheduled_tasks();
// Scheduled tasks still waiting whose time lies before `before` ("yyyy-MM-dd HH:mm[:ss]"; default:
// the present minute) become `done`, their items `unknown`.
Rows expire_stale_scheduled_tasks(const QString& before = {});
QStringList task_media_paths(qint64 task_id);
// The accounts among `account_ids` (in that order) that already have a queued, running, successful
// or unconfirmed item of this content: publishing again may publish it twice.
Rows accounts_with_content(qint64 content_id, const QList<qint64>& account_ids);

// The earliest time ("yyyy-MM-dd HH:mm") a scheduled task still waits for; empty when none waits.
QString next_scheduled_at();

} // namespace tarn::task_service
