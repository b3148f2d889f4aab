// The real application killed with SIGKILL at random moments while it publishes through the
// simulator, and a media replacement or a content creation killed mid-way, on one base folder over
// many rounds. After every kill: the database is sound, no item was handed to the engine more
// often than its confirmed retries + 1, and every content has media and a media folder that holds
// exactly the files its row names.
// TARN_KILL_ROUNDS=N runs N rounds (default 10, about 30 s).

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "db/database.h"
#include "engine/publish_adapter.h"
#include "publish/task_service.h"
#include "support/mp4_bytes.h"
#include "support/process_kill.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QtTest>

#include <chrono>
#include <filesystem>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace tarn;

namespace {

constexpr int ITEMS_PER_ROUND = 3;

QProcessEnvironment app_env(const QString& base) {
    auto env = test::app_env(base);
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("tarn.*.info=false;qt.qpa.*=false"));
    return env;
}

using test::sim_runs;

// std::filesystem's setter goes through _wutime on Windows, which cannot open a folder and
// throws; a folder's time is set there through a handle opened with backup semantics.
bool set_folder_time(const std::filesystem::path& folder, std::filesystem::file_time_type time) {
#ifdef Q_OS_WIN
    using ticks_100ns = std::chrono::duration<qint64, std::ratio<1, 10'000'000>>;
    constexpr qint64 FILETIME_1970 = 116444736000000000LL;
    const quint64 ticks = quint64(
        std::chrono::duration_cast<ticks_100ns>(std::chrono::file_clock::to_sys(time).time_since_epoch()).count() +
        FILETIME_1970);
    const FILETIME written{DWORD(ticks & 0xffffffffu), DWORD(ticks >> 32)};
    HANDLE h = CreateFileW(folder.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = SetFileTime(h, nullptr, nullptr, &written);
    CloseHandle(h);
    return ok;
#else
    std::error_code ec;
    std::filesystem::last_write_time(folder, time, ec);
    return !ec;
#endif
}

// The simulator children that outlived the killed application (pid checked against its command
// line, so a recycled pid is left alone).
int kill_orphans(const QList<QJsonObject>& runs) {
    int killed = 0;
    for (const QJsonObject& r : runs) {
        const qint64 pid = r.value(QStringLiteral("pid")).toInteger();
        if (pid <= 0)
            continue;
#ifdef Q_OS_LINUX
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains("sau_cli.py"))
            continue;
#else
        if (!test::process_alive(pid))
            continue;
#endif
        if (test::kill_hard(pid))
            ++killed;
    }
    return killed;
}

// The --account value as the simulator read it.
QString argv_account(const QJsonObject& run) {
    return run.value(QStringLiteral("options")).toObject().value(QStringLiteral("--account")).toString();
}

void write_file(const QString& path, qint64 size, char fill) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QByteArray chunk(1 << 20, fill);
    for (qint64 done = 0; done < size; done += chunk.size())
        f.write(chunk.constData(), std::min<qint64>(chunk.size(), size - done));
}

void kill_and_reap(QProcess& p) {
    if (p.state() == QProcess::NotRunning)
        return;
    test::kill_hard(p.processId());
    p.waitForFinished(5000);
}

