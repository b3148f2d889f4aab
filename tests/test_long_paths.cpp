// A base folder deep in a user's tree (about 300 characters): the database, media copies and
// swaps, covers, a publish with its evidence and a delete all work there. Windows without the
// LongPathsEnabled policy refuses such paths in the plain form; SQLite and std::filesystem get the
// "\\?\" form.

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "core/app_paths.h"
#include "core/long_paths.h"
#include "db/database.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QtTest>

using namespace tarn;
namespace cm = tarn::content_manager;
namespace ts = tarn::task_service;

namespace {

// What TempBase does for its own folder, for a folder of the test's choosing.
QString install_dev_engine_in(const QString& base) {
    const QString root = base + QStringLiteral("/engine/social-auto-upload");
    QDir().mkpath(root);
    QFile::copy(QStringLiteral(TARN_TEST_SIMULATOR), root + QStringLiteral("/sau_cli.py"));
    // The owner's execute right is added to the permissions the copy already has, so the others
    // stay as they are.
    QFile::setPermissions(root + QStringLiteral("/sau_cli.py"),
                          QFile::permissions(root + QStringLiteral("/sau_cli.py")) | QFileDevice::ExeOwner);
#ifdef Q_OS_WIN
    // On Windows a native program takes the place of the virtual environment's interpreter, beside
    // the script.
    QDir().mkpath(root + QStringLiteral("/.venv/Scripts"));
    QFile::copy(QStringLiteral(TARN_TEST_NATIVE_SIMULATOR),
                root + QStringLiteral("/.venv/Scripts/python.exe"));
#endif
    test::write_file(root + QStringLiteral("/conf.example.py"), "# simulator configuration template\n");
    return root;
}

// The base folder holds Chinese text. qputenv hands its bytes to the C runtime's narrow
// environment, which Windows reads in the ANSI code page: the application then finds every
// character in UTF-8 pieces and works in another folder. The wide call keeps the text whole.
void set_base_dir(const QByteArray& utf8) {
#ifdef Q_OS_WIN
    // An empty value removes the variable here, so restoring an earlier unset state leaves nothing
    // behind.
    _wputenv_s(L"TARN_BASE_DIR", QString::fromUtf8(utf8).toStdWString().c_str());
#else
    // Elsewhere the environment holds plain bytes, so the UTF-8 text passes through unchanged.
    qputenv("TARN_BASE_DIR", utf8);
#endif
}

} // namespace

// The first test compares path texts only and touches no file; the second runs the application's
// real work in one deep folder.
class LongPathsTest : public QObject {
    Q_OBJECT
private slots:
    void native_form_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // 15 characters of folder, 260 of name and 8 of file name make 283, past the classic
        // Windows limit of 260.
        const QString deep = QStringLiteral("C:/Users/测试 用户/") + QString(260, QLatin1Char('a')) +
                             QStringLiteral("/tarn.db");
#ifdef Q_OS_WIN
        QTest::newRow("short: as it is") << "C:/x/tarn.db"
                                         << "C:\\x\\tarn.db";
        QTest::newRow("long: verbatim form")
            << deep << QStringLiteral("\\\\?\\") + QDir::toNativeSeparators(deep);
        // mid(3) drops "C:/", so the input is "C:/a/../Users/…". Windows does not resolve ".."
        // behind the verbatim prefix, so it has to be gone before the prefix is added.
        QTest::newRow("long with dots: cleaned first")
            << QStringLiteral("C:/a/../") + deep.mid(3)
            << QStringLiteral("\\\\?\\") + QDir::toNativeSeparators(deep);
        // For a share, "UNC\" replaces the two leading slashes; the prefix put straight before
        // them would not name the share.
        QTest::newRow("long share") << QStringLiteral("//server/share/") + deep.mid(3)
                                    << QStringLiteral("\\\\?\\UNC\\server\\share\\") +
                                           QDir::toNativeSeparators(deep.mid(3));
        // Converting twice must give the same as converting once, with no second prefix.
        QTest::newRow("already verbatim") << QStringLiteral("\\\\?\\") + QDir::toNativeSeparators(deep)
                                          << QStringLiteral("\\\\?\\") + QDir::toNativeSeparators(deep);
#else
        // Other systems have no such form, so even a long path comes back unchanged.
        QTest::newRow("long: as it is") << deep << deep;
#endif
    }
    void native_form() {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(long_paths::native(path), expected);
    }

    void the_app_works_in_a_deep_base_folder() {
        QTemporaryDir top;
        QString base = top.path();
        // Each pass adds 39 characters, so the result has between 300 and 338. The length is
        // spread over several folders because a single name is limited to about 255.
        while (base.size() < 300)
            base += QStringLiteral("/岚帆数据 很长的文件夹名称_") + QString(24, QLatin1Char('x'));
        QVERIFY(QDir().mkpath(base));
        // Read before the variable is changed, so that the guard below can put it back.
        const QByteArray previous = qEnvironmentVariable("TARN_BASE_DIR").toUtf8();
        set_base_dir(base.toUtf8());
        // Runs on an early return from a failed check as well. It is declared after the temporary
        // folder and before the scheduler, so the scheduler goes first, then the database is
        // closed, and only then is the folder removed; Windows does not delete a file that is
        // open.
        auto restore = qScopeGuard([&] {
            if (Database::has_instance())
                Database::instance().close();
            set_base_dir(previous);
        });
        // Fails if the Chinese text was damaged on its way through the environment, before
        // anything is written to a wrong folder.
        QCOMPARE(app_paths::get_base_dir(), QDir(base).absolutePath());
        QVERIFY(app_paths::data_dir_path().size() > 300);
        // Gaps of at most 0.02 s keep pacing from using up the 20-second waits below.
        test::write_file(base + QStringLiteral("/data/config.json"),
                         R"({"publish_gap_min_sec": 0.01, "publish_gap_max_sec": 0.02,
            "publish_due_poll_sec": 30, "publish_process_timeout_sec": 20})");
        QVERIFY2(QFileInfo(base + QStringLiteral("/data/config.json")).isFile(), "config.json not written");
        const QString engine = install_dev_engine_in(base);
