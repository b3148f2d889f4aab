// Entry point of 岚帆 Tarn: brings the application up in a fixed order, runs the event loop
// and stops the publish scheduler when the loop has ended.

#include "app/composition.h"
#include "contents/content_manager.h"
#include "core/app_paths.h"
#include "core/logging_setup.h"
#include "core/startup_line.h"
#include "db/backup.h"
#include "db/database.h"
#include "db/integrity.h"
#include "engine/engine_capabilities.h"
#include "engine/engine_run.h"
#include "publish/keep_awake.h"
#include "publish/scheduler.h"
#include "ui/app_icon.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/pages/home_page.h"
#include "ui/qt_translations.h"
#include "ui/single_instance.h"
#include "ui/tray.h"

#include <QStatusBar>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <exception>
#include <functional>
#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

Q_LOGGING_CATEGORY(lcMain, "tarn.main")

namespace {

#ifdef Q_OS_UNIX
int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signal_pipe[0], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP (logout, `kill`, Ctrl+C) take the ordinary quit path, so the run in
// progress is recorded as interrupted with its evidence. The handler only writes a byte; the event
// loop does the rest.
void route_quit_signals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_pipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signal_pipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const auto n = ::read(g_signal_pipe[1], &byte, 1);
        qCWarning(lcMain).noquote() << QStringLiteral("收到退出信号，按正常退出流程结束");
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}
#endif

// Before the window exists the user has nothing else to look at, so the reason goes into a box
// as well as the log. Headless platforms have nobody to click it away.
int fail_start(const QString& reason, bool logged) {
    if (logged)
        qCCritical(lcMain).noquote() << QStringLiteral("启动失败：%1").arg(reason);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(QStringLiteral("启动失败：%1").arg(reason)));
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, QStringLiteral("岚帆 Tarn 启动失败"), reason);
    return 1;
}

QString exception_text(const std::exception& e) {
    if (const auto* db = dynamic_cast<const tarn::DbError*>(&e))
        return db->message();
    return QString::fromUtf8(e.what());
}

// The quick check of the database reads every page (about 0.2 s at ten years of history, 1.8 s
// at a hundred), too long to wait for before the window: it runs on a connection and a thread of
// its own once the window shows, and publishing is held until it has passed.
struct StartCheck {
    QString path;
    tarn::db_integrity::Verdict verdict;
    QThread* thread = nullptr;
    // Run on the GUI thread when the check is done; queued, so never before the event loop runs.
    std::function<void()> on_done;

    // Publishing is held from here on, before anything could hand a task over.
    void hold() { tarn::db_integrity::Guard::instance().begin_check(); }
    // After the window shows, at low priority, so the start-up does not share its cores with it.
    void start() {
        thread = QThread::create([this] { verdict = tarn::db_integrity::quick_check_file(path); });
        QObject::connect(thread, &QThread::finished, qApp, [this] {
            if (on_done)
                on_done();
        });
        thread->start(QThread::LowPriority);
    }
    // True when the database was refused, by this check or by a statement that met damage.
    bool refused() {
        if (thread)
            thread->wait();
        return !verdict.ok ||
               tarn::db_integrity::Guard::instance().state() == tarn::db_integrity::State::Refused;
    }
    ~StartCheck() {
        if (thread) {
            thread->wait();
            delete thread;
        }
    }
};

// Said in the window and in a box that does not stop the event loop (a self-check or the quit
// path still run behind it); headless platforms have nobody to read the box.
void show_damage(QWidget* window, const QString& text) {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return;
    tarn::dialogs::critical_open(window, QStringLiteral("数据库已损坏"), text);
}

#ifdef Q_OS_WIN
// Set once the application has shut itself down in order; until then an exit is a failed start.
int g_exit_code = -1;

// ExitProcess ends the other threads wherever they are and only then detaches the DLLs. The
// MinGW runtime's detach (libstdc++ deleting its thread-local key) waits for winpthreads' key
// lock, which a thread ended in the middle of its own thread-local clean-up never gives back: the
// process then stays forever, without a window, after its last log line. By the time this runs
// (registered first, so run last) the database, the log and every object of the app are closed;
// the DLLs' own clean-up has nothing left worth waiting for.
void end_without_runtime_detach() {
    if (g_exit_code < 0)
        return;
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), UINT(g_exit_code));
}
#endif

} // namespace

