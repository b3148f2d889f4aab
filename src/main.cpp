// Entry point of 岚帆 Tarn: brings the application up in a fixed order, runs the event loop
// and stops the publish scheduler when the loop has ended.

#include "core/app_paths.h"
#include "core/config.h"
#include "core/logging_setup.h"
#include "core/tray.h"
#include "db/database.h"
#include "publish/scheduler.h"
#include "ui/main_window.h"
#include "ui/single_instance.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <exception>

Q_LOGGING_CATEGORY(lcMain, "tarn.main")

namespace {

int fail_start(const QString& reason) {
    qCCritical(lcMain).noquote() << QStringLiteral("启动失败：%1").arg(reason);
    std::fprintf(stderr, "%s\n", qUtf8Printable(reason));
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("offscreen"))
        QMessageBox::critical(nullptr, QStringLiteral("岚帆 Tarn 启动失败"), reason);
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QElapsedTimer startup_clock;
    startup_clock.start();

    QString early_error;
    try {
        tarn::logging_setup::setup_logging();
    } catch (const std::exception& e) {
        early_error = QString::fromUtf8(e.what());
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("岚帆 Tarn"));
    QApplication::setOrganizationName(QStringLiteral("Mirel"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    if (!early_error.isEmpty())
        return fail_start(early_error);

    // A second process on the same data folder would run a second scheduler whose start-up
    // repair would mark the first one's running publish as interrupted.
    tarn::SingleInstance instance(tarn::app_paths::data_dir_path());
    if (!instance.acquire()) {
        const bool answered = instance.notify_running_instance();
        qCInfo(lcMain).noquote() << QStringLiteral("已有实例在运行（%1），%2")
                                        .arg(tarn::app_paths::data_dir_path(),
                                             answered ? QStringLiteral("已请求其显示窗口")
                                                      : QStringLiteral("未能联系到该实例"));
        return 0;
    }

    tarn::load_global_stylesheet();
    tarn::AppConfig config;

    try {
        tarn::Database::instance();
    } catch (const std::exception& e) {
        return fail_start(QStringLiteral("数据库无法打开：%1").arg(QString::fromUtf8(e.what())));
    }

    const bool selfcheck = app.arguments().contains(QStringLiteral("--selfcheck"));

    auto* scheduler = new tarn::PublishScheduler();
    scheduler->start();

    tarn::MainWindow window(&config, scheduler);
    auto* tray = new tarn::TrayIcon(&window);
    window.attach_tray(tray);
    window.show();
    instance.listen();
    QObject::connect(&instance, &tarn::SingleInstance::show_requested, tray, &tarn::TrayIcon::show_main_window);

    if (qEnvironmentVariableIsSet("TARN_STARTUP_TIMING")) {
        QTimer::singleShot(0, &app, [&startup_clock] {
            std::fprintf(stderr, "startup_ms=%lld\n", static_cast<long long>(startup_clock.elapsed()));
            std::fflush(stderr);
        });
    }
    if (selfcheck)
        QTimer::singleShot(1500, &app, [] { QCoreApplication::exit(0); });

    const int code = app.exec();
    scheduler->stop();
    return code;
}
