/*
 * Sorts failed, unconfirmed and partly successful items by cause, and decides which failures may
 * go back to the queue. One table of cause keys serves the classification of a single item, the
 * narrowing of a filter and the search for login failures, so these agree on what belongs to a
 * group. Counting lets the database add up state and cause pairs and then classifies each pair
 * with the same function. A retry first looks for logged-out accounts and reaches the task service
 * only when there are none.
 */
#include "publish/item_retry.h"

#include "core/errors.h"
#include "db/database.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcRetry, "tarn.publish.item_retry")

namespace tarn::item_retry {

namespace {

namespace ts = task_service;

Database& db() {
    return Database::instance();
}

// The cause keys of each failure group; `other` takes whatever no group names, including items
// stored before causes were kept. An aborted run ends 待确认 with the cause "cancelled": it was
// interrupted, not called off before it ran.
struct GroupKeys {
    CauseGroup group;
    QStringList keys;
};
// A key belongs in one group only, since group_of() takes the first match. Adding a key here also
// takes its items out of `other`, which is defined as whatever this table does not name.
const std::vector<GroupKeys>& group_keys() {
    static const std::vector<GroupKeys> keys = {
        {CauseGroup::login, {QStringLiteral("credentials_expired"), QStringLiteral("check_invalid")}},
        {CauseGroup::arguments, {QStringLiteral("arguments_refused"), QStringLiteral("refused")}},
        {CauseGroup::platform_rule, {QStringLiteral("platform_rule")}},
        {CauseGroup::timed_out, {QStringLiteral("timed_out"), QStringLiteral("sms_wait")}},
        {CauseGroup::interrupted, {ts::INTERRUPTED_CAUSE, ts::CANCELLED_CAUSE}},
    };
    return keys;
}

// The keys of all groups in one list, which narrowed() excludes to describe `other`.
QStringList named_keys() {
    QStringList all;
    for (const auto& g : group_keys())
        all << g.keys;
    return all;
}

// Builds the inside of an SQL IN list: the keys a and b become 'a','b'. The text goes into the
// statement unescaped, so it must not be used for input from outside.
QString quoted(const QStringList& keys) {
    QStringList out;
    for (const QString& k : keys)
        out << QStringLiteral("'%1'").arg(k); // our own constant keys: no quotes inside
    return out.join(QLatin1Char(','));
}

// The account condition of the filter over `i`, empty when it names no account.
QString account_term(const ts::ItemFilter& filter) {
    // A filter whose accounts are already resolved is used as it is, which spares a second lookup.
    const ts::ItemFilter resolved = filter.account_ids ? filter : ts::with_accounts_resolved(filter);
    if (!resolved.account_ids)
        return {};
    QStringList ids;
    for (qint64 id : *resolved.account_ids)
        ids << QString::number(id);
    // An empty list differs from no list: accounts were asked for and none matched. " AND 0" then
    // rejects every row, where leaving the term out would count all accounts.
    return ids.isEmpty() ? QStringLiteral(" AND 0")
                         : QStringLiteral(" AND i.account_id IN (%1)").arg(ids.join(QLatin1Char(',')));
}

// A nickname of nothing but spaces counts as missing.
QString label_of(const QString& nickname, const QString& account_name) {
    return nickname.trimmed().isEmpty() ? account_name : nickname;
}

} // namespace

const QList<CauseInfo>& cause_groups() {
    static const QList<CauseInfo> groups = {
        {CauseGroup::login, QStringLiteral("login"), QStringLiteral("登录失效")},
        {CauseGroup::arguments, QStringLiteral("arguments"), QStringLiteral("参数被拒")},
        {CauseGroup::platform_rule, QStringLiteral("platform_rule"), QStringLiteral("平台规则")},
        {CauseGroup::timed_out, QStringLiteral("timed_out"), QStringLiteral("超时")},
        {CauseGroup::interrupted, QStringLiteral("interrupted"), QStringLiteral("中断")},
        {CauseGroup::other, QStringLiteral("other"), QStringLiteral("其他原因")},
        {CauseGroup::skipped, QStringLiteral("skipped"), QStringLiteral("有未设置项")},
    };
    return groups;
}

// Falls back to the first group for a value that is not in the list, so the returned reference is
// always valid. A new group therefore needs an entry in cause_groups().
const CauseInfo& info(CauseGroup group) {
    for (const CauseInfo& i : cause_groups())
        if (i.group == group)
            return i;
    return cause_groups().front();
}

std::optional<CauseGroup> group_from_key(const QString& key) {
    for (const CauseInfo& i : cause_groups())
        if (i.key == key)
            return i.group;
    return std::nullopt;
}

// Classifies from stored values in three steps: a success can only be `skipped`, an item that is
// neither shown as failed nor stored as unknown has no group, and the rest is looked up by cause.
// An empty or unfamiliar cause ends in `other`.
std::optional<CauseGroup> group_of(const QString& status, const QString& cause, const QString& reason) {
    if (status == ts::ITEM_SUCCESS)
        return cause == QLatin1String("published") && !reason.trimmed().isEmpty()
                   ? std::optional(CauseGroup::skipped)
                   : std::nullopt;
    // The shown state is asked for failures because it depends on the cause as well as the stored
    // status. Unknown is tested as stored, so an aborted run with the cause "cancelled" passes
    // here and lands in `interrupted`.
    if (ts::shown_item_state(status, cause) != ts::ITEM_FAILED && status != ts::ITEM_UNKNOWN)
        return std::nullopt;
    for (const auto& g : group_keys())
        if (g.keys.contains(cause))
            return g.group;
    return CauseGroup::other;
}

ts::ItemFilter narrowed(ts::ItemFilter filter, CauseGroup group) {
    // Cause conditions from an earlier narrowing are dropped first, so changing from one group to
    // another does not combine the two.
    filter.causes.reset();
    filter.causes_excluded = false;
    if (group == CauseGroup::skipped) {
        filter.statuses = {ts::ITEM_SUCCESS};
        filter.partial = true;
        return filter;
    }
    filter.partial = false;
    // Only the states a failure group can have are kept: a choice of failed and queued becomes
    // failed, while a choice of success alone leaves nothing and is replaced by failed and
    // unknown.
    QStringList states;
    for (const QString& s : filter.statuses)
        if (s == ts::ITEM_FAILED || s == ts::ITEM_UNKNOWN)
            states << s;
    filter.statuses = states.isEmpty() ? QStringList{ts::ITEM_FAILED, ts::ITEM_UNKNOWN} : states;
    // `other` has no keys of its own, so it is expressed as the complement of all named ones.
    if (group == CauseGroup::other) {
        filter.causes = named_keys();
        filter.causes_excluded = true;
    } else {
        for (const auto& g : group_keys())
            if (g.group == group)
                filter.causes = g.keys;
    }
    return filter;
}

std::vector<CauseCount> cause_counts(const ts::ItemFilter& filter) {
    const QString accounts = account_term(filter);
    QHash<int, int> counts;
    // By stored state and cause, in the order of idx_items_attention_cause: the history's failures
    // are read from that index alone, and the few distinct pairs are grouped here.
    db().for_each_row(
        QStringLiteral("SELECT i.status, i.result_cause, COUNT(*) FROM publish_task_items i "
                       "WHERE i.status IN ('failed', 'unknown')%1 GROUP BY i.status, i.result_cause")
            .arg(accounts),
        {}, [&](const RowView& r) {
            // Several pairs may fall into one group and are added up: 3 failed and 2 unknown items
            // with the cause "timed_out" give 5. The reason can stay empty because group_of()
            // reads it only for successes.
            if (const auto group = group_of(r.text(0), r.text(1), {}))
                counts[int(*group)] += int(r.integer(2));
        });
    counts[int(CauseGroup::skipped)] =
        db().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items i WHERE i.result_cause = "
                                   "'published' AND i.result_reason <> ''%1")
                        .arg(accounts))
            .toInt();
    // Walks the fixed group list because the hash has no order of its own.
    std::vector<CauseCount> out;
    for (const CauseInfo& i : cause_groups())
        if (const int n = counts.value(int(i.group)); n > 0)
            out.push_back({i.group, n});
    return out;
}

