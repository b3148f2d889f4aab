/*
 * Tests how a SQLite publishing ledger is copied, restored and shut off once damage is found. A
 * typical test builds a temporary base, fills it with known rows, runs a db_backup or db_integrity
 * operation, then reads the ledger back through SQL or looks at the files left on disk. The
 * integrity guard, the clock override and the shared Database instance are process-wide, so state
 * can leak between tests unless it is reset. Several tests depend on order: the guard must enter
 * its check before a task is enqueued, and a signal spy must exist before the action that may
 * emit.
 */
#include "support/damaged_db.h"
#include "support/publish_world.h"
#include "support/test_env.h"

#include "core/clock.h"
#include "db/backup.h"
#include "db/database.h"
#include "db/integrity.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"

#include <QSignalSpy>
#include <QtTest>

#include <sqlite3.h>

#include <limits>

using namespace tarn;
using tarn::test::TempBase;

namespace {

// Row totals of the four ledger tables. The defaulted comparison covers all four, so one QCOMPARE
// shows whether a restore lost or added rows in any of them.
struct Counts {
    qint64 accounts, contents, tasks, items;
    bool operator==(const Counts&) const = default;
};

Counts counts(Database& db) {
    // SQLite cannot bind a table name as a parameter, so it is pasted into the text; pass nothing
    // but fixed literals here.
    auto n = [&db](const char* table) {
        return db.scalar(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))).toLongLong();
    };
    return {n("accounts"), n("contents"), n("publish_tasks"), n("publish_task_items")};
}

QString status_of(Database& db, qint64 item) {
    return db.scalar(QStringLiteral("SELECT status FROM publish_task_items WHERE id = ?"), {item}).toString();
}

// One task of each kind the ledger rules tell apart, item ids 1..5.
void seed_mixed(Database& db) {
    // The statements below hard-code content 1 and account 1, so this must run on empty tables
    // where the first inserted row gets id 1.
    db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', 'a1')"));
    db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 't')"));
    // Position in this list decides the task id, and the item rows below refer to those ids. The
    // two scheduled dates lie on either side of the 2027 clock set by the restore test: 2030 is
    // still to come, 2020 has passed.
    const QList<QVariantList> tasks = {
        {QStringLiteral("now"), QString(), QStringLiteral("done")},    // 1 success
        {QStringLiteral("now"), QString(), QStringLiteral("running")}, // 2 running
        {QStringLiteral("now"), QString(), QStringLiteral("running")}, // 3 queued
        {QStringLiteral("scheduled"), QStringLiteral("2030-01-01 08:00"),
         QStringLiteral("queued")}, // 4 later
        {QStringLiteral("scheduled"), QStringLiteral("2020-01-01 08:00"),
         QStringLiteral("queued")}, // 5 passed
    };
    db.executemany(
        QStringLiteral(
            "INSERT INTO publish_tasks (content_id, mode, scheduled_at, status) VALUES (1, ?, ?, ?)"),
        tasks);
    db.executemany(
        QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status) VALUES (?, 1, ?)"),
        {{1, QStringLiteral("success")},
         {2, QStringLiteral("running")},
         {3, QStringLiteral("queued")},
         {4, QStringLiteral("queued")},
         {5, QStringLiteral("queued")}});
}

} // namespace

class DbBackupTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before every test slot. A refusal left in the guard would otherwise hold
    // the tasks of the next test.
    void init() {
        db_integrity::Guard::instance().reset();
        clock::set_now_function({});
    }
    // Runs even when a check has failed and the slot returned early. One test installs a clock
    // lambda that refers to its own local variable, so the override must not outlive that test.
    void cleanup() {
        db_integrity::Guard::instance().reset();
        clock::set_now_function({});
    }

    void a_damaged_page_is_caught_by_the_check_and_by_the_first_statement_that_meets_it() {
        TempBase base;
        const QString path = base.data(QStringLiteral("tarn.db"));
        test::seed_ledger(path);
        // Proves the seeded file is sound first, so that the failure below can come from nothing
        // but the damage.
        QVERIFY(db_integrity::quick_check_file(path).ok);
        QVERIFY(test::damage_items_page(path) > 0);

        const auto verdict = db_integrity::quick_check_file(path);
        QVERIFY(!verdict.ok);
        QVERIFY2(verdict.detail.contains(QLatin1String("Page")), qPrintable(verdict.detail));

        // Opening reads only the schema; reading the items meets the page.
        auto& guard = db_integrity::Guard::instance();
        QSignalSpy damaged(&guard, &db_integrity::Guard::damaged);
        Database db(path);
        // Still unchecked although the file check above has failed: checking a file returns a
        // verdict without touching the guard.
        QCOMPARE(guard.state(), db_integrity::State::Unchecked);
        // The second round meets the same bad page again, which gives the signal count below a
        // chance to go wrong.
        for (int round = 0; round < 2; ++round) {
            try {
                db.query(QStringLiteral("SELECT * FROM publish_task_items"));
                QFAIL("a damaged page was read without an error");
            } catch (const DbError& e) {
                QVERIFY(db_integrity::is_corruption(e));
            }
        }
        QCOMPARE(guard.state(), db_integrity::State::Refused);
        // Once refused, the guard holds a task even though no check was ever begun.
        QVERIFY(guard.hold_task(1));
        QTRY_COMPARE(damaged.count(), 1); // once, whatever meets it again
        QCOMPARE(damaged.first().at(0).toString(), path);
        const QString text = db_integrity::damaged_text(path, guard.first_damage());
        QVERIFY(text.contains(QDir::toNativeSeparators(path)));
        QVERIFY(text.contains(QStringLiteral("恢复备份")));
        QVERIFY(text.contains(QLatin1String("tarn-cli db-check")));
        // Pages are copied as they are: a damaged copy never joins the backups.
        const auto copy = db_backup::make_backup(path);
        QVERIFY2(!copy.ok && copy.message.contains(QStringLiteral("未通过检查")), qPrintable(copy.message));
        QVERIFY(QDir(db_backup::backups_dir(path)).entryList(QDir::Files).isEmpty());
        // Not a database at all is the same kind of damage.
        test::write_file(base.data(QStringLiteral("other.db")), QByteArray(8192, 'x'));
        QVERIFY(!db_integrity::quick_check_file(base.data(QStringLiteral("other.db"))).ok);
        // Cleared so that the refusal asserted below must come from opening the second file and
        // not from the damaged page.
        guard.reset();
        try {
            Database other(base.data(QStringLiteral("other.db")));
            QFAIL("a file that is no database was opened");
        } catch (const DbError& e) {
            // Unlike the damaged page, this fails in the constructor, because the file does not
            // start with the SQLite header.
            QCOMPARE(e.code(), SQLITE_NOTADB);
            QVERIFY(db_integrity::is_corruption(e));
        }
        QCOMPARE(guard.state(), db_integrity::State::Refused);
        // Other failures are no damage.
        QVERIFY(!db_integrity::is_corruption(DbError(QStringLiteral("busy"), SQLITE_BUSY_SNAPSHOT)));
        // Both codes are extended ones with the primary code in the low byte: 779 & 255 is 11,
        // corrupt, while 517 & 255 is 5, busy. Comparing the whole number with SQLITE_CORRUPT
        // would miss this one.
        QVERIFY(db_integrity::is_corruption(DbError(QStringLiteral("index"), SQLITE_CORRUPT_INDEX)));
    }

    void tasks_handed_over_during_the_check_are_held_then_given_back() {
        auto& guard = db_integrity::Guard::instance();
        QVERIFY(!guard.hold_task(1)); // no check: nothing held
        guard.begin_check();
        QVERIFY(guard.hold_task(7));
        // Handed over twice, given back once: the list returned below is 7, 8 and not 7, 7, 8.
        QVERIFY(guard.hold_task(7));
        QVERIFY(guard.hold_task(8));
        QCOMPARE(guard.end_check({true, QStringLiteral("ok")}, QStringLiteral("x.db")),
                 (QList<qint64>{7, 8}));
        QVERIFY(!guard.hold_task(9));

        guard.reset();
        guard.begin_check();
        QVERIFY(guard.hold_task(7));
        // A failed check gives nothing back, so a caller that enqueues the returned ids starts no
        // work on a damaged ledger.
        QVERIFY(guard.end_check({false, QStringLiteral("Page 6: bad")}, QStringLiteral("x.db")).isEmpty());
        QCOMPARE(guard.state(), db_integrity::State::Refused);
        QVERIFY(guard.hold_task(7));
        guard.begin_check(); // a refusal is not lifted by checking again
        QCOMPARE(guard.state(), db_integrity::State::Refused);
    }

    void the_queue_takes_nothing_while_the_check_runs_and_nothing_once_refused() {
        test::PublishWorld w;
        const qint64 account = w.account(QStringLiteral("acc1"));
        // Works because the tasks in this test have one account and therefore one item; with more
        // accounts the query would match several rows.
        auto item_of = [](qint64 task) {
            return Database::instance()
                .scalar(QStringLiteral("SELECT id FROM publish_task_items WHERE task_id = ?"), {task})
                .toLongLong();
        };
        PublishScheduler scheduler;
        scheduler.start();
        auto& guard = db_integrity::Guard::instance();
        // Must precede the enqueue below, otherwise the scheduler could start the task before the
        // guard holds it.
        guard.begin_check();
        const qint64 held = task_service::create_task(w.content, task_service::MODE_NOW, {account});
        scheduler.enqueue_task(held);
        // That nothing happens cannot be polled for, so the event loop simply runs for a while to
        // give a wrongly accepted task time to start.
        QTest::qWait(300);
        QCOMPARE(w.item_status(item_of(held)), task_service::ITEM_QUEUED);
        QVERIFY(test::sim_runs(w.engine_root).isEmpty());
        // Passed: what was held is handed over again, as the application does.
        for (const qint64 task :
             guard.end_check({true, QStringLiteral("ok")}, Database::instance().db_path()))
            scheduler.enqueue_task(task);
        QTRY_COMPARE_WITH_TIMEOUT(w.item_status(item_of(held)), task_service::ITEM_SUCCESS, 20000);

        // Damage reported after a passed check closes the queue as well; no new check is needed
        // for that.
        guard.report(Database::instance().db_path(),
                     QStringLiteral("Page 6: btreeInitPage() returns error code 11"));
        const qint64 refused = task_service::create_task(w.content, task_service::MODE_NOW, {account});
        // Has to be registered before the enqueue. It also acts as an assertion, since Qt Test
        // fails the test when the expected warning does not appear.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("数据库已损坏，任务未交给发布队列")));
        scheduler.enqueue_task(refused);
        QTest::qWait(300);
        QCOMPARE(w.item_status(item_of(refused)), task_service::ITEM_QUEUED);
        // The single run belongs to the first task; the refused one added none.
        QCOMPARE(test::sim_runs(w.engine_root).size(), 1);
        scheduler.stop();
    }

    void restore_onto_a_clean_base_passes_the_check_with_the_same_counts() {
        QString backup;
        Counts before{};
        {
            TempBase base;
            Database& db = Database::instance();
            seed_mixed(db);
            before = counts(db);
            const auto r = db_backup::make_backup(db.db_path());
            QVERIFY2(r.ok, qPrintable(r.message));
            QVERIFY(r.path.startsWith(base.data(QStringLiteral("backups/tarn_"))));
            // The copy must be complete in one file. The step below copies just that file, so rows
            // still waiting in a write-ahead log would be lost.
            QVERIFY(!QFileInfo::exists(r.path + QStringLiteral("-wal")));
            // Moved out to the system temp directory because the first base ends with this block,
            // while the backup is needed in the second.
            backup = QDir::temp().filePath(
                QStringLiteral("tarn_test_backup_%1.db").arg(QCoreApplication::applicationPid()));
            // QFile::copy does not overwrite, so a leftover under the same process id would make
            // it fail.
            QFile::remove(backup);
            QVERIFY(QFile::copy(r.path, backup));
        }
        TempBase clean;
        // Stands for an item created after the backup was taken. Its number is far above the five
        // restored ids, so the id check at the end can tell the difference.
        QDir().mkpath(clean.data(QStringLiteral("evidence/item_40")));
        const QString path = clean.data(QStringLiteral("tarn.db"));
        // Fixes the moment of the restore between the two scheduled dates of the seed, which
        // decides the outcome for items 4 and 5.
        clock::set_now_function([] { return QDateTime(QDate(2027, 1, 2), QTime(9, 0)); });
        const auto r = db_backup::restore(backup, path);
        // Removed before the result is checked, since a failing check returns at once and would
        // leave the file behind.
        QFile::remove(backup);
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(r.path.isEmpty()); // nothing was there to keep aside

        Database& db = Database::instance();
        QCOMPARE(db.integrity_check(), std::make_pair(true, QStringLiteral("ok")));
        QCOMPARE(counts(db), before);
        QCOMPARE(status_of(db, 1), QStringLiteral("success"));
        // Items 2, 3 and 5 may have been published after the backup was taken, so the restored
        // ledger cannot claim to know. Leaving them queued or running could publish them a second
        // time.
        QCOMPARE(status_of(db, 2), QStringLiteral("unknown"));
        QCOMPARE(status_of(db, 3), QStringLiteral("unknown"));
        QCOMPARE(status_of(db, 4), QStringLiteral("queued")); // its minute has not come: it cannot have run
        QCOMPARE(status_of(db, 5), QStringLiteral("unknown"));
        QCOMPARE(
            db.scalar(QStringLiteral("SELECT result_reason FROM publish_task_items WHERE id = 2")).toString(),
            db_backup::RESTORED_REASON);
        // The inner query sorts by id before the statuses are joined. Tasks 2, 3 and 5 close along
        // with their unknown items; task 4 alone stays open.
        QCOMPARE(
            db
                .scalar(QStringLiteral(
                    "SELECT group_concat(status, ',') FROM (SELECT status FROM publish_tasks ORDER BY id)"))
                .toString(),
            QStringLiteral("done,done,done,queued,done"));
        // An item made after the backup left its evidence; a new item must not take its id.
        const qint64 task =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (1)")).lastrowid;
        const qint64 next =
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, 1)"),
                       {task})
                .lastrowid;
        // Counting on from the restored rows alone would give 6, and later ids would in time reach
        // the existing item_40 folder.
        QVERIFY2(next > 40, qPrintable(QString::number(next)));
    }

    void restore_keeps_the_current_file_aside_and_refuses_bad_backups_without_a_change() {
        TempBase base;
        const QString path = base.data(QStringLiteral("tarn.db"));
        Database& db = Database::instance();
        seed_mixed(db);
        const auto good = db_backup::make_backup(path);
        QVERIFY(good.ok);
        // Makes the current file and the backup distinguishable: two contents rows against one.
        db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 'after the backup')"));
        // The file is compared byte by byte and then replaced, so the shared connection must not
        // be holding it open.
        db.close();

        const QString damaged = base.file(QStringLiteral("damaged.db"));
        test::seed_ledger(damaged);
        QVERIFY(test::damage_items_page(damaged) > 0);
        const QString newer = base.file(QStringLiteral("newer.db"));
        // Starting from a valid backup leaves the version number as the sole reason to refuse this
        // file.
        QVERIFY(QFile::copy(good.path, newer));
        {
            sqlite3* c = nullptr;
            sqlite3_open(newer.toUtf8().constData(), &c);
            sqlite3_exec(
                c, QStringLiteral("PRAGMA user_version = %1").arg(Database::SCHEMA_VERSION + 1).toUtf8(),
                nullptr, nullptr, nullptr);
            sqlite3_close(c);
        }
        // A sound SQLite file without the ledger's tables: an integrity check alone would let it
        // through.
        const QString foreign = base.file(QStringLiteral("foreign.db"));
        {
            sqlite3* c = nullptr;
            sqlite3_open(foreign.toUtf8().constData(), &c);
            sqlite3_exec(c, "CREATE TABLE notes (x)", nullptr, nullptr, nullptr);
            sqlite3_close(c);
        }
        // Pairs each bad file with a fragment of its message, so a refusal for the wrong reason
        // fails too. The last file is never created.
        const QList<std::pair<QString, QString>> refused = {
            {damaged, QStringLiteral("完整性检查")},
            {newer, QStringLiteral("更新版本")},
            {foreign, QStringLiteral("缺少数据表")},
            {base.file(QStringLiteral("missing.db")), QStringLiteral("不存在")},
        };
        const QByteArray current = test::read_file(path);
        for (const auto& [file, why] : refused) {
            const auto r = db_backup::restore(file, path);
            QVERIFY2(!r.ok && r.message.contains(why), qPrintable(r.message));
            QCOMPARE(test::read_file(path), current);
        }
        // A refusal must come before the current file is set aside, or failed attempts would leave
        // stray copies here.
        QVERIFY(QDir(base.data()).entryList({QStringLiteral("tarn_before_restore_*")}).isEmpty());

        const auto r = db_backup::restore(good.path, path);
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(QFileInfo(r.path).fileName().startsWith(QLatin1String("tarn_before_restore_")));
        Database aside(r.path);
        // Two rows: the file kept aside holds the state just before the restore, including the row
        // added after the backup.
        QCOMPARE(aside.scalar(QStringLiteral("SELECT count(*) FROM contents")).toInt(), 2);
        aside.close();
        // The shared instance, closed earlier, now reads the restored file with its one row.
        QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT count(*) FROM contents")).toInt(), 1);
    }

    void the_last_seven_are_kept_and_one_is_due_each_day() {
        TempBase base;
        const QString path = Database::instance().db_path();
        const QString dir = db_backup::backups_dir(path);
        QDateTime now(QDate(2027, 1, 1), QTime(8, 0));
        // Captured by reference, so assigning to now in the loop below moves the clock.
        clock::set_now_function([&now] { return now; });
        QVERIFY(db_backup::daily_backup_due(dir, now));
        QStringList made;
        // With the twin below, ten copies are made in all, so pruning shows as long as KEEP is
        // under ten.
        for (int day = 0; day < 9; ++day) {
            now = QDateTime(QDate(2027, 1, 1 + day), QTime(8, 0));
            const auto r = db_backup::make_backup(path);
            QVERIFY2(r.ok, qPrintable(r.message));
            // Newest first, the order list_backups is expected to return.
            made.prepend(r.path);
            QVERIFY(!db_backup::daily_backup_due(dir, now));
            QVERIFY(db_backup::daily_backup_due(dir, now.addDays(1)));
        }
        // Two in the same second get names of their own.
        const auto twin = db_backup::make_backup(path);
        QVERIFY(twin.ok && !made.contains(twin.path));
        // The clock still stands at the ninth day, yet the twin must sort ahead of that day's
        // first copy.
        made.prepend(twin.path);
        QCOMPARE(db_backup::list_backups(dir), made.mid(0, db_backup::KEEP));
        // A disk that would go under the floor gets no copy, and the copies kept stay as they are.
        const auto full = db_backup::make_backup(path, {}, {}, std::numeric_limits<qint64>::max() / 2);
        // The last argument is the free space to leave, here about 4.6e18 bytes, which no real
        // disk can offer.
        QVERIFY2(!full.ok && full.message.contains(QStringLiteral("磁盘剩余空间不足")),
                 qPrintable(full.message));
        QCOMPARE(db_backup::list_backups(dir), made.mid(0, db_backup::KEEP));
        // An unfinished copy must not stay behind under its temporary name.
        QVERIFY(QDir(dir).entryList({QStringLiteral("*.part")}).isEmpty());
        // A copy elsewhere is never pruned, and an existing file is never overwritten.
        const QString elsewhere = base.file(QStringLiteral("mine.db"));
        QVERIFY(db_backup::make_backup(path, elsewhere).ok);
        QVERIFY(!db_backup::make_backup(path, elsewhere).ok);
        // The refused second attempt left the first copy intact.
        QVERIFY(db_backup::inspect(elsewhere).ok);
    }

    void a_layout_upgrade_is_preceded_by_one_copy_of_the_old_file() {
        TempBase base;
        const QString path = base.data(QStringLiteral("tarn.db"));
        {
            Database db(path);
            seed_mixed(db);
            // Lowers just the version number; the tables keep the current layout. That is enough
            // for the next opening to treat the file as an old one.
            db.execute(QStringLiteral("PRAGMA user_version = %1").arg(Database::SCHEMA_VERSION - 1));
            db.close();
        }
        // The first opening upgrades and makes the copy. The second finds the current version and
        // must not add another.
        Database(path).close();
        Database(path).close();
        const QStringList copies = db_backup::list_backups(db_backup::backups_dir(path));
        QCOMPARE(copies.size(), 1);
        QVERIFY(copies.first().endsWith(
            QStringLiteral("_before_upgrade_v%1.db").arg(Database::SCHEMA_VERSION - 1)));
        const auto in = db_backup::inspect(copies.first());
        QVERIFY2(in.ok, qPrintable(in.message));
        // The copy still carries the old number, which shows it was taken before the upgrade wrote
        // to the file.
        QCOMPARE(in.schema_version, Database::SCHEMA_VERSION - 1);
        QCOMPARE(in.items, 5);
    }

    void the_keeper_backs_up_once_a_day_beside_the_writes() {
        TempBase base;
        Database& db = Database::instance();
        seed_mixed(db);
        db_backup::Keeper keeper(db.db_path());
        QSignalSpy finished(&keeper, &db_backup::Keeper::finished);
        keeper.start();
        // The application goes on writing while the copy is made.
        for (int i = 0; i < 50; ++i)
            db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 'x')"));
        // The writes above run no event loop, so a signal queued from another thread is delivered
        // during this wait.
        QVERIFY(finished.wait(20000));
        const auto r = finished.first().first().value<db_backup::Result>();
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(db_backup::inspect(r.path).ok);
        keeper.start(); // today's copy exists
        // Checked straight after start: when today's copy exists, no work is begun at all.
        QVERIFY(!keeper.is_running());
        QCOMPARE(db_backup::list_backups(db_backup::backups_dir(db.db_path())).size(), 1);
    }
};

// Creates a QCoreApplication without a GUI, which supplies the event loop that the waits and spies
// rely on. The moc output is included below because the Q_OBJECT class is defined in a source
// file.
QTEST_GUILESS_MAIN(DbBackupTest)
#include "test_db_backup.moc"
