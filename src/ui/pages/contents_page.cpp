#include "ui/pages/contents_page.h"

#include "contents/content_manager.h"
#include "core/errors.h"
#include "ui/action_buttons_delegate.h"
#include "ui/common.h"
#include "ui/copy_progress_dialog.h"
#include "ui/dialogs.h"
#include "ui/pages/contents_model.h"
#include "ui/pages/import_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

// The string is the name by which Qt's logging rules switch these messages on or off.
Q_LOGGING_CATEGORY(lcContentsPage, "tarn.ui.pages.contents_page")

namespace tarn {

namespace cm = content_manager;

namespace {

// Room the title keeps before the tags give way, and the least the tags keep.
constexpr int TITLE_MIN_WIDTH = 200;
constexpr int TAGS_MIN_WIDTH = 72;
// Rows measured for the column widths besides the ones on screen: enough to meet the long texts
// of a large library, few enough that a refresh never walks it.
constexpr int WIDTH_SAMPLE = 200;

QList<ui::ActionButtonsDelegate::Kind> action_kinds() {
    return {{ContentsModel::EditAction, QStringLiteral("编辑"), QStringLiteral("ghostBtn")},
            {ContentsModel::MarkReadyAction, QStringLiteral("标记待发布"), QStringLiteral("ghostBtn")},
            {ContentsModel::MarkDraftAction, QStringLiteral("转回草稿"), QStringLiteral("ghostBtn")},
            {ContentsModel::CopyAction, QStringLiteral("复制为模板"), QStringLiteral("ghostBtn")},
            {ContentsModel::DeleteAction, QStringLiteral("删除"), QStringLiteral("dangerBtn")}};
}

} // namespace

ContentActionsDelegate::ContentActionsDelegate(QTableView* view)
    : ui::ActionButtonsDelegate(view, ContentsModel::ColActions, ContentsModel::ActionsRole, action_kinds()) {
    // Narrower than toolbar buttons, so that all four fit beside a readable title at the
    // window's first size.
    set_spacing(4, 4);
    set_compact(8);
}

int ContentActionsDelegate::widest_actions() const {
    int widest = 0;
    for (int status_action : {ContentsModel::MarkReadyAction, ContentsModel::MarkDraftAction})
        widest = std::max(widest, actions_width({ContentsModel::EditAction, status_action,
                                                 ContentsModel::CopyAction, ContentsModel::DeleteAction}));
    return widest + 4;
}

void ContentActionsDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    ui::ActionButtonsDelegate::initStyleOption(option, index);
    // A copy differs from its source only by the mark at the end of its title: keep both ends.
    if (index.column() == ContentsModel::ColTitle)
        option->textElideMode = Qt::ElideMiddle;
}

