// The native engine simulator speaks the same contract as the Python one: one table of command
// lines runs against both, and exit codes, output lines, the files left in the data root and the
// runs log must agree.

#include "support/process_kill.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Outcome {
    QProcess::ExitStatus status = QProcess::NormalExit;
    int code = -1;
    QString out, err;
    QStringList files;       // relative paths in the data root, the run's pid replaced by <PID>
    QList<QJsonObject> runs; // sim_runs.jsonl without time and pid
    QByteArray credential;   // normalised JSON of a credential file, when one was written
};

QString python() {
    for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (QFileInfo(QLatin1String(p)).isExecutable())
            return QLatin1String(p);
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

QString normalise(QString text, const QString& root, qint64 pid) {
    text.replace(QDir::toNativeSeparators(root), QStringLiteral("<ROOT>"));
    text.replace(root, QStringLiteral("<ROOT>"));
    if (pid > 0)
        text.replace(QString::number(pid), QStringLiteral("<PID>"));
    text.remove(QLatin1Char('\r'));
    return text;
}

// Runs one command line with its own data root; `hang_ms` > 0 kills the run after that time.
Outcome run(const QString& program, const QStringList& prefix, const QStringList& args,
            const QString& scenario, const QByteArray& scenarios_json, int hang_ms = 0) {
    QTemporaryDir root;
    Outcome o;
    if (!scenarios_json.isEmpty()) {
        QFile f(root.filePath(QStringLiteral("sim_scenarios.json")));
        if (f.open(QIODevice::WriteOnly))
            f.write(scenarios_json);
    }
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARN_SIM_DATA_ROOT"), root.path());
    env.insert(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    env.insert(QStringLiteral("TARN_SIM_ECHO_ARGV"), QStringLiteral("1"));
    env.remove(QStringLiteral("TARN_SIM_SCENARIO"));
    if (!scenario.isEmpty())
        env.insert(QStringLiteral("TARN_SIM_SCENARIO"), scenario);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(root.path());
    p.start(program, prefix + args);
    if (!p.waitForStarted(10000))
        return o;
    p.closeWriteChannel();
    const qint64 pid = p.processId();
    if (hang_ms > 0) {
        QTest::qWait(hang_ms);
        p.kill();
    }
    p.waitForFinished(30000);
    // The child a run started outlives the run killed here; it is ended the same way.
    QFile children(root.filePath(QStringLiteral("sim_children.jsonl")));
    if (children.open(QIODevice::ReadOnly))
        for (const QByteArray& line : children.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                tarn::test::kill_hard(
                    QJsonDocument::fromJson(line).object().value(QStringLiteral("pid")).toInteger());
    o.status = hang_ms > 0 ? QProcess::CrashExit : p.exitStatus();
    o.code = o.status == QProcess::NormalExit ? p.exitCode() : -1;
    o.out = normalise(QString::fromUtf8(p.readAllStandardOutput()), root.path(), pid);
    o.err = normalise(QString::fromUtf8(p.readAllStandardError()), root.path(), pid);
    QDirIterator it(root.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(root.path()).relativeFilePath(it.next());
        o.files << normalise(rel, root.path(), pid);
        if (rel.startsWith(QStringLiteral("cookies/")) && rel.endsWith(QStringLiteral(".json"))) {
            QFile f(it.filePath());
            if (f.open(QIODevice::ReadOnly))
                o.credential = QJsonDocument::fromJson(f.readAll()).toJson(QJsonDocument::Compact);
        }
    }
    o.files.sort();
    QFile log(root.filePath(QStringLiteral("sim_runs.jsonl")));
    if (log.open(QIODevice::ReadOnly))
        for (const QByteArray& line : log.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) {
                QJsonObject rec = QJsonDocument::fromJson(line).object();
                rec.remove(QStringLiteral("time"));
                rec.remove(QStringLiteral("pid"));
                o.runs << rec;
            }
    return o;
}

} // namespace

class TestEngineSimContract final : public QObject {
    Q_OBJECT

private slots:
    void same_contract_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("scenarios_json");
        QTest::addColumn<int>("hang_ms");

        const QString title = QStringLiteral("春日 \"穿搭\" 100% ^x & y\n第二行");
        const QStringList video{"douyin", "upload-video", "--account", "shop01", "--title", title,
                                "--file", "/m/a b.mp4",   "--desc",    "",       "--tags",  "#穿搭,日常"};
        const QStringList note{"xiaohongshu", "upload-note",     "--account", "n1",     "--title", "t",
                               "--images",    "/m/1.jpg",        "/m/2.jpg",  "-x.jpg", "--note",  "正文",
                               "--schedule",  "2030-01-01 10:00"};
        const QStringList login{"kuaishou", "login", "--account", "k-1", "--headed"};
        const QStringList check{"tencent", "check", "--account", "v_2"};

        QTest::addRow("login success") << login << "" << QByteArray() << 0;
        QTest::addRow("login failed leaves QR") << login << "failed" << QByteArray() << 0;
        QTest::addRow("login hangs, killed") << login << "hang" << QByteArray() << 800;
        QTest::addRow("check valid") << check << "" << QByteArray() << 0;
        QTest::addRow("check invalid") << check << "invalid" << QByteArray() << 0;
        QTest::addRow("check cookie expired") << check << "cookie_expired" << QByteArray() << 0;
        QTest::addRow("video, hard title") << video << "" << QByteArray() << 0;
        QTest::addRow("video ansi") << video << "ansi" << QByteArray() << 0;
        QTest::addRow("video invalid utf8") << video << "invalid_utf8" << QByteArray() << 0;
        QTest::addRow("video no marker") << video << "no_marker" << QByteArray() << 0;
        QTest::addRow("video exit2") << video << "exit2" << QByteArray() << 0;
        QTest::addRow("video crash") << video << "crash" << QByteArray() << 0;
        QTest::addRow("video slow") << video << "slow:0.2" << QByteArray() << 0;
        QTest::addRow("video huge") << video << "huge:0.05" << QByteArray() << 0;
        QTest::addRow("video debug files") << video << "debug_files" << QByteArray() << 0;
        QTest::addRow("check debug files, no name") << check << "debug_files_anon" << QByteArray() << 0;
        QTest::addRow("video debug files, then slow") << video << "debug_slow:0.2" << QByteArray() << 0;
        QTest::addRow("check reads its input to the end") << check << "read_stdin" << QByteArray() << 0;
        QTest::addRow("check starts a child and hangs, killed")
            << check << "grandchild_hang" << QByteArray() << 1500;
        QTest::addRow("note with images and schedule") << note << "" << QByteArray() << 0;
        QTest::addRow("unknown scenario") << check << "nope" << QByteArray() << 0;
        QTest::addRow("bad slow value") << check << "slow:-1" << QByteArray() << 0;

        const QByteArray table = R"({"*/*/check": "invalid", "tencent/v_2/*": "exit2",
                                     "tencent/*/check": "no_marker", "*/v_2/check": "failed"})";
        QTest::addRow("scenario table: most specific, first of ties") << check << "" << table << 0;
        QTest::addRow("scenario table: no match") << login << "" << table << 0;
        QTest::addRow("scenario table: environment wins") << check << "success" << table << 0;
        QTest::addRow("scenario table: not an object") << check << "" << QByteArray("[1]") << 0;

        QTest::addRow("usage: nothing") << QStringList() << "" << QByteArray() << 0;
        QTest::addRow("usage: unknown option keeps account")
            << QStringList{"douyin", "check", "--account", "a", "--title", "x"} << "" << QByteArray() << 0;
        QTest::addRow("usage: option twice")
            << QStringList{"douyin", "check", "--account", "a", "--account", "b"} << "" << QByteArray() << 0;
        QTest::addRow("usage: images without values")
            << QStringList{"douyin", "upload-note", "--account", "a", "--title",
                           "t",      "--images",    "--note",    "n"}
            << "" << QByteArray() << 0;
        QTest::addRow("usage: bad platform")
            << QStringList{"weibo", "check", "--account", "a"} << "" << QByteArray() << 0;
        QTest::addRow("usage: bad action")
            << QStringList{"douyin", "publish", "--account", "a"} << "" << QByteArray() << 0;
        QTest::addRow("usage: missing required")
            << QStringList{"douyin", "upload-video", "--account", "a"} << "" << QByteArray() << 0;
        QTest::addRow("usage: value missing")
            << QStringList{"douyin", "check", "--account"} << "" << QByteArray() << 0;
    }

    void same_contract() {
#ifdef Q_OS_WIN
        QSKIP("the Python simulator cannot be started from a Windows process here; the native one is "
              "checked against it on Linux");
#endif
        QFETCH(QStringList, args);
        QFETCH(QString, scenario);
        QFETCH(QByteArray, scenarios_json);
        QFETCH(int, hang_ms);
        const QString py = python();
        if (py.isEmpty())
            QSKIP("python3 is not installed");

        const Outcome a =
            run(py, {QStringLiteral(TARN_TEST_SIMULATOR)}, args, scenario, scenarios_json, hang_ms);
        const Outcome b =
            run(QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), {}, args, scenario, scenarios_json, hang_ms);
        // Every run, refused ones included, logs itself once: the comparison below is not of two
        // programs that failed to start.
        QCOMPARE(a.runs.size(), 1);
        QCOMPARE(b.status, a.status);
        QCOMPARE(b.code, a.code);
        QCOMPARE(b.out, a.out);
        if (scenarios_json.startsWith('[')) // the reason after the colon is each language's own
            QCOMPARE(b.err.section(QStringLiteral("："), 0, 0), a.err.section(QStringLiteral("："), 0, 0));
        else
            QCOMPARE(b.err, a.err);
        QCOMPARE(b.files, a.files);
        QCOMPARE(b.runs, a.runs);
        QCOMPARE(b.credential, a.credential);
    }

    // The engine's argparse help per platform, which the application reads for the options it offers.
    void same_help() {
#ifdef Q_OS_WIN
        QSKIP("the Python simulator cannot be started from a Windows process here");
#endif
        const QString py = python();
        if (py.isEmpty())
            QSKIP("python3 is not installed");
        const QList<QStringList> rows = {
            {"douyin", "upload-video", "--help"},   {"tencent", "upload-video", "-h"},
            {"kuaishou", "upload-video", "--help"}, {"xiaohongshu", "upload-video", "--help"},
            {"douyin", "upload-note", "--help"},    {"xiaohongshu", "upload-note", "--help"},
            {"tencent", "upload-note", "--help"},   {"kuaishou", "upload-note", "--account", "a", "--help"},
        };
        for (const QStringList& args : rows) {
            const Outcome a = run(py, {QStringLiteral(TARN_TEST_SIMULATOR)}, args, {}, {});
            const Outcome b = run(QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), {}, args, {}, {});
            const QByteArray what = args.join(' ').toUtf8();
            QVERIFY2(b.code == a.code, what);
            QVERIFY2(b.out == a.out, what);
            QVERIFY2(b.err == a.err, what);
            // argparse prints help and exits: no run is logged, nothing is written.
            QVERIFY2(a.runs.isEmpty() && b.runs.isEmpty(), what);
            QCOMPARE(a.code,
                     args.first() == QLatin1String("tencent") && args[1] == QLatin1String("upload-note") ? 2
                                                                                                         : 0);
        }
    }

    // Both ways the application starts it: as the packaged engine beside the app, and in place of
    // an interpreter running the script of a development tree.
    void layouts_choose_their_data_root() {
        QTemporaryDir base;
        const QString exe_name = QStringLiteral("sau_engine") +
#ifdef Q_OS_WIN
                                 QStringLiteral(".exe");
#else
                                 QString();
#endif
        QVERIFY(QDir(base.path()).mkpath(QStringLiteral("engine/sau_engine")));
        const QString packaged = base.filePath(QStringLiteral("engine/sau_engine/") + exe_name);
        QVERIFY(QFile::copy(QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), packaged));
        QVERIFY(QDir(base.path()).mkpath(QStringLiteral("engine/social-auto-upload")));
        const QString script = base.filePath(QStringLiteral("engine/social-auto-upload/sau_cli.py"));
        QVERIFY(QFile::copy(QStringLiteral(TARN_TEST_SIMULATOR), script));

        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("TARN_SIM_DATA_ROOT"));
        env.remove(QStringLiteral("TARN_SIM_SCENARIO"));
        const struct {
            QString program;
            QStringList prefix;
            QString data_root;
        } rows[] = {
            {packaged, {}, base.filePath(QStringLiteral("data/engine"))},
            {QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), {script}, QFileInfo(script).absolutePath()},
        };
        for (const auto& row : rows) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(row.program, row.prefix + QStringList{"douyin", "login", "--account", "s1", "--headed"});
            QVERIFY(p.waitForFinished(30000));
            QCOMPARE(p.exitCode(), 0);
            QVERIFY2(QFile::exists(row.data_root + QStringLiteral("/cookies/douyin_s1.json")),
                     qPrintable(row.data_root));
            QVERIFY(QFile::exists(row.data_root + QStringLiteral("/sim_runs.jsonl")));
        }
    }
};

QTEST_GUILESS_MAIN(TestEngineSimContract)
#include "test_engine_sim_contract.moc"
