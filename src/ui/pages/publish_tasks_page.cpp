#include "ui/pages/publish_tasks_page.h"

#include "accounts/login_controller.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/platform_catalog.h"
#include "core/states.h"
#include "publish/item_export.h"
#include "publish/pacer.h"
#include "publish/queue_estimate.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/pages/accounts_page.h"
#include "ui/pages/duplicate_dialog.h"
#include "ui/pages/pause_bar.h"
#include "ui/pages/publish_tasks_delegate.h"
#include "ui/pages/settle_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QStyleOptionViewItem>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcTasksPage, "tarn.ui.pages.publish_tasks_page")

namespace tarn {

namespace {

constexpr int INDENTATION = 18;
// Breathing room beside a contents-sized column's widest text.
constexpr int CELL_GAP = 8;
// The content column keeps a readable width; the reasons take what is left.
constexpr int CONTENT_WIDTH = 220;
// In a narrow window the content and account columns give up width (their texts elide) before
// the reasons go below this and the row actions out of sight.
constexpr int MIN_REASON_WIDTH = 180;
constexpr int MIN_TEXT_WIDTH = 90;
// A bulk question names at most this many accounts.
constexpr int NAMED_ACCOUNTS = 10;
// How long the typical run read for the estimates is used before it is read again.
constexpr qint64 PACE_MAX_AGE_MS = 60 * 1000;

// The status choice of successes with unset steps: not an item state but a cause and its note.
const QString PARTIAL = QStringLiteral("partial");

// Status choices of the filter row and the item states each stands for.
struct StatusChoice {
    const char16_t* text;
    QStringList states;
};
const StatusChoice STATUS_CHOICES[] = {
    {u"全部状态", {}},
    {u"进行中", {states::text(states::Item::queued), states::text(states::Item::running)}},
    {u"待确认", {states::text(states::Item::unknown)}},
    {u"失败", {states::text(states::Item::failed)}},
    {u"成功", {states::text(states::Item::success)}},
    {u"失败或待确认", {states::text(states::Item::failed), states::text(states::Item::unknown)}},
    {u"已取消", {QStringLiteral("cancelled")}},
    // Published, but the engine skipped optional steps (cover, 合集, …): worth a look.
    {u"已发布·有未设置项", {PARTIAL}},
};

// Names are listed once each, in order of first appearance, and the number at the end counts names
// rather than items: 14 items on 12 accounts give the first 10 names followed by 12.
QString account_list(const QList<PublishTasksModel::Item>& items) {
    QStringList names;
    for (const auto& item : items)
        if (!names.contains(item.display_name()))
            names << item.display_name();
    if (names.size() <= NAMED_ACCOUNTS)
        return names.join(QStringLiteral("、"));
    return QStringLiteral("%1 等 %2 个账号")
        .arg(names.mid(0, NAMED_ACCOUNTS).join(QStringLiteral("、")))
        .arg(names.size());
}

// Default opener. True means the desktop took the request, not that a window has appeared. error
// may be null.
bool system_open_folder(const QString& dir, QString* error) {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(dir)))
        return true;
    if (error)
        *error = QStringLiteral("系统未能打开 %1").arg(QDir::toNativeSeparators(dir));
    return false;
}

// One opener for the whole process, created at first use. It is returned by reference so that
// set_folder_opener() can replace it in place.
PublishTasksPage::FolderOpener& folder_opener() {
    static PublishTasksPage::FolderOpener opener = system_open_folder;
    return opener;
}

} // namespace

// Affects every page, existing ones included. An empty opener puts the default back, so the stored
// function can be called without a check.
void PublishTasksPage::set_folder_opener(FolderOpener opener) {
    folder_opener() = opener ? std::move(opener) : FolderOpener(system_open_folder);
}

PublishTasksPage::PublishTasksPage(PublishScheduler* scheduler, QWidget* parent)
    : Page(parent), _scheduler(scheduler) {
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = ui::make_page_layout(this);
    layout->addWidget(ui::make_label(QStringLiteral("发布任务"), QStringLiteral("pageTitle")));
    layout->addWidget(ui::make_label(
        QStringLiteral("所有发布动作的流水账与回执单：失败/待确认可重试；待确认永不自动转为成功"),
        QStringLiteral("pageSubtitle")));
    _flash_label = new ui::FlashLabel(this);
    layout->addWidget(_flash_label);
    // 已暂停 / 继续 / 暂停: a fixed line above the list, so the rows never move under the mouse.
    if (_scheduler)
        layout->addWidget(new PauseBar(_scheduler->pacer(), this));
    _build_filter_row(layout);
    _build_cause_row(layout);

    _model = new PublishTasksModel(this);
    if (_scheduler)
        _model->set_pacer(_scheduler->pacer());
    _tree = new QTreeView(this);
    _tree->setObjectName(QStringLiteral("dataTable"));
    _tree->setModel(_model);
    _fit.emplace(_tree);
    _tree->setIndentation(INDENTATION);
    _tree->setWordWrap(false);
    _tree->setUniformRowHeights(true);
    _tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    _delegate = new PublishTasksDelegate(_tree);
    _tree->setItemDelegate(_delegate);

    QHeaderView* header = _tree->header();
    header->setStretchLastSection(false);
    for (int c = 0; c < PublishTasksModel::ColumnCount; ++c)
        header->setSectionResizeMode(c, QHeaderView::Fixed);
    header->setSectionResizeMode(PublishTasksModel::ColContent, QHeaderView::Interactive);
    _content_width = CONTENT_WIDTH;
    header->resizeSection(PublishTasksModel::ColContent, CONTENT_WIDTH);
    header->setSectionResizeMode(PublishTasksModel::ColReason, QHeaderView::Stretch);
    // A width the user drags the content column to is kept; fitting only narrows it for a while.
    connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int size) {
        if (!_fitting && column == PublishTasksModel::ColContent)
            _content_width = size;
    });
    _tree->viewport()->installEventFilter(this);
    layout->addWidget(_tree, 1);

    _empty = ui::make_label(QStringLiteral("还没有发布任务。到「发布中心」创建第一条发布吧。"),
                            QStringLiteral("pageSubtitle"), this);
    _empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(_empty, 1);

    connect(_delegate, &PublishTasksDelegate::action_triggered, this, &PublishTasksPage::_on_action);
    connect(_tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (const auto* task = _model->task_at(index)) {
            _user_collapsed.remove(task->id);
            _model->load_items(index.row());
        }
    });
    connect(_tree, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (const auto* task = _model->task_at(index); task && !_collapsing && !_rebuilding) {
            _auto_opened.remove(task->id);
            if (task->waiting())
                _user_collapsed.insert(task->id);
        }
    });
    connect(_model, &PublishTasksModel::items_loaded, this, [this](int row) {
        _apply_filter(row);
        if (!_rebuilding)
            _fit_columns();
    });
    _rebuild_timer.setSingleShot(true);
    _rebuild_timer.setInterval(0);
    connect(&_rebuild_timer, &QTimer::timeout, this, [this] {
        if (_stale && isVisible())
            refresh();
    });
    _apply_timer.setSingleShot(true);
    _apply_timer.setInterval(0);
    connect(&_apply_timer, &QTimer::timeout, this, &PublishTasksPage::_apply_pending);
    connect(_model, &PublishTasksModel::task_updated, this, &PublishTasksPage::_on_task_updated);
    // Tasks read in later (the next page as the user scrolls) follow the filter too.
    connect(_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
                if (parent.isValid() || !_model->filtered())
                    return;
                for (int row = first; row <= last; ++row)
                    _apply_filter(row);
            });
    _counts_timer.setSingleShot(true);
    _counts_timer.setInterval(1000);
    connect(&_counts_timer, &QTimer::timeout, this, [this] {
        try {
            _update_cause_counts();
        } catch (const std::exception& e) {
            qCWarning(lcTasksPage).noquote() << QStringLiteral("失败原因统计失败：%1").arg(e.what());
        }
    });
    _estimate_timer.setInterval(30 * 1000);
    connect(&_estimate_timer, &QTimer::timeout, this, [this] {
        if (isVisible())
            _update_estimates();
    });
    if (_scheduler) {
        _estimate_timer.start();
        connect(_scheduler->pacer(), &PublishPacer::paused_changed, this, [this] { _update_estimates(); });
        connect(_scheduler, &PublishScheduler::item_changed, this, &PublishTasksPage::_on_item_signal);
        connect(_scheduler, &PublishScheduler::task_changed, this, &PublishTasksPage::_on_task_signal);
        connect(_scheduler, &PublishScheduler::repair_ended, this, &PublishTasksPage::refresh);
    }

    refresh();
}

