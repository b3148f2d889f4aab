#pragma once

// Row actions of a long list painted as buttons in one column, so that the list needs no widget
// per row however long it grows. Clicks on a painted button, the context menu (right click or
// the menu key) and Enter on the current row all end in action_triggered(). Pages with their
// own way of telling a row's actions derive from it.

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
    // No button (hover, press): models number their actions from 0.
    static constexpr int NONE = -1;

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

    // The row's actions, left to right (any column of the row); the first enabled one is what
    // Enter runs.
    virtual QList<int> row_actions(const QModelIndex& index) const;
    // A disabled action is painted greyed, ignores clicks and is offered greyed in the menu.
    virtual bool action_enabled(const QModelIndex& index, int action) const;
    // The label painted on the row's button; the menu always offers action_text().
    virtual QString button_text(const QModelIndex& index, int action) const;

    // Buttons of the row of `index` painted inside `cell`, left to right.
    QList<Button> buttons(const QRect& cell, const QModelIndex& index) const;
    // Buttons of a cell with these actions (labels from action_text()), left to right.
    QList<Button> buttons(const QRect& cell, const QList<int>& actions) const;
    // Width the buttons of `actions` take, without the cell's own margins.
    int actions_width(const QList<int>& actions) const;
    QString action_text(int action) const;
    // The menu offering the row's actions, shown by the context menu; tests look at it.
    QMenu* menu() const { return _menu; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

signals:
    void action_triggered(int action, const QModelIndex& index);

protected:
    // Space before the first button and between two buttons.
    void set_spacing(int leading, int between);
    // Buttons as wide as their label plus `text_padding` on each side (border included):
    // narrower than toolbar buttons, so that a row's actions fit beside its texts.
    void set_compact(int text_padding);
    // A selected row keeps the colour its model gives (a state or a status light).
    void keep_colour_when_selected(bool keep) { _keep_colour = keep; }
    // A row menu chosen after the model was reset finds its row again by this role's value.
    void set_row_key_role(int role) { _key_role = role; }

    QPushButton* template_button(int action) const { return _templates.value(action); }
    const QMap<int, QPushButton*>& templates() const { return _templates; }
    virtual QSize button_size(int action, const QString& text) const;

    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QList<Button> _layout(const QRect& cell, const QList<int>& actions, const QStringList& texts) const;
    int _action_at(const QModelIndex& index, const QPoint& pos) const;
    void _set_hover(const QModelIndex& index, int action);
    void _popup_menu(const QModelIndex& index, const QPoint& global_pos);
    void _run_from_menu(const QPersistentModelIndex& row, const QVariant& key, int action);
    void _paint_button(QPainter* painter, int action, const QString& text, bool enabled, const QRect& rect,
                       QStyle::State state) const;
    bool _mouse_event(QEvent* event);

    QAbstractItemView* _view;
    QWidget* _viewport;
    int _column;
    int _role;
    int _key_role = 0;
    int _leading = 0;
    int _spacing = ACTION_SPACING;
    int _text_padding = 0;
    bool _keep_colour = false;
    // Hidden buttons that carry the style hooks; painting goes through them so that the painted
    // buttons follow the style sheet.
    QMap<int, QPushButton*> _templates;
    QPersistentModelIndex _hover_index;
    int _hover_action = NONE;
    QPersistentModelIndex _pressed_index;
    int _pressed_action = NONE;
    QPointer<QMenu> _menu;
    // Buttons at rest look the same on every row: each is drawn by the style once per size and
    // then copied, because the style sheet's drawing is what a scroll step would otherwise cost.
    mutable QHash<QString, QPixmap> _resting;
};

} // namespace tarn::ui
