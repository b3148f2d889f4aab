#pragma once

// Row actions of a long list painted as buttons in one column, so that the list needs no widget
// per row however long it grows. Clicks on a painted button, the context menu (right click or
// the menu key) and Enter on the current row all end in action_triggered().

#include <QHash>
#include <QList>
#include <QMap>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QStyledItemDelegate>

class QAbstractItemView;
class QPushButton;

namespace tarn::ui {

class ActionButtonsDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int ACTION_SPACING = 6;
    static constexpr int ACTION_MARGIN_V = 2;

    struct Kind {
        int action;
        QString text;
        QString object_name; // style sheet hook of the painted button ("ghostBtn", "dangerBtn")
    };
    struct Button {
        int action;
        QRect rect;
    };

    // `actions_role` of an index in `column` holds the row's actions, left to right, as a
    // QVariantList of ints.
    ActionButtonsDelegate(QAbstractItemView* view, int column, int actions_role, const QList<Kind>& kinds);

    // Buttons of a cell with these actions, left to right, inside `cell`.
    QList<Button> buttons(const QRect& cell, const QList<int>& actions) const;
    // Width the buttons of `actions` take, without the cell's own margins.
    int actions_width(const QList<int>& actions) const;
    QString action_text(int action) const;
    // The row's actions as the model gives them (any column of the row).
    QList<int> row_actions(const QModelIndex& index) const;
    // The menu offering the row's actions, shown by the context menu; tests look at it.
    QMenu* menu() const { return _menu; }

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
    QPushButton* _template(int action) const;
    int _action_at(const QModelIndex& index, const QPoint& pos) const;
    void _set_hover(const QModelIndex& index, int action);
    void _popup_menu(const QModelIndex& index, const QPoint& global_pos);
    void _paint_button(QPainter* painter, int action, const QRect& rect, QStyle::State state) const;

    QAbstractItemView* _view;
    QWidget* _viewport;
    int _column;
    int _role;
    QList<int> _order;
    // Hidden buttons that carry the style hooks; painting goes through them so that the painted
    // buttons follow the style sheet.
    QMap<int, QPushButton*> _templates;
    QPersistentModelIndex _hover_index;
    int _hover_action = 0;
    QPersistentModelIndex _pressed_index;
    int _pressed_action = 0;
    QPointer<QMenu> _menu;
    // Buttons at rest look the same on every row: each is drawn by the style once per size and
    // then copied, because the style sheet's drawing is what a scroll step would otherwise cost.
    mutable QHash<QString, QPixmap> _resting;
};

} // namespace tarn::ui
