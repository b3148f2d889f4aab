#include "ui/pages/publish_tasks_model.h"

#include "core/clock.h"
#include "core/content_types.h"
#include "core/platform_catalog.h"
#include "publish/item_retry.h"
#include "publish/pacer.h"
#include "publish/pacing.h"
#include "publish/task_service.h"
#include "ui/common.h"

#include <QBrush>
#include <QHash>

#include <algorithm>

namespace tarn {

namespace tasks_view {

namespace {

// One row of a look-up table: the stored word, the label shown for it and the label's colour. The
// colours carry no alpha byte; QColor built from a QRgb ignores alpha, so they still paint opaque.
struct StateLook {
    const char16_t* key;
    const char16_t* text;
    QRgb color;
};

constexpr QRgb PLAIN_COLOR = 0x23262b;

constexpr StateLook ITEM_STATES[] = {
    {u"queued", u"排队中", 0x6b7280},
    {u"running", u"发布中", 0x4a7dfa},
    {u"success", u"成功", 0x1a7f37},
    {u"failed", u"失败", 0xe5484d},
    {u"unknown", u"待确认", 0xb45309},
    // The user's choice, not a fault: quiet grey.
    {u"cancelled", u"已取消", 0x9ca3af},
};

constexpr StateLook DISPLAY_STATES[] = {
    {u"scheduled", u"定时待发", 0x4a7dfa}, {u"queued", u"排队中", 0x6b7280},
    {u"running", u"发布中", 0x4a7dfa},     {u"needs_confirm", u"待确认", 0xb45309},
    {u"has_failed", u"有失败", 0xe5484d},  {u"all_success", u"全部成功", 0x1a7f37},
    {u"cancelled", u"已取消", 0x9ca3af},   {u"part_done", u"部分完成", 0x6b7280},
};

// A linear scan is enough for tables this short. Null means the word is not in the table, and
// callers must then supply their own fallback.
template <size_t N> const StateLook* find_look(const StateLook (&table)[N], const QString& key) {
    for (const StateLook& look : table)
        if (key == QStringView(look.key))
            return &look;
    return nullptr;
}

} // namespace

QString item_state_text(const QString& status) {
    const StateLook* look = find_look(ITEM_STATES, status);
    // A status missing from the table is shown as its raw word, so a new one still appears in the
    // list, in the plain colour.
    return look ? QString::fromUtf16(look->text) : status;
}

QColor item_state_color(const QString& status) {
    const StateLook* look = find_look(ITEM_STATES, status);
    return QColor(look ? look->color : PLAIN_COLOR);
}

QString display_state_text(const QString& display_status) {
    const StateLook* look = find_look(DISPLAY_STATES, display_status);
    return look ? QString::fromUtf16(look->text) : display_status;
}

QColor display_state_color(const QString& display_status) {
    const StateLook* look = find_look(DISPLAY_STATES, display_status);
    return QColor(look ? look->color : PLAIN_COLOR);
}

QString aggregate_text(int running, int queued, int success, int failed, int unknown, int cancelled) {
    const std::pair<const char16_t*, int> parts[] = {
        {u"发布中", running}, {u"排队", queued},    {u"成功", success},
        {u"失败", failed},    {u"待确认", unknown}, {u"已取消", cancelled},
    };
    QStringList pieces;
    for (const auto& [label, count] : parts)
        if (count != 0)
            pieces << QStringLiteral("%1 %2").arg(QString::fromUtf16(label)).arg(count);
    return pieces.isEmpty() ? QStringLiteral("—") : pieces.join(QStringLiteral(" · "));
}

} // namespace tasks_view

namespace {

// Top-level rows carry 0; an item row carries its task's id (ids start at 1), which stays right
// when tasks are added above it.
constexpr quintptr TASK_LEVEL = 0;

// Shared by all models in the process; a change takes effect at the next read and leaves rows
// already held alone.
int g_page_size = 500;

bool is_blank(const QString& text) {
    return text.trimmed().isEmpty();
}

// Row values arrive as fresh strings per row; the few distinct words are shared instead.
QString intern(QHash<QString, QString>& pool, const QString& text) {
    // A hit returns the pooled QString, whose character data is implicitly shared, so thousands of
    // rows can point at one copy of "image_note". The pool passed in is the model's `_words`,
    // which survives resets.
    auto it = pool.constFind(text);
    if (it != pool.constEnd())
        return it.value();
    pool.insert(text, text);
    return text;
}

PublishTasksModel::Item item_from_row(const Row& row) {
    PublishTasksModel::Item item;
    item.id = row.value(QStringLiteral("id")).toLongLong();
    item.account_id = row.value(QStringLiteral("account_id")).toLongLong();
    item.status = task_service::shown_item_state(row.value(QStringLiteral("status")).toString(),
                                                 row.value(QStringLiteral("result_cause")).toString());
    item.platform = row.value(QStringLiteral("platform")).toString();
    item.account_name = row.value(QStringLiteral("account_name")).toString();
    item.nickname = row.value(QStringLiteral("nickname")).toString();
    item.reason = row.value(QStringLiteral("result_reason")).toString().trimmed();
    item.cause = row.value(QStringLiteral("result_cause")).toString();
    item.account_red = row.value(QStringLiteral("account_status")).toString() == QLatin1String("red");
    item.evidence_path = row.value(QStringLiteral("evidence_path")).toString();
    item.started_at = row.value(QStringLiteral("started_at")).toString();
    item.finished_at = row.value(QStringLiteral("finished_at")).toString();
    return item;
}

// The summary's fields onto a task row; its loaded items stay.
void fill_task(PublishTasksModel::Task& task, const task_service::TaskSummary& s,
               QHash<QString, QString>& pool) {
    task.id = s.id;
    task.created_at = s.created_at;
    task.title_missing = s.content_title.isNull();
    task.title = s.content_title;
    task.type = intern(pool, s.content_type);
    task.display_status = intern(pool, s.display_status);
    task.mode = intern(pool, s.mode);
    task.scheduled_at = s.scheduled_at;
    task.total = s.total;
    task.queued = s.queued;
    task.running = s.running;
    task.success = s.success;
    task.failed = s.failed;
    task.unknown = s.unknown;
    task.cancelled = s.cancelled;
}

} // namespace

QString PublishTasksModel::Item::display_name() const {
    return is_blank(nickname) ? account_name : nickname;
}

int PublishTasksModel::Item::actions() const {
    int flags = NoAction;
    if (status == task_service::ITEM_UNKNOWN)
        flags |= SettleAction;
    // A cancelled item is offered a retry of its own; only bulk retry passes it by.
    // A retry alone would meet the same expired login: the row offers the login first. Once the
    // account is logged in again (on the accounts page), a plain retry is enough.
    if (status == task_service::ITEM_FAILED && account_red &&
        item_retry::group_of(status, cause, reason) == item_retry::CauseGroup::login)
        flags |= ReloginAction;
    else if (status == task_service::ITEM_FAILED || status == task_service::ITEM_UNKNOWN ||
             status == task_service::ITEM_CANCELLED)
        flags |= RetryAction;
    if (!is_blank(evidence_path))
        flags |= EvidenceAction;
    return flags;
}

PublishTasksModel::PublishTasksModel(QObject* parent) : QAbstractItemModel(parent) {}

int PublishTasksModel::page_size() {
    return g_page_size;
}

void PublishTasksModel::set_page_size(int tasks) {
    // At least one, because a page of zero would read only the extra probe row, drop it again and
    // leave `canFetchMore` true without ever adding a row.
    g_page_size = std::max(1, tasks);
}

namespace {

// One read of the filtered tail. `matches` maps each task id to the ids of its items that passed,
// and `complete` says that no older matching task remains.
struct MatchingPage {
    std::vector<task_service::TaskSummary> tasks;
    QHash<qint64, QSet<qint64>> matches;
    bool complete = true;
};

// The `limit` newest tasks older than `below_id` that have an item passing the filter.
MatchingPage read_matching(task_service::ItemFilter filter, qint64 below_id, int limit) {
    MatchingPage page;
    filter.below_task_id = below_id;
    // One task more than wanted is asked for, as a probe. With a limit of 500, getting 501 means
    // older matches remain and the last is dropped; 500 or fewer means the end was reached.
    auto found = task_service::newest_matching_tasks(filter, limit + 1);
    page.complete = int(found.size()) <= limit;
    if (!page.complete)
        found.pop_back();
    QList<qint64> ids;
    ids.reserve(qsizetype(found.size()));
    for (auto& task : found) {
        ids << task.task_id;
        page.matches.insert(task.task_id, std::move(task.item_ids));
    }
    // The matching query yields only ids, so the row texts and counts take this second read. The
    // rows are appended as they come, hence they have to be newest first.
    page.tasks = task_service::task_summaries(ids);
    return page;
}

} // namespace

void PublishTasksModel::reload(int tasks) {
    // A re-read sees accounts added or renamed since the filter was set.
    if (filtered())
        _filter = task_service::with_accounts_resolved(_filter);
    // The row count is taken from the rows still held, so this has to happen before `_reset`
    // clears them.
    const int rows = tasks < 0 ? task_count() : tasks;
    // Under a filter, what lay below the tasks read in a row is read again as matching tasks.
    const int window_rows = filtered() ? std::min(rows, _window_rows()) : rows;
    // With a page of 500 and 580 filtered rows held, 500 of them in the window, 500 are read in a
    // row and the remaining 80 are asked for below as matching tasks.
    const int wanted = std::max(g_page_size, window_rows);
    auto window = task_service::list_task_summaries(0, wanted + 1);
    const bool window_complete = int(window.size()) <= wanted;
    if (!window_complete)
        window.pop_back();
    MatchingPage tail;
    if (filtered() && !window_complete) {
        // The window is not empty here: at least one row was wanted and more came back than
        // wanted, so `window.back()` is valid.
        const int tail_rows = rows - int(window.size());
        if (tail_rows > 0)
            tail = read_matching(_filter, window.back().id, tail_rows);
        else
            tail.complete = false;
    }
    // All reading is finished before this call, so views see one reset from the old rows to the
    // new ones.
    _reset(window, window_complete, tail.tasks, tail.complete, tail.matches);
}

void PublishTasksModel::set_tasks(const std::vector<task_service::TaskSummary>& summaries, bool complete) {
    _reset(summaries, complete, {}, complete, {});
}

void PublishTasksModel::_reset(const std::vector<task_service::TaskSummary>& window, bool window_complete,
                               const std::vector<task_service::TaskSummary>& tail, bool tail_complete,
                               const QHash<qint64, QSet<qint64>>& tail_matches) {
    beginResetModel();
    _handed_rows.clear();
    _tasks.clear();
    _totals.clear();
    _display_states.clear();
    _matching.clear();
    _window_low = window.empty() ? 0 : window.back().id;
    _window_complete = window_complete;
    _complete = filtered() ? window_complete || tail_complete : window_complete;
    _append(window);
    _append(tail);
    if (filtered()) {
        _match_from(_window_low);
        for (const auto& t : tail)
            if (const auto it = tail_matches.constFind(t.id); it != tail_matches.constEnd())
                _matching.insert(t.id, *it);
    }
    endResetModel();
}

// Keeps the window and discards the tail. No signal is sent for the window's rows, so whoever
// hides rows by `matching` has to look again after this call.
void PublishTasksModel::set_filter(const task_service::ItemFilter& filter) {
    _filter = filter;
    // The id bounds belong to the model, which sets them on a copy for each query; bounds left
    // over from the caller would narrow every later read.
    _filter.task_id = _filter.from_task_id = _filter.below_task_id = 0;
    if (filtered())
        _filter = task_service::with_accounts_resolved(_filter);
    // Tasks held below the window matched the previous filter, not necessarily this one.
    const int tail = _window_rows();
    if (tail < task_count()) {
        // With 500 window rows and 80 tail rows, rows 500 to 579 go.
        beginRemoveRows({}, tail, task_count() - 1);
        _tasks.erase(_tasks.begin() + tail, _tasks.end());
        endRemoveRows();
    }
    _matching.clear();
    // A finished tail says nothing about the new filter, so paging opens again unless the window
    // already reaches the oldest task.
    _complete = _window_complete;
    if (filtered())
        _match_from(_window_low);
}

int PublishTasksModel::_window_rows() const {
    // Window ids come before tail ids in the descending order, so a binary search finds the
    // border. A `_window_low` of 0 counts all rows as window.
    return int(std::partition_point(_tasks.begin(), _tasks.end(),
                                    [this](const Task& t) { return t.id >= _window_low; }) -
               _tasks.begin());
}

const QSet<qint64>* PublishTasksModel::matching(qint64 task_id) const {
    const auto it = _matching.constFind(task_id);
    // The pointer leads into `_matching` and is valid only until that hash is next changed.
    return it == _matching.constEnd() ? nullptr : &*it;
}

void PublishTasksModel::_match_from(qint64 from_id) {
    if (_tasks.empty())
        return;
    task_service::ItemFilter filter = _filter;
    filter.from_task_id = from_id;
    const auto found = task_service::matching_item_ids(filter);
    // Tasks created since the read are not held; their rows come with their signal.
    for (auto it = found.constBegin(); it != found.constEnd(); ++it)
        if (row_of(it.key()) >= 0)
            _matching.insert(it.key(), it.value());
}

bool PublishTasksModel::_rematch(qint64 task_id) {
    // The old entry goes first, so a task whose items have all left the filter ends up without
    // one, and `matching_task_count` stays right.
    _matching.remove(task_id);
    if (!filtered())
        return true;
    task_service::ItemFilter filter = _filter;
    filter.task_id = task_id;
    const auto found = task_service::matching_item_ids(filter);
    if (found.isEmpty())
        return false;
    _matching.insert(task_id, found.value(task_id));
    return true;
}

// Sends no model signals itself: callers wrap it in a reset or a row insertion. The summaries must
// be older than the rows already held.
void PublishTasksModel::_append(const std::vector<task_service::TaskSummary>& summaries) {
    _tasks.reserve(_tasks.size() + summaries.size());
    for (const task_service::TaskSummary& s : summaries) {
        Task task;
        fill_task(task, s, _words);
        // These sets only grow between resets, so they may contain values that no row shows any
        // more.
        _totals.insert(task.total);
        _display_states.insert(task.display_status);
        _tasks.push_back(std::move(task));
    }
}

void PublishTasksModel::_fetch_page() {
    if (_complete)
        return;
    // The last held id bounds the page from above; 0 stands for no bound, as in the first read of
    // `reload`.
    const qint64 below = _tasks.empty() ? 0 : _tasks.back().id;
    std::vector<task_service::TaskSummary> summaries;
    if (filtered()) {
        MatchingPage page = read_matching(_filter, below, g_page_size);
        _complete = page.complete;
        summaries = std::move(page.tasks);
        // Noted before the rows arrive: whoever hears of them asks what matches.
        for (const auto& t : summaries)
            _matching.insert(t.id, page.matches.value(t.id));
    } else {
        // Ids start at 1, so nothing can be older than task 1 and the query is spared.
        if (below == 1) {
            _complete = _window_complete = true;
            return;
        }
        summaries = task_service::list_task_summaries(below, g_page_size + 1);
        _complete = int(summaries.size()) <= g_page_size;
        if (!_complete)
            summaries.pop_back();
        _window_complete = _complete;
        // An unfiltered page continues the consecutive run, so the window's lower end moves down
        // with it. Filtered pages leave it alone because they skip tasks.
        if (!summaries.empty())
            _window_low = summaries.back().id;
    }
    // An empty page must not reach `beginInsertRows`, whose last row would then lie before its
    // first.
    if (summaries.empty())
        return;
    beginInsertRows({}, task_count(), task_count() + int(summaries.size()) - 1);
    _append(summaries);
    endInsertRows();
}

void PublishTasksModel::keep_rows(int keep) {
    for (int row = task_count() - 1; row >= keep && row >= 0; --row)
        if (_tasks[size_t(row)].waiting()) {
            keep = row + 1;
            break;
        }
    if (keep <= 0 || keep >= task_count())
        return;
    const int window = _window_rows();
    beginRemoveRows({}, keep, task_count() - 1);
    for (auto it = _tasks.begin() + keep; it != _tasks.end(); ++it)
        _matching.remove(it->id);
    _tasks.erase(_tasks.begin() + keep, _tasks.end());
    if (keep < window) {
        _window_low = _tasks.back().id;
        _window_complete = false;
    }
    _complete = false;
    endRemoveRows();
}

int PublishTasksModel::row_of(qint64 task_id) const {
    // Ids descend down the rows.
    auto it = std::lower_bound(_tasks.begin(), _tasks.end(), task_id,
                               [](const Task& t, qint64 id) { return t.id > id; });
    // The search stops at the first id not above the wanted one. With ids 9, 7, 4, looking for 7
    // gives row 1; looking for 5 stops at 4, which differs, so the result is -1.
    return it != _tasks.end() && it->id == task_id ? int(it - _tasks.begin()) : -1;
}

QList<int> PublishTasksModel::waiting_rows() const {
    QList<int> rows;
    for (int r = 0; r < task_count(); ++r)
        if (_tasks[size_t(r)].waiting())
            rows.append(r);
    return rows;
}

// Brings one task's row in line with the store: removes it, inserts it or refreshes it in place.
// Item rows already loaded are left as they are; `update_item` handles those.
int PublishTasksModel::update_task(qint64 task_id) {
    const std::optional<task_service::TaskSummary> summary = task_service::task_summary(task_id);
    int row = row_of(task_id);
    if (!summary) {
        if (row >= 0) {
            beginRemoveRows({}, row, row);
            _matching.remove(task_id);
            _tasks.erase(_tasks.begin() + row);
            endRemoveRows();
        }
        return -1;
    }
    if (row < 0) {
        // Only tasks inside the loaded range are shown; older ones come with their page. Below
        // the tasks read in a row, a filtered list holds only the tasks that match.
        const bool in_window = _window_complete || task_id > _window_low;
        const bool in_tail =
            !in_window && filtered() && (_complete || (!_tasks.empty() && task_id > _tasks.back().id));
        if (!in_window && !in_tail)
            return -1;
        // `_rematch` stands first because it must run for window tasks too, to note their matches.
        // Those get a row even without a match; a tail task without one is left out.
        if (!_rematch(task_id) && in_tail)
            return -1;
        // The insertion point keeps ids descending: a task newer than all others lands in row 0.
        row = int(std::lower_bound(_tasks.begin(), _tasks.end(), task_id,
                                   [](const Task& t, qint64 id) { return t.id > id; }) -
                  _tasks.begin());
        Task task;
        fill_task(task, *summary, _words);
        beginInsertRows({}, row, row);
        _tasks.insert(_tasks.begin() + row, std::move(task));
        endInsertRows();
    } else {
        // Its items may have entered or left the filter (a retry, a verdict).
        _rematch(task_id);
        fill_task(_tasks[size_t(row)], *summary, _words);
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
    }
    // Taken only now, because the insertion above may have moved the vector's storage.
    const Task& task = _tasks[size_t(row)];
    _totals.insert(task.total);
    _display_states.insert(task.display_status);
    emit task_updated(row);
    return row;
}

void PublishTasksModel::take_item_row(qint64 item_id, const Row& item) {
    // Hidden, the page reads everything when shown again: what it never asks for is not kept.
    if (item.isEmpty() || _handed_rows.size() >= 256)
        _handed_rows.remove(item_id);
    else
        _handed_rows.insert(item_id, item);
}

bool PublishTasksModel::update_item(qint64 item_id, qint64* updated_task) {
    const std::optional<Row> row = _handed_rows.contains(item_id)
                                       ? std::optional<Row>(_handed_rows.take(item_id))
                                       : task_service::task_item(item_id);
    if (!row)
        return false;
    const qint64 task_id = row->value(QStringLiteral("task_id")).toLongLong();
    const int task_row = row_of(task_id);
    if (task_row >= 0 && _tasks[size_t(task_row)].loaded) {
        Task& task = _tasks[size_t(task_row)];
        const QModelIndex parent = index(task_row, 0);
        auto it = std::find_if(task.items.begin(), task.items.end(),
                               [item_id](const Item& i) { return i.id == item_id; });
        if (it != task.items.end()) {
            *it = item_from_row(*row);
            const int r = int(it - task.items.begin());
            emit dataChanged(index(r, 0, parent), index(r, ColumnCount - 1, parent));
        } else {
            // Items are created with their task; an unseen one means the rows are behind: read them again.
            if (!task.items.empty()) {
                beginRemoveRows(parent, 0, int(task.items.size()) - 1);
                task.items.clear();
                endRemoveRows();
            }
            task.loaded = false;
            load_items(task_row);
        }
    }
    update_task(task_id);
    if (updated_task)
        *updated_task = task_id;
    return true;
}

void PublishTasksModel::load_items(int task_row) {
    if (task_row < 0 || task_row >= task_count())
        return;
    Task& task = _tasks[size_t(task_row)];
    if (task.loaded)
        return;
    const Rows rows = task_service::task_items(task.id);
    // Set before the insertion, so a view asking back from within it finds nothing left to fetch.
    // It also holds for a task without items, which is then not queried again.
    task.loaded = true;
    if (!rows.isEmpty()) {
        beginInsertRows(index(task_row, 0), 0, int(rows.size()) - 1);
        task.items.reserve(size_t(rows.size()));
        for (const Row& row : rows)
            task.items.push_back(item_from_row(row));
        endInsertRows();
    }
    // Sent even when no rows came, so a listener waiting for the read is not left hanging.
    emit items_loaded(task_row);
}

// Null for item rows, for indexes of another model and for rows past the end. The pointer leads
// into `_tasks`, so it must not be kept across a change to the rows.
const PublishTasksModel::Task* PublishTasksModel::task_at(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.internalId() != TASK_LEVEL ||
        index.row() >= task_count())
        return nullptr;
    return &_tasks[size_t(index.row())];
}

