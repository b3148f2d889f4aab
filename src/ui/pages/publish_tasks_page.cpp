#include "ui/pages/publish_tasks_page.h"

#include "core/errors.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/pages/pause_bar.h"
#include "ui/pages/publish_tasks_delegate.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLoggingCategory>
#include <QScopeGuard>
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

bool system_open_folder(const QString& dir, QString* error) {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(dir)))
        return true;
    if (error)
        *error = QStringLiteral("系统未能打开 %1").arg(QDir::toNativeSeparators(dir));
    return false;
}

PublishTasksPage::FolderOpener& folder_opener() {
    static PublishTasksPage::FolderOpener opener = system_open_folder;
    return opener;
}

} // namespace

void PublishTasksPage::set_folder_opener(FolderOpener opener) {
    folder_opener() = opener ? std::move(opener) : FolderOpener(system_open_folder);
}

PublishTasksPage::PublishTasksPage(PublishScheduler* scheduler, QWidget* parent)
    : QWidget(parent), _scheduler(scheduler) {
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

    _model = new PublishTasksModel(this);
    _tree = new QTreeView(this);
    _tree->setObjectName(QStringLiteral("dataTable"));
    _tree->setModel(_model);
    _tree->setIndentation(INDENTATION);
    _tree->setWordWrap(false);
    _tree->setUniformRowHeights(true);
    _tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _tree->setSelectionMode(QAbstractItemView::SingleSelection);
    _delegate = new PublishTasksDelegate(_tree);
    _tree->setItemDelegate(_delegate);

    QHeaderView* header = _tree->header();
    header->setStretchLastSection(false);
    for (int c = 0; c < PublishTasksModel::ColumnCount; ++c)
        header->setSectionResizeMode(c, QHeaderView::Fixed);
    header->setSectionResizeMode(PublishTasksModel::ColContent, QHeaderView::Stretch);
    header->setSectionResizeMode(PublishTasksModel::ColReason, QHeaderView::Stretch);
    layout->addWidget(_tree, 1);

    _empty = ui::make_label(QStringLiteral("还没有发布任务。到「发布中心」创建第一条发布吧。"),
                            QStringLiteral("pageSubtitle"), this);
    _empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(_empty, 1);

    connect(_delegate, &PublishTasksDelegate::action_triggered, this, &PublishTasksPage::_on_action);
    connect(_tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (_model->task_at(index))
            _model->load_items(index.row());
    });
    connect(_model, &PublishTasksModel::items_loaded, this, [this] {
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
    if (_scheduler) {
        connect(_scheduler, &PublishScheduler::item_changed, this, &PublishTasksPage::_on_item_signal);
        connect(_scheduler, &PublishScheduler::task_changed, this, &PublishTasksPage::_on_task_signal);
    }

    refresh();
}

// Out of sight nothing is read: the page is read again when shown. In sight only the named task
// and item are read, however long the history.
void PublishTasksPage::_on_task_signal(qint64 task_id) {
    if (!isVisible()) {
        _stale = true;
        return;
    }
    _pending_tasks.insert(task_id);
    _apply_timer.start();
}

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
            if (!_model->update_item(id)) {
                // A signal about an item the store does not know: what changed cannot be told.
                _stale = true;
                _rebuild_timer.start();
                return;
            }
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
    _show_empty_state();
    _fit_columns();
}

void PublishTasksPage::_on_task_updated(int row) {
    if (_rebuilding || row < 0 || row >= _model->task_count())
        return;
    const auto& task = _model->task(row);
    const QModelIndex index = _model->index(row, 0);
    if (task.waiting()) {
        _model->load_items(row);
        _tree->expand(index);
        _auto_opened.insert(task.id);
    } else if (_auto_opened.remove(task.id)) {
        _tree->collapse(index);
    }
}

void PublishTasksPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_stale)
        _rebuild_timer.start();
}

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
    _model->reload();
    _show_empty_state();

    _auto_opened.clear();
    for (int row : _model->waiting_rows()) {
        _model->load_items(row);
        _tree->expand(_model->index(row, 0));
        _auto_opened.insert(_model->task(row).id);
    }
    _fit_columns();
}

void PublishTasksPage::_fit_columns() {
    QHeaderView* header = _tree->header();
    _tree->ensurePolished();
    header->ensurePolished();
    const QFontMetrics fm(_tree->font());
    // Measured as the style lays out a cell (its item padding included), once per distinct text.
    QStyleOptionViewItem cell;
    cell.initFrom(_tree);
    cell.font = _tree->font();
    cell.fontMetrics = fm;
    cell.features = QStyleOptionViewItem::HasDisplay;
    cell.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    cell.textElideMode = Qt::ElideNone;
    auto text_width = [&](const QString& text) {
        cell.text = text;
        return _tree->style()->sizeFromContents(QStyle::CT_ItemViewItem, &cell, QSize(), _tree).width() +
               CELL_GAP;
    };

    QChar widest_digit = u'0';
    for (char16_t d = u'0'; d <= u'9'; ++d)
        if (fm.horizontalAdvance(QChar(d)) > fm.horizontalAdvance(widest_digit))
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
            actions_width = std::max(actions_width, _delegate->actions_width(item.actions()) + CELL_GAP);
        }
    }

    const std::pair<int, int> fitted[] = {
        {PublishTasksModel::ColTime, time_width},
        {PublishTasksModel::ColAccounts, accounts_width},
        {PublishTasksModel::ColState, state_width},
        {PublishTasksModel::ColActions, actions_width},
    };
    for (const auto& [column, width] : fitted)
        header->resizeSection(column, std::max(header->sectionSizeHint(column), width));
}

void PublishTasksPage::_on_action(int action, const QModelIndex& index) {
    const PublishTasksModel::Item* item = _model->item_at(index);
    if (!item)
        return;
    // The model is rebuilt while the action runs; work on the row as it was shown.
    const PublishTasksModel::Item shown = *item;
    if (action == PublishTasksModel::RetryAction)
        _on_retry(shown);
    else if (action == PublishTasksModel::EvidenceAction)
        open_evidence(shown.evidence_path);
}

void PublishTasksPage::_on_retry(const PublishTasksModel::Item& item) {
    const QString name = item.display_name();
    const bool yes = dialogs::ask_yes_no(
        this, QStringLiteral("重试发布"),
        QStringLiteral("确定重试「%1」的发布吗？\n\n重试将重新排队，并按错峰节奏自动执行。").arg(name));
    if (!yes)
        return;
    qint64 task_id = 0;
    try {
        task_id = task_service::retry_item(item.id);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("重试失败"), e.user_text());
        return;
    }
    if (_scheduler)
        _scheduler->enqueue_task(task_id);
    qCInfo(lcTasksPage).noquote()
        << QStringLiteral("item %1 用户确认重试，任务 %2 重新入队").arg(item.id).arg(task_id);
    if (!_model->update_item(item.id))
        refresh();
    _fit_columns();
    _flash(QStringLiteral("「%1」已重新排队，将按错峰节奏执行").arg(name));
}

void PublishTasksPage::open_evidence(const QString& evidence_path) {
    const QString path = evidence_path.trimmed();
    if (path.isEmpty()) {
        dialogs::information(this, QStringLiteral("暂无证据"), QStringLiteral("该条发布暂无证据存档。"));
        return;
    }
    const QFileInfo info(path);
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

void PublishTasksPage::_flash(const QString& text) {
    _flash_label->flash(text);
}

} // namespace tarn
