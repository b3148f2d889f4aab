/*
 * Paints row actions as push buttons without a widget per row and turns mouse, key and context
 * menu input into action_triggered(). row_actions() and the labels feed _layout(), whose
 * rectangles serve painting, size hints and hit testing alike, so a click lands on what was drawn.
 * Input arrives through an event filter on both the view and its viewport; mouse events change the
 * hover and pressed state, which paint() reads back after the affected cells are updated. Hidden
 * template buttons supply label, size and style, and their resting looks are cached as pixmaps
 * until the view's style, palette or font changes.
 */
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

// The view must not be null, as its viewport is taken at once. It becomes the parent of the
// delegate and of the template buttons, so it owns them all and the buttons inherit its style
// sheet.
ActionButtonsDelegate::ActionButtonsDelegate(QAbstractItemView* view, int column, int actions_role,
                                             const QList<Kind>& kinds)
    : QStyledItemDelegate(view), _view(view), _viewport(view->viewport()), _column(column),
      _role(actions_role) {
    for (const Kind& kind : kinds) {
        QPushButton* button = make_button(kind.text, kind.object_name, view);
        button->setAttribute(Qt::WA_DontShowOnScreen);
        // An explicit hide() keeps Qt from showing the child together with the view.
        button->hide();
        _templates.insert(kind.action, button);
    }
    // Without tracking, move events come only while a mouse button is held, and hovering would go
    // unnoticed.
    _viewport->setMouseTracking(true);
    _viewport->installEventFilter(this);
    _view->installEventFilter(this);
}

void ActionButtonsDelegate::set_spacing(int leading, int between) {
    _leading = leading;
    _spacing = between;
}

QString ActionButtonsDelegate::action_text(int action) const {
    const QPushButton* button = template_button(action);
    return button ? button->text() : QString();
}

// Ids without a template are dropped, which is what lets button_size() and _paint_button() use the
// template pointer unchecked. With templates for 0 and 1, a stored list of 1, 7, 0 gives 1, 0.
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

// Painting, hit testing, the menu and Enter all ask this, so an override changes them together.
bool ActionButtonsDelegate::action_enabled(const QModelIndex&, int) const {
    return true;
}

QString ActionButtonsDelegate::button_text(const QModelIndex&, int action) const {
    return action_text(action);
}

// Zero or less keeps the style's own button width; a positive value also makes _paint_button()
// draw frame and label separately.
void ActionButtonsDelegate::set_compact(int text_padding) {
    _text_padding = text_padding;
}

// The action needs a template. Without compact padding the width comes from the template's own
// label and `text` is ignored; with a padding of 8, a label 40 pixels wide gives 40 + 2 * 8 = 56.
QSize ActionButtonsDelegate::button_size(int action, const QString& text) const {
    QPushButton* tmpl = template_button(action);
    if (_text_padding <= 0)
        return tmpl->sizeHint();
    // The style sheet's font is applied by polishing, so measuring earlier could use the wrong
    // metrics.
    tmpl->ensurePolished();
    return {tmpl->fontMetrics().horizontalAdvance(text) + 2 * _text_padding, tmpl->sizeHint().height()};
}

// `texts` must run parallel to `actions`. For a cell at 0,0 that is 30 high, with no leading
// space, a spacing of 6 and hints of 50x24 and 60x24, the inner height is 26, y is 2 + (26 - 24) /
// 2 = 3, and the buttons start at x = 0 and 56. Nothing is clipped to the cell's width.
QList<ActionButtonsDelegate::Button>
ActionButtonsDelegate::_layout(const QRect& cell, const QList<int>& actions, const QStringList& texts) const {
    QList<Button> result;
    int x = cell.left() + _leading;
    const QRect inner = cell.adjusted(0, ACTION_MARGIN_V, 0, -ACTION_MARGIN_V);
    for (qsizetype i = 0; i < actions.size(); ++i) {
        const QSize hint = button_size(actions.at(i), texts.at(i));
        // In a row lower than the hint the button shrinks instead of covering the rows beside it.
        const int h = std::min(hint.height(), inner.height());
        const int y = inner.top() + (inner.height() - h) / 2;
        result.append({actions.at(i), QRect(x, y, hint.width(), h)});
        x += hint.width() + _spacing;
    }
    return result;
}

