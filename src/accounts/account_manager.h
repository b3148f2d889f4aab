#pragma once

// The account roster: rows of `accounts`, status lights, name suggestions and the
// removal of an account's login environment.

#include "core/errors.h"
#include "core/row.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include "core/states.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace tarn::account_manager {

// Says which accounts the roster changed, whoever changed them (a check, a publish that turned
// one red, a login, an edit): pages showing accounts re-read those rows instead of everything.
// Sent after the statement ran; inside a transaction listeners should read later (the page
// coalesces on a zero timer), so a rolled-back change is never shown.
class AccountEvents final : public QObject {
    Q_OBJECT
public:
    static AccountEvents& instance();

signals:
    // Empty: too many to name (or rows removed), read everything again.
    void accounts_changed(const QList<qint64>& account_ids);
};

inline const QString STATUS_GREEN = states::text(states::Light::green);
inline const QString STATUS_YELLOW = states::text(states::Light::yellow);
inline const QString STATUS_RED = states::text(states::Light::red);
inline constexpr int STALE_DAYS = 14;

std::optional<Row> get_account(qint64 account_id);
std::optional<Row> find_by_name(const QString& platform, const QString& account_name);
// Red first, then newest first. `search` uses LIKE over name, nickname, group and remark.
Rows list_accounts(const QString& search = {}, const QString& group = {});
QStringList distinct_groups();

// One account as the roster lists it, without a map per row: the accounts page lists tens of
// thousands of them on every keystroke in its search field.
struct AccountLine {
    qint64 id = 0;
    QString platform;
    QString account_name;
    QString nickname;
    QString group_name;
    QString remark;
    QString status;
    QString last_check_time;
    QString retired_at; // empty while the account is in use
    bool retired() const { return !retired_at.isEmpty(); }
};

// What the accounts page narrows the roster to. Retired accounts are listed only with
// `retired`, and then only they.
struct ListFilter {
    QString search;
    QString group;
    QString platform;
    QString light; // STATUS_GREEN / STATUS_YELLOW / STATUS_RED, empty for every light
    bool retired = false;
};

// The accounts of list_accounts, in the same order.
std::vector<AccountLine> list_account_lines(const QString& search = {}, const QString& group = {});
std::vector<AccountLine> list_account_lines(const ListFilter& filter);
// The given accounts that still exist (retired ones included), in no particular order.
std::vector<AccountLine> account_lines_by_id(const QList<qint64>& account_ids);
// Whether `line` passes `filter` (its shown light is `light`): a row that changed may have to
// leave or join the page.
bool matches(const AccountLine& line, const QString& light, const ListFilter& filter);
// matches() prepared once for testing many lines against one filter.
class Matcher {
public:
    explicit Matcher(const ListFilter& filter);
    bool operator()(const AccountLine& line, const QString& light) const;

private:
    bool _has(const QString& text) const;
    ListFilter _filter;
    QString _pattern; // '%' + search + '%', for searches with wildcards
    QString _needle;  // the search in ASCII lower case, when it holds no wildcard
    bool _plain = false;
};

// Accounts in use by platform and shown light, and by group. One grouped read of the table: the
// page shows these on every refresh and the roster may hold 200,000 accounts.
struct LightCounts {
    int total = 0;
    int green = 0;
    int yellow = 0;
    int red = 0;
};
struct RosterCounts {
    QMap<QString, LightCounts> platforms; // by platform key
    LightCounts all;
    QMap<QString, int> groups; // by group name, '' for accounts without a group
    int retired = 0;
};
RosterCounts count_accounts(const std::optional<QDateTime>& now = std::nullopt);
int count_retired();
// Groups in natural order (第2组 before 第10组).
QStringList sorted_groups(const QStringList& groups);

// What a chooser of accounts shows, for every account in list_accounts order. The publish center
// reads the whole roster at open; a string per field and account was most of that cost, so the
// texts of all accounts share one UTF-8 block and each account is a small fixed line.
struct AccountChoices {
    enum Field { Nickname, AccountName, GroupName, Remark, FIELDS };
    struct Line {
        qint64 id = 0;
        quint32 at = 0;            // where its first text starts in `texts`
        quint32 ends[FIELDS] = {}; // where each of its texts ends
        quint16 platform = 0;      // index into `platforms`
        bool red = false;
    };
    QByteArray texts;
    std::vector<Line> lines;
    QStringList platforms; // the distinct platform keys met

    QByteArrayView utf8(const Line& line, Field field) const {
        const quint32 from = field == Nickname ? line.at : line.ends[field - 1];
        return QByteArrayView(texts.constData() + from, qsizetype(line.ends[field] - from));
    }
    QString text(const Line& line, Field field) const { return QString::fromUtf8(utf8(line, field)); }
    size_t size() const { return lines.size(); }
    auto begin() const { return lines.cbegin(); }
    auto end() const { return lines.cend(); }
};
AccountChoices list_account_choices();

qint64 add_account(const QString& platform, const QString& account_name, const QString& nickname = {},
                   const QString& group_name = {}, const QString& remark = {});
// A field left out (nullopt) keeps its value; an empty text is written empty.
void update_account(qint64 account_id, const std::optional<QString>& nickname = std::nullopt,
                    const std::optional<QString>& group_name = std::nullopt,
                    const std::optional<QString>& remark = std::nullopt);
// Without a check time the current local time is stored.
void set_status(qint64 account_id, const QString& status,
                const std::optional<QString>& check_time = std::nullopt);
// A successful publish proved the login: the account is green and counts as checked at `when`
// (the publish's finish time).
void note_login_proven(qint64 account_id, const QString& when);
// Sets the group and/or remark (nullopt keeps it) of all the given accounts in one transaction:
// either every account changes or, on any error, none does.
void update_accounts(const QList<qint64>& account_ids, const std::optional<QString>& group_name,
                     const std::optional<QString>& remark);
Row delete_account(qint64 account_id);
// Whether publish items name the account: such an account cannot be deleted, only retired.
bool has_history(qint64 account_id);
// A retired account keeps its row, history and credential file but is left out of publishing,
// checks and the default list; restore_account brings it back as it was.
void retire_account(qint64 account_id);
void restore_account(qint64 account_id);
QStringList cleanup_env(const QString& platform, const QString& account_name);
// Only the login QR images of the account ("<platform>_<account>_login_qrcode_*.png"); the
// credentials stay. Returns the removed paths.
QStringList remove_login_qr_images(const QString& platform, const QString& account_name);

// Whole days without a check after which a green account of `platform` shows yellow:
// STALE_DAYS unless the settings give that platform its own number.
int stale_days(const QString& platform);
void set_stale_days_source(std::function<int(const QString& platform)> source);

// Shown light; `now` defaults to tarn::clock::now().
QString display_status(const Row& row, const std::optional<QDateTime>& now = std::nullopt);
QString display_status(const AccountLine& line, const QDateTime& now);
Rows stale_accounts(const std::optional<Rows>& rows = std::nullopt);
QString next_account_suggestion(const QString& platform);

} // namespace tarn::account_manager
