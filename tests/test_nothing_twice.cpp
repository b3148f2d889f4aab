// The application killed mid-publish and started again publishes nothing a second time.

#include "db/database.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <csignal>

using namespace tarn;

using test::app_env;

class NothingTwiceTest : public QObject {
    Q_OBJECT
private slots:
    void killed_app_leaves_item_unknown_and_engine_started_once();
};

void NothingTwiceTest::killed_app_leaves_item_unknown_and_engine_started_once() {
    test::TempBase base;
    base.write_config(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
                              "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 60})");
    const QString engine = base.install_dev_engine();
    {
        QFile f(QDir(engine).filePath(QStringLiteral("sim_scenarios.json")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"*/*/upload-video": "hang"})");
    }
    const QString video = base.file(QStringLiteral("clip.mp4"));
    QFile(video).open(QIODevice::WriteOnly);
    qint64 item = 0;
    {
        auto& db = Database::instance();
        const qint64 acc = db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) "
                                                     "VALUES ('douyin', 'acc1')"))
                               .lastrowid;
        const qint64 content =
            db.execute(
                  QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 't', ?)"),
                  {QStringLiteral("[\"%1\"]").arg(video)})
                .lastrowid;
        // Due at the current minute: the first poll of the app hands it to the engine.
        const qint64 task =
            db.execute(
                  QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at) "
                                 "VALUES (?, 'scheduled', strftime('%Y-%m-%d %H:%M', 'now', 'localtime'))"),
                  {content})
                .lastrowid;
        item =
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                       {task, acc})
                .lastrowid;
        db.close();
    }

    QProcess app;
    app.setProcessEnvironment(app_env(base.path()));
    app.start(QStringLiteral(TARN_TEST_APP_EXE), {});
    QVERIFY(app.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(test::sim_runs(engine).size() == 1, 20000);
    ::kill(pid_t(app.processId()), SIGKILL);
    QVERIFY(app.waitForFinished(5000));
    const qint64 engine_pid = test::sim_runs(engine).first().value(QStringLiteral("pid")).toInteger();
    if (engine_pid > 0)
        ::kill(pid_t(engine_pid), SIGKILL); // the orphaned engine child

    QProcess again;
    again.setProcessEnvironment(app_env(base.path()));
    again.start(QStringLiteral(TARN_TEST_APP_EXE), {QStringLiteral("--selfcheck")});
    QVERIFY(again.waitForFinished(20000));
    QCOMPARE(again.exitCode(), 0);

    auto& db = Database::instance();
    const Row r = db.query_one(QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"), {item});
    QCOMPARE(r.value(QStringLiteral("status")).toString(), task_service::ITEM_UNKNOWN);
    QCOMPARE(r.value(QStringLiteral("result_reason")).toString(), task_service::INTERRUPTED_REASON);
    QCOMPARE(test::sim_runs(engine).size(), 1);
    QCOMPARE(db.integrity_check().second, QStringLiteral("ok"));
}

QTEST_GUILESS_MAIN(NothingTwiceTest)
#include "test_nothing_twice.moc"
