// One engine run against the simulator: its process tree, standard input, stored names, output
// kept in bounded memory, debug files of overlapping runs, and trees left by an earlier process.

#include "accounts/account_manager.h"
#include "accounts/login_controller.h"
#include "engine/engine_output.h"
#include "engine/engine_run.h"
#include "engine/publish_adapter.h"
#include "support/process_kill.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <psapi.h>
#endif

using namespace tarn;
using engine::EngineRun;
using engine::RunKind;
namespace pa = tarn::publish_adapter;

namespace {

// Upper limit in milliseconds for most waits here. They return as soon as their condition holds,
// so the 20 seconds are spent only when something has gone wrong.
constexpr int WAIT_MS = 20000;

// Tells whether a process still runs. On /proc a process that has ended but was not yet reaped
// counts as dead, so the tests need not care who its parent is.
bool alive(qint64 pid) {
#ifdef Q_OS_WIN
    return test::process_alive(pid);
#else
    // A zombie runs nothing any more; whoever reaps it does not matter here.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = f.readAll();
    // The program name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the search goes from the end. In "42 (a) b) S 1" the last one is followed by a space and
    // then the state letter, which is why two is added.
    const qsizetype close = stat.lastIndexOf(')');
    // The file can open and still read empty when the process goes away in between. The index is
    // then -1 and the process counts as dead.
    return close > 0 && stat.mid(close + 2, 1) != "Z";
#endif
}

#ifdef Q_OS_LINUX
// The live processes of a process group, read from /proc.
QList<qint64> group_members(qint64 pgid) {
    QList<qint64> out;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        // /proc also holds folders such as "self" and "sys". Only names that are whole numbers are
        // processes.
        const qint64 pid = name.toLongLong(&ok);
        if (!ok)
            continue;
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the listing and this open, so a failure means that it is gone
        // and is no error.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        // Cuts off the id and the name, so the count of fields does not depend on spaces in the
        // name. "42 (sh) S 1 40 40" leaves "S", "1", "40", "40": state, parent, process group,
        // session.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        // Zombies are left out. Otherwise a member that has ended but was not reaped would keep
        // the group from ever looking empty.
        if (fields.size() > 2 && fields[0] != "Z" && fields[2].toLongLong() == pgid)
            out << pid;
    }
    return out;
}
#endif

// A file that cannot be opened reads as empty text. The callers split it into lines and so see no
// entries while the simulator has not written the file yet.
QString read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The surroundings of one test: a temporary base with the development engine installed, and
// factories for runs that are not started yet. Tests declare it before their runs, so it is
// destroyed after them and the folders exist as long as a run may write to them.
class World {
public:
    World() { engine_root = base.install_dev_engine(); }

    void scenarios(const QJsonObject& map) const {
        QFile f(QDir(engine_root).filePath(QStringLiteral("sim_scenarios.json")));
        // In a helper this macro records the failure but returns only from the helper, so the
        // calling test goes on.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(map).toJson());
    }

