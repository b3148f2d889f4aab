#pragma once

#include <QWidget>

namespace tarn {

// Stands for a feature that is not available yet.
class PlaceholderPage final : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderPage(const QString& title, const QString& subtitle = {}, bool coming_soon = false,
                             const QString& hint = {}, QWidget* parent = nullptr);
};

} // namespace tarn
