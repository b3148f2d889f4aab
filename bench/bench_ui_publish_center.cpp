// The publish center over seeded histories (1× = 2,000 accounts and 500 contents, 10× = 20,000 and
// 5,000): opening the page, a refresh, a content choice (the image-note marks follow the content's
// type), ticking a whole platform and a scroll step, each until painted; and the repeat-publish
// check a submit runs before creating the task.

#include "bench_data.h"
#include "bench_page_app.h"
#include "bench_util.h"

#include "db/database.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/pages/publish_center_page.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QCoreApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTreeView>

#include <cstdio>
#include <memory>

namespace {

constexpr int RUNS = 7;

bool measure(const char* label, const QString& seeded) {
    QTemporaryDir base;
    if (!bench::use_seeded_copy(seeded, base.path()))
        return false;
    auto& db = tarn::Database::instance();
    std::printf(
        "%s: %lld accounts, %lld contents\n", label,
        static_cast<long long>(db.scalar(QStringLiteral("SELECT COUNT(*) FROM accounts")).toLongLong()),
        static_cast<long long>(db.scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toLongLong()));

    tarn::PublishScheduler scheduler;
    std::unique_ptr<tarn::PublishCenterPage> page;
    const bench::Timing open = bench::median_ms(RUNS, [&] {
        page = std::make_unique<tarn::PublishCenterPage>(&scheduler);
        page->resize(1080, 720);
        page->show();
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    const bench::Timing refresh = bench::median_ms(RUNS, [&] {
        page->refresh();
        (void)page->grab();
    });
    auto* box = page->findChild<QComboBox*>(QStringLiteral("contentBox"));
    int n = 0;
    const bench::Timing choose = bench::median_ms(RUNS, [&] {
        box->setCurrentIndex(1 + (++n % std::max(1, box->count() - 1)));
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    auto* tree = page->findChild<QTreeView*>(QStringLiteral("dataTable"));
    QAbstractItemModel* model = tree->model();
    // The biggest platform, as the user's click on its check box would tick it.
    QModelIndex group;
    for (int g = 0; g < model->rowCount(); ++g)
        if (!group.isValid() || model->rowCount(model->index(g, 0)) > model->rowCount(group))
            group = model->index(g, 0);
    const bench::Timing tick = bench::median_ms(RUNS, [&] {
        model->setData(group, ++n % 2 ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
        (void)page->grab();
    });
    QScrollBar* bar = tree->verticalScrollBar();
    const bench::Timing step = bench::median_ms(RUNS, [&] {
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    // Before a task is created the page asks which of the ticked accounts already had the content.
    const qint64 content =
        db.scalar(QStringLiteral(
                      "SELECT content_id FROM publish_tasks GROUP BY content_id ORDER BY COUNT(*) DESC "
                      "LIMIT 1"))
            .toLongLong();
    QList<qint64> ticked;
    for (const tarn::Row& row : db.query(QStringLiteral("SELECT id FROM accounts ORDER BY id LIMIT 200")))
        ticked << row.value(QStringLiteral("id")).toLongLong();
    const bench::Timing repeat =
        bench::median_ms(RUNS, [&] { (void)tarn::task_service::accounts_with_content(content, ticked); });
    bench::print("  open the page (build, read, first paint):", open, "< 100 ms");
    bench::print("  refresh + paint:", refresh, "< 100 ms");
    bench::print("  choose a content + paint:", choose, "< 100 ms");
    bench::print("  tick a whole platform + paint:", tick, "< 100 ms");
    bench::print("  scroll a step + paint:", step, "< 10 ms");
    bench::print("  repeat-publish check on submit, 200 accounts:", repeat, "< 100 ms");
    page.reset();
    tarn::Database::instance().close();
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    const bench::PageApp app(argc, argv);
    return bench::measure_1x_and_10x(measure);
}
