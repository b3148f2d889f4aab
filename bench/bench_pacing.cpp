// Pacing decision over a long queue and a long history: 10,000 waiting items on 500 accounts of
// four platforms and 100,000 earlier starts spread over the last 30 days, every rule set, and
// every account held so that the whole queue is examined (target < 20 ms per decision).
// Then the publish center's preview of a new task for 200 accounts over the 10× history
// (600,000 items, 20,000 accounts), at the end of its last day (target < 20 ms CPU).
#include "bench_data.h"
#include "bench_util.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/pacing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tarn::pacing;

namespace {

// Median CPU of the preview on a copy of the 10× folder; false when it cannot be seeded.
bool preview_over_history() {
    QTemporaryDir base;
    if (!bench::use_seeded_copy(bench::seeded_base(10), base.path())) {
        std::fprintf(stderr, "no 10x history\n");
        return false;
    }
    tarn::AppConfig config;
    tarn::Settings settings(&config);
    using K = tarn::Settings::Key;
    settings.set(K::PacingDailyCap, 3);
    settings.set(K::PacingAccountIntervalMin, 60);
    settings.set(K::PacingWindow, QStringLiteral("08:00-23:00"));
    auto& db = tarn::Database::instance();
    // Half an hour after the history's last start: its day's starts all count.
    const QDateTime now =
        QDateTime::fromString(
            db.scalar(QStringLiteral("SELECT max(started_at) FROM publish_task_items")).toString(),
            QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            .addSecs(1800);
    QList<qint64> accounts;
    for (const tarn::Row& r : db.query(QStringLiteral("SELECT id FROM accounts ORDER BY id DESC LIMIT 200")))
        accounts << r.value(QStringLiteral("id")).toLongLong();
    tarn::pacing::TaskPlan planned;
    const bench::Timing t =
        bench::median_ms(9, [&] { planned = tarn::pacing::plan_new_task(settings, accounts, now, now); });
    bench::print("new task preview, 200 accounts, 10x history", t, "< 20 ms cpu");
    std::printf("  %s\n", qPrintable(planned.summary));
    tarn::Database::instance().close();
    return planned.items.size() == accounts.size();
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList platforms = {"douyin", "xiaohongshu", "kuaishou", "tencent"};
    constexpr int ACCOUNTS = 500, WAITING = 10000, HISTORY = 100000, RUNS = 20;
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 n = now.toSecsSinceEpoch();
    QRandomGenerator rng(42);

    QList<Waiting> waiting;
    for (int i = 0; i < WAITING; ++i) {
        const int account = int(rng.bounded(ACCOUNTS));
        waiting.append({i + 1, account, platforms[account % 4]});
    }
    QList<Start> history;
    for (int i = 0; i < HISTORY; ++i) {
        const int account = int(rng.bounded(ACCOUNTS));
        history.append({account, platforms[account % 4], n - qint64(rng.bounded(30 * 24 * 3600))});
    }
    // Every account started within the last minute: the interval holds them all.
    for (int a = 0; a < ACCOUNTS; ++a)
        history.append({a, platforms[a % 4], n - 30});

    Rules rules;
    rules.daily_cap = 3;
    rules.platform_caps.insert(QStringLiteral("tencent"), 1);
    rules.account_interval_sec = 3600;
    rules.platform_interval_sec = 600;
    rules.window = std::pair{8 * 60, 2 * 60};

    std::vector<double> ms;
    Decision d;
    for (int r = 0; r < RUNS; ++r) {
        QElapsedTimer t;
        t.start();
        d = decide(waiting, history, rules, now);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("fixture: %d waiting items, %d accounts, %d earlier starts\n", WAITING, ACCOUNTS,
                int(history.size()));
    std::printf("pacing decision, median of %d: %.2f ms, worst %.2f ms (target: < 20 ms)\n", RUNS,
                ms[ms.size() / 2], ms.back());
    std::printf("note: %s, %d items held\n", d.index < 0 ? "nothing may start" : "an item may start",
                int(d.verdict_of.size()));

    QElapsedTimer t;
    t.start();
    const auto planned = plan(waiting.mid(0, 200), history, rules, now, now, 600);
    std::printf("plan of 200 items: %.2f ms\n", double(t.nsecsElapsed()) / 1e6);
    const bool previewed = preview_over_history();
    return ms[ms.size() / 2] < 20.0 && !planned.isEmpty() && previewed ? 0 : 1;
}
