#include "publish/scheduler.h"

#include "accounts/account_manager.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/long_paths.h"
#include "core/media_paths.h"
#include "core/platform_catalog.h"
#include "core/settings.h"
#include "core/states.h"
#include "db/database.h"
#include "db/integrity.h"
#include "engine/engine_capabilities.h"
#include "engine/engine_output.h"
#include "engine/engine_run.h"
#include "engine/publish_adapter.h"
#include "publish/run_evidence.h"
#include "publish/run_inputs.h"
#include "publish/task_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSet>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

Q_LOGGING_CATEGORY(lcScheduler, "tarn.publish.scheduler")

namespace tarn {

namespace ts = task_service;
namespace pa = publish_adapter;
using engine::EngineRun;

const QString PublishScheduler::STOP_REASON =
    QStringLiteral("应用退出，发布进程已中断，无法确认是否已发布；本条已转为待确认，请人工核验后再重试");
const QString PublishScheduler::REPAIRING_TEXT = QStringLiteral("正在整理上次中断的发布，请稍候…");

namespace {

// Past this many unfinished items the repair would hold the window back for a noticeable time
// (about 3 µs of rewriting per item, and a listing of the whole evidence folder once there are
// more than a few thousand to look up).
qint64 repair_in_slices_above = 4096;
// Long enough that a slice's commit is a small part of it, short enough that the window answers.
constexpr int REPAIR_SLICE_MS = 25;

} // namespace

qint64 PublishScheduler::set_repair_in_slices_above(qint64 items) {
    return std::exchange(repair_in_slices_above, items);
}

const QString PublishScheduler::PROCESS_ERROR_REASON =
    QStringLiteral("引擎进程异常，无法确认发布结果；本条已转为待确认，请人工核验后再重试");
const QString PublishScheduler::START_FAILED_REASON =
    QStringLiteral("引擎进程启动失败（Python 不可用或引擎缺失）");
const QString PublishScheduler::START_TIMEOUT_REASON = QStringLiteral("引擎进程启动失败，请查看日志或重试");
const QString PublishScheduler::SMS_CANCEL_REASON = QStringLiteral(
    "已取消输入验证码，发布进程已中断，无法确认是否已发布；本条已转为待确认，请人工核验后再重试");
const QString PublishScheduler::USER_ABORT_REASON = QStringLiteral(
    "已由用户立即中止，发布进程已结束，无法确认是否已发布；本条已转为待确认，请人工核验后再重试");
const QString PublishScheduler::SMS_TIMEOUT_REASON = QStringLiteral(
    "等待短信验证码超时，发布进程已结束，无法确认是否已发布；本条已转为待确认，请人工核验后再重试");
const QString PublishScheduler::UNWRITTEN_SUCCESS_REASON =
    QStringLiteral("引擎已报告发布成功，但结果未能写入数据库；请核对后处理");

namespace {

constexpr int MAX_RETRY_MS = 8000;

// printf's "%.0f" (round half to even on the binary value), which QString::asprintf does not match.
QString fixed0(double value) {
    // 2.5 gives "2" and 3.5 gives "4". A number too long for the buffer is cut by snprintf and
    // does not overflow it.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return QString::fromLatin1(buf);
}

// A setting that is a number or a numeric text; nullopt otherwise.
std::optional<double> number_setting(const AppConfig& config, const QString& key) {
    if (!config.contains(key))
        return std::nullopt;
    // A value the settings table refuses (negative, out of range) means the default, not a clamp.
    if (const auto known = Settings::key_by_name(key);
        known && !Settings::check(*known, config.get(key)).isEmpty())
        return std::nullopt;
    const auto value = config.get_json(key);
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        bool ok = false;
        const double d = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
        if (ok && std::isfinite(d))
            return d;
    }
    return std::nullopt;
}

void write_result_marker(const QString& folder, qint64 item_id, const QString& state, const QString& reason) {
    QJsonObject o;
    o.insert(QStringLiteral("item_id"), item_id);
    o.insert(QStringLiteral("state"), state);
    o.insert(QStringLiteral("reason"), reason);
    const QByteArray data = QJsonDocument(o).toJson(QJsonDocument::Compact);
    QDir().mkpath(folder);
    // Written aside and renamed into place, so a kill never leaves half a marker. Not synced:
    // the ledger commits without a sync too, and a marker lost with the power leaves the item
    // running, which the next start turns into 待确认 all the same.
    const QString path = QDir(folder).filePath(run_evidence::RESULT_MARKER);
    const QString part = path + QStringLiteral(".part");
    QFile f(part);
    QString error;
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size() || !f.flush()) {
        error = f.errorString();
        f.close();
        QFile::remove(part);
    } else {
        f.close();
        std::error_code ec;
        std::filesystem::rename(long_paths::fs_path(part), long_paths::fs_path(path), ec);
        if (ec) {
            error = QString::fromStdString(ec.message());
            QFile::remove(part);
        }
    }
    if (!error.isEmpty())
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("item %1 结果标记写入失败：%2").arg(item_id).arg(error);
}

} // namespace

