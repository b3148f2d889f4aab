#include "publish/alerts.h"

#include "core/states.h"
#include "db/database.h"
#include "engine/publish_adapter.h"
#include "publish/scheduler.h"

#include <QLoggingCategory>
#include <QStringList>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcAlerts, "tarn.publish.alerts")

namespace tarn {

namespace {
int g_min_interval_ms = 60000;
constexpr int ACCOUNT_POLL_MS = 60000;

const QString CANCELLED_CAUSE = publish_adapter::cause_key(publish_adapter::EngineCause::cancelled);

// The words inside the SQL text, not bound: the planner picks the partial indexes of red
// accounts and of failed or unconfirmed items only for a literal it can see.
QString red() {
    return QStringLiteral("'%1'").arg(states::text(states::Light::red));
}
const QString RED_IDS_SQL =
    QStringLiteral("SELECT id FROM accounts WHERE status = %1 AND retired_at = ''").arg(red());
const QString RED_COUNT_SQL =
    QStringLiteral("SELECT COUNT(*) FROM accounts WHERE status = %1 AND retired_at = ''").arg(red());
const QString RED_NAMES_SQL =
    QStringLiteral("SELECT id, platform, account_name, nickname FROM accounts "
                   "WHERE status = %1 AND retired_at = '' ORDER BY platform, account_name LIMIT ?")
        .arg(red());
const QString FAILED = QStringLiteral("'%1'").arg(states::text(states::Item::failed));
const QString UNKNOWN = QStringLiteral("'%1'").arg(states::text(states::Item::unknown));
const QString ATTENTION_SQL =
    QStringLiteral(
        // Named, as the planner would rather walk every failed item through the status index
        // (90,000 rows at ten years' history) than the few of today.
        "SELECT status, TRIM(result_reason) AS reason, COUNT(*) AS n FROM publish_task_items "
        "INDEXED BY idx_items_attention "
        "WHERE status IN (%1, %2) AND finished_at >= ? AND finished_at < ? "
        // Cancelled items are the user's own choice, not something to handle.
        "AND NOT (status = %1 AND result_cause IS '%3') "
        "GROUP BY status, TRIM(result_reason) ORDER BY status, n DESC, reason")
        .arg(FAILED, UNKNOWN, CANCELLED_CAUSE);
} // namespace

int Alerts::min_interval_ms() {
    return g_min_interval_ms;
}

void Alerts::set_min_interval_ms(int ms) {
    g_min_interval_ms = ms;
}

Alerts::Alerts(QObject* parent) : QObject(parent) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &Alerts::_flush);
    _account_poll.setInterval(ACCOUNT_POLL_MS);
    connect(&_account_poll, &QTimer::timeout, this, &Alerts::check_accounts);
}

void Alerts::watch(PublishScheduler* scheduler) {
    if (scheduler)
        connect(scheduler, &PublishScheduler::item_changed, this, &Alerts::take_item);
    check_accounts();
    _account_poll.start();
}

void Alerts::report(Kind kind, const QString& detail) {
    if (kind == Kind::Paused)
        _pause_reason = detail;
    _counts[kind] += 1;
    _arm();
}

void Alerts::pause_ended() {
    _counts.remove(Kind::Paused);
    _pause_reason.clear();
}

void Alerts::check_item(qint64 item_id) {
    // A slot: the ledger may be locked by another program; an alert is not worth a crash.
    try {
        if (_seen_items.contains(item_id))
            return;
        const Row row = Database::instance().query_one(
            QStringLiteral("SELECT status, result_cause FROM publish_task_items WHERE id = ?"), {item_id});
        _note_item(item_id, row.value(QStringLiteral("status")).toString(),
                   row.value(QStringLiteral("result_cause")).toString());
    } catch (const std::exception& e) {
        qCWarning(lcAlerts).noquote() << QStringLiteral("提醒读取发布结果失败：%1").arg(error_text(e));
    }
}

