/*
 * Tests the database wrapper against real SQLite files: opening and upgrading a file, running
 * statements, nesting transactions, closing, and refusing files it can't use. Tests that declare a
 * TempBase reach the connection through Database::instance(); the others build a Database on a
 * path in a QTemporaryDir, or in memory, so that they can open the same file several times or from
 * a second raw SQLite handle. Failures are turned into values by db_error and log lines are
 * collected by LogCapture, which has to exist before the opening it watches. The small insert and
 * count helpers supply the rows, and most tests end by counting rows to show what was really
 * committed.
 */
#include "support/log_capture.h"
#include "support/test_env.h"

#include "core/clock.h"
#include "db/database.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using tarn::Database;
using tarn::DbError;
using tarn::Rows;
using tarn::test::LogCapture;
using tarn::test::TempBase;

namespace {

// Runs f and hands back a copy of the DbError it threw, or nullopt when it finished, so a test can
// look at the codes after the failing call is over. Exceptions of other types, such as MyError,
// are not caught here and go on to the caller.
template <class F> std::optional<DbError> db_error(F&& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e;
    }
    return std::nullopt;
}

// Keeps the order of the rows. A row without the named key, or with NULL in it, gives an empty
// string, so the result has one entry per row and its length can be compared too.
QStringList column(const Rows& rows, const QString& name) {
    QStringList out;
    for (const auto& r : rows)
        out << r.value(name).toString();
    return out;
}

// Lists names of one kind ("table" or "index") in alphabetical order, which is why the expected
// lists in the tests must be sorted. The sqlite_ names are left out because SQLite creates them by
// itself, for example the automatic index behind a UNIQUE constraint.
QStringList schema_names(Database& db, const char* type) {
    return column(db.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE "
                                          "'sqlite_%' ORDER BY name"),
                           {QString::fromLatin1(type)}),
                  QStringLiteral("name"));
}