const PublishTasksModel::Item* PublishTasksModel::item_at(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.internalId() == TASK_LEVEL)
        return nullptr;
    // The index holds its task's id rather than its row, so the row is looked up on each call. If
    // the task is gone, the result is null.
    const int task_row = row_of(qint64(index.internalId()));
    if (task_row < 0)
        return nullptr;
    const Task& task = _tasks[size_t(task_row)];
    return size_t(index.row()) < task.items.size() ? &task.items[size_t(index.row())] : nullptr;
}

QModelIndex PublishTasksModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= ColumnCount)
        return {};
    if (!parent.isValid())
        return row < task_count() ? createIndex(row, column, TASK_LEVEL) : QModelIndex();
    const Task* task = task_at(parent);
    // Only column 0 of a task row has children, the usual Qt convention for trees; `rowCount`,
    // `hasChildren` and `canFetchMore` keep to it as well.
    if (!task || parent.column() != 0 || size_t(row) >= task->items.size())
        return {};
    return createIndex(row, column, quintptr(task->id));
}

QModelIndex PublishTasksModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == TASK_LEVEL)
        return {};
    const int row = row_of(qint64(child.internalId()));
    return row < 0 ? QModelIndex() : createIndex(row, 0, TASK_LEVEL);
}

int PublishTasksModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return task_count();
    const Task* task = task_at(parent);
    // Counts only items already read: an unopened task reports 0 here although `hasChildren` says
    // true.
    return task && parent.column() == 0 ? int(task->items.size()) : 0;
}

