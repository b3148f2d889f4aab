#include "ui/pages/accounts_delegate.h"

#include "ui/pages/accounts_model.h"

#include <QPushButton>
#include <QTableView>

namespace tarn {

namespace {

// Handed to the base class and also summed in actions_width, so drawing and width agree.
constexpr int BUTTON_SPACING = 4;
constexpr int ACTIONS_PADDING = 6;
// Four buttons must fit beside the texts in the smallest window.
constexpr int BUTTON_TEXT_PADDING = 9;
constexpr int BUTTON_TEXT_MARGIN_V = 3;

using Model = AccountsTableModel;

QList<ui::ActionButtonsDelegate::Kind> kinds() {
    QList<ui::ActionButtonsDelegate::Kind> result;
    for (int action : {Model::ReloginAction, Model::CheckAction, Model::CancelCheckAction, Model::EditAction,
                       Model::DeleteAction, Model::RestoreAction})
        result.append(
            {action, Model::action_text(action),
             action == Model::DeleteAction ? QStringLiteral("dangerBtn") : QStringLiteral("ghostBtn")});
    return result;
}

// Position of `action` among the row's buttons, or -1.
qsizetype position(const QModelIndex& index, int action) {
    // The model answers this role in the actions column only, so the index is first moved there;
    // the caller may pass a cell of another column.
    const QVariantList ids = index.siblingAtColumn(Model::ColActions).data(Model::ActionIdsRole).toList();
    for (qsizetype i = 0; i < ids.size(); ++i)
        if (ids.at(i).toInt() == action)
            return i;
    return -1;
}

} // namespace

AccountActionsDelegate::AccountActionsDelegate(QTableView* view)
    : ui::ActionButtonsDelegate(view, Model::ColActions, Model::ActionIdsRole, kinds()) {
    set_spacing(ACTIONS_PADDING, BUTTON_SPACING);
    keep_colour_when_selected(true);
    set_row_key_role(Model::AccountIdRole);
    set_compact(BUTTON_TEXT_PADDING);
}

QList<int> AccountActionsDelegate::row_actions(const QModelIndex& index) const {
    QList<int> actions;
    if (!index.isValid())
        return actions;
    for (const QVariant& v : index.siblingAtColumn(Model::ColActions).data(Model::ActionIdsRole).toList())
        actions.append(v.toInt());
    return actions;
}

// An action the row does not offer, or one beyond the end of the list, counts as disabled.
bool AccountActionsDelegate::action_enabled(const QModelIndex& index, int action) const {
    const QVariantList enabled =
        index.siblingAtColumn(Model::ColActions).data(Model::ActionsEnabledRole).toList();
    const qsizetype at = position(index, action);
    return at >= 0 && at < enabled.size() && enabled.at(at).toBool();
}

// During a check the label at the check action's place differs from its resting text; an action
// without a label falls back to that resting text.
QString AccountActionsDelegate::button_text(const QModelIndex& index, int action) const {
    const QStringList labels =
        index.siblingAtColumn(Model::ColActions).data(Model::ActionLabelsRole).toStringList();
    const qsizetype at = position(index, action);
    return at >= 0 && at < labels.size() ? labels.at(at) : Model::action_text(action);
}

QSize AccountActionsDelegate::button_size(int action, const QString& text) const {
    // Lower than a toolbar button too: a line of text with a little room, in a row of fixed height.
    const QSize size = ui::ActionButtonsDelegate::button_size(action, text);
    // A font 16 pixels high gives 16 + 2 * 3 = 22. A very large font is capped at 38 - 8 = 30, so
    // a button stays inside its row.
    const int height = template_button(action)->fontMetrics().height() + 2 * BUTTON_TEXT_MARGIN_V;
    return {size.width(), qMin(height, ROW_HEIGHT - 8)};
}

// Four labels cost 2 * 6 + 4 * 3 = 24 pixels besides the buttons themselves.
int AccountActionsDelegate::actions_width() const {
    int widest = 0;
    for (const QStringList& labels : Model::action_label_sets()) {
        int width = 2 * ACTIONS_PADDING + BUTTON_SPACING * int(labels.size() - 1);
        for (const QString& label : labels) {
            // The label of a running check matches no kind. It is measured as the edit button,
            // which has the same "ghostBtn" style as the check button.
            int action = Model::EditAction;
            for (const Kind& kind : kinds())
                if (kind.text == label)
                    action = kind.action;
            width += button_size(action, label).width();
        }
        widest = qMax(widest, width);
    }
    return widest;
}

QSize AccountActionsDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (index.column() != Model::ColActions)
        return ui::ActionButtonsDelegate::sizeHint(option, index);
    // The widest label set, so the column does not jump while a check runs.
    return {actions_width(), ROW_HEIGHT};
}

} // namespace tarn
