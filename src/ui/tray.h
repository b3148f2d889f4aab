#pragma once

#include <QDialog>
#include <QSystemTrayIcon>

#include <optional>

class QCheckBox;
class QPushButton;

namespace tarn {

class MainWindow;

inline const QString APP_NAME = QStringLiteral("岚帆 Tarn");

// Keeps the application reachable while its window is hidden.
class TrayIcon final : public QSystemTrayIcon {
    Q_OBJECT
public:
    static constexpr int BALLOON_MS = 3000;

    explicit TrayIcon(MainWindow* main_window);

    void show_main_window();
    void minimize_to_tray();
    void quit_app();

    QMenu* menu() const { return contextMenu(); }
    // The tooltip says why the computer is kept awake, when it is (empty: it is not).
    void set_awake_reason(const QString& reason);

    // Whether the desktop has a tray to show the icon in. Tests force either answer.
    static bool system_tray_available();
    static void set_system_tray_available_override(std::optional<bool> available);

signals:
    void balloon_shown(const QString& title, const QString& text, int timeout_ms);

private:
    void _on_activated(QSystemTrayIcon::ActivationReason reason);

    MainWindow* _main_window;
};

// Asks what closing the main window should do.
class CloseAskDialog final : public QDialog {
    Q_OBJECT
public:
    static inline const QString CHOICE_MINIMIZE = QStringLiteral("minimize");
    static inline const QString CHOICE_CLOSE = QStringLiteral("close");

    explicit CloseAskDialog(QWidget* parent = nullptr);

    QString choice = CHOICE_MINIMIZE;
    bool remember = false;

    QCheckBox* remember_box() const { return _remember; }
    QPushButton* minimize_button() const { return _minimize; }
    QPushButton* quit_button() const { return _quit; }
    QPushButton* cancel_button() const { return _cancel; }

private:
    void _choose(const QString& value);

    QCheckBox* _remember;
    QPushButton* _minimize;
    QPushButton* _quit;
    QPushButton* _cancel;
};

} // namespace tarn
