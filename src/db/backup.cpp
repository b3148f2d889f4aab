/*
 * Makes, lists, checks and restores copies of the SQLite database. Each backup passes through
 * copy_into, which fills a .part file, checks it and only then gives it its final name. The time
 * stamp in that name drives the rest: list_backups sorts by it, prune keeps the newest, and
 * daily_backup_due looks for today's date in it. restore goes the other way: it inspects the
 * backup, moves the current files aside, swaps the copy in and then settles items whose outcome
 * can't be known. Keeper runs the daily copy on a worker thread, one at a time.
 */
#include "db/backup.h"

#include "core/clock.h"
#include "core/long_paths.h"
#include "db/database.h"
#include "db/integrity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

#include <memory>

Q_LOGGING_CATEGORY(lcBackup, "tarn.db.backup")

namespace tarn::db_backup {

// Stored as result_reason on the items that restore turns to unknown.
const QString RESTORED_REASON = QStringLiteral(
    "已从备份恢复数据库：备份之后本条可能已被发布，无法确认；本条已转为待确认，请人工核验后再重试");

namespace {

// Captures the date and the time. Text may follow the time, so names with a tag or a counter
// match, while tarn_before_restore_ names don't, since digits must come right after "tarn_".
const QRegularExpression& backup_name() {
    static const QRegularExpression re(QStringLiteral("^tarn_(\\d{8})_(\\d{6})[^/\\\\]*\\.db$"));
    return re;
}

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1 << 20), 'f', 1);
}

// A function-local static is built at first use, so the hook can be set during static
// initialisation too. The reference lets the setter and the runner share one object.
std::function<void()>& before_restore_hook() {
    static std::function<void()> hook;
    return hook;
}

// Closes its handle on every way out of a scope. sqlite3_close_v2 accepts a null handle, so a
// Connection that was never opened is fine.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
    QString error() const { return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("无法打开"); }
};

