/*
 * Checks how opening a database brings an older file up to the current layout. The fixtures create
 * a current file through Database, then swap tables or columns with plain SQLite calls, which do
 * not set off an upgrade. A test dumps or describes the file, opens it through Database and
 * compares rows, ids, indexes, log messages and the copy made beforehand. The cases cover complete
 * and partial rebuilds, files the upgrade must refuse, rebuilds that fail halfway, a later added
 * column, and the health check.
 */
#include "support/log_capture.h"

#include "db/backup.h"
#include "db/database.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

using tarn::Database;
using tarn::DbError;
using tarn::test::LogCapture;

namespace {

// Layouts written by earlier versions: the same columns, no foreign keys; the tasks table
// also carries a column that is no longer used.
const char* LEGACY_TASKS = R"SQL(
CREATE TABLE publish_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_id INTEGER NOT NULL,
    mode TEXT NOT NULL DEFAULT 'now',
    scheduled_at TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'queued',
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    note TEXT NOT NULL DEFAULT 'old'
);)SQL";

// Nothing here makes the pair of task and account unique, so a fixture can hold it twice. The two
// index names are also used by the current layout, and an index name can exist only once in a
// database, so a rebuild has to free them before it makes them again.
const char* LEGACY_ITEMS = R"SQL(
CREATE TABLE publish_task_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id INTEGER NOT NULL,
    account_id INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    result_reason TEXT NOT NULL DEFAULT '',
    evidence_path TEXT NOT NULL DEFAULT '',
    started_at TEXT NOT NULL DEFAULT '',
    finished_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_items_task_id ON publish_task_items(task_id);
CREATE INDEX idx_items_status ON publish_task_items(status);)SQL";

// Combined with the old items table, this gives a file of which only one half needs the upgrade.
const char* CURRENT_TASKS = R"SQL(
CREATE TABLE publish_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_id INTEGER NOT NULL REFERENCES contents(id) ON DELETE RESTRICT,
    mode TEXT NOT NULL DEFAULT 'now',
    scheduled_at TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'queued',
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);)SQL";

// Deleting a task takes its items along, while an account with items cannot be deleted. The index
// that comes with UNIQUE has a name given by SQLite; the named indexes are absent, so opening the
// file has to add them.
const char* CURRENT_ITEMS = R"SQL(
CREATE TABLE publish_task_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id INTEGER NOT NULL REFERENCES publish_tasks(id) ON DELETE CASCADE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE RESTRICT,
    status TEXT NOT NULL DEFAULT 'queued',
    result_reason TEXT NOT NULL DEFAULT '',
    evidence_path TEXT NOT NULL DEFAULT '',
    started_at TEXT NOT NULL DEFAULT '',
    finished_at TEXT NOT NULL DEFAULT '',
    UNIQUE(task_id, account_id)
);)SQL";

// Ids with gaps, so that a copy that renumbers shows.
const char* ROWS = R"SQL(
INSERT INTO contents (id, type, title) VALUES (1, 'video', '视频一'), (2, 'image_note', '图文二');
INSERT INTO accounts (id, platform, account_name) VALUES (1, 'douyin', 'a1'), (2, 'kuaishou', 'a2'),
    (3, 'tencent', 'a3');
INSERT INTO publish_tasks (id, content_id, mode, scheduled_at, status, created_at)
    VALUES (3, 1, 'now', '', 'done', '2026-01-02 03:04:05'),
           (7, 2, 'scheduled', '2026-05-01 09:30', 'queued', '2026-04-30 10:00:00');
INSERT INTO publish_task_items (id, task_id, account_id, status, result_reason, evidence_path, started_at,
    finished_at)
    VALUES (5, 3, 1, 'success', '发布成功', '/e/item_5/run.log', '2026-01-02 03:05:00', '2026-01-02 03:06:00'),
           (6, 3, 2, 'unknown', '待确认', '', '2026-01-02 03:10:00', ''),
           (9, 7, 3, 'queued', '', '', '', '');)SQL";

// Works on the file without Database, so no upgrade runs in between. Enforcement of foreign keys
// is set per connection; switching it off lets a fixture insert rows that point nowhere. A failed
// check here returns from this helper only and marks the test as failed.
void raw_exec(const QString& path, const QByteArray& sql) {
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, ("PRAGMA foreign_keys = OFF;" + sql).constData(), nullptr, nullptr, &err);
    // The text is copied before SQLite's buffer is freed.
    const QString message = err ? QString::fromUtf8(err) : QString();
    sqlite3_free(err);
    sqlite3_close(db);
    // Checked last, so that the connection is closed even when the statements failed.
    QVERIFY2(rc == SQLITE_OK, qPrintable(message));
}

