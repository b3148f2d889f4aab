#pragma once

// Failures grouped by what caused them, and the retries that respect it: an item whose account
// is logged out is not re-queued only to be refused at once, and a fresh login retries exactly
// the items that the expired login failed.

#include "publish/task_service.h"

#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace tarn::item_retry {

// What the ledger groups its failed and 待确认 items by. `skipped` is no failure: a publish
// that went out with optional steps unset, counted beside them because it wants a look too.
enum class CauseGroup { login, arguments, platform_rule, timed_out, interrupted, other, skipped };

struct CauseInfo {
    CauseGroup group;
    QString key;   // stable, for tests and stored choices
    QString label; // "登录失效"
};
// Every group, in the order the page shows them.
const QList<CauseInfo>& cause_groups();
const CauseInfo& info(CauseGroup group);
std::optional<CauseGroup> group_from_key(const QString& key);

// The group of an item as stored; nullopt for one that is neither a failure nor a partial success
// (waiting, published in full, cancelled).
std::optional<CauseGroup> group_of(const QString& status, const QString& cause, const QString& reason);

// `filter` narrowed to the items of one group. Its state choice is kept where it overlaps the
// group's states, otherwise replaced by them.
task_service::ItemFilter narrowed(task_service::ItemFilter filter, CauseGroup group);

struct CauseCount {
    CauseGroup group;
    int count = 0;
};
// How many items of each group match the filter's platform and account text (its states and
// causes are not asked: every group is counted). Groups without items are left out.
std::vector<CauseCount> cause_counts(const task_service::ItemFilter& filter);

struct BlockedAccount {
    qint64 account_id = 0;
    QString label; // nickname, or the account name
    QString platform;
    QList<qint64> item_ids; // of those asked about, in the order given
};
// Accounts of the given items whose login has expired (red): a retry would be refused at once.
std::vector<BlockedAccount> logged_out_accounts(const QList<qint64>& item_ids);

// task_service::retry_items, refused as a whole (PublishError naming the accounts) when an item's
// account is logged out.
QList<qint64> retry(const QList<qint64>& item_ids);

struct LoginRetry {
    qint64 account_id = 0;
    QString platform;
    QString account_name;
    QString nickname;
    // The account's items that failed because its login had expired, oldest first.
    QList<qint64> item_ids;
    // Of those, items left out because the same content is already published, waiting or
    // unconfirmed on this account in another task: retrying them could publish it twice.
    int left_out = 0;
    QString label() const { return nickname.trimmed().isEmpty() ? account_name : nickname; }
};
// What a fresh login of the account would retry. Throws PublishError when the account is unknown.
LoginRetry login_retry_targets(qint64 account_id);

} // namespace tarn::item_retry
