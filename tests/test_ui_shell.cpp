/*
 * Exercises the application's window shell through Qt Test: closing the main window in each close
 * mode, the tray icon, the home page counts and the settings page. Most window tests build a
 * Shell, drive it with simulated clicks, keys or tray signals, then check the window and tray
 * state, the expected log messages and the config.json on disk. Questions to the user are answered
 * by code, either by a DialogScript that clicks the close dialog or by an answer queued
 * beforehand. The dialog hooks and the tray override are shared by the whole process, so init sets
 * them afresh before every test run and a test must set its own script or override after that.
 */
#include "support/test_env.h"

#include "core/config.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/pages/home_page.h"
#include "ui/pages/settings_page.h"
#include "ui/tray.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <memory>

using namespace tarn;

namespace {

// Radio buttons and check boxes take clicks on their indicator and text only, not on the
// empty width a layout gives them; click where a user would.
void click_choice(QAbstractButton* button) {
    // The point lies 6 pixels from the left edge, on the indicator in a left-to-right layout, and
    // at mid-height: a button 20 pixels high is clicked at (6, 10). The default centre click could
    // land in the empty stretch to the right of the text and change nothing.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

// A main window with its tray icon over a throw-away data folder, as start-up builds them.
struct Shell {
    // The config has to be on disk before AppConfig is built, otherwise the window would start
    // without it. With an empty argument no file is written at all, which lets a test use the
    // existence of config.json as proof that something was saved.
    explicit Shell(const QByteArray& config_json = {}) {
        if (!config_json.isEmpty())
            base.write_config(config_json);
        config = std::make_unique<AppConfig>();
        scheduler = std::make_unique<PublishScheduler>();
        window = std::make_unique<MainWindow>(config.get(), scheduler.get());
        // Shell keeps only a plain pointer to the tray and never deletes it itself; the tray is
        // built on the window and attached to it before the window is shown.
        tray = new TrayIcon(window.get());
        window->attach_tray(tray);
        window->show();
    }

    QString config_path() const { return base.data(QStringLiteral("config.json")); }
    bool config_written() const { return QFile::exists(config_path()); }
    // A missing, unreadable or malformed file gives an empty object, so a test that expects a
    // stored value fails on its comparison instead of crashing.
    QJsonObject config_file() const {
        QFile f(config_path());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // The order of these members matters because they are destroyed from last to first: the window
    // goes before the scheduler and config it was given as raw pointers, and the data folder goes
    // last, after everything that may still use it.
    test::TempBase base;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<PublishScheduler> scheduler;
    std::unique_ptr<MainWindow> window;
    TrayIcon* tray = nullptr;
};

// Answers the close dialog the way a user would; counts how often it was asked.
struct DialogScript {
    // Cancel, Escape and CloseDialog are three separate ways of declining, kept apart because each
    // one reaches the dialog by a different route: a button, a key and the dialog's own close.
    enum Answer { Cancel, Escape, CloseDialog, Minimize, Quit };

    // The handler captures this object's address, so a script must stay where it was created and
    // must not be copied. Declare it after the Shell, so that it is destroyed first and its
    // destructor takes the handler away before the window is torn down.
    explicit DialogScript(Answer a, bool remember = false) : answer(a), tick_remember(remember) {
        dialogs::set_dialog_handler([this](QDialog* d) { return run(d); });
    }
    ~DialogScript() { dialogs::set_dialog_handler(nullptr); }

    // Stands in for the modal loop. The dialog is only shown, and the simulated input is delivered
    // synchronously, so its result is already set when the switch ends. The count goes up before
    // the type check, which means that a dialog of another type is counted too, although it is
    // simply rejected.
    int run(QDialog* d) {
        ++calls;
        auto* dialog = qobject_cast<CloseAskDialog*>(d);
        if (!dialog)
            return QDialog::Rejected;
        dialog->show();
        // The box is ticked before the answer is given, as a user would have to do it. Combined
        // with a declining answer, this checks that the tick alone stores nothing.
        if (tick_remember)
            click_choice(dialog->remember_box());
        switch (answer) {
        case Cancel:
            QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
            break;
        case Escape:
            QTest::keyClick(dialog, Qt::Key_Escape);
            break;
        case CloseDialog:
            dialog->close();
            break;
        case Minimize:
            QTest::mouseClick(dialog->minimize_button(), Qt::LeftButton);
            break;
        case Quit:
            QTest::mouseClick(dialog->quit_button(), Qt::LeftButton);
            break;
        }
        return dialog->result();
    }

    Answer answer;
    bool tick_remember;
    int calls = 0;
};

// Returns the id of the new row, which callers pass on as the foreign id of later rows, such as
// the content_id of a task.
qint64 insert(const QString& sql, const QVariantList& params = {}) {
    return Database::instance().execute(sql, params).lastrowid;
}

QString stat_text(HomePage* page, const char* key) {
    return page->value_label(QString::fromLatin1(key))->text();
}

} // namespace

// Receives the URLs that QDesktopServices would otherwise hand to the desktop. Qt calls the slot
// by its name, so both the Q_OBJECT macro and the name "open" are needed for the handler to be
// reached.
class DesktopUrlSink : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name, which then runs once per row, with init and cleanup around each of
// those runs.
class UiShellTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // These tests close and hide windows all the time. With Qt's default, closing the last
        // visible one could end the event loop by itself, and the tray quit test could not tell
        // that from a real quit.
        QApplication::setQuitOnLastWindowClosed(false);
        dialogs::set_test_mode(true);
    }
    // Clears the answers and recorded boxes left by the previous run and pretends that a system
    // tray exists, so the results don't depend on the desktop the tests run on.
    void init() {
        dialogs::reset();
        TrayIcon::set_system_tray_available_override(true);
    }
    void cleanup() { TrayIcon::set_system_tray_available_override(std::nullopt); }

