// What the tasks page shows of pacing: 暂停 / 继续, why a waiting item waits, and when a task
// is expected to finish.

#include "core/clock.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/pacer.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/publish_world.h"
#include "ui/pages/pause_bar.h"
#include "ui/pages/publish_tasks_model.h"
#include "ui/pages/publish_tasks_page.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace tarn;
namespace ts = tarn::task_service;
using K = Settings::Key;
using Model = PublishTasksModel;

namespace {

// An upper limit, not a fixed wait: the polling macros go on as soon as their condition holds.
constexpr int WAIT_MS = 15000;

using World = test::PublishWorld;

// Finds the cell of one publish item below its task. The items have to be loaded into the task's
// row first, or rowCount() would not count them. An item that is not found gives an invalid index,
// whose data reads as empty text, so the caller's comparison fails.
QModelIndex item_index(PublishTasksPage& page, qint64 task, qint64 item, int column) {
    Model* model = page.model();
    const int row = model->row_of(task);
    model->load_items(row);
    const QModelIndex parent = model->index(row, 0);
    for (int r = 0; r < model->rowCount(parent); ++r)
        if (model->index(r, 0, parent).data(Model::IdRole).toLongLong() == item)
            return model->index(r, column, parent);
    return {};
}

} // namespace

class UiPacingViewsTest : public QObject {
    Q_OBJECT
private slots:
    // The clock function is shared by the process. Dropping it here also covers a test that failed
    // half way with its time still frozen.
    void cleanup() { clock::set_now_function(nullptr); }

    void pause_and_resume_from_the_tasks_page() {
        World w;
        const qint64 a1 = w.account(QStringLiteral("acc1"));
        PublishScheduler s;
        s.set_settings(w.settings.get());
        s.start();
        PublishTasksPage page(&s);
        page.show();
        auto* bar = page.findChild<PauseBar*>();
        QVERIFY(bar);
        QCOMPARE(bar->state_label()->text(), QStringLiteral("发布队列运行中"));
        // At most one of the two buttons is offered at a time, so the resume button is hidden
        // while the queue runs.
        QVERIFY(bar->resume_button()->isHidden());

        QTest::mouseClick(bar->pause_button(), Qt::LeftButton);
        QVERIFY(s.pacer()->is_paused());
        QCOMPARE(bar->state_label()->text(),
                 QStringLiteral("已暂停：手动暂停。不会开始新的发布，点「继续」恢复。"));
        QVERIFY(bar->pause_button()->isHidden());
        QVERIFY(!bar->resume_button()->isHidden());
        // Read through a new AppConfig object, which shows that the pause was stored and not only
        // kept in this scheduler.
        QCOMPARE(AppConfig().get(QStringLiteral("scheduler_paused")).toBool(), true);

        const qint64 task = ts::create_task(w.content, ts::MODE_NOW, {a1});
        const qint64 item = ts::task_items(task).first().value(QStringLiteral("id")).toLongLong();
        s.enqueue_task(task);
        // That something does not happen cannot be polled for. The item gets 200 ms in which it
        // could start, and must still be queued afterwards.
        QTest::qWait(200);
        QCOMPARE(World::item_status(item), ts::ITEM_QUEUED);

        QTest::mouseClick(bar->resume_button(), Qt::LeftButton);
        QCOMPARE(bar->state_label()->text(), QStringLiteral("发布队列运行中"));
        QCOMPARE(AppConfig().get(QStringLiteral("scheduler_paused")).toBool(), false);
        // The item was queued during the pause and nothing enqueues it again, so resuming alone
        // must get it going.
        QTRY_COMPARE_WITH_TIMEOUT(World::item_status(item), ts::ITEM_SUCCESS, WAIT_MS);
        s.stop();
    }

    void a_held_item_says_why_and_its_task_when_it_ends() {
        World w;
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-12-15 10:00:00"),
                                                    QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Time stands still for the whole test, as the lambda holds a copy of now. The words 今日
        // and 明天 in the expected texts therefore keep their meaning however long the run takes.
        clock::set_now_function([now] { return now; });
        const qint64 a1 = w.account(QStringLiteral("acc1")), a2 = w.account(QStringLiteral("acc2"));
        // acc1 has had its one item today.
        auto& db = Database::instance();
        // The earlier item needs a task to belong to, so a finished one is stored first and its id
        // used below.
        const qint64 old =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, status) VALUES (?, 'done')"),
                       {w.content})
                .lastrowid;
        // This one run serves twice: it uses up the daily cap of 1 for acc1, and its length from
        // 09:00 to 09:02 gives the two minutes used for the estimate.
        db.execute(QStringLiteral(
                       "INSERT INTO publish_task_items (task_id, account_id, status, started_at, "
                       "finished_at) VALUES (?, ?, 'success', '2026-12-15 09:00:00', '2026-12-15 09:02:00')"),
                   {old, a1});
        QVERIFY(w.settings->set(K::PacingDailyCap, 1).isEmpty());
        // 10:00 lies inside the window, so today only the cap holds acc1 back; its next chance is
        // when the window opens tomorrow at 08:00.
        QVERIFY(w.settings->set(K::PacingWindow, QStringLiteral("08:00-23:00")).isEmpty());

        PublishScheduler s;
        s.set_settings(w.settings.get());
        s.start();
        PublishTasksPage page(&s);
        page.show();
        const qint64 task = ts::create_task(w.content, ts::MODE_NOW, {a1, a2});
        const auto items = ts::task_items(task);
        // The items are taken in the order in which the accounts were given to create_task():
        // first acc1, which is held, then acc2, which is free to run.
        const qint64 held = items[0].value(QStringLiteral("id")).toLongLong();
        const qint64 free = items[1].value(QStringLiteral("id")).toLongLong();
        s.enqueue_task(task);
        QTRY_COMPARE_WITH_TIMEOUT(World::item_status(free), ts::ITEM_SUCCESS, WAIT_MS);
        // Once the scheduler is neither busy nor cooling, the other item can no longer be the
        // reason for waiting, and what keeps this one queued is its own cap.
        QTRY_VERIFY_WITH_TIMEOUT(!s.is_busy() && !s.is_cooling(), WAIT_MS);
        QCOMPARE(World::item_status(held), ts::ITEM_QUEUED);

        const QString why = QStringLiteral("等待节奏：该账号今日已达上限，预计 明天 08:00");
        QTRY_COMPARE(item_index(page, task, held, Model::ColReason).data().toString(), why);
        QCOMPARE(item_index(page, task, held, Model::ColReason).data(Qt::ToolTipRole).toString(), why);
        QCOMPARE(item_index(page, task, free, Model::ColReason).data().toString(), QStringLiteral("—"));
        // It starts when the day's window opens and runs as long as the median run (two minutes).
        const QModelIndex task_row = page.model()->index(page.model()->row_of(task), Model::ColReason);
        // The start at 08:00 plus two minutes gives 08:02. Only the end of the text is checked,
        // and the full text is printed if that fails.
        QVERIFY2(task_row.data().toString().endsWith(QStringLiteral(" · 预计 明天 08:02 完成")),
                 qPrintable(task_row.data().toString()));
        s.stop();
    }
};

QTEST_MAIN(UiPacingViewsTest)
#include "test_ui_pacing_views.moc"
