// What the engine offers, read from its own argparse help: the parser, the questions asked of a
// real (simulated) engine and of broken ones, the cache and its identity, and the publish command
// that passes only the options the engine listed.

#include "core/app_paths.h"
#include "engine/engine_capabilities.h"
#include "engine/publish_adapter.h"
#include "support/test_env.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

using namespace tarn;
namespace ec = tarn::engine_capabilities;
using ec::HelpState;

namespace {

constexpr int WAIT_MS = 60000;

// argparse of Python 3.11 at 80 columns, as the simulator prints it.
const QString DOUYIN_HELP =
    QStringLiteral("usage: sau douyin upload-video [-h] --account ACCOUNT --file FILE --title\n"
                   "                               TITLE [--desc DESC] [--thumbnail THUMBNAIL]\n"
                   "                               [--thumbnail-landscape THUMBNAIL_LANDSCAPE]\n"
                   "\n"
                   "options:\n"
                   "  -h, --help            show this help message and exit\n"
                   "  --account ACCOUNT     账号名\n"
                   "  --file FILE           视频文件路径\n"
                   "  --title TITLE         标题\n"
                   "  --desc DESC           描述\n"
                   "  --thumbnail THUMBNAIL\n"
                   "                        封面图片路径，同 --thumbnail-portrait\n"
                   "  --thumbnail-landscape THUMBNAIL_LANDSCAPE\n"
                   "                        横版封面（4:3）\n"
                   "  --debug               调试模式\n");

// A packaged engine that is a shell script (POSIX only): it answers every question the same way.
void install_script_engine(const test::TempBase& base, const QByteArray& body) {
    const QString exe = base.file(QStringLiteral("engine/sau_engine/sau_engine"));
    test::write_file(exe, "#!/bin/sh\n" + body);
    QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    app_paths::set_packaged_override(true);
}

void wait_until_answered(ec::Asker* asker) {
    QTRY_VERIFY_WITH_TIMEOUT(!asker->is_asking(), WAIT_MS);
}

} // namespace

