#include "ui/pages/content_editor.h"

#include "contents/content_manager.h"
#include "core/errors.h"
#include "ui/common.h"
#include "ui/dialogs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarn {

namespace cm = content_manager;

const QList<std::pair<QString, QString>>& CONTENT_TYPE_TEXT() {
    static const QList<std::pair<QString, QString>> table = {
        {QStringLiteral("image_note"), QStringLiteral("图文笔记")},
        {QStringLiteral("video"), QStringLiteral("视频")},
    };
    return table;
}

const QList<std::pair<QString, QString>>& CONTENT_STATUS_TEXT() {
    static const QList<std::pair<QString, QString>> table = {
        {QStringLiteral("draft"), QStringLiteral("草稿")},
        {QStringLiteral("ready"), QStringLiteral("待发布")},
    };
    return table;
}

namespace {

QString lookup(const QList<std::pair<QString, QString>>& table, const QString& key) {
    for (const auto& [k, label] : table)
        if (k == key)
            return label;
    return key;
}

} // namespace

QString content_type_label(const QString& type) {
    return lookup(CONTENT_TYPE_TEXT(), type);
}
QString content_status_label(const QString& status) {
    return lookup(CONTENT_STATUS_TEXT(), status);
}

// ---------------------------------------------------------------------------------------------
// ContentEditDialog

ContentEditDialog::ContentEditDialog(const std::optional<Row>& content, QWidget* parent)
    : QDialog(parent), _content(content) {
    setWindowTitle(_content ? QStringLiteral("编辑内容") : QStringLiteral("新建内容"));
    setModal(true);
    setMinimumWidth(560);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);

    auto* form = new QFormLayout();
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(10);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);

    _type_box = new QComboBox(this);
    _type_box->setObjectName(QStringLiteral("contentType"));
    for (const auto& [key, label] : CONTENT_TYPE_TEXT())
        _type_box->addItem(label, key);

    _title_edit = new QLineEdit(this);
    _title_edit->setObjectName(QStringLiteral("contentTitle"));
    _title_edit->setPlaceholderText(QStringLiteral("内容标题（必填）"));
    _title_edit->setMinimumWidth(360);

    _body_edit = new QPlainTextEdit(this);
    _body_edit->setObjectName(QStringLiteral("contentBody"));
    _body_edit->setPlaceholderText(QStringLiteral("正文文案…"));
    _body_edit->setFixedHeight(120);

    _tags_edit = new QLineEdit(this);
    _tags_edit->setObjectName(QStringLiteral("contentTags"));
    _tags_edit->setPlaceholderText(QStringLiteral("多个话题用空格分隔，如：#穿搭 #日常"));

    if (_content) {
        const int index = _type_box->findData(_content->value(QStringLiteral("type")).toString());
        _type_box->setCurrentIndex(index >= 0 ? index : 0);
        _type_box->setEnabled(false);
        _title_edit->setText(_content->value(QStringLiteral("title")).toString());
        _body_edit->setPlainText(_content->value(QStringLiteral("body")).toString());
        _tags_edit->setText(_content->value(QStringLiteral("tags")).toString());
        _media = _content->value(QStringLiteral("media_paths")).toStringList();
    }

    auto* media_box = new QVBoxLayout();
    media_box->setSpacing(6);
    auto* media_buttons = new QHBoxLayout();
    media_buttons->setSpacing(6);
    _pick_btn = ui::make_button(QString(), QStringLiteral("ghostBtn"), this);
    auto* remove_btn = ui::make_button(QStringLiteral("移除选中"), QStringLiteral("ghostBtn"), this);
    auto* clear_btn = ui::make_button(QStringLiteral("清空素材"), QStringLiteral("ghostBtn"), this);
    media_buttons->addWidget(_pick_btn);
    media_buttons->addWidget(remove_btn);
    media_buttons->addWidget(clear_btn);
    media_buttons->addStretch(1);
    media_box->addLayout(media_buttons);
    _media_list = new QListWidget(this);
    _media_list->setObjectName(QStringLiteral("mediaList"));
    _media_list->setSelectionMode(QAbstractItemView::SingleSelection);
    _media_list->setFixedHeight(110);
    media_box->addWidget(_media_list);

    form->addRow(QStringLiteral("类型"), _type_box);
    form->addRow(QStringLiteral("标题"), _title_edit);
    form->addRow(QStringLiteral("正文"), _body_edit);
    form->addRow(QStringLiteral("话题标签"), _tags_edit);
    form->addRow(QStringLiteral("素材"), media_box);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("保存草稿"));
    auto* cancel = buttons->button(QDialogButtonBox::Cancel);
    cancel->setText(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("ghostBtn"));
    layout->addWidget(buttons);

    connect(_type_box, &QComboBox::currentIndexChanged, this, &ContentEditDialog::_on_type_changed);
    connect(_pick_btn, &QPushButton::clicked, this, &ContentEditDialog::_pick_media);
    connect(remove_btn, &QPushButton::clicked, this, &ContentEditDialog::_remove_selected);
    connect(clear_btn, &QPushButton::clicked, this, &ContentEditDialog::_clear_media);
    connect(buttons, &QDialogButtonBox::accepted, this, &ContentEditDialog::_on_ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    _render_media();
}

