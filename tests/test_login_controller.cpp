// Manual checks and logins beside the publish queue: the engine never runs twice as one account.

#include "accounts/login_controller.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/pacer.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/publish_world.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tarn;
namespace ts = tarn::task_service;

namespace {

constexpr int WAIT_MS = 15000;

struct World : test::PublishWorld {
    // Engine runs as "action account", in order of their start (the option probes left out).
    QStringList runs() const {
        QStringList out;
        for (const auto& r : test::sim_runs(engine_root))
            if (!r.value(QStringLiteral("argv")).toArray().contains(QStringLiteral("--help")))
                out << QStringLiteral("%1 %2").arg(r.value(QStringLiteral("action")).toString(),
                                                   r.value(QStringLiteral("account")).toString());
        return out;
    }

    static LoginRequest relogin(qint64 id, const QString& name) {
        LoginRequest r;
        r.account_id = id;
        r.platform = QStringLiteral("douyin");
        r.account_name = name;
        return r;
    }
};

} // namespace

class LoginControllerTest : public QObject {
    Q_OBJECT
private slots:
    // Given the application's settings, both values come from them, changes included, and not
    // from config.json; once those settings are gone the file is read again, never a dangling one.
    void reads_the_shared_settings_while_they_live() {
        test::TempBase base;
        base.write_config(R"({"login_headless": true, "account_check_timeout_sec": 7})");
        auto shared_file = std::make_unique<AppConfig>(base.file(QStringLiteral("shared.json")));
        auto shared = std::make_unique<Settings>(shared_file.get());
        QCOMPARE(shared->set(Settings::Key::AccountCheckTimeoutSec, 45), QString());
        LoginController::use_settings(shared.get());

        QVERIFY(!LoginController::login_headless());
        QCOMPARE(LoginController::check_timeout_sec(), 45);
        QCOMPARE(shared->set(Settings::Key::LoginHeadless, true), QString());
        QVERIFY(LoginController::login_headless());

        shared.reset();
        base.write_config(R"({"login_headless": false, "account_check_timeout_sec": 9})");
        QVERIFY(!LoginController::login_headless());
        QCOMPARE(LoginController::check_timeout_sec(), 9);
    }

    // While the engine uploads as an account, a check, a re-login and a login under its name are
    // refused and start nothing; another account is not held up; afterwards they go.
    void nothing_starts_beside_a_running_publish() {
        World w;
        w.scenarios({{QStringLiteral("douyin/acc1/upload-video"), QStringLiteral("slow:2")}});
        const qint64 a1 = w.account(QStringLiteral("acc1"));
        const qint64 a2 = w.account(QStringLiteral("acc2"));
        PublishScheduler s;
        s.set_settings(w.settings.get());
        s.start();
        LoginController page;
        page.set_scheduler(&s);

        const qint64 task = ts::create_task(w.new_content(), ts::MODE_NOW, {a1});
        s.enqueue_task(task);
        QCOMPARE(s.running_account(), a1);

        LoginRequest fresh = World::relogin(0, QStringLiteral("acc1"));
        const QList<std::pair<const char*, std::optional<RunRefusal>>> refusals = {
            {"check", page.start_check(a1, QStringLiteral("douyin"), QStringLiteral("acc1"))},
            {"relogin", page.start_login(World::relogin(a1, QStringLiteral("acc1")))},
            {"login under its name", page.start_login(fresh)},
        };
        for (const auto& [what, refusal] : refusals) {
            QVERIFY2(refusal, what);
            QCOMPARE(refusal->text, QStringLiteral("该账号正在发布，请稍后再试"));
        }
        QVERIFY(!page.is_checking(a1));
        QVERIFY(!page.login_running());
        QTRY_COMPARE_WITH_TIMEOUT(w.runs(), QStringList{QStringLiteral("upload-video acc1")}, WAIT_MS);

        // Another account of the same platform is checked at once.
        QSignalSpy checked(&page, &LoginController::check_finished);
        QVERIFY(!page.start_check(a2, QStringLiteral("douyin"), QStringLiteral("acc2")));
        QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 1, WAIT_MS);
        QCOMPARE(s.running_account(), a1);