PublishScheduler::PublishScheduler(QObject* parent) : PublishScheduler(nullptr, parent) {}

PublishScheduler::PublishScheduler(Settings* settings, QObject* parent) : QObject(parent), _settings(settings) {
    qRegisterMetaType<tarn::SmsCodeRequest>();
    connect(&_pacer, &PublishPacer::wake, this, &PublishScheduler::_try_next);
    connect(&_pacer, &PublishPacer::hold_changed, this,
            [this](qint64 item_id) { emit item_changed(item_id); });
    connect(&_pacer, &PublishPacer::notice, this, &PublishScheduler::notice);
    connect(&_pacer, &PublishPacer::estimates_changed, this, [this] {
        QList<qint64> tasks;
        for (const auto& [task_id, item_id] : std::as_const(_pending))
            if (!tasks.contains(task_id))
                tasks << task_id;
        for (const qint64 id : tasks)
            emit task_changed(id);
    });
    if (!_settings) {
        _own_settings = std::make_unique<Settings>();
        _settings = _own_settings.get();
    }
    const AppConfig& config = *_settings->config();
    // The stored number where the settings table takes it, else the table's default.
    const auto setting = [&config](Settings::Key key) {
        const Settings::KeyInfo& info = Settings::key_info(key);
        return number_setting(config, QString::fromLatin1(info.name)).value_or(info.fallback.toDouble());
    };
    const double gap_min = setting(Settings::Key::PublishGapMinSec);
    const double gap_max = setting(Settings::Key::PublishGapMaxSec);
    // A negative or inverted range would make the draw meaningless: keep it ordered and >= 0.
    _gap_min = std::max(0.0, std::min(gap_min, gap_max));
    _gap_max = std::max(0.0, std::max(gap_min, gap_max));
    // A zero period would spin the event loop; one millisecond is the floor.
    const int poll_ms = std::max(1, int(std::min(setting(Settings::Key::PublishDuePollSec) * 1000.0, 2.0e9)));
    _process_timeout_sec = std::max(1.0, setting(Settings::Key::PublishProcessTimeoutSec));
    _missed_grace_min = std::max(0.0, setting(Settings::Key::PublishMissedGraceMin));

    _due_timer.setInterval(poll_ms);
    connect(&_due_timer, &QTimer::timeout, this, &PublishScheduler::_on_due_poll);
    // A zero timer runs once the events waiting now are handled: a slice never delays a repaint.
    _repair_timer.setSingleShot(true);
    _repair_timer.setInterval(0);
    connect(&_repair_timer, &QTimer::timeout, this, &PublishScheduler::_repair_slice);
    _retry_timer.setSingleShot(true);
    connect(&_retry_timer, &QTimer::timeout, this, &PublishScheduler::_write_outcome);
    _gap_timer.setSingleShot(true);
    connect(&_gap_timer, &QTimer::timeout, this, [this] {
        if (_stopping)
            return;
        _cooldown = false;
        _try_next();
    });
}

PublishScheduler::~PublishScheduler() {
    // A run still going here was never stopped: end its process tree without touching the ledger.
    if (_run) {
        // Disconnected first, so that nothing emitted during the deletion reaches a scheduler that
        // is being destroyed.
        _run->disconnect(this);
        delete _run.data();
    }
}

QString PublishScheduler::timeout_reason(const QString& platform, double seconds) {
    return QStringLiteral("发布引擎超过 %1 秒未结束（%2的发布超时，可在「设置 → 发布超时」调整），"
                          "无法确认是否已发布；本条已转为待确认，请人工核验后再重试")
        .arg(QString::number(seconds), platform_catalog::label(platform));
}

double PublishScheduler::effective_timeout_sec(const Settings& settings, const QString& platform) {
    if (const auto own = settings.for_platform(Settings::Key::PublishPlatformTimeoutSec, platform))
        return *own;
    // The one limit for every platform, as it was before there were per-platform limits.
    if (const AppConfig* config = settings.config())
        if (const auto global = number_setting(
                *config,
                QString::fromLatin1(Settings::key_info(Settings::Key::PublishProcessTimeoutSec).name)))
            return std::max(1.0, *global);
    return pa::default_publish_timeout_sec(platform);
}

