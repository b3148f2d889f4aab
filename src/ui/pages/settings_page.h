#pragma once

#include <QWidget>

class QButtonGroup;
class QLabel;
class QPushButton;
class QRadioButton;

namespace tarn {

class AppConfig;

// 设置: what closing the main window does, and where the data is kept.
class SettingsPage final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(AppConfig* config, QWidget* parent = nullptr);

    // Radio button of the close mode "ask", "minimize" or "close"; null for any other value.
    QRadioButton* close_mode_button(const QString& mode) const;
    QButtonGroup* close_mode_group() const { return _close_group; }
    QLabel* data_dir_label() const { return _data_dir_label; }
    QPushButton* open_data_dir_button() const { return _open_data_dir; }

private:
    void _open_data_dir_clicked();

    AppConfig* _config;
    QButtonGroup* _close_group = nullptr;
    QList<QPair<QString, QRadioButton*>> _close_buttons;
    QLabel* _data_dir_label = nullptr;
    QPushButton* _open_data_dir = nullptr;
};

} // namespace tarn
