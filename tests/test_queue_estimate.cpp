/*
 * Checks when queued and scheduled tasks are expected to end, and how a duration is worded. A pace
 * is the length of a run and the gap between runs, both in seconds. The current time is an
 * argument, so each expected time is fixed arithmetic from a `now` of 10:00:00, with no timer or
 * scheduler behind it.
 */
#include "publish/queue_estimate.h"

#include <QtTest>

using namespace tarn;
namespace qe = tarn::queue_estimate;

namespace {

QDateTime at(const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

class QueueEstimateTest : public QObject {
    Q_OBJECT
private slots:
    // Items run one after another across tasks in queue order: a task ends with its last item,
    // wherever the items of other tasks stand between.
    void tasks_end_with_their_last_item_in_queue_order() {
        const qe::Pace pace{100, 50};
        const QDateTime now = at("2027-01-02 10:00:00");
        qe::Queue queue;
        queue.pending = {{1, 11}, {2, 21}, {1, 12}, {3, 31}};
        auto f = qe::finishes(queue, pace, now);
        QCOMPARE(f.size(), 3);
        QCOMPARE(f.value(2), at("2027-01-02 10:04:10")); // 100 + 50 + 100
        QCOMPARE(f.value(1), at("2027-01-02 10:06:40")); // + 50 + 100
        QCOMPARE(f.value(3), at("2027-01-02 10:09:10"));

        // A run in progress ends at its usual length after its start; one that overran ends now.
        queue.running_task = 9;
        // The start plus 100 s gives 10:00:40 for task 9; then a gap and item 11 (150 s) and a gap
        // and item 21 (150 s) lead to 10:05:40.
        queue.running_started = at("2027-01-02 09:59:00");
        f = qe::finishes(queue, pace, now);
        QCOMPARE(f.value(9), at("2027-01-02 10:00:40"));
        QCOMPARE(f.value(2), at("2027-01-02 10:05:40"));
        queue.running_started = at("2027-01-02 09:00:00");
        f = qe::finishes(queue, pace, now);
        QCOMPARE(f.value(9), now);
        QCOMPARE(f.value(3), at("2027-01-02 10:10:00"));
    }

    void scheduled_tasks_count_from_their_time_or_now() {
        const qe::Pace pace{120, 300};
        const QDateTime now = at("2027-01-02 10:00:00");
        // Three runs need only two gaps: 3 × 120 + 2 × 300 = 960 s, or 16 minutes.
        QCOMPARE(qe::scheduled_finish(at("2027-01-02 12:00:00"), 3, pace, now), at("2027-01-02 12:16:00"));
        QCOMPARE(qe::scheduled_finish(at("2027-01-02 08:00:00"), 1, pace, now), at("2027-01-02 10:02:00"));
        QVERIFY(!qe::scheduled_finish(at("2027-01-02 12:00:00"), 0, pace, now).isValid());
    }

    void duration_text_data() {
        QTest::addColumn<qint64>("secs");
        QTest::addColumn<QString>("text");
        QTest::newRow("under a minute") << qint64(5) << "约 1 分钟";
        QTest::newRow("minutes round up") << qint64(961) << "约 17 分钟";
        QTest::newRow("whole hours") << qint64(7200) << "约 2 小时";
        // 84840 s are 23 hours and 2040 s, thus 34 minutes. From one day on, the minutes are
        // dropped, as the next row shows.
        QTest::newRow("hours and minutes") << qint64(202 * 420) << "约 23 小时 34 分";
        QTest::newRow("days") << qint64(2 * 86400 + 3 * 3600 + 60) << "约 2 天 3 小时";
    }
    void duration_text() {
        QFETCH(qint64, secs);
        QFETCH(QString, text);
        QCOMPARE(qe::duration_text(secs), text);
    }
};

QTEST_GUILESS_MAIN(QueueEstimateTest)
#include "test_queue_estimate.moc"