QString ContentEditDialog::content_type() const {
    if (_content)
        return _content->value(QStringLiteral("type")).toString();
    const QString key = _type_box->currentData().toString();
    return key.isEmpty() ? cm::TYPE_IMAGE_NOTE : key;
}

QVariantMap ContentEditDialog::values() const {
    return {
        {QStringLiteral("type"), content_type()},
        {QStringLiteral("title"), _title_edit->text().trimmed()},
        {QStringLiteral("body"), _body_edit->toPlainText()},
        {QStringLiteral("tags"), _tags_edit->text().trimmed()},
        {QStringLiteral("media"), QStringList(_media)},
        {QStringLiteral("media_changed"), _media_changed},
    };
}

void ContentEditDialog::_on_type_changed() {
    if (!_media.isEmpty()) {
        _media.clear();
        _media_changed = true;
    }
    _render_media();
}

void ContentEditDialog::_pick_media() {
    if (content_type() == cm::TYPE_VIDEO) {
        const QString file = dialogs::open_file(this, QStringLiteral("选择视频"), VIDEO_FILTER);
        if (!file.isEmpty()) {
            _media = {file};
            _media_changed = true;
        }
    } else {
        const QStringList files =
            dialogs::open_files(this, QStringLiteral("选择图片（可多选）"), IMAGE_FILTER);
        if (!files.isEmpty()) {
            _media.append(files);
            _media_changed = true;
        }
    }
    _render_media();
}

void ContentEditDialog::_remove_selected() {
    const auto selected = _media_list->selectedItems();
    for (const QListWidgetItem* item : selected) {
        _media.removeOne(item->data(Qt::UserRole).toString());
        _media_changed = true;
    }
    _render_media();
}

void ContentEditDialog::_clear_media() {
    if (!_media.isEmpty()) {
        _media.clear();
        _media_changed = true;
    }
    _render_media();
}

void ContentEditDialog::_render_media() {
    const bool video = content_type() == cm::TYPE_VIDEO;
    _pick_btn->setText(video ? QStringLiteral("选择视频…") : QStringLiteral("添加图片（可多选）…"));
    _media_list->clear();
    for (const QString& path : _media) {
        auto* item = new QListWidgetItem(QFileInfo(path).fileName(), _media_list);
        item->setToolTip(path);
        item->setData(Qt::UserRole, path);
    }
    if (video)
        _media_list->setToolTip(_media.isEmpty() ? QStringLiteral("尚未选择视频")
                                                 : QStringLiteral("已选择 1 个视频"));
    else
        _media_list->setToolTip(
            _media.isEmpty()
                ? QStringLiteral("尚未选择图片")
                : QStringLiteral("已选择 %1 张图片（最多 %2 张）").arg(_media.size()).arg(cm::MAX_IMAGES));
}

void ContentEditDialog::_on_ok() {
    if (_title_edit->text().trimmed().isEmpty()) {
        dialogs::warning(this, QStringLiteral("标题不能为空"), QStringLiteral("请填写内容标题。"));
        return;
    }
    // An untouched edit keeps its stored copies even if some went missing on disk.
    if (!_content || _media_changed) {
        try {
            cm::validate_media(content_type(), _media);
        } catch (const ContentError& e) {
            dialogs::warning(this, QStringLiteral("素材不完整"), e.message());
            return;
        }
    }
    accept();
}

} // namespace tarn
