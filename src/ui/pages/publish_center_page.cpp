#include "ui/pages/publish_center_page.h"

#include "ui/common.h"

#include <QVBoxLayout>

namespace tarn {

namespace {
void build_stub(QWidget* page, const QString& title) {
    auto* layout = ui::make_page_layout(page);
    layout->addWidget(ui::make_label(title, QStringLiteral("pageTitle")));
    layout->addStretch(1);
}
} // namespace

PublishCenterPage::PublishCenterPage(PublishScheduler* scheduler, QWidget* parent) : QWidget(parent) { Q_UNUSED(scheduler); build_stub(this, QStringLiteral("PublishCenterPage")); }

void PublishCenterPage::refresh() {}

} // namespace tarn