    // The engine processes and the children they started, as the simulator logged them.
    QList<qint64> processes() const {
        // Engines come first and their children after them. The ids stay in the list after the
        // processes have ended, since both logs are only read and never checked against live
        // processes.
        QList<qint64> pids;
        for (const QJsonObject& run : test::sim_runs(engine_root))
            pids << run.value(QStringLiteral("pid")).toInteger();
        for (const QString& line : read_all(QDir(engine_root).filePath(QStringLiteral("sim_children.jsonl")))
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            pids << QJsonDocument::fromJson(line.toUtf8()).object().value(QStringLiteral("pid")).toInteger();
        return pids;
    }

    // Builds a check without starting it, so that the test can set the time-out or the output way
    // and attach its spy first. A command the adapter refuses becomes an empty list here, not a
    // failure.
    std::unique_ptr<EngineRun> check(const QString& platform, const QString& account) const {
        return std::make_unique<EngineRun>(
            RunKind::check, platform, account,
            pa::build_check_command(platform, account).value_or(QStringList()));
    }

    // Builds a publish with a small file in place of the video. The built command is used without
    // a look at its refusal, so platform and account must be ones the adapter accepts.
    std::unique_ptr<EngineRun> publish(const QString& platform, const QString& account) const {
        // The account is part of the file name and so ends up in the engine's log. A test
        // comparing the logs of two accounts has to even this out.
        const QString video = base.file(QStringLiteral("clip_%1.mp4").arg(account));
        QFile f(video);
        f.open(QIODevice::WriteOnly);
        f.write("not a movie");
        f.close();
        const auto built = pa::build_publish_command(platform, QStringLiteral("video"), account, {video},
                                                     QStringLiteral("标题"), {}, {});
        auto run = std::make_unique<EngineRun>(RunKind::publish, platform, account, *built.value);
        // One folder per account keeps the logs and copied files of several runs in the same World
        // apart.
        run->set_evidence_folder(base.data(QStringLiteral("evidence/item_%1").arg(account)));
        return run;
    }

    test::TempBase base;
    QString engine_root;
};

// Starts the run and waits for its one `finished`.
bool run_to_end(EngineRun& run, QSignalSpy& spy, int wait_ms = WAIT_MS) {
    run.start();
    // The spy must exist before the start. A run may finish inside start(), and wait() only
    // notices signals that arrive after it was called, so the count is looked at first.
    return spy.count() > 0 || spy.wait(wait_ms);
}

#ifdef Q_OS_LINUX
// Reads one number from the status file of this process. A line "VmHWM:   5120 kB" is cut at the
// colon, trimmed to "5120 kB" and then to its first word, giving 5120. A missing key gives -1.
qint64 status_kb(const char* key) {
    const QStringList lines = read_all(QStringLiteral("/proc/self/status")).split(QLatin1Char('\n'));
    for (const QString& line : lines)
        if (line.startsWith(QLatin1String(key)))
            return line.section(QLatin1Char(':'), 1).trimmed().section(QLatin1Char(' '), 0, 0).toLongLong();
    return -1;
}

// VmHWM is the highest resident size so far. Under AddressSanitizer the only caller is compiled
// out, hence the attribute.
[[maybe_unused]] qint64 peak_resident_kb() {
    return status_kb("VmHWM");
}
#elif defined(Q_OS_WIN)
qint64 peak_resident_kb() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    // Windows counts in bytes; the division brings the value to the kilobytes that the Linux
    // variant returns.
    return qint64(counters.PeakWorkingSetSize / 1024);
}
#endif

} // namespace

// Qt Test runs the private slots as tests, and a slot with "_data" at the end of its name fills
// the rows for the one without it. The tests set up their own temporary base, so none builds on
// files of another.
class EngineRunTest : public QObject {
    Q_OBJECT
private slots:
    void whole_tree_ends_with_the_run_data();
    void whole_tree_ends_with_the_run();
    void run_ending_by_itself_leaves_nothing_in_its_group();
    void engine_reading_stdin_gets_end_of_input();
    void engine_gets_a_console_without_a_window();
    void stored_name_breaking_the_rule_is_refused();
    void streamed_classification_matches_whole_text_data();
    void streamed_classification_matches_whole_text();
    void check_output_kept_in_bounded_memory_data();
    void check_output_kept_in_bounded_memory();
    void output_through_files_reads_as_through_the_pipe_data();
    void output_through_files_reads_as_through_the_pipe();
    void debug_files_of_overlapping_runs_stay_with_their_run();
    void leftover_tree_ended_only_when_proven();
};

void EngineRunTest::whole_tree_ends_with_the_run_data() {
    QTest::addColumn<QString>("how");
    // The expected end travels as an int, a type Qt Test can store in a column and print on a
    // mismatch. The test converts the run's own end the same way.
    QTest::addColumn<int>("end");
    QTest::newRow("time-out") << "timeout" << int(EngineRun::End::timed_out);
    QTest::newRow("cancel") << "cancel" << int(EngineRun::End::cancelled);
    QTest::newRow("quit") << "quit" << int(EngineRun::End::aborted);
}

