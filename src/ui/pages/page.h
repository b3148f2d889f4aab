#pragma once

#include <QVariantMap>
#include <QWidget>

namespace tarn {

// What another page (the home page's 需要处理 lines) asks a page to narrow itself to. Every field
// is optional: what is empty shows everything.
struct PageFilter {
    // An item state, "attention" (failed or unconfirmed), "partial" (published with unset
    // steps), or an account light such as "red".
    QString status;
    // A platform key.
    QString platform;
    // The cause the line that asked was about; shown items are not narrowed by it.
    QString reason;

    bool empty() const { return status.isEmpty() && platform.isEmpty() && reason.isEmpty(); }
    bool operator==(const PageFilter&) const = default;

    // The filter a line hands over as its signal's map ("status", "platform", "reason"); other
    // keys are ignored.
    static PageFilter from_map(const QVariantMap& map);
};

// One page of the window's stack. The window knows its pages only through this: it asks a page
// to read its data again when its row becomes current, and hands it a filter when another page
// opens it for something.
class Page : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    // Reads what the page shows again.
    Q_INVOKABLE virtual void refresh() {}
    // Narrows the page to `filter` (its data read again); pages without filters ignore it.
    virtual void apply_filter(const PageFilter& filter) { Q_UNUSED(filter); }
    // Whether `refresh` reads anything: pages with nothing of their own to read (the settings,
    // the placeholders) are not reported as refreshed.
    virtual bool reloads() const { return true; }
};

} // namespace tarn