// Works in two passes: the query finds which items sit on a red account, then the given list sets
// the order. For items 9, 4, 7 with 9 and 7 on account B and 4 on account A, the result is B with
// 9, 7 and then A with 4.
std::vector<BlockedAccount> logged_out_accounts(const QList<qint64>& item_ids) {
    std::vector<BlockedAccount> out;
    if (item_ids.isEmpty())
        return out;
    QStringList ids;
    for (qint64 id : item_ids)
        ids << QString::number(id);
    // `account_of` leads from an item to its account, `at` from an account to its place in `out`.
    QHash<qint64, qint64> account_of;
    QHash<qint64, size_t> at;
    db().for_each_row(QStringLiteral("SELECT i.id, a.id, a.platform, a.account_name, a.nickname "
                                     "FROM publish_task_items i JOIN accounts a ON a.id = i.account_id "
                                     "WHERE i.id IN (%1) AND a.status = 'red'")
                          .arg(ids.join(QLatin1Char(','))),
                      {}, [&](const RowView& r) {
                          const qint64 account = r.integer(1);
                          account_of.insert(r.integer(0), account);
                          if (!at.contains(account)) {
                              at.insert(account, out.size());
                              out.push_back({account, label_of(r.text(4), r.text(3)), r.text(2), {}});
                          }
                      });
    // In the order asked, each item once: the first item of an account places it.
    std::vector<BlockedAccount> ordered;
    QHash<qint64, size_t> placed;
    for (qint64 id : item_ids) {
        // Not in the query's result: the account is not red, or the item or its account no longer
        // exists.
        if (!account_of.contains(id))
            continue;
        const qint64 account = account_of.value(id);
        if (!placed.contains(account)) {
            placed.insert(account, ordered.size());
            ordered.push_back(out[at.value(account)]);
        }
        // Looked up afresh for each item, since a push_back may move the vector's elements.
        auto& list = ordered[placed.value(account)].item_ids;
        if (!list.contains(id))
            list << id;
    }
    return ordered;
}

