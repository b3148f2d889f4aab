// The contents page over seeded libraries (1× = 500 image notes of 18 images, 10× = 5,000,
// 100× = 50,000; the 100× folder is seeded with few tasks, which this page never reads):
// opening the page, a refresh, a search keystroke once its pause has passed, a header sort and a
// scroll step, each until painted.

#include "bench_data.h"
#include "bench_page_app.h"
#include "bench_util.h"

#include "contents/content_manager.h"
#include "db/database.h"
#include "ui/pages/contents_model.h"
#include "ui/pages/contents_page.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

// Measures one contents page against a private copy of each seeded library. The page left by the
// last opening run serves the refresh, search, sort and scroll steps in turn, so each step
// inherits the state the one before it left. grab() renders the page into a pixmap, which brings
// the painting inside the timed section.
constexpr int RUNS = 9;

bool measure(const char* label, const QString& seeded) {
    QTemporaryDir base;
    if (!bench::use_seeded_copy(seeded, base.path()))
        return false;
    const qint64 contents =
        tarn::Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toLongLong();
    std::printf("%s: %lld contents\n", label, static_cast<long long>(contents));

    std::unique_ptr<tarn::ContentsPage> page;
    const bench::Timing open = bench::median_ms(RUNS, [&] {
        page = std::make_unique<tarn::ContentsPage>();
        page->resize(1080, 720);
        page->show();
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    const bench::Timing refresh = bench::median_ms(RUNS, [&] {
        page->refresh();
        (void)page->grab();
    });
    // One content changed elsewhere (its status, as the row button does), then the page shown
    // again: the write is in the figure.
    const qint64 newest = page->model()->summary(0).id;
    int flips = 0;
    auto change_one = [&] {
        tarn::content_manager::set_status(newest, ++flips % 2 ? tarn::content_manager::STATUS_DRAFT
                                                              : tarn::content_manager::STATUS_READY);
    };
    const bench::Timing changed = bench::median_ms(RUNS, [&] {
        change_one();
        page->refresh();
        (void)page->grab();
    });
    auto* search = page->findChild<QLineEdit*>(QStringLiteral("contentSearch"));
    int n = 0;
    // The debounce only waits; what a keystroke costs is the read and paint at its end.
    const bench::Timing keystroke = bench::median_ms(RUNS, [&] {
        search->setText(++n % 2 ? QStringLiteral("穿搭") : QStringLiteral("穿"));
        page->refresh();
        (void)page->grab();
    });
    search->clear();
    page->refresh();
    QHeaderView* header = page->table()->horizontalHeader();
    // The first sort by a text column builds each row's collation key; later ones reuse them.
    const bench::Timing first_sort = bench::median_ms(1, [&] {
        header->setSortIndicator(tarn::ContentsModel::ColTags, Qt::AscendingOrder);
        (void)page->grab();
    });
    const bench::Timing sort = bench::median_ms(RUNS, [&] {
        header->setSortIndicator(tarn::ContentsModel::ColTitle,
                                 ++n % 2 ? Qt::AscendingOrder : Qt::DescendingOrder);
        (void)page->grab();
    });
    const bench::Timing changed_sorted = bench::median_ms(RUNS, [&] {
        change_one();
        page->refresh();
        (void)page->grab();
    });
    QScrollBar* bar = page->table()->verticalScrollBar();
    const bench::Timing step = bench::median_ms(RUNS, [&] {
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCoreApplication::processEvents();
        (void)page->grab();
    });
    bench::print("  open the page (build, read, first paint):", open, "< 100 ms");
    bench::print("  refresh + paint:", refresh, "< 50 ms");
    bench::print("  one content changed, refresh + paint:", changed, "< 50 ms");
    bench::print("  search keystroke + paint:", keystroke, "< 50 ms");
    bench::print("  first sort by a text column + paint:", first_sort, "< 100 ms");
    bench::print("  sort by a header + paint:", sort, "< 100 ms");
    bench::print("  sorted, one changed, refresh + paint:", changed_sorted, "< 50 ms");
    bench::print("  scroll a step + paint:", step, "< 10 ms");
    page.reset();
    tarn::Database::instance().close();
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    const bench::PageApp app(argc, argv);
    bool ok = bench::measure_1x_and_10x(measure) == 0;
    ok = measure("100x", bench::seeded_base(100, 0, 2000)) && ok;
    return ok ? 0 : 1;
}