ContentsPage::ContentsPage(QWidget* parent) : Page(parent) {
    auto* layout = ui::make_page_layout(this);
    layout->addWidget(ui::make_label(QStringLiteral("内容管理"), QStringLiteral("pageTitle"), this));
    layout->addWidget(ui::make_label(QStringLiteral("素材副本制入库：源文件移动/删除不影响后续发布"),
                                     QStringLiteral("pageSubtitle"), this));

    auto* toolbar = new QHBoxLayout();
    toolbar->setSpacing(8);
    auto* new_btn = ui::make_button(QStringLiteral("＋ 新建内容"), {}, this);
    toolbar->addWidget(new_btn);
    auto* import_btn = ui::make_button(QStringLiteral("批量导入"), QStringLiteral("ghostBtn"), this);
    toolbar->addWidget(import_btn);
    toolbar->addStretch(1);
    toolbar->addWidget(new QLabel(QStringLiteral("搜索"), this));
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("contentSearch"));
    _search->setPlaceholderText(QStringLiteral("搜索标题 / 正文 / 标签"));
    _search->setFixedWidth(240);
    _search->setClearButtonEnabled(true);
    toolbar->addWidget(_search);
    toolbar->addWidget(new QLabel(QStringLiteral("类型"), this));
    _type_filter = new QComboBox(this);
    _type_filter->setObjectName(QStringLiteral("typeFilter"));
    _type_filter->addItem(QStringLiteral("全部类型"), QString());
    for (const auto& [key, label] : CONTENT_TYPE_TEXT())
        _type_filter->addItem(label, key);
    _type_filter->setFixedWidth(130);
    toolbar->addWidget(_type_filter);
    toolbar->addWidget(new QLabel(QStringLiteral("状态"), this));
    _status_filter = new QComboBox(this);
    _status_filter->setObjectName(QStringLiteral("statusFilter"));
    _status_filter->addItem(QStringLiteral("全部状态"), QString());
    for (const auto& [key, label] : CONTENT_STATUS_TEXT())
        _status_filter->addItem(label, key);
    _status_filter->setFixedWidth(130);
    toolbar->addWidget(_status_filter);
    layout->addLayout(toolbar);

    _flash_label = new ui::FlashLabel(this);
    layout->addWidget(_flash_label);

    _model = new ContentsModel(this);
    _table = new QTableView(this);
    _table->setObjectName(QStringLiteral("dataTable"));
    _table->setModel(_model);
    _fit.emplace(_table);
    _table->verticalHeader()->setVisible(false);
    _table->verticalHeader()->setDefaultSectionSize(38);
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setWordWrap(false);
    auto* header = _table->horizontalHeader();
    // Sized by _fit_columns(): Qt's own sizing to contents asks the delegate about a thousand rows
    // per column on every refresh.
    for (int c = 0; c < ContentsModel::ColumnCount; ++c)
        header->setSectionResizeMode(c, QHeaderView::Fixed);
    header->setSectionResizeMode(ContentsModel::ColTitle, QHeaderView::Stretch);
    // Until a header is clicked the list keeps the store's order, newest first.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    _table->setSortingEnabled(true);
    _actions = new ContentActionsDelegate(_table);
    _table->setItemDelegate(_actions);
    layout->addWidget(_table, 1);

    _search_timer = new QTimer(this);
    _search_timer->setSingleShot(true);
    _search_timer->setInterval(SEARCH_DEBOUNCE_MS);

    connect(new_btn, &QPushButton::clicked, this, &ContentsPage::_on_new);
    connect(import_btn, &QPushButton::clicked, this, &ContentsPage::_on_import);
    connect(_search, &QLineEdit::textChanged, _search_timer, qOverload<>(&QTimer::start));
    connect(_search, &QLineEdit::returnPressed, this, &ContentsPage::refresh);
    connect(_search_timer, &QTimer::timeout, this, &ContentsPage::refresh);
    connect(_type_filter, &QComboBox::currentIndexChanged, this, &ContentsPage::refresh);
    connect(_status_filter, &QComboBox::currentIndexChanged, this, &ContentsPage::refresh);
    connect(_actions, &ui::ActionButtonsDelegate::action_triggered, this, &ContentsPage::_on_action);
    // The stretching title follows the window; the tags' share is settled again after it.
    // (Queued: the header ignores a resize asked for while it is sharing out the width.)
    connect(
        header, &QHeaderView::sectionResized, this,
        [this](int section, int, int) {
            if (section == ContentsModel::ColTitle)
                _share_width();
        },
        Qt::QueuedConnection);

    refresh();
}

void ContentsPage::refresh() {
    // Whatever was typed so far is read now; a pending debounced read would only repeat it.
    _search_timer->stop();
    try {
        _model->refresh(_search->text().trimmed(), _type_filter->currentData().toString(),
                        _status_filter->currentData().toString());
    } catch (const std::exception& e) {
        dialogs::critical(this, QStringLiteral("读取失败"),
                          QStringLiteral("内容列表读取失败：%1").arg(QString::fromUtf8(e.what())));
    }
    _fit_columns();
}