PublishTasksPage::~PublishTasksPage() {
    // QWidget's destructor deletes the view after this object has stopped being a page; a
    // header or model signal sent during that teardown must not reach the page's handlers.
    const auto children = findChildren<QObject*>();
    for (QObject* child : children)
        disconnect(child, nullptr, this, nullptr);
    _rebuild_timer.stop();
    _apply_timer.stop();
    _account_timer.stop();
    _counts_timer.stop();
    _estimate_timer.stop();
    if (_login) {
        disconnect(_login, nullptr, this, nullptr);
        _login->cancel_login();
    }
}

// Out of sight nothing is read: the page is read again when shown. In sight only the named task
// and item are read, however long the history.
void PublishTasksPage::_on_task_signal(qint64 task_id) {
    if (!isVisible()) {
        _stale = true;
        return;
    }
    // A set, so a burst of signals about one task before the timer fires costs one update_task().
    _pending_tasks.insert(task_id);
    _apply_timer.start();
}

// Same path as for tasks, but with its own set: item ids and task ids go to different model calls.
void PublishTasksPage::_on_item_signal(qint64 item_id) {
    if (!isVisible()) {
        _stale = true;
        return;
    }
    _pending_items.insert(item_id);
    _apply_timer.start();
}

void PublishTasksPage::_apply_pending() {
    const QSet<qint64> items = std::exchange(_pending_items, {});
    QSet<qint64> tasks = std::exchange(_pending_tasks, {});
    if (_stale)
        return; // a full read is coming anyway
    try {
        for (qint64 id : items) {
            qint64 task_id = 0;
            if (!_model->update_item(id, &task_id)) {
                // A signal about an item the store does not know: what changed cannot be told.
                _stale = true;
                _rebuild_timer.start();
                return;
            }
            // Its task's summary was just read with it.
            tasks.remove(task_id);
        }
        for (qint64 id : tasks)
            _model->update_task(id);
    } catch (const std::exception& e) {
        qCWarning(lcTasksPage).noquote()
            << QStringLiteral("发布任务列表更新失败：%1").arg(QString::fromUtf8(e.what()));
        _stale = true;
        _rebuild_timer.start();
        return;
    }
    _keep_shown_and_margin();
    _show_empty_state();
    _update_estimates();
    _fit_columns();
    if (!items.isEmpty() && !_counts_timer.isActive())
        _counts_timer.start();
}

void PublishTasksPage::_keep_shown_and_margin() {
    // New tasks come in on top while the page is shown: without this, every one of them pushed
    // a row out of the view that stayed held, and the view went on reading older pages.
    QModelIndex last = _tree->indexAt(_tree->viewport()->rect().bottomLeft());
    while (last.parent().isValid())
        last = last.parent();
    if (!last.isValid())
        return; // the view is not full: everything held is shown
    _model->keep_rows(last.row() + 1 + PublishTasksModel::page_size());
}

void PublishTasksPage::_on_task_updated(int row) {
    if (_rebuilding || row < 0 || row >= _model->task_count())
        return;
    const auto& task = _model->task(row);
    const QModelIndex index = _model->index(row, 0);
    if (task.waiting()) {
        if (!_user_collapsed.contains(task.id)) {
            // A task the user opened stays the user's: it is not closed when its work ends.
            if (!_tree->isExpanded(index))
                _auto_opened.insert(task.id);
            _model->load_items(row);
            _tree->expand(index);
        }
    } else {
        _user_collapsed.remove(task.id);
        if (_auto_opened.remove(task.id)) {
            const QScopedValueRollback self(_collapsing, true);
            _tree->collapse(index);
        }
    }
    _apply_filter(row);
}

void PublishTasksPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The cause line keeps a button's height when it has none to show, so the list below never
    // moves; the height is known once the style sheet has reached the buttons.
    if (QPushButton* button = _cause_buttons.value(0)) {
        button->ensurePolished();
        _cause_row->setFixedHeight(std::max(button->sizeHint().height(), _cause_title->sizeHint().height()));
    }
    if (_stale)
        _rebuild_timer.start();
}

// Goes by the tasks read, not by the rows left visible: a filter that hides every row still shows
// the tree, not the label.
void PublishTasksPage::_show_empty_state() {
    const bool empty = _model->task_count() == 0;
    _tree->setVisible(!empty);
    _empty->setVisible(empty);
}