double PublishScheduler::timeout_sec(const QString& platform) const {
    Settings* settings = _pacer.settings() ? _pacer.settings() : _settings;
    return effective_timeout_sec(*settings, platform);
}

void PublishScheduler::_db_trouble(const QString& what, const std::exception& e) {
    qCCritical(lcScheduler).noquote() << QStringLiteral("%1\n%2").arg(what, error_text(e));
    emit notice(QStringLiteral("%1：%2").arg(what, error_text(e)));
}

void PublishScheduler::_tell_finished(qint64 item_id) {
    std::optional<Row> row;
    try {
        row = ts::task_item(item_id);
    } catch (const std::exception& e) {
        // The listeners read it themselves when they can.
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("item %1 的结束记录读取失败：%2").arg(item_id).arg(error_text(e));
    }
    emit item_changed(item_id, row.value_or(Row()));
}

void PublishScheduler::start() {
    if (_started)
        return;
    _started = true;
    _stopping = false;

    // Before anything can be retried: an engine of the previous process may still be publishing.
    engine::end_leftover_runs();
    qint64 unfinished = 0;
    try {
        unfinished = ts::count_unfinished_items(repair_in_slices_above + 1);
    } catch (const std::exception& e) {
        // The repair below meets the same trouble and says it.
        qCCritical(lcScheduler).noquote() << QStringLiteral("启动时统计未完成发布失败\n%1").arg(error_text(e));
    }
    if (unfinished > repair_in_slices_above) {
        try {
            _repair = std::make_unique<ts::InterruptedRepair>();
        } catch (const std::exception& e) {
            qCCritical(lcScheduler).noquote()
                << QStringLiteral("启动恢复中断发布任务失败\n%1").arg(error_text(e));
        }
    }
    if (_repair) {
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("上次退出时有超过 %1 条发布未完成，窗口打开后分段整理；整理完成前不执行发布")
                   .arg(repair_in_slices_above);
        _repair_timer.start();
        return;
    }
    _recover_at_start();
    _after_repair({});
}

void PublishScheduler::_repair_slice() {
    if (!_repair)
        return;
    bool done = false;
    try {
        done = _repair->step(REPAIR_SLICE_MS);
    } catch (const std::exception& e) {
        // Whatever it committed stays; the rest is repaired at the next start, as after a crash.
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("启动恢复中断发布任务失败\n%1").arg(error_text(e));
        done = true;
    }
    if (!done) {
        _repair_timer.start();
        return;
    }
    const QList<qint64> changed = _repair->changed_tasks();
    _repair.reset();
    _after_repair(changed);
}

void PublishScheduler::_after_repair(const QList<qint64>& changed) {
    for (const qint64 id : changed)
        emit task_changed(id);
    if (!changed.isEmpty())
        emit notice(QStringLiteral("检测到 %1 个中断发布任务，已转为待确认（未自动补发）").arg(changed.size()));
    emit repair_ended();
    if (_stopping)
        return;
    _expiry_done = _expire_missed({}, "启动时补扫过期定时任务失败");

    _due_timer.start();
    qCInfo(lcScheduler).noquote() << QStringLiteral(
                                         "发布调度器已启动：到期轮询 %1 ms，错峰 %2~%3 秒，单项超时 %4 秒")
                                         .arg(_due_timer.interval())
                                         .arg(fixed0(_gap_min), fixed0(_gap_max),
                                              fixed0(_process_timeout_sec));
    const QList<qint64> held = std::exchange(_held_tasks, {});
    for (const qint64 task : held)
        enqueue_task(task);
}

void PublishScheduler::_recover_at_start() {
    QSet<qint64> tasks;
    // The evidence folders speak first: the ledger may have lost an item's start (a power cut
    // undid its last commits, or its write-ahead log was deleted) while the engine had the item.
    try {
        for (const qint64 id : ts::settle_unfinished_from_evidence())
            tasks.insert(id);
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("启动时按证据整理中断发布失败\n%1").arg(error_text(e));
    }

    Rows recovered;
    try {
        recovered = ts::recover_interrupted_tasks();
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("启动恢复中断发布任务失败\n%1").arg(error_text(e));
    }
    for (const Row& t : recovered)
        tasks.insert(t.value(QStringLiteral("id")).toLongLong());
    QList<qint64> ids(tasks.begin(), tasks.end());
    std::sort(ids.begin(), ids.end());
    for (const qint64 id : ids)
        emit task_changed(id);
    if (!ids.isEmpty())
        emit notice(QStringLiteral("检测到 %1 个中断发布任务，已转为待确认（未自动补发）").arg(ids.size()));
}

