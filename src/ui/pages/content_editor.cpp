#include "ui/pages/content_editor.h"

#include "contents/content_manager.h"
#include "core/errors.h"
#include "core/platform_catalog.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/image_preview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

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
    _body_edit->setFixedHeight(96);

    _tags_edit = new QLineEdit(this);
    _tags_edit->setObjectName(QStringLiteral("contentTags"));
    _tags_edit->setPlaceholderText(QStringLiteral("多个话题用空格分隔，如：#穿搭 #日常"));

    auto make_counter = [this](const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(QLatin1String(name));
        label->setTextFormat(Qt::RichText);
        label->setStyleSheet(QStringLiteral("color: #6b7280; font-size: 12px;"));
        return label;
    };
    _title_counter = make_counter("titleCounter");
    _body_counter = make_counter("bodyCounter");
    _tags_counter = make_counter("tagsCounter");

    auto* advice_row = new QHBoxLayout();
    advice_row->setSpacing(10);
    for (const auto& p : platform_catalog::PLATFORMS()) {
        auto* box = new QCheckBox(p.label, this);
        box->setObjectName(QStringLiteral("advice_%1").arg(p.key));
        box->setProperty("platform", p.key);
        box->setChecked(true);
        advice_row->addWidget(box);
        _advice_boxes << box;
        connect(box, &QCheckBox::toggled, this, &ContentEditDialog::_update_counters);
    }
    advice_row->addStretch(1);

    _text_picker = new QComboBox(this);
    _text_picker->setObjectName(QStringLiteral("platformTextPicker"));
    for (const auto& p : platform_catalog::PLATFORMS())
        _text_picker->addItem(p.label, p.key);
    _platform_title = new QLineEdit(this);
    _platform_title->setObjectName(QStringLiteral("platformTitle"));
    _platform_title->setPlaceholderText(QStringLiteral("留空则使用通用标题"));
    _platform_body = new QPlainTextEdit(this);
    _platform_body->setObjectName(QStringLiteral("platformBody"));
    _platform_body->setPlaceholderText(QStringLiteral("留空则使用通用正文"));
    _platform_body->setFixedHeight(60);
    _platform_tags = new QLineEdit(this);
    _platform_tags->setObjectName(QStringLiteral("platformTags"));
    _platform_tags->setPlaceholderText(QStringLiteral("留空则使用通用话题"));
    // Folded away until asked for (or already used), so the editor fits the smallest window.
    auto* own_box = new QVBoxLayout();
    own_box->setSpacing(6);
    auto* own_toggle =
        new QCheckBox(QStringLiteral("为单个平台填写不同的标题、正文、话题（留空则使用通用文案）"), this);
    own_toggle->setObjectName(QStringLiteral("platformTextToggle"));
    own_box->addWidget(own_toggle);
    auto* own_panel = new QWidget(this);
    auto* own_panel_layout = new QVBoxLayout(own_panel);
    own_panel_layout->setContentsMargins(0, 0, 0, 0);
    own_panel_layout->setSpacing(6);
    own_panel_layout->addWidget(_text_picker, 0, Qt::AlignLeft);
    own_panel_layout->addWidget(_platform_title);
    own_panel_layout->addWidget(_platform_body);
    own_panel_layout->addWidget(_platform_tags);
    own_box->addWidget(own_panel);
    own_panel->setVisible(false);
    connect(own_toggle, &QCheckBox::toggled, own_panel, &QWidget::setVisible);

    _cover_row = new QWidget(this);
    auto* cover_layout = new QHBoxLayout(_cover_row);
    cover_layout->setContentsMargins(0, 0, 0, 0);
    cover_layout->setSpacing(8);
    _cover_preview = new QLabel(_cover_row);
    _cover_preview->setObjectName(QStringLiteral("coverPreview"));
    _cover_preview->setFixedSize(60, 80);
    _cover_preview->setAlignment(Qt::AlignCenter);
    _cover_names = new QLabel(_cover_row);
    _cover_names->setObjectName(QStringLiteral("coverNames"));
    auto* portrait_btn = ui::make_button(QStringLiteral("竖版封面…"), QStringLiteral("ghostBtn"), _cover_row);
    auto* landscape_btn =
        ui::make_button(QStringLiteral("横版封面…"), QStringLiteral("ghostBtn"), _cover_row);
    landscape_btn->setToolTip(QStringLiteral("4:3 横版封面，仅抖音、视频号使用"));
    auto* clear_covers_btn =
        ui::make_button(QStringLiteral("清除封面"), QStringLiteral("ghostBtn"), _cover_row);
    cover_layout->addWidget(_cover_preview);
    cover_layout->addWidget(_cover_names, 1);
    cover_layout->addWidget(portrait_btn);
    cover_layout->addWidget(landscape_btn);
    cover_layout->addWidget(clear_covers_btn);
    connect(portrait_btn, &QPushButton::clicked, this, [this] { _pick_cover(false); });
    connect(landscape_btn, &QPushButton::clicked, this, [this] { _pick_cover(true); });
    connect(clear_covers_btn, &QPushButton::clicked, this, [this] {
        if (_covers == covers::Covers{})
            return;
        _covers = {};
        _covers_changed = true;
        _render_covers();
    });

    if (_content) {
        const int index = _type_box->findData(_content->value(QStringLiteral("type")).toString());
        _type_box->setCurrentIndex(index >= 0 ? index : 0);
        _type_box->setEnabled(false);
        _title_edit->setText(_content->value(QStringLiteral("title")).toString());
        _body_edit->setPlainText(_content->value(QStringLiteral("body")).toString());
        _tags_edit->setText(_content->value(QStringLiteral("tags")).toString());
        _media = _content->value(QStringLiteral("media_paths")).toStringList();
        bool ok = false;
        const qint64 id = _content->value(QStringLiteral("id")).toLongLong(&ok);
        if (ok && id > 0) {
            _texts = platform_texts::load(id);
            _covers = covers::load(id);
        }
    }
    own_toggle->setChecked(!platform_texts().isEmpty());
    _show_platform_text();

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
    _media_list->setFixedHeight(76);
    media_box->addWidget(_media_list);

    form->addRow(QStringLiteral("类型"), _type_box);
    auto with_counter = [this](QWidget* field, QLabel* counter) {
        auto* box = new QVBoxLayout();
        box->setSpacing(2);
        box->addWidget(field);
        box->addWidget(counter);
        return box;
    };
    form->addRow(QStringLiteral("标题"), with_counter(_title_edit, _title_counter));
    form->addRow(QStringLiteral("正文"), with_counter(_body_edit, _body_counter));
    form->addRow(QStringLiteral("话题标签"), with_counter(_tags_edit, _tags_counter));
    form->addRow(QStringLiteral("字数提示"), advice_row);
    form->addRow(QStringLiteral("分平台文案"), own_box);
    form->addRow(QStringLiteral("素材"), media_box);
    form->addRow(QStringLiteral("封面"), _cover_row);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("保存草稿"));
    auto* cancel = buttons->button(QDialogButtonBox::Cancel);
    cancel->setText(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("ghostBtn"));
    layout->addWidget(buttons);

    connect(_type_box, &QComboBox::currentIndexChanged, this, &ContentEditDialog::_on_type_changed);
    connect(_title_edit, &QLineEdit::textChanged, this, &ContentEditDialog::_update_counters);
    connect(_body_edit, &QPlainTextEdit::textChanged, this, &ContentEditDialog::_update_counters);
    connect(_tags_edit, &QLineEdit::textChanged, this, &ContentEditDialog::_update_counters);
    connect(_text_picker, &QComboBox::currentIndexChanged, this, [this] {
        _store_platform_text();
        _show_platform_text();
        _update_counters();
    });
    for (QWidget* field : std::initializer_list<QWidget*>{_platform_title, _platform_tags})
        connect(static_cast<QLineEdit*>(field), &QLineEdit::textChanged, this, [this] {
            _store_platform_text();
            _update_counters();
        });
    connect(_platform_body, &QPlainTextEdit::textChanged, this, [this] {
        _store_platform_text();
        _update_counters();
    });
    connect(_pick_btn, &QPushButton::clicked, this, &ContentEditDialog::_pick_media);
    connect(remove_btn, &QPushButton::clicked, this, &ContentEditDialog::_remove_selected);
    connect(clear_btn, &QPushButton::clicked, this, &ContentEditDialog::_clear_media);
    connect(buttons, &QDialogButtonBox::accepted, this, &ContentEditDialog::_on_ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    _render_media();
    _render_covers();
    _update_counters();
}

