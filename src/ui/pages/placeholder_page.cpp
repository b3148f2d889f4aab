/*
 * Builds a page that only shows fixed labels: a title and, where given, a subtitle, a "coming
 * soon" mark and a hint. Empty texts add no label, so they leave no gap in the layout.
 */
#include "ui/pages/placeholder_page.h"

#include "ui/common.h"

#include <QVBoxLayout>

namespace tarn {

PlaceholderPage::PlaceholderPage(const QString& title, const QString& subtitle, bool coming_soon,
                                 const QString& hint, QWidget* parent)
    : Page(parent) {
    auto* layout = ui::make_page_layout(this);
    layout->addWidget(ui::make_label(title, QStringLiteral("pageTitle")));
    if (!subtitle.isEmpty())
        layout->addWidget(ui::make_label(subtitle, QStringLiteral("pageSubtitle")));
    // Shares the free height 1 to 2 with the stretch at the end: of 300 spare pixels, 100 lie
    // above the mark and hint and 200 below.
    layout->addStretch(1);
    if (coming_soon) {
        auto* mark = ui::make_label(QStringLiteral("即将上线"), QStringLiteral("comingSoon"));
        mark->setAlignment(Qt::AlignCenter);
        layout->addWidget(mark, 0, Qt::AlignHCenter);
    }
    if (!hint.isEmpty()) {
        auto* label = ui::make_label(hint, QStringLiteral("placeholderHint"));
        label->setWordWrap(true);
        if (coming_soon)
            label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    }
    layout->addStretch(2);
}

} // namespace tarn
