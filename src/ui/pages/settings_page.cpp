#include "ui/pages/settings_page.h"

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

SettingsPage::SettingsPage(AppConfig* config, QWidget* parent) : QWidget(parent) { Q_UNUSED(config); build_stub(this, QStringLiteral("SettingsPage")); }



} // namespace tarn
