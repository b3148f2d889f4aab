/*
 * Drives the settings page, a main window and the backup controls through real widget events, then
 * checks three places for agreement: the text on screen, config.json on disk and the value in
 * force. A test usually writes a config file first, builds AppConfig and the page over it, then
 * types or clicks and reads the file again. Where a Settings object is built as well, page and
 * test share it, so its changed signal can be counted and a change made from outside must reach
 * the fields. Dialogs run in a test mode whose handler, file choices and answers have to be set
 * before the click that uses them. The program supplies its own main because of how the process
 * has to end on Windows.
 */
#include "support/damaged_db.h"
#include "support/test_env.h"

#include "accounts/login_controller.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/backup.h"
#include "db/database.h"
#include "db/integrity.h"
#include "engine/engine_capabilities.h"
#include "engine/publish_adapter.h"
#include "publish/scheduler.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/pages/settings_page.h"
#include "ui/tray.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest>

#include <cstdio>
#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

using namespace tarn;
using K = Settings::Key;

namespace {

// Reads the file from disk on each call, so it shows what was stored and not what the page holds
// in memory. A file that cannot be opened, or that holds no JSON object, gives an empty object. A
// missing key then reads as 0, an empty string or an empty object through toInt(), toString() and
// toObject().
QJsonObject config_file(const test::TempBase& base) {
    QFile f(base.data(QStringLiteral("config.json")));
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

// Replaces the whole content of a field without pressing Enter, so callers decide whether a change
// is confirmed or left to the typing pause. QVERIFY returns from this helper alone; the calling
// test goes on after a failure here.
void type_into(QLineEdit* edit, const QString& text) {
    QVERIFY(edit);
    // As typed: key clicks cannot carry Chinese text, so the field takes it as an input would.
    edit->selectAll();
    // With an empty text this key press is the entire edit, as the insert below then adds nothing.
    QTest::keyClick(edit, Qt::Key_Delete);
    edit->insert(text);
}

} // namespace

// Each test that needs a data folder makes its TempBase first, so the folder is destroyed after
// the config, settings and page built on it.
class UiSettingsPageTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs this once before the first test, so the mode holds for the whole run.
    void initTestCase() { dialogs::set_test_mode(true); }

    // The remembered choice is made outside the settings page, which already exists by then. Its
    // radio buttons must follow the change without being rebuilt.
    void a_mode_remembered_in_the_close_dialog_shows_at_once() {
        test::TempBase base;
        AppConfig config;
        PublishScheduler scheduler;
        MainWindow window(&config, &scheduler);
        window.show();
        auto* page = qobject_cast<SettingsPage*>(window.page(QStringLiteral("settings")));
        QVERIFY(page->close_mode_button(QStringLiteral("ask"))->isChecked());

        // Takes the place of a user at the dialog that close() raises. It is shown before the
        // click, and its own result is returned, so the window gets the answer the minimize button
        // produced.
        dialogs::set_dialog_handler([](QDialog* d) {
            auto* dialog = qobject_cast<CloseAskDialog*>(d);
            dialog->show();
            dialog->remember_box()->setChecked(true);
            QTest::mouseClick(dialog->minimize_button(), Qt::LeftButton);
            return dialog->result();
        });
        // close() reports false because the window refused the close event: choosing minimize
        // keeps the program running.
        QVERIFY(!window.close());
        dialogs::set_dialog_handler(nullptr);
        QVERIFY(page->close_mode_button(QStringLiteral("minimize"))->isChecked());
        QVERIFY(!page->close_mode_button(QStringLiteral("ask"))->isChecked());

        // The radio still writes at once, and the window's next close follows it.
        window.show();
        page->close_mode_button(QStringLiteral("close"))->click();
        QCOMPARE(config_file(base).value(QStringLiteral("close_mode")).toString(), QStringLiteral("close"));
        // The expectation has to be set before the message is logged. QtTest also fails the test
        // if the message does not arrive, so this proves that the close took the exit path with
        // the mode just clicked.
        QTest::ignoreMessage(QtInfoMsg, "应用退出（close_mode=close）");
        QVERIFY(window.close());
    }

