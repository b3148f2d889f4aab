#include "ui/pages/accounts_page.h"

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

AccountsPage::AccountsPage(QWidget* parent) : QWidget(parent) { build_stub(this, QStringLiteral("AccountsPage")); }

void AccountsPage::refresh() {}

} // namespace tarn
