// tarn-cli: the engine runners and the database check from a shell, for scripts and diagnostics.
// Exit codes: 0 success / healthy, 1 failed, 2 unknown / unhealthy, 64 bad usage.

#include "core/app_paths.h"
#include "db/backup.h"
#include "db/database.h"
#include "db/integrity.h"
#include "engine/publish_adapter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QStringList>

#include <cstdio>
#include <exception>

namespace pa = tarn::publish_adapter;

namespace {

// Scripts branch on these numbers, so a new outcome has to map onto one of them. EXIT_UNKNOWN also
// covers an engine that is not ready and a database file that does not exist.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_UNKNOWN = 2;
constexpr int EXIT_USAGE = 64;

const char* const USAGE = "usage:\n"
                          "  tarn-cli engine\n"
                          "  tarn-cli login PLATFORM ACCOUNT\n"
                          "  tarn-cli check PLATFORM ACCOUNT\n"
                          "  tarn-cli publish PLATFORM TYPE ACCOUNT --title T [--body B] [--tags a,b]\n"
                          "                   [--schedule \"YYYY-MM-DD HH:MM\"] MEDIA...\n"
                          "  tarn-cli db-check\n"
                          "  tarn-cli backup [PATH]\n"
                          "  tarn-cli restore BACKUP\n"
                          "PLATFORM: douyin | xiaohongshu | kuaishou | tencent; TYPE: video | image_note\n";

// Output is UTF-8 whatever the console's locale. The temporary byte array lives until the end of
// the full expression, so its pointer stays valid for fputs. Flushing after every line lets a
// script reading through a pipe see it at once.
void print_line(FILE* stream, const QString& text) {
    std::fputs(text.toUtf8().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Returns the exit code so that a command can leave with one return statement. Everything goes to
// stderr, which keeps stdout free for results.
int usage(const QString& error = {}) {
    if (!error.isEmpty())
        print_line(stderr, QStringLiteral("tarn-cli: %1").arg(error));
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
}

// Login, check and publish all end here. Any state other than the two named strings yields 2, so a
// state added to the engine later reads as unknown, not as success.
int report(const pa::EngineResult& result) {
    print_line(stdout, result.to_string());
    if (result.state == QLatin1String("success"))
        return EXIT_OK;
    if (result.state == QLatin1String("failed"))
        return EXIT_FAILED;
    return EXIT_UNKNOWN;
}

int cmd_engine(const QStringList& args) {
    if (!args.isEmpty())
        return usage(QStringLiteral("engine takes no arguments"));
    const auto [ready, reason] = pa::ensure_engine_ready();
    if (!ready) {
        print_line(stdout, reason);
        return EXIT_UNKNOWN;
    }
    print_line(stdout, QStringLiteral("引擎就绪：%1").arg(QDir::toNativeSeparators(pa::get_sau_root())));
    return EXIT_OK;
}

int cmd_db_check(const QStringList& args) {
    if (!args.isEmpty())
        return usage(QStringLiteral("db-check takes no arguments"));
    // A check never creates what it is asked to check.
    const QString path = QDir(tarn::app_paths::data_dir_path()).filePath(QStringLiteral("tarn.db"));
    // isFile is also false for a directory of that name, which is then reported as missing.
    if (!QFileInfo(path).isFile()) {
        print_line(stdout, QStringLiteral("数据库不存在：%1").arg(QDir::toNativeSeparators(path)));
        return EXIT_UNKNOWN;
    }
    // Opening or checking the file can throw. Both handlers turn that into a printed line and exit
    // code 2, so a file that cannot be opened counts as unhealthy.
    try {
        tarn::Database db(path);
        const auto [healthy, text] = db.integrity_check();
        print_line(stdout, text);
        // Tested before the health verdict: a pending upgrade problem gives 2 even when the
        // integrity check passed, and it skips the restore hint below.
        if (!db.legacy_upgrade_problem().isEmpty()) {
            print_line(stdout, db.legacy_upgrade_problem());
            return EXIT_UNKNOWN;
        }
        if (!healthy) {
            // The hint presents the first entry as the latest backup, so list_backups has to
            // return the newest first. The empty case is split off because first() needs a
            // non-empty list.
            const QStringList backups = tarn::db_backup::list_backups(tarn::db_backup::backups_dir(path));
            print_line(stdout,
                       backups.isEmpty()
                           ? QStringLiteral("数据库未通过检查，且没有可用的备份")
                           : QStringLiteral("数据库未通过检查。退出岚帆 Tarn 后可用 tarn-cli restore %1 "
                                            "恢复最近的备份（共 %2 份，在 %3）")
                                 .arg(QDir::toNativeSeparators(backups.first()))
                                 .arg(backups.size())
                                 .arg(QDir::toNativeSeparators(tarn::db_backup::backups_dir(path))));
        }
        return healthy ? EXIT_OK : EXIT_UNKNOWN;
    } catch (const tarn::Error& e) {
        print_line(stdout, QStringLiteral("数据库无法打开：%1").arg(e.message()));
        return EXIT_UNKNOWN;
    } catch (const std::exception& e) {
        print_line(stdout, QStringLiteral("数据库无法打开：%1").arg(QString::fromUtf8(e.what())));
        return EXIT_UNKNOWN;
    }
}

// Backup and restore take the path from here, while cmd_db_check builds the same one itself; a
// changed file name has to be changed in both places.
QString db_file() {
    return QDir(tarn::app_paths::data_dir_path()).filePath(QStringLiteral("tarn.db"));
}

int cmd_backup(const QStringList& args) {
    if (args.size() > 1)
        return usage(QStringLiteral("backup takes at most one PATH"));
    const QString path = db_file();
    if (!QFileInfo(path).isFile()) {
        print_line(stdout, QStringLiteral("数据库不存在：%1").arg(QDir::toNativeSeparators(path)));
        return EXIT_UNKNOWN;
    }
    // A damaged file copied into the backups would push the good copies out.
    const auto verdict = tarn::db_integrity::quick_check_file(path);
    if (!verdict.ok) {
        print_line(stdout, tarn::db_integrity::damaged_text(path, verdict.detail));
        return EXIT_UNKNOWN;
    }
    // value(0) yields an empty string when no PATH was given, where args[0] would be out of range.
    const auto result = tarn::db_backup::make_backup(path, args.value(0));
    print_line(stdout, result.message);
    return result.ok ? EXIT_OK : EXIT_FAILED;
}

int cmd_restore(const QStringList& args) {
    if (args.size() != 1)
        return usage(QStringLiteral("restore needs BACKUP"));
    const QString data_dir = tarn::app_paths::data_dir_path();
    // The application holds this lock while it runs; swapping its database under it would lose
    // whatever it writes next.
    QLockFile lock(QDir(data_dir).filePath(QStringLiteral("tarn.lock")));
    // Zero turns off expiry by age, so a lock held for days by a running application still counts.
    // Only a lock whose owner is gone can be treated as stale.
    lock.setStaleLockTime(0);
    // Nothing waits here: one immediate try, then one more after clearing a leftover lock file,
    // which fails while its owner lives. A data directory that does not exist skips the lock,
    // since the lock file could not be created in it. Once taken, the lock is held until the
    // function returns and so covers the restore.
    if (QFileInfo(data_dir).isDir() && !lock.tryLock(0) && !(lock.removeStaleLockFile() && lock.tryLock(0))) {
        print_line(stdout, QStringLiteral("岚帆 Tarn 正在使用数据目录 %1，请先退出程序再恢复")
                               .arg(QDir::toNativeSeparators(data_dir)));
        return EXIT_FAILED;
    }
    // Lets a backup be restored where no data directory exists yet.
    QDir().mkpath(data_dir);
    const auto result = tarn::db_backup::restore(args[0], db_file());
    print_line(stdout, result.message);
    return result.ok ? EXIT_OK : EXIT_FAILED;
}

// Options and positional arguments may be mixed: "douyin video acc a.mp4 --title T b.mp4" leaves
// five positionals, the last two being media. A repeated option keeps its last value.
int cmd_publish(const QStringList& args) {
    QStringList positional;
    QString title;
    QString body;
    QString tags_text;
    QString schedule;
    // Kept apart from the text so that an explicit empty title, --title "", counts as given.
    bool has_title = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        QString* target = nullptr;
        if (arg == QLatin1String("--title")) {
            target = &title;
            has_title = true;
        } else if (arg == QLatin1String("--body")) {
            target = &body;
        } else if (arg == QLatin1String("--tags")) {
            target = &tags_text;
        } else if (arg == QLatin1String("--schedule")) {
            target = &schedule;
        } else if (arg == QLatin1String("--")) {
            // Everything after a bare "--" is positional, which allows media paths that begin with
            // two dashes.
            positional << args.mid(i + 1);
            break;
        } else if (arg.startsWith(QLatin1String("--"))) {
            return usage(QStringLiteral("unknown option %1").arg(arg));
        }
        if (target) {
            // The next argument is taken as the value even if it looks like an option: "--title
            // --body" sets the title to "--body". Advancing i keeps the value from being read
            // again as a positional.
            if (i + 1 >= args.size())
                return usage(QStringLiteral("%1 needs a value").arg(arg));
            *target = args[++i];
        } else {
            positional << arg;
        }
    }
    if (!has_title)
        return usage(QStringLiteral("publish needs --title"));
    // Three fixed positionals plus at least one media path make four.
    if (positional.size() < 4)
        return usage(QStringLiteral("publish needs PLATFORM TYPE ACCOUNT and at least one MEDIA path"));

    QStringList tags;
    // Blank entries are dropped, so "a, ,b," gives a and b, and an absent --tags gives an empty
    // list.
    for (const QString& tag : tags_text.split(QLatin1Char(','))) {
        const QString trimmed = tag.trimmed();
        if (!trimmed.isEmpty())
            tags << trimmed;
    }
    return report(pa::run_publish(positional[0], positional[1], positional[2], positional.mid(3), title, body,
                                  tags, schedule));
}

} // namespace

// The first word selects the command and the remaining ones are handed on; each command returns
// the process exit code.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarn-cli"));
    // The application object has to exist before arguments() is called; mid(1) drops the program
    // name.
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.takeFirst();

    if (command == QLatin1String("-h") || command == QLatin1String("--help") ||
        command == QLatin1String("help")) {
        // Requested help is a result, so it goes to stdout with code 0, unlike the same text after
        // a usage error.
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (command == QLatin1String("engine"))
        return cmd_engine(args);
    if (command == QLatin1String("db-check"))
        return cmd_db_check(args);
    if (command == QLatin1String("backup"))
        return cmd_backup(args);
    if (command == QLatin1String("restore"))
        return cmd_restore(args);
    if (command == QLatin1String("login") || command == QLatin1String("check")) {
        if (args.size() != 2)
            return usage(QStringLiteral("%1 needs PLATFORM ACCOUNT").arg(command));
        return report(command == QLatin1String("login") ? pa::run_login(args[0], args[1])
                                                        : pa::run_check(args[0], args[1]));
    }
    if (command == QLatin1String("publish"))
        return cmd_publish(args);
    return usage(QStringLiteral("unknown command %1").arg(command));
}