QList<ActionButtonsDelegate::Button> ActionButtonsDelegate::buttons(const QRect& cell,
                                                                    const QModelIndex& index) const {
    const QList<int> actions = row_actions(index);
    QStringList texts;
    for (int action : actions)
        texts << button_text(index, action);
    return _layout(cell, actions, texts);
}

QList<ActionButtonsDelegate::Button> ActionButtonsDelegate::buttons(const QRect& cell,
                                                                    const QList<int>& actions) const {
    QStringList texts;
    for (int action : actions)
        texts << action_text(action);
    return _layout(cell, actions, texts);
}

int ActionButtonsDelegate::actions_width(const QList<int>& actions) const {
    // The cell is 1024 high so that its height does not limit the buttons; its zero width is
    // harmless because _layout() reads just the left edge.
    const QList<Button> laid = buttons(QRect(0, 0, 0, 1 << 10), actions);
    // QRect::right() is left + width - 1, hence the 1 added back: a last button at x = 56 that is
    // 60 wide has right() 115 and gives 116. The leading space is included.
    return laid.isEmpty() ? 0 : laid.last().rect.right() + 1;
}

void ActionButtonsDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // Rows are selected whole; a focus frame round one cell only adds noise.
    option->state &= ~QStyle::State_HasFocus;
    // Styles draw selected text with HighlightedText, so the model's colour has to be put there to
    // survive selection.
    if (_keep_colour && (option->state & QStyle::State_Selected)) {
        const QVariant foreground = index.data(Qt::ForegroundRole);
        if (foreground.canConvert<QBrush>())
            option->palette.setBrush(QPalette::HighlightedText, qvariant_cast<QBrush>(foreground));
    }
}

void ActionButtonsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    // The base class goes first: it draws the background and selection that the buttons lie on.
    QStyledItemDelegate::paint(painter, option, index);
    if (index.column() != _column)
        return;
    const QList<Button> laid = buttons(option.rect, index);
    if (laid.isEmpty())
        return;
    const bool hovered_row = _hover_index.isValid() && _hover_index == index;
    for (const Button& b : laid) {
        const QString text = button_text(index, b.action);
        const bool enabled = action_enabled(index, b.action);
        QStyle::State state;
        // The pressed look also needs the hover, so a held button rises again when the pointer
        // slides off it. These states are drawn directly and stay out of the cache.
        if (enabled && hovered_row && _hover_action == b.action) {
            state |= QStyle::State_MouseOver;
            if (_pressed_index == index && _pressed_action == b.action)
                state |= QStyle::State_Sunken;
            _paint_button(painter, b.action, text, enabled, b.rect, state);
            continue;
        }
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The key names what changes the look of a resting button, for example "1:Stop:1:56x24@2".
        // The pixel ratio is part of it, so screens with different scaling get their own pixmaps.
        const QString key = QStringLiteral("%1:%2:%3:%4x%5@%6")
                                .arg(b.action)
                                .arg(text)
                                .arg(int(enabled))
                                .arg(b.rect.width())
                                .arg(b.rect.height())
                                .arg(ratio);
        auto cached = _resting.constFind(key);
        if (cached == _resting.constEnd()) {
            // The pixmap is sized in device pixels, 112x48 for a 56x24 button at ratio 2; setting
            // the ratio afterwards lets the drawing keep logical coordinates.
            QPixmap pixmap(b.rect.size() * ratio);
            pixmap.setDevicePixelRatio(ratio);
            // A new pixmap has undefined content; transparency lets the row's background show
            // wherever the style paints nothing.
            pixmap.fill(Qt::transparent);
            QPainter p(&pixmap);
            _paint_button(&p, b.action, text, enabled, QRect(QPoint(0, 0), b.rect.size()), state);
            // Painting has to end before the pixmap is copied into the cache.
            p.end();
            cached = _resting.insert(key, pixmap);
        }
        painter->drawPixmap(b.rect.topLeft(), *cached);
    }
}

