// An SMS check during a publish reaches the operator: the window alerts (tray or attention flag),
// the code dialog names platform and account and shows the run's remaining time, the code goes
// to the engine and nowhere else, a wrong code can be given again, Cancel ends the run as 待确认,
// and the dialog closes by itself when the run ends. Against the engine simulator.

#include "support/log_capture.h"
#include "support/test_env.h"

#include "core/clock.h"
#include "core/config.h"
#include "db/database.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/sms_code_dialog.h"
#include "ui/tray.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace tarn;
namespace ts = tarn::task_service;

namespace {

constexpr int WAIT_MS = 20000;
const QString CODE = QStringLiteral("482915");

struct World {
    explicit World(double timeout_sec = 20, double poll_sec = 30) {
        base.write_config(QStringLiteral(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
            "publish_due_poll_sec": %1, "publish_process_timeout_sec": %2})")
                              .arg(poll_sec)
                              .arg(timeout_sec)
                              .toUtf8());
        engine_root = base.install_dev_engine();
        test::write_file(
            QDir(engine_root).filePath(QStringLiteral("sim_scenarios.json")),
            QJsonDocument(QJsonObject{{QStringLiteral("douyin/%1/upload-video").arg(QLatin1Char('*')),
                                       QStringLiteral("smsqr_sms")}})
                .toJson());
        const QString video = base.file(QStringLiteral("src/clip.mp4"));
        test::write_file(video, "not really a movie");
        content =
            Database::instance()
                .execute(QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', "
                                        "'春日穿搭', ?)"),
                         {QString::fromUtf8(QJsonDocument(QJsonArray{video}).toJson(QJsonDocument::Compact))})
                .lastrowid;
        account =
            Database::instance()
                .execute(QStringLiteral("INSERT INTO accounts (platform, account_name, nickname, status) "
                                        "VALUES ('douyin', 'shop7', '小店七号', 'green')"))
                .lastrowid;
        config = std::make_unique<AppConfig>();
        scheduler = std::make_unique<PublishScheduler>();
        window = std::make_unique<MainWindow>(config.get(), scheduler.get());
    }
    ~World() {
        scheduler->stop();
        window.reset();
    }

    qint64 publish_now() {
        const qint64 task = ts::create_task(content, ts::MODE_NOW, {account});
        scheduler->enqueue_task(task);
        return ts::task_items(task).first().value(QStringLiteral("id")).toLongLong();
    }

    static Row item(qint64 id) {
        return Database::instance().query_one(QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"),
                                              {id});
    }
    static bool finished(qint64 id) {
        return ts::TERMINAL_ITEM_STATES.contains(item(id).value(QStringLiteral("status")).toString());
    }
    QStringList codes_received() const {
        return QString::fromUtf8(
                   test::read_file(QDir(engine_root).filePath(QStringLiteral("sim_sms_received.txt"))))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    test::TempBase base;
    QString engine_root;
    qint64 content = 0;
    qint64 account = 0;
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<PublishScheduler> scheduler;
    std::unique_ptr<MainWindow> window;
};

// Types a code and presses the dialog's OK button, as the operator does.
void enter(SmsCodeDialog* dialog, const QString& code) {
    dialog->code_field()->setText(code);
    QTest::mouseClick(dialog->submit_button(), Qt::LeftButton);
}

// Every text the database holds, for a search.
QString whole_database() {
    QStringList texts;
    for (const QString& table : {QStringLiteral("publish_task_items"), QStringLiteral("publish_tasks"),
                                 QStringLiteral("accounts"), QStringLiteral("contents")})
        for (const Row& row : Database::instance().query(QStringLiteral("SELECT * FROM %1").arg(table)))
            for (auto it = row.cbegin(); it != row.cend(); ++it)
                texts << it.value().toString();
    return texts.join(QLatin1Char('\n'));
}

} // namespace

class SmsCodeUiTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { dialogs::set_test_mode(true); }
    void cleanup() {
        dialogs::reset();
        clock::set_now_function({});
        TrayIcon::set_system_tray_available_override(std::nullopt);
    }

    void code_reaches_the_engine_only();
    void cancel_ends_the_run_as_unknown();
    void dialog_closes_itself_when_the_run_times_out();
    void scheduled_run_at_night_alerts_through_the_tray();
};

// A wrong code keeps the engine waiting and the dialog open; the right one lets the run finish.
// The code is in no log, not in run.log and not in the database.
void SmsCodeUiTest::code_reaches_the_engine_only() {
    World w;
    test::LogCapture log;
    QSignalSpy alerts(w.window.get(), &MainWindow::alert_shown);
    QString heading;
    QStringList statuses;
    int asked = 0;
    dialogs::set_dialog_handler([&](QDialog* d) {
        auto* dialog = qobject_cast<SmsCodeDialog*>(d);
        if (!dialog)
            return int(QDialog::Rejected);
        ++asked;
        heading = dialog->heading_label()->text();
        enter(dialog, QStringLiteral("12 34"));
        statuses << dialog->status_label()->text();
        enter(dialog, QStringLiteral("000000")); // the simulator's wrong code
        (void)QTest::qWaitFor(
            [&] { return dialog->status_label()->text().startsWith(QStringLiteral("引擎已读取")); }, WAIT_MS);
        statuses << dialog->status_label()->text();
        // The engine removes its file right after reading it; the next code comes after that.
        const QString file = QDir(w.engine_root).filePath(QStringLiteral("verify_code.txt"));
        (void)QTest::qWaitFor([&] { return w.codes_received().size() == 1 && !QFileInfo::exists(file); },
                              WAIT_MS);
        enter(dialog, CODE);
        (void)QTest::qWaitFor([&] { return dialog->result() == QDialog::Accepted; }, WAIT_MS);
        return dialog->result();
    });
    const qint64 item = w.publish_now();
    QTRY_VERIFY_WITH_TIMEOUT(World::finished(item), WAIT_MS);

    QCOMPARE(asked, 1);
    QCOMPARE(heading, QStringLiteral("抖音 · 账号「小店七号（shop7）」发布需要短信验证码"));
    QCOMPARE(statuses.value(0), QStringLiteral("验证码只能包含数字或字母"));
    QVERIFY2(statuses.value(1).contains(QStringLiteral("可重新输入")), qUtf8Printable(statuses.value(1)));
    const Row row = World::item(item);
    QCOMPARE(row.value(QStringLiteral("status")).toString(), ts::ITEM_SUCCESS);
    QCOMPARE(w.codes_received(), (QStringList{QStringLiteral("000000"), CODE}));
    QVERIFY(!w.scheduler->sms_request());
    QVERIFY(!w.window->sms_dialog());

    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.first().value(1).toString(), QStringLiteral("window"));
    QVERIFY(alerts.first().value(0).toString().contains(
        QStringLiteral("抖音 账号「小店七号（shop7）」发布需要短信验证码")));

    const QString run_log = test::run_log_text(row.value(QStringLiteral("evidence_path")).toString());
    QVERIFY2(run_log.contains(QStringLiteral("已获取验证码，准备填入: ******")), qUtf8Printable(run_log));
    QVERIFY2(!run_log.contains(CODE), qUtf8Printable(run_log));
    QVERIFY(!whole_database().contains(CODE));
    for (const QString& text : log.texts())
        QVERIFY2(!text.contains(CODE), qUtf8Printable(text));
}

