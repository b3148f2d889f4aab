// The tasks model takes a finished item's row from the scheduler's signal instead of reading it
// back. A row kept too long would show a state the ledger no longer has, so it serves once.

#include "support/publish_world.h"
#include "support/test_env.h"

#include "publish/task_service.h"
#include "ui/pages/publish_tasks_model.h"

#include <QtTest>

using namespace tarn;
namespace ts = tarn::task_service;

class PublishTasksRowsTest : public QObject {
    Q_OBJECT
private slots:
    void handed_row_serves_one_update();
};

void PublishTasksRowsTest::handed_row_serves_one_update() {
    test::PublishWorld w;
    const qint64 task = ts::create_task(w.content, ts::MODE_NOW, {test::PublishWorld::account("a1")});
    const qint64 item = ts::task_items(task).first().value(QStringLiteral("id")).toLongLong();
    Database::instance().execute(
        QStringLiteral(
            "UPDATE publish_task_items SET status = 'failed', result_reason = '账本' WHERE id = ?"),
        {item});
    // What the signal carries differs from the ledger here only to tell which one was shown.
    Row handed = *ts::task_item(item);
    handed.insert(QStringLiteral("status"), ts::ITEM_SUCCESS);
    handed.insert(QStringLiteral("result_reason"), QString());

    PublishTasksModel model;
    model.reload();
    model.load_items(0);
    const auto shown = [&model] { return model.task(0).items.front().status; };

    model.take_item_row(item, handed);
    QVERIFY(model.update_item(item));
    QCOMPARE(shown(), ts::ITEM_SUCCESS);
    QVERIFY(model.update_item(item)); // nothing handed any more: the ledger
    QCOMPARE(shown(), ts::ITEM_FAILED);

    // A later change without a row, and a full read, both drop what was handed.
    model.take_item_row(item, handed);
    model.take_item_row(item, {});
    QVERIFY(model.update_item(item));
    QCOMPARE(shown(), ts::ITEM_FAILED);
    model.take_item_row(item, handed);
    model.reload();
    model.load_items(0);
    QVERIFY(model.update_item(item));
    QCOMPARE(shown(), ts::ITEM_FAILED);
}

QTEST_MAIN(PublishTasksRowsTest)
#include "test_ui_publish_tasks_rows.moc"