// An empty `before` passes no cutoff of its own to the task service. The result is false only when
// the sweep failed; finding nothing to expire is true.
bool PublishScheduler::_expire_missed(const QString& before, const char* failure_log) {
    Rows expired;
    try {
        expired = ts::expire_stale_scheduled_tasks(before);
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("%1\n%2").arg(QString::fromUtf8(failure_log), error_text(e));
        return false;
    }
    for (const Row& t : expired)
        emit task_changed(t.value(QStringLiteral("id")).toLongLong());
    if (!expired.isEmpty())
        emit notice(
            QStringLiteral("检测到 %1 个错过定时的任务，已转为待确认（未自动补发）").arg(expired.size()));
    return true;
}

void PublishScheduler::_on_due_poll() {
    // Until the missed tasks are settled, a due task might be one that must never run by itself.
    if (!_expiry_done) {
        if (!_expire_missed({}, "到期轮询前补扫过期定时任务失败，暂不执行定时任务"))
            return;
        _expiry_done = true;
    }
    // A task found long past its minute (a suspended laptop, a frozen process) is missed, not due.
    const QString before = clock::now()
                               .addMSecs(-qint64(_missed_grace_min * 60000.0))
                               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!_expire_missed(before, "到期轮询时补扫错过定时的任务失败"))
        return;
    Rows due;
    try {
        due = ts::due_scheduled_tasks();
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote() << QStringLiteral("到期任务轮询失败\n%1").arg(error_text(e));
        return;
    }
    for (const Row& t : due) {
        const qint64 id = t.value(QStringLiteral("id")).toLongLong();
        if (_settle_handed_over(id))
            continue;
        emit notice(QStringLiteral("定时发布到点：任务 %1 开始执行").arg(id));
        enqueue_task(id);
    }
}

bool PublishScheduler::_settle_handed_over(qint64 task_id) {
    // A due task is normally untouched; one whose items left evidence was handed over before and
    // the ledger forgot it. Handing it over again could publish it twice.
    std::vector<std::pair<qint64, QString>> settled;
    QList<qint64> ended;
    try {
        settled = ts::settle_task_from_evidence(task_id);
        if (settled.empty())
            return false;
        ended = ts::end_waiting_items(task_id);
    } catch (const std::exception& e) {
        // Unsure whether the engine had it: not now; the next poll asks again.
        _db_trouble(QStringLiteral("定时任务 %1 的发布记录核对失败，暂不执行").arg(task_id), e);
        return true;
    }
    qCWarning(lcScheduler).noquote()
        << QStringLiteral("定时任务 %1 已交给过发布引擎（证据目录中有运行记录），不再执行：%2 条按证据处理，"
                          "%3 条未交给引擎的转为失败")
               .arg(task_id)
               .arg(settled.size())
               .arg(ended.size());
    for (const auto& [item, state] : settled) {
        Q_UNUSED(state);
        _tell_finished(item);
    }
    for (const qint64 item : std::as_const(ended))
        _tell_finished(item);
    emit task_changed(task_id);
    emit notice(
        QStringLiteral("定时任务 %1 此前已交给发布引擎，未再次执行；已按证据处理，请人工核验").arg(task_id));
    return true;
}

void PublishScheduler::enqueue_task(qint64 task_id) {
    // Held while the start-up check of the database runs (handed over again when it passes), and
    // refused once the database was found damaged.
    if (db_integrity::Guard::instance().hold_task(task_id))
        return;
    // Queued in the ledger already; it goes once no interrupted item can be mistaken for its own.
    if (_repair) {
        if (!_held_tasks.contains(task_id))
            _held_tasks << task_id;
        return;
    }
    if (_stopping) {
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("调度器正在停止，忽略任务入队：task=%1").arg(task_id);
        return;
    }
    struct Item {
        qint64 id = 0;
        qint64 account_id = 0;
        QString platform;
        bool queued = false;
    };
    std::vector<Item> items;
    try {
        // What queueing needs of each item, not whole rows: a task can hold thousands.
        Database::instance().for_each_row(
            QStringLiteral("SELECT i.id, i.account_id, a.platform, i.status = ? FROM publish_task_items i "
                           "LEFT JOIN accounts a ON a.id = i.account_id WHERE i.task_id = ? ORDER BY i.id"),
            {ts::ITEM_QUEUED, task_id}, [&items](const RowView& row) {
                items.push_back({row.integer(0), row.integer(1), row.text(2), row.integer(3) != 0});
            });
        if (items.empty())
            return;
        ts::mark_task_running(task_id);
    } catch (const std::exception& e) {
        // The task stays queued in the ledger; the next start settles it.
        _db_trouble(QStringLiteral("任务入队失败：task=%1").arg(task_id), e);
        return;
    }
    // A retry clears an item's start, which the pacing history may still hold.
    _pacer.ledger_changed();
    for (const Item& item : items) {
        if (!item.queued || _pending_items.contains(item.id))
            continue;
        if (_current && _current->item_id == item.id)
            continue;
        _pending.append({task_id, item.id});
        _pending_items.insert(item.id);
        _pacer.note_item(item.id, item.account_id, item.platform);
    }
    emit task_changed(task_id);
    _try_next();
}

