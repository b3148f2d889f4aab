// The content editor's per-platform counters and per-platform texts.

#include "support/mp4_bytes.h"
#include "support/test_env.h"

#include "contents/content_manager.h"
#include "contents/platform_texts.h"
#include "ui/action_buttons_delegate.h"
#include "ui/copy_progress_dialog.h"
#include "ui/dialogs.h"
#include "ui/pages/contents_model.h"
#include "ui/pages/contents_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTableView>
#include <QTimer>
#include <QtTest>

using namespace tarn;
namespace cm = tarn::content_manager;

namespace {

// Finds a descendant by type and object name. It returns null when there is none and the callers
// use the result directly, so renaming a widget in the dialog means changing the name here too.
template <class T> T* child(QWidget* w, const char* name) {
    return w->findChild<T*>(QLatin1String(name));
}

// Matches the whole label, arrows and ellipsis included, and returns null when no button carries
// it.
QPushButton* button(QWidget* w, const QString& text) {
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Takes the paths from the items themselves, in display order, so a moved item shows up as a
// changed list.
QStringList item_paths(QListWidget* list) {
    QStringList paths;
    for (int i = 0; i < list->count(); ++i)
        paths << list->item(i)->data(Qt::UserRole).toString();
    return paths;
}

} // namespace

// Drives the editor as a user would, with typed text, clicks and queued file choices, and then
// reads the result from the labels or from the stored content. Nobody answers a dialog by hand: a
// handler set by the test fills it in and presses OK.
class ContentEditorTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempBase> _base;

private slots:
    // QtTest runs this before every test function and every data row, so the six rows of the cover
    // test each start with a base of their own.
    void init() {
        _base = std::make_unique<test::TempBase>();
        dialogs::set_test_mode(true);
        dialogs::reset();
    }
    void cleanup() {
        // The threshold is static and one test lowers it to 1024 bytes. Putting it back here
        // rather than in that test also covers a check that fails and returns early.
        CopyProgressDialog::set_threshold(300LL * 1024 * 1024);
        dialogs::reset();
        _base.reset();
    }

    // Counters follow typing, the ticked platforms and each platform's own text.
    void counters_per_ticked_platform() {
        // The dialog is never shown here and no event loop runs between an edit and its check, so
        // the counters have to be updated by the time the setter returns.
        ContentEditDialog dlg(std::nullopt, nullptr);
        auto* type_box = child<QComboBox>(&dlg, "contentType");
        type_box->setCurrentIndex(type_box->findData(cm::TYPE_VIDEO));
        child<QLineEdit>(&dlg, "contentTitle")
            ->setText(QStringLiteral("春日穿搭OOTD分享") + QString(25, u'x'));
        // Six tags split by a space, a full-width comma, an ideographic comma and an ASCII comma:
        // a separator that went unrecognised would lower the count of 6.
        child<QLineEdit>(&dlg, "contentTags")->setText(QStringLiteral("#a #b，#c、#d,#e #f"));
        const QString title = child<QLabel>(&dlg, "titleCounter")->text();
        // 6 CJK + 29 ASCII: 35 on 抖音, 20.5 halves-counted on 小红书 (over, in red).
        QVERIFY2(title.contains(QStringLiteral("抖音 35/30")), qPrintable(title));
        // The closing tag right after the number shows that the count itself sits inside the
        // coloured span.
        QVERIFY2(title.contains(QStringLiteral("小红书 20.5/20</span>")), qPrintable(title));
        QVERIFY(title.contains(QStringLiteral("视频号 35/100")));
        QVERIFY(child<QLabel>(&dlg, "tagsCounter")->text().contains(QStringLiteral("抖音 6/5 个话题")));

        child<QCheckBox>(&dlg, "advice_douyin")->setChecked(false);
        QVERIFY(!child<QLabel>(&dlg, "titleCounter")->text().contains(QStringLiteral("抖音")));

        // An image note leaves out 视频号, which takes none.
        type_box->setCurrentIndex(type_box->findData(cm::TYPE_IMAGE_NOTE));
        QVERIFY(!child<QLabel>(&dlg, "titleCounter")->text().contains(QStringLiteral("视频号")));
        // 抖音 image notes take 20 title characters, fewer than the platform's advice for videos.
        child<QCheckBox>(&dlg, "advice_douyin")->setChecked(true);
        QVERIFY(child<QLabel>(&dlg, "titleCounter")->text().contains(QStringLiteral("抖音 35/20")));

        // 小红书's own title replaces the common one in its counter only.
        auto* picker = child<QComboBox>(&dlg, "platformTextPicker");
        picker->setCurrentIndex(picker->findData(QStringLiteral("xiaohongshu")));
        // Three CJK characters and two ASCII letters: 3 + 2 × 0.5 = 4. 快手 has no title of its own
        // and still counts the common one, 35.
        child<QLineEdit>(&dlg, "platformTitle")->setText(QStringLiteral("短标题ab"));
        QVERIFY(child<QLabel>(&dlg, "titleCounter")->text().contains(QStringLiteral("小红书 4/20")));
        QVERIFY(child<QLabel>(&dlg, "titleCounter")->text().contains(QStringLiteral("快手 35/50")));
    }

