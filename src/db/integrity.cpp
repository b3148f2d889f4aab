/*
 * Decides whether a SQLite file is damaged and keeps the process-wide state that holds publishing
 * back. quick_check_file judges a file; a Verdict given to Guard::end_check either moves the state
 * to Passed and returns the held tasks, or goes on to report, which refuses the database.
 * begin_check has to come first for tasks to be held, because hold_task lets them through while
 * the state is Unchecked. Once Refused, the state is left only through reset.
 */
#include "db/integrity.h"

#include "core/errors.h"
#include "core/long_paths.h"

#include <QDir>
#include <QLoggingCategory>
#include <QMetaObject>

#include <sqlite3.h>

Q_LOGGING_CATEGORY(lcIntegrity, "tarn.db.integrity")

namespace tarn::db_integrity {

bool is_corruption_code(int code) {
    // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_INDEX is 779 (3 * 256 +
    // 11), and 779 & 0xff gives 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool is_corruption(const std::exception& e) {
    const auto* db = dynamic_cast<const DbError*>(&e);
    return db && is_corruption_code(db->extended_code());
}

Verdict quick_check_file(const QString& path) {
    sqlite3* conn = nullptr;
    const QByteArray native = long_paths::sqlite_path(path);
    int rc = sqlite3_open_v2(native.constData(), &conn, SQLITE_OPEN_READONLY, nullptr);
    auto fail = [&](int code) {
        Verdict v{false,
                  conn ? QString::fromUtf8(sqlite3_errmsg(conn)) : QString::fromUtf8(sqlite3_errstr(code))};
        // The message is copied into the verdict first, since sqlite3_errmsg points into the
        // connection. Closing null is a no-op, which matters when the open ran out of memory.
        sqlite3_close_v2(conn);
        return v;
    };
    if (rc != SQLITE_OK)
        return fail(rc);
    sqlite3_extended_result_codes(conn, 1);
    sqlite3_busy_timeout(conn, 5000);
    // Every page is read once: a page cache would only stay behind in the process's heap.
    sqlite3_exec(conn, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // One complaint is enough to refuse the file; SQLite stops counting there, not reading.
    rc = sqlite3_prepare_v2(conn, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    QString first;
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        first = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))).trimmed();
    // `first` holds its own copy by now; the column text dies with the statement.
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return fail(rc);
    sqlite3_close_v2(conn);
    if (first.compare(QLatin1String("ok"), Qt::CaseInsensitive) == 0)
        return {true, QStringLiteral("ok")};
    return {false, first.isEmpty() ? QStringLiteral("quick_check 无结果") : first};
}

QString damaged_text(const QString& path, const QString& detail) {
    return QStringLiteral("数据库文件已损坏：%1\n"
                          "为避免在损坏的数据上重复发布，发布已暂停，不会再启动任何发布。\n"
                          "请在「设置 → 备份与恢复」中点「恢复备份…」，选择 data/backups 中最近的备份；"
                          "也可退出程序后在命令行运行 tarn-cli db-check 查看详情，"
                          "再用 tarn-cli restore 备份文件 恢复。\n（%2）")
        .arg(QDir::toNativeSeparators(path), detail);
}

Guard& Guard::instance() {
    static Guard* guard = new Guard; // lives to the end of the process, after every window
    return *guard;
}

State Guard::state() const {
    std::lock_guard lock(_lock);
    return _state;
}

void Guard::begin_check() {
    std::lock_guard lock(_lock);
    if (_state != State::Refused)
        _state = State::Checking;
}

QList<qint64> Guard::end_check(const Verdict& verdict, const QString& path) {
    {
        // The scope ends before report() is called, which locks this same non-recursive mutex and
        // would deadlock inside it.
        std::lock_guard lock(_lock);
        // Damage reported while the check ran outranks its verdict, even a good one.
        if (_state == State::Refused)
            return {};
        if (verdict.ok) {
            _state = State::Passed;
            return std::exchange(_held, {});
        }
    }
    report(path, verdict.detail);
    return {};
}

bool Guard::hold_task(qint64 task_id) {
    std::lock_guard lock(_lock);
    switch (_state) {
    case State::Unchecked:
    case State::Passed:
        return false;
    case State::Checking:
        if (!_held.contains(task_id))
            _held << task_id;
        return true;
    case State::Refused:
        qCWarning(lcIntegrity).noquote()
            << QStringLiteral("数据库已损坏，任务未交给发布队列：task=%1").arg(task_id);
        return true;
    }
    return true;
}

void Guard::report(const QString& path, const QString& detail) {
    {
        std::lock_guard lock(_lock);
        _state = State::Refused;
        _held.clear();
        // Later reports keep the first text and emit nothing more.
        if (!_damage.isEmpty())
            return;
        _damage = detail;
    }
    qCCritical(lcIntegrity).noquote() << damaged_text(path, detail);
    // Queued even on the guard's own thread, so slots run from its event loop and not inside the
    // caller of report().
    QMetaObject::invokeMethod(
        this, [this, path, detail] { emit damaged(path, detail); }, Qt::QueuedConnection);
}

QString Guard::first_damage() const {
    std::lock_guard lock(_lock);
    return _damage;
}

void Guard::reset() {
    std::lock_guard lock(_lock);
    _state = State::Unchecked;
    _held.clear();
    _damage.clear();
}

} // namespace tarn::db_integrity
