// 批量导入 over a generated folder tree: the preview, the import, cancel and all-or-nothing.

#include "support/mp4_bytes.h"
#include "support/test_env.h"

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "contents/folder_import.h"
#include "db/database.h"
#include "ui/dialogs.h"
#include "ui/pages/contents_page.h"
#include "ui/pages/import_dialog.h"

#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

using namespace tarn;
namespace cm = tarn::content_manager;
namespace fi = tarn::folder_import;

namespace {

using test::be32;
using test::box;

// The first bytes of real images: the import reads them to tell a renamed file.
const QByteArray JPG = QByteArray("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);
const QByteArray PNG = QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
const QByteArray WEBP = QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16);

// A 5-second MP4 the duration probe reads.
const QByteArray MP4 =
    box("ftyp", "isom" + be32(512)) +
    box("moov", box("mvhd", QByteArray(12, '\0') + be32(1000) + be32(5000) + QByteArray(80, '\0')));

// Matches the whole visible text and returns the first hit, or null. Callers click the result
// straight away, so a renamed button has to be renamed in these tests too.
QPushButton* button(QWidget* w, const QString& text) {
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

class ImportTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempBase> _base;
    // Set at the start of make_tree(); put() resolves its relative paths against it, so it must
    // not be called earlier.
    QString _root;

    void put(const QString& rel, const QByteArray& bytes = JPG) {
        const QString path = QDir(_root).filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // good: 图文 with texts, 视频 with a cover and a title too long for 小红书 (warned, imported),
    // a loose video;
    // bad: too many images, two videos, nothing usable, an unreadable MP4.
    void make_tree() {
        _root = _base->file(QStringLiteral("import"));
        for (int i = 1; i <= 3; ++i)
            put(QStringLiteral("a_图文/%1.jpg").arg(i));
        put(QStringLiteral("a_图文/标题.txt"), "\xEF\xBB\xBF  春日穿搭\n");
        put(QStringLiteral("a_图文/正文.txt"), "正文内容");
        put(QStringLiteral("a_图文/话题.txt"), "#穿搭、#日常，好物\n#ootd");
        put(QStringLiteral("b_video/clip.mp4"), MP4);
        put(QStringLiteral("b_video/封面.PNG"), PNG);
        put(QStringLiteral("b_video/title.txt"), QString(25, u'长').toUtf8());
        for (int i = 1; i <= 19; ++i)
            put(QStringLiteral("c_many/%1.jpg").arg(i));
        put(QStringLiteral("d_two/a.mp4"), MP4);
        put(QStringLiteral("d_two/b.mov"), MP4);
        put(QStringLiteral("e_empty/readme.txt"), "x");
        put(QStringLiteral("f_broken/x.mp4"), "not a movie at all, just text");
        put(QStringLiteral("loose.mp4"), MP4);
        put(QStringLiteral("notes.txt"), "ignored");
    }

private slots:
    // The base comes first because make_tree() asks it for the import folder. Dialogs go into test
    // mode before a test can open one.
    void init() {
        _base = std::make_unique<test::TempBase>();
        dialogs::set_test_mode(true);
        dialogs::reset();
        make_tree();
    }
    void cleanup() {
        dialogs::reset();
        _base.reset();
    }

    void plan_reads_every_kind_of_source() {
        const QStringList sources = fi::list_sources(_root);
        QCOMPARE(sources.size(), 7);
        QVERIFY(sources.last().endsWith(QStringLiteral("loose.mp4")));
        QMap<QString, fi::Planned> by;
        for (const QString& s : sources)
            by.insert(QFileInfo(s).fileName(), fi::plan_source(s, {"douyin", "xiaohongshu"}));

        const fi::Planned& note = by[QStringLiteral("a_图文")];
        QVERIFY(note.ok());
        QCOMPARE(note.type, cm::TYPE_IMAGE_NOTE);
        QCOMPARE(note.title, QStringLiteral("春日穿搭"));
        QCOMPARE(note.body, QStringLiteral("正文内容"));
        QCOMPARE(note.tags, QStringLiteral("#穿搭 #日常 好物 #ootd"));
        QCOMPARE(note.media.size(), 3);

        const fi::Planned& video = by[QStringLiteral("b_video")];
        QVERIFY(video.ok());
        QCOMPARE(video.type, cm::TYPE_VIDEO);
        QVERIFY(video.cover.endsWith(QStringLiteral("封面.PNG")));
        QCOMPARE(video.warnings, QStringList{"小红书：标题超长：25 字，小红书上限 20 字"});

        QCOMPARE(by[QStringLiteral("c_many")].problems, QStringList{"图片过多：19 张，最多 18 张"});
        QCOMPARE(by[QStringLiteral("d_two")].problems, QStringList{"一个文件夹只能有一个视频，当前 2 个"});
        QCOMPARE(by[QStringLiteral("e_empty")].problems, QStringList{"没有找到图片或视频"});
        QCOMPARE(by[QStringLiteral("f_broken")].problems,
                 QStringList{"文件内容不是视频（扩展名是 .mp4）：x.mp4"});
        QCOMPARE(by[QStringLiteral("loose.mp4")].title, QStringLiteral("loose"));
        QVERIFY(by[QStringLiteral("loose.mp4")].ok());
        // Planning copies nothing.
        QVERIFY(!QFileInfo::exists(_base->data(QStringLiteral("media"))) ||
                QDir(_base->data(QStringLiteral("media"))).isEmpty());
    }

    // From the contents page: the preview, import as 待发布, the summary of what was skipped.
    void import_creates_the_good_ones() {
        ContentsPage page;
        dialogs::push_file_selection({_root});
        bool previewed = false;
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dlg = qobject_cast<ImportDialog*>(d);
            [&] {
                QVERIFY(dlg);
                QTRY_VERIFY(dlg->planning_done());
                QCOMPARE(dlg->model()->rowCount(), 7);
                QVERIFY(cm::list_contents().isEmpty());
                previewed = true;
            }();
            for (auto* r : dlg->findChildren<QRadioButton*>())
                if (r->text() == QStringLiteral("待发布"))
                    r->setChecked(true);
            button(dlg, QStringLiteral("开始导入"))->click();
            [&] { QTRY_VERIFY(dlg->import_done()); }();
            return dlg->result();
        });
        button(&page, QStringLiteral("批量导入"))->click();
        QVERIFY(previewed);

        const Rows contents = cm::list_contents();
        QCOMPARE(contents.size(), 3);
        for (const Row& r : contents)
            QCOMPARE(r.value(QStringLiteral("status")).toString(), cm::STATUS_READY);
        QCOMPARE(page.current_rows().size(), 3);
        const auto video = std::find_if(contents.begin(), contents.end(), [](const Row& r) {
            return r.value(QStringLiteral("title")).toString() == QString(25, u'长');
        });
        QVERIFY(video != contents.end());
        QVERIFY(QFileInfo::exists(covers::load(video->value(QStringLiteral("id")).toLongLong()).portrait));

        const auto& boxes = dialogs::shown_boxes();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().title, QStringLiteral("批量导入完成"));
        QVERIFY(boxes.first().text.startsWith(QStringLiteral("已导入 3 条内容（待发布）")));
        for (const char* skipped : {"c_many：图片过多", "d_two：一个文件夹只能有一个视频",
                                    "e_empty：没有找到图片或视频", "f_broken：文件内容不是视频"})
            QVERIFY2(boxes.first().text.contains(QString::fromUtf8(skipped)), skipped);
    }

    // Cancel stops before the next content; a content whose cover vanished after the preview is
    // not left half made.
    void cancel_and_all_or_nothing() {
        {
            ImportDialog dlg(_root, nullptr);
            QTRY_VERIFY(dlg.planning_done());
            button(&dlg, QStringLiteral("开始导入"))->click();
            dlg.reject(); // while importing: stop after the content under way
            QTRY_VERIFY(dlg.import_done());
            QVERIFY(dlg.created().isEmpty());
            QVERIFY(dlg.summary().contains(QStringLiteral("导入已取消")));
            QVERIFY(cm::list_contents().isEmpty());
        }
        dialogs::shown_boxes().clear();
        ImportDialog dlg(_root, nullptr);
        QTRY_VERIFY(dlg.planning_done());
        QVERIFY(QFile::remove(QDir(_root).filePath(QStringLiteral("b_video/封面.PNG"))));
        button(&dlg, QStringLiteral("开始导入"))->click();
        QTRY_VERIFY(dlg.import_done());
        QCOMPARE(dlg.created().size(), 2);
        QVERIFY(dlg.summary().contains(QStringLiteral("b_video：素材入库失败：封面文件不存在")));
        for (const Row& r : cm::list_contents())
            QVERIFY(r.value(QStringLiteral("title")).toString() != QString(25, u'长'));
        // Only the two created contents have media folders.
        QCOMPARE(
            QDir(_base->data(QStringLiteral("media"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
            2);
    }

    // A video cut short or overwritten after the preview is judged again on its copy: refused
    // with its reason, no content for it, nothing of it left in the media folder; the rest go on.
    void changed_after_preview_is_judged_again() {
        ImportDialog dlg(_root, nullptr);
        QTRY_VERIFY(dlg.planning_done());
        for (auto* r : dlg.findChildren<QRadioButton*>())
            if (r->text() == QStringLiteral("待发布"))
                r->setChecked(true);
        QVERIFY(QFile::resize(QDir(_root).filePath(QStringLiteral("b_video/clip.mp4")), 20));
        put(QStringLiteral("loose.mp4"), "now a text file");
        button(&dlg, QStringLiteral("开始导入"))->click();
        QTRY_VERIFY(dlg.import_done());

        QCOMPARE(dlg.created().size(), 1);
        const auto content = cm::get_content(dlg.created().first());
        QCOMPARE(content->value(QStringLiteral("type")).toString(), cm::TYPE_IMAGE_NOTE);
        QCOMPARE(content->value(QStringLiteral("status")).toString(), cm::STATUS_READY);
        for (const char* name :
             {"b_video：素材入库失败：文件在预览后已改变：视频无法读取（文件损坏或不完整）：clip.mp4",
              "loose.mp4：素材入库失败：文件在预览后已改变：文件内容不是视频（扩展名是 .mp4）：loose.mp4"})
            QVERIFY2(dlg.summary().contains(QString::fromUtf8(name)), qPrintable(dlg.summary()));
        QCOMPARE(QDir(_base->data(QStringLiteral("media")))
                     .entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("content_%1").arg(dlg.created().first())});
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM content_covers")).toInt(),
                 0);
    }

    // Title files as Windows users save them, and files that are not what their names say.
    void reads_what_users_have_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("title");                       // empty: the folder is refused
        QTest::addColumn<QString>("problem");                     // a part of the reason
        const QByteArray gbk("\xB4\xBA\xC8\xD5\xB4\xA9\xB4\xEE"); // 春日穿搭 in GBK
        QTest::newRow("GBK title") << "标题.txt" << gbk << "春日穿搭"
                                   << "";
        QTest::newRow("UTF-16 with BOM") << "标题.txt" << QByteArray("\xFF\xFE\x25\x66\xE5\x65", 6) << "春日"
                                         << "";
        QTest::newRow("neither UTF-8 nor GBK") << "标题.txt" << QByteArray("\x80\xFF\x80\xFF") << ""
                                               << "标题.txt 的文字编码无法识别";
        QTest::newRow("PNG named .jpg") << "2.jpg" << PNG << ""
                                        << "文件内容是 PNG 图片，与扩展名 .jpg 不符：2.jpg";
        QTest::newRow("not an image") << "2.jpg" << QByteArray("hello") << ""
                                      << "文件内容不是图片（扩展名是 .jpg）：2.jpg";
        QTest::newRow("empty image") << "2.jpg" << QByteArray() << ""
                                     << "文件是空的：2.jpg";
        QTest::newRow("JPEG as .jpeg is fine") << "2.jpeg" << JPG << "g"
                                               << "";
        QTest::newRow("a video named as an image") << "2.png" << MP4 << ""
                                                   << "文件内容是 MP4 视频，与扩展名 .png 不符：2.png";
    }
    void reads_what_users_have() {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, title);
        QFETCH(QString, problem);
        put(QStringLiteral("g/1.jpg"));
        put(QStringLiteral("g/") + file, bytes);
        const fi::Planned p = fi::plan_source(QDir(_root).filePath(QStringLiteral("g")), {});
        if (problem.isEmpty()) {
            QVERIFY2(p.ok(), qPrintable(p.problems.join(u'\n')));
            QCOMPARE(p.title, title);
        } else {
            QVERIFY(!p.ok());
            QVERIFY2(p.problems.join(u'\n').contains(problem), qPrintable(p.problems.join(u'\n')));
        }
    }

    // Sources and the images in a folder come in the order people count, 2 before 10.
    void natural_order() {
        const QString root = _base->file(QStringLiteral("natural"));
        for (const char* name : {"大视频10", "大视频2", "大视频1", "大视频02b"})
            QVERIFY(QDir().mkpath(QDir(root).filePath(QString::fromUtf8(name))));
        QStringList names;
        for (const QString& s : fi::list_sources(root))
            names << QFileInfo(s).fileName();
        QCOMPARE(names, (QStringList{"大视频1", "大视频2", "大视频02b", "大视频10"}));

        for (int i : {10, 9, 1, 2})
            put(QStringLiteral("n/图%1.jpg").arg(i));
        QStringList media;
        for (const QString& m : fi::plan_source(QDir(_root).filePath(QStringLiteral("n")), {}).media)
            media << QFileInfo(m).fileName();
        QCOMPARE(media, (QStringList{"图1.jpg", "图2.jpg", "图9.jpg", "图10.jpg"}));
    }

    // Without a WebP decoder on this computer, a folder with a .webp image (or a .webp cover) is
    // refused with the reason in the preview, and not imported; with one, it is taken.
    void webp_only_where_it_decodes() {
        put(QStringLiteral("w_note/1.webp"), WEBP);
        put(QStringLiteral("w_video/clip.mp4"), MP4);
        put(QStringLiteral("w_video/cover.webp"), WEBP);
        ImportDialog::set_image_formats_for_tests(QSet<QString>{"jpg", "png", "gif", "bmp"});
        {
            ImportDialog dlg(_root, nullptr);
            QTRY_VERIFY(dlg.planning_done());
            QMap<QString, QString> shown;
            for (int r = 0; r < dlg.model()->rowCount(); ++r)
                shown.insert(QFileInfo(dlg.model()->at(r).source).fileName(),
                             dlg.model()->index(r, ImportPlanModel::ColProblems).data().toString());
            QCOMPARE(
                shown.value("w_note"),
                "本机的岚帆缺少 WEBP 图片的解码组件，无法读取这张图片；请转换为 JPG 或 PNG 后再导入：1.webp");
            QVERIFY2(shown.value("w_video").startsWith("封面：本机的岚帆缺少 WEBP 图片的解码组件"),
                     qPrintable(shown.value("w_video")));
            button(&dlg, QStringLiteral("开始导入"))->click();
            QTRY_VERIFY(dlg.import_done());
            for (const Row& r : cm::list_contents())
                QVERIFY(!r.value(QStringLiteral("title")).toString().startsWith(QStringLiteral("w_")));
        }
        ImportDialog::set_image_formats_for_tests(QSet<QString>{"jpg", "png", "webp"});
        QVERIFY(
            fi::plan_source(QDir(_root).filePath(QStringLiteral("w_note")), {}, QSet<QString>{"jpg", "webp"})
                .ok());
        ImportDialog::set_image_formats_for_tests(std::nullopt);
    }

    // Cancel while a video is being copied: that content is not created and nothing of its copy
    // stays; what was imported before it stays.
    void cancel_during_a_copy_leaves_no_half_content() {
        const QString big = QDir(_root).filePath(QStringLiteral("z_big.mp4"));
        put(QStringLiteral("z_big.mp4"), MP4);
        QVERIFY(QFile::resize(big, qint64(40) << 20));
        ImportDialog dlg(_root, nullptr);
        QTRY_VERIFY(dlg.planning_done());
        // The last source is the big one; the file bar moves only while a copy runs.
        auto* bar = dlg.findChild<QProgressBar*>(QStringLiteral("importFileProgress"));
        QVERIFY(bar);
        const int big_row = dlg.model()->rowCount() - 1;
        QCOMPARE(QFileInfo(dlg.model()->at(big_row).source).fileName(), QStringLiteral("z_big.mp4"));
        bool cancelled = false;
        connect(bar, &QProgressBar::valueChanged, &dlg, [&] {
            if (!cancelled && dlg.model()->index(big_row - 1, ImportPlanModel::ColProblems).data() ==
                                  QStringLiteral("已导入")) {
                cancelled = true;
                dlg.reject();
            }
        });
        button(&dlg, QStringLiteral("开始导入"))->click();
        QTRY_VERIFY(dlg.import_done());
        QVERIFY(cancelled);
        QCOMPARE(dlg.created().size(), 3);
        QVERIFY2(dlg.summary().contains(QStringLiteral("z_big.mp4：已取消")), qPrintable(dlg.summary()));
        for (const Row& r : cm::list_contents())
            QVERIFY(r.value(QStringLiteral("title")).toString() != QStringLiteral("z_big"));
        QStringList expected;
        for (qint64 id : dlg.created())
            expected << QStringLiteral("content_%1").arg(id);
        for (qint64 id : dlg.created())
            if (!covers::load(id).empty())
                expected << QStringLiteral("cover_%1").arg(id);
        QStringList found = QDir(_base->data(QStringLiteral("media")))
                                .entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        expected.sort();
        found.sort();
        QCOMPARE(found, expected);
    }
};

QTEST_MAIN(ImportTest)
#include "test_ui_import.moc"
