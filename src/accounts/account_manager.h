#pragma once

// The account roster: rows of `accounts`, status lights, name suggestions and the
// removal of an account's login environment.

#include "core/errors.h"
#include "core/row.h"

#include <QDateTime>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace tarn::account_manager {

inline const QString STATUS_GREEN = QStringLiteral("green");
inline const QString STATUS_YELLOW = QStringLiteral("yellow");
inline const QString STATUS_RED = QStringLiteral("red");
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
};
// The accounts of list_accounts, in the same order.
std::vector<AccountLine> list_account_lines(const QString& search = {}, const QString& group = {});

// What a chooser of accounts shows, for every account in list_accounts order: the publish center
// reads the whole roster on every refresh, and the fields it does not show were most of that cost.
struct AccountChoice {
    qint64 id = 0;
    QString platform;
    QString account_name;
    QString nickname;
    bool red = false;
};
std::vector<AccountChoice> list_account_choices();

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
Row delete_account(qint64 account_id);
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
