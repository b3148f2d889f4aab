/*
 * Tests how failed and unclear publish items are grouped by cause, filtered, counted and put back
 * in the queue. The helpers insert accounts, contents, tasks and items straight into the database,
 * so a test can build a state without running a publish. The tests then call the item_retry and
 * task_service functions and compare returned ids, counts and messages with the stored rows. Each
 * test builds its own test::TempBase before its first insert, and that order must stay.
 */
#include "core/errors.h"
#include "publish/item_retry.h"
#include "publish/task_service.h"
#include "support/test_env.h"

#include <QtTest>

using namespace tarn;
namespace ts = tarn::task_service;
namespace ir = tarn::item_retry;

namespace {

Database& db() {
    return Database::instance();
}

// The nickname is the name plus 号, and the label checks below rely on it: account "red" is
// expected to show as "red号". The status defaults to green, so a test that needs a logged-out
// account must pass red.
qint64 add_account(const QString& platform, const QString& name,
                   const QString& status = QStringLiteral("green")) {
    return db()
        .execute(QStringLiteral(
                     "INSERT INTO accounts (platform, account_name, nickname, status) VALUES (?, ?, ?, ?)"),
                 {platform, name, name + QStringLiteral("号"), status})
        .lastrowid;
}

qint64 add_content(const QString& title) {
    return db()
        .execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', ?)"), {title})
        .lastrowid;
}

// The task is stored as done, like one whose run is over. The interruption test needs a running
// task and therefore inserts its own row.
qint64 add_task(qint64 content) {
    return db()
        .execute(QStringLiteral("INSERT INTO publish_tasks (content_id, status) VALUES (?, 'done')"),
                 {content})
        .lastrowid;
}

// An empty cause is stored as NULL, not as an empty string, which is how rows without a recorded
// cause are built. Nothing here checks that status and cause fit together, so the caller picks a
// sensible pair.
qint64 add_item(qint64 task, qint64 account, const QString& status, const QString& cause = {},
                const QString& reason = QStringLiteral("原因")) {
    return db()
        .execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status, result_reason, "
                                "result_cause) VALUES (?, ?, ?, ?, ?)"),
                 {task, account, status, reason, cause.isEmpty() ? QVariant() : QVariant(cause)})
        .lastrowid;
}

QString status_of(qint64 item) {
    return db()
        .scalar(QStringLiteral("SELECT status FROM publish_task_items WHERE id = ?"), {item})
        .toString();
}

