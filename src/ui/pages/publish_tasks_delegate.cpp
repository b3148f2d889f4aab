#include "ui/pages/publish_tasks_delegate.h"

#include "ui/pages/publish_tasks_model.h"

#include <QTreeView>

namespace tarn {

namespace {

using Model = PublishTasksModel;

// 核验 leads on 待确认 rows: looking at the platform comes before publishing once more.
constexpr int ACTION_ORDER[] = {Model::SettleAction, Model::RetryAction, Model::ReloginAction,
                                Model::CancelAction, Model::EvidenceAction};

} // namespace

PublishTasksDelegate::PublishTasksDelegate(QTreeView* view)
    : ui::ActionButtonsDelegate(
          view, Model::ColActions, Model::ActionsRole,
          {{Model::SettleAction, QStringLiteral("核验"), QStringLiteral("ghostBtn")},
           {Model::RetryAction, QStringLiteral("重试"), QStringLiteral("ghostBtn")},
           {Model::ReloginAction, QStringLiteral("重新登录并重试"), QStringLiteral("ghostBtn")},
           {Model::CancelAction, QStringLiteral("取消任务"), QStringLiteral("ghostBtn")},
           {Model::EvidenceAction, QStringLiteral("查看证据"), QStringLiteral("ghostBtn")}}) {
    keep_colour_when_selected(true);
    // Narrower than a toolbar button: an unconfirmed item's three buttons, its reason and the
    // account must fit the smallest window.
    set_compact(9);
}

QList<int> PublishTasksDelegate::ordered(int actions) {
    QList<int> result;
    for (int action : ACTION_ORDER)
        if (actions & action)
            result << action;
    return result;
}

QList<int> PublishTasksDelegate::row_actions(const QModelIndex& index) const {
    if (!index.isValid())
        return {};
    return ordered(index.siblingAtColumn(Model::ColActions).data(Model::ActionsRole).toInt());
}

} // namespace tarn
