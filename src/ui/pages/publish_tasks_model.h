#pragma once

#include "publish/queue_estimate.h"
#include "publish/task_service.h"

// The publish ledger as a two-level model: tasks at the top, their items below. Item rows are
// read only for tasks that are opened, because the history grows without bound while only a
// handful of tasks are ever expanded.

#include "core/row.h"

#include <QAbstractItemModel>
#include <QColor>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

#include <vector>

namespace tarn {

class PublishPacer;

namespace tasks_view {

QString item_state_text(const QString& status);
QColor item_state_color(const QString& status);
QString display_state_text(const QString& display_status);
QColor display_state_color(const QString& display_status);
// "发布中 1 · 排队 2 · 成功 3", or "—" when every count is zero.
QString aggregate_text(int running, int queued, int success, int failed, int unknown, int cancelled = 0);

} // namespace tasks_view

class PublishTasksModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { ColTime, ColContent, ColAccounts, ColState, ColReason, ColActions, ColumnCount };
    enum Action {
        NoAction = 0,
        RetryAction = 1,
        EvidenceAction = 2,
        SettleAction = 4,
        CancelAction = 8,
        ReloginAction = 16, // log the account in again, then retry what its expired login failed
    };
    enum Role {
        IdRole = Qt::UserRole, // task id on task rows, item id on item rows
        ActionsRole,           // Action flags of the row
    };

    struct Item {
        qint64 id = 0;
        qint64 account_id = 0;
        QString status; // task_service::shown_item_state: "cancelled" for a cancelled item
        QString platform;
        QString account_name;
        QString nickname;
        QString reason;           // trimmed
        QString cause;            // the stored cause key, empty when none
        bool account_red = false; // the account's login has expired
        QString evidence_path;
        QString started_at;
        QString finished_at;

        QString display_name() const;
        int actions() const;
    };

    struct Task {
        qint64 id = 0;
        QString created_at;
        QString title;
        QString type;
        QString display_status;
        QString mode;
        QString scheduled_at;
        bool title_missing = false;
        int total = 0;
        int queued = 0;
        int running = 0;
        int success = 0;
        int failed = 0;
        int unknown = 0;
        int cancelled = 0; // not among `failed`
        bool loaded = false;
        std::vector<Item> items;

        bool waiting() const { return queued > 0 || running > 0; }
        // Items still wait: those can be called off, whatever has run already.
        bool cancellable() const { return queued > 0; }
        int actions() const { return cancellable() ? CancelAction : NoAction; }
    };

    explicit PublishTasksModel(QObject* parent = nullptr);

    // Tasks read per page as the view scrolls down (500; tests shorten it).
    static int page_size();
    static void set_page_size(int tasks);

    // Where waiting items' pacing holds and tasks' estimated finish are read from; none: only
    // what the ledger holds is shown.
    void set_pacer(PublishPacer* pacer);
    // The queue's own estimates of when tasks end, shown where the pacer has none (no pacing rule
    // is set); scheduled tasks that have not begun are estimated at `pace` from their time.
    // `paused`: the queue waits for 继续, so only how long it will then take is said.
    void set_queue_estimates(QHash<qint64, QDateTime> finishes, const queue_estimate::Pace& pace,
                             bool paused);

    // Reads the newest tasks again: `tasks` of them (at least a page), or as many as were loaded
    // when negative; item rows are dropped until asked for.
    void reload(int tasks = -1);
    // Replaces the task rows with the task store's summaries (newest first); `complete` says that
    // no older task remains to be read.
    void set_tasks(const std::vector<task_service::TaskSummary>& summaries, bool complete = true);

    // What the filter row asks for. Every task held keeps its row (the view hides those that do
    // not match), and which of its items match is known. Below the newest tasks read so far,
    // pages hold only tasks that match, so a filter costs what is read, not the whole history.
    void set_filter(const task_service::ItemFilter& filter);
    bool filtered() const { return !_filter.empty(); }
    // The matching items of a held task; null when none of its items match.
    const QSet<qint64>* matching(qint64 task_id) const;
    // Held tasks with a matching item.
    int matching_task_count() const { return int(_matching.size()); }
    // Reads a task's items if that has not happened since the last reload.
    void load_items(int task_row);

    // In-place updates from the scheduler's signals: only the named task (and item) are read.
    // A task newer than the loaded ones is added on top; one that is gone is removed.
    // Returns the task's row after the update, or -1 when it is not shown.
    int update_task(qint64 task_id);
    // False when the item is unknown to the store (the caller cannot tell what changed). Its
    // task is updated too; `task_id` (when given) receives which, so a caller need not again.
    bool update_item(qint64 item_id, qint64* task_id = nullptr);
    // The scheduler's item signal: the row of a finished item is kept for the update_item() that
    // follows it, which then does not read the item again. An empty row forgets a kept one.
    void take_item_row(qint64 item_id, const Row& item);

    // Drops the task rows from `keep` down (never a task with work left), so that what is held is
    // what is shown plus a margin; the view reads them again when it reaches them.
    void keep_rows(int keep);

    int task_count() const { return int(_tasks.size()); }
    bool all_loaded() const { return _complete; }
    const Task& task(int row) const { return _tasks[size_t(row)]; }
    // Row of a loaded task, or -1.
    int row_of(qint64 task_id) const;
    const Task* task_at(const QModelIndex& index) const;
    const Item* item_at(const QModelIndex& index) const;
    // Rows of loaded tasks that still have items to run.
    QList<int> waiting_rows() const;

    // Distinct texts of the task rows, for column sizing without visiting every row.
    const QSet<int>& task_totals() const { return _totals; }
    const QSet<QString>& task_display_states() const { return _display_states; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void items_loaded(int task_row);
    // A task row changed in place (its counts or state), or was added on top.
    void task_updated(int task_row);

private:
    QVariant _task_data(const Task& task, int column, int role) const;
    QVariant _item_data(const Item& item, int column, int role) const;
    void _append(const std::vector<task_service::TaskSummary>& summaries);
    void _fetch_page();
    void _reset(const std::vector<task_service::TaskSummary>& window, bool window_complete,
                const std::vector<task_service::TaskSummary>& tail, bool tail_complete,
                const QHash<qint64, QSet<qint64>>& tail_matches);
    // Rows of the tasks read in a row, newest first; the rows below them matched the filter.
    int _window_rows() const;
    // Notes which items of the held tasks from `from_id` up match (all of them when 0).
    void _match_from(qint64 from_id);
    // Whether the task (held or about to be) has a matching item, noting which.
    bool _rematch(qint64 task_id);

    std::vector<Task> _tasks; // newest first: ids strictly descending
    bool _complete = true;
    // Every task from this id up is held (read in a row, newest first); below it only tasks
    // that matched the filter when they were read.
    qint64 _window_low = 0;
    bool _window_complete = true;
    task_service::ItemFilter _filter;
    QHash<qint64, QSet<qint64>> _matching;
    QSet<int> _totals;
    QSet<QString> _display_states;
    QHash<QString, QString> _words;
    QHash<qint64, Row> _handed_rows; // from take_item_row, until update_item or a reset
    QPointer<PublishPacer> _pacer;
    QHash<qint64, QDateTime> _queue_finish;
    std::optional<queue_estimate::Pace> _pace;
    bool _queue_paused = false;
};

} // namespace tarn
