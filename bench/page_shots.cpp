// Screenshots of pages for the README: the main window over a data folder (TARN_BASE_DIR),
// shown on one page and saved as PNG once painted.
//   [PAGE_SHOTS_SIZE=WxH] page_shots <page-key> <out.png> [<page-key> <out.png> …]
#include "core/config.h"
#include "db/database.h"
#include "publish/scheduler.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QFont>
#include <QPixmap>
#include <QTest>
#include <QTreeView>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setFont(tarn::application_font());
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.size() % 2) {
        std::fprintf(stderr, "usage: page_shots <page-key> <out.png> [...]\n");
        return 2;
    }
    tarn::load_global_stylesheet();
    tarn::AppConfig config;
    tarn::PublishScheduler scheduler; // not started: nothing runs while the pictures are taken
    tarn::MainWindow window(&config, &scheduler);
    // PAGE_SHOTS_SIZE=WxH: a taller window shows a long page whole.
    const QStringList size = qEnvironmentVariable("PAGE_SHOTS_SIZE").split(QLatin1Char('x'));
    if (size.size() == 2)
        window.resize(size[0].toInt(), size[1].toInt());
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    for (int i = 0; i < args.size(); i += 2) {
        if (!window.navigate_to(args[i])) {
            std::fprintf(stderr, "no page %s\n", qPrintable(args[i]));
            return 1;
        }
        QTest::qWait(300);
        if (!window.grab().save(args[i + 1])) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(args[i + 1]));
            return 1;
        }
    }
    return 0;
}
