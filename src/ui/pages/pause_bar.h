#pragma once

#include <QFrame>

class QLabel;
class QPushButton;

namespace tarn {

class PublishPacer;

// One line above the task list: whether the publish queue runs or is paused (and why), with
// 暂停 / 继续.
class PauseBar final : public QFrame {
    Q_OBJECT
public:
    explicit PauseBar(PublishPacer* pacer, QWidget* parent = nullptr);

    QLabel* state_label() const { return _state; }
    QPushButton* pause_button() const { return _pause; }
    QPushButton* resume_button() const { return _resume; }

private:
    void _show_state();

    PublishPacer* _pacer;
    QLabel* _state = nullptr;
    QPushButton* _pause = nullptr;
    QPushButton* _resume = nullptr;
};

} // namespace tarn