platform_texts::Texts ContentEditDialog::platform_texts() const {
    platform_texts::Texts out;
    for (auto it = _texts.cbegin(); it != _texts.cend(); ++it)
        if (!it.value().empty())
            out.insert(it.key(), it.value());
    return out;
}

void ContentEditDialog::_store_platform_text() {
    if (_text_platform.isEmpty())
        return;
    _texts[_text_platform] = {_platform_title->text(), _platform_body->toPlainText(), _platform_tags->text()};
}

void ContentEditDialog::_show_platform_text() {
    _text_platform.clear(); // no storing while the fields are refilled
    const QString key = _text_picker->currentData().toString();
    const platform_texts::Text text = _texts.value(key);
    _platform_title->setText(text.title);
    _platform_body->setPlainText(text.body);
    _platform_tags->setText(text.tags);
    _text_platform = key;
}

namespace {

QString counter_part(const QString& label, const QString& count, bool over) {
    const QString text = QStringLiteral("%1 %2").arg(label.toHtmlEscaped(), count);
    return over ? QStringLiteral("<span style=\"color:#dc2626\">%1</span>").arg(text) : text;
}

} // namespace

// One "label count/limit" per ticked platform that takes this type, over the text that
// platform will receive; `count` gives the count text and whether it is over, or nothing.
QString ContentEditDialog::_counter_line(const CountFn& count) const {
    QStringList parts;
    const bool note = content_type() == cm::TYPE_IMAGE_NOTE;
    for (const QCheckBox* box : _advice_boxes) {
        const auto* p = platform_catalog::find(box->property("platform").toString());
        if (!box->isChecked() || !p || (note && !p->image_note))
            continue;
        const platform_texts::Text own = _texts.value(p->key);
        const platform_texts::Text text{own.title.trimmed().isEmpty() ? _title_edit->text().trimmed()
                                                                      : own.title.trimmed(),
                                        own.body.isEmpty() ? _body_edit->toPlainText() : own.body,
                                        own.tags.trimmed().isEmpty() ? _tags_edit->text() : own.tags};
        if (const auto shown = count(*p, text, note))
            parts << counter_part(p->label, shown->first, shown->second);
    }
    return parts.join(QStringLiteral(" · "));
}