// The whole schema text and every row, to tell whether an opening changed anything.
QString snapshot(Database& db) {
    QString out;
    // The sql text is part of the snapshot, so a table or index that was rebuilt with another
    // definition shows up even if its name stayed the same.
    for (const auto& r : db.query(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name")))
        out += r.value(QStringLiteral("name")).toString() + QLatin1Char('|') +
               r.value(QStringLiteral("sql")).toString() + QLatin1Char('\n');
    // Table names can't be bound as parameters, so they are put into the text with arg(); the
    // values come from this fixed list. A new table whose rows must survive reopening has to be
    // added here, as its rows are otherwise not compared.
    for (const char* table : {"accounts", "contents", "publish_tasks", "publish_task_items"}) {
        for (const auto& r :
             db.query(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(QLatin1String(table)))) {
            // Each cell is written as key=value, so an added or renamed column changes the
            // snapshot even when the values are equal. ORDER BY id keeps the row order the same
            // between two calls.
            QStringList cells;
            for (auto it = r.begin(); it != r.end(); ++it)
                cells << it.key() + QLatin1Char('=') + it.value().toString();
            out += QLatin1String(table) + QLatin1Char(':') + cells.join(QLatin1Char(',')) + QLatin1Char('\n');
        }
    }
    return out;
}

// Inserts the least a content row needs, type and title, and returns its row id. Every other
// column is left to its default, which the schema test relies on when it checks media_paths and
// status.
qint64 add_content(Database& db, const QString& title = QStringLiteral("标题")) {
    return db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', ?)"), {title})
        .lastrowid;
}

// The platform is fixed, so two calls with the same name collide on the unique platform/name
// index; the duplicate test uses this after dropping that index.
qint64 add_account(Database& db, const QString& name) {
    return db
        .execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', ?)"), {name})
        .lastrowid;
}

// The table name becomes part of the SQL text, so callers pass literals. Counting goes through the
// same connection and therefore also sees rows of a transaction that is still open.
qint64 count(Database& db, const char* table) {
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toLongLong();
}

// An exception that is not a DbError, to check that a transaction rolls back for foreign exception
// types as well and lets them out with type and text unchanged.
struct MyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

// Qt Test runs each private slot as a separate test. Each one sets up its own temporary folder or
// in-memory database, so no test depends on rows left by an earlier one. QCOMPARE and QVERIFY
// leave the function they stand in when they fail, which matters wherever a raw handle or a thread
// still has to be finished.
class DatabaseTest : public QObject {
    Q_OBJECT
private slots:
    void new_file_gets_schema_indexes_and_settings() {
        // The base comes first because the singleton opens its file below it, and the log capture
        // comes before instance() because the ready message is written during that call.
        TempBase base;
        LogCapture log;
        Database& db = Database::instance();
        const QString path = base.data(QStringLiteral("tarn.db"));
        QCOMPARE(db.db_path(), path);
        QVERIFY(QFile::exists(path));
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("数据库已就绪：%1").arg(path)), 1);
        QVERIFY(!log.any(QtWarningMsg));

        // The list is complete, so a table added to the schema fails here until it is listed. The
        // in-memory test further down expects the same number of tables, six, and must be changed
        // along with it.
        QCOMPARE(schema_names(db, "table"),
                 QStringList({"accounts", "content_covers", "content_platform_texts", "contents",
                              "publish_task_items", "publish_tasks"}));
        // idx_items_task_status and idx_tasks_due serve the task store's item counts and the scheduler's due
        // poll, idx_items_attention, idx_accounts_red and idx_contents_status the home page's failures of
        // today, logged-out accounts and content count, idx_items_partial the publishes that left
        // optional steps unset, idx_items_cancelled the cancelled items counted apart from failures,
        // idx_items_attention_cause the tasks page's failures by cause, idx_items_started the recent
        // starts the pacing
        // rules weigh, idx_accounts_group the accounts page's group filter, idx_tasks_content a content's
        // tasks (repeat-publish check, delete check) and the task count; the items' (task_id,
        // account_id) pair is kept unique by the table's own index.
        QCOMPARE(schema_names(db, "index"),
                 QStringList({"idx_accounts_group", "idx_accounts_platform", "idx_accounts_red",
                              "idx_accounts_retired", "idx_contents_choices", "idx_contents_status",
                              "idx_items_attention", "idx_items_attention_cause", "idx_items_cancelled",
                              "idx_items_partial", "idx_items_started", "idx_items_status",
                              "idx_items_task_id", "idx_items_task_status", "idx_tasks_content",
                              "idx_tasks_due", "uq_accounts_platform_name"}));

        // WAL mode is stored in the file, but foreign_keys, synchronous and busy_timeout belong to
        // the connection. SQLite would otherwise start with its own defaults for them, so they
        // have to be set on each opening.
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA synchronous")).toInt(), 1); // NORMAL
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA busy_timeout")).toInt(), Database::BUSY_TIMEOUT_MS);
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA wal_autocheckpoint")).toInt(), 1000);

        // Describes each foreign key of a table as target:column:delete rule, for example
        // contents:content_id:RESTRICT.
        auto refs = [&db](const char* table) {
            QStringList out;
            for (const auto& r :
                 db.query(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(QLatin1String(table))))
                out << r.value(QStringLiteral("table")).toString() + QLatin1Char(':') +
                           r.value(QStringLiteral("from")).toString() + QLatin1Char(':') +
                           r.value(QStringLiteral("on_delete")).toString();
            // Sorting makes the comparison independent of the order in which SQLite reports the
            // keys.
            out.sort();
            return out;
        };
        QCOMPARE(refs("publish_tasks"), QStringList({"contents:content_id:RESTRICT"}));
        QCOMPARE(refs("publish_task_items"),
                 QStringList({"accounts:account_id:RESTRICT", "publish_tasks:task_id:CASCADE"}));

        // Column defaults, including the local creation time.
        const qint64 account = add_account(db, QStringLiteral("a1"));
        const auto row = db.query_one(QStringLiteral("SELECT * FROM accounts WHERE id = ?"), {account});
        QCOMPARE(row.value(QStringLiteral("status")).toString(), QStringLiteral("green"));
        // A null and an empty QString compare equal, so this accepts a column that holds NULL as
        // well as one that holds an empty text.
        QCOMPARE(row.value(QStringLiteral("nickname")).toString(), QString());
        QCOMPARE(row.value(QStringLiteral("last_check_time")).toString(), QString());
        const auto created = QDateTime::fromString(row.value(QStringLiteral("created_at")).toString(),
                                                   QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        QVERIFY(created.isValid());
        // The parsed time is taken as local time. A creation time stored in UTC would be off by
        // the zone's offset, 28800 seconds at UTC+8, and fail the limit of 120 seconds, while a
        // slow test run still passes.
        QVERIFY(qAbs(created.secsTo(QDateTime::currentDateTime())) < 120);
        const auto content =
            db.query_one(QStringLiteral("SELECT * FROM contents WHERE id = ?"), {add_content(db)});
        QCOMPARE(content.value(QStringLiteral("media_paths")).toString(), QStringLiteral("[]"));
        QCOMPARE(content.value(QStringLiteral("status")).toString(), QStringLiteral("draft"));
    }

    void reopening_changes_nothing() {
        TempBase base;
        QString before;
        {
            // The inner scope ends the use of this reference, since close() also drops the
            // singleton; the second half has to fetch a new one.
            Database& db = Database::instance();
            const qint64 c = add_content(db);
            const qint64 a = add_account(db, QStringLiteral("a1"));
            const qint64 t =
                db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (?)"), {c})
                    .lastrowid;
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                       {t, a});
            // Taken after one row was put into each of the four tables, so that the comparison
            // covers data as well as the schema.
            before = snapshot(db);
            db.close();
        }
        LogCapture log;
        Database& db = Database::instance();
        // Opening runs the schema setup again on an existing file. Equal snapshots mean that it
        // neither altered a definition nor touched a row.
        QCOMPARE(snapshot(db), before);
        QVERIFY(!log.any(QtWarningMsg));
        QVERIFY(!log.any(QtCriticalMsg));
    }

    // A file from before items kept their engine cause: the column is added, empty, and nothing
    // else changes.
    void items_from_before_causes_get_an_empty_cause_column() {
        TempBase base;
        {
            Database& db = Database::instance();
            const qint64 c = add_content(db);
            const qint64 a = add_account(db, QStringLiteral("a1"));
            const qint64 t =
                db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (?)"), {c})
                    .lastrowid;
            // The row is written with a reason but no cause, so the later checks can tell that the
            // added column is NULL while the old text is still there.
            db.execute(
                QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status, result_reason) "
                               "VALUES (?, ?, 'failed', 'x')"),
                {t, a});
            // SQLite refuses DROP COLUMN while an index refers to the column, so the indexes are
            // dropped before it. This also leaves the file without them, and the next opening has
            // to create them again.
            db.execute(QStringLiteral("DROP INDEX idx_items_partial"));
            db.execute(QStringLiteral("DROP INDEX idx_items_cancelled"));
            db.execute(QStringLiteral("DROP INDEX idx_items_attention_cause"));
            db.execute(QStringLiteral("ALTER TABLE publish_task_items DROP COLUMN result_cause"));
            db.close();
        }
        LogCapture log;
        Database& db = Database::instance();
        QVERIFY(!log.any(QtWarningMsg));
        const tarn::Row item = db.query_one(QStringLiteral("SELECT * FROM publish_task_items"));
        // contains() comes before isNull() because value() of a missing key is null too; without
        // the first check a column that was not added would pass.
        QVERIFY(item.contains(QStringLiteral("result_cause")));
        QVERIFY(item.value(QStringLiteral("result_cause")).isNull());
        QCOMPARE(item.value(QStringLiteral("result_reason")).toString(), QStringLiteral("x"));
        QVERIFY(schema_names(db, "index").contains(QStringLiteral("idx_items_partial")));
        QVERIFY(schema_names(db, "index").contains(QStringLiteral("idx_items_cancelled")));
    }

    void duplicate_accounts_leave_the_unique_index_out_until_repaired() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tarn.db"));
        {
            Database db(path);
            // With the unique index in place the second insert of the same name would be refused,
            // so the index goes first to bring the file into the state being tested.
            db.execute(QStringLiteral("DROP INDEX uq_accounts_platform_name"));
            add_account(db, QStringLiteral("same"));
            add_account(db, QStringLiteral("same"));
        }
        {
            LogCapture log;
            Database db(path);
            // The exact list means one warning and no other. The ready message is still expected
            // after it, because duplicates leave out the index but don't stop the opening.
            QCOMPARE(log.texts(QtWarningMsg),
                     QStringList{QStringLiteral("账号表存在重复的平台/账号名，暂不创建唯一索引")});
            QCOMPARE(log.count(QtInfoMsg, QStringLiteral("数据库已就绪：%1").arg(path)), 1);
            QVERIFY(!schema_names(db, "index").contains(QStringLiteral("uq_accounts_platform_name")));
            // The items table's own UNIQUE(task_id, account_id) needs no second index.
            QVERIFY(!schema_names(db, "index").contains(QStringLiteral("uq_items_task_account")));
            QCOMPARE(count(db, "accounts"), 2);
            // Removes the newer of the two rows. One row per platform and name is left, so the
            // index can be created at the next opening, which is also expected to log no warning.
            db.execute(QStringLiteral("DELETE FROM accounts WHERE id = (SELECT MAX(id) FROM accounts)"));
        }
        LogCapture log;
        Database db(path);
        QVERIFY(!log.any(QtWarningMsg));
        QVERIFY(schema_names(db, "index").contains(QStringLiteral("uq_accounts_platform_name")));
    }

    void foreign_keys_refuse_and_cascade() {
        TempBase base;
        Database& db = Database::instance();
        const qint64 c = add_content(db);
        const qint64 a = add_account(db, QStringLiteral("a1"));
        const qint64 t =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (?)"), {c}).lastrowid;
        db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                   {t, a});

        // Both parents are still referenced by the one item or task, and RESTRICT has to refuse
        // each deletion. The SQL text travels along so that a failure names the statement.
        for (const auto& [sql, id] : {std::pair{"DELETE FROM contents WHERE id = ?", c},
                                      std::pair{"DELETE FROM accounts WHERE id = ?", a}}) {
            const auto err = db_error([&] { db.execute(QString::fromLatin1(sql), {id}); });
            QVERIFY2(err, sql);
            QVERIFY(err->is_constraint());
            QVERIFY(err->is_foreign_key());
            // code() is compared with the primary result code, which is the same for every kind of
            // constraint; is_foreign_key() is what tells this refusal from a UNIQUE or NOT NULL
            // one.
            QCOMPARE(err->code(), SQLITE_CONSTRAINT);
        }
        QCOMPARE(count(db, "contents"), 1);
        QCOMPARE(count(db, "accounts"), 1);

        const auto missing = db_error([&] {
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, 999)"),
                       {t});
        });
        // The other direction: a child row that names an account that doesn't exist is refused
        // with the same kind of error as deleting a parent in use.
        QVERIFY(missing && missing->is_foreign_key());

        // Other constraints are constraints, but not foreign-key refusals.
        const auto twice = db_error([&] {
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                       {t, a});
        });
        QVERIFY(twice && twice->is_constraint() && !twice->is_foreign_key());
        // Leaves out title, which is NOT NULL and has no default.
        const auto not_null =
            db_error([&] { db.execute(QStringLiteral("INSERT INTO contents (type) VALUES ('video')")); });
        QVERIFY(not_null && not_null->is_constraint() && !not_null->is_foreign_key());

        // The count is 1 although the item disappears as well, because SQLite does not count rows
        // removed by a cascading foreign key as changes of the statement.
        QCOMPARE(db.execute(QStringLiteral("DELETE FROM publish_tasks WHERE id = ?"), {t}).rowcount, 1);
        QCOMPARE(count(db, "publish_task_items"), 0);
    }

    void statements_and_their_results() {
        TempBase base;
        Database& db = Database::instance();
        const auto first =
            db.execute(QStringLiteral("INSERT INTO contents (type, title, body) VALUES (?, ?, ?)"),
                       {QStringLiteral("video"), QStringLiteral("中文标题"), QStringLiteral("b")});
        QCOMPARE(first.rowcount, 1);
        const auto many =
            db.executemany(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', ?)"),
                           {{QStringLiteral("x")}, {QStringLiteral("y")}, {QStringLiteral("z")}});
        QCOMPARE(many.rowcount, 3);
        // executemany adds up the row counts but reports the id of its last insert. If the first
        // row has id 1, x, y and z get 2, 3 and 4, so the result is 1 + 3 = 4.
        QCOMPARE(many.lastrowid, first.lastrowid + 3);

        // The status condition turns the update into a compare-and-set. The first call finds a
        // draft and changes one row; the second finds the row already at ready and changes none,
        // which a caller can read from rowcount.
        const auto guarded =
            db.execute(QStringLiteral("UPDATE contents SET status = 'ready' WHERE id = ? AND "
                                      "status = 'draft'"),
                       {first.lastrowid});
        QCOMPARE(guarded.rowcount, 1);
        QCOMPARE(db.execute(QStringLiteral(
                                "UPDATE contents SET status = 'ready' WHERE id = ? AND status = 'draft'"),
                            {first.lastrowid})
                     .rowcount,
                 0);

        const auto row =
            db.query_one(QStringLiteral("SELECT id, title, 0.5 AS half, NULL AS empty_value FROM contents "
                                        "WHERE id = ?"),
                         {first.lastrowid});
        // The types are checked and not just the values: integers come back as 64-bit and
        // fractions as double, so large ids lose no digits.
        QCOMPARE(row.value(QStringLiteral("id")).typeId(), QMetaType::LongLong);
        QCOMPARE(row.value(QStringLiteral("title")).toString(), QStringLiteral("中文标题"));
        QCOMPARE(row.value(QStringLiteral("half")).typeId(), QMetaType::Double);
        // A NULL column keeps its key in the row. This lets callers tell a NULL value from a
        // column that was not selected.
        QVERIFY(row.contains(QStringLiteral("empty_value")));
        QVERIFY(row.value(QStringLiteral("empty_value")).isNull());
        QVERIFY(db.query(QStringLiteral("SELECT * FROM accounts")).isEmpty());
        // No match gives an empty row and not an error, so callers test with isEmpty().
        QVERIFY(db.query_one(QStringLiteral("SELECT * FROM accounts")).isEmpty());
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toLongLong(), 4);
        // An invalid QVariant is bound as NULL. The next check covers the other direction for
        // numbers: 7 is bound as an integer and 0.25 as a real, and typeof joined gives
        // integerreal.
        QCOMPARE(db.scalar(QStringLiteral("SELECT ? IS NULL"), {QVariant()}).toInt(), 1);
        QCOMPARE(db.scalar(QStringLiteral("SELECT typeof(?) || typeof(?)"), {qint64(7), 0.25}).toString(),
                 QStringLiteral("integerreal"));

        // Errors pass on as DbError; nothing of a refused text runs.
        QVERIFY(db_error([&] { db.query(QStringLiteral("SELECT * FROM no_such_table")); }));
        // One placeholder but two values: a wrong number of parameters is an error and the extra
        // one is not dropped silently.
        QVERIFY(db_error([&] { db.execute(QStringLiteral("SELECT ?"), {1, 2}); }));
        QVERIFY(db_error([&] {
            db.execute(QStringLiteral(
                "INSERT INTO contents (type, title) VALUES ('video', 'w'); DELETE FROM contents"));
        }));
        // Still the first row plus the three from executemany. Had the INSERT in front of the
        // semicolon run before the refusal, this would be 5; had the DELETE run, 0.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toLongLong(), 4);
        // A trailing semicolon or comment is not a second statement.
        QCOMPARE(db.scalar(QStringLiteral("SELECT 1; -- done\n")).toInt(), 1);
    }

    // Statements are kept prepared between calls. A kept one must not hold its read open (a
    // checkpoint by another connection would wait on it), must serve a query run inside its own
    // rows, must show a column added since, and must not lift the refusal of a second statement.
    void kept_statements_behave_like_fresh_ones() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kept.db"));
        Database db(path);
        const QString insert = QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', ?)");
        for (const char* title : {"a", "b", "c"})
            db.execute(insert, {QString::fromLatin1(title)});

        const QString titles = QStringLiteral("SELECT title FROM contents ORDER BY id");
        QStringList outer, inner;
        // The inner loop starts on the second row of the outer one and uses the same text. If both
        // shared one prepared statement, the inner run would reset the outer and c would be
        // missing from it or rows would repeat.
        db.for_each_row(titles, {}, [&](const tarn::RowView& r) {
            outer << r.text(0);
            if (outer.size() == 2)
                db.for_each_row(titles, {}, [&](const tarn::RowView& i) { inner << i.text(0); });
        });
        QCOMPARE(outer, QStringList({"a", "b", "c"}));
        QCOMPARE(inner, QStringList({"a", "b", "c"}));

        // `scalar` stops after the first of three rows.
        QCOMPARE(db.scalar(titles).toString(), QStringLiteral("a"));
        sqlite3* raw = db.conn();
        for (sqlite3_stmt* st = sqlite3_next_stmt(raw, nullptr); st; st = sqlite3_next_stmt(raw, st))
            QVERIFY2(!sqlite3_stmt_busy(st), sqlite3_sql(st));
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &other), SQLITE_OK);
        int log = -1, done = -1;
        // A truncating checkpoint needs all readers to be finished with the WAL. This second
        // handle has no busy timeout, so a read still open on the first connection gives
        // SQLITE_BUSY at once and not after a wait.
        QCOMPARE(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done),
                 SQLITE_OK);
        sqlite3_close(other);

        const QString all = QStringLiteral("SELECT * FROM contents WHERE id = 1");
        // This first call gets the text prepared while the column doesn't exist yet. Only then
        // does the second call show whether a kept statement picks up the new column list of
        // SELECT *.
        QVERIFY(!db.query_one(all).contains(QStringLiteral("extra")));
        db.execute(QStringLiteral("ALTER TABLE contents ADD COLUMN extra TEXT NOT NULL DEFAULT 'x'"));
        QCOMPARE(db.query_one(all).value(QStringLiteral("extra")).toString(), QStringLiteral("x"));

        const QString two = QStringLiteral("SELECT 1; DELETE FROM contents");
        // Run twice because the first attempt could have left a prepared SELECT 1 under this text;
        // the second must be refused as well and not be served from what was kept.
        for (int i = 0; i < 2; ++i)
            QVERIFY(db_error([&] { db.scalar(two); }));
        // Far more distinct texts than are kept: each still runs its own statement.
        for (int i = 0; i < 200; ++i)
            QCOMPARE(db.scalar(QStringLiteral("SELECT %1 + ?").arg(i), {1}).toInt(), i + 1);
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toInt(), 3);
    }

    void failing_block_leaves_nothing_and_passes_the_error_on() {
        TempBase base;
        Database& db = Database::instance();
        const qint64 c = add_content(db);
        const qint64 a1 = add_account(db, QStringLiteral("a1"));
        const qint64 a2 = add_account(db, QStringLiteral("a2"));
        QString caught;
        try {
            // The block writes to two tables before it throws, so the zero counts below show that
            // the whole block was undone and not just its last statement.
            db.transaction([&] {
                const qint64 t =
                    db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (?)"), {c})
                        .lastrowid;
                db.executemany(
                    QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                    {{t, a1}, {t, a2}});
                throw MyError("boom");
            });
        } catch (const MyError& e) {
            caught = QString::fromUtf8(e.what());
        }
        QCOMPARE(caught, QStringLiteral("boom"));
        QCOMPARE(count(db, "publish_tasks"), 0);
        QCOMPARE(count(db, "publish_task_items"), 0);
        // The depth must be back at 0 after a failure. Otherwise the next transaction would take
        // itself for a nested block and its work would not be committed at its end.
        QCOMPARE(db.transaction_depth(), 0);

        // A database error from inside the block keeps its codes.
        const auto err = db_error([&] {
            db.transaction(
                [&] { db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (999)")); });
        });
        // The rollback runs statements of its own on the connection, so the error details have to
        // be saved before it or the foreign-key code would be lost.
        QVERIFY(err && err->is_foreign_key());
        QCOMPARE(db.transaction_depth(), 0);
    }

    // The hand-over's commit is synced (FULL) and only it: the level comes back however the
    // block ends, and a nested block, whose commit is its outer block's, is refused.
    void synced_block_raises_the_sync_level_for_its_commit_only() {
        TempBase base;
        Database& db = Database::instance();
        // Asks SQLite for the level in force, 1 for NORMAL and 2 for FULL, and so doesn't rely on
        // what the wrapper believes it has set.
        const auto level = [&db] { return db.scalar(QStringLiteral("PRAGMA synchronous")).toInt(); };
        QCOMPARE(level(), 1); // NORMAL
        // The level is read inside the block because it must be raised before the transaction
        // begins; SQLite does not allow changing it within one. The block's return value is passed
        // through as the result.
        const int inside = db.transaction_synced([&] {
            add_content(db, QStringLiteral("kept"));
            return level();
        });
        QCOMPARE(inside, 2); // FULL
        QCOMPARE(level(), 1);
        QVERIFY_THROWS_EXCEPTION(MyError, db.transaction_synced([&] {
            add_content(db, QStringLiteral("undone"));
            throw MyError("boom");
        }));
        QCOMPARE(level(), 1);
        // The outer transaction is an ordinary one, so its commit would run at NORMAL and the
        // inner block could not keep its promise of a synced commit. It gets a DbError, and the
        // level stays at 1.
        const auto nested = db_error([&] { db.transaction([&] { db.transaction_synced([] {}); }); });
        QVERIFY(nested.has_value());
        QCOMPARE(level(), 1);
        QCOMPARE(column(db.query(QStringLiteral("SELECT title FROM contents ORDER BY id")),
                        QStringLiteral("title")),
                 QStringList({"kept"}));
        QCOMPARE(db.transaction_depth(), 0);
    }

    void nested_failure_undoes_only_its_own_block() {
        TempBase base;
        Database& db = Database::instance();
        bool handled = false;
        db.transaction([&] {
            add_content(db, QStringLiteral("outer-1"));
            try {
                // The inner block runs in a savepoint. Its failure rolls back to that savepoint,
                // and since the outer block catches the error, outer-1 stays and outer-2 is still
                // added to the same transaction.
                db.transaction([&] {
                    add_content(db, QStringLiteral("inner"));
                    throw MyError("inner failed");
                });
            } catch (const MyError&) {
                handled = true;
            }
            add_content(db, QStringLiteral("outer-2"));
        });
        QVERIFY(handled);
        QCOMPARE(column(db.query(QStringLiteral("SELECT title FROM contents ORDER BY id")),
                        QStringLiteral("title")),
                 QStringList({"outer-1", "outer-2"}));

        // Unhandled, the nested error takes the outer block with it.
        QVERIFY_THROWS_EXCEPTION(MyError, db.transaction([&] {
            add_content(db, QStringLiteral("outer-3"));
            db.transaction([&] { throw MyError("inner failed"); });
        }));
        // The two rows from the first part remain; outer-3 was written before the nested error and
        // goes with the outer rollback.
        QCOMPARE(count(db, "contents"), 2);
        QCOMPARE(db.transaction_depth(), 0);
    }

    void savepoints_are_numbered_over_the_connection_life() {
        QTemporaryDir dir;
        Database db(dir.filePath(QStringLiteral("sp.db")));
        // ROLLBACK TO a savepoint succeeds only while that savepoint exists (and drops the newer ones,
        // so each check names the innermost one or one that is gone).
        auto exists = [&db](int n) {
            // The name is built from the number, so this test depends on the tarn_sp_ naming.
            // ROLLBACK TO leaves its savepoint in place, so the block under test can still end
            // normally after the probe.
            return !db_error([&] { db.execute(QStringLiteral("ROLLBACK TO SAVEPOINT tarn_sp_%1").arg(n)); });
        };
        QList<bool> seen;
        db.transaction([&] {
            db.transaction([&] { seen << exists(1); });
            // The second inner block gets number 2 although number 1 has already been released, so
            // the answers are true and false: numbers are not used again.
            db.transaction([&] { seen << exists(2) << exists(1); });
        });
        db.transaction([&] {
            db.transaction([&] {
                seen << exists(3);
                db.transaction([&] { seen << exists(4); });
            });
        });
        QCOMPARE(seen, QList<bool>({true, true, false, true, true}));
        // Six blocks ran but four savepoints were taken, as the two outermost blocks use a plain
        // BEGIN. The sequence continues from 2 to 3 into the second transaction.
        QCOMPARE(db.savepoint_seq(), 4);
    }

    void early_return_commits() {
        TempBase base;
        Database& db = Database::instance();
        // The return type is spelled out because the lambda returns both a qint64 and the int -1,
        // which the compiler can't deduce to one type.
        const qint64 id = db.transaction([&]() -> qint64 {
            const qint64 c = add_content(db, QStringLiteral("kept"));
            db.transaction([&] {
                add_content(db, QStringLiteral("kept-inner"));
                if (c > 0)
                    return;
                add_content(db, QStringLiteral("never"));
            });
            if (c > 0)
                return c;
            add_content(db, QStringLiteral("never"));
            return -1;
        });
        QVERIFY(id > 0);
        // Leaving a block by return counts as success at both levels: the inner return ends just
        // the inner block, and the rows written before each return are kept.
        QCOMPARE(column(db.query(QStringLiteral("SELECT title FROM contents ORDER BY id")),
                        QStringLiteral("title")),
                 QStringList({"kept", "kept-inner"}));
        QCOMPARE(db.transaction_depth(), 0);
    }

    void immediate_blocks_take_the_write_lock_at_once() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("lock.db"));
        Database db(path);
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &other), SQLITE_OK);
        // Tries to take the write lock from a second connection and gives it back at once when it
        // succeeds, so the probe itself leaves nothing locked. Without a busy timeout on this
        // handle the answer comes immediately.
        auto other_begins = [other] {
            const int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            return rc;
        };
        int immediate = -1;
        int deferred = -1;
        db.transaction([&] { immediate = other_begins(); });
        // The false argument asks for a deferred BEGIN, which takes no lock until the first
        // statement reads or writes. The block is empty apart from the probe, so the other
        // connection gets the lock.
        db.transaction([&] { deferred = other_begins(); }, false);
        // The results are kept in variables and compared after the close, because a failing
        // QCOMPARE would leave the function with the handle still open.
        sqlite3_close(other);
        QCOMPARE(immediate, SQLITE_BUSY);
        QCOMPARE(deferred, SQLITE_OK);
    }

    // SQLite rolls the whole transaction back by itself on a full disk; the savepoints are gone
    // with it. The caller must see the disk-full error, and nothing may claim to be committed.
    void transaction_rolled_back_by_sqlite() {
        QTemporaryDir dir;
        Database db(dir.filePath(QStringLiteral("full.db")));
        db.execute(QStringLiteral("CREATE TABLE filler (b BLOB)"));
        const qint64 pages = db.scalar(QStringLiteral("PRAGMA page_count")).toLongLong();
        // Simulates a full disk by letting the file grow by two more pages. The blob of 200000
        // bytes doesn't fit even at SQLite's largest page size of 65536 bytes, where it needs more
        // than three pages.
        db.execute(QStringLiteral("PRAGMA max_page_count = %1").arg(pages + 2));
        auto fill = [&db] { db.execute(QStringLiteral("INSERT INTO filler VALUES (zeroblob(200000))")); };

        // The error leaves both blocks.
        const auto passed = db_error([&] {
            db.transaction([&] {
                add_content(db, QStringLiteral("lost"));
                db.transaction(fill);
            });
        });
        QVERIFY(passed);
        QCOMPARE(passed->code(), SQLITE_FULL);
        QCOMPARE(db.transaction_depth(), 0);
        // The row was inserted before the failure and without error, yet it is gone, since the
        // rollback covered the outer block too.
        QCOMPARE(count(db, "contents"), 0);

        // The outer block handles the nested error and goes on: its later statement must not commit
        // on its own, and its end must not report a commit.
        std::optional<DbError> nested;
        std::optional<DbError> later;
        const auto at_end = db_error([&] {
            db.transaction([&] {
                add_content(db, QStringLiteral("lost"));
                nested = db_error([&] { db.transaction(fill); });
                // After SQLite's own rollback the connection is back in autocommit mode, so this
                // insert would be stored at once by itself. It has to be refused while the outer
                // block is still running.
                later = db_error([&] { add_content(db, QStringLiteral("lost too")); });
            });
        });
        QVERIFY(nested);
        QCOMPARE(nested->code(), SQLITE_FULL);
        QVERIFY(later);
        // The outer block's function ends without an exception, but its work is lost, so the end
        // of the transaction must raise an error and not return as if it had committed.
        QVERIFY(at_end);
        for (const auto& e : {*nested, *later, *at_end}) {
            // Rolling back to a vanished savepoint, or committing without a transaction, gives
            // SQLite errors with these words. They would hide the real cause, so none of the three
            // errors may carry them.
            QVERIFY2(!e.message().contains(QLatin1String("savepoint")), qPrintable(e.message()));
            QVERIFY2(!e.message().contains(QLatin1String("no transaction")), qPrintable(e.message()));
        }
        QCOMPARE(count(db, "contents"), 0);
        QCOMPARE(db.transaction_depth(), 0);

        // The connection is usable again afterwards.
        db.transaction([&] { db.transaction([&] { add_content(db, QStringLiteral("fine")); }); });
        QCOMPARE(count(db, "contents"), 1);
        // One savepoint for each of the two failed nested blocks and one for the last, working
        // one: a rollback by SQLite does not reset the numbering.
        QCOMPARE(db.savepoint_seq(), 3);
    }

    void close_then_instance_opens_a_new_connection() {
        TempBase base;
        Database* first = &Database::instance();
        add_content(*first, QStringLiteral("persisted"));
        first->close();
        QVERIFY(!Database::has_instance());
        Database& second = Database::instance();
        QVERIFY(&second != first);
        QVERIFY(second.conn() != nullptr);
        QCOMPARE(second.db_path(), base.data(QStringLiteral("tarn.db")));
        // The row was written through the first connection outside a transaction, so it was
        // already committed when that connection closed and the new one reads it from the file.
        QCOMPARE(second.scalar(QStringLiteral("SELECT title FROM contents")).toString(),
                 QStringLiteral("persisted"));
    }

    void close_rolls_back_an_open_transaction() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("c.db"));
        {
            Database db(path);
            // BEGIN is sent as a plain statement, so no transaction block is there to end it and
            // close() meets a transaction that is still open.
            db.execute(QStringLiteral("BEGIN"));
            add_content(db);
            db.close();
        }
        Database db(path);
        // The insert succeeded within the open transaction; zero rows in the reopened file show
        // that closing did not commit it.
        QCOMPARE(count(db, "contents"), 0);
    }

    // Refused before anything is written: a database of a newer layout, a write-protected file.
    void unusable_databases_are_refused() {
        QTemporaryDir dir;
        const QString newer = dir.filePath(QStringLiteral("newer.db"));
        {
            Database db(newer);
            // A new file is stamped with the current layout version. The next line overwrites it
            // with 99 to play a file written by a later program, and the error text has to name
            // that number.
            QCOMPARE(db.scalar(QStringLiteral("PRAGMA user_version")).toInt(), Database::SCHEMA_VERSION);
            db.execute(QStringLiteral("PRAGMA user_version = 99"));
        }
        auto error = db_error([&] { Database db(newer); });
        QVERIFY(error);
        QVERIFY2(error->message().contains(QStringLiteral("结构版本 99")), qPrintable(error->message()));

#ifdef Q_OS_WIN
        // A program that opened the file without sharing it (a backup or sync tool) locks out
        // every other opener, readers included.
        const QString held = dir.filePath(QStringLiteral("held.db"));
        { Database db(held); }
        const HANDLE handle =
            CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(held).utf16()),
                        GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(handle != INVALID_HANDLE_VALUE);
        error = db_error([&] { Database db(held); });
        // Closed before the checks, so that a failing check can't leave the file locked. Opening
        // it once more at the end of this part shows that the held handle was the only obstacle.
        CloseHandle(handle);
        QVERIFY(error);
        QVERIFY2(error->user_text().startsWith(QStringLiteral("数据库文件无法写入")),
                 qPrintable(error->user_text()));
        { Database db(held); }