int PublishTasksModel::columnCount(const QModelIndex&) const {
    return ColumnCount;
}

bool PublishTasksModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid())
        return !_tasks.empty();
    const Task* task = task_at(parent);
    if (!task || parent.column() != 0)
        return false;
    // Before the items are read, the stored total decides, so the view can offer to expand the
    // task; afterwards the real rows do.
    return task->loaded ? !task->items.empty() : task->total > 0;
}

bool PublishTasksModel::canFetchMore(const QModelIndex& parent) const {
    if (!parent.isValid())
        return !_complete;
    const Task* task = task_at(parent);
    return task && parent.column() == 0 && !task->loaded && task->total > 0;
}

// The view calls this on scrolling to the end, for another page of tasks, or on expanding a task,
// for its items.
void PublishTasksModel::fetchMore(const QModelIndex& parent) {
    if (!parent.isValid())
        _fetch_page();
    else if (canFetchMore(parent))
        load_items(parent.row());
}

void PublishTasksModel::set_queue_estimates(QHash<qint64, QDateTime> finishes,
                                            const queue_estimate::Pace& pace, bool paused) {
    const bool all =
        !_pace || _pace->run_sec != pace.run_sec || _pace->gap_sec != pace.gap_sec || paused != _queue_paused;
    QSet<qint64> changed;
    if (!all) {
        for (auto it = finishes.cbegin(); it != finishes.cend(); ++it)
            if (_queue_finish.value(it.key()) != it.value())
                changed.insert(it.key());
        for (auto it = _queue_finish.cbegin(); it != _queue_finish.cend(); ++it)
            if (!finishes.contains(it.key()))
                changed.insert(it.key());
    }
    _queue_finish = std::move(finishes);
    _pace = pace;
    _queue_paused = paused;
    if (_tasks.empty())
        return;
    if (all) {
        emit dataChanged(index(0, ColReason), index(int(_tasks.size()) - 1, ColReason), {Qt::DisplayRole});
        return;
    }
    for (const qint64 id : std::as_const(changed))
        if (const int row = row_of(id); row >= 0)
            emit dataChanged(index(row, ColReason), index(row, ColReason), {Qt::DisplayRole});
}

