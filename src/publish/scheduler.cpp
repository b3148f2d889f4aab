#include "publish/scheduler.h"

#include "contents/covers.h"
#include "contents/platform_texts.h"
#include "core/app_paths.h"
#include "core/config.h"
#include "db/database.h"
#include "engine/publish_adapter.h"
#include "publish/engine_output.h"
#include "publish/platform_catalog.h"
#include "publish/task_service.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <exception>

Q_LOGGING_CATEGORY(lcScheduler, "tarn.publish.scheduler")

namespace tarn {

namespace ts = task_service;
namespace pa = publish_adapter;

const QString PublishScheduler::STOP_REASON =
    QStringLiteral("应用退出，发布进程已中断，无法确认是否已发布；本条已转为待确认，请人工核验后再重试");
const QString PublishScheduler::TIMEOUT_REASON =
    QStringLiteral("发布引擎超时，无法确认是否已发布；本条已转为待确认，请人工核验后再重试");
const QString PublishScheduler::PROCESS_ERROR_REASON =
    QStringLiteral("引擎进程异常，无法确认发布结果；本条已转为待确认，请人工核验后再重试");

namespace {

constexpr int START_WAIT_MS = 10000;

// printf's "%.0f" (round half to even on the binary value), which QString::asprintf does not match.
QString fixed0(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return QString::fromLatin1(buf);
}

QString error_text(const std::exception& e) {
    if (const auto* user = dynamic_cast<const UserError*>(&e))
        return user->message();
    if (const auto* db = dynamic_cast<const DbError*>(&e))
        return db->message();
    return QString::fromUtf8(e.what());
}

// A setting that is a number or a numeric text; nullopt otherwise.
std::optional<double> number_setting(const AppConfig& config, const QString& key) {
    if (!config.contains(key))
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

QString process_error_name(QProcess::ProcessError error) {
    switch (error) {
    case QProcess::FailedToStart:
        return QStringLiteral("FailedToStart");
    case QProcess::Crashed:
        return QStringLiteral("Crashed");
    case QProcess::Timedout:
        return QStringLiteral("Timedout");
    case QProcess::WriteError:
        return QStringLiteral("WriteError");
    case QProcess::ReadError:
        return QStringLiteral("ReadError");
    default:
        return QStringLiteral("UnknownError");
    }
}

QStringList decode_media(const QVariant& value) {
    const QString text = value.toString();
    if (text.trimmed().isEmpty())
        return {};
    const auto parsed = nlohmann::json::parse(text.toStdString(), nullptr, false);
    QStringList out;
    if (parsed.is_discarded() || !parsed.is_array())
        return out;
    for (const auto& v : parsed) {
        if (v.is_string())
            out << QString::fromStdString(v.get<std::string>());
        else if (!v.is_null())
            out << QString::fromStdString(v.dump());
    }
    return out;
}

QString evidence_folder(qint64 item_id) {
    return QDir(QDir(app_paths::get_data_dir()).filePath(QStringLiteral("evidence")))
        .filePath(QStringLiteral("item_%1").arg(item_id));
}

} // namespace

PublishScheduler::PublishScheduler(QObject* parent) : QObject(parent) {
    const AppConfig config;
    const double gap_min =
        number_setting(config, QStringLiteral("publish_gap_min_sec")).value_or(DEFAULT_GAP_MIN_SEC);
    const double gap_max =
        number_setting(config, QStringLiteral("publish_gap_max_sec")).value_or(DEFAULT_GAP_MAX_SEC);
    // A negative or inverted range would make the draw meaningless: keep it ordered and >= 0.
    _gap_min = std::max(0.0, std::min(gap_min, gap_max));
    _gap_max = std::max(0.0, std::max(gap_min, gap_max));
    const double poll =
        number_setting(config, QStringLiteral("publish_due_poll_sec")).value_or(DEFAULT_DUE_POLL_SEC);
    // A zero period would spin the event loop; one millisecond is the floor.
    const int poll_ms = std::max(1, int(std::min(poll * 1000.0, 2.0e9)));
    _process_timeout_sec = std::max(1.0, number_setting(config, QStringLiteral("publish_process_timeout_sec"))
                                             .value_or(DEFAULT_PROCESS_TIMEOUT_SEC));

    _due_timer.setInterval(poll_ms);
    connect(&_due_timer, &QTimer::timeout, this, &PublishScheduler::_on_due_poll);
    _process_timer.setSingleShot(true);
    connect(&_process_timer, &QTimer::timeout, this, &PublishScheduler::_on_timeout);
}

PublishScheduler::~PublishScheduler() {
    // Killed runs may not have reported their end yet; reap them so no child outlives its object.
    for (QProcess* proc : findChildren<QProcess*>()) {
        proc->disconnect(this);
        if (proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(2000);
        }
    }
}

void PublishScheduler::start() {
    if (_started)
        return;
    _started = true;
    _stopping = false;

    Rows recovered;
    try {
        recovered = ts::recover_interrupted_tasks();
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("启动恢复中断发布任务失败\n%1").arg(error_text(e));
    }
    for (const Row& t : recovered)
        emit task_changed(t.value(QStringLiteral("id")).toLongLong());
    if (!recovered.isEmpty())
        emit notice(
            QStringLiteral("检测到 %1 个中断发布任务，已转为待确认（未自动补发）").arg(recovered.size()));

    Rows expired;
    try {
        expired = ts::expire_stale_scheduled_tasks();
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("启动时补扫过期定时任务失败\n%1").arg(error_text(e));
    }
    for (const Row& t : expired)
        emit task_changed(t.value(QStringLiteral("id")).toLongLong());
    if (!expired.isEmpty())
        emit notice(
            QStringLiteral("检测到 %1 个错过定时的任务，已转为待确认（未自动补发）").arg(expired.size()));

    _due_timer.start();
    qCInfo(lcScheduler).noquote() << QStringLiteral(
                                         "发布调度器已启动：到期轮询 %1 ms，错峰 %2~%3 秒，单项超时 %4 秒")
                                         .arg(_due_timer.interval())
                                         .arg(fixed0(_gap_min), fixed0(_gap_max),
                                              fixed0(_process_timeout_sec));
}

void PublishScheduler::_on_due_poll() {
    Rows due;
    try {
        due = ts::due_scheduled_tasks();
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote() << QStringLiteral("到期任务轮询失败\n%1").arg(error_text(e));
        return;
    }
    for (const Row& t : due) {
        const qint64 id = t.value(QStringLiteral("id")).toLongLong();
        emit notice(QStringLiteral("定时发布到点：任务 %1 开始执行").arg(id));
        enqueue_task(id);
    }
}

void PublishScheduler::enqueue_task(qint64 task_id) {
    if (_stopping) {
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("调度器正在停止，忽略任务入队：task=%1").arg(task_id);
        return;
    }
    const Rows items = ts::task_items(task_id);
    if (items.isEmpty())
        return;
    ts::mark_task_running(task_id);
    for (const Row& item : items) {
        const qint64 item_id = item.value(QStringLiteral("id")).toLongLong();
        if (item.value(QStringLiteral("status")).toString() != ts::ITEM_QUEUED)
            continue;
        const std::pair<qint64, qint64> pair{task_id, item_id};
        if (_pending.contains(pair))
            continue;
        if (_current && _current->item_id == item_id)
            continue;
        _pending.append(pair);
    }
    emit task_changed(task_id);
    _try_next();
}

void PublishScheduler::_try_next() {
    if (_stopping || _busy || _cooldown || _pending.isEmpty())
        return;
    const auto [task_id, item_id] = _pending.takeFirst();
    _busy = true;
    try {
        _run_item(task_id, item_id);
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("item %1 启动异常\n%2").arg(item_id).arg(error_text(e));
        if (_current && _current->item_id == item_id) {
            if (_proc) {
                _proc->disconnect(this);
                if (_proc->state() != QProcess::NotRunning)
                    _proc->kill();
            }
            _proc = nullptr;
            _current.reset();
            _capture.reset();
            _process_timer.stop();
        }
        try {
            ts::finish_item(item_id, ts::ITEM_UNKNOWN,
                            QStringLiteral("发布启动异常，无法确认结果，请人工核验"));
            emit item_changed(item_id);
            emit task_changed(task_id);
        } catch (const std::exception& e2) {
            qCCritical(lcScheduler).noquote()
                << QStringLiteral("item %1 启动异常后的终态写入失败\n%2").arg(item_id).arg(error_text(e2));
        }
        _busy = false;
        _schedule_next();
    }
}

void PublishScheduler::_run_item(qint64 task_id, qint64 item_id) {
    if (!ts::set_item_running(item_id)) {
        qCWarning(lcScheduler).noquote() << QStringLiteral("item %1 已不在排队状态，跳过").arg(item_id);
        _busy = false;
        if (!_stopping)
            _schedule_next();
        return;
    }
    emit item_changed(item_id);

    auto fail = [&](const QString& state, const QString& reason, const QString& notice_text = {}) {
        ts::finish_item(item_id, state, reason);
        emit task_changed(task_id);
        if (!notice_text.isEmpty())
            emit notice(notice_text);
        _finish_step();
    };

    Row item_row;
    for (const Row& r : ts::task_items(task_id)) {
        if (r.value(QStringLiteral("id")).toLongLong() == item_id) {
            item_row = r;
            break;
        }
    }
    if (item_row.isEmpty())
        return fail(ts::ITEM_UNKNOWN, QStringLiteral("任务明细缺失，无法执行"));

    auto& db = Database::instance();
    const Row account = db.query_one(QStringLiteral("SELECT * FROM accounts WHERE id = ?"),
                                     {item_row.value(QStringLiteral("account_id"))});
    if (account.isEmpty())
        return fail(ts::ITEM_FAILED, QStringLiteral("账号不存在（可能已被删除）"));
    const QString account_name = account.value(QStringLiteral("account_name")).toString();
    if (account.value(QStringLiteral("status")).toString() == QLatin1String("red"))
        return fail(ts::ITEM_FAILED, QStringLiteral("账号已失效，未执行发布（失效保护）"),
                    QStringLiteral("%1 账号已失效，本条发布未执行，请重新登录后重试").arg(account_name));

    const auto task = ts::get_task(task_id);
    if (!task)
        return fail(ts::ITEM_UNKNOWN, QStringLiteral("任务不存在（可能已被删除）"));
    const Row content =
        platform_texts::for_platform(db.query_one(QStringLiteral("SELECT * FROM contents WHERE id = ?"),
                                                  {task->value(QStringLiteral("content_id"))}),
                                     account.value(QStringLiteral("platform")).toString());
    if (content.isEmpty())
        return fail(ts::ITEM_UNKNOWN, QStringLiteral("内容已被删除，无法发布"));

    const QStringList media = decode_media(content.value(QStringLiteral("media_paths")));
    const QStringList tags = platform_catalog::split_tags(content.value(QStringLiteral("tags")).toString());
    const covers::Covers cover = covers::load(content.value(QStringLiteral("id")).toLongLong());
    const auto built = pa::build_publish_command(
        account.value(QStringLiteral("platform")).toString(),
        content.value(QStringLiteral("type")).toString(), account_name, media,
        content.value(QStringLiteral("title")).toString(), content.value(QStringLiteral("body")).toString(),
        tags, QString(), cover.portrait, cover.landscape);
    if (!built.command)
        return fail(ts::ITEM_UNKNOWN, built.refusal);

    const auto [ready, why] = pa::ensure_engine_ready();
    if (!ready)
        return fail(ts::ITEM_UNKNOWN, why);

    _since_ts = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    _current = Run{task_id, item_id, account_name};
    _capture = std::make_unique<engine_output::Capture>(evidence_folder(item_id));

    auto* proc = new QProcess(this);
    proc->setWorkingDirectory(pa::get_sau_root());
    proc->setProcessEnvironment(pa::child_environment());
    connect(proc, &QProcess::readyReadStandardOutput, this, [this, proc] { _drain(proc); });
    connect(proc, &QProcess::readyReadStandardError, this, [this, proc] { _drain(proc); });
    connect(proc, &QProcess::finished, this,
            [this, proc](int code, QProcess::ExitStatus status) { _on_finished(proc, code, status); });
    connect(proc, &QProcess::errorOccurred, this,
            [this, proc](QProcess::ProcessError error) { _on_error(proc, error); });
    // Finished processes (also killed ones, whose signals arrive after the run was settled) clean up.
    connect(proc, &QProcess::finished, proc, &QObject::deleteLater);
    _proc = proc;

    const QStringList command = *built.command;
    proc->start(command.first(), command.mid(1));
    const bool started = proc->waitForStarted(START_WAIT_MS);
    if (_proc != proc || !_current || _current->item_id != item_id)
        return; // the error handler already settled a failed start
    if (!started) {
        qCCritical(lcScheduler).noquote() << QStringLiteral("item %1 引擎进程启动失败").arg(item_id);
        proc->disconnect(this);
        proc->deleteLater();
        _proc = nullptr;
        _current.reset();
        _capture.reset();
        return fail(ts::ITEM_UNKNOWN, QStringLiteral("引擎进程启动失败，请查看日志或重试"));
    }
    _process_timer.start(int(std::min(_process_timeout_sec * 1000.0, 2.0e9)));
}

void PublishScheduler::_drain(QProcess* proc) {
    if (proc != _proc || !_capture)
        return;
    _capture->append_stdout(proc->readAllStandardOutput());
    _capture->append_stderr(proc->readAllStandardError());
}

void PublishScheduler::_on_finished(QProcess* proc, int exit_code, QProcess::ExitStatus status) {
    if (proc != _proc || !_current)
        return;
    _drain(proc);
    const Run run = *_current;
    auto capture = std::move(_capture);
    _proc = nullptr;
    _current.reset();
    _process_timer.stop();

    const int code = status == QProcess::NormalExit ? exit_code : -1;
    const pa::EngineResult result = capture->classify_publish(code);
    QString evidence;
    try {
        evidence = capture->write_evidence(code, _since_ts);
    } catch (const std::exception& e) {
        qCWarning(lcScheduler).noquote()
            << QStringLiteral("item %1 证据归档失败：%2").arg(run.item_id).arg(error_text(e));
    }
    capture.reset();

    ts::finish_item(run.item_id, result.state, result.ok() ? QString() : result.reason, evidence);
    qCInfo(lcScheduler).noquote()
        << QStringLiteral("item %1 发布结束：%2（%3）").arg(run.item_id).arg(result.state, result.reason);
    emit item_changed(run.item_id);
    emit task_changed(run.task_id);
    if (result.state == ts::ITEM_SUCCESS)
        emit notice(QStringLiteral("%1 发布成功").arg(run.account_name));
    else if (result.state == ts::ITEM_FAILED)
        emit notice(QStringLiteral("%1 发布失败：%2").arg(run.account_name, result.reason));
    else
        emit notice(QStringLiteral("%1 发布结果待确认：%2").arg(run.account_name, result.reason));
    _finish_step();
}

void PublishScheduler::_on_error(QProcess* proc, QProcess::ProcessError error) {
    if (!_proc || proc != _proc)
        return;
    if (error == QProcess::FailedToStart) {
        if (!_current)
            return;
        const Run run = *_current;
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("item %1 引擎进程启动失败（FailedToStart）").arg(run.item_id);
        proc->disconnect(this);
        proc->deleteLater();
        _proc = nullptr;
        _current.reset();
        _capture.reset();
        _process_timer.stop();
        ts::finish_item(run.item_id, ts::ITEM_UNKNOWN,
                        QStringLiteral("引擎进程启动失败（Python 不可用或引擎缺失）"));
        emit task_changed(run.task_id);
        _finish_step();
        return;
    }
    if (!_current)
        return;
    qCCritical(lcScheduler).noquote() << QStringLiteral("item %1 引擎进程异常：%2，转待确认")
                                             .arg(_current->item_id)
                                             .arg(process_error_name(error));
    _abort_current(PROCESS_ERROR_REASON, true);
}

void PublishScheduler::_on_timeout() {
    if (!_proc || !_current || _stopping)
        return;
    if (_proc->state() == QProcess::NotRunning)
        return;
    qCCritical(lcScheduler).noquote() << QStringLiteral("item %1 发布引擎超过 %2 秒，转待确认")
                                             .arg(_current->item_id)
                                             .arg(fixed0(_process_timeout_sec));
    _abort_current(TIMEOUT_REASON, true);
}

void PublishScheduler::_abort_current(const QString& reason, bool finish_step) {
    QPointer<QProcess> proc = _proc;
    const std::optional<Run> run = _current;
    auto capture = std::move(_capture);
    _proc = nullptr;
    _current.reset();
    _process_timer.stop();
    if (!run)
        return;

    if (proc && proc->state() != QProcess::NotRunning)
        proc->kill();
    QString evidence;
    if (capture) {
        if (proc) {
            capture->append_stdout(proc->readAllStandardOutput());
            capture->append_stderr(proc->readAllStandardError());
        }
        try {
            evidence = capture->write_evidence(-1, _since_ts);
        } catch (const std::exception&) {
            qCDebug(lcScheduler).noquote() << QStringLiteral("item %1 中断证据归档失败").arg(run->item_id);
        }
        capture.reset();
    }
    try {
        ts::finish_item(run->item_id, ts::ITEM_UNKNOWN, reason, evidence);
        emit item_changed(run->item_id);
        emit task_changed(run->task_id);
        emit notice(reason);
    } catch (const std::exception& e) {
        qCCritical(lcScheduler).noquote()
            << QStringLiteral("item %1 中断终态写入失败\n%2").arg(run->item_id).arg(error_text(e));
    }
    if (finish_step)
        _finish_step();
}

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
    const double gap = _gap_min + (_gap_max - _gap_min) * QRandomGenerator::global()->generateDouble();
    qCInfo(lcScheduler).noquote() << QStringLiteral("错峰等待 %1 秒后执行下一个发布").arg(fixed0(gap));
    QTimer::singleShot(int(std::min(gap * 1000.0, 2.0e9)), this, [this] {
        if (_stopping)
            return;
        _cooldown = false;
        _try_next();
    });
}

void PublishScheduler::stop() {
    if (_stopping)
        return;
    _stopping = true;
    _started = false;
    _due_timer.stop();
    _process_timer.stop();
    _abort_current(STOP_REASON, false);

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
    _busy = false;
    _cooldown = false;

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