    // ---- close dialog ----

    void ask_not_accepted_keeps_window_data() {
        QTest::addColumn<int>("answer");
        QTest::newRow("取消") << int(DialogScript::Cancel);
        QTest::newRow("Escape") << int(DialogScript::Escape);
        QTest::newRow("dialog closed") << int(DialogScript::CloseDialog);
    }
    // Every row ticks the remember box and then declines. The window must stay as it was, with the
    // tray icon visible and no balloon, and the missing config.json shows that the tick counts
    // only together with an accepted answer.
    void ask_not_accepted_keeps_window() {
        QFETCH(int, answer);
        Shell shell;
        DialogScript script(DialogScript::Answer(answer), /*remember=*/true);
        QSignalSpy balloons(shell.tray, &TrayIcon::balloon_shown);

        // close() returns false whenever the close event is ignored. Both a declined question and
        // hiding to the tray look like that, so the visibility checks that follow are what
        // separates the two.
        QVERIFY(!shell.window->close());
        QCOMPARE(script.calls, 1);
        QVERIFY(shell.window->isVisible());
        QVERIFY(!shell.window->isMinimized());
        QVERIFY(!shell.window->quit_requested());
        QVERIFY(shell.tray->isVisible());
        QVERIFY(!shell.config_written());
        QCOMPARE(balloons.count(), 0);
    }

    void ask_minimize_once_hides_and_asks_again() {
        Shell shell;
        DialogScript script(DialogScript::Minimize);
        QSignalSpy balloons(shell.tray, &TrayIcon::balloon_shown);

        QVERIFY(!shell.window->close());
        QVERIFY(!shell.window->isVisible());
        QVERIFY(!shell.window->quit_requested());
        QCOMPARE(balloons.count(), 1);
        QCOMPARE(balloons.at(0).at(0).toString(), QStringLiteral("岚帆 Tarn"));
        QCOMPARE(balloons.at(0).at(1).toString(), QStringLiteral("岚帆已最小化到托盘，双击图标可恢复窗口。"));
        QCOMPARE(balloons.at(0).at(2).toInt(), 3000);
        QVERIFY(!shell.config_written());

        // Nothing was remembered the first time, so the second close has to ask again and the call
        // count moves from 1 to 2.
        shell.tray->show_main_window();
        QVERIFY(shell.window->isVisible());
        QVERIFY(!shell.window->close());
        QCOMPARE(script.calls, 2);
        QVERIFY(!shell.window->isVisible());
    }

