/*
 * Builds the dialog in which one content item is created or edited, with its common texts,
 * per-platform texts, media and covers. The working state sits in _media, _texts and _covers;
 * handlers change it, note media and cover changes in _media_changed and _covers_changed, and then
 * redraw the widgets from it. Thumbnails are filled in afterwards from a queue, one per timer
 * tick, and drags in the list are read back into _media. The dialog's own methods store nothing:
 * _on_ok() only checks and accepts, after which the caller takes values() and uses
 * new_content_extras() or save_editor_extras() for the platform texts and covers.
 */
#include "ui/pages/content_editor.h"

#include "contents/content_manager.h"
#include "core/content_types.h"
#include "core/errors.h"
#include "core/platform_catalog.h"
#include "publish/platform_rules.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/image_preview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarn {

namespace cm = content_manager;

namespace {

// Names under their thumbnails, as icon mode would draw them, in a list that reorders by drag.
class ThumbnailDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // One delegate serves both layouts: _render_media() sets the "thumbnails" property to true for
    // images and false for video, which keeps the plain row look. The base call has to come first,
    // since it fills the option and would otherwise overwrite the positions set here.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (option->widget && option->widget->property("thumbnails").toBool()) {
            option->decorationPosition = QStyleOptionViewItem::Top;
            option->decorationAlignment = Qt::AlignCenter;
            option->displayAlignment = Qt::AlignHCenter | Qt::AlignTop;
        }
    }
};

} // namespace

// Pairs of stored key and shown text. The order matters: it is the order of the type box, and the
// first entry is what the box shows for a stored type it does not know. The table is built on the
// first call and lives as long as the program, so the reference stays valid.
const QList<std::pair<QString, QString>>& CONTENT_TYPE_TEXT() {
    static const QList<std::pair<QString, QString>> table = {
        {QString::fromUtf16(content_types::IMAGE_NOTE),
         content_types::label(QString::fromUtf16(content_types::IMAGE_NOTE))},
        {QString::fromUtf16(content_types::VIDEO),
         content_types::label(QString::fromUtf16(content_types::VIDEO))},
    };
    return table;
}

// Stored status key first, shown text second; content_status_label() searches it by key.
const QList<std::pair<QString, QString>>& CONTENT_STATUS_TEXT() {
    static const QList<std::pair<QString, QString>> table = {
        {QStringLiteral("draft"), QStringLiteral("草稿")},
        {QStringLiteral("ready"), QStringLiteral("待发布")},
    };
    return table;
}

namespace {

// Linear search, fine for tables of a few rows. A key that is not in the table comes back as it
// is, so "ready" gives 待发布 while an unknown "xyz" is shown as "xyz" and not as a blank.
QString lookup(const QList<std::pair<QString, QString>>& table, const QString& key) {
    for (const auto& [k, label] : table)
        if (k == key)
            return label;
    return key;
}

} // namespace

QString content_type_label(const QString& type) {
    return content_types::label(type);
}
QString content_status_label(const QString& status) {
    return lookup(CONTENT_STATUS_TEXT(), status);
}

// ---------------------------------------------------------------------------------------------
// ContentEditDialog

