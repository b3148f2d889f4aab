/*
 * Checks that Qt's own widgets show Chinese labels once the translation loader has run. The
 * catalogue is installed in initTestCase, which Qt Test calls before the test slots, so the
 * widgets built there already pick it up. The tests then read the labels of a message box and of a
 * line edit's context menu, with mnemonic marks stripped.
 */
#include "ui/qt_translations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace tarn;

namespace {

QString plain(QString text) {
    // "是(&Y)" and "&Yes" alike: compare what the user reads, without the mnemonic marks.
    text.remove(QLatin1Char('&'));
    return text;
}

} // namespace

class TestUiQtTranslations final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        const QString loaded = ui::install_qt_translations();
        QVERIFY2(loaded.endsWith(QStringLiteral("qtbase_zh_CN.qm")), qUtf8Printable(loaded));
    }

    void message_box_buttons_read_chinese() {

        QMessageBox box(QMessageBox::Question, QStringLiteral("删除"), QStringLiteral("确定删除？"),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
        const struct {
            QMessageBox::StandardButton button;
            QString text;
        } rows[] = {
            {QMessageBox::Yes, QStringLiteral("是")},
            {QMessageBox::No, QStringLiteral("否")},
            {QMessageBox::Ok, QStringLiteral("确定")},
            {QMessageBox::Cancel, QStringLiteral("取消")},
        };
        for (const auto& row : rows) {
            QAbstractButton* button = box.button(row.button);
            QVERIFY(button);
            // A prefix match, because "是(&Y)" becomes "是(Y)" in plain() and still has to count as
            // "是".
            QVERIFY2(plain(button->text()).startsWith(row.text), qUtf8Printable(button->text()));
        }
    }

    void text_field_menu_reads_chinese() {
        QLineEdit edit(QStringLiteral("标题"));
        // The caller owns the menu createStandardContextMenu returns, so the unique_ptr has to
        // delete it.
        std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QStringList texts;
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                texts << plain(action->text());
        // Searches for a substring, so a mnemonic letter or shortcut after the word does not
        // matter.
        QVERIFY2(texts.join(QLatin1Char('|')).contains(QStringLiteral("粘贴")),
                 qUtf8Printable(texts.join(QLatin1Char('|'))));
    }
};

QTEST_MAIN(TestUiQtTranslations)
#include "test_ui_qt_translations.moc"
