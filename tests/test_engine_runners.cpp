// The synchronous runners and the command lines against the engine simulator, in both layouts.

#include "engine/publish_adapter.h"
#include "support/process_kill.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace tarn::publish_adapter;
using tarn::test::TempBase;

namespace {

// The simulator puts this text in front of its messages. Expected reasons and details that quote
// the engine's own output are built with it.
const QString PREFIX = QStringLiteral("[SAU 模拟器·未连接任何平台] ");

// Sets an environment variable for one scope and puts the former state back at its end. The engine
// started within that scope sees the value. The name is kept as a pointer, so it has to outlive
// the object, as a string literal does.
class EnvVar {
public:
    // qgetenv returns an empty value both for an unset and for an empty variable, so whether it
    // was set is remembered separately.
    EnvVar(const char* name, const QByteArray& value) : _name(name), _had(qEnvironmentVariableIsSet(name)) {
        _old = qgetenv(name);
        qputenv(name, value);
    }
    ~EnvVar() {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    const char* _name;
    bool _had;
    QByteArray _old;
};

// Installs the simulator in the chosen layout and forces that kind of run.
void install(TempBase& base, bool packaged) {
    // The layout is forced before the engine is installed and checked, so that the readiness check
    // looks for the kind just installed. cleanup() takes the override back after the test.
    tarn::app_paths::set_packaged_override(packaged);
    if (packaged)
        base.install_packaged_engine();
    else
        base.install_dev_engine();
    QVERIFY(ensure_engine_ready().ok);
}

// The runs logged by the simulator, in the order of their lines. A missing file gives an empty
// list, which the tests read as "the engine was never started".
QList<QJsonObject> runs_log() {
    QList<QJsonObject> runs;
    QFile f(QDir(get_data_root()).filePath(QStringLiteral("sim_runs.jsonl")));
    if (!f.open(QIODevice::ReadOnly))
        return runs;
    // The newline at the end of the file leaves an empty last piece, which must not count as a
    // run.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            runs << QJsonDocument::fromJson(line).object();
    return runs;
}

// An element that is no string becomes an empty one, so the list keeps its length and a comparison
// still shows the odd place.
QStringList json_strings(const QJsonArray& array) {
    QStringList list;
    for (const auto& v : array)
        list << v.toString();
    return list;
}

// Creates a small media file together with the folders in its name, as in "媒体 文件/图 1.png". The
// path is returned even if writing failed.
QString write_media(const TempBase& base, const QString& name) {
    const QString path = base.file(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write("media");
    return path;
}

} // namespace

// Lets a result be stored in a QVariant, which the data column and its fetch need. It has to stand
// outside any namespace and before the first such use.
Q_DECLARE_METATYPE(tarn::publish_adapter::EngineResult)

class EngineRunnersTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function and each data row, also after a failed one, so a
    // forced layout does not reach the next test.
    void cleanup() { tarn::app_paths::set_packaged_override(std::nullopt); }