void PublishScheduler::drop_task(qint64 task_id) {
    const qsizetype dropped = _pending.removeIf([this, task_id](const std::pair<qint64, qint64>& pair) {
        if (pair.first != task_id)
            return false;
        _pending_items.remove(pair.second);
        _pacer.forget_item(pair.second);
        return true;
    });
    if (dropped > 0)
        qCInfo(lcScheduler).noquote()
            << QStringLiteral("任务 %1 已取消，移出队列 %2 条").arg(task_id).arg(dropped);
}

bool PublishScheduler::abort_task_run(qint64 task_id) {
    if (!_run || !_current || _current->task_id != task_id || !_run->is_running())
        return false;
    qCWarning(lcScheduler).noquote()
        << QStringLiteral("item %1 已由用户立即中止，结束发布进程，转待确认").arg(_current->item_id);
    _aborted_item = _current->item_id;
    _run->set_reason(EngineRun::End::cancelled, USER_ABORT_REASON);
    _run->cancel();
    return true;
}

void PublishScheduler::_try_next() {
    if (_stopping || _busy || _cooldown || _pending.isEmpty())
        return;
    // Items that the pacing rules hold keep their place; the first that may start goes.
    const int next = _pacer.pick(_pending);
    if (next < 0)
        return;
    const auto [task_id, item_id] = _pending.takeAt(next);
    _pending_items.remove(item_id);
    _busy = true;
    try {
        _run_item(task_id, item_id);
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("item %1 启动异常\n%2").arg(item_id).arg(error_text(e));
        if (_run) {
            _run->disconnect(this);
            delete _run.data();
        }
        _current.reset();
        try {
            // Nothing was handed to the engine (a started run never throws back here).
            ts::finish_item(item_id, ts::ITEM_FAILED, QStringLiteral("发布启动异常，未启动发布引擎，可重试"));
            _tell_finished(item_id);
            emit task_changed(task_id);
        } catch (const std::exception& e2) {
            qCCritical(lcScheduler).noquote()
                << QStringLiteral("item %1 启动异常后的终态写入失败\n%2").arg(item_id).arg(error_text(e2));
            emit notice(QStringLiteral("发布启动异常：%1").arg(error_text(e2)));
        }
        _busy = false;
        _schedule_next();
    }
}

bool PublishScheduler::_settled_by_evidence(qint64 task_id, qint64 item_id) {
    // The folder outweighs the ledger: evidence of a run means the engine had the item, whatever
    // the ledger says (a person's retry archives the last attempt's and leaves the folder silent).
    const auto found = run_evidence::read(item_id, false);
    if (!found)
        return false;
    ts::settle_task_from_evidence(task_id);
    qCWarning(lcScheduler).noquote() << QStringLiteral("item %1 的证据目录已有运行记录，不再交给发布引擎：%2")
                                            .arg(item_id)
                                            .arg(found->state);
    _pacer.note_outcome(item_id, found->state, false, false);
    _tell_finished(item_id);
    emit task_changed(task_id);
    _busy = false;
    if (!_stopping)
        _schedule_next();
    return true;
}

