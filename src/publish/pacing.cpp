#include "publish/pacing.h"

#include "core/settings.h"
#include "db/database.h"

#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <limits>
#include <map>
#include <queue>
#include <vector>

Q_LOGGING_CATEGORY(lcPacing, "tarn.publish.pacing")

namespace tarn::pacing {

namespace {

constexpr qint64 NEVER = std::numeric_limits<qint64>::min();

// Local calendar days as epoch ranges. Converting every history entry to a local date costs
// microseconds each, so days are looked up by comparing with cached boundaries.
class Days {
public:
    explicit Days(qint64 now) { day_of(now); }

    // Epoch seconds at which the local day holding `t` begins.
    qint64 start_of(qint64 t) { return day_of(t).first; }
    qint64 next_start(qint64 t) { return day_of(t).second; }

private:
    const std::pair<qint64, qint64>& day_of(qint64 t) {
        if (_last && t >= _last->first && t < _last->second)
            return *_last;
        auto it = _days.upper_bound(t);
        if (it != _days.begin()) {
            --it;
            if (t < it->second.second)
                return *(_last = &it->second);
        }
        const QDate date = QDateTime::fromSecsSinceEpoch(t).date();
        const qint64 a = date.startOfDay().toSecsSinceEpoch();
        const qint64 b = date.addDays(1).startOfDay().toSecsSinceEpoch();
        return *(_last = &(_days[a] = {a, b}));
    }

    std::map<qint64, std::pair<qint64, qint64>> _days;
    const std::pair<qint64, qint64>* _last = nullptr;
};

struct AccountState {
    qint64 last = NEVER;
    qint64 day = NEVER; // start of the latest day with a start
    int day_count = 0;
};

class Ledger {
public:
    Ledger(const Rules& rules, Days& days) : _rules(rules), _days(days) {}

    void add(qint64 account_id, const QString& platform, qint64 at) {
        AccountState& a = _accounts[account_id];
        a.last = std::max(a.last, at);
        if (_rules.daily_cap > 0 || !_rules.platform_caps.isEmpty()) {
            const qint64 day = at >= _today_from ? _days.start_of(at) : NEVER;
            if (day != NEVER) {
                if (day > a.day) {
                    a.day = day;
                    a.day_count = 1;
                } else if (day == a.day) {
                    ++a.day_count;
                }
            }
        }
        qint64& p = platform_last(platform);
        if (at > p)
            p = at;
    }

    // Starts before this moment never count against a cap (they lie before "now"'s day).
    void set_today(qint64 day_start) { _today_from = day_start; }

    std::pair<Hold, qint64> earliest(qint64 account_id, const QString& platform, qint64 now) {
        qint64 t = now;
        Hold hold = Hold::None;
        const auto ait = _accounts.constFind(account_id);
        const AccountState* a = ait == _accounts.cend() ? nullptr : &ait.value();
        if (_rules.account_interval_sec > 0 && a && a->last != NEVER &&
            a->last + _rules.account_interval_sec > t) {
            t = a->last + _rules.account_interval_sec;
            hold = Hold::AccountInterval;
        }
        if (_rules.platform_interval_sec > 0) {
            const qint64 last = platform_last(platform);
            if (last != NEVER && last + _rules.platform_interval_sec > t) {
                t = last + _rules.platform_interval_sec;
                hold = Hold::PlatformInterval;
            }
        }
        const int cap = _rules.cap_for(platform);
        if (cap > 0 && a && a->day != NEVER && a->day_count >= cap && _days.start_of(t) == a->day) {
            t = _days.next_start(t);
            hold = Hold::DailyCap;
        }
        if (_rules.window) {
            const auto [open, close] = *_rules.window;
            const qint64 day = _days.start_of(t);
            const int minute = int((t - day) / 60);
            const bool inside =
                open < close ? (minute >= open && minute < close) : (minute >= open || minute < close);
            if (!inside) {
                const qint64 at =
                    minute < open ? day + qint64(open) * 60 : _days.next_start(t) + qint64(open) * 60;
                t = std::max(t, at);
                if (hold == Hold::None)
                    hold = Hold::Window;
            }
        }
        return {hold, t};
    }

private:
    // A handful of platforms: a linear look-up beats hashing the key on every history entry.
    qint64& platform_last(const QString& platform) {
        for (auto& [key, last] : _platforms)
            if (key == platform)
                return last;
        _platforms.push_back({platform, NEVER});
        return _platforms.back().second;
    }

