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

template <class F> QString content_error_of(F&& f) {
    try {
        f();
    } catch (const ContentError& e) {
        return e.message();
    }
    return QStringLiteral("<no ContentError>");
}

QStringList files_in(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

QStringList cover_leftovers() {
    return QDir(QFileInfo(covers::cover_dir(0)).path())
        .entryList({QStringLiteral("cover_*.*"), QStringLiteral(".content_*")},
                   QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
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
        QVERIFY(pa::ensure_engine_ready().ok);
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
        QVERIFY2(built.value, qPrintable(built.refusal));
        for (QString& e : expected)
            e = e.endsWith("=P")   ? e.chopped(1) + QDir::toNativeSeparators(p)
                : e.endsWith("=L") ? e.chopped(1) + QDir::toNativeSeparators(l)
                                   : e;
        QCOMPARE(*built.value, *plain.value + expected);

        const auto [code, argv] = run(*built.value);
        QCOMPARE(code, 0);
        QCOMPARE(argv, built.value->mid(2));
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
        QVERIFY(!refused.value);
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

    // A crash at any moment of a cover change leaves folders that start-up recovery turns into
    // what the row names: the folder holding the row's files becomes cover_<id>; a row whose
    // files are nowhere goes back to the aside copy, else to no cover. "-" means no such folder.
    void recovery_follows_the_row_data() {
        QTest::addColumn<QString>("row");          // portrait name in the row; "" no row; "-" no content
        QTest::addColumn<QStringList>("in_final"); // cover_<id>
        QTest::addColumn<QStringList>("in_new");   // cover_<id>.new-k
        QTest::addColumn<QStringList>("in_old");   // cover_<id>.old-k
        QTest::addColumn<QStringList>("result");   // cover_<id> afterwards ("-": gone)
        QTest::addColumn<QString>("row_after");    // portrait name afterwards ("" none)
        const QStringList none{"-"}, a{"cover-a.jpg"}, b{"cover-b.png"};
        QTest::newRow("while copying") << "cover-a.jpg" << a << b << none << a << "cover-a.jpg";
        QTest::newRow("row committed, not swapped") << "cover-b.png" << a << b << none << b << "cover-b.png";
        QTest::newRow("committed, old moved aside") << "cover-b.png" << none << b << a << b << "cover-b.png";
        QTest::newRow("swapped, aside left") << "cover-b.png" << b << none << a << b << "cover-b.png";
        QTest::newRow("kept portrait, landscape dropped")
            << "cover-a.jpg" << QStringList{"cover-a.jpg", "cover_landscape-a.jpg"} << a << none << a
            << "cover-a.jpg";
        QTest::newRow("earlier version: swapped, row not written")
            << "cover.jpg" << QStringList{"cover.png"} << none << QStringList{"cover.jpg"}
            << QStringList{"cover.jpg"} << "cover.jpg";
        QTest::newRow("row names missing files, aside there")
            << "cover-b.png" << none << QStringList{"cover-c.jpg"} << a << a << "cover-a.jpg";
        QTest::newRow("row names missing files, nothing aside")
            << "cover-b.png" << QStringList{"cover-x.jpg"} << QStringList{"cover-c.jpg"} << none << none
            << "";
        QTest::newRow("clearing, row still there")
            << "cover-a.jpg" << none << none << a << a << "cover-a.jpg";
        QTest::newRow("clearing committed") << "" << none << none << a << none << "";
        QTest::newRow("content deleted") << "-" << a << b << a << none << "";
    }
    void recovery_follows_the_row() {
        QFETCH(QString, row);
        QFETCH(QStringList, in_final);
        QFETCH(QStringList, in_new);
        QFETCH(QStringList, in_old);
        QFETCH(QStringList, result);
        QFETCH(QString, row_after);
        const qint64 id =
            cm::create_content(cm::TYPE_VIDEO, "t", "", "", {make_file(_base->file("m/clip.mp4"))});
        // Another content's covers are never touched.
        cm::NewContentExtras extras;
        extras.covers.portrait = make_file(_base->file("src/other.jpg"), "other");
        const qint64 other =
            cm::create_content(cm::TYPE_VIDEO, "o", "", "", {make_file(_base->file("m/o.mp4"))}, extras);
        const covers::Covers others = covers::load(other);
        if (row == "-")
            Database::instance().execute("DELETE FROM contents WHERE id = ?", {id});
        else
            covers::write_row(id, {row, {}});
        const QString final_dir = covers::cover_dir(id);
        auto fill = [&](const QString& folder, const QStringList& names) {
            if (names == QStringList{"-"})
                return;
            QDir().mkpath(folder);
            for (const QString& n : names)
                make_file(QDir(folder).filePath(n), n.toUtf8());
        };
        fill(final_dir, in_final);
        fill(final_dir + ".new-k", in_new);
        fill(final_dir + ".old-k", in_old);

        QVERIFY(cm::recover_media_folders() > 0);
        if (result == QStringList{"-"})
            QVERIFY(!QFileInfo::exists(final_dir));
        else
            QCOMPARE(files_in(final_dir), result);
        const covers::Covers after = covers::load(id);
        QCOMPARE(QFileInfo(after.portrait).fileName(), row_after);
        if (!row_after.isEmpty()) {
            QCOMPARE(after.portrait, QDir::toNativeSeparators(QDir(final_dir).filePath(row_after)));
            QFile f(after.portrait);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), row_after.toUtf8()); // the file of that name, not another one
        }
        QCOMPARE(cover_leftovers(), QStringList());
        QCOMPARE(covers::load(other), others);
        QVERIFY(QFileInfo(others.portrait).isFile());
        QCOMPARE(cm::recover_media_folders(), 0);
    }

    // A content is created with its cover and status in one step: a refusal of the copies or a
    // failing cover row leaves no row, no folder and no staging behind.
    void creation_with_covers_is_all_or_nothing() {
        cm::NewContentExtras extras;
        extras.covers = {make_file(_base->file("src/p.jpg"), "p"), make_file(_base->file("src/l.png"), "l")};
        extras.status = cm::STATUS_READY;
        QStringList seen;
        extras.check_copies = [&](const QStringList& media, const covers::Covers& copies) {
            seen << media << copies.portrait << copies.landscape;
        };
        const qint64 id =
            cm::create_content(cm::TYPE_VIDEO, "t", "", "", {make_file(_base->file("m/clip.mp4"))}, extras);
        QCOMPARE(cm::get_content(id)->value("status").toString(), cm::STATUS_READY);
        const covers::Covers stored = covers::load(id);
        QVERIFY(QFileInfo(stored.portrait).isFile() && QFileInfo(stored.landscape).isFile());
        QCOMPARE(QFileInfo(stored.portrait).path(), covers::cover_dir(id));
        // The check was shown the copies, not the sources.
        QCOMPARE(seen.size(), 3);
        for (const QString& path : seen)
            QVERIFY2(!path.startsWith(_base->file("src")) && !path.startsWith(_base->file("m")),
                     qPrintable(path));
        QCOMPARE(cover_leftovers(), QStringList());

        const int contents_before = int(cm::list_contents().size());
        auto expect_nothing_left = [&] {
            QCOMPARE(int(cm::list_contents().size()), contents_before);
            QCOMPARE(cover_leftovers(), QStringList());
            const QStringList folders = QDir(QFileInfo(covers::cover_dir(0)).path())
                                            .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
            QCOMPARE(folders,
                     (QStringList{QStringLiteral("content_%1").arg(id), QStringLiteral("cover_%1").arg(id)}));
        };
        extras.check_copies = [](const QStringList&, const covers::Covers&) {
            throw ContentError(QStringLiteral("不再合格"));
        };
        QCOMPARE(content_error_of([&] {
                     cm::create_content(cm::TYPE_VIDEO, "t", "", "", {make_file(_base->file("m/clip.mp4"))},
                                        extras);
                 }),
                 QStringLiteral("素材入库失败：不再合格"));
        expect_nothing_left();

        extras.check_copies = {};
        Database::instance().execute("CREATE TEMP TRIGGER no_covers BEFORE INSERT ON content_covers BEGIN "
                                     "SELECT RAISE(ABORT, 'cover row refused'); END");
        QVERIFY_THROWS_EXCEPTION(DbError, cm::create_content(cm::TYPE_VIDEO, "t", "", "",
                                                             {make_file(_base->file("m/clip.mp4"))}, extras));
        expect_nothing_left();
        Database::instance().execute("DROP TRIGGER no_covers");

        // A template copy carries its covers in the same step, under names of its own.
        const qint64 twin = cm::copy_as_template(id);
        QVERIFY(QFileInfo(covers::load(twin).portrait).isFile());
        QVERIFY(QFileInfo(covers::load(twin).portrait).path() != QFileInfo(stored.portrait).path());
        QCOMPARE(cover_leftovers(), QStringList());
    }

    // An edit of video and cover together, cut off between its steps: the video and the cover
    // afterwards belong to one side of the edit, even though both videos bear the same name.
    void edit_recovery_keeps_video_and_cover_together_data() {
        QTest::addColumn<bool>("clearing");       // the edit removes the cover
        QTest::addColumn<bool>("swapped");        // content_<id> already holds the new video
        QTest::addColumn<bool>("committed");      // the row names the new video's cover (or none)
        QTest::addColumn<QByteArray>("expected"); // fill of video and cover afterwards
        QTest::newRow("between the media renames") << false << false << false << QByteArray("A");
        QTest::newRow("swapped, not committed") << false << true << false << QByteArray("A");
        QTest::newRow("committed, cover not placed") << false << true << true << QByteArray("B");
        QTest::newRow("clearing, swapped, not committed") << true << true << false << QByteArray("A");
        QTest::newRow("clearing committed") << true << true << true << QByteArray("B");
    }
    void edit_recovery_keeps_video_and_cover_together() {
        QFETCH(bool, clearing);
        QFETCH(bool, swapped);
        QFETCH(bool, committed);
        QFETCH(QByteArray, expected);
        cm::NewContentExtras extras;
        extras.covers.portrait = make_file(_base->file("a/cover.jpg"), "A");
        const qint64 id = cm::create_content(cm::TYPE_VIDEO, "t", "", "",
                                             {make_file(_base->file("a/clip.mp4"), "A")}, extras);
        const QString media_root = QFileInfo(cm::media_dir(id)).path();
        const QString old_media = QDir(media_root).filePath(QStringLiteral(".content_%1.old-k").arg(id));
        const QString new_media = QDir(media_root).filePath(QStringLiteral(".content_%1.new-k").arg(id));
        const QString cover_final = covers::cover_dir(id);
        // The state the edit left: the previous video aside, the new one in place or staged.
        QVERIFY(QDir().rename(cm::media_dir(id), old_media));
        make_file(QDir(swapped ? cm::media_dir(id) : new_media).filePath("clip.mp4"), "B");
        if (clearing)
            QVERIFY(QDir().rename(cover_final, cover_final + ".old-k"));
        else
            make_file(QDir(cover_final + ".new-k").filePath("cover-k.jpg"), "B");
        if (committed)
            covers::write_row(id, clearing ? covers::Covers{} : covers::Covers{"cover-k.jpg", {}});

        QVERIFY(cm::recover_media_folders() > 0);
        const QStringList media = cm::get_content(id)->value("media_paths").toStringList();
        QFile video(media.value(0));
        QVERIFY(video.open(QIODevice::ReadOnly));
        QCOMPARE(video.readAll(), expected);
        const covers::Covers cover = covers::load(id);
        if (clearing && committed) {
            QVERIFY(cover.empty());
        } else {
            QFile f(cover.portrait);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), expected);
        }
        QCOMPARE(cover_leftovers(), QStringList());
    }
};

QTEST_GUILESS_MAIN(CoversTest)
#include "test_covers.moc"