QString ContentEditDialog::title_counter_text() const {
    return _counter_line(
        [](const platform_catalog::Platform& p, const platform_texts::Text& text, bool note) {
            const int hard = note ? p.image_note->title_max : p.video.title_max;
            // The platform's advice, unless our own limit is tighter (抖音 image notes: 20).
            const int soft = p.advice.title_max > 0 ? std::min(p.advice.title_max, hard) : hard;
            return std::optional(
                std::pair{platform_catalog::length_text(p, text.title) + QStringLiteral("/%1").arg(soft),
                          platform_catalog::exceeds(p, text.title, soft)});
        });
}

QString ContentEditDialog::body_counter_text() const {
    return _counter_line(
        [](const platform_catalog::Platform& p, const platform_texts::Text& text, bool note) {
            const int limit = note ? p.image_note->body_max : p.video.body_max;
            return std::optional(
                std::pair{platform_catalog::length_text(p, text.body) + QStringLiteral("/%1").arg(limit),
                          platform_catalog::exceeds(p, text.body, limit)});
        });
}

QString ContentEditDialog::tags_counter_text() const {
    return _counter_line([](const platform_catalog::Platform& p, const platform_texts::Text& text,
                            bool) -> std::optional<std::pair<QString, bool>> {
        if (p.advice.topics_max <= 0)
            return std::nullopt;
        const qsizetype count = platform_catalog::split_tags(text.tags).size();
        return std::pair{QStringLiteral("%1/%2 个话题").arg(count).arg(p.advice.topics_max),
                         count > p.advice.topics_max};
    });
}

void ContentEditDialog::_update_counters() {
    if (!_title_counter)
        return;
    _title_counter->setText(title_counter_text());
    _body_counter->setText(body_counter_text());
    _tags_counter->setText(tags_counter_text());
    _tags_counter->setVisible(!_tags_counter->text().isEmpty());
}

namespace {
// A few hundred MB copy in about a second; below that a dialog would only flash.
qint64 g_progress_threshold = 300LL * 1024 * 1024;
} // namespace

void CopyProgressScope::set_threshold(qint64 bytes) {
    g_progress_threshold = bytes;
}

qint64 CopyProgressScope::threshold() {
    return g_progress_threshold;
}

