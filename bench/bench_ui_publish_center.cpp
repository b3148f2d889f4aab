// The publish center over seeded histories (1× = 2,000 accounts and 500 contents, 10× = 20,000 and
// 5,000, 100× = 200,000 and 50,000 with 2,000 tasks): opening the page, a refresh, a content
// choice (the image-note marks follow the content's type), the first key typed in the content box
// (the box reads its first rows at open, the search needs all), ticking a whole platform, a keystroke
// in the account search and a scroll step, each until painted; and the preview a submit builds
// before creating the task.

#include "bench_data.h"
#include "bench_page_app.h"
#include "bench_util.h"

#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/scheduler.h"
#include "publish/task_preview.h"
#include "publish/task_service.h"
#include "ui/pages/publish_center_page.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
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
    tarn::AppConfig config(QDir(base.path()).filePath(QStringLiteral("config.json")));
    tarn::Settings settings(&config);
    std::unique_ptr<tarn::PublishCenterPage> page;
    const bench::Timing open = bench::median_ms(RUNS, [&] {
        page = std::make_unique<tarn::PublishCenterPage>(&scheduler);
        // As in the window: the settings give the plan shown under the tree.
        page->set_settings(&settings);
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
    // The content box shows its first rows; the first letter typed in it reads every other title
    // for the search, as the user's key press would.
    const bench::Timing content_key = bench::median_ms(1, [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, QStringLiteral("1"));
        QCoreApplication::sendEvent(box->lineEdit(), &press);
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    box->setCurrentIndex(1);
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
    // Ticking (not unticking) is what plans the whole platform's items under the tree.
    const bench::Timing tick_on = bench::median_ms(RUNS, [&] {
        model->setData(group, Qt::Unchecked, Qt::CheckStateRole);
        QCoreApplication::processEvents();
        model->setData(group, Qt::Checked, Qt::CheckStateRole);
        (void)page->grab();
    });
    // One keystroke more and one less in the search, as the user types and corrects; the first
    // one also gathers the texts searched.
    QLineEdit* search = page->account_search();
    const QString needle = QStringLiteral("运营号123");
    const bench::Timing first_key = bench::median_ms(1, [&] {
        search->setText(needle.left(1));
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    const bench::Timing keystroke = bench::median_ms(RUNS, [&] {
        search->setText(++n % 2 ? needle : needle.left(needle.size() - 1));
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    search->clear();
    QCoreApplication::processEvents();
    // A long roster shows its groups closed: the biggest one opened, as the user would.
    tree->expand(group);
    QCoreApplication::processEvents();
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
    const bench::Timing repeat = bench::median_ms(
        RUNS, [&] { (void)tarn::task_preview::preview(content, tarn::task_service::MODE_NOW, ticked); });
    bench::print("  open the page (build, read, first paint):", open, "< 100 ms");
    bench::print("  refresh + paint:", refresh, "< 50 ms");
    bench::print("  choose a content + paint:", choose, "< 100 ms");
    bench::print("  first key in the content box (reads all titles):", content_key, "< 50 ms");
    bench::print("  tick a whole platform + paint:", tick, "< 100 ms");
    bench::print("  untick and tick it again (with its plan):", tick_on, "< 100 ms");
    bench::print("  first keystroke in the search + paint:", first_key, "< 50 ms");
    bench::print("  keystroke in the search + paint:", keystroke, "< 50 ms");
    bench::print("  scroll a step + paint:", step, "< 10 ms");
    bench::print("  preview of a task on submit, 200 accounts:", repeat, "< 100 ms");
    page.reset();
    tarn::Database::instance().close();
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    const bench::PageApp app(argc, argv);
    const int small = bench::measure_1x_and_10x(measure);
    // The roster and contents at 100×; the ledger's size only weighs on the submit's look-up of
    // earlier publishes, which goes by the content's own tasks.
    const bool large = measure("100x", bench::seeded_base(100, 0, 2000));
    return small == 0 && large ? 0 : 1;
}
