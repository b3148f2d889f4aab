#pragma once

// Paints the account rows' action buttons instead of holding widgets per row, and turns clicks
// on them into actions. Hidden template buttons carry the style hooks, so the global style sheet
// draws the painted buttons exactly like real ones.

#include <QHash>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

class QPushButton;
class QTableView;

namespace tarn {

class AccountActionsDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int ROW_HEIGHT = 38;

    explicit AccountActionsDelegate(QTableView* view);

    // Where button `which` (position, left to right) of an actions cell is painted.
    QRect button_rect(const QRect& cell, int which, const QStringList& labels) const;
    // Width of the actions column: the widest label set the model can show.
    int actions_width() const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

signals:
    // `action` is an AccountsTableModel::Action.
    void action_clicked(int row, int action);

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPushButton* _template_for(const QString& label) const;
    QSize _button_size(const QString& label) const;
    // The enabled button under a viewport position, or (index, -1).
    std::pair<QPersistentModelIndex, int> _hit(const QPoint& pos) const;
    void _set_hover(const QPersistentModelIndex& index, int which);

    QTableView* _view;
    QWidget* _viewport;
    QHash<QString, QPushButton*> _templates;
    QPersistentModelIndex _hover_index;
    int _hover_button = -1;
    QPersistentModelIndex _pressed_index;
    int _pressed_button = -1;
};

} // namespace tarn
