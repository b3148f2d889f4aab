// The publish tasks page over seeded histories (10× = 200,000 tasks / 600,000 items, and about
// 1,000,000 items): opening the page, a refresh, a scheduler signal until the rows it names are
// repainted, a scroll step, the next page read when the view reaches the bottom, and typing in the
// account filter.

#include "bench_data.h"
#include "bench_page_app.h"
#include "bench_util.h"

#include "db/database.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/pages/publish_tasks_model.h"
#include "ui/pages/publish_tasks_page.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <cstdio>

namespace {

constexpr int RUNS = 9;

bool measure(const char* label, const QString& seeded) {
    QTemporaryDir base;
    if (!bench::use_seeded_copy(seeded, base.path()))
        return false;
    auto& db = tarn::Database::instance();
    const qint64 items = db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items")).toLongLong();
    const qint64 tasks = db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toLongLong();
    std::printf("%s: %lld tasks, %lld items\n", label, static_cast<long long>(tasks),
                static_cast<long long>(items));

    tarn::PublishScheduler scheduler;
    const long rss_before = bench::rss_kb();
    std::unique_ptr<tarn::PublishTasksPage> page;
    const bench::Timing open = bench::median_ms(RUNS, [&] {
        page = std::make_unique<tarn::PublishTasksPage>(&scheduler);
        page->resize(1080, 720);
        page->show();
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    const long rss_after = bench::rss_kb();
    const bench::Timing refresh = bench::median_ms(RUNS, [&] {
        page->refresh();
        (void)page->grab();
    });

    // The newest task's first item moves on: the signals name it and its task.
    const qint64 task = page->model()->task(0).id;
    page->tree()->expand(page->model()->index(0, 0));
    const qint64 item =
        db.scalar(QStringLiteral("SELECT MIN(id) FROM publish_task_items WHERE task_id = ?"), {task})
            .toLongLong();
    int flip = 0;
    const bench::Timing signal = bench::median_ms(RUNS, [&] {
        db.execute(QStringLiteral("UPDATE publish_task_items SET status = ? WHERE id = ?"),
                   {++flip % 2 ? QStringLiteral("failed") : QStringLiteral("success"), item});
        emit scheduler.item_changed(item);
        emit scheduler.task_changed(task);
        QCoreApplication::processEvents();
        (void)page->grab();
    });

    QScrollBar* bar = page->tree()->verticalScrollBar();
    const bench::Timing step = bench::median_ms(RUNS, [&] {
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    const int before = page->model()->rowCount();
    const bench::Timing bottom = bench::median_ms(RUNS, [&] {
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    const int after = page->model()->rowCount();

    // Typing in the account box: a text naming one account, none, and half of the roster. Each run
    // changes the text (a trailing blank, which the filter ignores, alternates) so every run reads.
    auto typed = [&](const QString& text) {
        const bench::Timing t = bench::median_ms(3, [&] {
            QLineEdit* box = page->account_filter();
            box->setText(box->text() == text ? text + QLatin1Char(' ') : text);
            // The box is read after a pause in typing; the wall time includes that pause.
            QEventLoop pause;
            QTimer::singleShot(tarn::PublishTasksPage::ACCOUNT_FILTER_DEBOUNCE_MS + 20, &pause,
                               &QEventLoop::quit);
            pause.exec();
            (void)page->grab();
        });
        page->account_filter()->clear();
        QCoreApplication::processEvents();
        return t;
    };
    const bench::Timing one = typed(QStringLiteral("acct_000123"));
    const bench::Timing none = typed(QStringLiteral("zzz"));
    const bench::Timing half = typed(QStringLiteral("acct_01"));

    // New tasks arriving while the page is shown at its top, as a bulk publish creates them.
    bar->setValue(0);
    QCoreApplication::processEvents();
    const int held_before = page->model()->task_count();
    const long rss_arrivals_before = bench::rss_kb();
    constexpr int ARRIVING = 200;
    for (int i = 0; i < ARRIVING; ++i) {
        const qint64 id =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, status) VALUES "
                                      "((SELECT MIN(id) FROM contents), 'now', 'done')"))
                .lastrowid;
        db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status) VALUES "
                                  "(?, (SELECT MIN(id) FROM accounts), 'success')"),
                   {id});
        emit scheduler.task_changed(id);
        QCoreApplication::processEvents();
        (void)page->grab();
    }
    const int held_after = page->model()->task_count();
    const long rss_arrivals_after = bench::rss_kb();

    bench::print("  open the page (build, read, first paint):", open, "< 100 ms");
    bench::print("  refresh + paint:", refresh, "< 100 ms");
    bench::print("  scheduler signal -> repaint:", signal, "< 20 ms");
    bench::print("  scroll a step + paint:", step, "< 10 ms");
    bench::print("  scroll to the bottom: next page + paint:", bottom, "< 100 ms");
    bench::print("  account box: one account's items + paint (CPU):", one, "< 100 ms");
    bench::print("  account box: no account matches + paint (CPU):", none, "< 100 ms");
    bench::print("  account box: half the roster's items + paint (CPU):", half, "< 100 ms");
    std::printf("  tasks loaded: %d at first, %d after %d scrolls to the bottom\n", before, after, RUNS);
    std::printf("  VmRSS before / after the page: %.1f / %.1f MB\n", rss_before / 1024.0, rss_after / 1024.0);
    std::printf("  %d new tasks while shown: tasks held %d -> %d, VmRSS %.1f -> %.1f MB\n", ARRIVING,
                held_before, held_after, rss_arrivals_before / 1024.0, rss_arrivals_after / 1024.0);
    page.reset();
    tarn::Database::instance().close();
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    const bench::PageApp app(argc, argv);
    bool ok = measure("10x", bench::seeded_base(10));
    ok = measure("1M items", bench::seeded_base(10, 0, 333334)) && ok;
    return ok ? 0 : 1;
}
