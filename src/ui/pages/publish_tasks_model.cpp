#include "ui/pages/publish_tasks_model.h"

#include "engine/publish_adapter.h"
#include "publish/task_service.h"
#include "ui/common.h"

#include <QBrush>
#include <QHash>

namespace tarn {

namespace tasks_view {

namespace {

struct StateLook {
    const char16_t* key;
    const char16_t* text;
    QRgb color;
};

constexpr QRgb PLAIN_COLOR = 0x23262b;

constexpr StateLook ITEM_STATES[] = {
    {u"queued", u"排队中", 0x6b7280}, {u"running", u"发布中", 0x4a7dfa}, {u"success", u"成功", 0x1a7f37},
    {u"failed", u"失败", 0xe5484d},   {u"unknown", u"待确认", 0xb45309},
};

constexpr StateLook DISPLAY_STATES[] = {
    {u"scheduled", u"定时待发", 0x4a7dfa}, {u"queued", u"排队中", 0x6b7280},
    {u"running", u"发布中", 0x4a7dfa},     {u"needs_confirm", u"待确认", 0xb45309},
    {u"has_failed", u"有失败", 0xe5484d},  {u"all_success", u"全部成功", 0x1a7f37},
};

template <size_t N> const StateLook* find_look(const StateLook (&table)[N], const QString& key) {
    for (const StateLook& look : table)
        if (key == QStringView(look.key))
            return &look;
    return nullptr;
}

} // namespace

QString item_state_text(const QString& status) {
    const StateLook* look = find_look(ITEM_STATES, status);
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

QString content_type_text(const QString& type) {
    if (type == QLatin1String("image_note"))
        return QStringLiteral("图文笔记");
    if (type == QLatin1String("video"))
        return QStringLiteral("视频");
    return type;
}

QString aggregate_text(int running, int queued, int success, int failed, int unknown) {
    const std::pair<const char16_t*, int> parts[] = {
        {u"发布中", running}, {u"排队", queued}, {u"成功", success}, {u"失败", failed}, {u"待确认", unknown},
    };
    QStringList pieces;
    for (const auto& [label, count] : parts)
        if (count != 0)
            pieces << QStringLiteral("%1 %2").arg(QString::fromUtf16(label)).arg(count);
    return pieces.isEmpty() ? QStringLiteral("—") : pieces.join(QStringLiteral(" · "));
}

} // namespace tasks_view

namespace {

// Top-level rows carry 0; an item row carries its task's row + 1.
constexpr quintptr TASK_LEVEL = 0;

bool is_blank(const QString& text) {
    return text.trimmed().isEmpty();
}

// Row values arrive as fresh strings per row; the few distinct words are shared instead.
QString intern(QHash<QString, QString>& pool, const QString& text) {
    auto it = pool.constFind(text);
    if (it != pool.constEnd())
        return it.value();
    pool.insert(text, text);
    return text;
}

PublishTasksModel::Item item_from_row(const Row& row) {
    PublishTasksModel::Item item;
    item.id = row.value(QStringLiteral("id")).toLongLong();
    item.status = row.value(QStringLiteral("status")).toString();
    item.platform = row.value(QStringLiteral("platform")).toString();
    item.account_name = row.value(QStringLiteral("account_name")).toString();
    item.nickname = row.value(QStringLiteral("nickname")).toString();
    item.reason = row.value(QStringLiteral("result_reason")).toString().trimmed();
    item.evidence_path = row.value(QStringLiteral("evidence_path")).toString();
    item.started_at = row.value(QStringLiteral("started_at")).toString();
    item.finished_at = row.value(QStringLiteral("finished_at")).toString();
    return item;
}

} // namespace

QString PublishTasksModel::Item::display_name() const {
    return is_blank(nickname) ? account_name : nickname;
}

int PublishTasksModel::Item::actions() const {
    int flags = NoAction;
    if (status == task_service::ITEM_UNKNOWN)
        flags |= SettleAction;
    if (status == task_service::ITEM_FAILED || status == task_service::ITEM_UNKNOWN)
        flags |= RetryAction;
    if (!is_blank(evidence_path))
        flags |= EvidenceAction;
    return flags;
}

PublishTasksModel::PublishTasksModel(QObject* parent) : QAbstractItemModel(parent) {}

void PublishTasksModel::reload() {
    set_tasks(task_service::list_task_summaries());
}

void PublishTasksModel::set_tasks(const std::vector<task_service::TaskSummary>& summaries) {
    std::vector<Task> tasks;
    tasks.reserve(summaries.size());
    QList<int> waiting;
    QSet<int> totals;
    QSet<QString> display_states;
    QHash<QString, QString> pool;

    for (const task_service::TaskSummary& s : summaries) {
        Task task;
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
        if (task.waiting())
            waiting.append(int(tasks.size()));
        totals.insert(task.total);
        display_states.insert(task.display_status);
        tasks.push_back(std::move(task));
    }

    beginResetModel();
    _tasks.swap(tasks);
    _waiting_rows.swap(waiting);
    _totals.swap(totals);
    _display_states.swap(display_states);
    endResetModel();
}

void PublishTasksModel::load_items(int task_row) {
    if (task_row < 0 || task_row >= task_count())
        return;
    Task& task = _tasks[size_t(task_row)];
    if (task.loaded)
        return;
    const Rows rows = task_service::task_items(task.id);
    task.loaded = true;
    if (!rows.isEmpty()) {
        beginInsertRows(index(task_row, 0), 0, int(rows.size()) - 1);
        task.items.reserve(size_t(rows.size()));
        for (const Row& row : rows)
            task.items.push_back(item_from_row(row));
        endInsertRows();
    }
    emit items_loaded(task_row);
}

const PublishTasksModel::Task* PublishTasksModel::task_at(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.internalId() != TASK_LEVEL)
        return nullptr;
    return &_tasks[size_t(index.row())];
}

const PublishTasksModel::Item* PublishTasksModel::item_at(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.internalId() == TASK_LEVEL)
        return nullptr;
    return &_tasks[size_t(index.internalId() - 1)].items[size_t(index.row())];
}

