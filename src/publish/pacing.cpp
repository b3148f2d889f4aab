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
    Days() = default;
    Days(const Days&) = delete;
    Days& operator=(const Days&) = delete;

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

// What the history says of each account and platform, by number (see Planner::State).
class Ledger {
public:
    Ledger(const Rules& rules, Days& days)
        : _rules(&rules), _days(&days), _count_days(rules.daily_cap > 0 || !rules.platform_caps.isEmpty()) {}

    // Starts before this moment never count against a cap (they lie before "now"'s day).
    void set_today(qint64 day_start) { _today_from = day_start; }
    void set_accounts(int count) { _accounts.resize(size_t(count)); }

    // A handful of platforms: a linear look-up beats hashing the key on every history entry.
    int platform(const QString& name) {
        for (size_t i = 0; i < _platforms.size(); ++i)
            if (_platforms[i].name == name)
                return int(i);
        _platforms.push_back({name, NEVER, _rules->cap_for(name)});
        return int(_platforms.size()) - 1;
    }

    // `account` -1: one that does not wait, whose start only holds its platform.
    void add(int account, int platform, qint64 at) {
        if (account >= 0) {
            AccountState& a = _accounts[size_t(account)];
            a.last = std::max(a.last, at);
            if (_count_days) {
                const qint64 day = at >= _today_from ? _days->start_of(at) : NEVER;
                if (day != NEVER) {
                    if (day > a.day) {
                        a.day = day;
                        a.day_count = 1;
                    } else if (day == a.day) {
                        ++a.day_count;
                    }
                }
            }
        }
        qint64& p = _platforms[size_t(platform)].last;
        if (at > p)
            p = at;
    }

    std::pair<Hold, qint64> earliest(int account, int platform, qint64 now) {
        qint64 t = now;
        Hold hold = Hold::None;
        const AccountState& a = _accounts[size_t(account)];
        const Platform& p = _platforms[size_t(platform)];
        if (_rules->account_interval_sec > 0 && a.last != NEVER &&
            a.last + _rules->account_interval_sec > t) {
            t = a.last + _rules->account_interval_sec;
            hold = Hold::AccountInterval;
        }
        if (_rules->platform_interval_sec > 0 && p.last != NEVER &&
            p.last + _rules->platform_interval_sec > t) {
            t = p.last + _rules->platform_interval_sec;
            hold = Hold::PlatformInterval;
        }
        if (p.cap > 0 && a.day != NEVER && a.day_count >= p.cap && _days->start_of(t) == a.day) {
            t = _days->next_start(t);
            hold = Hold::DailyCap;
        }
        if (_rules->window) {
            const auto [open, close] = *_rules->window;
            const qint64 day = _days->start_of(t);
            const int minute = int((t - day) / 60);
            const bool inside =
                open < close ? (minute >= open && minute < close) : (minute >= open || minute < close);
            if (!inside) {
                const qint64 at =
                    minute < open ? day + qint64(open) * 60 : _days->next_start(t) + qint64(open) * 60;
                t = std::max(t, at);
                if (hold == Hold::None)
                    hold = Hold::Window;
            }
        }
        return {hold, t};
    }

private:
    struct Platform {
        QString name;
        qint64 last = NEVER;
        int cap = 0;
    };

    const Rules* _rules;
    Days* _days;
    bool _count_days;
    qint64 _today_from = NEVER;
    std::vector<AccountState> _accounts;
    std::vector<Platform> _platforms;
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

// Accounts and platforms are numbered once per reset, so that a decision and every step of a
// plan index arrays: hashing account ids for thousands of waiting items before every start was
// most of what a decision cost.
struct Planner::State {
    explicit State(const Rules& r) : rules(r), ledger(rules, days) {}

