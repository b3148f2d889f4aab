/*
 * Drives the contents page, its editor dialog and its table model through their widgets, then
 * compares what the page shows with what the store, the database and the media folders hold. A
 * test usually creates source files in a temporary base, queues answers for the file pickers and
 * questions, and installs a handler that plays the user inside the modal editor. A click on the
 * page then runs editor, save and refresh in one synchronous call, so the checks follow directly.
 * Answers and handler must be in place before that click. A separate group of tests compares the
 * model's incremental refresh with a full read under random writes.
 */
#include "support/test_env.h"

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "core/errors.h"
#include "db/database.h"
#include "ui/action_buttons_delegate.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/pages/contents_model.h"
#include "ui/pages/contents_page.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

#include <memory>
#include <random>
#include <sqlite3.h>
#include <stdexcept>

using namespace tarn;
namespace cm = tarn::content_manager;

namespace {

// Searches the whole widget tree below the root and compares the full label, so prefixes such as
// "＋ " belong in the argument. The result is null when no label matches. Callers that click it at
// once thereby also assert that the button exists under exactly that wording.
QPushButton* button_with_text(QWidget* root, const QString& text) {
    const auto buttons = root->findChildren<QPushButton*>();
    for (QPushButton* b : buttons)
        if (b->text() == text)
            return b;
    return nullptr;
}

// Asks the delegate rather than looking for widgets, because the row buttons are painted and have
// no QPushButton behind them. The order of the texts is the order in which the delegate offers the
// actions.
QStringList row_action_texts(ContentsPage& page, int row) {
    QStringList texts;
    for (int action : page.actions()->row_actions(page.model()->index(row, 0)))
        texts << page.actions()->action_text(action);
    return texts;
}

// Clicks the painted button of a row's action as the user would; false when the row has none.
bool click_row_action(ContentsPage& page, int row, const QString& text) {
    // The button rectangles come from the table's layout, so the page has to be on screen first. A
    // page that a test has already shown keeps the size that test gave it.
    if (!page.isVisible()) {
        page.resize(1080, 720);
        page.show();
        if (!QTest::qWaitForWindowExposed(&page))
            return false;
    }
    const QModelIndex index = page.model()->index(row, ContentsModel::ColActions);
    // Scrolling must come before visualRect(), which answers in viewport coordinates for the
    // current scroll position. A rectangle taken earlier would point to where the row used to be.
    page.table()->scrollTo(index);
    const QRect cell = page.table()->visualRect(index);
    for (const auto& b : page.actions()->buttons(cell, page.actions()->row_actions(index))) {
        if (page.actions()->action_text(b.action) == text) {
            // Item views receive mouse events on their viewport, and the rectangle is in viewport
            // coordinates too, so the click is sent there and not to the table itself. The click
            // is delivered synchronously: when the helper returns, the action's dialogs and its
            // refresh have already run.
            QTest::mouseClick(page.table()->viewport(), Qt::LeftButton, {}, b.rect.center());
            return true;
        }
    }
    return false;
}

int row_count(ContentsPage& page) {
    return page.model()->rowCount();
}

// Reads the display text, the same role the table paints. An invalid index has no data and so
// reads as an empty string.
QString cell(ContentsPage& page, int row, int column) {
    return page.model()->index(row, column).data().toString();
}

QStringList list_texts(QListWidget* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

// Stored paths contain the temporary base folder, which differs from run to run, so tests that
// care about naming and order compare the bare file names.
QStringList file_names(const QStringList& paths) {
    QStringList names;
    for (const QString& p : paths)
        names << QFileInfo(p).fileName();
    return names;
}

// Clicks OK ("保存草稿") and reports whether the dialog accepted.
int click_ok(QDialog* dialog) {
    // The click runs the dialog's own validation before it returns. If that refuses the input,
    // accept() is not reached and result() still holds QDialog's initial value 0, which is
    // Rejected. The returned number therefore tells the two outcomes apart without an event loop.
    auto* box = dialog->findChild<QDialogButtonBox*>();
    box->button(QDialogButtonBox::Ok)->click();
    return dialog->result();
}

QString flash_text(QWidget* page) {
    // Uses isVisibleTo(page) because many tests never show the page: isVisible() would be false
    // there even for a label that has been switched on. An absent or hidden label reads as an
    // empty string, so "no message" and "message hidden again" compare alike.
    auto* flash = page->findChild<ui::FlashLabel*>(QStringLiteral("flashInfo"));
    return flash && flash->isVisibleTo(page) ? flash->text() : QString();
}

} // namespace

// QtTest runs the private slots that return void and take no parameters, in declaration order, and
// calls init() and cleanup() around each one. A slot whose name ends in _data is not a test itself
// but fills the rows for the test of the same name. The helpers above the slots section are not
// run on their own.
class ContentsPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempBase> base;

