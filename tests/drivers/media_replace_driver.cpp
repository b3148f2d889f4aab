// Replaces one content's media over and over, alternating between sets of files, or creates
// contents from the same files over and over, until it is killed. The fault tests kill it at
// random moments and then check the media folders.
//   media_replace_driver <content id> <file>... [-- <file>...]...
//   media_replace_driver --create <file>...
// TARN_BASE_DIR names the base folder.
#include "contents/content_manager.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return 2;
    if (args.first() == QLatin1String("--create")) {
        std::fprintf(stdout, "ready\n");
        std::fflush(stdout);
        for (;;) {
            try {
                tarn::content_manager::create_content(tarn::content_manager::TYPE_IMAGE_NOTE,
                                                      QStringLiteral("批量新建"), {}, {}, args.mid(1));
                std::fprintf(stdout, "created\n");
                std::fflush(stdout);
            } catch (const tarn::Error& e) {
                std::fprintf(stderr, "%s\n", qUtf8Printable(e.message()));
                return 1;
            }
        }
    }
    const qint64 content_id = args.first().toLongLong();
    QList<QStringList> sets{{}};
    for (const QString& a : args.mid(1)) {
        if (a == QLatin1String("--"))
            sets.append(QStringList());
        else
            sets.last() << a;
    }
    std::fprintf(stdout, "ready\n");
    std::fflush(stdout);
    for (qint64 round = 0;; ++round) {
        try {
            tarn::content_manager::update_content(content_id, std::nullopt, std::nullopt, std::nullopt,
                                                  sets.at(int(round % sets.size())));
            std::fprintf(stdout, "replaced\n");
            std::fflush(stdout);
        } catch (const tarn::Error& e) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(e.message()));
            return 1;
        }
    }
}