// Ends a hanging engine and its child in three ways from outside. Whichever way is taken, both
// processes must go, the result must be "unknown", and `finished` must come exactly once.
void EngineRunTest::whole_tree_ends_with_the_run() {
    QFETCH(QString, how);
    QFETCH(int, end);
    World w;
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("grandchild_hang")}});
    auto run = w.check(QStringLiteral("douyin"), QStringLiteral("acc1"));
    if (how == QLatin1String("timeout"))
        run->set_timeout_ms(1500);
    QSignalSpy finished(run.get(), &EngineRun::finished);
    run->start();
    // Acting earlier could end the engine before it has a child, and the test would then say
    // nothing about the tree.
    QTRY_VERIFY_WITH_TIMEOUT(w.processes().size() == 2, WAIT_MS); // engine + its child
    const QList<qint64> pids = w.processes();
    for (const qint64 pid : pids)
        QVERIFY(alive(pid));
    if (how == QLatin1String("cancel"))
        run->cancel();
    else if (how == QLatin1String("quit"))
        run->settle_now();
    // The calls above may emit `finished` before they return. Waiting alone would then miss it and
    // run into the limit.
    QVERIFY(finished.count() == 1 || finished.wait(WAIT_MS));
    QCOMPARE(int(run->end()), end);
    QCOMPARE(run->result().state, QStringLiteral("unknown"));
    // The signal may arrive slightly before the last process has disappeared, so this check is
    // repeated for a while instead of being made once.
    for (const qint64 pid : pids)
        QTRY_VERIFY2(!alive(pid),
                     qPrintable(QStringLiteral("process %1 outlived the run (%2)").arg(pid).arg(how)));
    // Lets the event loop run a little longer, so that a second `finished` still in the queue
    // would be counted.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1); // exactly once
}

// The group's watchdog (which ends the group should the application die) ends with the run.
void EngineRunTest::run_ending_by_itself_leaves_nothing_in_its_group() {
#ifndef Q_OS_LINUX
    QSKIP("reads process groups from /proc; Windows holds the tree in a job object instead");
#else
    World w;
    // The engine has to stay long enough for its group to be looked at, yet end by itself, since
    // the test neither cancels it nor sets a time-out.
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("slow:1")}});
    auto run = w.check(QStringLiteral("douyin"), QStringLiteral("acc1"));
    QSignalSpy finished(run.get(), &EngineRun::finished);
    run->start();
    // The engine leads its own process group, so its process id is also the id of the group. It is
    // read while the engine runs, because the group is still needed after the end.
    const qint64 group = run->process_id();
    QVERIFY(group > 0);
    // Seeing at least two members first gives the last check its meaning: a group that never had a
    // watchdog would be empty afterwards too.
    QTRY_VERIFY_WITH_TIMEOUT(group_members(group).size() >= 2, WAIT_MS); // the engine and its watchdog
    QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(int(run->end()), int(EngineRun::End::exited));
    // The watchdog may need a moment after `finished`, so the group is read again until it is
    // empty or the limit is reached.
    QTRY_VERIFY2_WITH_TIMEOUT(group_members(group).isEmpty(), "a process of the run's group outlived it",
                              WAIT_MS);
#endif
}

// The engine must find its standard input at an end. If the input were left open, an engine
// reading it to the end would wait for text that never comes.
void EngineRunTest::engine_reading_stdin_gets_end_of_input() {
    World w;
    w.scenarios({{QStringLiteral("*/*/check"), QStringLiteral("read_stdin")}});
    auto run = w.check(QStringLiteral("douyin"), QStringLiteral("acc1"));
    run->set_timeout_ms(WAIT_MS); // a hang would end as a time-out, not as success
    QSignalSpy finished(run.get(), &EngineRun::finished);
    QVERIFY(run_to_end(*run, finished));
    QCOMPARE(int(run->end()), int(EngineRun::End::exited));
    QCOMPARE(run->result().state, QStringLiteral("success"));
}

