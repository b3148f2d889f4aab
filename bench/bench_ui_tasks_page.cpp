// The publish tasks page with a busy operator's history: 20,000 tasks and 60,000 items.
// Prints the time of a full rebuild (median of several) and the process's resident memory
// before and after the page is built.

#include "db/database.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/main_window.h"
#include "ui/pages/publish_tasks_model.h"
#include "ui/pages/publish_tasks_page.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QTemporaryDir>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

constexpr int TASKS = 20000;
constexpr int ITEMS_PER_TASK = 3;
constexpr int ACCOUNTS = 40;
constexpr int CONTENTS = 300;
constexpr int RUNS = 9;

long rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Median wall-clock and CPU milliseconds; the CPU figure is steadier on a shared machine.
struct Timing {
    double wall;
    double cpu;
};

Timing median_ms(int runs, const std::function<void()>& body) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const double c = thread_cpu_ms();
        body();
        cpu.push_back(thread_cpu_ms() - c);
        wall.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void print(const char* what, Timing t) {
    std::printf("%-40s %8.1f ms wall %8.1f ms cpu (median of %d)\n", what, t.wall, t.cpu, RUNS);
}

void fill_history() {
    auto& db = tarn::Database::instance();
    const char* platforms[] = {"douyin", "xiaohongshu", "kuaishou", "tencent"};
    const char* finals[] = {"success", "success", "success", "success", "failed", "unknown"};
    db.transaction([&] {
        for (int a = 0; a < ACCOUNTS; ++a)
            db.execute("INSERT INTO accounts(platform, account_name, nickname) VALUES(?, ?, ?)",
                       {platforms[a % 4], QStringLiteral("acc_%1").arg(a),
                        a % 3 ? QStringLiteral("运营号%1").arg(a) : QString()});
        for (int c = 0; c < CONTENTS; ++c)
            db.execute(
                "INSERT INTO contents(type, title) VALUES(?, ?)",
                {c % 2 ? "video" : "image_note", QStringLiteral("春季新品第%1期 · 门店探访合集").arg(c)});
        const QString reason = QStringLiteral("上传失败：平台返回“标题含有敏感词”，请修改后重试");
        for (int t = 0; t < TASKS; ++t) {
            const bool waiting = t >= TASKS - 5;
            const QString day = QStringLiteral("2024-%1-%2 %3:%4:00")
                                    .arg(1 + t % 12, 2, 10, QLatin1Char('0'))
                                    .arg(1 + t % 28, 2, 10, QLatin1Char('0'))
                                    .arg(t % 24, 2, 10, QLatin1Char('0'))
                                    .arg(t % 60, 2, 10, QLatin1Char('0'));
            const qint64 task =
                db.execute("INSERT INTO publish_tasks(content_id, status, created_at) VALUES(?, ?, ?)",
                           {1 + t % CONTENTS, waiting ? "running" : "done", day})
                    .lastrowid;
            for (int i = 0; i < ITEMS_PER_TASK; ++i) {
                const QString status = waiting ? (i == 0 ? "running" : "queued") : finals[(t + i) % 6];
                const bool final_state = !waiting;
                db.execute("INSERT INTO publish_task_items(task_id, account_id, status, result_reason, "
                           "evidence_path, "
                           "started_at, finished_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
                           {task, 1 + (t + i) % ACCOUNTS, status,
                            status == "failed" || status == "unknown" ? reason : QString(),
                            final_state ? QStringLiteral("/data/evidence/item_%1/run.log").arg(task * 3 + i)
                                        : QString(),
                            waiting && i > 0 ? QString() : day, final_state ? day : QString()});
            }
        }
    });
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "tarn.*.info=false;qt.qpa.*=false");
    QTemporaryDir base;
    qputenv("TARN_BASE_DIR", base.path().toUtf8());

    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    tarn::load_global_stylesheet();

    fill_history();
    std::printf("history: %d tasks, %d items\n", TASKS, TASKS * ITEMS_PER_TASK);

    const Timing list_ms = median_ms(RUNS, [] { (void)tarn::task_service::list_task_summaries(); });
    app.processEvents();
    const long rss_before = rss_kb();

    tarn::PublishScheduler scheduler;
    QElapsedTimer first;
    first.start();
    tarn::PublishTasksPage page(&scheduler);
    page.resize(1080, 720);
    page.show();
    app.processEvents();
    (void)page.grab();
    const double first_ms = double(first.nsecsElapsed()) / 1e6;
    const long rss_after = rss_kb();

    const Timing refresh_ms = median_ms(RUNS, [&] { page.refresh(); });
    Timing model_ms{};
    {
        const auto rows = tarn::task_service::list_task_summaries();
        model_ms = median_ms(RUNS, [&] { page.model()->set_tasks(rows); });
    }
    page.refresh();
    // What a scheduler signal costs on screen: the rebuild, the view's layout and a repaint.
    const Timing shown_ms = median_ms(RUNS, [&] {
        emit scheduler.task_changed(1);
        app.processEvents();
        (void)page.grab();
    });
    const long rss_end = rss_kb();

    // Out of sight (another page is in front) a signal only marks the ledger stale.
    page.hide();
    const Timing hidden_ms = median_ms(RUNS, [&] {
        emit scheduler.item_changed(1);
        emit scheduler.task_changed(1);
        app.processEvents();
    });
    page.show();
    app.processEvents();

    // Opening a finished task reads its items.
    QTreeView* tree = page.tree();
    int row = 100;
    const Timing expand_ms = median_ms(RUNS, [&] {
        tree->expand(page.model()->index(row++, 0));
        app.processEvents();
    });

    print("store summaries (its share):", list_ms);
    std::printf("%-40s %8.1f ms wall\n", "page built, shown and painted:", first_ms);
    print("rebuild (refresh):", refresh_ms);
    print("  of which the model taking the rows:", model_ms);
    print("rebuild + layout + repaint (a signal):", shown_ms);
    print("two signals while the page is hidden:", hidden_ms);
    print("expand a finished task:", expand_ms);
    std::printf("VmRSS before page:                      %8.1f MB\n", rss_before / 1024.0);
    std::printf("VmRSS after page built:                 %8.1f MB\n", rss_after / 1024.0);
    std::printf("VmRSS after %2d more rebuilds:           %8.1f MB\n", 2 * RUNS, rss_end / 1024.0);
    return 0;
}