// After a kill and start-up recovery: no staging is left, every cover row names files that are
// in cover_<id> (and the folder holds nothing else), every imported video has its cover, and every
// content still makes a publish command.
void check_contents_whole(const QString& import_title_prefix) {
    auto& db = Database::instance();
    QCOMPARE(db.integrity_check().second, QStringLiteral("ok"));
    const QString media_root = QFileInfo(content_manager::media_dir(0)).path();
    QStringList staging;
    for (const QString& name :
         QDir(media_root).entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (name.startsWith(QLatin1Char('.')) || covers::is_in_flight_name(name))
            staging << name;
    QVERIFY2(staging.isEmpty(), qPrintable(staging.join(QLatin1Char(' '))));

    QSet<QString> cover_folders;
    for (const QString& name : QDir(media_root).entryList({QStringLiteral("cover_*")}, QDir::Dirs))
        cover_folders.insert(name);
    for (const Row& c : content_manager::list_contents()) {
        const qint64 id = c.value(QStringLiteral("id")).toLongLong();
        const QString type = c.value(QStringLiteral("type")).toString();
        const QStringList media = c.value(QStringLiteral("media_paths")).toStringList();
        QVERIFY2(!media.isEmpty(), qPrintable(QStringLiteral("content %1 has no media").arg(id)));
        QSet<QString> named;
        for (const QString& p : media) {
            QVERIFY2(QFileInfo(p).isFile(), qPrintable(p));
            named.insert(QFileInfo(p).fileName());
        }
        const QStringList present =
            QDir(content_manager::media_dir(id)).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(QSet<QString>(present.cbegin(), present.cend()), named);

        const covers::Covers cover = covers::load(id);
        QSet<QString> cover_files;
        for (const QString& p : {cover.portrait, cover.landscape})
            if (!p.isEmpty()) {
                QVERIFY2(QFileInfo(p).isFile(), qPrintable(QStringLiteral("content %1: %2").arg(id).arg(p)));
                QCOMPARE(QFileInfo(p).path(), covers::cover_dir(id));
                cover_files.insert(QFileInfo(p).fileName());
            }
        if (type == content_manager::TYPE_VIDEO &&
            c.value(QStringLiteral("title")).toString().startsWith(import_title_prefix))
            QVERIFY2(!cover.portrait.isEmpty(),
                     qPrintable(QStringLiteral("imported video %1 lost its cover").arg(id)));
        const QString cover_folder = QStringLiteral("cover_%1").arg(id);
        if (cover_files.isEmpty()) {
            QVERIFY2(!cover_folders.contains(cover_folder), qPrintable(cover_folder));
        } else {
            const QStringList held = QDir(covers::cover_dir(id)).entryList(QDir::Files | QDir::Hidden);
            QCOMPARE(QSet<QString>(held.cbegin(), held.cend()), cover_files);
        }
        cover_folders.remove(cover_folder);

        const auto built = publish_adapter::build_publish_command(
            QStringLiteral("douyin"), type, QStringLiteral("acc"), media,
            c.value(QStringLiteral("title")).toString(), {}, {}, {}, cover.portrait, {});
        QVERIFY2(built.value, qPrintable(QStringLiteral("content %1: %2").arg(id).arg(built.refusal)));
    }
    QVERIFY2(cover_folders.isEmpty(), qPrintable(QStringList(cover_folders.values()).join(QLatin1Char(' '))));
}

} // namespace

class FaultKillTest : public QObject {
    Q_OBJECT
private slots:
    void killed_anywhere_publishes_nothing_twice_and_keeps_media_whole();
    void killed_app_takes_its_engine_and_the_browser_along();
    void killed_import_and_cover_change_leave_contents_whole();
    void killed_during_the_start_repair_loses_nothing();
    void swap_cut_after_a_clean_run_is_still_recovered_data();
    void swap_cut_after_a_clean_run_is_still_recovered();

private:
    void check_world(const QString& engine_root, const QHash<qint64, int>& retries);
};