void PublishTasksPage::refresh() {
    _stale = false;
    _rebuild_timer.stop();
    _apply_timer.stop();
    _pending_items.clear();
    _pending_tasks.clear();
    _rebuilding = true;
    auto done = qScopeGuard([this] { _rebuilding = false; });

    // What the user opened, selected and scrolled to outlives the re-read.
    QSet<qint64> expanded, selected_tasks, selected_items;
    // Tasks opened only because they had work left close again once they have none.
    for (int row = 0; row < _model->task_count(); ++row)
        if (_tree->isExpanded(_model->index(row, 0)) && !_auto_opened.contains(_model->task(row).id))
            expanded.insert(_model->task(row).id);
    for (const QModelIndex& index : _tree->selectionModel()->selectedRows()) {
        if (const auto* task = _model->task_at(index))
            selected_tasks.insert(task->id);
        else if (const auto* item = _model->item_at(index))
            selected_items.insert(item->id);
    }
    const QModelIndex current = _tree->currentIndex();
    const qint64 current_task = _model->task_at(current) ? _model->task_at(current)->id : 0;
    const qint64 current_item = _model->item_at(current) ? _model->item_at(current)->id : 0;
    const int scroll = _tree->verticalScrollBar()->value();

    // Typing not yet read is read now; the re-read below notes what matches.
    if (_account_timer.isActive())
        _on_filter_changed();
    // As far as the reader has scrolled: what was paged in below that is read again when reached.
    QModelIndex last_shown = _tree->indexAt(_tree->viewport()->rect().bottomLeft());
    while (last_shown.parent().isValid())
        last_shown = last_shown.parent();
    _model->reload(last_shown.isValid() ? last_shown.row() + 1 : -1);
    _show_empty_state();
    _counts_timer.stop();
    _update_cause_counts();
    _pace.reset();
    _update_estimates();

    _auto_opened.clear();
    QSet<qint64> waiting;
    for (int row : _model->waiting_rows())
        waiting.insert(_model->task(row).id);
    _user_collapsed.intersect(waiting);
    for (int row : _model->waiting_rows()) {
        const qint64 id = _model->task(row).id;
        if (_user_collapsed.contains(id) || expanded.contains(id))
            continue;
        _auto_opened.insert(id);
        expanded.insert(id);
    }
    QItemSelection selection;
    QModelIndex restored_current;
    const int last = PublishTasksModel::ColumnCount - 1;
    for (int row = 0; row < _model->task_count(); ++row) {
        const auto& task = _model->task(row);
        const QModelIndex index = _model->index(row, 0);
        if (selected_tasks.contains(task.id))
            selection.select(index, index.siblingAtColumn(last));
        if (task.id == current_task)
            restored_current = index;
        if (!expanded.contains(task.id))
            continue;
        _model->load_items(row);
        _tree->expand(index);
        for (int i = 0; i < int(task.items.size()); ++i) {
            const QModelIndex child = _model->index(i, 0, index);
            if (selected_items.contains(task.items[size_t(i)].id))
                selection.select(child, child.siblingAtColumn(last));
            if (task.items[size_t(i)].id == current_item)
                restored_current = child;
        }
    }
    _apply_filter();
    if (restored_current.isValid())
        _tree->selectionModel()->setCurrentIndex(restored_current, QItemSelectionModel::NoUpdate);
    _tree->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    _fit_columns();
    if (_tree->verticalScrollBar()->value() != scroll) {
        _tree->doItemsLayout(); // the scroll range follows the new rows only after a layout
        _tree->verticalScrollBar()->setValue(scroll);
    }
}

void PublishTasksPage::_fit_columns() {
    QHeaderView* header = _tree->header();
    _tree->ensurePolished();
    header->ensurePolished();
    // The texts here come from small sets (counts, states, account names of the opened tasks),
    // so each is measured once per font and every shown one can be measured.
    auto text_width = [this](const QString& text) { return _fit->cell_width(text) + CELL_GAP; };

    QChar widest_digit = u'0';
    for (char16_t d = u'0'; d <= u'9'; ++d)
        if (_fit->advance(QChar(d)) > _fit->advance(widest_digit))
            widest_digit = QChar(d);
    QString time_sample = QStringLiteral("00-00 00:00");
    time_sample.replace(u'0', widest_digit);
    const int levels = _tree->rootIsDecorated() ? 2 : 1;
    const int time_width =
        std::max(text_width(time_sample), text_width(QStringLiteral("—"))) + levels * _tree->indentation();

    int accounts_width = 0;
    for (int total : _model->task_totals())
        accounts_width = std::max(accounts_width, text_width(QStringLiteral("%1 个账号").arg(total)));
    int state_width = 0;
    for (const QString& state : _model->task_display_states())
        state_width = std::max(state_width, text_width(tasks_view::display_state_text(state)));
    int actions_width = 0;
    for (int row = 0; row < _model->task_count(); ++row)
        if (_model->task(row).actions() != PublishTasksModel::NoAction) {
            actions_width =
                _delegate->actions_width(PublishTasksDelegate::ordered(_model->task(row).actions())) +
                CELL_GAP;
            break;
        }
    for (int row = 0; row < _model->task_count(); ++row) {
        const auto& task = _model->task(row);
        if (!task.loaded)
            continue;
        const QModelIndex parent = _model->index(row, 0);
        for (int i = 0; i < int(task.items.size()); ++i) {
            const auto& item = task.items[size_t(i)];
            accounts_width = std::max(
                accounts_width,
                text_width(_model->index(i, PublishTasksModel::ColAccounts, parent).data().toString()));
            state_width = std::max(state_width, text_width(tasks_view::item_state_text(item.status)));
            actions_width =
                std::max(actions_width,
                         _delegate->actions_width(PublishTasksDelegate::ordered(item.actions())) + CELL_GAP);
        }
    }

    using Model = PublishTasksModel;
    auto at_least_title = [&](int column, int width) {
        return std::max(header->sectionSizeHint(column), width);
    };
    const int time = at_least_title(Model::ColTime, time_width);
    const int state = at_least_title(Model::ColState, state_width);
    const int actions = at_least_title(Model::ColActions, actions_width);
    int accounts = at_least_title(Model::ColAccounts, accounts_width);
    int content = _content_width;
    const int room = _tree->viewport()->width() - time - state - actions - MIN_REASON_WIDTH;
    if (int over = content + accounts - room; over > 0) {
        // The wider of the two gives up width first, then both alike, neither below its floor.
        const int content_floor = MIN_TEXT_WIDTH;
        const int accounts_floor = std::max(MIN_TEXT_WIDTH, header->sectionSizeHint(Model::ColAccounts));
        auto give = [&over](int& width, int floor, int amount) {
            const int given = std::clamp(std::min(amount, over), 0, std::max(0, width - floor));
            width -= given;
            over -= given;
        };
        if (content > accounts)
            give(content, content_floor, content - accounts);
        else
            give(accounts, accounts_floor, accounts - content);
        give(content, content_floor, over / 2);
        give(accounts, accounts_floor, over);
        give(content, content_floor, over);
    }
    _fitting = true;
    const std::pair<int, int> fitted[] = {
        {Model::ColTime, time},   {Model::ColContent, content}, {Model::ColAccounts, accounts},
        {Model::ColState, state}, {Model::ColActions, actions},
    };
    for (const auto& [column, width] : fitted)
        if (header->sectionSize(column) != width)
            header->resizeSection(column, width);
    _fitting = false;
}

