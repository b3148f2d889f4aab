#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

struct sqlite3;
class QThread;
class QTimer;

namespace tarn::db_backup {

// How many backups `data/backups/` keeps; older ones are removed after each new one.
constexpr int KEEP = 7;
// A backup is skipped (with a log line) when it would leave less free space than this on the
// disk of the data folder.
constexpr qint64 FREE_SPACE_FLOOR = 256LL << 20;

// The backup folder of a database file: `backups/` beside it (data/backups for tarn.db).
QString backups_dir(const QString& db_path);

struct Result {
    bool ok = false;
    QString path;    // the backup written (or the file set aside by a restore)
    QString message; // Chinese, for the user and the log
};

// Copies the database at `db_path` through SQLite's online backup on a connection of its own:
// one read transaction, so the copy is one consistent snapshot, and in WAL mode the
// application's writes go on meanwhile. `target` is a file or a folder (default: backups_dir);
// `tag` is added to the generated name. Backups into the backup folder are pruned to KEEP.
// `floor`: the free space the backup must leave on the disk.
Result make_backup(const QString& db_path, const QString& target = {}, const QString& tag = {},
                   qint64 floor = FREE_SPACE_FLOOR);
// The same from a connection already open (the upgrade takes its copy before changing anything).
Result backup_connection(sqlite3* conn, const QString& db_path, const QString& tag);

// Backups in the folder, newest first (names tarn_YYYYmmdd_HHMMSS*.db).
QStringList list_backups(const QString& dir);
// True when no backup of today's date is in the folder.
bool daily_backup_due(const QString& dir, const QDateTime& now);

struct Inspection {
    bool ok = false;
    QString message; // why it is refused, or a summary for the confirmation
    int schema_version = 0;
    QDateTime taken; // from the name, else the file's modification time
    qint64 tasks = 0;
    qint64 items = 0;
    qint64 accounts = 0;
    qint64 contents = 0;
};
// PRAGMA integrity_check, the layout version (no newer than this program's) and the tables.
Inspection inspect(const QString& backup_path);

// Text of the item reason written by a restore.
extern const QString RESTORED_REASON;

// Swaps `backup_path` in as `db_path`: checks it, keeps the current file (and its WAL) beside
// it as tarn_before_restore_<time>.db (never removed), copies the backup in, opens it (which
// upgrades an older layout) and applies the ledger rules: every item not final that could have
// run after the backup was taken becomes 待确认. The database must not be open anywhere.
// `checked`: the inspection already made of this file (its full check is not repeated).
Result restore(const QString& backup_path, const QString& db_path, const Inspection* checked = nullptr);

// Runs the daily backup on a worker thread of its own, at most one at a time, and looks again
// every hour for a process that runs across midnight.
class Keeper final : public QObject {
    Q_OBJECT
public:
    explicit Keeper(QString db_path, QObject* parent = nullptr);
    ~Keeper() override;
    // Backs up now if today's backup is missing.
    void start();
    // A backup now, whatever the day; false when one is already being written.
    bool backup_now();
    bool is_running() const { return _running; }
    // Waits for a backup being written (quit, tests).
    void wait();

signals:
    void finished(const tarn::db_backup::Result& result);

private:
    void _run(bool forced);
    QString _db_path;
    bool _running = false;
    QThread* _thread = nullptr;
    QTimer* _timer = nullptr;
};

// Called before a restore swaps the file: stops whatever writes to the database (the scheduler,
// engine runs). Set by the application; empty in tools and tests.
void set_before_restore(std::function<void()> hook);
void run_before_restore();

} // namespace tarn::db_backup

Q_DECLARE_METATYPE(tarn::db_backup::Result)