void ActionButtonsDelegate::_paint_button(QPainter* painter, int action, const QString& text, bool enabled,
                                          const QRect& rect, QStyle::State state) const {
    QPushButton* proxy = template_button(action);
    proxy->ensurePolished();
    QStyleOptionButton opt;
    opt.initFrom(proxy);
    opt.rect = rect;
    opt.text = text;
    opt.features = QStyleOptionButton::None;
    // initFrom() took these flags from the hidden template; they must describe the painted row's
    // button instead.
    opt.state &= ~(QStyle::State_Enabled | QStyle::State_MouseOver | QStyle::State_HasFocus);
    if (enabled)
        opt.state |= QStyle::State_Enabled | QStyle::State_Raised | state;
    else
        opt.palette.setCurrentColorGroup(QPalette::Disabled);
    // The painter is shared with the cells drawn after this one, so the font set here must not
    // leak out.
    painter->save();
    painter->setFont(proxy->font());
    if (_text_padding > 0) {
        // The style would keep its own padding round the label and clip it; the label gets
        // the room the narrower button leaves instead. (A style sheet per template button
        // for the padding left some of them unstyled.)
        proxy->style()->drawControl(QStyle::CE_PushButtonBevel, &opt, painter, proxy);
        QStyleOptionButton label = opt;
        label.rect = rect.adjusted(_text_padding, 0, -_text_padding, 0);
        proxy->style()->drawControl(QStyle::CE_PushButtonLabel, &label, painter, proxy);
    } else {
        proxy->style()->drawControl(QStyle::CE_PushButton, &opt, painter, proxy);
    }
    painter->restore();
}

QSize ActionButtonsDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The width is exactly what the buttons take, or 0 without actions. The height counts the
    // button even in rows that have none, so rows do not differ for that reason: a 24 pixel
    // template needs 24 + 2 * 2 = 28.
    if (index.column() == _column && !_templates.isEmpty()) {
        const QList<Button> laid = buttons(QRect(0, 0, 0, 1 << 10), index);
        size.setWidth(laid.isEmpty() ? 0 : laid.last().rect.right() + 1);
        size.setHeight(
            std::max(size.height(), _templates.first()->sizeHint().height() + 2 * ACTION_MARGIN_V));
    }
    return size;
}

// A disabled button counts as no button, so a press on it goes on to the view like a press on any
// other part of the row.
int ActionButtonsDelegate::_action_at(const QModelIndex& index, const QPoint& pos) const {
    if (!index.isValid() || index.column() != _column)
        return NONE;
    for (const Button& b : buttons(_view->visualRect(index), index))
        if (b.rect.contains(pos))
            return action_enabled(index, b.action) ? b.action : NONE;
    return NONE;
}

void ActionButtonsDelegate::_set_hover(const QModelIndex& index, int action) {
    const QModelIndex shown = action != NONE ? index : QModelIndex();
    // Moves within one button end here and cause no repaint.
    if (QModelIndex(_hover_index) == shown && _hover_action == action)
        return;
    // The old cell must be updated before _hover_index is overwritten, or its highlight would stay
    // on screen.
    if (_hover_index.isValid())
        _viewport->update(_view->visualRect(_hover_index));
    _hover_index = shown;
    _hover_action = action;
    if (_hover_index.isValid())
        _viewport->update(_view->visualRect(_hover_index));
    if (action != NONE)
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
    // The model may change while the menu is open, so the row is held by a persistent index and
    // its key by value. A key role of 0 means no key, which leaves the index alone to find the
    // row.
    const QPersistentModelIndex row(index.siblingAtColumn(_column));
    const QVariant key = _key_role ? row.data(_key_role) : QVariant();
    for (int action : actions) {
        QAction* item = _menu->addAction(action_text(action));
        item->setEnabled(action_enabled(index, action));
        connect(item, &QAction::triggered, this,
                [this, row, key, action] { _run_from_menu(row, key, action); });
    }
    // Not exec(): the menu must not run a nested event loop under the model's updates (and tests).
    _menu->popup(global_pos);
}

void ActionButtonsDelegate::_run_from_menu(const QPersistentModelIndex& row, const QVariant& key,
                                           int action) {
    QModelIndex index = row;
    // A reset while the menu was open loses the row; a sort moves it. Either way the row whose
    // key was offered is the one acted on, never whatever now sits at the old place.
    if (key.isValid() && (!index.isValid() || index.data(_key_role) != key)) {
        QAbstractItemModel* model = _view->model();
        // The search starts at row 0 and stops at the first exact match; if the key is gone,
        // value(0) below yields an invalid index and nothing is emitted.
        const QModelIndexList found =
            model->rowCount() > 0
                ? model->match(model->index(0, _column), _key_role, key, 1, Qt::MatchExactly)
                : QModelIndexList();
        index = found.value(0);
    }
    // The action may have been withdrawn or disabled since the menu opened, so both are checked
    // again.
    if (index.isValid() && row_actions(index).contains(action) && action_enabled(index, action))
        emit action_triggered(action, index);
}