class EngineCapabilitiesTest : public QObject {
    Q_OBJECT
private slots:
    void help_texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QStringList>("flags");
        QTest::newRow("Python 3.11 help with a landscape cover")
            << DOUYIN_HELP << true << QStringList{"--account",
                                                  "--debug",
                                                  "--desc",
                                                  "--file",
                                                  "--help",
                                                  "--thumbnail",
                                                  "--thumbnail-landscape",
                                                  "--title"};
        // Older Pythons title the section differently; a group of its own has its own title.
        QTest::newRow("optional arguments and a group, no landscape")
            << QStringLiteral("usage: sau kuaishou upload-video [-h] --account ACCOUNT\n\n"
                              "optional arguments:\n"
                              "  -h, --help            show this help message and exit\n"
                              "  --thumbnail THUMBNAIL\n\n"
                              "合集:\n"
                              "  --collection=NAME     合集名称\n")
            << true << QStringList{"--collection", "--help", "--thumbnail"};
        QTest::newRow("colour codes and CR LF")
            << QStringLiteral("\x1b[1musage:\x1b[0m sau x [-h]\r\n\r\noptions:\r\n"
                              "  \x1b[36m--images\x1b[0m IMAGES [IMAGES ...]\r\n")
            << true << QStringList{"--images"};
        QTest::newRow("option names in the usage only")
            << QStringLiteral("usage: sau x [--thumbnail T]\n") << false << QStringList();
        QTest::newRow("no usage line")
            << QStringLiteral("options:\n  --thumbnail THUMBNAIL\n") << false << QStringList();
        QTest::newRow("garbage") << QStringLiteral("\xff\xfe 💥 Traceback (most recent call last):\n  -- x\n")
                                 << false << QStringList();
        QTest::newRow("empty") << QString() << false << QStringList();
    }
    void help_texts() {
        QFETCH(QString, text);
        QFETCH(bool, readable);
        QFETCH(QStringList, flags);
        const auto parsed = ec::parse_help(text);
        QCOMPARE(parsed.has_value(), readable);
        if (readable)
            QCOMPARE(*parsed, flags);
    }

    void answers_data() {
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("reason");
        QTest::newRow("help") << 0 << DOUYIN_HELP << QString() << QString() << int(HelpState::listed)
                              << QString();
        QTest::newRow("exit 0, no help")
            << 0 << QStringLiteral("hello") << QString() << QString() << int(HelpState::unreadable)
            << QStringLiteral("引擎的帮助输出无法识别");
        QTest::newRow("no such action")
            << 2 << QString()
            << QStringLiteral("usage: sau tencent [-h] {login,check,upload-video} ...\n"
                              "sau tencent: error: argument action: invalid choice: 'upload-note'\n")
            << QString() << int(HelpState::absent) << QString();
        QTest::newRow("other usage error")
            << 2 << QString() << QStringLiteral("usage: sau\nsau: error: unrecognized arguments: --help\n")
            << QString() << int(HelpState::unreadable)
            << QStringLiteral("引擎返回码 2：sau: error: unrecognized arguments: --help");
        QTest::newRow("failure") << 1 << QStringLiteral("log line\n")
                                 << QStringLiteral("ModuleNotFoundError: No module named 'playwright'\n")
                                 << QString() << int(HelpState::unreadable)
                                 << QStringLiteral(
                                        "引擎返回码 1：ModuleNotFoundError: No module named 'playwright'");
        QTest::newRow("killed at the bound")
            << -1 << DOUYIN_HELP.left(40) << QString() << QStringLiteral("引擎超过 20 秒未答复")
            << int(HelpState::unreadable) << QStringLiteral("引擎超过 20 秒未答复");
    }
    void answers() {
        QFETCH(int, exit_code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, failure);
        QFETCH(int, state);
        QFETCH(QString, reason);
        const ec::ActionOptions a = ec::read_answer(exit_code, out, err, failure);
        QCOMPARE(int(a.state), state);
        QCOMPARE(a.reason, reason);
        QCOMPARE(a.flags.isEmpty(), a.state != HelpState::listed);
    }

    void extras_in_chinese() {
        QCOMPARE(ec::extras_text({"--account", "--collection", "--declaration", "--file", "--product-link",
                                  "--thumbnail", "--thumbnail-landscape", "--thumbnail-portrait", "--title",
                                  "--new-thing"}),
                 (QStringList{"竖版封面", "横版封面", "合集", "自主声明", "商品链接", "--new-thing"}));
        QCOMPARE(ec::extras_text({"--account", "--title", "--file", "--desc", "--tags", "--headed"}),
                 QStringList());
    }

    // The simulator stands for the engine: every platform is asked once, the answers are kept,
    // and only a change of the engine's files asks again.
    void asks_the_engine_once_and_again_when_it_changes() {
        test::TempBase base;
        const QString root = base.install_dev_engine();
        auto* asker = ec::Asker::instance();
        QVERIFY(asker);
        QCOMPARE(ec::options("douyin", "upload-video").state, HelpState::unknown);
        QCOMPARE(ec::offers("douyin", "upload-video", "--thumbnail"), std::nullopt);

        const int before = asker->questions_asked();
        QSignalSpy changed(asker, &ec::Asker::changed);
        asker->refresh_if_stale();
        QVERIFY(asker->is_asking());
        asker->refresh_if_stale(); // while asking: nothing more
        wait_until_answered(asker);
        QCOMPARE(asker->questions_asked() - before, 8);
        QCOMPARE(changed.size(), 8);

        QCOMPARE(ec::options("douyin", "upload-video").state, HelpState::listed);
        QCOMPARE(ec::offers("douyin", "upload-video", "--thumbnail-landscape"), std::optional<bool>(true));
        QCOMPARE(ec::offers("kuaishou", "upload-video", "--thumbnail-landscape"), std::optional<bool>(false));
        QCOMPARE(ec::offers("kuaishou", "upload-video", "--collection"), std::optional<bool>(true));
        QCOMPARE(ec::extras_text(ec::options("douyin", "upload-video").flags),
                 (QStringList{"竖版封面", "横版封面", "合集", "自主声明", "商品链接", "商品标题"}));
        QCOMPARE(ec::extras_text(ec::options("douyin", "upload-note").flags),
                 (QStringList{"正文文件", "背景音乐"}));
        QCOMPARE(ec::options("tencent", "upload-note").state, HelpState::absent);
        QCOMPARE(ec::offers("tencent", "upload-note", "--images"), std::optional<bool>(false));
        // Asking is no publish: the engine logged no run.
        QVERIFY(test::sim_runs(root).isEmpty());

        const QJsonObject cache =
            QJsonDocument::fromJson(test::read_file(base.data(QStringLiteral("engine_capabilities.json"))))
                .object();
        QCOMPARE(cache.value(QStringLiteral("identity")).toString(), ec::engine_identity());
        QCOMPARE(cache.value(QStringLiteral("answers")).toObject().size(), 8);

        asker->refresh_if_stale();
        QVERIFY(!asker->is_asking());
        QCOMPARE(asker->questions_asked() - before, 8);

        // A new engine: what the old one offered no longer counts, and it is asked again.
        QFile script(QDir(root).filePath(QStringLiteral("sau_cli.py")));
        QVERIFY(script.open(QIODevice::Append));
        script.write("\n# a newer engine\n");
        script.close();
        QCOMPARE(ec::options("douyin", "upload-video").state, HelpState::unknown);
        asker->refresh_if_stale();
        wait_until_answered(asker);
        QCOMPARE(asker->questions_asked() - before, 16);
        QCOMPARE(ec::options("douyin", "upload-video").state, HelpState::listed);
    }

    void engines_that_cannot_answer_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("reason");
        QTest::newRow("fails") << QByteArray("echo 'Traceback: boom' >&2\nexit 1\n")
                               << QStringLiteral("引擎返回码 1：Traceback: boom");
        QTest::newRow("hangs past the bound")
            << QByteArray("exec sleep 60\n") << QStringLiteral("引擎超过 0.3 秒未答复");
        QTest::newRow("prints garbage") << QByteArray("head -c 400000 /dev/zero | tr '\\0' 'x'\nexit 0\n")
                                        << QStringLiteral("引擎的帮助输出无法识别");
    }
    void engines_that_cannot_answer() {
#ifdef Q_OS_WIN
        QSKIP("the broken engines are shell scripts");
#endif
        QFETCH(QByteArray, script);
        QFETCH(QString, reason);
        test::TempBase base;
        base.write_config(R"({"engine_help_timeout_sec": 0.3})");
        install_script_engine(base, script);
        auto* asker = ec::Asker::instance();
        asker->refresh_if_stale();
        wait_until_answered(asker);
        for (const auto& p : publish_adapter::SUPPORTED_PLATFORMS) {
            const ec::ActionOptions a = ec::options(p.key, "upload-video");
            QCOMPARE(a.state, HelpState::unreadable);
            QCOMPARE(a.reason, reason);
            QCOMPARE(ec::offers(p.key, "upload-video", "--thumbnail"), std::nullopt);
        }
        // Not at every use: the next try is at the next start of the application.
        const int asked = asker->questions_asked();
        asker->refresh_if_stale();
        QVERIFY(!asker->is_asking());
        QCOMPARE(asker->questions_asked(), asked);
    }

    // The engine's own list decides which cover options go on the command line.
    void publish_command_passes_only_listed_covers_data() {
        QTest::addColumn<QString>("help");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("both listed") << DOUYIN_HELP
                                     << QStringList{"--thumbnail", "P", "--thumbnail-landscape", "L"};
        QString no_landscape = DOUYIN_HELP;
        no_landscape.replace(QStringLiteral("--thumbnail-landscape"), QStringLiteral("--other-landscape"));
        QTest::newRow("no landscape option") << no_landscape << QStringList{"--thumbnail", "P"};
        QString portrait_alias = DOUYIN_HELP;
        portrait_alias.replace(QStringLiteral("--thumbnail THUMBNAIL"),
                               QStringLiteral("--thumbnail-portrait P"));
        QTest::newRow("portrait under its other name")
            << portrait_alias << QStringList{"--thumbnail-portrait", "P", "--thumbnail-landscape", "L"};
        QString none = DOUYIN_HELP;
        none.replace(QStringLiteral("--thumbnail"), QStringLiteral("--picture"));
        QTest::newRow("no cover options") << none << QStringList();
        // Not asked yet: the catalog's knowledge (douyin takes both).
        QTest::newRow("not asked") << QString()
                                   << QStringList{"--thumbnail", "P", "--thumbnail-landscape", "L"};
    }
    void publish_command_passes_only_listed_covers() {
        QFETCH(QString, help);
        QFETCH(QStringList, expected);
        test::TempBase base;
        base.install_dev_engine();
        if (!help.isEmpty()) {
            QJsonObject answers;
            const ec::ActionOptions a = ec::read_answer(0, help, {});
            QCOMPARE(a.state, HelpState::listed);
            answers.insert(QStringLiteral("douyin/upload-video"),
                           QJsonObject{{"state", "listed"}, {"flags", QJsonArray::fromStringList(a.flags)}});
            test::write_file(ec::cache_path(), QJsonDocument(QJsonObject{{"identity", ec::engine_identity()},
                                                                         {"answers", answers}})
                                                   .toJson());
        }
        const QString video = base.file(QStringLiteral("src/v.mp4"));
        const QString p = base.file(QStringLiteral("src/p.jpg"));
        const QString l = base.file(QStringLiteral("src/l.jpg"));
        for (const QString& f : {video, p, l})
            test::write_file(f, "x");
        const auto built =
            publish_adapter::build_publish_command("douyin", "video", "a1", {video}, "t", "", {}, {}, p, l);
        QVERIFY2(built.value, qPrintable(built.refusal));
        QStringList covers;
        const QStringList& cmd = *built.value;
        // Each value glued to its option: "--thumbnail=<path>".
        for (const QString& arg : cmd)
            if (arg.startsWith(QLatin1String("--thumbnail")))
                covers << arg.section(QLatin1Char('='), 0, 0)
                       << (arg.section(QLatin1Char('='), 1) == QDir::toNativeSeparators(p) ? "P" : "L");
        QCOMPARE(covers, expected);
    }
};

QTEST_MAIN(EngineCapabilitiesTest)
#include "test_engine_capabilities.moc"