void ContentsPage::_fit_columns() {
    // Widths from the rows on screen and an even sample of the rest, never from every row: the
    // labels come from small tables, the dates have one shape, and a long tag list is cut anyway.
    QHeaderView* header = _table->horizontalHeader();
    _table->ensurePolished();
    const int count = _model->rowCount();
    std::vector<int> rows = _fit->rows_on_screen(count);
    // Media counts are read per row when first shown: the column measures only the rows on
    // screen, and the longest text a valid content can have stands for the rest.
    const std::vector<int> on_screen = rows;
    ui::ColumnFit::add_even_sample(rows, count, WIDTH_SAMPLE);
    QStringList type_labels, status_labels;
    for (const auto& [key, label] : CONTENT_TYPE_TEXT())
        type_labels << label;
    for (const auto& [key, label] : CONTENT_STATUS_TEXT())
        status_labels << label;
    const int grid = _table->showGrid() ? 1 : 0;
    auto set = [&](int column, int width) {
        width = std::clamp(width + grid, header->minimumSectionSize(), header->maximumSectionSize());
        if (header->sectionSize(column) != width)
            header->resizeSection(column, width);
    };
    set(ContentsModel::ColType, _fit->widest(ContentsModel::ColType, rows, type_labels));
    set(ContentsModel::ColStatus, _fit->widest(ContentsModel::ColStatus, rows, status_labels));
    set(ContentsModel::ColMedia, _fit->widest(ContentsModel::ColMedia, on_screen,
                                         {QStringLiteral("未配置"), QStringLiteral("1 个视频"),
                                          ContentsModel::media_text(cm::TYPE_IMAGE_NOTE, cm::MAX_IMAGES)}));
    set(ContentsModel::ColCreated, _fit->widest(ContentsModel::ColCreated, rows, {QStringLiteral("00-00 00:00")}));
    set(ContentsModel::ColActions,
        std::max(_actions->widest_actions(), header->sectionSizeHint(ContentsModel::ColActions)));
    _tags_natural = _fit->widest(ContentsModel::ColTags, rows, {});
    _title_natural = _fit->widest(ContentsModel::ColTitle, rows, {});
    _share_width();
}

void ContentsPage::_share_width() {
    // The title takes what is left (it stretches); the tags give way to it down to their least,
    // and the four actions always stay whole.
    QHeaderView* header = _table->horizontalHeader();
    int fixed = 0;
    for (int c = 0; c < ContentsModel::ColumnCount; ++c)
        if (c != ContentsModel::ColTitle && c != ContentsModel::ColTags)
            fixed += header->sectionSize(c);
    const int room = _table->viewport()->width() - fixed - std::max(TITLE_MIN_WIDTH, _title_natural);
    const int tags = std::max(std::min(_tags_natural, room), std::min(_tags_natural, TAGS_MIN_WIDTH));
    if (header->sectionSize(ContentsModel::ColTags) != tags)
        header->resizeSection(ContentsModel::ColTags, tags);
}

Rows ContentsPage::current_rows() const {
    return _model->rows();
}

void ContentsPage::_on_action(int action, const QModelIndex& index) {
    // full_row() does not check its argument, so an index left over from a longer list has to stop
    // here.
    if (!index.isValid() || index.row() >= _model->rowCount())
        return;
    // The model is refilled by the action; take the row out of it first.
    Row row;
    // An exception must not leave a slot into Qt's event loop. After a failed read no action runs,
    // so nothing is changed on the basis of an outdated row.
    try {
        row = _model->full_row(index.row());
    } catch (const std::exception& e) {
        dialogs::critical(this, QStringLiteral("读取失败"),
                          QStringLiteral("内容读取失败：%1").arg(QString::fromUtf8(e.what())));
        return;
    }
    switch (action) {
    case ContentsModel::EditAction:
        _on_edit(row);
        break;
    // Both buttons share a handler, which takes the direction from the status just read and not
    // from the button.
    case ContentsModel::MarkReadyAction:
    case ContentsModel::MarkDraftAction:
        _on_toggle_status(row);
        break;
    case ContentsModel::CopyAction:
        _on_copy(row);
        break;
    case ContentsModel::DeleteAction:
        _on_delete(row);
        break;
    default:
        break;
    }
}

void ContentsPage::_on_new() {
    ContentEditDialog dialog(std::nullopt, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const QVariantMap v = dialog.values();
    const QString title = v.value(QStringLiteral("title")).toString();
    try {
        const QString type = v.value(QStringLiteral("type")).toString();
        const qint64 id = copy_progress::create_content(
            this, type, title, v.value(QStringLiteral("body")).toString(),
            v.value(QStringLiteral("tags")).toString(), v.value(QStringLiteral("media")).toStringList(),
            new_content_extras(dialog));
        qCInfo(lcContentsPage).noquote() << QStringLiteral("新建内容 id=%1 type=%2").arg(id).arg(type);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("保存失败"), e.user_text());
        return;
    }
    refresh();
    _flash(QStringLiteral("内容「%1」已保存为草稿，素材副本已入库").arg(title));
}

