// tarn-cli as scripts use it: outputs and exit codes, in a throw-away base folder.

#include "support/damaged_db.h"
#include "support/test_env.h"

#include "db/backup.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QtTest>

using tarn::test::TempBase;

namespace {

// What a script sees of one call: the exit code and the two output streams.
struct CliRun {
    // Stays -1 when the program did not start, ran out of time or crashed, so none of these can
    // pass for one of the codes 0, 1, 2 and 64 the tests expect.
    int code = -1;
    QString out;
    QString err;
};

// The child inherits TARN_BASE_DIR from TempBase, as a script run from a shell would.
CliRun run_cli(const QStringList& args, const QMap<QString, QString>& env = {}) {
    QProcess p;
    // Starts from the whole environment of the test and lays the given variables over it, so a
    // test passes only what it wants to add or change.
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = env.begin(); it != env.end(); ++it)
        e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    // The arguments go to the program one by one without a shell, so spaces and line breaks in
    // titles, texts and paths arrive unchanged.
    p.start(QStringLiteral(TARN_TEST_CLI_EXE), args);
    CliRun run;
    // After kill() the second wait lets the child really end before the QProcess is destroyed. The
    // run then returns with code -1 and empty output.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return run;
    }
    // The exit code means something only after a normal exit, so a crash is reported as -1.
    run.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Trimmed because the tests compare the whole output with one line, and the closing line break
    // would get in the way. The error stream is only searched, so it stays as it is.
    run.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

// A real interpreter in the engine's own virtual environment, which is looked up first; it
// spares every tool run the probe of a version-manager shim found on PATH.
void install_dev_engine(const TempBase& base) {
    const QString root = base.install_dev_engine();
    // The first path that can be executed is linked and the search ends. If neither is there, no
    // link is made and finding an interpreter is left to the engine's usual lookup.
    for (const char* python : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
        if (QFileInfo(QLatin1String(python)).isExecutable()) {
            // QFile::link does not create missing folders, so the one for the link has to exist
            // first.
            QDir().mkpath(root + "/.venv/bin");
            QFile::link(QLatin1String(python), root + "/.venv/bin/python");
            return;
        }
    }
}

} // namespace

