#include "publish/task_service.h"

#include "contents/platform_texts.h"
#include "core/clock.h"
#include "core/platform_catalog.h"
#include "db/database.h"
#include "publish/platform_rules.h"
#include "publish/run_evidence.h"
#include "publish/task_preview.h"

#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

Q_LOGGING_CATEGORY(lcTasks, "tarn.publish.task_service")

namespace tarn::task_service {

namespace {

// An SQL expression, not a value: it has to be spliced into the statement text with arg(). Bound
// as a parameter it would be stored as this literal text instead of a time.
const QString NOW_SQL = QStringLiteral("datetime('now', 'localtime')");

Database& db() {
    return Database::instance();
}

// Year first and zero-padded, so comparing two such texts gives the same answer as comparing the
// times. Seconds are cut off, which makes a task set for 10:30 due from the first second of that
// minute.
QString current_minute() {
    return clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Recomputes the stored status of a task from its items, for use after an item has changed. With
// two accounts, one finished and one still queued, the task stays running; when the second one
// ends, whatever its result, the task becomes done.
void _sync_task_status(qint64 task_id) {
    // Two index probes instead of reading every item: a task of thousands finishes items flat.
    const bool any =
        db().query_one(QStringLiteral("SELECT 1 AS x FROM publish_task_items WHERE task_id = ? LIMIT 1"),
                       {task_id})
            .contains(QStringLiteral("x"));
    // Without this check a task that has no items would count as having nothing open and would be
    // marked done.
    if (!any)
        return;
    const bool open = db().query_one(QStringLiteral("SELECT 1 AS x FROM publish_task_items WHERE task_id = ? "
                                                    "AND status IN (?, ?) LIMIT 1"),
                                     {task_id, ITEM_QUEUED, ITEM_RUNNING})
                          .contains(QStringLiteral("x"));
    const bool all_final = !open;
    const QString target = all_final ? TASK_DONE : TASK_RUNNING;
    // The last condition spares a write when the status is already right, which is the usual case
    // while a large task works through its items.
    db().execute(QStringLiteral("UPDATE publish_tasks SET status = ? WHERE id = ? AND status <> ?"),
                 {target, task_id, target});
}

} // namespace

// Turns the user's text into a local time, or throws PublishError when the layout, the calendar
// date or the lead time is wrong. Callers may pass their own reference time; otherwise the current
// time is used. One-digit months, days, hours and minutes are accepted, so whoever stores the
// result has to format it again.
QDateTime validate_schedule_time(const QString& text, const std::optional<QDateTime>& reference) {
    static const QRegularExpression layout(
        QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})\\s+([0-9]{1,2}):([0-9]{1,2})$"));
    const QRegularExpressionMatch m = layout.match(text.trimmed());
    QDateTime when;
    if (m.hasMatch()) {
        const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        const QTime time(m.captured(4).toInt(), m.captured(5).toInt());
        // The pattern checks only the number of digits. 30 February or 25:00 gets through it and
        // is caught here; `when` then stays invalid and ends in the same message as a wrong
        // layout.
        if (date.isValid() && time.isValid())
            when = QDateTime(date, time);
    }
    if (!when.isValid())
        throw PublishError(QStringLiteral("定时时间格式应为 YYYY-MM-DD HH:MM（收到：%1）").arg(text));