    void ask_close_with_remember_quits_and_is_kept() {
        Shell shell;
        DialogScript script(DialogScript::Quit, /*remember=*/true);
        // ignoreMessage does more than silence the log: the test fails if the message doesn't
        // arrive. It therefore has to come before the action that logs, and it works as a check on
        // the exact text.
        QTest::ignoreMessage(QtInfoMsg, "关闭行为已记住：close");
        QTest::ignoreMessage(QtInfoMsg, "应用退出（close_mode=close）");

        QVERIFY(shell.window->close());
        QVERIFY(shell.window->quit_requested());
        QVERIFY(!shell.window->isVisible());
        QVERIFY(!shell.tray->isVisible());
        QCOMPARE(shell.config_file().value(QStringLiteral("close_mode")).toString(), QStringLiteral("close"));

        // The next start reads the remembered choice and quits without asking.
        AppConfig next_config;
        PublishScheduler next_scheduler;
        // This window gets no tray, so quitting must also work without one. The script is still
        // installed, which is why a call count that stays at 1 proves that the second window
        // didn't ask.
        MainWindow next(&next_config, &next_scheduler);
        next.show();
        QTest::ignoreMessage(QtInfoMsg, "应用退出（close_mode=close）");
        QVERIFY(next.close());
        QVERIFY(next.quit_requested());
        QCOMPARE(script.calls, 1);
    }

    void ask_minimize_with_remember_is_stored() {
        Shell shell;
        DialogScript script(DialogScript::Minimize, /*remember=*/true);
        QTest::ignoreMessage(QtInfoMsg, "关闭行为已记住：minimize");
        QVERIFY(!shell.window->close());
        QVERIFY(!shell.window->isVisible());
        QCOMPARE(shell.config_file().value(QStringLiteral("close_mode")).toString(),
                 QStringLiteral("minimize"));

        // The second close hides the window again while the count stays at 1: the remembered
        // choice already applies to the running window, not just to the next start.
        shell.tray->show_main_window();
        QVERIFY(!shell.window->close());
        QCOMPARE(script.calls, 1);
        QVERIFY(!shell.window->isVisible());
    }