    // Texts typed for two platforms survive switching between them and are saved with the
    // content; editing shows them again.
    void platform_texts_saved_and_shown_again() {
        // Three bytes that are no real picture. The test is about texts, and saving must not
        // depend on the image being decodable.
        const QString image = _base->file(QStringLiteral("a.jpg"));
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("jpg");
        f.close();
        // Queued before the dialog opens, because the click on the add button inside the handler
        // uses it up as the user's choice.
        dialogs::push_file_selection({image});
        ContentsPage page;
        dialogs::set_dialog_handler([&](QDialog* d) {
            child<QLineEdit>(d, "contentTitle")->setText(QStringLiteral("通用"));
            for (auto* b : d->findChildren<QPushButton*>())
                if (b->text() == QStringLiteral("添加图片（可多选）…"))
                    b->click();
            auto* picker = child<QComboBox>(d, "platformTextPicker");
            // The same three fields serve whichever platform is picked, so changing the picker has
            // to put away the current texts before showing the next ones. Going from 抖音 to 快手 and
            // back tests both directions.
            picker->setCurrentIndex(picker->findData(QStringLiteral("douyin")));
            child<QLineEdit>(d, "platformTitle")->setText(QStringLiteral("抖音标题"));
            picker->setCurrentIndex(picker->findData(QStringLiteral("kuaishou")));
            child<QPlainTextEdit>(d, "platformBody")->setPlainText(QStringLiteral("快手正文"));
            child<QLineEdit>(d, "platformTags")->setText(QStringLiteral("#快手"));
            picker->setCurrentIndex(picker->findData(QStringLiteral("douyin")));
            // `QCOMPARE` leaves the enclosing function with a plain `return`, which the handler
            // cannot use because it returns a value. Inside a void lambda a mismatch is still
            // recorded, and the handler goes on to press OK.
            [&] { QCOMPARE(child<QLineEdit>(d, "platformTitle")->text(), QStringLiteral("抖音标题")); }();
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            return d->result();
        });
        for (auto* b : page.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("＋ 新建内容"))
                b->click();
        const Rows contents = cm::list_contents();
        QCOMPARE(contents.size(), 1);
        const qint64 id = contents.first().value(QStringLiteral("id")).toLongLong();
        const platform_texts::Texts saved = platform_texts::load(id);
        // Only the two platforms that were given text have an entry; the ones left empty add no
        // key.
        QCOMPARE(saved.keys(), (QStringList{"douyin", "kuaishou"}));
        QCOMPARE(saved.value(QStringLiteral("douyin")).title, QStringLiteral("抖音标题"));
        QCOMPARE(saved.value(QStringLiteral("kuaishou")).body, QStringLiteral("快手正文"));
        QCOMPARE(saved.value(QStringLiteral("kuaishou")).tags, QStringLiteral("#快手"));

        ContentEditDialog again(contents.first(), nullptr);
        auto* picker = child<QComboBox>(&again, "platformTextPicker");
        picker->setCurrentIndex(picker->findData(QStringLiteral("kuaishou")));
        QCOMPARE(child<QPlainTextEdit>(&again, "platformBody")->toPlainText(), QStringLiteral("快手正文"));
        // Compares the whole set, not just the platform on display: opening the editor and moving
        // the picker must neither add nor drop texts.
        QCOMPARE(again.platform_texts(), saved);
    }