    const Rules& _rules;
    Days& _days;
    qint64 _today_from = NEVER;
    QHash<qint64, AccountState> _accounts;
    std::vector<std::pair<QString, qint64>> _platforms;
};

// "yyyy-MM-dd HH:mm:ss" as the ledger writes it. QDateTime::fromString costs tens of
// microseconds in its general parser; this reads the usual shape directly and leaves anything
// else to it, so both give the same answer.
QDateTime ledger_time(QStringView text) {
    const auto digits = [text](int from, int count) {
        int v = 0;
        for (int i = from; i < from + count; ++i) {
            const char16_t c = text[i].unicode();
            if (c < u'0' || c > u'9')
                return -1;
            v = v * 10 + (c - u'0');
        }
        return v;
    };
    if (text.size() == 19 && text[4] == u'-' && text[7] == u'-' && text[10] == u' ' && text[13] == u':' &&
        text[16] == u':') {
        const int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
        const int h = digits(11, 2), mi = digits(14, 2), sec = digits(17, 2);
        if (y >= 0 && mo >= 0 && d >= 0 && h >= 0 && mi >= 0 && sec >= 0) {
            const QDate date(y, mo, d);
            const QTime time(h, mi, sec);
            if (date.isValid() && time.isValid())
                return QDateTime(date, time);
        }
    }
    return QDateTime::fromString(text.toString(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QDateTime at_time(qint64 secs) {
    return QDateTime::fromSecsSinceEpoch(secs);
}

} // namespace

bool Rules::empty() const {
    if (daily_cap > 0 || account_interval_sec > 0 || platform_interval_sec > 0 || window)
        return false;
    return std::none_of(platform_caps.cbegin(), platform_caps.cend(), [](int c) { return c > 0; });
}

int Rules::cap_for(const QString& platform) const {
    const auto it = platform_caps.constFind(platform);
    return it == platform_caps.cend() ? daily_cap : it.value();
}

Rules Rules::from_settings(const Settings& s) {
    using K = Settings::Key;
    Rules r;
    r.daily_cap = s.integer(K::PacingDailyCap);
    const QVariantMap caps = s.value(K::PacingPlatformCaps).toMap();
    for (auto it = caps.begin(); it != caps.end(); ++it)
        r.platform_caps.insert(it.key(), it.value().toInt());
    r.account_interval_sec = qint64(s.integer(K::PacingAccountIntervalMin)) * 60;
    r.platform_interval_sec = qint64(s.integer(K::PacingPlatformIntervalMin)) * 60;
    r.window = settings_text::parse_window(s.text(K::PacingWindow));
    return r;
}

Decision decide(const QList<Waiting>& waiting, const QList<Start>& history, const Rules& rules,
                const QDateTime& now) {
    Decision d;
    if (waiting.isEmpty())
        return d;
    if (rules.empty()) {
        d.index = 0;
        return d;
    }
    const qint64 n = now.toSecsSinceEpoch();
    Days days(n);
    Ledger ledger(rules, days);
    ledger.set_today(days.start_of(n));
    for (const Start& s : history)
        ledger.add(s.account_id, s.platform, s.at);

    QHash<qint64, int> by_account; // account id -> index into d.verdicts
    qint64 wake = std::numeric_limits<qint64>::max();
    d.verdict_of.reserve(waiting.size());
    for (int i = 0; i < waiting.size(); ++i) {
        const Waiting& w = waiting[i];
        auto it = by_account.constFind(w.account_id);
        if (it == by_account.cend()) {
            const auto [hold, t] = ledger.earliest(w.account_id, w.platform, n);
            if (t <= n && d.index < 0)
                d.index = i;
            if (t > n)
                wake = std::min(wake, t);
            it = by_account.insert(w.account_id, int(d.verdicts.size()));
            d.verdicts.append({t <= n ? Hold::None : hold, t});
        }
        d.verdict_of.append(it.value());
    }
    // Every item gets its verdict even when one may start, so the others keep saying why they wait.
    if (d.index < 0)
        d.wake = at_time(wake);
    return d;
}

std::vector<PlannedSec> plan_secs(const QList<Waiting>& waiting, const QList<Start>& history,
                                  const Rules& rules, qint64 now, qint64 from, qint64 step_sec, int limit) {
    std::vector<PlannedSec> out;
    qint64 cursor = std::max(now, from);
    step_sec = std::max<qint64>(step_sec, 1);
    const int count = std::min<int>(limit, int(waiting.size()));
    out.reserve(size_t(std::max(count, 0)));
    if (rules.empty()) {
        for (int i = 0; i < count; ++i)
            out.push_back({waiting[i].item_id, cursor + qint64(i) * step_sec, Hold::None});
        return out;
    }
    Days days(now);
    Ledger ledger(rules, days);
    ledger.set_today(days.start_of(now));
    for (const Start& s : history)
        ledger.add(s.account_id, s.platform, s.at);

    // Items of one account share every constraint, so only each account's first waiting item
    // competes: a ready one with the lowest queue position wins, else the one that may start
    // first. Asking every account at every step costs accounts × items (seconds for thousands
    // of accounts), so each head keeps the earliest start last computed for it: a start only
    // moves later as the cursor advances and starts are added, so that value is a lower bound,
    // and a head is asked again only when its bound could make it the winner.
    std::vector<int> next_of(size_t(waiting.size()), -1); // position of the account's next item
    {
        QHash<qint64, int> last_of;
        for (int i = 0; i < waiting.size(); ++i) {
            const auto it = last_of.find(waiting[i].account_id);
            if (it != last_of.end()) {
                next_of[size_t(it.value())] = i;
                it.value() = i;
            } else {
                last_of.insert(waiting[i].account_id, i);
            }
        }
    }
    // Heads whose bound is not after the cursor, by queue position.
    std::priority_queue<int, std::vector<int>, std::greater<>> maybe_ready;
    // Heads known to wait past the cursor, by (bound, queue position).
    using Bound = std::pair<qint64, int>;
    std::priority_queue<Bound, std::vector<Bound>, std::greater<>> later;
    {
        QSet<qint64> seen;
        for (int i = 0; i < waiting.size(); ++i)
            if (!seen.contains(waiting[i].account_id)) {
                seen.insert(waiting[i].account_id);
                maybe_ready.push(i);
            }
    }
    while (int(out.size()) < count) {
        while (!later.empty() && later.top().first <= cursor) {
            maybe_ready.push(later.top().second);
            later.pop();
        }
        int pick = -1;
        Hold why = Hold::None;
        while (!maybe_ready.empty()) {
            const int i = maybe_ready.top();
            maybe_ready.pop();
            const auto [hold, t] = ledger.earliest(waiting[i].account_id, waiting[i].platform, cursor);
            if (t <= cursor) {
                pick = i;
                break;
            }
            later.push({t, i});
        }
        while (pick < 0 && !later.empty()) {
            const auto [bound, i] = later.top();
            later.pop();
            const auto [hold, t] = ledger.earliest(waiting[i].account_id, waiting[i].platform, cursor);
            if (t == bound) {
                pick = i;
                why = hold;
                cursor = t;
            } else {
                later.push({t, i});
            }
        }
        if (pick < 0)
            break;
        const Waiting& w = waiting[pick];
        out.push_back({w.item_id, cursor, why});
        ledger.add(w.account_id, w.platform, cursor);
        if (next_of[size_t(pick)] >= 0)
            maybe_ready.push(next_of[size_t(pick)]);
        cursor += step_sec;
    }
    return out;
}

QList<Planned> plan(const QList<Waiting>& waiting, const QList<Start>& history, const Rules& rules,
                    const QDateTime& now, const QDateTime& from, qint64 step_sec, int limit) {
    QList<Planned> out;
    const auto planned =
        plan_secs(waiting, history, rules, now.toSecsSinceEpoch(), from.toSecsSinceEpoch(), step_sec, limit);
    out.reserve(qsizetype(planned.size()));
    for (const PlannedSec& p : planned)
        out.append({p.item_id, at_time(p.start), p.hold});
    return out;
}

QString when_text(const QDateTime& at, const QDateTime& now) {
    const qint64 days = now.date().daysTo(at.date());
    const QString hm = at.toString(QStringLiteral("HH:mm"));
    if (days == 0)
        return QStringLiteral("今天 %1").arg(hm);
    if (days == 1)
        return QStringLiteral("明天 %1").arg(hm);
    return at.toString(QStringLiteral("MM-dd HH:mm"));
}

QString hold_text(Hold hold, const QDateTime& at, const QDateTime& now) {
    QString why;
    switch (hold) {
    case Hold::None:
        return {};
    case Hold::DailyCap:
        why = QStringLiteral("该账号今日已达上限");
        break;
    case Hold::AccountInterval:
        why = QStringLiteral("该账号发布间隔未到");
        break;
    case Hold::PlatformInterval:
        why = QStringLiteral("该平台发布间隔未到");
        break;
    case Hold::Window:
        why = QStringLiteral("不在发布时段内");
        break;
    }
    return QStringLiteral("等待节奏：%1，预计 %2").arg(why, when_text(at, now));
}

QString plan_summary(const QList<Planned>& planned, const QDateTime& now, qint64 run_sec) {
    if (planned.isEmpty())
        return {};
    int today = 0;
    QDateTime last_today_end;
    for (const Planned& p : planned) {
        if (p.start.date() != now.date())
            break;
        ++today;
        last_today_end = p.start.addSecs(run_sec);
    }
    const int rest = int(planned.size()) - today;
    if (rest == 0)
        return QStringLiteral("预计%1 完成 %2 个").arg(when_text(last_today_end, now)).arg(today);
    const QString next = when_text(planned[today].start, now);
    if (today == 0)
        return QStringLiteral("预计%1 起，共 %2 个").arg(next).arg(rest);
    return QStringLiteral("预计%1 完成 %2 个，其余 %3 个%4 起")
        .arg(when_text(last_today_end, now))
        .arg(today)
        .arg(rest)
        .arg(next);
}

QDateTime history_horizon(const Rules& rules, const QDateTime& now) {
    // Caps count from the start of today; intervals look back their own length.
    const qint64 back = std::max(rules.account_interval_sec, rules.platform_interval_sec);
    return std::min(now.date().startOfDay(), now.addSecs(-back));
}

namespace {

const QString STARTS_SQL =
    QStringLiteral("SELECT i.account_id, a.platform, i.started_at FROM publish_task_items i "
                   "JOIN accounts a ON a.id = i.account_id ");

void read_starts(const QString& where, const QVariantList& params, QList<Start>& out) {
    Database::instance().for_each_row(STARTS_SQL + where, params, [&out](const RowView& row) {
        const QDateTime at = ledger_time(row.text(2));
        if (at.isValid())
            out.append({row.integer(0), row.text(1), at.toSecsSinceEpoch()});
    });
}

} // namespace

QList<Start> load_recent_starts(const QDateTime& since) {
    QList<Start> out;
    read_starts(QStringLiteral("WHERE i.started_at >= ?"),
                {since.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))}, out);
    return out;
}

std::optional<Start> load_start(qint64 item_id) {
    QList<Start> out;
    read_starts(QStringLiteral("WHERE i.id = ?"), {item_id}, out);
    if (out.isEmpty())
        return std::nullopt;
    return out.first();
}

QList<Waiting> load_waiting() {
    QList<Waiting> out;
    Database::instance().for_each_row(
        QStringLiteral("SELECT i.id, i.account_id, a.platform FROM publish_task_items i "
                       "JOIN publish_tasks t ON t.id = i.task_id JOIN accounts a ON a.id = i.account_id "
                       "WHERE i.status = 'queued' AND t.status = 'running' ORDER BY t.id, i.id"),
        {}, [&out](const RowView& row) {
            out.append({row.integer(0), row.integer(1), row.text(2)});
        });
    return out;
}

qint64 typical_run_sec() {
    QList<qint64> runs;
    Database::instance().for_each_row(
        QStringLiteral(
            // One walk down the status index per final state: "status IN (…) ORDER BY id" would
            // sort every finished item of the ledger to keep twenty.
            "SELECT started_at, finished_at, id FROM ("
            " SELECT * FROM (SELECT id, started_at, finished_at FROM publish_task_items WHERE status = "
            "'success'"
            "  AND started_at <> '' AND finished_at <> '' ORDER BY id DESC LIMIT 20)"
            " UNION ALL SELECT * FROM (SELECT id, started_at, finished_at FROM publish_task_items"
            "  WHERE status = 'failed' AND started_at <> '' AND finished_at <> '' ORDER BY id DESC LIMIT 20)"
            " UNION ALL SELECT * FROM (SELECT id, started_at, finished_at FROM publish_task_items"
            "  WHERE status = 'unknown' AND started_at <> '' AND finished_at <> '' ORDER BY id DESC LIMIT 20)"
            ") ORDER BY id DESC LIMIT 20"),
        {}, [&runs](const RowView& row) {
            const auto a = ledger_time(row.text(0));
            const auto b = ledger_time(row.text(1));
            if (a.isValid() && b.isValid() && a <= b)
                runs.append(a.secsTo(b));
        });
    if (runs.isEmpty())
        return 120;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

qint64 typical_step_sec(const Settings& settings, qint64 run_sec) {
    using K = Settings::Key;
    const double gap = (settings.real(K::PublishGapMinSec) + settings.real(K::PublishGapMaxSec)) / 2;
    return run_sec + qint64(gap);
}

TaskPlan plan_new_task(const Settings& settings, const QList<qint64>& accounts, const QDateTime& now,
                       const QDateTime& from) {
    TaskPlan out;
    const Rules rules = Rules::from_settings(settings);
    if (rules.empty() || accounts.isEmpty())
        return out;
    QHash<qint64, QString> platform_of;
    for (const Row& row : Database::instance().query(QStringLiteral("SELECT id, platform FROM accounts")))
        platform_of.insert(row.value(QStringLiteral("id")).toLongLong(),
                           row.value(QStringLiteral("platform")).toString());

    const qint64 run = typical_run_sec();
    const qint64 step = typical_step_sec(settings, run);
    QList<Start> history = load_recent_starts(history_horizon(rules, now));
    // What already waits goes first; its planned starts count as history for the new items.
    const QList<Waiting> queued = load_waiting();
    QHash<qint64, int> index_of;
    for (int i = 0; i < queued.size(); ++i)
        index_of.insert(queued[i].item_id, i);
    qint64 after = now.toSecsSinceEpoch();
    for (const Planned& p : plan(queued, history, rules, now, now, step)) {
        const Waiting& w = queued[index_of.value(p.item_id)];
        history.append({w.account_id, w.platform, p.start.toSecsSinceEpoch()});
        after = std::max(after, p.start.toSecsSinceEpoch() + step);
    }
    QList<Waiting> fresh;
    for (int i = 0; i < accounts.size(); ++i)
        fresh.append({-(i + 1), accounts[i], platform_of.value(accounts[i])});
    const QDateTime start = std::max(from, QDateTime::fromSecsSinceEpoch(after));
    out.items = plan(fresh, history, rules, now, start, step);
    out.summary = plan_summary(out.items, now, run);
    return out;
}

} // namespace tarn::pacing
