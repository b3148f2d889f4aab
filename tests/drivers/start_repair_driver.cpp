// Starts the publish scheduler on a base whose last run left many items unfinished, with the
// repair in slices after start() as the application does it, says "repairing" once start() has
// returned and "ended" when the repair has, then lets the queue run a little before it exits. The
// fault test kills it at random moments of the repair and starts it again.
// TARN_BASE_DIR names the base folder.
#include "publish/scheduler.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    tarn::PublishScheduler::set_repair_in_slices_above(0);
    tarn::PublishScheduler scheduler;
    QObject::connect(&scheduler, &tarn::PublishScheduler::repair_ended, &app, [&app] {
        std::fprintf(stdout, "ended\n");
        std::fflush(stdout);
        // Long enough for a few due polls and a queue that wrongly took a repaired item.
        QTimer::singleShot(400, &app, &QCoreApplication::quit);
    });
    scheduler.start();
    if (scheduler.is_repairing()) {
        std::fprintf(stdout, "repairing\n");
        std::fflush(stdout);
    }
    const int code = app.exec();
    scheduler.stop();
    return code;
}