int main(int argc, char* argv[]) {
#ifdef Q_OS_WIN
    std::atexit(end_without_runtime_detach);
#endif
    QElapsedTimer startup_clock;
    startup_clock.start();
    // Processor time of the process since main (on POSIX; the start-up benchmark runs there), the
    // steadier figure on a shared machine.
    const std::clock_t cpu_at_main = std::clock();
#ifdef __GLIBC__
    // Pages rebuild long lists on every refresh; glibc would hand the freed heap back to the
    // system each time and fault it in again on the next refresh, which costs more than the list.
    // Setting these stops glibc from raising its mmap threshold as big blocks are freed, so those
    // blocks (a long list's rows, an image) would be mapped and faulted in anew every time; the
    // threshold is set where glibc would have let it rise.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif

    // Where start-up time goes, for the start-up benchmark (stderr, only when asked for).
    const bool timing = qEnvironmentVariableIsSet("TARN_STARTUP_TIMING");
    auto mark = [&](const char* phase) {
        if (timing)
            std::fprintf(stderr, "startup_phase %s=%lld\n", phase,
                         static_cast<long long>(startup_clock.elapsed()));
    };
    mark("main");
    // Lives on the GUI thread, whichever thread meets a damaged page first.
    tarn::db_integrity::Guard::instance();
    QString early_error;
    try {
        tarn::logging_setup::setup_logging();
    } catch (const std::exception& e) {
        early_error = exception_text(e);
    }

    tarn::Application app(argc, argv);
    mark("app_object");
    QApplication::setApplicationName(QStringLiteral("岚帆 Tarn"));
    QApplication::setOrganizationName(QStringLiteral("Mirel"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(tarn::application_font());
    mark("font");
    QApplication::setWindowIcon(tarn::app_icon());
    mark("application");
    tarn::ui::install_qt_translations();
    mark("translations");
#ifdef Q_OS_UNIX
    route_quit_signals(app);
#endif
    if (!early_error.isEmpty())
        return fail_start(early_error, false);

    // A second process on the same data folder would run a second scheduler whose start-up
    // repair would mark the first one's running publish as interrupted.
    const QString data_dir = tarn::app_paths::data_dir_path();
    tarn::SingleInstance instance(data_dir);
    const auto claim = instance.acquire();
    if (claim == tarn::SingleInstance::Claim::Failed)
        return fail_start(instance.failure_text(), true);
    const bool selfcheck = app.arguments().contains(QStringLiteral("--selfcheck"));
    if (claim == tarn::SingleInstance::Claim::HeldByOther && selfcheck) {
        // A self-check that did not check anything must not report success.
        qCCritical(lcMain).noquote()
            << QStringLiteral("自检失败：另一个实例正在使用数据目录 %1").arg(data_dir);
        return 1;
    }
    if (claim == tarn::SingleInstance::Claim::HeldByOther) {
        const bool answered = instance.notify_running_instance();
        qCInfo(lcMain).noquote() << QStringLiteral("已有实例在运行（%1），%2")
                                        .arg(data_dir, answered ? QStringLiteral("已请求其显示窗口")
                                                                : QStringLiteral("未能联系到该实例"));
        return 0;
    }
    // Listening at once lets a second start that comes during our own start-up wait in the
    // socket's queue; its request is served when the event loop runs.
    instance.listen();
    mark("single_instance");

    // Declared before the window, so the window (which holds its parts) goes first.
    tarn::app::Root root;
    std::unique_ptr<tarn::PublishScheduler>& scheduler = root.scheduler;
    std::unique_ptr<tarn::MainWindow> window;
    StartCheck check;
    std::unique_ptr<tarn::db_backup::Keeper> backups;
    try {
        tarn::load_global_stylesheet();
        mark("stylesheet");
        tarn::app::build_settings(root);
        mark("config");
        try {
            check.path = tarn::Database::instance().db_path();
            mark("database");
        } catch (const std::exception& e) {
            if (tarn::db_integrity::is_corruption(e))
                return fail_start(tarn::db_integrity::damaged_text(
                                      QDir(data_dir).filePath(QStringLiteral("tarn.db")), exception_text(e)),
                                  true);
            return fail_start(QStringLiteral("数据库无法打开：%1").arg(exception_text(e)), true);
        }
        check.hold();
        // A media replacement cut short by a crash must not leave a content's folder half-swapped.
        tarn::content_manager::recover_media_folders();
        mark("media_folders");

        tarn::app::build_scheduler(root);
        // The start-up repair reports before any window can show it; keep its notices for the window.
        QStringList start_notices;
        const auto early = QObject::connect(scheduler.get(), &tarn::PublishScheduler::notice,
                                            [&start_notices](const QString& text) { start_notices << text; });
        scheduler->start();
        QObject::disconnect(early);
        mark("scheduler");

        // Nothing adds or removes rows from here until the home page has shown its counts.
        tarn::HomePage::prefetch_counts(tarn::Database::instance().db_path());
        window = tarn::app::build_window(root);
        mark("window_built");
        tarn::HomePage::discard_prefetched_counts();
        // Pacing rules and a pause kept from the last run apply before the first item starts.
        mark("window");
        scheduler->set_settings(root.settings.get());
        auto* tray = new tarn::TrayIcon(window.get());
        window->attach_tray(tray);
        auto* awake = new tarn::KeepAwake(scheduler.get(), root.settings.get(), window.get());
        QObject::connect(awake, &tarn::KeepAwake::reason_changed, tray, &tarn::TrayIcon::set_awake_reason);
        mark("tray");
        window->show();
        mark("show");
        if (!start_notices.isEmpty())
            window->show_notice(start_notices.join(QStringLiteral("；")));
        // A large repair runs from here on, between events; the line says why nothing publishes
        // yet, until the repair's own notice (or, when it changed nothing, its end) replaces it.
        if (scheduler->is_repairing()) {
            window->show_notice(tarn::PublishScheduler::REPAIRING_TEXT);
            QObject::connect(scheduler.get(), &tarn::PublishScheduler::repair_ended, window.get(),
                             [shown = window.get()] {
                                 if (shown->statusBar()->currentMessage() ==
                                     tarn::PublishScheduler::REPAIRING_TEXT)
                                     shown->statusBar()->clearMessage();
                             });
        }
        QObject::connect(&instance, &tarn::SingleInstance::show_requested, tray,
                         &tarn::TrayIcon::show_main_window);

        auto& guard = tarn::db_integrity::Guard::instance();
        // A damaged page met at start or later: nothing more is published from this file.
        QObject::connect(
            &guard, &tarn::db_integrity::Guard::damaged, window.get(),
            [&scheduler, &window](const QString& path, const QString& detail) {
                try {
                    scheduler->stop();
                } catch (const std::exception& e) {
                    qCCritical(lcMain).noquote() << exception_text(e);
                }
                const QString text = tarn::db_integrity::damaged_text(path, detail);
                window->show_notice(
                    QStringLiteral("数据库文件已损坏，发布已暂停：%1").arg(QDir::toNativeSeparators(path)));
                show_damage(window.get(), text);
            });
        check.on_done = [&check, &scheduler, &backups] {
            const QList<qint64> held =
                tarn::db_integrity::Guard::instance().end_check(check.verdict, check.path);
            if (!check.verdict.ok)
                return;
            for (const qint64 task : held)
                scheduler->enqueue_task(task);
            // Never from a file the check refused: a damaged copy would push good ones out.
            backups = std::make_unique<tarn::db_backup::Keeper>(check.path);
            backups->start();
        };
        check.start();
        tarn::db_backup::set_before_restore([&scheduler, &backups] {
            scheduler->stop();
            tarn::engine::EngineRun::end_all();
            if (backups)
                backups->wait();
        });
    } catch (const std::exception& e) {
        return fail_start(exception_text(e), true);
    }

    if (qEnvironmentVariableIsSet("TARN_STARTUP_TIMING")) {
        QTimer::singleShot(0, &app, [&startup_clock, cpu_at_main] {
            tarn::startup_line::print(startup_clock, cpu_at_main);
        });
    }
    if (selfcheck)
        QTimer::singleShot(1500, &app, [&check, shown = window.get()] {
            // A self-check passes only on a database the check took, with the window up.
            if (check.refused()) {
                qCCritical(lcMain).noquote() << QStringLiteral("自检失败：数据库文件已损坏：%1")
                                                    .arg(QDir::toNativeSeparators(check.path));
                QCoreApplication::exit(3);
                return;
            }
            if (!shown->window_created()) {
                const QString text = QStringLiteral("自检失败：主窗口未能创建");
                qCCritical(lcMain).noquote() << text;
                std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
                QCoreApplication::exit(1);
                return;
            }
            QCoreApplication::exit(0);
        });
    // What the engine offers is asked once the window is up, in the background; until it has
    // answered, publishing goes by what the app knew of the engine before.
    QTimer::singleShot(3000, &app, [] {
        if (auto* asker = tarn::engine_capabilities::Asker::instance())
            asker->refresh_if_stale();
    });

    const int code = app.exec();
    scheduler->stop();
    tarn::db_backup::set_before_restore({});
    if (backups)
        backups->wait();
    // Logins and checks still running end with the application, process trees included.
    tarn::engine::EngineRun::end_all();
    // Lets the next start skip reading the media folder's names when nothing is left in flight.
    try {
        tarn::content_manager::note_media_at_rest();
    } catch (const std::exception& e) {
        qCWarning(lcMain).noquote() << exception_text(e);
    }
#ifdef Q_OS_WIN
    g_exit_code = code;
#endif
    return code;
}
