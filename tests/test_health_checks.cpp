// Login checks nobody asked for: before a scheduled task, and for accounts not checked for a
// while, one at a time and never beside a publish of the same account.

#include "accounts/login_controller.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/health_checks.h"
#include "publish/pacer.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/publish_world.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tarn;
namespace ts = tarn::task_service;
using K = Settings::Key;

namespace {

constexpr int WAIT_MS = 15000;
const QString STAMP = QStringLiteral("yyyy-MM-dd HH:mm:ss");

struct World : test::PublishWorld {
    // Made hours ago, as the engine wants a scheduled task two hours ahead; the clock is `now`
    // again afterwards.
    qint64 scheduled(const QDateTime& at, const QList<qint64>& accounts, const QDateTime& now) {
        clock::set_now_function([now] { return now.addSecs(-3 * 3600); });
        const auto restore = qScopeGuard([now] { clock::set_now_function([now] { return now; }); });
        return ts::create_task(new_content(), ts::MODE_SCHEDULED, accounts,
                               at.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    }

    // Engine runs as "action account", in order.
    QStringList runs() const {
        QStringList out;
        for (const auto& r : test::sim_runs(engine_root))
            out << QStringLiteral("%1 %2").arg(r.value(QStringLiteral("action")).toString(),
                                               r.value(QStringLiteral("account")).toString());
        return out;
    }

    static QString status(qint64 account) {
        return Database::instance()
            .scalar(QStringLiteral("SELECT status FROM accounts WHERE id = ?"), {account})
            .toString();
    }
    static QString task_item_status(qint64 task) {
        return Database::instance()
            .scalar(QStringLiteral("SELECT status FROM publish_task_items WHERE task_id = ?"), {task})
            .toString();
    }
};

} // namespace

class HealthChecksTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { clock::set_now_function(nullptr); }

    // Every account of a task due within the pre-flight minutes is checked, one at a time and
    // once; an expired login turns red and says which task it threatens.
    void preflight_checks_the_accounts_of_a_task_about_to_run() {
        World w;
        const QDateTime now = QDateTime::currentDateTime();
        clock::set_now_function([now] { return now; });
        const QString fresh = now.toString(STAMP);
        const qint64 a1 = w.account(QStringLiteral("acc1"), QStringLiteral("green"), fresh),
                     a2 = w.account(QStringLiteral("acc2"), QStringLiteral("green"), fresh);
        const qint64 red = w.account(QStringLiteral("gone"), QStringLiteral("green"), fresh);
        const qint64 later = w.account(QStringLiteral("later"), QStringLiteral("green"), fresh);
        w.scenarios({{QStringLiteral("douyin/acc1/check"), QStringLiteral("cookie_expired")}});
        const qint64 soon = w.scheduled(now.addSecs(20 * 60), {a1, a2, red}, now);
        w.scheduled(now.addSecs(45 * 60), {later}, now);
        // Turned red after the task was made: it needs a login, not a check.
        Database::instance().execute(QStringLiteral("UPDATE accounts SET status = 'red' WHERE id = ?"),
                                     {red});

        // Turned off: nothing is looked at.
        QVERIFY(w.settings->set(K::PreflightMinutes, 0).isEmpty());
        HealthChecks checks(w.settings.get(), nullptr);
        checks.look();
        QCOMPARE(checks.checking(), 0);
        QVERIFY(checks.queued().isEmpty());

        QVERIFY(w.settings->set(K::PreflightMinutes, 30).isEmpty());
        QSignalSpy checked(&checks, &HealthChecks::checked);
        QSignalSpy notice(&checks, &HealthChecks::notice);
        checks.look();
        QCOMPARE(checks.checking(), a1);
        QCOMPARE(checks.queued(), QList<qint64>{a2});
        QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 2, WAIT_MS);
        QCOMPARE(checks.checking(), 0);
        QCOMPARE(w.runs(), (QStringList{QStringLiteral("check acc1"), QStringLiteral("check acc2")}));
        QCOMPARE(World::status(a1), QStringLiteral("red"));
        QCOMPARE(World::status(a2), QStringLiteral("green"));
        QCOMPARE(notice.size(), 1);
        QVERIFY2(notice[0][0].toString().startsWith(
                     QStringLiteral("抖音 · acc1 登录已失效，定时任务 #%1 将于 ").arg(soon)),
                 qPrintable(notice[0][0].toString()));

