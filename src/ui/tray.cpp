#include "ui/tray.h"

#include "core/version.h"
#include "ui/app_icon.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcTray, "tarn.ui.tray")

namespace tarn {

namespace {
// Empty means ask Qt; a stored false is still an answer and is returned as such.
std::optional<bool> g_tray_available_override;
}

bool TrayIcon::system_tray_available() {
    if (g_tray_available_override)
        return *g_tray_available_override;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::set_system_tray_available_override(std::optional<bool> available) {
    g_tray_available_override = available;
}

TrayIcon::TrayIcon(MainWindow* main_window) : QSystemTrayIcon(main_window), _main_window(main_window) {
    setIcon(app_icon());
    setToolTip(QStringLiteral("岚帆 Tarn v%1").arg(get_version()));
    auto* menu = new QMenu(main_window);
    menu->addAction(QStringLiteral("显示主窗口"), this, &TrayIcon::show_main_window);
    menu->addSeparator();
    menu->addAction(QStringLiteral("退出程序"), this, &TrayIcon::quit_app);
    setContextMenu(menu);
    connect(this, &QSystemTrayIcon::activated, this, &TrayIcon::_on_activated);
    show();
    qCInfo(lcTray).noquote() << QStringLiteral("托盘图标已启动");
}

void TrayIcon::set_awake_reason(const QString& reason) {
    const QString name = QStringLiteral("岚帆 Tarn v%1").arg(get_version());
    setToolTip(reason.isEmpty() ? name : QStringLiteral("%1\n正在阻止电脑睡眠：%2").arg(name, reason));
}

void TrayIcon::_on_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick)
        show_main_window();
}

void TrayIcon::show_main_window() {
    // Clears only these three bits, so a window hidden while maximized comes back at its normal
    // size.
    _main_window->setWindowState(_main_window->windowState() &
                                 ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
    _main_window->showNormal();
    _main_window->raise();
    _main_window->activateWindow();
}

void TrayIcon::minimize_to_tray() {
    _main_window->hide();
    const QString text = QStringLiteral("岚帆已最小化到托盘，双击图标可恢复窗口。");
    showMessage(APP_NAME, text, QSystemTrayIcon::Information, BALLOON_MS);
    // Emitted whether or not the desktop displays the balloon.
    emit balloon_shown(APP_NAME, text, BALLOON_MS);
}

void TrayIcon::quit_app() {
    if (!_main_window->confirm_quit())
        return;
    qCInfo(lcTray).noquote() << QStringLiteral("用户通过托盘菜单退出");
    _main_window->request_quit();
}

CloseAskDialog::CloseAskDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("岚帆 Tarn v%1").arg(get_version()));
    setFixedWidth(380);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->addWidget(new QLabel(QStringLiteral("点击关闭按钮后，你希望程序做什么？"), this));
    auto* row = new QHBoxLayout();
    _minimize = new QPushButton(QStringLiteral("最小化到托盘"), this);
    _quit = new QPushButton(QStringLiteral("直接退出"), this);
    _cancel = new QPushButton(QStringLiteral("取消"), this);
    // Every button stays auto-default, so Enter presses the focused button and otherwise this one.
    _minimize->setDefault(true);
    row->addWidget(_minimize);
    row->addWidget(_quit);
    row->addWidget(_cancel);
    layout->addLayout(row);
    _remember = new QCheckBox(QStringLiteral("记住我的选择，下次不再询问"), this);
    layout->addWidget(_remember);
    connect(_minimize, &QPushButton::clicked, this, [this] { _choose(CHOICE_MINIMIZE); });
    connect(_quit, &QPushButton::clicked, this, [this] { _choose(CHOICE_CLOSE); });
    // Cancel, like Escape, leaves choice at "minimize" and remember at false, so the caller must
    // check the dialog's result before reading them.
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    _minimize->setFocus();
}

void CloseAskDialog::_choose(const QString& value) {
    // Both fields are set before accept(), which ends exec() and emits accepted, so readers see
    // the final answer.
    choice = value;
    remember = _remember->isChecked();
    accept();
}

} // namespace tarn
