#include "ui/action_buttons_delegate.h"

#include "ui/common.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintDevice>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>

namespace tarn::ui {

ActionButtonsDelegate::ActionButtonsDelegate(QAbstractItemView* view, int column, int actions_role,
                                             const QList<Kind>& kinds)
    : QStyledItemDelegate(view), _view(view), _viewport(view->viewport()), _column(column),
      _role(actions_role) {
    for (const Kind& kind : kinds) {
        QPushButton* button = make_button(kind.text, kind.object_name, view);
        button->setAttribute(Qt::WA_DontShowOnScreen);
        button->hide();
        _templates.insert(kind.action, button);
        _order.append(kind.action);
    }
    _viewport->setMouseTracking(true);
    _viewport->installEventFilter(this);
    _view->installEventFilter(this);
}

QPushButton* ActionButtonsDelegate::_template(int action) const {
    return _templates.value(action);
}

QString ActionButtonsDelegate::action_text(int action) const {
    const QPushButton* button = _template(action);
    return button ? button->text() : QString();
}

QList<int> ActionButtonsDelegate::row_actions(const QModelIndex& index) const {
    QList<int> actions;
    if (!index.isValid())
        return actions;
    const QModelIndex cell = index.siblingAtColumn(_column);
    for (const QVariant& v : cell.data(_role).toList())
        if (_templates.contains(v.toInt()))
            actions.append(v.toInt());
    return actions;
}

QList<ActionButtonsDelegate::Button> ActionButtonsDelegate::buttons(const QRect& cell,
                                                                    const QList<int>& actions) const {
    QList<Button> result;
    int x = cell.left();
    const QRect inner = cell.adjusted(0, ACTION_MARGIN_V, 0, -ACTION_MARGIN_V);
    for (int action : actions) {
        const QSize hint = _template(action)->sizeHint();
        const int h = std::min(hint.height(), inner.height());
        const int y = inner.top() + (inner.height() - h) / 2;
        result.append({action, QRect(x, y, hint.width(), h)});
        x += hint.width() + ACTION_SPACING;
    }
    return result;
}

int ActionButtonsDelegate::actions_width(const QList<int>& actions) const {
    int width = 0;
    for (int action : actions) {
        if (width > 0)
            width += ACTION_SPACING;
        width += _template(action)->sizeHint().width();
    }
    return width;
}

void ActionButtonsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    // Rows are selected whole; a focus frame round one cell only adds noise.
    QStyleOptionViewItem cell = option;
    cell.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, cell, index);
    if (index.column() != _column)
        return;
    const QList<int> actions = row_actions(index);
    if (actions.isEmpty())
        return;
    const bool hovered_row = _hover_index.isValid() && _hover_index == index;
    for (const Button& b : buttons(option.rect, actions)) {
        QStyle::State state;
        if (hovered_row && _hover_action == b.action) {
            state |= QStyle::State_MouseOver;
            if (_pressed_index == index && _pressed_action == b.action)
                state |= QStyle::State_Sunken;
            _paint_button(painter, b.action, b.rect, state);
            continue;
        }
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QString key =
            QStringLiteral("%1:%2x%3@%4").arg(b.action).arg(b.rect.width()).arg(b.rect.height()).arg(ratio);
        auto cached = _resting.constFind(key);
        if (cached == _resting.constEnd()) {
            QPixmap pixmap(b.rect.size() * ratio);
            pixmap.setDevicePixelRatio(ratio);
            pixmap.fill(Qt::transparent);
            QPainter p(&pixmap);
            _paint_button(&p, b.action, QRect(QPoint(0, 0), b.rect.size()), state);
            p.end();
            cached = _resting.insert(key, pixmap);
        }
        painter->drawPixmap(b.rect.topLeft(), *cached);
    }
}

void ActionButtonsDelegate::_paint_button(QPainter* painter, int action, const QRect& rect,
                                          QStyle::State state) const {
    QPushButton* proxy = _template(action);
    QStyleOptionButton opt;
    opt.initFrom(proxy);
    opt.rect = rect;
    opt.text = proxy->text();
    opt.state |= QStyle::State_Enabled | QStyle::State_Raised | state;
    opt.state &= ~QStyle::State_HasFocus;
    painter->save();
    painter->setFont(proxy->font());
    proxy->style()->drawControl(QStyle::CE_PushButton, &opt, painter, proxy);
    painter->restore();
}

QSize ActionButtonsDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (index.column() == _column && !_templates.isEmpty()) {
        size.setWidth(actions_width(row_actions(index)));
        size.setHeight(
            std::max(size.height(), _templates.first()->sizeHint().height() + 2 * ACTION_MARGIN_V));
    }
    return size;
}

