// The application as a real process: start-up, self-check, start-up failures and the one
// instance per data folder.

#include "support/damaged_db.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sqlite3.h>

namespace {

// Runs the built application as a child process and judges it from outside: exit code, standard
// error, the month's log file and the files left in the data folder. Each test makes its own
// temporary base folder, prepares files there if the case needs them, starts the process on it and
// waits for it to end before reading the results. The helpers below launch the process and read
// the log; the test class holds the cases. Log lines are counted, not just looked for, so a
// message written twice fails as surely as a missing one.
constexpr int FINISH_MS = 60000; // generous: sanitizer builds start slowly on a busy machine

// Owns one run of the application: constructing it starts the process, destroying it ends it.
// Declare it after the QTemporaryDir it works in, so that the process is gone before the folder is
// removed.
class App {
public:
    explicit App(const QString& base, const QStringList& args = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Added to a copy of the system environment, so the child still finds its libraries while
        // its base folder is the test's own.
        env.insert(QStringLiteral("TARN_BASE_DIR"), base);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        _proc.setProcessEnvironment(env);
        _proc.setProgram(QStringLiteral(TARN_TEST_APP_EXE));
        _proc.setArguments(args);
        // Started before the launch, so elapsed() includes the time the process needs to come up.
        _timer.start();
        _proc.start();
    }
    // QVERIFY and QCOMPARE return from the test on failure, so a process may still be running
    // here; it is killed and waited for so that it does not outlive the test.
    ~App() {
        if (_proc.state() != QProcess::NotRunning) {
            _proc.kill();
            _proc.waitForFinished(FINISH_MS);
        }
    }
    QProcess& proc() { return _proc; }
    // Call it once per run: QProcess::waitForFinished returns false for a process that has already
    // ended, as it does on a timeout or a failed launch.
    bool finish() {
        const bool done = _proc.waitForFinished(FINISH_MS);
        _elapsed = _timer.elapsed();
        return done;
    }
    // Milliseconds from launch to the end of finish(); 0 until finish() has been called.
    qint64 elapsed() const { return _elapsed; }
    // Takes what has arrived on standard error out of the buffer, so a second call returns only
    // newer output.
    QString err() { return QString::fromUtf8(_proc.readAllStandardError()); }

private:
    QProcess _proc;
    QElapsedTimer _timer;
    qint64 _elapsed = 0;
};

QString month_log(const QString& base) {
    return QDir(base).filePath(
        QStringLiteral("data/logs/tarn_%1.log").arg(QDate::currentDate().toString(QStringLiteral("yyyyMM"))));
}

// A file that is missing or cannot be opened reads as empty text. That lets a test poll a log that
// does not exist yet, and makes a line count on it 0.
QString read_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Counts lines, not occurrences: contains() adds 0 or 1 per line, so a needle found twice in one
// line counts once. The match is case-sensitive.
int count_lines_with(const QString& text, const QString& needle) {
    int n = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        n += line.contains(needle);
    return n;
}

} // namespace

// QtTest runs the private slots as tests; a slot ending in _data supplies the rows for the slot of
// the same name without that ending.
class AppProcessTest : public QObject {
    Q_OBJECT
private slots:
    void selfcheck_first_start_makes_the_data_folder_data() {
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << QString();
        // Chinese names and blanks on the way, and a long one: the files inside pass 200 characters.
        QTest::newRow("chinese, blanks, long")
            << QStringLiteral("岚帆 数据/%1/运营 资料").arg(QString(120, QLatin1Char('x')));
    }
    void selfcheck_first_start_makes_the_data_folder() {
        QFETCH(QString, folder);
        QTemporaryDir temp;
        const QString base_path = QDir(temp.path()).filePath(folder);
        QVERIFY(QDir().mkpath(base_path));
        const QString data = QDir(base_path).filePath(QStringLiteral("data"));
        const QString ready = QStringLiteral("[INFO] tarn.db.database: 数据库已就绪：%1")
                                  .arg(QDir(data).filePath(QStringLiteral("tarn.db")));
        {
            // The INFO line is looked for on standard error only in this run, the one given
            // --verbose. The extra argument x must not stop the self-check from exiting with 0.
            App app(base_path,
                    {QStringLiteral("--verbose"), QStringLiteral("--selfcheck"), QStringLiteral("x")});
            QVERIFY(app.finish());
            QCOMPARE(app.proc().exitStatus(), QProcess::NormalExit);
            QCOMPARE(app.proc().exitCode(), 0);
            // Only a lower bound: a slow launch adds to the figure and cannot make this fail.
            QVERIFY2(app.elapsed() >= 1400, "the self-check ends by its timer");
            QVERIFY2(app.err().contains(ready), "log lines also go to standard error");
        }
        for (const char* sub : {"", "logs", "media", "browser_profiles"})
            QVERIFY2(QFileInfo(QDir(data).filePath(QLatin1String(sub))).isDir(), sub);
        QVERIFY(QFileInfo::exists(QDir(data).filePath(QStringLiteral("tarn.db"))));
        QVERIFY(QFileInfo::exists(month_log(base_path)));
        // A first start must not write a config file of its own.
        QVERIFY(!QFileInfo::exists(QDir(data).filePath(QStringLiteral("config.json"))));
        QCOMPARE(count_lines_with(read_text(month_log(base_path)), ready), 1);

        // A second start appends to the same month's file.
        App again(base_path, {QStringLiteral("--selfcheck")});
        QVERIFY(again.finish());
        QCOMPARE(again.proc().exitCode(), 0);
        // One line from each of the two starts; a log overwritten by the second start would give
        // 1.
        QCOMPARE(count_lines_with(read_text(month_log(base_path)), ready), 2);
        QCOMPARE(QDir(QDir(data).filePath(QStringLiteral("logs"))).entryList(QDir::Files).size(), 1);
    }