        QTRY_COMPARE_WITH_TIMEOUT(
            World::item_status(ts::task_items(task).first().value(QStringLiteral("id")).toLongLong()),
            ts::ITEM_SUCCESS, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!s.running_account(), WAIT_MS);
        QVERIFY(!page.start_check(a1, QStringLiteral("douyin"), QStringLiteral("acc1")));
        QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 2, WAIT_MS);
        QCOMPARE(w.runs(), (QStringList{QStringLiteral("upload-video acc1"), QStringLiteral("check acc2"),
                                        QStringLiteral("check acc1")}));
        s.stop();
    }

    // A publish of an account waits while a manual check or login of it runs, and goes when it
    // ends; a cancelled run releases it as well.
    void a_publish_waits_for_a_running_check_or_login() {
        struct Case {
            const char* name;
            const char* action;
            bool cancel;
        };
        const QList<Case> cases = {
            {"check", "check", false},
            {"relogin", "login", false},
            {"cancelled check", "check", true},
        };
        for (const Case& c : cases) {
            World w;
            const QString action = QString::fromLatin1(c.action);
            w.scenarios({{QStringLiteral("douyin/acc1/") + action, QStringLiteral("slow:1.5")}});
            const qint64 a1 = w.account(QStringLiteral("acc1"));
            PublishScheduler s;
            s.set_settings(w.settings.get());
            s.start();
            LoginController page;
            page.set_scheduler(&s);
            QSignalSpy checked(&page, &LoginController::check_finished);
            QSignalSpy logged(&page, &LoginController::login_finished);
            // The page answers with a box that waits for the user: the queue must not wait on it.
            bool held_at_report = false;
            connect(&page, &LoginController::check_finished, this,
                    [&] { held_at_report = s.pacer()->is_account_busy(a1); });
            connect(&page, &LoginController::login_finished, this,
                    [&] { held_at_report = s.pacer()->is_account_busy(a1); });

            if (action == QLatin1String("check"))
                QVERIFY2(!page.start_check(a1, QStringLiteral("douyin"), QStringLiteral("acc1")), c.name);
            else
                QVERIFY2(!page.start_login(World::relogin(a1, QStringLiteral("acc1"))), c.name);

            QTRY_COMPARE_WITH_TIMEOUT(w.runs(), QStringList{action + QStringLiteral(" acc1")}, WAIT_MS);

            const qint64 task = ts::create_task(w.new_content(), ts::MODE_NOW, {a1});
            const qint64 item = ts::task_items(task).first().value(QStringLiteral("id")).toLongLong();
            s.enqueue_task(task);
            QVERIFY2(!s.is_busy(), c.name);
            QCOMPARE(World::item_status(item), ts::ITEM_QUEUED);
            QCOMPARE(s.pacer()->hold_text(item), QStringLiteral("等待该账号的登录检测结束"));
            if (c.cancel)
                page.cancel_check(a1);

            QTRY_COMPARE_WITH_TIMEOUT(World::item_status(item), ts::ITEM_SUCCESS, WAIT_MS);
            QCOMPARE(checked.size() + logged.size(), 1);
            QVERIFY2(!held_at_report, c.name);
            QVERIFY2(!s.pacer()->is_account_busy(a1), c.name);
            QCOMPARE(w.runs(),
                     (QStringList{action + QStringLiteral(" acc1"), QStringLiteral("upload-video acc1")}));
            s.stop();
        }
    }

    // A re-login waits for a check of the account and a check for its login, whichever
    // controller runs them.
    void a_check_and_a_login_of_one_account_exclude_each_other() {
        World w;
        w.scenarios({{QStringLiteral("douyin/acc1/check"), QStringLiteral("slow:1")},
                     {QStringLiteral("douyin/acc1/login"), QStringLiteral("slow:1")}});
        const qint64 a1 = w.account(QStringLiteral("acc1"));
        LoginController background, page;
        QSignalSpy checked(&background, &LoginController::check_finished);
        QVERIFY(!background.start_check(a1, QStringLiteral("douyin"), QStringLiteral("acc1")));
        QVERIFY(LoginController::engine_on_account(a1));
        const auto refused_login = page.start_login(World::relogin(a1, QStringLiteral("acc1")));
        QVERIFY(refused_login);
        QCOMPARE(refused_login->title, QStringLiteral("请稍候"));
        QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 1, WAIT_MS);

        QSignalSpy logged(&page, &LoginController::login_finished);
        QVERIFY(!page.start_login(World::relogin(a1, QStringLiteral("acc1"))));
        QVERIFY(LoginController::engine_on_account(a1));
        QVERIFY(background.start_check(a1, QStringLiteral("douyin"), QStringLiteral("acc1")));
        QTRY_COMPARE_WITH_TIMEOUT(logged.size(), 1, WAIT_MS);
        QVERIFY(!LoginController::engine_on_account(a1));
        QCOMPARE(w.runs(), (QStringList{QStringLiteral("check acc1"), QStringLiteral("login acc1")}));
    }
};

QTEST_GUILESS_MAIN(LoginControllerTest)
#include "test_login_controller.moc"