    // The switch writes at once and is what the next login reads.
    void headless_login_switch() {
        test::TempBase base;
        base.write_config(R"({"login_headless": "yes"})"); // not a flag: reads as off
        AppConfig config;
        SettingsPage page(&config);
        QVERIFY(!page.login_headless_box()->isChecked());
        // Static and called without the config object, so it shows that the stored value reaches
        // the login code without help from the page.
        QVERIFY(!LoginController::login_headless());
        page.login_headless_box()->click();
        // Comparing QJsonValue checks the type too: a stored 1 or "true" would fail. Below,
        // switching off must store an explicit false, since a missing key is undefined and not
        // equal to false.
        QCOMPARE(config_file(base).value(QStringLiteral("login_headless")), QJsonValue(true));
        QVERIFY(LoginController::login_headless());
        page.login_headless_box()->click();
        QCOMPARE(config_file(base).value(QStringLiteral("login_headless")), QJsonValue(false));
        QVERIFY(!LoginController::login_headless());
    }

    // Each field is its own setting: a valid one is in force at once, a refused one changes
    // nothing, keeps its frame until corrected, and does not hold back its neighbours.
    void rules_apply_as_soon_as_they_are_valid() {
        // The file mixes a key the page does not know (foo), a plain number and a per-platform
        // map. foo must still be there at the end, after many writes.
        test::TempBase base;
        base.write_config(R"({"foo": 1, "pacing_daily_cap": 4, "stale_days": {"tencent": 2}})");
        AppConfig config;
        Settings settings(&config);
        SettingsPage page(&settings);
        page.show();
        // The page starts from what the file holds, and defaults elsewhere.
        QCOMPARE(page.field(K::PacingDailyCap)->text(), QStringLiteral("4"));
        QCOMPARE(page.field(K::StaleDays, QStringLiteral("tencent"))->text(), QStringLiteral("2"));
        // An unset platform shows an empty field, while the plain numbers below show their
        // defaults.
        QCOMPARE(page.field(K::StaleDays, QStringLiteral("douyin"))->text(), QString());
        QCOMPARE(page.field(K::PauseExpiredFailures)->text(), QStringLiteral("2"));
        QCOMPARE(page.field(K::AutoCheckHours)->text(), QStringLiteral("0"));
        QCOMPARE(page.field(K::PreflightMinutes)->text(), QStringLiteral("30"));

        // One refused input: the field it goes into, its key in config.json and the message
        // expected. platform is null for settings with a single field, which becomes a null
        // QString in the lookup. text and message hold Chinese and are read as UTF-8.
        struct Bad {
            K key;
            const char* platform;
            const char* name;
            const char* text;
            const char* message;
        };
        // The rows cover a non-number, a malformed period, a period with equal ends, a value below
        // the range, an empty required field and a value one past the top (1441 against 1440).
        // Each message ends with the value still in force. None of these keys may be in the
        // starting file, because the loop checks that they are absent.
        const QList<Bad> bad = {
            {K::PacingAccountIntervalMin, nullptr, "pacing_account_interval_min", "半小时",
             "「同一账号两条之间至少间隔」应为整数，现仍按 “0”"},
            {K::PacingWindow, nullptr, "pacing_window", "8点到23点",
             "「发布时段」应为“08:00-23:00”这样的时段，现仍按 全天"},
            {K::PacingWindow, nullptr, "pacing_window", "08:00-08:00",
             "「发布时段」应为“08:00-23:00”这样的时段，开始与结束不能相同，现仍按 全天"},
            {K::PacingPlatformCaps, "kuaishou", "pacing_platform_caps", "-1",
             "「分平台每天最多」快手：应在 0 到 1000 之间，现仍按 “未设置”"},
            {K::PauseFailures, nullptr, "pause_failures", "", "「连续失败或待确认」请填写数字，现仍按 “5”"},
            {K::PreflightMinutes, nullptr, "preflight_minutes", "1441",
             "「定时任务开始前」应在 0 到 1440 之间，现仍按 “30”"},
        };
        // Starts at the value in the file and is raised before each use, so each round stores a
        // new number: 5 in the first, 10 after the sixth.
        int cap = 4;
        for (const Bad& b : bad) {
            QLineEdit* edit = page.field(b.key, QString::fromLatin1(b.platform));
            const QString good = edit->text();
            // A fresh spy for each row starts at zero. It has to be checked before the
            // neighbouring cap is edited, as that edit is a change of its own.
            QSignalSpy changed(&settings, &Settings::changed);
            type_into(edit, QString::fromUtf8(b.text));
            QTest::keyClick(edit, Qt::Key_Return);
            QVERIFY2(page.rules_message(b.key)->text() ==
                         QStringLiteral("未生效：%1").arg(QString::fromUtf8(b.message)),
                     qPrintable(page.rules_message(b.key)->text()));
            QVERIFY(page.rules_message(b.key)->property("error").toBool());
            QVERIFY(edit->property("invalid").toBool());
            QVERIFY(!config_file(base).contains(QLatin1String(b.name)));
            QCOMPARE(changed.size(), 0);

            // A good change beside it is in force at once all the same.
            type_into(page.field(K::PacingDailyCap), QString::number(++cap));
            QTest::keyClick(page.field(K::PacingDailyCap), Qt::Key_Return);
            QCOMPARE(config_file(base).value(QStringLiteral("pacing_daily_cap")).toInt(), cap);
            // Storing the neighbour must not refresh this field and clear its refused text or
            // frame.
            QVERIFY(edit->property("invalid").toBool());

            // Corrected, the frame goes as the text changes, before anything is stored.
            type_into(edit, good);
            // Checked before Enter on purpose: the frame follows the text, not the storing.
            QVERIFY(!edit->property("invalid").toBool());
            // Confirming the value already in force does not write its key. The second
            // pacing_window row relies on this, since it checks again that the key is absent after
            // the first row put the old text back.
            QTest::keyClick(edit, Qt::Key_Return);
            QVERIFY2(!page.rules_message(b.key)->text().startsWith(QStringLiteral("未生效")),
                     qPrintable(page.rules_message(b.key)->text()));
        }

        // Typed without Enter: in force after a pause in typing, each field on its own.
        QSignalSpy changed(&settings, &Settings::changed);
        type_into(page.field(K::PacingAccountIntervalMin), QStringLiteral("90"));
        type_into(page.field(K::PacingWindow), QStringLiteral("08:00-23:00"));
        type_into(page.field(K::PacingPlatformCaps, QStringLiteral("tencent")), QStringLiteral("1"));
        type_into(page.field(K::StaleDays, QStringLiteral("tencent")), QString());
        type_into(page.field(K::AutoCheckHours), QStringLiteral("12"));
        type_into(page.field(K::PreflightMinutes), QStringLiteral("0"));
        // Nothing may be stored until the pause has passed, so this comes straight after the
        // typing.
        QCOMPARE(changed.size(), 0);
        // Six fields were edited, one signal is expected for each. The macro runs the event loop
        // while it waits, which lets the page's delay run out; five times the delay leaves room
        // for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 6, SettingsPage::APPLY_DELAY_MS * 5);
        // The period and the per-platform caps share one message line. The caps were edited later,
        // so their text is what the period's key returns.
        QCOMPARE(page.rules_message(K::PacingWindow)->text(), QStringLiteral("「分平台每天最多」已生效"));
        for (auto* edit : page.findChildren<QLineEdit*>())
            QVERIFY(!edit->property("invalid").toBool());

        const QJsonObject file = config_file(base);
        QCOMPARE(file.value(QStringLiteral("foo")).toInt(), 1);
        QCOMPARE(file.value(QStringLiteral("pacing_account_interval_min")).toInt(), 90);
        QCOMPARE(file.value(QStringLiteral("pacing_window")).toString(), QStringLiteral("08:00-23:00"));
        QCOMPARE(file.value(QStringLiteral("pacing_platform_caps")).toObject(),
                 (QJsonObject{{QStringLiteral("tencent"), 1}}));
        QCOMPARE(file.value(QStringLiteral("stale_days")).toObject(), QJsonObject());
        // With its entry of 2 cleared, the platform falls back to the default of 14 days.
        QCOMPARE(settings.stale_days(QStringLiteral("tencent")), 14);
        QCOMPARE(file.value(QStringLiteral("auto_check_hours")).toInt(), 12);
        QCOMPARE(file.value(QStringLiteral("preflight_minutes")).toInt(), 0);
        // Defaults the user never touched are not written.
        QVERIFY(!file.contains(QLatin1String("pause_failures")));

        // A change made elsewhere shows in the fields, and replaces a refused text there.
        type_into(page.field(K::PacingDailyCap), QStringLiteral("七"));
        // The refused text stands beside a cap of 10, the last one stored by the loop. Setting 7
        // from outside is therefore a real change, and it must overwrite the text and clear the
        // frame and the message.
        QTest::keyClick(page.field(K::PacingDailyCap), Qt::Key_Return);
        QVERIFY(page.field(K::PacingDailyCap)->property("invalid").toBool());
        settings.set(K::PacingDailyCap, 7);
        QCOMPARE(page.field(K::PacingDailyCap)->text(), QStringLiteral("7"));
        QVERIFY(!page.field(K::PacingDailyCap)->property("invalid").toBool());
        QVERIFY(!page.rules_message(K::PacingDailyCap)->text().startsWith(QStringLiteral("未生效")));
    }