    // The content is "media:" plus the relative path, so a copy can be traced to its source after
    // it was renamed or moved: "new/1.jpg" holds "media:new/1.jpg". Folders are created first
    // because QFile does not create them.
    QString make_file(const QString& rel) {
        const QString path = base->file(QStringLiteral("src/") + rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write("media:" + rel.toUtf8());
        return path;
    }

    // A cover is read before it is taken: a real picture, with the file's name after its end
    // (which readers ignore) so that a test can tell the copies apart.
    QString make_cover(const QString& rel) {
        const QString path = base->file(QStringLiteral("src/") + rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        // save() without a format argument chooses the encoder by the file suffix, so the relative
        // name has to end in one that Qt can write, such as .jpg or .png.
        QImage picture(4, 3, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        picture.save(path);
        // Reopened in Append mode so that the encoded picture stays intact in front of the marker.
        // WriteOnly alone would truncate it and leave a file that no longer decodes as an image.
        QFile f(path);
        if (f.open(QIODevice::Append))
            f.write("media:" + rel.toUtf8());
        return path;
    }

    // Puts the sources in a folder named after the title, so two contents may use the same file
    // name without sharing a source. It calls the store directly, which means a page that is
    // already open does not learn of the new row by this call; tests create their contents before
    // the page.
    qint64 make_content(const QString& type, const QString& title, const QStringList& names) {
        QStringList files;
        for (const QString& n : names)
            files << make_file(title + QLatin1Char('/') + n);
        return cm::create_content(type, title, QStringLiteral("正文"), {}, files);
    }

private slots:
    // Runs before every test function and every data row, so each starts with a new base and no
    // queued answers, recorded boxes or handler from the one before.
    void init() {
        base = std::make_unique<test::TempBase>();
        dialogs::set_test_mode(true);
        dialogs::reset();
    }
    // Also runs after a failed test. The handlers capture local variables of the test by
    // reference, so they are dropped here, once those variables are gone, before anything could
    // call them again.
    void cleanup() {
        dialogs::reset();
        base.reset();
    }

    // Each inner list of "picks" is the answer to one file picker, while "listed" is what the
    // editor must show after all of them. For the image note, picks of 2 and 1 files add up to 3
    // entries; the equal names photo.jpg come from different folders and both stay.
    void create_content_from_picked_files_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QList<QStringList>>("picks");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("pick_text");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QString>("type_label");
        QTest::addColumn<QString>("summary");

        // Two image picks append (duplicates allowed); a second video replaces the first.
        QTest::newRow("image note, three files in two picks")
            << QStringLiteral("image_note")
            << QList<QStringList>{{QStringLiteral("a/photo.jpg"), QStringLiteral("b/photo.jpg")},
                                  {QStringLiteral("c.PNG")}}
            << QStringList{QStringLiteral("photo.jpg"), QStringLiteral("photo.jpg"), QStringLiteral("c.PNG")}
            << QStringLiteral("添加图片（可多选）…") << QStringLiteral("已选择 3 张图片（最多 18 张）")
            << QStringLiteral("图文笔记") << QStringLiteral("3 张图片");
        // Two picks of one file each must leave one entry, the later one. The expected count of
        // stored copies is taken from "listed", so the replaced first.mp4 must not reach the media
        // folder either.
        QTest::newRow("video, second pick replaces")
            << QStringLiteral("video")
            << QList<QStringList>{{QStringLiteral("first.mp4")}, {QStringLiteral("second.mov")}}
            << QStringList{QStringLiteral("second.mov")} << QStringLiteral("选择视频…")
            << QStringLiteral("已选择 1 个视频") << QStringLiteral("视频") << QStringLiteral("1 个视频");
    }
    void create_content_from_picked_files() {
        QFETCH(QString, type);
        QFETCH(QList<QStringList>, picks);
        QFETCH(QStringList, listed);
        QFETCH(QString, pick_text);
        QFETCH(QString, hint);
        QFETCH(QString, type_label);
        QFETCH(QString, summary);

        QStringList sources;
        // Creates the files and queues one selection per pick before the page exists. The picker
        // button takes the queued selections in order, so the first click receives picks[0] and
        // the second picks[1].
        for (const QStringList& pick : picks) {
            QStringList paths;
            for (const QString& rel : pick)
                paths << make_file(rel);
            sources += paths;
            dialogs::push_file_selection(paths);
        }
        ContentsPage page;
        QCOMPARE(row_count(page), 0);

        bool checked = false;
        // Called with the editor in place of a user, inside the click on "＋ 新建内容" further down. It
        // captures by reference, so what it records in "checked" can be read after that click.
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dlg = qobject_cast<ContentEditDialog*>(d);
            // QVERIFY and QCOMPARE leave their function with a plain "return;", which does not
            // compile in a handler that returns int. The inner void lambda gives them something to
            // leave. "checked" is set as its last step, so it stays false both when a check stops
            // early and when no dialog appears at all.
            [&] {
                QVERIFY(dlg);
                QCOMPARE(dlg->windowTitle(), QStringLiteral("新建内容"));
                auto* type_box = dlg->findChild<QComboBox*>(QStringLiteral("contentType"));
                QVERIFY(type_box->isEnabled());
                // Chosen by the stored type value and not by the visible label. This has to
                // precede the picking: the picker button's text depends on the type, and a type
                // change empties the media list.
                type_box->setCurrentIndex(type_box->findData(type));
                // The padding differs by purpose in the checks below: title and tags must be
                // stored trimmed, while the body keeps its leading space and line break exactly as
                // typed.
                dlg->findChild<QLineEdit*>(QStringLiteral("contentTitle"))
                    ->setText(QStringLiteral("  春日穿搭  "));
                dlg->findChild<QPlainTextEdit*>(QStringLiteral("contentBody"))
                    ->setPlainText(QStringLiteral(" 正文\n"));
                dlg->findChild<QLineEdit*>(QStringLiteral("contentTags"))->setText(QStringLiteral(" #穿搭 "));
                QPushButton* pick = button_with_text(dlg, pick_text);
                QVERIFY(pick);
                for (qsizetype i = 0; i < picks.size(); ++i)
                    pick->click();
                auto* list = dlg->findChild<QListWidget*>(QStringLiteral("mediaList"));
                QCOMPARE(list_texts(list), listed);
                QCOMPARE(list->toolTip(), hint);
                // The list shows bare file names, so the tooltip is where the user can tell two
                // equal names apart. At this point media() still holds the chosen source paths;
                // copies exist only after saving.
                QCOMPARE(list->item(0)->toolTip(), dlg->media().first());
                QVERIFY(dlg->media_changed());
                checked = true;
            }();
            return click_ok(d);
        });
        button_with_text(&page, QStringLiteral("＋ 新建内容"))->click();
        QVERIFY(checked);
        QVERIFY(dialogs::shown_boxes().isEmpty());

        const Rows rows = cm::list_contents();
        QCOMPARE(rows.size(), 1);
        const Row& row = rows.first();
        QCOMPARE(row.value(QStringLiteral("type")).toString(), type);
        QCOMPARE(row.value(QStringLiteral("title")).toString(), QStringLiteral("春日穿搭"));
        QCOMPARE(row.value(QStringLiteral("body")).toString(), QStringLiteral(" 正文\n"));
        QCOMPARE(row.value(QStringLiteral("tags")).toString(), QStringLiteral("#穿搭"));
        QCOMPARE(row.value(QStringLiteral("status")).toString(), QStringLiteral("draft"));
        // The row must refer to copies and not to the picked files, so each stored path has to lie
        // directly in this content's media folder and exist there. Comparing the count as well
        // shows that neither of the two photo.jpg files was dropped.
        const QStringList media = row.value(QStringLiteral("media_paths")).toStringList();
        QCOMPARE(media.size(), listed.size());
        const QString folder = cm::media_dir(row.value(QStringLiteral("id")).toLongLong());
        for (const QString& copy : media) {
            QCOMPARE(QFileInfo(copy).absolutePath(), QFileInfo(folder).absoluteFilePath());
            QVERIFY(QFileInfo::exists(copy));
        }

        QCOMPARE(row_count(page), 1);
        QCOMPARE(cell(page, 0, 0), type_label);
        QCOMPARE(cell(page, 0, 1), QStringLiteral("春日穿搭"));
        QCOMPARE(cell(page, 0, 2), QStringLiteral("草稿"));
        QCOMPARE(cell(page, 0, 3), summary);
        QCOMPARE(cell(page, 0, 4), QStringLiteral("#穿搭"));
        QCOMPARE(page.model()->index(0, 1).data(Qt::ToolTipRole).toString(), media.join(QLatin1Char('\n')));
        QCOMPARE(flash_text(&page), QStringLiteral("内容「春日穿搭」已保存为草稿，素材副本已入库"));
    }

    // Each row breaks one condition and leaves the rest valid, so the expected box can only come
    // from that condition. The "blank title" row does have a file, and the media rows do have a
    // title.
    void editor_refuses_incomplete_input_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("box_title");
        QTest::addColumn<QString>("box_text");

