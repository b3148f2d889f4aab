// The two engine simulators are the real engine's double. One table of command lines runs against
// both, and exit codes, output lines, the files left in the data root and the runs log must agree;
// a second table, taken from what the real engine is known to do, is checked on each of them; and
// awkward values must be read the way Python's argparse reads them.

#include "support/process_kill.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// Marks output as simulated. same_help looks for it at the start of a line of the help text, and
// engine_outcomes takes it off the last error line before comparing. The log_line pattern in
// engine_outcomes spells the same words out again with the brackets escaped, so a change here has
// to be made there as well.
const QString PREFIX = QStringLiteral("[SAU 模拟器·未连接任何平台] ");

// One way to start a simulator. A run starts `program` with `prefix` followed by the command line,
// so for Python the program is the interpreter and the prefix is the script, while the native one
// has an empty prefix. The tests can then loop over both without asking which one they hold.
struct Sim {
    QString name, program;
    QStringList prefix;
};

// Tries two fixed paths before searching PATH. The result is empty when no interpreter is found,
// and sims() relies on that to leave the Python simulator out.
QString python() {
    for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (QFileInfo(QLatin1String(p)).isExecutable())
            return QLatin1String(p);
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

// The simulators this machine can start: the Python one needs an interpreter (none on Windows here).
QList<Sim> sims() {
    // The order matters to same_contract: Python goes in first and serves there as the expected
    // side, native second as the actual side. With no interpreter the list holds the native one
    // alone, which same_contract answers with a skip and the other tests with a shorter loop.
    QList<Sim> list;
#ifndef Q_OS_WIN
    if (const QString py = python(); !py.isEmpty())
        list << Sim{QStringLiteral("python"), py, {QStringLiteral(TARN_TEST_SIMULATOR)}};
#endif
    list << Sim{QStringLiteral("native"), QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), {}};
    return list;
}

// All that run() keeps of a finished process. The data root is deleted when run() returns, so
// whatever a test wants to check must have been copied in here, already normalised so that two
// runs in different directories can be compared with plain equality.
struct Outcome {
    QProcess::ExitStatus status = QProcess::NormalExit;
    // Stays -1 when the process could not be started, and is set to -1 for a run that was killed,
    // so it cannot be mistaken for the exit codes 0, 1 and 2 that the tables expect.
    int code = -1;
    QString out, err;
    QStringList files;       // relative paths in the data root, the run's pid replaced by <PID>
    QList<QJsonObject> runs; // sim_runs.jsonl without time and pid
    QByteArray credential;   // normalised JSON of a credential file, when one was written
    // QList::value gives an empty object when nothing was logged, so a check on a missing record
    // fails as an ordinary mismatch instead of reading past the end of the list.
    QJsonObject record() const { return runs.value(0); }
    QStringList err_lines() const { return err.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

// Removes only colour sequences, the ones that end in "m". engine_outcomes applies it to a copy
// for its text search and keeps the coloured original, because the layout check of the log lines
// needs the colours.
QString strip_ansi(QString text) {
    static const QRegularExpression ansi(QStringLiteral("\x1b\\[[0-9;]*m"));
    return text.remove(ansi);
}

// Replaces what differs between two equal runs by fixed marks. The order matters: the root and the
// times go before the pid, because the pid is replaced wherever its digits stand and could
// otherwise break up a directory name or a time stamp that a later pattern has to find.
QString normalise(QString text, const QString& root, qint64 pid) {
    static const QRegularExpression log_time(
        QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}"));
    // Lines laid out like the log, timed to the second.
    static const QRegularExpression log_second(
        QStringLiteral("\x1b\\[32m\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\x1b"));
    static const QRegularExpression qr_stamp(QStringLiteral("_login_qrcode_\\d{8}_\\d{6}"));
    // On Windows the root can appear with backslashes or with slashes, so both spellings are
    // replaced. Elsewhere the two are the same string and the second call finds nothing.
    text.replace(QDir::toNativeSeparators(root), QStringLiteral("<ROOT>"));
    text.replace(root, QStringLiteral("<ROOT>"));
    text.replace(log_time, QStringLiteral("<TIME>"));
    text.replace(log_second, QStringLiteral("\x1b[32m<TIME>\x1b"));
    text.replace(qr_stamp, QStringLiteral("_login_qrcode_<STAMP>"));
    // Without this guard a pid of 0 would turn each digit 0 of the text into the mark.
    if (pid > 0)
        text.replace(QString::number(pid), QStringLiteral("<PID>"));
    // Drops the carriage returns of Windows line ends, so that splitting and comparing by "\n"
    // works the same on each system.
    text.remove(QLatin1Char('\r'));
    return text;
}

// Output lines name paths with the system's separators; the tables write them with "/".
QString portable(QString text) {
#ifdef Q_OS_WIN
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    return text;
}

// Creates missing parent directories first, so callers can name a file such as cookies/x.json in
// an empty root. QVERIFY in a helper records the failure and leaves only this function; the
// calling test goes on to its next line.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path); // whole or nothing: a simulator polling the file never reads half of it
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    QVERIFY(f.commit());
}

using Setup = std::function<void(const QString& root)>;

// The media the tables name, created in every data root; "<ROOT>" in an argument is that root.
void make_media(const QString& root) {
    // The names cover a blank inside a name and a leading dash. Rows about missing files use
    // none.mp4 and none.jpg, so those two must not be added here, or the refusals they expect
    // would not happen.
    for (const char* name : {"v.mp4", "a b.mp4", "1.jpg", "2.jpg", "-x.jpg", "cover.jpg"})
        write(QDir(root).filePath(QLatin1String(name)), "media");
}

// Runs one command line with its own data root; `hang_ms` > 0 kills the run after that time.
Outcome run(const Sim& sim, const QStringList& args, const QString& scenario = QString(),
            const QByteArray& scenarios_json = QByteArray(), int hang_ms = 0, const Setup& setup = {}) {
    // Lives until run() returns and then removes the directory with all its files. A fresh root
    // for each call means no credential, log or scenario table is carried over from an earlier
    // row.
    QTemporaryDir root;
    Outcome o;
    make_media(root.path());
    if (!scenarios_json.isEmpty())
        write(root.filePath(QStringLiteral("sim_scenarios.json")), scenarios_json);
    // Runs after the media exist and before the process starts, so a test can add files that the
    // simulator must find from its first step on, such as a credential.
    if (setup)
        setup(root.path());
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARN_SIM_DATA_ROOT"), root.path());
    // Both Python variables force UTF-8 whatever the locale of the machine, because the output is
    // decoded as UTF-8 below and would otherwise differ from the native simulator's for the
    // Chinese text.
    env.insert(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    env.insert(QStringLiteral("TARN_SIM_ECHO_ARGV"), QStringLiteral("1"));
    // The environment is inherited from whoever runs the test, so a scenario set there is taken
    // out first. An empty `scenario` therefore means that the variable is unset, which is not the
    // same as set to an empty string, and which leaves the choice to the scenario table if one was
    // written.
    env.remove(QStringLiteral("TARN_SIM_SCENARIO"));
    if (!scenario.isEmpty())
        env.insert(QStringLiteral("TARN_SIM_SCENARIO"), scenario);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(root.path());
    QStringList real_args;
    // Works on a copy of each argument and replaces the mark anywhere in it, so "<ROOT>/v.mp4" and
    // the glued "--file=<ROOT>/v.mp4" both become real paths.
    for (const QString& a : args)
        real_args << QString(a).replace(QStringLiteral("<ROOT>"), root.path());
    p.start(sim.program, sim.prefix + real_args);
    // A failed start returns the untouched Outcome: code -1, no files and no runs. Tests notice it
    // by the code or by the number of logged runs.
    if (!p.waitForStarted(10000))
        return o;
    // Gives the simulator the end of its standard input. The scenario that reads its input to the
    // end would otherwise wait until the time limit below.
    p.closeWriteChannel();
    // Has to be read while the process is running, because QProcess reports 0 once it has ended
    // and the pid in the output could then no longer be replaced.
    const qint64 pid = p.processId();
    // Waits the full time and then kills. The row's time must be long enough for both simulators
    // to have printed and logged all they are going to, since what they left by then is compared
    // line by line.
    if (hang_ms > 0) {
        QTest::qWait(hang_ms);
        p.kill();
    }
    p.waitForFinished(30000);
    // The child a run started outlives the run killed here; it is ended the same way.
    QFile children(root.filePath(QStringLiteral("sim_children.jsonl")));
    // One JSON object per line, each with the pid of a child. The file is in the data root, so it
    // has to be read before the directory goes. Most runs start no child and have no such file, in
    // which case the open fails and nothing is done.
    if (children.open(QIODevice::ReadOnly))
        for (const QByteArray& line : children.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                tarn::test::kill_hard(
                    QJsonDocument::fromJson(line).object().value(QStringLiteral("pid")).toInteger());
    // For a killed run the status is set from `hang_ms` and not asked from the process, because
    // what a platform reports for a kill can differ. The exit code is then -1, and the two
    // simulators are compared on output, files and log.
    o.status = hang_ms > 0 ? QProcess::CrashExit : p.exitStatus();
    o.code = o.status == QProcess::NormalExit ? p.exitCode() : -1;
    // normalise() goes first, since it looks for the root in the system's own spelling; portable()
    // turns the remaining backslashes into slashes on Windows.
    o.out = portable(normalise(QString::fromUtf8(p.readAllStandardOutput()), root.path(), pid));
    o.err = portable(normalise(QString::fromUtf8(p.readAllStandardError()), root.path(), pid));
    // Lists files only, so an empty directory left by one simulator and not by the other does not
    // count as a difference.
    QDirIterator it(root.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(root.path()).relativeFilePath(it.next());
        // The names go through normalise() too, because a QR image has its time in its name and
        // would differ from run to run.
        o.files << normalise(rel, root.path(), pid);
        if (rel.startsWith(QStringLiteral("cookies/")) && rel.endsWith(QStringLiteral(".json"))) {
            QFile f(it.filePath());
            // Parsing and writing the JSON again removes differences in spacing and key order, so
            // only the content is compared. If several credential files exist, the field holds the
            // one visited last.
            if (f.open(QIODevice::ReadOnly))
                o.credential = QJsonDocument::fromJson(f.readAll()).toJson(QJsonDocument::Compact);
        }
    }
    // QDirIterator promises no order, so the list is sorted before two runs are compared.
    o.files.sort();
    QFile log(root.filePath(QStringLiteral("sim_runs.jsonl")));
    if (log.open(QIODevice::ReadOnly))
        for (const QByteArray& line : log.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) {
                // Time and pid differ in each run and are dropped. The rest is turned into one
                // text, normalised and parsed again, which replaces the root in values at any
                // depth without walking through the object.
                QJsonObject rec = QJsonDocument::fromJson(line).object();
                rec.remove(QStringLiteral("time"));
                rec.remove(QStringLiteral("pid"));
                const QString text = QString::fromUtf8(QJsonDocument(rec).toJson(QJsonDocument::Compact));
                o.runs << QJsonDocument::fromJson(normalise(text, root.path(), pid).toUtf8()).object();
            }
    return o;
}

// Every key of `expected` is in `actual` with that value; objects are compared the same way.
bool has_subset(const QJsonObject& actual, const QJsonObject& expected, QString* where) {
    // Keys that only `actual` has are ignored, so a row names just what it is about, and an empty
    // `expected` matches any record. For {"values": {"headed": false}} the function calls itself
    // on the two inner objects and compares "headed" there. Arrays are compared whole, order
    // included.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        // A missing key reads as Undefined, which is not equal to null. A row that expects "note":
        // null therefore requires the key to be present with a null value.
        const QJsonValue got = actual.value(it.key());
        if (it->isObject() && got.isObject()) {
            if (!has_subset(got.toObject(), it->toObject(), where))
                return false;
        } else if (got != *it) {
            *where =
                it.key() + QStringLiteral(": ") + QString::fromUtf8(QJsonDocument(QJsonArray{got}).toJson()) +
                QStringLiteral(" expected ") + QString::fromUtf8(QJsonDocument(QJsonArray{*it}).toJson());
            return false;
        }
    }
    return true;
}

// The text must be a valid JSON object. Text that does not parse gives an empty object, and
// has_subset() accepts that for any record, so a misspelt row would check nothing.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Counts from 1: numbered("t", 3) gives t1, t2, t3, and n = 0 gives an empty list. The rows use it
// to reach a limit exactly and to pass it by one.
QStringList numbered(const QString& stem, int n, const QString& suffix = QString()) {
    QStringList list;
    for (int i = 1; i <= n; ++i)
        list << stem + QString::number(i) + suffix;
    return list;
}

// Puts a credential file in place before a run. The name is the platform and the account joined by
// "_", as in "douyin_a1.json"; with another name the simulator would behave as if no credential
// were there.
void has_credential(const QString& root, const QString& name) {
    write(QDir(root).filePath(QStringLiteral("cookies/") + name), R"({"renewals": 4})");
}

} // namespace

// QtTest calls each `_data` slot first and then the slot of the same name once per row, where
// QFETCH reads the columns by name and type. The object has no fields and each run gets its own
// temporary root, so tests and rows do not depend on their order. To add a case, add a row; to add
// a check for all cases, change the slot that reads the rows.
class TestEngineSimContract final : public QObject {
    Q_OBJECT

private slots:
    void same_contract_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("scenarios_json");
        // Milliseconds after which run() kills the process. 0 lets it end by itself, within the 30
        // seconds that run() waits.
        QTest::addColumn<int>("hang_ms");

