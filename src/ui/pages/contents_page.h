#pragma once

#include <QWidget>

namespace tarn {


// Stand-in until the page is built.
class ContentsPage final : public QWidget {
    Q_OBJECT
public:
    explicit ContentsPage(QWidget* parent = nullptr);
    Q_INVOKABLE void refresh();
};

} // namespace tarn