void FaultKillTest::check_world(const QString& engine_root, const QHash<qint64, int>& retries) {
    auto& db = Database::instance();
    QCOMPARE(db.integrity_check().second, QStringLiteral("ok"));

    // Every account belongs to exactly one item, so the account in argv names the item.
    QHash<QString, qint64> item_of_account;
    for (const Row& r : db.query(QStringLiteral("SELECT i.id, a.account_name FROM publish_task_items i "
                                                "JOIN accounts a ON a.id = i.account_id")))
        item_of_account.insert(r.value(QStringLiteral("account_name")).toString(),
                               r.value(QStringLiteral("id")).toLongLong());
    QHash<qint64, int> published;
    for (const QJsonObject& run : sim_runs(engine_root)) {
        if (!run.value(QStringLiteral("action")).toString().startsWith(QLatin1String("upload-")))
            continue;
        const QString account = argv_account(run);
        QVERIFY2(item_of_account.contains(account), qPrintable(account));
        published[item_of_account.value(account)] += 1;
    }
    for (auto it = published.cbegin(); it != published.cend(); ++it)
        QVERIFY2(it.value() <= retries.value(it.key()) + 1,
                 qPrintable(QStringLiteral("item %1 published %2 times after %3 retries")
                                .arg(it.key())
                                .arg(it.value())
                                .arg(retries.value(it.key()))));

    for (const Row& c : content_manager::list_contents()) {
        const qint64 id = c.value(QStringLiteral("id")).toLongLong();
        const QStringList paths = c.value(QStringLiteral("media_paths")).toStringList();
        // A creation cut short must not leave a content without media behind.
        QVERIFY2(!paths.isEmpty(), qPrintable(QStringLiteral("content %1 has no media").arg(id)));
        if (!paths.first().startsWith(content_manager::media_dir(id)))
            continue; // the publish fixture's video lies outside the library
        QSet<QString> named;
        for (const QString& p : paths) {
            QVERIFY2(QFileInfo(p).isFile(), qPrintable(p));
            named.insert(QFileInfo(p).fileName());
        }
        const QStringList present =
            QDir(content_manager::media_dir(id)).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(QSet<QString>(present.cbegin(), present.cend()), named);
    }
    const QString media_root = QFileInfo(content_manager::media_dir(0)).path();
    const QStringList leftovers =
        QDir(media_root)
            .entryList({QStringLiteral(".content_*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));
}

void FaultKillTest::killed_anywhere_publishes_nothing_twice_and_keeps_media_whole() {
    const int rounds = qEnvironmentVariableIsSet("TARN_KILL_ROUNDS")
                           ? std::max(1, qEnvironmentVariableIntValue("TARN_KILL_ROUNDS"))
                           : 10;
    QRandomGenerator rng(qEnvironmentVariableIsSet("TARN_KILL_SEED")
                             ? quint32(qEnvironmentVariableIntValue("TARN_KILL_SEED"))
                             : QRandomGenerator::global()->generate());
    test::TempBase base;
    base.write_config(R"({"publish_gap_min_sec": 0.01, "publish_gap_max_sec": 0.05,
                          "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 60})");
    const QString engine = base.install_dev_engine();

    // Publish fixture: one video outside the library.
    const QString video = base.file(QStringLiteral("clip.mp4"));
    QFile(video).open(QIODevice::WriteOnly);
    qint64 video_content = 0;
    // Media fixture: a content of the library and two sets of large-ish files to swap between.
    QStringList set_a, set_b;
    for (int i = 0; i < 3; ++i) {
        set_a << base.file(QStringLiteral("a%1.jpg").arg(i));
        set_b << base.file(QStringLiteral("b%1.png").arg(i));
        write_file(set_a.last(), 3 << 20, char('a' + i));
        write_file(set_b.last(), 2 << 20, char('k' + i));
    }
    set_b << base.file(QStringLiteral("b3.png"));
    write_file(set_b.last(), 1 << 20, 'z');
    // Small files for the creations, so that many rounds of them stay small on disk.
    QStringList set_c;
    for (int i = 0; i < 3; ++i) {
        set_c << base.file(QStringLiteral("c%1.jpg").arg(i));
        write_file(set_c.last(), 64 << 10, char('p' + i));
    }
    qint64 media_content = 0;
    {
        auto& db = Database::instance();
        video_content =
            db.execute(
                  QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 't', ?)"),
                  {content_manager::encode_media_paths({video})})
                .lastrowid;
        media_content = content_manager::create_content(content_manager::TYPE_IMAGE_NOTE, QStringLiteral("m"),
                                                        QString(), QString(), set_a);
        db.close();
    }

    const QStringList scenarios = {QStringLiteral("success"), QStringLiteral("slow:0.3"),
                                   QStringLiteral("hang"), QStringLiteral("failed"),
                                   QStringLiteral("slow:0.3")};
    QJsonObject scenario_map;
    QHash<qint64, int> retries;
    int app_kills = 0, driver_kills = 0, orphans = 0, replacements = 0, creations = 0;
    const QString driver_exe = QStringLiteral(TARN_TEST_MEDIA_DRIVER);
    QStringList replace_args{QString::number(media_content)};
    replace_args << set_a << QStringLiteral("--") << set_b;
    const QStringList create_args = QStringList{QStringLiteral("--create")} + set_c;

    for (int round = 0; round < rounds; ++round) {
        {
            auto& db = Database::instance();
            const qint64 task =
                db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at) "
                                          "VALUES (?, 'scheduled', strftime('%Y-%m-%d %H:%M', "
                                          "'now', 'localtime'))"),
                           {video_content})
                    .lastrowid;
            for (int k = 0; k < ITEMS_PER_ROUND; ++k) {
                const QString name = QStringLiteral("r%1_%2").arg(round).arg(k);
                const qint64 acc = db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) "
                                                             "VALUES ('douyin', ?)"),
                                              {name})
                                       .lastrowid;
                db.execute(
                    QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                    {task, acc});
                scenario_map.insert(QStringLiteral("douyin/%1/upload-video").arg(name),
                                    scenarios.at(int(rng.bounded(quint32(scenarios.size())))));
            }
            // A person confirms a retry of some earlier item now and then.
            const Rows settled =
                db.query(QStringLiteral("SELECT id FROM publish_task_items "
                                        "WHERE status IN ('failed', 'unknown') ORDER BY id"));
            if (!settled.isEmpty() && rng.bounded(2) == 0) {
                const qint64 item = settled.at(int(rng.bounded(quint32(settled.size()))))
                                        .value(QStringLiteral("id"))
                                        .toLongLong();
                task_service::retry_item(item);
                retries[item] += 1;
            }
            db.close();
            QFile f(QDir(engine).filePath(QStringLiteral("sim_scenarios.json")));
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QJsonDocument(scenario_map).toJson());
        }

        // The driver stands in for the app's own editor, so it runs before the app, never beside a
        // starting app: start-up settles half-replaced folders, which only one instance may do.
        // Even rounds replace media, odd ones create contents.
        QProcess driver;
        QElapsedTimer clock;
        driver.setProcessEnvironment(app_env(base.path()));
        driver.start(driver_exe, round % 2 == 0 ? replace_args : create_args);
        QVERIFY(driver.waitForStarted());
        const int driver_ms = 50 + int(rng.bounded(1500));
        clock.start();
        while (driver.state() != QProcess::NotRunning && clock.elapsed() < driver_ms)
            QTest::qWait(5);
        // Ours is the only end either program may meet; the exit status cannot tell, since a
        // process ended on Windows reads as a normal exit with the code it was given.
        const bool driver_killed = driver.state() != QProcess::NotRunning;
        if (driver_killed) {
            kill_and_reap(driver);
            ++driver_kills;
        }

        QProcess app;
        app.setProcessEnvironment(app_env(base.path()));
        app.setStandardOutputFile(QProcess::nullDevice());
        app.setStandardErrorFile(QProcess::nullDevice());
        app.start(QStringLiteral(TARN_TEST_APP_EXE), {});
        QVERIFY(app.waitForStarted());
        // Kill moments spread over start-up, polling, engine runs and gaps.
        const int app_ms = 200 + int(rng.bounded(2800));
        clock.start();
        bool app_killed = false;
        while (app.state() != QProcess::NotRunning) {
            if (clock.elapsed() >= app_ms) {
                kill_and_reap(app);
                ++app_kills;
                app_killed = true;
            }
            QTest::qWait(5);
        }
        if (!driver_killed)
            QFAIL(
                qPrintable(QStringLiteral("media driver ended by itself: ") + driver.readAllStandardError()));
        const QByteArray driver_out = driver.readAllStandardOutput();
        replacements += int(driver_out.count("replaced\n"));
        creations += int(driver_out.count("created\n"));
        QVERIFY2(app_killed,
                 qPrintable(QStringLiteral("the app ended by itself with %1").arg(app.exitCode())));
        orphans += kill_orphans(sim_runs(engine));

        // What start-up does before anything else touches the media folders.
        content_manager::recover_media_folders();
        check_world(engine, retries);
        if (QTest::currentTestFailed()) {
            qWarning("failed in round %d", round + 1);
            return;
        }
    }

    // A last, orderly start settles whatever the kills left running.
    QProcess last;
    last.setProcessEnvironment(app_env(base.path()));
    last.start(QStringLiteral(TARN_TEST_APP_EXE), {QStringLiteral("--selfcheck")});
    QVERIFY(last.waitForFinished(30000));
    QCOMPARE(last.exitCode(), 0);
    kill_orphans(sim_runs(engine));
    check_world(engine, retries);
    QCOMPARE(Database::instance()
                 .scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE status = 'running'"))
                 .toLongLong(),
             0);
    int retry_count = 0;
    for (int n : retries)
        retry_count += n;
    qInfo("kills survived: %d of the application, %d of the media drivers (%d orphaned engine runs "
          "killed, %lld engine runs, %d confirmed retries, %d replacements and %d creations completed)",
          app_kills, driver_kills, orphans, static_cast<long long>(sim_runs(engine).size()), retry_count,
          replacements, creations);
}