        // Quotes, a percent sign, a caret, an ampersand and a line break are characters that
        // quoting on a command line can change. The title appears in the compared output or log
        // only if it came through whole.
        const QString title = QStringLiteral("春日 \"穿搭\" 100% ^x & y\n第二行");
        // Besides the hard title this line has a path with a blank and an empty value for --desc,
        // which must arrive as an argument of its own and not vanish between its neighbours.
        const QStringList video{"douyin", "upload-video",   "--account", "shop01", "--title", title,
                                "--file", "<ROOT>/a b.mp4", "--desc",    "",       "--tags",  "#穿搭,日常"};
        // --images takes several values up to the next option. The last image is called -x.jpg,
        // but the argument begins with the path of the root and not with a dash, so it is still
        // read as a value.
        const QStringList note{"xiaohongshu",  "upload-note",
                               "--account",    "n1",
                               "--title",      "t",
                               "--images",     "<ROOT>/1.jpg",
                               "<ROOT>/2.jpg", "<ROOT>/-x.jpg",
                               "--note",       "正文",
                               "--schedule",   "2030-01-01 10:00"};
        const QStringList login{"kuaishou", "login", "--account", "k-1", "--headed"};
        const QStringList check{"tencent", "check", "--account", "v_2"};
        const QStringList tencent{"tencent", "upload-video", "--account", "v_2",    "--title", "t",
                                  "--file",  "<ROOT>/v.mp4", "--draft",   "--tags", "a,b"};

        QTest::addRow("login success") << login << "" << QByteArray() << 0;
        QTest::addRow("login failed leaves QR") << login << "failed" << QByteArray() << 0;
        // The simulator would not end by itself here, so the run is killed after 800 ms. What is
        // compared is the output, the files and the log entry that both had produced by then.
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
        // The child's pid must have reached sim_children.jsonl before the kill, or run() cannot
        // end the child; the time here is longer than in the other killed rows.
        QTest::addRow("check starts a child and hangs, killed")
            << check << "grandchild_hang" << QByteArray() << 1500;
        QTest::addRow("note with images and schedule") << note << "" << QByteArray() << 0;
        QTest::addRow("unknown scenario") << check << "nope" << QByteArray() << 0;
        QTest::addRow("bad slow value") << check << "slow:-1" << QByteArray() << 0;
        QTest::addRow("parameter on a plain scenario") << check << "success:1" << QByteArray() << 0;