    void enter_and_escape_in_dialog_data() {
        // An empty focus leaves the focus where the dialog puts it on opening. An empty choice
        // belongs to the rejected rows, where the choice isn't compared.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("choice");
        QTest::newRow("Enter on opening")
            << QString() << int(Qt::Key_Return) << int(QDialog::Accepted) << QStringLiteral("minimize");
        QTest::newRow("keypad Enter")
            << QString() << int(Qt::Key_Enter) << int(QDialog::Accepted) << QStringLiteral("minimize");
        // Enter on the check box must confirm the dialog with the minimize choice and leave the
        // box unticked, whereas Enter on a focused button presses that button, as the next two
        // rows show.
        QTest::newRow("Enter, check box focused") << QStringLiteral("remember") << int(Qt::Key_Return)
                                                  << int(QDialog::Accepted) << QStringLiteral("minimize");
        QTest::newRow("Enter, 直接退出 focused") << QStringLiteral("quit") << int(Qt::Key_Return)
                                                 << int(QDialog::Accepted) << QStringLiteral("close");
        QTest::newRow("Enter, 取消 focused")
            << QStringLiteral("cancel") << int(Qt::Key_Return) << int(QDialog::Rejected) << QString();
        QTest::newRow("Escape") << QString() << int(Qt::Key_Escape) << int(QDialog::Rejected) << QString();
    }
    void enter_and_escape_in_dialog() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, result);
        QFETCH(QString, choice);

        CloseAskDialog dialog;
        QVERIFY(!dialog.remember_box()->isChecked());
        dialog.show();
        dialog.activateWindow();
        // The application's focus widget is only reliable once the window is active, so without
        // this wait the key could go to nothing or to another window.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        if (focus == QLatin1String("remember"))
            dialog.remember_box()->setFocus();
        else if (focus == QLatin1String("quit"))
            dialog.quit_button()->setFocus();
        else if (focus == QLatin1String("cancel"))
            dialog.cancel_button()->setFocus();
        // The key goes to the focused widget rather than to the dialog, since that is where a real
        // key press starts; what the widget doesn't handle travels up to the dialog.
        QWidget* target = QApplication::focusWidget();
        QVERIFY(target);
        QCOMPARE(target->window(), &dialog);

        QTest::keyClick(target, Qt::Key(key));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), result);
        if (result == QDialog::Accepted) {
            QCOMPARE(dialog.choice, choice);
            QVERIFY(!dialog.remember);
        }
    }

    // ---- stored close modes ----

    void stored_mode_data() {
        // Just the exact text "minimize" keeps the program running here. Unknown text, another
        // letter case and even a number all quit, and the log shows the stored value as it stands,
        // so 2 appears as close_mode=2.
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("quits");
        QTest::addColumn<QString>("logged_mode");
        QTest::newRow("minimize") << QByteArray(R"({"close_mode": "minimize"})") << false << QString();
        QTest::newRow("close") << QByteArray(R"({"close_mode": "close"})") << true << QStringLiteral("close");
        QTest::newRow("unknown text")
            << QByteArray(R"({"close_mode": "tray"})") << true << QStringLiteral("tray");
        QTest::newRow("different case")
            << QByteArray(R"({"close_mode": "Minimize"})") << true << QStringLiteral("Minimize");
        QTest::newRow("a number") << QByteArray(R"({"close_mode": 2})") << true << QStringLiteral("2");
    }
    void stored_mode() {
        QFETCH(QByteArray, config);
        QFETCH(bool, quits);
        QFETCH(QString, logged_mode);

        Shell shell(config);
        DialogScript script(DialogScript::Cancel);
        QSignalSpy balloons(shell.tray, &TrayIcon::balloon_shown);
        // The message is expected only in the rows that quit; expecting it in the minimize row
        // would fail the test, because it is never logged there.
        if (quits)
            QTest::ignoreMessage(
                QtInfoMsg, qUtf8Printable(QStringLiteral("应用退出（close_mode=%1）").arg(logged_mode)));

        QCOMPARE(shell.window->close(), quits);
        QCOMPARE(script.calls, 0);
        QVERIFY(!shell.window->isVisible());
        // A quit and a minimize are mirror images: quitting accepts the close, hides the tray icon
        // and shows no balloon, while minimizing refuses the close, keeps the icon and shows one
        // balloon.
        QCOMPARE(shell.window->quit_requested(), quits);
        QCOMPARE(shell.tray->isVisible(), !quits);
        QCOMPARE(balloons.count(), quits ? 0 : 1);
        // Closing never rewrites a stored mode.
        QCOMPARE(QFile(shell.config_path()).size(), qint64(config.size()));
    }

    void minimize_without_system_tray_minimises() {
        // Has to come after init, which turns the override on, and before the Shell is built.
        // Without a tray a hidden window could not be brought back, so the window is minimised
        // instead; Qt still reports a minimised window as visible.
        TrayIcon::set_system_tray_available_override(false);
        Shell shell(R"({"close_mode": "minimize"})");
        QSignalSpy balloons(shell.tray, &TrayIcon::balloon_shown);

        QVERIFY(!shell.window->close());
        QVERIFY(shell.window->isVisible());
        QVERIFY(shell.window->isMinimized());
        QVERIFY(!shell.window->quit_requested());
        QCOMPARE(balloons.count(), 0);

        shell.tray->show_main_window();
        QVERIFY(shell.window->isVisible());
        QVERIFY(!shell.window->isMinimized());
    }

    // ---- tray ----

    void tray_quit_ends_loop_without_dialog() {
        Shell shell;
        DialogScript script(DialogScript::Cancel);
        shell.window->hide();

        QAction* quit = nullptr;
        // The action is found by its label, so renaming the menu entry makes the QVERIFY below
        // fail.
        const auto actions = shell.tray->contextMenu()->actions();
        for (QAction* action : actions) {
            if (action->text() == QStringLiteral("退出程序"))
                quit = action;
        }
        QVERIFY(quit);
        QTest::ignoreMessage(QtInfoMsg, "用户通过托盘菜单退出");

        // The zero timer fires only once exec() is running. Triggering the action directly would
        // ask a loop that hasn't started to quit, which has no effect, and exec() would then run
        // until the guard ends it.
        QTimer::singleShot(0, quit, &QAction::trigger);
        // Ends the loop with another code if the quit never arrives.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        guard.start(5000);
        const int code = QCoreApplication::exec();
        guard.stop();

        // 0 is the code of a normal quit; 7 would mean that the guard ended the loop after five
        // seconds.
        QCOMPARE(code, 0);
        QVERIFY(shell.window->quit_requested());
        QVERIFY(!shell.tray->isVisible());
        QCOMPARE(script.calls, 0);
        // Any later close is accepted without asking.
        shell.window->show();
        QVERIFY(shell.window->close());
        QCOMPARE(script.calls, 0);
        QVERIFY(!shell.config_written());
    }

    // Quitting while an item runs would cut it off (it turns 待确认): the tray and a close in
    // close mode ask first, No keeps everything going; the session ending is never asked.
    void quit_during_a_run_asks_first_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("session_ending");
        QTest::newRow("tray, no") << "tray" << false << false;
        QTest::newRow("tray, yes") << "tray" << true << false;
        QTest::newRow("close mode, no") << "close" << false << false;
        QTest::newRow("close mode, yes") << "close" << true << false;
        // The answer in this row is No, yet the program must quit. If the question were asked
        // after all, that No would stop the quit and the row would fail.
        QTest::newRow("session ending") << "tray" << false << true;
    }
    void quit_during_a_run_asks_first() {
        QFETCH(QString, path);
        QFETCH(bool, yes);
        QFETCH(bool, session_ending);
        Shell shell(R"({"close_mode": "close"})");
        const QString engine_root = shell.base.install_dev_engine();
        {
            // The file sits in its own block so that it is closed, and its contents flushed,
            // before the scheduler starts a run that depends on it.
            QFile f(QDir(engine_root).filePath(QStringLiteral("sim_scenarios.json")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Every upload of this test hangs until the scheduler stops it.
            f.write(QJsonDocument(
                        QJsonObject{{QStringLiteral("douyin/acc1/upload-video"), QStringLiteral("hang")}})
                        .toJson());
        }
        const QString video = shell.base.file(QStringLiteral("src/clip.mp4"));
        // QFile creates a file but not its parent folders, so src has to exist first.
        QDir().mkpath(QFileInfo(video).absolutePath());
        {
            QFile f(video);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not really a movie");
        }
        // media_paths holds a JSON array as text, even for a single video.
        const qint64 content =
            insert(QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 'v', ?)"),
                   {QString::fromUtf8(QJsonDocument(QJsonArray{video}).toJson(QJsonDocument::Compact))});
        // The platform and account name have to match the "douyin/acc1/upload-video" key written
        // above; otherwise the hang would not apply to this account's upload.
        const qint64 account =
            insert(QStringLiteral("INSERT INTO accounts (platform, account_name, nickname, "
                                  "status) VALUES ('douyin', 'acc1', 'acc1', 'green')"));
        shell.scheduler->start();
        shell.scheduler->enqueue_task(task_service::create_task(content, task_service::MODE_NOW, {account}));
        // Confirms that the item is already under way when enqueue_task returns. Without a run
        // there would be no question, and the rows below would test nothing.
        QCOMPARE(shell.scheduler->running_account(), account);
        if (session_ending)
            shell.window->session_ending();

        // The answer is queued before the quit because the question is answered while the call is
        // running. In the session row it stays unused until the reset further down.
        dialogs::push_answer(yes);
        if (path == QLatin1String("tray"))
            shell.tray->quit_app();
        else
            shell.window->close();

        // For example, "tray, no" gives false and everything keeps running, while "session ending"
        // gives true although its answer is No.
        const bool quits = yes || session_ending;
        QCOMPARE(shell.window->quit_requested(), quits);
        if (path == QLatin1String("close")) // the tray's quit leaves the window to the loop's end
            QCOMPARE(shell.window->isVisible(), !quits);
        QCOMPARE(shell.tray->isVisible(), !quits);
        QCOMPARE(shell.scheduler->running_account(), account); // the loop's end stops it, not the question
        if (session_ending) {
            QVERIFY(dialogs::shown_boxes().isEmpty());
        } else {
            QCOMPARE(dialogs::shown_boxes().size(), 1);
            QCOMPARE(dialogs::shown_boxes().first().kind, QStringLiteral("question"));
            QCOMPARE(dialogs::shown_boxes().first().text, MainWindow::QUIT_DURING_RUN_TEXT);
            QCOMPARE(MainWindow::QUIT_DURING_RUN_TEXT,
                     QStringLiteral("有发布正在进行，退出将中断并转为待确认，仍要退出？"));
        }
        // The upload hangs by design, so it has to be stopped here before the idle case can be
        // tried.
        shell.scheduler->stop();
        // Without a run nothing is asked.
        QVERIFY(!shell.scheduler->running_account());
        // Drops the box recorded above and any unused answer, so that the empty list at the end
        // speaks for the idle shell alone.
        dialogs::reset();
        Shell idle(R"({"close_mode": "close"})");
        idle.tray->quit_app();
        QVERIFY(idle.window->quit_requested());
        QVERIFY(dialogs::shown_boxes().isEmpty());
    }

    void tray_activation_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("restored");
        // Two starting states times four ways of activation give eight rows; only the double click
        // and the menu entry bring the window back.
        for (const QString& start : {QStringLiteral("hidden"), QStringLiteral("minimized")}) {
            QTest::addRow("%s, double click", qPrintable(start)) << start << QStringLiteral("double") << true;
            QTest::addRow("%s, single click", qPrintable(start))
                << start << QStringLiteral("single") << false;
            QTest::addRow("%s, middle click", qPrintable(start))
                << start << QStringLiteral("middle") << false;
            QTest::addRow("%s, menu 显示主窗口", qPrintable(start))
                << start << QStringLiteral("menu") << true;
        }
    }
    // The tray's signal is emitted by hand because a test can't click a real tray icon. The menu
    // case triggers the first action, so the entry that shows the window has to stay at the top of
    // the menu.
    void tray_activation() {
        QFETCH(QString, start);
        QFETCH(QString, how);
        QFETCH(bool, restored);

        Shell shell;
        if (start == QLatin1String("hidden"))
            shell.window->hide();
        else
            shell.window->showMinimized();

        if (how == QLatin1String("double"))
            emit shell.tray->activated(QSystemTrayIcon::DoubleClick);
        else if (how == QLatin1String("single"))
            emit shell.tray->activated(QSystemTrayIcon::Trigger);
        else if (how == QLatin1String("middle"))
            emit shell.tray->activated(QSystemTrayIcon::MiddleClick);
        else
            shell.tray->contextMenu()->actions().first()->trigger();

        if (restored) {
            QVERIFY(shell.window->isVisible());
            QVERIFY(!shell.window->isMinimized());
            // The window started out neither minimised nor maximised, so restoring it must leave
            // both flags clear.
            QCOMPARE(shell.window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized),
                     Qt::WindowNoState);
        } else if (start == QLatin1String("hidden")) {
            QVERIFY(!shell.window->isVisible());
        } else {
            QVERIFY(shell.window->isMinimized());
        }
        QVERIFY(!shell.window->quit_requested());
    }

    // ---- home page ----

    void home_counts_empty_database() {
        test::TempBase base;
        HomePage page;
        page.refresh();
        QCOMPARE(stat_text(&page, "accounts"), QStringLiteral("0"));
        QCOMPARE(stat_text(&page, "contents"), QStringLiteral("0"));
        QCOMPARE(stat_text(&page, "tasks"), QStringLiteral("0"));
    }

    void home_counts_follow_only_on_refresh() {
        test::TempBase base;
        QList<qint64> accounts;
        // The accounts differ in platform and one is marked red, and the two contents differ in
        // type and status. All of them count, which gives 3 and 2.
        accounts
            << insert(QStringLiteral("INSERT INTO accounts(platform, account_name) VALUES('douyin', 'a')"))
            << insert(QStringLiteral("INSERT INTO accounts(platform, account_name) VALUES('kuaishou', 'b')"))
            << insert(QStringLiteral(
                   "INSERT INTO accounts(platform, account_name, status) VALUES('tencent', 'c', 'red')"));
        const qint64 video = insert(QStringLiteral("INSERT INTO contents(type, title) VALUES('video', 'v')"));
        insert(
            QStringLiteral("INSERT INTO contents(type, title, status) VALUES('image_note', 'n', 'ready')"));
        const qint64 task =
            insert(QStringLiteral("INSERT INTO publish_tasks(content_id) VALUES(?)"), {video});
        // The single task gets three items, one per account. The tasks figure must still read 1,
        // because it counts tasks and not their items.
        for (qint64 account : accounts)
            insert(QStringLiteral("INSERT INTO publish_task_items(task_id, account_id) VALUES(?, ?)"),
                   {task, account});

        // The window reads the counts while it is built, as the home row becomes current.
        AppConfig config;
        PublishScheduler scheduler;
        MainWindow window(&config, &scheduler);
        auto* home = qobject_cast<HomePage*>(window.page(QStringLiteral("home")));
        QVERIFY(home);
        QCOMPARE(window.current_page(), home);
        QCOMPARE(stat_text(home, "accounts"), QStringLiteral("3"));
        QCOMPARE(stat_text(home, "contents"), QStringLiteral("2"));
        QCOMPARE(stat_text(home, "tasks"), QStringLiteral("1"));

        insert(QStringLiteral("INSERT INTO accounts(platform, account_name) VALUES('xiaohongshu', 'd')"));
        insert(QStringLiteral("INSERT INTO publish_tasks(content_id, mode, scheduled_at) "
                              "VALUES(?, 'scheduled', '2030-01-01 10:00')"),
               {video});
        // Leaving the home page must not read the counts again, so the old 3 and 1 stay on its
        // labels although the database already holds 4 accounts and 2 tasks.
        QVERIFY(window.navigate_to(QStringLiteral("settings")));
        QCOMPARE(stat_text(home, "accounts"), QStringLiteral("3"));
        QCOMPARE(stat_text(home, "tasks"), QStringLiteral("1"));

        // Coming back makes the page read again: accounts go from 3 to 4 and tasks from 1 to 2,
        // while contents stay at 2 because none were added.
        QVERIFY(window.navigate_to(QStringLiteral("home")));
        QCOMPARE(stat_text(home, "accounts"), QStringLiteral("4"));
        QCOMPARE(stat_text(home, "contents"), QStringLiteral("2"));
        QCOMPARE(stat_text(home, "tasks"), QStringLiteral("2"));
    }

    void home_count_failure_keeps_previous_value() {
        test::TempBase base;
        HomePage page;
        insert(QStringLiteral("INSERT INTO accounts(platform, account_name) VALUES('douyin', 'a')"));
        const qint64 video = insert(QStringLiteral("INSERT INTO contents(type, title) VALUES('video', 'v')"));
        insert(QStringLiteral("INSERT INTO publish_tasks(content_id) VALUES(?)"), {video});
        page.refresh();
        QCOMPARE(stat_text(&page, "tasks"), QStringLiteral("1"));

        // Dropping the tables makes the task count fail while the other two still work. The items
        // table goes first, since its rows refer to the tasks.
        Database::instance().execute(QStringLiteral("DROP TABLE publish_task_items"));
        Database::instance().execute(QStringLiteral("DROP TABLE publish_tasks"));
        insert(QStringLiteral("INSERT INTO accounts(platform, account_name) VALUES('douyin', 'b')"));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^统计读取失败：.*publish_tasks")));
        page.refresh();
        // One failing count must not hold up the others. Accounts move from 1 to 2, contents are
        // read again as 1, and tasks keep the 1 from the first refresh instead of falling to 0 or
        // going blank.
        QCOMPARE(stat_text(&page, "accounts"), QStringLiteral("2"));
        QCOMPARE(stat_text(&page, "contents"), QStringLiteral("1"));
        QCOMPARE(stat_text(&page, "tasks"), QStringLiteral("1"));
    }

    // ---- settings page ----

    void settings_initial_choice_data() {
        // An empty "checked" means that no button is on. An unknown value or a number leaves all
        // three off, while a missing or malformed file counts as "ask".
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("checked");
        QTest::newRow("no file") << QByteArray() << QStringLiteral("ask");
        QTest::newRow("minimize") << QByteArray(R"({"close_mode":"minimize"})") << QStringLiteral("minimize");
        QTest::newRow("close") << QByteArray(R"({"close_mode":"close"})") << QStringLiteral("close");
        QTest::newRow("unknown") << QByteArray(R"({"close_mode":"tray"})") << QString();
        QTest::newRow("a number") << QByteArray(R"({"close_mode":1})") << QString();
        QTest::newRow("malformed file") << QByteArray(R"({"close_mode":)") << QStringLiteral("ask");
    }
    void settings_initial_choice() {
        QFETCH(QByteArray, config);
        QFETCH(QString, checked);

        test::TempBase base;
        if (!config.isEmpty())
            base.write_config(config);
        AppConfig settings;
        SettingsPage page(&settings);
        for (const QString& mode :
             {QStringLiteral("ask"), QStringLiteral("minimize"), QStringLiteral("close")})
            QCOMPARE(page.close_mode_button(mode)->isChecked(), mode == checked);

        // Building the page writes nothing.
        const QString path = base.data(QStringLiteral("config.json"));
        if (config.isEmpty()) {
            QVERIFY(!QFile::exists(path));
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // The bytes are compared rather than the parsed values, so even a malformed file must
            // be left exactly as it was found.
            QCOMPARE(f.readAll(), config);
        }
    }

    void settings_choice_is_written_and_used_by_next_close() {
        // Starts from an unknown mode, so that no button is checked and the first click is a real
        // change. The unrelated key foo must survive when the mode is saved.
        Shell shell(R"({"close_mode":"tray","foo":1})");
        auto* page = qobject_cast<SettingsPage*>(shell.window->page(QStringLiteral("settings")));
        QVERIFY(page);
        // Brings the page to the front so that its buttons have their laid-out height, which
        // click_choice uses to find its point.
        QVERIFY(shell.window->navigate_to(QStringLiteral("settings")));
        DialogScript script(DialogScript::Cancel);

        click_choice(page->close_mode_button(QStringLiteral("minimize")));
        QCOMPARE(shell.config_file().value(QStringLiteral("close_mode")).toString(),
                 QStringLiteral("minimize"));
        QCOMPARE(shell.config_file().value(QStringLiteral("foo")).toInt(), 1);
        // The new mode applies at once. This close hides the window without asking, which the
        // count of 1 after the later "ask" close confirms.
        QVERIFY(!shell.window->close());
        QVERIFY(!shell.window->isVisible());

        shell.tray->show_main_window();
        click_choice(page->close_mode_button(QStringLiteral("ask")));
        QCOMPARE(shell.config_file().value(QStringLiteral("close_mode")).toString(), QStringLiteral("ask"));
        QVERIFY(!shell.window->close()); // asks, and the script cancels
        QCOMPARE(script.calls, 1);

        // Choosing the button that is already checked writes nothing.
        QVERIFY(QFile::remove(shell.config_path()));
        click_choice(page->close_mode_button(QStringLiteral("ask")));
        QVERIFY(page->close_mode_button(QStringLiteral("ask"))->isChecked());
        QVERIFY(!shell.config_written());

        click_choice(page->close_mode_button(QStringLiteral("close")));
        QCOMPARE(shell.config_file().value(QStringLiteral("close_mode")).toString(), QStringLiteral("close"));
        QVERIFY(!page->close_mode_button(QStringLiteral("ask"))->isChecked());
        QTest::ignoreMessage(QtInfoMsg, "应用退出（close_mode=close）");
        QVERIFY(shell.window->close());
        QVERIFY(shell.window->quit_requested());
        QCOMPARE(script.calls, 1);
    }

    void settings_opens_the_data_folder_it_shows() {
        test::TempBase base;
        AppConfig settings;
        SettingsPage page(&settings);
        DesktopUrlSink sink;
        // Catches file URLs inside the process, so no file manager opens during the test.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
        // The folder is removed first, so the click has to create it again, together with media
        // and logs, before opening it. config.json must not come back with them.
        QDir(base.data()).removeRecursively();

        QTest::mouseClick(page.open_data_dir_button(), Qt::LeftButton);
        // The sink lives on this function's stack, so the handler is removed before it goes out of
        // scope and before a failed check can return early.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

        QCOMPARE(sink.opened.size(), 1);
        const QUrl url = sink.opened.first();
        QVERIFY(url.isLocalFile());
        // The URL uses forward slashes while the label shows the platform's own separators, so the
        // path is converted before the two are compared.
        QCOMPARE(QDir::toNativeSeparators(url.toLocalFile()), page.data_dir_label()->text());
        // Canonical paths resolve symbolic links, so a temporary folder reached through a link
        // still compares equal.
        QCOMPARE(QFileInfo(url.toLocalFile()).canonicalFilePath(),
                 QFileInfo(base.data()).canonicalFilePath());
        QVERIFY(QFileInfo(base.data(QStringLiteral("media"))).isDir());
        QVERIFY(QFileInfo(base.data(QStringLiteral("logs"))).isDir());
        QVERIFY(!QFile::exists(base.data(QStringLiteral("config.json"))));
    }
};

// Supplies the main function, which creates the application object and runs the slots above. The
// moc include after it is needed because classes with Q_OBJECT are defined in this source file and
// not in a header.
QTEST_MAIN(UiShellTest)
#include "test_ui_shell.moc"