    // Leaving the page: what is valid is taken, what was refused is dropped and said, so that
    // coming back never shows a value that is not in force.
    void leaving_the_page_shows_only_what_is_in_force() {
        // The page sits in a stack because leaving it is done by switching to another page. The
        // stack must be shown, or the page would not be visible and the switch would hide nothing.
        // The stack owns both pages.
        test::TempBase base;
        base.write_config(R"({"pacing_daily_cap": 4, "pacing_platform_caps": {"douyin": 3}})");
        AppConfig config;
        Settings settings(&config);
        QStackedWidget stack;
        auto* page = new SettingsPage(&settings, &stack);
        stack.addWidget(page);
        stack.addWidget(new QWidget(&stack));
        stack.show();

        type_into(page->field(K::PacingDailyCap), QStringLiteral("abc"));
        QTest::keyClick(page->field(K::PacingDailyCap), Qt::Key_Return);
        // No Enter here: this text has not been refused yet when the page is left, and has to be
        // judged at that moment.
        type_into(page->field(K::PacingPlatformCaps, QStringLiteral("douyin")), QStringLiteral("九"));
        // Typed and valid, left before the pause is over: still taken.
        type_into(page->field(K::PacingAccountIntervalMin), QStringLiteral("45"));
        // The checks below follow without running the event loop, so taking and dropping values
        // must be finished when this call returns.
        stack.setCurrentIndex(1);

        QCOMPARE(config_file(base).value(QStringLiteral("pacing_account_interval_min")).toInt(), 45);
        QCOMPARE(config_file(base).value(QStringLiteral("pacing_daily_cap")).toInt(), 4);
        QCOMPARE(page->field(K::PacingDailyCap)->text(), QStringLiteral("4"));
        QCOMPARE(page->field(K::PacingPlatformCaps, QStringLiteral("douyin"))->text(), QStringLiteral("3"));
        for (auto* edit : page->findChildren<QLineEdit*>())
            QVERIFY(!edit->property("invalid").toBool());
        stack.setCurrentIndex(0);
        // Both dropped texts are named with what still applies. For a per-platform setting that is
        // the whole list, with 未设置 for platforms without a cap. The accepted 45 is not mentioned.
        QCOMPARE(page->rules_message(K::PacingDailyCap)->text(),
                 QStringLiteral("已放弃未生效的修改：「每个账号每天最多发布」填写的“abc”未采用，仍按 “4”；"
                                "「分平台每天最多」填写的“九”未采用，仍按 "
                                "抖音 3、小红书 未设置、快手 未设置、视频号 未设置"));
        QVERIFY(page->rules_message(K::PacingDailyCap)->property("error").toBool());
    }

