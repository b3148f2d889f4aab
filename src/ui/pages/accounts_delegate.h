#pragma once

// The account rows' actions: labels that follow a running check, buttons greyed while it runs,
// narrower than toolbar buttons so that all of them fit beside the texts in the smallest window.

#include "ui/action_buttons_delegate.h"

class QTableView;

namespace tarn {

class AccountActionsDelegate final : public ui::ActionButtonsDelegate {
    Q_OBJECT
public:
    static constexpr int ROW_HEIGHT = 38;

    explicit AccountActionsDelegate(QTableView* view);

    // Width of the actions column: the widest label set the model can show.
    int actions_width() const;

    QList<int> row_actions(const QModelIndex& index) const override;
    bool action_enabled(const QModelIndex& index, int action) const override;
    QString button_text(const QModelIndex& index, int action) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    QSize button_size(int action, const QString& text) const override;
};

} // namespace tarn
