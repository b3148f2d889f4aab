// A run record names its owner by process id and start time; the next start of the app must tell
// a live owner (a tarn-cli check beside it) from a dead one, on every platform.

#include "engine/engine_run.h"
#include "support/test_env.h"

#include <QProcess>
#include <QtTest>

using tarn::test::TempBase;
namespace engine = tarn::engine;

namespace {

constexpr int WAIT_MS = 20000;

#ifndef Q_OS_WIN
// The engine's own interpreter first, so no version-manager shim is probed.
void link_python(const QString& root) {
    for (const char* python : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
        if (QFileInfo(QLatin1String(python)).isExecutable()) {
            QDir().mkpath(root + "/.venv/bin");
            QFile::link(QLatin1String(python), root + "/.venv/bin/python");
            return;
        }
    }
}
#endif

QStringList records(const TempBase& base) {
    return QDir(base.data(QStringLiteral("engine_runs")))
        .entryList({QStringLiteral("run_*.json")}, QDir::Files);
}

} // namespace

class ProcessIdentityTest : public QObject {
    Q_OBJECT
private slots:
    void start_time_tells_the_process_from_a_stranger();
    void live_cli_run_is_not_a_leftover();
};

void ProcessIdentityTest::start_time_tells_the_process_from_a_stranger() {
    QProcess sleeper;
#ifdef Q_OS_WIN
    sleeper.start(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), QStringLiteral("more")});
#else
    sleeper.start(QStringLiteral("/bin/cat"));
#endif
    QVERIFY(sleeper.waitForStarted(WAIT_MS));
    const qint64 pid = sleeper.processId();
    const quint64 ticks = engine::process_start_ticks(pid);
    QVERIFY2(ticks != 0, "the start time of a live process could not be read");
    QCOMPARE(engine::process_start_ticks(pid), ticks); // the same process reads the same
    sleeper.closeWriteChannel();
    sleeper.kill();
    QVERIFY(sleeper.waitForFinished(WAIT_MS));
    QTRY_COMPARE_WITH_TIMEOUT(engine::process_start_ticks(pid), quint64(0), WAIT_MS);
}

void ProcessIdentityTest::live_cli_run_is_not_a_leftover() {
    TempBase base;
    const QString root = base.install_dev_engine();
#ifndef Q_OS_WIN
    link_python(root);
#endif
    tarn::test::write_file(QDir(root).filePath(QStringLiteral("sim_scenarios.json")),
                           R"({"*/*/check": "hang"})");
    QProcess cli;
    cli.start(QStringLiteral(TARN_TEST_CLI_EXE),
              {QStringLiteral("check"), QStringLiteral("douyin"), QStringLiteral("shop01")});
    QVERIFY(cli.waitForStarted(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(records(base).size() == 1, WAIT_MS);

    // This process stands for a second start of the app: the check's owner is alive.
    const auto ended = engine::end_leftover_runs();
    QVERIFY2(ended.isEmpty(), "a live tarn-cli's run was taken for a leftover");
    QCOMPARE(records(base).size(), 1);
    QVERIFY(cli.state() == QProcess::Running);

    // With its owner gone the same record is a leftover: its engine is ended, the record removed.
    cli.kill();
    QVERIFY(cli.waitForFinished(WAIT_MS));
    QCOMPARE(engine::end_leftover_runs().size(), qsizetype(1));
    QVERIFY(records(base).isEmpty());
}

QTEST_GUILESS_MAIN(ProcessIdentityTest)
#include "test_process_identity.moc"
