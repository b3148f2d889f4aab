#include "ui/pages/accounts_delegate.h"

#include "ui/common.h"
#include "ui/pages/accounts_model.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTableView>

namespace tarn {

namespace {

constexpr int BUTTON_SPACING = 4;
constexpr int ACTIONS_PADDING = 6;
// Narrower than a toolbar button: four of them must fit beside the texts in the smallest window.
constexpr int BUTTON_TEXT_PADDING = 9;

using Model = AccountsTableModel;

bool enabled_at(const QModelIndex& index, int which) {
    const QVariantList enabled = index.data(Model::ActionsEnabledRole).toList();
    return which >= 0 && which < enabled.size() && enabled.at(which).toBool();
}

} // namespace

AccountActionsDelegate::AccountActionsDelegate(QTableView* view)
    : QStyledItemDelegate(view), _view(view), _viewport(view->viewport()) {
    for (const QStringList& set : Model::action_label_sets())
        for (const QString& text : set)
            if (!_templates.contains(text))
                _templates.insert(text, ui::make_button(text,
                                                        text == Model::action_text(Model::DeleteAction)
                                                            ? QStringLiteral("dangerBtn")
                                                            : QStringLiteral("ghostBtn"),
                                                        view));
    for (QPushButton* b : std::as_const(_templates)) {
        // Tighter than a toolbar button (the global rules keep colours and borders), so that the
        // label fits the narrower painted button.
        b->setStyleSheet(QStringLiteral("padding: 2px %1px; min-height: 0px;").arg(BUTTON_TEXT_PADDING - 1));
        b->hide();
        b->setAttribute(Qt::WA_DontShowOnScreen);
    }
    view->setMouseTracking(true);
    view->viewport()->installEventFilter(this);
}

QRect AccountActionsDelegate::button_rect(const QRect& cell, int which, const QStringList& labels) const {
    if (which < 0 || which >= labels.size())
        return {};
    int x = cell.left() + ACTIONS_PADDING;
    for (int i = 0; i < which; ++i)
        x += _button_size(labels.at(i)).width() + BUTTON_SPACING;
    const QSize size = _button_size(labels.at(which));
    const int y = cell.top() + (cell.height() - size.height()) / 2;
    return {QPoint(x, y), size};
}

int AccountActionsDelegate::actions_width() const {
    int widest = 0;
    for (const QStringList& labels : Model::action_label_sets()) {
        const QRect last = button_rect(QRect(0, 0, 0, ROW_HEIGHT), int(labels.size()) - 1, labels);
        widest = qMax(widest, last.right() + 1 + ACTIONS_PADDING);
    }
    return widest;
}

void AccountActionsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    if (index.column() != Model::ColActions)
        return QStyledItemDelegate::paint(painter, option, index);

    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

    const QStringList labels = index.data(Model::ActionLabelsRole).toStringList();
    const QVariantList enabled = index.data(Model::ActionsEnabledRole).toList();
    for (int i = 0; i < labels.size(); ++i) {
        QPushButton* tmpl = _template_for(labels.at(i));
        tmpl->ensurePolished();
        QStyleOptionButton button;
        button.initFrom(tmpl);
        button.rect = button_rect(option.rect, i, labels);
        button.text = labels.at(i);
        button.features = QStyleOptionButton::None;
        button.state &= ~(QStyle::State_Enabled | QStyle::State_MouseOver | QStyle::State_HasFocus);
        if (i < enabled.size() && enabled.at(i).toBool()) {
            button.state |= QStyle::State_Enabled | QStyle::State_Raised;
            const bool hovered = _hover_index == index && _hover_button == i;
            if (hovered)
                button.state |= QStyle::State_MouseOver;
            if (hovered && _pressed_index == index && _pressed_button == i)
                button.state |= QStyle::State_Sunken;
        } else {
            button.palette.setCurrentColorGroup(QPalette::Disabled);
        }
        tmpl->style()->drawControl(QStyle::CE_PushButton, &button, painter, tmpl);
    }
}

