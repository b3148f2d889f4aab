#pragma once

// Paints the item actions of the publish ledger as buttons and turns clicks on them into
// actions, so that the ledger needs no widget per row however long it grows.

#include <QPersistentModelIndex>
#include <QRect>
#include <QStyledItemDelegate>

class QPushButton;
class QTreeView;

namespace tarn {

class PublishTasksDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int ACTION_SPACING = 6;
    static constexpr int ACTION_MARGIN_V = 2;

    struct Button {
        int action;
        QRect rect;
    };

    explicit PublishTasksDelegate(QTreeView* view);

    // Buttons of a cell with the given action flags, left to right, inside `cell`.
    QList<Button> buttons(const QRect& cell, int actions) const;
    // Width the buttons of `actions` take, without the cell's own margins.
    int actions_width(int actions) const;
    static QString action_text(int action);
    // The actions of `actions`, in the order they are shown; the first is the one Enter runs.
    static QList<int> ordered(int actions);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

signals:
    void action_triggered(int action, const QModelIndex& index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPushButton* _proxy(int action) const;
    int _action_at(const QModelIndex& index, const QPoint& pos) const;
    void _set_hover(const QModelIndex& index, int action);

    QTreeView* _view;
    QWidget* _viewport;
    // Hidden buttons that carry the style hooks; painting goes through them so that the
    // painted buttons follow the style sheet's rules for "ghostBtn". One per action.
    QList<std::pair<int, QPushButton*>> _proxies;
    QPersistentModelIndex _hover_index;
    int _hover_action = 0;
    QPersistentModelIndex _pressed_index;
    int _pressed_action = 0;
};

} // namespace tarn
