#pragma once

#include <QWidget>

namespace tarn {


// Stand-in until the page is built.
class AccountsPage final : public QWidget {
    Q_OBJECT
public:
    explicit AccountsPage(QWidget* parent = nullptr);
    Q_INVOKABLE void refresh();
};

} // namespace tarn