QSize AccountActionsDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (index.column() != Model::ColActions)
        return QStyledItemDelegate::sizeHint(option, index);
    // The widest label set, so the column does not jump while a check runs.
    return {actions_width(), ROW_HEIGHT};
}

void AccountActionsDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    option->state &= ~QStyle::State_HasFocus;
    // A selected row keeps its status light's colour.
    const QVariant foreground = index.data(Qt::ForegroundRole);
    if (foreground.isValid())
        option->palette.setBrush(QPalette::HighlightedText, qvariant_cast<QColor>(foreground));
}

bool AccountActionsDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Compared with the pointer kept at construction: the viewport still sends events while the
    // view around it is being destroyed, when calling into the view is no longer valid.
    if (watched != _viewport)
        return false;
    switch (event->type()) {
    case QEvent::MouseMove: {
        const auto [index, which] = _hit(static_cast<QMouseEvent*>(event)->position().toPoint());
        _set_hover(index, which);
        return false;
    }
    case QEvent::Leave:
        _set_hover({}, -1);
        return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const auto [index, which] = _hit(mouse->position().toPoint());
        if (which < 0)
            return false;
        _set_hover(index, which);
        _pressed_index = index;
        _pressed_button = which;
        _view->viewport()->update(_view->visualRect(index));
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || _pressed_button < 0)
            return false;
        const auto [index, which] = _hit(mouse->position().toPoint());
        const QPersistentModelIndex pressed = _pressed_index;
        const int pressed_button = _pressed_button;
        _pressed_index = QPersistentModelIndex();
        _pressed_button = -1;
        if (pressed.isValid())
            _view->viewport()->update(_view->visualRect(pressed));
        if (index.isValid() && index == pressed && which == pressed_button) {
            const QVariantList ids = index.data(Model::ActionIdsRole).toList();
            if (which < ids.size())
                emit action_clicked(index.row(), ids.at(which).toInt());
        }
        return true;
    }
    default:
        return false;
    }
}

QPushButton* AccountActionsDelegate::_template_for(const QString& label) const {
    QPushButton* b = _templates.value(label);
    return b ? b : _templates.value(Model::action_text(Model::EditAction));
}

QSize AccountActionsDelegate::_button_size(const QString& label) const {
    QPushButton* tmpl = _template_for(label);
    tmpl->ensurePolished();
    const int height = qMin(tmpl->sizeHint().height(), ROW_HEIGHT - 8);
    return {tmpl->fontMetrics().horizontalAdvance(label) + 2 * BUTTON_TEXT_PADDING, height};
}

std::pair<QPersistentModelIndex, int> AccountActionsDelegate::_hit(const QPoint& pos) const {
    const QModelIndex index = _view->indexAt(pos);
    if (!index.isValid() || index.column() != Model::ColActions)
        return {QPersistentModelIndex(index), -1};
    const QRect cell = _view->visualRect(index);
    const QStringList labels = index.data(Model::ActionLabelsRole).toStringList();
    for (int i = 0; i < labels.size(); ++i)
        if (button_rect(cell, i, labels).contains(pos))
            return {QPersistentModelIndex(index), enabled_at(index, i) ? i : -1};
    return {QPersistentModelIndex(index), -1};
}

void AccountActionsDelegate::_set_hover(const QPersistentModelIndex& index, int which) {
    if (which < 0 && _hover_button < 0)
        return;
    if (index == _hover_index && which == _hover_button)
        return;
    if (_hover_index.isValid())
        _view->viewport()->update(_view->visualRect(_hover_index));
    _hover_index = which < 0 ? QPersistentModelIndex() : index;
    _hover_button = which;
    if (_hover_index.isValid())
        _view->viewport()->update(_view->visualRect(_hover_index));
    if (which < 0)
        _view->viewport()->unsetCursor();
    else
        _view->viewport()->setCursor(Qt::PointingHandCursor);
}

} // namespace tarn