    void publish_scenarios_data() {
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<EngineResult>("expected");
        const EngineResult ok = EngineResult::success(QStringLiteral("发布流程已完成"));
        // The platform's message is expected twice, as the reason shown and as the detail, unlike
        // the expired login below, where the reason is a text of the adapter's own.
        const EngineResult failed =
            EngineResult::failed(PREFIX + QStringLiteral("模拟失败：平台返回错误（模拟）"),
                                 PREFIX + QStringLiteral("模拟失败：平台返回错误（模拟）"));
        // A crash is reported with return code -1 and as unknown, since a publish that breaks off
        // may or may not have gone through.
        const EngineResult crashed =
            EngineResult::unknown(QStringLiteral("发布结果未知（返回码 -1）"), PREFIX + "模拟崩溃");
        auto row = [&](bool packaged, const char* scenario, const EngineResult& expected) {
            QTest::addRow("%s %s", packaged ? "packaged" : "dev", scenario)
                << packaged << QString(scenario) << expected;
        };
        // The classification does not depend on the layout; the development form is run for
        // each kind of end (success, failure, crash) to show that it starts and reads the same.
        row(true, "success", ok);
        row(true, "ansi", ok);
        row(true, "invalid_utf8", ok);
        row(true, "slow:0.2", ok);
        row(true, "huge:4", ok);
        row(true, "failed", failed);
        row(true, "cookie_expired",
            EngineResult::failed(QStringLiteral("登录凭据失效或不存在，请重新登录该账号后再发布"),
                                 PREFIX + QStringLiteral("cookie is missing or expired")));
        // The engine ends without its completion marker. A normal end alone must not count as
        // success, and it is no proof of a failure either, so the result is unknown.
        row(true, "no_marker",
            EngineResult::unknown(QStringLiteral("引擎未返回完成标记，无法确认发布结果"),
                                  PREFIX + QStringLiteral("模拟运行结束，未给出完成标记")));
        row(true, "exit2",
            EngineResult::unknown(QStringLiteral("发布结果未知（返回码 2）"),
                                  PREFIX + QStringLiteral("模拟异常退出（返回码 2）")));
        row(true, "crash", crashed);
        row(false, "success", ok);
        row(false, "failed", failed);
        row(false, "crash", crashed);
    }
    void publish_scenarios() {
        QFETCH(bool, packaged);
        QFETCH(QString, scenario);
        QFETCH(EngineResult, expected);
        TempBase base;
        install(base, packaged);
        // Set after the installation and destroyed before the base, so the scenario applies to the
        // run below and to nothing later.
        EnvVar env("TARN_SIM_SCENARIO", scenario.toUtf8());
        const EngineResult result =
            run_publish("douyin", "video", "shop01", {write_media(base, "v.mp4")}, "标题", "正文", {"t"});
        // Compared as text, so that a mismatch prints both results in readable form.
        QCOMPARE(result.to_string(), expected.to_string());
        const auto runs = runs_log();
        // One publish must start the engine exactly once; a repeated start could publish twice.
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs[0]["scenario"].toString(), scenario);
        QCOMPARE(runs[0]["action"].toString(), QStringLiteral("upload-video"));
    }

    void login_and_check_data() {
        QTest::addColumn<bool>("packaged");
        QTest::newRow("packaged") << true;
        QTest::newRow("dev") << false;
    }
    void login_and_check() {
        QFETCH(bool, packaged);
        TempBase base;
        install(base, packaged);
        const QDir cookies(QDir(get_data_root()).filePath("cookies"));
        const QStringList qr_filter{"douyin_a1_login_qrcode_*.png"};
        {
            // The scenario holds only within these braces. The login after them runs with the
            // simulator's default and succeeds.
            EnvVar env("TARN_SIM_SCENARIO", "failed");
            const EngineResult r = run_login("douyin", "a1");
            QCOMPARE(r.state, QStringLiteral("failed"));
            QCOMPARE(r.reason, PREFIX + QStringLiteral("模拟失败：平台返回错误（模拟）"));
            QVERIFY(!cookie_exists("douyin", "a1"));
            // A failed login leaves its QR image behind. The same count after the successful login
            // shows that the latter removed its own.
            QCOMPARE(cookies.entryList(qr_filter, QDir::Files).size(), 1);
        }
        QCOMPARE(run_login("douyin", "a1").to_string(),
                 EngineResult::success(QStringLiteral("登录成功，账号凭据已保存")).to_string());
        QVERIFY(cookie_exists("douyin", "a1"));
        QCOMPARE(cookies.entryList(qr_filter, QDir::Files).size(), 1); // only the failed run's image

        QCOMPARE(run_check("douyin", "a1"),
                 EngineResult::success(QStringLiteral("账号凭据有效"), EngineCause::check_valid));
        // Both ways of reporting an expired login must lead to the same result, including the
        // cause the caller can tell it by.
        for (const char* scenario : {"invalid", "cookie_expired"}) {
            EnvVar env("TARN_SIM_SCENARIO", scenario);
            QCOMPARE(run_check("douyin", "a1"),
                     EngineResult::failed(QStringLiteral("登录凭据失效或不存在，需重新登录"), {},
                                          EngineCause::check_invalid));
        }
        {
            EnvVar env("TARN_SIM_SCENARIO", "ansi");
            QCOMPARE(run_check("douyin", "a1").state, QStringLiteral("success"));
        }
        const auto runs = runs_log();
        // Six runs: the failed login, the good one, the valid check, two invalid checks and the
        // coloured one. Indexes 1 and 2 below are therefore the good login and the first check.
        QCOMPARE(runs.size(), 6);
        QCOMPARE(json_strings(runs[1]["argv"].toArray()),
                 (QStringList{"douyin", "login", "--account=a1", "--headed"}));
        QCOMPARE(json_strings(runs[2]["argv"].toArray()), (QStringList{"douyin", "check", "--account=a1"}));
    }