// A database of the current layout whose two task tables are then replaced by the given ones.
QString make_database(const QTemporaryDir& dir, const char* tasks_sql, const char* items_sql,
                      const QByteArray& rows = ROWS) {
    // The inner block closes the database again before the plain connection changes the file.
    const QString path = dir.filePath(QStringLiteral("tarn.db"));
    { Database db(path); }
    // One batch drops both tables, creates the given ones and fills them. The contents and
    // accounts tables stay as Database made them, and the rows go into those as well.
    raw_exec(path, QByteArray("DROP TABLE publish_task_items; DROP TABLE publish_tasks;") + tasks_sql +
                       items_sql + rows);
    return path;
}

QStringList references(Database& db, const char* table) {
    QStringList out;
    for (const auto& r : db.query(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(QLatin1String(table))))
        out << r.value(QStringLiteral("table")).toString();
    out.sort();
    return out;
}

// SQLite keeps the text of the CREATE statement, so a changed definition shows up in this string.
QString table_sql(Database& db, const char* table) {
    return db
        .scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?"),
                {QString::fromLatin1(table)})
        .toString();
}

// The items' cause column is added to any items table, also one whose upgrade is blocked (it only
// adds an empty column); the fixtures that must stay untouched start with it.
void add_cause_column(const QString& path) {
    // The column allows NULL and has no default, so existing rows simply hold NULL. Adding it
    // before the dump keeps the opening from changing the file that is compared afterwards.
    raw_exec(path, "ALTER TABLE publish_task_items ADD COLUMN result_cause TEXT;");
}

// Table definitions and every row, read through a plain connection.
QString raw_dump(const QString& path) {
    // Opened directly, because going through Database could upgrade the very file that is to be
    // described. Indexes are not part of the result.
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    QString out;
    auto run = [&](const QByteArray& sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            // A NULL reads as an empty text here, so it looks the same as ''. The bar after each
            // value keeps neighbouring columns apart.
            for (int i = 0; i < sqlite3_column_count(st); ++i)
                out += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) +
                       QLatin1Char('|');
            out += QLatin1Char('\n');
        }
        sqlite3_finalize(st);
    };
    // Sorted by name, so the result does not depend on the order in which the tables were created.
    run("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
    // SELECT * makes an added or removed column visible in the rows, and sorting by id makes two
    // dumps comparable.
    for (const char* table : {"contents", "accounts", "publish_tasks", "publish_task_items"})
        run(QByteArray("SELECT * FROM ") + table + " ORDER BY id");
    sqlite3_close(db);
    return out;
}

// Names its columns, unlike raw_dump(), since an upgrade drops the old note column and adds one
// for the cause. Tasks come first, then items, both by id, in the form of EXPECTED_ROWS.
QString copied_rows(Database& db) {
    QString out;
    for (const auto& r : db.query(QStringLiteral(
             "SELECT id, content_id, mode, scheduled_at, status, created_at FROM publish_tasks ORDER BY id")))
        out += QStringList({r.value("id").toString(), r.value("content_id").toString(),
                            r.value("mode").toString(), r.value("scheduled_at").toString(),
                            r.value("status").toString(), r.value("created_at").toString()})
                   .join(QLatin1Char('|')) +
               QLatin1Char('\n');
    for (const auto& r :
         db.query(QStringLiteral("SELECT id, task_id, account_id, status, result_reason, "
                                 "evidence_path, started_at, finished_at FROM publish_task_items "
                                 "ORDER BY id")))
        out += QStringList({r.value("id").toString(), r.value("task_id").toString(),
                            r.value("account_id").toString(), r.value("status").toString(),
                            r.value("result_reason").toString(), r.value("evidence_path").toString(),
                            r.value("started_at").toString(), r.value("finished_at").toString()})
                   .join(QLatin1Char('|')) +
               QLatin1Char('\n');
    return out;
}

// Must match the logged text exactly, as the tests count whole messages.
const QString DONE = QStringLiteral("旧数据库外键约束迁移完成");
const QString FAILED = QStringLiteral("旧数据库外键迁移失败，保留原数据");

