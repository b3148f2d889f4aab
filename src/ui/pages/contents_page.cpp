#include "ui/pages/contents_page.h"

#include "contents/content_manager.h"
#include "core/errors.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/pages/import_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcContentsPage, "tarn.ui.pages.contents_page")

namespace tarn {

namespace cm = content_manager;

namespace {

QColor status_color(const QString& status) {
    if (status == cm::STATUS_DRAFT)
        return QColor(QStringLiteral("#6b7280"));
    if (status == cm::STATUS_READY)
        return QColor(QStringLiteral("#4a7dfa"));
    return QColor(QStringLiteral("#23262b"));
}

QString media_summary(const QString& type, const QStringList& media) {
    if (media.isEmpty())
        return QStringLiteral("未配置");
    if (type == cm::TYPE_VIDEO)
        return QStringLiteral("1 个视频");
    return QStringLiteral("%1 张图片").arg(media.size());
}

// The style sheet's item padding would otherwise shrink the action buttons' cell below their
// size hint and clip them; the buttons bring their own margins.
class ActionCellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex&) const override {
        editor->setGeometry(option.rect);
    }
};

enum Column { ColType, ColTitle, ColStatus, ColMedia, ColTags, ColCreated, ColActions, ColumnCount };

} // namespace

// ---------------------------------------------------------------------------------------------
// ContentsPage

ContentsPage::ContentsPage(QWidget* parent) : QWidget(parent) {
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

    _table = new QTableWidget(0, ColumnCount, this);
    _table->setObjectName(QStringLiteral("dataTable"));
    _table->setHorizontalHeaderLabels({QStringLiteral("类型"), QStringLiteral("标题"), QStringLiteral("状态"),
                                       QStringLiteral("素材"), QStringLiteral("话题标签"),
                                       QStringLiteral("创建时间"), QStringLiteral("操作")});
    _table->verticalHeader()->setVisible(false);
    _table->verticalHeader()->setDefaultSectionSize(38);
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setSortingEnabled(false);
    _table->setWordWrap(false);
    auto* header = _table->horizontalHeader();
    for (int c = 0; c < ColumnCount; ++c)
        header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(ColTitle, QHeaderView::Stretch);
    _table->setItemDelegateForColumn(ColActions, new ActionCellDelegate(_table));
    layout->addWidget(_table, 1);

    connect(new_btn, &QPushButton::clicked, this, &ContentsPage::_on_new);
    connect(import_btn, &QPushButton::clicked, this, &ContentsPage::_on_import);
    connect(_search, &QLineEdit::textChanged, this, &ContentsPage::refresh);
    connect(_type_filter, &QComboBox::currentIndexChanged, this, &ContentsPage::refresh);
    connect(_status_filter, &QComboBox::currentIndexChanged, this, &ContentsPage::refresh);

    refresh();
}

void ContentsPage::refresh() {
    _rows = cm::list_contents(_search->text().trimmed(), _type_filter->currentData().toString(),
                              _status_filter->currentData().toString());
    _table->setRowCount(0);
    _table->setRowCount(static_cast<int>(_rows.size()));
    for (int r = 0; r < _rows.size(); ++r) {
        const Row& row = _rows.at(r);
        const QString type = row.value(QStringLiteral("type")).toString();
        const QString status = row.value(QStringLiteral("status")).toString();
        const QStringList media = row.value(QStringLiteral("media_paths")).toStringList();
        const QString tags = row.value(QStringLiteral("tags")).toString();

        _table->setItem(r, ColType, new QTableWidgetItem(content_type_label(type)));
        auto* title = new QTableWidgetItem(row.value(QStringLiteral("title")).toString());
        title->setToolTip(media.join(QLatin1Char('\n')));
        _table->setItem(r, ColTitle, title);
        auto* status_item = new QTableWidgetItem(content_status_label(status));
        status_item->setForeground(status_color(status));
        status_item->setTextAlignment(Qt::AlignCenter);
        _table->setItem(r, ColStatus, status_item);
        _table->setItem(r, ColMedia, new QTableWidgetItem(media_summary(type, media)));
        _table->setItem(r, ColTags, new QTableWidgetItem(tags.isEmpty() ? QStringLiteral("—") : tags));
        _table->setItem(
            r, ColCreated,
            new QTableWidgetItem(ui::short_time(row.value(QStringLiteral("created_at")).toString())));
        _table->setCellWidget(r, ColActions, _build_actions(row));
    }
}