    void scenario_file_picks_most_specific() {
        TempBase base;
        install(base, false);
        QFile f(QDir(get_data_root()).filePath("sim_scenarios.json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Written as raw text because the order of the keys matters here. A QJsonObject would sort
        // them, and the ties below would be decided differently.
        f.write(R"({"*/*/check": "invalid", "douyin/*/check": "exit2", "*/a1/*": "failed",
                    "douyin/a1/*": "no_marker", "*/b2/check": "success"})");
        f.close();
        const QString check_exit = QStringLiteral("无法确认账号状态（返回码 %1）");
        QCOMPARE(run_check("douyin", "a1").reason, check_exit.arg(2)); // tie of two parts: the earlier key
        QCOMPARE(run_check("douyin", "b2").reason, check_exit.arg(2));
        QCOMPARE(run_check("kuaishou", "b2").state, QStringLiteral("success"));
        QCOMPARE(run_check("kuaishou", "a1").state, QStringLiteral("failed")); // "invalid" precedes "*/a1/*"
        QCOMPARE(run_login("douyin", "a1").reason, QStringLiteral("引擎返回码 0"));
        // No key matches this login, so the simulator falls back to success.
        QCOMPARE(run_login("kuaishou", "c3").state, QStringLiteral("success"));
    }

    void runners_time_out_and_kill_data() {
        QTest::addColumn<QString>("run");
        QTest::addColumn<QString>("reason");
        // The texts name the usual limits in minutes and stay the same although the test passes a
        // much shorter one.
        QTest::newRow("login") << "login" << QStringLiteral("登录等待超时（15 分钟），请重试");
        QTest::newRow("check") << "check" << QStringLiteral("检测超时，状态未知");
        QTest::newRow("publish") << "publish" << QStringLiteral("发布等待超时（30 分钟），结果未知");
    }
    void runners_time_out_and_kill() {
        QFETCH(QString, run);
        QFETCH(QString, reason);
        TempBase base;
        // The check runs in the development layout and the other two in the packaged one, so that
        // killing a hung engine is tried in both.
        install(base, run == "check");
        EnvVar env("TARN_SIM_SCENARIO", "hang");
        EngineResult r;
        // Long enough for the simulator's interpreter to start and record its run on a busy machine.
        if (run == "login")
            r = run_login("tencent", "a1", 3);
        else if (run == "check")
            r = run_check("tencent", "a1", 3);
        else
            r = run_publish("tencent", "video", "a1", {write_media(base, "v.mp4")}, "t", "", {}, {}, 3);
        QCOMPARE(r, EngineResult::unknown(reason));
        const auto runs = runs_log();
        QCOMPARE(runs.size(), 1);
        const qint64 pid = runs[0]["pid"].toInteger();
        QVERIFY(pid > 0);
        // Asked once and without waiting: the runner may return only when the engine it killed is
        // gone.
        QVERIFY2(!tarn::test::process_alive(pid), "the hung engine is still alive");
        if (run == "login") // the killed login leaves its QR image for the caller's clean-up
            QCOMPARE(QDir(get_data_root() + "/cookies").entryList({"tencent_a1_login_qrcode_*.png"}).size(),
                     1);
    }

    void refusals_never_start_the_engine() {
        TempBase base;
        // Only the layout is forced and nothing is installed yet, so the first check finds no
        // engine. It is installed afterwards, so that the later refusals come from the input
        // alone.
        tarn::app_paths::set_packaged_override(true);
        QCOMPARE(run_check("douyin", "a1"),
                 EngineResult::unknown(
                     QStringLiteral("发布引擎缺失：%1（请使用完整分发包，勿单独移动 engine 目录）")
                         .arg(*get_engine_exe())));
        base.install_packaged_engine();
        QCOMPARE(run_login("weibo", "a1"), EngineResult::unknown(QStringLiteral("不支持的平台：weibo")));
        QCOMPARE(run_check("douyin", "a 1"),
                 EngineResult::unknown(QStringLiteral("账号名只能包含字母/数字/下划线/中划线，长度 1-40")));
        QCOMPARE(run_publish("douyin", "video", "a1", {}, "t", "", {}),
                 EngineResult::unknown(QStringLiteral("素材为空，无法发布")));
        // The refusals must happen before any process starts, so the simulator has logged nothing.
        QVERIFY(runs_log().isEmpty());
    }

    void start_failure_is_unknown() {
        TempBase base;
        install(base, true);
        const QString exe = *get_engine_exe();
#ifdef Q_OS_WIN
        // No execute bit here: a file that is no program fails to start the same way.
        QFile garbage(exe);
        QVERIFY(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
        garbage.write("not a program\n");
        garbage.close();
#else
        // Takes away the right to execute while the file stays in place. The engine is thus not
        // reported as missing, but starting it fails.
        QVERIFY(QFile::setPermissions(exe, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
#endif
        const EngineResult r = run_check("douyin", "a1");
        QCOMPARE(r.state, QStringLiteral("unknown"));
        QVERIFY2(r.reason.startsWith(QStringLiteral("无法启动引擎进程：")), qPrintable(r.reason));
        // The message must go on after the fixed beginning, so that the cause of the failed start
        // is not lost.
        QVERIFY(r.reason.size() > QStringLiteral("无法启动引擎进程：").size());
    }

    void child_runs_in_engine_root() {
        TempBase base;
        install(base, true);
        // Without a marker the result's detail quotes the engine's output, which is how the
        // printed working folder gets back to the test.
        EnvVar scenario("TARN_SIM_SCENARIO", "no_marker");
        EnvVar cwd("TARN_SIM_ECHO_CWD", "1");
        const EngineResult r = run_check("douyin", "a1");
        // The expected path is resolved first, because a temporary folder may be reached through a
        // symbolic link while the child reports the real one.
        QCOMPARE(r.detail, PREFIX + "CWD:" + QDir::toNativeSeparators(QDir(get_sau_root()).canonicalPath()));
    }

    void arguments_reach_the_engine_unchanged_data() {
        QTest::addColumn<bool>("packaged");
        QTest::newRow("packaged") << true;
        QTest::newRow("dev") << false;
    }
    void arguments_reach_the_engine_unchanged() {
        QFETCH(bool, packaged);
        TempBase base;
        install(base, packaged);
        // Quotes, command substitutions, variables and redirections that a shell would act on.
        // They must arrive as plain text.
        const QString title = QStringLiteral("He said \"hi\" & 'bye'; $(rm -rf ~) `id` %PATH% | > <");
        const QString body = QStringLiteral("第一行\n  second line\twith tab\r\n\\ trailing \\");
        // The empty last tag is kept when the tags are joined with commas, so the expected
        // argument ends in a comma.
        const QStringList tags{QStringLiteral("标签 一"), QStringLiteral("$HOME"), QString()};
        const QStringList images{write_media(base, QStringLiteral("媒体 文件/图 1.png")),
                                 write_media(base, QStringLiteral("a;b$(x).png"))};
        const auto built =
            build_publish_command("xiaohongshu", "image_note", "a1", images, title, body, tags);
        QVERIFY2(built.value, qPrintable(built.refusal));
        const QStringList expected_args{"xiaohongshu",
                                        "upload-note",
                                        "--account=a1",
                                        "--title=" + title,
                                        "--images",
                                        QDir::toNativeSeparators(images[0]),
                                        QDir::toNativeSeparators(images[1]),
                                        "--note=" + body,
                                        QStringLiteral("--tags=标签 一,$HOME,")};
        const QStringList command = *built.value;
        // A packaged command starts with the engine itself, a development command with the
        // interpreter and the script. One or two leading entries are cut off before the arguments
        // are compared.
        QCOMPARE(packaged ? command.mid(1) : command.mid(2), expected_args);

        // Started the way the application starts it: program plus argument list, no shell.
        EnvVar echo("TARN_SIM_ECHO_ARGV", "1");
        QProcess p;
        p.setWorkingDirectory(get_sau_root());
        p.setProcessEnvironment(child_environment());
        p.start(command.first(), command.mid(1));
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 0);
        const QString out = decode_output(p.readAllStandardOutput());
        const qsizetype at = out.indexOf(QStringLiteral("ARGV_JSON:"));
        QVERIFY2(at >= 0, qPrintable(out));
        // The marker "ARGV_JSON:" is 10 characters long. What follows it up to the line break is
        // the argument list as the engine received it.
        const QString json = out.mid(at + 10).section('\n', 0, 0);
        QCOMPARE(json_strings(QJsonDocument::fromJson(json.toUtf8()).array()), expected_args);

        // The synchronous runner hands over the same list.
        QVERIFY(run_publish("xiaohongshu", "image_note", "a1", images, title, body, tags).ok());
        const auto runs = runs_log();
        // The direct start above and the runner's start are both logged, so index 1 is the
        // runner's.
        QCOMPARE(runs.size(), 2);
        QCOMPARE(json_strings(runs[1]["argv"].toArray()), expected_args);
    }

    // On Windows the argument list becomes one command line that the engine's runtime splits
    // again; these are the texts that quoting gets wrong.
    void awkward_texts_reach_the_engine_unchanged_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("quotes") << QStringLiteral("say \"hi\" and \"\"");
        QTest::newRow("lone quote") << QStringLiteral("\"");
        QTest::newRow("backslashes before quotes") << QStringLiteral("C:\\dir\\\"x\\\\\" y");
        QTest::newRow("trailing backslashes") << QStringLiteral("ends with \\\\");
        QTest::newRow("cmd specials") << QStringLiteral("100% ^_^ & %PATH% !x! | <a> (b)");
        QTest::newRow("line breaks") << QStringLiteral("第一行\n第二行\r\n\t第三行");
        QTest::newRow("blanks around") << QStringLiteral("  两头空格  ");
        QTest::newRow("chinese and emoji") << QStringLiteral("岚帆 🚀 测试「引号」");
    }
    void awkward_texts_reach_the_engine_unchanged() {
        QFETCH(QString, text);
        TempBase base;
        install(base, true);
        // The same text goes in as title, note and tag, so one start tries it in several arguments
        // at once.
        QVERIFY(
            run_publish("xiaohongshu", "image_note", "a1", {write_media(base, "图.png")}, text, text, {text})
                .ok());
        // Read from the options as the simulator parsed them, not from the raw list. value(0)
        // gives an empty object if nothing was logged, so the comparison fails instead of reading
        // past the end.
        const QJsonObject read = runs_log().value(0)["options"].toObject();
        QCOMPARE(read["--title"].toString(), text);
        QCOMPARE(read["--note"].toString(), text);
    }

    void schedule_reaches_the_engine() {
        TempBase base;
        install(base, false);
        // Two days ahead, so the time is still in the future when the engine gets it, and in whole
        // minutes.
        const QString when = QDateTime::currentDateTime().addDays(2).toString("yyyy-MM-dd HH:mm");
        // The blanks around the time must be gone when the argument is built; the comparison below
        // expects the bare time.
        QVERIFY(run_publish("kuaishou", "video", "a1", {write_media(base, "v.mp4")}, "t", "", {},
                            " " + when + " ")
                    .ok());
        const QStringList argv = json_strings(runs_log().at(0)["argv"].toArray());
        QCOMPARE(argv.last(), "--schedule=" + when);
    }
};

QTEST_GUILESS_MAIN(EngineRunnersTest)
#include "test_engine_runners.moc"