// Returning true ends the event here; false lets the view handle it as usual.
bool ActionButtonsDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Compared with the pointers kept at construction: the viewport still sends events while the
    // view around it is being destroyed, when calling into the view is no longer valid.
    if (watched != _viewport && watched != _view)
        return QStyledItemDelegate::eventFilter(watched, event);
    if (event->type() == QEvent::ContextMenu) {
        auto* menu_event = static_cast<QContextMenuEvent*>(event);
        QModelIndex index;
        QPoint at;
        if (menu_event->reason() == QContextMenuEvent::Mouse) {
            // indexAt() expects viewport coordinates, which differ from the view's by its frame
            // and headers.
            const QPoint pos =
                watched == _view ? _viewport->mapFrom(_view, menu_event->pos()) : menu_event->pos();
            index = _view->indexAt(pos);
            at = menu_event->globalPos();
            // The clicked row becomes current, so the user sees which row the menu is for.
            if (index.isValid())
                _view->setCurrentIndex(index);
        } else {
            index = _view->currentIndex();
            // A menu opened by key appears over the current row's action cell, or at the
            // viewport's corner if that cell has no visible rectangle.
            const QRect rect = _view->visualRect(index.siblingAtColumn(_column));
            at = _viewport->mapToGlobal(rect.isValid() ? rect.center() : QPoint(0, 0));
        }
        if (!index.isValid())
            return false;
        _popup_menu(index, at);
        return true;
    }
    if (watched == _view) {
        // The cached pixmaps show the old look and must be drawn afresh.
        if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange ||
            event->type() == QEvent::FontChange)
            _resting.clear();
        if (event->type() != QEvent::KeyPress)
            return false;
        // The menu key needs nothing here: the window system turns it into a context menu event.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter)
            return false;
        const QModelIndex index = _view->currentIndex();
        // Disabled actions are skipped: with 0 disabled and 2 enabled, Enter runs 2. If none is
        // enabled, or there is no current row, the key goes on to the view.
        for (int action : row_actions(index)) {
            if (action_enabled(index, action)) {
                emit action_triggered(action, index.siblingAtColumn(_column));
                return true;
            }
        }
        return false;
    }
    return _mouse_event(event);
}

// Presses and releases on an enabled button are the button's alone: a click on a row's button
// leaves the selection (which the pages' bulk actions work on) as the user made it.
bool ActionButtonsDelegate::_mouse_event(QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseMove: {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        const QModelIndex index = _view->indexAt(pos);
        _set_hover(index, _action_at(index, pos));
        return false;
    }
    case QEvent::MouseButtonPress:
    // Qt sends a double click in place of the second press, so it must count as one or quick
    // repeated clicks would be lost.
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex index = _view->indexAt(pos);
        const int action = mouse->button() == Qt::LeftButton ? _action_at(index, pos) : NONE;
        if (action == NONE)
            return false;
        _pressed_index = index;
        _pressed_action = action;
        _set_hover(index, action);
        // _set_hover() returns early when the button was already hovered, so the sunken look needs
        // its own update.
        _viewport->update(_view->visualRect(index));
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || _pressed_action == NONE)
            return false;
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex index = _view->indexAt(pos);
        // The pressed state is cleared before the signal is emitted, so a slot that changes the
        // model or opens a dialog finds no press pending.
        const QPersistentModelIndex pressed = std::exchange(_pressed_index, QPersistentModelIndex());
        const int pressed_action = std::exchange(_pressed_action, NONE);
        if (pressed.isValid())
            _viewport->update(_view->visualRect(pressed));
        // Releasing elsewhere cancels the click. The persistent index follows its row, so a row
        // that moved during the press does not pass its action to the one now under the pointer.
        if (pressed.isValid() && index == pressed && _action_at(index, pos) == pressed_action)
            emit action_triggered(pressed_action, index);
        return true;
    }
    case QEvent::Leave:
        _set_hover({}, NONE);
        return false;
    default:
        return false;
    }
}

} // namespace tarn::ui