void PublishScheduler::_run_item(qint64 task_id, qint64 item_id) {
    if (_settled_by_evidence(task_id, item_id))
        return;
    // Synced before the engine starts, so that no power cut can take back a hand-over the
    // engine has acted on.
    if (!ts::hand_over_item(task_id, item_id)) {
        qCWarning(lcScheduler).noquote() << QStringLiteral("item %1 已不在排队状态，跳过").arg(item_id);
        _busy = false;
        if (!_stopping)
            _schedule_next();
        return;
    }
    _pacer.note_started(item_id);
    emit item_changed(item_id);

    // Refused before the engine: certainly not published, so `failed` (a retry is offered).
    auto fail = [&](const QString& reason, const QString& notice_text = {}) {
        ts::finish_item(item_id, ts::ITEM_FAILED, reason, {}, pa::cause_key(pa::EngineCause::refused));
        // Never ran, so no risk signal; but it finished with a start, like any run the pacer weighs.
        _pacer.note_outcome(item_id, ts::ITEM_FAILED, false, false);
        // Its end is told like any other (alerts count a 失效保护 item as the failure it is).
        _tell_finished(item_id);
        emit task_changed(task_id);
        if (!notice_text.isEmpty())
            emit notice(notice_text);
        _finish_step();
    };

    // One statement, whatever the size of the task.
    const run_inputs::Inputs in = run_inputs::load(item_id);
    if (!in.item_found || in.task_id != task_id)
        return fail(QStringLiteral("任务明细缺失，无法执行"));
    if (!in.account_found)
        return fail(QStringLiteral("账号不存在（可能已被删除）"));
    if (states::light_from(in.account_status) == states::Light::red)
        return fail(QStringLiteral("账号已失效，未执行发布（失效保护）"),
                    QStringLiteral("%1 账号已失效，本条发布未执行，请重新登录后重试").arg(in.account_name));
    if (!in.task_found)
        return fail(QStringLiteral("任务不存在（可能已被删除）"));
    if (!in.content_found)
        return fail(QStringLiteral("内容已被删除，无法发布"));

    // A changed engine is asked what it offers; this run goes with what is known now.
    if (auto* asker = engine_capabilities::Asker::instance())
        asker->refresh_if_stale();
    const Row& content = in.content;
    const auto built = pa::build_publish_command(
        in.platform, content.value(QStringLiteral("type")).toString(), in.account_name, in.media,
        content.value(QStringLiteral("title")).toString(), content.value(QStringLiteral("body")).toString(),
        in.tags, QString(), in.cover.portrait, in.cover.landscape);
    if (!built)
        return fail(built.refusal);
    if (const auto ready = pa::ensure_engine_ready(); !ready)
        return fail(ready.refusal);
    _hand_to_engine(in, *built);
}

void PublishScheduler::_hand_to_engine(const run_inputs::Inputs& in, const QStringList& command) {
    // Only the item's own folder is made (by the hand-over stamp): the data folders exist since
    // the database was opened.
    const QString folder = run_evidence::folder_of(in.item_id);
    const double timeout = timeout_sec(in.platform);
    _current = Run{in.task_id, in.item_id, in.account_id, in.account_name, folder, timeout};
    auto* run = new EngineRun(engine::RunKind::publish, in.platform, in.account_name, command, this);
    run->set_evidence_folder(folder);
    run->set_timeout_ms(qint64(std::min(timeout * 1000.0, 2.0e9)));
    run->set_reason(EngineRun::End::timed_out, timeout_reason(in.platform, timeout));
    run->set_reason(EngineRun::End::crashed, PROCESS_ERROR_REASON);
    run->set_reason(EngineRun::End::aborted, STOP_REASON);
    run->set_reason(EngineRun::End::cancelled, STOP_REASON);
    run->set_reason(EngineRun::End::failed_to_start, START_FAILED_REASON);
    run->set_reason(EngineRun::End::start_timed_out, START_TIMEOUT_REASON);
    connect(run, &EngineRun::finished, this, &PublishScheduler::_on_run_finished);
    _run = run;
    run_evidence::write_handover_stamp(folder, in.item_id);
    _watch_sms(run, in.platform, clock::now().addMSecs(qint64(std::min(timeout * 1000.0, 2.0e9))));
    run->start();
}

void PublishScheduler::_watch_sms(EngineRun* run, const QString& platform, const QDateTime& deadline) {
    const Run current = *_current;
    const qint64 item = current.item_id;
    connect(run, &EngineRun::sms_code_requested, this,
            [this, run, current, platform, deadline](const QString& file) {
                if (run != _run)
                    return;
                _sms = SmsCodeRequest{current.task_id, current.item_id,      current.account_id,
                                      platform,        current.account_name, file,
                                      deadline};
                // A time-out from now on is the unanswered code's, and the ledger says so.
                run->set_reason(EngineRun::End::timed_out, SMS_TIMEOUT_REASON);
                qCWarning(lcScheduler).noquote() << QStringLiteral("item %1 等待短信验证码：%2 / %3")
                                                        .arg(current.item_id)
                                                        .arg(platform, current.account_name);
                emit sms_code_requested(*_sms);
            });
    connect(run, &EngineRun::sms_code_taken, this, [this, item] {
        if (_sms && _sms->item_id == item)
            emit sms_code_taken(item);
    });
    // Connected after the outcome's handler: the item's state is written before the ask ends.
    const auto ended = [this, item] {
        if (!_sms || _sms->item_id != item)
            return;
        _sms.reset();
        emit sms_wait_ended(item);
    };
    connect(run, &EngineRun::sms_code_done, this, [run, ended, platform, timeout = current.timeout_sec] {
        run->set_reason(EngineRun::End::timed_out, timeout_reason(platform, timeout));
        ended();
    });
    connect(run, &EngineRun::finished, this, ended);
}