// Cancel asks first: No keeps the dialog and the run, Yes ends the run as 待确认.
void SmsCodeUiTest::cancel_ends_the_run_as_unknown() {
    World w;
    bool kept = false;
    dialogs::set_dialog_handler([&](QDialog* d) {
        auto* dialog = qobject_cast<SmsCodeDialog*>(d);
        if (!dialog)
            return int(QDialog::Rejected);
        dialogs::push_answer(false);
        QTest::keyClick(dialog->code_field(), Qt::Key_Escape);
        kept = !dialog->cancelled_by_user() && w.scheduler->sms_request().has_value();
        dialogs::push_answer(true);
        QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
        return d->result();
    });
    const qint64 item = w.publish_now();
    QTRY_VERIFY_WITH_TIMEOUT(World::finished(item), WAIT_MS);
    QVERIFY(kept);
    QCOMPARE(dialogs::shown_boxes().size(), 2);
    QCOMPARE(dialogs::shown_boxes().first().kind, QStringLiteral("question"));
    const Row row = World::item(item);
    QCOMPARE(row.value(QStringLiteral("status")).toString(), ts::ITEM_UNKNOWN);
    QCOMPARE(row.value(QStringLiteral("result_reason")).toString(), PublishScheduler::SMS_CANCEL_REASON);
    QVERIFY(w.codes_received().isEmpty());
    // The run's evidence is kept as for any interrupted run.
    QVERIFY(test::run_log_text(row.value(QStringLiteral("evidence_path")).toString())
                .contains(QStringLiteral("等待验证码输入")));
}

// Nobody answers: the run's time-out still ends it, and the dialog goes with it.
void SmsCodeUiTest::dialog_closes_itself_when_the_run_times_out() {
    const QDateTime now(QDate(2026, 5, 1), QTime(14, 0));
    clock::set_now_function([now] { return now; });
    World w(2);
    QString remaining;
    bool cancelled = true;
    dialogs::set_dialog_handler([&](QDialog* d) {
        auto* dialog = qobject_cast<SmsCodeDialog*>(d);
        if (!dialog)
            return int(QDialog::Rejected);
        remaining = dialog->remaining_label()->text();
        (void)QTest::qWaitFor([&] { return dialog->result() == QDialog::Accepted; }, WAIT_MS);
        cancelled = dialog->cancelled_by_user();
        return dialog->result();
    });
    const qint64 item = w.publish_now();
    QTRY_VERIFY_WITH_TIMEOUT(World::finished(item), WAIT_MS);
    QCOMPARE(remaining, QStringLiteral("剩余时间：0 分 02 秒（超时后本条转为待确认）"));
    QVERIFY(!cancelled);
    const Row row = World::item(item);
    QCOMPARE(row.value(QStringLiteral("status")).toString(), ts::ITEM_UNKNOWN);
    QCOMPARE(row.value(QStringLiteral("result_reason")).toString(), PublishScheduler::SMS_TIMEOUT_REASON);
    QTRY_VERIFY(!w.window->sms_dialog());
}

void SmsCodeUiTest::scheduled_run_at_night_alerts_through_the_tray() {
    const QDateTime night(QDate::currentDate(), QTime(3, 0));
    clock::set_now_function([night] { return night; });
    TrayIcon::set_system_tray_available_override(true);
    World w(20, 0.05);
    TrayIcon tray(w.window.get());
    w.window->attach_tray(&tray);
    w.window->hide(); // in the tray, as at night
    auto& db = Database::instance();
    const qint64 task =
        db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at) "
                                  "VALUES (?, 'scheduled', ?)"),
                   {w.content, night.toString(QStringLiteral("yyyy-MM-dd HH:mm"))})
            .lastrowid;
    const qint64 item =
        db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                   {task, w.account})
            .lastrowid;
    QSignalSpy alerts(w.window.get(), &MainWindow::alert_shown);
    dialogs::set_dialog_handler([&](QDialog* d) {
        auto* dialog = qobject_cast<SmsCodeDialog*>(d);
        if (!dialog)
            return int(QDialog::Rejected);
        enter(dialog, CODE);
        (void)QTest::qWaitFor([&] { return dialog->result() == QDialog::Accepted; }, WAIT_MS);
        return dialog->result();
    });
    w.scheduler->start();
    QTRY_VERIFY_WITH_TIMEOUT(World::finished(item), WAIT_MS);
    QCOMPARE(World::item(item).value(QStringLiteral("status")).toString(), ts::ITEM_SUCCESS);
    QCOMPARE(w.codes_received(), QStringList{CODE});
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.first().value(1).toString(), QStringLiteral("tray"));
}

QTEST_MAIN(SmsCodeUiTest)
#include "test_ui_sms_code.moc"
