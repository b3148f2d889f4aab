#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <mutex>

namespace tarn::db_integrity {

// SQLITE_CORRUPT or SQLITE_NOTADB with any extended code.
bool is_corruption_code(int code);
bool is_corruption(const std::exception& e);

struct Verdict {
    bool ok = true;
    QString detail; // SQLite's first complaint, or "ok"
};

// PRAGMA quick_check on a read-only connection of its own: safe on a worker thread while the
// application writes (WAL readers see a snapshot and hold nobody up). It reads every page of the
// file once but does not compare indexes with their tables, so it costs a fraction of
// integrity_check.
Verdict quick_check_file(const QString& path);

// What the user reads when the database is damaged: the file, and what to do about it.
QString damaged_text(const QString& path, const QString& detail);

// Publishing is held from the start until the start-up check has passed, and for good once a
// check refused the database or any statement met a damaged page. Tasks handed to the scheduler
// while the check is still running are kept and handed over again when it passes.
enum class State { Unchecked, Checking, Passed, Refused };

class Guard final : public QObject {
    Q_OBJECT
public:
    static Guard& instance();

    State state() const;
    void begin_check();
    // Ends the check; returns the tasks held back meanwhile when it passed (to hand over again).
    QList<qint64> end_check(const Verdict& verdict, const QString& path);
    // True when `task_id` must not be queued now; the task is kept if the check is still running.
    bool hold_task(qint64 task_id);
    // A statement met a damaged page: publishing stops; `damaged` is emitted once per process.
    void report(const QString& path, const QString& detail);
    // The first damage met, empty when none.
    QString first_damage() const;
    // Back to an unchecked state (tests, and a database swapped in by a restore).
    void reset();

signals:
    // Queued to the thread the guard lives on (the GUI thread).
    void damaged(const QString& path, const QString& detail);

private:
    Guard() = default;
    mutable std::mutex _lock;
    State _state = State::Unchecked;
    QList<qint64> _held;
    QString _damage;
};

} // namespace tarn::db_integrity
