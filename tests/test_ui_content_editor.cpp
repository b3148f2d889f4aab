// The content editor's per-platform counters and per-platform texts.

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
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QtTest>

using namespace tarn;
namespace cm = tarn::content_manager;

namespace {

template <class T> T* child(QWidget* w, const char* name) {
    return w->findChild<T*>(QLatin1String(name));
}

} // namespace

class ContentEditorTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempBase> _base;

private slots:
    void init() {
        _base = std::make_unique<test::TempBase>();
        dialogs::set_test_mode(true);
        dialogs::reset();
    }
    void cleanup() {
        CopyProgressDialog::set_threshold(300LL * 1024 * 1024);
        dialogs::reset();
        _base.reset();
    }

    // Counters follow typing, the ticked platforms and each platform's own text.
    void counters_per_ticked_platform() {
        ContentEditDialog dlg(std::nullopt, nullptr);
        auto* type_box = child<QComboBox>(&dlg, "contentType");
        type_box->setCurrentIndex(type_box->findData(cm::TYPE_VIDEO));
        child<QLineEdit>(&dlg, "contentTitle")
            ->setText(QStringLiteral("春日穿搭OOTD分享") + QString(25, u'x'));
        child<QLineEdit>(&dlg, "contentTags")->setText(QStringLiteral("#a #b，#c、#d,#e #f"));
        const QString title = child<QLabel>(&dlg, "titleCounter")->text();
        // 6 CJK + 29 ASCII: 35 on 抖音, 20.5 halves-counted on 小红书 (over, in red).
        QVERIFY2(title.contains(QStringLiteral("抖音 35/30")), qPrintable(title));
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
        child<QLineEdit>(&dlg, "platformTitle")->setText(QStringLiteral("短标题ab"));
        QVERIFY(child<QLabel>(&dlg, "titleCounter")->text().contains(QStringLiteral("小红书 4/20")));
        QVERIFY(child<QLabel>(&dlg, "titleCounter")->text().contains(QStringLiteral("快手 35/50")));
    }

    // Texts typed for two platforms survive switching between them and are saved with the
    // content; editing shows them again.
    void platform_texts_saved_and_shown_again() {
        const QString image = _base->file(QStringLiteral("a.jpg"));
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("jpg");
        f.close();
        dialogs::push_file_selection({image});
        ContentsPage page;
        dialogs::set_dialog_handler([&](QDialog* d) {
            child<QLineEdit>(d, "contentTitle")->setText(QStringLiteral("通用"));
            for (auto* b : d->findChildren<QPushButton*>())
                if (b->text() == QStringLiteral("添加图片（可多选）…"))
                    b->click();
            auto* picker = child<QComboBox>(d, "platformTextPicker");
            picker->setCurrentIndex(picker->findData(QStringLiteral("douyin")));
            child<QLineEdit>(d, "platformTitle")->setText(QStringLiteral("抖音标题"));
            picker->setCurrentIndex(picker->findData(QStringLiteral("kuaishou")));
            child<QPlainTextEdit>(d, "platformBody")->setPlainText(QStringLiteral("快手正文"));
            child<QLineEdit>(d, "platformTags")->setText(QStringLiteral("#快手"));
            picker->setCurrentIndex(picker->findData(QStringLiteral("douyin")));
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
        QCOMPARE(saved.keys(), (QStringList{"douyin", "kuaishou"}));
        QCOMPARE(saved.value(QStringLiteral("douyin")).title, QStringLiteral("抖音标题"));
        QCOMPARE(saved.value(QStringLiteral("kuaishou")).body, QStringLiteral("快手正文"));
        QCOMPARE(saved.value(QStringLiteral("kuaishou")).tags, QStringLiteral("#快手"));

        ContentEditDialog again(contents.first(), nullptr);
        auto* picker = child<QComboBox>(&again, "platformTextPicker");
        picker->setCurrentIndex(picker->findData(QStringLiteral("kuaishou")));
        QCOMPARE(child<QPlainTextEdit>(&again, "platformBody")->toPlainText(), QStringLiteral("快手正文"));
        QCOMPARE(again.platform_texts(), saved);
    }

    // A big copy shows progress; cancel fails the save and leaves the content as it was, for a
    // new content and for replaced media.
    void cancelled_copy_leaves_content_as_it_was() {
        CopyProgressDialog::set_threshold(1024);
        const QString small = _base->file(QStringLiteral("small.mp4"));
        const QString big = _base->file(QStringLiteral("big.mp4"));
        for (const auto& [path, size] : {std::pair{small, qint64(10)}, std::pair{big, qint64(70) << 20}}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size));
        }
        const qint64 id = cm::create_content(cm::TYPE_VIDEO, QStringLiteral("原标题"), {}, {}, {small});
        const QStringList stored = cm::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
        const QStringList folders_before =
            QDir(_base->data(QStringLiteral("media")))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        ContentsPage page;
        int progress_seen = 0;
        auto cancel_progress = [&] {
            QTimer::singleShot(0, [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* p = qobject_cast<QProgressDialog*>(w); p && p->isVisible()) {
                        ++progress_seen;
                        p->cancel();
                    }
            });
        };
        QString typed_title = QStringLiteral("新内容");
        dialogs::set_dialog_handler([&](QDialog* d) {
            child<QLineEdit>(d, "contentTitle")->setText(typed_title);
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
        for (const auto& b :
             page.actions()->buttons(page.table()->visualRect(index), page.actions()->row_actions(index)))
            if (page.actions()->action_text(b.action) == QStringLiteral("编辑"))
                edit_at = b.rect.center();
        QVERIFY(!edit_at.isNull());
        QTest::mouseClick(page.table()->viewport(), Qt::LeftButton, {}, edit_at);
        QCOMPARE(progress_seen, 2);
        QCOMPARE(dialogs::shown_boxes().size(), 2);
        QVERIFY(dialogs::shown_boxes().last().text.contains(QStringLiteral("已取消")));
        const Row after = *cm::get_content(id);
        QCOMPARE(after.value(QStringLiteral("title")).toString(), QStringLiteral("原标题"));
        QCOMPARE(after.value(QStringLiteral("media_paths")).toStringList(), stored);
        QVERIFY(QFileInfo::exists(stored.first()));
        QCOMPARE(QDir(_base->data(QStringLiteral("media")))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 folders_before);
    }
};

QTEST_MAIN(ContentEditorTest)
#include "test_ui_content_editor.moc"