QString PublishScheduler::provide_sms_code(qint64 item_id, const QString& code) {
    if (!_run || !_current || _current->item_id != item_id)
        return QStringLiteral("该条发布已结束，无需再输入验证码");
    return _run->provide_sms_code(code);
}

bool PublishScheduler::cancel_sms_wait(qint64 item_id) {
    if (!_run || !_current || _current->item_id != item_id || !_run->is_running())
        return false;
    qCWarning(lcScheduler).noquote()
        << QStringLiteral("item %1 已取消输入验证码，结束发布进程，转待确认").arg(item_id);
    _run->set_reason(EngineRun::End::cancelled, SMS_CANCEL_REASON);
    _run->cancel();
    return true;
}

void PublishScheduler::_on_run_finished(const pa::EngineResult& result, const QString& evidence) {
    auto* run = qobject_cast<EngineRun*>(sender());
    if (!run || run != _run || !_current)
        return;
    const Run current = *_current;
    const EngineRun::End end = run->end();
    _current.reset();
    _run = nullptr;
    run->deleteLater();

    Outcome out;
    out.run = current;
    out.state = result.state;
    // A success has no reason unless steps were skipped: then it says which.
    out.reason = result.reason;
    out.evidence = evidence;
    out.cause = pa::cause_key(result.cause);
    const qint64 item = current.item_id;
    switch (end) {
    case EngineRun::End::exited:
        if (result.state == ts::ITEM_SUCCESS)
            out.notice = QStringLiteral("%1 发布成功").arg(current.account_name);
        else if (result.state == ts::ITEM_FAILED)
            out.notice = QStringLiteral("%1 发布失败：%2").arg(current.account_name, result.reason);
        else
            out.notice = QStringLiteral("%1 发布结果待确认：%2").arg(current.account_name, result.reason);
        // Expired credentials: new tasks must stop targeting the account until it logs in again.
        out.account_red = result.cause == pa::EngineCause::credentials_expired;
        out.account_proven = result.ok() && result.cause == pa::EngineCause::published;
        // A refused command line never reached the platform: no risk signal.
        out.platform_said = result.cause != pa::EngineCause::arguments_refused;
        break;
    case EngineRun::End::crashed:
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("item %1 引擎进程异常：Crashed，转待确认").arg(item);
        out.notice = out.reason;
        break;
    case EngineRun::End::timed_out:
        qCCritical(lcScheduler).noquote() << QStringLiteral("item %1 发布引擎超过 %2 秒，转待确认")
                                                 .arg(item)
                                                 .arg(fixed0(current.timeout_sec));
        out.notice = out.reason;
        break;
    case EngineRun::End::failed_to_start:
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("item %1 引擎进程启动失败（FailedToStart）").arg(item);
        out.state = ts::ITEM_FAILED;
        out.evidence.clear();
        break;
    case EngineRun::End::start_timed_out:
        qCCritical(lcScheduler).noquote() << QStringLiteral("item %1 引擎进程启动失败").arg(item);
        out.state = ts::ITEM_FAILED;
        out.evidence.clear();
        break;
    case EngineRun::End::refused:
        out.state = ts::ITEM_FAILED;
        out.evidence.clear();
        break;
    default: // aborted or cancelled: the engine may have reached the platform
        out.state = ts::ITEM_UNKNOWN;
        out.notice = out.reason;
        // The user's own stop says nothing of the platform's mood: no reason to pause the queue.
        if (end == EngineRun::End::cancelled && _aborted_item == item)
            out.platform_said = false;
        break;
    }
    if (_aborted_item == item)
        _aborted_item = 0;
    if (!out.evidence.isEmpty() || end == EngineRun::End::exited)
        write_result_marker(current.folder, item, out.state, out.reason);
    qCInfo(lcScheduler).noquote()
        << QStringLiteral("item %1 发布结束：%2（%3）").arg(item).arg(out.state, out.reason);
    _unwritten = out;
    _write_outcome();
}

