// Cover images: their copies, and the engine command lines with and without them, run against
// the simulator and compared on the arguments it recorded.

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "core/errors.h"
#include "db/database.h"
#include "engine/publish_adapter.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QProcess>
#include <QtTest>

using namespace tarn;
namespace pa = tarn::publish_adapter;
namespace cm = tarn::content_manager;

namespace {

QString make_file(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

} // namespace

class CoversTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempBase> _base;
    QString _engine_root;

    // Runs a built command; returns the simulator's exit code and the argv it recorded.
    std::pair<int, QStringList> run(const QStringList& command) {
        QProcess p;
        p.setWorkingDirectory(pa::get_sau_root());
        p.setProcessEnvironment(pa::child_environment());
        p.start(command.first(), command.mid(1));
        p.waitForFinished(30000);
        const auto runs = test::sim_runs(_engine_root);
        QStringList argv;
        if (!runs.isEmpty())
            for (const auto& v : runs.last().value(QStringLiteral("argv")).toArray())
                argv << v.toString();
        return {p.exitCode(), argv};
    }

private slots:
    void init() {
        _base = std::make_unique<test::TempBase>();
        _engine_root = _base->install_dev_engine();
        QVERIFY(pa::ensure_engine_ready().first);
    }
    void cleanup() { _base.reset(); }

    void command_lines_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("portrait");
        QTest::addColumn<bool>("landscape");
        QTest::addColumn<QStringList>("expected"); // cover options expected after the common ones
        for (const QString platform : {"douyin", "xiaohongshu", "kuaishou", "tencent"}) {
            const bool takes_landscape = platform == "douyin" || platform == "tencent";
            QTest::addRow("%s video without cover", qPrintable(platform))
                << platform << "video" << false << false << QStringList{};
            QTest::addRow("%s video with cover", qPrintable(platform))
                << platform << "video" << true << false << QStringList{"--thumbnail=P"};
            QTest::addRow("%s video with both covers", qPrintable(platform))
                << platform << "video" << true << true
                << (takes_landscape ? QStringList{"--thumbnail=P", "--thumbnail-landscape=L"}
                                    : QStringList{"--thumbnail=P"});
            if (platform != "tencent")
                QTest::addRow("%s image note ignores covers", qPrintable(platform))
                    << platform << "image_note" << true << true << QStringList{};
        }
    }

    // A content without a cover gives exactly the command line it always had; covers go on
    // upload-video only, each where the platform takes it, and the simulator accepts them.
    void command_lines() {
        QFETCH(QString, platform);
        QFETCH(QString, type);
        QFETCH(bool, portrait);
        QFETCH(bool, landscape);
        QFETCH(QStringList, expected);
        const bool video = type == QLatin1String("video");
        const QString media = make_file(_base->file(video ? "m/clip.mp4" : "m/a.jpg"));
        const QString p = make_file(_base->file("covers/封面 竖.jpg"));
        const QString l = make_file(_base->file("covers/cover_l.png"));
        const QStringList tags = {"#穿搭", "#日常"};

        const auto plain = pa::build_publish_command(platform, type, "acc", {media}, "标题", "正文", tags);
        const auto built = pa::build_publish_command(platform, type, "acc", {media}, "标题", "正文", tags, {},
                                                     portrait ? p : QString(), landscape ? l : QString());
        QVERIFY2(built.command, qPrintable(built.refusal));
        for (QString& e : expected)
            e = e.endsWith("=P")   ? e.chopped(1) + QDir::toNativeSeparators(p)
                : e.endsWith("=L") ? e.chopped(1) + QDir::toNativeSeparators(l)
                                   : e;
        QCOMPARE(*built.command, *plain.command + expected);

        const auto [code, argv] = run(*built.command);
        QCOMPARE(code, 0);
        QCOMPARE(argv, built.command->mid(2));
    }

    // The simulator refuses what the engine refuses: covers on upload-note, a landscape cover
    // where the platform has none, and a cover file that is not there.
    void simulator_checks_cover_options() {
        const QString media = make_file(_base->file("m/clip.mp4"));
        const QString image = make_file(_base->file("m/a.jpg"));
        const QString cover = make_file(_base->file("c.jpg"));
        const auto base = [&](const QString& platform, const QString& action, const QStringList& files) {
            QStringList cmd = *pa::build_engine_command(platform, action, "acc", {"--title", "t"});
            cmd << (action == "upload-note" ? QStringList{"--images"} + files + QStringList{"--note", "n"}
                                            : QStringList{"--file", files.first(), "--desc", "d"});
            return cmd;
        };
        QCOMPARE(run(base("douyin", "upload-video", {media}) + QStringList{"--thumbnail", cover}).first, 0);
        QCOMPARE(run(base("douyin", "upload-note", {image}) + QStringList{"--thumbnail", cover}).first, 2);
        QCOMPARE(run(base("kuaishou", "upload-video", {media}) + QStringList{"--thumbnail-landscape", cover})
                     .first,
                 2);
        QCOMPARE(
            run(base("douyin", "upload-video", {media}) + QStringList{"--thumbnail", cover + ".gone"}).first,
            2);
        // The app refuses a missing cover itself rather than starting the engine.
        const auto refused =
            pa::build_publish_command("douyin", "video", "acc", {media}, "t", "d", {}, {}, cover + ".gone");
        QVERIFY(!refused.command);
        QVERIFY(refused.refusal.startsWith(QStringLiteral("封面文件不存在")));
    }

    // Covers are copied, replaced all at once, carried by copy-as-template and removed with the
    // content; a file of the wrong kind is refused and changes nothing.
    void stored_copies() {
        const qint64 id =
            cm::create_content(cm::TYPE_VIDEO, "t", "", "", {make_file(_base->file("m/clip.mp4"))});
        const QString p = make_file(_base->file("src/p.JPG"), "portrait");
        const QString l = make_file(_base->file("src/l.webp"), "landscape");
        covers::set_covers(id, {p, l});
        const covers::Covers stored = covers::load(id);
        QVERIFY(stored.portrait.startsWith(QDir::toNativeSeparators(covers::cover_dir(id))));
        QVERIFY(stored.portrait.endsWith(".jpg"));
        QFile::remove(p);
        QFile f(stored.portrait);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("portrait"));
        f.close();

        const QString text = make_file(_base->file("src/notes.txt"));
        QVERIFY_THROWS_EXCEPTION(ContentError, covers::set_covers(id, {text, {}}));
        QCOMPARE(covers::load(id), stored);

        // Replacing the media keeps the covers.
        cm::update_content(id, std::nullopt, std::nullopt, std::nullopt,
                           QStringList{make_file(_base->file("m/other.mp4"))});
        QVERIFY(QFileInfo::exists(stored.landscape));

        covers::set_covers(id, {stored.portrait, {}}); // keep one, drop the other
        QCOMPARE(covers::load(id).portrait, stored.portrait);
        QVERIFY(covers::load(id).landscape.isEmpty());
        QVERIFY(!QFileInfo::exists(stored.landscape));

        const qint64 twin = cm::copy_as_template(id);
        QVERIFY(QFileInfo::exists(covers::load(twin).portrait));
        QVERIFY(covers::load(twin).portrait != stored.portrait);
        cm::delete_content(id);
        QCOMPARE(covers::load(id), covers::Covers{});
        QVERIFY(!QFileInfo::exists(covers::cover_dir(id)));
        QVERIFY(QFileInfo::exists(covers::load(twin).portrait));
    }
};

QTEST_GUILESS_MAIN(CoversTest)
#include "test_covers.moc"
