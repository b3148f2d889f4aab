#include "ui/pages/publish_tasks_delegate.h"

#include "ui/pages/publish_tasks_model.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTreeView>

namespace tarn {

namespace {

// 核验 leads on 待确认 rows: looking at the platform comes before publishing once more.
constexpr int ACTION_ORDER[] = {PublishTasksModel::SettleAction, PublishTasksModel::RetryAction,
                                PublishTasksModel::CancelAction, PublishTasksModel::EvidenceAction};

QPushButton* make_proxy(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("ghostBtn"));
    button->setAttribute(Qt::WA_DontShowOnScreen);
    button->hide();
    return button;
}

} // namespace

PublishTasksDelegate::PublishTasksDelegate(QTreeView* view)
    : QStyledItemDelegate(view), _view(view), _viewport(view->viewport()) {
    for (int action : ACTION_ORDER)
        _proxies.append({action, make_proxy(action_text(action), view)});
    _view->viewport()->setMouseTracking(true);
    _view->viewport()->installEventFilter(this);
}

QString PublishTasksDelegate::action_text(int action) {
    switch (action) {
    case PublishTasksModel::RetryAction:
        return QStringLiteral("重试");
    case PublishTasksModel::EvidenceAction:
        return QStringLiteral("查看证据");
    case PublishTasksModel::SettleAction:
        return QStringLiteral("核验");
    case PublishTasksModel::CancelAction:
        return QStringLiteral("取消任务");
    default:
        return {};
    }
}

QList<int> PublishTasksDelegate::ordered(int actions) {
    QList<int> result;
    for (int action : ACTION_ORDER)
        if (actions & action)
            result << action;
    return result;
}

QPushButton* PublishTasksDelegate::_proxy(int action) const {
    for (const auto& [known, button] : _proxies)
        if (known == action)
            return button;
    return _proxies.first().second;
}

QList<PublishTasksDelegate::Button> PublishTasksDelegate::buttons(const QRect& cell, int actions) const {
    QList<Button> result;
    int x = cell.left();
    const QRect inner = cell.adjusted(0, ACTION_MARGIN_V, 0, -ACTION_MARGIN_V);
    for (int action : ordered(actions)) {
        const QSize hint = _proxy(action)->sizeHint();
        const int h = std::min(hint.height(), inner.height());
        const int y = inner.top() + (inner.height() - h) / 2;
        result.append({action, QRect(x, y, hint.width(), h)});
        x += hint.width() + ACTION_SPACING;
    }
    return result;
}

int PublishTasksDelegate::actions_width(int actions) const {
    int width = 0;
    for (int action : ordered(actions)) {
        if (width > 0)
            width += ACTION_SPACING;
        width += _proxy(action)->sizeHint().width();
    }
    return width;
}

void PublishTasksDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    // Rows are selected whole; a focus frame round one cell only adds noise.
    QStyleOptionViewItem cell = option;
    cell.state &= ~QStyle::State_HasFocus;
    // A selected row keeps the colour that tells its state.
    if (cell.state & QStyle::State_Selected) {
        const QVariant foreground = index.data(Qt::ForegroundRole);
        if (foreground.canConvert<QBrush>())
            cell.palette.setBrush(QPalette::HighlightedText, foreground.value<QBrush>());
    }
    QStyledItemDelegate::paint(painter, cell, index);
    if (index.column() != PublishTasksModel::ColActions)
        return;
    const int actions = index.data(PublishTasksModel::ActionsRole).toInt();
    if (actions == PublishTasksModel::NoAction)
        return;
    painter->save();
    for (const Button& b : buttons(option.rect, actions)) {
        QPushButton* proxy = _proxy(b.action);
        QStyleOptionButton opt;
        opt.initFrom(proxy);
        opt.rect = b.rect;
        opt.text = proxy->text();
        opt.state |= QStyle::State_Enabled | QStyle::State_Raised;
        opt.state &= ~QStyle::State_HasFocus;
        if (_hover_index == index && _hover_action == b.action) {
            opt.state |= QStyle::State_MouseOver;
            if (_pressed_index == index && _pressed_action == b.action)
                opt.state |= QStyle::State_Sunken;
        }
        painter->setFont(proxy->font());
        proxy->style()->drawControl(QStyle::CE_PushButton, &opt, painter, proxy);
    }
    painter->restore();
}

QSize PublishTasksDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // Every row is as tall as an action row, so row heights stay uniform.
    size.setHeight(
        std::max(size.height(), _proxies.first().second->sizeHint().height() + 2 * ACTION_MARGIN_V));
    if (index.column() == PublishTasksModel::ColActions)
        size.setWidth(actions_width(index.data(PublishTasksModel::ActionsRole).toInt()));
    return size;
}

int PublishTasksDelegate::_action_at(const QModelIndex& index, const QPoint& pos) const {
    if (!index.isValid() || index.column() != PublishTasksModel::ColActions)
        return 0;
    const int actions = index.data(PublishTasksModel::ActionsRole).toInt();
    if (actions == PublishTasksModel::NoAction)
        return 0;
    for (const Button& b : buttons(_view->visualRect(index), actions))
        if (b.rect.contains(pos))
            return b.action;
    return 0;
}

void PublishTasksDelegate::_set_hover(const QModelIndex& index, int action) {
    const QModelIndex shown = action ? index : QModelIndex();
    if (QModelIndex(_hover_index) == shown && _hover_action == action)
        return;
    if (_hover_index.isValid())
        _view->viewport()->update(_view->visualRect(_hover_index));
    _hover_index = shown;
    _hover_action = action;
    if (_hover_index.isValid())
        _view->viewport()->update(_view->visualRect(_hover_index));
    if (action)
        _view->viewport()->setCursor(Qt::PointingHandCursor);
    else
        _view->viewport()->unsetCursor();
}

bool PublishTasksDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Compared with the pointer kept at construction: the viewport still sends events while the
    // view around it is being destroyed, when calling into the view is no longer valid.
    if (watched != _viewport)
        return QStyledItemDelegate::eventFilter(watched, event);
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
            _view->viewport()->update(_view->visualRect(index));
        break;
    }
    case QEvent::MouseButtonRelease: {
        // A release away from the pressed button never reaches editorEvent; forget the press.
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        const QModelIndex index = _view->indexAt(pos);
        if (_pressed_index.isValid() &&
            (index != _pressed_index || _action_at(index, pos) != _pressed_action)) {
            _view->viewport()->update(_view->visualRect(_pressed_index));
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

bool PublishTasksDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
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
    _view->viewport()->update(option.rect);
    emit action_triggered(action, index);
    return true;
}

} // namespace tarn