ContentEditDialog::ContentEditDialog(const std::optional<Row>& content, QWidget* parent)
    : QDialog(parent), _content(content) {
    // Whether _content holds a row decides between editing and creating for the life of the
    // dialog; content_type() and _on_ok() branch on it too.
    setWindowTitle(_content ? QStringLiteral("编辑内容") : QStringLiteral("新建内容"));
    setModal(true);
    setMinimumWidth(560);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);

    auto* form = new QFormLayout();
    // Kept as a member because _render_covers() hides and shows the cover row through the form,
    // label included.
    _form = form;
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(10);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);

    // Each entry carries its stored key as item data; content_type() reads that key and not the
    // visible label.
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
    _body_edit->setFixedHeight(BODY_HEIGHT);

    _tags_edit = new QLineEdit(this);
    _tags_edit->setObjectName(QStringLiteral("contentTags"));
    _tags_edit->setPlaceholderText(QStringLiteral("多个话题用空格分隔，如：#穿搭 #日常"));

    // Rich text is needed because counter_part() wraps counts over the limit in a coloured span.
    // Word wrap lets a line with many platforms grow downwards instead of widening the dialog.
    auto make_counter = [this](const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(QLatin1String(name));
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        label->setStyleSheet(QStringLiteral("color: #6b7280; font-size: 12px;"));
        return label;
    };
    _title_counter = make_counter("titleCounter");
    _body_counter = make_counter("bodyCounter");
    _tags_counter = make_counter("tagsCounter");

    auto* advice_row = new QHBoxLayout();
    advice_row->setSpacing(10);
    // The ticks only choose which platforms appear in the hints; they are not part of values().
    // Each box keeps its platform key in a property, by which _counter_line() and
    // media_info_text() find the limits again. It is ticked before its signals are connected, so
    // no slot runs while the dialog is half built.
    for (const auto& p : platform_catalog::PLATFORMS()) {
        auto* box = new QCheckBox(p.label, this);
        box->setObjectName(QStringLiteral("advice_%1").arg(p.key));
        box->setProperty("platform", p.key);
        box->setChecked(true);
        advice_row->addWidget(box);
        _advice_boxes << box;
        connect(box, &QCheckBox::toggled, this, &ContentEditDialog::_update_counters);
        connect(box, &QCheckBox::toggled, this, &ContentEditDialog::_render_media_info);
    }
    advice_row->addStretch(1);

    // Filled before its change signal is connected further down, so adding the first entry does
    // not set off a store and refill.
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
    // The resize waits for the next turn of the event loop, when the panel's new visibility has
    // reached the layout. The delay is also needed during construction: setChecked() below can
    // fire this signal before _scroll exists, and _fit_to_screen() uses _scroll at once.
    connect(own_toggle, &QCheckBox::toggled, this,
            [this] { QTimer::singleShot(0, this, &ContentEditDialog::_fit_to_screen); });

    // The whole cover section lives in one widget so that it can be hidden as a single form row
    // for image notes.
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
    _cover_advice = new QLabel(_cover_row);
    _cover_advice->setObjectName(QStringLiteral("coverAdvice"));
    _cover_advice->setWordWrap(true);
    _cover_advice->setStyleSheet(QStringLiteral("color: #b45309; font-size: 12px;"));
    auto* cover_texts = new QVBoxLayout();
    cover_texts->setSpacing(2);
    cover_texts->addWidget(_cover_names);
    cover_texts->addWidget(_cover_advice);
    cover_layout->addWidget(_cover_preview);
    cover_layout->addLayout(cover_texts, 1);
    cover_layout->addWidget(portrait_btn);
    cover_layout->addWidget(landscape_btn);
    cover_layout->addWidget(clear_covers_btn);
    connect(portrait_btn, &QPushButton::clicked, this, [this] { _pick_cover(false); });
    connect(landscape_btn, &QPushButton::clicked, this, [this] { _pick_cover(true); });
    connect(clear_covers_btn, &QPushButton::clicked, this, [this] {
        // Clearing when no cover is set must not raise _covers_changed, or a save would write
        // covers nobody touched.
        if (_covers == covers::Covers{})
            return;
        _covers = {};
        _covers_changed = true;
        _render_covers();
    });

    // Editing fills the fields from the stored row. The type is locked, because a change of type
    // drops media and covers. A stored type missing from the box shows as entry 0, but
    // content_type() still returns the stored one.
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
        // Platform texts and covers are kept under the content id, so a row without a positive
        // numeric id starts with none of them.
        if (ok && id > 0) {
            _texts = platform_texts::load(id);
            _covers = covers::load(id);
        }
    }
    // Unfolds the panel when at least one platform already has wording of its own. The toggle is
    // connected by now, so this also makes the panel visible.
    own_toggle->setChecked(!platform_texts().isEmpty());
    // Loads the first platform's texts and sets _text_platform; until that is set,
    // _store_platform_text() ignores what is typed.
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
    _media_list->setFixedHeight(MEDIA_LIST_HEIGHT);
    // Images in a strip of thumbnails, in publishing order; dragging one moves it.
    _media_list->setIconSize(QSize(THUMBNAIL_SIZE, THUMBNAIL_SIZE));
    _media_list->setDragDropMode(QAbstractItemView::InternalMove);
    _media_list->setDefaultDropAction(Qt::MoveAction);
    // The view does not take ownership of its delegate, so the list is made its parent to have it
    // deleted along with it.
    _media_list->setItemDelegate(new ThumbnailDelegate(_media_list));
    media_box->addWidget(_media_list);
    auto* media_info = new QHBoxLayout();
    media_info->setSpacing(6);
    _media_count = new QLabel(this);
    _media_count->setObjectName(QStringLiteral("mediaCount"));
    _media_count->setStyleSheet(QStringLiteral("color: #6b7280; font-size: 12px;"));
    _media_count->setTextFormat(Qt::RichText);
    _media_count->setWordWrap(true);
    media_info->addWidget(_media_count, 1);
    _move_earlier = ui::make_button(QStringLiteral("← 前移"), QStringLiteral("ghostBtn"), this);
    _move_later = ui::make_button(QStringLiteral("后移 →"), QStringLiteral("ghostBtn"), this);
    media_info->addWidget(_move_earlier);
    media_info->addWidget(_move_later);
    media_box->addLayout(media_info);
    // With an interval of 0 the timer fires once per pass of the event loop, so input and painting
    // get their turn between two thumbnails. _render_media() starts it and _next_thumbnail() stops
    // it once the queue is empty.
    _thumbnail_timer = new QTimer(this);
    _thumbnail_timer->setInterval(0);
    connect(_thumbnail_timer, &QTimer::timeout, this, &ContentEditDialog::_next_thumbnail);
    connect(_move_earlier, &QPushButton::clicked, this, [this] { _move_selected(-1); });
    connect(_move_later, &QPushButton::clicked, this, [this] { _move_selected(+1); });
    connect(_media_list, &QListWidget::currentRowChanged, this, &ContentEditDialog::_update_move_buttons);
    // A drag reorders the widget's own items; the media list follows them.
    connect(_media_list->model(), &QAbstractItemModel::rowsMoved, this, &ContentEditDialog::_take_list_order);
    // A drop may reach the model as an insertion followed by a removal instead of one move, so
    // these signals are needed as well. _take_list_order() sorts out the halfway states.
    connect(_media_list->model(), &QAbstractItemModel::rowsInserted, this,
            &ContentEditDialog::_take_list_order);
    connect(_media_list->model(), &QAbstractItemModel::rowsRemoved, this,
            &ContentEditDialog::_take_list_order);

    form->addRow(QStringLiteral("类型"), _type_box);
    // Puts a field and its counter into one form cell; the form takes over the returned layout.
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
    // The fields scroll inside the dialog and the buttons stay under them, so that the dialog
    // never reaches below a small screen, whatever is unfolded.
    auto* fields = new QWidget();
    fields->setObjectName(QStringLiteral("editorFields"));
    fields->setLayout(form);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("editorScroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    // With sideways scrolling off, anything wider than the view would be cut, so _fit_to_screen()
    // has to allow for the fields' minimum width plus the vertical bar.
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setWidget(fields);
    // The fields sit on the dialog's own background, as they did before they scrolled.
    _scroll->setStyleSheet(QStringLiteral("#editorScroll, #qt_scrollarea_viewport, #editorFields "
                                          "{ background: transparent; }"));
    layout->addWidget(_scroll, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("保存草稿"));
    auto* cancel = buttons->button(QDialogButtonBox::Cancel);
    cancel->setText(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("ghostBtn"));
    // Must stay the last item of this layout: _fit_to_screen() takes the last item's height as
    // that of the buttons.
    layout->addWidget(buttons);

    // Connected only after the stored content is in the fields. Earlier, setting the type could
    // run _on_type_changed(), which throws away media and covers, and each setText() would recount
    // for nothing.
    connect(_type_box, &QComboBox::currentIndexChanged, this, &ContentEditDialog::_on_type_changed);
    connect(_title_edit, &QLineEdit::textChanged, this, &ContentEditDialog::_update_counters);
    connect(_body_edit, &QPlainTextEdit::textChanged, this, &ContentEditDialog::_update_counters);
    connect(_tags_edit, &QLineEdit::textChanged, this, &ContentEditDialog::_update_counters);
    // The order matters. When this runs the picker already shows the new platform, but
    // _text_platform still names the old one, so the fields are first stored under the old key and
    // only then refilled for the new one.
    connect(_text_picker, &QComboBox::currentIndexChanged, this, [this] {
        _store_platform_text();
        _show_platform_text();
        _update_counters();
    });
    // Both entries are line edits, which is what makes the cast valid; the body is a different
    // class and is connected on its own below.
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
    // Comes last because it measures the fields, whose height depends on the counter texts and on
    // whether the cover row is hidden.
    _fit_to_screen();
}

