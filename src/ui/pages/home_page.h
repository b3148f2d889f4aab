#pragma once

#include <QWidget>

namespace tarn {


// Stand-in until the page is built.
class HomePage final : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(QWidget* parent = nullptr);
    Q_INVOKABLE void refresh();
};

} // namespace tarn