        // Checked once per task: a later look finds nothing new.
        checks.look();
        QCOMPARE(checks.checking(), 0);
        QCOMPARE(w.runs().size(), 2);
    }

    // Background checks are off unless asked for; then accounts whose last check is older
    // than the hours set are checked, the oldest first, red ones left to a login.
    void background_checks_take_accounts_not_checked_for_a_while() {
        World w;
        const QDateTime now = QDateTime::currentDateTime();
        clock::set_now_function([now] { return now; });
        const qint64 recent =
            w.account(QStringLiteral("recent"), QStringLiteral("green"), now.addSecs(-3600).toString(STAMP));
        const qint64 old = w.account(QStringLiteral("old"), QStringLiteral("green"),
                                     now.addSecs(-10 * 3600).toString(STAMP));
        const qint64 never = w.account(QStringLiteral("never"));
        w.account(QStringLiteral("gone"), QStringLiteral("red"), now.addSecs(-10 * 3600).toString(STAMP));
        // Out of use: it keeps its old check time and is never checked.
        const qint64 retired = w.account(QStringLiteral("retired"), QStringLiteral("green"),
                                         now.addSecs(-20 * 3600).toString(STAMP));
        Database::instance().execute(QStringLiteral("UPDATE accounts SET retired_at = ? WHERE id = ?"),
                                     {now.toString(STAMP), retired});
        Q_UNUSED(recent);

        HealthChecks checks(w.settings.get(), nullptr);
        checks.look();
        QCOMPARE(checks.checking(), 0);

        QVERIFY(w.settings->set(K::AutoCheckHours, 6).isEmpty());
        QSignalSpy checked(&checks, &HealthChecks::checked);
        checks.look();
        QCOMPARE(checks.checking(), never);
        QCOMPARE(checks.queued(), QList<qint64>{old});
        checks.look(); // looking again while they run queues nothing twice
        QCOMPARE(checks.queued(), QList<qint64>{old});
        QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 2, WAIT_MS);
        QCOMPARE(w.runs(), (QStringList{QStringLiteral("check never"), QStringLiteral("check old")}));
        // Their check time is now, so the next look leaves them alone.
        checks.look();
        QCOMPARE(checks.checking(), 0);
    }

    // A check waits for the publish of its account, and a publish waits for the check of its
    // account: the engine never runs twice on one login.
    void a_check_and_a_publish_of_one_account_never_overlap() {
        World w;
        w.scenarios({{QStringLiteral("douyin/acc1/upload-video"), QStringLiteral("slow:1.5")},
                     {QStringLiteral("douyin/acc1/check"), QStringLiteral("slow:1.5")}});
        const qint64 a1 = w.account(QStringLiteral("acc1"));
        PublishScheduler s;
        s.set_settings(w.settings.get());
        s.start();
        QVERIFY(w.settings->set(K::AutoCheckHours, 6).isEmpty());
        HealthChecks checks(w.settings.get(), &s);

        const qint64 first = ts::create_task(w.new_content(), ts::MODE_NOW, {a1});
        s.enqueue_task(first);
        QCOMPARE(s.running_account(), a1);
        checks.look();
        QCOMPARE(checks.checking(), 0);
        QCOMPARE(checks.queued(), QList<qint64>{a1});

        // The publish ends, and then the check goes.
        QTRY_COMPARE_WITH_TIMEOUT(checks.checking(), a1, WAIT_MS);
        QCOMPARE(World::task_item_status(first), ts::ITEM_SUCCESS);

        const qint64 second = ts::create_task(w.new_content(), ts::MODE_NOW, {a1});
        const qint64 item = ts::task_items(second).first().value(QStringLiteral("id")).toLongLong();
        s.enqueue_task(second);
        QCOMPARE(World::task_item_status(second), ts::ITEM_QUEUED);
        QVERIFY(!s.is_busy());
        QCOMPARE(s.pacer()->hold_text(item), QStringLiteral("等待该账号的登录检测结束"));

        QTRY_COMPARE_WITH_TIMEOUT(World::task_item_status(second), ts::ITEM_SUCCESS, WAIT_MS);
        QVERIFY(s.pacer()->hold_text(item).isEmpty());
        QCOMPARE(w.runs(), (QStringList{QStringLiteral("upload-video acc1"), QStringLiteral("check acc1"),
                                        QStringLiteral("upload-video acc1")}));
        s.stop();
    }

    // The accounts page and the background checks each own a controller; whichever starts
    // first checks the account, the other neither starts a second engine nor waits for ever.
    void a_manual_and_a_background_check_of_one_account_never_overlap() {
        World w;
        w.scenarios({{QStringLiteral("douyin/acc1/check"), QStringLiteral("slow:1")}});
        const qint64 a1 = w.account(QStringLiteral("acc1"));
        QVERIFY(w.settings->set(K::AutoCheckHours, 6).isEmpty());

        // The page first: the background look lets it be.
        LoginController page;
        QSignalSpy page_checked(&page, &LoginController::check_finished);
        QVERIFY(!page.start_check(a1, QStringLiteral("douyin"), QStringLiteral("acc1")));
        HealthChecks checks(w.settings.get(), nullptr);
        checks.look();
        QCOMPARE(checks.checking(), 0);
        QVERIFY(checks.queued().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(page_checked.size(), 1, WAIT_MS);

        // The background check first: the page is told to wait, and can check once it ended.
        Database::instance().execute(QStringLiteral("UPDATE accounts SET last_check_time = '' WHERE id = ?"),
                                     {a1});
        QSignalSpy checked(&checks, &HealthChecks::checked);
        checks.look();
        QCOMPARE(checks.checking(), a1);
        const auto refusal = page.start_check(a1, QStringLiteral("douyin"), QStringLiteral("acc1"));
        QVERIFY(refusal);
        QCOMPARE(refusal->title, QStringLiteral("请稍候"));
        QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 1, WAIT_MS);
        QVERIFY(!page.start_check(a1, QStringLiteral("douyin"), QStringLiteral("acc1")));
        QTRY_COMPARE_WITH_TIMEOUT(page_checked.size(), 2, WAIT_MS);
        QCOMPARE(w.runs(), (QStringList{QStringLiteral("check acc1"), QStringLiteral("check acc1"),
                                        QStringLiteral("check acc1")}));
    }
};

QTEST_GUILESS_MAIN(HealthChecksTest)
#include "test_health_checks.moc"