// Names starting with sqlite_ belong to indexes SQLite makes for constraints, and they are left
// out. The order by name is that of ALL_INDEXES, so the two lists can be compared directly.
QStringList all_indexes(Database& db) {
    QStringList out;
    for (const auto& r :
         db.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT "
                                 "LIKE 'sqlite_%' ORDER BY name")))
        out << r.value(QStringLiteral("name")).toString();
    return out;
}

// Every named index a current database has, the rebuilt tables' included (the items table's
// UNIQUE(task_id, account_id) keeps its own unnamed one).
const QStringList ALL_INDEXES = {"idx_accounts_group",   "idx_accounts_platform",     "idx_accounts_red",
                                 "idx_accounts_retired", "idx_contents_choices",      "idx_contents_status",
                                 "idx_items_attention",  "idx_items_attention_cause", "idx_items_cancelled",
                                 "idx_items_partial",    "idx_items_started",         "idx_items_status",
                                 "idx_items_task_id",    "idx_items_task_status",     "idx_tasks_content",
                                 "idx_tasks_due",        "uq_accounts_platform_name"};

// The two tasks and three items of ROWS as copied_rows() prints them. An empty value leaves two
// bars side by side: item 9 has four empty columns after its status and so ends in four bars.
const char* EXPECTED_ROWS =
    "3|1|now||done|2026-01-02 03:04:05\n"
    "7|2|scheduled|2026-05-01 09:30|queued|2026-04-30 10:00:00\n"
    "5|3|1|success|发布成功|/e/item_5/run.log|2026-01-02 03:05:00|2026-01-02 03:06:00\n"
    "6|3|2|unknown|待确认||2026-01-02 03:10:00|\n"
    "9|7|3|queued||||\n";

} // namespace

// Each test works in a temporary folder of its own, so none depends on what another left behind.
// The folder is declared before the database, which is therefore closed before the folder is
// removed.
class MigrationTest : public QObject {
    Q_OBJECT
private slots:
    void legacy_tables_are_rebuilt_keeping_rows_and_ids() {
        QTemporaryDir dir;
        const QString path = make_database(dir, LEGACY_TASKS, LEGACY_ITEMS);
        // Taken before the first opening through Database, since that opening changes the file.
        const QString before = raw_dump(path);
        {
            // Declared before the database so that the messages of the opening are caught.
            LogCapture log;
            Database db(path);
            // Both tables are rebuilt, yet completion is reported once for the upgrade as a whole.
            QCOMPARE(log.count(QtInfoMsg, DONE), 1);
            // The old file was copied whole before the upgrade changed anything.
            const QStringList copies = tarn::db_backup::list_backups(tarn::db_backup::backups_dir(path));
            QCOMPARE(copies.size(), 1);
            // The name holds the file's version before the upgrade. The fixture began as a current
            // file, so that is already the current number: the old tables have to be recognised by
            // their layout, not by the version.
            QVERIFY(copies.first().endsWith(
                QStringLiteral("_before_upgrade_v%1.db").arg(Database::SCHEMA_VERSION)));
            QCOMPARE(raw_dump(copies.first()), before);
            QVERIFY(!log.any(QtWarningMsg));
            QVERIFY(!log.any(QtCriticalMsg));

            QCOMPARE(references(db, "publish_tasks"), QStringList{"contents"});
            QCOMPARE(references(db, "publish_task_items"), QStringList({"accounts", "publish_tasks"}));
            QCOMPARE(copied_rows(db), QString::fromUtf8(EXPECTED_ROWS));
            QVERIFY(!table_sql(db, "publish_tasks").contains(QLatin1String("note")));
            // In LIKE an underscore stands for any one character, so this finds every name that
            // ends in "legacy" after at least two characters. None may remain from the rebuild.
            QCOMPARE(
                db.scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%__legacy'"))
                    .toInt(),
                0);
            // Dropping a table drops its indexes too, so each index of the two rebuilt tables has
            // to be made again.
            QCOMPARE(all_indexes(db), ALL_INDEXES);
            // Enforcement must be on for this connection after the rebuild, or the deletions below
            // would pass unchecked.
            QCOMPARE(db.scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);

            // New rows continue after the highest copied id, and the keys are enforced now.
            QCOMPARE(
                db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (1)")).lastrowid, 8);
            // The highest copied item id is 9, so the next is 10. The row refers to task 8,
            // inserted just before.
            QCOMPARE(db.execute(QStringLiteral(
                                    "INSERT INTO publish_task_items (task_id, account_id) VALUES (8, 1)"))
                         .lastrowid,
                     10);
            // Tasks 3 and 8 use content 1, so the delete has to fail. QFAIL ends the test if no
            // exception comes, and the handler makes sure that the foreign key was the cause and
            // not some other error.
            try {
                db.execute(QStringLiteral("DELETE FROM contents WHERE id = 1"));
                QFAIL("a content in use was deleted");
            } catch (const DbError& e) {
                QVERIFY(e.is_foreign_key());
            }
            // Items 5 and 6 belong to task 3 and must go with it, as the rebuilt table's ON DELETE
            // CASCADE demands.
            db.execute(QStringLiteral("DELETE FROM publish_tasks WHERE id = 3"));
            QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE task_id = 3"))
                         .toInt(),
                     0);
            QCOMPARE(db.integrity_check(), std::make_pair(true, QStringLiteral("ok")));
        }
        // Once upgraded, the layout is recognised as current.
        LogCapture log;
        // The ready message is the only one allowed, so a second rebuild or a warning would fail
        // here.
        Database db(path);
        QCOMPARE(log.texts(), QStringList{QStringLiteral("数据库已就绪：%1").arg(path)});
    }

