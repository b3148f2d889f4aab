#pragma once

// When the tasks in the queue are expected to end when no pacing rule spaces them out: one item
// after another, each a typical run followed by the mean of the random gap. The pacer gives
// its own, better estimates while rules are set; this one is for every other day.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace tarn::queue_estimate {

struct Pace {
    qint64 run_sec = 120; // one publish, start to end
    qint64 gap_sec = 300; // from one end to the next start
};
// The queue's pace now: the typical run of the last finished items and the mean of the gaps.
Pace current_pace(double gap_min_sec, double gap_max_sec);

struct Queue {
    QList<std::pair<qint64, qint64>> pending; // (task id, item id), queue order
    std::optional<qint64> running_task;
    QDateTime running_started; // invalid: not known (taken as just started)
};

// The expected end of each task that has items in `queue`, counted from `now`.
QHash<qint64, QDateTime> finishes(const Queue& queue, const Pace& pace, const QDateTime& now);

// A scheduled task that has not begun: its `items` one after another from `at` (or now, when
// that has passed).
QDateTime scheduled_finish(const QDateTime& at, int items, const Pace& pace, const QDateTime& now);

// "约 2 小时 5 分", "约 3 分钟", "约 1 天 4 小时".
QString duration_text(qint64 secs);

} // namespace tarn::queue_estimate
