// Pacing decision over a long queue and a long history: 10,000 waiting items on 500 accounts of
// four platforms and 100,000 earlier starts spread over the last 30 days, every rule set, and
// every account held so that the whole queue is examined (target < 20 ms per decision).
#include "publish/pacing.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tarn::pacing;

int main() {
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
    return ms[ms.size() / 2] < 20.0 && !planned.isEmpty() ? 0 : 1;
}