// The viewport already has its new size when Resize is delivered, so the fitting sees the new
// width. The event is passed on, as the viewport still has to handle it.
bool PublishTasksPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _tree->viewport() && event->type() == QEvent::Resize)
        _fit_columns();
    return QWidget::eventFilter(watched, event);
}

void PublishTasksPage::_on_action(int action, const QModelIndex& index) {
    try {
        run_action(action, index);
    } catch (const std::exception& e) {
        qCCritical(lcTasksPage).noquote() << e.what();
        dialogs::critical(this, QStringLiteral("操作失败"), error_text(e));
    }
}

QList<int> PublishTasksPage::row_actions(const QModelIndex& index) const {
    return _delegate->row_actions(index);
}

void PublishTasksPage::run_action(int action, const QModelIndex& index) {
    if (!row_actions(index).contains(action))
        return;
    if (action != PublishTasksModel::EvidenceAction && _refused_while_repairing())
        return;
    if (const PublishTasksModel::Task* task = _model->task_at(index)) {
        if (action == PublishTasksModel::CancelAction)
            _on_cancel(*task);
        return;
    }
    const PublishTasksModel::Item* item = _model->item_at(index);
    if (!item)
        return;
    // The model is rebuilt while the action runs; work on the row as it was shown.
    const PublishTasksModel::Item shown = *item;
    if (action == PublishTasksModel::RetryAction)
        _on_retry(shown);
    else if (action == PublishTasksModel::ReloginAction)
        relogin_and_retry(shown.account_id, {shown.id});
    else if (action == PublishTasksModel::SettleAction)
        _on_settle({shown}, QStringLiteral("「%1」这条发布").arg(shown.display_name()));
    else if (action == PublishTasksModel::EvidenceAction)
        open_evidence(shown.evidence_path);
}

void PublishTasksPage::_on_settle(const QList<PublishTasksModel::Item>& items, const QString& what) {
    QStringList names;
    if (items.size() > 1)
        names << account_list(items);
    SettleDialog dialog(what, names, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const bool published = dialog.published();
    QList<qint64> ids;
    for (const auto& item : items)
        ids << item.id;
    try {
        task_service::settle_items(ids, published, dialog.note());
    } catch (const std::exception& e) {
        dialogs::critical(this, QStringLiteral("核验失败"), error_text(e));
        refresh();
        return;
    }
    refresh();
    const QString verdict = published ? QStringLiteral("已发布") : QStringLiteral("未发布");
    if (items.size() == 1)
        _flash(QStringLiteral("「%1」已核验为%2").arg(items.first().display_name(), verdict));
    else
        _flash(QStringLiteral("%1 条发布已核验为%2").arg(items.size()).arg(verdict));
}

void PublishTasksPage::_on_cancel(const PublishTasksModel::Task& task) {
    const qint64 id = task.id;
    const QString what = task.title_missing ? QStringLiteral("（内容已删除）") : task.title;
    const bool running = _scheduler && _scheduler->running_task() == id;
    QString text =
        QStringLiteral("确定取消「%1」这条任务吗？\n\n还在排队的 %2 个账号将不再发布，记为「已取消」"
                       "（不算失败，之后仍可单独重试）。")
            .arg(what)
            .arg(task.queued);
    if (running)
        text += QStringLiteral("\n\n正在发布的 1 个账号会继续完成；勾选「立即中止」则马上结束它，"
                               "它的结果转为待确认，需要人工核验。");
    bool abort = false;
    const bool yes = running ? dialogs::ask_yes_no_option(this, QStringLiteral("取消任务"), text,
                                                          QStringLiteral("立即中止正在发布的账号"), abort)
                             : dialogs::ask_yes_no(this, QStringLiteral("取消任务"), text);
    if (!yes)
        return;
    int cancelled = 0;
    try {
        cancelled = task_service::cancel_task(id);
    } catch (const std::exception& e) {
        dialogs::critical(this, QStringLiteral("取消失败"), error_text(e));
        refresh();
        return;
    }
    bool aborted = false;
    if (_scheduler) {
        _scheduler->drop_task(id);
        aborted = abort && _scheduler->abort_task_run(id);
    }
    refresh();
    QString said = QStringLiteral("任务「%1」已取消：%2 个账号不再发布").arg(what).arg(cancelled);
    if (aborted)
        said += QStringLiteral("；正在发布的一条已中止，转为待确认");
    else if (running)
        said += QStringLiteral("；正在发布的一条会继续完成");
    _flash(said);
}

// Returns copies of the items in either status; a caller that wants one status passes it twice.
// The copies outlive the refresh() that follows the action.
QList<PublishTasksModel::Item> PublishTasksPage::_bulk_targets(const QString& status_a,
                                                               const QString& status_b) {
    QList<PublishTasksModel::Item> items;
    auto wanted = [&](const QString& status) { return status == status_a || status == status_b; };
    // With the box ticked, the items come from task_service by the filter alone, so selection,
    // expansion and how far the list has been read make no difference.
    if (_all_matching->isChecked()) {
        // Right after typing, "all matching" means what the box says, not the filter before it.
        if (_account_timer.isActive())
            _on_filter_changed();
        for (const auto& m : task_service::matching_items(_filter)) {
            if (!wanted(m.status))
                continue;
            // The other fields keep their defaults. The bulk callers use the id and
            // display_name().
            PublishTasksModel::Item item;
            item.id = m.item_id;
            item.status = m.status;
            item.nickname = m.account;
            items << item;
        }
        return items;
    }
    // In the order shown: newest task first, a task's items in order.
    QModelIndexList rows = _tree->selectionModel()->selectedRows();
    // selectedRows() promises no order. The key is the task's row, then the row within it: item 2
    // of task row 0 comes before item 0 of task row 1.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) {
        const int ta = a.parent().isValid() ? a.parent().row() : a.row();
        const int tb = b.parent().isValid() ? b.parent().row() : b.row();
        return ta != tb ? ta < tb : a.row() < b.row();
    });
    // Rows hidden by the filter can remain in the selection model, so they are dropped here;
    // otherwise an action would reach items the user cannot see. Selected task rows are skipped as
    // well: selecting a task does not stand for its items.
    for (const QModelIndex& index : rows)
        if (const auto* item = _model->item_at(index);
            item && wanted(item->status) && !_tree->isRowHidden(index.row(), index.parent()))
            items << *item;
    return items;
}