// Adds up the height the dialog would like and caps it at the screen. With fields 700 high and
// buttons 32 high, the margins of 22 and 18 and the spacing of 10 give 782; if the screen leaves
// less, the dialog takes what there is and the fields scroll. Without a screen, 800 by 1200 is
// assumed.
void ContentEditDialog::_fit_to_screen() {
    // As tall as the fields ask, but never past the screen: the rest scrolls.
    QWidget* fields = _scroll->widget();
    fields->adjustSize();
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    const int available = screen ? screen->availableGeometry().height() : 800;
    // Room for the window's own frame and title bar, which availableGeometry() leaves in.
    const int most = available - FRAME_ROOM;
    const QMargins m = layout()->contentsMargins();
    const int buttons = layout()->itemAt(layout()->count() - 1)->sizeHint().height();
    const int wanted = m.top() + fields->sizeHint().height() + layout()->spacing() + buttons + m.bottom();
    // Long counter lines may ask for more; they wrap instead, so the dialog stays at its width.
    const int width =
        std::clamp(fields->minimumSizeHint().width() + m.left() + m.right() +
                       _scroll->verticalScrollBar()->sizeHint().width(),
                   minimumWidth(), screen ? screen->availableGeometry().width() - FRAME_ROOM : 1200);
    setMaximumHeight(most);
    // A dialog already on screen is not made narrower, so unfolding the platform panel does not
    // undo a width the user dragged out. Before it is shown, width() does not yet mean anything
    // and is left out.
    resize(std::max(width, isVisible() ? this->width() : 0), std::min(wanted, most));
}