// No restart needed: the engine and the child it started (the real engine's browser) end with the
// application itself, so no upload can go on that the ledger will call interrupted.
void FaultKillTest::killed_app_takes_its_engine_and_the_browser_along() {
    test::TempBase base;
    base.write_config(R"({"publish_gap_min_sec": 0.01, "publish_gap_max_sec": 0.05,
                          "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 60})");
    const QString engine = base.install_dev_engine();
    test::write_file(QDir(engine).filePath(QStringLiteral("sim_scenarios.json")),
                     R"({"*/*/upload-video": "grandchild_hang"})");
    {
        auto& db = Database::instance();
        const QString video = base.file(QStringLiteral("clip.mp4"));
        test::write_file(video, "v");
        const qint64 content =
            db.execute(
                  QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 't', ?)"),
                  {content_manager::encode_media_paths({video})})
                .lastrowid;
        const qint64 task =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at) "
                                      "VALUES (?, 'scheduled', strftime('%Y-%m-%d %H:%M', "
                                      "'now', 'localtime'))"),
                       {content})
                .lastrowid;
        const qint64 acc =
            db.execute(
                  QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', 'acc1')"))
                .lastrowid;
        db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                   {task, acc});
        db.close();
    }
    const auto processes = [&engine] {
        QList<qint64> pids;
        for (const QJsonObject& run : sim_runs(engine))
            pids << run.value(QStringLiteral("pid")).toInteger();
        for (const QByteArray& line :
             test::read_file(QDir(engine).filePath(QStringLiteral("sim_children.jsonl"))).split('\n'))
            if (!line.trimmed().isEmpty())
                pids << QJsonDocument::fromJson(line).object().value(QStringLiteral("pid")).toInteger();
        return pids;
    };
    QProcess app;
    app.setProcessEnvironment(app_env(base.path()));
    app.setStandardOutputFile(QProcess::nullDevice());
    app.setStandardErrorFile(QProcess::nullDevice());
    app.start(QStringLiteral(TARN_TEST_APP_EXE), {});
    QVERIFY(app.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(processes().size() == 2, 20000);
    const QList<qint64> pids = processes();
    for (const qint64 pid : pids)
        QVERIFY(test::process_alive(pid));
    kill_and_reap(app);
    // Within a second in practice; the bound is generous for a loaded machine.
    const auto running = [&pids] {
        int n = 0;
        for (const qint64 pid : pids) {
#ifdef Q_OS_LINUX
            // A zombie waiting for its new parent runs nothing any more.
            const QByteArray stat = test::read_file(QStringLiteral("/proc/%1/stat").arg(pid));
            const qsizetype close = stat.lastIndexOf(')');
            n += close > 0 && stat.mid(close + 2, 1) != "Z" ? 1 : 0;
#else
            n += test::process_alive(pid) ? 1 : 0;
#endif
        }
        return n;
    };
    QTRY_COMPARE_WITH_TIMEOUT(running(), 0, 10000);
    QCOMPARE(sim_runs(engine).size(), 1);
}

// A folder import with covers, a cover change and an edit of media and cover together, each killed
// at random moments. Every kill
// leaves contents that are whole (media, cover, status all there) or not there at all: a content
// made of an import that printed nothing yet may appear, but never one more.
void FaultKillTest::killed_import_and_cover_change_leave_contents_whole() {
    const int rounds = qEnvironmentVariableIsSet("TARN_KILL_ROUNDS")
                           ? std::max(1, qEnvironmentVariableIntValue("TARN_KILL_ROUNDS"))
                           : 10;
    const quint32 seed = qEnvironmentVariableIsSet("TARN_KILL_SEED")
                             ? quint32(qEnvironmentVariableIntValue("TARN_KILL_SEED"))
                             : QRandomGenerator::global()->generate();
    QRandomGenerator rng(seed);
    test::TempBase base;
    base.install_dev_engine();

    // Import fixture: two videos with covers, one image note; the covers large enough that a kill
    // often lands inside their copy.
    const QString root = base.file(QStringLiteral("import"));
    const QByteArray mp4 = test::box("ftyp", "isom" + test::be32(512)) +
                           test::box("moov", test::box("mvhd", QByteArray(12, '\0') + test::be32(1000) +
                                                                   test::be32(5000) + QByteArray(80, '\0')));
    for (const char* folder : {"导入_v1", "导入_v2"}) {
        const QString dir = QDir(root).filePath(QString::fromUtf8(folder));
        QDir().mkpath(dir);
        QFile clip(QDir(dir).filePath(QStringLiteral("clip.mp4")));
        QVERIFY(clip.open(QIODevice::WriteOnly));
        clip.write(mp4 + test::box("mdat", QByteArray(2 << 20, 'v')));
        clip.close();
        write_file(QDir(dir).filePath(QStringLiteral("封面.jpg")), 3 << 20, 'c');
    }
    QDir().mkpath(QDir(root).filePath(QStringLiteral("导入_note")));
    write_file(QDir(root).filePath(QStringLiteral("导入_note/1.jpg")), 1 << 20, 'n');
    // Cover change fixture: a video content and covers to cycle through.
    QStringList cover_files;
    for (int i = 0; i < 3; ++i) {
        cover_files << base.file(QStringLiteral("cover%1.%2").arg(i).arg(i == 1 ? "png" : "jpg"));
        write_file(cover_files.last(), (2 + i) << 20, char('x' + i));
    }
    qint64 covered = 0;
    {
        const QString clip = base.file(QStringLiteral("covered.mp4"));
        QFile f(clip);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(mp4);
        f.close();
        covered = content_manager::create_content(content_manager::TYPE_VIDEO, QStringLiteral("封面轮换"), {},
                                                  {}, {clip});
    }
    // Edit fixture: videos of one name, each with the cover of its own fill ('c' without one), so
    // that a video and a cover that do not belong together show.
    QStringList pairs;
    for (int i = 0; i < 3; ++i) {
        const char fill = char('a' + i);
        const QString dir = base.file(QStringLiteral("pair%1").arg(i));
        QDir().mkpath(dir);
        pairs << QDir(dir).filePath(QStringLiteral("clip.mp4"));
        write_file(pairs.last(), 2 << 20, fill);
        if (i == 2) {
            pairs << QStringLiteral("-");
        } else {
            pairs << QDir(dir).filePath(QStringLiteral("cover.jpg"));
            write_file(pairs.last(), 1 << 20, fill);
        }
    }
    content_manager::NewContentExtras paired_extras;
    paired_extras.covers.portrait = pairs.at(1);
    const qint64 paired = content_manager::create_content(
        content_manager::TYPE_VIDEO, QStringLiteral("成对替换"), {}, {}, {pairs.at(0)}, paired_extras);
    Database::instance().close();
    auto first_byte = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.read(1) : QByteArray("?");
    };

    int kills = 0, imports = 0, changes = 0, edits = 0;
    for (int round = 0; round < rounds; ++round) {
        const int mode = round % 3;
        const bool importing = mode == 0;
        const qint64 before =
            Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toLongLong();
        Database::instance().close();
        QProcess driver;
        driver.setProcessEnvironment(app_env(base.path()));
        const QStringList args =
            importing   ? QStringList{QStringLiteral("--import"), root}
            : mode == 1 ? QStringList{QStringLiteral("--covers"), QString::number(covered)} + cover_files
                        : QStringList{QStringLiteral("--edit"), QString::number(paired)} + pairs;
        driver.start(QStringLiteral(TARN_TEST_COVER_DRIVER), args);
        QVERIFY(driver.waitForStarted());
        QVERIFY(driver.waitForReadyRead(10000)); // "ready": the kill lands in the work, not in start-up
        QElapsedTimer clock;
        clock.start();
        const int driver_ms = 20 + int(rng.bounded(600));
        while (driver.state() != QProcess::NotRunning && clock.elapsed() < driver_ms)
            driver.waitForFinished(5);
        QVERIFY2(
            driver.state() != QProcess::NotRunning,
            qPrintable(QStringLiteral("cover driver ended by itself: ") + driver.readAllStandardError()));
        kill_and_reap(driver);
        ++kills;
        const QByteArray out = driver.readAllStandardOutput();
        const int reported = int(out.count("imported"));
        imports += reported;
        changes += int(out.count("changed"));
        edits += int(out.count("edited"));

        // What start-up does before anything else touches the media folders.
        content_manager::recover_media_folders();
        check_contents_whole(QStringLiteral("导入_"));
        const qint64 made =
            Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toLongLong() -
            before;
        QVERIFY2(made == reported || made == reported + 1,
                 qPrintable(QStringLiteral("%1 contents made, %2 reported").arg(made).arg(reported)));
        QCOMPARE(content_manager::recover_media_folders(), 0);
        // The edited content has the video and the cover of one pair.
        const QByteArray video_fill = first_byte(content_manager::get_content(paired)
                                                     ->value(QStringLiteral("media_paths"))
                                                     .toStringList()
                                                     .value(0));
        const QString cover = covers::load(paired).portrait;
        QCOMPARE(cover.isEmpty() ? QByteArray("c") : first_byte(cover), video_fill);
        if (QTest::currentTestFailed()) {
            qWarning("failed in round %d (TARN_KILL_SEED=%u)", round + 1, seed);
            return;
        }
    }
    qInfo("import, cover and edit drivers killed %d times (%d imports, %d cover changes and %d edits "
          "completed)",
          kills, imports, changes, edits);
}

// A start after a long bulk publish was cut off repairs its items between events; killed at
// random moments of that repair and started again, every interrupted item ends 待确认 once, every
// waiting one failed as never handed over, and the engine is never asked for any of them.
void FaultKillTest::killed_during_the_start_repair_loses_nothing() {
    test::TempBase base;
    base.write_config(R"({"publish_gap_min_sec": 0.01, "publish_gap_max_sec": 0.02,
                          "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 60})");
    const QString engine = base.install_dev_engine();
    constexpr int TASKS = 20, ACCOUNTS = 3000;
    QList<qint64> tasks;
    qint64 ahead = 0, marked = 0;
    QSet<qint64> parted;
    qint64 running = 0, waiting = 0;
    {
        auto& db = Database::instance();
        db.transaction([&] {
            const qint64 content =
                db.execute(QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 't', ?)"),
                           {content_manager::encode_media_paths({base.file(QStringLiteral("clip.mp4"))})})
                    .lastrowid;
            QList<qint64> accounts;
            for (int a = 0; a < ACCOUNTS; ++a)
                accounts << db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) "
                                                      "VALUES ('douyin', ?)"),
                                       {QStringLiteral("a%1").arg(a)})
                                .lastrowid;
            const auto add = [&](const QString& mode, const QString& at, const QString& status) {
                return db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at, "
                                                 "status) VALUES (?, ?, ?, ?)"),
                                  {content, mode, at, status})
                    .lastrowid;
            };
            for (int t = 0; t < TASKS; ++t) {
                tasks << add(QStringLiteral("now"), QString(), QStringLiteral("running"));
                for (int a = 0; a < ACCOUNTS; ++a) {
                    const bool runs = a % 10 != 0;
                    const qint64 item =
                        db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status) "
                                                  "VALUES (?, ?, ?)"),
                                   {tasks.last(), accounts[a], runs ? QStringLiteral("running")
                                                                    : QStringLiteral("queued")})
                            .lastrowid;
                    (runs ? running : waiting) += 1;
                    if (a == 7)
                        parted.insert(item);
                    if (t == 0 && a == 10)
                        marked = item;
                }
            }
            ahead = add(QStringLiteral("scheduled"), QStringLiteral("2099-01-01 08:00"), QStringLiteral("queued"));
            for (int a = 0; a < 3; ++a)
                db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                           {ahead, accounts[a]});
        });
        db.close();
    }
    for (const qint64 item : std::as_const(parted)) {
        const QString folder = base.data(QStringLiteral("evidence/item_%1/").arg(item));
        QDir().mkpath(folder);
        QFile f(folder + QStringLiteral(".stderr.part"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("uploading\n");
    }
    {
        // The ledger lost this one's start; its marker says the engine published it.
        const QString folder = base.data(QStringLiteral("evidence/item_%1/").arg(marked));
        QDir().mkpath(folder);
        QFile f(folder + QStringLiteral(".engine_result.json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"item_id": 0, "state": "success", "reason": ""})");
    }

    QRandomGenerator rng(QRandomGenerator::global()->generate());
    int mid_repair = 0;
    const auto run = [&](int kill_after_ms) {
        QProcess p;
        p.setProcessEnvironment(app_env(base.path()));
        p.start(QStringLiteral(TARN_TEST_REPAIR_DRIVER), {});
        QVERIFY(p.waitForStarted(5000));
        QByteArray out;
        while (!out.contains("\n") && p.waitForReadyRead(10000))
            out += p.readAllStandardOutput();
        if (kill_after_ms < 0) {
            QVERIFY(p.waitForFinished(60000));
            out += p.readAllStandardOutput();
            QCOMPARE(p.exitCode(), 0);
            QVERIFY2(out.contains("ended"), out.constData());
            return;
        }
        QTest::qSleep(kill_after_ms);
        out += p.readAllStandardOutput();
        kill_and_reap(p);
        out += p.readAllStandardOutput();
        if (out.startsWith("repairing") && !out.contains("ended"))
            ++mid_repair;
    };
    for (int round = 0; round < 8; ++round)
        run(int(rng.bounded(120u)));
    run(-1);
    QVERIFY2(mid_repair > 0, "no kill came during the repair");
    qInfo("%d of 8 kills came during the repair", mid_repair);

    auto& db = Database::instance();
    QCOMPARE(db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    const auto count = [&db](const QString& where) {
        return db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE ") + where).toLongLong();
    };
    QCOMPARE(count(QStringLiteral("status IN ('running', 'queued') AND task_id <> %1").arg(ahead)), 0);
    QCOMPARE(count(QStringLiteral("status = 'unknown'")), running);
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE status = 'unknown' "
                                      "AND result_reason = ?"),
                       {task_service::INTERRUPTED_REASON})
                 .toLongLong(),
             running);
    QCOMPARE(count(QStringLiteral("status = 'failed' AND result_cause = 'interrupted'")), waiting - 1);
    for (const qint64 item : std::as_const(parted))
        QVERIFY(QFileInfo::exists(base.data(QStringLiteral("evidence/item_%1/run.log").arg(item))));
    QCOMPARE(db.scalar(QStringLiteral("SELECT status FROM publish_task_items WHERE id = ?"), {marked}).toString(),
             QStringLiteral("success"));
    QCOMPARE(count(QStringLiteral("task_id = %1 AND status = 'queued'").arg(ahead)), 3);
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks WHERE status <> 'done' AND id <> ?"),
                       {ahead})
                 .toLongLong(),
             0);
    QCOMPARE(sim_runs(engine).size(), 0);
}

void FaultKillTest::swap_cut_after_a_clean_run_is_still_recovered_data() {
    QTest::addColumn<int>("idle_s");
    QTest::addColumn<bool>("time_held");
    // The usual case: the renames of the cut replacement move the media folder's time.
    QTest::newRow("folder idle for a minute") << 60 << false;
    // A run that ended right after a change, on a file system whose clock step is coarse enough
    // that the cut replacement left the folder's time as it was.
    QTest::newRow("changed within the clock step") << 0 << true;
}

// A clean end of a run notes the media folder as holding nothing in flight, so that the next
// start need not read its names. A replacement cut by a kill in a later run is found all the same.
void FaultKillTest::swap_cut_after_a_clean_run_is_still_recovered() {
    namespace sfs = std::filesystem;
    QFETCH(int, idle_s);
    QFETCH(bool, time_held);
    test::TempBase base;
    const QString image = base.file(QStringLiteral("a.jpg"));
    write_file(image, 64, 'a');
    const qint64 id = content_manager::create_content(content_manager::TYPE_IMAGE_NOTE,
                                                      QStringLiteral("笔记"), {}, {}, {image});
    const QString media = base.data(QStringLiteral("media"));
    const sfs::path root(QFile::encodeName(media).toStdString());
    QVERIFY(set_folder_time(root, sfs::file_time_type::clock::now() - std::chrono::seconds(idle_s)));
    const sfs::file_time_type noted = sfs::last_write_time(root);
    content_manager::note_media_at_rest();

    // Killed between the two renames of a replacement: the old set aside, the new one staged.
    const QString aside = QDir(media).filePath(QStringLiteral(".content_%1.old-k1").arg(id));
    QVERIFY(QDir().rename(content_manager::media_dir(id), aside));
    const QString staged = QDir(media).filePath(QStringLiteral(".content_%1.new-k1").arg(id));
    QVERIFY(QDir().mkpath(staged));
    write_file(QDir(staged).filePath(QStringLiteral("b.jpg")), 64, 'b');
    if (time_held)
        QVERIFY(set_folder_time(root, noted));

    QVERIFY(content_manager::recover_media_folders() > 0);
    for (const QString& path :
         content_manager::get_content(id)->value(QStringLiteral("media_paths")).toStringList())
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    QCOMPARE(QDir(media).entryList({QStringLiteral(".content_*")},
                                   QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(content_manager::recover_media_folders(), 0);
}

QTEST_GUILESS_MAIN(FaultKillTest)
#include "test_fault_kill.moc"
