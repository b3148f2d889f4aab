// Engine locations, readiness, command lines, output classification and the evidence archive.

#include "core/clock.h"
#include "core/errors.h"
#include "engine/publish_adapter.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

using namespace tarn::publish_adapter;
// Lets Qt Test carry an EngineResult in a data column and fetch it with QFETCH. The macro has to
// stand outside any namespace and before the first such use.
Q_DECLARE_METATYPE(tarn::publish_adapter::EngineResult)
using tarn::test::read_file;
using tarn::test::TempBase;
using tarn::test::write_file;

namespace {

// Sets the modification time through an open handle, which setFileTime requires; ReadWrite keeps
// the content. A failed QVERIFY returns from this helper alone, so the calling test is marked as
// failed but runs on.
void set_mtime(const QString& path, qint64 secs) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(secs), QFileDevice::FileModificationTime));
}

// Arguments after the program (and, in a development run, after the script path).
QStringList engine_args(const QStringList& command) {
    // A packaged command starts with the engine program, so one element is dropped; a development
    // command starts with the interpreter and the script, so two are. What remains can be compared
    // in the same way for both layouts.
    return tarn::app_paths::is_packaged() ? command.mid(1) : command.mid(2);
}

// Paths handed to the engine and shown to the user are in the platform's own form.
QString native(const QString& path) {
    // Changes nothing where "/" is already the separator, so the same expected values serve on all
    // platforms.
    return QDir::toNativeSeparators(path);
}

#ifdef Q_OS_WIN
const QString ENGINE_EXE = QStringLiteral("engine/sau_engine/sau_engine.exe");
#else
const QString ENGINE_EXE = QStringLiteral("engine/sau_engine/sau_engine");
#endif

// Local time that init hands to the code under test. With the lead of two hours the limit falls at
// 12:00 on the same day, and the schedule rows below are built around it, so moving this value
// changes which of them are refused.
const QDateTime FIXED_NOW(QDate(2026, 5, 1), QTime(10, 0, 0));

} // namespace