#ifdef Q_OS_WIN
        QVERIFY2(QFileInfo(engine + QStringLiteral("/.venv/Scripts/python.exe")).isFile(),
                 "engine not installed");
#endif

        // The source files lie in the deep folder too, so a copy has a long path at both ends.
        const QString video = base + QStringLiteral("/源文件/视频.mp4");
        test::write_file(video, "not really a movie");
        const QString cover = base + QStringLiteral("/源文件/封面.png");
        // A 1×1 PNG: the cover is a real picture.
        test::write_file(
            cover, QByteArray::fromHex(
                       "89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c494441"
                       "54789c6360f8cf0000020201007b0981780000000049454e44ae426082"));

        const qint64 id = cm::create_content(cm::TYPE_VIDEO, QStringLiteral("深路径"), {}, {}, {video},
                                             cm::NewContentExtras{covers::Covers{cover, {}}});
        QVERIFY(QFileInfo(covers::load(id).portrait).isFile());
        const QString second = base + QStringLiteral("/源文件/第二个视频.mp4");
        test::write_file(second, "another movie");
        // The three empty options carry no new value; only the media list is replaced. Reading the
        // stored file back shows that its content was swapped, not just its path.
        cm::update_content(id, std::nullopt, std::nullopt, std::nullopt, QStringList{second});
        const QStringList media = cm::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
        QCOMPARE(test::read_file(media.value(0)), QByteArray("another movie"));

        // The account is written straight to the table, since no login is part of this test; the
        // new row's id is what the task needs.
        const qint64 account =
            Database::instance()
                .execute(QStringLiteral("INSERT INTO accounts (platform, account_name, nickname, status) "
                                        "VALUES ('douyin', 'deep1', 'deep1', 'green')"))
                .lastrowid;
        PublishScheduler scheduler;
        scheduler.start();
        const qint64 task = ts::create_task(id, ts::MODE_NOW, {account});
        scheduler.enqueue_task(task);
        const qint64 item = ts::task_items(task).first().value(QStringLiteral("id")).toLongLong();
        // Status and reason are joined so that a failed wait prints why the item did not succeed.
        // That is also why the wait compares only the start of the text.
        const auto item_text = [&] {
            const auto row = ts::task_item(item);
            return row->value(QStringLiteral("status")).toString() + QLatin1Char(' ') +
                   row->value(QStringLiteral("result_reason")).toString();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(item_text().startsWith(ts::ITEM_SUCCESS), qPrintable(item_text()), 20000);
        // The item's status may be written while the scheduler is still finishing the run, so the
        // test waits for it to be idle before stopping it.
        QTRY_VERIFY_WITH_TIMEOUT(!scheduler.is_busy(), 20000);
        scheduler.stop();
        // The path comes from the ledger, so this shows that the recorded long path can be opened
        // and that the engine ended with code 0.
        const QString evidence = ts::task_item(item)->value(QStringLiteral("evidence_path")).toString();
        QVERIFY2(test::run_log_text(evidence).startsWith(QStringLiteral("returncode: 0")),
                 qPrintable(evidence));
        int uploads = 0;
        // Each true comparison adds 1. Calls with --help only ask for options and are left out, so
        // the sum counts real uploads.
        for (const QJsonObject& run : test::sim_runs(engine))
            uploads += run.value(QStringLiteral("action")).toString() == QLatin1String("upload-video") &&
                       !run.value(QStringLiteral("argv")).toArray().contains(QStringLiteral("--help"));
        QCOMPARE(uploads, 1);

        // One without history can be deleted, its folders with it.
        const qint64 other = cm::create_content(cm::TYPE_VIDEO, QStringLiteral("删掉"), {}, {}, {video},
                                                cm::NewContentExtras{covers::Covers{cover, {}}});
        // Both folders must exist first, or their absence after the delete would prove nothing.
        QVERIFY(QFileInfo(cm::media_dir(other)).isDir() && QFileInfo(covers::cover_dir(other)).isDir());
        cm::delete_content(other);
        QVERIFY(!QFileInfo::exists(cm::media_dir(other)));
        QVERIFY(!QFileInfo::exists(covers::cover_dir(other)));
        QVERIFY(QFileInfo(video).isFile()); // the user's own files stay
    }
};

QTEST_GUILESS_MAIN(LongPathsTest)
#include "test_long_paths.moc"
