#pragma once

#include <QDate>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariantMap>

namespace tarn {

class PublishScheduler;

// Gathers what a user who is not looking must learn of (failed and unconfirmed items, accounts
// that turned red, a paused queue) into at most one summarised alert a minute.
class Alerts final : public QObject {
    Q_OBJECT
public:
    enum class Kind { Failed, Unknown, AccountRed, Paused };
    Q_ENUM(Kind)

    explicit Alerts(QObject* parent = nullptr);

    // Follows the scheduler's item changes and pause state, and watches account lights.
    void watch(PublishScheduler* scheduler);

    void report(Kind kind, const QString& detail = {});
    // The queue runs again: a pause not yet told is not told any more.
    void pause_ended();
    // Reads the ledger for items that ended failed or unconfirmed and accounts newly red.
    void check_item(qint64 item_id);
    // The scheduler's item signal: a finished item comes with its row and is not read again.
    void take_item(qint64 item_id, const QVariantMap& item);
    void check_accounts();

    // "3 个发布失败，2 个待确认"; empty when nothing waits to be said.
    QString pending_text() const;

    // At most one alert per this many ms (60000; tests shorten it).
    static int min_interval_ms();
    static void set_min_interval_ms(int ms);

signals:
    void alert(const QString& text);

private:
    void _note_item(qint64 item_id, const QString& status, const QString& cause);
    void _arm();
    void _flush();

    QMap<Kind, int> _counts;
    QString _pause_reason;
    QSet<qint64> _seen_items;
    QSet<qint64> _red_accounts;
    bool _accounts_known = false;
    QElapsedTimer _since_last;
    QTimer _timer;
    QTimer _account_poll;
};

// What the home page lists under 需要处理.
namespace attention {

struct Group {
    QString state; // "failed" or "unknown"
    QString reason;
    int count = 0;
};

struct RedAccount {
    qint64 id = 0;
    QString platform;
    QString name; // nickname, or the account name when it has none
};

struct Summary {
    QList<Group> groups;   // failed first, then unknown; the commonest cause first
    int partial_count = 0; // published, but with optional steps left unset
    int red_count = 0;     // every red account
    QList<RedAccount> red; // the first of them by platform and name, as many as asked for
    bool empty() const { return groups.isEmpty() && partial_count == 0 && red_count == 0; }
};

// Items that ended failed or unconfirmed on `day`, grouped by cause, how many were published with
// optional steps unset, how many accounts are red and the names of the first `red_names` of them.
Summary read(const QDate& day, int red_names);

} // namespace attention

} // namespace tarn