#endif
        const QString protected_file = dir.filePath(QStringLiteral("ro.db"));
        { Database db(protected_file); }
        // The file was created with its full schema first, so what fails at the next opening is
        // the write protection and not a missing or empty database.
        QVERIFY(QFile::setPermissions(protected_file, QFileDevice::ReadOwner | QFileDevice::ReadUser));
        // Root ignores the protection, and so does Wine run by root (the read-only attribute is
        // only a permission bit there): the file is then simply writable.
        if (QFile probe(protected_file); probe.open(QIODevice::ReadWrite))
            QSKIP("this user may write to write-protected files (root, or Wine run by root)");
        error = db_error([&] { Database db(protected_file); });
        QVERIFY(error);
        QCOMPARE(error->code(), SQLITE_READONLY);
        // The text for the user is the same as for the file held by another program, while code()
        // still tells a maintainer which of the causes it was.
        QVERIFY(error->user_text().startsWith(QStringLiteral("数据库文件无法写入")));
    }

    // Another program holding the file while we open it: the switch to WAL waits for it instead of
    // leaving the connection in rollback mode for the whole run.
    void wal_waits_for_a_lock_held_by_another_program() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("held.db"));
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &other), SQLITE_OK);
        // The handle keeps an exclusive lock with an uncommitted insert, so at the start the file
        // can be neither read nor switched to WAL by anyone else.
        QCOMPARE(sqlite3_exec(other, "CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        // The lock is released from another thread because the opening below blocks this one. The
        // 700 milliseconds must stay below the busy timeout, or the opening would give up before
        // the lock is gone. From here on the thread owns the handle and closes it.
        std::thread release([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        });
        LogCapture log;
        std::optional<DbError> error;
        {
            error = db_error([&] {
                Database db(path);
                QCOMPARE(db.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
            });
        }
        // Joined before the first check: a failing check returns from the test, and destroying a
        // thread that was not joined ends the whole program.
        release.join();
        QVERIFY2(!error, error ? qPrintable(error->message()) : "");
        // No warning at all is expected, because a failed switch to WAL is logged as a warning and
        // the opening could otherwise carry on unnoticed.
        QCOMPARE(log.texts(QtWarningMsg), QStringList());
    }

    void journal_mode_warnings() {
        QTemporaryDir dir;
        {
            LogCapture log;
            // An in-memory database can't use WAL and stays in memory mode. That is worth a
            // warning but not an error, and the six tables are still created.
            Database memory(QStringLiteral(":memory:"));
            QCOMPARE(log.texts(QtWarningMsg),
                     QStringList{QStringLiteral("SQLite 未能启用 WAL（当前模式：memory）")});
            QCOMPARE(schema_names(memory, "table").size(), 6);
        }
        const QString garbage = dir.filePath(QStringLiteral("garbage.db"));
        QFile f(garbage);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The bytes lack the header SQLite expects at the start of a file, so it rejects the file
        // at the first access and not merely when a table is read.
        f.write(QByteArray(4096, 'x'));
        f.close();
        LogCapture log;
        // Here the warning and the exception both appear: the WAL step fails first and logs
        // SQLite's own text, and then the constructor throws, so no half-opened object is left.
        QVERIFY_THROWS_EXCEPTION(DbError, Database{garbage});
        QCOMPARE(log.texts(QtWarningMsg),
                 QStringList{QStringLiteral("SQLite WAL 启用失败：file is not a database")});
    }
};

// Starts the tests without a GUI, so they also run where there is no display. The moc include
// after it is needed because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(DatabaseTest)
#include "test_database.moc"