QWidget* ContentsPage::_build_actions(const Row& row) {
    auto* box = new QWidget();
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(6);
    const bool draft = row.value(QStringLiteral("status")).toString() == cm::STATUS_DRAFT;
    auto* edit = ui::make_button(QStringLiteral("编辑"), QStringLiteral("ghostBtn"), box);
    auto* toggle = ui::make_button(draft ? QStringLiteral("标记待发布") : QStringLiteral("转回草稿"),
                                   QStringLiteral("ghostBtn"), box);
    auto* copy = ui::make_button(QStringLiteral("复制为模板"), QStringLiteral("ghostBtn"), box);
    auto* remove = ui::make_button(QStringLiteral("删除"), QStringLiteral("dangerBtn"), box);
    for (auto* b : {edit, toggle, copy, remove})
        layout->addWidget(b);
    layout->addStretch(1);
    connect(edit, &QPushButton::clicked, this, [this, row] { _on_edit(row); });
    connect(toggle, &QPushButton::clicked, this, [this, row] { _on_toggle_status(row); });
    connect(copy, &QPushButton::clicked, this, [this, row] { _on_copy(row); });
    connect(remove, &QPushButton::clicked, this, [this, row] { _on_delete(row); });
    return box;
}

void ContentsPage::_on_new() {
    ContentEditDialog dialog(std::nullopt, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const QVariantMap v = dialog.values();
    const QString title = v.value(QStringLiteral("title")).toString();
    try {
        const CopyProgressScope progress(this, v.value(QStringLiteral("media")).toStringList());
        const QString type = v.value(QStringLiteral("type")).toString();
        const qint64 id = cm::create_content(type, title, v.value(QStringLiteral("body")).toString(),
                                             v.value(QStringLiteral("tags")).toString(),
                                             v.value(QStringLiteral("media")).toStringList());
        save_editor_extras(id, dialog);
        qCInfo(lcContentsPage).noquote() << QStringLiteral("新建内容 id=%1 type=%2").arg(id).arg(type);
    } catch (const ContentError& e) {
        dialogs::critical(this, QStringLiteral("保存失败"), e.message());
        return;
    }
    refresh();
    _flash(QStringLiteral("内容「%1」已保存为草稿，素材副本已入库").arg(title));
}

void ContentsPage::_on_import() {
    const QString folder = dialogs::open_folder(this, QStringLiteral("选择要导入的文件夹"));
    if (folder.isEmpty())
        return;
    ImportDialog dialog(folder, this);
    dialogs::exec_dialog(&dialog);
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
        // Media first: a failed or cancelled copy leaves the whole content as it was.
        if (media) {
            const CopyProgressScope progress(this, *media);
            cm::update_content(id, std::nullopt, std::nullopt, std::nullopt, media);
        }
        cm::update_content(id, title, v.value(QStringLiteral("body")).toString(),
                           v.value(QStringLiteral("tags")).toString());
        save_editor_extras(id, dialog);
    } catch (const ContentError& e) {
        dialogs::critical(this, QStringLiteral("保存失败"), e.message());
        return;
    }
    refresh();
    _flash(QStringLiteral("内容「%1」已更新").arg(title));
}

void ContentsPage::_on_toggle_status(const Row& row) {
    const QString next = row.value(QStringLiteral("status")).toString() == cm::STATUS_DRAFT
                             ? cm::STATUS_READY
                             : cm::STATUS_DRAFT;
    try {
        cm::set_status(row.value(QStringLiteral("id")).toLongLong(), next);
    } catch (const ContentError& e) {
        dialogs::critical(this, QStringLiteral("状态切换失败"), e.message());
        return;
    }
    refresh();
    _flash(QStringLiteral("「%1」已%2")
               .arg(row.value(QStringLiteral("title")).toString(), content_status_label(next)));
}

void ContentsPage::_on_copy(const Row& row) {
    const qint64 source = row.value(QStringLiteral("id")).toLongLong();
    try {
        const qint64 id = cm::copy_as_template(source);
        qCInfo(lcContentsPage).noquote() << QStringLiteral("复制为模板：%1 → %2").arg(source).arg(id);
    } catch (const ContentError& e) {
        dialogs::critical(this, QStringLiteral("复制失败"), e.message());
        return;
    }
    refresh();
    _flash(QStringLiteral("已创建副本「%1（副本）」，素材目录独立")
               .arg(row.value(QStringLiteral("title")).toString()));
}

void ContentsPage::_on_delete(const Row& row) {
    const QString title = row.value(QStringLiteral("title")).toString();
    if (!dialogs::ask_yes_no(
            this, QStringLiteral("删除内容"),
            QStringLiteral("确定删除「%1」吗？\n\n素材副本目录将一并删除，此操作不可恢复。").arg(title)))
        return;
    try {
        cm::delete_content(row.value(QStringLiteral("id")).toLongLong());
    } catch (const ContentError& e) {
        dialogs::critical(this, QStringLiteral("删除失败"), e.message());
        return;
    }
    refresh();
    _flash(QStringLiteral("已删除内容「%1」及素材副本").arg(title));
}

void ContentsPage::_flash(const QString& text) {
    _flash_label->flash(text);
}

} // namespace tarn
