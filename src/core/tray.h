/*
 * Declares the tray icon that works on a main window, and the dialog that carries the answer to a
 * close request in its public fields.
 */
#pragma once

#include <QDialog>
#include <QSystemTrayIcon>

class QCheckBox;

namespace tarn {

class MainWindow;

inline const QString APP_NAME = QStringLiteral("岚帆 Tarn");

// Keeps the application reachable while its window is hidden.
class TrayIcon final : public QSystemTrayIcon {
    Q_OBJECT
public:
    explicit TrayIcon(MainWindow* main_window);

    void show_main_window();
    void minimize_to_tray();
    void quit_app();

private:
    void _on_activated(QSystemTrayIcon::ActivationReason reason);

    MainWindow* _main_window;
};

// Asks what closing the main window should do.
class CloseAskDialog final : public QDialog {
    Q_OBJECT
public:
    // These texts must match the choices of the close_mode setting, which also has "ask".
    static inline const QString CHOICE_MINIMIZE = QStringLiteral("minimize");
    static inline const QString CHOICE_CLOSE = QStringLiteral("close");

    explicit CloseAskDialog(QWidget* parent = nullptr);

    // Starts as minimize, so that is what a caller reads unless something sets another choice.
    QString choice = CHOICE_MINIMIZE;
    bool remember = false;
    QCheckBox* remember_box() const { return _remember; }

private:
    void _choose(const QString& value);

    QCheckBox* _remember;
};

} // namespace tarn