QModelIndex PublishTasksModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= ColumnCount)
        return {};
    if (!parent.isValid())
        return row < task_count() ? createIndex(row, column, TASK_LEVEL) : QModelIndex();
    const Task* task = task_at(parent);
    if (!task || parent.column() != 0 || size_t(row) >= task->items.size())
        return {};
    return createIndex(row, column, quintptr(parent.row()) + 1);
}

QModelIndex PublishTasksModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == TASK_LEVEL)
        return {};
    return createIndex(int(child.internalId() - 1), 0, TASK_LEVEL);
}

int PublishTasksModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return task_count();
    const Task* task = task_at(parent);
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
    return task->loaded ? !task->items.empty() : task->total > 0;
}

bool PublishTasksModel::canFetchMore(const QModelIndex& parent) const {
    const Task* task = task_at(parent);
    return task && parent.column() == 0 && !task->loaded && task->total > 0;
}

void PublishTasksModel::fetchMore(const QModelIndex& parent) {
    if (canFetchMore(parent))
        load_items(parent.row());
}

QVariant PublishTasksModel::data(const QModelIndex& index, int role) const {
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
        return QStringLiteral("[%1] %2").arg(content_type_text(task.type), task.title);
    case ColAccounts:
        return QStringLiteral("%1 个账号").arg(task.total);
    case ColState:
        return display_state_text(task.display_status);
    case ColReason: {
        const QString counts =
            aggregate_text(task.running, task.queued, task.success, task.failed, task.unknown);
        if (task.display_status != QLatin1String("scheduled") || is_blank(task.scheduled_at))
            return counts;
        return QStringLiteral("定时 %1 · %2").arg(task.scheduled_at.trimmed(), counts);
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
    case Qt::ToolTipRole:
        return column == ColReason && !item.reason.isEmpty() ? QVariant(item.reason) : QVariant();
    case Qt::DisplayRole:
        break;
    default:
        return {};
    }
    switch (column) {
    case ColTime:
        return ui::short_time(is_blank(item.finished_at) ? item.started_at : item.finished_at);
    case ColAccounts:
        return QStringLiteral("%1 · %2").arg(publish_adapter::platform_label(item.platform),
                                             item.display_name());
    case ColState:
        return item_state_text(item.status);
    case ColReason:
        return item.reason.isEmpty() ? QStringLiteral("—") : item.reason;
    default:
        return QString();
    }
}

QVariant PublishTasksModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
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
    if (item_at(index))
        f |= Qt::ItemNeverHasChildren;
    return f;
}

} // namespace tarn