void Alerts::take_item(qint64 item_id, const QVariantMap& item) {
    if (item.isEmpty())
        return check_item(item_id);
    if (_seen_items.contains(item_id))
        return;
    _note_item(item_id, item.value(QStringLiteral("status")).toString(),
               item.value(QStringLiteral("result_cause")).toString());
}

void Alerts::_note_item(qint64 item_id, const QString& status, const QString& cause) {
    const std::optional<states::Item> state = states::item_from(status);
    // A cancelled item was never tried: nothing went wrong that the user does not know.
    const bool cancelled = state == states::Item::failed && cause == CANCELLED_CAUSE;
    if (!cancelled && (state == states::Item::failed || state == states::Item::unknown)) {
        _seen_items.insert(item_id);
        report(state == states::Item::failed ? Kind::Failed : Kind::Unknown);
        // A publish that met expired credentials may just have turned its account red.
        check_accounts();
    } else {
        _seen_items.remove(item_id); // retried: its next end counts again
    }
}

void Alerts::check_accounts() {
    try {
        QSet<qint64> red;
        Database::instance().for_each_row(RED_IDS_SQL, {},
                                          [&red](const RowView& row) { red.insert(row.integer(0)); });
        if (_accounts_known) {
            for (const qint64 id : std::as_const(red))
                if (!_red_accounts.contains(id))
                    report(Kind::AccountRed);
        }
        _red_accounts = red;
        _accounts_known = true;
    } catch (const std::exception& e) {
        qCWarning(lcAlerts).noquote() << QStringLiteral("提醒读取账号状态失败：%1").arg(error_text(e));
    }
}

QString Alerts::pending_text() const {
    QStringList parts;
    if (const int n = _counts.value(Kind::Failed))
        parts << QStringLiteral("%1 个发布失败").arg(n);
    if (const int n = _counts.value(Kind::Unknown))
        parts << QStringLiteral("%1 个待确认").arg(n);
    if (const int n = _counts.value(Kind::AccountRed))
        parts << QStringLiteral("%1 个账号已失效").arg(n);
    if (_counts.value(Kind::Paused))
        parts << (_pause_reason.isEmpty() ? QStringLiteral("发布已暂停")
                                          : QStringLiteral("发布已暂停：%1").arg(_pause_reason));
    return parts.join(QStringLiteral("，"));
}

void Alerts::_arm() {
    if (_timer.isActive())
        return;
    const qint64 since = _since_last.isValid() ? _since_last.elapsed() : qint64(g_min_interval_ms);
    // Events of one moment (a task's last items, a pause right after a failure) go out together.
    _timer.start(int(std::max<qint64>(0, g_min_interval_ms - since)));
}

void Alerts::_flush() {
    const QString text = pending_text();
    _counts.clear();
    _pause_reason.clear();
    if (text.isEmpty())
        return;
    _since_last.start();
    qCInfo(lcAlerts).noquote() << QStringLiteral("提醒：%1").arg(text);
    emit alert(text);
}

namespace attention {

Summary read(const QDate& day, int red_names) {
    Summary out;
    auto& db = Database::instance();
    const QString from = day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
    const QString to = day.addDays(1).toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
    for (const Row& row : db.query(ATTENTION_SQL, {from, to}))
        out.groups.append({row.value(QStringLiteral("status")).toString(),
                           row.value(QStringLiteral("reason")).toString(),
                           row.value(QStringLiteral("n")).toInt()});
    out.partial_count =
        db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items INDEXED BY "
                                 "idx_items_partial WHERE result_cause = 'published' AND "
                                 "result_reason <> '' AND finished_at >= ? AND finished_at < ?"),
                  {from, to})
            .toInt();
    // A large roster can have hundreds of red accounts; the page names a few, so only those rows
    // are read (the count comes from the index of red accounts alone).
    out.red_count = db.scalar(RED_COUNT_SQL).toInt();
    db.for_each_row(RED_NAMES_SQL, {red_names}, [&out](const RowView& row) {
        const QString nick = row.text(3).trimmed();
        out.red.append({row.integer(0), row.text(1), nick.isEmpty() ? row.text(2) : nick});
    });
    return out;
}

} // namespace attention

} // namespace tarn
