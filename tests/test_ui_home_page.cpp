/*
 * Checks the home page's attention lines and count cards, and the alerts the main window raises,
 * against a database in a temporary base. A shared seed fills the ledger with items around a faked
 * "now"; the tests then drive refreshes, clicks and signals and read the outcome from button
 * texts, signal spies and the filters of the pages that open. The clock, the tray override and the
 * alert interval outlive a single test, so they are put back after each one. Every test creates
 * its temporary base before touching the database, and a scheduler is built before the window that
 * points to it.
 */
#include "support/test_env.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/settings.h"
#include "publish/alerts.h"
#include "publish/health_checks.h"
#include "publish/scheduler.h"
#include "ui/main_window.h"
#include "ui/pages/accounts_page.h"
#include "ui/pages/home_page.h"
#include "ui/pages/publish_tasks_page.h"
#include "ui/tray.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

using namespace tarn;

namespace {

// Returns the new row's id, so that calls can be chained: the content id goes into a task, the
// task id into an item.
qint64 insert(const QString& sql, const QVariantList& params = {}) {
    return Database::instance().execute(sql, params).lastrowid;
}

QStringList texts(const QList<QPushButton*>& lines) {
    QStringList out;
    for (auto* l : lines)
        out << l->text();
    return out;
}

// Accounts a (douyin), b (kuaishou, red), c (tencent, red); one task whose items ended today
// and yesterday in various ways.
void seed() {
    const qint64 a = insert(QStringLiteral(
        "INSERT INTO accounts(platform, account_name, nickname) VALUES('douyin', 'a', '小A')"));
    const qint64 b = insert(QStringLiteral(
        "INSERT INTO accounts(platform, account_name, status) VALUES('kuaishou', 'b', 'red')"));
    const qint64 c = insert(
        QStringLiteral("INSERT INTO accounts(platform, account_name, status) VALUES('tencent', 'c', 'red')"));
    const qint64 content = insert(QStringLiteral("INSERT INTO contents(type, title) VALUES('video', 'v')"));
    // Each call makes a task of its own for its single item, so the eight calls below give eight
    // different tasks, all on the same content. A cause left out is stored as SQL NULL, not as an
    // empty string. The reason goes through fromUtf8 because it holds Chinese text, which
    // QLatin1String would garble.
    auto item = [&](qint64 account, const char* status, const char* reason, const char* finished,
                    const char* cause = nullptr) {
        const qint64 task = insert(
            QStringLiteral("INSERT INTO publish_tasks(content_id, status) VALUES(?, 'done')"), {content});
        insert(QStringLiteral("INSERT INTO publish_task_items(task_id, account_id, status, result_reason, "
                              "finished_at, result_cause) VALUES(?, ?, ?, ?, ?, ?)"),
               {task, account, QLatin1String(status), QString::fromUtf8(reason), QLatin1String(finished),
                cause ? QVariant(QLatin1String(cause)) : QVariant()});
    };
    // The first two share one reason and must merge into a single line counting 2; the third has
    // another reason and gets its own line with 1.
    item(a, "failed", "上传超时", "2026-12-15 09:00:00");
    item(b, "failed", "上传超时", "2026-12-15 10:00:00");
    item(c, "failed", "登录凭据失效或不存在，请重新登录该账号后再发布", "2026-12-15 11:00:00");
    item(a, "unknown", "发布引擎超时", "2026-12-15 12:00:00");
    // One second before midnight, so it sits right at the edge of the day: with "now" at 13:00 on
    // the next day it must not add to today's failures.
    item(b, "failed", "昨天的失败", "2026-12-14 23:59:59");
    // Cancelled by the user (in the first task, so that the task count stays): no failure,
    // nothing to handle.
    for (const qint64 account : {b, c})
        insert(QStringLiteral("INSERT INTO publish_task_items(task_id, account_id, status, result_reason, "
                              "finished_at, result_cause) SELECT MIN(id), ?, 'failed', '已取消', "
                              "'2026-12-15 09:30:00', 'cancelled' FROM publish_tasks"),
               {account});
    // A plain success with nothing left unset, which must not show up in any attention line.
    item(c, "success", "", "2026-12-15 12:30:00", "published");
    // Published with optional steps left unset: two today, one yesterday.
    item(a, "success", "已发布；未设置：封面", "2026-12-15 08:00:00", "published");
    item(b, "success", "已发布；未设置：封面、合集", "2026-12-15 08:30:00", "published");
    item(c, "success", "已发布；未设置：配乐", "2026-12-14 08:30:00", "published");
}

} // namespace

