#pragma once

// A draft task seen whole before it exists: the content, the accounts, the text each platform
// would receive, what keeps which accounts out, the advice, and where this content was published
// before. The publish center asks its questions from one preview, and create_task checks a new
// task with the same code, so the two never disagree about what is allowed. Each row is read once.

#include "core/row.h"
#include "publish/pacing.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace tarn::task_preview {

// Accounts that cannot be in the task, and why: one account (missing, red, a platform without
// image notes) or every account of one platform whose rules the content breaks.
struct Refusal {
    QString platform; // empty for an account that is not in the roster
    QList<qint64> account_ids;
    QString reason;      // for the question that offers to leave them out
    QString raised_text; // what create_task refuses with (rule refusals share one text)
};

// An account that already has this content queued, running, published or unconfirmed.
struct Earlier {
    qint64 account_id = 0;
    qint64 task_id = 0;
    QString status; // the item's stored status
    QString when;   // finished, else started, else scheduled or created ("yyyy-MM-dd HH:mm")
};

struct Account {
    qint64 id = 0;
    QString platform, account_name, nickname;
    Row row;
};

enum class Depth {
    checks, // only what create_task needs
    full,   // also advice, notes and earlier publishes, for the questions before it
};

struct Preview {
    qint64 content_id = 0;
    QString mode;
    QString schedule;              // as given
    QString scheduled_at;          // the zero-padded minute a scheduled task stores
    Row content;                   // empty when missing
    QList<qint64> ids;             // distinct, in the order given
    std::vector<Account> accounts; // the roster rows of `ids` that exist, in that order
    // Refuses the whole task (mode, content, schedule, no account); accounts are then not judged.
    QString task_refusal;
    std::vector<Refusal> account_refusals;  // in account order
    std::vector<Refusal> platform_refusals; // in the order the platforms are first met
    QHash<QString, QStringList> warnings;   // per platform: may publish anyway after a yes
    // Full depth: the content as each platform that takes it will receive it (its own title,
    // body and topics where it has them).
    QHash<QString, Row> texts;
    std::vector<Earlier> earlier; // one per account (its latest), in account order

    bool refused() const;
    // The text create_task raises: the task's refusal, else the first account's, else every
    // rule problem; empty when nothing is refused.
    QString refusal_text() const;
    // Accounts kept out by some refusal, in account order.
    QList<qint64> refused_ids() const;
    // The same preview with `leave_out` taken out of the task, as if never chosen.
    Preview without(const QList<qint64>& leave_out) const;
    // Platforms of the task's accounts, in the order first met.
    QStringList platforms() const;
    const Account* account(qint64 id) const;
    QStringList advice_warnings() const;
    QStringList engine_notes() const;
    Rows account_rows() const;
    // The question about covers the engine cannot set; empty when there is nothing to ask.
    QString cover_question() const;
};

Preview preview(qint64 content_id, const QString& mode, const QList<qint64>& account_ids,
                const QString& schedule = {}, Depth depth = Depth::full);

// "202 条，预计今天 10:05 开始，明天 03:20 前完成": the plan of a new task of `count` items;
// empty for an empty plan. Only part of a long task may be planned: the text then says so.
QString plan_text(const pacing::TaskPlan& plan, qsizetype count, const QDateTime& now);

// "抖音 · 昵称" (the account name without a nickname).
QString account_label(const Account& account);

// ---- what the publish center offers to choose from ----

// The contents one may publish: ready ones, then drafts, each newest first. Titles share one UTF-8
// block and each content is a small fixed line: a string per row and field was most of the cost
// of listing tens of thousands.
struct ContentChoices {
    struct Line {
        qint64 id = 0;
        quint32 at = 0, end = 0; // its title in `titles`
        quint16 type = 0;        // index into `types`
        bool draft = false;
        char day[10] = {}; // "yyyy-MM-dd", NUL-padded when shorter
    };
    QByteArray titles;
    std::vector<Line> lines;
    QStringList types;
    qsizetype ready = 0;                       // lines[0, ready) are ready, the rest drafts
    bool ready_done = false, complete = false; // how far the reading has come

    QString title(const Line& line) const {
        return QString::fromUtf8(titles.constData() + line.at, qsizetype(line.end - line.at));
    }
    QString day(const Line& line) const {
        return QString::fromLatin1(line.day, qsizetype(qstrnlen(line.day, sizeof line.day)));
    }
    // The line of `id`, -1 when it is not listed.
    qsizetype find(qint64 id) const;
};
// The next `count` choices after those already in `choices` (count < 0: all the rest). A list of
// tens of thousands is read as the user scrolls or searches it, not at once: every content's row
// is large (body, media) and the read of all was most of opening the publish center.
void read_content_choices(ContentChoices& choices, qsizetype count);
ContentChoices content_choices();

// How far the roster and the contents have changed: equal versions mean the choices above would
// read the same as before, whoever wrote (this connection, or another program on the database).
struct ChoicesVersion {
    const void* connection = nullptr;
    quint64 accounts = 0;
    quint64 contents = 0;
    qint64 foreign = -1; // the database's count of commits by other connections
    bool operator==(const ChoicesVersion&) const = default;
};
ChoicesVersion choices_version();

} // namespace tarn::task_preview