CopyProgressScope::CopyProgressScope(QWidget* parent, const QStringList& sources) {
    qint64 total = 0;
    for (const QString& path : sources)
        total += QFileInfo(path).size();
    if (total <= g_progress_threshold)
        return;
    _dialog = std::make_unique<QProgressDialog>(QStringLiteral("正在复制素材到素材库…"),
                                                QStringLiteral("取消"), 0, 1000, parent);
    _dialog->setObjectName(QStringLiteral("copyProgress"));
    _dialog->setWindowTitle(QStringLiteral("复制素材"));
    _dialog->setWindowModality(Qt::WindowModal);
    _dialog->setMinimumDuration(0);
    _dialog->setAutoClose(false);
    _dialog->setAutoReset(false);
    _dialog->setValue(0);
    QProgressDialog* dialog = _dialog.get();
    // The hook reports per file: files already done are added up when the next one starts.
    cm::set_copy_progress([dialog, total, base = qint64(0), last = qint64(0),
                           last_total = qint64(0)](qint64 done, qint64 file_total) mutable {
        if (done < last)
            base += last_total;
        last = done;
        last_total = file_total;
        dialog->setValue(int(std::min<qint64>(1000, (base + done) * 1000 / std::max<qint64>(1, total))));
        QCoreApplication::processEvents();
        return !dialog->wasCanceled();
    });
}

CopyProgressScope::~CopyProgressScope() {
    if (_dialog)
        cm::set_copy_progress({});
}

content_manager::NewContentExtras new_content_extras(const ContentEditDialog& dialog) {
    content_manager::NewContentExtras extras;
    if (dialog.covers_changed())
        extras.covers = dialog.covers();
    extras.also_write = [texts = dialog.platform_texts()](qint64 id) { platform_texts::save(id, texts); };
    return extras;
}

void save_editor_extras(qint64 content_id, const ContentEditDialog& dialog, bool covers_saved) {
    platform_texts::save(content_id, dialog.platform_texts());
    if (dialog.covers_changed() && !covers_saved)
        covers::set_covers(content_id, dialog.covers());
}

void ContentEditDialog::_pick_cover(bool landscape) {
    const QString file = dialogs::open_file(
        this, landscape ? QStringLiteral("选择横版封面（4:3）") : QStringLiteral("选择竖版封面（3:4）"),
        covers::COVER_FILTER);
    if (file.isEmpty())
        return;
    if (const QString problem = image_preview::problem(file, image_preview::Check::content);
        !problem.isEmpty()) {
        dialogs::warning(this, QStringLiteral("无法使用这张封面"), problem);
        return;
    }
    (landscape ? _covers.landscape : _covers.portrait) = file;
    _covers_changed = true;
    _render_covers();
}

void ContentEditDialog::_render_covers() {
    const bool video = content_type() == cm::TYPE_VIDEO;
    _cover_row->setVisible(video);
    QStringList names;
    if (!_covers.portrait.isEmpty())
        names << QStringLiteral("竖版：%1").arg(QFileInfo(_covers.portrait).fileName());
    if (!_covers.landscape.isEmpty())
        names << QStringLiteral("横版：%1").arg(QFileInfo(_covers.landscape).fileName());
    _cover_names->setText(names.isEmpty() ? QStringLiteral("未设置封面（由平台自动截取）")
                                          : names.join(QLatin1Char('\n')));
    const QString shown = _covers.portrait.isEmpty() ? _covers.landscape : _covers.portrait;
    const QPixmap pixmap = shown.isEmpty() ? QPixmap() : image_preview::scaled(shown, _cover_preview->size());
    _cover_preview->setPixmap(pixmap);
    _cover_preview->setVisible(!pixmap.isNull());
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
    if (_covers != covers::Covers{}) {
        _covers = {};
        _covers_changed = true;
    }
    _render_media();
    _render_covers();
    _update_counters();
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
        QStringList taken, problems;
        for (const QString& file : files) {
            const QString problem = image_preview::problem(file, image_preview::Check::format);
            (problem.isEmpty() ? taken : problems) << (problem.isEmpty() ? file : problem);
        }
        if (!taken.isEmpty()) {
            _media.append(taken);
            _media_changed = true;
        }
        if (!problems.isEmpty())
            dialogs::warning(this, QStringLiteral("部分图片未加入"), problems.join(QLatin1Char('\n')));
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
    if (_covers_changed)
        for (const QString& path : {_covers.portrait, _covers.landscape})
            if (const QString error = covers::check_file(path); !error.isEmpty()) {
                dialogs::warning(this, QStringLiteral("封面不可用"), error);
                return;
            }
    accept();
}

} // namespace tarn
