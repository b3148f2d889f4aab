/*
 * Checks the pacing rules (daily caps, account and platform intervals, a time-of-day window) from
 * single decisions up to the pacer that keeps state between them. Fixed tables pin down known
 * answers. Randomised rounds compare the faster or incremental code with a plain answer worked out
 * afresh, and print their seed on a mismatch. The ledger tests write rows through the database and
 * tell the pacer or the run statistics about the same change, so both sides must be updated in
 * step. Tests that need a moving time replace the process-wide clock and put it back at the end.
 */
#include "core/clock.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/pacer.h"
#include "publish/pacing.h"
#include "support/test_env.h"

#include <QRandomGenerator>
#include <QSet>
#include <QSignalSpy>

#include <QtTest>

using namespace tarn::pacing;

namespace {

// The trailing space matters: a short time is appended directly, so "08:10" becomes "2026-12-15
// 08:10" and parses with the full format.
const QString DAY = QStringLiteral("2026-12-15 ");

// "HH:mm" on the test day, or a full "yyyy-MM-dd HH:mm".
QDateTime at(const QString& text) {
    // Length alone tells the two forms apart: "HH:mm" has five characters, and anything longer
    // must already carry its date. An empty text also counts as short and then fails to parse, so
    // callers pass one only where it is never read.
    const QString full = text.size() <= 5 ? DAY + text : text;
    const QDateTime t = QDateTime::fromString(full, QStringLiteral("yyyy-MM-dd HH:mm"));
    Q_ASSERT(t.isValid());
    return t;
}

// The wall-clock text is read as local time and kept as seconds since the epoch, the unit in which
// the planner also reports its times.
Start started(qint64 account, const char* platform, const QString& when) {
    return {account, QLatin1String(platform), at(when).toSecsSinceEpoch()};
}

Waiting waiting(qint64 item, qint64 account, const char* platform) {
    return {item, account, QLatin1String(platform)};
}

// Builds rules from the units a test reads easily: intervals in minutes become seconds, and
// "HH:mm-HH:mm" becomes two minutes of the day. A null window leaves the rule at its default, and
// an entry in `caps` is meant to override the general cap for that platform.
Rules rules(int cap = 0, int account_min = 0, int platform_min = 0, const char* window = nullptr,
            QHash<QString, int> caps = {}) {
    Rules r;
    r.daily_cap = cap;
    r.account_interval_sec = account_min * 60;
    r.platform_interval_sec = platform_min * 60;
    if (window) {
        const auto parts = QString::fromLatin1(window).split(QLatin1Char('-'));
        const auto minutes = [](const QString& hm) { return hm.left(2).toInt() * 60 + hm.mid(3).toInt(); };
        // The end wraps at 1440, so "08:00-24:00" becomes 480 and 0, while "22:00-02:00" becomes
        // 1320 and 120. In both the end is smaller than the start, which is how a window reaching
        // or crossing midnight looks to the rules.
        r.window = std::pair{minutes(parts[0]), minutes(parts[1]) % (24 * 60)};
    }
    r.platform_caps = std::move(caps);
    return r;
}

// The plan one decision at a time: the first item of every account's queue is asked at the
// cursor; the earliest in the queue that may start goes, else the one that may start first.
QStringList plan_by_decisions(QList<Waiting> rest, QList<Start> seen, const Rules& r, const QDateTime& now,
                              const QDateTime& from, qint64 step, int limit) {
    QStringList out;
    // Planning never begins in the past: a `from` earlier than `now` is raised to `now`.
    qint64 cursor = std::max(now.toSecsSinceEpoch(), from.toSecsSinceEpoch());
    while (out.size() < limit && !rest.isEmpty()) {
        QList<Waiting> heads;
        QList<int> position;
        QSet<qint64> accounts;
        // Only the first waiting item of an account is asked, since a later one of the same
        // account cannot overtake it. `position` remembers where each head sits in `rest`, because
        // the decision's index counts heads and not queue places.
        for (int i = 0; i < rest.size(); ++i)
            if (!accounts.contains(rest[i].account_id)) {
                accounts.insert(rest[i].account_id);
                heads << rest[i];
                position << i;
            }
        const Decision d = decide(heads, seen, r, QDateTime::fromSecsSinceEpoch(cursor));
        int k = d.index;
        Hold hold = Hold::None;
        // Nothing may start at the cursor, so the head with the earliest possible time is taken
        // and the cursor jumps to that time. The strict comparison leaves a tie with the head that
        // comes first in the queue. The hold is kept so that the comparison also covers the reason
        // for the wait.
        if (k < 0) {
            for (int j = 0; j < heads.size(); ++j) {
                const Verdict& v = d.verdicts[d.verdict_of[j]];
                if (k < 0 || v.at < d.verdicts[d.verdict_of[k]].at)
                    k = j;
            }
            hold = d.verdicts[d.verdict_of[k]].hold;
            cursor = d.verdicts[d.verdict_of[k]].at;
        }
        const Waiting w = rest.takeAt(position[k]);
        out << QStringLiteral("%1@%2/%3").arg(w.item_id).arg(cursor).arg(int(hold));
        // The planned start joins the history before the cursor moves on, so the next decision
        // counts it against caps and intervals. Without this, a whole queue of one account would
        // be planned as if none of it had run.
        seen.append({w.account_id, w.platform, cursor});
        cursor += step;
    }
    return out;
}

// One row of the decision table. The last two fields have defaults, so a row that expects a start
// can stop at `index`. A row with index -1 must give `wake`, because it is parsed without a check
// for empty; an empty `first_hold` just skips the text comparison.
struct DecideCase {
    const char* name;
    Rules rules;
    QList<Waiting> waiting;
    QList<Start> history;
    QString now;
    int index;               // expected item to start, -1 when none may
    QString wake = {};       // expected wake-up when none may
    QString first_hold = {}; // expected text of the first item's hold
};

} // namespace

