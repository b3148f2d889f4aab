#include "db/database.h"

#include "core/app_paths.h"
#include "core/logging_setup.h"
#include "core/long_paths.h"
#include "db/backup.h"
#include "db/integrity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <vector>

Q_LOGGING_CATEGORY(lcDb, "tarn.db.database")

namespace tarn {

namespace {

// Guards g_instance and the list of opened instances. It is separate from each object's own lock,
// which guards the connection.
std::mutex g_instance_lock;
Database* g_instance = nullptr;
// Every shared instance ever opened; callers may still hold a reference after close(),
// so they are freed only at process exit.
std::vector<std::unique_ptr<Database>>& opened_instances() {
    // The list holds pointers, so a Database keeps its address when the vector grows and
    // references given out by instance() stay valid.
    static std::vector<std::unique_ptr<Database>> all;
    return all;
}

constexpr const char* SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    platform TEXT NOT NULL,
    account_name TEXT NOT NULL,
    nickname TEXT NOT NULL DEFAULT '',
    group_name TEXT NOT NULL DEFAULT '',
    remark TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'green',
    last_check_time TEXT NOT NULL DEFAULT '',
    env_path TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    retired_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS contents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL DEFAULT '',
    tags TEXT NOT NULL DEFAULT '',
    media_paths TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'draft',
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS publish_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_id INTEGER NOT NULL REFERENCES contents(id) ON DELETE RESTRICT,
    mode TEXT NOT NULL DEFAULT 'now',
    scheduled_at TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'queued',
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS publish_task_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id INTEGER NOT NULL REFERENCES publish_tasks(id) ON DELETE CASCADE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE RESTRICT,
    status TEXT NOT NULL DEFAULT 'queued',
    result_reason TEXT NOT NULL DEFAULT '',
    evidence_path TEXT NOT NULL DEFAULT '',
    started_at TEXT NOT NULL DEFAULT '',
    finished_at TEXT NOT NULL DEFAULT '',
    result_cause TEXT,
    UNIQUE(task_id, account_id)
);
CREATE TABLE IF NOT EXISTS content_platform_texts (
    content_id INTEGER NOT NULL REFERENCES contents(id) ON DELETE CASCADE,
    platform TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    tags TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (content_id, platform)
);
CREATE TABLE IF NOT EXISTS content_covers (
    content_id INTEGER PRIMARY KEY REFERENCES contents(id) ON DELETE CASCADE,
    portrait TEXT NOT NULL DEFAULT '',
    landscape TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_items_task_id ON publish_task_items(task_id);
CREATE INDEX IF NOT EXISTS idx_items_status ON publish_task_items(status);
CREATE INDEX IF NOT EXISTS idx_accounts_platform ON accounts(platform);
)SQL";

// Must stay equal to the publish_tasks definition in SCHEMA_SQL, or migrated and new databases
// would differ. IF NOT EXISTS is left out on purpose: the migration has just renamed the old
// table, so a name still taken must raise an error and roll back.
constexpr const char* TASKS_TABLE_SQL = R"SQL(
CREATE TABLE publish_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_id INTEGER NOT NULL REFERENCES contents(id) ON DELETE RESTRICT,
    mode TEXT NOT NULL DEFAULT 'now',
    scheduled_at TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'queued',
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
))SQL";

constexpr const char* ITEMS_TABLE_SQL = R"SQL(
CREATE TABLE publish_task_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id INTEGER NOT NULL REFERENCES publish_tasks(id) ON DELETE CASCADE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE RESTRICT,
    status TEXT NOT NULL DEFAULT 'queued',
    result_reason TEXT NOT NULL DEFAULT '',
    evidence_path TEXT NOT NULL DEFAULT '',
    started_at TEXT NOT NULL DEFAULT '',
    finished_at TEXT NOT NULL DEFAULT '',
    result_cause TEXT,
    UNIQUE(task_id, account_id)
))SQL";

} // namespace