    // A limit set by the user appears as the field's text, while an inherited one appears as its
    // placeholder. The test moves one platform each way between the two.
    void publish_time_outs_per_platform() {
        test::TempBase base;
        base.write_config(R"({"publish_platform_timeout_sec": {"kuaishou": 2400}})");
        AppConfig config;
        Settings settings(&config);
        SettingsPage page(&settings);
        // Empty fields show the limit in force: 视频号 waits longer than the others by default.
        QCOMPARE(page.field(K::PublishPlatformTimeoutSec, QStringLiteral("tencent"))->placeholderText(),
                 QStringLiteral("3900"));
        QCOMPARE(page.field(K::PublishPlatformTimeoutSec, QStringLiteral("douyin"))->placeholderText(),
                 QStringLiteral("1800"));
        QCOMPARE(page.field(K::PublishPlatformTimeoutSec, QStringLiteral("kuaishou"))->text(),
                 QStringLiteral("2400"));

        // Zero is just below the smallest limit, 1. The refusal names the platform and its
        // inherited 3900, and the file keeps its single entry.
        type_into(page.field(K::PublishPlatformTimeoutSec, QStringLiteral("tencent")), QStringLiteral("0"));
        QTest::keyClick(page.field(K::PublishPlatformTimeoutSec, QStringLiteral("tencent")), Qt::Key_Return);
        QCOMPARE(page.rules_message(K::PublishPlatformTimeoutSec)->text(),
                 QStringLiteral("未生效：「单条发布最长」视频号：应在 1 到 86400 之间，现仍按 “3900”"));
        QCOMPARE(config_file(base).value(QStringLiteral("publish_platform_timeout_sec")).toObject(),
                 (QJsonObject{{QStringLiteral("kuaishou"), 2400}}));

        type_into(page.field(K::PublishPlatformTimeoutSec, QStringLiteral("tencent")),
                  QStringLiteral("4500"));
        // Enter is pressed in this field alone, yet the file then holds the new 4500 for tencent
        // as well: confirming one platform takes the edits of the whole setting.
        type_into(page.field(K::PublishPlatformTimeoutSec, QStringLiteral("kuaishou")), QString());
        QTest::keyClick(page.field(K::PublishPlatformTimeoutSec, QStringLiteral("kuaishou")), Qt::Key_Return);
        QCOMPARE(page.rules_message(K::PublishPlatformTimeoutSec)->text(),
                 QStringLiteral("「单条发布最长」已生效"));
        QCOMPARE(config_file(base).value(QStringLiteral("publish_platform_timeout_sec")).toObject(),
                 (QJsonObject{{QStringLiteral("tencent"), 4500}}));
        // The scheduler must work out the same limit from the shared Settings object.
        QCOMPARE(PublishScheduler::effective_timeout_sec(settings, QStringLiteral("tencent")), 4500.0);
        // Cleared, the field goes from its own 2400 back to showing the default of 1800.
        QCOMPARE(page.field(K::PublishPlatformTimeoutSec, QStringLiteral("kuaishou"))->placeholderText(),
                 QStringLiteral("1800"));
    }