    const Rules rules;
    Days days;
    qint64 today = NEVER;
    QList<Waiting> waiting;
    std::vector<int> account_of;  // per waiting item
    std::vector<int> platform_of; // per waiting item
    QHash<qint64, int> account_number;
    Ledger ledger; // the history as of the reset and the starts added since
};

Planner::Planner() = default;
Planner::~Planner() = default;

void Planner::reset(const QList<Waiting>& waiting, const QList<Start>& history, const Rules& rules,
                    qint64 now) {
    _d = std::make_unique<State>(rules);
    State& s = *_d;
    s.today = s.days.start_of(now);
    s.ledger.set_today(s.today);
    s.waiting = waiting;
    s.account_of.reserve(size_t(waiting.size()));
    s.platform_of.reserve(size_t(waiting.size()));
    s.account_number.reserve(waiting.size());
    for (const Waiting& w : waiting) {
        const auto it = s.account_number.constFind(w.account_id);
        const int number = it != s.account_number.cend() ? it.value() : int(s.account_number.size());
        if (it == s.account_number.cend())
            s.account_number.insert(w.account_id, number);
        s.account_of.push_back(number);
        s.platform_of.push_back(s.ledger.platform(w.platform));
    }
    s.ledger.set_accounts(int(s.account_number.size()));
    for (const Start& start : history)
        add_start(start);
}

bool Planner::fits(const Rules& rules, qint64 now) const {
    // The day's start is computed afresh, not from the cache: a changed time zone moves it.
    return _d && _d->rules == rules &&
           QDateTime::fromSecsSinceEpoch(now).date().startOfDay().toSecsSinceEpoch() == _d->today;
}

void Planner::add_start(const Start& start) {
    State& s = *_d;
    const auto it = s.account_number.constFind(start.account_id);
    s.ledger.add(it == s.account_number.cend() ? -1 : it.value(), s.ledger.platform(start.platform),
                 start.at);
}

void Planner::remove_at(int index) {
    State& s = *_d;
    s.waiting.removeAt(index);
    s.account_of.erase(s.account_of.begin() + index);
    s.platform_of.erase(s.platform_of.begin() + index);
}

const QList<Waiting>& Planner::waiting() const {
    static const QList<Waiting> none;
    return _d ? _d->waiting : none;
}

Decision Planner::decide(qint64 n) {
    Decision d;
    if (!_d || _d->waiting.isEmpty())
        return d;
    State& s = *_d;
    if (s.rules.empty()) {
        d.index = 0;
        return d;
    }
    std::vector<int> verdict_of_account(s.account_number.size(), -1);
    qint64 wake = std::numeric_limits<qint64>::max();
    d.verdict_of.reserve(s.waiting.size());
    for (int i = 0; i < s.waiting.size(); ++i) {
        int& v = verdict_of_account[size_t(s.account_of[size_t(i)])];
        if (v < 0) {
            const auto [hold, t] = s.ledger.earliest(s.account_of[size_t(i)], s.platform_of[size_t(i)], n);
            if (t <= n && d.index < 0)
                d.index = i;
            if (t > n)
                wake = std::min(wake, t);
            v = int(d.verdicts.size());
            d.verdicts.append({t <= n ? Hold::None : hold, t});
        }
        d.verdict_of.append(v);
    }
    // Every item gets its verdict even when one may start, so the others keep saying why they wait.
    if (d.index < 0)
        d.wake = at_time(wake);
    return d;
}

std::vector<PlannedSec> Planner::plan(qint64 now, qint64 from, qint64 step_sec, int limit) {
    std::vector<PlannedSec> out;
    if (!_d)
        return out;
    const State& s = *_d;
    const QList<Waiting>& waiting = s.waiting;
    qint64 cursor = std::max(now, from);
    step_sec = std::max<qint64>(step_sec, 1);
    const int count = std::min<int>(limit, int(waiting.size()));
    out.reserve(size_t(std::max(count, 0)));
    if (s.rules.empty()) {
        for (int i = 0; i < count; ++i)
            out.push_back({waiting[i].item_id, cursor + qint64(i) * step_sec, Hold::None, i});
        return out;
    }
    Ledger ledger = s.ledger;

    // Items of one account share every constraint, so only each account's first waiting item
    // competes: a ready one with the lowest queue position wins, else the one that may start
    // first. Asking every account at every step costs accounts × items (seconds for thousands
    // of accounts), so each head keeps the earliest start last computed for it: a start only
    // moves later as the cursor advances and starts are added, so that value is a lower bound,
    // and a head is asked again only when its bound could make it the winner.
    std::vector<int> next_of(size_t(waiting.size()), -1); // position of the account's next item
    std::vector<int> heads;
    {
        std::vector<int> last_of(s.account_number.size(), -1);
        for (int i = 0; i < waiting.size(); ++i) {
            int& last = last_of[size_t(s.account_of[size_t(i)])];
            if (last >= 0)
                next_of[size_t(last)] = i;
            else
                heads.push_back(i);
            last = i;
        }
    }
    // Heads whose bound is not after the cursor, by queue position (ascending: already a heap).
    std::priority_queue<int, std::vector<int>, std::greater<>> maybe_ready(std::greater<>(),
                                                                           std::move(heads));
    // Heads known to wait past the cursor, by (bound, queue position).
    using Bound = std::pair<qint64, int>;
    std::priority_queue<Bound, std::vector<Bound>, std::greater<>> later;
    const auto ask = [&](int i, qint64 at) {
        return ledger.earliest(s.account_of[size_t(i)], s.platform_of[size_t(i)], at);
    };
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
            const auto [hold, t] = ask(i, cursor);
            if (t <= cursor) {
                pick = i;
                break;
            }
            later.push({t, i});
        }
        while (pick < 0 && !later.empty()) {
            const auto [bound, i] = later.top();
            later.pop();
            const auto [hold, t] = ask(i, cursor);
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
        out.push_back({waiting[pick].item_id, cursor, why, pick});
        ledger.add(s.account_of[size_t(pick)], s.platform_of[size_t(pick)], cursor);
        if (next_of[size_t(pick)] >= 0)
            maybe_ready.push(next_of[size_t(pick)]);
        cursor += step_sec;
    }
    return out;
}

