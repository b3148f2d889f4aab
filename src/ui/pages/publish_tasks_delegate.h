#pragma once

// The publish ledger's row actions: which a task or item row offers, in the order shown, painted
// and reached by the shared action buttons.

#include "ui/action_buttons_delegate.h"

class QTreeView;

namespace tarn {

class PublishTasksDelegate final : public ui::ActionButtonsDelegate {
    Q_OBJECT
public:
    explicit PublishTasksDelegate(QTreeView* view);

    // The actions of the flags `actions`, in the order they are shown; the first is the one
    // Enter runs.
    static QList<int> ordered(int actions);

    QList<int> row_actions(const QModelIndex& index) const override;
};

} // namespace tarn