class TarnCliTest : public QObject {
    Q_OBJECT
private slots:
    // Each row breaks the command line in one way: no command or an unknown one, an argument too
    // few or too many, or a publish option that is missing, incomplete or unknown.
    void bad_usage_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("nothing") << QStringList{};
        QTest::newRow("unknown command") << QStringList{"upload"};
        QTest::newRow("engine with argument") << QStringList{"engine", "x"};
        QTest::newRow("login without account") << QStringList{"login", "douyin"};
        QTest::newRow("check with extra") << QStringList{"check", "douyin", "a1", "x"};
        QTest::newRow("publish without title") << QStringList{"publish", "douyin", "video", "a1", "v.mp4"};
        QTest::newRow("publish without media")
            << QStringList{"publish", "douyin", "video", "a1", "--title", "t"};
        // The option is the last argument, so nothing follows that could be its value.
        QTest::newRow("publish title without value")
            << QStringList{"publish", "douyin", "video", "a1", "v", "--title"};
        // --desc is what the engine calls the text; the command line calls it --body. The engine's
        // name must be refused here and not passed through.
        QTest::newRow("publish unknown option")
            << QStringList{"publish", "douyin", "video", "a1", "--title", "t", "--desc", "d", "v.mp4"};
    }
    void bad_usage() {
        QFETCH(QStringList, args);
        TempBase base;
        const CliRun r = run_cli(args);
        // 64 is the usual code for wrong usage on Unix. It lies apart from 0, 1 and 2, so a script
        // can tell a mistyped call from the outcome of a real one.
        QCOMPARE(r.code, 64);
        QVERIFY2(r.err.contains("usage:"), qPrintable(r.err));
        // The usage text belongs on the error stream; a script that captures the output must not
        // take it for a result.
        QVERIFY(r.out.isEmpty());
    }

    void engine_readiness() {
        TempBase base;
        CliRun r = run_cli({"engine"});
        QCOMPARE(r.code, 2);
        // The message names the folder where the engine was looked for, under the base folder and
        // with the separators of the platform.
        QCOMPARE(r.out, QStringLiteral("引擎缺失：%1")
                            .arg(QDir::toNativeSeparators(base.file("engine/social-auto-upload"))));
        // Calls the member and not the helper above: readiness is expected without the linked
        // interpreter.
        base.install_dev_engine();
        r = run_cli({"engine"});
        QCOMPARE(r.code, 0);
        QVERIFY(QFileInfo::exists(base.file("engine/social-auto-upload/conf.py")));
    }

    // The exit code follows the result: 0 for success, 1 for a definite failure and 2 when the
    // outcome is unknown. Scripts can depend on this without reading the text.
    void check_and_login_exit_codes_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("check ok") << "check"
                                  << "success" << 0
                                  << "EngineResult('success', reason='', detail='账号凭据有效')";
        QTest::newRow("check invalid")
            << "check"
            << "invalid" << 1
            << "EngineResult('failed', reason='登录凭据失效或不存在，需重新登录', detail='')";
        // An engine that ends with code 2 has said nothing about the login, so the result is
        // unknown and not failed. The engine's own last words go into the detail.
        QTest::newRow("check exit2") << "check"
                                     << "exit2" << 2
                                     << "EngineResult('unknown', reason='无法确认账号状态（返回码 2）', "
                                        "detail='[SAU 模拟器·未连接任何平台] 模拟异常退出（返回码 2）')";
        QTest::newRow("login ok") << "login"
                                  << "success" << 0
                                  << "EngineResult('success', reason='', detail='登录成功，账号凭据已保存')";
        // A crash leaves no usable return code; it is shown as -1 and counts as unknown.
        QTest::newRow("login crash") << "login"
                                     << "crash" << 2
                                     << "EngineResult('unknown', reason='引擎返回码 -1', "
                                        "detail='[SAU 模拟器·未连接任何平台] 模拟崩溃')";
    }
    void check_and_login_exit_codes() {
        QFETCH(QString, command);
        QFETCH(QString, scenario);
        QFETCH(int, code);
        QFETCH(QString, text);
        TempBase base;
        install_dev_engine(base);
        // The scenario travels by environment: the command line tool gets the variable and hands
        // it on to the simulator it starts.
        const CliRun r = run_cli({command, "douyin", "a1"}, {{"TARN_SIM_SCENARIO", scenario}});
        // The text is compared first because a failed check ends the test, and the text says more
        // about what went wrong than the code.
        QCOMPARE(r.out, text);
        QCOMPARE(r.code, code);
    }

    void publish_passes_options() {
        TempBase base;
        install_dev_engine(base);
        // The space in the name checks that the path reaches the engine as one argument.
        const QString video = base.file("v 1.mp4");
        QFile f(video);
        // Opening for writing creates the file. It stays empty, which is enough for the simulator.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // The tags carry spaces, an empty entry and a closing comma: " a, ,b ," must arrive as
        // "a,b". The body has a line break that has to survive.
        CliRun r = run_cli({"publish", "douyin", "video", "a1", "--title", "标题 1", "--tags", " a, ,b ,",
                            "--body", "第一行\n第二行", video});
        QCOMPARE(r.out, QStringLiteral("EngineResult('success', reason='', detail='发布流程已完成')"));
        QCOMPARE(r.code, 0);
        QFile log(base.file("engine/social-auto-upload/sim_runs.jsonl"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The simulator writes one JSON object per run, so the first line belongs to the call just
        // made.
        const QJsonArray argv = QJsonDocument::fromJson(log.readLine()).object()["argv"].toArray();
        QStringList args;
        for (const auto& v : argv)
            args << v.toString();
        // The complete list is compared, so an extra, missing or reordered argument fails too.
        // Each option and its value form one argument joined by an equals sign, and --body has
        // become --desc.
        QCOMPARE(args, (QStringList{"douyin", "upload-video", "--account=a1", "--title=标题 1",
                                    "--file=" + QDir::toNativeSeparators(video), "--desc=第一行\n第二行",
                                    "--tags=a,b"}));

        // The engine cannot do this kind of post on this platform. Nothing was tried, so the
        // result is unknown with code 2 and not a failure with code 1.
        r = run_cli({"publish", "tencent", "image_note", "a1", "--title", "t", video});
        QCOMPARE(r.out,
                 QStringLiteral(
                     "EngineResult('unknown', reason='视频号暂不支持图文发布（引擎限制）', detail='')"));
        QCOMPARE(r.code, 2);
        // The simulator is set to fail, which would give code 1. Getting 2 with the reason about
        // the time shows that the date in the past was refused before the engine had a say.
        r = run_cli(
            {"publish", "douyin", "video", "a1", "--title", "t", "--schedule", "2020-01-01 08:00", video},
            {{"TARN_SIM_SCENARIO", "failed"}});
        QCOMPARE(r.out, QStringLiteral(
                            "EngineResult('unknown', reason='定时时间必须至少提前 2 小时（发布引擎约束）', "
                            "detail='')"));
        QCOMPARE(r.code, 2);
        // The same call without the schedule: now the failing scenario comes through as code 1,
        // which confirms that it was in force above.
        r = run_cli({"publish", "douyin", "video", "a1", "--title", "t", video},
                    {{"TARN_SIM_SCENARIO", "failed"}});
        QCOMPARE(r.code, 1);
    }

    void db_check() {
        TempBase base;
        // A check never creates the database it is asked about.
        CliRun r = run_cli({"db-check"});
        QCOMPARE(r.out,
                 QStringLiteral("数据库不存在：%1").arg(QDir::toNativeSeparators(base.data("tarn.db"))));
        QCOMPARE(r.code, 2);
        QVERIFY(!QFileInfo::exists(base.data("tarn.db")));

        { tarn::Database db(base.data("tarn.db")); }
        // The block before this line creates the database with the current tables and closes it
        // again, so the tool opens a file that nobody else holds.
        r = run_cli({"db-check"});
        QCOMPARE(r.out, QStringLiteral("ok"));
        QCOMPARE(r.code, 0);

        // An upgrade blocked by orphan rows is a problem, not "ok": the old tables have no foreign keys.
        {
            tarn::Database db(base.data("tarn.db"));
            // With foreign keys enforced, SQLite could refuse the row inserted below, whose
            // parents do not exist.
            db.execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
            db.execute(QStringLiteral("DROP TABLE publish_task_items"));
            db.execute(
                QStringLiteral("CREATE TABLE publish_task_items (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "task_id INTEGER NOT NULL, account_id INTEGER NOT NULL, status TEXT NOT "
                               "NULL DEFAULT 'queued', result_reason TEXT NOT NULL DEFAULT '', "
                               "evidence_path TEXT NOT NULL DEFAULT '', started_at TEXT NOT NULL "
                               "DEFAULT '', finished_at TEXT NOT NULL DEFAULT '')"));
            // Task 5 and account 5 do not exist, so this row is the orphan that stops the table
            // from being rebuilt with foreign keys.
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (5, 5)"));
        }
        r = run_cli({"db-check"});
        QCOMPARE(r.code, 2);
        // The message tells the two tables apart: the items table is the one named as blocked, the
        // tasks table is not.
        QVERIFY2(r.out.contains(QStringLiteral("跳过外键迁移（任务=False，明细=True）")), qPrintable(r.out));

        // Replaces the whole database with 8192 bytes that lack the header of an SQLite file. Only
        // the code and the presence of some text are checked, as the wording is not fixed here.
        QFile db(base.data("tarn.db"));
        QVERIFY(db.open(QIODevice::WriteOnly | QIODevice::Truncate));
        db.write(QByteArray(8192, 'x'));
        db.close();
        r = run_cli({"db-check"});
        QCOMPARE(r.code, 2);
        QVERIFY(!r.out.isEmpty());
    }

    void backup_and_restore() {
        TempBase base;
        const QString path = base.data("tarn.db");
        // The ledger gets 300 items, of which number 299 is unfinished; the checks after the
        // restore depend on both numbers.
        tarn::test::seed_ledger(path, 300, 299);
        CliRun r = run_cli({"backup"});
        QCOMPARE(r.code, 0);
        // Without a path the backup goes to the backups folder, and the output must say where.
        // That file is the one restored at the end.
        const QStringList made = tarn::db_backup::list_backups(base.data("backups"));
        QCOMPARE(made.size(), 1);
        QVERIFY2(r.out.contains(QDir::toNativeSeparators(made.first())), qPrintable(r.out));
        // A path of one's own is used as given. This copy lies outside the backups folder and so
        // does not count in the listing further down.
        r = run_cli({"backup", base.file("mine.db")});
        QCOMPARE(r.code, 0);
        QVERIFY(tarn::db_backup::inspect(base.file("mine.db")).ok);

        // A damaged file is neither backed up nor left without a word on what to do.
        QVERIFY(tarn::test::damage_items_page(path) > 0);
        r = run_cli({"backup"});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.out.contains(QStringLiteral("数据库文件已损坏")), qPrintable(r.out));
        // Still one: the refused backup must not leave a file behind that could later be taken for
        // a good copy.
        QCOMPARE(tarn::db_backup::list_backups(base.data("backups")).size(), 1);
        r = run_cli({"db-check"});
        QCOMPARE(r.code, 2);
        // The advice is a complete command with the path of the existing backup, ready to be
        // copied.
        QVERIFY2(
            r.out.contains(QStringLiteral("tarn-cli restore %1").arg(QDir::toNativeSeparators(made.first()))),
            qPrintable(r.out));

        // Not while the application holds the data folder.
        {
            // The test takes the lock file in the place of the running application. tryLock(0)
            // does not wait, and the end of the block releases the lock, without which the restore
            // further down would be refused as well.
            QLockFile app_lock(base.data("tarn.lock"));
            QVERIFY(app_lock.tryLock(0));
            r = run_cli({"restore", made.first()});
            QCOMPARE(r.code, 1);
            QVERIFY2(r.out.contains(QStringLiteral("请先退出程序")), qPrintable(r.out));
        }
        // A backup that does not exist is refused with code 1, and the damaged database stays for
        // the next step.
        r = run_cli({"restore", base.file("none.db")});
        QCOMPARE(r.code, 1);
        r = run_cli({"restore", made.first()});
        QCOMPARE(r.code, 0);
        // The item was unfinished when the backup was made, and the copy cannot tell how it ended.
        // It becomes unknown for the user to confirm and is not queued again, which could publish
        // it twice.
        QVERIFY2(r.out.contains(QStringLiteral("1 条未完成的明细已转为待确认")), qPrintable(r.out));
        r = run_cli({"db-check"});
        QCOMPARE(r.out, QStringLiteral("ok"));
        QCOMPARE(r.code, 0);
        tarn::Database db(path);
        // Reads the restored file directly: all 300 items are back, and the unfinished one has the
        // stored word the message promised.
        QCOMPARE(db.scalar("SELECT count(*) FROM publish_task_items").toInt(), 300);
        QCOMPARE(db.scalar("SELECT status FROM publish_task_items WHERE id = 299").toString(),
                 QStringLiteral("unknown"));
    }
};

QTEST_GUILESS_MAIN(TarnCliTest)
#include "test_tarn_cli.moc"
