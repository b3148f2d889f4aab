/*
 * Estimates when queued publish items end by laying them one after another on a single timeline,
 * without applying pacing rules. current_pace supplies the run length and the gap in whole
 * seconds, and finishes and scheduled_finish add them up from now or a later start. duration_text
 * stands apart and puts a number of seconds into words.
 */
#include "publish/queue_estimate.h"

#include "publish/pacing.h"

#include <algorithm>

namespace tarn::queue_estimate {

Pace current_pace(double gap_min_sec, double gap_max_sec) {
    Pace pace;
    pace.run_sec = std::max<qint64>(1, pacing::typical_run_sec());
    pace.gap_sec = std::max<qint64>(0, qint64((gap_min_sec + gap_max_sec) / 2));
    return pace;
}

QHash<qint64, QDateTime> finishes(const Queue& queue, const Pace& pace, const QDateTime& now) {
    QHash<qint64, QDateTime> out;
    qint64 cursor = now.toSecsSinceEpoch();
    if (queue.running_task) {
        const qint64 started =
            queue.running_started.isValid() ? queue.running_started.toSecsSinceEpoch() : cursor;
        // A run that lasts longer than usual is taken to end now, not in the past.
        const qint64 end = std::max(cursor, started + pace.run_sec);
        out.insert(*queue.running_task, QDateTime::fromSecsSinceEpoch(end));
        cursor = end + pace.gap_sec;
    }
    // A later insert replaces the earlier one, so a task ends with its last item: with nothing
    // running, a run of 120 and a gap of 30, two items of one task leave now + 270.
    for (const auto& [task_id, item_id] : queue.pending) {
        Q_UNUSED(item_id);
        const qint64 end = cursor + pace.run_sec;
        out.insert(task_id, QDateTime::fromSecsSinceEpoch(end));
        cursor = end + pace.gap_sec;
    }
    return out;
}

QDateTime scheduled_finish(const QDateTime& at, int items, const Pace& pace, const QDateTime& now) {
    if (items <= 0)
        return {};
    const qint64 from = std::max(at.isValid() ? at.toSecsSinceEpoch() : 0, now.toSecsSinceEpoch());
    // No gap follows the last item: 3 runs of 120 with gaps of 30 take 420 seconds.
    return QDateTime::fromSecsSinceEpoch(from + items * pace.run_sec + (items - 1) * pace.gap_sec);
}

QString duration_text(qint64 secs) {
    // Rounded up, and at least one minute: 61 seconds read as 2 minutes.
    const qint64 minutes = std::max<qint64>(1, (secs + 59) / 60);
    const qint64 days = minutes / (24 * 60), hours = minutes / 60 % 24, rest = minutes % 60;
    if (days > 0)
        return hours > 0 ? QStringLiteral("约 %1 天 %2 小时").arg(days).arg(hours)
                         : QStringLiteral("约 %1 天").arg(days);
    if (hours > 0)
        return rest > 0 ? QStringLiteral("约 %1 小时 %2 分").arg(hours).arg(rest)
                        : QStringLiteral("约 %1 小时").arg(hours);
    return QStringLiteral("约 %1 分钟").arg(rest);
}

} // namespace tarn::queue_estimate