// A console of its own that has no window: the engine shows nothing, and the programs it starts
// share that console instead of each opening a window.
void EngineRunTest::engine_gets_a_console_without_a_window() {
#ifndef Q_OS_WIN
    QSKIP("consoles and their windows exist only on Windows");
#else
    // Qt adds CREATE_NO_WINDOW by itself while this process has no console window, so the flag of
    // the engine run only shows with one: the test gives itself a console of its own.
    const HANDLE std_handles[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                                  GetStdHandle(STD_ERROR_HANDLE)};
    // A process can be attached to one console only, so the present one has to go before another
    // can be allocated. The standard handles were saved above because a new console may replace
    // them.
    FreeConsole();
    const bool allocated = AllocConsole();
    // Runs on each way out of the test, also when a check or a skip returns early. The handles are
    // set last, after the change of console, so that the saved ones win and the test's output goes
    // where it went before.
    auto restore = qScopeGuard([&] {
        FreeConsole();
        AttachConsole(ATTACH_PARENT_PROCESS);
        SetStdHandle(STD_INPUT_HANDLE, std_handles[0]);
        SetStdHandle(STD_OUTPUT_HANDLE, std_handles[1]);
        SetStdHandle(STD_ERROR_HANDLE, std_handles[2]);
    });
    // Wine's console host may show its window a moment after the console exists.
    for (int waited = 0; allocated && !GetConsoleWindow() && waited < 3000; waited += 50)
        QTest::qWait(50);
    if (!allocated || !GetConsoleWindow())
        QSKIP("no console window here (Wine makes one only on a display, and not in every run), and "
              "without one Qt hides the engine's console by itself: the flag cannot be told apart");
    World w;
    auto run = w.check(QStringLiteral("douyin"), QStringLiteral("acc1"));
    QSignalSpy finished(run.get(), &EngineRun::finished);
    QVERIFY(run_to_end(*run, finished));
    QCOMPARE(run->result().state, QStringLiteral("success"));
    const QList<QJsonObject> runs = test::sim_runs(w.engine_root);
    // With exactly one record, the first one below is certain to belong to this run.
    QCOMPARE(runs.size(), 1);
    // Sharing ours would count two processes and show our console's window.
    const QByteArray record = QJsonDocument(runs.first()).toJson(QJsonDocument::Compact);
    QVERIFY2(runs.first().value(QStringLiteral("console_window")) == QJsonValue(false), record.constData());
    // A count of one means that the engine is alone on its console, so it was not attached to that
    // of the test.
    QVERIFY2(runs.first().value(QStringLiteral("console_processes")).toInt() == 1, record.constData());
#endif
}

void EngineRunTest::stored_name_breaking_the_rule_is_refused() {
    World w;
    // A name an old database may hold: it would reach the credential path and the command line.
    const QString name = QStringLiteral("shop 1/../../x");
    // The command is handed over ready-made and not built by the adapter. The refusal must
    // therefore come from the run's own look at the name, not from an empty command.
    auto run = std::make_unique<EngineRun>(RunKind::check, QStringLiteral("douyin"), name,
                                           QStringList{QStringLiteral("/bin/echo"), QStringLiteral("valid")});
    QSignalSpy finished(run.get(), &EngineRun::finished);
    QVERIFY(run_to_end(*run, finished));
    QCOMPARE(int(run->end()), int(EngineRun::End::refused));
    // The expected reason is taken from the adapter's own validation, so the wording may change
    // there without touching this test. It is dereferenced and thus relies on the name being
    // rejected.
    QCOMPARE(run->result(),
             pa::EngineResult::unknown(*pa::validate_platform_account(QStringLiteral("douyin"), name), {},
                                       pa::EngineCause::refused));
    // An id of 0 shows that no process was started at all.
    QCOMPARE(run->process_id(), 0);
    QCOMPARE(finished.count(), 1);
}

// The rows give output only and no expected verdict. The parsers that read the whole text provide
// it in the test.
void EngineRunTest::streamed_classification_matches_whole_text_data() {
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("valid") << QByteArray("cookie valid\n") << QByteArray();
    QTest::newRow("invalid only") << QByteArray("cookie invalid\n") << QByteArray("expired\n");
    // "invalid" contains "valid", so a search for the bare word would match both lines. The row
    // holds both words on lines of their own.
    QTest::newRow("invalid, then valid") << QByteArray("first invalid\nthen valid\n") << QByteArray();
    // Without its escape sequences this text reads "invalid". A reader that looked for words
    // before removing the colours would find neither word.
    QTest::newRow("colour inside the word") << QByteArray("in\x1b[1mva\x1b[32mlid\x1b[0m\n") << QByteArray();
    QTest::newRow("login marker") << QByteArray("x\nlogin flow \x1b[32mcompleted\x1b[0m\n")
                                  << QByteArray("w\n");
    QTest::newRow("nothing") << QByteArray("   \n") << QByteArray(" \n");
}