int open(Connection& c, const QString& path, int flags) {
    const QByteArray p = long_paths::sqlite_path(path);
    const int rc = sqlite3_open_v2(p.constData(), &c.db, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails; it stays in `c` so that error()
    // can read the message and the destructor can close it.
    if (c.db) {
        sqlite3_extended_result_codes(c.db, 1);
        sqlite3_busy_timeout(c.db, Database::BUSY_TIMEOUT_MS);
    }
    return rc;
}

QString unique_name(const QString& dir, const QString& tag) {
    const QString stamp = clock::now().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString name = QStringLiteral("tarn_%1%2.db").arg(stamp, tag);
    // A second backup within the same second gets a counter before its tag:
    // tarn_20250314_090000.db is followed by tarn_20250314_090000_2.db.
    for (int n = 2; QFileInfo::exists(QDir(dir).filePath(name)); ++n)
        name = QStringLiteral("tarn_%1_%2%3.db").arg(stamp).arg(n).arg(tag);
    return QDir(dir).filePath(name);
}

// The list comes newest first, so everything from index KEEP on is the oldest part. Callers run
// this only after a successful copy, so a failing backup can't use up the good ones.
void prune(const QString& dir) {
    const QStringList all = list_backups(dir);
    for (qsizetype i = KEEP; i < all.size(); ++i) {
        if (QFile::remove(all[i]))
            qCInfo(lcBackup).noquote() << QStringLiteral("已删除较早的数据库备份：%1").arg(native(all[i]));
    }
    // A copy cut short by a crash or a kill.
    const QDateTime hour_ago = QDateTime::currentDateTime().addSecs(-3600);
    // The hour's grace spares the .part file of a copy that is still being written.
    for (const QFileInfo& part : QDir(dir).entryInfoList({QStringLiteral("tarn_*.db.part")}, QDir::Files))
        if (part.lastModified() < hour_ago)
            QFile::remove(part.filePath());
}

// Copies `src` into a new file at `final_path` through a .part file, so that a backup cut short
// never looks like a whole one.
Result copy_into(sqlite3* src, const QString& source_path, const QString& final_path,
                 qint64 floor = FREE_SPACE_FLOOR) {
    const QString dir = QFileInfo(final_path).absolutePath();
    if (!QDir().mkpath(dir))
        return {false, {}, QStringLiteral("无法创建备份目录：%1").arg(native(dir))};
    // Commits may still sit only in the WAL, so its size counts too; a missing file counts as 0.
    // With 240 MB free, a 40 MB database, a 10 MB WAL and a floor of 200 MB, only 190 MB would
    // remain and the backup is skipped.
    qint64 size = QFileInfo(source_path).size() + QFileInfo(source_path + QStringLiteral("-wal")).size();
    const QStorageInfo disk(dir);
    if (disk.isValid() && disk.bytesAvailable() >= 0 && disk.bytesAvailable() - size < floor)
        return {
            false,
            {},
            QStringLiteral("磁盘剩余空间不足（剩余 %1 MB，备份约需 %2 MB，至少保留 %3 MB），已跳过数据库备份")
                .arg(megabytes(disk.bytesAvailable()), megabytes(size), megabytes(floor))};
    const QString part = final_path + QStringLiteral(".part");
    // SQLite would open a leftover file of that name as an existing database, so it goes first.
    QFile::remove(part);
    QString error;
    {
        // This scope closes the copy before it is checked and renamed; Windows refuses to rename a
        // file that is open.
        Connection dest;
        if (open(dest, part, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) {
            error = dest.error();
        } else {
            sqlite3_backup* b = sqlite3_backup_init(dest.db, "main", src, "main");
            if (!b) {
                error = dest.error();
            } else {
                // All pages in one step: one read transaction on the source, one consistent
                // snapshot; under WAL the writers are not held up by it.
                int rc = sqlite3_backup_step(b, -1);
                // finish must run whatever step returned, as it frees the backup object. The
                // step's own code is looked at first because finish does not report a step that
                // ended with SQLITE_BUSY or SQLITE_LOCKED.
                const int finish = sqlite3_backup_finish(b);
                if (rc != SQLITE_DONE)
                    error = QString::fromUtf8(sqlite3_errstr(rc));
                else if (finish != SQLITE_OK)
                    error = dest.error();
            }
            // A backup is one self-contained file, without a WAL beside it.
            if (error.isEmpty() &&
                sqlite3_exec(dest.db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
                error = dest.error();
        }
    }
    // Pages are copied as they are: a damaged page of the source would be copied too, and a
    // damaged backup is worse than none once it has pushed a good one out.
    if (error.isEmpty()) {
        const auto verdict = db_integrity::quick_check_file(part);
        if (!verdict.ok)
            error = QStringLiteral("副本未通过检查（%1），数据库可能已损坏").arg(verdict.detail);
    }
    // QFile::rename does not overwrite, so a file that has taken the name in the meantime is kept
    // and this copy fails.
    if (error.isEmpty() && !QFile::rename(part, final_path))
        error = QStringLiteral("无法改名为 %1").arg(native(final_path));
    if (!error.isEmpty()) {
        QFile::remove(part);
        return {false, {}, QStringLiteral("数据库备份失败：%1").arg(error)};
    }
    return {true, final_path,
            QStringLiteral("数据库已备份：%1（%2 MB）")
                .arg(native(final_path), megabytes(QFileInfo(final_path).size()))};
}

// Three cases: no target, or the backups folder itself, gives a new stamped name there; another
// folder, or a path ending in a slash even if it doesn't exist yet, gives a stamped name inside
// it; anything else is taken as the file name. `into_backups` is true only in the first case, so a
// folder the user chose is not pruned.
QString target_path(const QString& db_path, const QString& target, const QString& tag, bool* into_backups) {
    const QString dir = backups_dir(db_path);
    *into_backups = false;
    if (target.isEmpty() || QFileInfo(target).absoluteFilePath() == QFileInfo(dir).absoluteFilePath()) {
        *into_backups = true;
        return unique_name(dir, tag);
    }
    if (QFileInfo(target).isDir() || target.endsWith(QLatin1Char('/')) || target.endsWith(QLatin1Char('\\')))
        return unique_name(target, tag);
    return target;
}

void log_result(const Result& r) {
    if (r.ok)
        qCInfo(lcBackup).noquote() << r.message;
    else
        qCWarning(lcBackup).noquote() << r.message;
}

} // namespace

QString backups_dir(const QString& db_path) {
    return QFileInfo(db_path).absoluteDir().filePath(QStringLiteral("backups"));
}

Result make_backup(const QString& db_path, const QString& target, const QString& tag, qint64 floor) {
    bool into_backups = false;
    const QString final_path = target_path(db_path, target, tag, &into_backups);
    if (QFileInfo::exists(final_path)) {
        Result r{false, {}, QStringLiteral("备份文件已存在，未覆盖：%1").arg(native(final_path))};
        log_result(r);
        return r;
    }
    // Opens a read-only connection of its own, which lets Keeper call this from its worker thread.
    // The negative cache_size is in KiB, so the source's page cache is held to about 256 KiB.
    Connection src;
    if (!QFileInfo(db_path).isFile() || open(src, db_path, SQLITE_OPEN_READONLY) != SQLITE_OK ||
        sqlite3_exec(src.db, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Result r{false, {}, QStringLiteral("数据库无法打开，未备份：%1").arg(native(db_path))};
        log_result(r);
        return r;
    }
    Result r = copy_into(src.db, db_path, final_path, floor);
    if (r.ok && into_backups)
        prune(QFileInfo(final_path).absolutePath());
    log_result(r);
    return r;
}

// Copies through the caller's open connection, which stays the caller's to close. That connection
// must not be in the middle of a write, or SQLite refuses the step with SQLITE_LOCKED. The copy
// goes into the backups folder, so pruning follows each success.
Result backup_connection(sqlite3* conn, const QString& db_path, const QString& tag) {
    const QString final_path = unique_name(backups_dir(db_path), tag);
    Result r = copy_into(conn, db_path, final_path);
    if (r.ok)
        prune(QFileInfo(final_path).absolutePath());
    log_result(r);
    return r;
}

QStringList list_backups(const QString& dir) {
    QStringList out;
    const QDir d(dir);
    // The wildcard is only a first sieve; the pattern then drops names without a full stamp.
    // Stamps have a fixed width, so reversed name order is newest first, which prune relies on.
    for (const QString& name :
         d.entryList({QStringLiteral("tarn_*.db")}, QDir::Files, QDir::Name | QDir::Reversed))
        if (backup_name().match(name).hasMatch())
            out << d.filePath(name);
    return out;
}

// Goes by the date in the name, not the file time. A file tarn_20250314_090000.db, whatever its
// tag, means no backup is due for the rest of 14 March. A failed copy leaves no such name, so the
// day stays due.
bool daily_backup_due(const QString& dir, const QDateTime& now) {
    const QString today = now.toString(QStringLiteral("yyyyMMdd"));
    for (const QString& path : list_backups(dir))
        if (backup_name().match(QFileInfo(path).fileName()).captured(1) == today)
            return false;
    return true;
}

// Opens the backup read-only and stops at the first check that fails, with `ok` still unset and
// the reason in `message`. The order matters: integrity first, since later answers from a damaged
// file mean nothing, then version, tables and counts.
Inspection inspect(const QString& backup_path) {
    Inspection in;
    if (!QFileInfo(backup_path).isFile()) {
        in.message = QStringLiteral("备份文件不存在：%1").arg(native(backup_path));
        return in;
    }
    Connection c;
    if (open(c, backup_path, SQLITE_OPEN_READONLY) != SQLITE_OK) {
        in.message = QStringLiteral("备份文件无法打开：%1（%2）").arg(native(backup_path), c.error());
        return in;
    }
    // Gives the first column of the first row, or an invalid value when there is no row. Only the
    // first error is kept, so several queries can share one `error` that is tested once after
    // them.
    auto one = [&c](const char* sql, QString* error) -> QVariant {
        sqlite3_stmt* st = nullptr;
        QVariant v;
        int rc = sqlite3_prepare_v2(c.db, sql, -1, &st, nullptr);
        if (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW)
            v = sqlite3_column_type(st, 0) == SQLITE_INTEGER
                    ? QVariant::fromValue<qlonglong>(sqlite3_column_int64(st, 0))
                    : QVariant(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && error->isEmpty())
            *error = c.error();
        sqlite3_finalize(st);
        return v;
    };
    QString error;
    // The argument 1 ends the check at the first problem; a sound file answers with the single row
    // "ok".
    const QString verdict = one("PRAGMA integrity_check(1)", &error).toString().trimmed();
    if (!error.isEmpty() || verdict.compare(QLatin1String("ok"), Qt::CaseInsensitive) != 0) {
        in.message = QStringLiteral("备份文件未通过完整性检查，不能用于恢复：%1（%2）")
                         .arg(native(backup_path), error.isEmpty() ? verdict : error);
        return in;
    }
    in.schema_version = int(one("PRAGMA user_version", &error).toLongLong());
    if (in.schema_version > Database::SCHEMA_VERSION) {
        in.message =
            QStringLiteral("备份由更新版本的岚帆 Tarn 写入（结构版本 %1，本程序支持 %2），不能用于恢复：%3")
                .arg(in.schema_version)
                .arg(Database::SCHEMA_VERSION)
                .arg(native(backup_path));
        return in;
    }
    // Asked before the counts, so that a foreign SQLite file is named as such instead of failing
    // with a "no such table" error.
    const qint64 tables = one("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                              "('accounts', 'contents', 'publish_tasks', 'publish_task_items')",
                              &error)
                              .toLongLong();
    if (tables != 4) {
        in.message =
            QStringLiteral("文件不是岚帆 Tarn 的数据库备份（缺少数据表）：%1").arg(native(backup_path));
        return in;
    }
    in.accounts = one("SELECT count(*) FROM accounts", &error).toLongLong();
    in.contents = one("SELECT count(*) FROM contents", &error).toLongLong();
    in.tasks = one("SELECT count(*) FROM publish_tasks", &error).toLongLong();
    in.items = one("SELECT count(*) FROM publish_task_items", &error).toLongLong();
    if (!error.isEmpty()) {
        in.message = QStringLiteral("备份文件无法读取：%1（%2）").arg(native(backup_path), error);
        return in;
    }
    const auto m = backup_name().match(QFileInfo(backup_path).fileName());
    // The stamp in the name survives copying the file elsewhere, which may change its modification
    // time; that time is the fallback for renamed files.
    in.taken = m.hasMatch()
                   ? QDateTime::fromString(m.captured(1) + m.captured(2), QStringLiteral("yyyyMMddHHmmss"))
                   : QFileInfo(backup_path).lastModified();
    in.ok = true;
    in.message = QStringLiteral("备份时间 %1：账号 %2 个，内容 %3 条，任务 %4 个，明细 %5 条")
                     .arg(in.taken.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                     .arg(in.accounts)
                     .arg(in.contents)
                     .arg(in.tasks)
                     .arg(in.items);
    return in;
}

// No connection may be open on `db_path`, because its files are renamed here. A `checked` result
// that is ok skips the second inspection, so it must belong to this same backup. Until the copy
// has taken the database's name, each failure moves the old files back.
Result restore(const QString& backup_path, const QString& db_path, const Inspection* checked) {
    const Inspection in = checked && checked->ok ? *checked : inspect(backup_path);
    if (!in.ok)
        return {false, {}, in.message};
    const QString dir = QFileInfo(db_path).absolutePath();
    const QString stamp = clock::now().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString aside = QDir(dir).filePath(QStringLiteral("tarn_before_restore_%1.db").arg(stamp));
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = QDir(dir).filePath(QStringLiteral("tarn_before_restore_%1_%2.db").arg(stamp).arg(n));
    const QString wal = db_path + QStringLiteral("-wal");
    const bool had_db = QFileInfo::exists(db_path);
    // The current file and its WAL go aside together, so the kept copy reads as it was.
    if (had_db && !QFile::rename(db_path, aside))
        return {false, {}, QStringLiteral("无法把当前数据库移到 %1，未恢复").arg(native(aside))};
    // A WAL left behind could be replayed into the restored file and damage it. If it can't be
    // moved, the main file goes back to it, since the two belong together.
    if (QFileInfo::exists(wal) && !QFile::rename(wal, aside + QStringLiteral("-wal"))) {
        QFile::rename(aside, db_path);
        return {false, {}, QStringLiteral("无法移开当前数据库的日志文件 %1，未恢复").arg(native(wal))};
    }
    // Only an index of the WAL, which SQLite rebuilds, so it needs no copy aside.
    QFile::remove(db_path + QStringLiteral("-shm"));
    // Lies beside the database, so the last step is a rename within one folder and a half-copied
    // file never carries the database's name.
    const QString part = db_path + QStringLiteral(".restore.part");
    QFile::remove(part);
    if (!QFile::copy(backup_path, part) || !QFile::rename(part, db_path)) {
        QFile::remove(part);
        if (had_db)
            QFile::rename(aside, db_path);
        // Without a WAL set aside this rename simply fails, and nothing changes.
        QFile::rename(aside + QStringLiteral("-wal"), wal);
        return {
            false, {}, QStringLiteral("无法把备份复制为 %1，未恢复，原数据库未改动").arg(native(db_path))};
    }
    qint64 turned = 0;
    try {
        Database db(db_path);
        const QString now = clock::now_text();
        // The item update, the task update and the id bump share one transaction. Scheduled times
        // are compared as text with the first 16 characters of `now`, and strictly: a task whose
        // time equals the current minute is turned to unknown too.
        turned = db.transaction([&] {
            // A scheduled task whose minute has not come yet cannot have run since the backup.
            const qint64 n =
                db.execute(QStringLiteral(
                               "UPDATE publish_task_items SET status = 'unknown', result_reason = ?, "
                               "finished_at = ? WHERE status IN ('queued', 'running') AND task_id NOT IN "
                               "(SELECT id FROM publish_tasks WHERE status = 'queued' AND mode = "
                               "'scheduled' AND scheduled_at > ?)"),
                           {RESTORED_REASON, now, now.left(16)})
                    .rowcount;
            // Has to follow the item update, which closes the last open items of many tasks. A
            // task with no items at all keeps its status.
            db.execute(
                QStringLiteral("UPDATE publish_tasks SET status = 'done' WHERE status <> 'done' AND NOT "
                               "EXISTS (SELECT 1 FROM publish_task_items i WHERE i.task_id = "
                               "publish_tasks.id AND i.status IN ('queued', 'running')) AND EXISTS "
                               "(SELECT 1 FROM publish_task_items i WHERE i.task_id = publish_tasks.id)"));
            // Items made after the backup left evidence folders; new items must not reuse their ids.
            qint64 highest = 0;
            const QDir evidence(QDir(dir).filePath(QStringLiteral("evidence")));
            // "item_57" gives 57; a name whose rest is not a number gives 0 and doesn't count.
            for (const QString& name : evidence.entryList({QStringLiteral("item_*")}, QDir::Dirs))
                highest = std::max(highest, name.mid(5).toLongLong());
            if (highest > 0) {
                // sqlite_sequence has no row for a table until its first insert, and the update
                // below needs one. That update only raises: with folder 57 and seq 40 the next
                // item gets 58, while a seq of 60 stays.
                db.execute(
                    QStringLiteral("INSERT INTO sqlite_sequence (name, seq) SELECT 'publish_task_items', 0 "
                                   "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = "
                                   "'publish_task_items')"));
                db.execute(
                    QStringLiteral("UPDATE sqlite_sequence SET seq = ? WHERE name = 'publish_task_items' "
                                   "AND seq < ?"),
                    {highest, highest});
            }
            return n;
        });
    } catch (const std::exception& e) {
        // The swap is not undone here: the backup is already in place, and the result carries the
        // path of the old database although `ok` is false.
        const Result r{false, aside,
                       QStringLiteral("备份已换入，但应用恢复规则失败：%1；原数据库保留为 %2")
                           .arg(QString::fromUtf8(e.what()), native(aside))};
        qCCritical(lcBackup).noquote() << r.message;
        return r;
    }
    const Result r{true, had_db ? aside : QString(),
                   QStringLiteral("已从备份恢复数据库：%1（%2）；%3 条未完成的明细已转为待确认%4")
                       .arg(native(backup_path), in.message)
                       .arg(turned)
                       .arg(had_db ? QStringLiteral("；原数据库保留为 %1").arg(native(aside)) : QString())};
    qCWarning(lcBackup).noquote() << r.message;
    return r;
}

// The hourly check lets a program left open past midnight make the new day's backup within the
// hour, and tries a failed one again.
Keeper::Keeper(QString db_path, QObject* parent) : QObject(parent), _db_path(std::move(db_path)) {
    _timer = new QTimer(this);
    _timer->setInterval(3600 * 1000);
    connect(_timer, &QTimer::timeout, this, [this] {
        if (daily_backup_due(backups_dir(_db_path), clock::now()))
            _run(false);
    });
}

Keeper::~Keeper() {
    wait();
}

void Keeper::start() {
    _timer->start();
    // The timer first fires after an hour, so the check at start is made here.
    if (daily_backup_due(backups_dir(_db_path), clock::now()))
        _run(false);
}

bool Keeper::backup_now() {
    if (_running)
        return false;
    _run(true);
    return true;
}

// Blocks until the worker ends, then clears the state itself. A `finished` handler still in the
// event queue then finds another _thread and leaves, so a run ended this way emits no result.
void Keeper::wait() {
    if (_thread) {
        _thread->wait();
        // The finished handler may not have run yet; the thread is done either way.
        delete _thread;
        _thread = nullptr;
        _running = false;
    }
}

void Keeper::_run(bool forced) {
    if (_running)
        return;
    // Holds for a forced run as well: a copy of a database already found damaged is not worth
    // making.
    if (db_integrity::Guard::instance().state() == db_integrity::State::Refused) {
        qCWarning(lcBackup).noquote() << QStringLiteral("数据库已损坏，未做每日备份");
        return;
    }
    _running = true;
    // The worker writes it and the handler reads it only after the thread has finished, so no lock
    // is needed. The worker captures no Keeper member, just copies.
    auto result = std::make_shared<Result>();
    const QString path = _db_path;
    _thread = QThread::create([result, path, forced] {
        // Asked again in the worker, as another backup may have appeared since the caller's check.
        if (forced || daily_backup_due(backups_dir(path), clock::now()))
            *result = make_backup(path);
        else
            *result = {true, {}, QStringLiteral("今天已有数据库备份")};
    });
    QThread* thread = _thread;
    // `this` as context makes the handler run on Keeper's thread, so _thread and _running are
    // touched only there.
    connect(thread, &QThread::finished, this, [this, thread, result] {
        if (_thread != thread)
            return;
        _thread->deleteLater();
        _thread = nullptr;
        _running = false;
        emit finished(*result);
    });
    thread->start(QThread::LowPriority);
}

// A later call replaces the earlier hook, and an empty function removes it. restore does not run
// the hook; that is left to whoever calls run_before_restore ahead of it.
void set_before_restore(std::function<void()> hook) {
    before_restore_hook() = std::move(hook);
}

void run_before_restore() {
    if (before_restore_hook())
        before_restore_hook()();
}

} // namespace tarn::db_backup
