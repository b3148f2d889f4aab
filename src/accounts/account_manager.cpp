#include "accounts/account_manager.h"

#include "core/clock.h"
#include "core/natural_order.h"
#include "core/platform_catalog.h"
#include "db/database.h"
#include "engine/publish_adapter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <sqlite3.h>

#include <array>
#include <functional>
#include <utility>

Q_LOGGING_CATEGORY(lcAccounts, "tarn.accounts.account_manager")

namespace tarn::account_manager {

AccountEvents& AccountEvents::instance() {
    static AccountEvents* events = new AccountEvents;
    return *events;
}

namespace {

void changed(const QList<qint64>& ids) {
    emit AccountEvents::instance().accounts_changed(ids);
}

Database& db() {
    return Database::instance();
}

// Keeps just the first row, so a query that can match several has to order them itself, as
// find_by_name does.
std::optional<Row> first_row(const Rows& rows) {
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

// Shared by the lookup and the unique-index path of add_account, so the user reads the same text
// whichever of them finds the duplicate.
QString duplicate_text(const QString& platform, const QString& account_name) {
    return QStringLiteral("账号已存在：%1 / %2").arg(publish_adapter::platform_label(platform), account_name);
}

QString missing_text(qint64 account_id) {
    return QStringLiteral("账号不存在：id=%1").arg(account_id);
}

// "%Y-%m-%d %H:%M:%S", the fields after the year may have one or two digits.
std::optional<QDateTime> parse_stamp(const QString& text) {
    // `\z` matches only at the very end, where `$` would also let a trailing line break through.
    // "2025-3-9 8:05:00" is accepted.
    static const QRegularExpression re(
        QStringLiteral("\\A(\\d{4})-(\\d{1,2})-(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})\\z"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // The pattern checks the shape alone: 2025-02-30 matches it and is turned down here.
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // UTC is only a label for the wall-clock fields. It keeps daylight saving out of the
    // arithmetic, so a day is 86,400 s throughout.
    return QDateTime(date, time, Qt::UTC);
}

// Day count of the wall-clock difference, rounded towards minus infinity.
qint64 whole_days(const QDateTime& from_wall, const QDateTime& to_local) {
    // Takes the local date and time fields and labels them UTC as parse_stamp does, so both ends
    // are measured on the same scale.
    const QDateTime to_wall(to_local.date(), to_local.time(), Qt::UTC);
    const qint64 secs = from_wall.secsTo(to_wall);
    constexpr qint64 day = 86400;
    // Plain division would round towards zero and call a check one second in the future 0 days
    // old. Here -1 s gives -((1 + 86399) / 86400) = -1, and exactly -86,400 s gives -1 too.
    return secs >= 0 ? secs / day : -((-secs + day - 1) / day);
}

// For text that becomes part of a file name. Both kinds of slash are refused on every platform, as
// are empty text and the two dot names.
bool is_path_safe_part(const QString& part) {
    return !part.isEmpty() && part != QLatin1String(".") && part != QLatin1String("..") &&
           !part.contains(QLatin1Char('/')) && !part.contains(QLatin1Char('\\'));
}

} // namespace

std::optional<Row> get_account(qint64 account_id) {
    return first_row(db().query(QStringLiteral("SELECT * FROM accounts WHERE id = ?"), {account_id}));
}

// Letter case is ignored: on Windows two names that differ only in case share one credential file.
std::optional<Row> find_by_name(const QString& platform, const QString& account_name) {
    // The comparison in ORDER BY is 1 for the exact spelling, which therefore comes first, then
    // the lowest id. With "Shop" as id 3 and "shop" as id 7, asking for "shop" gives 7 and asking
    // for "SHOP" gives 3.
    return first_row(
        db().query(QStringLiteral("SELECT * FROM accounts WHERE platform = ? AND "
                                  "account_name = ? COLLATE NOCASE ORDER BY account_name = ? DESC, id"),
                   {platform, account_name, account_name}));
}

namespace {

// The queries of list_accounts over the given columns (red accounts, then the others; each
// newest first), their parameters into `params`. Two walks of the table in id order instead of
// one sort of the whole roster by a computed key, which cost more than reading it.
QStringList list_sql(const QString& columns, const ListFilter& filter, QVariantList& params) {
    QString where =
        filter.retired ? QStringLiteral(" AND retired_at <> ''") : QStringLiteral(" AND retired_at = ''");
    if (!filter.search.isEmpty()) {
        where += QStringLiteral(
            " AND (account_name LIKE ? OR nickname LIKE ? OR group_name LIKE ? OR remark LIKE ?)");
        const QString pattern = QLatin1Char('%') + filter.search + QLatin1Char('%');
        params << pattern << pattern << pattern << pattern;
    }
    if (!filter.group.isEmpty()) {
        where += QStringLiteral(" AND group_name = ?");
        params << filter.group;
    }
    if (!filter.platform.isEmpty()) {
        where += QStringLiteral(" AND platform = ?");
        params << filter.platform;
    }
    const QString select = QStringLiteral("SELECT %1 FROM accounts WHERE status %2 'red'%3 ORDER BY id DESC");
    QStringList sql;
    // Only red accounts show red; yellow is a green account's age, decided per row.
    if (filter.light.isEmpty() || filter.light == STATUS_RED)
        sql << select.arg(columns, QStringLiteral("="), where);
    if (filter.light != STATUS_RED)
        sql << select.arg(columns, QStringLiteral("IS NOT"), where);
    return sql;
}

// Runs the queries of list_sql in order; both take the same parameters.
void for_each_listed(const QString& columns, const ListFilter& filter,
                     const std::function<void(const RowView&)>& fn) {
    QVariantList params;
    for (const QString& sql : list_sql(columns, filter, params))
        db().for_each_row(sql, params, fn);
}

const QString& line_columns() {
    static const QString columns = QStringLiteral(
        "id, platform, account_name, nickname, group_name, remark, status, last_check_time, retired_at");
    return columns;
}

// Platform and status keys are a handful of texts repeated over the whole roster: one shared copy
// each instead of one allocation per account.
class SharedTexts {
public:
    // Compares raw bytes, so a text seen before is neither decoded nor allocated again; the
    // QString returned shares its data. The search is linear, which suits a few distinct values
    // but not a column such as the account name.
    QString get(QByteArrayView utf8) {
        for (const auto& [bytes, text] : _texts)
            if (bytes == utf8)
                return text;
        // The view does not own its bytes, so a copy is kept for later comparisons.
        _texts.emplaceBack(utf8.toByteArray(), QString::fromUtf8(utf8));
        return _texts.constLast().second;
    }

private:
    QList<std::pair<QByteArray, QString>> _texts;
};

} // namespace

Rows list_accounts(const QString& search, const QString& group) {
    QVariantList params;
    Rows rows;
    ListFilter filter;
    filter.search = search;
    filter.group = group;
    for (const QString& sql : list_sql(QStringLiteral("*"), filter, params))
        rows += db().query(sql, params);
    return rows;
}

std::vector<AccountLine> list_account_lines(const QString& search, const QString& group) {
    ListFilter filter;
    filter.search = search;
    filter.group = group;
    return list_account_lines(filter);
}

std::vector<AccountLine> list_account_lines(const ListFilter& filter) {
    std::vector<AccountLine> lines;
    SharedTexts platforms, statuses;
    // Groups are few and repeat over the roster: one copy each, while they stay few.
    QHash<QByteArray, QString> groups;
    auto group_of = [&groups](QByteArrayView utf8) {
        const QByteArray key = QByteArray::fromRawData(utf8.data(), utf8.size());
        if (const auto it = groups.constFind(key); it != groups.cend())
            return *it;
        QString text = QString::fromUtf8(utf8);
        if (groups.size() < 4096)
            groups.insert(QByteArray(utf8.data(), utf8.size()), text);
        return text;
    };
    const bool by_light = filter.light == STATUS_GREEN || filter.light == STATUS_YELLOW;
    const QDateTime now = clock::now();
    for_each_listed(line_columns(), filter, [&](const RowView& r) {
        AccountLine line{r.integer(0), platforms.get(r.utf8(1)), r.text(2), r.text(3), group_of(r.utf8(4)),
                         r.text(5),    statuses.get(r.utf8(6)),  r.text(7), r.text(8)};
        if (by_light && display_status(line, now) != filter.light)
            return;
        lines.push_back(std::move(line));
    });
    return lines;
}

std::vector<AccountLine> account_lines_by_id(const QList<qint64>& account_ids) {
    std::vector<AccountLine> lines;
    if (account_ids.isEmpty())
        return lines;
    // In slices: SQLite caps the number of parameters of one statement.
    constexpr qsizetype SLICE = 500;
    for (qsizetype at = 0; at < account_ids.size(); at += SLICE) {
        QVariantList params;
        QStringList marks;
        for (qsizetype i = at; i < qMin(account_ids.size(), at + SLICE); ++i) {
            params << account_ids[i];
            marks << QStringLiteral("?");
        }
        db().for_each_row(QStringLiteral("SELECT %1 FROM accounts WHERE id IN (%2)")
                              .arg(line_columns(), marks.join(QLatin1Char(','))),
                          params, [&](const RowView& r) {
                              lines.push_back({r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4),
                                               r.text(5), r.text(6), r.text(7), r.text(8)});
                          });
    }
    return lines;
}

bool matches(const AccountLine& line, const QString& light, const ListFilter& filter) {
    return Matcher(filter)(line, light);
}

namespace {

QChar ascii_lower(QChar c) {
    return c >= QLatin1Char('A') && c <= QLatin1Char('Z') ? QChar(c.unicode() + 32) : c;
}

} // namespace

Matcher::Matcher(const ListFilter& filter) : _filter(filter) {
    if (filter.search.isEmpty())
        return;
    _plain = !filter.search.contains(QLatin1Char('%')) && !filter.search.contains(QLatin1Char('_'));
    if (_plain) {
        _needle.reserve(filter.search.size());
        for (const QChar c : filter.search)
            _needle.append(ascii_lower(c));
    } else {
        _pattern = QLatin1Char('%') + filter.search + QLatin1Char('%');
    }
}

bool Matcher::operator()(const AccountLine& line, const QString& light) const {
    const ListFilter& filter = _filter;
    if (line.retired() != filter.retired)
        return false;
    if (!filter.platform.isEmpty() && line.platform != filter.platform)
        return false;
    if (!filter.group.isEmpty() && line.group_name != filter.group)
        return false;
    if (!filter.light.isEmpty() && light != filter.light)
        return false;
    if (filter.search.isEmpty())
        return true;
    return _has(line.account_name) || _has(line.nickname) || _has(line.group_name) || _has(line.remark);
}

// As SQLite's LIKE '%search%': '%' stands for any run, '_' for any one character, letter case
// ignored for ASCII only.
bool Matcher::_has(const QString& text) const {
    if (_plain) {
        // Most searches hold no wildcard: a substring test, without allocating, is what a
        // keystroke over the whole roster can afford.
        const qsizetype n = text.size(), m = _needle.size();
        const QChar* t = text.constData();
        const QChar* p = _needle.constData();
        const QChar first = p[0];
        for (qsizetype i = 0; i + m <= n; ++i) {
            if (ascii_lower(t[i]) != first)
                continue;
            qsizetype j = 1;
            while (j < m && ascii_lower(t[i + j]) == p[j])
                ++j;
            if (j == m)
                return true;
        }
        return false;
    }
    const QString& pattern = _pattern;
    auto same = [](QChar x, QChar y) { return ascii_lower(x) == ascii_lower(y); };
    // reach[j]: the first j pattern characters can match the text read so far.
    std::vector<char> reach(size_t(pattern.size()) + 1, 0), next(reach.size());
    reach[0] = 1;
    for (qsizetype j = 0; j < pattern.size() && pattern[j] == QLatin1Char('%'); ++j)
        reach[size_t(j) + 1] = 1;
    for (const QChar c : text) {
        std::fill(next.begin(), next.end(), 0);
        for (qsizetype j = 0; j < pattern.size(); ++j) {
            if (!reach[size_t(j)])
                continue;
            const QChar p = pattern[j];
            if (p == QLatin1Char('%'))
                next[size_t(j)] = 1;
            else if (p == QLatin1Char('_') || same(p, c))
                next[size_t(j) + 1] = 1;
        }
        for (qsizetype j = 0; j < pattern.size(); ++j)
            if (next[size_t(j)] && pattern[j] == QLatin1Char('%'))
                next[size_t(j) + 1] = 1;
        reach.swap(next);
    }
    return reach.back() != 0;
}

AccountChoices list_account_choices() {
    AccountChoices choices;
    std::vector<QByteArray> platforms;
    // list_accounts' order (red accounts, then the others, each newest first) from one walk of the
    // table instead of one per part: the walk is most of the read.
    std::vector<AccountChoices::Line> others;
    db().for_each_row(
        QStringLiteral("SELECT id, platform, status = 'red', nickname, account_name, group_name, remark "
                       "FROM accounts WHERE retired_at = '' ORDER BY id DESC"),
        {}, [&](const RowView& r) {
            AccountChoices::Line line;
            line.id = r.integer(0);
            const QByteArrayView platform = r.utf8(1);
            size_t p = 0;
            while (p < platforms.size() && platforms[p] != platform)
                ++p;
            if (p == platforms.size()) {
                platforms.push_back(platform.toByteArray());
                choices.platforms << QString::fromUtf8(platform);
            }
            line.platform = quint16(p);
            line.red = r.integer(2) != 0;
            line.at = quint32(choices.texts.size());
            for (int f = 0; f < AccountChoices::FIELDS; ++f) {
                choices.texts.append(r.utf8(3 + f));
                line.ends[f] = quint32(choices.texts.size());
            }
            (line.red ? choices.lines : others).push_back(line);
        });
    choices.lines.insert(choices.lines.end(), others.begin(), others.end());
    return choices;
}

QStringList distinct_groups() {
    QStringList groups;
    for (const Row& r : db().query(QStringLiteral(
             "SELECT DISTINCT group_name FROM accounts WHERE group_name <> '' ORDER BY group_name")))
        groups << r.value(QStringLiteral("group_name")).toString();
    return sorted_groups(groups);
}

namespace {} // namespace

QStringList sorted_groups(const QStringList& groups) {
    QStringList sorted = groups;
    std::stable_sort(sorted.begin(), sorted.end(), natural_order::less);
    return sorted;
}

int count_retired() {
    return db().scalar(QStringLiteral("SELECT COUNT(*) FROM accounts WHERE retired_at <> ''")).toInt();
}

RosterCounts count_accounts(const std::optional<QDateTime>& at) {
    const QDateTime now = at ? *at : clock::now();
    const QDateTime wall(now.date(), now.time(), Qt::UTC);
    // The stale limit of each platform as a stamp: canonical stamps order as the times do.
    QString limit_case = QStringLiteral("CASE platform");
    QVariantList params;
    for (const auto& p : platform_catalog::PLATFORMS()) {
        limit_case += QStringLiteral(" WHEN ? THEN ?");
        params << p.key << wall.addDays(-stale_days(p.key)).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    limit_case += QStringLiteral(" ELSE ? END");
    params << wall.addDays(-stale_days(QString())).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // age: 0 fresh, 1 stale, 2 a stamp in another form (decided per row below, as the list does).
    const QString sql =
        QStringLiteral("SELECT platform, status, group_name, retired_at <> '' AS retired, "
                       "CASE WHEN status NOT IN ('green', '') OR last_check_time = '' THEN 0 "
                       "WHEN last_check_time NOT GLOB "
                       "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' THEN 2 "
                       "WHEN last_check_time <= (%1) THEN 1 ELSE 0 END AS age, COUNT(*) "
                       "FROM accounts GROUP BY 1, 2, 3, 4, 5")
            .arg(limit_case);
    RosterCounts counts;
    bool odd_stamps = false;
    auto add = [&](const QString& platform, const QString& light, int n) {
        for (LightCounts* c : {&counts.platforms[platform], &counts.all}) {
            c->total += n;
            if (light == STATUS_RED)
                c->red += n;
            else if (light == STATUS_YELLOW)
                c->yellow += n;
            else
                c->green += n;
        }
    };
    db().for_each_row(sql, params, [&](const RowView& r) {
        const int n = int(r.integer(5));
        if (r.integer(3) != 0) {
            counts.retired += n;
            return;
        }
        counts.groups[r.text(2)] += n;
        const qint64 age = r.integer(4);
        if (age == 2) {
            odd_stamps = true;
            return;
        }
        QString status = r.text(1);
        if (status.isEmpty())
            status = STATUS_GREEN;
        add(r.text(0), age == 1 ? STATUS_YELLOW : status, n);
    });
    if (odd_stamps)
        db().for_each_row(
            QStringLiteral("SELECT platform, status, last_check_time FROM accounts WHERE retired_at = '' AND "
                           "status IN ('green', '') AND last_check_time <> '' AND last_check_time NOT GLOB "
                           "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            {}, [&](const RowView& r) {
                AccountLine line;
                line.platform = r.text(0);
                line.status = r.text(1);
                line.last_check_time = r.text(2);
                add(line.platform, display_status(line, now), 1);
            });
    return counts;
}

qint64 add_account(const QString& platform, const QString& account_name, const QString& nickname,
                   const QString& group_name, const QString& remark) {
    if (const auto error = publish_adapter::validate_platform_account(platform, account_name))
        throw AccountError(*error);
    if (find_by_name(platform, account_name))
        throw AccountError(duplicate_text(platform, account_name));
    qint64 id = 0;
    try {
        id = db().execute(QStringLiteral(
                              "INSERT INTO accounts (platform, account_name, nickname, group_name, remark, "
                              "status, last_check_time, env_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                          {platform, account_name, nickname.isEmpty() ? account_name : nickname,
                           group_name.trimmed(), remark.trimmed(), STATUS_GREEN, clock::now_text(),
                           publish_adapter::cookie_path(platform, account_name)})
                 .lastrowid;
    } catch (const DbError& e) {
        // The unique index catches an add that raced past the lookup above.
        if (e.extended_code() == SQLITE_CONSTRAINT_UNIQUE)
            throw AccountError(duplicate_text(platform, account_name));
        throw;
    }
    qCInfo(lcAccounts).noquote()
        << QStringLiteral("账号已收进花名册：%1 / %2 (id=%3)").arg(platform, account_name).arg(id);
    changed({id});
    return id;
}

void update_account(qint64 account_id, const std::optional<QString>& nickname,
                    const std::optional<QString>& group_name, const std::optional<QString>& remark) {
    if (!get_account(account_id))
        throw AccountError(missing_text(account_id));
    const std::pair<const char*, const std::optional<QString>*> fields[] = {
        {"nickname", &nickname}, {"group_name", &group_name}, {"remark", &remark}};
    for (const auto& [column, value] : fields) {
        if (!value->has_value())
            continue;
        db().execute(QStringLiteral("UPDATE accounts SET %1 = ? WHERE id = ?").arg(QLatin1String(column)),
                     {(*value)->trimmed(), account_id});
    }
    changed({account_id});
}

void update_accounts(const QList<qint64>& account_ids, const std::optional<QString>& group_name,
                     const std::optional<QString>& remark) {
    if (account_ids.isEmpty() || (!group_name && !remark))
        return;
    QStringList sets;
    QVariantList values;
    if (group_name) {
        sets << QStringLiteral("group_name = ?");
        values << group_name->trimmed();
    }
    if (remark) {
        sets << QStringLiteral("remark = ?");
        values << remark->trimmed();
    }
    const QString sql =
        QStringLiteral("UPDATE accounts SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", ")));
    QList<QVariantList> rows;
    rows.reserve(account_ids.size());
    for (qint64 id : account_ids)
        rows << (QVariantList(values) << id);
    db().transaction([&] { db().executemany(sql, rows); });
    qCInfo(lcAccounts).noquote() << QStringLiteral("已批量修改 %1 个账号的%2")
                                        .arg(account_ids.size())
                                        .arg(group_name && remark ? QStringLiteral("分组与备注")
                                             : group_name         ? QStringLiteral("分组")
                                                                  : QStringLiteral("备注"));
    changed(account_ids);
}

void set_status(qint64 account_id, const QString& status, const std::optional<QString>& check_time) {
    if (status != STATUS_GREEN && status != STATUS_YELLOW && status != STATUS_RED)
        throw AccountError(QStringLiteral("非法状态：%1").arg(status));
    db().execute(QStringLiteral("UPDATE accounts SET status = ?, last_check_time = ? WHERE id = ?"),
                 {status, check_time.value_or(clock::now_text()), account_id});
    changed({account_id});
}

void note_login_proven(qint64 account_id, const QString& when) {
    set_status(account_id, STATUS_GREEN, when.isEmpty() ? std::nullopt : std::optional<QString>(when));
}

Row delete_account(qint64 account_id) {
    const auto row = get_account(account_id);
    if (!row)
        throw AccountError(missing_text(account_id));
    const QString referenced =
        QStringLiteral("账号仍被发布任务历史引用，暂不能删除；请保留账号并重新登录，或先处理相关任务");
    try {
        // Asked explicitly as well: a legacy database whose upgrade is blocked has no foreign keys.
        db().transaction([&] {
            if (db().scalar(QStringLiteral("SELECT 1 FROM publish_task_items WHERE account_id = ? LIMIT 1"),
                            {account_id})
                    .isValid())
                throw AccountError(referenced);
            db().execute(QStringLiteral("DELETE FROM accounts WHERE id = ?"), {account_id});
        });
    } catch (const DbError& e) {
        if (e.is_foreign_key())
            throw AccountError(referenced);
        throw;
    }
    changed({account_id});
    const QString platform = row->value(QStringLiteral("platform")).toString();
    const QString name = row->value(QStringLiteral("account_name")).toString();
    const QStringList removed = cleanup_env(platform, name);
    qCInfo(lcAccounts).noquote() << QStringLiteral("账号已删除并清理环境：%1 / %2，清理文件 %3 个")
                                        .arg(platform, name)
                                        .arg(removed.size());
    return *row;
}

bool has_history(qint64 account_id) {
    return db()
        .scalar(QStringLiteral("SELECT 1 FROM publish_task_items WHERE account_id = ? LIMIT 1"), {account_id})
        .isValid();
}

void retire_account(qint64 account_id) {
    if (!get_account(account_id))
        throw AccountError(missing_text(account_id));
    // Its waiting items would still be published by the queue, which the user took it out of.
    if (db().scalar(
                QStringLiteral("SELECT 1 FROM publish_task_items i JOIN publish_tasks t ON t.id = i.task_id "
                               "WHERE i.account_id = ? AND i.status IN ('queued', 'running') AND "
                               "t.status IN ('queued', 'running') LIMIT 1"),
                {account_id})
            .isValid())
        throw AccountError(QStringLiteral("该账号还有待发布或发布中的任务，请先取消这些任务再停用"));
    db().execute(QStringLiteral("UPDATE accounts SET retired_at = ? WHERE id = ? AND retired_at = ''"),
                 {clock::now_text(), account_id});
    qCInfo(lcAccounts).noquote() << QStringLiteral("账号已停用：id=%1").arg(account_id);
    changed({account_id});
}

void restore_account(qint64 account_id) {
    if (!get_account(account_id))
        throw AccountError(missing_text(account_id));
    db().execute(QStringLiteral("UPDATE accounts SET retired_at = '' WHERE id = ?"), {account_id});
    qCInfo(lcAccounts).noquote() << QStringLiteral("账号已启用：id=%1").arg(account_id);
    changed({account_id});
}

QStringList cleanup_env(const QString& platform, const QString& account_name) {
    QStringList removed;
    // A name that could climb out of the credential folder is never turned into a path to delete.
    if (!is_path_safe_part(platform) || !is_path_safe_part(account_name))
        return removed;

    const QString cookie = publish_adapter::cookie_path(platform, account_name);
    if (QFileInfo::exists(cookie) || QFileInfo(cookie).isSymLink()) {
        QFile file(cookie);
        if (file.remove())
            removed << cookie;
        else
            qCWarning(lcAccounts).noquote()
                << QStringLiteral("凭据文件删除失败：%1（%2）").arg(cookie, file.errorString());
    }

    removed << remove_login_qr_images(platform, account_name);
    return removed;
}

QStringList remove_login_qr_images(const QString& platform, const QString& account_name) {
    QStringList removed;
    if (!is_path_safe_part(platform) || !is_path_safe_part(account_name))
        return removed;
    const QDir folder = QFileInfo(publish_adapter::cookie_path(platform, account_name)).absoluteDir();
    if (!folder.exists())
        return removed;
    // Matched by hand: a name filter would read wildcard characters in the account name.
    const QString prefix = QStringLiteral("%1_%2_login_qrcode_").arg(platform, account_name);
    const QString suffix = QStringLiteral(".png");
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity cs = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity cs = Qt::CaseSensitive;
#endif
    const auto entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& info : entries) {
        const QString name = info.fileName();
        if (name.size() < prefix.size() + suffix.size() || !name.startsWith(prefix, cs) ||
            !name.endsWith(suffix, cs))
            continue;
        const QString path = info.filePath();
        QFile file(path);
        if (file.remove())
            removed << path;
        else
            qCWarning(lcAccounts).noquote()
                << QStringLiteral("临时二维码删除失败：%1（%2）").arg(path, file.errorString());
    }
    return removed;
}

namespace {

// Digits of `text` at [at, at + count) as a number, or -1.
int digits_at(const QString& text, int at, int count) {
    // The caller makes sure that the range lies within the text. Only 0 to 9 count, not the digits
    // of other scripts, and four of them at most are read, so the value cannot overflow.
    int value = 0;
    for (int i = at; i < at + count; ++i) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// A valid stamp in the canonical "yyyy-MM-dd HH:mm:ss" form: ordering such texts is ordering
// the times, which spares parsing one stamp per row of a large roster.
bool is_canonical_stamp(const QString& t) {
    // The length is tested first, which keeps the fixed positions read after it within the text.
    if (t.size() != 19 || t.at(4) != QLatin1Char('-') || t.at(7) != QLatin1Char('-') ||
        t.at(10) != QLatin1Char(' ') || t.at(13) != QLatin1Char(':') || t.at(16) != QLatin1Char(':'))
        return false;
    return QDate::isValid(digits_at(t, 0, 4), digits_at(t, 5, 2), digits_at(t, 8, 2)) &&
           QTime::isValid(digits_at(t, 11, 2), digits_at(t, 14, 2), digits_at(t, 17, 2));
}

// Held in a function so that it is constructed on first use; the reference lets
// set_stale_days_source assign to it.
std::function<int(const QString&)>& stale_days_source() {
    static std::function<int(const QString&)> source;
    return source;
}

QString light_of(const QString& status, const QString& last_check_time, const QDateTime& now, int days) {
    if (!status.isEmpty() && status != STATUS_GREEN)
        return status;
    // Stored stamps are trimmed already; trimming each again was felt over a large roster.
    const auto blank = [](QChar c) { return c.isSpace(); };
    const QString checked =
        last_check_time.isEmpty() || (!blank(last_check_time.front()) && !blank(last_check_time.back()))
            ? last_check_time
            : last_check_time.trimmed();
    if (checked.isEmpty())
        return STATUS_GREEN;
    if (is_canonical_stamp(checked)) {
        // Stale from exactly `days` whole days of wall-clock time on.
        thread_local QDateTime limit_for;
        thread_local int limit_days = -1;
        thread_local QString limit;
        if (now != limit_for || days != limit_days) {
            limit_for = now;
            limit_days = days;
            const QDateTime wall(now.date(), now.time(), Qt::UTC);
            limit = wall.addDays(-days).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        }
        return checked <= limit ? STATUS_YELLOW : STATUS_GREEN;
    }
    const auto then = parse_stamp(checked);
    if (!then)
        return STATUS_GREEN;
    return whole_days(*then, now) >= days ? STATUS_YELLOW : STATUS_GREEN;
}

} // namespace

int stale_days(const QString& platform) {
    const auto& source = stale_days_source();
    // STALE_DAYS applies to every platform until a source is set.
    return source ? source(platform) : STALE_DAYS;
}

void set_stale_days_source(std::function<int(const QString& platform)> source) {
    // Passing an empty function brings back STALE_DAYS.
    stale_days_source() = std::move(source);
}

QString display_status(const Row& row, const std::optional<QDateTime>& now) {
    // Callers with many rows should pass now: all are then judged at one moment, and light_of can
    // reuse its limit.
    return light_of(row.value(QStringLiteral("status")).toString(),
                    row.value(QStringLiteral("last_check_time")).toString(), now ? *now : clock::now(),
                    stale_days(row.value(QStringLiteral("platform")).toString()));
}

QString display_status(const AccountLine& line, const QDateTime& now) {
    // Goes through the same rule as the Row overload, so both kinds of listing show the same
    // colour.
    return light_of(line.status, line.last_check_time, now, stale_days(line.platform));
}

Rows stale_accounts(const std::optional<Rows>& rows) {
    // An empty list that is passed in stays empty; the whole roster is read only when no list is
    // given.
    const Rows all = rows ? *rows : list_accounts();
    const QDateTime now = clock::now();
    Rows stale;
    // Takes accounts stored as yellow as well as green ones that have aged, in the order of the
    // input.
    for (const Row& r : all)
        if (display_status(r, now) == STATUS_YELLOW)
            stale << r;
    return stale;
}

QString next_account_suggestion(const QString& platform) {
    const QString prefix = QStringLiteral("tarn_%1_").arg(platform);
    QSet<QString> taken;
    // An underscore in LIKE stands for any one character, so the query may return a few names too
    // many; the exact lookup below ignores them.
    for (const Row& r : db().query(QStringLiteral("SELECT account_name FROM accounts WHERE platform = ? AND "
                                                  "account_name LIKE ?"),
                                   {platform, prefix + QLatin1Char('%')}))
        taken.insert(r.value(QStringLiteral("account_name")).toString());
    // Gaps are filled first: with 01 and 03 taken the suggestion is 02.
    for (int n = 1; n <= 99; ++n) {
        const QString name = prefix + QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
        if (!taken.contains(name))
            return name;
    }
    // With all 99 numbers in use the time of day serves as the ending. It is not compared with the
    // names taken; add_account still checks for a duplicate.
    return prefix + clock::now().toString(QStringLiteral("HHmmss"));
}

} // namespace tarn::account_manager