// Feeds the same bytes piece by piece to a Capture and as whole text to the parsers, and expects
// equal results. Each row goes through both the check and the login rules, whatever text it holds.
void EngineRunTest::streamed_classification_matches_whole_text() {
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    test::TempBase base;
    const QString o = pa::decode_output(out), e = pa::decode_output(err);
    for (const int code : {0, 1, 2}) {
        // Every chunk size from one byte: markers and escape sequences straddle the boundaries.
        for (int step = 1; step <= 4; ++step) {
            // A capture gathers what it is given, so each combination of exit code and step starts
            // with fresh ones.
            engine_output::Capture check(base.file(QStringLiteral("c")), RunKind::check);
            engine_output::Capture login(base.file(QStringLiteral("l")), RunKind::login);
            // mid() shortens the last piece by itself. The 13 bytes of "cookie valid\n" in steps
            // of 3 arrive as four pieces of 3 and one of 1.
            for (int i = 0; i < out.size(); i += step) {
                check.append_stdout(out.mid(i, step));
                login.append_stdout(out.mid(i, step));
            }
            check.append_stderr(err);
            login.append_stderr(err);
            QCOMPARE(check.classify(code), pa::parse_check_result(code, o, e));
            QCOMPARE(login.classify(code), pa::parse_login_result(code, o, e));
        }
    }
}

void EngineRunTest::check_output_kept_in_bounded_memory_data() {
    QTest::addColumn<bool>("through_controller");
    QTest::addColumn<int>("output");
    const int native = int(EngineRun::default_output());
    QTest::newRow("engine run") << false << native;
    // The way Windows takes, proven here too.
    if (native != int(EngineRun::Output::file))
        QTest::newRow("engine run, output through files") << false << int(EngineRun::Output::file);
    // The controller creates its own run, so the output column is not used in this row.
    QTest::newRow("accounts page's controller") << true << native;
}

void EngineRunTest::check_output_kept_in_bounded_memory() {
#if !defined(Q_OS_LINUX) && !defined(Q_OS_WIN)
    QSKIP("reads the peak resident size of the process, known here only on Linux and Windows");
#elif defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer holds freed memory in quarantine, so the peak says nothing here");
#else
    QFETCH(bool, through_controller);
    QFETCH(int, output);
    World w;
    // The scenario makes the check print 256 MB, several times more than the growth allowed at the
    // end.
    w.scenarios({{QStringLiteral("*/*/check"), QStringLiteral("huge:256")}});
    const QString platform = QStringLiteral("douyin"), name = QStringLiteral("acc1");
    // The account must be in the database, because the controller's check is expected to store a
    // new status under this id.
    const qint64 id = account_manager::add_account(platform, name);
#ifdef Q_OS_LINUX
    // Writing 5 to this file sets the peak resident size back to the present size. A higher peak
    // from an earlier test would otherwise hide the growth of this one.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        QSKIP("the peak resident size cannot be reset here");
    // QFile buffers the byte, and closing writes it out. The reset thus happens before the peak is
    // read below.
    clear.close();
#endif
    // Windows cannot reset the peak; the test's own peak so far is far below what 256 MB held in
    // memory would add, so its growth still tells.
    const qint64 before = peak_resident_kb();
    pa::EngineResult result;
    if (through_controller) {
        LoginController controller;
        QSignalSpy checked(&controller, &LoginController::check_finished);
        QVERIFY(!controller.start_check(id, platform, name));
        QVERIFY(checked.wait(240000)); // a shared machine may take a while for 256 MB
        // The first emission's first argument carries the outcome, and the engine's result lies
        // inside it.
        result = checked.first().first().value<CheckOutcome>().result;
        // The status must already be stored when the signal arrives; there is no further waiting
        // here.
        QCOMPARE(account_manager::get_account(id)->value(QStringLiteral("status")).toString(),
                 account_manager::STATUS_GREEN);
    } else {
        auto run = w.check(platform, name);
        // Has to be set before the start, so that the run uses the way chosen by the row and not
        // the platform's default.
        run->set_output(EngineRun::Output(output));
        QSignalSpy finished(run.get(), &EngineRun::finished);
        QVERIFY(run_to_end(*run, finished, 240000));
        result = run->result();
    }
    // Both readings are in kilobytes. The integer division rounds down: a growth of 51199 gives 49
    // and passes, while 51200 gives 50 and does not.
    const qint64 growth_mb = (peak_resident_kb() - before) / 1024;
    QCOMPARE(result.state, QStringLiteral("success"));
    qInfo("peak resident size grew by %lld MB for 256 MB of check output", growth_mb);
    QVERIFY2(growth_mb < 50,
             qPrintable(QStringLiteral("peak grew by %1 MB for 256 MB of output").arg(growth_mb)));
    // The output was only read for its verdict: nothing of a check goes to disk.
    QVERIFY(QDir(w.base.data(QStringLiteral("engine_runs")))
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                .isEmpty());
#endif
}