    // Writes a single-colour image, its format chosen by the name's extension. QtTest does not run
    // it as a test, although it stands among the slots, because it takes arguments.
    QString picture(const QString& name, int width, int height, QColor colour = Qt::blue) {
        const QString path = _base->file(name);
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        image.save(path);
        return path;
    }

    // With every field unfolded the dialog stays within the screen, its buttons inside it; the
    // fields scroll instead, and keep their own heights.
    void editor_fits_the_screen_and_keeps_its_field_heights() {
        const QString video = _base->file(QStringLiteral("v.mp4"));
        QFile f(video);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not really");
        f.close();
        const qint64 id = cm::create_content(cm::TYPE_VIDEO, QStringLiteral("标题"), {}, {}, {video});
        // A stored platform text makes the editor open with that section already unfolded, which
        // is its tallest form; the check on the toggle below confirms it.
        platform_texts::save(id, {{QStringLiteral("douyin"), {QStringLiteral("抖音标题"), {}, {}}}});
        ContentEditDialog dlg(cm::get_content(id), nullptr);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QVERIFY(child<QCheckBox>(&dlg, "platformTextToggle")->isChecked());
        const QRect screen = dlg.screen()->availableGeometry();
        QVERIFY2(dlg.height() <= screen.height(), qPrintable(QString::number(dlg.height())));
        auto* ok = dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        // The button's position is relative to its own parent, so its corner is mapped into the
        // dialog's coordinates before the two rectangles are compared.
        QVERIFY(dlg.rect().contains(QRect(ok->mapTo(&dlg, QPoint(0, 0)), ok->size())));
        auto* scroll = child<QScrollArea>(&dlg, "editorScroll");
        // Being outside the scroll area keeps OK in sight wherever the fields are scrolled to.
        QVERIFY(!scroll->isAncestorOf(ok));
        // If the layout squeezed the fields to fit the screen instead of scrolling, these two
        // heights would shrink.
        QCOMPARE(child<QPlainTextEdit>(&dlg, "contentBody")->height(), 120);
        QCOMPARE(child<QListWidget>(&dlg, "mediaList")->height(), 110);
        // Everything is reachable by scrolling: the last field can be brought into view.
        QWidget* covers = child<QLabel>(&dlg, "coverNames");
        scroll->ensureWidgetVisible(covers);
        const QRect shown(covers->mapTo(scroll->viewport(), QPoint(0, 0)), covers->size());
        QVERIFY(scroll->viewport()->rect().intersects(shown));
    }

    // The video's duration beside each ticked platform's limit, the one it breaks in red; a file
    // the probe cannot read says so instead of showing a number.
    void video_duration_beside_each_limit() {
        // The file holds just the boxes needed for a duration. In `mvhd`, 12 bytes of version,
        // flags and times come before the time scale (1000 units a second) and the length
        // (1,000,000 units): 1,000,000 / 1000 = 1000 s, shown as 16 minutes 40 seconds. The 80
        // zero bytes fill the box up to its fixed size.
        const QString video = _base->file(QStringLiteral("long.mp4"));
        QFile f(video);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 1000 s: over 小红书's 15 minutes, under the others' hour.
        f.write(test::box("ftyp", "isom" + test::be32(512)) +
                test::box("moov", test::box("mvhd", QByteArray(12, '\0') + test::be32(1000) +
                                                        test::be32(1000 * 1000) + QByteArray(80, '\0'))));
        f.close();
        const QString broken = _base->file(QStringLiteral("broken.mkv"));
        QFile b(broken);
        QVERIFY(b.open(QIODevice::WriteOnly));
        b.write("no boxes here");
        b.close();

        ContentEditDialog dlg(std::nullopt, nullptr);
        auto* type_box = child<QComboBox>(&dlg, "contentType");
        type_box->setCurrentIndex(type_box->findData(cm::TYPE_VIDEO));
        QCOMPARE(dlg.media_info_text(), QStringLiteral("尚未选择视频"));
        dialogs::push_file_selection({video});
        button(&dlg, QStringLiteral("选择视频…"))->click();
        const QString info = child<QLabel>(&dlg, "mediaCount")->text();
        QVERIFY2(info.startsWith(QStringLiteral("视频时长 16分40秒")), qPrintable(info));
        // 15 minutes are 900 s, so 1000 s is over. The whole span is matched, to show that the red
        // covers this platform's part and nothing else.
        QVERIFY2(
            info.contains(QStringLiteral("<span style=\"color:#dc2626\">小红书 上限 15分钟（超出）</span>")),
            qPrintable(info));
        QVERIFY(info.contains(QStringLiteral("抖音 上限 1小时")));
        // The check above would also match the over-limit wording, which begins with the same
        // text, so that wording is ruled out separately.
        QVERIFY(!info.contains(QStringLiteral("抖音 上限 1小时（超出）")));
        child<QCheckBox>(&dlg, "advice_xiaohongshu")->setChecked(false);
        QVERIFY(!child<QLabel>(&dlg, "mediaCount")->text().contains(QStringLiteral("小红书")));

        // The second choice replaces the readable video, so the duration shown for the first must
        // not remain.
        dialogs::push_file_selection({broken});
        button(&dlg, QStringLiteral("选择视频…"))->click();
        QVERIFY(child<QLabel>(&dlg, "mediaCount")->text().startsWith(QStringLiteral("读不出这个视频的时长")));
    }