class PacingTest : public QObject {
    Q_OBJECT
private slots:
    void decides_which_item_may_start() {
        const QList<Waiting> one = {waiting(1, 1, "douyin")};
        // The second account has no starts in `twice_today`, so it is free to go whenever the
        // first account is held by its cap.
        const QList<Waiting> two = {waiting(1, 1, "douyin"), waiting(2, 2, "douyin")};
        const QList<Start> twice_today = {started(1, "douyin", "08:10"), started(1, "douyin", "09:10")};
        // The rows sit on the edges of the rules. A start at 09:00 with a 60-minute interval is
        // free at 10:00 exactly, while a window ending at 23:00 is already closed at 23:00. In the
        // last row 23:30 plus 120 minutes gives 01:30 the next day; the cap of 1 would free the
        // account at midnight, so the later limit, the interval, has to be the one named.
        const QList<DecideCase> cases = {
            {"no rules: the first item, whatever the history", rules(), two, twice_today, "10:00", 0},
            {"cap reached: the next account's item goes first", rules(2), two, twice_today, "10:00", 1},
            {"cap reached, nothing else: wait for midnight", rules(2), one, twice_today, "10:00", -1,
             "2026-12-16 00:00", "等待节奏：该账号今日已达上限，预计 明天 00:00"},
            {"cap reached with a window: wait for the window's opening", rules(2, 0, 0, "08:00-23:00"), one,
             twice_today, "22:00", -1, "2026-12-16 08:00", "等待节奏：该账号今日已达上限，预计 明天 08:00"},
            {"starts of yesterday do not count",
             rules(2),
             one,
             {started(1, "douyin", "2026-12-14 23:10"), started(1, "douyin", "2026-12-14 23:50")},
             "00:05",
             0},
            {"cap not yet reached", rules(3), one, twice_today, "10:00", 0},
            {"account interval",
             rules(0, 60),
             two,
             {started(1, "douyin", "09:30"), started(2, "douyin", "09:50")},
             "10:00",
             -1,
             "10:30",
             "等待节奏：该账号发布间隔未到，预计 今天 10:30"},
            {"account interval passed exactly",
             rules(0, 60),
             one,
             {started(1, "douyin", "09:00")},
             "10:00",
             0},
            {"platform interval holds its platform only",
             rules(0, 0, 10),
             {waiting(1, 1, "douyin"), waiting(2, 3, "kuaishou")},
             {started(2, "douyin", "09:55")},
             "10:00",
             1},
            {"platform interval",
             rules(0, 0, 10),
             one,
             {started(2, "douyin", "09:55")},
             "10:00",
             -1,
             "10:05",
             "等待节奏：该平台发布间隔未到，预计 今天 10:05"},
            {"before the window",
             rules(0, 0, 0, "08:00-23:00"),
             one,
             {},
             "07:59",
             -1,
             "08:00",
             "等待节奏：不在发布时段内，预计 今天 08:00"},
            {"window end is exclusive",
             rules(0, 0, 0, "08:00-23:00"),
             one,
             {},
             "23:00",
             -1,
             "2026-12-16 08:00"},
            {"window across midnight, after midnight", rules(0, 0, 0, "22:00-02:00"), one, {}, "01:30", 0},
            {"window across midnight, before it",
             rules(0, 0, 0, "22:00-02:00"),
             one,
             {},
             "21:00",
             -1,
             "22:00"},
            {"window across midnight, closed", rules(0, 0, 0, "22:00-02:00"), one, {}, "02:00", -1, "22:00"},
            {"window until midnight", rules(0, 0, 0, "08:00-24:00"), one, {}, "23:59", 0},
            {"window until midnight, night", rules(0, 0, 0, "08:00-24:00"), one, {}, "00:30", -1, "08:00"},
            {"platform cap above the general one",
             rules(1, 0, 0, nullptr, {{"tencent", 3}}),
             {waiting(1, 1, "tencent")},
             {started(1, "tencent", "09:00")},
             "10:00",
             0},
            {"platform cap below the general one",
             rules(5, 0, 0, nullptr, {{"tencent", 1}}),
             {waiting(1, 1, "tencent")},
             {started(1, "tencent", "09:00")},
             "10:00",
             -1,
             "2026-12-16 00:00"},
            {"platform cap 0 lifts the general cap", rules(1, 0, 0, nullptr, {{"douyin", 0}}), one,
             twice_today, "10:00", 0},
            {"interval into the next day: a fresh day has no cap",
             rules(1, 120),
             one,
             {started(1, "douyin", "23:30")},
             "23:40",
             -1,
             "2026-12-16 01:30",
             "等待节奏：该账号发布间隔未到，预计 明天 01:30"},
        };
        for (const DecideCase& c : cases) {
            const QDateTime now = at(c.now);
            const Decision d = decide(c.waiting, c.history, c.rules, now);
            QVERIFY2(d.index == c.index, qPrintable(QStringLiteral("%1: index %2").arg(c.name).arg(d.index)));
            // When a start is expected, the wake-up time is not compared. Verdicts are read only
            // where rules are in force, and every item ahead of the chosen one must carry a hold,
            // which proves it was passed over for a reason.
            if (c.index >= 0) {
                // Items passed over still say why they wait; the chosen one does not.
                if (!c.rules.empty()) {
                    QVERIFY2(d.verdicts[d.verdict_of[c.index]].hold == Hold::None, c.name);
                    for (int i = 0; i < c.index; ++i)
                        QVERIFY2(d.verdicts[d.verdict_of[i]].hold != Hold::None, c.name);
                }
                continue;
            }
            QVERIFY2(d.wake == at(c.wake),
                     qPrintable(QStringLiteral("%1: wake %2").arg(c.name, d.wake.toString(Qt::ISODate))));
            // Items reach their verdict through `verdict_of`, so there must be one entry per
            // waiting item even when nothing may start.
            QCOMPARE(d.verdict_of.size(), c.waiting.size());
            // The wake-up may not come later than any item's own time. In the "account interval"
            // row account 1 is free at 10:30 and account 2 at 10:50, so waking at 10:30 is right
            // for both.
            for (const int v : d.verdict_of)
                QVERIFY2(d.verdicts[v].at >= d.wake.toSecsSinceEpoch(), c.name);
            if (!c.first_hold.isEmpty()) {
                const Verdict& v = d.verdicts[d.verdict_of.first()];
                QCOMPARE(hold_text(v.hold, QDateTime::fromSecsSinceEpoch(v.at), now), c.first_hold);
            }
        }
    }