void PublishTasksModel::set_pacer(PublishPacer* pacer) {
    // Held through a QPointer, so a destroyed pacer reads as null and the plain ledger texts
    // return. No signal is sent, so rows on screen keep their text until they are repainted.
    _pacer = pacer;
}

QVariant PublishTasksModel::data(const QModelIndex& index, int role) const {
    if (role == Qt::ToolTipRole) {
        // The text columns are elided when the window is narrow; the tooltip keeps the whole text.
        const int column = index.column();
        if (column != ColContent && column != ColAccounts && column != ColReason)
            return {};
        // Asks itself for the display text, so the tooltip matches the cell, including any pacing
        // note. An empty text or the dash gives no tooltip.
        const QString text = data(index, Qt::DisplayRole).toString();
        return text.isEmpty() || text == QStringLiteral("—") ? QVariant() : QVariant(text);
    }
    if (const Task* task = task_at(index))
        return _task_data(*task, index.column(), role);
    if (const Item* item = item_at(index))
        return _item_data(*item, index.column(), role);
    return {};
}

QVariant PublishTasksModel::_task_data(const Task& task, int column, int role) const {
    using namespace tasks_view;
    if (role == IdRole)
        return task.id;
    if (role == ActionsRole)
        return task.actions();
    if (role == Qt::ForegroundRole && column == ColState)
        return QBrush(display_state_color(task.display_status));
    if (role != Qt::DisplayRole)
        return {};
    switch (column) {
    case ColTime:
        return ui::short_time(task.created_at);
    case ColContent:
        if (task.title_missing)
            return QStringLiteral("（内容已删除）");
        return QStringLiteral("[%1] %2").arg(content_types::label(task.type), task.title);
    case ColAccounts:
        return QStringLiteral("%1 个账号").arg(task.total);
    case ColState:
        return display_state_text(task.display_status);
    case ColReason: {
        const QString counts = aggregate_text(task.running, task.queued, task.success, task.failed,
                                              task.unknown, task.cancelled);
        const QDateTime now = clock::now();
        if (task.display_status != QLatin1String("scheduled") || is_blank(task.scheduled_at)) {
            QDateTime finish = _pacer && task.waiting() ? _pacer->estimated_finish(task.id) : QDateTime();
            if (!finish.isValid() && task.waiting())
                finish = _queue_finish.value(task.id);
            if (!finish.isValid())
                return counts;
            if (_queue_paused)
                return QStringLiteral("%1 · 已暂停，继续后%2完成")
                    .arg(counts, queue_estimate::duration_text(now.secsTo(finish)));
            return QStringLiteral("%1 · 预计 %2 完成").arg(counts, pacing::when_text(finish, now));
        }
        const QString scheduled = task.scheduled_at.trimmed();
        const QDateTime start = QDateTime::fromString(scheduled, QStringLiteral("yyyy-MM-dd HH:mm"));
        const QDateTime finish =
            _pace ? queue_estimate::scheduled_finish(start, task.queued, *_pace, now) : QDateTime();
        if (!finish.isValid())
            return QStringLiteral("定时 %1 · %2").arg(scheduled, counts);
        // Beside the time it starts, the day is said only when the work runs past it.
        const QString end = start.isValid() && start.date() == finish.date()
                                ? finish.toString(QStringLiteral("HH:mm"))
                                : pacing::when_text(finish, now);
        // The column is narrow at the smallest window: the year is said only when it is not this one.
        const QString when = start.isValid() && start.date().year() == now.date().year()
                                 ? start.toString(QStringLiteral("MM-dd HH:mm"))
                                 : scheduled;
        // Before its time every item waits: the counts would only repeat the account column.
        if (task.queued == task.total)
            return QStringLiteral("定时 %1 · 约 %2 完成").arg(when, end);
        return QStringLiteral("定时 %1 · 约 %2 完成 · %3").arg(when, end, counts);
    }
    default:
        return QString();
    }
}

