// list_accounts over a roster of 5,000 accounts (target < 50 ms per call).
//
// Each call builds and later frees about 8 MB of rows. glibc gives the freed top of the heap back
// to the system and the next call faults it in again; on a virtual machine those page faults can
// cost more than the rows themselves. The second pass turns trimming off to show that share.

#include "accounts/account_manager.h"
#include "db/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <functional>
#include <vector>

namespace {

constexpr int ACCOUNTS = 5000;
constexpr int RUNS = 30;

// Thread CPU time as well as wall time: on a shared machine the wall figure carries the waits.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void measure(const char* label, const std::function<qsizetype()>& call) {
    std::vector<double> ms, cpu;
    qsizetype rows = 0;
    for (int i = 0; i < RUNS; ++i) {
        QElapsedTimer t;
        t.start();
        const double c0 = cpu_ms();
        rows = call();
        cpu.push_back(cpu_ms() - c0);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf(
        "%-30s %5lld rows  wall median %7.2f ms  max %7.2f ms  cpu median %7.2f ms  (target < 50 ms)\n",
        label, static_cast<long long>(rows), ms[ms.size() / 2], ms.back(), cpu[cpu.size() / 2]);
}

void run_all() {
    namespace am = tarn::account_manager;
    measure("list_accounts()", [] { return am::list_accounts().size(); });
    measure("list_accounts(\"acct_01\")", [] { return am::list_accounts(QStringLiteral("acct_01")).size(); });
    measure("list_accounts(\"\", \"分组3\")",
            [] { return am::list_accounts({}, QStringLiteral("分组3")).size(); });
    measure("list + display_status each", [] {
        const tarn::Rows all = am::list_accounts();
        const QDateTime now = QDateTime::currentDateTime();
        qsizetype yellow = 0;
        for (const auto& r : all)
            yellow += am::display_status(r, now) == am::STATUS_YELLOW;
        return all.size();
    });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    qputenv("TARN_BASE_DIR", dir.path().toUtf8());
    auto& db = tarn::Database::instance();

    const QStringList platforms = {QStringLiteral("douyin"), QStringLiteral("xiaohongshu"),
                                   QStringLiteral("kuaishou"), QStringLiteral("tencent")};
    QList<QVariantList> rows;
    for (int i = 0; i < ACCOUNTS; ++i) {
        rows << QVariantList{
            platforms[i % 4],
            QStringLiteral("acct_%1").arg(i, 5, 10, QLatin1Char('0')),
            QStringLiteral("昵称%1").arg(i),
            QStringLiteral("分组%1").arg(i % 20),
            i % 7 == 0 ? QStringLiteral("老客户 备注 %1").arg(i) : QString(""),
            i % 10 == 0 ? QStringLiteral("red") : QStringLiteral("green"),
            QStringLiteral("2026-05-01 10:00:00"),
            QStringLiteral("C:/Tarn/data/engine/cookies/%1_acct_%2.json").arg(platforms[i % 4]).arg(i)};
    }
    db.transaction([&] {
        db.executemany(
            QStringLiteral("INSERT INTO accounts (platform, account_name, nickname, group_name, remark, "
                           "status, last_check_time, env_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            rows);
    });

    std::printf("accounts: %d (10%% red)\n", ACCOUNTS);
    run_all();
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    std::printf("-- again with glibc heap trimming off (no page faults from re-growing the heap):\n");
    run_all();
#endif
    db.close();
    return 0;
}
