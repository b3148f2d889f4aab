#include "publish/pacer.h"

#include "core/states.h"

#include "core/clock.h"
#include "core/settings.h"
#include "engine/publish_adapter.h"

#include <QLoggingCategory>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcPacer, "tarn.publish.pacer")

namespace tarn {

namespace {

using K = Settings::Key;

// A timer never sleeps longer than this, so a changed wall clock is noticed within it.
constexpr qint64 MAX_SLEEP_MS = 15 * 60 * 1000;
// Starts added to the history read from the ledger before it is read again.
constexpr int MAX_ADDED_STARTS = 10000;

} // namespace

PublishPacer::PublishPacer(QObject* parent) : QObject(parent) {
    // One firing per arming: a pick made in answer to `wake` arms it again if everything is still
    // held.
    _wake_timer.setSingleShot(true);
    connect(&_wake_timer, &QTimer::timeout, this, &PublishPacer::wake);
}

void PublishPacer::set_settings(Settings* settings) {
    // Without this, setting the same object twice would leave two connections and emit `wake`
    // twice per change.
    if (_settings)
        disconnect(_settings, nullptr, this, nullptr);
    _settings = settings;
    if (!_settings)
        return;
    _paused = _settings->flag(K::SchedulerPaused);
    _pause_reason = _settings->text(K::SchedulerPauseReason);
    if (_paused)
        qCInfo(lcPacer).noquote()
            << QStringLiteral("发布队列保持暂停（上次运行时暂停）：%1").arg(_pause_reason);
    connect(_settings, &Settings::changed, this, [this](Settings::Key key) {
        // New rules may release a held item at once, or hold the next one.
        if (key >= K::PacingDailyCap && key <= K::PacingPlatformCaps)
            emit wake();
    });
}

// Has to come before the first pick that lists the item: the planner copies account and platform
// when it is rebuilt, and an item not noted counts as account 0 with an empty platform.
void PublishPacer::note_item(qint64 item_id, qint64 account_id, const QString& platform) {
    _meta.insert(item_id, {account_id, platform});
}

void PublishPacer::note_started(qint64 item_id) {
    if (!_history_loaded)
        return;
    // Long sessions would otherwise keep every start; reading again drops the old ones.
    if (++_history_added > MAX_ADDED_STARTS) {
        ledger_changed();
        return;
    }
    try {
        if (const auto start = pacing::load_start(item_id)) {
            QList<pacing::Start> one{*start};
            _measure_from_now(one, clock::now().toSecsSinceEpoch());
            _history.append(one.first());
        }
    } catch (const std::exception& e) {
        qCWarning(lcPacer).noquote()
            << QStringLiteral("读取发布开始时间失败：%1").arg(QString::fromUtf8(e.what()));
        ledger_changed();
    }
}

// `_history_told` may keep its old value, because an invalid planner is rebuilt from the whole
// history and the count is set anew there.
void PublishPacer::ledger_changed() {
    _history_loaded = false;
    _history.clear();
    _history_added = 0;
    _planner_valid = false;
    _runs.reset();
    _finished.clear();
}

bool PublishPacer::_load_history(const pacing::Rules& rules, const QDateTime& now) {
    const QDateTime horizon = pacing::history_horizon(rules, now);
    // Starts older than the horizon never hold an item, so a history read from further back
    // decides the same.
    if (_history_loaded && horizon.toSecsSinceEpoch() >= _history_since)
        return true;
    try {
        _history = pacing::load_recent_starts(horizon);
    } catch (const std::exception& e) {
        // Without the ledger no rule can be checked; starting would break none that the item's
        // own start (which needs the ledger too) would not report.
        qCWarning(lcPacer).noquote()
            << QStringLiteral("读取发布记录失败，本次不按节奏判断：%1").arg(QString::fromUtf8(e.what()));
        ledger_changed();
        return false;
    }
    _measure_from_now(_history, now.toSecsSinceEpoch());
    _history_since = horizon.toSecsSinceEpoch();
    _history_loaded = true;
    _history_added = 0;
    _planner_valid = false;
    return true;
}

void PublishPacer::_measure_from_now(QList<pacing::Start>& starts, qint64 now) {
    // After the wall clock went back, an interval measured from a start that lies ahead would
    // hold the account that much longer. The start counts as made when it was first seen ahead,
    // and keeps that moment when the history is read again.
    if (_future_starts.size() > MAX_ADDED_STARTS)
        _future_starts.clear();
    for (pacing::Start& start : starts) {
        if (start.at <= now)
            continue;
        const std::pair<qint64, qint64> key{start.account_id, start.at};
        auto it = _future_starts.find(key);
        if (it == _future_starts.end())
            it = _future_starts.insert(key, now);
        it.value() = std::min(it.value(), now);
        start.at = it.value();
    }
}

void PublishPacer::forget_item(qint64 item_id) {
    _meta.remove(item_id);
    if (_holds.remove(item_id))
        emit hold_changed(item_id);
}

int PublishPacer::pick(const Pending& pending) {
    if (_paused || pending.isEmpty())
        return -1;
    if (_busy_accounts.isEmpty())
        return _pick_free(pending, {});
    // Two engines on one login would step on each other's browser profile.
    Pending free;
    QList<int> position;
    QHash<qint64, QString> holds;
    for (int i = 0; i < pending.size(); ++i) {
        const qint64 item_id = pending[i].second;
        if (_busy_accounts.contains(_meta.value(item_id).account_id)) {
            holds.insert(item_id, QStringLiteral("等待该账号的登录检测结束"));
        } else {
            free << pending[i];
            position << i;
        }
    }
    // `_pick_free` answers with a position in `free`, which is mapped back to the caller's queue.
    // With items A, B, C and A's account busy, `position` is {1, 2}, so answer 0 means B at 1.
    const int k = _pick_free(free, std::move(holds));
    return k < 0 ? -1 : position[k];
}

void PublishPacer::set_account_busy(qint64 account_id, bool busy) {
    if (busy) {
        _busy_accounts.insert(account_id);
        return;
    }
    // A set, not a counter: one release frees the account however often it was marked, and
    // releasing one that was not busy wakes nobody.
    if (_busy_accounts.remove(account_id))
        emit wake();
}

int PublishPacer::_pick_free(const Pending& pending, QHash<qint64, QString> holds) {
    if (pending.isEmpty()) {
        // Only busy accounts wait: their release wakes the queue, no timer needed.
        _wake_timer.stop();
        _set_holds(std::move(holds));
        return -1;
    }
    const pacing::Rules rules = _settings ? pacing::Rules::from_settings(*_settings) : pacing::Rules();
    if (rules.empty()) {
        _wake_timer.stop();
        _set_holds(std::move(holds));
        if (!_finish.isEmpty() || !_starts.isEmpty()) {
            _finish.clear();
            _starts.clear();
            emit estimates_changed();
        }
        return 0;
    }

    const QDateTime now = clock::now();
    if (!_load_history(rules, now))
        return 0;
    const qint64 n = now.toSecsSinceEpoch();
    _sync_planner(pending, rules, n);
    const pacing::Decision d = _planner.decide(n);

    // Verdicts come one per account; many share a moment (the window opening), and turning a
    // moment into "明天 08:00" costs a local-time conversion, so each is written once.
    QHash<std::pair<int, qint64>, QString> text_of;
    QStringList texts;
    texts.reserve(d.verdicts.size());
    for (const auto& v : d.verdicts) {
        if (v.hold == pacing::Hold::None) {
            texts << QString();
            continue;
        }
        const std::pair<int, qint64> key{int(v.hold), v.at};
        auto it = text_of.constFind(key);
        if (it == text_of.cend())
            it = text_of.insert(key, pacing::hold_text(v.hold, QDateTime::fromSecsSinceEpoch(v.at), now));
        texts << it.value();
    }
    for (int i = 0; i < d.verdict_of.size(); ++i)
        if (!texts[d.verdict_of[i]].isEmpty() && i != d.index)
            holds.insert(pending[i].second, texts[d.verdict_of[i]]);
    _set_holds(std::move(holds));
    _estimate(pending, now);

    if (d.index >= 0) {
        _wake_timer.stop();
        _wake_at = {};
        return d.index;
    }
    const qint64 ms = std::clamp<qint64>(now.msecsTo(d.wake), 1000, MAX_SLEEP_MS);
    if (_wake_at != d.wake)
        qCInfo(lcPacer).noquote() << QStringLiteral("等待节奏：%1 个待发条目暂不能开始，预计 %2 起")
                                         .arg(pending.size())
                                         .arg(pacing::when_text(d.wake, now));
    _wake_at = d.wake;
    _wake_timer.start(int(ms));
    return -1;
}

void PublishPacer::_sync_planner(const Pending& pending, const pacing::Rules& rules, qint64 now) {
    // `fits` fails when the rules or the local day changed, since the planner's daily counts are
    // tied to both; then everything is rebuilt below.
    if (_planner_valid && _planner.fits(rules, now) && _history_told <= _history.size()) {
        for (; _history_told < _history.size(); ++_history_told)
            _planner.add_start(_history[_history_told]);
        if (pending == _planned)
            return;
        // Usually the item the last decision chose has left and nothing else changed.
        if (pending.size() == _planned.size() - 1) {
            // Finds the first position where the queues differ and checks that the rest matches
            // shifted by one. From a, b, c, d to a, c, d, `k` is 1 and b is removed; if the last
            // item left, both remainders are empty and match.
            qsizetype k = 0;
            while (k < pending.size() && pending[k] == _planned[k])
                ++k;
            if (std::equal(pending.cbegin() + k, pending.cend(), _planned.cbegin() + k + 1)) {
                _planner.remove_at(int(k));
                _planned = pending;
                return;
            }
        }
    }
    QList<pacing::Waiting> waiting;
    waiting.reserve(pending.size());
    for (const auto& [task_id, item_id] : pending) {
        Q_UNUSED(task_id);
        const Meta m = _meta.value(item_id);
        waiting.append({item_id, m.account_id, m.platform});
    }
    _planner.reset(waiting, _history, rules, now);
    _planned = pending;
    _history_told = _history.size();
    _planner_valid = true;
}

void PublishPacer::_set_holds(QHash<qint64, QString> holds) {
    QList<qint64> touched;
    for (auto it = _holds.cbegin(); it != _holds.cend(); ++it)
        if (holds.value(it.key()) != it.value())
            touched << it.key();
    for (auto it = holds.cbegin(); it != holds.cend(); ++it)
        if (!_holds.contains(it.key()))
            touched << it.key();
    // Stored before the signals go out, so that a slot calling `hold_text` reads the new text.
    _holds = std::move(holds);
    for (const qint64 id : std::as_const(touched))
        emit hold_changed(id);
}

void PublishPacer::_estimate(const Pending& pending, const QDateTime& now) {
    QHash<qint64, qint64> last_end;
    QHash<qint64, QDateTime> starts;
    try {
        if (_runs) {
            for (const qint64 id : std::as_const(_finished))
                if (!_runs->note_finished(id)) {
                    _runs.reset();
                    break;
                }
        }
        _finished.clear();
        if (!_runs)
            _runs = pacing::RecentRuns::load();
        const qint64 run = _runs->typical_sec();
        const qint64 step = _settings ? pacing::typical_step_sec(*_settings, run) : run;
        const qint64 n = now.toSecsSinceEpoch();
        for (const auto& p : _planner.plan(n, n, step)) {
            qint64& end = last_end[pending[p.index].first];
            end = std::max(end, p.start + run);
            starts.insert(pending[p.index].second, QDateTime::fromSecsSinceEpoch(p.start));
        }
    } catch (const std::exception& e) {
        _runs.reset();
        qCWarning(lcPacer).noquote()
            << QStringLiteral("预计完成时间估算失败：%1").arg(QString::fromUtf8(e.what()));
    }
    QHash<qint64, QDateTime> finish;
    for (auto it = last_end.cbegin(); it != last_end.cend(); ++it)
        finish.insert(it.key(), QDateTime::fromSecsSinceEpoch(it.value()));
    if (finish != _finish || starts != _starts) {
        _finish = std::move(finish);
        _starts = std::move(starts);
        emit estimates_changed();
    }
}

void PublishPacer::note_outcome(qint64 item_id, const QString& state, bool ran, bool credentials_expired) {
    // A finished run moves the typical run length.
    if (_runs)
        _finished << item_id;
    const QString platform = _meta.value(item_id).platform;
    forget_item(item_id);
    if (!ran)
        return;
    if (states::item_from(state) == states::Item::success) {
        _bad_in_a_row = 0;
        _expired_in_a_row.remove(platform);
        return;
    }
    ++_bad_in_a_row;
    if (credentials_expired)
        _expired_in_a_row[platform] += 1;
    else
        _expired_in_a_row.remove(platform);
    // Without settings (a scheduler on its own, as in tools) thresholds are unknown: never pause.
    if (_paused || !_settings)
        return;
    const int expired_limit = _settings->integer(K::PauseExpiredFailures);
    const int bad_limit = _settings->integer(K::PauseFailures);
    const int expired = _expired_in_a_row.value(platform);
    if (expired_limit > 0 && expired >= expired_limit)
        pause(QStringLiteral("%1 连续 %2 条登录失效")
                  .arg(publish_adapter::platform_label(platform))
                  .arg(expired));
    else if (bad_limit > 0 && _bad_in_a_row >= bad_limit)
        pause(QStringLiteral("连续 %1 条发布失败或待确认").arg(_bad_in_a_row));
}

void PublishPacer::pause(const QString& reason) {
    if (_paused)
        return;
    _paused = true;
    _pause_reason = reason.isEmpty() ? QStringLiteral("手动暂停") : reason;
    _wake_timer.stop();
    _store_pause();
    qCWarning(lcPacer).noquote() << QStringLiteral("发布队列已暂停：%1").arg(_pause_reason);
    emit notice(QStringLiteral("发布已暂停：%1。正在进行的一条会完成，其余等待「继续」").arg(_pause_reason));
    emit paused_changed(true, _pause_reason);
}

void PublishPacer::resume() {
    if (!_paused)
        return;
    _paused = false;
    _pause_reason.clear();
    // Left standing, the old streak would pause the queue again at the next failure: with a limit
    // of 3, the count would go from 3 to 4.
    _bad_in_a_row = 0;
    _expired_in_a_row.clear();
    _store_pause();
    qCInfo(lcPacer).noquote() << QStringLiteral("发布队列已继续");
    emit notice(QStringLiteral("发布已继续"));
    emit paused_changed(false, QString());
    emit wake();
}

void PublishPacer::_store_pause() {
    if (!_settings)
        return;
    // The reason goes first, so a stored pause is not paired with an older reason.
    _settings->set(K::SchedulerPauseReason, _pause_reason);
    _settings->set(K::SchedulerPaused, _paused);
}

} // namespace tarn
