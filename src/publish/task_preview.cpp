/*
 * Builds a snapshot of a publish task before it exists, and lists the contents such a task can be
 * made from. preview() validates the request, loads the content and accounts, then judge() fills
 * in refusals, texts and warnings, and read_earlier() adds past publishes. The Preview methods
 * then answer from that snapshot, and task_service::create_task raises refusal_text() or inserts
 * the ids. The choices half reads content lines in resumable steps, while choices_version()
 * combines SQLite's update hook with its data version to tell when such a list is stale.
 */
#include "publish/task_preview.h"

#include "contents/platform_texts.h"
#include "core/errors.h"
#include "core/platform_catalog.h"
#include "db/database.h"
#include "publish/platform_rules.h"
#include "publish/task_service.h"

#include <QLoggingCategory>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

Q_LOGGING_CATEGORY(lcPreview, "tarn.publish.task_preview")

namespace tarn::task_preview {

namespace ts = task_service;

namespace {

Database& db() {
    return Database::instance();
}

// For n = 3 this gives "?,?,?", one marker per bound value.
QString placeholders(qsizetype n) {
    return QStringList(n, QStringLiteral("?")).join(QLatin1Char(','));
}

// The roster rows of `ids`, by id; a statement takes only so many parameters, so in batches.
QHash<qint64, Row> read_accounts(const QList<qint64>& ids) {
    // 1,200 ids are read as 500, 500 and 200, mid() stopping at the end of the list. Ids without a
    // roster row get no entry in the hash, which is how the caller recognises them.
    constexpr qsizetype BATCH = 500;
    QHash<qint64, Row> rows;
    rows.reserve(ids.size());
    for (qsizetype at = 0; at < ids.size(); at += BATCH) {
        QVariantList params;
        for (const qint64 id : ids.mid(at, BATCH))
            params << id;
        for (Row& row : db().query(
                 QStringLiteral("SELECT * FROM accounts WHERE id IN (%1)").arg(placeholders(params.size())),
                 params))
            rows.insert(row.value(QStringLiteral("id")).toLongLong(), std::move(row));
    }
    return rows;
}

// Cuts a stored stamp to its minute: "2025-03-04 09:15:42" becomes "2025-03-04 09:15". Shorter
// text comes back whole.
QString minute_of(const QString& stamp) {
    return stamp.left(16);
}

// Needs p.accounts filled, since the result is copied out in that order. Failed items are not
// selected, so a failed attempt does not hide an older success of the same account.
void read_earlier(Preview& p) {
    QHash<qint64, Earlier> latest;
    QSet<qint64> wanted(p.ids.cbegin(), p.ids.cend());
    // CROSS JOIN keeps the content's few tasks first: left to itself the planner walked every
    // item of those states over the status index.
    db().for_each_row(
        QStringLiteral("SELECT i.account_id, t.id, i.status, i.finished_at, i.started_at, t.mode, "
                       "t.scheduled_at, t.created_at FROM publish_tasks t "
                       "CROSS JOIN publish_task_items i ON i.task_id = t.id "
                       "WHERE t.content_id = ? AND i.status IN (?, ?, ?, ?) ORDER BY i.id DESC"),
        {p.content_id, ts::ITEM_QUEUED, ts::ITEM_RUNNING, ts::ITEM_SUCCESS, ts::ITEM_UNKNOWN},
        [&](const RowView& r) {
            const qint64 account = r.integer(0);
            // Rows arrive with the highest item id first, so the first one met for an account is
            // its latest and the rest are passed over.
            if (!wanted.contains(account) || latest.contains(account))
                return;
            Earlier e;
            e.account_id = account;
            e.task_id = r.integer(1);
            e.status = r.text(2);
            const QString finished = r.text(3), started = r.text(4);
            // A retried item has its start and finish cleared by requeue_item, so it falls through
            // to the schedule or creation time like one that was never started.
            if (!finished.isEmpty())
                e.when = minute_of(finished);
            else if (!started.isEmpty())
                e.when = minute_of(started);
            else if (r.text(5) == ts::MODE_SCHEDULED && !r.text(6).isEmpty())
                e.when = minute_of(r.text(6));
            else
                e.when = minute_of(r.text(7));
            latest.insert(account, e);
        });
    // The hash has no order of its own; walking the accounts restores theirs and drops ids that
    // are not in the roster.
    for (const Account& a : p.accounts)
        if (const auto it = latest.constFind(a.id); it != latest.constEnd())
            p.earlier.push_back(*it);
}

// Account refusals and, over the accounts left, the rule check once per platform.
void judge(Preview& p, const platform_texts::Texts* texts) {
    const bool image_note = p.content.value(QStringLiteral("type")).toString() == QLatin1String("image_note");
    QHash<qint64, const Account*> by_id;
    for (const Account& a : p.accounts)
        by_id.insert(a.id, &a);
    QStringList platforms;
    QHash<QString, QList<qint64>> of_platform;
    // Each refusal ends the turn of its account, so an account gets at most one here, in the order
    // missing, red, image notes. It also stays out of of_platform, so a platform whose accounts
    // were all refused is not checked against the rules at all.
    for (const qint64 id : p.ids) {
        const Account* a = by_id.value(id);
        if (!a) {
            const QString text = QStringLiteral("账号不存在：id=%1").arg(id);
            p.account_refusals.push_back(
                {QString(), {id}, QStringLiteral("账号不存在（可能已被删除）"), text});
            continue;
        }
        if (a->row.value(QStringLiteral("status")).toString() == QLatin1String("red")) {
            p.account_refusals.push_back(
                {a->platform,
                 {id},
                 QStringLiteral("账号已失效，请先重新登录该账号"),
                 QStringLiteral("账号已失效，不能排任务：%1（请先重新登录该账号）").arg(a->account_name)});
            continue;
        }
        if (image_note && !platform_catalog::supports_image_notes(a->platform)) {
            const QString why = platform_catalog::note_unsupported_text(a->platform);
            p.account_refusals.push_back(
                {a->platform, {id}, why, QStringLiteral("%1：%2").arg(why, a->account_name)});
            continue;
        }
        // The list keeps the order in which platforms are first met, which the hash cannot;
        // platform_refusals follow it.
        if (!of_platform.contains(a->platform))
            platforms << a->platform;
        of_platform[a->platform] << id;
    }
    const platform_rules::DurationMemo probe_once;
    for (const QString& platform : std::as_const(platforms)) {
        // Also what the engine could not receive at all: nothing is queued that would fail there.
        const QStringList problems = platform_rules::check_content_for_platform(p.content, platform);
        // One refusal covers the platform's remaining accounts, with the problems joined on one
        // line for the question and one per line for the raised text. A refused platform gets
        // neither a text nor warnings.
        if (!problems.isEmpty())
            p.platform_refusals.push_back({platform, of_platform.value(platform),
                                           problems.join(QStringLiteral("；")),
                                           problems.join(QLatin1Char('\n'))});
        else if (texts) {
            const Row text = platform_texts::for_platform(p.content, platform, *texts);
            p.texts.insert(platform, text);
            const QStringList warnings =
                platform_catalog::advise(platform, text.value(QStringLiteral("title")).toString(),
                                         text.value(QStringLiteral("tags")).toString())
                    .warnings;
            if (!warnings.isEmpty())
                p.warnings.insert(platform, warnings);
        }
    }
}

} // namespace

// Checks run in the order mode, content, schedule, empty choice, and the first failure returns
// with task_refusal set. The accounts have not been read by then, so a task refusal never comes
// together with account or platform refusals.
Preview preview(qint64 content_id, const QString& mode, const QList<qint64>& account_ids,
                const QString& schedule, Depth depth) {
    Preview p;
    p.content_id = content_id;
    p.mode = mode;
    p.schedule = schedule;
    // Keeps the first occurrence: 5, 3, 5 becomes 5, 3. A repeated id would otherwise give
    // create_task two items for one account.
    for (const qint64 id : account_ids)
        if (!p.ids.contains(id))
            p.ids << id;
    if (mode != ts::MODE_NOW && mode != ts::MODE_SCHEDULED) {
        p.task_refusal = QStringLiteral("非法发布方式：%1").arg(mode);
        return p;
    }
    p.content = db().query_one(QStringLiteral("SELECT * FROM contents WHERE id = ?"), {content_id});
    if (p.content.isEmpty()) {
        p.task_refusal = QStringLiteral("内容不存在：id=%1").arg(content_id);
        return p;
    }
    // Schedule texts are compared as text later, so only the zero-padded form may be stored.
    if (mode == ts::MODE_SCHEDULED) {
        try {
            // The validator accepts single digits, so "2030-1-5 9:05" is stored as "2030-01-05
            // 09:05". Unpadded, "9:05" would sort after "10:00" when due_scheduled_tasks compares
            // the texts.
            p.scheduled_at =
                ts::validate_schedule_time(schedule).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        } catch (const PublishError& e) {
            // A bad time becomes a refusal like the others instead of leaving as an exception.
            // create_task validates the stored minute again, since time passes in between.
            p.task_refusal = e.message();
            return p;
        }
    }
    if (p.ids.isEmpty()) {
        p.task_refusal = QStringLiteral("请至少选择一个发布账号");
        return p;
    }
    const QHash<qint64, Row> rows = read_accounts(p.ids);
    // Walks the ids, not the hash, to keep the given order. An id without a row is skipped here
    // but stays in p.ids, where judge() refuses it.
    for (const qint64 id : std::as_const(p.ids)) {
        const auto row = rows.constFind(id);
        if (row == rows.constEnd())
            continue;
        p.accounts.push_back({id, row->value(QStringLiteral("platform")).toString(),
                              row->value(QStringLiteral("account_name")).toString(),
                              row->value(QStringLiteral("nickname")).toString(), *row});
    }
    if (depth == Depth::checks) {
        judge(p, nullptr);
        return p;
    }
    const platform_texts::Texts texts = platform_texts::load(content_id);
    judge(p, &texts);
    read_earlier(p);
    return p;
}

// Warnings and earlier publishes do not count: they are matters for a question, not grounds to
// refuse.
bool Preview::refused() const {
    return !task_refusal.isEmpty() || !account_refusals.empty() || !platform_refusals.empty();
}

QString Preview::refusal_text() const {
    if (!task_refusal.isEmpty())
        return task_refusal;
    if (!account_refusals.empty())
        return account_refusals.front().raised_text;
    if (platform_refusals.empty())
        return {};
    QStringList problems;
    for (const Refusal& r : platform_refusals)
        problems << r.raised_text;
    return QStringLiteral("发布前规则检查未通过，已拦截：\n") + problems.join(QLatin1Char('\n'));
}

// A task refusal names no accounts, so this can be empty while refused() is true.
QList<qint64> Preview::refused_ids() const {
    QSet<qint64> out;
    for (const auto* list : {&account_refusals, &platform_refusals})
        for (const Refusal& r : *list)
            for (const qint64 id : r.account_ids)
                out.insert(id);
    QList<qint64> ordered;
    for (const qint64 id : ids)
        if (out.contains(id))
            ordered << id;
    return ordered;
}

// Works on a copy and asks the database nothing. The rule check depends on content and platform,
// not on accounts, so what it found still holds for the accounts that stay.
Preview Preview::without(const QList<qint64>& leave_out) const {
    const QSet<qint64> gone(leave_out.cbegin(), leave_out.cend());
    Preview p = *this;
    p.ids.removeIf([&](qint64 id) { return gone.contains(id); });
    std::erase_if(p.accounts, [&](const Account& a) { return gone.contains(a.id); });
    std::erase_if(p.earlier, [&](const Earlier& e) { return gone.contains(e.account_id); });
    for (auto* list : {&p.account_refusals, &p.platform_refusals}) {
        for (Refusal& r : *list)
            r.account_ids.removeIf([&](qint64 id) { return gone.contains(id); });
        // A platform refusal for accounts 1 and 2 shrinks to 2 when 1 is left out, and goes once
        // both are, so it no longer blocks the task.
        std::erase_if(*list, [](const Refusal& r) { return r.account_ids.isEmpty(); });
    }
    const QStringList kept = p.platforms();
    // erase() hands back the next entry, which is why the loop header does not advance.
    for (auto it = p.warnings.begin(); it != p.warnings.end();)
        it = kept.contains(it.key()) ? std::next(it) : p.warnings.erase(it);
    // Leaving everyone out ends in the same refusal as choosing nobody; a refusal already there is
    // kept, as it still applies.
    if (p.task_refusal.isEmpty() && p.ids.isEmpty())
        p.task_refusal = QStringLiteral("请至少选择一个发布账号");
    return p;
}

QStringList Preview::platforms() const {
    QStringList out;
    for (const Account& a : accounts)
        if (!a.platform.isEmpty() && !out.contains(a.platform))
            out << a.platform;
    return out;
}

// The pointer leads into this preview's own vector: it must not outlive the preview or a change to
// `accounts`. Null for an id without a roster row.
const Account* Preview::account(qint64 id) const {
    for (const Account& a : accounts)
        if (a.id == id)
            return &a;
    return nullptr;
}

// Follows platforms() so that the order is stable; a platform without warnings adds an empty list,
// that is, nothing.
QStringList Preview::advice_warnings() const {
    QStringList out;
    for (const QString& platform : platforms())
        out << warnings.value(platform);
    return out;
}

QStringList Preview::engine_notes() const {
    return platform_catalog::engine_notes(platforms());
}

Rows Preview::account_rows() const {
    Rows rows;
    rows.reserve(qsizetype(accounts.size()));
    for (const Account& a : accounts)
        rows << a.row;
    return rows;
}

QString Preview::cover_question() const {
    // Also empty when the mode was refused, as preview() returns before reading the content.
    if (content.isEmpty())
        return {};
    return platform_rules::engine_cover_question(content, account_rows());
}

QString plan_text(const pacing::TaskPlan& plan, qsizetype count, const QDateTime& now) {
    if (plan.items.isEmpty())
        return {};
    const QString start = pacing::when_text(plan.items.constFirst().start, now);
    const QString finish = pacing::when_text(plan.finish, now);
    // With 500 items of which 200 are planned, the finish time belongs to the first 200, and the
    // text says so.
    if (plan.items.size() < count)
        return QStringLiteral("%1 条，预计%2 开始，前 %3 条%4 前完成")
            .arg(count)
            .arg(start)
            .arg(plan.items.size())
            .arg(finish);
    return QStringLiteral("%1 条，预计%2 开始，%3 前完成").arg(count).arg(start, finish);
}

// A nickname of blanks counts as none, so the account name is shown.
QString account_label(const Account& account) {
    const QString nick = account.nickname.trimmed();
    return QStringLiteral("%1 · %2").arg(platform_catalog::label(account.platform),
                                         nick.isEmpty() ? account.account_name : nick);
}

namespace {

// Row changes on the shared connection, counted per table by SQLite's update hook (one per
// connection: nothing else in the app sets one).
struct ChangeCounter {
    sqlite3* connection = nullptr; // the last one seen
    // Atomic, as the hook runs on whichever thread makes the write while choices_version() may
    // load on another.
    std::atomic<quint64> accounts{0};
    std::atomic<quint64> contents{0};
};

ChangeCounter& counter() {
    // The address of this one object is both the hook's argument and the mark by which
    // choices_version() recognises its own hook, so it has to stay the same for the whole run.
    static ChangeCounter c;
    return c;
}

// Inserts, updates and deletes count alike. A change rolled back later stays counted, so versions
// may differ although the rows read the same. SQLite forbids a hook to modify the connection that
// called it, so it does no more than count.
void on_row_changed(void* arg, int, const char*, const char* table, sqlite3_int64) {
    auto* c = static_cast<ChangeCounter*>(arg);
    if (std::strcmp(table, "accounts") == 0)
        ++c->accounts;
    else if (std::strcmp(table, "contents") == 0)
        ++c->contents;
}

} // namespace

ChoicesVersion choices_version() {
    sqlite3* conn = db().conn();
    ChangeCounter& c = counter();
    // Set again at every ask: it hands back what it replaced, so a connection without our hook
    // (the database was reopened, perhaps at the same address) is told from the one we watch.
    void* previous = sqlite3_update_hook(conn, &on_row_changed, &c);
    if (previous != &c) {
        if (previous)
            qCWarning(lcPreview) << "another update hook was replaced";
        // Nothing is known of this connection yet: everything counts as changed once.
        c.connection = conn;
        // Raising both counts makes the next version unequal to earlier ones even if a reopened
        // database got the same connection address.
        ++c.accounts;
        ++c.contents;
    }
    ChoicesVersion v;
    v.connection = conn;
    v.accounts = c.accounts.load();
    v.contents = c.contents.load();
    // data_version moves for commits of other connections and not for our own, which the hook
    // counts; together they cover both. Its value means something only within one connection, so
    // the connection is part of the version.
    v.foreign = db().scalar(QStringLiteral("PRAGMA data_version")).toLongLong();
    return v;
}

// Carries on from the state in `out`. With count 50 and 30 ready rows left, the first pass reads
// 30 and sets ready_done, the second reads up to 20 drafts. A count of 0 reads nothing; a negative
// one never reaches 0, so both parts are read through.
void read_content_choices(ContentChoices& out, qsizetype count) {
    // Held as bytes, in step with out.types, so a row's type is compared without making a string
    // for it.
    std::vector<QByteArray> types;
    for (const QString& type : std::as_const(out.types))
        types.push_back(type.toUtf8());
    while (!out.complete && count != 0) {
        const bool draft = out.ready_done;
        const qsizetype from = draft ? out.ready : 0;
        // Continues below the last id read in this part, or from the top when the part has no
        // lines yet. Contents added between two calls therefore neither repeat nor shift a line,
        // as an offset would let them.
        const qint64 before =
            qsizetype(out.lines.size()) > from ? out.lines.back().id : std::numeric_limits<qint64>::max();
        qsizetype read = 0;
        // Named: over the plain status index the planner would sort every row of that status;
        // this one holds the rows in the order wanted and everything read.
        db().for_each_row(
            QStringLiteral(
                "SELECT id, type, title, substr(created_at, 1, 10) FROM contents "
                "INDEXED BY idx_contents_choices WHERE status = ? AND id < ? ORDER BY id DESC LIMIT ?"),
            {draft ? QStringLiteral("draft") : QStringLiteral("ready"), before, count < 0 ? -1 : count},
            [&](const RowView& r) {
                ++read;
                ContentChoices::Line line;
                line.id = r.integer(0);
                const QByteArrayView type = r.utf8(1);
                size_t t = 0;
                while (t < types.size() && types[t] != type)
                    ++t;
                if (t == types.size()) {
                    types.push_back(type.toByteArray());
                    out.types << QString::fromUtf8(type);
                }
                line.type = quint16(t);
                line.draft = draft;
                // Offsets, not pointers, because the block moves as it grows: titles "ab" and
                // "cde" are held as 0 to 2 and 2 to 5.
                line.at = quint32(out.titles.size());
                out.titles.append(r.utf8(2));
                line.end = quint32(out.titles.size());
                const QByteArrayView day = r.utf8(3);
                // A full day fills all ten bytes with no terminator, so readers must bound the
                // length as day() does; a shorter one keeps the zeros of the initializer.
                std::memcpy(line.day, day.data(), size_t(std::min<qsizetype>(day.size(), sizeof line.day)));
                out.lines.push_back(line);
            });
        if (count > 0)
            count -= read;
        // Fewer rows than asked for, or no limit, means the part is exhausted. If the last row
        // exactly used up the count, the flag stays false and the next call finds out by reading
        // nothing.
        if (count != 0) {
            // This part has run out.
            if (draft)
                out.complete = true;
            else
                out.ready_done = true;
        }
        // Must be set before a draft pass, which takes it as the start of the drafts; find()
        // splits the lines at the same place.
        if (!draft)
            out.ready = qsizetype(out.lines.size());
    }
}

ContentChoices content_choices() {
    ContentChoices out;
    read_content_choices(out, -1);
    return out;
}

// Looks only at lines already read, so -1 may also mean that the list has not come that far.
qsizetype ContentChoices::find(qint64 id) const {
    // Each part is in falling id order.
    const auto newer = [](const Line& line, qint64 id) { return line.id > id; };
    // Two searches, because the ids rise again where the drafts start: ready 9, 4 then drafts 8, 2
    // are not sorted as a whole. Looking for 8 lands on 4 in the first part, which is no match,
    // and then finds index 2 in the second.
    for (const auto& [from, to] :
         {std::pair{lines.begin(), lines.begin() + ready}, std::pair{lines.begin() + ready, lines.end()}}) {
        const auto at = std::lower_bound(from, to, id, newer);
        if (at != to && at->id == id)
            return at - lines.begin();
    }
    return -1;
}

} // namespace tarn::task_preview