    const QDateTime ref = reference ? *reference : clock::now();
    if (when <= ref)
        throw PublishError(QStringLiteral("定时时间必须晚于当前时间"));
    // A time exactly MIN_SCHEDULE_LEAD_MINUTES ahead is still refused; it has to be later than
    // that. The check above comes first so that a time in the past gets its own, plainer message.
    if (when <= ref.addSecs(qint64(MIN_SCHEDULE_LEAD_MINUTES) * 60))
        throw PublishError(QStringLiteral("定时时间必须晚于当前时间 %1 分钟 （发布引擎要求至少提前 2 小时）")
                               .arg(MIN_SCHEDULE_LEAD_MINUTES));
    return when;
}

PublishAdvice publish_advice(qint64 content_id, const QString& mode, const QList<qint64>& account_ids,
                             const QString& schedule) {
    const task_preview::Preview preview = task_preview::preview(content_id, mode, account_ids, schedule);
    PublishAdvice advice;
    advice.notes = preview.engine_notes();
    // A task that will be refused gets its refusal, not a question before it.
    if (preview.refused()) {
        advice.problems << preview.refusal_text();
        return advice;
    }
    advice.warnings = preview.advice_warnings();
    return advice;
}

qint64 create_task(qint64 content_id, const QString& mode, const QList<qint64>& account_ids,
                   const QString& schedule) {
    return create_task(
        task_preview::preview(content_id, mode, account_ids, schedule, task_preview::Depth::checks));
}

qint64 create_task(const task_preview::Preview& preview) {
    if (preview.refused())
        throw PublishError(preview.refusal_text());
    // The questions before this may have taken minutes: the schedule must still be far enough.
    if (preview.mode == MODE_SCHEDULED)
        validate_schedule_time(preview.scheduled_at);
    const qint64 content_id = preview.content_id;
    const QString& mode = preview.mode;
    const QString& scheduled_at = preview.scheduled_at;
    const QList<qint64>& ids = preview.ids;

    qint64 task_id = 0;
    try {
        db().transaction([&] {
            task_id = db().execute(QStringLiteral(
                                       "INSERT INTO publish_tasks (content_id, mode, scheduled_at, status) "
                                       "VALUES (?, ?, ?, ?)"),
                                   {content_id, mode, scheduled_at, TASK_QUEUED})
                          .lastrowid;
            QList<QVariantList> rows;
            rows.reserve(ids.size());
            for (qint64 id : ids)
                rows.append({task_id, id, ITEM_QUEUED});
            db().executemany(
                QStringLiteral(
                    "INSERT INTO publish_task_items (task_id, account_id, status) VALUES (?, ?, ?)"),
                rows);
        });
    } catch (const DbError& e) {
        qCCritical(lcTasks).noquote() << QStringLiteral("发布任务写入失败，事务已回滚\n%1").arg(e.message());
        throw PublishError(QStringLiteral("发布任务保存失败，数据已回滚：%1").arg(e.message()));
    }

    qCInfo(lcTasks).noquote() << QStringLiteral("发布任务已创建：task=%1 内容=%2 方式=%3 账号=%4 个")
                                     .arg(task_id)
                                     .arg(content_id)
                                     .arg(mode)
                                     .arg(ids.size());
    return task_id;
}

std::optional<Row> get_task(qint64 task_id) {
    const Row row = db().query_one(QStringLiteral("SELECT * FROM publish_tasks WHERE id = ?"), {task_id});
    if (row.isEmpty())
        return std::nullopt;
    return row;
}

// LEFT JOIN: an item whose account row went missing in an old database still shows.
const QString ITEM_WITH_ACCOUNT_SQL =
    QStringLiteral("SELECT i.*, a.platform AS platform, a.account_name AS account_name, "
                   "a.nickname AS nickname, a.status AS account_status "
                   "FROM publish_task_items i LEFT JOIN accounts a ON a.id = i.account_id ");

Rows task_items(qint64 task_id) {
    return db().query(ITEM_WITH_ACCOUNT_SQL + QStringLiteral("WHERE i.task_id = ? ORDER BY i.id"), {task_id});
}

// Built on the same SELECT as task_items, so a single item carries the same account columns as one
// from the list. They are null when the account row is gone.
std::optional<Row> task_item(qint64 item_id) {
    const Row row = db().query_one(ITEM_WITH_ACCOUNT_SQL + QStringLiteral("WHERE i.id = ?"), {item_id});
    if (row.isEmpty())
        return std::nullopt;
    return row;
}

namespace {

QString display_status_from(int total, int running, int queued, int unknown, int failed, int cancelled,
                            int success, const QString& mode, const QString& status) {
    if (total <= 0)
        return QStringLiteral("queued");
    if (running > 0)
        return QStringLiteral("running");
    if (queued > 0)
        return mode == MODE_SCHEDULED && status == TASK_QUEUED ? QStringLiteral("scheduled")
                                                               : QStringLiteral("queued");
    if (unknown > 0)
        return QStringLiteral("needs_confirm");
    if (failed > 0)
        return QStringLiteral("has_failed");
    if (cancelled > 0)
        return success > 0 ? QStringLiteral("part_done") : QStringLiteral("cancelled");
    return QStringLiteral("all_success");
}

// The few stored words share one string each instead of one allocation per row.
QString shared_word(QByteArrayView word) {
    // The table holds pointers to the constants, so a hit returns a copy that shares the
    // constant's text. The bytes on the left decide which constant comes back, so they must be
    // kept equal to its text.
    static const std::pair<QByteArrayView, const QString*> known[] = {{"queued", &TASK_QUEUED},
                                                                      {"running", &TASK_RUNNING},
                                                                      {"done", &TASK_DONE},
                                                                      {"now", &MODE_NOW},
                                                                      {"scheduled", &MODE_SCHEDULED}};
    for (const auto& [bytes, text] : known)
        if (word == bytes)
            return *text;
    // A word that is not in the table is decoded as it stands, so an unexpected status from the
    // database stays visible.
    return QString::fromUtf8(word);
}

} // namespace

namespace {

// Tasks picked by `where` (over `publish_tasks t`), newest first, with their item counts; the
// counts come from `items_where` (over `publish_task_items`, its parameters after the tasks').
std::vector<TaskSummary> read_summaries(
    const QString& where, const QVariantList& params,
    const std::function<std::pair<QString, QVariantList>(const std::vector<TaskSummary>&)>& items_where) {
    std::vector<TaskSummary> tasks;
    QHash<qint64, qsizetype> index;

    db().for_each_row(
        QStringLiteral(
            "SELECT t.id, t.content_id, t.mode, t.scheduled_at, t.status, t.created_at, c.title, c.type "
            "FROM publish_tasks t LEFT JOIN contents c ON c.id = t.content_id %1")
            .arg(where),
        params, [&](const RowView& r) {
            TaskSummary t;
            t.id = r.integer(0);
            t.content_id = r.integer(1);
            t.mode = shared_word(r.utf8(2));
            t.scheduled_at = r.text(3);
            t.status = shared_word(r.utf8(4));
            t.created_at = r.text(5);
            t.content_title = r.text(6);
            t.content_type = r.text(7);
            index.insert(t.id, qsizetype(tasks.size()));
            tasks.push_back(std::move(t));
        });
    if (tasks.empty())
        return tasks;
    // One scan of the (task_id, status) index; counting here is cheaper than six SQL aggregates
    // per row.
    qint64 last_id = -1;
    TaskSummary* current = nullptr;
    const auto [item_where, item_params] = items_where(tasks);
    db().for_each_row(
        QStringLiteral("SELECT task_id, status FROM publish_task_items WHERE %1 ORDER BY task_id")
            .arg(item_where),
        item_params, [&](const RowView& r) {
            const qint64 id = r.integer(0);
            if (id != last_id) {
                last_id = id;
                const auto it = index.constFind(id);
                current = it == index.constEnd() ? nullptr : &tasks[size_t(*it)];
            }
            if (!current)
                return;
            ++current->total;
            const QByteArrayView state = r.utf8(1);
            if (state == "queued")
                ++current->queued;
            else if (state == "running")
                ++current->running;
            else if (state == "success")
                ++current->success;
            else if (state == "failed")
                ++current->failed;
            else if (state == "unknown")
                ++current->unknown;
        });
    // Cancelled items are few and have an index of their own; reading every item's cause in the
    // scan above would leave the (task_id, status) index for the table. Named, as the planner
    // would rather walk every failed item of the history through the status index.
    db().for_each_row(QStringLiteral("SELECT task_id, COUNT(*) FROM publish_task_items "
                                     "INDEXED BY idx_items_cancelled "
                                     "WHERE status = 'failed' AND result_cause = 'cancelled' AND (%1) "
                                     "GROUP BY task_id")
                          .arg(item_where),
                      item_params, [&](const RowView& r) {
                          const auto it = index.constFind(r.integer(0));
                          if (it == index.constEnd())
                              return;
                          TaskSummary& t = tasks[size_t(*it)];
                          const int n = int(r.integer(1));
                          t.cancelled += n;
                          t.failed -= n;
                      });
    for (TaskSummary& t : tasks)
        t.display_status = display_status_from(t.total, t.running, t.queued, t.unknown, t.failed, t.cancelled,
                                               t.success, t.mode, t.status);
    return tasks;
}

// For 3 this gives "?,?,?". Zero gives an empty text, so callers test for an empty list before
// they build an IN condition with it.
QString placeholders(qsizetype n) {
    return QStringList(n, QStringLiteral("?")).join(QLatin1Char(','));
}

} // namespace

// Pages backwards through the history: the caller passes the smallest id it already has and
// receives the next older tasks. Zero or less for `below_id` starts at the newest task. A negative
// limit is passed on as -1, which SQLite reads as no limit, while a limit of 0 gives an empty
// list.
std::vector<TaskSummary> list_task_summaries(qint64 below_id, int limit) {
    return read_summaries(
        QStringLiteral("WHERE t.id < ? ORDER BY t.id DESC LIMIT ?"),
        {below_id > 0 ? below_id : std::numeric_limits<qint64>::max(), limit >= 0 ? limit : -1},
        [](const std::vector<TaskSummary>& tasks) {
            // The page is a run of ids: one range of the index.
            return std::pair(QStringLiteral("task_id BETWEEN ? AND ?"),
                             QVariantList{tasks.back().id, tasks.front().id});
        });
}

// Returns the requested tasks newest first, whatever order the ids came in. Repeated ids count
// once, and ids without a task are simply absent from the result.
std::vector<TaskSummary> task_summaries(QList<qint64> task_ids) {
    // Sorting comes first for two reasons: std::unique removes only neighbouring duplicates, and
    // batches cut from a descending list can be appended one after another without sorting the
    // result again.
    std::sort(task_ids.begin(), task_ids.end(), std::greater<>());
    task_ids.erase(std::unique(task_ids.begin(), task_ids.end()), task_ids.end());
    // Scattered over the history: each task is looked up, never the range between them; in
    // batches, as a statement takes only so many parameters.
    constexpr qsizetype BATCH = 500;
    std::vector<TaskSummary> tasks;
    // 1200 ids are read as 500, 500 and 200; mid() cuts the last slice short by itself.
    for (qsizetype at = 0; at < task_ids.size(); at += BATCH) {
        QVariantList ids;
        for (qint64 id : task_ids.mid(at, BATCH))
            ids << id;
        const QString in = QStringLiteral("IN (%1)").arg(placeholders(ids.size()));
        // The same IN text and the same ids serve both queries of the batch, once for the tasks
        // and once for their items.
        auto batch = read_summaries(
            QStringLiteral("WHERE t.id %1 ORDER BY t.id DESC").arg(in), ids,
            [&](const std::vector<TaskSummary>&) { return std::pair(QStringLiteral("task_id ") + in, ids); });
        std::move(batch.begin(), batch.end(), std::back_inserter(tasks));
    }
    return tasks;
}

// Asks for the newest task below `task_id` + 1, which is the task itself if it exists and
// otherwise an older one. If 7 is missing the query may return 6, so the id has to be compared
// before the result is used.
std::optional<TaskSummary> task_summary(qint64 task_id) {
    auto one = list_task_summaries(task_id + 1, 1);
    if (one.empty() || one.front().id != task_id)
        return std::nullopt;
    return std::move(one.front());
}

Rows list_tasks() {
    // Every row has the same keys: each starts as a copy of one map and has its values set by
    // iterator in the map's own (alphabetical) order, so no row searches or allocates its keys
    // one insert at a time (a map built per row was most of the cost).
    static const char* const KEYS[] = {"cancelled",  "content_id",     "content_title", "content_type",
                                       "created_at", "display_status", "failed",        "id",
                                       "mode",       "queued",         "running",       "scheduled_at",
                                       "status",     "success",        "total",         "unknown"};
    Row shape;
    for (const char* key : KEYS)
        shape.insert(QLatin1String(key), QVariant());
    Q_ASSERT(std::equal(shape.keyBegin(), shape.keyEnd(), std::begin(KEYS),
                        [](const QString& have, const char* want) { return have == QLatin1String(want); }));
    const auto tasks = list_task_summaries();
    Rows rows;
    rows.reserve(qsizetype(tasks.size()));
    const auto text_or_null = [](const QString& text) { return text.isNull() ? QVariant() : QVariant(text); };
    for (const TaskSummary& t : tasks) {
        QVariant values[] = {t.cancelled,
                             t.content_id,
                             text_or_null(t.content_title),
                             text_or_null(t.content_type),
                             t.created_at,
                             t.display_status,
                             t.failed,
                             t.id,
                             t.mode,
                             t.queued,
                             t.running,
                             t.scheduled_at,
                             t.status,
                             t.success,
                             t.total,
                             t.unknown};
        static_assert(std::size(values) == std::size(KEYS));
        Row& r = rows.emplace_back(shape);
        auto it = r.begin(); // the row's own copy of the keys, made in one go
        for (QVariant& v : values)
            (it++).value() = std::move(v);
    }
    return rows;
}

QString task_display_status(const Row& task) {
    auto count = [&](const char* name) { return int(task.value(QLatin1String(name)).toLongLong()); };
    return display_status_from(count("total"), count("running"), count("queued"), count("unknown"),
                               count("failed"), count("cancelled"), count("success"),
                               task.value(QStringLiteral("mode")).toString(),
                               task.value(QStringLiteral("status")).toString());
}

// Moves a task forward from queued only. For a task that is already running or done this does
// nothing and reports nothing.
void mark_task_running(qint64 task_id) {
    db().execute(QStringLiteral("UPDATE publish_tasks SET status = ? WHERE id = ? AND status = ?"),
                 {TASK_RUNNING, task_id, TASK_QUEUED});
}

// Claims an item for a run. The old state in the WHERE clause makes the claim count once: false
// means the item was not queued any more, for example because its task was cancelled meanwhile, or
// does not exist.
bool set_item_running(qint64 item_id) {
    const ExecResult r = db().execute(
        QStringLiteral(
            "UPDATE publish_task_items SET status = ?, started_at = %1 WHERE id = ? AND status = ?")
            .arg(NOW_SQL),
        {ITEM_RUNNING, item_id, ITEM_QUEUED});
    return r.rowcount > 0;
}

bool hand_over_item(qint64 task_id, qint64 item_id) {
    return db().transaction_synced([&] {
        if (!set_item_running(item_id))
            return false;
        mark_task_running(task_id);
        return true;
    });
}

void finish_item(qint64 item_id, const QString& status, const QString& reason, const QString& evidence_path,
                 const QString& cause) {
    if (!TERMINAL_ITEM_STATES.contains(status))
        throw PublishError(QStringLiteral("非法终态：%1").arg(status));
    db().transaction([&] {
        const ExecResult r =
            db().execute(QStringLiteral("UPDATE publish_task_items SET status = ?, result_reason = ?, "
                                        "evidence_path = ?, result_cause = ?, finished_at = %1 "
                                        "WHERE id = ? AND status = ?")
                             .arg(NOW_SQL),
                         {status, reason, evidence_path, cause.isEmpty() ? QVariant() : QVariant(cause),
                          item_id, ITEM_RUNNING});
        if (r.rowcount == 0) {
            qCWarning(lcTasks).noquote()
                << QStringLiteral("item %1 不在 running 状态，忽略终态写入 %2").arg(item_id).arg(status);
            return;
        }
        const QVariant task_id =
            db().scalar(QStringLiteral("SELECT task_id FROM publish_task_items WHERE id = ?"), {item_id});
        _sync_task_status(task_id.toLongLong());
    });
}

namespace {

// Both retry paths share this body so that a bulk retry stays exactly a series of single ones.
qint64 requeue_item(qint64 item_id) {
    const ExecResult r = db().execute(
        QStringLiteral(
            "UPDATE publish_task_items SET status = ?, result_reason = '', evidence_path = '', "
            "result_cause = NULL, started_at = '', finished_at = '' WHERE id = ? AND status IN (?, ?)"),
        {ITEM_QUEUED, item_id, ITEM_FAILED, ITEM_UNKNOWN});
    if (r.rowcount == 0)
        throw PublishError(QStringLiteral("只有失败或待确认的发布可以重试"));
    const qint64 id =
        db().scalar(QStringLiteral("SELECT task_id FROM publish_task_items WHERE id = ?"), {item_id})
            .toLongLong();
    db().execute(QStringLiteral("UPDATE publish_tasks SET status = ? WHERE id = ? AND status = ?"),
                 {TASK_QUEUED, id, TASK_DONE});
    return id;
}

void log_requeued(qint64 item_id) {
    qCInfo(lcTasks).noquote() << QStringLiteral("item %1 已重置为待发布（用户确认重试）").arg(item_id);
}

} // namespace

qint64 retry_item(qint64 item_id) {
    // The folder of a retried item must be silent, or the hand-over would take the last
    // attempt's evidence for this one's and never start it.
    run_evidence::Moves moves;
    qint64 task_id = 0;
    try {
        task_id = db().transaction([&] {
            const qint64 id = requeue_item(item_id);
            moves = run_evidence::archive_attempt(item_id);
            return id;
        });
    } catch (...) {
        run_evidence::undo(moves);
        throw;
    }
    log_requeued(item_id);
    return task_id;
}

namespace {

// Rows changed per transaction at start-up: a crash during a long bulk publish can leave hundreds
// of thousands of items behind, and one transaction over all of them grows the write-ahead log by
// their whole size before the first checkpoint (210 MB at 500,000 items) and costs more than
// batches do; 20,000 keep it at a few MB without paying a commit per few hundred rows.
constexpr qint64 RECOVERY_BATCH = 20000;

// "3, 7-12, 40": ids in ascending order with consecutive runs folded, for one summary log line.
QString id_ranges(const std::vector<qint64>& ids) {
    QStringList parts;
    size_t i = 0;
    while (i < ids.size()) {
        const qint64 first = ids[i];
        qint64 last = first;
        while (i + 1 < ids.size() && ids[i + 1] == last + 1) {
            ++i;
            ++last;
        }
        parts << (first == last ? QString::number(first) : QStringLiteral("%1-%2").arg(first).arg(last));
        ++i;
    }
    return parts.join(QStringLiteral(", "));
}

QString id_list(std::vector<qint64>::const_iterator first, std::vector<qint64>::const_iterator last) {
    QString out;
    out.reserve(qsizetype(last - first) * 8);
    for (auto it = first; it != last; ++it) {
        if (it != first)
            out += QLatin1Char(',');
        out += QString::number(*it);
    }
    return out;
}

} // namespace

Rows recover_interrupted_tasks(const QString& reason) {
    const QString text = reason.trimmed().isEmpty() ? INTERRUPTED_REASON : reason.trimmed();
    // An immediate task still queued at this point never reached the queue (the app died between
    // creating and handing it over): without this it would wait forever.
    const Rows tasks = db().query(
        QStringLiteral(
            "SELECT id, status FROM publish_tasks WHERE status = ? OR (status = ? AND mode = ?) OR id IN "
            "(SELECT task_id FROM publish_task_items WHERE status = ?) ORDER BY id"),
        {TASK_RUNNING, TASK_QUEUED, MODE_NOW, ITEM_RUNNING});
    if (tasks.isEmpty())
        return tasks;
    std::vector<qint64> task_ids;
    task_ids.reserve(size_t(tasks.size()));
    QHash<QString, std::vector<qint64>> by_status; // each task keeps the old status it was read with
    for (const Row& t : tasks) {
        const qint64 id = t.value(QStringLiteral("id")).toLongLong();
        task_ids.push_back(id);
        by_status[t.value(QStringLiteral("status")).toString()].push_back(id);
    }
    // One time for every row, bound once, not a clock conversion per row.
    const QString now = db().scalar(QStringLiteral("SELECT %1").arg(NOW_SQL)).toString();
    qint64 items = 0;

    // Every running item belongs to a task read above, so they are found by state alone, through
    // the state index in windows of ids: no probe per task, and no id list to build.
    const Row span = db().query_one(
        QStringLiteral("SELECT MIN(id) AS lo, MAX(id) AS hi FROM publish_task_items WHERE status = ?"),
        {ITEM_RUNNING});
    if (!span.value(QStringLiteral("lo")).isNull()) {
        const QString sql =
            QStringLiteral("UPDATE publish_task_items SET status = ?, result_reason = ?, "
                           "result_cause = ?, finished_at = ? WHERE status = ? AND id BETWEEN ? AND ?");
        const qint64 hi = span.value(QStringLiteral("hi")).toLongLong();
        for (qint64 lo = span.value(QStringLiteral("lo")).toLongLong(); lo <= hi; lo += RECOVERY_BATCH)
            items += db().transaction([&] {
                // A running item may have reached the platform.
                return db()
                    .execute(sql, {ITEM_UNKNOWN, text, INTERRUPTED_CAUSE, now, ITEM_RUNNING, lo,
                                   lo + RECOVERY_BATCH - 1})
                    .rowcount;
            });
    }

    // A waiting item of those tasks certainly did not reach it. Waiting items are few next to the
    // tasks (those of scheduled tasks still ahead, and the rest of a bulk publish cut off), so they
    // are read by state and kept when their task is one of the above.
    std::vector<qint64> waiting;
    db().for_each_row(
        QStringLiteral("SELECT id, task_id FROM publish_task_items WHERE status = ? ORDER BY id"),
        {ITEM_QUEUED}, [&](const RowView& row) {
            if (std::binary_search(task_ids.cbegin(), task_ids.cend(), row.integer(1)))
                waiting.push_back(row.integer(0));
        });
    const QString waiting_sql =
        QStringLiteral("UPDATE publish_task_items SET status = ?, result_reason = ?, "
                       "result_cause = ?, finished_at = ? WHERE id IN (%1) AND status = ?");
    for (size_t first = 0; first < waiting.size(); first += size_t(RECOVERY_BATCH)) {
        const auto from = waiting.cbegin() + qsizetype(first);
        const auto to =
            waiting.cbegin() + qsizetype(std::min(waiting.size(), first + size_t(RECOVERY_BATCH)));
        // The ids are the store's own integers, so they can stand in the text.
        items += db().transaction([&] {
            return db()
                .execute(waiting_sql.arg(id_list(from, to)),
                         {ITEM_FAILED, NOT_STARTED_REASON, INTERRUPTED_CAUSE, now, ITEM_QUEUED})
                .rowcount;
        });
    }

    // Every running task is one of those read, so they end by state in one statement; the others
    // (waiting ones) keep their old state in the condition, as they were read.
    db().transaction([&] {
        db().execute(QStringLiteral("UPDATE publish_tasks SET status = ? WHERE status = ?"),
                     {TASK_DONE, TASK_RUNNING});
    });
    const QString task_sql =
        QStringLiteral("UPDATE publish_tasks SET status = ? WHERE id IN (%1) AND status = ?");
    for (auto it = by_status.cbegin(); it != by_status.cend(); ++it) {
        if (it.key() == TASK_RUNNING)
            continue;
        const std::vector<qint64>& ids = it.value();
        for (size_t first = 0; first < ids.size(); first += size_t(RECOVERY_BATCH)) {
            const auto from = ids.cbegin() + qsizetype(first);
            const auto to = ids.cbegin() + qsizetype(std::min(ids.size(), first + size_t(RECOVERY_BATCH)));
            db().transaction([&] { db().execute(task_sql.arg(id_list(from, to)), {TASK_DONE, it.key()}); });
        }
    }
    qCWarning(lcTasks).noquote() << QStringLiteral("恢复中断任务：%1 个任务、%2 条明细 → 待确认（task=%3）")
                                        .arg(tasks.size())
                                        .arg(items)
                                        .arg(id_ranges(task_ids));
    return tasks;
}

namespace {

// Applies verdicts to items that are still queued or running, in transactions of a bounded size;
// returns the tasks changed.
QList<qint64> apply_verdicts(const std::vector<run_evidence::Verdict>& verdicts) {
    const QString update = QStringLiteral("UPDATE publish_task_items SET status = ?, result_reason = ?, "
                                          "evidence_path = ?, result_cause = ?, finished_at = %1 "
                                          "WHERE id = ? AND status IN (?, ?)")
                               .arg(NOW_SQL);
    QSet<qint64> changed;
    for (size_t first = 0; first < verdicts.size(); first += size_t(RECOVERY_BATCH)) {
        const size_t last = std::min(verdicts.size(), first + size_t(RECOVERY_BATCH));
        db().transaction([&] {
            QSet<qint64> tasks;
            for (size_t i = first; i < last; ++i) {
                const run_evidence::Verdict& v = verdicts[i];
                if (db().execute(update, {v.state, v.reason, v.evidence,
                                          v.from_marker ? QVariant() : QVariant(INTERRUPTED_CAUSE), v.item_id,
                                          ITEM_QUEUED, ITEM_RUNNING})
                        .rowcount == 0)
                    continue;
                tasks.insert(
                    db().scalar(QStringLiteral("SELECT task_id FROM publish_task_items WHERE id = ?"),
                                {v.item_id})
                        .toLongLong());
            }
            for (const qint64 task : std::as_const(tasks))
                _sync_task_status(task);
            changed.unite(tasks);
        });
    }
    for (const run_evidence::Verdict& v : verdicts)
        qCWarning(lcTasks).noquote() << QStringLiteral("item %1 按证据目录定为 %2（%3）：%4")
                                            .arg(v.item_id)
                                            .arg(v.state,
                                                 v.from_marker ? QStringLiteral("引擎结果标记")
                                                               : QStringLiteral("发布引擎已接收"),
                                                 v.reason.isEmpty() ? QStringLiteral("—") : v.reason);
    QList<qint64> ids(changed.cbegin(), changed.cend());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// `items`: (id, whether the ledger has it running), ascending by id.
std::vector<run_evidence::Verdict> verdicts_of(const std::vector<std::pair<qint64, bool>>& items) {
    std::vector<run_evidence::Verdict> out;
    QList<qint64> ids;
    ids.reserve(qsizetype(items.size()));
    for (const auto& [id, running] : items)
        ids << id;
    // Few of them have a folder: only those are looked up, in ascending order.
    const QSet<qint64> found = run_evidence::with_folders(ids);
    QList<qint64> with_folder(found.cbegin(), found.cend());
    std::sort(with_folder.begin(), with_folder.end());
    for (const qint64 id : std::as_const(with_folder)) {
        const auto at = std::lower_bound(items.cbegin(), items.cend(), std::pair{id, false});
        const bool running = at != items.cend() && at->first == id && at->second;
        if (auto v = run_evidence::read(id, running))
            out.push_back(std::move(*v));
    }
    return out;
}

std::vector<std::pair<qint64, bool>> unfinished_items(const QString& sql, const QVariantList& params) {
    std::vector<std::pair<qint64, bool>> items;
    db().for_each_row(sql, params,
                      [&](const RowView& row) { items.emplace_back(row.integer(0), row.integer(1) != 0); });
    std::sort(items.begin(), items.end());
    return items;
}

} // namespace

QList<qint64> settle_unfinished_from_evidence() {
    return apply_verdicts(verdicts_of(unfinished_items(
        QStringLiteral("SELECT id, status = ? FROM publish_task_items WHERE status IN (?, ?)"),
        {ITEM_RUNNING, ITEM_QUEUED, ITEM_RUNNING})));
}

std::vector<std::pair<qint64, QString>> settle_task_from_evidence(qint64 task_id) {
    const std::vector<run_evidence::Verdict> verdicts = verdicts_of(
        unfinished_items(QStringLiteral("SELECT id, status = ? FROM publish_task_items WHERE task_id = ? "
                                        "AND status IN (?, ?)"),
                         {ITEM_RUNNING, task_id, ITEM_QUEUED, ITEM_RUNNING}));
    apply_verdicts(verdicts);
    std::vector<std::pair<qint64, QString>> out;
    for (const run_evidence::Verdict& v : verdicts)
        out.emplace_back(v.item_id, v.state);
    return out;
}

qint64 count_unfinished_items(qint64 up_to) {
    // Bounded: counting 500,000 index entries to learn that there are "many" cost the window
    // tens of milliseconds.
    return db()
        .scalar(QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM publish_task_items WHERE status IN (?, ?) "
                               "LIMIT ?)"),
                {ITEM_QUEUED, ITEM_RUNNING, up_to})
        .toLongLong();
}

struct InterruptedRepair::State {
    enum class Phase { unfinished, folders, evidence, tasks, running, waiting, task_rows, done };
    // Ids of one state, walked in windows of ids through the state index: a window costs what it
    // holds, and no statement orders or counts the whole state.
    struct Walk {
        QString status;
        qint64 next = 1;
        qint64 hi = 0;
    };