// Visiting a platform in the picker leaves an entry in _texts even if nothing was typed, so blank
// entries are dropped here. Callers therefore see only platforms that have some wording of their
// own.
platform_texts::Texts ContentEditDialog::platform_texts() const {
    platform_texts::Texts out;
    for (auto it = _texts.cbegin(); it != _texts.cend(); ++it)
        if (!it.value().empty())
            out.insert(it.key(), it.value());
    return out;
}

// Writes the three fields under the platform they were loaded for, which during a switch is not
// the one the picker shows. An empty _text_platform means the fields are being refilled and must
// not be stored.
void ContentEditDialog::_store_platform_text() {
    if (_text_platform.isEmpty())
        return;
    _texts[_text_platform] = {_platform_title->text(), _platform_body->toPlainText(), _platform_tags->text()};
}

// Each setter below emits textChanged, which calls _store_platform_text(). Going from platform A
// to B, B's title would be stored under A if _text_platform still named A, so it is empty until
// all three fields are filled. A platform without an entry yields blank fields.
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

// The result goes into a rich text label, so the label is escaped. `count` is inserted as it is,
// so callers must pass text free of markup, as the numbers and fixed words built here are.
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
        // Platforms without image note limits are skipped for image notes. The counting functions
        // rely on this: when `note` is true they read p.image_note without checking it.
        if (!box->isChecked() || !p || (note && !p->image_note))
            continue;
        // Each field falls back on its own. A title or tags of only spaces count as blank and give
        // way to the common text, but a body of only spaces counts as the platform's own: own
        // title "  " with body " " yields the common title and the body " ".
        const platform_texts::Text own = _texts.value(p->key);
        const platform_texts::Text text{own.title.trimmed().isEmpty() ? _title_edit->text().trimmed()
                                                                      : own.title.trimmed(),
                                        own.body.isEmpty() ? _body_edit->toPlainText() : own.body,
                                        own.tags.trimmed().isEmpty() ? _tags_edit->text() : own.tags};
        // A counting function that returns nothing leaves the platform out of the line altogether.
        if (const auto shown = count(*p, text, note))
            parts << counter_part(p->label, shown->first, shown->second);
    }
    return parts.join(QStringLiteral(" · "));
}

QString ContentEditDialog::title_counter_text() const {
    return _counter_line(
        [](const platform_catalog::Platform& p, const platform_texts::Text& text, bool note) {
            // The hard limit depends on the content type, and advice of 0 or less means there is
            // none. Advice 55 with a hard limit of 20 gives 20, advice 20 with a hard limit of 30
            // gives 20, and no advice with a hard limit of 30 gives 30.
            const int hard = note ? p.image_note->title_max : p.video.title_max;
            // The platform's advice, unless our own limit is tighter (抖音 image notes: 20).
            const int soft = p.advice.title_max > 0 ? std::min(p.advice.title_max, hard) : hard;
            return std::optional(
                std::pair{platform_catalog::length_text(p, text.title) + QStringLiteral("/%1").arg(soft),
                          platform_catalog::exceeds(p, text.title, soft)});
        });
}

