#pragma once

#include <QWidget>

namespace tarn {

class PublishScheduler;
// Stand-in until the page is built.
class PublishTasksPage final : public QWidget {
    Q_OBJECT
public:
    explicit PublishTasksPage(PublishScheduler* scheduler, QWidget* parent = nullptr);
    Q_INVOKABLE void refresh();
};

} // namespace tarn