void PublishTasksPage::retry_selected() {
    if (_refused_while_repairing())
        return;
    // Cancelled items come along only when the user filters for them: cancelling was a choice.
    const bool cancelled_asked = _filter.statuses == QStringList{task_service::ITEM_CANCELLED};
    const auto items = cancelled_asked
                           ? _bulk_targets(task_service::ITEM_CANCELLED, task_service::ITEM_CANCELLED)
                           : _bulk_targets(task_service::ITEM_FAILED, task_service::ITEM_UNKNOWN);
    if (items.isEmpty()) {
        dialogs::information(this, QStringLiteral("没有可重试的发布"),
                             QStringLiteral("请先选择失败或待确认的发布（可按住 Ctrl / Shift 多选）。"));
        return;
    }
    QList<qint64> asked;
    for (const auto& item : items)
        asked << item.id;
    // Items of logged-out accounts stay where they are: re-queued they would only be refused.
    QSet<qint64> held;
    QStringList held_names;
    for (const auto& b : item_retry::logged_out_accounts(asked)) {
        held_names << b.label;
        for (qint64 id : b.item_ids)
            held.insert(id);
    }
    QList<PublishTasksModel::Item> retried;
    for (const auto& item : items)
        if (!held.contains(item.id))
            retried << item;
    const QString held_text =
        held.isEmpty()
            ? QString()
            : QStringLiteral("\n\n另有 %1 条不会重试：账号 %2 的登录已失效，请先在该账号的失败发布上"
                             "点「重新登录并重试」。")
                  .arg(held.size())
                  .arg(held_names.mid(0, NAMED_ACCOUNTS).join(QStringLiteral("、")));
    if (retried.isEmpty()) {
        dialogs::information(this, QStringLiteral("无法重试"),
                             QStringLiteral("所选的 %1 条发布都无法重试。").arg(items.size()) + held_text);
        return;
    }
    // 待确认 items may have been published: the user sees which before they go again.
    QList<DuplicateDialog::Line> unconfirmed;
    QList<qint64> ids, unconfirmed_ids;
    for (const auto& item : retried) {
        ids << item.id;
        if (item.status == task_service::ITEM_UNKNOWN) {
            unconfirmed_ids << item.id;
            unconfirmed.append({platform_catalog::label(item.platform), item.display_name(),
                                tasks_view::item_state_text(item.status),
                                (item.finished_at.isEmpty() ? item.started_at : item.finished_at).left(16)});
        }
    }
    if (unconfirmed.isEmpty()) {
        const bool yes = dialogs::ask_yes_no(
            this, QStringLiteral("批量重试"),
            QStringLiteral("确定重试以下 %1 条发布吗？\n\n账号：%2\n\n重试将重新排队，并按错峰节奏自动执行。")
                    .arg(retried.size())
                    .arg(account_list(retried)) +
                held_text);
        if (!yes)
            return;
    } else {
        const qsizetype rest = ids.size() - unconfirmed_ids.size();
        DuplicateDialog::Texts texts{
            QStringLiteral("批量重试"),
            QStringLiteral("以下 %1 条发布待确认：它们可能已经发布成功，重试可能重复发布。")
                    .arg(unconfirmed.size()) +
                held_text,
            QStringLiteral("跳过这些发布"),
            QStringLiteral("仍全部重试"),
            rest > 0 ? QStringLiteral("跳过这些发布：只重试其余 %1 条。仍全部重试：%2 条全部重新排队。")
                           .arg(rest)
                           .arg(ids.size())
                     : QStringLiteral("所选发布都待确认；仍全部重试会重新排队。"),
            int(rest)};
        switch (duplicate_dialog::ask(this, texts, unconfirmed)) {
        case DuplicateDialog::Answer::Cancel:
            return;
        case DuplicateDialog::Answer::Skip:
            ids.removeIf([&](qint64 id) { return unconfirmed_ids.contains(id); });
            break;
        case DuplicateDialog::Answer::All:
            break;
        }
    }
    const std::optional<QList<qint64>> tasks = _requeue(ids);
    if (!tasks)
        return;
    qCInfo(lcTasksPage).noquote()
        << QStringLiteral("用户确认批量重试 %1 条，%2 个任务重新入队").arg(ids.size()).arg(tasks->size());
    _flash(QStringLiteral("%1 条发布已重新排队，将按错峰节奏执行").arg(ids.size()));
}

void PublishTasksPage::settle_selected() {
    if (_refused_while_repairing())
        return;
    const auto items = _bulk_targets(task_service::ITEM_UNKNOWN, task_service::ITEM_UNKNOWN);
    if (items.isEmpty()) {
        dialogs::information(this, QStringLiteral("没有待确认的发布"),
                             QStringLiteral("请先选择待确认的发布（可按住 Ctrl / Shift 多选）。"));
        return;
    }
    _on_settle(items, QStringLiteral("以下 %1 条发布").arg(items.size()));
}

void PublishTasksPage::_build_filter_row(QLayout* layout) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    _status_filter = new QComboBox(this);
    _status_filter->setObjectName(QStringLiteral("statusFilter"));
    for (const StatusChoice& choice : STATUS_CHOICES)
        _status_filter->addItem(QString::fromUtf16(choice.text), choice.states);
    _platform_filter = new QComboBox(this);
    _platform_filter->setObjectName(QStringLiteral("platformFilter"));
    _platform_filter->addItem(QStringLiteral("全部平台"), QString());
    for (const auto& platform : platform_catalog::PLATFORMS())
        _platform_filter->addItem(platform.label, platform.key);
    _account_filter = new QLineEdit(this);
    _account_filter->setObjectName(QStringLiteral("accountFilter"));
    _account_filter->setPlaceholderText(QStringLiteral("账号名 / 昵称"));
    _account_filter->setClearButtonEnabled(true);
    _all_matching = new QCheckBox(QStringLiteral("作用于全部符合筛选的"), this);
    _all_matching->setObjectName(QStringLiteral("allMatching"));
    auto* retry = new QPushButton(QStringLiteral("重试所选"), this);
    retry->setObjectName(QStringLiteral("ghostBtn"));
    auto* settle = new QPushButton(QStringLiteral("核验所选"), this);
    settle->setObjectName(QStringLiteral("ghostBtn"));
    auto* export_button = new QPushButton(QStringLiteral("导出 CSV"), this);
    export_button->setObjectName(QStringLiteral("ghostBtn"));
    export_button->setToolTip(QStringLiteral("把当前筛选出的发布明细导出为 CSV（可用 Excel 打开）"));
    row->addWidget(_status_filter);
    row->addWidget(_platform_filter);
    row->addWidget(_account_filter, 1);
    row->addSpacing(12);
    row->addWidget(_all_matching);
    row->addWidget(settle);
    row->addWidget(retry);
    row->addWidget(export_button);
    static_cast<QBoxLayout*>(layout)->addLayout(row);

    auto guarded = [this](void (PublishTasksPage::*slot)()) {
        return [this, slot] {
            try {
                (this->*slot)();
            } catch (const std::exception& e) {
                qCCritical(lcTasksPage).noquote() << e.what();
                dialogs::critical(this, QStringLiteral("操作失败"), error_text(e));
            }
        };
    };
    connect(retry, &QPushButton::clicked, this, guarded(&PublishTasksPage::retry_selected));
    connect(settle, &QPushButton::clicked, this, guarded(&PublishTasksPage::settle_selected));
    connect(export_button, &QPushButton::clicked, this, guarded(&PublishTasksPage::export_csv));
    connect(_status_filter, &QComboBox::currentIndexChanged, this,
            guarded(&PublishTasksPage::_on_filter_changed));
    connect(_platform_filter, &QComboBox::currentIndexChanged, this,
            guarded(&PublishTasksPage::_on_filter_changed));
    _account_timer.setSingleShot(true);
    _account_timer.setInterval(ACCOUNT_FILTER_DEBOUNCE_MS);
    connect(_account_filter, &QLineEdit::textChanged, &_account_timer, qOverload<>(&QTimer::start));
    connect(&_account_timer, &QTimer::timeout, this, guarded(&PublishTasksPage::_on_filter_changed));
}

