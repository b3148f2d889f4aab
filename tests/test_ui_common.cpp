/*
 * Checks the small shared UI helpers: time shortening, the self-hiding message label and the test
 * mode of the dialog functions. The label's hide delay and the dialog test state live outside the
 * objects under test, so values set in a test persist until they are set back or reset. The dialog
 * checks build on each other: queued answers are consumed first, then the record of shown boxes is
 * read, and a final reset empties it.
 */
#include "ui/common.h"
#include "ui/dialogs.h"

#include <QDialog>
#include <QtTest>

using tarn::ui::FlashLabel;
namespace dialogs = tarn::dialogs;

class UiCommonTest : public QObject {
    Q_OBJECT
private slots:
    void short_time_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("time stamp") << "2026-05-01 09:30:00"
                                    << "05-01 09:30";
        QTest::newRow("schedule time") << "2026-05-01 09:30"
                                       << "05-01 09:30";
        QTest::newRow("empty") << ""
                               << "—";
        // One character short of the 16 that reach the minutes, so the result is the dash, not a
        // clipped time.
        QTest::newRow("too short") << "2026-05-01 09:3"
                                   << "—";
    }
    void short_time() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QCOMPARE(tarn::ui::short_time(stored), shown);
    }

    // An older message's timer must not hide a newer message early.
    void flash_hides_after_the_latest_message() {
        QCOMPARE(FlashLabel::hide_delay_ms(), 6000);
        // Short enough to wait for, yet longer than one 350 ms pause. The second message comes at
        // about 350 ms, so at 700 ms the first timer's 600 ms are over while the second runs until
        // about 950 ms.
        FlashLabel::set_hide_delay_ms(600);
        QWidget page;
        auto* flash = new FlashLabel(&page);
        page.show();
        QCOMPARE(flash->objectName(), QStringLiteral("flashInfo"));
        QVERIFY(!flash->isVisible());
        flash->flash(QStringLiteral("第一条"));
        QVERIFY(flash->isVisible());
        QTest::qWait(350);
        flash->flash(QStringLiteral("第二条"));
        QCOMPARE(flash->text(), QStringLiteral("第二条"));
        QTest::qWait(350);
        QVERIFY(flash->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!flash->isVisible(), 3000);
        FlashLabel::set_hide_delay_ms(6000);
    }

    void test_mode_answers_and_records() {
        dialogs::set_test_mode(true);
        dialogs::reset();
        QVERIFY(!dialogs::ask_yes_no(nullptr, QStringLiteral("删除"),
                                     QStringLiteral("确定？"))); // empty queue: No
        dialogs::push_answer(true);
        dialogs::push_answer(false);
        QVERIFY(dialogs::ask_yes_no(nullptr, QStringLiteral("删除"), QStringLiteral("一")));
        QVERIFY(!dialogs::ask_yes_no(nullptr, QStringLiteral("删除"), QStringLiteral("二")));
        dialogs::critical(nullptr, QStringLiteral("保存失败"), QStringLiteral("原因"));
        // Three questions plus one error: the question answered by the empty queue is recorded
        // too.
        QCOMPARE(dialogs::shown_boxes().size(), 4);
        QCOMPARE(dialogs::shown_boxes().last().kind, QStringLiteral("critical"));
        QCOMPARE(dialogs::shown_boxes().last().title, QStringLiteral("保存失败"));

        QCOMPARE(dialogs::open_file(nullptr, {}, {}), QString());
        dialogs::push_file_selection({QStringLiteral("/a.jpg"), QStringLiteral("/b.jpg")});
        QCOMPARE(dialogs::open_files(nullptr, {}, {}), QStringList({"/a.jpg", "/b.jpg"}));

        QDialog dialog;
        // With no handler set, a dialog counts as rejected.
        QCOMPARE(dialogs::exec_dialog(&dialog), int(QDialog::Rejected));
        dialogs::set_dialog_handler([](QDialog* d) {
            d->setProperty("seen", true);
            return int(QDialog::Accepted);
        });
        QCOMPARE(dialogs::exec_dialog(&dialog), int(QDialog::Accepted));
        QVERIFY(dialog.property("seen").toBool());
        dialogs::reset();
        QVERIFY(dialogs::shown_boxes().isEmpty());
    }
};

QTEST_MAIN(UiCommonTest)
#include "test_ui_common.moc"