    Phase phase = Phase::unfinished;
    qint64 task_bound = 0; // tasks above it were created after the repair began
    QString now;
    qint64 window = 0;
    std::vector<Walk> walks;
    std::vector<std::pair<qint64, bool>> unfinished; // (id, running), sorted once read
    std::unique_ptr<run_evidence::FolderListing> listing;
    std::vector<qint64> with_folder;
    size_t evidence_at = 0;
    QSet<qint64> changed;
    std::vector<qint64> task_ids;      // sorted, unique, once the running items are through
    QHash<qint64, QString> old_status; // each task keeps the status it was read with
    std::vector<std::pair<qint64, QString>> task_rows;
    size_t task_rows_at = 0;
    qint64 items = 0;

    qint64 first_window = 2048;

    static Walk walk_of(const QString& status) {
        // Two subqueries: SQLite reads a lone MIN or MAX from the end of the index, but both in
        // one SELECT walk every entry of the state (36 ms at 500,000, before the window).
        const Row span = db().query_one(
            QStringLiteral("SELECT (SELECT MIN(id) FROM publish_task_items WHERE status = ?1) AS lo, "
                           "(SELECT MAX(id) FROM publish_task_items WHERE status = ?1) AS hi"),
            {status});
        if (span.value(QStringLiteral("lo")).isNull())
            return {status, 1, 0};
        return {status, span.value(QStringLiteral("lo")).toLongLong(),
                span.value(QStringLiteral("hi")).toLongLong()};
    }