    void plans_the_queue_and_sums_it_up() {
        // Five items of one account, cap 2 a day, window 08:00-23:00, ten minutes per item.
        QList<Waiting> queue;
        // All five items share an account, so the daily cap alone decides how many fit into a day.
        for (int i = 1; i <= 5; ++i)
            queue << waiting(i, 1, "douyin");
        const QDateTime now = at("21:00");
        const auto planned = plan(queue, {}, rules(2, 0, 0, "08:00-23:00"), now, now, 600);
        QStringList starts;
        for (const Planned& p : planned)
            starts << p.start.toString(QStringLiteral("dd HH:mm"));
        // Two starts use up the 15th, the next two wait for the window to open on the 16th, and
        // the fifth moves to the 17th. The cap is thus counted anew for each planned day,
        // including starts that exist only in the plan.
        QCOMPARE(starts, (QStringList{"15 21:00", "15 21:10", "16 08:00", "16 08:10", "17 08:00"}));
        QVERIFY(planned[2].hold == Hold::DailyCap);
        // The second item starts at 21:10 and takes 600 seconds, hence done by 21:20; the other
        // three are summed up by the first start among them, tomorrow at 08:00.
        QCOMPARE(plan_summary(planned, now, 600),
                 QStringLiteral("预计今天 21:20 完成 2 个，其余 3 个明天 08:00 起"));

        // Another account fills the gap an interval leaves, keeping queue order otherwise.
        const QList<Waiting> mixed = {waiting(1, 1, "douyin"), waiting(2, 1, "douyin"),
                                      waiting(3, 2, "douyin"), waiting(4, 2, "douyin")};
        // Item 1 goes at 21:00. At 21:10 account 1 is held until 21:30, so item 3 of account 2
        // goes. At 21:20 both accounts are held, until 21:30 and 21:40, so the plan jumps to 21:30
        // for item 2, and item 4 follows at 21:40.
        const auto interleaved = plan(mixed, {}, rules(0, 30), now, now, 600);
        QList<qint64> order;
        for (const Planned& p : interleaved)
            order << p.item_id;
        QCOMPARE(order, (QList<qint64>{1, 3, 2, 4}));
        QCOMPARE(interleaved[2].start, at("21:30"));

        // Without rules every item follows the one before; a plan that fits today says so.
        const auto plain = plan(mixed, {}, rules(), now, at("21:05"), 600);
        QCOMPARE(plain.last().start, at("21:35"));
        QCOMPARE(plan_summary(plain, now, 600), QStringLiteral("预计今天 21:45 完成 4 个"));
        // At 21:00 a window that closed at 20:00 lets nothing start today, which needs the third
        // wording of the summary, one without a part for today.
        QCOMPARE(
            plan_summary(plan(queue.mid(0, 1), {}, rules(0, 0, 0, "08:00-20:00"), now, now, 600), now, 600),
            QStringLiteral("预计明天 08:00 起，共 1 个"));
    }