void PublishTasksPage::apply_filter(const PageFilter& filter) {
    QStringList states;
    const QString& status = filter.status;
    if (status == QLatin1String("attention"))
        states = {states::text(states::Item::failed), states::text(states::Item::unknown)};
    else if (!status.isEmpty())
        states = {status};
    const int status_at = _status_filter->findData(states);
    const int platform_at = _platform_filter->findData(filter.platform);
    // One change of the filter, not three reads of the ledger.
    {
        const QSignalBlocker block_status(_status_filter), block_platform(_platform_filter),
            block_account(_account_filter);
        _status_filter->setCurrentIndex(std::max(0, status_at));
        _platform_filter->setCurrentIndex(std::max(0, platform_at));
        _account_filter->clear();
    }
    try {
        _on_filter_changed();
    } catch (const std::exception& e) {
        qCCritical(lcTasksPage).noquote() << e.what();
        dialogs::critical(this, QStringLiteral("操作失败"), error_text(e));
    }
}

void PublishTasksPage::_on_filter_changed() {
    // Whatever is in the account box now is read here; a pending read would only repeat it.
    _account_timer.stop();
    _filter.statuses = _status_filter->currentData().toStringList();
    _filter.partial = _filter.statuses == QStringList{PARTIAL};
    if (_filter.partial)
        _filter.statuses = {states::text(states::Item::success)};
    _filter.platform = _platform_filter->currentData().toString();
    _filter.account_text = _account_filter->text();
    _filter.causes.reset();
    _filter.causes_excluded = false;
    if (_cause) {
        // A state the cause's items cannot be in ends the cause choice.
        const QStringList states = _status_filter->currentData().toStringList();
        const bool fits = *_cause == item_retry::CauseGroup::skipped
                              ? _filter.partial
                              : states.isEmpty() || states.contains(task_service::ITEM_FAILED) ||
                                    states.contains(task_service::ITEM_UNKNOWN);
        if (fits)
            _filter = item_retry::narrowed(_filter, *_cause);
        else
            _cause.reset();
    }
    for (auto it = _cause_buttons.cbegin(); it != _cause_buttons.cend(); ++it) {
        const QSignalBlocker block(it.value());
        it.value()->setChecked(_cause && int(*_cause) == it.key());
    }
    _model->set_filter(_filter);
    if (_rebuilding)
        return;
    _update_cause_counts();
    // A few matching tasks are opened so their items show; a long list stays closed.
    constexpr int OPEN_AT_MOST = 30;
    if (_model->filtered()) {
        // Older matching tasks are read until the view is full, or until it is known whether few
        // enough match to open them all; the view asks for more as the reader scrolls.
        const int row_height = std::max(1, _tree->sizeHintForRow(0));
        const int fits = _tree->viewport()->height() / row_height + 1;
        while (_model->canFetchMore({}) && _model->matching_task_count() <= std::max(fits, OPEN_AT_MOST))
            _model->fetchMore({});
        if (_model->all_loaded() && _model->matching_task_count() <= OPEN_AT_MOST)
            for (int row = 0; row < _model->task_count(); ++row)
                if (_model->matching(_model->task(row).id)) {
                    _model->load_items(row);
                    _tree->expand(_model->index(row, 0));
                }
    }
    _apply_filter();
}

// Hides the rows that do not match, for one task or, with a negative task_row, for all. matching()
// is null for a task without a match; for a matching task it holds the ids of the items to show,
// so its other items are hidden one by one.
void PublishTasksPage::_apply_filter(int task_row) {
    const bool active = _model->filtered();
    const int first = task_row < 0 ? 0 : task_row;
    const int end = task_row < 0 ? _model->task_count() : std::min(task_row + 1, _model->task_count());
    for (int row = first; row < end; ++row) {
        const auto& task = _model->task(row);
        const QSet<qint64>* found = _model->matching(task.id);
        const bool shown = !active || found;
        // Hidden equal to shown means the row is in the wrong state. Calling setRowHidden() just
        // then spares the view needless layout work on long lists.
        if (_tree->isRowHidden(row, {}) == shown)
            _tree->setRowHidden(row, {}, !shown);
        // Items not loaded yet are filtered when items_loaded fires.
        if (!task.loaded)
            continue;
        const QModelIndex parent = _model->index(row, 0);
        for (int i = 0; i < int(task.items.size()); ++i) {
            const bool item_shown = !active || (found && found->contains(task.items[size_t(i)].id));
            if (_tree->isRowHidden(i, parent) == item_shown)
                _tree->setRowHidden(i, parent, !item_shown);
        }
    }
}