    // The engine card: where the engine is, whether it can run, and what it offers per platform,
    // following the answers as they come in.
    void engine_card_shows_what_the_engine_offers() {
        test::TempBase base;
        AppConfig config;
        // Finds a label by object name. A missing one gives a text naming it, so the comparison
        // fails with a readable reason instead of a null pointer.
        auto text = [](QWidget& page, const QString& name) {
            auto* label = page.findChild<QLabel*>(name);
            return label ? label->text() : QStringLiteral("<no label %1>").arg(name);
        };
        {
            // This page lives and dies before the engine is installed, so it shows the missing
            // state. The page after it is built with the engine in place.
            SettingsPage page(&config);
            QVERIFY(text(page, "engineReadiness").startsWith(QStringLiteral("状态：引擎缺失：")));
            QCOMPARE(text(page, "engineOffers_douyin"), QStringLiteral("抖音：尚未读取"));
        }
        base.install_dev_engine();
        SettingsPage page(&config);
        QVERIFY2(
            text(page, "engineLocation").contains(QDir::toNativeSeparators(publish_adapter::get_sau_root())),
            qPrintable(text(page, "engineLocation")));
        QCOMPARE(text(page, "engineReadiness"), QStringLiteral("状态：可以使用"));
        // Showing the page asks an engine it has not asked yet.
        auto* asker = engine_capabilities::Asker::instance();
        QVERIFY(asker->is_asking());
        // Has to be checked before the event loop runs, because the answer would replace this
        // text.
        QCOMPARE(text(page, "engineOffers_tencent"), QStringLiteral("视频号：正在读取…"));
        // Waiting runs the event loop, so the answers can arrive and update the labels. The limit
        // is 60 seconds because a real request is in progress.
        QTRY_VERIFY_WITH_TIMEOUT(!asker->is_asking(), 60000);
        // The part after ； is about image posts. The three platforms cover its forms: options
        // listed, offered without extra options, and not offered.
        QCOMPARE(
            text(page, "engineOffers_douyin"),
            QStringLiteral(
                "抖音：竖版封面、横版封面、合集、自主声明、商品链接、商品标题；图文：正文文件、背景音乐"));
        QCOMPARE(text(page, "engineOffers_xiaohongshu"),
                 QStringLiteral("小红书：竖版封面；图文：无额外选项"));
        QCOMPARE(text(page, "engineOffers_tencent"),
                 QStringLiteral("视频号：竖版封面、横版封面、合集、短标题、分类、存草稿；不提供图文"));
    }

