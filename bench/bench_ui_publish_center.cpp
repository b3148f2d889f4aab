// The publish center over seeded histories (1× = 2,000 accounts and 500 contents, 10× = 20,000 and
// 5,000): opening the page and a refresh, each until painted, and a content choice (the account
// list is rebuilt for the content's type).

#include "bench_data.h"
#include "bench_page_app.h"
#include "bench_util.h"

#include "db/database.h"
#include "publish/scheduler.h"
#include "ui/pages/publish_center_page.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QTemporaryDir>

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
    bench::print("  open the page (build, read, first paint):", open, "< 100 ms");
    bench::print("  refresh + paint:", refresh, "< 100 ms");
    bench::print("  choose a content + paint:", choose, "< 100 ms");
    page.reset();
    tarn::Database::instance().close();
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    const bench::PageApp app(argc, argv);
    return bench::measure_1x_and_10x(measure);
}