// There is no softer advice for the body, so the type's own limit is used. The count shown and the
// overrun test both come from platform_catalog, so the way of counting is not repeated here.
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
        // A platform with no advice on topics adds nothing, which can leave the whole line empty.
        // With a maximum of 5, six tags show as 6/5 in red, while exactly five are still fine.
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
    // Hidden when no ticked platform limits topics, so that an empty label does not take up a line
    // in the form.
    _tags_counter->setVisible(!_tags_counter->text().isEmpty());
}

// Gathers what values() does not carry, for content that has no id yet. The texts are copied into
// the callback, which gets the id as its argument, so it does not depend on the dialog still
// existing when it runs.
content_manager::NewContentExtras new_content_extras(const ContentEditDialog& dialog) {
    content_manager::NewContentExtras extras;
    if (dialog.covers_changed())
        extras.covers = dialog.covers();
    extras.also_write = [texts = dialog.platform_texts()](qint64 id) { platform_texts::save(id, texts); };
    return extras;
}

// For content whose id is known. Platform texts are saved whether or not they were changed; covers
// only if the user changed them and the caller has not written them already, which it says through
// `covers_saved`.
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
    // The file is checked before _covers is touched, so a refused picture leaves the former cover
    // and the changed flag as they were. A cancelled file dialog returns above with the same
    // effect.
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
    // Covers are offered for videos only. The rest still runs for image notes, so the hidden row
    // is up to date when the type changes.
    _form->setRowVisible(_cover_row, video);
    QStringList names;
    if (!_covers.portrait.isEmpty())
        names << QStringLiteral("竖版：%1").arg(QFileInfo(_covers.portrait).fileName());
    if (!_covers.landscape.isEmpty())
        names << QStringLiteral("横版：%1").arg(QFileInfo(_covers.landscape).fileName());
    _cover_names->setText(names.isEmpty() ? QStringLiteral("未设置封面（由平台自动截取）")
                                          : names.join(QLatin1Char('\n')));
    // There is one preview for two covers; the portrait one wins and the landscape one shows only
    // when it stands alone.
    const QString shown = _covers.portrait.isEmpty() ? _covers.landscape : _covers.portrait;
    // Decoded off the GUI thread; a result for a cover replaced meanwhile is dropped.
    const int generation = ++_cover_generation;
    if (shown.isEmpty()) {
        _cover_preview->clear();
        _cover_preview->setVisible(false);
    } else {
        image_preview::scaled_later(shown, _cover_preview->size(), this,
                                    [this, generation](const QPixmap& pixmap) {
                                        if (generation != _cover_generation)
                                            return;
                                        _cover_preview->setPixmap(pixmap);
                                        // A picture that could not be decoded arrives as a null
                                        // pixmap, and the preview is hidden instead of leaving an
                                        // empty frame.
                                        _cover_preview->setVisible(!pixmap.isNull());
                                    });
    }
    QStringList advice;
    for (const bool landscape : {false, true})
        if (const QString a = cover_ratio_advice(landscape ? _covers.landscape : _covers.portrait, landscape);
            !a.isEmpty())
            advice << a;
    _cover_advice->setText(advice.join(QLatin1Char('\n')));
    _cover_advice->setVisible(!advice.isEmpty());
}

// Existing content keeps its stored type, even one the box has no entry for. New content takes the
// key from the box, with image note as the fallback when nothing is selected.
QString ContentEditDialog::content_type() const {
    if (_content)
        return _content->value(QStringLiteral("type")).toString();
    const QString key = _type_box->currentData().toString();
    return key.isEmpty() ? cm::TYPE_IMAGE_NOTE : key;
}

// Title and tags are trimmed, the body is kept exactly as typed. "media_changed" lets the caller
// tell an untouched media list from an edited one.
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