    void a_second_index_on_the_items_unique_pair_is_dropped_and_the_pair_stays_unique() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tarn.db"));
        {
            Database db(path);
            // The table already keeps the pair unique through its own constraint, so this index
            // only repeats that rule under another name.
            db.execute(
                QStringLiteral("CREATE UNIQUE INDEX uq_items_task_account ON publish_task_items(task_id, "
                               "account_id)"));
            db.execute(
                QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', 'a')"));
            db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 't')"));
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (1)"));
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (1, 1)"));
            db.close();
        }
        Database db(path);
        // The extra index is missing from the expected list, so the comparison fails if the
        // opening left it in place.
        QCOMPARE(all_indexes(db), ALL_INDEXES);
        try {
            // Repeats the pair stored before the reopening. With the extra index gone, the refusal
            // has to come from the table's own constraint.
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (1, 1)"));
            QFAIL("a second item for the same task and account was accepted");
        } catch (const tarn::DbError& e) {
            QVERIFY(e.is_constraint());
        }
    }

    void only_the_items_table_is_rebuilt_when_only_it_is_old() {
        QTemporaryDir dir;
        const QString path = make_database(dir, CURRENT_TASKS, LEGACY_ITEMS);
        QString tasks_before;
        {
            // A plain connection reads the definition, as an opening through Database would
            // already have done the upgrade.
            sqlite3* raw = nullptr;
            sqlite3_open(path.toUtf8().constData(), &raw);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(raw, "SELECT sql FROM sqlite_master WHERE name = 'publish_tasks'", -1, &st,
                               nullptr);
            if (sqlite3_step(st) == SQLITE_ROW)
                tasks_before = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
            sqlite3_close(raw);
        }
        LogCapture log;
        Database db(path);
        QCOMPARE(log.count(QtInfoMsg, DONE), 1);
        // The stored text is equal to the character, which shows that the table with the current
        // layout was left alone while the items were rebuilt.
        QCOMPARE(table_sql(db, "publish_tasks"), tasks_before);
        QCOMPARE(references(db, "publish_task_items"), QStringList({"accounts", "publish_tasks"}));
        QCOMPARE(copied_rows(db), QString::fromUtf8(EXPECTED_ROWS));
        QCOMPARE(all_indexes(db), ALL_INDEXES);
    }

    void items_keep_pointing_at_the_new_tasks_table_when_only_tasks_are_old() {
        QTemporaryDir dir;
        // The reverse of the case above: the items are current but refer to a table that is about
        // to be replaced.
        const QString path = make_database(dir, LEGACY_TASKS, CURRENT_ITEMS);
        LogCapture log;
        Database db(path);
        QCOMPARE(log.count(QtInfoMsg, DONE), 1);
        QCOMPARE(references(db, "publish_tasks"), QStringList{"contents"});
        QCOMPARE(references(db, "publish_task_items"), QStringList({"accounts", "publish_tasks"}));
        // When a table is renamed, SQLite can rewrite the references of other tables to follow it.
        // The items would then point at the old table set aside, which does not stay.
        QVERIFY(!table_sql(db, "publish_task_items").contains(QLatin1String("__legacy")));
        QCOMPARE(copied_rows(db), QString::fromUtf8(EXPECTED_ROWS));
        // Gives one row for each broken reference, so an empty result means that every item has
        // its task and account.
        QVERIFY(db.query(QStringLiteral("PRAGMA foreign_key_check")).isEmpty());
        // Item 9 belongs to task 7. It disappears only if the items refer to the new tasks table
        // and the cascade works through it.
        db.execute(QStringLiteral("DELETE FROM publish_tasks WHERE id = 7"));
        QCOMPARE(
            db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE task_id = 7")).toInt(),
            0);
    }

    // Rows deleted before the upgrade keep their ids used: a new item never gets the id (and the
    // evidence folder) of an old one.
    void rebuilt_tables_keep_their_id_counters() {
        QTemporaryDir dir;
        // The counters are raised above the highest ids, 7 and 9, as if later rows had been
        // deleted. The updates follow the inserts because SQLite adds a table's counter at its
        // first insert; before that there would be no row to change.
        const QString path = make_database(
            dir, LEGACY_TASKS, LEGACY_ITEMS,
            QByteArray(ROWS) + "UPDATE sqlite_sequence SET seq = 30 WHERE name = 'publish_tasks';"
                               "UPDATE sqlite_sequence SET seq = 40 WHERE name = "
                               "'publish_task_items';");
        Database db(path);
        QCOMPARE(references(db, "publish_task_items"), (QStringList{"accounts", "publish_tasks"}));
        const qint64 task =
            db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (1)")).lastrowid;
        // AUTOINCREMENT goes on from the stored counter, 30, and so gives 31. If only the rows
        // were copied, the counter would stand at 7 and the new task would get 8.
        QCOMPARE(task, 31);
        QCOMPARE(
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, 1)"),
                       {task})
                .lastrowid,
            41);
    }

    // No content, account or task has the id 99. The flags tell which table holds the broken rows,
    // tasks first and items second.
    void orphans_block_the_upgrade_data() {
        QTest::addColumn<QByteArray>("orphans");
        QTest::addColumn<QString>("flags");
        QTest::newRow("task without content")
            << QByteArray("INSERT INTO publish_tasks (id, content_id) VALUES (20, 99);")
            << "任务=True，明细=False";
        QTest::newRow("item without account")
            << QByteArray("INSERT INTO publish_task_items (task_id, account_id) VALUES (7, 99);")
            << "任务=False，明细=True";
        // The missing row is a task, but the broken reference is in the items table, so the second
        // flag is the one that is set.
        QTest::newRow("item without task")
            << QByteArray("INSERT INTO publish_task_items (task_id, account_id) VALUES (99, 1);")
            << "任务=False，明细=True";
        QTest::newRow("both") << QByteArray(
                                     "INSERT INTO publish_tasks (id, content_id) VALUES (20, 99);"
                                     "INSERT INTO publish_task_items (task_id, account_id) VALUES (7, 99);")
                              << "任务=True，明细=True";
    }
    void orphans_block_the_upgrade() {
        QFETCH(QByteArray, orphans);
        QFETCH(QString, flags);
        QTemporaryDir dir;
        const QString path = make_database(dir, LEGACY_TASKS, LEGACY_ITEMS, QByteArray(ROWS) + orphans);
        const QString warning =
            QStringLiteral("检测到旧数据库孤儿引用，跳过外键迁移（%1）；请先导出/清理孤儿记录").arg(flags);
        // Done before the dump: the opening adds this column even to a blocked file, and the
        // comparison below would otherwise see a difference.
        add_cause_column(path);
        const QString before = raw_dump(path);
        // The check and the warning repeat at every opening.
        for (int start = 0; start < 2; ++start) {
            {
                LogCapture log;
                Database db(path);
                QCOMPARE(log.texts(QtWarningMsg), QStringList{warning});
                // The same text is kept for the caller, so the problem can be shown outside the
                // log as well.
                QCOMPARE(db.legacy_upgrade_problem(), warning);
                QCOMPARE(log.count(QtInfoMsg, DONE), 0);
                // A blocked upgrade does not block the application: the database still reports
                // that it is ready.
                QCOMPARE(log.count(QtInfoMsg, QStringLiteral("数据库已就绪：%1").arg(path)), 1);
            }
            // Compared after the inner block has closed the database. Neither the definitions nor
            // the rows may have changed, in the first round or the second.
            QCOMPARE(raw_dump(path), before);
        }
    }

    void failing_rebuild_is_rolled_back_data() {
        QTest::addColumn<QByteArray>("tasks_sql");
        QTest::addColumn<QByteArray>("extra_rows");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("index_warning");
        // Item 11 repeats task 3 and account 1 of item 5. The old table allows that; the new one
        // refuses the copy. The same pair also rules out a unique index, hence the expected
        // warning.
        QTest::newRow("same task and account twice")
            << QByteArray(LEGACY_TASKS)
            << QByteArray("INSERT INTO publish_task_items (id, task_id, account_id) VALUES (11, 3, 1);")
            << "UNIQUE constraint failed" << true;
        // The old definition is loosened so that it accepts the NULL of the next row, which the
        // new table does not.
        QByteArray nullable(LEGACY_TASKS);
        nullable.replace("mode TEXT NOT NULL DEFAULT 'now'", "mode TEXT");
        // Task 12 refers to content 1, which exists. The row therefore passes the search for
        // orphans and fails only while it is being copied. No pair is repeated, so no index
        // warning is expected.
        QTest::newRow("empty value in a column now NOT NULL")
            << nullable
            << QByteArray("INSERT INTO publish_tasks (id, content_id, mode) VALUES (12, 1, NULL);")
            << "NOT NULL constraint failed" << false;
    }
    void failing_rebuild_is_rolled_back() {
        QFETCH(QByteArray, tasks_sql);
        QFETCH(QByteArray, extra_rows);
        QFETCH(QString, cause);
        QFETCH(bool, index_warning);
        QTemporaryDir dir;
        const QString path =
            make_database(dir, tasks_sql.constData(), LEGACY_ITEMS, QByteArray(ROWS) + extra_rows);
        // As for the orphans, the column is there before the dump, so the comparison at the end
        // sees only what the failed rebuild left.
        add_cause_column(path);
        const QString before = raw_dump(path);
        LogCapture log;
        Database db(path);
        const QStringList errors = log.texts(QtCriticalMsg);
        QCOMPARE(errors.size(), 1);
        // The message line, then the error's trace on the following line.
        const QStringList lines = errors.first().split(QLatin1Char('\n'));
        QCOMPARE(lines.first(), FAILED);
        // The second line has to name the constraint that failed, so a rebuild that broke for
        // another reason does not pass.
        QVERIFY2(lines.size() > 1 && lines.at(1).contains(cause), qPrintable(errors.first()));
        QCOMPARE(log.count(QtInfoMsg, DONE), 0);
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("发布任务存在重复账号明细，暂不创建唯一索引")),
                 index_warning ? 1 : 0);
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("数据库已就绪：%1").arg(path)), 1);

        // Enforcement has to be back on after a failure too, not only after a completed rebuild.
        QCOMPARE(db.scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
        // SQLite reports autocommit only when no transaction is open, so this shows that the
        // failed rebuild did not leave one behind.
        QVERIFY(sqlite3_get_autocommit(db.conn()));
        // Closed first, so that the dump reads the file as the next start would find it.
        db.close();
        QCOMPARE(raw_dump(path), before);
    }

    // A file of the layout before retired accounts gets the column, every account in use, after
    // a copy of the file as it was; a second opening changes nothing more.
    void accounts_gain_their_retired_column_after_a_copy() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tarn.db"));
        { Database db(path); }
        // The file as the last layout left it: no column, and the index of every red account.
        raw_exec(path, QByteArray("DROP INDEX idx_accounts_red; DROP INDEX idx_accounts_retired; "
                                  "ALTER TABLE accounts DROP COLUMN retired_at; "
                                  "CREATE INDEX idx_accounts_red ON accounts(platform, account_name) "
                                  "WHERE status = 'red'; PRAGMA user_version = 2;") +
                           ROWS);
        // The expected content of the copy: version 2, no column for retired accounts, and the
        // rows of ROWS.
        const QString before = raw_dump(path);
        {
            Database db(path);
            const QStringList copies = tarn::db_backup::list_backups(tarn::db_backup::backups_dir(path));
            QCOMPARE(copies.size(), 1);
            // Here the version number really is older, and the copy is named after that number,
            // not after the one reached by the upgrade.
            QVERIFY(copies.first().endsWith(QStringLiteral("_before_upgrade_v2.db")));
            QCOMPARE(raw_dump(copies.first()), before);
            QCOMPARE(db.scalar(QStringLiteral("PRAGMA user_version")).toInt(), Database::SCHEMA_VERSION);
            // Each entry ends in a colon with nothing after it, so the new column holds an empty
            // text. With NULL the whole entry would be NULL, and group_concat would leave it out.
            QCOMPARE(db.scalar(QStringLiteral(
                                   "SELECT group_concat(id || ':' || account_name || ':' || retired_at, "
                                   "',') FROM accounts ORDER BY id"))
                         .toString(),
                     QStringLiteral("1:a1:,2:a2:,3:a3:"));
            // The index of logged-out accounts is made again without the retired ones.
            QVERIFY(db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'idx_accounts_red'"))
                        .toString()
                        .contains(QStringLiteral("retired_at = ''")));
            // The column is part of the table: a retired account keeps its mark.
            db.execute(QStringLiteral("UPDATE accounts SET retired_at = '2026-05-01 10:00:00' WHERE id = 2"));
        }
        // The version is current now, so no second copy may appear. The mark of account 2 would be
        // lost if the column were added afresh.
        Database again(path);
        QCOMPARE(tarn::db_backup::list_backups(tarn::db_backup::backups_dir(path)).size(), 1);
        QCOMPARE(again.scalar(QStringLiteral("SELECT retired_at FROM accounts WHERE id = 2")).toString(),
                 QStringLiteral("2026-05-01 10:00:00"));
    }

    void fresh_database_is_left_alone() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fresh.db"));
        // A new file needs no upgrade, so the ready message is all that may be logged, with no
        // word of a rebuild.
        LogCapture log;
        Database db(path);
        QCOMPARE(log.texts(), QStringList{QStringLiteral("数据库已就绪：%1").arg(path)});
    }

    void integrity_check_reports_health_and_damage() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("check.db"));
        {
            Database db(path);
            QCOMPARE(db.integrity_check(), std::make_pair(true, QStringLiteral("ok")));
            // Possible only while enforcement is off, as in an old database.
            db.execute(QStringLiteral("INSERT INTO contents (id, type, title) VALUES (1, 'video', 't')"));
            db.execute(QStringLiteral("INSERT INTO publish_tasks (id, content_id) VALUES (1, 1)"));
            // SQLite ignores this setting inside a transaction, so it is run as a statement of its
            // own.
            db.execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
            // Task 1 exists but account 42 does not, which makes exactly one violation.
            db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (1, 42)"));
            db.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
            // Switching enforcement back on does not examine rows already stored, so only the
            // explicit check finds this one.
            QCOMPARE(db.integrity_check(),
                     std::make_pair(false, QStringLiteral("foreign_key_check: 1 violation(s)")));
            // Removes the broken row, so that the second half of the test meets the damaged index
            // alone.
            db.execute(QStringLiteral("DELETE FROM publish_task_items"));
        }
        // Point an index at another (empty) index's pages: the rows are there, their index entries are not.
        raw_exec(path,
                 "INSERT INTO accounts (platform, account_name) VALUES ('douyin', 'a'), ('kuaishou', 'b');"
                 "PRAGMA writable_schema = ON;"
                 "UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM sqlite_master WHERE name = "
                 "'idx_items_status') WHERE name = 'idx_accounts_platform';");
        // SQLite's own report is read here, so the expected text need not be fixed to the wording
        // of one SQLite version.
        QStringList report;
        {
            sqlite3* raw = nullptr;
            sqlite3_open(path.toUtf8().constData(), &raw);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW)
                report << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
            sqlite3_close(raw);
        }
        // A sound file gives the single row "ok". Several rows prove that the damage took effect
        // and that the check below quotes only the first of them.
        QVERIFY(report.size() > 1);
        // Opening the damaged file has to succeed, since the check runs on an open database.
        Database db(path);
        QCOMPARE(db.integrity_check(),
                 std::make_pair(false, QStringLiteral("integrity_check: %1").arg(report.first().trimmed())));
    }
};

QTEST_GUILESS_MAIN(MigrationTest)
#include "test_migration.moc"