Decision decide(const QList<Waiting>& waiting, const QList<Start>& history, const Rules& rules,
                const QDateTime& now) {
    if (waiting.isEmpty() || rules.empty()) {
        Decision d;
        d.index = waiting.isEmpty() ? -1 : 0;
        return d;
    }
    const qint64 n = now.toSecsSinceEpoch();
    Planner planner;
    planner.reset(waiting, history, rules, n);
    return planner.decide(n);
}

std::vector<PlannedSec> plan_secs(const QList<Waiting>& waiting, const QList<Start>& history,
                                  const Rules& rules, qint64 now, qint64 from, qint64 step_sec, int limit) {
    Planner planner;
    // Without rules the plan is a plain sequence: no history to weigh.
    planner.reset(waiting, rules.empty() ? QList<Start>() : history, rules, now);
    return planner.plan(now, from, step_sec, limit);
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
    // The second term lets the partial index of starts serve the range.
    read_starts(QStringLiteral("WHERE i.started_at >= ? AND i.started_at <> ''"),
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

namespace {

constexpr int RECENT_RUNS = 20;

qint64 run_secs(const RowView& row, int started, int finished) {
    const auto a = ledger_time(row.text(started));
    const auto b = ledger_time(row.text(finished));
    return a.isValid() && b.isValid() && a <= b ? a.secsTo(b) : -1;
}

} // namespace

RecentRuns RecentRuns::load() {
    RecentRuns out;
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
        {}, [&out](const RowView& row) {
            out._runs.append({row.integer(2), run_secs(row, 0, 1)});
        });
    return out;
}

bool RecentRuns::note_finished(qint64 item_id) {
    const auto known =
        std::find_if(_runs.begin(), _runs.end(), [item_id](const Run& r) { return r.id == item_id; });
    if (known != _runs.end()) {
        // A full list that loses one cannot say which item comes in from further back.
        if (_runs.size() == RECENT_RUNS)
            return false;
        _runs.erase(known);
    }
    std::optional<Run> run;
    Database::instance().for_each_row(
        QStringLiteral(
            "SELECT started_at, finished_at, id FROM publish_task_items WHERE id = ? AND status IN "
            "('success', 'failed', 'unknown') AND started_at <> '' AND finished_at <> ''"),
        {item_id}, [&run](const RowView& row) {
            run = Run{row.integer(2), run_secs(row, 0, 1)};
        });
    if (!run)
        return true;
    // Fewer than twenty only when the ledger holds no more, so an older item still belongs.
    const auto at =
        std::find_if(_runs.begin(), _runs.end(), [item_id](const Run& r) { return r.id < item_id; });
    _runs.insert(at, *run);
    if (_runs.size() > RECENT_RUNS)
        _runs.removeLast();
    return true;
}

qint64 RecentRuns::typical_sec() const {
    std::vector<qint64> secs;
    for (const Run& r : _runs)
        if (r.sec >= 0)
            secs.push_back(r.sec);
    if (secs.empty())
        return 120;
    std::sort(secs.begin(), secs.end());
    return secs[secs.size() / 2];
}

qint64 typical_run_sec() {
    return RecentRuns::load().typical_sec();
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
    if (accounts.isEmpty())
        return out;
    // Only the accounts asked about: the roster may hold tens of thousands.
    QHash<qint64, QString> platform_of;
    constexpr qsizetype CHUNK = 500;
    for (qsizetype from = 0; from < accounts.size(); from += CHUNK) {
        QVariantList ids;
        for (const qint64 id : accounts.mid(from, CHUNK))
            ids << id;
        Database::instance().for_each_row(
            QStringLiteral("SELECT id, platform FROM accounts WHERE id IN (%1)")
                .arg(QStringList(ids.size(), QStringLiteral("?")).join(QLatin1Char(','))),
            ids, [&platform_of](const RowView& row) { platform_of.insert(row.integer(0), row.text(1)); });
    }

    const qint64 run = typical_run_sec();
    const qint64 step = typical_step_sec(settings, run);
    QList<Start> history = load_recent_starts(history_horizon(rules, now));
    // What already waits goes first; its planned starts count as history for the new items.
    const QList<Waiting> queued = load_waiting();
    const qint64 n = now.toSecsSinceEpoch();
    qint64 after = n;
    for (const PlannedSec& p : plan_secs(queued, history, rules, n, n, step)) {
        const Waiting& w = queued[p.index];
        history.append({w.account_id, w.platform, p.start});
        after = std::max(after, p.start + step);
    }
    QList<Waiting> fresh;
    for (int i = 0; i < accounts.size(); ++i)
        fresh.append({-(i + 1), accounts[i], platform_of.value(accounts[i])});
    const QDateTime start = std::max(from, QDateTime::fromSecsSinceEpoch(after));
    out.items = plan(fresh, history, rules, now, start, step);
    out.summary = plan_summary(out.items, now, run);
    if (!out.items.isEmpty())
        out.finish = out.items.constLast().start.addSecs(run);
    return out;
}

} // namespace tarn::pacing