// Pictures do not fit a video post nor the reverse, so a new type starts without media and covers.
// The flags go up only if something was really dropped. The typed texts stay, but the counters
// need redoing since the limits differ by type.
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
            // A video post holds a single file, so the choice replaces the former one, whereas
            // images are appended below.
            _media = {file};
            _media_changed = true;
        }
    } else {
        const QStringList files =
            dialogs::open_files(this, QStringLiteral("选择图片（可多选）"), IMAGE_FILTER);
        // Files are judged one by one: the usable ones are added even when others fail, and the
        // problems are shown together in a single message. The number is not capped here;
        // media_info_text() turns red once there are more than MAX_IMAGES.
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
    // The paths are taken from the items before _render_media() runs, because clearing the list
    // deletes those items.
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

// Rebuilds the list from _media, which is the authority; handlers change _media first and then
// call this. Images whose thumbnail is already known get it at once, the others are queued for
// _next_thumbnail().
void ContentEditDialog::_render_media() {
    const bool video = content_type() == cm::TYPE_VIDEO;
    _pick_btn->setText(video ? QStringLiteral("选择视频…") : QStringLiteral("添加图片（可多选）…"));
    const int current = _media_list->currentRow();
    // Clearing and refilling raises the same row signals as a drag. This flag makes
    // _take_list_order() ignore them, so the rebuild is not mistaken for a reordering by the user.
    _rendering_media = true;
    _media_list->clear();
    // Images as a strip of thumbnails with their names under them. List mode, not icon mode: a
    // drag in icon mode only moves the picture about, in list mode it reorders the items. (Nor
    // setMovement(): setting it, even to its default, turns the drops off.)
    _media_list->setFlow(video ? QListView::TopToBottom : QListView::LeftToRight);
    _media_list->setWrapping(false);
    // An empty QSize turns the grid off, giving video its ordinary row. The extra height of an
    // image cell leaves room for the name below the picture.
    _media_list->setGridSize(video ? QSize() : QSize(THUMBNAIL_SIZE + 24, THUMBNAIL_SIZE + 28));
    _media_list->setTextElideMode(Qt::ElideMiddle);
    // Read by ThumbnailDelegate to choose between picture above name and the plain row.
    _media_list->setProperty("thumbnails", !video);
    _media_list->setDragDropMode(video ? QAbstractItemView::NoDragDrop : QAbstractItemView::InternalMove);
    // Starts afresh so that pictures removed meanwhile are not decoded; those still needed are
    // queued again below.
    _thumbnail_queue.clear();
    for (const QString& path : _media) {
        auto* item = new QListWidgetItem(QFileInfo(path).fileName(), _media_list);
        item->setToolTip(path);
        // The full path identifies the item for removal, reordering and thumbnails. The visible
        // name will not do, as two folders can hold files of the same name.
        item->setData(Qt::UserRole, path);
        if (!video) {
            if (const auto it = _thumbnails.constFind(path); it != _thumbnails.constEnd())
                item->setIcon(*it);
            else if (!_thumbnail_queue.contains(path))
                _thumbnail_queue << path;
        }
    }
    _rendering_media = false;
    // Keeps the selection at the same place. If row 2 of three was removed, two rows remain and
    // min(2, 1) selects row 1, the new last one.
    if (current >= 0 && _media_list->count() > 0)
        _media_list->setCurrentRow(std::min(current, _media_list->count() - 1));
    if (!_thumbnail_queue.isEmpty())
        _thumbnail_timer->start();
    _update_move_buttons();
    _render_media_info();
    if (video)
        _media_list->setToolTip(_media.isEmpty() ? QStringLiteral("尚未选择视频")
                                                 : QStringLiteral("已选择 1 个视频"));
    else
        _media_list->setToolTip(
            _media.isEmpty()
                ? QStringLiteral("尚未选择图片")
                : QStringLiteral("已选择 %1 张图片（最多 %2 张）").arg(_media.size()).arg(cm::MAX_IMAGES));
}

namespace {

// "3:4" for sizes near a ratio people name, else the ratio to one.
QString ratio_text(const QSize& size) {
    // Needs a height above zero, which cover_ratio_advice() has checked. A match may be off by 2
    // percent: 1000×1330 is about 0.752 and is called 3:4, while 2100×1000 matches no named ratio
    // and becomes 2.10:1.
    const double ratio = double(size.width()) / size.height();
    static const std::pair<int, int> named[] = {{1, 1}, {3, 4}, {4, 3}, {9, 16}, {16, 9}, {2, 3}, {3, 2}};
    for (const auto& [w, h] : named)
        if (std::abs(ratio / (double(w) / h) - 1.0) <= 0.02)
            return QStringLiteral("%1:%2").arg(w).arg(h);
    return QStringLiteral("%1:1").arg(ratio, 0, 'f', 2);
}

QString duration_text(double seconds) {
    // Rounded once, before the split, so that 59.6 becomes 60 and reads 1分00秒 and not 60秒. 3725
    // gives 1小时02分05秒, with minutes and seconds padded to two digits.
    const qint64 s = qint64(std::llround(seconds));
    if (s >= 3600)
        return QStringLiteral("%1小时%2分%3秒")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    if (s >= 60)
        return QStringLiteral("%1分%2秒").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1秒").arg(s);
}

// Writes a limit in the largest unit that divides it evenly: 3600 is 1小时, 900 is 15分钟, 5400 is
// 90分钟 and 90 falls through to 1分30秒.
QString limit_text(int seconds) {
    if (seconds % 3600 == 0)
        return QStringLiteral("%1小时").arg(seconds / 3600);
    if (seconds % 60 == 0)
        return QStringLiteral("%1分钟").arg(seconds / 60);
    return duration_text(seconds);
}

} // namespace

// Returns a hint or an empty string and never blocks the cover. No path, or a file whose size
// cannot be read, gives no hint.
QString cover_ratio_advice(const QString& path, bool landscape) {
    if (path.isEmpty())
        return {};
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return {};
    // size() is the size as stored, before the orientation mark is applied. The Rotate90 bit is
    // also set for 270 degrees and the mirrored quarter turns, so a photo stored as 4000×3000 but
    // shown upright is judged as 3000×4000.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        size.transpose();
    const double wanted = landscape ? 4.0 / 3.0 : 3.0 / 4.0;
    // Platforms crop a little off without harm; beyond that the picture loses what matters.
    if (std::abs(double(size.width()) / size.height() / wanted - 1.0) <= 0.05)
        return {};
    // The first arg() call fills %1 to %3 in one go, both uses of %2 included; the two numbers
    // then take %4 and %5 in turn.
    return QStringLiteral(
               "%1封面应为 %2，这张是 %3（%4×%5），平台会裁掉一部分或加上边框；建议换一张 %2 的图片")
        .arg(landscape ? QStringLiteral("横版") : QStringLiteral("竖版"),
             landscape ? QStringLiteral("4:3") : QStringLiteral("3:4"), ratio_text(size))
        .arg(size.width())
        .arg(size.height());
}

QString ContentEditDialog::media_info_text() const {
    const bool video = content_type() == cm::TYPE_VIDEO;
    if (!video) {
        if (_media.isEmpty())
            return QStringLiteral("尚未选择图片");
        const QString count =
            QStringLiteral("已选择 %1 张图片（最多 %2 张）").arg(_media.size()).arg(cm::MAX_IMAGES);
        // Exactly MAX_IMAGES pictures are still fine; the count turns red from one more. The note
        // on order appears only when there are at least two to arrange.
        return (_media.size() > cm::MAX_IMAGES
                    ? QStringLiteral("<span style=\"color:#dc2626\">%1</span>").arg(count)
                    : count) +
               (_media.size() > 1 ? QStringLiteral(" · 按此顺序发布，可拖动或用 ← → 调整") : QString());
    }
    if (_media.isEmpty())
        return QStringLiteral("尚未选择视频");
    const QString path = _media.first();
    // The duration is read once per path and remembered, since this runs on each redraw and each
    // platform tick. A failed read is remembered too, as an empty value, so an unreadable file is
    // not opened again each time.
    auto known = _durations.constFind(path);
    if (known == _durations.constEnd())
        known = _durations.insert(path, platform_rules::_read_video_duration_sec(path));
    // Tests whether a duration was found at all, not whether it is zero: the first * goes through
    // the iterator and a second one, used below, reaches the number.
    if (!*known)
        return QStringLiteral(
            "读不出这个视频的时长（不是 MP4/MOV，或文件不完整），各平台的时长上限请自行核对");
    QStringList parts;
    for (const QCheckBox* box : _advice_boxes) {
        const auto* p = platform_catalog::find(box->property("platform").toString());
        // A maximum of 0 or less means there is no limit to show for that platform.
        if (!box->isChecked() || !p || p->video.duration_max_sec <= 0)
            continue;
        // Compares the length as read, not the rounded one in the text; a video exactly at the
        // limit is not over.
        const bool over = **known > p->video.duration_max_sec;
        parts << counter_part(
            p->label,
            QStringLiteral("上限 %1%2")
                .arg(limit_text(p->video.duration_max_sec), over ? QStringLiteral("（超出）") : QString()),
            over);
    }
    return QStringLiteral("视频时长 %1").arg(duration_text(**known)) +
           (parts.isEmpty() ? QString() : QStringLiteral(" · ") + parts.join(QStringLiteral(" · ")));
}

void ContentEditDialog::_render_media_info() {
    if (!_media_count)
        return;
    _media_count->setText(media_info_text());
}

void ContentEditDialog::_next_thumbnail() {
    // A tick can find nothing to do when _render_media() has emptied the queue while the timer was
    // running.
    if (_thumbnail_queue.isEmpty()) {
        _thumbnail_timer->stop();
        return;
    }
    // One image per turn of the event loop: eighteen large photos never hold the window at once.
    const QString path = _thumbnail_queue.takeFirst();
    const QPixmap scaled = image_preview::scaled(path, QSize(THUMBNAIL_SIZE, THUMBNAIL_SIZE));
    // Centred on a square, so that upright and wide pictures keep one line of names under them.
    QPixmap pixmap(THUMBNAIL_SIZE, THUMBNAIL_SIZE);
    pixmap.fill(Qt::transparent);
    // If the picture cannot be read, the square stays transparent. It is remembered like any
    // other, so the file is not tried again at every redraw.
    if (!scaled.isNull()) {
        QPainter painter(&pixmap);
        // Half of the spare room goes on each side: a picture 20 pixels narrower than the square
        // starts at x = 10.
        painter.drawPixmap((THUMBNAIL_SIZE - scaled.width()) / 2, (THUMBNAIL_SIZE - scaled.height()) / 2,
                           scaled);
    }
    _thumbnails.insert(path, pixmap);
    // Rows are found by path and not by position, because the user may have reordered them since
    // the picture was queued.
    for (int i = 0; i < _media_list->count(); ++i)
        if (QListWidgetItem* item = _media_list->item(i); item->data(Qt::UserRole).toString() == path)
            item->setIcon(QIcon(pixmap));
    if (_thumbnail_queue.isEmpty())
        _thumbnail_timer->stop();
}

// With nothing selected the row is -1 and both buttons are off. The first row cannot move earlier
// nor the last one later; with three rows, row 2 fails 2 + 1 < 3.
void ContentEditDialog::_update_move_buttons() {
    const bool images = content_type() != cm::TYPE_VIDEO;
    const int row = _media_list->currentRow();
    _move_earlier->setVisible(images);
    _move_later->setVisible(images);
    _move_earlier->setEnabled(images && row > 0);
    _move_later->setEnabled(images && row >= 0 && row + 1 < _media_list->count());
}

void ContentEditDialog::_move_selected(int step) {
    const int row = _media_list->currentRow();
    const int to = row + step;
    if (row < 0 || to < 0 || to >= _media.size())
        return;
    _media.move(row, to);
    _media_changed = true;
    _render_media();
    // _render_media() keeps the old row number, which now holds the neighbour. Selecting the
    // target row keeps the moved picture current, so repeated presses carry it on: moving row 0 of
    // A, B, C later gives B, A, C with row 1 selected.
    _media_list->setCurrentRow(to);
}

// Takes over the order of the widget after a drag. It must not call _render_media(), which would
// clear the list in the middle of the drop whose signal led here, so only the buttons and the info
// line are refreshed.
void ContentEditDialog::_take_list_order() {
    if (_rendering_media)
        return;
    QStringList order;
    for (int i = 0; i < _media_list->count(); ++i)
        order << _media_list->item(i)->data(Qt::UserRole).toString();
    // Mid-drag the widget may hold the moved item twice; only a whole new order counts.
    if (order.size() != _media.size() || order == _media)
        return;
    // Equal length is not enough, as a halfway state could hold one path twice and lack another.
    // Comparing sorted copies demands the same paths the same number of times: A, B, A is turned
    // down against A, B, C, while C, A, B is taken.
    QStringList a = order, b = _media;
    a.sort();
    b.sort();
    if (a != b)
        return;
    _media = order;
    _media_changed = true;
    _update_move_buttons();
    _render_media_info();
}

// Checks title, media and covers in that order. The first failure shows its message and returns,
// leaving the dialog open with everything typed still in place; only a full pass reaches accept().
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
    // Covers that were loaded and left alone are not checked again. A cover that is not set goes
    // in as an empty path, so this relies on check_file() reporting no error for one.
    if (_covers_changed)
        for (const QString& path : {_covers.portrait, _covers.landscape})
            if (const QString error = covers::check_file(path); !error.isEmpty()) {
                dialogs::warning(this, QStringLiteral("封面不可用"), error);
                return;
            }
    accept();
}

} // namespace tarn