    // QtTest calls this first and then runs `cover_ratio_advice` once for each row. The same
    // 1600×1200 picture appears as a portrait and as a landscape cover, since the advice depends
    // on the slot as well as on the picture.
    void cover_ratio_advice_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("landscape");
        QTest::addColumn<QString>("advice"); // start of the advice; empty: none
        QTest::newRow("4:3 offered as portrait")
            << 1600 << 1200 << false << QStringLiteral("竖版封面应为 3:4，这张是 4:3（1600×1200）");
        QTest::newRow("3:4 portrait") << 1200 << 1600 << false << QString();
        // 1080 / 1400 is about 0.771 against 0.75 for an exact 3:4, roughly 3% off, and this small
        // a difference must bring no advice.
        QTest::newRow("near 3:4 portrait") << 1080 << 1400 << false << QString();
        QTest::newRow("4:3 landscape") << 1600 << 1200 << true << QString();
        // The ratio is given in lowest terms: 900 and 1600 divided by 100 are 9 and 16.
        QTest::newRow("9:16 offered as landscape")
            << 900 << 1600 << true << QStringLiteral("横版封面应为 4:3，这张是 9:16（900×1600）");
        QTest::newRow("square portrait")
            << 1000 << 1000 << false << QStringLiteral("竖版封面应为 3:4，这张是 1:1");
    }

    void cover_ratio_advice() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, landscape);
        QFETCH(QString, advice);
        const QString path = picture(QStringLiteral("cover.png"), width, height);
        // The qualifier is needed: inside the class the plain name means this test slot, which
        // hides the function under test.
        const QString got = tarn::cover_ratio_advice(path, landscape);
        // An empty expectation needs its own check, because every string starts with the empty
        // string and unwanted advice would pass.
        QVERIFY2(advice.isEmpty() ? got.isEmpty() : got.startsWith(advice), qPrintable(got));

        // The editor shows it under the cover it concerns.
        ContentEditDialog dlg(std::nullopt, nullptr);
        auto* type_box = child<QComboBox>(&dlg, "contentType");
        type_box->setCurrentIndex(type_box->findData(cm::TYPE_VIDEO));
        dialogs::push_file_selection({path});
        button(&dlg, landscape ? QStringLiteral("横版封面…") : QStringLiteral("竖版封面…"))->click();
        auto* shown = child<QLabel>(&dlg, "coverAdvice");
        // The dialog is never shown, so `isVisible` would be false in either case. `isVisibleTo`
        // tells whether the label would appear once the dialog does.
        QCOMPARE(shown->isVisibleTo(&dlg), !advice.isEmpty());
        QCOMPARE(shown->text(), got);
    }

    // An image note shows thumbnails and its count; its order changes by the buttons and by a
    // drag, and the saved content keeps the new order.
    void image_order_thumbnails_and_count() {
        // Different colours and sizes give the three files different bytes, which is how they are
        // told apart after saving.
        const QStringList images{picture(QStringLiteral("a.png"), 40, 30, Qt::red),
                                 picture(QStringLiteral("b.png"), 30, 40, Qt::green),
                                 picture(QStringLiteral("c.png"), 50, 50, Qt::blue)};
        const qint64 id = cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("三张"), {}, {}, images);
        const QStringList copies = cm::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
        // The saved order is compared by file content, so the test does not depend on which paths
        // a save gives the files.
        auto bytes = [](const QString& path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };

        ContentsPage page;
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* list = child<QListWidget>(d, "mediaList");
            [&] {
                QCOMPARE(item_paths(list), copies);
                QVERIFY(child<QLabel>(d, "mediaCount")
                            ->text()
                            .startsWith(QStringLiteral("已选择 3 张图片（最多 18 张）")));
                // Decoded after the dialog shows, one per turn of the event loop.
                QTRY_VERIFY(!list->item(0)->icon().isNull() && !list->item(2)->icon().isNull());
                // The first picture is only 40×30, yet its icon must measure 64×64. When the icon
                // lists no available sizes, the size it would actually draw is used instead.
                QCOMPARE(list->item(0)->icon().availableSizes().value(
                             0, list->item(0)->icon().actualSize(QSize(64, 64))),
                         QSize(64, 64));
                auto* earlier = button(d, QStringLiteral("← 前移"));
                auto* later = button(d, QStringLiteral("后移 →"));
                list->setCurrentRow(0);
                // The first item cannot move earlier and the last cannot move later; the buttons
                // must follow the current row.
                QVERIFY(!earlier->isEnabled() && later->isEnabled());
                list->setCurrentRow(2);
                QVERIFY(earlier->isEnabled() && !later->isEnabled());
                earlier->click(); // c before b
                QCOMPARE(item_paths(list), (QStringList{copies[0], copies[2], copies[1]}));
                // The selection goes along with the moved item, from row 2 to row 1, so another
                // click would move the same picture again.
                QCOMPARE(list->currentRow(), 1);
                // What a drag does to the widget's items: c to the front.
                QVERIFY(list->model()->moveRow(QModelIndex(), 1, QModelIndex(), 0));
                // No button took part in this move, so `media()` has to reflect the widget's own
                // order. From a, c, b, moving row 1 to row 0 gives c, a, b.
                QCOMPARE(static_cast<ContentEditDialog*>(d)->media(),
                         (QStringList{copies[2], copies[0], copies[1]}));
                // A new order of the same files counts as a change; otherwise the save could pass
                // over it.
                QVERIFY(static_cast<ContentEditDialog*>(d)->media_changed());
            }();
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            return d->result();
        });
        QVERIFY(page.model()->rowCount() == 1);
        // Fires the delegate's signal as a press on the edit button would. The call is direct
        // within one thread, so the dialog has been filled in, accepted and saved by the time it
        // returns.
        QMetaObject::invokeMethod(page.actions(), "action_triggered", Q_ARG(int, ContentsModel::EditAction),
                                  Q_ARG(QModelIndex, page.model()->index(0, 0)));
        // A message box here would mean that the save had reported a problem, and its text is
        // printed on failure.
        QVERIFY2(dialogs::shown_boxes().isEmpty(), qPrintable(dialogs::shown_boxes().value(0).text));
        const QStringList saved = cm::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
        QCOMPARE(saved.size(), 3);
        QCOMPARE(bytes(saved[0]), bytes(images[2]));
        QCOMPARE(bytes(saved[1]), bytes(images[0]));
        QCOMPARE(bytes(saved[2]), bytes(images[1]));
    }

    // A big copy shows progress; cancel fails the save and leaves the content as it was, for a
    // new content and for replaced media.
    void cancelled_copy_leaves_content_as_it_was() {
        // At 1024 bytes the 70 MiB file counts as a big copy while the 10-byte one stays below the
        // limit.
        CopyProgressDialog::set_threshold(1024);
        const QString small = _base->file(QStringLiteral("small.mp4"));
        const QString big = _base->file(QStringLiteral("big.mp4"));
        // `resize` sets a file's length without the test having to write the data; 70 << 20 is
        // 73,400,320 bytes.
        for (const auto& [path, size] : {std::pair{small, qint64(10)}, std::pair{big, qint64(70) << 20}}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size));
        }
        const qint64 id = cm::create_content(cm::TYPE_VIDEO, QStringLiteral("原标题"), {}, {}, {small});
        const QStringList stored = cm::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
        // Hidden entries are listed as well, so a partly copied folder left behind under a hidden
        // name would also show up in the comparison at the end.
        const QStringList folders_before =
            QDir(_base->data(QStringLiteral("media")))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        ContentsPage page;
        int progress_seen = 0;
        // A zero timer fires at the next turn of the event loop, which comes while the copy's
        // progress dialog is up. Counting the dialogs found proves that one was really shown and
        // cancelled, not that the save failed for some other reason.
        auto cancel_progress = [&] {
            QTimer::singleShot(0, [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* p = qobject_cast<QProgressDialog*>(w); p && p->isVisible()) {
                        ++progress_seen;
                        p->cancel();
                    }
            });
        };
        // The handler captures this by reference, so one handler serves both rounds and picks up
        // the title set before the second.
        QString typed_title = QStringLiteral("新内容");
        dialogs::set_dialog_handler([&](QDialog* d) {
            child<QLineEdit>(d, "contentTitle")->setText(typed_title);
            // A disabled type box marks the editing of a stored content, whose old media are
            // cleared first. For a new content the type is still open and is set to video.
            if (!d->findChild<QComboBox*>(QStringLiteral("contentType"))->isEnabled()) {
                for (auto* b : d->findChildren<QPushButton*>())
                    if (b->text() == QStringLiteral("清空素材"))
                        b->click();
            } else {
                auto* type_box = child<QComboBox>(d, "contentType");
                type_box->setCurrentIndex(type_box->findData(cm::TYPE_VIDEO));
            }
            dialogs::push_file_selection({big});
            for (auto* b : d->findChildren<QPushButton*>())
                if (b->text() == QStringLiteral("选择视频…"))
                    b->click();
            // Armed before OK is pressed, so that the cancel is already waiting when the copying
            // begins.
            cancel_progress();
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            return d->result();
        });

        for (auto* b : page.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("＋ 新建内容"))
                b->click();
        QCOMPARE(progress_seen, 1);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes().first().title, QStringLiteral("保存失败"));
        QVERIFY2(dialogs::shown_boxes().first().text.contains(QStringLiteral("已取消")),
                 qPrintable(dialogs::shown_boxes().first().text));
        // The one content left is the one created at the start; the cancelled new one added no
        // row.
        QCOMPARE(cm::list_contents().size(), 1);

        // Replacing the media of the stored one, cancelled: title and media stay.
        typed_title = QStringLiteral("改过的标题");
        QMetaObject::invokeMethod(&page, "refresh");
        // The painted 编辑 button of the only row, clicked where the user would click it.
        page.resize(1080, 720);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QModelIndex index = page.model()->index(0, ContentsModel::ColActions);
        QPoint edit_at;
        // The buttons are painted by the delegate and are not widgets, so there is nothing to find
        // by name. The delegate is asked for the rectangles it would paint in this cell, and a
        // point left null means no edit button was among them.
        for (const auto& b :
             page.actions()->buttons(page.table()->visualRect(index), page.actions()->row_actions(index)))
            if (page.actions()->action_text(b.action) == QStringLiteral("编辑"))
                edit_at = b.rect.center();
        QVERIFY(!edit_at.isNull());
        // Sent to the viewport because `visualRect` uses its coordinates; on the table itself the
        // headers would shift the point.
        QTest::mouseClick(page.table()->viewport(), Qt::LeftButton, {}, edit_at);
        // Both counts carry on from the first round, so 2 means one more progress dialog and one
        // more message box.
        QCOMPARE(progress_seen, 2);
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        QVERIFY(dialogs::shown_boxes().last().text.contains(QStringLiteral("已取消")));
        const Row after = *cm::get_content(id);
        // The dialog held a new title and a new file. The title must not be saved on its own when
        // the copy is cancelled.
        QCOMPARE(after.value(QStringLiteral("title")).toString(), QStringLiteral("原标题"));
        QCOMPARE(after.value(QStringLiteral("media_paths")).toStringList(), stored);
        // Clearing the media in the dialog must not delete the stored file before the replacement
        // has been saved.
        QVERIFY(QFileInfo::exists(stored.first()));
        // Covers both rounds at once: neither cancelled copy may leave a folder or file behind, or
        // remove one that was there.
        QCOMPARE(QDir(_base->data(QStringLiteral("media")))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 folders_before);
    }
};

QTEST_MAIN(ContentEditorTest)
#include "test_ui_content_editor.moc"
