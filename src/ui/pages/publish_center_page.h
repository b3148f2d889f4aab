#pragma once

#include <QWidget>

namespace tarn {

class PublishScheduler;
// Stand-in until the page is built.
class PublishCenterPage final : public QWidget {
    Q_OBJECT
public:
    explicit PublishCenterPage(PublishScheduler* scheduler, QWidget* parent = nullptr);
    Q_INVOKABLE void refresh();
};

} // namespace tarn
