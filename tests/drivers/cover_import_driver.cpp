// Imports a folder over and over, or changes one content's covers over and over, until it is
// killed. The fault tests kill it at random moments and then check contents and cover folders.
//   cover_import_driver --import <folder>
//   cover_import_driver --covers <content id> <cover file>...
//   cover_import_driver --edit <content id> <video> <cover or "-">...
// A cover change cycles through the files as portrait, then as portrait and landscape, then
// clears the covers. An edit replaces the video and the covers together, cycling through the pairs
// ("-": no cover). TARN_BASE_DIR names the base folder.
#include "contents/content_manager.h"
#include "contents/covers.h"
#include "contents/folder_import.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

void say(const char* what) {
    std::fprintf(stdout, "%s\n", what);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return 2;
    namespace cm = tarn::content_manager;
    namespace fi = tarn::folder_import;
    try {
        if (args.first() == QLatin1String("--import")) {
            say("ready");
            for (qint64 pass = 0;; ++pass) {
                for (const QString& source : fi::list_sources(args.at(1))) {
                    const fi::Planned planned = fi::plan_source(source, {QStringLiteral("douyin")});
                    if (!planned.ok())
                        continue;
                    fi::import_planned(planned, pass % 2 ? cm::STATUS_READY : cm::STATUS_DRAFT);
                    say("imported");
                }
            }
        }
        if (args.first() == QLatin1String("--covers") && args.size() >= 3) {
            const qint64 content_id = args.at(1).toLongLong();
            const QStringList files = args.mid(2);
            say("ready");
            for (qint64 round = 0;; ++round) {
                const QString file = files.at(int(round % files.size()));
                switch (round % 3) {
                case 0:
                    tarn::covers::set_covers(content_id, {file, {}});
                    break;
                case 1:
                    tarn::covers::set_covers(content_id, {file, files.at(int((round + 1) % files.size()))});
                    break;
                default:
                    tarn::covers::set_covers(content_id, {});
                }
                say("changed");
            }
        }
        if (args.first() == QLatin1String("--edit") && args.size() >= 4) {
            const qint64 content_id = args.at(1).toLongLong();
            const QStringList pairs = args.mid(2);
            say("ready");
            for (qint64 round = 0;; ++round) {
                const int pair = int(round % (pairs.size() / 2));
                const QString cover = pairs.at(2 * pair + 1);
                cm::update_content(content_id, std::nullopt, std::nullopt, std::nullopt,
                                   QStringList{pairs.at(2 * pair)},
                                   tarn::covers::Covers{cover == QLatin1String("-") ? QString() : cover, {}});
                say("edited");
            }
        }
    } catch (const tarn::Error& e) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(e.message()));
        return 1;
    }
    return 2;
}
