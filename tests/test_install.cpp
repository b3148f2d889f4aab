// The packaged tree made by `cmake --install`: the application finds its data folder beside
// itself and the command-line tool finds the packaged engine, without TARN_BASE_DIR.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The -1 default also stands for a program that did not start, timed out or crashed, so comparing
// code with 0 covers those cases too.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

// Blocks until the program ends. A program that cannot be started takes the same branch as a
// timeout, and err then holds QProcess's error text, not the program's output.
Run run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
        int timeout_ms = 60000) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        // Lets the killed process end before p is destroyed; a QProcess destroyed while still
        // running prints a warning.
        p.waitForFinished();
        r.err = QStringLiteral("did not finish: %1").arg(p.errorString());
        return r;
    }
    // exitCode() means something only after a normal exit, so a crash is mapped to -1 while its
    // output is still collected.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Keeps the rest of the system environment, PATH included. The offscreen platform lets the
// application start without a display.
QProcessEnvironment packaged_environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("TARN_BASE_DIR"));
    env.remove(QStringLiteral("TARN_SIM_DATA_ROOT"));
    env.remove(QStringLiteral("TARN_SIM_SCENARIO"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

} // namespace

class InstallTest : public QObject {
    Q_OBJECT
private slots:
    void packaged_tree_runs_from_its_own_folder() {
        const QString cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
        if (cmake.isEmpty())
            QSKIP("cmake is not on PATH");
        const QString build_dir =
            QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).absolutePath();
        QTemporaryDir prefix;
        QVERIFY(prefix.isValid());
        const QProcessEnvironment env = packaged_environment();

        // --prefix replaces the prefix chosen at configure time, so everything lands in the
        // temporary folder.
        const Run install = run(cmake, {"--install", build_dir, "--prefix", prefix.path()}, env);
        QVERIFY2(install.code == 0, qPrintable(install.out + install.err));
        const QDir root(prefix.path());
        for (const char* file : {"tarn", "tarn-cli", "VERSION", "styles.qss", "engine/sau_engine/sau_engine"})
            QVERIFY2(QFileInfo::exists(root.filePath(QLatin1String(file))), file);

        const Run app = run(root.filePath("tarn"), {"--selfcheck"}, env);
        QVERIFY2(app.code == 0, qPrintable(app.err));
        // No variable names a folder, so a database under the prefix shows that the application
        // chose the folder beside itself.
        QVERIFY(QFileInfo::exists(root.filePath("data/tarn.db")));

        const Run engine = run(root.filePath("tarn-cli"), {"engine"}, env);
        QVERIFY2(engine.code == 0, qPrintable(engine.out + engine.err));

        // The packaged engine keeps its data in <prefix>/data/engine, where the application looks.
        const Run login = run(root.filePath("tarn-cli"), {"login", "douyin", "shop01"}, env);
        QVERIFY2(login.code == 0, qPrintable(login.out + login.err));
        // The file name joins platform and account: douyin and shop01 give douyin_shop01.json.
        QVERIFY(QFileInfo::exists(root.filePath("data/engine/cookies/douyin_shop01.json")));
    }
};

QTEST_GUILESS_MAIN(InstallTest)
#include "test_install.moc"