// RAII for a prepared statement: taken from the connection's cache of recently used statements
// when one with the same text is free, otherwise prepared; handed back reset and unbound. Start-up
// repair and every publish run the same few statements thousands of times, and preparing them
// again each time cost as much as running them.
class Database::Statement {
public:
    // Never throws on bad SQL: the result code and the extra-statement flag are kept for
    // _prepare_checks, which has to run before the statement is used. The caller must hold the
    // owner's lock, because the cache has none of its own.
    Statement(Database& owner, const QString& sql) : _owner(owner) {
        if ((_stmt = owner._take_cached(sql))) {
            _rc = SQLITE_OK;
            _cached = true;
            return;
        }
        const QByteArray utf8 = sql.toUtf8();
        const char* tail = nullptr;
        // Compiles the first statement only and points tail at the rest. Empty or comment-only
        // text gives SQLITE_OK with a null statement, so callers test get() before binding.
        _rc = sqlite3_prepare_v2(owner._conn, utf8.constData(), int(utf8.size()), &_stmt, &tail);
        if (_rc == SQLITE_OK && tail && *tail) {
            // The rest of the text would be ignored without a word; refuse it instead.
            sqlite3_stmt* next = nullptr;
            // Compiling the tail tells harmless leftovers from a second statement: "SELECT 1; "
            // yields null with SQLITE_OK and passes, while "SELECT 1; SELECT 2" yields a statement
            // and is refused. A tail that does not compile is refused as well.
            const int rc = sqlite3_prepare_v2(owner._conn, tail, int(utf8.constData() + utf8.size() - tail),
                                              &next, nullptr);
            sqlite3_finalize(next);
            if (rc != SQLITE_OK || next)
                _extra = true;
        }
        // A refused or failed statement stays out of the cache, and so does one the full cache
        // cannot take; the destructor then finalizes it.
        if (_rc == SQLITE_OK && _stmt && !_extra)
            _cached = owner._add_cached(sql, _stmt);
    }
    ~Statement() {
        if (!_cached) {
            sqlite3_finalize(_stmt);
            return;
        }
        // A statement left stepped would keep its read transaction open.
        sqlite3_reset(_stmt);
        // Frees SQLite's copies of bound text and blobs, which could otherwise stay in memory as
        // long as the statement is cached.
        sqlite3_clear_bindings(_stmt);
        _owner._give_back(_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    int rc() const { return _rc; }
    sqlite3_stmt* get() const { return _stmt; }
    bool has_extra_statement() const { return _extra; }

    // Also readies the statement for another run: executemany() calls this once per parameter set,
    // and SQLite refuses new bindings on a statement that has been stepped but not reset.
    int bind(const QVariantList& params) {
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
        // SQLite would treat a parameter left unbound as NULL without complaint, so a wrong count
        // is turned into SQLITE_RANGE here, and _throw words it as a count mismatch.
        const int expected = sqlite3_bind_parameter_count(_stmt);
        if (expected != params.size())
            return SQLITE_RANGE;
        for (int i = 0; i < params.size(); ++i) {
            const QVariant& v = params.at(i);
            int rc = SQLITE_OK;
            // SQLite numbers parameters from 1, the list from 0.
            const int idx = i + 1;
            // In Qt 6 a variant holding a null QString is not itself null, so it goes on to the
            // text case and is bound as '', which the NOT NULL columns accept.
            if (!v.isValid() || v.isNull()) {
                rc = sqlite3_bind_null(_stmt, idx);
            } else {
                switch (v.typeId()) {
                case QMetaType::Bool:
                case QMetaType::Int:
                case QMetaType::UInt:
                case QMetaType::LongLong:
                case QMetaType::ULongLong:
                case QMetaType::Short:
                case QMetaType::UShort:
                case QMetaType::Long:
                case QMetaType::ULong:
                    rc = sqlite3_bind_int64(_stmt, idx, v.toLongLong());
                    break;
                case QMetaType::Double:
                case QMetaType::Float:
                    rc = sqlite3_bind_double(_stmt, idx, v.toDouble());
                    break;
                case QMetaType::QByteArray: {
                    const QByteArray b = v.toByteArray();
                    // SQLITE_TRANSIENT makes SQLite copy the bytes at once; b is gone at the end
                    // of this case, long before the statement is stepped.
                    rc = sqlite3_bind_blob64(_stmt, idx, b.constData(), sqlite3_uint64(b.size()),
                                             SQLITE_TRANSIENT);
                    break;
                }
                default: {
                    // Every type not listed above is stored as its string form; one that QVariant
                    // cannot turn into a string ends up as empty text.
                    const QByteArray t = v.toString().toUtf8();
                    rc = sqlite3_bind_text64(_stmt, idx, t.constData(), sqlite3_uint64(t.size()),
                                             SQLITE_TRANSIENT, SQLITE_UTF8);
                    break;
                }
                }
            }
            if (rc != SQLITE_OK)
                return rc;
        }
        return SQLITE_OK;
    }

    // Column names are made once per statement and shared by every row; inserting them in key
    // order with an end hint spares the map its lookups.
    Row row() {
        // For SELECT b, a the list becomes (a, 1), (b, 0): sorted by name, each entry still
        // knowing its column number. It belongs to this Statement object and not to the cached
        // statement, so the next use reads the names afresh.
        if (_names.isEmpty()) {
            const int n = sqlite3_column_count(_stmt);
            for (int i = 0; i < n; ++i)
                _names.append({QString::fromUtf8(sqlite3_column_name(_stmt, i)), i});
            std::sort(_names.begin(), _names.end());
        }
        Row r;
        for (const auto& [name, i] : _names)
            r.insert(r.cend(), name, column(i));
        return r;
    }

    // Goes by the type of the stored value, not the declared column type, so one column can give
    // different variant types in different rows. Text and blobs are copied, since SQLite's
    // pointers last only until the next step or reset. NULL becomes an invalid QVariant.
    QVariant column(int i) const {
        switch (sqlite3_column_type(_stmt, i)) {
        case SQLITE_INTEGER:
            return QVariant::fromValue<qlonglong>(sqlite3_column_int64(_stmt, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(_stmt, i);
        case SQLITE_TEXT:
            return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(_stmt, i)),
                                     sqlite3_column_bytes(_stmt, i));
        case SQLITE_BLOB:
            return QByteArray(static_cast<const char*>(sqlite3_column_blob(_stmt, i)),
                              sqlite3_column_bytes(_stmt, i));
        default:
            return QVariant();
        }
    }

private:
    Database& _owner;
    sqlite3_stmt* _stmt = nullptr;
    int _rc = SQLITE_OK;
    bool _extra = false;
    bool _cached = false;
    QList<std::pair<QString, int>> _names;
};

// Works on the primary code. A duplicate key, for instance, arrives from _throw as the extended
// code 2067 = 19 + 8 * 256, whose low byte 19 is SQLITE_CONSTRAINT.
bool DbError::is_constraint() const noexcept {
    return code() == SQLITE_CONSTRAINT;
}
// ON DELETE RESTRICT runs as a trigger: SQLite reports it as SQLITE_CONSTRAINT_TRIGGER with the
// foreign-key text, not as SQLITE_CONSTRAINT_FOREIGNKEY.
bool DbError::is_foreign_key() const noexcept {
    return _extended == SQLITE_CONSTRAINT_FOREIGNKEY ||
           (_extended == SQLITE_CONSTRAINT_TRIGGER &&
            message() == QLatin1String("FOREIGN KEY constraint failed"));
}

// BUSY means another connection holds the file, LOCKED a conflict inside this connection or a
// shared cache. Both can pass with time, which is why _enable_wal() retries on them.
bool DbError::is_busy() const noexcept {
    return code() == SQLITE_BUSY || code() == SQLITE_LOCKED;
}

// Picks a plain sentence by primary code and adds SQLite's own message in brackets. Constraint
// errors have no case here and get the general sentence.
QString DbError::user_text() const {
    QString what;
    switch (code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        what = QStringLiteral("数据库正被其他程序占用");
        break;
    case SQLITE_FULL:
        what = QStringLiteral("磁盘空间已满");
        break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
        what = QStringLiteral("数据库文件无法写入");
        break;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        what = QStringLiteral("数据库读写出错");
        break;
    default:
        what = QStringLiteral("数据库操作失败");
    }
    return QStringLiteral("%1，本次操作未执行，请稍后重试。\n（%2）").arg(what, message());
}

Database::Database(const QString& path) {
    _db_path = path.isEmpty() ? QDir(app_paths::get_data_dir()).filePath(QStringLiteral("tarn.db")) : path;
    QDir().mkpath(QFileInfo(_db_path).absolutePath());
    try {
        _open();
        _configure();
        _check_version();
        _backup_before_upgrade();
        _create_schema();
        _migrate_legacy_schema();
        _add_missing_columns();
        _ensure_indexes();
        _record_version();
    } catch (...) {
        // No destructor runs for an object whose construction failed.
        _drop_cached_statements();
        if (_conn) {
            sqlite3_close_v2(_conn);
            _conn = nullptr;
        }
        throw;
    }
    qCInfo(lcDb).noquote() << QStringLiteral("数据库已就绪：%1").arg(_db_path);
}

Database::~Database() {
    if (_conn)
        close();
}

Database& Database::instance() {
    // Held during the whole opening, so two threads asking at once get the same object. If the
    // constructor throws, nothing is added and g_instance stays null, so the next call tries
    // again. After close() of the shared object, a call opens a new one.
    std::lock_guard guard(g_instance_lock);
    if (!g_instance) {
        opened_instances().push_back(std::make_unique<Database>());
        g_instance = opened_instances().back().get();
    }
    return *g_instance;
}

// Lets a caller ask without opening the database, which instance() would do.
bool Database::has_instance() {
    std::lock_guard guard(g_instance_lock);
    return g_instance != nullptr;
}

void Database::_throw(int rc, const QString& context) const {
    const int ext = _conn ? sqlite3_extended_errcode(_conn) : rc;
    QString msg = _conn ? QString::fromUtf8(sqlite3_errmsg(_conn)) : QString::fromUtf8(sqlite3_errstr(rc));
    if (rc == SQLITE_RANGE && !context.isEmpty())
        msg = QStringLiteral("参数个数不符：%1").arg(context);
    _note_damage(ext ? ext : rc, msg);
    throw DbError(msg, ext ? ext : rc);
}

void Database::_open() {
    const QByteArray path = long_paths::sqlite_path(_db_path);
    const int rc =
        sqlite3_open_v2(path.constData(), &_conn,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString msg =
            _conn ? QString::fromUtf8(sqlite3_errmsg(_conn)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(_conn);
        _conn = nullptr;
        throw DbError(QStringLiteral("%1：%2").arg(msg, _db_path), rc);
    }
    sqlite3_extended_result_codes(_conn, 1);
    // SQLite opens a write-protected file read-only without a word; every later write would fail.
    if (sqlite3_db_readonly(_conn, "main") == 1)
        throw DbError(QStringLiteral("数据库文件只读，无法写入：%1").arg(QDir::toNativeSeparators(_db_path)),
                      SQLITE_READONLY);
}

void Database::_configure() {
    // execute() and query() take the same lock again, here and in other methods that hold it, so
    // it has to stay a recursive one.
    std::lock_guard lock(_lock);
    // First, so that the statements after it already wait for a lock held by another program.
    execute(QStringLiteral("PRAGMA busy_timeout = %1").arg(BUSY_TIMEOUT_MS));
    // SQLite keeps this setting per connection and not in the file; without it the REFERENCES
    // clauses would not be enforced.
    execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    _enable_wal();
    // With a write-ahead log, NORMAL skips the disk sync at each commit: a power cut may lose the
    // latest commits but does not damage the database.
    execute(QStringLiteral("PRAGMA synchronous = NORMAL"));
    // The log is written back into the database once it reaches 1000 pages, about 4 MB with
    // 4096-byte pages.
    execute(QStringLiteral("PRAGMA wal_autocheckpoint = 1000"));
}

// A failure is logged and not thrown, since the database also works in its old journal mode, only
// with more waiting between readers and writers.
void Database::_enable_wal() {
    // Changing the journal mode needs the database to itself: while another program holds it,
    // SQLite answers with the old mode (or "locked") at once, so wait as long as for any lock.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QString mode;
        try {
            const Rows rows = query(QStringLiteral("PRAGMA journal_mode = WAL"));
            mode = rows.isEmpty() ? QString() : rows.first().first().toString();
        } catch (const DbError& e) {
            if (!e.is_busy() || waited.elapsed() >= BUSY_TIMEOUT_MS) {
                qCWarning(lcDb).noquote() << QStringLiteral("SQLite WAL 启用失败：%1").arg(e.message());
                return;
            }
            QThread::msleep(50);
            continue;
        }
        if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
            return;
        // An in-memory database never has a write-ahead log; waiting would not change that.
        if (mode.compare(QLatin1String("memory"), Qt::CaseInsensitive) == 0 ||
            waited.elapsed() >= BUSY_TIMEOUT_MS) {
            qCWarning(lcDb).noquote() << QStringLiteral("SQLite 未能启用 WAL（当前模式：%1）").arg(mode);
            return;
        }
        QThread::msleep(50);
    }
}

void Database::_check_version() {
    // A new file has user_version 0 and passes. Lower numbers pass too and are raised later by
    // _record_version(); only a number above SCHEMA_VERSION is refused.
    const qint64 version = scalar(QStringLiteral("PRAGMA user_version")).toLongLong();
    if (version > SCHEMA_VERSION)
        throw DbError(QStringLiteral("数据库由更新版本的岚帆 Tarn 写入（结构版本 %1，本程序支持 %2），"
                                     "为避免损坏数据已拒绝打开：%3")
                          .arg(version)
                          .arg(SCHEMA_VERSION)
                          .arg(QDir::toNativeSeparators(_db_path)),
                      SQLITE_CANTOPEN);
}

void Database::_note_damage(int code, const QString& message) const {
    if (db_integrity::is_corruption_code(code))
        db_integrity::Guard::instance().report(_db_path, message);
}

void Database::_backup_before_upgrade(bool rebuild) {
    // A layout about to change gets a copy first, taken before any statement alters it. A layout
    // whose upgrade stays blocked would otherwise be copied at every opening: one copy per old
    // version is kept.
    const qint64 version = scalar(QStringLiteral("PRAGMA user_version")).toLongLong();
    if (version >= SCHEMA_VERSION && !rebuild)
        return;
    if (!scalar(QStringLiteral(
                    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'publish_task_items'"))
             .isValid())
        return;
    const QString tag = QStringLiteral("_before_upgrade_v%1").arg(version);
    for (const QString& existing : db_backup::list_backups(db_backup::backups_dir(_db_path)))
        if (QFileInfo(existing).completeBaseName().endsWith(tag))
            return;
    db_backup::backup_connection(_conn, _db_path, tag);
}

void Database::_record_version() {
    // A layout whose upgrade is still blocked is not yet the current one.
    if (!_legacy_problem.isEmpty())
        return;
    // Writes only when the number has to rise, so an ordinary start leaves the file untouched. The
    // migration goes by the foreign keys it finds and not by this number, so a blocked upgrade is
    // tried again at the next opening.
    if (scalar(QStringLiteral("PRAGMA user_version")).toLongLong() < SCHEMA_VERSION)
        execute(QStringLiteral("PRAGMA user_version = %1").arg(SCHEMA_VERSION));
}

void Database::_exec_script(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(_conn, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const QString msg = err ? QString::fromUtf8(err) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(err);
        _note_damage(sqlite3_extended_errcode(_conn), msg);
        throw DbError(msg, sqlite3_extended_errcode(_conn));
    }
}

void Database::_create_schema() {
    std::lock_guard lock(_lock);
    _exec_script(SCHEMA_SQL);
}

// Columns added after a table was first shipped: an older file gets them empty.
void Database::_add_missing_columns() {
    std::lock_guard lock(_lock);
    bool has_cause = false;
    for (const Row& column : query(QStringLiteral("PRAGMA table_info(publish_task_items)")))
        has_cause =
            has_cause || column.value(QStringLiteral("name")).toString() == QLatin1String("result_cause");
    // Why the engine's run ended as it did (its typed cause); NULL for items from before.
    if (!has_cause)
        _exec_script("ALTER TABLE publish_task_items ADD COLUMN result_cause TEXT");
    bool has_retired = false;
    for (const Row& column : query(QStringLiteral("PRAGMA table_info(accounts)")))
        has_retired =
            has_retired || column.value(QStringLiteral("name")).toString() == QLatin1String("retired_at");
    // When an account was taken out of use (empty: in use); every account of an older file is.
    if (!has_retired)
        _exec_script("ALTER TABLE accounts ADD COLUMN retired_at TEXT NOT NULL DEFAULT ''");
}

void Database::_ensure_indexes() {
    std::lock_guard lock(_lock);
    // The index of logged-out accounts leaves retired ones out, so that counting and listing those
    // that ask for a login reads the index alone (an older file's covered every red account).
    if (const QVariant red = scalar(QStringLiteral(
            "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_accounts_red'"));
        !red.isNull() && !red.toString().contains(QLatin1String("retired_at")))
        _exec_script("DROP INDEX idx_accounts_red");
    _exec_script("CREATE INDEX IF NOT EXISTS idx_items_task_id ON publish_task_items(task_id);"
                 "CREATE INDEX IF NOT EXISTS idx_items_status ON publish_task_items(status);"
                 "CREATE INDEX IF NOT EXISTS idx_accounts_platform ON accounts(platform);"
                 "CREATE INDEX IF NOT EXISTS idx_items_task_status ON publish_task_items(task_id, status);"
                 "CREATE INDEX IF NOT EXISTS idx_tasks_due ON publish_tasks(status, mode, scheduled_at);"
                 // Today's failures for the home page: only failed and unknown items, so it stays small.
                 "CREATE INDEX IF NOT EXISTS idx_items_attention ON publish_task_items(finished_at) "
                 "WHERE status IN ('failed', 'unknown');"
                 // Today's publishes that left optional steps unset, for the same card.
                 "CREATE INDEX IF NOT EXISTS idx_items_partial ON publish_task_items(finished_at) "
                 "WHERE result_cause = 'published' AND result_reason <> '';"
                 // The items a user cancelled, counted apart from failures on every ledger read.
                 "CREATE INDEX IF NOT EXISTS idx_items_cancelled ON publish_task_items(task_id) "
                 "WHERE status = 'failed' AND result_cause = 'cancelled';"
                 // The home page's logged-out accounts, read at every start: a few among thousands.
                 "CREATE INDEX IF NOT EXISTS idx_accounts_red ON accounts(platform, account_name) "
                 "WHERE status = 'red' AND retired_at = '';"
                 // The home page counts contents at every start; the table itself holds every body
                 // and media list, so counting it read megabytes.
                 "CREATE INDEX IF NOT EXISTS idx_contents_status ON contents(status);"
                 // The publish center's content chooser lists titles by state, newest first: read
                 // from the table, each row brings its body and media list (54 ms for 50,000
                 // contents), from this alone 10 ms.
                 "CREATE INDEX IF NOT EXISTS idx_contents_choices ON contents(status, id, type, title, "
                 "created_at);"
                 // The pacing rules weigh the starts of the last day or so; without it every
                 // decision after a task is queued, and every preview of a new task, reads the
                 // whole ledger (about 90 ms at 600,000 items).
                 "CREATE INDEX IF NOT EXISTS idx_items_started ON publish_task_items(started_at) "
                 "WHERE started_at <> '';"
                 // The accounts page counts the retired accounts at every read: a few, among a
                 // roster it would otherwise walk whole (about 20 ms at 200,000 accounts).
                 "CREATE INDEX IF NOT EXISTS idx_accounts_retired ON accounts(retired_at) "
                 "WHERE retired_at <> '';"
                 // The accounts page's group filter lists the distinct groups at every refresh.
                 "CREATE INDEX IF NOT EXISTS idx_accounts_group ON accounts(group_name);"
                 // A content's tasks: the repeat-publish check before a new task and the check that
                 // keeps a content with history from being deleted read every task without it
                 // (290 and 16 ms at 200,000 tasks).
                 "CREATE INDEX IF NOT EXISTS idx_tasks_content ON publish_tasks(content_id);"
                 // The tasks page counts the failures of the whole history by cause at every
                 // refresh: read from this alone it costs about 9 ms at 150,000 failures, from the
                 // table about 70 ms.
                 "CREATE INDEX IF NOT EXISTS idx_items_attention_cause ON publish_task_items(status, "
                 "result_cause, account_id) WHERE status IN ('failed', 'unknown');");
    try {
        _exec_script("CREATE UNIQUE INDEX IF NOT EXISTS uq_accounts_platform_name ON accounts(platform, "
                     "account_name)");
    } catch (const DbError& e) {
        if (!e.is_constraint())
            throw;
        qCWarning(lcDb).noquote() << QStringLiteral("账号表存在重复的平台/账号名，暂不创建唯一索引");
    }
    // The table's own UNIQUE(task_id, account_id) already keeps an index on exactly these columns;
    // a second one only costs space (about 9 MB at 600,000 items) and every insert. Tables from
    // before that constraint get the index by name.
    bool table_unique = false;
    for (const Row& index : query(QStringLiteral("PRAGMA index_list(publish_task_items)"))) {
        if (index.value(QStringLiteral("origin")).toString() != QLatin1String("u"))
            continue;
        QStringList columns;
        for (const Row& c : query(QStringLiteral("PRAGMA index_info(\"%1\")")
                                      .arg(index.value(QStringLiteral("name")).toString())))
            columns << c.value(QStringLiteral("name")).toString();
        table_unique =
            table_unique || columns == QStringList{QStringLiteral("task_id"), QStringLiteral("account_id")};
    }
    if (table_unique) {
        _exec_script("DROP INDEX IF EXISTS uq_items_task_account");
        return;
    }
    try {
        _exec_script("CREATE UNIQUE INDEX IF NOT EXISTS uq_items_task_account ON publish_task_items(task_id, "
                     "account_id)");
    } catch (const DbError& e) {
        if (!e.is_constraint())
            throw;
        qCWarning(lcDb).noquote() << QStringLiteral("发布任务存在重复账号明细，暂不创建唯一索引");
    }
}

void Database::_migrate_legacy_schema() {
    std::lock_guard lock(_lock);
    const QString failed = QStringLiteral("旧数据库外键迁移失败，保留原数据");
    bool rebuild_tasks = false;
    bool rebuild_items = false;
    try {
        auto references = [this](const char* table) {
            QStringList targets;
            for (const Row& r :
                 query(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(QLatin1String(table))))
                targets << r.value(QStringLiteral("table")).toString();
            return targets;
        };
        const QStringList task_refs = references("publish_tasks");
        const QStringList item_refs = references("publish_task_items");
        rebuild_tasks = !task_refs.contains(QStringLiteral("contents"));
        rebuild_items = !(item_refs.contains(QStringLiteral("publish_tasks")) &&
                          item_refs.contains(QStringLiteral("accounts")));
        if (!rebuild_tasks && !rebuild_items)
            return;

        const bool orphan_task =
            scalar(QStringLiteral("SELECT 1 FROM publish_tasks t WHERE NOT EXISTS "
                                  "(SELECT 1 FROM contents c WHERE c.id = t.content_id) LIMIT 1"))
                .isValid();
        const bool orphan_item =
            scalar(QStringLiteral("SELECT 1 FROM publish_task_items i WHERE "
                                  "NOT EXISTS (SELECT 1 FROM publish_tasks t WHERE t.id = i.task_id) OR "
                                  "NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = i.account_id) LIMIT 1"))
                .isValid();
        if (orphan_task || orphan_item) {
            _legacy_problem =
                QStringLiteral(
                    "检测到旧数据库孤儿引用，跳过外键迁移（任务=%1，明细=%2）；请先导出/清理孤儿记录")
                    .arg(orphan_task ? QLatin1String("True") : QLatin1String("False"),
                         orphan_item ? QLatin1String("True") : QLatin1String("False"));
            qCWarning(lcDb).noquote() << _legacy_problem;
            return;
        }
    } catch (const DbError& e) {
        // An old table too odd to read: keep it as it is and let the opening go on.
        _legacy_problem = QStringLiteral("%1：%2").arg(failed, e.message());
        qCCritical(lcDb).noquote() << logging_setup::with_trace(failed, e.message());
        return;
    }

    auto rollback = [this] {
        if (!sqlite3_get_autocommit(_conn))
            sqlite3_exec(_conn, "ROLLBACK", nullptr, nullptr, nullptr);
    };
    const char* copy_items =
        "INSERT INTO publish_task_items (id, task_id, account_id, status, result_reason, "
        "evidence_path, started_at, finished_at) SELECT id, task_id, account_id, status, "
        "result_reason, evidence_path, started_at, finished_at FROM publish_task_items__legacy;"
        "DROP TABLE publish_task_items__legacy;";
    // The rebuilt tables would count on from the highest id still stored; ids handed out earlier
    // (rows deleted since) must not come back, or a new item would reuse an old evidence folder.
    auto sequence_of = [this](const char* table) -> qint64 {
        if (!scalar(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'")).isValid())
            return 0;
        return scalar(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = ?"),
                      {QLatin1String(table)})
            .toLongLong();
    };
    auto keep_sequence = [this](const char* table, qint64 old_seq) {
        if (old_seq <= 0)
            return;
        const QString name = QLatin1String(table);
        execute(QStringLiteral("INSERT INTO sqlite_sequence (name, seq) SELECT ?, 0 WHERE NOT EXISTS "
                               "(SELECT 1 FROM sqlite_sequence WHERE name = ?)"),
                {name, name});
        execute(QStringLiteral("UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?"),
                {old_seq, name, old_seq});
    };
    _backup_before_upgrade(true);
    try {
        _exec_script("PRAGMA foreign_keys = OFF");
        _exec_script("BEGIN IMMEDIATE");
        const qint64 tasks_seq = sequence_of("publish_tasks");
        const qint64 items_seq = sequence_of("publish_task_items");
        if (rebuild_tasks) {
            _exec_script("DROP INDEX IF EXISTS idx_items_task_id; DROP INDEX IF EXISTS idx_items_status;"
                         "ALTER TABLE publish_tasks RENAME TO publish_tasks__legacy;");
            _exec_script(TASKS_TABLE_SQL);
            _exec_script(
                "INSERT INTO publish_tasks (id, content_id, mode, scheduled_at, status, created_at) "
                "SELECT id, content_id, mode, scheduled_at, status, created_at FROM publish_tasks__legacy;"
                "DROP TABLE publish_tasks__legacy;");
        }
        // When only the tasks table was old, the rename above carried the items' reference along to
        // publish_tasks__legacy, which is gone now: the items table is rebuilt to point at the new one.
        if (rebuild_items || rebuild_tasks) {
            _exec_script("ALTER TABLE publish_task_items RENAME TO publish_task_items__legacy;");
            _exec_script(ITEMS_TABLE_SQL);
            _exec_script(copy_items);
        }
        keep_sequence("publish_tasks", tasks_seq);
        keep_sequence("publish_task_items", items_seq);
        _exec_script("COMMIT");
        qCInfo(lcDb).noquote() << QStringLiteral("旧数据库外键约束迁移完成");
    } catch (const DbError& e) {
        rollback();
        _legacy_problem = QStringLiteral("%1：%2").arg(failed, e.message());
        qCCritical(lcDb).noquote() << logging_setup::with_trace(failed, e.message());
    } catch (...) {
        rollback();
        sqlite3_exec(_conn, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
        throw;
    }
    sqlite3_exec(_conn, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
}

// The gate between making a Statement and using it. A passing statement may still be null, for
// text without any SQL.
void Database::_prepare_checks(const Statement& st) const {
    if (st.rc() != SQLITE_OK)
        _throw(st.rc());
    if (st.has_extra_statement())
        throw DbError(QStringLiteral("You can only execute one statement at a time."), SQLITE_MISUSE);
    if (_transaction_depth > 0 && sqlite3_get_autocommit(_conn)) {
        // SQLite rolled the whole transaction back by itself (disk full, I/O error) and the block
        // went on: a statement now would commit on its own, outside the block it was written for.
        throw DbError(QStringLiteral("事务已被 SQLite 回滚，块内语句不再执行"), SQLITE_ABORT_ROLLBACK);
    }
}

ExecResult Database::execute(const QString& sql, const QVariantList& params) {
    // Declared before the Statement, so it is released after it: the statement is reset and
    // returned to the cache while the lock is still held.
    std::lock_guard lock(_lock);
    Statement st(*this, sql);
    _prepare_checks(st);
    if (!st.get())
        return {sqlite3_last_insert_rowid(_conn), 0};
    if (const int rc = st.bind(params); rc != SQLITE_OK)
        _throw(rc, sql);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        _throw(rc);
    // Both numbers belong to the connection: the id comes from its latest INSERT, the count from
    // its latest INSERT, UPDATE or DELETE. They describe this statement only if it is of that
    // kind, and the lock keeps other threads from changing them first.
    return {sqlite3_last_insert_rowid(_conn), sqlite3_changes64(_conn)};
}

// Compiles once and runs once per set, adding up the counts: three single-row inserts give 3. It
// opens no transaction, so outside one each set commits by itself and a failure leaves the earlier
// sets stored. An empty list runs nothing.
ExecResult Database::executemany(const QString& sql, const QList<QVariantList>& param_sets) {
    std::lock_guard lock(_lock);
    Statement st(*this, sql);
    _prepare_checks(st);
    ExecResult total;
    total.lastrowid = sqlite3_last_insert_rowid(_conn);
    if (!st.get())
        return total;
    for (const QVariantList& params : param_sets) {
        if (const int rc = st.bind(params); rc != SQLITE_OK)
            _throw(rc, sql);
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE)
            _throw(rc);
        total.rowcount += sqlite3_changes64(_conn);
        total.lastrowid = sqlite3_last_insert_rowid(_conn);
    }
    return total;
}

// Holds the whole result in memory and releases the lock on return, so callers may run other
// statements while going through the rows. for_each_row() suits large results better.
Rows Database::query(const QString& sql, const QVariantList& params) {
    std::lock_guard lock(_lock);
    Statement st(*this, sql);
    _prepare_checks(st);
    Rows rows;
    if (!st.get())
        return rows;
    if (const int rc = st.bind(params); rc != SQLITE_OK)
        _throw(rc, sql);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        rows.append(st.row());
    if (rc != SQLITE_DONE)
        _throw(rc);
    return rows;
}

qint64 RowView::integer(int column) const {
    return sqlite3_column_int64(_stmt, column);
}
double RowView::real(int column) const {
    return sqlite3_column_double(_stmt, column);
}
// The view points into SQLite's memory and is valid only until the next step or another conversion
// of the same column. NULL gives a null view, empty text a non-null one of length 0. The text is
// fetched before its length, because fetching may convert the value.
QByteArrayView RowView::utf8(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    return data ? QByteArrayView(data, sqlite3_column_bytes(_stmt, column)) : QByteArrayView();
}
bool RowView::is_null(int column) const {
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}
// Copies the text, so unlike utf8() the result may be kept after the visit.
QString RowView::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    return data ? QString::fromUtf8(data, sqlite3_column_bytes(_stmt, column)) : QString();
}

// Streams rows without building a Row for each. The lock is held during every visit, so a slow one
// keeps other threads waiting. If visit throws, the Statement's destructor still resets the
// statement and ends its read.
void Database::for_each_row(const QString& sql, const QVariantList& params,
                            const std::function<void(const RowView&)>& visit) {
    std::lock_guard lock(_lock);
    Statement st(*this, sql);
    _prepare_checks(st);
    if (!st.get())
        return;
    if (const int rc = st.bind(params); rc != SQLITE_OK)
        _throw(rc, sql);
    // One view serves all rows and shows whichever row was stepped to last, so visit must not keep
    // it.
    const RowView view(st.get());
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        visit(view);
    if (rc != SQLITE_DONE)
        _throw(rc);
}

// Reads the complete result before taking the first row, so a query that can match many rows
// should carry its own LIMIT 1. No match gives an empty Row.
Row Database::query_one(const QString& sql, const QVariantList& params) {
    Rows rows = query(sql, params);
    return rows.isEmpty() ? Row() : rows.first();
}

// Steps once and ignores further rows. No row and a NULL value both come back as an invalid
// QVariant, so a caller testing for existence should select a constant, as the orphan checks do.
QVariant Database::scalar(const QString& sql, const QVariantList& params) {
    std::lock_guard lock(_lock);
    Statement st(*this, sql);
    _prepare_checks(st);
    if (!st.get())
        return {};
    if (const int rc = st.bind(params); rc != SQLITE_OK)
        _throw(rc, sql);
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW)
        return st.column(0);
    if (rc != SQLITE_DONE)
        _throw(rc);
    return {};
}

// Returns the savepoint name that _commit() or _rollback() needs later; an empty name stands for
// the outermost transaction. The depth rises only after the SQL succeeded, so a failed BEGIN
// leaves nothing to undo. Inside an open transaction the immediate flag has no effect.
QString Database::_begin(bool immediate) {
    if (_transaction_depth == 0) {
        _exec_script(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
        ++_transaction_depth;
        return {};
    }
    if (sqlite3_get_autocommit(_conn)) {
        // SQLite already rolled the outer transaction back (disk full, I/O error);
        // a savepoint here would silently start a new, unrelated transaction.
        throw DbError(QStringLiteral("外层事务已被 SQLite 回滚"), SQLITE_ABORT_ROLLBACK);
    }
    // The counter only goes up here, so sibling and nested blocks never share a name: if it stands
    // at 4, this block becomes tarn_sp_5.
    const QString name = QStringLiteral("tarn_sp_%1").arg(++_savepoint_seq);
    _exec_script(QStringLiteral("SAVEPOINT %1").arg(name).toUtf8().constData());
    ++_transaction_depth;
    return name;
}

// If this throws, the depth is still raised, so the caller has to follow with _rollback(), which
// lowers it.
void Database::_commit(const QString& savepoint) {
    if (sqlite3_get_autocommit(_conn)) {
        // SQLite rolled the transaction back by itself and the caller swallowed that error:
        // reporting a commit would claim work that is not in the database.
        throw DbError(QStringLiteral("事务已被 SQLite 自动回滚，未能提交"), SQLITE_ABORT_ROLLBACK);
    }
    if (savepoint.isEmpty()) {
        _exec_script("COMMIT");
    } else {
        // Releasing only merges the work into the enclosing block; nothing is final until the
        // outermost COMMIT.
        _exec_script(QStringLiteral("RELEASE SAVEPOINT %1").arg(savepoint).toUtf8().constData());
    }
    --_transaction_depth;
}

Database::SyncedCommit::SyncedCommit(Database& db) : _db(db) {
    // SQLite refuses to change the level inside a transaction, and a nested block's commit is
    // its outer block's.
    if (_db._transaction_depth > 0 || !sqlite3_get_autocommit(_db._conn))
        throw DbError(QStringLiteral("同步提交只能用于最外层事务"), SQLITE_MISUSE);
    _previous = int(_db.scalar(QStringLiteral("PRAGMA synchronous")).toLongLong());
    // FULL in WAL mode syncs the log at this commit: one fsync, where a checkpoint would also copy
    // the pages into the database file and sync that as well.
    _db._exec_script("PRAGMA synchronous = FULL");
}

Database::SyncedCommit::~SyncedCommit() {
    const QByteArray sql = QByteArray("PRAGMA synchronous = ") + QByteArray::number(_previous);
    if (sqlite3_exec(_db._conn, sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        qCWarning(lcDb).noquote() << QStringLiteral("恢复 SQLite 同步级别失败：%1")
                                         .arg(QString::fromUtf8(sqlite3_errmsg(_db._conn)));
}

void Database::_rollback(const QString& savepoint) noexcept {
    // If SQLite has already rolled back there is nothing left to undo, but the depth must still
    // drop below, or the next block would be taken for a nested one.
    if (!sqlite3_get_autocommit(_conn)) {
        if (savepoint.isEmpty()) {
            sqlite3_exec(_conn, "ROLLBACK", nullptr, nullptr, nullptr);
        } else {
            const QByteArray sql =
                QStringLiteral("ROLLBACK TO SAVEPOINT %1; RELEASE SAVEPOINT %1").arg(savepoint).toUtf8();
            sqlite3_exec(_conn, sql.constData(), nullptr, nullptr, nullptr);
        }
    }
    --_transaction_depth;
}

sqlite3_stmt* Database::_take_cached(const QString& sql) {
    for (auto it = _statements.begin(); it != _statements.end(); ++it) {
        // A busy entry is in use further up the call chain, for example by for_each_row() whose
        // visitor runs the same SQL. Sharing it would reset the outer loop, so the inner call gets
        // a statement of its own.
        if (it->busy || it->sql != sql)
            continue;
        // Most recently used last, so that the first free entry is the one to drop.
        CachedStatement taken = std::move(*it);
        _statements.erase(it);
        taken.busy = true;
        _statements.push_back(std::move(taken));
        return _statements.back().stmt;
    }
    return nullptr;
}

// Returns false when every slot is busy; the statement then remains its creator's to finalize. On
// success the cache owns it, and it enters as busy because the creator is about to use it.
bool Database::_add_cached(const QString& sql, sqlite3_stmt* stmt) {
    if (_statements.size() >= MAX_CACHED_STATEMENTS) {
        // Entries are ordered by last use, so with A, B, C and A busy, B is dropped.
        const auto free = std::find_if(_statements.begin(), _statements.end(),
                                       [](const CachedStatement& c) { return !c.busy; });
        if (free == _statements.end())
            return false;
        sqlite3_finalize(free->stmt);
        _statements.erase(free);
    }
    _statements.push_back({sql, stmt, true});
    return true;
}

// Looks up by pointer, since two entries may have the same SQL text. The entry keeps its place in
// the order.
void Database::_give_back(sqlite3_stmt* stmt) {
    for (CachedStatement& c : _statements)
        if (c.stmt == stmt)
            c.busy = false;
}

// Finalizes busy entries too, so no Statement may still be alive when this runs.
void Database::_drop_cached_statements() {
    for (const CachedStatement& c : _statements)
        sqlite3_finalize(c.stmt);
    _statements.clear();
}

void Database::close() {
    {
        // The inner block releases this lock before g_instance_lock is taken, so close() itself
        // never holds both.
        std::lock_guard lock(_lock);
        _drop_cached_statements();
        if (_conn) {
            // Work not yet committed is discarded. A second call finds no connection and an empty
            // cache, and does no harm.
            if (!sqlite3_get_autocommit(_conn))
                sqlite3_exec(_conn, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(_conn);
            _conn = nullptr;
        }
        _transaction_depth = 0;
    }
    std::lock_guard guard(g_instance_lock);
    // A Database opened separately on its own path must not clear the shared pointer.
    if (g_instance == this)
        g_instance = nullptr;
}

std::pair<bool, QString> Database::integrity_check() {
    std::lock_guard lock(_lock);
    Rows first;
    Rows fk;
    try {
        // Used directly and not through query(), so only the first row is read: it is "ok" for a
        // sound file and otherwise already describes a problem.
        Statement st(*this, QStringLiteral("PRAGMA integrity_check"));
        if (st.rc() != SQLITE_OK)
            _throw(st.rc());
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW)
            first.append(st.row());
        else if (rc != SQLITE_DONE)
            _throw(rc);
        fk = query(QStringLiteral("PRAGMA foreign_key_check"));
    } catch (const DbError& e) {
        return {false, e.message()};
    }
    const QString text = first.isEmpty() ? QString() : first.first().first().toString().trimmed();
    if (text.compare(QLatin1String("ok"), Qt::CaseInsensitive) != 0)
        return {false, QStringLiteral("integrity_check: %1").arg(text)};
    // foreign_key_check gives one row per violating reference, so the row count is the number
    // reported.
    if (!fk.isEmpty())
        return {false, QStringLiteral("foreign_key_check: %1 violation(s)").arg(fk.size())};
    return {true, QStringLiteral("ok")};
}

} // namespace tarn
