// The floor the application's start-up is compared with: a bare Qt window holding a tree view,
// started and timed the way the application is (from main to the first event loop turn after
// show), with the same "startup_ms=" line and the same --selfcheck exit. `--with-text` adds one
// line of Chinese text, the fixed price of the first CJK face.
#include "core/startup_line.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QTreeView>

#include <ctime>

int main(int argc, char* argv[]) {
    QElapsedTimer startup_clock;
    startup_clock.start();
    // Processor time of the process since main (on POSIX; the start-up benchmark runs there), the
    // steadier figure on a shared machine.
    const std::clock_t cpu_at_main = std::clock();
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QTreeView(&window));
    if (app.arguments().contains(QStringLiteral("--with-text")))
        window.setMenuWidget(new QLabel(QStringLiteral("岚帆 Tarn 工作台"), &window));
    window.resize(1080, 720);
    window.show();
    QTimer::singleShot(0, &app, [&startup_clock, cpu_at_main] {
        tarn::startup_line::print(startup_clock, cpu_at_main);
    });
    if (app.arguments().contains(QStringLiteral("--selfcheck")))
        QTimer::singleShot(1500, &app, [] { QCoreApplication::exit(0); });
    return app.exec();
}
