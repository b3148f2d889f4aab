// The floor the application's start-up is compared with: a bare Qt window holding a tree view,
// started and timed the way the application is (from main to the first event loop turn after
// show), with the same "startup_ms=" line and the same --selfcheck exit.
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>
#include <QTreeView>

#include <cstdio>

int main(int argc, char* argv[]) {
    QElapsedTimer startup_clock;
    startup_clock.start();
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QTreeView(&window));
    window.resize(1080, 720);
    window.show();
    QTimer::singleShot(0, &app, [&startup_clock] {
        std::fprintf(stderr, "startup_ms=%lld\n", static_cast<long long>(startup_clock.elapsed()));
        std::fflush(stderr);
    });
    if (app.arguments().contains(QStringLiteral("--selfcheck")))
        QTimer::singleShot(1500, &app, [] { QCoreApplication::exit(0); });
    return app.exec();
}