    // Two invalid values are repaired by different routes, one through its field and one through
    // Settings. The card must stay until the second is done.
    void settings_not_taken_are_listed_until_fixed() {
        test::TempBase base;
        base.write_config(R"({"publish_missed_grace_min": -10, "pacing_daily_cap": -1})");
        AppConfig config;
        Settings settings(&config);
        SettingsPage page(&settings);
        page.show();
        QVERIFY(page.problems_card()->isVisible());
        QCOMPARE(page.problems_label()->text(),
                 QStringLiteral("config.json 中以下设置无效，已使用默认值：\n"
                                "publish_missed_grace_min = -10（应在 0 到 1000000 之间，默认 10）\n"
                                "pacing_daily_cap = -1（应在 0 到 1000 之间，默认 0）"));
        // The field shows the default in force; taking it writes it, and that key is taken again.
        QCOMPARE(page.field(K::PacingDailyCap)->text(), QStringLiteral("0"));
        // Types a 0 and removes it, so the text ends as it began but the field has been edited.
        // Enter then confirms the default as a user's own choice.
        QTest::keyClick(page.field(K::PacingDailyCap), Qt::Key_0);
        QTest::keyClick(page.field(K::PacingDailyCap), Qt::Key_Backspace);
        QTest::keyClick(page.field(K::PacingDailyCap), Qt::Key_Return);
        // The file held -1, so reading 0 here shows that the default was written over it.
        QCOMPARE(config_file(base).value(QStringLiteral("pacing_daily_cap")).toInt(), 0);
        QVERIFY(!page.problems_label()->text().contains(QLatin1String("pacing_daily_cap")));
        QVERIFY(page.problems_card()->isVisible());
        settings.set(K::PublishMissedGraceMin, 10);
        QVERIFY(!page.problems_card()->isVisible());
    }