    // The plan skips asking accounts that cannot win a step; it must still choose exactly what
    // asking every account at every step chooses, whatever the rules and history.
    void plan_chooses_what_every_step_would() {
        auto* random = QRandomGenerator::global();
        const char* platforms[] = {"douyin", "tencent"};
        const char* windows[] = {nullptr, "08:00-23:00", "22:00-02:00", "09:00-12:00"};
        for (int round = 0; round < 400; ++round) {
            // Each round has its own generator, and everything random in it is drawn from there,
            // so the printed seed is enough to repeat a failing round in the same build. Adding a
            // draw changes what an old seed produces.
            const quint32 seed = random->generate();
            QRandomGenerator g(seed);
            const int accounts = g.bounded(1, 9);
            QList<Waiting> queue;
            for (int i = 1, n = g.bounded(1, 26); i <= n; ++i) {
                const int account = g.bounded(1, accounts + 1);
                // The platform follows from the account number, so an account stays on one
                // platform in both queue and history, as it does in the ledger.
                queue << waiting(i, account, platforms[account % 2]);
            }
            const QDateTime now = at("00:00").addSecs(g.bounded(0, 86400));
            QList<Start> history;
            // The offset is subtracted, so a negative one puts a start up to an hour after `now`;
            // the others lie up to a day back and may fall on the previous date. The list is not
            // sorted, so the planner may not rely on its order.
            for (int i = 0, n = g.bounded(0, 16); i < n; ++i) {
                const int account = g.bounded(1, accounts + 1);
                history.append({account, QLatin1String(platforms[account % 2]),
                                now.toSecsSinceEpoch() - g.bounded(-3600, 86400)});
            }
            QHash<QString, int> caps;
            // In about one round of three a platform gets its own cap of 0, 1 or 2, where 0 lifts
            // the general cap for it.
            if (g.bounded(3) == 0)
                caps.insert(QStringLiteral("tencent"), g.bounded(0, 3));
            const Rules r = rules(g.bounded(0, 4), QList<int>{0, 30, 90, 240}[g.bounded(4)],
                                  QList<int>{0, 10, 45, 120}[g.bounded(4)], windows[g.bounded(4)], caps);
            const QDateTime from = g.bounded(2) ? now : now.addSecs(g.bounded(0, 7200));
            const qint64 step = QList<qint64>{60, 300, 600, 3600}[g.bounded(4)];
            // The queue holds at most 25 items, so 2000 plans all of it, while the small limits
            // check that a plan can be cut short.
            const int limit = g.bounded(2) ? 2000 : g.bounded(1, 30);

            QStringList planned;
            for (const Planned& p : plan(queue, history, r, now, from, step, limit))
                planned << QStringLiteral("%1@%2/%3")
                               .arg(p.item_id)
                               .arg(p.start.toSecsSinceEpoch())
                               .arg(int(p.hold));
            const QStringList expected = plan_by_decisions(queue, history, r, now, from, step, limit);
            // The seed is printed first because a failing QCOMPARE returns from the test function
            // at once.
            if (planned != expected)
                qWarning("seed %u", seed);
            QCOMPARE(planned, expected);
        }
    }