void ContentsPage::_on_import() {
    const QString folder = dialogs::open_folder(this, QStringLiteral("选择要导入的文件夹"));
    // An empty path means the folder choice was cancelled.
    if (folder.isEmpty())
        return;
    ImportDialog dialog(folder, this);
    dialogs::exec_dialog(&dialog);
    // What counts is what was created, not how the dialog was closed, so contents added before a
    // cancel still appear in the list.
    if (!dialog.created().isEmpty()) {
        refresh();
        _flash(QStringLiteral("批量导入完成：新增 %1 条内容").arg(dialog.created().size()));
    }
}

void ContentsPage::_on_edit(const Row& row) {
    ContentEditDialog dialog(row, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const QVariantMap v = dialog.values();
    const QString title = v.value(QStringLiteral("title")).toString();
    std::optional<QStringList> media;
    if (v.value(QStringLiteral("media_changed")).toBool())
        media = v.value(QStringLiteral("media")).toStringList();
    const qint64 id = row.value(QStringLiteral("id")).toLongLong();
    try {
        // Media first, with the covers in the same step: a failed or cancelled copy leaves the
        // whole content as it was.
        if (media)
            copy_progress::replace_media(
                this, id, *media, dialog.covers_changed() ? std::optional(dialog.covers()) : std::nullopt);
        cm::update_content(id, title, v.value(QStringLiteral("body")).toString(),
                           v.value(QStringLiteral("tags")).toString());
        save_editor_extras(id, dialog, media.has_value());
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("保存失败"), e.user_text());
        return;
    }
    refresh();
    _flash(QStringLiteral("内容「%1」已更新").arg(title));
}

// A draft becomes ready and any other status becomes a draft, the same split by which the model
// chooses the button.
void ContentsPage::_on_toggle_status(const Row& row) {
    const QString next = row.value(QStringLiteral("status")).toString() == cm::STATUS_DRAFT
                             ? cm::STATUS_READY
                             : cm::STATUS_DRAFT;
    try {
        cm::set_status(row.value(QStringLiteral("id")).toLongLong(), next);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("状态切换失败"), e.user_text());
        return;
    }
    refresh();
    // Passing both values in one arg() call fills the places in a single pass, so a title that
    // itself contains "%2" stays as typed.
    _flash(QStringLiteral("「%1」已%2")
               .arg(row.value(QStringLiteral("title")).toString(), content_status_label(next)));
}

void ContentsPage::_on_copy(const Row& row) {
    const qint64 source = row.value(QStringLiteral("id")).toLongLong();
    try {
        // Only the id is handed over, so the copy does not depend on the values in the row.
        const qint64 id = cm::copy_as_template(source);
        qCInfo(lcContentsPage).noquote() << QStringLiteral("复制为模板：%1 → %2").arg(source).arg(id);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("复制失败"), e.user_text());
        return;
    }
    refresh();
    _flash(QStringLiteral("已创建副本「%1（副本）」，素材目录独立")
               .arg(row.value(QStringLiteral("title")).toString()));
}

void ContentsPage::_on_delete(const Row& row) {
    // The row was read before the deletion, so the title is still available for the closing
    // message.
    const QString title = row.value(QStringLiteral("title")).toString();
    // The deletion cannot be undone, so it runs only after a yes; any other answer leaves the
    // store untouched.
    if (!dialogs::ask_yes_no(
            this, QStringLiteral("删除内容"),
            QStringLiteral("确定删除「%1」吗？\n\n素材副本目录将一并删除，此操作不可恢复。").arg(title)))
        return;
    try {
        cm::delete_content(row.value(QStringLiteral("id")).toLongLong());
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("删除失败"), e.user_text());
        return;
    }
    refresh();
    _flash(QStringLiteral("已删除内容「%1」及素材副本").arg(title));
}

void ContentsPage::_flash(const QString& text) {
    _flash_label->flash(text);
}

} // namespace tarn