QVariant PublishTasksModel::_item_data(const Item& item, int column, int role) const {
    using namespace tasks_view;
    switch (role) {
    case IdRole:
        return item.id;
    case ActionsRole:
        return item.actions();
    case Qt::ForegroundRole:
        return column == ColState ? QVariant(QBrush(item_state_color(item.status))) : QVariant();
    case Qt::DisplayRole:
        break;
    default:
        return {};
    }
    if (column == ColReason) {
        // A waiting item has no reason of its own yet; what holds it back is the pacing.
        const QString hold =
            _pacer && item.status == QLatin1String("queued") ? _pacer->hold_text(item.id) : QString();
        const QString text = hold.isEmpty() ? item.reason : hold;
        return text.isEmpty() ? QStringLiteral("—") : text;
    }
    if (role != Qt::DisplayRole)
        return {};
    switch (column) {
    case ColTime:
        // The finish time wins once there is one; until then the start time is shown.
        return ui::short_time(is_blank(item.finished_at) ? item.started_at : item.finished_at);
    case ColAccounts:
        return QStringLiteral("%1 · %2").arg(platform_catalog::label(item.platform), item.display_name());
    case ColState:
        return item_state_text(item.status);
    default:
        return QString();
    }
}

QVariant PublishTasksModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The order must follow the `Column` enum, since the section number indexes straight into this
    // list.
    static const QStringList HEADERS = {
        QStringLiteral("时间"), QStringLiteral("内容"), QStringLiteral("平台 × 账号"),
        QStringLiteral("状态"), QStringLiteral("说明"), QStringLiteral("操作"),
    };
    return section >= 0 && section < HEADERS.size() ? HEADERS.at(section) : QVariant();
}

Qt::ItemFlags PublishTasksModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Spares the view from asking item rows for children. Task rows do not get the flag even when
    // empty, as their items may not have been read yet.
    if (item_at(index))
        f |= Qt::ItemNeverHasChildren;
    return f;
}

} // namespace tarn