    // The scheduler keeps one planner across decisions and only tells it the item that left and
    // the starts that came; every answer must be the one a planner built afresh would give.
    void a_kept_planner_answers_as_a_fresh_one() {
        auto* random = QRandomGenerator::global();
        const char* platforms[] = {"douyin", "tencent", "kuaishou"};
        const char* windows[] = {nullptr, "08:00-23:00", "22:00-02:00"};
        for (int round = 0; round < 150; ++round) {
            const quint32 seed = random->generate();
            QRandomGenerator g(seed);
            const int accounts = g.bounded(1, 12);
            QList<Waiting> queue;
            for (int i = 1, n = g.bounded(1, 40); i <= n; ++i) {
                const int account = g.bounded(1, accounts + 1);
                queue << waiting(i, account, platforms[account % 3]);
            }
            // Early enough that every decision of the round falls on one day.
            qint64 now = at("00:00").toSecsSinceEpoch() + g.bounded(0, 12 * 3600);
            QList<Start> history;
            for (int i = 0, n = g.bounded(0, 20); i < n; ++i) {
                // The bound is exclusive, so numbers run up to two past the last account that can
                // wait. Starts of such accounts hold no waiting account by its own interval or
                // cap, but they still count towards the platform interval.
                const int account = g.bounded(1, accounts + 3); // some never wait
                history.append(
                    {account, QLatin1String(platforms[account % 3]), now - g.bounded(-600, 86400)});
            }
            QHash<QString, int> caps;
            if (g.bounded(3) == 0)
                caps.insert(QStringLiteral("tencent"), g.bounded(0, 3));
            const Rules r = rules(g.bounded(0, 4), QList<int>{0, 30, 90}[g.bounded(3)],
                                  QList<int>{0, 10, 45}[g.bounded(3)], windows[g.bounded(3)], caps);
            // Rounds whose rules are empty are skipped, so the kept planner is compared only where
            // there is something to weigh.
            if (r.empty())
                continue;
            const qint64 step = QList<qint64>{60, 600, 3600}[g.bounded(3)];

            Planner kept;
            kept.reset(queue, history, r, now);
            // Puts everything a planner can be asked into text: the pick, the wake-up, each item's
            // verdict and a plan of up to 25 starts. `now` is captured by reference, so each call
            // asks about the current moment of the round.
            const auto answers = [&](Planner& p) {
                QStringList out;
                const Decision d = p.decide(now);
                out << QStringLiteral("pick %1 wake %2").arg(d.index).arg(d.wake.toSecsSinceEpoch());
                for (const int v : d.verdict_of)
                    out << QStringLiteral("%1@%2").arg(int(d.verdicts[v].hold)).arg(d.verdicts[v].at);
                for (const PlannedSec& planned : p.plan(now, now, step, 25))
                    out << QStringLiteral("plan %1@%2/%3 #%4")
                               .arg(planned.item_id)
                               .arg(planned.start)
                               .arg(int(planned.hold))
                               .arg(planned.index);
                return out;
            };
            while (!queue.isEmpty()) {
                // A kept planner may only be asked while it still fits the rules and the time;
                // this is checked before each comparison.
                QVERIFY(kept.fits(r, now));
                Planner fresh;
                fresh.reset(queue, history, r, now);
                const QStringList expected = answers(fresh);
                // The kept planner is asked here and again in the comparison below. The second
                // answer must match too, so asking or planning may not change what the planner
                // holds.
                if (answers(kept) != expected)
                    qWarning("seed %u", seed);
                QCOMPARE(answers(kept), expected);
                // The chosen item (or any, as when a task is cancelled) leaves; it may start.
                const Decision d = kept.decide(now);
                // When something may start, about three times in four the chosen item leaves;
                // otherwise any item does, even one that is still held.
                const int gone = d.index >= 0 && g.bounded(4) > 0 ? d.index : g.bounded(int(queue.size()));
                const Waiting w = queue.takeAt(gone);
                // The planner is told a position and not an item, so it has to lose the same index
                // as `queue`. From here on every later index in both lists has moved down by one.
                kept.remove_at(gone);
                // Half of the items leave without a start, like cancelled ones. A start has to go
                // into both the history and the kept planner, or the fresh planner of the next
                // turn would know of one that the kept one lacks.
                if (g.bounded(2) == 0) {
                    const Start start{w.account_id, w.platform, now};
                    history.append(start);
                    kept.add_start(start);
                }
                now += g.bounded(0, 1800);
            }
        }
    }