        QTest::newRow("blank title") << QStringLiteral("image_note") << QStringLiteral("   ")
                                     << QStringList{QStringLiteral("a.jpg")} << QStringLiteral("标题不能为空")
                                     << QStringLiteral("请填写内容标题。");
        QTest::newRow("image note without images")
            << QStringLiteral("image_note") << QStringLiteral("标题") << QStringList{}
            << QStringLiteral("素材不完整") << QStringLiteral("请至少选择一个素材文件");
        QTest::newRow("video without video")
            << QStringLiteral("video") << QStringLiteral("标题") << QStringList{}
            << QStringLiteral("素材不完整") << QStringLiteral("请选择一个视频文件");
        // The video picker is answered with a .jpg. The editor takes it into its list and refuses
        // it only when OK is clicked, which the test sees because the path is still in the list
        // afterwards.
        QTest::newRow("picture picked as video")
            << QStringLiteral("video") << QStringLiteral("标题") << QStringList{QStringLiteral("cover.jpg")}
            << QStringLiteral("素材不完整")
            << QStringLiteral("视频内容只能添加一个视频文件（cover.jpg 不是视频）");
    }
    void editor_refuses_incomplete_input() {
        QFETCH(QString, type);
        QFETCH(QString, title);
        QFETCH(QStringList, files);
        QFETCH(QString, box_title);
        QFETCH(QString, box_text);

        QStringList paths;
        for (const QString& f : files)
            paths << make_file(f);
        ContentsPage page;
        // Starts at -1, which is neither Rejected (0) nor Accepted (1), so a handler that was
        // never called cannot pass for a refused dialog.
        int result = -1;
        QStringList kept;
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dlg = qobject_cast<ContentEditDialog*>(d);
            auto* type_box = dlg->findChild<QComboBox*>(QStringLiteral("contentType"));
            type_box->setCurrentIndex(type_box->findData(type));
            dlg->findChild<QLineEdit*>(QStringLiteral("contentTitle"))->setText(title);
            // With no files the picker is not clicked at all, so the editor reaches OK with an
            // untouched, empty media list.
            if (!paths.isEmpty()) {
                if (type == QStringLiteral("video"))
                    dialogs::push_file_selection({paths.first()});
                else
                    dialogs::push_file_selection(paths);
                button_with_text(dlg, type == QStringLiteral("video") ? QStringLiteral("选择视频…")
                                                                      : QStringLiteral("添加图片（可多选）…"))
                    ->click();
            }
            result = click_ok(d);
            // The dialog stays open with the input as entered.
            kept = {dlg->findChild<QLineEdit*>(QStringLiteral("contentTitle"))->text()};
            kept += dlg->media();
            return result;
        });
        button_with_text(&page, QStringLiteral("＋ 新建内容"))->click();

        QCOMPARE(result, int(QDialog::Rejected));
        // Exactly one box: the refusal comes from the editor alone, and the page adds no error of
        // its own after it. The store and the table stay empty.
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes().first().kind, QStringLiteral("warning"));
        QCOMPARE(dialogs::shown_boxes().first().title, box_title);
        QCOMPARE(dialogs::shown_boxes().first().text, box_text);
        // Compared with the title as entered, so the blank-title row expects the three spaces
        // back. Refusing the input must not trim or clear the fields.
        QCOMPARE(kept, QStringList{title} + paths);
        QVERIFY(cm::list_contents().isEmpty());
        QCOMPARE(row_count(page), 0);
    }

    void type_switch_empties_media() {
        const QStringList images = {make_file(QStringLiteral("x.jpg")), make_file(QStringLiteral("y.jpg"))};
        // Built without a content to edit, so it is in its "new" state, and without a page, since
        // only the editor's own state is tested here.
        ContentEditDialog dlg(std::nullopt, nullptr);
        auto* type_box = dlg.findChild<QComboBox*>(QStringLiteral("contentType"));
        auto* list = dlg.findChild<QListWidget*>(QStringLiteral("mediaList"));
        QCOMPARE(dlg.content_type(), QStringLiteral("image_note"));
        QCOMPARE(list->toolTip(), QStringLiteral("尚未选择图片"));
        QVERIFY(!dlg.media_changed());

        dialogs::push_file_selection(images);
        button_with_text(&dlg, QStringLiteral("添加图片（可多选）…"))->click();
        QCOMPARE(list->count(), 2);

        type_box->setCurrentIndex(type_box->findData(QStringLiteral("video")));
        QCOMPARE(dlg.content_type(), QStringLiteral("video"));
        QVERIFY(dlg.media().isEmpty());
        QCOMPARE(list->count(), 0);
        // The list is as empty as it was at the start, yet the flag must be set. It records that
        // the media were touched and does not compare the list with its first state.
        QVERIFY(dlg.media_changed());
        QVERIFY(button_with_text(&dlg, QStringLiteral("选择视频…")));
        QCOMPARE(list->toolTip(), QStringLiteral("尚未选择视频"));

        // Cancelling the file dialog changes nothing.
        button_with_text(&dlg, QStringLiteral("选择视频…"))->click();
        // The one queued selection was used up by the image picker above, so this picker finds no
        // answer and behaves as cancelled.
        QVERIFY(dlg.media().isEmpty());
        QCOMPARE(dlg.values().value(QStringLiteral("type")).toString(), QStringLiteral("video"));
    }

    void remove_and_clear_media() {
        const QStringList images = {make_file(QStringLiteral("a.jpg")), make_file(QStringLiteral("b.jpg")),
                                    make_file(QStringLiteral("a2/a.jpg"))};
        ContentEditDialog dlg(std::nullopt, nullptr);
        auto* list = dlg.findChild<QListWidget*>(QStringLiteral("mediaList"));
        dialogs::push_file_selection(images);
        button_with_text(&dlg, QStringLiteral("添加图片（可多选）…"))->click();

        // Same file name, different folders: the entry's full path decides which goes.
        list->setCurrentRow(2);
        button_with_text(&dlg, QStringLiteral("移除选中"))->click();
        // Rows 0 and 2 both read "a.jpg". Removing row 2 must leave a.jpg and b.jpg from the first
        // folder; a removal that searched by the shown name could take row 0 and leave the copy in
        // a2 instead.
        QCOMPARE(dlg.media(), (QStringList{images[0], images[1]}));
        QCOMPARE(list->toolTip(), QStringLiteral("已选择 2 张图片（最多 18 张）"));

        button_with_text(&dlg, QStringLiteral("清空素材"))->click();
        QVERIFY(dlg.media().isEmpty());
        QCOMPARE(list->count(), 0);
        QVERIFY(dlg.values().value(QStringLiteral("media_changed")).toBool());
    }

    void edit_image_note_adds_two_images() {
        const qint64 id =
            make_content(QStringLiteral("image_note"), QStringLiteral("三张"),
                         {QStringLiteral("1.jpg"), QStringLiteral("2.jpg"), QStringLiteral("3.jpg")});
        // Taken from the store and not from the created sources, because an edit starts from the
        // stored copies. The dialog is later expected to show exactly these paths.
        const QStringList before = cm::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
        const QStringList added = {make_file(QStringLiteral("new/4.jpg")),
                                   make_file(QStringLiteral("new/1.jpg"))};
        ContentsPage page;
        QCOMPARE(cell(page, 0, 3), QStringLiteral("3 张图片"));

        dialogs::push_file_selection(added);
        bool checked = false;
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dlg = qobject_cast<ContentEditDialog*>(d);
            [&] {
                QCOMPARE(dlg->windowTitle(), QStringLiteral("编辑内容"));
                // The type is fixed once a content exists, so the box is disabled in an edit.
                // Other tests use this to tell an edit from a new content.
                QVERIFY(!dlg->findChild<QComboBox*>(QStringLiteral("contentType"))->isEnabled());
                QCOMPARE(dlg->findChild<QLineEdit*>(QStringLiteral("contentTitle"))->text(),
                         QStringLiteral("三张"));
                QCOMPARE(dlg->media(), before);
                QVERIFY(!dlg->media_changed());
                button_with_text(dlg, QStringLiteral("添加图片（可多选）…"))->click();
                // From here the list mixes two kinds of path: three copies already in the
                // content's folder and two outside sources. Saving must bring both into one folder
                // without losing the copies it reads from.
                QCOMPARE(dlg->media(), before + added);
                checked = true;
            }();
            return click_ok(d);
        });
        QVERIFY(click_row_action(page, 0, QStringLiteral("编辑")));
        QVERIFY(checked);
        QVERIFY(dialogs::shown_boxes().isEmpty());

        const QStringList after = cm::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
        // Order is kept, with the old copies first. The new 4.jpg is free to keep its name, but
        // new/1.jpg meets the existing 1.jpg and becomes 1_2.jpg. The folder count of 5 then shows
        // that no earlier copy or temporary file was left beside them.
        QCOMPARE(file_names(after),
                 (QStringList{QStringLiteral("1.jpg"), QStringLiteral("2.jpg"), QStringLiteral("3.jpg"),
                              QStringLiteral("4.jpg"), QStringLiteral("1_2.jpg")}));
        QDir folder(cm::media_dir(id));
        QCOMPARE(folder.entryList(QDir::Files).size(), 5);
        // The old copies keep their content (they were read before being replaced).
        QFile first(after.first());
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), QByteArray("media:三张/1.jpg"));
        QCOMPARE(cell(page, 0, 3), QStringLiteral("5 张图片"));
        QCOMPARE(flash_text(&page), QStringLiteral("内容「三张」已更新"));
    }

    // The editor's video and cover go in together: with the new content's row, and with the new
    // video when both are changed in an edit.
    void video_and_cover_saved_together() {
        ContentsPage page;
        auto save_with = [&](const QString& action, const QString& video, const QString& cover) {
            // The two selections are queued in the order in which the handler clicks the pickers,
            // video first and cover second. Swapping either pair would hand the picture to the
            // video picker.
            dialogs::push_file_selection({video});
            dialogs::push_file_selection({cover});
            dialogs::set_dialog_handler([&](QDialog* d) {
                auto* dlg = qobject_cast<ContentEditDialog*>(d);
                // The box is enabled only for a new content, so the same handler serves both the
                // creation and the edit.
                if (auto* type_box = dlg->findChild<QComboBox*>(QStringLiteral("contentType"));
                    type_box->isEnabled())
                    type_box->setCurrentIndex(type_box->findData(QStringLiteral("video")));
                dlg->findChild<QLineEdit*>(QStringLiteral("contentTitle"))
                    ->setText(QStringLiteral("封面视频"));
                button_with_text(dlg, QStringLiteral("选择视频…"))->click();
                button_with_text(dlg, QStringLiteral("竖版封面…"))->click();
                return click_ok(d);
            });
            // An empty action means "create"; otherwise the text names the row action to click on
            // row 0, which is the one content in this test.
            if (action.isEmpty())
                button_with_text(&page, QStringLiteral("＋ 新建内容"))->click();
            else
                QVERIFY(click_row_action(page, 0, action));
            QVERIFY(dialogs::shown_boxes().isEmpty());
        };
        // Returns a visible marker instead of empty bytes when the file cannot be opened, so a
        // failed comparison shows that the file was absent and not merely empty.
        auto read = [](const QString& path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
        };
        save_with({}, make_file(QStringLiteral("v1/clip.mp4")), make_cover(QStringLiteral("v1/cover.jpg")));
        const qint64 id = cm::list_contents().first().value(QStringLiteral("id")).toLongLong();
        // Checked with endsWith() because the encoded picture comes first and the marker follows
        // it. A match also shows that the cover was copied byte for byte and not encoded again.
        QVERIFY(read(covers::load(id).portrait).endsWith("media:v1/cover.jpg"));

        save_with(QStringLiteral("编辑"), make_file(QStringLiteral("v2/clip.mp4")),
                  make_cover(QStringLiteral("v2/cover.png")));
        const QStringList media = cm::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
        QCOMPARE(read(media.value(0)), QByteArray("media:v2/clip.mp4"));
        const covers::Covers stored = covers::load(id);
        QVERIFY(read(stored.portrait).endsWith("media:v2/cover.png"));
        QCOMPARE(QFileInfo(stored.portrait).path(), covers::cover_dir(id));
        // The first cover was a .jpg and the second a .png, so the new one does not simply
        // overwrite the old by name. A count of 1 requires that the earlier cover was removed.
        QCOMPARE(QDir(covers::cover_dir(id)).entryList(QDir::Files).size(), 1);
        // Hidden folders are listed too, so a working folder left behind by a save would show up
        // here even with a leading dot. The listing is sorted by name, which puts "content_"
        // before "cover_".
        QCOMPARE(QDir(base->data(QStringLiteral("media")))
                     .entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{QStringLiteral("content_%1").arg(id), QStringLiteral("cover_%1").arg(id)}));
    }

    void edit_title_only_leaves_media_alone() {
        const qint64 id =
            make_content(QStringLiteral("video"), QStringLiteral("旧标题"), {QStringLiteral("v.mp4")});
        const QStringList before = cm::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
        // A copy gone missing is not tested when the media are untouched.
        QVERIFY(QFile::remove(before.first()));
        ContentsPage page;
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dlg = qobject_cast<ContentEditDialog*>(d);
            [&] {
                // The lambda serves the checks' plain return, as in the other handlers. The title
                // is set after it, outside, so the edit still goes through when one of these
                // checks fails.
                QVERIFY(button_with_text(dlg, QStringLiteral("选择视频…")) != nullptr);
                QCOMPARE(dlg->findChild<QListWidget*>(QStringLiteral("mediaList"))->count(), 1);
                QVERIFY(!dlg->media_changed());
            }();
            dlg->findChild<QLineEdit*>(QStringLiteral("contentTitle"))->setText(QStringLiteral(" 新标题 "));
            return click_ok(d);
        });
        QVERIFY(click_row_action(page, 0, QStringLiteral("编辑")));
        QVERIFY(dialogs::shown_boxes().isEmpty());
        const Row row = *cm::get_content(id);
        QCOMPARE(row.value(QStringLiteral("title")).toString(), QStringLiteral("新标题"));
        // The stored list must still name the deleted copy. An edit that saved the media again
        // would have had to read that file and would have failed with a box.
        QCOMPARE(row.value(QStringLiteral("media_paths")).toStringList(), before);
        QCOMPARE(cell(page, 0, 1), QStringLiteral("新标题"));
    }

    void store_error_after_editor_closed() {
        const QString image = make_file(QStringLiteral("gone.jpg"));
        ContentsPage page;
        dialogs::push_file_selection({image});
        dialogs::set_dialog_handler([&](QDialog* d) {
            auto* dlg = qobject_cast<ContentEditDialog*>(d);
            dlg->findChild<QLineEdit*>(QStringLiteral("contentTitle"))->setText(QStringLiteral("消失"));
            button_with_text(dlg, QStringLiteral("添加图片（可多选）…"))->click();
            // The order matters: OK is clicked while the file still exists, so the editor accepts.
            // The file is removed before the handler returns, so it is the page's save that finds
            // it gone, and the error comes from the store.
            const int result = click_ok(d);
            QFile::remove(image); // between choosing and saving
            return result;
        });
        button_with_text(&page, QStringLiteral("＋ 新建内容"))->click();
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        const auto box = dialogs::shown_boxes().first();
        QCOMPARE(box.kind, QStringLiteral("critical"));
        QCOMPARE(box.title, QStringLiteral("保存失败"));
        // Only the start is compared, because the message goes on after the colon and the file
        // lies in a temporary folder whose path changes between runs.
        QVERIFY2(box.text.startsWith(QStringLiteral("素材入库失败：素材文件不存在：")), qPrintable(box.text));
        QVERIFY(cm::list_contents().isEmpty());
        QCOMPARE(flash_text(&page), QString());
    }

    void table_columns_and_filters() {
        const qint64 note =
            make_content(QStringLiteral("image_note"), QStringLiteral("春季图文"),
                         {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        const qint64 video =
            make_content(QStringLiteral("video"), QStringLiteral("夏季视频"), {QStringLiteral("v.mp4")});
        const qint64 empty =
            make_content(QStringLiteral("video"), QStringLiteral("空素材"), {QStringLiteral("w.mp4")});
        auto& db = Database::instance();
        // Written with plain SQL to reach states that the normal creation does not give, such as a
        // content without media, and to fix the creation time so that its display can be checked:
        // '2024-03-05 08:09:10' must appear as "03-05 08:09".
        db.execute(QStringLiteral("UPDATE contents SET media_paths='[]', tags='#夏天', status='ready', "
                                  "created_at='2024-03-05 08:09:10' WHERE id=?"),
                   {empty});
        cm::set_status(video, QStringLiteral("ready"));

        ContentsPage page;
        QCOMPARE(page.model()->columnCount(), 7);
        QCOMPARE(page.table()->verticalHeader()->defaultSectionSize(), 38);
        QCOMPARE(row_count(page), 3);
        // Newest first.
        QCOMPARE(cell(page, 0, 1), QStringLiteral("空素材"));
        QCOMPARE(cell(page, 0, 3), QStringLiteral("未配置"));
        QCOMPARE(cell(page, 0, 4), QStringLiteral("#夏天"));
        QCOMPARE(cell(page, 0, 5), QStringLiteral("03-05 08:09"));
        QCOMPARE(cell(page, 1, 3), QStringLiteral("1 个视频"));
        QCOMPARE(cell(page, 2, 3), QStringLiteral("3 张图片"));
        QCOMPARE(cell(page, 2, 4), QStringLiteral("—"));
        QCOMPARE(page.model()->index(1, 2).data(Qt::ForegroundRole).value<QBrush>().color(),
                 QColor(QStringLiteral("#4a7dfa")));
        QCOMPARE(page.model()->index(2, 2).data(Qt::ForegroundRole).value<QBrush>().color(),
                 QColor(QStringLiteral("#6b7280")));

        auto* search = page.findChild<QLineEdit*>(QStringLiteral("contentSearch"));
        auto* type = page.findChild<QComboBox*>(QStringLiteral("typeFilter"));
        auto* status = page.findChild<QComboBox*>(QStringLiteral("statusFilter"));
        // The blanks must be trimmed. "季" occurs in 春季图文 and 夏季视频 but not in 空素材, which gives 2
        // rows. Typing is applied after a pause, hence the retrying comparison; the combo boxes
        // below act at once and are compared directly.
        search->setText(QStringLiteral("  季 "));
        QTRY_COMPARE(row_count(page), 2);
        type->setCurrentIndex(type->findData(QStringLiteral("image_note")));
        QCOMPARE(row_count(page), 1);
        QCOMPARE(page.current_rows().first().value(QStringLiteral("id")).toLongLong(), note);
        // Clearing the text starts the pause again, but the status change below refreshes
        // immediately and must use the field's current, empty text. The two ready contents then
        // show; with the old "季" still applied, only 夏季视频 would remain.
        search->clear();
        type->setCurrentIndex(0);
        status->setCurrentIndex(status->findData(QStringLiteral("ready")));
        QCOMPARE(row_count(page), 2);
        QCOMPARE(cell(page, 0, 2), QStringLiteral("待发布"));
    }

    // The page's share of the window at its first size (1080 wide, less the navigation) and of a
    // window 200 px wider.
    void row_actions_and_title_fit_the_default_window() {
        QFile qss(QStringLiteral(TARN_TEST_SOURCE_DIR "/src/ui/styles.qss"));
        QVERIFY(qss.open(QIODevice::ReadOnly));
        // Button padding and column widths depend on the application's style, so the real style
        // sheet is used. It is set on the whole application, and the last step of the test clears
        // it so that later tests run unstyled.
        qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
        // A long title and five tags make the two columns compete for width. The copy made below
        // adds "（副本）" and is the longest title in the table.
        const qint64 source = make_content(
            QStringLiteral("video"), QStringLiteral("第500期 · 秋冬穿搭灵感合集"), {QStringLiteral("v.mp4")});
        Database::instance().execute(QStringLiteral("UPDATE contents SET tags = ? WHERE id = ?"),
                                     {QStringLiteral("#穿搭 #日常 #通勤 #秋冬 #第500期"), source});
        cm::copy_as_template(source);
        ContentsPage page;
        page.resize(880, 720);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QHeaderView* header = page.table()->horizontalHeader();
        // Retried because the columns settle as events are processed after showing. The condition
        // means that the table needs no horizontal scrolling, which would push the actions out of
        // view.
        QTRY_VERIFY(header->length() <= page.table()->viewport()->width());
        const QRect viewport = page.table()->viewport()->rect();
        for (int row = 0; row < 2; ++row) {
            const QModelIndex index = page.model()->index(row, ContentsModel::ColActions);
            const QRect cell = page.table()->visualRect(index);
            const auto buttons = page.actions()->buttons(cell, page.actions()->row_actions(index));
            QCOMPARE(buttons.size(), 4);
            for (const auto& b : buttons) {
                const QString text = page.actions()->action_text(b.action);
                // Both tests are needed: a button can lie inside its cell while the cell itself
                // reaches past the visible area. The width check below then makes sure that the
                // label fits into the button uncut.
                QVERIFY2(cell.contains(b.rect) && viewport.contains(b.rect), qPrintable(text));
                QVERIFY2(b.rect.width() > page.table()->fontMetrics().horizontalAdvance(text),
                         qPrintable(text));
            }
        }
        // A title cut short keeps its end, so a copy is told from its source.
        const QModelIndex copy = page.model()->index(0, ContentsModel::ColTitle);
        QCOMPARE(copy.data().toString(), QStringLiteral("第500期 · 秋冬穿搭灵感合集（副本）"));
        QStyleOptionViewItem option;
        // Asks the delegate for its style option as the view would before painting, since the
        // elide mode set there is what decides which part of a long title is cut.
        option.initFrom(page.table());
        page.actions()->initStyleOption(&option, copy);
        QCOMPARE(option.textElideMode, Qt::ElideMiddle);
        const int title_width = header->sectionSize(ContentsModel::ColTitle);
        QVERIFY2(title_width >= header->sectionSize(ContentsModel::ColTags),
                 qPrintable(QString::number(title_width)));
        // Repeats the cut with the real font and 8 pixels less than the column's width. Eliding in
        // the middle must leave enough room for the whole "（副本）" at the end; a narrower title
        // column would break this even with the right elide mode.
        QVERIFY(page.table()
                    ->fontMetrics()
                    .elidedText(copy.data().toString(), Qt::ElideMiddle, title_width - 8)
                    .endsWith(QStringLiteral("（副本）")));

        // The spare width goes to the title (and the tags it had to give up); nothing else grows.
        QList<int> others;
        for (int c : {ContentsModel::ColType, ContentsModel::ColStatus, ContentsModel::ColMedia,
                      ContentsModel::ColCreated, ContentsModel::ColActions})
            others << header->sectionSize(c);
        const int tags_width = header->sectionSize(ContentsModel::ColTags);
        page.resize(1080, 720);
        // The window grows from 880 to 1080, so title and tags together must gain exactly those
        // 200 pixels. The sum is compared because the tags may take back some width, while the
        // next check requires that the title itself grew.
        QTRY_COMPARE(header->sectionSize(ContentsModel::ColTitle) +
                         header->sectionSize(ContentsModel::ColTags),
                     title_width + tags_width + 200);
        QVERIFY(header->sectionSize(ContentsModel::ColTitle) > title_width);
        QList<int> after;
        for (int c : {ContentsModel::ColType, ContentsModel::ColStatus, ContentsModel::ColMedia,
                      ContentsModel::ColCreated, ContentsModel::ColActions})
            after << header->sectionSize(c);
        QCOMPARE(after, others);
        qApp->setStyleSheet(QString());
    }

    // Shown rows of a model as one text per row: what the user sees in every column.
    static QStringList shown(const ContentsModel& model) {
        // A helper although it stands among the slots: it takes a parameter, so QtTest does not
        // run it. The id comes first in each row, so two rows with equal texts but different
        // identity still compare as different. The actions column is left out, as it holds painted
        // buttons.
        QStringList out;
        for (int r = 0; r < model.rowCount(); ++r) {
            QStringList cells{QString::number(model.index(r, 0).data(ContentsModel::IdRole).toLongLong())};
            for (int c = 0; c < ContentsModel::ColActions; ++c)
                cells << model.index(r, c).data().toString();
            out << cells.join(QLatin1Char('|'));
        }
        return out;
    }

    // Random writes (by the store, by plain SQL, rolled back, through another connection) between
    // refreshes with random filters and sorts; after each refresh the model that reads only what
    // changed must show what a model reading everything shows. `lose_changes` drops the newest
    // entry of the change log before each refresh: the check must catch that.
    int incremental_mismatches(bool lose_changes, qint64* read_singly) {
        auto& db = Database::instance();
        // A fixed seed makes every run perform the same steps, so a mismatch can be reproduced.
        // pick(n) takes a plain remainder instead of a standard distribution, whose results may
        // differ between library implementations; it yields 0 to n-1, and n must be above zero.
        std::mt19937 rng(20270102u);
        auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
        // The words serve both as row texts and as search terms. They include "a" and "A" for case
        // handling, and "%" and "_", which are wildcards in SQL LIKE, so that both ways of reading
        // must agree on such input.
        const QStringList words{QStringLiteral("春"),  QStringLiteral("夏日"), QStringLiteral("a"),
                                QStringLiteral("A"),   QStringLiteral("%"),    QStringLiteral("_x"),
                                QStringLiteral("秋冬")};
        auto text = [&] {
            QString t;
            for (int i = 0, n = 1 + pick(3); i < n; ++i)
                t += words.at(pick(int(words.size())));
            return t;
        };
        const QStringList types{QStringLiteral("image_note"), QStringLiteral("video")};
        const QStringList statuses{QStringLiteral("draft"), QStringLiteral("ready")};
        // Gives 0 to 3 paths, so empty lists occur as well. The files do not exist, which is fine
        // because the comparison covers what the rows show.
        auto media = [&] {
            QStringList paths;
            for (int i = 0, n = pick(4); i < n; ++i)
                paths << QStringLiteral("/m/%1.jpg").arg(i);
            return cm::encode_media_paths(paths);
        };
        auto insert = [&] {
            db.execute(QStringLiteral("INSERT INTO contents (type, title, body, tags, media_paths, status) "
                                      "VALUES (?, ?, ?, ?, ?, ?)"),
                       {types.at(pick(2)), text(), text(), text(), media(), statuses.at(pick(2))});
        };
        // Returns 0 when the table has been emptied. Row ids assigned by SQLite start at 1, so the
        // updates and deletes below then match nothing and the step goes on harmlessly.
        auto some_id = [&]() -> qint64 {
            const Rows ids = db.query(QStringLiteral("SELECT id FROM contents"));
            return ids.isEmpty() ? 0 : ids.at(pick(int(ids.size()))).value(QStringLiteral("id")).toLongLong();
        };
        for (int i = 0; i < 12; ++i)
            insert();
        // A second connection to the same database file. The change log lives in the temp schema,
        // which SQLite keeps private to a connection, so writes made here cannot be entered in the
        // log and the model has to notice them by another way.
        sqlite3* other = nullptr;
        sqlite3_open(db.db_path().toUtf8().constData(), &other);

        // Lives through all 150 steps and carries its rows from one refresh to the next, whereas
        // the model it is compared with is built anew in each step. A row handled wrongly once can
        // therefore show up steps later.
        ContentsModel incremental;
        int sort_column = -1;
        Qt::SortOrder sort_order = Qt::AscendingOrder;
        QString search, type, status;
        int mismatches = 0;
        for (int step = 0; step < 150; ++step) {
            // 0 to 3 writes. Steps without a write matter too: they test a refresh where only the
            // filter or the sort changed, or nothing at all.
            for (int op = 0, n = pick(4); op < n; ++op) {
                const qint64 id = some_id();
                switch (pick(7)) {
                case 0:
                    insert();
                    break;
                case 1:
                    if (id)
                        cm::set_status(id, statuses.at(pick(2)));
                    break;
                case 2: {
                    const QString column = QStringList{QStringLiteral("title"), QStringLiteral("body"),
                                                       QStringLiteral("tags"), QStringLiteral("type")}
                                               .at(pick(4));
                    // A column name cannot be bound as a parameter, so it is inserted into the
                    // text from the fixed list above. The type column gets one of the two valid
                    // types and the others get random words.
                    db.execute(QStringLiteral("UPDATE contents SET %1 = ? WHERE id = ?").arg(column),
                               {column == QLatin1String("type") ? types.at(pick(2)) : text(), id});
                    break;
                }
                case 3:
                    db.execute(QStringLiteral("UPDATE contents SET media_paths = ? WHERE id = ?"),
                               {media(), id});
                    break;
                case 4:
                    db.execute(QStringLiteral("DELETE FROM contents WHERE id = ?"), {id});
                    break;
                case 5:
                    // The exception leaves the transaction block, which undoes the update and
                    // passes the exception on to the catch here. Neither model may show "rolled
                    // back" afterwards, whatever was noted about the row in between.
                    try {
                        db.transaction([&] {
                            db.execute(
                                QStringLiteral("UPDATE contents SET title = 'rolled back' WHERE id = ?"),
                                {id});
                            throw std::runtime_error("undone");
                        });
                    } catch (const std::runtime_error&) {
                    }
                    break;
                case 6: {
                    // The text is pasted into the statement, which relies on the word list: no
                    // word has a single quote that would end the literal, and none has a digit, so
                    // a "%" in the text cannot form a place marker for the second arg(). Words
                    // added to the list must keep to this.
                    const QByteArray sql = QStringLiteral("UPDATE contents SET title = '%1' WHERE id = %2")
                                               .arg(text())
                                               .arg(id)
                                               .toUtf8();
                    sqlite3_exec(other, sql.constData(), nullptr, nullptr, nullptr);
                    break;
                }
                }
            }
            // The filters stay for a few steps at a time, as they do while the user works.
            if (pick(3) == 0) {
                // About every third step draws new filters. Search and type are empty half of the
                // time and the status two times in three, so the combinations range from the whole
                // table to very few rows.
                search = pick(2) ? QString() : words.at(pick(int(words.size())));
                type = pick(2) ? QString() : types.at(pick(2));
                status = pick(3) ? QString() : statuses.at(pick(2));
            }
            if (pick(5) == 0) {
                // Gives -1 to ColumnCount - 1, where -1 is Qt's value for no sort column and so
                // brings back the model's own order.
                sort_column = pick(ContentsModel::ColumnCount + 1) - 1;
                sort_order = pick(2) ? Qt::AscendingOrder : Qt::DescendingOrder;
                incremental.sort(sort_column, sort_order);
            }
            // Step 0 is left out because the model has not been refreshed yet. Later the highest
            // seq is deleted, at most one entry per step; with an empty log the statement does
            // nothing.
            if (lose_changes && step > 0)
                db.execute(
                    QStringLiteral("DELETE FROM temp.tarn_contents_changes WHERE seq = (SELECT max(seq) "
                                   "FROM temp.tarn_contents_changes)"));
            incremental.refresh(search, type, status);
            // Sorted before it is loaded so that it has the same column and direction as the
            // long-lived model. Then the row order is part of the comparison, not just the set of
            // rows.
            ContentsModel full;
            full.sort(sort_column, sort_order);
            full.reload(search, type, status);
            // Counted instead of asserted, because the two callers want opposite outcomes: one
            // requires 0 and the other at least 1.
            if (shown(full) != shown(incremental))
                ++mismatches;
        }
        sqlite3_close(other);
        *read_singly = incremental.rows_read_singly();
        return mismatches;
    }

    void incremental_refresh_shows_what_a_full_read_shows() {
        qint64 read_singly = 0;
        QCOMPARE(incremental_mismatches(false, &read_singly), 0);
        QVERIFY(read_singly > 0); // it did read changes one by one, not only whole lists
    }

    void a_change_log_that_loses_entries_is_caught() {
        qint64 read_singly = 0;
        // Guards the comparison itself. If losing log entries went unnoticed here, the zero
        // mismatches demanded by the test above would prove nothing.
        QVERIFY(incremental_mismatches(true, &read_singly) > 0);
    }

    void search_keystrokes_are_coalesced_and_end_on_the_last_one() {
        for (const char* title : {"sun", "sunny", "sunny day"})
            make_content(QStringLiteral("video"), QString::fromUtf8(title), {QStringLiteral("v.mp4")});
        ContentsPage page;
        QCOMPARE(row_count(page), 3);
        auto* search = page.findChild<QLineEdit*>(QStringLiteral("contentSearch"));
        // Counts model resets as reads of the list. It is created after the page, so the first
        // load is not counted.
        QSignalSpy reads(page.model(), &QAbstractItemModel::modelReset);
        QTest::keyClicks(search, QStringLiteral("sunny d"));
        // The seven keystrokes arrive without a pause between them, so nothing may have been read
        // yet. After the pause exactly one read follows, with the full text "sunny d", which only
        // "sunny day" contains.
        QCOMPARE(reads.count(), 0);
        QTRY_COMPARE(reads.count(), 1);
        QCOMPARE(row_count(page), 1);
        QCOMPARE(cell(page, 0, 1), QStringLiteral("sunny day"));
        // Enter does not wait for the pause.
        QTest::keyClick(search, Qt::Key_Backspace);
        // Backspace leaves "sunny " with a trailing blank. Trimmed, it matches both "sunny" and
        // "sunny day", hence 2 rows; untrimmed it would match only the latter. The read happens
        // within the key press, so it is compared without waiting.
        QTest::keyClick(search, Qt::Key_Return);
        QCOMPARE(reads.count(), 2);
        QCOMPARE(row_count(page), 2);
        // The Backspace had started a new pause. Waiting for twice its length shows that Enter
        // cancelled it, since otherwise a third read would be counted.
        QTest::qWait(ContentsPage::SEARCH_DEBOUNCE_MS * 2);
        QCOMPARE(reads.count(), 2);
    }

    void header_click_sorts_and_the_selection_follows_its_row() {
        for (const char* title : {"b 第二", "c 第三", "a 第一"})
            make_content(QStringLiteral("video"), QString::fromUtf8(title), {QStringLiteral("v.mp4")});
        ContentsPage page;
        page.resize(1080, 720);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto titles = [&] {
            QStringList out;
            for (int r = 0; r < row_count(page); ++r)
                out << cell(page, r, ContentsModel::ColTitle);
            return out;
        };
        QCOMPARE(titles(), (QStringList{"a 第一", "c 第三", "b 第二"})); // newest first
        // Selects "c 第三", which stands in the middle now and moves to an end in either sort
        // direction, so a selection that stuck to row 1 would be noticed.
        page.table()->selectRow(1);
        QHeaderView* header = page.table()->horizontalHeader();
        // sectionViewportPosition() gives the left edge of the column in the header's viewport.
        // Ten pixels further in, at half height, the click lands on the section and not on the
        // border used for resizing.
        const QPoint title_header(header->sectionViewportPosition(ContentsModel::ColTitle) + 10,
                                  header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title_header);
        // The titles start with different Latin letters, so the expected order does not depend on
        // how the Chinese characters are collated.
        const QStringList ascending{"a 第一", "b 第二", "c 第三"};
        const QStringList descending{"c 第三", "b 第二", "a 第一"};
        const QStringList first_click = titles();
        // Either direction is accepted for the first click; what is fixed is that the second click
        // reverses it.
        QVERIFY2(first_click == ascending || first_click == descending, qPrintable(first_click.join(',')));
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title_header);
        QCOMPARE(titles(), first_click == ascending ? descending : ascending);
        // current_rows() has to follow the sorted order, since row numbers taken from the table
        // are used to look up contents.
        QCOMPARE(page.current_rows().first().value(QStringLiteral("title")).toString(), titles().first());
        const QModelIndexList selected = page.table()->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(cell(page, selected.first().row(), ContentsModel::ColTitle), QStringLiteral("c 第三"));
        // A refresh keeps the chosen order.
        page.refresh();
        QCOMPARE(titles(), first_click == ascending ? descending : ascending);
    }

    void row_actions_by_keyboard_and_context_menu() {
        make_content(QStringLiteral("video"), QStringLiteral("旧的"), {QStringLiteral("v.mp4")});
        make_content(QStringLiteral("video"), QStringLiteral("新的"), {QStringLiteral("w.mp4")});
        ContentsPage page;
        page.resize(1080, 720);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTableView* table = page.table();
        table->setFocus();
        table->setCurrentIndex(page.model()->index(1, ContentsModel::ColTitle));

        // The menu key offers the row's actions, the same as its buttons.
        QContextMenuEvent key_menu(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                   table->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(table, &key_menu);
        QMenu* menu = page.actions()->menu();
        QVERIFY(menu);
        QStringList offered;
        for (QAction* a : menu->actions())
            offered << a->text();
        QCOMPARE(offered, row_action_texts(page, 1));
        // Fetched by position, so a new action in front of it would change what is triggered. Row
        // 1 is the older content, and the message names "旧的" to show that the menu acted on that
        // row.
        menu->actions().at(1)->trigger(); // 标记待发布 of "旧的"
        menu->close();
        QCOMPARE(flash_text(&page), QStringLiteral("「旧的」已待发布"));

        // A right click on another row offers that row's actions and makes it current.
        const QRect first = table->visualRect(page.model()->index(0, ContentsModel::ColTitle));
        QContextMenuEvent right_click(QContextMenuEvent::Mouse, first.center(),
                                      table->viewport()->mapToGlobal(first.center()));
        QApplication::sendEvent(table->viewport(), &right_click);
        QCOMPARE(table->currentIndex().row(), 0);
        QVERIFY(page.actions()->menu());
        // "新的" is still a draft and so offers 标记待发布 in second place. "旧的" has just become ready
        // and offers the way back instead, so a menu still built for the former row would be
        // caught here.
        QCOMPARE(page.actions()->menu()->actions().at(1)->text(), QStringLiteral("标记待发布"));
        page.actions()->menu()->close();

        // Enter runs the first action (编辑) on the current row.
        QString edited;
        // Rejecting makes this a pure probe: the title field tells which content was opened, and
        // nothing is saved.
        dialogs::set_dialog_handler([&](QDialog* d) {
            edited = d->findChild<QLineEdit*>(QStringLiteral("contentTitle"))->text();
            return int(QDialog::Rejected);
        });
        table->setCurrentIndex(page.model()->index(1, 0));
        QTest::keyClick(table, Qt::Key_Return);
        QCOMPARE(edited, QStringLiteral("旧的"));
    }

    void status_toggle() {
        make_content(QStringLiteral("video"), QStringLiteral("切换"), {QStringLiteral("v.mp4")});
        ContentsPage page;
        QVERIFY(click_row_action(page, 0, QStringLiteral("标记待发布")));
        QCOMPARE(cm::list_contents().first().value(QStringLiteral("status")).toString(),
                 QStringLiteral("ready"));
        QCOMPARE(flash_text(&page), QStringLiteral("「切换」已待发布"));
        QCOMPARE(cell(page, 0, 2), QStringLiteral("待发布"));
        // The row offers one of the two status actions according to its state, so after the change
        // the first label must be gone and the second one clickable.
        QVERIFY(!row_action_texts(page, 0).contains(QStringLiteral("标记待发布")));
        QVERIFY(click_row_action(page, 0, QStringLiteral("转回草稿")));
        QCOMPARE(cm::list_contents().first().value(QStringLiteral("status")).toString(),
                 QStringLiteral("draft"));
        QCOMPARE(flash_text(&page), QStringLiteral("「切换」已草稿"));
    }

    void copy_as_template() {
        const qint64 source = make_content(QStringLiteral("image_note"), QStringLiteral("春日穿搭"),
                                           {QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        // The source is made ready so that the copy's draft state, checked below, cannot simply
        // have been carried over from it.
        cm::set_status(source, QStringLiteral("ready"));
        ContentsPage page;
        QVERIFY(click_row_action(page, 0, QStringLiteral("复制为模板")));
        QCOMPARE(row_count(page), 2);
        QCOMPARE(cell(page, 0, 1), QStringLiteral("春日穿搭（副本）"));
        QCOMPARE(cell(page, 0, 2), QStringLiteral("草稿"));
        QCOMPARE(cell(page, 0, 3), QStringLiteral("2 张图片"));
        QCOMPARE(flash_text(&page), QStringLiteral("已创建副本「春日穿搭（副本）」，素材目录独立"));
        const qint64 copy = page.current_rows().first().value(QStringLiteral("id")).toLongLong();
        QVERIFY(copy != source);
        const QStringList copies = cm::get_content(copy)->value(QStringLiteral("media_paths")).toStringList();
        // The copy needs files in its own folder. If its paths pointed into the source's folder,
        // deleting the source would take the copy's media with it.
        QCOMPARE(QFileInfo(copies.first()).absolutePath(), QFileInfo(cm::media_dir(copy)).absoluteFilePath());
    }

    void delete_content() {
        const qint64 used =
            make_content(QStringLiteral("video"), QStringLiteral("已排任务"), {QStringLiteral("u.mp4")});
        make_content(QStringLiteral("video"), QStringLiteral("可删除"), {QStringLiteral("d.mp4")});
        // The task is already done, yet the reference alone must block the deletion, because the
        // task history still points to the content.
        Database::instance().execute(
            QStringLiteral("INSERT INTO publish_tasks (content_id, mode, status) VALUES (?, 'now', 'done')"),
            {used});
        ContentsPage page;
        QCOMPARE(cell(page, 1, 1), QStringLiteral("已排任务"));

        // No (also the default of an unanswered question) keeps everything.
        dialogs::push_answer(false);
        QVERIFY(click_row_action(page, 0, QStringLiteral("删除")));
        QCOMPARE(row_count(page), 2);
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes().first().kind, QStringLiteral("question"));
        QCOMPARE(dialogs::shown_boxes().first().title, QStringLiteral("删除内容"));
        QCOMPARE(dialogs::shown_boxes().first().text,
                 QStringLiteral("确定删除「可删除」吗？\n\n素材副本目录将一并删除，此操作不可恢复。"));

        // Empties the record so that the counts below start from zero: the 2 boxes are the
        // question, answered with yes, and the error that follows it.
        dialogs::shown_boxes().clear();
        dialogs::push_answer(true);
        QVERIFY(click_row_action(page, 1, QStringLiteral("删除")));
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        QCOMPARE(dialogs::shown_boxes().at(1).kind, QStringLiteral("critical"));
        QCOMPARE(dialogs::shown_boxes().at(1).title, QStringLiteral("删除失败"));
        QCOMPARE(dialogs::shown_boxes().at(1).text,
                 QStringLiteral("内容仍被发布任务历史引用，暂不能删除；请保留内容或先处理相关任务"));
        // A refused deletion must leave the folder alone as well; otherwise the content that stays
        // in the table would have lost its files.
        QVERIFY(QFileInfo::exists(cm::media_dir(used)));
        QCOMPARE(row_count(page), 2);

        dialogs::push_answer(true);
        QVERIFY(click_row_action(page, 0, QStringLiteral("删除")));
        QCOMPARE(row_count(page), 1);
        QCOMPARE(cell(page, 0, 1), QStringLiteral("已排任务"));
        QCOMPARE(flash_text(&page), QStringLiteral("已删除内容「可删除」及素材副本"));
    }

    // Another program holds the database's write lock past the busy time-out: the page reports it
    // in the delete's own box, and the content, its folder and the page stay as they were.
    void delete_under_a_lock_changes_nothing() {
        const qint64 id =
            make_content(QStringLiteral("video"), QStringLiteral("锁住"), {QStringLiteral("l.mp4")});
        ContentsPage page;
        // Set on the page's own connection to 100 ms, so the refusal comes quickly. The page was
        // built before the lock, so its first read was not affected by it.
        Database::instance().execute(QStringLiteral("PRAGMA busy_timeout = 100"));
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(Database::instance().db_path().toUtf8().constData(), &other), SQLITE_OK);
        // An exclusive transaction on a separate connection, as locks do not stand against the
        // connection that holds them. It stays open during the click, so the deletion cannot get
        // its write lock within the time-out.
        QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

        dialogs::push_answer(true);
        QVERIFY(click_row_action(page, 0, QStringLiteral("删除")));
        // The lock is released before the checks, because they read the database through the
        // store, and because a failing check returns at once and would leave the second connection
        // open.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);

        QCOMPARE(dialogs::shown_boxes().size(), 2);
        QCOMPARE(dialogs::shown_boxes().at(1).kind, QStringLiteral("critical"));
        QCOMPARE(dialogs::shown_boxes().at(1).title, QStringLiteral("删除失败"));
        QVERIFY2(dialogs::shown_boxes().at(1).text.startsWith(QStringLiteral("数据库正被其他程序占用")),
                 qPrintable(dialogs::shown_boxes().at(1).text));
        // The row and the folder must both still be there: the folder may not be removed when the
        // deletion of the row did not succeed.
        QVERIFY(cm::get_content(id));
        QVERIFY(QFileInfo::exists(cm::media_dir(id)));
        QCOMPARE(row_count(page), 1);
        QVERIFY(flash_text(&page).isEmpty());
    }
};

// Supplies main() with the QApplication that widgets need and runs the class above. Since the
// class with Q_OBJECT is declared in a .cpp file, its generated moc code is included after it,
// where the full class is known.
QTEST_MAIN(ContentsPageTest)
#include "test_ui_contents_page.moc"