// The clock and the packaged flag are state of the whole process: init freezes the first, each
// test that needs a layout sets the second, and cleanup resets both. A slot whose name ends in
// _data fills the table for the slot of the same name, which then runs once per row.
class PublishAdapterTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        tarn::clock::set_now_function([] { return FIXED_NOW; });
    }
    // Qt Test calls this after a failed test as well, so a test that returns early leaves neither
    // its clock nor its layout to the next one.
    void cleanup() {
        tarn::clock::set_now_function({});
        tarn::app_paths::set_packaged_override(std::nullopt);
    }

    // The order of the keys is checked along with their values. A key that is not in the table is
    // its own label, so a caller gets a text to show in either case.
    void platform_table_and_labels() {
        QStringList keys;
        for (const auto& p : SUPPORTED_PLATFORMS)
            keys << p.key;
        QCOMPARE(keys, (QStringList{"douyin", "xiaohongshu", "kuaishou", "tencent"}));
        QCOMPARE(platform_label(QStringLiteral("tencent")), QStringLiteral("视频号"));
        QCOMPARE(platform_label(QStringLiteral("weibo")), QStringLiteral("weibo"));
    }

    // In the packaged layout the program folder and the data root are apart, and cookies go under
    // the data root; in the development layout both are the engine's source folder. The flag is
    // switched halfway, within one base.
    void locations_in_both_layouts() {
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        QCOMPARE(get_sau_root(), base.file("engine/sau_engine"));
        QCOMPARE(get_data_root(), base.file("data/engine"));
        // No engine is installed in this base, yet a path comes back: this function says where the
        // program belongs, and whether it is there is left to ensure_engine_ready.
        QCOMPARE(get_engine_exe(), std::optional<QString>(native(base.file(ENGINE_EXE))));
        QVERIFY(!get_python());
        QCOMPARE(cookie_path("douyin", "shop01"), base.file("data/engine/cookies/douyin_shop01.json"));
        QCOMPARE(
            *build_login_command("douyin", "shop01"),
            (QStringList{native(base.file(ENGINE_EXE)), "douyin", "login", "--account=shop01", "--headed"}));
        // The browser is shown by default; passing true as the third argument swaps the last
        // option.
        QCOMPARE(build_login_command("douyin", "shop01", true)->last(), QStringLiteral("--headless"));

        tarn::app_paths::set_packaged_override(false);
        const QString root = base.file("engine/social-auto-upload");
#ifdef Q_OS_WIN
        base.install_dev_engine(); // no interpreter on PATH here: the engine's own environment has one
#endif
        QCOMPARE(get_sau_root(), root);
        QCOMPARE(get_data_root(), root);
        QVERIFY(!get_engine_exe());
        QVERIFY(get_python());
        QCOMPARE(cookie_path("kuaishou", "a-b"), root + "/cookies/kuaishou_a-b.json");
        // The script path is in native form, and the account is glued to its option by "=", which
        // keeps a name that starts with "-" readable for the engine.
        QCOMPARE(
            *build_check_command("kuaishou", "a-b"),
            (QStringList{*get_python(), native(root + "/sau_cli.py"), "kuaishou", "check", "--account=a-b"}));

#ifndef Q_OS_WIN
        // The engine's own virtual environment comes before any interpreter on PATH.
        QDir().mkpath(root + "/.venv/bin");
        // The link points to the interpreter found a moment ago, so it can be run. The path
        // expected next is that of the link itself and not of its target.
        QVERIFY(QFile::link(*get_python(), root + "/.venv/bin/python"));
        QCOMPARE(get_python(), std::optional<QString>(root + "/.venv/bin/python"));
#endif

        QVERIFY(!cookie_exists("kuaishou", "a-b"));
        // An empty JSON object is enough: cookie_exists looks for the file and does not judge
        // whether the login in it still works.
        write_file(cookie_path("kuaishou", "a-b"), "{}");
        QVERIFY(cookie_exists("kuaishou", "a-b"));
    }

    // The same call is made before and after the engine is installed, so the result must follow
    // the disk and not an answer remembered from the first call.
    void packaged_readiness() {
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        auto [ready, reason] = ensure_engine_ready();
        QVERIFY(!ready);
        QCOMPARE(reason, QStringLiteral("发布引擎缺失：%1（请使用完整分发包，勿单独移动 engine 目录）")
                             .arg(native(base.file(ENGINE_EXE))));
        base.install_packaged_engine();
        QCOMPARE(ensure_engine_ready(), (tarn::Refusable<void>{true, {}}));
        // The system never creates the engine data folder itself.
        QVERIFY(!QFileInfo::exists(base.file("data/engine")));
    }

    // Walks through the states in the order in which they are checked: no engine folder, no
    // configuration template, then ready. The last step copies the template to conf.py as a side
    // effect of the readiness check.
    void development_readiness_bootstraps_conf_once() {
        TempBase base;
        tarn::app_paths::set_packaged_override(false);
        const QString root = base.file("engine/social-auto-upload");
        QCOMPARE(ensure_engine_ready(),
                 (tarn::Refusable<void>{false, QStringLiteral("引擎缺失：%1").arg(native(root))}));

        // With false the engine is laid down without its configuration, which leaves the template
        // as the next thing missing.
        base.install_dev_engine(false);
        QCOMPARE(ensure_engine_ready(),
                 (tarn::Refusable<void>{
                     false, QStringLiteral("引擎配置模板缺失：%1").arg(native(root + "/conf.example.py"))}));

        // The mixed line ends and the non-ASCII letter would show a copy made in text mode or
        // through another encoding, because the result is compared byte for byte.
        const QByteArray tmpl("# template\r\nA = 'é'\n");
        write_file(root + "/conf.example.py", tmpl);
        QCOMPARE(ensure_engine_ready(), (tarn::Refusable<void>{true, {}}));
        QCOMPARE(read_file(root + "/conf.py"), tmpl);

        // A later template must not replace a conf.py that is already there, since that would
        // discard settings changed in it. The file is therefore still compared with the first
        // template.
        write_file(root + "/conf.example.py", "# changed template\n");
        QCOMPARE(ensure_engine_ready(), (tarn::Refusable<void>{true, {}}));
        QCOMPARE(read_file(root + "/conf.py"), tmpl);
    }

    void development_readiness_reports_failed_copy() {
        TempBase base;
        tarn::app_paths::set_packaged_override(false);
        const QString root = base.install_dev_engine(false);
        // A folder under the template's name passes a test for existence but fails when copied as
        // a file, which reaches the error branch without changing permissions.
        QVERIFY(QDir().mkpath(root + "/conf.example.py")); // present, but not copyable
        const auto [ready, reason] = ensure_engine_ready();
        QVERIFY(!ready);
        // The text after the prefix comes from the failure itself and can differ between systems,
        // so it is just required not to be empty.
        QVERIFY2(reason.startsWith(QStringLiteral("引擎配置初始化失败：")), qPrintable(reason));
        QVERIFY(reason.size() > QStringLiteral("引擎配置初始化失败：").size());
        // A conf.py left by the failed copy would be taken for a finished configuration on the
        // next check.
        QVERIFY(!QFileInfo::exists(root + "/conf.py"));
    }

    // An empty error column means that the pair is accepted. The rows of 40 and 41 characters
    // stand on both sides of the length limit.
    void validate_platform_account_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        const QString name_error = QStringLiteral("账号名只能包含字母/数字/下划线/中划线，长度 1-40");
        QTest::newRow("accepted") << "douyin"
                                  << "a-b_C9" << QString();
        QTest::newRow("40 chars") << "tencent" << QString(40, 'x') << QString();
        QTest::newRow("41 chars") << "douyin" << QString(41, 'x') << name_error;
        QTest::newRow("empty") << "douyin"
                               << "" << name_error;
        QTest::newRow("null") << "douyin" << QString() << name_error;
        QTest::newRow("dot") << "douyin"
                             << "a.b" << name_error;
        QTest::newRow("blank") << "douyin"
                               << "a b" << name_error;
        QTest::newRow("chinese") << "douyin" << QStringLiteral("店铺") << name_error;
        // In many regular expression dialects "$" also matches before a final line break, so a
        // pattern that ends in it could let this name through.
        QTest::newRow("trailing newline") << "douyin"
                                          << "ab\n"
                                          << name_error;
        // Both values are wrong here, and the platform is the one reported. The row also shows
        // that keys are compared with regard to case.
        QTest::newRow("platform first") << "Douyin"
                                        << "a.b" << QStringLiteral("不支持的平台：Douyin");
    }
    void validate_platform_account() {
        QFETCH(QString, platform);
        QFETCH(QString, name);
        QFETCH(QString, error);
        // The qualified name is needed because this slot has the same name and hides the function
        // inside the class.
        const auto result = tarn::publish_adapter::validate_platform_account(platform, name);
        QCOMPARE(result.value_or(QString()), error);
        // The text comparison above cannot tell "no error" from an error with an empty text; this
        // check can.
        QCOMPARE(result.has_value(), !error.isEmpty());
    }

    void publish_refusals_in_order_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QStringList>("media"); // "@x" = an existing file x, "@dir" = a folder
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QString>("refusal");
        // Each row also breaks every later rule, so a wrong order shows as a wrong text.
        QTest::newRow("platform") << "weibo"
                                  << "article"
                                  << "a b" << QStringList{} << ""
                                  << "x" << QStringLiteral("不支持的平台：weibo");
        QTest::newRow("account") << "douyin"
                                 << "article"
                                 << "a.b" << QStringList{} << ""
                                 << "x" << QStringLiteral("账号名只能包含字母/数字/下划线/中划线，长度 1-40");
        QTest::newRow("type") << "douyin"
                              << "article"
                              << "a1" << QStringList{} << ""
                              << "x" << QStringLiteral("不支持的内容类型：article");
        // A note on this platform is refused before the files are looked at: the image named here
        // does not exist, yet the message is about the content type.
        QTest::newRow("note on tencent") << "tencent"
                                         << "image_note"
                                         << "a1" << QStringList{"missing.png"} << ""
                                         << "x" << QStringLiteral("视频号暂不支持图文发布（引擎限制）");
        QTest::newRow("no media") << "tencent"
                                  << "video"
                                  << "a1" << QStringList{} << ""
                                  << "x" << QStringLiteral("素材为空，无法发布");
        // Two of the three images are missing and the first of them in list order is named. The %1
        // is filled in with the base folder, whose path is not known until the test runs.
        QTest::newRow("second image missing")
            << "xiaohongshu"
            << "image_note"
            << "a1" << QStringList{"@1.png", "missing.png", "gone.png"} << ""
            << "x" << QStringLiteral("素材文件不存在：%1/missing.png");
        // The path exists, so a plain test for existence would accept it; the media must be a
        // regular file.
        QTest::newRow("folder is no file") << "douyin"
                                           << "video"
                                           << "a1" << QStringList{"@dir"} << ""
                                           << "x" << QStringLiteral("素材文件不存在：%1/dir");
        // Blanks, a tab and a line break count as an empty title.
        QTest::newRow("blank title") << "douyin"
                                     << "video"
                                     << "a1" << QStringList{"@v.mp4"} << " \t\n "
                                     << "x" << QStringLiteral("标题为空，无法发布");
        QTest::newRow("bad schedule")
            << "douyin"
            << "video"
            << "a1" << QStringList{"@v.mp4"} << "t"
            << "2026/05/01 13:00" << QStringLiteral("定时时间格式应为 %Y-%m-%d %H:%M");
        QTest::newRow("short lead") << "douyin"
                                    << "video"
                                    << "a1" << QStringList{"@v.mp4"} << "t"
                                    << "2026-05-01 12:00"
                                    << QStringLiteral("定时时间必须至少提前 2 小时（发布引擎约束）");
    }
    void publish_refusals_in_order() {
        QFETCH(QString, platform);
        QFETCH(QString, type);
        QFETCH(QString, account);
        QFETCH(QStringList, media);
        QFETCH(QString, title);
        QFETCH(QString, schedule);
        QFETCH(QString, refusal);
        // Created before the media markers are turned into paths, because "@" files and the folder
        // are written into it and the missing ones are named inside it.
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        QStringList paths;
        for (const QString& m : media) {
            if (m == "@dir") {
                QDir().mkpath(base.file("dir"));
                paths << base.file("dir");
            } else if (m.startsWith('@')) {
                write_file(base.file(m.mid(1)), "x");
                paths << base.file(m.mid(1));
            } else {
                paths << base.file(m);
            }
        }
        const auto built = build_publish_command(platform, type, account, paths, title, "body", {}, schedule);
        QVERIFY(!built.value);
        // Just the texts with a path go through native(): on Windows it would also turn the
        // slashes inside the account rule's own wording into backslashes and break that
        // comparison.
        QCOMPARE(built.refusal, refusal.contains("%1") ? native(refusal.arg(base.path())) : refusal);
    }

    // The second and third path have no file behind them and still cause no refusal, because a
    // video takes one file and the rest of the list is not looked at. For a note a missing image
    // is refused.
    void video_command_uses_first_path_only() {
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        write_file(base.file("v.mp4"), "x");
        const auto built = build_publish_command(
            "douyin", "video", "a1", {base.file("v.mp4"), base.file("no1.mp4"), base.file("no2.mp4")},
            " 标题 ", QString(), {"a", "b"});
        QVERIFY2(built.value, qPrintable(built.refusal));
        QVERIFY(built.refusal.isEmpty());
        QCOMPARE(built.value->first(), *get_engine_exe());
        // The title keeps its outer blanks; trimming serves just to decide whether it is empty. A
        // null body still yields "--desc=", the topics are joined with a comma, and without a
        // schedule that option is left out.
        QCOMPARE(engine_args(*built.value),
                 (QStringList{"douyin", "upload-video", "--account=a1", "--title= 标题 ",
                              "--file=" + native(base.file("v.mp4")), "--desc=", "--tags=a,b"}));
    }

    void note_command_lists_every_image() {
        TempBase base;
        tarn::app_paths::set_packaged_override(false);
        base.install_dev_engine();
        write_file(base.file("1.png"), "x");
        write_file(base.file("2.jpg"), "x");
        const auto built = build_publish_command("xiaohongshu", "image_note", "n_1",
                                                 {base.file("1.png"), base.file("2.jpg")}, "t", "", {});
        QVERIFY2(built.value, qPrintable(built.refusal));
        QCOMPARE(built.value->at(1), native(base.file("engine/social-auto-upload/sau_cli.py")));
        // The images follow "--images" as separate arguments in list order, and the next option
        // ends them, so "--note=" has to come after. With no topics there is no "--tags" at all,
        // whereas an empty body keeps its option.
        QCOMPARE(engine_args(*built.value),
                 (QStringList{"xiaohongshu", "upload-note", "--account=n_1", "--title=t", "--images",
                              native(base.file("1.png")), native(base.file("2.jpg")), "--note="}));
    }

    // Values argparse takes for options of their own when they stand apart ("-新品上市", "-x,日常"
    // and an account name that starts with "-"), options spelled inside a value, and texts that
    // quoting gets wrong on Windows: each is read back by both simulators exactly as typed.
    void awkward_values_reach_both_simulators_data() {
        QTest::addColumn<QString>("value");
        const QStringList values{
            QStringLiteral("-新品上市"),
            QStringLiteral("-正文以短横开头"),
            QStringLiteral("-x,日常"),
            QStringLiteral("-x"),
            QStringLiteral("-5"),
            QStringLiteral("-"),
            QStringLiteral("---"),
            QStringLiteral("-50% off"),
            QStringLiteral("--account x"),
            QStringLiteral("--account=evil"),
            QStringLiteral("--title=x"),
            QStringLiteral("--note"),
            QStringLiteral("--images /etc/passwd"),
            QStringLiteral("a=b=c"),
            QStringLiteral("say \"hi\" and 'bye' \"\""),
            QStringLiteral("C:\\dir\\\"x\\\\\" y"),
            QStringLiteral("ends with \\\\"),
            QStringLiteral("第一行\n第二行\r\n\t第三行"),
            QStringLiteral("岚帆 🚀✨ 测试「引号」"),
            QStringLiteral("100% ^_^ & %PATH% | <a>"),
        };
        // Line feeds are written out as "\n" in the row name to keep the test log readable; the
        // value itself is passed on unchanged.
        for (const QString& v : values)
            QTest::newRow(qPrintable(QString(v).replace(QLatin1Char('\n'), QLatin1String("\\n")))) << v;
    }
    void awkward_values_reach_both_simulators() {
        QFETCH(QString, value);
        // The first round uses the development engine and the second the native simulator in the
        // packaged layout. Each round has its own base, so the count of recorded runs starts from
        // zero.
        for (const bool native_sim : {false, true}) {
            TempBase base;
            if (native_sim) {
                tarn::app_paths::set_packaged_override(true);
                base.install_packaged_engine();
                const QString exe = *get_engine_exe();
                // QFile::copy does not overwrite an existing file, so the installed program has to
                // go before the native simulator can take its place.
                QFile::remove(exe);
                QVERIFY(QFile::copy(QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), exe));
            } else {
                tarn::app_paths::set_packaged_override(false);
                base.install_dev_engine();
            }
            QVERIFY(ensure_engine_ready().ok);
            // The folder and file names contain non-ASCII letters and a blank, so the quoting of
            // paths is tested along with that of texts.
            const QString image = base.file(QStringLiteral("媒体/图 1.png"));
            const QString video = base.file(QStringLiteral("v.mp4"));
            write_file(image, "x");
            write_file(video, "x");
            // Allowed by the account rule, which accepts "-" in any position, and the form most
            // easily mistaken for an option.
            const QString account = QStringLiteral("-shop");
            // The value serves as title, body and single topic. With one topic there is nothing to
            // join, so "--tags" must equal the value even where it contains a comma itself.
            QVERIFY(run_publish("xiaohongshu", "image_note", account, {image}, value, value, {value}).ok());
            QVERIFY(run_publish("douyin", "video", account, {video}, value, value, {value}).ok());

            const auto runs = tarn::test::sim_runs(get_data_root());
            QCOMPARE(runs.size(), 2);
            const QJsonObject note = runs[0].value(QStringLiteral("options")).toObject();
            // QJsonObject returns its keys sorted, hence the alphabetical list. Comparing the
            // whole set also shows that a value such as "--account=evil" did not turn into an
            // option or push out a real one.
            QCOMPARE(note.keys(), (QStringList{"--account", "--images", "--note", "--tags", "--title"}));
            QCOMPARE(note["--account"].toString(), account);
            QCOMPARE(note["--title"].toString(), value);
            QCOMPARE(note["--note"].toString(), value);
            QCOMPARE(note["--tags"].toString(), value);
            // This option takes several paths and is recorded as an array, even for one image.
            QCOMPARE(note["--images"].toArray(), QJsonArray{native(image)});
            // Glued to its option: the engine's parser cannot take it for an option of its own.
            QVERIFY(runs[0].value(QStringLiteral("argv")).toArray().contains("--title=" + value));
            const QJsonObject clip = runs[1].value(QStringLiteral("options")).toObject();
            QCOMPARE(clip.keys(), (QStringList{"--account", "--desc", "--file", "--tags", "--title"}));
            QCOMPARE(clip["--title"].toString(), value);
            QCOMPARE(clip["--desc"].toString(), value);
            QCOMPARE(clip["--tags"].toString(), value);
            QCOMPARE(clip["--file"].toString(), native(video));
        }
    }

    // Texts the engine cannot receive at all are refused with the field they are in; the rule
    // check before queuing lists each of them, the command builder refuses the first.
    void unreceivable_texts_are_refused_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QStringList>("refusals");
        // %1 is the field's label and %2 the code of the character in four hexadecimal digits. The
        // expected refusals are listed in the order title, body, topics.
        const QString dashes = QStringLiteral("%1为“--”，发布引擎无法接收这个值，请修改后再发布");
        const QString control = QStringLiteral("%1含控制字符 U+%2，发布引擎无法接收，请删除后再发布");
        // The NUL is joined on as a QChar because a plain C string would end at it. The text after
        // it must not reach the engine as anything.
        QTest::newRow("NUL in the title")
            << QStringLiteral("ab") + QChar(0) + QStringLiteral("--account evil") << "b" << QStringList{}
            << QStringList{control.arg("标题", "0000")};
        QTest::newRow("body of --") << "t"
                                    << "--" << QStringList{} << QStringList{dashes.arg("正文")};
        QTest::newRow("topic list of --") << "t"
                                          << "b" << QStringList{"--"} << QStringList{dashes.arg("话题")};
        QTest::newRow("colour code in the body")
            << "t"
            << "a\x1b[31m" << QStringList{} << QStringList{control.arg("正文", "001B")};
        // The character sits in the second topic, but the message names the field and not the
        // topic.
        QTest::newRow("DEL in a topic")
            << "t"
            << "b" << QStringList{"a", "b\x7f"} << QStringList{control.arg("话题", "007F")};
        QTest::newRow("C1 control in the title") << QStringLiteral("a") + QChar(0x85) << "b" << QStringList{}
                                                 << QStringList{control.arg("标题", "0085")};
        // The rocket is U+1F680, stored as the pair D83D DE80. left(1) keeps D83D alone, which has
        // no valid UTF-8 form, so it gets a message of its own.
        QTest::newRow("half an emoji in the body")
            << "t" << QStringLiteral("🚀").left(1) + QStringLiteral("x") << QStringList{}
            << QStringList{QStringLiteral("正文含残缺字符 U+D83D，发布引擎无法接收，请删除后再发布")};
        // One problem in each field gives three messages from the check before queuing, while the
        // builder reports the one for the title.
        QTest::newRow("every field") << QStringLiteral("a") + QChar(0x1f) << "--" << QStringList{"x\x01"}
                                     << QStringList{control.arg("标题", "001F"), dashes.arg("正文"),
                                                    control.arg("话题", "0001")};
        // The refusal is for a field that is exactly "--". The title "--x" passes, and so does the
        // "--" topic here, since the joined list reads "-,--,-- ". Carriage return, line feed, tab
        // and U+2028 are not counted as forbidden control characters.
        QTest::newRow("line breaks, tabs and dashes pass") << "--x" << QStringLiteral("a\r\nb\n\tc\u2028d 🚀")
                                                           << QStringList{"-", "--", "-- "} << QStringList{};
    }
    void unreceivable_texts_are_refused() {
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QStringList, tags);
        QFETCH(QStringList, refusals);
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        write_file(base.file("v.mp4"), "x");
        const QStringList media{base.file("v.mp4")};
        QCOMPARE(publish_text_refusals("douyin", "video", media, title, body, tags), refusals);
        const auto built = build_publish_command("douyin", "video", "a1", media, title, body, tags);
        // value(0) gives an empty string for an empty list, so the accepted row is compared with
        // an empty refusal and needs no branch.
        QCOMPARE(built.refusal, refusals.value(0));
        QCOMPARE(built.value.has_value(), refusals.isEmpty());
    }

    // Windows takes at most 32,767 characters of command line; a longer one never starts.
    void command_line_bound_names_the_longest_field() {
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        write_file(base.file("v.mp4"), "x");
        const QStringList media{base.file("v.mp4")};
        const auto build = [&](const QString& body, const QStringList& tags) {
            return build_publish_command("douyin", "video", "a1", media, "t", body, tags);
        };
        // The length with empty body and no topics. A plain "a" needs no quoting and adds exactly
        // one character, so COMMAND_LINE_MAX - fixed of them fill the line to the bound and one
        // more gives the 32768 in the message.
        const qsizetype fixed = windows_command_line_length(*build({}, {}).value);
        QVERIFY(build(QString(COMMAND_LINE_MAX - fixed, QLatin1Char('a')), {}).value);
        QCOMPARE(build(QString(COMMAND_LINE_MAX - fixed + 1, QLatin1Char('a')), {}).refusal,
                 QStringLiteral("发布命令行过长（32768 字符，Windows 上限 32767 字符），请缩短正文后再发布"));
#ifdef Q_OS_WIN
        // At the bound the engine still starts: the estimate is never below the line QProcess makes.
        base.install_packaged_engine();
        QVERIFY(run_publish("douyin", "video", "a1", media, "t",
                            QString(COMMAND_LINE_MAX - fixed, QLatin1Char('a')), {})
                    .ok());
#endif

        // 20,000 characters, but each quote after a backslash takes four on the command line.
        const QStringList quoted{QStringLiteral("\\\"").repeated(10000)};
        QVERIFY(build(QString(5000, QLatin1Char('b')), quoted)
                    .refusal.endsWith(QStringLiteral("请缩短话题后再发布")));

        // 3,000,000 characters of topics are refused before queuing too, whatever the account.
        const QStringList many(300000, QStringLiteral("十个字的话题名称啊"));
        QVERIFY(build(QStringLiteral("正文"), many).refusal.endsWith(QStringLiteral("请缩短话题后再发布")));
        const QStringList before =
            publish_text_refusals("douyin", "video", media, "t", QStringLiteral("正文"), many);
        // The excess length gives a single message that blames the topics; the short title and
        // body add none.
        QCOMPARE(before.size(), 1);
        QVERIFY2(before.first().startsWith(QStringLiteral("发布命令行过长（")), qPrintable(before.first()));
        QVERIFY(before.first().endsWith(QStringLiteral("请缩短话题后再发布")));
        // The check before queuing measures the longest account name: what passes it passes here.
        const qsizetype room = COMMAND_LINE_MAX - fixed - (40 - 2);
        QVERIFY(publish_text_refusals("douyin", "video", media, "t", QString(room, QLatin1Char('a')), {})
                    .isEmpty());
        QCOMPARE(publish_text_refusals("douyin", "video", media, "t", QString(room + 1, QLatin1Char('a')), {})
                     .size(),
                 1);
    }

    // The second column is the text expected behind "--schedule=". An empty one stands for the
    // format refusal and "LEAD" for the refusal of a time that is too close.
    void schedule_reading_data() {
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QString>("passed"); // empty: refused with the format text
        const QString lead = QStringLiteral("LEAD");
        // The limit is 12:00, so this is a minute beyond it. Outer blanks and the tab are removed
        // before the text is passed on.
        QTest::newRow("two hours and a minute, trimmed") << "  2026-05-01 12:01\t"
                                                         << "2026-05-01 12:01";
        // Fields of one digit are read, but the text is not rewritten to 2026-05-02 09:05.
        QTest::newRow("one-digit fields kept as given") << "2026-5-2 9:5"
                                                        << "2026-5-2 9:5";
        QTest::newRow("next year") << "2027-01-01 00:00"
                                   << "2027-01-01 00:00";
        // The lead has to be more than two hours; a difference of exactly two is refused.
        QTest::newRow("exactly two hours") << "2026-05-01 12:00" << lead;
        QTest::newRow("past") << "2020-01-01 08:00" << lead;
        // The rows dated 2 May 2026 lie far enough ahead to satisfy the lead, so their refusal can
        // come from the form alone.
        QTest::newRow("seconds") << "2026-05-02 12:01:00"
                                 << "";
        QTest::newRow("T separator") << "2026-05-02T12:01"
                                     << "";
        QTest::newRow("two blanks") << "2026-05-02  12:01"
                                    << "";
        QTest::newRow("two-digit year") << "26-05-02 12:01"
                                        << "";
        QTest::newRow("three-digit minute") << "2026-05-02 12:001"
                                            << "";
        // A day that does not exist is refused and not carried over into March.
        QTest::newRow("February 30") << "2026-02-30 12:00"
                                     << "";
        QTest::newRow("hour 24") << "2026-05-02 24:00"
                                 << "";
        QTest::newRow("minute 60") << "2026-05-02 12:60"
                                   << "";
        QTest::newRow("words") << "tomorrow"
                               << "";
        // Blanks are not taken for "no schedule": they are refused as a malformed time, whereas a
        // call that gives no schedule builds a command without the option.
        QTest::newRow("blank only") << "   "
                                    << "";
    }
    void schedule_reading() {
        QFETCH(QString, schedule);
        QFETCH(QString, passed);
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        write_file(base.file("v.mp4"), "x");
        const auto built =
            build_publish_command("douyin", "video", "a1", {base.file("v.mp4")}, "t", "b", {}, schedule);
        if (passed.isEmpty()) {
            QCOMPARE(built.refusal, QStringLiteral("定时时间格式应为 %Y-%m-%d %H:%M"));
        } else if (passed == "LEAD") {
            QCOMPARE(built.refusal, QStringLiteral("定时时间必须至少提前 2 小时（发布引擎约束）"));
        } else {
            QVERIFY2(built.value, qPrintable(built.refusal));
            // The schedule comes last on the command line.
            QCOMPARE(built.value->last(), "--schedule=" + passed);
        }
    }

    // The current time must not be cut to the minute: at 10:00:59 a cut would still accept 12:01,
    // but it would also accept it at 10:01:00 if that were rounded down further. The two calls
    // differ by one second and must differ in outcome.
    void lead_is_measured_to_the_second() {
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        write_file(base.file("v.mp4"), "x");
        // 12:01 is 2 h 0 min 1 s after 10:00:59, and exactly 2 h after 10:01:00.
        tarn::clock::set_now_function([] { return FIXED_NOW.addSecs(59); });
        QVERIFY(build_publish_command("douyin", "video", "a1", {base.file("v.mp4")}, "t", "", {},
                                      "2026-05-01 12:01")
                    .value);
        tarn::clock::set_now_function([] { return FIXED_NOW.addSecs(60); });
        QVERIFY(!build_publish_command("douyin", "video", "a1", {base.file("v.mp4")}, "t", "", {},
                                       "2026-05-01 12:01")
                     .value);
    }

    void result_text_form_data() {
        QTest::addColumn<EngineResult>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("success") << EngineResult::success(QStringLiteral("发布流程已完成"))
                                 << QStringLiteral(
                                        "EngineResult('success', reason='', detail='发布流程已完成')");
        // The quoting follows Python's repr: a text with a single quote and no double quote is put
        // in double quotes, while one that has both stays in single quotes with the inner single
        // quote escaped.
        QTest::newRow("quote and backslash") << EngineResult::failed("it's", "a\\b\nc\td'\"")
                                             << "EngineResult('failed', reason=\"it's\", "
                                                "detail='a\\\\b\\nc\\td\\'\"')";
        QTest::newRow("control characters")
            << EngineResult("unknown", QString(QChar(0x1b)) + "[0m", QString(QChar(0x2028)) + QChar(0x85))
            << "EngineResult('unknown', reason='\\x1b[0m', detail='\\u2028\\x85')";
    }
    void result_text_form() {
        QFETCH(EngineResult, result);
        QFETCH(QString, text);
        QCOMPARE(result.to_string(), text);
    }

    // success takes a detail as its first argument and leaves the reason empty, while failed and
    // unknown take the reason first. Swapping them would still compile, as both are strings.
    void result_constructors() {
        QVERIFY(EngineResult::success().ok());
        QVERIFY(!EngineResult::unknown("x").ok());
        QCOMPARE(EngineResult::failed("r", "d"), EngineResult("failed", "r", "d"));
        QCOMPARE(EngineResult::success("d").reason, QString());
    }

    void last_meaningful_line_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("null") << QString() << "";
        // Lines that hold nothing but blanks are skipped from the end, and the line found is
        // trimmed.
        QTest::newRow("blank lines at the end") << "first\n  last  \n\n   \n\t\n"
                                                << "last";
        QTest::newRow("CRLF") << "a\r\nb\r\n"
                              << "b";
        // A progress display rewrites its line after a carriage return, so each return ends a line
        // and the last state is the one reported.
        QTest::newRow("CR progress") << "10%\r50%\r100%\r"
                                     << "100%";
        // Further characters that end a line. 0x1f is left out on purpose of the table: the row
        // after the loop expects it to count as blank and not as a break.
        const QList<QPair<const char*, char16_t>> separators = {
            {"VT", 0x0b}, {"FF", 0x0c},  {"FS", 0x1c},   {"GS", 0x1d},
            {"RS", 0x1e}, {"NEL", 0x85}, {"LS", 0x2028}, {"PS", 0x2029},
        };
        for (const auto& [name, ch] : separators)
            QTest::newRow(name) << QStringLiteral("before%1after%1 ").arg(QChar(ch)) << "after";
        QTest::newRow("unit separator is blank, not a break")
            << QStringLiteral("x\n%1 %1").arg(QChar(0x1f)) << "x";
        // The middle line consists of colour codes alone and is empty once they are removed, so
        // codes must go before lines are tested for being blank.
        QTest::newRow("colour codes") << "ok\n\x1b[31m\x1b[0m\n\x1b[1;32mdone\x1b[0m\n"
                                      << "done";
        // U+3000, the full-width blank of Chinese text, counts as blank as well.
        QTest::newRow("ideographic space") << QStringLiteral("结果\n\u3000\n") << QStringLiteral("结果");
    }
    void last_meaningful_line() {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QCOMPARE(tarn::publish_adapter::last_meaningful_line(text), line);
    }

    void clean_text_removes_colour_codes_only() {
        // Colour codes end in "m". The sequence ending in "J" is a different terminal command and
        // stays in the text.
        QCOMPARE(_clean_text("upload \x1b[32msubmitted\x1b[0m \x1b[2J"), QString("upload submitted \x1b[2J"));
        QCOMPARE(_clean_text(QString()), QString());
    }

    // The run column chooses the parser and code is the exit code, with -1 in the crash rows.
    // Expected results show the shared pattern: success needs both exit code 0 and the marker on
    // stdout, and doubtful cases become unknown, not failed.
    void parsers_data() {
        QTest::addColumn<QString>("run");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<EngineResult>("expected");
        // Short forms for the rows below; the detail is empty unless given.
        const auto U = [](const QString& r, const QString& d = {}) { return EngineResult::unknown(r, d); };
        const auto F = [](const QString& r, const QString& d = {}) { return EngineResult::failed(r, d); };

        // publish
        QTest::newRow("publish success") << "publish" << 0 << "x\nupload submitted\n"
                                         << "warn" << EngineResult::success(QStringLiteral("发布流程已完成"));
        QTest::newRow("publish marker split by colour")
            << "publish" << 0 << "upload \x1b[32msubmitted\x1b[0m"
            << "" << EngineResult::success(QStringLiteral("发布流程已完成"));
        // The marker counts on stdout alone. The detail is still taken from stderr first, which is
        // why the same words appear there.
        QTest::newRow("publish marker on stderr only")
            << "publish" << 0 << "done?"
            << "upload submitted"
            << U(QStringLiteral("引擎未返回完成标记，无法确认发布结果"), "upload submitted");
        QTest::newRow("publish marker in other case")
            << "publish" << 0 << "Upload Submitted"
            << "" << U(QStringLiteral("引擎未返回完成标记，无法确认发布结果"), "Upload Submitted");
        // The search for the expired login ignores case, unlike the one for the success marker in
        // the row before. The detail is the last line with content, so the blank lines after it do
        // not matter.
        QTest::newRow("publish cookie expired")
            << "publish" << 1 << "step 3"
            << "trace\nERROR: Cookie Is Missing Or EXPIRED for a1\n \n"
            << F(QStringLiteral("登录凭据失效或不存在，请重新登录该账号后再发布"),
                 "ERROR: Cookie Is Missing Or EXPIRED for a1");
        // Blank stderr counts as none, and the last line of stdout becomes both reason and detail.
        QTest::newRow("publish failed, detail from stdout when stderr blank")
            << "publish" << 1 << "网络错误\n\n"
            << "  \n\t" << F(QStringLiteral("网络错误"), QStringLiteral("网络错误"));
        QTest::newRow("publish failed empty") << "publish" << 1 << ""
                                              << "" << F(QStringLiteral("发布失败"));
        // The exit code outranks the marker: with code 1 the run has failed even though the marker
        // was printed.
        QTest::newRow("publish failed, marker present") << "publish" << 1 << "upload submitted"
                                                        << "boom" << F("boom", "boom");
        // Any outcome other than 0 or 1 leaves open whether the post went out, so it is unknown.
        // Calling it failed could lead to the same post being sent twice.
        QTest::newRow("publish exit 2")
            << "publish" << 2 << "upload submitted"
            << "" << U(QStringLiteral("发布结果未知（返回码 2）"), "upload submitted");
        QTest::newRow("publish crash") << "publish" << -1 << ""
                                       << "" << U(QStringLiteral("发布结果未知（返回码 -1）"));

        // login
        QTest::newRow("login success")
            << "login" << 0 << "login flow completed"
            << "" << EngineResult::success(QStringLiteral("登录成功，账号凭据已保存"));
        QTest::newRow("login without marker") << "login" << 0 << "closed"
                                              << "" << U(QStringLiteral("引擎返回码 0"), "closed");
        // A failed login puts the engine's line in the reason and leaves the detail empty, whereas
        // a failed publish fills both.
        QTest::newRow("login failed from stderr") << "login" << 1 << "o"
                                                  << "扫码超时\n"
                                                  << F(QStringLiteral("扫码超时"));
        QTest::newRow("login failed from stdout") << "login" << 1 << "o\n"
                                                  << " " << F("o");
        QTest::newRow("login failed empty") << "login" << 1 << ""
                                            << "" << F(QStringLiteral("登录失败"));
        QTest::newRow("login exit 3") << "login" << 3 << "login flow completed"
                                      << "e" << U(QStringLiteral("引擎返回码 3"), "e");

        // check
        QTest::newRow("check valid") << "check" << 0 << "cookie valid"
                                     << "" << EngineResult::success(QStringLiteral("账号凭据有效"));
        QTest::newRow("check valid in colour") << "check" << 0 << "\x1b[32mva\x1b[0mlid"
                                               << "" << EngineResult::success(QStringLiteral("账号凭据有效"));
        QTest::newRow("check invalid") << "check" << 1 << "cookie invalid"
                                       << "x" << F(QStringLiteral("登录凭据失效或不存在，需重新登录"));
        // Without the word "invalid" an exit code of 1 says nothing about the login, so the
        // account is not reported as expired.
        QTest::newRow("check exit 1 without invalid")
            << "check" << 1 << ""
            << "boom" << U(QStringLiteral("无法确认账号状态（返回码 1）"), "boom");
        // "invalid" contains "valid", so a plain substring search would report success here.
        QTest::newRow("check exit 0 saying invalid")
            << "check" << 0 << "cookie invalid"
            << "" << U(QStringLiteral("无法确认账号状态（返回码 0）"), "cookie invalid");
        // An earlier "invalid" does not spoil a later "valid" that stands by itself.
        QTest::newRow("check exit 0 saying invalid then valid")
            << "check" << 0 << "invalid? retry\nvalid"
            << "" << EngineResult::success(QStringLiteral("账号凭据有效"));
        QTest::newRow("check valid on stderr only")
            << "check" << 0 << ""
            << "valid" << U(QStringLiteral("无法确认账号状态（返回码 0）"), "valid");
        QTest::newRow("check crash") << "check" << -1 << "valid"
                                     << "" << U(QStringLiteral("无法确认账号状态（返回码 -1）"), "valid");
    }
    void parsers() {
        QFETCH(QString, run);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(EngineResult, expected);
        EngineResult actual;
        if (run == "publish")
            actual = parse_publish_result(code, out, err);
        else if (run == "login")
            actual = parse_login_result(code, out, err);
        else
            actual = parse_check_result(code, out, err);
        // Comparing the text form covers state, reason and detail, and a failure prints all three.
        QCOMPARE(actual.to_string(), expected.to_string());
    }

    // The bytes ff and fe cannot occur in UTF-8 and become one replacement character each, while
    // the complete sequence e4 b8 ad is read as 中. Decoding goes on after a bad byte and does not
    // drop the rest.
    void decode_output_replaces_bad_bytes() {
        // A cut-off sequence at the end loses every one of its bytes.
        QCOMPARE(decode_output(QByteArray("ok \xff\xfe \xe4\xb8\xad") + QByteArray("\xe4\xb8", 2)),
                 QString("ok \uFFFD\uFFFD 中\uFFFD\uFFFD"));
    }

    void evidence_run_log_byte_for_byte() {
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        const QString folder = base.file("data/evidence/item_7");
        const QString out = QStringLiteral("第一行\n\x1b[32mupload submitted\x1b[0m");
        const QString err = QStringLiteral("warn\r\n");
        // Being longer than the new log, this text would show at the end if the file were
        // overwritten in place without being cut.
        write_file(folder + "/run.log", "old content that is longer than the new one ......................");
        const QString log = save_evidence(folder, -1, out, err);
        QCOMPARE(log, QDir::toNativeSeparators(folder + "/run.log"));
        const auto platform_text = [](QByteArray text) {
#ifdef Q_OS_WIN
            // Every line end is CR LF; the engine's own CR LF stays one (never CR CR LF).
            text.replace("\r\n", "\n").replace("\n", "\r\n");
#endif
            return text;
        };
        // The log keeps the colour codes and the text as the engine wrote it, unlike the parsers,
        // which clean it first. The empty lines between the sections are part of the expected
        // bytes.
        QCOMPARE(read_file(log), platform_text("returncode: -1\n\n[stdout]\n" + out.toUtf8() +
                                               "\n\n[stderr]\n" + err.toUtf8() + "\n"));
        QVERIFY(!read_file(log).startsWith("\xef\xbb\xbf"));
        // Null texts count as empty.
        QCOMPARE(read_file(save_evidence(folder, 0, QString(), QString())),
                 platform_text("returncode: 0\n\n[stdout]\n\n\n[stderr]\n\n"));
        // A temporary file left behind by the writing would appear in this list.
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"run.log"});
    }

    void evidence_errors_are_thrown() {
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        write_file(base.file("blocker"), "file");
        // A regular file stands where a parent folder is needed, so the evidence folder cannot be
        // made.
        QVERIFY_THROWS_EXCEPTION(tarn::FsError, save_evidence(base.file("blocker/item_1"), 0, "", ""));
        QDir().mkpath(base.file("ev/run.log")); // run.log cannot replace a folder
        // The exception is caught by hand because its message is checked too: it has to name the
        // file that could not be written.
        try {
            save_evidence(base.file("ev"), 0, "", "");
            QFAIL("no exception");
        } catch (const tarn::FsError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("run.log"), e.what());
        }
    }

    void debug_files_selected_by_time_and_order() {
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        const QString root = base.file("data/engine");
        const qint64 t0 = 1'700'000'000;
        // name -> modification time (seconds)
        const QList<QPair<QString, qint64>> files = {
            {"debug_a.png", t0 + 30},    {"debug_b.html", t0 + 10},      {"debug_old.png", t0 - 1},
            {"x_debug/s.png", t0 + 20},  {"x_debug/s.html", t0 + 10},    {"x_debug/old.html", t0 - 100},
            {"y_debug/s.png", t0 + 40},  {"x_debug/deep/z.png", t0 + 5}, {"x_debug/notes.txt", t0 + 5},
            {"DEBUG_upper.png", t0 + 5}, {"other.png", t0 + 5},          {"debug_c.htm", t0 + 5},
            {"file_debug", t0 + 5},
        };
        for (const auto& [name, mtime] : files) {
            // Each file contains its own relative path, so a copy can later be traced to its
            // source. The time is set after writing, because writing would change it again.
            write_file(root + "/" + name, name.toUtf8());
            set_mtime(root + "/" + name, mtime);
        }
        // Oldest first; ties keep the listing order (root png, root html, then each folder's png, html).
        QStringList since_t0{root + "/debug_b.html", root + "/x_debug/s.html", root + "/x_debug/s.png",
                             root + "/debug_a.png", root + "/y_debug/s.png"};
#ifdef Q_OS_WIN
        since_t0.prepend(root + "/DEBUG_upper.png"); // names match without regard to case here
#endif
        // debug_b.html and x_debug/s.html share t0 + 10, and the root file comes first. The
        // upper-case name has t0 + 5, which is why it leads the list where it matches.
        QCOMPARE(_find_engine_debug_files(double(t0)), since_t0);
        const QStringList all = _find_engine_debug_files(0);
        // With 0 as the start, the two files older than t0 join the list, and the one from t0 -
        // 100 comes first.
        QCOMPARE(all.size(), since_t0.size() + 2);
        QCOMPARE(all.first(), root + "/x_debug/old.html");
        // The start time is inclusive: a file of exactly t0 + 40 is found, and one second later
        // nothing is.
        QCOMPARE(_find_engine_debug_files(double(t0 + 40)), QStringList{root + "/y_debug/s.png"});
        QVERIFY(_find_engine_debug_files(double(t0 + 41)).isEmpty());

        const QString folder = base.file("data/evidence/item_3");
        // One name will be written again by the coming copy and the other will not, which shows
        // whether old evidence is replaced file by file or cleared as a whole.
        write_file(folder + "/engine_debug_b.html", "earlier attempt");
        write_file(folder + "/engine_keep.png", "earlier attempt");
        save_evidence(folder, 0, "", "", double(t0));
        // y_debug/s.png is newer than x_debug/s.png and is copied last, so it stays.
        QCOMPARE(read_file(folder + "/engine_s.png"), QByteArray("y_debug/s.png"));
        // Copies are named engine_ plus the bare file name, so the source folder is lost and equal
        // names collide. This page has no rival in y_debug.
        QCOMPARE(read_file(folder + "/engine_s.html"), QByteArray("x_debug/s.html"));
        QCOMPARE(read_file(folder + "/engine_debug_b.html"), QByteArray("debug_b.html"));
        // Evidence of an earlier attempt stays unless a new file has the same name.
        QCOMPARE(read_file(folder + "/engine_keep.png"), QByteArray("earlier attempt"));
        QVERIFY(!QFileInfo::exists(folder + "/engine_debug_old.png"));
        QVERIFY(!QFileInfo::exists(folder + "/engine_old.html"));
        // The copy carries the source's modification time and not the moment of copying.
        QCOMPARE(QFileInfo(folder + "/engine_debug_a.png").lastModified().toSecsSinceEpoch(), t0 + 30);
    }

    // A missing engine data folder means no debug files and is no error. Neither the search nor
    // saving the evidence may create it.
    void debug_files_absent_root() {
        TempBase base;
        tarn::app_paths::set_packaged_override(true);
        QVERIFY(_find_engine_debug_files(0).isEmpty());
        save_evidence(base.file("ev"), 0, "", "");
        QVERIFY(!QFileInfo::exists(base.file("data/engine")));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(PublishAdapterTest)
#include "test_publish_adapter.moc"