    // One page of the items table overwritten: the self-check fails, the user is told which file
    // and what to do, and a scheduled task that falls due is not handed to the queue.
    void a_damaged_database_is_said_and_nothing_is_queued_from_it() {
        QTemporaryDir base;
        const QString data = QDir(base.path()).filePath(QStringLiteral("data"));
        const QString path = QDir(data).filePath(QStringLiteral("tarn.db"));
        QDir().mkpath(data);
        tarn::test::seed_ledger(path);
        qint64 due_task = 0;
        {
            tarn::Database db(path);
            // The format drops the seconds, so a task inserted at 10:15:40 is stored as 10:15 and
            // is already due when the application starts.
            due_task = db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at) "
                                                 "VALUES (1, 'scheduled', ?)"),
                                  {QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))})
                           .lastrowid;
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, 1)"),
                       {due_task});
            db.close();
        }
        QVERIFY(tarn::test::damage_items_page(path) > 0);
        QFile config(QDir(data).filePath(QStringLiteral("config.json")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // 0.05 seconds is 50 ms, so the 1400 ms that a healthy self-check lasts at least would
        // have room for about 28 polls. A due task wrongly taken from the damaged database would
        // thus show up within the run.
        config.write(R"({"publish_due_poll_sec": 0.05})");
        config.close();

        App app(base.path(), {QStringLiteral("--selfcheck")});
        QVERIFY(app.finish());
        QCOMPARE(app.proc().exitStatus(), QProcess::NormalExit);
        // 3 sets a database found damaged by the self-check apart from a start that failed, which
        // the other tests expect to exit with 1.
        QCOMPARE(app.proc().exitCode(), 3);
        const QString log = read_text(month_log(base.path()));
        // This message gives the path with native separators, unlike the ready line, which keeps
        // Qt's forward slashes; on Windows the two differ.
        QCOMPARE(count_lines_with(log, QStringLiteral("[ERROR] tarn.db.integrity: 数据库文件已损坏：%1")
                                           .arg(QDir::toNativeSeparators(path))),
                 1);
        QVERIFY(log.contains(QStringLiteral("恢复备份")));
        QVERIFY(log.contains(QStringLiteral("tarn-cli db-check")));
        QCOMPARE(count_lines_with(log, QStringLiteral("自检失败：数据库文件已损坏")), 1);
        // No backup of a damaged file pushes a good one out.
        QVERIFY(!QFileInfo::exists(QDir(data).filePath(QStringLiteral("backups"))));

        // Read through plain SQLite and read-only, so that looking at the row cannot change what
        // the application left behind.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT status FROM publish_tasks WHERE id = ?", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, due_task);
        QCOMPARE(sqlite3_step(st), SQLITE_ROW);
        // The INSERT above set no status, so queued here means the row is as it was created. The
        // text belongs to the statement and must be copied before sqlite3_finalize.
        QCOMPARE(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
                 QStringLiteral("queued"));
        // Finalized first, because sqlite3_close refuses to close a connection that still has open
        // statements.
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    void start_up_failure_is_reported_and_exits_non_zero_data() {
        QTest::addColumn<QString>("blocker");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("logged");
        // A plain file takes the place of the data folder, so data/logs cannot exist either and
        // the reason is expected on standard error only.
        QTest::newRow("data folder not creatable") << "data"
                                                   << "启动失败：无法创建数据目录" << false;
        // Not a database at all reads as a damaged one: the user is told which file and what to do.
        QTest::newRow("database not a database") << "data/tarn.db"
                                                 << "启动失败：数据库文件已损坏：" << true;
    }
    void start_up_failure_is_reported_and_exits_non_zero() {
        QFETCH(QString, blocker);
        QFETCH(QString, reason);
        QFETCH(bool, logged);
        QTemporaryDir base;
        const QString path = QDir(base.path()).filePath(blocker);
        // Creates only the parent: the base folder for the first row, the data folder for the
        // second. The blocker itself must become a regular file.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The content matters: SQLite treats a zero-length file as a new, empty database, while
        // 4096 bytes of x lack its file header and are rejected.
        f.write(QByteArray(4096, 'x'));
        f.close();

        App app(base.path(), {QStringLiteral("--selfcheck")});
        QVERIFY2(app.finish(), "a failed start must not wait for anyone");
        QCOMPARE(app.proc().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.proc().exitCode(), 1);
        QVERIFY2(app.err().contains(reason), qPrintable(reason));
        if (logged)
            QCOMPARE(count_lines_with(read_text(month_log(base.path())),
                                      QStringLiteral("[ERROR] tarn.main: ") + reason),
                     1);
    }

    // A database written by a newer version is refused at start, before anything is written to it.
    void newer_database_fails_the_start() {
        QTemporaryDir base;
        const QString db = QDir(base.path()).filePath(QStringLiteral("data/tarn.db"));
        QDir().mkpath(QFileInfo(db).absolutePath());
        sqlite3* conn = nullptr;
        QCOMPARE(sqlite3_open(db.toUtf8().constData(), &conn), SQLITE_OK);
        // Writing the version number also puts the database file on disk; it holds no tables, so
        // the refusal must rest on the version alone.
        QCOMPARE(sqlite3_exec(conn, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(conn);

        App app(base.path(), {QStringLiteral("--selfcheck")});
        QVERIFY(app.finish());
        QCOMPARE(app.proc().exitCode(), 1);
        QVERIFY(app.err().contains(
            QStringLiteral("启动失败：数据库无法打开：数据库由更新版本的岚帆 Tarn 写入（结构版本 7")));
    }

    void one_instance_per_data_folder() {
        QTemporaryDir base;
        const QString log = month_log(base.path());
        const QString ready = QStringLiteral("数据库已就绪：");
        // Started without --selfcheck so that it keeps running, and held by pointer so that it can
        // be destroyed in the middle of the test.
        auto first = std::make_unique<App>(base.path());
        // Waits until the first process has its database open; otherwise the next start could win
        // the folder and the roles would be swapped.
        QVERIFY(QTest::qWaitFor([&] { return read_text(log).contains(ready); }, FINISH_MS));

        // The second start hands over to the first and leaves the database alone.
        {
            App second(base.path());
            QVERIFY(second.finish());
            QCOMPARE(second.proc().exitStatus(), QProcess::NormalExit);
            QCOMPARE(second.proc().exitCode(), 0);
        }
#ifdef Q_OS_WIN
        // The same folder written another way (letter case, separators) is the same folder here.
        {
            App second(QDir::toNativeSeparators(base.path()).toUpper());
            QVERIFY(second.finish());
            QCOMPARE(second.proc().exitCode(), 0);
            // One line from the start before and one from this one.
            QCOMPARE(count_lines_with(read_text(log), QStringLiteral("已请求其显示窗口")), 2);
        }
#endif
        // A self-check that cannot own the data folder checked nothing: it fails with a clear line.
        {
            App check(base.path(), {QStringLiteral("--selfcheck")});
            QVERIFY(check.finish());
            // Unlike a plain second start, which exits with 0 after handing over, a self-check
            // must not report success here.
            QCOMPARE(check.proc().exitCode(), 1);
            QVERIFY(check.err().contains(QStringLiteral("自检失败：另一个实例正在使用数据目录 %1")
                                             .arg(QDir(base.path()).filePath(QStringLiteral("data")))));
        }
        QCOMPARE(first->proc().state(), QProcess::Running);
        const QString text = read_text(log);
        // Still the first process's own line: none of the later starts opened the database.
        QCOMPARE(count_lines_with(text, ready), 1);
        const QString data = QDir(base.path()).filePath(QStringLiteral("data"));
        // On Windows two starts have handed over by now, but the match is case-sensitive, so a
        // line naming the upper-cased folder is not counted.
        QCOMPARE(
            count_lines_with(
                text, QStringLiteral("[INFO] tarn.main: 已有实例在运行（%1），已请求其显示窗口").arg(data)),
            1);

        // A crash leaves its lock behind; the next start takes it over.
        first->proc().kill();
        // The old process must be gone before the next start, or that start would find a live
        // owner and fail as the self-check above did.
        QVERIFY(first->proc().waitForFinished(FINISH_MS));
        first.reset();
        App third(base.path(), {QStringLiteral("--selfcheck")});
        QVERIFY(third.finish());
        QCOMPARE(third.proc().exitCode(), 0);
        // The first process's line plus the one from this start, which shows that it really opened
        // the database.
        QCOMPARE(count_lines_with(read_text(log), ready), 2);
    }
};

// A QCoreApplication is enough: the user interface lives in the child processes, and this side
// needs only an event loop for qWaitFor.
QTEST_GUILESS_MAIN(AppProcessTest)
#include "test_app_process.moc"
