#include "publish/health_checks.h"

#include "accounts/login_controller.h"
#include "core/clock.h"
#include "core/settings.h"
#include "db/database.h"
#include "engine/publish_adapter.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"

#include <QLoggingCategory>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcHealth, "tarn.publish.health_checks")

namespace tarn {

namespace {

int g_look_ms = 60000;
const QString STAMP = QStringLiteral("yyyy-MM-dd HH:mm:ss");
using K = Settings::Key;

QString label_of(const Row& row) {
    const QString nick = row.value(QStringLiteral("nickname")).toString().trimmed();
    return QStringLiteral("%1 · %2").arg(
        publish_adapter::platform_label(row.value(QStringLiteral("platform")).toString()),
        nick.isEmpty() ? row.value(QStringLiteral("account_name")).toString() : nick);
}

} // namespace

int HealthChecks::look_ms() {
    return g_look_ms;
}

void HealthChecks::set_look_ms(int ms) {
    g_look_ms = ms;
}

HealthChecks::HealthChecks(Settings* settings, PublishScheduler* scheduler, QObject* parent)
    : QObject(parent), _settings(settings), _scheduler(scheduler), _controller(new LoginController(this)) {
    connect(&_timer, &QTimer::timeout, this, &HealthChecks::look);
    connect(_controller, &LoginController::check_finished, this, &HealthChecks::_on_finished);
    // A check held back by a publish of its account goes as soon as that publish has ended.
    if (_scheduler)
        connect(_scheduler, &PublishScheduler::item_changed, this, [this] {
            if (!_checking && !_queue.isEmpty())
                _next();
        });
}

HealthChecks::~HealthChecks() {
    // The controller ends its process with itself; the queue must not wait on that account.
    if (_checking && _scheduler)
        _scheduler->pacer()->set_account_busy(_checking, false);
}

void HealthChecks::start() {
    // The first look waits a period too: start-up has enough to read.
    _timer.start(g_look_ms);
}

void HealthChecks::stop() {
    _timer.stop();
    _queue.clear();
}

QList<qint64> HealthChecks::queued() const {
    QList<qint64> ids;
    for (const Target& t : _queue)
        ids << t.id;
    return ids;
}

void HealthChecks::look() {
    // A timer slot: a locked ledger costs one look, not the process.
    try {
        _look();
    } catch (const std::exception& e) {
        qCWarning(lcHealth).noquote()
            << QStringLiteral("账号自动检测读取失败：%1").arg(QString::fromUtf8(e.what()));
    }
}

void HealthChecks::_look() {
    if (!_settings)
        return;
    const QDateTime now = clock::now();
    _queue_preflight(now);
    _queue_stale(now);
    if (!_checking)
        _next();
}

void HealthChecks::_queue_preflight(const QDateTime& now) {
    const int minutes = _settings->integer(K::PreflightMinutes);
    if (minutes <= 0)
        return;
    // Tasks due within the next `minutes`; one already due is the scheduler's now.
    const Rows rows = Database::instance().query(
        QStringLiteral(
            "SELECT t.id AS task_id, t.scheduled_at AS due, a.id AS id, a.platform AS platform, "
            "a.account_name AS account_name, a.nickname AS nickname "
            "FROM publish_tasks t JOIN publish_task_items i ON i.task_id = t.id "
            "JOIN accounts a ON a.id = i.account_id "
            "WHERE t.status = ? AND t.mode = ? AND i.status = ? AND a.status <> 'red' AND a.retired_at = '' "
            "AND t.scheduled_at > ? AND t.scheduled_at <= ? ORDER BY t.scheduled_at, t.id, i.id"),
        {task_service::TASK_QUEUED, task_service::MODE_SCHEDULED, task_service::ITEM_QUEUED,
         now.toString(STAMP), now.addSecs(qint64(minutes) * 60).toString(STAMP)});
    QSet<QString> tasks;
    for (const Row& r : rows) {
        const qint64 task_id = r.value(QStringLiteral("task_id")).toLongLong();
        const QString due = r.value(QStringLiteral("due")).toString();
        const QString key = QStringLiteral("%1@%2").arg(task_id).arg(due);
        if (_preflight_done.contains(key))
            continue;
        tasks.insert(key);
        const qint64 id = r.value(QStringLiteral("id")).toLongLong();
        // A pre-flight check goes before the routine ones: it has a deadline.
        int at = 0;
        while (at < _queue.size() && _queue[at].task_id != 0)
            ++at;
        bool known = _checking && _current.id == id;
        for (int i = 0; i < _queue.size() && !known; ++i) {
            if (_queue[i].id != id)
                continue;
            known = true;
            if (_queue[i].task_id == 0) { // a routine check turns urgent
                _queue[i].task_id = task_id;
                _queue[i].due = due;
                _queue.move(i, at);
            }
        }
        if (!known)
            _queue.insert(at,
                          {id, r.value(QStringLiteral("platform")).toString(),
                           r.value(QStringLiteral("account_name")).toString(), label_of(r), task_id, due});
    }
    for (const QString& key : std::as_const(tasks)) {
        qCInfo(lcHealth).noquote() << QStringLiteral("定时任务发布前检测账号：task %1").arg(key);
        _preflight_done.insert(key);
    }
}

void HealthChecks::_queue_stale(const QDateTime& now) {
    const int hours = _settings->integer(K::AutoCheckHours);
    if (hours <= 0)
        return;
    // Red accounts need a login, not a check; a check would only say so again. Retired ones are
    // out of use.
    const Rows rows =
        Database::instance().query(QStringLiteral("SELECT id, platform, account_name, nickname FROM accounts "
                                                  "WHERE status <> 'red' AND retired_at = '' AND "
                                                  "(TRIM(last_check_time) = '' OR last_check_time <= ?) "
                                                  "ORDER BY last_check_time, id"),
                                   {now.addSecs(-qint64(hours) * 3600).toString(STAMP)});
    for (const Row& r : rows) {
        const qint64 id = r.value(QStringLiteral("id")).toLongLong();
        if ((_checking && _current.id == id) ||
            std::any_of(_queue.cbegin(), _queue.cend(), [id](const Target& t) { return t.id == id; }))
            continue;
        _queue.append({id,
                       r.value(QStringLiteral("platform")).toString(),
                       r.value(QStringLiteral("account_name")).toString(),
                       label_of(r),
                       0,
                       {}});
    }
}

void HealthChecks::_next() {
    if (_checking)
        return;
    const std::optional<qint64> publishing = _scheduler ? _scheduler->running_account() : std::nullopt;
    for (int i = 0; i < _queue.size(); ++i) {
        const Target t = _queue[i];
        // The engine is publishing as this account: two browsers on one login would collide.
        if (publishing && *publishing == t.id)
            continue;
        // The accounts page may be checking it or logging it in; that result serves as well.
        if (LoginController::engine_on_account(t.id)) {
            _queue.removeAt(i--);
            continue;
        }
        _queue.removeAt(i);
        if (_scheduler)
            _scheduler->pacer()->set_account_busy(t.id, true);
        _current = t;
        _checking = t.id;
        const auto refusal = _controller->start_check(t.id, t.platform, t.account_name);
        if (!refusal) {
            qCInfo(lcHealth).noquote() << (t.task_id ? QStringLiteral("发布前检测：%1（定时任务 #%2，%3）")
                                                           .arg(t.label)
                                                           .arg(t.task_id)
                                                           .arg(t.due)
                                                     : QStringLiteral("自动检测：%1").arg(t.label));
            return;
        }
        // Not startable (engine missing, a name an older version allowed): this one is dropped
        // (a routine check comes back at a later look) and the rest wait for the next occasion.
        qCWarning(lcHealth).noquote()
            << QStringLiteral("自动检测未能开始：%1（%2）").arg(t.label, refusal->text);
        _checking = 0;
        _current = {};
        if (_scheduler)
            _scheduler->pacer()->set_account_busy(t.id, false);
        return;
    }
}

void HealthChecks::_on_finished(const CheckOutcome& outcome) {
    if (outcome.account_id != _checking)
        return;
    const Target t = _current;
    _checking = 0;
    _current = {};
    if (_scheduler)
        _scheduler->pacer()->set_account_busy(t.id, false);
    if (outcome.result.cause == publish_adapter::EngineCause::check_invalid && outcome.error.isEmpty()) {
        qCWarning(lcHealth).noquote()
            << QStringLiteral("自动检测发现账号已失效：%1（%2）").arg(t.label, outcome.result.reason);
        emit notice(t.task_id ? QStringLiteral("%1 登录已失效，定时任务 #%2 将于 %3 发布，请在此之前重新登录")
                                    .arg(t.label)
                                    .arg(t.task_id)
                                    .arg(t.due)
                              : QStringLiteral("%1 登录已失效，请重新登录").arg(t.label));
    }
    emit checked(t.id, outcome.result.state);
    _next();
}

} // namespace tarn