// One logged-out account refuses the whole list before anything is queued, so a caller never has
// to work out which part of its request went through.
QList<qint64> retry(const QList<qint64>& item_ids) {
    const auto blocked = logged_out_accounts(item_ids);
    if (!blocked.empty()) {
        QStringList names;
        for (const auto& b : blocked)
            names << QStringLiteral("「%1」").arg(b.label);
        throw PublishError(QStringLiteral("账号%1的登录已失效，现在重试会被立即拒绝：请先重新登录再重试")
                               .arg(names.join(QStringLiteral("、"))));
    }
    return ts::retry_items(item_ids);
}

// Only reads and reports; nothing is re-queued here.
LoginRetry login_retry_targets(qint64 account_id) {
    const Row account = db().query_one(
        QStringLiteral("SELECT id, platform, account_name, nickname FROM accounts WHERE id = ?"),
        {account_id});
    if (account.isEmpty())
        throw PublishError(QStringLiteral("账号不存在：id=%1").arg(account_id));
    LoginRetry out;
    out.account_id = account_id;
    out.platform = account.value(QStringLiteral("platform")).toString();
    out.account_name = account.value(QStringLiteral("account_name")).toString();
    out.nickname = account.value(QStringLiteral("nickname")).toString();
    QStringList keys;
    for (const auto& g : group_keys())
        if (g.group == CauseGroup::login)
            keys = g.keys;
    // Another item of the same content on this account that went out, waits or may have gone out
    // makes this one a second publish.
    db().for_each_row(
        QStringLiteral("SELECT i.id, EXISTS(SELECT 1 FROM publish_task_items o JOIN publish_tasks ot ON "
                       "ot.id = o.task_id WHERE o.account_id = i.account_id AND o.id <> i.id AND "
                       "ot.content_id = t.content_id AND o.status IN ('queued', 'running', 'success', "
                       "'unknown')) FROM publish_task_items i JOIN publish_tasks t ON t.id = i.task_id "
                       "WHERE i.account_id = ? AND i.status = 'failed' AND i.result_cause IN (%1) "
                       "ORDER BY i.id")
            .arg(quoted(keys)),
        {account_id}, [&](const RowView& r) {
            // The second column is the EXISTS result, 1 when such another item was found. Each row
            // is either counted or listed, so both numbers together give all login failures of the
            // account.
            if (r.integer(1) != 0)
                ++out.left_out;
            else
                out.item_ids << r.integer(0);
        });
    qCInfo(lcRetry).noquote() << QStringLiteral(
                                     "账号 %1 因登录失效而失败的发布：%2 条可重试，%3 条已有同内容发布而略过")
                                     .arg(account_id)
                                     .arg(out.item_ids.size())
                                     .arg(out.left_out);
    return out;
}

} // namespace tarn::item_retry