void PublishScheduler::_write_outcome() {
    if (!_unwritten)
        return;
    Outcome& out = *_unwritten;
    std::optional<Row> row;
    try {
        Database::instance().transaction([&] {
            ts::finish_item(out.run.item_id, out.state, out.reason, out.evidence, out.cause);
            if (out.account_red)
                account_manager::set_status(out.run.account_id, states::text(states::Light::red));
            // Read once, as written: the login's proof takes its time, the listeners the whole row.
            row = ts::task_item(out.run.item_id);
            if (out.account_proven)
                account_manager::note_login_proven(out.run.account_id,
                                                   row ? row->value(QStringLiteral("finished_at")).toString()
                                                       : QString());
        });
    } catch (const std::exception& e) {
        // Nothing else starts while a result waits: the ledger must hear of it first.
        ++out.attempts;
        const int delay = std::min(MAX_RETRY_MS, 500 << std::min(out.attempts, 5));
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("item %1 发布结果写入数据库失败（第 %2 次），%3 毫秒后重试\n%4")
                   .arg(out.run.item_id)
                   .arg(out.attempts)
                   .arg(delay)
                   .arg(error_text(e));
        if (out.attempts == 1)
            emit notice(QStringLiteral("发布结果暂未写入数据库，将自动重试：%1").arg(error_text(e)));
        if (!_stopping)
            _retry_timer.start(delay);
        return;
    }
    const Outcome done = out;
    _unwritten.reset();
    // Only what came back from the platform is a risk signal (evidence exists only then).
    _pacer.note_outcome(done.run.item_id, done.state, done.platform_said && !done.evidence.isEmpty(),
                        done.account_red);
    if (done.account_red)
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("账号 %1 登录凭据失效，已标红：%2").arg(done.run.account_name, done.reason);
    emit item_changed(done.run.item_id, row.value_or(Row()));
    emit task_changed(done.run.task_id);
    if (!done.notice.isEmpty())
        emit notice(done.notice);
    _finish_step();
}

// Frees the queue once an item is settled. With nothing waiting no gap begins, so a task enqueued
// later can start at once if the pacer allows it.
void PublishScheduler::_finish_step() {
    _busy = false;
    if (!_pending.isEmpty() && !_stopping)
        _schedule_next();
}

void PublishScheduler::_schedule_next() {
    if (_stopping || _pending.isEmpty()) {
        _cooldown = false;
        return;
    }
    _cooldown = true;
    // An even draw between the two limits: with 30 and 90 a random value of 0.5 gives 60 seconds.
    const double gap = _gap_min + (_gap_max - _gap_min) * QRandomGenerator::global()->generateDouble();
    qCInfo(lcScheduler).noquote() << QStringLiteral("错峰等待 %1 秒后执行下一个发布").arg(fixed0(gap));
    _gap_timer.start(int(std::min(gap * 1000.0, 2.0e9)));
}

void PublishScheduler::stop() {
    if (_stopping)
        return;
    _stopping = true;
    _started = false;
    _due_timer.stop();
    _gap_timer.stop();
    _retry_timer.stop();
    _repair_timer.stop();
    // Nothing ran during it, and what it had still to do the next start does, from where the
    // ledger now stands: repairing it all here would hold the exit for as long.
    const bool repairing = _repair != nullptr;
    _repair.reset();
    _held_tasks.clear();
    // The run in progress ends now, with its evidence, through the one finish path.
    if (_run)
        _run->settle_now(EngineRun::End::aborted);
    if (_unwritten) {
        _write_outcome();
        if (_unwritten)
            qCCritical(lcScheduler).noquote()
                << QStringLiteral("item %1 的发布结果在退出前仍未写入数据库，下次启动时按证据处理")
                       .arg(_unwritten->run.item_id);
    }

    QList<qint64> tasks;
    for (const auto& [task_id, item_id] : _pending) {
        Q_UNUSED(item_id);
        if (!tasks.contains(task_id))
            tasks << task_id;
    }
    for (const qint64 task_id : tasks) {
        try {
            ts::mark_task_running(task_id);
        } catch (const std::exception& e) {
            qCCritical(lcScheduler).noquote()
                << QStringLiteral("停止时标记排队任务失败：task=%1\n%2").arg(task_id).arg(error_text(e));
        }
    }
    _pending.clear();
    _pending_items.clear();
    _busy = false;
    _cooldown = false;

    if (repairing)
        return;
    Rows recovered;
    try {
        recovered = ts::recover_interrupted_tasks();
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("停止时恢复中断发布任务失败\n%1").arg(error_text(e));
    }
    for (const Row& t : recovered)
        emit task_changed(t.value(QStringLiteral("id")).toLongLong());
}

} // namespace tarn