void PublishTasksPage::_on_retry(const PublishTasksModel::Item& item) {
    const QString name = item.display_name();
    // Re-queued, the item would be refused at once: the login comes first.
    if (const auto blocked = item_retry::logged_out_accounts({item.id}); !blocked.empty()) {
        const bool relogin = dialogs::ask_yes_no(
            this, QStringLiteral("账号登录已失效"),
            QStringLiteral("「%1」的登录已失效，现在重试会被立即拒绝。\n\n先重新登录这个账号吗？登录成功后，"
                           "它因登录失效而失败的发布会连同这一条一起重试（会再问一次）。")
                .arg(blocked.front().label));
        if (relogin)
            relogin_and_retry(blocked.front().account_id, {item.id});
        return;
    }
    const bool yes = dialogs::ask_yes_no(
        this, QStringLiteral("重试发布"),
        QStringLiteral("确定重试「%1」的发布吗？\n\n重试将重新排队，并按错峰节奏自动执行。").arg(name));
    if (!yes)
        return;
    QList<qint64> tasks;
    try {
        tasks = item_retry::retry({item.id});
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("重试失败"), e.user_text());
        return;
    }
    _enqueue(tasks);
    const qint64 task_id = tasks.value(0);
    qCInfo(lcTasksPage).noquote()
        << QStringLiteral("item %1 用户确认重试，任务 %2 重新入队").arg(item.id).arg(task_id);
    if (!_model->update_item(item.id))
        refresh();
    _fit_columns();
    _flash(QStringLiteral("「%1」已重新排队，将按错峰节奏执行").arg(name));
}

void PublishTasksPage::_enqueue(const QList<qint64>& task_ids) {
    if (_scheduler)
        for (qint64 task_id : task_ids)
            _scheduler->enqueue_task(task_id);
}

void PublishTasksPage::_update_estimates() {
    if (!_scheduler)
        return;
    try {
        queue_estimate::Queue queue;
        queue.pending = _scheduler->pending();
        queue.running_task = _scheduler->running_task();
        if (queue.running_task)
            if (const int row = _model->row_of(*queue.running_task); row >= 0)
                for (const auto& item : _model->task(row).items)
                    if (item.status == task_service::ITEM_RUNNING)
                        queue.running_started =
                            QDateTime::fromString(item.started_at, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // The typical run is read from the ledger: on a full read and now and then, not for every
        // signal of a run.
        if (!_pace || !_pace_age.isValid() || _pace_age.elapsed() > PACE_MAX_AGE_MS) {
            _pace = queue_estimate::current_pace(_scheduler->gap_min(), _scheduler->gap_max());
            _pace_age.start();
        }
        _model->set_queue_estimates(queue_estimate::finishes(queue, *_pace, clock::now()), *_pace,
                                    _scheduler->pacer()->is_paused());
    } catch (const std::exception& e) {
        qCWarning(lcTasksPage).noquote() << QStringLiteral("预计完成时间估算失败：%1").arg(e.what());
    }
}

void PublishTasksPage::_build_cause_row(QLayout* layout) {
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    _cause_title =
        ui::make_label(QStringLiteral("失败/待确认按原因："), QStringLiteral("pageSubtitle"), this);
    _cause_title->setObjectName(QStringLiteral("causeTitle"));
    row->addWidget(_cause_title);
    for (const item_retry::CauseInfo& info : item_retry::cause_groups()) {
        auto* button = new QPushButton(info.label, this);
        button->setObjectName(QStringLiteral("ghostBtn"));
        button->setProperty("cause", info.key);
        button->setCheckable(true);
        button->setVisible(false);
        row->addWidget(button);
        _cause_buttons.insert(int(info.group), button);
        const item_retry::CauseGroup group = info.group;
        connect(button, &QPushButton::toggled, this, [this, group](bool on) {
            try {
                set_cause(on ? std::optional(group) : std::nullopt);
            } catch (const std::exception& e) {
                qCCritical(lcTasksPage).noquote() << e.what();
                dialogs::critical(this, QStringLiteral("操作失败"), error_text(e));
            }
        });
    }
    row->addStretch(1);
    auto* holder = new QWidget(this);
    holder->setObjectName(QStringLiteral("causeRow"));
    holder->setLayout(row);
    row->setContentsMargins(0, 0, 0, 0);
    _cause_row = holder;
    static_cast<QBoxLayout*>(layout)->addWidget(holder);
}

void PublishTasksPage::_update_cause_counts() {
    std::vector<item_retry::CauseCount> counts;
    try {
        counts = item_retry::cause_counts(_filter);
    } catch (const std::exception& e) {
        qCWarning(lcTasksPage).noquote() << QStringLiteral("失败原因统计失败：%1").arg(e.what());
        return;
    }
    QHash<int, int> by_group;
    for (const auto& c : counts)
        by_group.insert(int(c.group), c.count);
    for (auto it = _cause_buttons.cbegin(); it != _cause_buttons.cend(); ++it) {
        const int n = by_group.value(it.key());
        const QString label = item_retry::info(item_retry::CauseGroup(it.key())).label;
        it.value()->setText(QStringLiteral("%1 %2").arg(label).arg(n));
        // The chosen cause stays offered even when its last item was retried.
        it.value()->setVisible(n > 0 || it.value()->isChecked());
    }
    _cause_title->setText(counts.empty() ? QStringLiteral("没有失败或待确认的发布")
                                         : QStringLiteral("失败/待确认按原因："));
}

void PublishTasksPage::set_cause(std::optional<item_retry::CauseGroup> group) {
    _cause = group;
    if (group) {
        // The state box says what the list now holds.
        const QString wanted = *group == item_retry::CauseGroup::skipped ? QStringLiteral("已发布·有未设置项")
                                                                         : QStringLiteral("失败或待确认");
        const QStringList states = _status_filter->currentData().toStringList();
        const bool keep =
            *group != item_retry::CauseGroup::skipped && (states == QStringList{task_service::ITEM_FAILED} ||
                                                          states == QStringList{task_service::ITEM_UNKNOWN});
        if (!keep) {
            const QSignalBlocker block(_status_filter);
            _status_filter->setCurrentIndex(std::max(0, _status_filter->findText(wanted)));
        }
    }
    _on_filter_changed();
}

bool PublishTasksPage::relogin_running() const {
    return _login && _login->login_running();
}

void PublishTasksPage::relogin_and_retry(qint64 account_id, const QList<qint64>& also) {
    if (relogin_running()) {
        dialogs::information(this, QStringLiteral("正在登录"),
                             QStringLiteral("另一个账号正在重新登录，请等它结束后再试。"));
        return;
    }
    const item_retry::LoginRetry targets = item_retry::login_retry_targets(account_id);
    if (!_login) {
        _login = new LoginController(this);
        _login->set_scheduler(_scheduler);
        connect(_login, &LoginController::login_finished, this, [this](const LoginOutcome& outcome) {
            try {
                _on_relogin_finished(outcome);
            } catch (const std::exception& e) {
                qCCritical(lcTasksPage).noquote() << e.what();
                dialogs::critical(this, QStringLiteral("操作失败"), error_text(e));
            }
        });
    }
    LoginRequest request;
    request.account_id = account_id;
    request.platform = targets.platform;
    request.account_name = targets.account_name;
    request.nickname = targets.nickname;
    if (const auto refusal = _login->start_login(request)) {
        if (refusal->kind == QLatin1String("critical"))
            dialogs::critical(this, refusal->title, refusal->text);
        else
            dialogs::warning(this, refusal->title, refusal->text);
        return;
    }
    _relogin_account = account_id;
    _relogin_also = also;
    qCInfo(lcTasksPage).noquote()
        << QStringLiteral("账号 %1 重新登录（之后重试其登录失效的发布）").arg(account_id);
    const QString label = request.nickname.isEmpty() || request.nickname == request.account_name
                              ? request.account_name
                              : QStringLiteral("%1（%2）").arg(request.nickname, request.account_name);
    auto* dialog = new LoginProgressDialog(request.platform, label, LoginController::login_headless(), this);
    dialog->set_qr_image(_login->login_qr_image());
    connect(_login, &LoginController::login_qr_changed, dialog, &LoginProgressDialog::set_qr_image);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _login_dialog = dialog;
    connect(dialog, &QDialog::rejected, _login, &LoginController::cancel_login);
    // Window-modal without a nested event loop: the engine's output keeps flowing.
    dialog->open();
}

void PublishTasksPage::_on_relogin_finished(const LoginOutcome& outcome) {
    if (QPointer<LoginProgressDialog> dialog = std::exchange(_login_dialog, nullptr)) {
        disconnect(dialog, &QDialog::rejected, _login, &LoginController::cancel_login);
        dialog->done(QDialog::Accepted);
    }
    const qint64 account_id = std::exchange(_relogin_account, 0);
    const QList<qint64> also = std::exchange(_relogin_also, {});
    const QString name = outcome.request.label();
    if (outcome.kind == LoginOutcome::Cancelled) {
        _flash(QStringLiteral("已取消重新登录「%1」，发布未重试").arg(name));
        return;
    }
    if (outcome.kind != LoginOutcome::Relogged) {
        const QString why =
            outcome.result.reason.isEmpty() ? QStringLiteral("登录未完成。") : outcome.result.reason;
        dialogs::warning(this, QStringLiteral("重新登录未成功"),
                         QStringLiteral("%1\n\n「%2」的失败发布保持不变，可稍后再试。").arg(why, name));
        refresh();
        return;
    }
    // Read after the login: what failed meanwhile is taken too, what was retried elsewhere not.
    const item_retry::LoginRetry targets = item_retry::login_retry_targets(account_id);
    QList<qint64> ids = targets.item_ids;
    for (qint64 id : also) {
        const auto row = task_service::task_item(id);
        const QString status = row ? row->value(QStringLiteral("status")).toString() : QString();
        if (!ids.contains(id) &&
            (status == task_service::ITEM_FAILED || status == task_service::ITEM_UNKNOWN))
            ids << id;
    }
    std::sort(ids.begin(), ids.end());
    refresh();
    const QString left_out =
        targets.left_out == 0
            ? QString()
            : QStringLiteral("\n\n另有 %1 条未列入：同一内容已在该账号发布、排队或待确认，重试可能重复发布。")
                  .arg(targets.left_out);
    if (ids.isEmpty()) {
        dialogs::information(this, QStringLiteral("重新登录成功"),
                             QStringLiteral("「%1」已重新登录，没有需要重试的发布。").arg(name) + left_out);
        return;
    }
    const bool yes = dialogs::ask_yes_no(
        this, QStringLiteral("重新登录成功"),
        QStringLiteral("「%1」已重新登录。\n\n重试它因登录失效而失败的 %2 条发布吗？将按原顺序重新排队，"
                       "并按错峰节奏执行。")
                .arg(name)
                .arg(ids.size()) +
            left_out);
    if (!yes)
        return;
    if (!_requeue(ids))
        return;
    qCInfo(lcTasksPage).noquote()
        << QStringLiteral("账号 %1 重新登录后重试 %2 条发布").arg(account_id).arg(ids.size());
    _flash(QStringLiteral("「%1」已重新登录，%2 条发布已重新排队").arg(name).arg(ids.size()));
}

std::optional<QList<qint64>> PublishTasksPage::_requeue(const QList<qint64>& ids) {
    QList<qint64> tasks;
    try {
        tasks = item_retry::retry(ids);
    } catch (const std::exception& e) {
        dialogs::critical(this, QStringLiteral("重试失败"), error_text(e));
        refresh();
        return std::nullopt;
    }
    _enqueue(tasks);
    refresh();
    return tasks;
}

void PublishTasksPage::export_csv() {
    // Typing not yet read is what the user sees in the box: that is the filter exported.
    if (_account_timer.isActive())
        _on_filter_changed();
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString suggested = QDir(dir).filePath(
        QStringLiteral("发布记录_%1.csv").arg(clock::now().toString(QStringLiteral("yyyyMMdd_HHmm"))));
    QString path = dialogs::save_file(this, QStringLiteral("导出发布明细"),
                                      QStringLiteral("CSV 文件 (*.csv)"), suggested);
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".csv");
    int written = 0;
    try {
        written = item_export::write_csv(_filter, path, &tasks_view::item_state_text);
    } catch (const std::exception& e) {
        dialogs::critical(this, QStringLiteral("导出失败"), error_text(e));
        return;
    }
    _flash(QStringLiteral("已导出 %1 条发布明细：%2").arg(written).arg(QDir::toNativeSeparators(path)));
}