int ActionButtonsDelegate::_action_at(const QModelIndex& index, const QPoint& pos) const {
    if (!index.isValid() || index.column() != _column)
        return 0;
    for (const Button& b : buttons(_view->visualRect(index), row_actions(index)))
        if (b.rect.contains(pos))
            return b.action;
    return 0;
}

void ActionButtonsDelegate::_set_hover(const QModelIndex& index, int action) {
    const QModelIndex shown = action ? index : QModelIndex();
    if (QModelIndex(_hover_index) == shown && _hover_action == action)
        return;
    if (_hover_index.isValid())
        _viewport->update(_view->visualRect(_hover_index));
    _hover_index = shown;
    _hover_action = action;
    if (_hover_index.isValid())
        _viewport->update(_view->visualRect(_hover_index));
    if (action)
        _viewport->setCursor(Qt::PointingHandCursor);
    else
        _viewport->unsetCursor();
}

void ActionButtonsDelegate::_popup_menu(const QModelIndex& index, const QPoint& global_pos) {
    const QList<int> actions = row_actions(index);
    if (actions.isEmpty())
        return;
    if (_menu)
        _menu->close();
    _menu = new QMenu(_view);
    _menu->setAttribute(Qt::WA_DeleteOnClose);
    const QPersistentModelIndex row(index.siblingAtColumn(_column));
    for (int action : actions) {
        QAction* item = _menu->addAction(action_text(action));
        connect(item, &QAction::triggered, this, [this, row, action] {
            if (row.isValid())
                emit action_triggered(action, row);
        });
    }
    // Not exec(): the menu must not run a nested event loop under the model's updates (and tests).
    _menu->popup(global_pos);
}

bool ActionButtonsDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Compared with the pointers kept at construction: the viewport still sends events while the
    // view around it is being destroyed, when calling into the view is no longer valid.
    if (watched != _viewport && watched != _view)
        return QStyledItemDelegate::eventFilter(watched, event);
    if (event->type() == QEvent::ContextMenu) {
        auto* menu_event = static_cast<QContextMenuEvent*>(event);
        QModelIndex index;
        QPoint at;
        if (menu_event->reason() == QContextMenuEvent::Mouse && watched == _viewport) {
            index = _view->indexAt(menu_event->pos());
            at = menu_event->globalPos();
            if (index.isValid())
                _view->setCurrentIndex(index);
        } else {
            index = _view->currentIndex();
            const QRect rect = _view->visualRect(index.siblingAtColumn(_column));
            at = _viewport->mapToGlobal(rect.isValid() ? rect.center() : QPoint(0, 0));
        }
        if (!index.isValid())
            return false;
        _popup_menu(index, at);
        return true;
    }
    if (watched == _view) {
        if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange ||
            event->type() == QEvent::FontChange)
            _resting.clear();
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                const QModelIndex index = _view->currentIndex();
                const QList<int> actions = row_actions(index);
                if (actions.isEmpty())
                    return false;
                emit action_triggered(actions.first(), index.siblingAtColumn(_column));
                return true;
            }
        }
        return false;
    }
    switch (event->type()) {
    case QEvent::MouseMove: {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        const QModelIndex index = _view->indexAt(pos);
        _set_hover(index, _action_at(index, pos));
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        // Watched here rather than in editorEvent: the view does not hand presses to the delegate.
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex index = _view->indexAt(pos);
        const int action = mouse->button() == Qt::LeftButton ? _action_at(index, pos) : 0;
        _pressed_index = action ? QPersistentModelIndex(index) : QPersistentModelIndex();
        _pressed_action = action;
        _set_hover(index, action);
        if (action)
            _viewport->update(_view->visualRect(index));
        break;
    }
    case QEvent::MouseButtonRelease: {
        // A release away from the pressed button never reaches editorEvent; forget the press.
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        const QModelIndex index = _view->indexAt(pos);
        if (_pressed_index.isValid() &&
            (index != _pressed_index || _action_at(index, pos) != _pressed_action)) {
            _viewport->update(_view->visualRect(_pressed_index));
            _pressed_index = QPersistentModelIndex();
            _pressed_action = 0;
        }
        break;
    }
    case QEvent::Leave:
        _set_hover({}, 0);
        break;
    default:
        break;
    }
    return false;
}

bool ActionButtonsDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                        const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    const int action = mouse->button() == Qt::LeftButton ? _action_at(index, mouse->position().toPoint()) : 0;
    const bool clicked = action && _pressed_index == index && _pressed_action == action;
    _pressed_index = QPersistentModelIndex();
    _pressed_action = 0;
    if (!clicked)
        return false;
    _viewport->update(option.rect);
    emit action_triggered(action, index);
    return true;
}

} // namespace tarn::ui
