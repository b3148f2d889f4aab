#pragma once

#include "ui/pages/page.h"

namespace tarn {

// Stands for a feature that is not available yet.
class PlaceholderPage final : public Page {
    Q_OBJECT
public:
    explicit PlaceholderPage(const QString& title, const QString& subtitle = {}, bool coming_soon = false,
                             const QString& hint = {}, QWidget* parent = nullptr);
    bool reloads() const override { return false; }
};

} // namespace tarn
