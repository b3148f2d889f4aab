#pragma once

// What the accounts page works out for its rows beside the table model: the column widths, what
// the queue is doing with each account, and the banner texts.

#include "accounts/account_manager.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

class QTableView;

namespace tarn {

class AccountActionsDelegate;
class AccountsTableModel;
class PublishScheduler;

// Text columns never shrink below this in a narrow window; they elide instead.
inline constexpr int MIN_TEXT_COLUMN = 36;
inline constexpr int MIN_REMARK_COLUMN = 28;

// Sizes the table's sections from what its texts need: in a narrow window the text columns
// shrink (and elide) while the action buttons keep their room; the remark takes what is left.
void fit_account_columns(QTableView* table, AccountsTableModel* model, const AccountActionsDelegate* actions);

// "发布中", "14:30 发布", "约 15:10 发布" or "待发布" for each account the queue holds an item of.
// Throws DbError when the ledger cannot be read.
QHash<qint64, QString> account_publish_notes(PublishScheduler* scheduler);

// The red and the stale banner over `accounts` shown with `lights`; empty when it has nothing
// to say. The stale text names each platform's own rule when they differ.
struct BannerTexts {
    QString red;
    QString stale;
};
BannerTexts account_banner_texts(const std::vector<account_manager::AccountLine>& accounts,
                                 const QStringList& lights);

} // namespace tarn