// Each row is run once per output way. The time-out is set only for the hanging scenarios; the
// other rows pass 0 and end by themselves.
void EngineRunTest::output_through_files_reads_as_through_the_pipe_data() {
    QTest::addColumn<bool>("publish");
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("timeout_ms");
    QTest::addColumn<bool>("folder_blocked");
    QTest::newRow("publish, success") << true << "success" << 0 << false;
    QTest::newRow("publish, colour codes") << true << "ansi" << 0 << false;
    QTest::newRow("publish, invalid UTF-8") << true << "invalid_utf8" << 0 << false;
    QTest::newRow("publish, failed") << true << "failed" << 0 << false;
    QTest::newRow("publish, crash") << true << "crash" << 0 << false;
    QTest::newRow("publish, time-out") << true << "hang" << 1500 << false;
    QTest::newRow("publish, evidence folder blocked") << true << "success" << 0 << true;
    QTest::newRow("check, expired") << false << "cookie_expired" << 0 << false;
    QTest::newRow("check, time-out") << false << "hang" << 1500 << false;
}

// Markers, classification, run.log and the end of a killed run are the same whichever way the
// output comes in, and no file of the way through files is left behind.
void EngineRunTest::output_through_files_reads_as_through_the_pipe() {
    QFETCH(bool, publish);
    QFETCH(QString, scenario);
    QFETCH(int, timeout_ms);
    QFETCH(bool, folder_blocked);
    World w;
    w.scenarios({{QStringLiteral("*/*/*"), scenario}});
    if (folder_blocked) {
        QVERIFY(QDir().mkpath(w.base.data(QString())));
        // A plain file takes the name of the evidence folder, so no folder can be created below
        // it. Its parent has to exist first, hence the mkpath before.
        QFile blocker(w.base.data(QStringLiteral("evidence")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    // What the two ways are compared by, copied out because each run is destroyed at the end of
    // its turn in the loop.
    struct Seen {
        int end = 0, exit_code = 0;
        pa::EngineResult result;
        QByteArray log;
        QString error;
    };
    QList<Seen> seen;
    // The order matters: the pipe's values land at index 0 and those of the files at index 1, as
    // read after the loop. Separate accounts give the two runs separate evidence folders.
    for (const auto output : {EngineRun::Output::pipe, EngineRun::Output::file}) {
        const QString account =
            output == EngineRun::Output::pipe ? QStringLiteral("viapipe") : QStringLiteral("viafile");
        auto run = publish ? w.publish(QStringLiteral("douyin"), account)
                           : w.check(QStringLiteral("douyin"), account);
        run->set_output(output);
        run->set_timeout_ms(timeout_ms);
        QSignalSpy finished(run.get(), &EngineRun::finished);
        QVERIFY(run_to_end(*run, finished));
        // The values follow the order of the members. The log stays empty until it is read below,
        // and the error text is copied first because replace() changes the string in place.
        // Account names in it would differ between the two runs.
        Seen s{int(run->end()),
               run->exit_code(),
               run->result(),
               {},
               QString(run->error_text()).replace(account, QStringLiteral("<account>"))};
        // A run without evidence keeps an empty log. If only one of the two ways produced a log,
        // the comparison below would show it.
        if (!run->evidence().isEmpty()) {
            QFile log(run->evidence());
            QVERIFY(log.open(QIODevice::ReadOnly));
            s.log = log.readAll();
            // Names that begin with a dot and end in "part" would be unfinished files. They are
            // listed only with the Hidden filter.
            QCOMPARE(QDir(QFileInfo(log).absolutePath())
                         .entryList({QStringLiteral(".*part")}, QDir::Files | QDir::Hidden),
                     QStringList());
        }
        seen << s;
    }
    const Seen &pipe = seen[0], &file = seen[1];
    QCOMPARE(file.end, pipe.end);
    QCOMPARE(file.exit_code, pipe.exit_code);
    QCOMPARE(file.result.to_string(), pipe.result.to_string());
    // The engine stamps every log line with its time and names the uploaded file (one per
    // account here); two runs differ only there.
    const auto same_parts = [](const QByteArray& log, const char* account) {
        static const QRegularExpression stamp(
            QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}"));
        // With both replacements "clip_viafile.mp4" and "clip_viapipe.mp4" become
        // "clip_<account>.mp4", and the time stamps become equal as well.
        return QString::fromUtf8(log)
            .replace(stamp, QStringLiteral("<TIME>"))
            .replace(QLatin1String(account), QStringLiteral("<account>"));
    };
    QCOMPARE(same_parts(file.log, "viafile"), same_parts(pipe.log, "viapipe"));
    QCOMPARE(file.error, pipe.error);
    // Two empty logs would also be equal, so the pipe's log must really hold the engine's text and
    // the mark of its standard error.
    if (publish && !folder_blocked)
        QVERIFY2(pipe.log.contains("[stderr]") && pipe.log.contains(QStringLiteral("模拟运行").toUtf8()),
                 pipe.log.constData());
    // With the folder blocked, the run must say that the engine output could not be written to the
    // evidence folder in full.
    if (folder_blocked)
        QVERIFY2(file.error.startsWith(QStringLiteral("引擎输出未能完整写入证据目录")),
                 qUtf8Printable(file.error));
    // Looked at after both ways have run, so neither may leave anything there, hidden files
    // included.
    QCOMPARE(QDir(w.base.data(QStringLiteral("engine_runs")))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void EngineRunTest::debug_files_of_overlapping_runs_stay_with_their_run() {
    World w;
    // The keys name platform, account and action in full, so each of the three runs gets its own
    // scenario regardless of the order in which they start.
    w.scenarios({{QStringLiteral("douyin/pub1/upload-video"), QStringLiteral("debug_slow:2")},
                 {QStringLiteral("kuaishou/log1/check"), QStringLiteral("debug_files")},
                 {QStringLiteral("xiaohongshu/chk1/check"), QStringLiteral("debug_files_anon")}});
    auto publish = w.publish(QStringLiteral("douyin"), QStringLiteral("pub1"));
    QSignalSpy published(publish.get(), &EngineRun::finished);
    publish->start();
    // The publish must have logged itself before the others start. This makes the runs overlap and
    // also makes its record the first one, on which the lookup of its process id below relies.
    QTRY_VERIFY_WITH_TIMEOUT(test::sim_runs(w.engine_root).size() == 1, WAIT_MS);
    // While the publish runs: a run naming its files, and one whose files carry no name.
    for (const auto& [platform, account] :
         {std::pair{QStringLiteral("kuaishou"), QStringLiteral("log1")},
          std::pair{QStringLiteral("xiaohongshu"), QStringLiteral("chk1")}}) {
        auto other = w.check(platform, account);
        QSignalSpy done(other.get(), &EngineRun::finished);
        QVERIFY(run_to_end(*other, done));
        QCOMPARE(other->result().state, QStringLiteral("success"));
    }
    // The publish may have finished while the event loop was running for the other two, so the
    // count is checked before waiting.
    QVERIFY(published.count() == 1 || published.wait(WAIT_MS));
    QCOMPARE(publish->result().state, QStringLiteral("success"));
    const QDir evidence(QFileInfo(publish->evidence()).absolutePath());
    const QStringList copies = evidence.entryList({QStringLiteral("engine_*")}, QDir::Files);
    // The copy's name is expected to carry the process id of the publishing engine, which ties the
    // file to this very run.
    QVERIFY2(copies.contains(
                 QStringLiteral("engine_debug_douyin_pub1_upload_video_%1.png")
                     .arg(test::sim_runs(w.engine_root).first().value(QStringLiteral("pid")).toInteger())),
             qPrintable(copies.join(QLatin1Char(' '))));
    for (const QString& name : copies) // files of a "*_debug" folder keep only their own name
        QVERIFY2(name.contains(QLatin1String("douyin_pub1")) ||
                     name.startsWith(QLatin1String("engine_step.")),
                 qPrintable(name));
    // Leaving out foreign files is not enough: the log must also give the reason, once by the name
    // in the file and once by the other run being active when a nameless file was written.
    const QString log = read_all(publish->evidence());
    QVERIFY2(log.contains(QStringLiteral("文件名属于另一引擎运行（kuaishou_log1）")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("写入时另一引擎运行（xiaohongshu/chk1）正在进行")));
}

void EngineRunTest::leftover_tree_ended_only_when_proven() {
#ifndef Q_OS_LINUX
    QSKIP("proves processes by their start time in /proc");
#else
    World w;
    w.scenarios({{QStringLiteral("*/*/*"), QStringLiteral("grandchild_hang")}});
    // A process that has ended stands for the application that was killed.
    QProcess gone;
    gone.start(QStringLiteral("/bin/true"));
    QVERIFY(gone.waitForFinished());
    // QProcess gives 0 as the id of a process that no longer runs. The fixed number then stands in
    // the records as the owner.
    const qint64 dead_owner = gone.processId() > 0 ? gone.processId() : 999999;

    // Two engine trees in sessions of their own, as runs leave them.
    auto spawn = [&](const QString& account) {
        auto* p = new QProcess(this);
        // Runs in the child before the program starts. The engine becomes the leader of a new
        // session and group, so its process id equals its group id and a kill of that group does
        // not reach the test.
        p->setChildProcessModifier([] { ::setsid(); });
        p->setWorkingDirectory(w.engine_root);
        p->start(*pa::get_python(),
                 {QDir(w.engine_root).filePath(QStringLiteral("sau_cli.py")), QStringLiteral("douyin"),
                  QStringLiteral("check"), QStringLiteral("--account"), account});
        return p;
    };
    QProcess* ours = spawn(QStringLiteral("ours"));
    QProcess* stranger = spawn(QStringLiteral("stranger"));
    QVERIFY(ours->waitForStarted() && stranger->waitForStarted());
    // Two engines with one child each. The records are written only when both trees are complete.
    QTRY_VERIFY_WITH_TIMEOUT(w.processes().size() == 4, WAIT_MS);

    const QDir records(w.base.data(QStringLiteral("engine_runs")));
    QVERIFY(records.mkpath(QStringLiteral(".")));
    auto record = [&](qint64 pid, quint64 ticks) {
        // The process and group ids are equal because of setsid above. The start ticks are written
        // as text, which keeps a 64-bit count exact where a JSON number might be read back as a
        // double.
        QJsonObject o{{QStringLiteral("pid"), pid},
                      {QStringLiteral("pgid"), pid},
                      {QStringLiteral("start_ticks"), QString::number(ticks)},
                      {QStringLiteral("owner_pid"), dead_owner},
                      {QStringLiteral("owner_start_ticks"), QStringLiteral("1")},
                      {QStringLiteral("kind"), QStringLiteral("check")},
                      {QStringLiteral("platform"), QStringLiteral("douyin")},
                      {QStringLiteral("account"), QStringLiteral("x")}};
        QFile f(records.filePath(QStringLiteral("run_%1.json").arg(pid)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(o).toJson());
    };
    record(ours->processId(), engine::process_start_ticks(ours->processId()));
    // The same id, but not the process that was recorded: a stranger that reused it.
    record(stranger->processId(), engine::process_start_ticks(stranger->processId()) + 1);

    const auto ended = engine::end_leftover_runs();
    // Both records are reported, the stranger's as well, although only one tree is really ended.
    QCOMPARE(ended.size(), 2);
    // Finds the child that the simulator logged for an engine, or returns 0 if there is none,
    // which the check below turns into a failure.
    auto child_of = [&](qint64 parent) {
        for (const QString& line :
             read_all(QDir(w.engine_root).filePath(QStringLiteral("sim_children.jsonl")))
                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.value(QStringLiteral("parent")).toInteger() == parent)
                return o.value(QStringLiteral("pid")).toInteger();
        }
        return qint64(0);
    };
    const qint64 our_child = child_of(ours->processId()), stranger_child = child_of(stranger->processId());
    QVERIFY(our_child > 0 && stranger_child > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(ours->processId()) && !alive(our_child), WAIT_MS);
    // Checked only after the other tree has gone, so a wrong kill would have had time to show here
    // too.
    QVERIFY2(alive(stranger->processId()) && alive(stranger_child), "a stranger's processes were ended");
    // The stranger's record must go as well, although its process lives on; otherwise it would be
    // examined again at a later clean-up.
    QVERIFY(records.entryList({QStringLiteral("run_*.json")}).isEmpty());
    ::kill(-pid_t(stranger->processId()), SIGKILL);
    // The negative id above addresses the whole group, so the stranger's child ends with it.
    // Waiting lets QProcess collect the ended engine.
    stranger->waitForFinished(WAIT_MS);
#endif
}

// Provides a main function with a core application only. The event loop is there for signals and
// processes, but no display is needed.
QTEST_GUILESS_MAIN(EngineRunTest)
#include "test_engine_run.moc"
