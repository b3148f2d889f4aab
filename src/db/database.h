#pragma once

#include "core/errors.h"
#include "core/row.h"

#include <QByteArrayView>
#include <QString>
#include <QVariantList>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tarn {

// One result row seen in place, without building a map: for long lists read on every refresh.
class RowView {
public:
    explicit RowView(sqlite3_stmt* stmt) : _stmt(stmt) {}
    qint64 integer(int column) const;
    double real(int column) const;
    QString text(int column) const;
    // The UTF-8 bytes in place, valid until the next row.
    QByteArrayView utf8(int column) const;
    bool is_null(int column) const;

private:
    sqlite3_stmt* _stmt;
};

struct ExecResult {
    qint64 lastrowid = 0;
    qint64 rowcount = 0;
};

// The one SQLite connection of the process, its schema and its transaction blocks.
class Database final {
public:
    static constexpr int BUSY_TIMEOUT_MS = 5000;
    // Layout version written to PRAGMA user_version; a database with a higher one was written by a
    // newer version of the application and is refused.
    static constexpr int SCHEMA_VERSION = 3; // 2: covers and per-platform texts; 3: retired accounts

    explicit Database(const QString& path = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The shared connection at data/tarn.db, opened on first use.
    static Database& instance();
    // True when a shared instance is open (does not open one).
    static bool has_instance();

    const QString& db_path() const { return _db_path; }

    ExecResult execute(const QString& sql, const QVariantList& params = {});
    ExecResult executemany(const QString& sql, const QList<QVariantList>& param_sets);
    Rows query(const QString& sql, const QVariantList& params = {});
    // First row or an empty Row.
    Row query_one(const QString& sql, const QVariantList& params = {});
    QVariant scalar(const QString& sql, const QVariantList& params = {});
    // Calls `visit` once per result row, in order.
    void for_each_row(const QString& sql, const QVariantList& params,
                      const std::function<void(const RowView&)>& visit);

    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT, or a savepoint when nested.
    // A normal end commits; an exception rolls back exactly this block and passes on unchanged.
    template <class F> decltype(auto) transaction(F&& body, bool immediate = true) {
        std::lock_guard lock(_lock);
        const QString sp = _begin(immediate);
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                _commit(sp);
            } else {
                decltype(auto) result = body();
                _commit(sp);
                return result;
            }
        } catch (...) {
            _rollback(sp);
            throw;
        }
    }

    // The same block, committed with the write-ahead log synced to the disk: what it commits
    // survives a power cut, which the connection's usual commits (synchronous = NORMAL) may not.
    // For the few commits that something outside the database acts on at once (an item handed to
    // the engine); only an outermost block can sync its commit.
    template <class F> decltype(auto) transaction_synced(F&& body) {
        std::lock_guard lock(_lock);
        const SyncedCommit synced(*this);
        return transaction(std::forward<F>(body));
    }

    int transaction_depth() const { return _transaction_depth; }
    int savepoint_seq() const { return _savepoint_seq; }

    // The raw connection, without the lock.
    sqlite3* conn() const { return _conn; }

    // Rolls back an open transaction, closes, and clears the shared instance if this is it.
    void close();

    // (true, "ok") when healthy; otherwise false and a short text.
    std::pair<bool, QString> integrity_check();

    // Why the upgrade of an older layout could not run at this opening (orphan rows, a failed
    // rebuild); empty when the layout is current.
    const QString& legacy_upgrade_problem() const { return _legacy_problem; }

private:
    void _open();
    void _configure();
    void _enable_wal();
    void _check_version();
    void _record_version();
    // `rebuild`: the old tables are rebuilt, whatever the version says.
    void _backup_before_upgrade(bool rebuild = false);
    // A damaged file stops publishing and is said once, whichever statement met it first.
    void _note_damage(int code, const QString& message) const;
    void _create_schema();
    void _migrate_legacy_schema();
    void _add_missing_columns();
    void _ensure_indexes();
    void _exec_script(const char* sql);
    QString _begin(bool immediate);
    void _commit(const QString& savepoint);
    void _rollback(const QString& savepoint) noexcept;
    [[noreturn]] void _throw(int rc, const QString& context = {}) const;
    // Raises the connection's sync level for one commit and puts it back however the block ends.
    class SyncedCommit {
    public:
        explicit SyncedCommit(Database& db);
        ~SyncedCommit();
        SyncedCommit(const SyncedCommit&) = delete;
        SyncedCommit& operator=(const SyncedCommit&) = delete;

    private:
        Database& _db;
        int _previous = 1;
    };
    class Statement;
    void _prepare_checks(const Statement& st) const;
    // Prepared statements kept between calls, keyed by their text.
    struct CachedStatement {
        QString sql;
        sqlite3_stmt* stmt = nullptr;
        bool busy = false; // lent to a Statement (a query may run inside another one's rows)
    };
    static constexpr size_t MAX_CACHED_STATEMENTS = 48;
    sqlite3_stmt* _take_cached(const QString& sql);
    bool _add_cached(const QString& sql, sqlite3_stmt* stmt);
    void _give_back(sqlite3_stmt* stmt);
    void _drop_cached_statements();

    QString _db_path;
    std::recursive_mutex _lock;
    int _transaction_depth = 0;
    int _savepoint_seq = 0;
    sqlite3* _conn = nullptr;
    std::vector<CachedStatement> _statements;
    QString _legacy_problem;
};

} // namespace tarn