// Turns a refusal into text that QCOMPARE can show. If nothing is thrown, the marker text comes
// back and the comparison fails visibly; an exception of another type is not caught here.
template <class F> QString publish_error(F&& f) {
    try {
        f();
    } catch (const PublishError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Ids are sorted because the callers compare sets, not the order of the matches. The expected
// lists are filled in insertion order, so they are ascending too.
QList<qint64> matched_ids(const ts::ItemFilter& filter) {
    QList<qint64> ids;
    for (const auto& m : ts::matching_items(filter))
        ids << m.item_id;
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

class ItemRetryTest : public QObject {
    Q_OBJECT
private slots:
    // Every stored outcome lands in one group (or none), and the count of a group is exactly what
    // the page shows when that group is chosen.
    void groups_counts_and_filter_agree() {
        test::TempBase base;
        const qint64 content = add_content(QStringLiteral("v"));
        const qint64 a = add_account(QStringLiteral("douyin"), QStringLiteral("a"));
        const qint64 b = add_account(QStringLiteral("kuaishou"), QStringLiteral("b"));
        const qint64 task = add_task(content);
        struct Case {
            const char* status;
            const char* cause;
            const char* reason;
            // Empty means the item belongs to no group, so it must appear in neither a count nor a
            // filtered list.
            std::optional<ir::CauseGroup> group;
        };
        using G = ir::CauseGroup;
        // Cause alone does not decide the group. A published success is grouped only when its
        // reason names something left unset, and "cancelled" gives interrupted for an unknown item
        // but no group for a failed one.
        const Case cases[] = {
            {"failed", "credentials_expired", "登录失效", G::login},
            {"failed", "check_invalid", "x", G::login},
            {"failed", "arguments_refused", "x", G::arguments},
            {"failed", "refused", "x", G::arguments},
            {"failed", "platform_rule", "x", G::platform_rule},
            {"unknown", "timed_out", "x", G::timed_out},
            {"unknown", "sms_wait", "x", G::timed_out},
            {"unknown", "interrupted", "x", G::interrupted},
            // A run the user aborted ends 待确认: interrupted, not a cancelled item.
            {"unknown", "cancelled", "x", G::interrupted},
            {"failed", "failed", "x", G::other},
            {"unknown", "no_marker", "x", G::other},
            {"failed", "", "x", G::other}, // stored before causes were kept
            {"unknown", "crashed", "x", G::other},
            {"success", "published", "已发布；未设置：封面", G::skipped},
            {"success", "published", "", std::nullopt},
            {"failed", "cancelled", "已取消", std::nullopt},
            {"queued", "", "", std::nullopt},
        };
        QHash<int, QList<qint64>> expected;
        for (const Case& c : cases) {
            const QString status = QString::fromUtf8(c.status), cause = QString::fromUtf8(c.cause);
            const QString reason = QString::fromUtf8(c.reason);
            // Each case gets a task of its own, so no task holds account a twice.
            const qint64 id = add_item(add_task(content), a, status, cause, reason);
            QCOMPARE(ir::group_of(status, cause, reason), c.group);
            if (c.group)
                expected[int(*c.group)] << id;
        }
        // Another account's failure counts only while the filter does not narrow to `a`.
        add_item(task, b, QStringLiteral("failed"), QStringLiteral("credentials_expired"));

        ts::ItemFilter all;
        QHash<int, int> counted;
        for (const auto& c : ir::cause_counts(all))
            counted[int(c.group)] = c.count;
        // Two login cases on account a plus the one on account b make 3.
        QCOMPARE(counted.value(int(G::login)), 3);
        ts::ItemFilter only_a;
        // Account a is the only one on douyin, so filtering by platform leaves out the row of b
        // and login drops from 3 to 2.
        only_a.platform = QStringLiteral("douyin");
        counted.clear();
        for (const auto& c : ir::cause_counts(only_a))
            counted[int(c.group)] = c.count;
        // Walks the full list of groups rather than the returned counts, so a group missing from
        // the counts reads as 0 and must then have no expected items.
        for (const ir::CauseInfo& info : ir::cause_groups()) {
            const QList<qint64> want = expected.value(int(info.group));
            QCOMPARE(counted.value(int(info.group)), int(want.size()));
            QCOMPARE(matched_ids(ir::narrowed(only_a, info.group)), want);
        }
        // A state choice that overlaps the group is kept.
        ts::ItemFilter unknown_only = only_a;
        // Both timed_out cases are unknown, so the state choice removes nothing. Both login cases
        // are failed, so the overlap is empty and the result must be empty too, not fall back to
        // the whole group.
        unknown_only.statuses = {ts::ITEM_UNKNOWN};
        QCOMPARE(matched_ids(ir::narrowed(unknown_only, G::timed_out)), expected.value(int(G::timed_out)));
        QCOMPARE(matched_ids(ir::narrowed(unknown_only, G::login)), QList<qint64>{});
    }

    // What the repairs after an interruption leave is grouped as such, not as "other".
    void repairs_store_the_interrupted_cause() {
        test::TempBase base;
        const qint64 content = add_content(QStringLiteral("v"));
        const qint64 a = add_account(QStringLiteral("douyin"), QStringLiteral("a"));
        const qint64 task = db().execute(QStringLiteral("INSERT INTO publish_tasks (content_id, status) "
                                                        "VALUES (?, 'running')"),
                                         {content})
                                .lastrowid;
        // Both items start without cause or reason, so whatever group_of finds afterwards was
        // written by the recovery. One was running and one still queued, and both must end up as
        // interrupted.
        const qint64 running = add_item(task, a, ts::ITEM_RUNNING, {}, {});
        const qint64 waiting = add_item(task, add_account(QStringLiteral("douyin"), QStringLiteral("b")),
                                        ts::ITEM_QUEUED, {}, {});
        ts::recover_interrupted_tasks();
        for (qint64 id : {running, waiting}) {
            const Row r =
                db().query_one(QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"), {id});
            QCOMPARE(ir::group_of(r.value("status").toString(), r.value("result_cause").toString(),
                                  r.value("result_reason").toString()),
                     std::optional(ir::CauseGroup::interrupted));
        }
    }

    // A fresh login retries exactly the items the expired login failed on that account: oldest
    // first, each once, never one whose content already went out (or waits) on that account.
    void login_retry_picks_the_accounts_expired_items_once_in_order() {
        test::TempBase base;
        const qint64 red =
            add_account(QStringLiteral("douyin"), QStringLiteral("red"), QStringLiteral("red"));
        const qint64 other =
            add_account(QStringLiteral("douyin"), QStringLiteral("other"), QStringLiteral("red"));
        const qint64 c1 = add_content(QStringLiteral("一")), c2 = add_content(QStringLiteral("二"));
        const qint64 c3 = add_content(QStringLiteral("三"));
        const QString expired = QStringLiteral("credentials_expired");
        // t3 and t4 share content c3, so a success in one task has to rule out the failure in
        // another: the match is by content and account, not by task.
        const qint64 t1 = add_task(c1), t2 = add_task(c2), t3 = add_task(c3), t4 = add_task(c3);
        const qint64 first = add_item(t1, red, ts::ITEM_FAILED, expired);
        add_item(t1, other, ts::ITEM_FAILED, expired);
        add_item(t2, red, ts::ITEM_FAILED, QStringLiteral("platform_rule"));
        add_item(t2, other, ts::ITEM_FAILED, expired);
        // Content 三 failed on the account, then went out in a later task: not again.
        const qint64 twice = add_item(t3, red, ts::ITEM_FAILED, expired);
        add_item(t4, red, ts::ITEM_SUCCESS, QStringLiteral("published"), {});
        const qint64 t5 = add_task(c2);
        // A failed check counts as an expired login too. Its content c2 also failed on this
        // account under platform_rule in t2, and that earlier failure does not block it.
        const qint64 last = add_item(t5, red, ts::ITEM_FAILED, QStringLiteral("check_invalid"));
        add_item(add_task(c1), red, ts::ITEM_FAILED, ts::CANCELLED_CAUSE);

        const ir::LoginRetry targets = ir::login_retry_targets(red);
        QCOMPARE(targets.item_ids, (QList<qint64>{first, last}));
        // Only the item of t3 is counted as left out. The platform_rule and cancelled items were
        // no login failures, so they are neither picked nor counted.
        QCOMPARE(targets.left_out, 1);
        QCOMPARE(targets.label(), QStringLiteral("red号"));
        QCOMPARE(status_of(twice), ts::ITEM_FAILED);

        // The account must be green first, since retry refuses items of a red account. The ids
        // returned are those of the tasks, t1 and t5, not of the items.
        db().execute(QStringLiteral("UPDATE accounts SET status = 'green' WHERE id = ?"), {red});
        QCOMPARE(ir::retry(targets.item_ids), (QList<qint64>{t1, t5}));
        QCOMPARE(status_of(first), ts::ITEM_QUEUED);
        QCOMPARE(status_of(last), ts::ITEM_QUEUED);
        // Asked a second time there is nothing left, and the same ids are refused as a whole.
        QVERIFY(ir::login_retry_targets(red).item_ids.isEmpty());
        QCOMPARE(publish_error([&] { ir::retry(targets.item_ids); }),
                 QStringLiteral("只有失败或待确认的发布可以重试"));
        QCOMPARE(publish_error([] { ir::login_retry_targets(9999); }), QStringLiteral("账号不存在：id=9999"));
    }

    // An item whose account is logged out is refused before anything is re-queued.
    void retry_refused_while_the_account_is_red() {
        test::TempBase base;
        const qint64 content = add_content(QStringLiteral("v"));
        const qint64 green = add_account(QStringLiteral("douyin"), QStringLiteral("g"));
        const qint64 red =
            add_account(QStringLiteral("kuaishou"), QStringLiteral("r"), QStringLiteral("red"));
        const qint64 task = add_task(content);
        const qint64 ok = add_item(task, green, ts::ITEM_FAILED, QStringLiteral("timed_out"));
        const qint64 r1 = add_item(task, red, ts::ITEM_UNKNOWN, QStringLiteral("timed_out"));
        const qint64 r2 =
            add_item(add_task(content), red, ts::ITEM_FAILED, QStringLiteral("credentials_expired"));

        // The green item is dropped and the two red ones are gathered under one account. They keep
        // the order of the call, r2 before r1, although r1 was inserted first.
        const auto blocked = ir::logged_out_accounts({r2, ok, r1});
        QCOMPARE(blocked.size(), size_t(1));
        QCOMPARE(blocked[0].account_id, red);
        QCOMPARE(blocked[0].label, QStringLiteral("r号"));
        QCOMPARE(blocked[0].item_ids, (QList<qint64>{r2, r1}));

        QCOMPARE(publish_error([&] {
                     ir::retry({ok, r1});
                 }),
                 QStringLiteral("账号「r号」的登录已失效，现在重试会被立即拒绝：请先重新登录再重试"));
        // The green item ok was in the refused call as well, so finding it not queued shows that
        // one red account stops the whole batch.
        for (qint64 id : {ok, r1, r2})
            QVERIFY(status_of(id) != ts::ITEM_QUEUED);
        // Retrying ok alone works although r1 in the same task is still logged out: only the
        // accounts of the requested items matter.
        QCOMPARE(ir::retry({ok}), QList<qint64>{task});
        QCOMPARE(status_of(ok), ts::ITEM_QUEUED);
    }
};

// Runs without a GUI application. The moc file is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ItemRetryTest)
#include "test_item_retry.moc"