    void enter(Phase next) {
        phase = next;
        window = first_window;
        walks.clear();
        if (next == Phase::unfinished)
            walks = {walk_of(ITEM_RUNNING), walk_of(ITEM_QUEUED)};
        else if (next == Phase::tasks)
            walks = {Walk{QString(), 1, task_bound}}; // by task id: a long history holds many
        else if (next == Phase::running)
            walks = {walk_of(ITEM_RUNNING)};
        else if (next == Phase::waiting)
            walks = {walk_of(ITEM_QUEUED)};
    }

    // The next window of the first walk not yet through, or nothing once all are.
    std::optional<std::pair<qint64, qint64>> next_window(Walk*& walk) {
        while (!walks.empty() && walks.front().next > walks.front().hi)
            walks.erase(walks.begin());
        if (walks.empty())
            return std::nullopt;
        walk = &walks.front();
        const qint64 lo = walk->next;
        const qint64 hi = std::min(walk->hi, lo + window - 1);
        walk->next = hi + 1;
        return std::pair{lo, hi};
    }

    void add_task(qint64 id, const QString& status) {
        if (!old_status.contains(id))
            old_status.insert(id, status);
    }

    void advance();
};

void InterruptedRepair::State::advance() {
    Walk* walk = nullptr;
    switch (phase) {
    case Phase::unfinished: {
        const auto w = next_window(walk);
        if (!w) {
            std::sort(unfinished.begin(), unfinished.end());
            listing = std::make_unique<run_evidence::FolderListing>();
            enter(Phase::folders);
            return;
        }
        const bool running = walk->status == ITEM_RUNNING;
        db().for_each_row(
            QStringLiteral("SELECT id FROM publish_task_items WHERE status = ? AND id BETWEEN ? AND ?"),
            {walk->status, w->first, w->second},
            [&](const RowView& row) { unfinished.emplace_back(row.integer(0), running); });
        return;
    }
    case Phase::folders: {
        std::vector<qint64> ids;
        const bool more = listing->next(int(window), ids);
        for (const qint64 id : ids)
            if (std::binary_search(unfinished.cbegin(), unfinished.cend(), std::pair{id, false}) ||
                std::binary_search(unfinished.cbegin(), unfinished.cend(), std::pair{id, true}))
                with_folder.push_back(id);
        if (!more) {
            listing.reset();
            std::sort(with_folder.begin(), with_folder.end());
            enter(Phase::evidence);
        }
        return;
    }
    case Phase::evidence: {
        // Each folder is a few files read: a small fixed number per piece.
        const size_t last = std::min(with_folder.size(), evidence_at + 32);
        std::vector<run_evidence::Verdict> verdicts;
        for (; evidence_at < last; ++evidence_at) {
            const qint64 id = with_folder[evidence_at];
            const bool running =
                std::binary_search(unfinished.cbegin(), unfinished.cend(), std::pair{id, true});
            if (auto v = run_evidence::read(id, running))
                verdicts.push_back(std::move(*v));
        }
        for (const qint64 task : apply_verdicts(verdicts))
            changed.insert(task);
        if (evidence_at >= with_folder.size()) {
            unfinished = {};
            with_folder = {};
            enter(Phase::tasks);
        }
        return;
    }
    case Phase::tasks: {
        const auto w = next_window(walk);
        if (!w) {
            enter(Phase::running);
            return;
        }
        // An immediate task still queued never reached the queue (the app died between creating
        // and handing it over): without this it would wait forever.
        // The unary + keeps the planner on the id range: through the state index it would walk
        // every running task for each window.
        db().for_each_row(QStringLiteral("SELECT id, status FROM publish_tasks WHERE id BETWEEN ? AND ? "
                                         "AND (+status = ? OR (+status = ? AND +mode = ?))"),
                          {w->first, w->second, TASK_RUNNING, TASK_QUEUED, MODE_NOW},
                          [&](const RowView& row) { add_task(row.integer(0), row.text(1)); });
        return;
    }
    case Phase::running: {
        const auto w = next_window(walk);
        if (!w) {
            for (auto it = old_status.cbegin(); it != old_status.cend(); ++it)
                task_ids.push_back(it.key());
            std::sort(task_ids.begin(), task_ids.end());
            enter(Phase::waiting);
            return;
        }
        items += db().transaction([&] {
            std::vector<qint64> met;
            // By the id range (the unary + keeps it there): asked for distinct tasks, the planner
            // walked the whole (task, state) index for every window.
            qint64 previous = 0;
            db().for_each_row(QStringLiteral("SELECT task_id FROM publish_task_items "
                                             "WHERE id BETWEEN ? AND ? AND +status = ?"),
                              {w->first, w->second, ITEM_RUNNING}, [&](const RowView& row) {
                                  const qint64 task = row.integer(0);
                                  if (task == previous)
                                      return;
                                  previous = task;
                                  if (old_status.value(task) != TASK_RUNNING &&
                                      std::find(met.cbegin(), met.cend(), task) == met.cend())
                                      met.push_back(task);
                              });
            // A task found only through its running items would not be found again once they
            // are rewritten: it is marked running with them, so a kill before the end leaves it
            // where the next start looks.
            if (!met.empty()) {
                db().execute(QStringLiteral("UPDATE publish_tasks SET status = ? WHERE id IN (%1)")
                                 .arg(id_list(met.cbegin(), met.cend())),
                             {TASK_RUNNING});
                for (const qint64 id : met)
                    old_status[id] = TASK_RUNNING;
            }
            // A running item may have reached the platform.
            return db()
                .execute(QStringLiteral("UPDATE publish_task_items SET status = ?, result_reason = ?, "
                                        "result_cause = ?, finished_at = ? WHERE status = ? AND id "
                                        "BETWEEN ? AND ?"),
                         {ITEM_UNKNOWN, INTERRUPTED_REASON, INTERRUPTED_CAUSE, now, ITEM_RUNNING, w->first,
                          w->second})
                .rowcount;
        });
        return;
    }
    case Phase::waiting: {
        const auto w = next_window(walk);
        if (!w) {
            for (const qint64 id : task_ids)
                task_rows.emplace_back(id, old_status.value(id));
            enter(Phase::task_rows);
            return;
        }
        // A waiting item of those tasks certainly did not reach it.
        items += db().transaction([&] {
            std::vector<qint64> waiting;
            db().for_each_row(QStringLiteral("SELECT id, task_id FROM publish_task_items WHERE status = ? "
                                             "AND id BETWEEN ? AND ?"),
                              {ITEM_QUEUED, w->first, w->second}, [&](const RowView& row) {
                                  if (std::binary_search(task_ids.cbegin(), task_ids.cend(), row.integer(1)))
                                      waiting.push_back(row.integer(0));
                              });
            if (waiting.empty())
                return qint64(0);
            return qint64(db().execute(QStringLiteral("UPDATE publish_task_items SET status = ?, "
                                                      "result_reason = ?, result_cause = ?, finished_at = ? "
                                                      "WHERE id IN (%1) AND status = ?")
                                           .arg(id_list(waiting.cbegin(), waiting.cend())),
                                       {ITEM_FAILED, NOT_STARTED_REASON, INTERRUPTED_CAUSE, now, ITEM_QUEUED})
                              .rowcount);
        });
        return;
    }
    case Phase::task_rows: {
        // Last, so that a kill before this point finds every task of the repair as it was.
        const size_t last = std::min(task_rows.size(), task_rows_at + size_t(window));
        db().transaction([&] {
            for (; task_rows_at < last; ++task_rows_at)
                db().execute(QStringLiteral("UPDATE publish_tasks SET status = ? WHERE id = ? AND status = ?"),
                             {TASK_DONE, task_rows[task_rows_at].first, task_rows[task_rows_at].second});
        });
        if (task_rows_at < task_rows.size())
            return;
        if (!task_ids.empty())
            qCWarning(lcTasks).noquote() << QStringLiteral("恢复中断任务：%1 个任务、%2 条明细 → 待确认（task=%3）")
                                                .arg(task_ids.size())
                                                .arg(items)
                                                .arg(id_ranges(task_ids));
        for (const qint64 id : task_ids)
            changed.insert(id);
        phase = Phase::done;
        return;
    }
    case Phase::done:
        return;
    }
}

InterruptedRepair::InterruptedRepair(qint64 first_window) : _state(std::make_unique<State>()) {
    _state->first_window = std::max<qint64>(1, first_window);
    _state->task_bound =
        db().scalar(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM publish_tasks")).toLongLong();
    _state->now = db().scalar(QStringLiteral("SELECT %1").arg(NOW_SQL)).toString();
    _state->enter(State::Phase::unfinished);
}

InterruptedRepair::~InterruptedRepair() = default;

bool InterruptedRepair::step(int budget_ms) {
    QElapsedTimer slice;
    slice.start();
    // One commit per slice: a commit per piece cost the repair several times its work.
    db().transaction([&] {
    // At least one piece, so that a slice always gets on.
    for (bool first = true; _state->phase != State::Phase::done && (first || slice.elapsed() < budget_ms);
         first = false) {
        QElapsedTimer piece;
        piece.start();
        const State::Phase before = _state->phase;
        _state->advance();
        if (_state->phase != before)
            continue;
        // Pieces grow while they are cheap and shrink when one took a large part of the slice,
        // whatever a row costs on this disk.
        const qint64 took = piece.elapsed();
        if (took * 4 < budget_ms)
            _state->window = std::min<qint64>(_state->window * 2, 1 << 20);
        else if (took * 2 > budget_ms)
            _state->window = std::max<qint64>(_state->window / 2, std::min<qint64>(64, _state->first_window));
    }
    });
    return done();
}

bool InterruptedRepair::done() const { return _state->phase == State::Phase::done; }

QList<qint64> InterruptedRepair::changed_tasks() const {
    QList<qint64> ids(_state->changed.cbegin(), _state->changed.cend());
    std::sort(ids.begin(), ids.end());
    return ids;
}

QList<qint64> end_waiting_items(qint64 task_id) {
    return db().transaction([&] {
        QList<qint64> ended;
        for (const Row& r : db().query(QStringLiteral("SELECT id FROM publish_task_items WHERE task_id = ? "
                                                      "AND status = ? ORDER BY id"),
                                       {task_id, ITEM_QUEUED}))
            ended << r.value(QStringLiteral("id")).toLongLong();
        db().execute(QStringLiteral("UPDATE publish_task_items SET status = ?, result_reason = ?, "
                                    "result_cause = ?, finished_at = %1 WHERE task_id = ? AND status = ?")
                         .arg(NOW_SQL),
                     {ITEM_FAILED, NOT_STARTED_REASON, INTERRUPTED_CAUSE, task_id, ITEM_QUEUED});
        _sync_task_status(task_id);
        return ended;
    });
}

// Selects only and changes nothing, so a task is returned again at every call until its status
// leaves queued. The current minute counts as due; the oldest time comes first, and the id decides
// between equal times.
Rows due_scheduled_tasks() {
    return db().query(
        QStringLiteral("SELECT * FROM publish_tasks WHERE status = ? AND mode = ? "
                       "AND scheduled_at <> '' AND scheduled_at <= ? ORDER BY scheduled_at, id"),
        {TASK_QUEUED, MODE_SCHEDULED, current_minute()});
}

Rows expire_stale_scheduled_tasks(const QString& before) {
    const QString now = before.isEmpty() ? current_minute() : before;
    const Rows tasks = db().transaction([&] {
        const Rows selected = db().query(
            QStringLiteral("SELECT * FROM publish_tasks WHERE status = ? AND mode = ? "
                           "AND scheduled_at <> '' AND scheduled_at < ? ORDER BY scheduled_at, id"),
            {TASK_QUEUED, MODE_SCHEDULED, now});
        for (const Row& t : selected) {
            const qint64 id = t.value(QStringLiteral("id")).toLongLong();
            db().execute(QStringLiteral("UPDATE publish_task_items SET status = ?, result_reason = ?, "
                                        "result_cause = ?, finished_at = %1 WHERE task_id = ? AND status = ?")
                             .arg(NOW_SQL),
                         {ITEM_UNKNOWN, MISSED_SCHEDULE_REASON, INTERRUPTED_CAUSE, id, ITEM_QUEUED});
            db().execute(QStringLiteral("UPDATE publish_tasks SET status = ? WHERE id = ? AND status = ?"),
                         {TASK_DONE, id, TASK_QUEUED});
        }
        return selected;
    });
    for (const Row& t : tasks)
        qCWarning(lcTasks).noquote() << QStringLiteral(
                                            "启动补扫：定时任务 %1 已过期，items 转待确认（不自动补发）")
                                            .arg(t.value(QStringLiteral("id")).toLongLong());
    return tasks;
}

// Takes the stored text apart with the parser of the platform rules, so the paths are read by the
// same code the rules use. An unknown task, or one whose content is gone, hands that parser an
// empty text.
QStringList task_media_paths(qint64 task_id) {
    const Row row = db().query_one(QStringLiteral("SELECT c.media_paths AS media_paths FROM publish_tasks t "
                                                  "JOIN contents c ON c.id = t.content_id WHERE t.id = ?"),
                                   {task_id});
    const QString text = row.value(QStringLiteral("media_paths")).toString();
    return platform_rules::_media_list(Row{{QStringLiteral("media_paths"), text}});
}

// Tells which of the given accounts already have this content published or on its way. Unknown
// counts too, since such an item may have gone out; an account whose attempts all failed is not
// reported.
Rows accounts_with_content(qint64 content_id, const QList<qint64>& account_ids) {
    const Rows found = db().query(
        QStringLiteral(
            "SELECT DISTINCT a.id AS id, a.platform AS platform, a.account_name AS account_name, "
            "a.nickname AS nickname FROM publish_tasks t "
            // CROSS JOIN keeps the content's few tasks first: left to itself the planner
            // walked every item of those states over the status index.
            "CROSS JOIN publish_task_items i ON i.task_id = t.id JOIN accounts a ON a.id = i.account_id "
            "WHERE t.content_id = ? AND i.status IN (?, ?, ?, ?)"),
        {content_id, ITEM_QUEUED, ITEM_RUNNING, ITEM_SUCCESS, ITEM_UNKNOWN});
    // The query covers every account of the content. This loop keeps the requested ones, in the
    // caller's order, and lists an account once even if its id was passed twice.
    Rows ordered;
    for (qint64 id : account_ids)
        for (const Row& row : found)
            if (row.value(QStringLiteral("id")).toLongLong() == id && !ordered.contains(row))
                ordered << row;
    return ordered;
}

namespace {

// Duplicates have to go before a bulk change: the first pass takes the item out of the state the
// update requires, so a second pass over the same id would throw and stop the whole call.
QList<qint64> distinct_ids(const QList<qint64>& ids) {
    QList<qint64> result;
    for (qint64 id : ids)
        if (!result.contains(id))
            result << id;
    if (result.isEmpty())
        throw PublishError(QStringLiteral("请至少选择一条发布"));
    return result;
}

void append_once(QList<qint64>& list, qint64 id) {
    if (!list.contains(id))
        list << id;
}

} // namespace

QList<qint64> retry_items(const QList<qint64>& item_ids) {
    const QList<qint64> ids = distinct_ids(item_ids);
    run_evidence::Moves moves;
    QList<qint64> tasks;
    try {
        tasks = db().transaction([&] {
            QList<qint64> seen;
            for (qint64 id : ids) {
                append_once(seen, requeue_item(id));
                const run_evidence::Moves made = run_evidence::archive_attempt(id);
                moves.insert(moves.end(), made.cbegin(), made.cend());
            }
            return seen;
        });
    } catch (...) {
        run_evidence::undo(moves);
        throw;
    }
    for (qint64 id : ids)
        log_requeued(id);
    return tasks;
}

// Records what a person found out about unknown items: published makes them successful, otherwise
// they fail. One item in any other state stops the whole call with PublishError.
QList<qint64> settle_items(const QList<qint64>& item_ids, bool published, const QString& note) {
    const QList<qint64> ids = distinct_ids(item_ids);
    // The reason is shown on one line of the ledger.
    const QString remark = note.simplified();
    QString reason = published ? QStringLiteral("人工核验：已发布") : QStringLiteral("人工核验：未发布");
    // A note of nothing but blanks is empty after simplified(), and the reason then goes without
    // its brackets.
    if (!remark.isEmpty())
        reason += QStringLiteral("（%1）").arg(remark);
    const QString status = published ? ITEM_SUCCESS : ITEM_FAILED;

    const QList<qint64> tasks = db().transaction([&] {
        QList<qint64> seen;
        for (qint64 id : ids) {
            // The task status needs no update here, because unknown, success and failed are all
            // final and the task has as many open items as before. The finishing time of the item
            // stays that of the run.
            const ExecResult r =
                db().execute(QStringLiteral("UPDATE publish_task_items SET status = ?, result_reason = ? "
                                            "WHERE id = ? AND status = ?"),
                             {status, reason, id, ITEM_UNKNOWN});
            if (r.rowcount == 0)
                throw PublishError(QStringLiteral("只有待确认的发布可以核验"));
            append_once(
                seen, db().scalar(QStringLiteral("SELECT task_id FROM publish_task_items WHERE id = ?"), {id})
                          .toLongLong());
        }
        return seen;
    });
    // Reason and status go into one arg() call on purpose: both are filled in a single pass, so a
    // note containing %3 is not mistaken for a placeholder.
    for (qint64 id : ids)
        qCInfo(lcTasks).noquote() << QStringLiteral("item %1 %2（用户核验）→ %3").arg(id).arg(reason, status);
    return tasks;
}

int cancel_task(qint64 task_id) {
    const int cancelled = db().transaction([&] {
        if (!get_task(task_id))
            throw PublishError(QStringLiteral("任务不存在：id=%1").arg(task_id));
        const ExecResult r =
            db().execute(QStringLiteral("UPDATE publish_task_items SET status = ?, "
                                        "result_reason = ?, result_cause = ?, finished_at = %1 "
                                        "WHERE task_id = ? AND status = ?")
                             .arg(NOW_SQL),
                         {ITEM_FAILED, CANCELLED_REASON, CANCELLED_CAUSE, task_id, ITEM_QUEUED});
        if (r.rowcount == 0)
            throw PublishError(QStringLiteral("这条任务已没有排队中的账号，无需取消"));
        _sync_task_status(task_id);
        return int(r.rowcount);
    });
    qCInfo(lcTasks).noquote()
        << QStringLiteral("任务 %1 已由用户取消：%2 条排队项不再发布（已取消）").arg(task_id).arg(cancelled);
    return cancelled;
}

QString shown_item_state(const QString& status, const QString& cause) {
    return status == ITEM_FAILED && cause == CANCELLED_CAUSE ? ITEM_CANCELLED : status;
}

namespace {

// The account part of an item filter: the accounts are chosen first, once each (testing every
// item's account row instead cost most of a second per keystroke in the account box over a long
// history). Empty when the filter names no account.
QString account_filter_where(const ItemFilter& filter, QVariantList& params) {
    QStringList where;
    if (!filter.platform.isEmpty()) {
        where << QStringLiteral("platform = ?");
        params << filter.platform;
    }
    const QString text = filter.account_text.trimmed().toLower();
    if (!text.isEmpty()) {
        // instr, not LIKE: the user's text may hold % or _.
        where << QStringLiteral("(instr(lower(account_name), ?) > 0 OR instr(lower(nickname), ?) > 0)");
        // Bound twice because the condition has two placeholders, one for the account name and one
        // for the nickname.
        params << text << text;
    }
    return where.join(QStringLiteral(" AND "));
}

// The conditions of an item filter over `publish_task_items i`, its parameters into `params`.
// `by_task`: the task ids are what narrows the read, so the state and account conditions are
// kept off the indexes (a leading +); otherwise SQLite may read every failed item of the history,
// or probe each task once per matching account, to serve a page of a few hundred tasks.
QStringList item_filter_terms(const ItemFilter& filter, QVariantList& params, bool by_task) {
    const QString column = by_task ? QStringLiteral("+i.") : QStringLiteral("i.");
    QStringList where;
    if (!filter.statuses.isEmpty()) {
        // Cancelled items are stored `failed`: asking for one of the two keeps the other out.
        QStringList states = filter.statuses;
        const bool cancelled = states.removeAll(ITEM_CANCELLED) > 0;
        const bool failed = states.contains(ITEM_FAILED);
        if (cancelled && !failed)
            states << ITEM_FAILED;
        where << QStringLiteral("%1status IN (%2)").arg(column, placeholders(states.size()));
        for (const QString& s : states)
            params << s;
        if (failed && !cancelled)
            where
                << QStringLiteral("(%1status <> 'failed' OR %1result_cause IS NOT 'cancelled')").arg(column);
        else if (cancelled && !failed)
            where << QStringLiteral("(%1status <> 'failed' OR %1result_cause = 'cancelled')").arg(column);
    }
    if (filter.partial)
        where << QStringLiteral("%1result_cause = 'published' AND %1result_reason <> ''").arg(column);
    if (filter.causes) {
        where << QStringLiteral("coalesce(i.result_cause, '') %1 (%2)")
                     .arg(filter.causes_excluded ? QStringLiteral("NOT IN") : QStringLiteral("IN"),
                          placeholders(std::max<qsizetype>(1, filter.causes->size())));
        for (const QString& c : *filter.causes)
            params << c;
        if (filter.causes->isEmpty())
            params << QString();
    }
    if (filter.account_ids) {
        // Ids, not parameters: a roster half named by the text is thousands of them.
        QStringList ids;
        ids.reserve(filter.account_ids->size());
        for (qint64 id : *filter.account_ids)
            ids << QString::number(id);
        where << (ids.isEmpty()
                      ? QStringLiteral("0")
                      : QStringLiteral("%1account_id IN (%2)").arg(column, ids.join(QLatin1Char(','))));
    } else if (const QString accounts = account_filter_where(filter, params); !accounts.isEmpty()) {
        where << QStringLiteral("%1account_id IN (SELECT id FROM accounts WHERE %2)").arg(column, accounts);
    }
    if (filter.task_id > 0) {
        where << QStringLiteral("i.task_id = ?");
        params << filter.task_id;
    }
    if (filter.from_task_id > 0) {
        where << QStringLiteral("i.task_id >= ?");
        params << filter.from_task_id;
    }
    if (filter.below_task_id > 0) {
        where << QStringLiteral("i.task_id < ?");
        params << filter.below_task_id;
    }
    return where;
}

QString item_filter_where(const ItemFilter& filter, QVariantList& params) {
    // Any of the three task conditions is enough to narrow the read to a part of the task index.
    const bool by_task = filter.task_id > 0 || filter.from_task_id > 0 || filter.below_task_id > 0;
    const QStringList terms = item_filter_terms(filter, params, by_task);
    // Without terms the text is empty, so the query simply runs over all items.
    return terms.isEmpty() ? QString() : QStringLiteral("WHERE ") + terms.join(QStringLiteral(" AND "));
}

// False when the filter names accounts and none exist: then no item can match, and the items
// need not be scanned to learn it.
bool any_account_matches(const ItemFilter& filter) {
    if (filter.account_ids)
        return !filter.account_ids->isEmpty();
    // These parameters belong to the EXISTS query alone and are discarded; the item query builds
    // its own. A filter that names no account counts as a match without asking the database.
    QVariantList params;
    const QString accounts = account_filter_where(filter, params);
    return accounts.isEmpty() ||
           db().query_one(QStringLiteral("SELECT EXISTS(SELECT 1 FROM accounts WHERE %1) AS x").arg(accounts),
                          params)
                   .value(QStringLiteral("x"))
                   .toLongLong() != 0;
}

} // namespace

// Looks the accounts up once and stores their ids in the copy it returns, so several reads with
// that filter need not search the names again. The ids are a snapshot: an account added or renamed
// later is not noticed until the filter is resolved again.
ItemFilter with_accounts_resolved(ItemFilter filter) {
    // Ids from an earlier call are cleared first, as platform or text may have changed since.
    filter.account_ids.reset();
    QVariantList params;
    const QString accounts = account_filter_where(filter, params);
    // Leaving the ids unset means no restriction by account. An empty list here would exclude
    // every item.
    if (accounts.isEmpty())
        return filter;
    QList<qint64> ids;
    db().for_each_row(QStringLiteral("SELECT id FROM accounts WHERE %1").arg(accounts), params,
                      [&](const RowView& r) { ids << r.integer(0); });
    filter.account_ids = std::move(ids);
    return filter;
}

std::vector<MatchedItem> matching_items(const ItemFilter& filter) {
    QVariantList params;
    const QString where = item_filter_where(filter, params);
    std::vector<MatchedItem> result;
    db().for_each_row(
        QStringLiteral("SELECT i.task_id, i.id, i.status, a.account_name, a.nickname, i.result_cause "
                       "FROM publish_task_items i LEFT JOIN accounts a ON a.id = i.account_id "
                       "%1 ORDER BY i.task_id DESC, i.id")
            .arg(where),
        params, [&](const RowView& r) {
            MatchedItem m;
            m.task_id = r.integer(0);
            m.item_id = r.integer(1);
            m.status = shown_item_state(r.text(2), r.text(5));
            const QString nickname = r.text(4);
            m.account = nickname.trimmed().isEmpty() ? r.text(3) : nickname;
            result.push_back(std::move(m));
        });
    return result;
}

// The lighter variant of matching_items: it skips the account names and the sorting, since the
// result is a hash of sets without an order.
QHash<qint64, QSet<qint64>> matching_item_ids(const ItemFilter& filter) {
    QVariantList params;
    const QString where = item_filter_where(filter, params);
    QHash<qint64, QSet<qint64>> ids;
    db().for_each_row(QStringLiteral("SELECT i.task_id, i.id FROM publish_task_items i %1").arg(where),
                      params, [&](const RowView& r) { ids[r.integer(0)].insert(r.integer(1)); });
    return ids;
}

// Finds the newest tasks with at least one matching item and, for each, the ids of the items that
// match. A limit of zero or less gives an empty result, unlike list_task_summaries, where a
// negative one means no limit.
std::vector<MatchedTask> newest_matching_tasks(const ItemFilter& filter, int limit) {
    std::vector<MatchedTask> tasks;
    if (limit <= 0 || !any_account_matches(filter))
        return tasks;
    // The inner query walks the task index from the newest down and stops after `limit` tasks;
    // the outer one reads only those tasks' items.
    ItemFilter unbounded = filter;
    // The task range stays with the inner query, which already picks the tasks. The state and
    // account conditions are needed in both: inside to choose the tasks, outside to keep their
    // other items out.
    unbounded.from_task_id = unbounded.below_task_id = 0;
    QVariantList params;
    QStringList terms = item_filter_terms(unbounded, params, true);
    // Must follow the outer terms, because the subquery is appended last and its placeholders come
    // after theirs. For status failed, below 50 and a limit of 2 the parameters are failed,
    // failed, 50, 2.
    const QStringList inner = item_filter_terms(filter, params, true);
    params << limit;
    terms << QStringLiteral("i.task_id IN (SELECT DISTINCT i.task_id FROM publish_task_items i %1 "
                            "ORDER BY i.task_id DESC LIMIT ?)")
                 .arg(inner.isEmpty() ? QString()
                                      : QStringLiteral("WHERE ") + inner.join(QStringLiteral(" AND ")));
    db().for_each_row(QStringLiteral("SELECT i.task_id, i.id FROM publish_task_items i WHERE %1 "
                                     "ORDER BY i.task_id DESC")
                          .arg(terms.join(QStringLiteral(" AND "))),
                      params, [&](const RowView& r) {
                          const qint64 task_id = r.integer(0);
                          // The rows are sorted by task, so a new task begins exactly where the id
                          // differs from the last entry, and no lookup is needed.
                          if (tasks.empty() || tasks.back().task_id != task_id)
                              tasks.push_back({task_id, {}});
                          tasks.back().item_ids.insert(r.integer(1));
                      });
    return tasks;
}

QString next_scheduled_at() {
    const Rows rows = db().query(QStringLiteral("SELECT MIN(scheduled_at) AS next FROM publish_tasks "
                                                "WHERE status = ? AND mode = ? AND scheduled_at <> ''"),
                                 {TASK_QUEUED, MODE_SCHEDULED});
    return rows.isEmpty() ? QString() : rows.first().value(QStringLiteral("next")).toString();
}

} // namespace tarn::task_service