void PublishTasksPage::open_evidence(const QString& evidence_path) {
    const QString path = evidence_path.trimmed();
    if (path.isEmpty()) {
        dialogs::information(this, QStringLiteral("暂无证据"), QStringLiteral("该条发布暂无证据存档。"));
        return;
    }
    const QFileInfo info(path);
    // The path may name a file or a folder; for a file its containing folder is opened, so
    // "/data/ev/12/shot.png" opens "/data/ev/12".
    const QString target = info.isFile() ? info.absolutePath() : path;
    if (!QFileInfo::exists(target)) {
        dialogs::information(this, QStringLiteral("暂无证据"),
                             QStringLiteral("证据目录不存在（可能已被清理）。"));
        return;
    }
    QString error;
    if (!folder_opener()(target, &error))
        dialogs::warning(this, QStringLiteral("无法打开"), QStringLiteral("打开证据目录失败：%1").arg(error));
}

bool PublishTasksPage::_refused_while_repairing() {
    // The rows shown may still be rewritten by the repair, and a retry would race it.
    if (!_scheduler || !_scheduler->is_repairing())
        return false;
    _flash(PublishScheduler::REPAIRING_TEXT);
    return true;
}

void PublishTasksPage::_flash(const QString& text) {
    _flash_label->flash(text);
}

} // namespace tarn