        // Each scenario runs on an upload and on a check, so the nine entries give eighteen rows.
        // Those that make no sense for one of the two actions are kept as well, since the
        // simulators must also agree on how they treat them.
        for (const char* s :
             {"expired", "expired:precheck", "expired:invalid", "expired:missing", "expired:redirect",
              "strict_cookie", "skip", "skip:topic,collection_missing", "upload_wait:0.2"}) {
            QTest::addRow("video %s", s) << video << s << QByteArray() << 0;
            QTest::addRow("check %s", s) << check << s << QByteArray() << 0;
        }
        QTest::addRow("login qr") << login << "qr_login:0.1" << QByteArray() << 0;
        QTest::addRow("login qr, no parameter") << login << "qr_login" << QByteArray() << 0;
        QTest::addRow("login qr renewal without delay") << login << "qr_renew" << QByteArray() << 0;
        // The second parameter is a count, and 0 is out of its range. This row and the ones with
        // an unknown word after the colon compare how a bad parameter is refused, text included.
        QTest::addRow("login qr renewal, bad count") << login << "qr_renew:0.1:0" << QByteArray() << 0;
        QTest::addRow("skip, unknown step") << video << "skip:cover,nope" << QByteArray() << 0;
        QTest::addRow("expired, unknown wording") << video << "expired:soon" << QByteArray() << 0;
        QTest::addRow("tencent draft") << tencent << "" << QByteArray() << 0;
        for (const char* s : {"verdict_expired_cn", "verdict_usage", "verdict_skip"}) {
            QTest::addRow("video %s", s) << video << s << QByteArray() << 0;
            QTest::addRow("check %s", s) << check << s << QByteArray() << 0;
        }
        // Nothing writes the code file in this row, so the wait does not end and the run is
        // killed.
        QTest::addRow("video waits for an SMS code, killed")
            << video << "verdict_sms_hang" << QByteArray() << 800;
        QTest::addRow("login smsqr_qr") << login << "smsqr_qr:0.1" << QByteArray() << 0;
        QTest::addRow("video smsqr_qr draws no image") << video << "smsqr_qr:0.1" << QByteArray() << 0;
        QTest::addRow("smsqr_qr, bad delay") << login << "smsqr_qr:x" << QByteArray() << 0;

        // Keys are platform/account/action with "*" for any. The command `check` is tencent, v_2,
        // check and fits all four: the first key fixes one part, the other three fix two each. The
        // simulators must therefore prefer the more specific keys and also break the tie between
        // three equals in the same way.
        const QByteArray table = R"({"*/*/check": "invalid", "tencent/v_2/*": "exit2",
                                     "tencent/*/check": "no_marker", "*/v_2/check": "failed"})";
        QTest::addRow("scenario table: most specific, first of ties") << check << "" << table << 0;
        // The login is kuaishou, k-1, login, which fits none of the four keys, so this row shows
        // what happens when a table is there but silent.
        QTest::addRow("scenario table: no match") << login << "" << table << 0;
        QTest::addRow("scenario table: environment wins") << check << "success" << table << 0;
        // Valid JSON of the wrong kind. same_contract recognises this row by its leading "[" and
        // compares the error text only in part.
        QTest::addRow("scenario table: not an object") << check << "" << QByteArray("[1]") << 0;

        // Refusals the way argparse words them; both must print the same usage and reason.
        auto usage = [](const char* name, QStringList args) {
            QTest::addRow("usage: %s", name) << args << "" << QByteArray() << 0;
        };
        usage("nothing", {});
        usage("platform only", {"douyin"});
        usage("unknown option keeps account", {"douyin", "check", "--account", "a", "--title", "x"});
        usage("option twice, the last wins", {"douyin", "check", "--account", "a", "--account", "b"});
        usage("images without values",
              {"douyin", "upload-note", "--account", "a", "--title", "t", "--images", "--note", "n"});
        usage("bad platform", {"weibo", "check", "--account", "a"});
        usage("bad action", {"douyin", "publish", "--account", "a"});
        usage("tencent has no notes", {"tencent", "upload-note", "--account", "a"});
        usage("missing required", {"douyin", "upload-video", "--account", "a"});
        usage("value missing", {"douyin", "check", "--account"});
        // "--h" fits --help, --headed and --headless alike, so the parser cannot choose and has to
        // name the candidates in its message.
        usage("ambiguous prefix", {"douyin", "login", "--account", "a", "--h"});
        usage("flag with a value", {"douyin", "login", "--account", "a", "--headed=yes"});
        usage("short flag with a tail", {"douyin", "login", "--account", "a", "-hx"});
        usage("stray argument after --", {"douyin", "check", "--account", "a", "--", "x"});
        usage("option before the platform", {"--x", "douyin", "check", "--account", "a"});
        // argparse drops a "--" that stands as a value, so the second --account ends up as an
        // empty list and not as text. awkward_values covers the same reading for --desc.
        usage("empty list from =--", {"douyin", "check", "--account", "a", "--account=--"});
        usage("images with =", {"douyin", "upload-note", "--account", "a", "--images=<ROOT>/1.jpg",
                                "<ROOT>/2.jpg", "--title", "t"});
        usage("missing cover file", {"douyin", "upload-video", "--account", "a", "--title", "t", "--file",
                                     "<ROOT>/v.mp4", "--thumbnail-portrait", "<ROOT>/none.jpg"});
        // argparse prints a refused value the way Python writes a string literal. With both kinds
        // of quote and a line break in it, the native simulator has to choose the same quotes and
        // the same escapes.
        usage("quotes in a refused value", {"douyin", "login", "--account", "a", "--debug=it's \"x\"\n"});
    }

    // Runs the same row on both simulators and compares everything an Outcome holds. Nothing here
    // says which result is right: that is left to engine_outcomes, which checks each simulator
    // against fixed expectations.
    void same_contract() {
        QFETCH(QStringList, args);
        QFETCH(QString, scenario);
        QFETCH(QByteArray, scenarios_json);
        QFETCH(int, hang_ms);
        const QList<Sim> both = sims();
        if (both.size() < 2)
            QSKIP(
                "the Python simulator cannot be started here; the native one is checked against it on Linux");

        // Each call creates its own root, so the second simulator does not see files of the first.
        // The paths still compare equal because run() replaced both roots by the same mark.
        const Outcome a = run(both[0], args, scenario, scenarios_json, hang_ms);
        const Outcome b = run(both[1], args, scenario, scenarios_json, hang_ms);
        // Every run, refused ones included, logs itself once: the comparison below is not of two
        // programs that failed to start.
        QCOMPARE(a.runs.size(), 1);
        QCOMPARE(b.status, a.status);
        QCOMPARE(b.code, a.code);
        QCOMPARE(b.out, a.out);
        // section() with 0, 0 keeps what stands before the first full-width colon. Only the row
        // with the table "[1]" comes here; in the others the whole error text must agree.
        if (scenarios_json.startsWith('[')) // the reason after the colon is each language's own
            QCOMPARE(b.err.section(QStringLiteral("："), 0, 0), a.err.section(QStringLiteral("："), 0, 0));
        else
            QCOMPARE(b.err, a.err);
        QCOMPARE(b.files, a.files);
        // Compares whole records, so a key that only one simulator logs is a difference too,
        // unlike in has_subset().
        QCOMPARE(b.runs, a.runs);
        QCOMPARE(b.credential, a.credential);
    }