    void backup_now_then_restore_it_after_the_queue_is_stopped() {
        // Dialog records and the integrity guard are shared by the whole process. Both are reset
        // so that earlier tests do not affect the count of boxes or the state of the database.
        test::TempBase base;
        dialogs::reset();
        db_integrity::Guard::instance().reset();
        Database& db = Database::instance();
        // This row goes in before the backup and another after it, so the row count tells the
        // databases apart: 2 in the live one, 1 in the backup.
        db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 'kept')"));
        AppConfig config;
        SettingsPage page(&config);
        QCOMPARE(page.backup_status()->text(), QStringLiteral("还没有备份"));
        QTest::mouseClick(page.backup_button(), Qt::LeftButton);
        page.wait_for_backup();
        // The button may come back after the work itself has ended, so this runs the event loop
        // until it does.
        QTRY_VERIFY(page.backup_button()->isEnabled());
        const QStringList made = db_backup::list_backups(base.data(QStringLiteral("backups")));
        QCOMPARE(made.size(), 1);
        QVERIFY2(page.backup_status()->text().contains(QFileInfo(made.first()).fileName()),
                 qPrintable(page.backup_status()->text()));

        db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 'after')"));
        // A damaged file is refused before anything stops.
        const QString damaged = base.file(QStringLiteral("damaged.db"));
        test::seed_ledger(damaged);
        // Makes sure the file was really damaged; otherwise the refusal below would prove nothing.
        QVERIFY(test::damage_items_page(damaged) > 0);
        int stopped = 0;
        // Counts how often a restore gets as far as stopping the rest of the program. The hook
        // refers to a local variable, so it is removed again before the test returns.
        db_backup::set_before_restore([&stopped] { ++stopped; });
        // The choice is queued before the click that uses it. No answer is queued, because a
        // damaged file must be refused before the confirmation question.
        dialogs::push_file_selection({damaged});
        QTest::mouseClick(page.restore_button(), Qt::LeftButton);
        page.wait_for_backup();
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        QCOMPARE(dialogs::shown_boxes().last().kind, QStringLiteral("critical"));
        QVERIFY(dialogs::shown_boxes().last().text.contains(QStringLiteral("完整性检查")));
        QCOMPARE(stopped, 0);

        // Answering No changes nothing either.
        dialogs::push_file_selection({made.first()});
        dialogs::push_answer(false);
        QTest::mouseClick(page.restore_button(), Qt::LeftButton);
        page.wait_for_backup();
        QCOMPARE(stopped, 0);
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT count(*) FROM contents")).toInt(), 2);

        // Created after the refused and declined attempts, so it counts the confirmed restore.
        QSignalSpy restored(&page, &SettingsPage::database_restored);
        dialogs::push_file_selection({made.first()});
        dialogs::push_answer(true);
        QTest::mouseClick(page.restore_button(), Qt::LeftButton);
        page.wait_for_backup();
        db_backup::set_before_restore({});
        QCOMPARE(stopped, 1);
        QCOMPARE(restored.size(), 1);
        QCOMPARE(dialogs::shown_boxes().last().kind, QStringLiteral("information"));
        QVERIFY(dialogs::shown_boxes().last().text.contains(QStringLiteral("请重新启动")));
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT count(*) FROM contents")).toInt(), 1);
        // A restore sets the replaced database aside under this name. Exactly one copy also shows
        // that the refused and declined attempts left none behind.
        QCOMPARE(QDir(base.data()).entryList({QStringLiteral("tarn_before_restore_*.db")}).size(), 1);
    }
};

// As QTEST_MAIN, but on Windows the process ends without the MinGW runtime's DLL detach, which
// can wait forever at exit for a lock held by a thread that ExitProcess has already ended (the
// application's own exit does the same, see src/main.cpp).
int main(int argc, char* argv[]) {
    int code = 0;
    {
        // The inner block destroys the test and the application before the process is ended below,
        // as TerminateProcess runs no destructors.
        QApplication app(argc, argv);
        app.setAttribute(Qt::AA_Use96Dpi, true);
        UiSettingsPageTest test;
        QTEST_SET_MAIN_SOURCE_PATH
        code = QTest::qExec(&test, argc, argv);
    }
#ifdef Q_OS_WIN
    // TerminateProcess does not flush the C streams, so without this the end of a redirected test
    // report could be lost. The exit code passed on is the one from qExec, where 0 means that no
    // test failed.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), UINT(code));
#endif
    // Reached on platforms other than Windows, where the normal exit is used.
    return code;
}
#include "test_ui_settings_page.moc"