    // The pacer keeps what it weighed between decisions and catches up on what changed (an item
    // started or left, a start added, a new day); each pick must equal a decision made afresh
    // from the ledger.
    void the_pacer_decides_as_afresh_while_the_queue_moves() {
        tarn::test::TempBase base;
        tarn::AppConfig config;
        tarn::Settings settings(&config);
        using K = tarn::Settings::Key;
        QVERIFY(settings.set(K::PacingDailyCap, 2).isEmpty());
        QVERIFY(settings.set(K::PacingAccountIntervalMin, 45).isEmpty());
        QVERIFY(settings.set(K::PacingWindow, QStringLiteral("08:00-23:00")).isEmpty());
        // The rules for the comparison are read back from the same settings the pacer uses, so
        // both sides work with a cap of 2, 45 minutes and the same window.
        const Rules r = Rules::from_settings(settings);
        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator g(seed);
        QDateTime now = at("08:30");
        // The clock reads the local `now` through a reference, so changing the variable moves the
        // pacer's time as well. It must be taken out again before `now` goes out of scope.
        tarn::clock::set_now_function([&now] { return now; });
        const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");

        auto& db = tarn::Database::instance();
        const qint64 content =
            db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 't')")).lastrowid;
        QHash<qint64, QString> platform_of;
        for (int i = 0; i < 6; ++i) {
            const QString platform = i % 2 ? QStringLiteral("tencent") : QStringLiteral("douyin");
            platform_of.insert(
                db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES (?, ?)"),
                           {platform, QString::number(i)})
                    .lastrowid,
                platform);
        }
        tarn::PublishPacer pacer;
        pacer.set_settings(&settings);
        tarn::PublishPacer::Pending pending;
        QHash<qint64, qint64> account_of;
        for (int t = 0; t < 5; ++t) {
            const qint64 task =
                db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (?)"), {content})
                    .lastrowid;
            for (auto it = platform_of.cbegin(); it != platform_of.cend(); ++it) {
                const qint64 account = it.key();
                const qint64 item =
                    db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) "
                                              "VALUES (?, ?)"),
                               {task, account})
                        .lastrowid;
                // A few started earlier today: the first decision already weighs them.
                if (t == 0 && g.bounded(2)) {
                    db.execute(
                        QStringLiteral("UPDATE publish_task_items SET status = 'success', started_at = ? "
                                       "WHERE id = ?"),
                        {now.addSecs(-g.bounded(60, 1800)).toString(format), item});
                    // These items have already run: they belong in the ledger as history and must
                    // not enter the pending queue.
                    continue;
                }
                pending.append({task, item});
                account_of.insert(item, account);
                // A pending entry holds only the task and item ids, so the pacer learns here which
                // account and platform the item belongs to.
                pacer.note_item(item, account, it.value());
            }
        }
        for (int step = 0; step < 200 && !pending.isEmpty(); ++step) {
            // The pacer answers first, from what it has kept; the expected decision is then built
            // from the pending list and the starts read back from the database.
            const int picked = pacer.pick(pending);
            QList<Waiting> queue;
            for (const auto& [task, item] : std::as_const(pending))
                queue.append({item, account_of.value(item), platform_of.value(account_of.value(item))});
            const Decision d = decide(queue, load_recent_starts(history_horizon(r, now)), r, now);
            if (picked != d.index)
                qWarning("seed %u, step %d", seed, step);
            QCOMPARE(picked, d.index);
            // Every waiting item is compared, not only the pick: held items must show the same
            // reason and time as the fresh decision, and the chosen one must show no text.
            for (int i = 0; i < queue.size(); ++i) {
                const Verdict& v = d.verdicts[d.verdict_of[i]];
                const QString expected =
                    i == d.index ? QString() : hold_text(v.hold, QDateTime::fromSecsSinceEpoch(v.at), now);
                QCOMPARE(pacer.hold_text(queue[i].item_id), expected);
            }
            // 0 drops one item, 1 drops a whole task, and 2 to 5 start the picked item. If nothing
            // was picked, 2 to 5 change nothing and only time moves on.
            const int what = g.bounded(6);
            if (picked >= 0 && what > 1) {
                const qint64 item = pending.takeAt(picked).second;
                // The start is written to the ledger with the same time the pacer sees, and then
                // reported to it. If either step were left out, the next fresh decision and the
                // pacer would count different starts.
                db.execute(
                    QStringLiteral(
                        "UPDATE publish_task_items SET status = 'running', started_at = ? WHERE id = ?"),
                    {now.toString(format), item});
                pacer.note_started(item);
                pacer.note_outcome(item, QStringLiteral("success"), true, false);
            } else if (what == 1) {
                // A cancelled task leaves the queue at once.
                const qint64 task = pending[g.bounded(int(pending.size()))].first;
                // The pacer gets no call for items that leave this way; it has to notice from the
                // next pending list that they are gone.
                pending.removeIf([task](const auto& p) { return p.first == task; });
            } else if (what == 0) {
                pending.removeAt(g.bounded(int(pending.size())));
            }
            // Now and then past midnight: yesterday's starts stop counting against the cap.
            now = now.addSecs(g.bounded(8) ? g.bounded(0, 2400) : g.bounded(6 * 3600, 12 * 3600));
        }
        tarn::clock::set_now_function(nullptr);
    }

    // The typical run length follows finished items one at a time as a fresh read would find it.
    void recent_runs_follow_finished_items() {
        tarn::test::TempBase base;
        auto& db = tarn::Database::instance();
        const qint64 content =
            db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 't')")).lastrowid;
        const qint64 task =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (?)"), {content})
                .lastrowid;
        // A fresh account per item: one task holds an account once.
        const auto item = [&] {
            const qint64 acc =
                db.execute(
                      QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', ?)"),
                      {QString::number(QRandomGenerator::global()->generate64())})
                    .lastrowid;
            return db
                .execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                         {task, acc})
                .lastrowid;
        };
        // Writes an item's final state with a chosen run length. If the start text does not parse,
        // no end can be derived from it, so a fixed end time is stored and the row has a finish
        // but no usable length.
        const auto finish = [&](qint64 id, const char* status, int secs,
                                const char* started = "2026-12-15 10:00:00") {
            const QDateTime from =
                QDateTime::fromString(QLatin1String(started), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            db.execute(
                QStringLiteral("UPDATE publish_task_items SET status = ?, started_at = ?, finished_at = ? "
                               "WHERE id = ?"),
                {QLatin1String(status), QLatin1String(started),
                 from.isValid() ? from.addSecs(secs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                : QStringLiteral("2026-12-15 10:00:00"),
                 id});
        };
        QCOMPARE(RecentRuns::load().typical_sec(), 120); // nothing finished yet

        // Loaded while no item has finished, so everything it knows later comes through
        // note_finished().
        RecentRuns runs = RecentRuns::load();
        QList<qint64> ids;
        for (int i = 0; i < 30; ++i)
            ids << item();
        // Out of id order, every final state, a start that does not read and a cancelled item;
        // run lengths all differ, so any item counted wrongly moves the median.
        QList<int> order;
        // 7 and 30 share no factor, so this visits each index from 0 to 29 once: 0, 7, 14, 21, 28,
        // 5 and so on.
        for (int i = 0; i < 30; ++i)
            order << (i * 7) % 30;
        for (const int k : order) {
            // Indexes 4, 13 and 22 are cancelled; the others cycle through the three final states.
            // Index 11 gets the start that does not read. Lengths run from 100 to 477 seconds in
            // steps of 13.
            const char* status =
                k % 9 == 4 ? "cancelled" : QList<const char*>{"success", "failed", "unknown"}[k % 3];
            finish(ids[k], status, 100 + k * 13, k == 11 ? "garbled" : "2026-12-15 10:00:00");
            // True means the kept list is still correct, which also has to hold for items that add
            // no run length. The median is compared after every single item, so a wrong step shows
            // where it happens.
            QVERIFY(runs.note_finished(ids[k]));
            QCOMPARE(runs.typical_sec(), typical_run_sec());
        }
        // A full list cannot tell what replaces an item of its own that changed.
        finish(ids[29], "success", 5);
        // The length of this item drops from 477 to 5 seconds. The false result tells the caller
        // that its list can no longer be trusted and must be loaded again, as the next line does.
        QVERIFY(!runs.note_finished(ids[29]));
        QCOMPARE(RecentRuns::load().typical_sec(), typical_run_sec());
    }

    // What the scheduler asks before each start: held items keep their place and say why, the
    // timer sleeps (at most a quarter of an hour at a time), and the pause outlives the object.
    void the_pacer_holds_wakes_and_pauses() {
        tarn::test::TempBase base;
        tarn::AppConfig config;
        tarn::Settings settings(&config);
        using K = tarn::Settings::Key;
        QVERIFY(settings.set(K::PacingWindow, QStringLiteral("08:00-23:00")).isEmpty());
        QDateTime now = at("07:00");
        tarn::clock::set_now_function([&now] { return now; });
        tarn::PublishPacer pacer;
        pacer.set_settings(&settings);
        pacer.note_item(11, 1, QStringLiteral("douyin"));
        pacer.note_item(12, 2, QStringLiteral("douyin"));
        const tarn::PublishPacer::Pending pending = {{5, 11}, {5, 12}};
        // Attached before the first pick, so the count below is one signal for each of the two
        // items as they become held.
        QSignalSpy holds(&pacer, &tarn::PublishPacer::hold_changed);

        QCOMPARE(pacer.pick(pending), -1);
        QCOMPARE(pacer.hold_text(11), QStringLiteral("等待节奏：不在发布时段内，预计 今天 08:00"));
        QCOMPARE(holds.size(), 2);
        QVERIFY(pacer.wake_timer()->isActive());
        // The window opens in an hour, but the timer is set to 900000 ms. It is expected to wake
        // early and ask again instead of sleeping the whole way.
        QCOMPARE(pacer.wake_timer()->interval(), 15 * 60 * 1000);

        now = at("08:00");
        // 08:00 itself is inside the window. The timer stops because an item may start, and item
        // 12 loses its hold text too, although it was not the one picked.
        QCOMPARE(pacer.pick(pending), 0);
        QVERIFY(!pacer.wake_timer()->isActive());
        QVERIFY(pacer.hold_text(11).isEmpty() && pacer.hold_text(12).isEmpty());

        // Two expired logins on one platform in a row pause the queue, for good.
        QSignalSpy paused(&pacer, &tarn::PublishPacer::paused_changed);
        // First expired login on the platform. The outcome after it did not run, so it neither
        // completes the pair nor counts towards it.
        pacer.note_outcome(11, QStringLiteral("failed"), true, true);
        pacer.note_outcome(99, QStringLiteral("failed"), false, true); // never ran: not a signal
        QVERIFY(!pacer.is_paused());
        // Another item and another account on the same platform: the run of failures is counted
        // per platform, and this second one triggers the pause.
        pacer.note_item(13, 3, QStringLiteral("douyin"));
        pacer.note_outcome(13, QStringLiteral("failed"), true, true);
        QVERIFY(pacer.is_paused());
        QCOMPARE(paused.size(), 1);
        QCOMPARE(pacer.pause_reason(), QStringLiteral("抖音 连续 2 条登录失效"));
        // It is still 08:00 with the window open, so only the pause can explain that nothing is
        // picked.
        QCOMPARE(pacer.pick(pending), -1);

        // New config, settings and pacer objects share nothing in memory with the first ones, so
        // the pause can only come from what was stored.
        tarn::AppConfig reread;
        tarn::Settings again(&reread);
        tarn::PublishPacer restarted;
        restarted.set_settings(&again);
        QVERIFY(restarted.is_paused());
        QSignalSpy woke(&restarted, &tarn::PublishPacer::wake);
        // Resuming has to do two things: ask the scheduler once to look at its queue again, and
        // store the cleared pause, which is read back through yet another config object.
        restarted.resume();
        QCOMPARE(woke.size(), 1);
        QCOMPARE(tarn::AppConfig().get(QStringLiteral("scheduler_paused")).toBool(), false);
        tarn::clock::set_now_function(nullptr);
    }
};

// Runs the tests under a QCoreApplication without a GUI, which the pacer's timer needs in order to
// be started. The moc include below is required because the Q_OBJECT class is defined in a source
// file.
QTEST_GUILESS_MAIN(PacingTest)
#include "test_pacing.moc"
