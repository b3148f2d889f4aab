/*
 * Holds or releases a sleep blocker according to what the publish queue has due. Each evaluation
 * collects a snapshot from the scheduler, its pacer's timer and the ledger, has a pure function
 * turn it into a reason text, and holds the blocker exactly when that text is not empty. It runs
 * periodically, after scheduler changes and when one of the related settings changes.
 */
#include "publish/keep_awake.h"

#include "core/clock.h"
#include "core/settings.h"
#include "publish/pacer.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"

#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcKeepAwake, "tarn.publish.keep_awake")

namespace tarn {

namespace {

// A task enters the lead time merely because time passes, with no signal to tell of it, so the
// state is also polled.
constexpr int EVALUATE_MS = 30'000;
std::function<std::optional<bool>()> g_power_source;

} // namespace

// An empty function restores the real power source.
void KeepAwake::set_power_source_override(std::function<std::optional<bool>()> fn) {
    g_power_source = std::move(fn);
}

// The first matching reason wins: running, then waiting, then scheduled. With a lead of 10 minutes
// at 09:00 the horizon is 09:10, so a task at 09:10 holds and one at 09:11 does not yet.
QString KeepAwake::reason_for(const State& state, const QDateTime& now, int lead_min) {
    if (state.running)
        return QStringLiteral("发布进行中");
    const QDateTime horizon = now.addSecs(qint64(lead_min) * 60);
    if (state.waiting > 0 && (!state.next_paced.isValid() || state.next_paced <= horizon))
        return QStringLiteral("队列中还有 %1 条待发布").arg(state.waiting);
    if (state.next_scheduled.isValid() && state.next_scheduled <= horizon)
        return QStringLiteral("定时任务将于 %1 开始")
            .arg(state.next_scheduled.toString(QStringLiteral("HH:mm")));
    return {};
}

KeepAwake::KeepAwake(PublishScheduler* scheduler, Settings* settings, QObject* parent)
    : QObject(parent), _scheduler(scheduler), _settings(settings) {
    _timer.setInterval(EVALUATE_MS);
    connect(&_timer, &QTimer::timeout, this, &KeepAwake::evaluate);
    if (_scheduler) {
        // Queued: the scheduler has finished its own step by then.
        connect(_scheduler, &PublishScheduler::item_changed, this, &KeepAwake::evaluate,
                Qt::QueuedConnection);
        connect(_scheduler, &PublishScheduler::task_changed, this, &KeepAwake::evaluate,
                Qt::QueuedConnection);
    }
    if (_settings)
        connect(_settings, &Settings::changed, this, [this](Settings::Key key) {
            if (key == Settings::Key::KeepAwake || key == Settings::Key::KeepAwakeLeadMin ||
                key == Settings::Key::KeepAwakeOnBattery)
                evaluate();
        });
    _timer.start();
    // Runs from the event loop after construction, so the creator can connect to reason_changed
    // before the first result.
    QTimer::singleShot(0, this, &KeepAwake::evaluate);
}

void KeepAwake::evaluate() {
    QString reason;
    try {
        // Without settings the feature counts as on, with a lead of 10 minutes and no permission
        // for battery use.
        const bool wanted = !_settings || _settings->flag(Settings::Key::KeepAwake);
        if (wanted && _scheduler) {
            State state;
            state.running = _scheduler->is_busy() && _scheduler->running_account().has_value();
            state.waiting = int(_scheduler->pending().size());
            const QDateTime now = clock::now();
            if (QTimer* wake = _scheduler->pacer()->wake_timer(); wake->isActive())
                state.next_paced = now.addMSecs(std::max(0, wake->remainingTime()));
            const QString next = task_service::next_scheduled_at();
            // With nothing scheduled the time stays invalid, which reason_for() takes as none.
            if (!next.isEmpty())
                state.next_scheduled = QDateTime::fromString(next, QStringLiteral("yyyy-MM-dd HH:mm"));
            const int lead = _settings ? _settings->integer(Settings::Key::KeepAwakeLeadMin) : 10;
            reason = reason_for(state, now, lead);
            const auto mains = g_power_source ? g_power_source() : SleepBlocker::on_mains_power();
            const bool battery_allowed = _settings && _settings->flag(Settings::Key::KeepAwakeOnBattery);
            // Compared with an explicit false, so an unknown power source does not release the
            // hold.
            if (!reason.isEmpty() && mains == std::optional<bool>(false) && !battery_allowed)
                reason.clear();
        }
    } catch (const std::exception& e) {
        // Without the ledger nothing is known to be due: let the computer sleep.
        qCWarning(lcKeepAwake).noquote()
            << QStringLiteral("无法判断是否有待发布的任务：%1").arg(QString::fromUtf8(e.what()));
        reason.clear();
    }
    if (reason.isEmpty())
        _blocker.release();
    else
        _blocker.hold(QStringLiteral("岚帆 Tarn：") + reason);
    // Announced only when the text changes, and after the blocker was updated, so a slot that asks
    // holding() sees the new state.
    if (reason != _reason) {
        _reason = reason;
        emit reason_changed(_reason);
    }
}

} // namespace tarn