    // The engine's argparse help, which the application reads for the options each upload takes:
    // both simulators print the same text, list under "options:" exactly what their parser takes,
    // and, like argparse answering before the engine's code runs, log no run and write nothing.
    void same_help_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("listed"); // the long options under "options:", for uploads
        // The options that the uploads of all four platforms share. Each row adds its platform's
        // own, and an option added to one parser must be added to the matching row, because the
        // lists are compared for equality and not for inclusion.
        const QStringList video{"--help",     "--account",   "--file",  "--title",  "--desc",    "--tags",
                                "--schedule", "--thumbnail", "--debug", "--headed", "--headless"};
        const QStringList note{"--help", "--account", "--images",  "--title",
                               "--note", "--tags",    "--schedule"};
        const QStringList covers{"--thumbnail-portrait", "--thumbnail-landscape"};
        QTest::addRow("douyin video")
            << QStringList{"douyin", "upload-video", "--help"} << 0
            << video + covers +
                   QStringList{"--declaration", "--collection", "--product-link", "--product-title"};
        // Uses the short -h, and its expected list still names --help, since the pattern in
        // same_help skips "-h, " and picks up the long name.
        QTest::addRow("tencent video, -h")
            << QStringList{"tencent", "upload-video", "-h"} << 0
            << video + covers + QStringList{"--short-title", "--category", "--draft", "--collection"};
        QTest::addRow("kuaishou video")
            << QStringList{"kuaishou", "upload-video", "--help"} << 0 << video + QStringList{"--collection"};
        QTest::addRow("xiaohongshu video")
            << QStringList{"xiaohongshu", "upload-video", "--help"} << 0 << video;
        QTest::addRow("douyin note") << QStringList{"douyin", "upload-note", "--help"} << 0
                                     << note + QStringList{"--notef", "--bgm"};
        QTest::addRow("xiaohongshu note") << QStringList{"xiaohongshu", "upload-note", "--help"} << 0 << note;
        QTest::addRow("kuaishou note, after an option")
            << QStringList{"kuaishou", "upload-note", "--account", "a", "--help"} << 0 << note;
        // "--hel" is the start of --help and of no other option, so the parser accepts it as
        // --help.
        QTest::addRow("kuaishou note, abbreviated")
            << QStringList{"kuaishou", "upload-note", "--hel"} << 0 << note;
        // 视频号 has no image notes: argparse refuses the action before it sees --help.
        QTest::addRow("tencent note")
            << QStringList{"tencent", "upload-note", "--help"} << 2 << QStringList();
        // For this row and the ones below it, as for the refused note above, the list is empty.
        // same_help then leaves out the comparison of options and checks the exit code, the
        // streams and the missing log.
        QTest::addRow("login") << QStringList{"douyin", "login", "-h"} << 0 << QStringList();
        QTest::addRow("check") << QStringList{"douyin", "check", "-h"} << 0 << QStringList();
        QTest::addRow("platform") << QStringList{"kuaishou", "-h"} << 0 << QStringList();
        QTest::addRow("top") << QStringList{"--help"} << 0 << QStringList();
    }

    // Checks each simulator by itself first and compares the two only at the end, so the greater
    // part of the test also works on a machine that can start the native one alone.
    void same_help() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QStringList, listed);
        QList<Outcome> outcomes;
        for (const Sim& sim : sims()) {
            const Outcome o = run(sim, args);
            const QString where =
                sim.name + QStringLiteral("\nstdout:\n") + o.out + QStringLiteral("\nstderr:\n") + o.err;
            QVERIFY2(o.code == code, qPrintable(where));
            // Help and the refusal in this table must leave no entry in the log. This differs from
            // the refusals in engine_outcomes, which are logged as usage errors.
            QVERIFY2(o.runs.isEmpty() && !o.files.contains(QStringLiteral("sim_runs.jsonl")),
                     qPrintable(where));
            if (code == 2) {
                QVERIFY2(o.out.isEmpty() && o.err.contains(QStringLiteral("invalid choice: 'upload-note'")),
                         qPrintable(where));
            } else {
                QVERIFY2(o.out.startsWith(QStringLiteral("usage: sau")) && o.err.isEmpty(),
                         qPrintable(where));
                QVERIFY2(o.out.contains(QStringLiteral("\n") + PREFIX), qPrintable(where));
            }
            // The list begins after the "options:" heading. If the heading were missing, section()
            // would give an empty text, `found` would stay empty and the comparison would fail.
            if (!listed.isEmpty()) {
                // argparse's option lines: two blanks, the option, its metavar; help from column 24.
                static const QRegularExpression option_line(QStringLiteral("^  (?:-h, )?(--[a-z-]+)"));
                // A line counts only if it has exactly two blanks before the option, so wrapped
                // help text, which is indented further, is not taken for an option. From "  -h,
                // --help" the pattern captures "--help".
                QStringList found;
                for (const QString& line : o.out.section(QStringLiteral("\noptions:\n"), 1).split('\n'))
                    if (const auto m = option_line.match(line); m.hasMatch())
                        found << m.captured(1);
                QCOMPARE(QSet<QString>(found.begin(), found.end()),
                         QSet<QString>(listed.begin(), listed.end()));
                // Sets ignore order and repeats. Comparing the sizes as well catches an option
                // that is listed twice.
                QCOMPARE(found.size(), listed.size());
            }
            outcomes << o;
        }
        // Needs both simulators. With one of them there is nothing to compare, and the checks in
        // the loop have to do.
        if (outcomes.size() == 2) {
            QCOMPARE(outcomes[1].out, outcomes[0].out);
            QCOMPARE(outcomes[1].err, outcomes[0].err);
        }
    }

    // What the real engine does, row by row: exit code, a text its standard output holds, and
    // the last line of its standard error (the simulation prefix taken off); each simulator alone.
    void engine_outcomes_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("scenario");
        // A bare file name such as "douyin_a1.json", which is put into cookies/ before the run.
        // Empty means that no credential is there.
        QTest::addColumn<QString>("credential"); // a credential file present before the run
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err_last");
        // Compared with has_subset(), so a row names only the keys it cares about, and the
        // default, an empty object, checks nothing.
        QTest::addColumn<QJsonObject>("record");

        // `err_last` must equal the last error line completely, while `out` only has to occur
        // somewhere in the output. An empty `out` is found in any text, and an empty `err_last`
        // demands that the error stream has no lines.
        auto row = [](const char* name, const QStringList& args, const char* scenario, int code,
                      const QString& out, const QString& err_last, const QJsonObject& record = {},
                      const char* credential = "") {
            QTest::addRow("%s", name)
                << args << QString(scenario) << QString(credential) << code << out << err_last << record;
        };
        const QStringList dy_video{"douyin", "upload-video", "--account", "a1",
                                   "--file", "<ROOT>/v.mp4", "--title",   "t"};
        auto video = [](const char* platform, const QStringList& more = {}) {
            return QStringList{platform, "upload-video", "--account", "a1",
                               "--file", "<ROOT>/v.mp4", "--title",   "t"} +
                   more;
        };
        auto note = [](const char* platform, const QStringList& more) {
            return QStringList{platform, "upload-note", "--account", "a1"} + more;
        };

        row("login", {"douyin", "login", "--account", "a1"}, "", 0,
            "Douyin login flow completed: <ROOT>/cookies/douyin_a1.json", "",
            json(R"({"values": {"headed": false}})"));
        row("login headed", {"xiaohongshu", "login", "--account", "a1", "--headed"}, "", 0,
            "Xiaohongshu login flow completed: <ROOT>/cookies/xiaohongshu_a1.json", "",
            json(R"({"values": {"headed": true}})"));
        // Both flags are given and --headless stands last, so "headed" ends up false. The two work
        // on one value, and the later one decides.
        row("login headless", {"kuaishou", "login", "--account", "a1", "--headed", "--headless"}, "", 0,
            "Kuaishou login flow completed", "", json(R"({"values": {"headed": false}})"));
        row("check valid", {"tencent", "check", "--account", "a1"}, "", 0, PREFIX + "valid", "");
        // The same command line as in the rows before and after it. Under strict_cookie the result
        // depends on the file alone: without tencent_a1.json it is "invalid" with exit code 1,
        // with it "valid" and 0.
        row("check, credential missing", {"tencent", "check", "--account", "a1"}, "strict_cookie", 1,
            PREFIX + "invalid", "");
        row("check, credential present", {"tencent", "check", "--account", "a1"}, "strict_cookie", 0,
            PREFIX + "valid", "", {}, "tencent_a1.json");
        row("video", video("kuaishou"), "", 0, "Kuaishou video upload submitted: <ROOT>/v.mp4", "");
        row("note", note("xiaohongshu", {"--images", "<ROOT>/1.jpg", "<ROOT>/2.jpg", "--title", "t"}), "", 0,
            "Xiaohongshu note upload submitted: 2 images", "",
            json(R"({"values": {"images": ["<ROOT>/1.jpg", "<ROOT>/2.jpg"], "note": null}})"));

        // Shared by two ways to the same refusal: a scenario that declares the login expired, and
        // strict_cookie without a credential file. Both must end in this one line.
        const QString precheck =
            QStringLiteral("Douyin cookie is missing or expired: <ROOT>/cookies/douyin_a1.json. Run `sau "
                           "douyin login --account a1` "
                           "first.");
        row("expired, English pre-check", dy_video, "expired", 1, "", precheck);
        row("credential missing, pre-check", dy_video, "strict_cookie", 1, "", precheck);
        row("credential present, pre-check passes", dy_video, "strict_cookie", 0,
            "Douyin video upload submitted", "", {}, "douyin_a1.json");
        row("expired: cookie file invalid", video("kuaishou"), "expired:invalid", 1, "得重新登录一下",
            QStringLiteral("cookie文件已失效，请先完成快手登录: <ROOT>/cookies/kuaishou_a1.json"));
        row("expired: cookie file missing", dy_video, "expired:missing", 1, "cookie 已失效",
            QStringLiteral("cookie文件不存在，请先完成抖音登录: <ROOT>/cookies/douyin_a1.json"));
        row("expired: tencent sent to the login page", video("tencent"), "expired:redirect", 1,
            "cookie 已失效",
            QStringLiteral("视频号 cookie 已失效（被跳转到登录页），请重新扫码登录后再发布"));

        // 抖音 image-note limits count code points: twenty emoji are forty UTF-16 units and pass.
        const QString emoji20 = QString(QStringLiteral("😀")).repeated(20);
        // With {"--images", one file} the message counts one image, which shows that the title did
        // not end up in the list of images.
        row("douyin note, 20 emoji title", note("douyin", {"--images", "<ROOT>/1.jpg", "--title", emoji20}),
            "", 0, "Douyin note upload submitted: 1 images", "");
        // Twenty emoji and an "x" are 41 UTF-16 units but 21 code points. The message must say 21,
        // so a count taken straight from the length of a QString would show up here.
        row("douyin note, title 21", note("douyin", {"--images", "<ROOT>/1.jpg", "--title", emoji20 + "x"}),
            "", 1, "", QStringLiteral("标题不能超过20字符，当前: 21字符"));
        row("douyin note, body 1001",
            note("douyin",
                 {"--images", "<ROOT>/1.jpg", "--title", "t", "--note", QString(1001, QLatin1Char('x'))}),
            "", 1, "", QStringLiteral("正文不能超过1000字符，当前: 1001字符"));
        // The same file 35 times: repeats are counted and not merged, so the limit is on the
        // number of arguments. The next row adds one more and is refused.
        row("douyin note, 35 images",
            note("douyin",
                 QStringList{"--images"} + QStringList(35, "<ROOT>/1.jpg") + QStringList{"--title", "t"}),
            "", 0, "Douyin note upload submitted: 35 images", "");
        row("douyin note, 36 images",
            note("douyin",
                 QStringList{"--images"} + QStringList(36, "<ROOT>/1.jpg") + QStringList{"--title", "t"}),
            "", 1, "", QStringLiteral("图文模式下最多只支持上传 35 张图片"));
        row("xiaohongshu, 10 tags", video("xiaohongshu", {"--tags", numbered("t", 10).join(',')}), "", 0,
            "upload submitted", "");
        // The tags are sent as "#t1,#t2,..." and the message lists them without "#", in the form
        // in which Python prints a list: ['t1', 't2', ..., 't11']. The two join() calls build the
        // same text from numbered().
        row("xiaohongshu, 11 tags", video("xiaohongshu", {"--tags", numbered("#t", 11).join(',')}), "", 1, "",
            QStringLiteral("错误：小红书标签最多 10 个，当前提供了 11 个: ['") +
                numbered("t", 11).join("', '") + QStringLiteral("']"));
        {
            // Five tags go in, k1 to k5. The record must list all five, the three that were kept,
            // and k4 and k5 as dropped, and the upload still succeeds with code 0. Compare the
            // eleven tags above, where too many end the run.
            QJsonObject kept;
            kept[QStringLiteral("tags")] = QJsonArray::fromStringList(numbered("k", 5));
            kept[QStringLiteral("tags_kept")] = QJsonArray::fromStringList(numbered("k", 3));
            kept[QStringLiteral("tags_dropped")] = QJsonArray{QStringLiteral("k4"), QStringLiteral("k5")};
            row("kuaishou keeps 3 topics", video("kuaishou", {"--tags", numbered("k", 5).join(',')}), "", 0,
                "Kuaishou video upload submitted", "", kept);
        }
        row("tencent draft", video("tencent", {"--draft"}), "", 0,
            "Tencent video upload submitted: <ROOT>/v.mp4", "", json(R"({"values": {"draft": true}})"));
        // After a wait of 1.3 seconds the message speaks of 1, so the time is printed in whole
        // seconds, rounded down.
        row("tencent long upload", video("tencent"), "upload_wait:1.3", 0, "视频仍在上传，已等待 1 秒", "");
        // The skip line repeats the collection given on the command line. The next row does the
        // same with a tag, so a fixed sentence in the simulator would not pass.
        row("skip lines, then success", video("douyin", {"--collection", "春季"}),
            "skip:collection_missing,cover_dialog", 0, "合集下拉框未找到「春季」，跳过归集，保持未选状态",
            "");
        row("every skip line", video("douyin", {"--tags", "穿搭"}), "skip", 0,
            "话题『穿搭』未出现候选，跳过该标签继续发布", "");
        row("abbreviated option", {"douyin", "check", "--acc", "a1"}, "", 0, "valid", "",
            json(R"({"values": {"account": "a1"}})"));
        // Single features' scenarios, word for word as their tests read them.
        row("expired in Chinese, whatever the platform", video("kuaishou"), "verdict_expired_cn", 1,
            PREFIX + "2026-01-01 10:00:00 | WARNING | cookie 已失效，得重新登录一下",
            QStringLiteral("cookie文件已失效，请先完成抖音登录: <ROOT>/cookies/kuaishou_a1.json"));
        // The expected text spans two lines, so the skip line and the success line must follow
        // each other directly. Its time stays as written because normalise() replaces times in
        // whole seconds only between colour codes.
        row("two skip lines, then success", dy_video, "verdict_skip", 0,
            PREFIX + "2026-01-01 10:00:01 | WARNING | 合集下拉框未找到「日常」，跳过归集，保持未选状态\n" +
                PREFIX + "Douyin video upload submitted",
            "");
        // The product title begins with a dash and arrives because it is glued to its option with
        // "=". The cover that was not given must be in the record as null, not left out.
        row("douyin extras",
            video("douyin", {"--product-title=-限时", "--declaration", "内容为转载信息",
                             "--thumbnail-landscape", "<ROOT>/cover.jpg"}),
            "", 0, "upload submitted", "",
            json(R"({"values": {"product_title": "-限时", "declaration": "内容为转载信息",
                                "thumbnail_landscape": "<ROOT>/cover.jpg", "thumbnail_portrait": null}})"));

        // Refusals by the parser: exit 2, nothing started.
        row("value starting with -", video("douyin", {"--desc", "-新品上市"}), "", 2, "",
            QStringLiteral("sau douyin upload-video: error: argument --desc: expected one argument"));
        // The name before ": error:" tells which parser refused. Unknown arguments are reported by
        // the top one, "sau", while a bad value is reported by that of the action, "sau douyin
        // upload-video"; engine_outcomes expects the usage line of the same parser.
        row("check takes no option", {"douyin", "check", "--account", "a1", "--headed"}, "", 2, "",
            QStringLiteral("sau: error: unrecognized arguments: --headed"));
        // This platform's upload has no --collection, so the option and its value are both left
        // over and both are named in the message.
        row("unknown option", video("xiaohongshu", {"--collection", "c"}), "", 2, "",
            QStringLiteral("sau: error: unrecognized arguments: --collection c"));
        row("file missing",
            {"douyin", "upload-video", "--account", "a1", "--file", "<ROOT>/none.mp4", "--title", "t"}, "", 2,
            "",
            QStringLiteral(
                "sau douyin upload-video: error: argument --file: file not found: <ROOT>/none.mp4"));
        row("cover missing", video("tencent", {"--thumbnail", "<ROOT>/none.jpg"}), "", 2, "",
            QStringLiteral(
                "sau tencent upload-video: error: argument --thumbnail: file not found: <ROOT>/none.jpg"));
        // The first image exists and the second does not. Each value of the list has to be
        // checked, and the message names the one that is missing.
        row("image missing",
            note("kuaishou", {"--images", "<ROOT>/1.jpg", "<ROOT>/none.jpg", "--title", "t"}), "", 2, "",
            QStringLiteral(
                "sau kuaishou upload-note: error: argument --images: file not found: <ROOT>/none.jpg"));
        row("required missing", {"douyin", "upload-video", "--account", "a1"}, "", 2, "",
            QStringLiteral(
                "sau douyin upload-video: error: the following arguments are required: --file, --title"));
        row("tencent has no notes", note("tencent", {"--images", "<ROOT>/1.jpg", "--title", "t"}), "", 2, "",
            QStringLiteral(
                "sau tencent: error: argument action: invalid choice: 'upload-note' (choose from 'login', "
                "'check', 'upload-video')"));
        // "--thumb" is the start of three options and fits none exactly. The full "--thumbnail",
        // though also the start of the other two, is an exact match and is accepted, as the row
        // for the missing cover shows.
        row("ambiguous prefix", video("douyin", {"--thumb", "<ROOT>/cover.jpg"}), "", 2, "",
            QStringLiteral(
                "sau douyin upload-video: error: ambiguous option: --thumb could match --thumbnail, "
                "--thumbnail-portrait, --thumbnail-landscape"));
    }

    // Checks one row on each simulator separately, so it also runs where only the native one can
    // be started. `where` carries both streams, so that a failing row shows what the simulator
    // printed.
    void engine_outcomes() {
        QFETCH(QStringList, args);
        QFETCH(QString, scenario);
        QFETCH(QString, credential);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err_last);
        QFETCH(QJsonObject, record);
        for (const Sim& sim : sims()) {
            // The callback runs inside run() before the process starts. The references it captures
            // stay valid because run() has returned before they go out of scope.
            const Outcome o = run(sim, args, scenario, {}, 0, [&](const QString& root) {
                if (!credential.isEmpty())
                    has_credential(root, credential);
            });
            const QString where =
                sim.name + QStringLiteral("\nstdout:\n") + o.out + QStringLiteral("\nstderr:\n") + o.err;
            QVERIFY2(o.code == code, qPrintable(where));
            QVERIFY2(strip_ansi(o.out).contains(out), qPrintable(where));
            // With no error lines the index is -1, and QList::value answers with an empty string,
            // which is what the successful rows expect.
            QString last = o.err_lines().value(o.err_lines().size() - 1);
            if (last.startsWith(PREFIX))
                last = last.mid(PREFIX.size());
            QVERIFY2(last == err_last, qPrintable(where));
            if (code == 2) {
                // A refusal starts with the usage of the parser that refused and starts nothing.
                const QString prog = err_last.section(QStringLiteral(": error: "), 0, 0);
                QVERIFY2(
                    o.err_lines().value(0).startsWith(QStringLiteral("usage: ") + prog + QLatin1Char(' ')),
                    qPrintable(where));
                // A refused command line is logged too, under this scenario name, whatever
                // scenario the row asked for.
                QCOMPARE(o.record().value(QStringLiteral("scenario")).toString(),
                         QStringLiteral("usage_error"));
                QVERIFY(o.out.isEmpty());
            }
            // A run that fails must not have reported success on the way, which the exit code
            // alone would not show.
            if (code == 1)
                QVERIFY2(!o.out.contains(QStringLiteral("upload submitted")), qPrintable(where));
            if (code != 2) // argparse's two lines aside, every line says it is a simulation
                for (const QString& line : o.err_lines())
                    QVERIFY2(line.startsWith(PREFIX), qPrintable(where));
            // Filled by has_subset() with the innermost key that differs and both of its values,
            // for the failure message.
            QString mismatch;
            QVERIFY2(has_subset(o.record(), record, &mismatch),
                     qPrintable(sim.name + QStringLiteral(": ") + mismatch));
            // Every line of the log is the engine's coloured `time | LEVEL | message`, emoji first.
            static const QRegularExpression log_line(QStringLiteral(
                "^\x1b\\[32m<TIME>\x1b\\[0m \\| \x1b\\[[0-9;]+m(INFO|SUCCESS|WARNING|ERROR) *\x1b\\[0m "
                "\\| \x1b\\[[0-9;]+m\\S+ \\[SAU 模拟器·未连接任何平台\\] .*\x1b\\[0m$"));
            // A line may be plain and start with the prefix, or be a full log line in colour. The
            // pattern expects the <TIME> that normalise() put in, so it works on the output of
            // run() before the colours are removed.
            for (const QString& line : o.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                QVERIFY2(line.startsWith(PREFIX) || log_line.match(line).hasMatch(),
                         qPrintable(sim.name + ": " + line));
        }
    }

    // The runs log's `options`: what the command line gave, by full option name, as the parser
    // read it (a flag is true, --images a list); nothing for a refused command line.
    void runs_log_options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QJsonValue>("options");
        // The word "null" becomes a JSON null, and anything else is parsed as an object. The
        // distinction matters because a refused line must log null and not an empty object.
        auto row = [](const char* name, const QStringList& args, const char* options) {
            QTest::addRow("%s", name)
                << args
                << (QByteArray(options) == "null" ? QJsonValue(QJsonValue::Null)
                                                  : QJsonValue(QJsonDocument::fromJson(options).object()));
        };
        // Here both flags are recorded, although they work on one value. `options` keeps what was
        // given, whereas `values` in the record holds the outcome.
        row("flags and an abbreviation",
            {"douyin", "login", "--acc", "a1", "--headed", "--headless", "--debug"},
            R"({"--account": "a1", "--headed": true, "--headless": true, "--debug": true})");
        row("only what was given", {"douyin", "check", "--account=-a1"}, R"({"--account": "-a1"})");
        // The option is given once as two arguments and once with "=". The two forms count as the
        // same option, so the later value, a2, replaces a1.
        row("repeated: the last wins",
            {"kuaishou", "upload-video", "--account", "a1", "--account=a2", "--file=<ROOT>/v.mp4", "--title",
             "t"},
            R"({"--account": "a2", "--file": "<ROOT>/v.mp4", "--title": "t"})");
        // Three readings side by side: "--title=--" becomes an empty list, --tags keeps its raw
        // text with "#" and blanks, and "--note=" is an empty string, which is different from not
        // being given.
        row("images, tags and a glued --",
            {"xiaohongshu", "upload-note", "--account", "a1", "--images", "<ROOT>/1.jpg", "<ROOT>/2.jpg",
             "--title=--", "--tags=#a, b", "--note="},
            "{\"--account\": \"a1\", \"--images\": [\"<ROOT>/1.jpg\", \"<ROOT>/2.jpg\"], \"--title\": [], "
            "\"--tags\": \"#a, b\", \"--note\": \"\"}");
        row("tencent draft and covers",
            {"tencent", "upload-video", "--account", "a1", "--file", "<ROOT>/v.mp4", "--title", "t",
             "--draft", "--thumbnail-landscape=<ROOT>/cover.jpg"},
            R"({"--account": "a1", "--file": "<ROOT>/v.mp4", "--title": "t", "--draft": true,
                "--thumbnail-landscape": "<ROOT>/cover.jpg"})");
        row("refused", {"douyin", "upload-video", "--account", "a1", "--title", "-x"}, "null");
    }

    void runs_log_options() {
        QFETCH(QStringList, args);
        QFETCH(QJsonValue, options);
        for (const Sim& sim : sims()) {
            const Outcome o = run(sim, args);
            // Checked before the record is read. Without it, a simulator that logged nothing would
            // show only as a confusing difference in the options.
            QVERIFY2(o.runs.size() == 1, qPrintable(sim.name + ": " + o.err));
            QCOMPARE(o.record().value(QStringLiteral("options")), options);
        }
    }

    // Values the application may send, read back from the runs log as the engine parsed them: as
    // one `--name=value` argument every one arrives (only "--" turns into an empty list), as two
    // arguments argparse takes some for options and refuses the command line.
    void awkward_values_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("refused_as_two");
        QTest::addColumn<QJsonValue>("read_back");

        // With `back` left out, the value must come back exactly as sent. Undefined serves as the
        // mark for that, since null or an empty array could be real expectations. Line breaks in
        // the row's name are written as "\n" to keep the name on one line.
        auto row = [](const char* option, const QString& value, bool refused,
                      const QJsonValue& back = QJsonValue(QJsonValue::Undefined)) {
            QTest::addRow("%s %s", option, qPrintable(QString(value).replace('\n', "\\n")))
                << QString(option) << value << refused << (back.isUndefined() ? QJsonValue(value) : back);
        };
        row("title", QStringLiteral("-新品上市"), true);
        row("desc", QStringLiteral("-正文以短横开头"), true);
        row("tags", QStringLiteral("-x,日常"), true, QJsonArray{"-x", QStringLiteral("日常")});
        row("desc", QStringLiteral("--"), true, QJsonArray());
        // Looks like an option but contains a blank, and argparse takes such an argument for a
        // value unless it begins with an option it knows. The next row has no blank and names a
        // real option before its "=", so it is refused.
        row("title", QStringLiteral("--account x"), false);
        row("title", QStringLiteral("--title=x"), true);
        row("title", QStringLiteral("--acc"), true); // a prefix of --account
        row("desc", QStringLiteral("say \"hi\" it's"), false);
        row("desc", QStringLiteral("第一行\n第二行"), false);
        row("desc", QStringLiteral("-第一行\n第二行"), true); // a line break is no blank
        row("title", QStringLiteral("岚帆 🚀 新品"), false);
        // Numbers below zero pass as values, because the parser has no option that looks like a
        // number. "-5x" is not a number and is refused, and "-50% off" is saved by its blank.
        row("title", QStringLiteral("-5"), false);
        row("title", QStringLiteral("-1.5"), false);
        row("title", QStringLiteral("-5x"), true);
        row("title", QStringLiteral("-50% off"), false);
        row("title", QStringLiteral("-hello world"), true); // -h plus a tail, before the blank counts
        // A single dash on its own is an ordinary value for argparse.
        row("title", QStringLiteral("-"), false);
        row("desc", QString(), false);
        // Tags are split at the commas, trimmed and freed of "#", and empty ones are dropped: "#a,
        // ,b" gives a and b. In the next row a "#" with nothing after it disappears in the same
        // way.
        row("tags", QStringLiteral("#a, ,b"), false, QJsonArray{"a", "b"});
        row("tags", QStringLiteral(" #春日 ,#,日常 "), false,
            QJsonArray{QStringLiteral("春日"), QStringLiteral("日常")});
    }

    void awkward_values() {
        QFETCH(QString, option);
        QFETCH(QString, value);
        QFETCH(bool, refused_as_two);
        QFETCH(QJsonValue, read_back);
        const QString name = QStringLiteral("--") + option;
        // --file is glued to its value here, so a refusal in the second run can only come from the
        // option under test.
        QStringList base{"douyin", "upload-video", "--account", "a1", "--file=<ROOT>/v.mp4"};
        // The title is required. It is added only when another option is being tested, so that
        // --title is not given twice in the title rows.
        if (option != QStringLiteral("title"))
            base << QStringLiteral("--title=t");
        for (const Sim& sim : sims()) {
            const Outcome joined = run(sim, base + QStringList{name + QLatin1Char('=') + value});
            QVERIFY2(joined.code == 0, qPrintable(sim.name + ": " + joined.err));
            const QJsonObject rec = joined.record();
            // `values` holds the tags as the raw text of the command line, and the list made from
            // them is a separate key of the record. That is why a tags row is checked in two
            // places.
            QCOMPARE(rec.value(QStringLiteral("values")).toObject().value(option),
                     option == QStringLiteral("tags") ? QJsonValue(value) : read_back);
            if (option == QStringLiteral("tags"))
                QCOMPARE(rec.value(QStringLiteral("tags")), read_back);

            // The same value as an argument of its own. Depending on the row it must be refused
            // with exit code 2, or be read with the same text.
            const Outcome split = run(sim, base + QStringList{name, value});
            if (refused_as_two) {
                QCOMPARE(split.code, 2);
                QCOMPARE(split.err_lines().value(split.err_lines().size() - 1),
                         QStringLiteral("sau douyin upload-video: error: argument ") + name +
                             QStringLiteral(": expected one argument"));
            } else {
                QVERIFY2(split.code == 0, qPrintable(sim.name + ": " + split.err));
                QCOMPARE(split.record().value(QStringLiteral("values")).toObject().value(option),
                         QJsonValue(value));
            }
        }
    }

    // The SMS wait: the engine names the code file once, polls it, takes a code, deletes the
    // file and goes on; a wrong code keeps it waiting. Each scenario keeps the codes it read.
    void sms_code_file_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("wrong");
        // The two scenarios log the codes in different files and forms: one writes JSON objects,
        // the other one bare code per line. The loop at the end of the test reads both.
        QTest::addColumn<QString>("codes_file");
        QTest::addRow("sms") << "sms:0.02:246810"
                             << "111"
                             << "sim_events.jsonl";
        QTest::addRow("smsqr_sms") << "smsqr_sms"
                                   << "000000"
                                   << "sim_sms_received.txt";
    }

    // Starts the process itself instead of calling run(), because it has to act while the
    // simulator is waiting. The steps hang together: wait for the message, write a wrong code, see
    // the file disappear, write the right one.
    void sms_code_file() {
        QFETCH(QString, scenario);
        QFETCH(QString, wrong);
        QFETCH(QString, codes_file);
        for (const Sim& sim : sims()) {
            QTemporaryDir root;
            make_media(root.path());
            QProcess p;
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TARN_SIM_DATA_ROOT"), root.path());
            env.insert(QStringLiteral("TARN_SIM_SCENARIO"), scenario);
            p.setProcessEnvironment(env);
            p.start(sim.program, sim.prefix + QStringList{"douyin", "upload-video", "--account", "a1",
                                                          "--file", root.filePath("v.mp4"), "--title", "t"});
            // With standard input closed, the file is the only way left for a code to reach the
            // simulator.
            p.closeWriteChannel();
            QByteArray out;
            const QString code_file = root.filePath(QStringLiteral("verify_code.txt"));
            const QString waiting = QStringLiteral("等待验证码输入；可在交互终端直接输入，或写入文件: ") +
                                    QDir::toNativeSeparators(code_file);
            // The comma expression is evaluated again on each try, so each one adds the new output
            // before searching. Searching the whole collected text also finds a message that
            // arrived in two pieces.
            QTRY_VERIFY_WITH_TIMEOUT(
                (out += p.readAllStandardOutput(), QString::fromUtf8(out).contains(waiting)), 15000);
            write(code_file, wrong.toUtf8() + '\n');
            // The disappearance of the file is the sign that the code was taken. Writing the
            // second code earlier could replace the first before it was read, and the list of
            // codes at the end would be one short.
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(code_file), 15000);
            QVERIFY2(p.state() == QProcess::Running, "a wrong code ended the wait");
            // The blanks around the code are part of the test: the list of codes read must hold
            // "246810" without them.
            write(code_file, " 246810 ");
            QVERIFY(p.waitForFinished(15000));
            out += p.readAllStandardOutput();
            const QString text = strip_ansi(QString::fromUtf8(out));
            QCOMPARE(p.exitCode(), 0);
            // The message must appear once for the whole wait. The wrong code must not make the
            // simulator ask again.
            QCOMPARE(text.count(waiting), 1);
            for (const QString& line :
                 {QStringLiteral("已获取验证码，准备填入: ") + wrong,
                  QStringLiteral("已获取验证码，准备填入: 246810"), QStringLiteral("验证码文件已清理"),
                  QStringLiteral("验证码处理完成，继续发布流程"),
                  QStringLiteral("Douyin video upload submitted")})
                QVERIFY2(text.contains(line), qPrintable(sim.name + ": " + text));
            QVERIFY(!QFile::exists(code_file));
            QStringList codes;
            QFile events(root.filePath(codes_file));
            QVERIFY(events.open(QIODevice::ReadOnly));
            // A line that begins with "{" is parsed and its "code" is taken; another line is the
            // code itself. The list must hold both codes in the order in which they were written.
            for (const QByteArray& line : events.readAll().split('\n'))
                if (!line.isEmpty())
                    codes << (line.startsWith('{') ? QJsonDocument::fromJson(line)
                                                         .object()
                                                         .value(QStringLiteral("code"))
                                                         .toString()
                                                   : QString::fromUtf8(line));
            QCOMPARE(codes, (QStringList{wrong, "246810"}));
        }
    }

    // The QR image: a real PNG named the engine's way, logged with its path, renewed after a
    // while (new image saved, old one removed and logged); qr_renew cleans the last one up when
    // the login completes, smsqr_qr leaves it to the application.
    void qr_image_and_renewal_data() {
        QTest::addColumn<QString>("scenario");
        // Says whether the second image is still in the directory after the login has ended.
        QTest::addColumn<bool>("last_left");
        QTest::addRow("qr_renew") << "qr_renew:0.5" << false;
        QTest::addRow("smsqr_qr") << "smsqr_qr:0.5" << true;
    }

    // Follows two images through one login: the first is read from disk while the process runs,
    // and the order of saving and cleaning is then checked in the complete output.
    void qr_image_and_renewal() {
        QFETCH(QString, scenario);
        QFETCH(bool, last_left);
        // The path ends at the first blank, so the data root must not contain one.
        static const QRegularExpression saved(QStringLiteral("已保存到: (\\S+)"));
        static const QRegularExpression cleaned(QStringLiteral("临时二维码文件已清理: (\\S+)"));
        static const QRegularExpression name(QStringLiteral("^douyin_a1_login_qrcode_\\d{8}_\\d{6}\\.png$"));
        for (const Sim& sim : sims()) {
            QTemporaryDir root;
            QProcess p;
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TARN_SIM_DATA_ROOT"), root.path());
            env.insert(QStringLiteral("TARN_SIM_SCENARIO"), scenario);
            p.setProcessEnvironment(env);
            p.start(sim.program, sim.prefix + QStringList{"douyin", "login", "--account", "a1", "--headed"});
            p.closeWriteChannel();
            QByteArray out;
            QString first;
            // Each try adds new output and looks for the first saved path. captured(1) is empty as
            // long as there is no match, which keeps the loop going.
            QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput(),
                                      first = saved.match(strip_ansi(QString::fromUtf8(out))).captured(1),
                                      !first.isEmpty()),
                                     15000);
            QVERIFY2(name.match(QFileInfo(first).fileName()).hasMatch(), qPrintable(first));
            QCOMPARE(QFileInfo(first).absolutePath(),
                     QDir(root.filePath(QStringLiteral("cookies"))).absolutePath());
            // Has to be read now, before the process is waited for, because the renewal removes
            // this file about half a second later.
            const QByteArray png = tarn::test::read_file(first);
            QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
            // A PNG begins with 8 bytes of signature and 4 bytes of length for the first chunk, so
            // the type of that chunk stands at offset 12 and must be IHDR.
            QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
            QVERIFY(p.waitForFinished(15000));
            out += p.readAllStandardOutput();
            const QString text = strip_ansi(QString::fromUtf8(out));
            QCOMPARE(p.exitCode(), 0);
            QStringList saved_paths, cleaned_paths;
            for (auto it = saved.globalMatch(text); it.hasNext();)
                saved_paths << it.next().captured(1);
            for (auto it = cleaned.globalMatch(text); it.hasNext();)
                cleaned_paths << it.next().captured(1);
            // Two saved images mean exactly one renewal. Were the paths equal, the new image would
            // have overwritten the old one.
            QCOMPARE(saved_paths.size(), 2);
            QVERIFY(saved_paths[0] != saved_paths[1]);
            // The old image on renewal, the new one at the end unless it is left behind.
            QCOMPARE(cleaned_paths, last_left ? saved_paths.mid(0, 1) : saved_paths);
            // The old image may go only after the new one has been saved, so that there is an
            // image to scan at any moment. The positions in the output show the order.
            QVERIFY(text.indexOf(QStringLiteral("已清理: ") + cleaned_paths[0]) >
                    text.indexOf(QStringLiteral("已保存到: ") + saved_paths[1]));
            QVERIFY(text.contains(QStringLiteral("Douyin login flow completed")));
            // Looks at the directory itself, so that a log line about cleaning is not enough: the
            // files must really be gone, or the last one really be there.
            QCOMPARE(QDir(root.filePath(QStringLiteral("cookies"))).entryList({"*.png"}, QDir::Files),
                     last_left ? QStringList{QFileInfo(saved_paths[1]).fileName()} : QStringList());
        }
    }

    // Every successful upload rewrites the credential file; a failed one leaves it alone.
    void credential_rewritten_after_upload() {
        for (const Sim& sim : sims()) {
            QTemporaryDir root;
            const QString path = root.filePath(QStringLiteral("cookies/kuaishou_a1.json"));
            make_media(root.path());
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TARN_SIM_DATA_ROOT"), root.path());
            // The rounds build on one file. The count starts at 4, stays 4 after the failed
            // upload, and goes to 5 and then 6 with the two successful ones, which shows that the
            // simulator adds to what it finds instead of writing a fixed number.
            for (const char* scenario : {"failed", "success", "success"}) {
                // In the first round nothing can be read and the starting content is written.
                // Later rounds write back what the file already holds, so the count is kept.
                write(path, tarn::test::read_file(path).isEmpty() ? QByteArray(R"({"renewals": 4})")
                                                                  : tarn::test::read_file(path));
                QFile f(path);
                QVERIFY(f.open(QIODevice::ReadWrite));
                // An hour in the past is far more than the resolution of any file system clock, so
                // a rewrite shows in the time even if it happens at once. The file is opened above
                // because setFileTime() works only on an open file.
                const QDateTime before = QDateTime::currentDateTime().addSecs(-3600);
                QVERIFY(f.setFileTime(before, QFileDevice::FileModificationTime));
                f.close();
                const QByteArray old = tarn::test::read_file(path);
                env.insert(QStringLiteral("TARN_SIM_SCENARIO"), QString::fromLatin1(scenario));
                QProcess p;
                p.setProcessEnvironment(env);
                p.start(sim.program,
                        sim.prefix + QStringList{"kuaishou", "upload-video", "--account", "a1", "--file",
                                                 root.filePath("v.mp4"), "--title", "t"});
                QVERIFY(p.waitForFinished(15000));
                const bool ok = QByteArray(scenario) == "success";
                QCOMPARE(p.exitCode(), ok ? 0 : 1);
                const QByteArray now = tarn::test::read_file(path);
                const QDateTime mtime = QFileInfo(path).lastModified();
                // After a failure neither content nor time may change. Comparing the time as well
                // catches a rewrite with the same bytes.
                if (!ok) {
                    QCOMPARE(now, old);
                    QCOMPARE(mtime, before);
                    continue;
                }
                QVERIFY2(now != old, now.constData());
                QVERIFY(mtime > before);
                QCOMPARE(QJsonDocument::fromJson(now).object().value(QStringLiteral("renewals")).toInt(),
                         QJsonDocument::fromJson(old).object().value(QStringLiteral("renewals")).toInt() + 1);
            }
        }
    }

    // Both ways the application starts it: as the packaged engine beside the app, and in place of
    // an interpreter running the script of a development tree.
    void layouts_choose_their_data_root() {
        // Builds both layouts in one temporary tree, with no data root in the environment, so each
        // simulator has to find its root from where it lies.
        QTemporaryDir base;
        const QString exe_name = QStringLiteral("sau_engine") +
#ifdef Q_OS_WIN
                                 QStringLiteral(".exe");
#else
                                 QString();
#endif
        QVERIFY(QDir(base.path()).mkpath(QStringLiteral("engine/sau_engine")));
        const QString packaged = base.filePath(QStringLiteral("engine/sau_engine/") + exe_name);
        // QFile::copy takes over the permissions, so the copy can be started like the original.
        QVERIFY(QFile::copy(QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), packaged));
        QVERIFY(QDir(base.path()).mkpath(QStringLiteral("engine/social-auto-upload")));
        const QString script = base.filePath(QStringLiteral("engine/social-auto-upload/sau_cli.py"));
        QVERIFY(QFile::copy(QStringLiteral(TARN_TEST_SIMULATOR), script));

        auto env = QProcessEnvironment::systemEnvironment();
        // Either variable could be inherited from the caller. The first would decide the data root
        // and make the test pointless, and the second could make the login end differently.
        env.remove(QStringLiteral("TARN_SIM_DATA_ROOT"));
        env.remove(QStringLiteral("TARN_SIM_SCENARIO"));
        // In the first row the packaged program uses data/engine beside the engine directory. In
        // the second the native simulator gets a script path as its first argument, as an
        // interpreter would, and uses the directory of that script.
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
            // The login writes a credential and a log entry, so looking for both files shows that
            // the whole root was chosen as expected and not just one path.
            QVERIFY2(QFile::exists(row.data_root + QStringLiteral("/cookies/douyin_s1.json")),
                     qPrintable(row.data_root));
            QVERIFY(QFile::exists(row.data_root + QStringLiteral("/sim_runs.jsonl")));
        }
    }
};

// Needs no display, but still creates an application object, which QProcess signals and the
// waiting macros depend on. The class is declared in this source file, so the generated moc code
// has to be included after it.
QTEST_GUILESS_MAIN(TestEngineSimContract)
#include "test_engine_sim_contract.moc"