// QtTest runs the private slots in the order they are declared, except init() and cleanup(), which
// it calls around each of them.
class UiHomePageTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // Fixes the time at 13:00, after the latest seeded item (12:30), so what counts as today
        // or yesterday does not depend on when the tests run.
        clock::set_now_function([] {
            return QDateTime::fromString(QStringLiteral("2026-12-15 13:00:00"),
                                         QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        });
    }
    void cleanup() {
        // QtTest calls cleanup() after a failed test too, so a test that stops early does not pass
        // its faked clock or tray on to the next one.
        clock::set_now_function(nullptr);
        TrayIcon::set_system_tray_available_override(std::nullopt);
        // A whole minute also matters to the test about refused publishes: it sets no interval
        // itself and needs its second failure to stay pending while it looks at it.
        Alerts::set_min_interval_ms(60000);
    }

    void attention_card_lists_today_by_cause_and_opens_the_page() {
        test::TempBase base;
        // The pause is planted in the config before the config and scheduler objects are built;
        // the reason given here must come back word for word in the first line.
        base.write_config(
            R"({"scheduler_paused": true, "scheduler_pause_reason": "抖音 连续 2 条登录失效"})");
        AppConfig config;
        PublishScheduler scheduler;
        MainWindow window(&config, &scheduler);
        auto* home = qobject_cast<HomePage*>(window.page(QStringLiteral("home")));
        home->refresh();
        QCOMPARE(
            texts(home->attention_lines()),
            QStringList{QStringLiteral("发布已暂停：抖音 连续 2 条登录失效，到「发布任务」点「继续」恢复")});
        // The window has not been shown yet, so isVisible() would be false in any case; isHidden()
        // tells whether the label itself was hidden.
        QVERIFY(home->attention_empty_label()->isHidden());

        seed();
        home->refresh();
        // The order is part of the check: the pause, failures grouped by reason with the larger
        // group first, unconfirmed items, publishes with unset steps, and the red accounts last.
        // The clicks below pick lines by these positions, so a new kind of line in between would
        // shift the indexes.
        QCOMPARE(texts(home->attention_lines()),
                 (QStringList{
                     QStringLiteral("发布已暂停：抖音 连续 2 条登录失效，到「发布任务」点「继续」恢复"),
                     QStringLiteral("今日失败 2 条：上传超时"),
                     QStringLiteral("今日失败 1 条：登录凭据失效或不存在，请重新登录该账号后再发布"),
                     QStringLiteral("今日待确认 1 条：发布引擎超时"),
                     QStringLiteral("今日已发布但有未设置项 2 条（如封面、合集）"),
                     QStringLiteral("2 个账号已失效，需重新登录：快手 · b、视频号 · c"),
                 }));
        QVERIFY(home->attention_empty_label()->isHidden());

        // The spy records what the page asks for; the window acts on the same signal, so both the
        // request and the page it leads to can be checked.
        QSignalSpy open(home, &HomePage::open_requested);
        home->attention_lines()[1]->click();
        QCOMPARE(open.size(), 1);
        QCOMPARE(open[0][0].toString(), QStringLiteral("publish_tasks"));
        QCOMPARE(open[0][1].toMap(), (QVariantMap{{QStringLiteral("status"), QStringLiteral("failed")},
                                                  {QStringLiteral("reason"), QStringLiteral("上传超时")}}));
        QCOMPARE(window.current_page(), window.page(QStringLiteral("publish_tasks")));
        auto* tasks = qobject_cast<PublishTasksPage*>(window.page(QStringLiteral("publish_tasks")));
        QCOMPARE(tasks->status_filter()->currentText(), QStringLiteral("失败"));
        // The request carries a status and a reason but no platform, so the platform filter has to
        // stay on its first entry.
        QCOMPARE(tasks->platform_filter()->currentIndex(), 0);

        window.navigate_to(QStringLiteral("home"));
        home->attention_lines().last()->click();
        QCOMPARE(open.last()[1].toMap(), (QVariantMap{{QStringLiteral("status"), QStringLiteral("red")}}));
        QCOMPARE(window.current_page(), window.page(QStringLiteral("accounts")));
        // The red accounts come selected, whatever search was typed before.
        auto* accounts = qobject_cast<AccountsPage*>(window.page(QStringLiteral("accounts")));
        QStringList selected;
        for (const QModelIndex& row : accounts->findChild<QTableView*>()->selectionModel()->selectedRows())
            selected << row.siblingAtColumn(AccountsTableModel::ColName).data().toString();
        // The order of the selected rows is not what is being tested, so the names are sorted
        // before they are compared.
        selected.sort();
        QCOMPARE(selected, (QStringList{QStringLiteral("b"), QStringLiteral("c")}));

        // The publishes with unset steps open as such: every one of the history, nothing else.
        window.navigate_to(QStringLiteral("home"));
        home->attention_lines()[4]->click();
        QCOMPARE(open.last()[1].toMap(),
                 (QVariantMap{{QStringLiteral("status"), QStringLiteral("partial")}}));
        QCOMPARE(tasks->status_filter()->currentText(), QStringLiteral("已发布·有未设置项"));
        // Three, although the line on the home page said 2: the line counts today's two, while the
        // page it opens also lists yesterday's.
        QCOMPARE(tasks->model()->matching_task_count(), 3);
        for (int row = 0; row < tasks->model()->task_count(); ++row) {
            const auto& task = tasks->model()->task(row);
            // A task without matching items may give a null pointer, hence the test before the
            // loop. Each id that does match is looked up in the database, so the check rests on
            // the stored reason and not on what the model displays.
            if (const QSet<qint64>* items = tasks->model()->matching(task.id))
                for (const qint64 id : *items)
                    QVERIFY(Database::instance()
                                .scalar(QStringLiteral(
                                            "SELECT result_reason FROM publish_task_items WHERE id = ?"),
                                        {id})
                                .toString()
                                .startsWith(QStringLiteral("已发布；未设置：")));
        }

        // The line for what is left over opens failed and unconfirmed together.
        window.navigate_to(QStringLiteral("home"));
        // The filter is opened directly here, since with this data no line on the home page leads
        // to it.
        window.open_filtered(QStringLiteral("publish_tasks"),
                             {{QStringLiteral("status"), QStringLiteral("attention")}});
        QCOMPARE(tasks->status_filter()->currentText(), QStringLiteral("失败或待确认"));

        // Past five red accounts the line names the first five by platform and name, counts all,
        // and ends with 等; a nickname stands for its account.
        for (const char* name : {"d", "e", "f"})
            insert(QStringLiteral(
                       "INSERT INTO accounts(platform, account_name, status) VALUES('douyin', ?, 'red')"),
                   {QLatin1String(name)});
        insert(QStringLiteral("INSERT INTO accounts(platform, account_name, nickname, status) "
                              "VALUES('douyin', 'g', '小G', 'red')"));
        insert(QStringLiteral(
            "INSERT INTO accounts(platform, account_name, status) VALUES('xiaohongshu', 'h', 'red')"));
        window.navigate_to(QStringLiteral("home"));
        // b and c were red already; d, e, f, g and h make seven. Douyin's four come first, then b
        // of kuaishou, which fills the five places, so c (tencent) and h (xiaohongshu) are covered
        // by the count alone.
        QCOMPARE(
            home->attention_lines().last()->text(),
            QStringLiteral(
                "7 个账号已失效，需重新登录：抖音 · d、抖音 · e、抖音 · f、抖音 · 小G、快手 · b 等 7 个"));

        // A retired account is out of use: its light asks nothing of anyone.
        insert(QStringLiteral("INSERT INTO accounts(platform, account_name, status, retired_at) "
                              "VALUES('douyin', 'a0', 'red', '2027-01-01 08:00:00')"));
        window.navigate_to(QStringLiteral("home"));
        // Were a0 counted, the line would start with 8.
        QVERIFY2(home->attention_lines().last()->text().startsWith(QStringLiteral("7 个账号已失效")),
                 qPrintable(home->attention_lines().last()->text()));

        // Narrow, the line keeps whole names and its count.
        window.show();
        // A hidden widget gets its resize event only when it is shown, so the window must be on
        // screen before the resizes below can make the button shorten its text.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QPushButton* red = home->attention_lines().last();
        // The tooltip keeps the full line, which serves as the reference for every shortened text.
        const QString full = red->toolTip();
        for (int width : {420, 300, 200}) {
            red->resize(width, red->height());
            const QString text = red->text();
            // Two forms are allowed: some names followed by the total, or, when no name fits, the
            // bare statement without names or colon.
            QVERIFY2(text.endsWith(QStringLiteral(" 等 7 个")) ||
                         text == QStringLiteral("7 个账号已失效，需重新登录"),
                     qPrintable(text));
            QVERIFY2(red->fontMetrics().horizontalAdvance(text) < width, qPrintable(text));
            // Takes what lies between the colon and the closing count. For the bare statement this
            // is empty, and SkipEmptyParts then leaves no names to check.
            const QString names = text.section(QStringLiteral("："), 1).section(QStringLiteral(" 等 "), 0, 0);
            // In the full line a whole name is followed by a separator or by the closing 等. A name
            // cut short, such as 抖音 · 小 from 抖音 · 小G, would be followed by G there and fail.
            for (const QString& name : names.split(QStringLiteral("、"), Qt::SkipEmptyParts))
                QVERIFY2(full.contains(name + QStringLiteral("、")) ||
                             full.contains(name + QStringLiteral(" 等")),
                         qPrintable(name));
        }
        // At the last width, 200, the text must really have been shortened; otherwise the checks
        // in the loop would have proved nothing about cutting.
        QVERIFY(red->text() != full);
    }

    // Counts read ahead at start-up serve the first refresh only; one nobody took is dropped, and
    // a read that could not open the file leaves the page to read the counts itself.
    void counts_read_ahead_serve_only_the_first_refresh() {
        test::TempBase base;
        seed();
        HomePage home;
        auto shown = [&home] {
            return QStringList{home.value_label(QStringLiteral("accounts"))->text(),
                               home.value_label(QStringLiteral("contents"))->text(),
                               home.value_label(QStringLiteral("tasks"))->text()};
        };
        auto add_task = [] {
            insert(QStringLiteral("INSERT INTO publish_tasks(content_id, status) "
                                  "VALUES((SELECT MIN(id) FROM contents), 'done')"));
        };
        // The read has to be started before the refresh that is meant to use it. The seed gives 3
        // accounts, 1 content and 9 tasks: eight from its successes, failures and unconfirmed
        // item, as the cancelled items reuse the first task.
        HomePage::prefetch_counts(Database::instance().db_path());
        home.refresh();
        // The cards fill when the read is in, without holding up the refresh.
        QTRY_COMPARE(shown(), (QStringList{QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("9")}));
        add_task();
        home.refresh();
        // Compared without retrying, so this refresh must have filled the cards by the time it
        // returns. A reused read would still show 9.
        QCOMPARE(shown().last(), QStringLiteral("10"));

        HomePage::prefetch_counts(Database::instance().db_path());
        QTest::qWait(200); // lets the read finish before the change, so only the discard can drop it
        HomePage::discard_prefetched_counts();
        add_task();
        home.refresh();
        // The dropped read had seen 10 tasks; showing 11 proves that the page counted afresh.
        QCOMPARE(shown().last(), QStringLiteral("11"));

        // The folder does not exist, so the read ahead has nothing to deliver. The task added next
        // makes 12, which the page can get only by reading the counts itself.
        HomePage::prefetch_counts(base.path() + QStringLiteral("/no such folder/tarn.db"));
        add_task();
        home.refresh();
        QTRY_COMPARE(shown(), (QStringList{QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("12")}));
    }

    void alerts_are_summarised_and_reach_the_window_without_a_tray() {
        test::TempBase base;
        // Short enough for the test to sit through several alerts, yet well above the 200 ms
        // during which it checks that nothing is shown.
        Alerts::set_min_interval_ms(1000);
        TrayIcon::set_system_tray_available_override(false);
        AppConfig config;
        PublishScheduler scheduler;
        MainWindow window(&config, &scheduler);
        window.show();
        QSignalSpy shown(&window, &MainWindow::alert_shown);

        Alerts* alerts = window.alerts();
        for (int i = 0; i < 3; ++i)
            alerts->report(Alerts::Kind::Failed);
        alerts->report(Alerts::Kind::Unknown);
        alerts->report(Alerts::Kind::Unknown);
        QVERIFY(shown.wait(10000));
        // Five reports in a row, three failed and two unconfirmed, end in one signal. Its first
        // argument is the text, its second the place where the alert appeared.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0][0].toString(), QStringLiteral("3 个发布失败，2 个待确认"));
        QCOMPARE(shown[0][1].toString(), QStringLiteral("window"));
        QCOMPARE(window.alert_label()->text(), QStringLiteral("3 个发布失败，2 个待确认"));

        // Within the interval nothing more is said; what came meanwhile follows in one alert.
        alerts->report(Alerts::Kind::AccountRed);
        alerts->report(Alerts::Kind::Paused, QStringLiteral("连续 5 条发布失败或待确认"));
        QTest::qWait(200);
        QCOMPARE(shown.size(), 1);
        QVERIFY(shown.wait(10000));
        QCOMPARE(shown[1][0].toString(),
                 QStringLiteral("1 个账号已失效，发布已暂停：连续 5 条发布失败或待确认"));

        // A ledger item that ends failed is counted once, however often it is reported changed.
        seed();
        const qint64 failed =
            Database::instance()
                .scalar(QStringLiteral("SELECT id FROM publish_task_items WHERE status = 'failed' LIMIT 1"))
                .toLongLong();
        const qint64 cancelled = Database::instance()
                                     .scalar(QStringLiteral("SELECT id FROM publish_task_items "
                                                            "WHERE result_cause = 'cancelled' LIMIT 1"))
                                     .toLongLong();
        emit scheduler.item_changed(cancelled);
        // Empty pending text shows that the cancelled item was passed over, although its status in
        // the ledger is failed as well.
        QCOMPARE(alerts->pending_text(), QString());
        // Both signals arrive before the next alert goes out, so counting the item twice would
        // make the text start with 2.
        emit scheduler.item_changed(failed);
        emit scheduler.item_changed(failed);
        QVERIFY(shown.wait(10000));
        QVERIFY2(shown[2][0].toString().startsWith(QStringLiteral("1 个发布失败")),
                 qPrintable(shown[2][0].toString()));

        // A background check that finds an expired login is told like any account turning red.
        const qint64 a = Database::instance()
                             .scalar(QStringLiteral("SELECT id FROM accounts WHERE account_name = 'a'"))
                             .toLongLong();
        Database::instance().execute(QStringLiteral("UPDATE accounts SET status = 'red' WHERE id = ?"), {a});
        QVERIFY(window.health_checks());
        // The signal is raised by hand, so no real login check has to run; the account's row was
        // turned red just before.
        emit window.health_checks()->checked(a, QStringLiteral("failed"));
        QVERIFY(shown.wait(10000));
        QCOMPARE(shown[3][0].toString(), QStringLiteral("1 个账号已失效"));
    }

    // A publish refused for a logged-out account (失效保护) is a failure like any other; the
    // status bar's alert about a pause goes once the queue goes on.
    void refused_publishes_count_and_the_pause_alert_clears_on_resume() {
        test::TempBase base;
        TrayIcon::set_system_tray_available_override(false);
        AppConfig config;
        PublishScheduler scheduler;
        MainWindow window(&config, &scheduler);
        window.show();
        QSignalSpy shown(&window, &MainWindow::alert_shown);

        // The account is red before the task is queued, so the scheduler has to refuse the item
        // instead of publishing it.
        const qint64 red = insert(QStringLiteral(
            "INSERT INTO accounts(platform, account_name, status) VALUES('douyin', 'r', 'red')"));
        const qint64 content =
            insert(QStringLiteral("INSERT INTO contents(type, title) VALUES('video', 'v')"));
        const qint64 task = insert(
            QStringLiteral("INSERT INTO publish_tasks(content_id, status) VALUES(?, 'queued')"), {content});
        const qint64 item = insert(
            QStringLiteral("INSERT INTO publish_task_items(task_id, account_id) VALUES(?, ?)"), {task, red});
        scheduler.enqueue_task(task);
        // The refusal is written some time after enqueue_task() returns, so the comparison is
        // retried while events are processed.
        QTRY_COMPARE(
            Database::instance()
                .scalar(QStringLiteral("SELECT result_reason FROM publish_task_items WHERE id = ?"), {item})
                .toString(),
            QStringLiteral("账号已失效，未执行发布（失效保护）"));
        QVERIFY(shown.wait(10000));
        QVERIFY2(shown[0][0].toString().startsWith(QStringLiteral("1 个发布失败")),
                 qPrintable(shown[0][0].toString()));

        scheduler.pacer()->pause(QStringLiteral("手动暂停"));
        window.alerts()->report(Alerts::Kind::Failed);
        // The pause was not reported to the alerts by this test, so its part of the text must have
        // come from the pacer. The failure stands first although it was reported second: the text
        // follows a fixed order of kinds, not the order of arrival.
        QCOMPARE(window.alerts()->pending_text(), QStringLiteral("1 个发布失败，发布已暂停：手动暂停"));
        scheduler.pacer()->resume();
        QVERIFY(!window.alert_label()->isVisible());
        // Resuming takes back just the pause; the failure still has to be told and stays pending.
        QCOMPARE(window.alerts()->pending_text(), QStringLiteral("1 个发布失败"));
        // This test put the scheduler to work, so it is stopped before the window and the
        // scheduler are destroyed at the end of the scope.
        scheduler.stop();
    }

    void with_a_tray_the_alert_is_a_balloon() {
        test::TempBase base;
        Alerts::set_min_interval_ms(1000);
        TrayIcon::set_system_tray_available_override(true);
        AppConfig config;
        PublishScheduler scheduler;
        MainWindow window(&config, &scheduler);
        // Declared after the window it points to, so it is destroyed before it.
        TrayIcon tray(&window);
        window.attach_tray(&tray);
        tray.show();
        QSignalSpy shown(&window, &MainWindow::alert_shown);
        window.alerts()->report(Alerts::Kind::Paused, QStringLiteral("抖音 连续 2 条登录失效"));
        QVERIFY(shown.wait(10000));
        QCOMPARE(shown[0][0].toString(), QStringLiteral("发布已暂停：抖音 连续 2 条登录失效"));
        QCOMPARE(shown[0][1].toString(), QStringLiteral("tray"));
        // No label exists at all, as the one alert of this test went to the tray.
        QVERIFY(!window.alert_label());
    }
};

// Provides main() with an application object, which the widgets need. The moc output is included
// below because a class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_MAIN(UiHomePageTest)
#include "test_ui_home_page.moc"
