#include "accounts/login_controller.h"

#include "accounts/account_manager.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/states.h"
#include "engine/engine_events.h"
#include "engine/engine_run.h"
#include "engine/publish_adapter.h"
#include "publish/pacer.h"
#include "publish/scheduler.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cmath>

Q_LOGGING_CATEGORY(lcLoginController, "tarn.accounts.login_controller")

namespace tarn {

namespace am = account_manager;
namespace pa = publish_adapter;
using engine::EngineRun;

namespace {

qint64 monotonic_ms() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

// Total time and number of the checks that ended on their own, over the whole process.
std::pair<qint64, int>& check_times() {
    static std::pair<qint64, int> times{0, 0};
    return times;
}

void note_check_time(qint64 ms) {
    check_times().first += ms;
    ++check_times().second;
}

// start_batch asks this once up front, so an unusable engine refuses the whole batch in one answer
// instead of once per account.
std::optional<RunRefusal> engine_refusal() {
    const auto [ready, reason] = pa::ensure_engine_ready();
    if (!ready)
        return RunRefusal{QStringLiteral("warning"), QStringLiteral("引擎不可用"), reason};
    return std::nullopt;
}

// Checks of every controller in the process (the accounts page and the background checks each
// own one): two engines on one login would fight over its credential file.
QHash<qint64, const LoginController*>& checks_everywhere() {
    // Shared by all controllers without a lock, so they must all be used from the same thread.
    static QHash<qint64, const LoginController*> checks;
    return checks;
}

// Logins of roster accounts, by account id, for the same reason.
QHash<qint64, const LoginController*>& logins_everywhere() {
    static QHash<qint64, const LoginController*> logins;
    return logins;
}

} // namespace

const QString LoginController::PUBLISHING_TEXT = QStringLiteral("该账号正在发布，请稍后再试");

LoginRequest LoginRequest::from_values(const QVariantMap& values) {
    LoginRequest r;
    r.platform = values.value(QStringLiteral("platform")).toString();
    r.account_name = values.value(QStringLiteral("account_name")).toString();
    r.nickname = values.value(QStringLiteral("nickname")).toString();
    r.group_name = values.value(QStringLiteral("group_name")).toString();
    r.remark = values.value(QStringLiteral("remark")).toString();
    // A missing or unreadable id becomes 0, which relogin() takes for a new account.
    r.account_id = values.value(QStringLiteral("id")).toLongLong();
    return r;
}

QString LoginRequest::label() const {
    return nickname.isEmpty() ? account_name : nickname;
}

LoginController::LoginController(QObject* parent) : QObject(parent) {
    // Queued connections copy signal arguments by their registered type, so the three outcome
    // types must be known before any signal is emitted.
    qRegisterMetaType<tarn::LoginOutcome>();
    qRegisterMetaType<tarn::CheckOutcome>();
    qRegisterMetaType<tarn::BatchSummary>();
}

LoginController::~LoginController() {
    // Nothing is reported from here: the receivers may already be half destroyed. Deleting a
    // run that is still going ends its process tree.
    for (EngineRun* run : findChildren<EngineRun*>(Qt::FindDirectChildrenOnly)) {
        run->disconnect(this);
        const bool login = run == _login.run;
        delete run;
        // A QR image outlives no login, not even one cut off by quitting.
        if (login)
            _remove_qr_images(nullptr, _login.request.platform, _login.request.account_name);
    }
    for (auto it = _checks.cbegin(); it != _checks.cend(); ++it)
        checks_everywhere().remove(it.key());
    if (_login.account_id && logins_everywhere().value(_login.account_id) == this)
        logins_everywhere().remove(_login.account_id);
    const QSet<qint64> held = _held;
    for (qint64 id : held)
        _hold_publishes(id, false);
}

void LoginController::set_scheduler(PublishScheduler* scheduler) {
    _scheduler = scheduler;
}

bool LoginController::checking_anywhere(qint64 account_id) {
    return checks_everywhere().contains(account_id);
}

bool LoginController::engine_on_account(qint64 account_id) {
    return checks_everywhere().contains(account_id) || logins_everywhere().contains(account_id);
}

std::optional<RunRefusal> LoginController::_publishing_refusal(qint64 account_id) const {
    // The upload's browser holds the account's credential file; a second engine would rewrite it.
    if (_scheduler && account_id > 0 && _scheduler->running_account() == account_id)
        return RunRefusal{QStringLiteral("information"), QStringLiteral("请稍候"), PUBLISHING_TEXT};
    return std::nullopt;
}

void LoginController::_hold_publishes(qint64 account_id, bool hold) {
    if (account_id <= 0)
        return;
    if (hold) {
        // A mark someone else set (a background check) stays theirs to lift.
        if (!_scheduler || _scheduler->pacer()->is_account_busy(account_id))
            return;
        _scheduler->pacer()->set_account_busy(account_id, true);
        _held.insert(account_id);
        return;
    }
    if (_held.remove(account_id) && _scheduler)
        _scheduler->pacer()->set_account_busy(account_id, false);
}

namespace {
QPointer<Settings>& shared_settings() {
    static QPointer<Settings> settings;
    return settings;
}
} // namespace

void LoginController::use_settings(Settings* settings) {
    shared_settings() = settings;
}

bool LoginController::login_headless() {
    if (const Settings* settings = shared_settings())
        return settings->flag(Settings::Key::LoginHeadless);
    return Settings().flag(Settings::Key::LoginHeadless);
}

int LoginController::check_timeout_sec() {
    if (const Settings* settings = shared_settings())
        return settings->integer(Settings::Key::AccountCheckTimeoutSec);
    return Settings().integer(Settings::Key::AccountCheckTimeoutSec);
}

// The run, started; nullptr when the engine process could not be started.
EngineRun* LoginController::_start_run(bool login, const QString& platform, const QString& account_name,
                                       const QStringList& command) {
    auto* run = new EngineRun(login ? engine::RunKind::login : engine::RunKind::check, platform, account_name,
                              command, this);
    run->set_reason(EngineRun::End::crashed,
                    login ? QStringLiteral("登录进程异常终止") : QStringLiteral("检测进程异常终止"));
    // Only a check gets a time limit. A login waits for the user and runs until the engine ends or
    // cancel_login stops it.
    if (!login) {
        const int timeout_sec = check_timeout_sec();
        // Widened before multiplying: from 2147484 seconds on, the milliseconds no longer fit a
        // 32-bit int.
        run->set_timeout_ms(qint64(timeout_sec) * 1000);
        run->set_reason(EngineRun::End::timed_out,
                        QStringLiteral("检测超时：超过 %1 秒未结束，已结束检测进程").arg(timeout_sec));
    }
    // A failed launch shows in end() as soon as start() returns, so it can be handled here
    // directly. Callers connect to `finished` only after they get the run back.
    run->start();
    if (run->end() != EngineRun::End::none) {
        // Its `finished` is still queued and goes with it: the caller reports the refusal.
        qCWarning(lcLoginController).noquote()
            << QStringLiteral("引擎进程启动失败：%1（%2）").arg(command.first(), run->error_text());
        delete run;
        return nullptr;
    }
    return run;
}

// ---------------------------------------------------------------------------------------------
// Login

std::optional<RunRefusal> LoginController::start_login(const LoginRequest& request) {
    if (login_running())
        return RunRefusal{QStringLiteral("information"), QStringLiteral("请稍候"),
                          QStringLiteral("当前已有账号正在登录，请先完成或取消。")};
    if (const auto error = pa::validate_platform_account(request.platform, request.account_name))
        return RunRefusal{QStringLiteral("warning"), QStringLiteral("账号名不合法"), *error};
    // A login under a name the roster already has writes that account's credential file too.
    qint64 account_id = request.account_id;
    if (!account_id) {
        try {
            if (const auto row = am::find_by_name(request.platform, request.account_name))
                account_id = row->value(QStringLiteral("id")).toLongLong();
        } catch (const std::exception& e) {
            qCWarning(lcLoginController).noquote()
                << QStringLiteral("登录前读取账号失败：%1").arg(QString::fromUtf8(e.what()));
        }
    }
    if (auto refusal = _publishing_refusal(account_id))
        return refusal;
    if (account_id && engine_on_account(account_id))
        return RunRefusal{QStringLiteral("information"), QStringLiteral("请稍候"),
                          QStringLiteral("该账号正在检测，请等检测结束后再登录。")};
    if (auto refusal = engine_refusal())
        return refusal;
    const auto command = pa::build_login_command(request.platform, request.account_name, login_headless());
    if (!command || command->isEmpty())
        return RunRefusal{QStringLiteral("warning"), QStringLiteral("功能暂不可用"),
                          QStringLiteral("无法构建登录命令，请重新安装完整分发包。")};

    EngineRun* run = _start_run(true, request.platform, request.account_name, *command);
    if (!run)
        return RunRefusal{QStringLiteral("critical"), QStringLiteral("启动失败"),
                          QStringLiteral("引擎进程启动失败，请查看日志或重试。")};
    _login.run = run;
    _login.request = request;
    _login.cancelled = false;
    _login.qr_image.clear();
    _login.account_id = account_id;
    if (account_id) {
        logins_everywhere().insert(account_id, this);
        _hold_publishes(account_id, true);
    }
    connect(run, &EngineRun::finished, this,
            [this, run](const pa::EngineResult& result) { _on_login_finished(run, result); });
    connect(run, &EngineRun::qr_image_saved, this, [this, run](const QString& path) {
        if (run != _login.run)
            return;
        _login.qr_image = path;
        emit login_qr_changed(path);
    });
    connect(run, &EngineRun::qr_image_removed, this, [this, run](const QString& path) {
        if (run != _login.run || path != _login.qr_image)
            return; // a renewal names the new image before it removes the old one
        _login.qr_image.clear();
        emit login_qr_changed(QString());
    });
    qCInfo(lcLoginController).noquote()
        << QStringLiteral("%1进程已启动：%2 / %3")
               .arg(request.relogin() ? QStringLiteral("重新登录") : QStringLiteral("登录"), request.platform,
                    request.account_name);
    return std::nullopt;
}

void LoginController::cancel_login() {
    if (!_login.run)
        return;
    // Set even when the process has already ended but its `finished` has not been handled yet;
    // that result then still counts as cancelled. `_login.run` stays set until the handler runs,
    // so a new login is refused until then.
    _login.cancelled = true;
    if (_login.run->is_running()) {
        qCInfo(lcLoginController).noquote() << QStringLiteral("用户取消登录，结束引擎进程");
        _login.run->cancel();
    }
}

void LoginController::_on_login_finished(EngineRun* run, const pa::EngineResult& result) {
    run->deleteLater();
    if (run != _login.run)
        return;
    LoginOutcome outcome;
    outcome.request = _login.request;
    const bool cancelled = _login.cancelled || run->end() == EngineRun::End::cancelled;
    const qint64 account_id = std::exchange(_login.account_id, 0);
    if (account_id && logins_everywhere().value(account_id) == this)
        logins_everywhere().remove(account_id);
    _login.run = nullptr;
    _login.request = {};
    _login.cancelled = false;
    if (!_login.qr_image.isEmpty()) {
        _login.qr_image.clear();
        emit login_qr_changed(QString());
    }
    // Whatever the outcome: a QR image is of no use once the login has ended.
    _remove_qr_images(run, outcome.request.platform, outcome.request.account_name);

    const LoginRequest& req = outcome.request;
    try {
        if (cancelled) {
            // Logging in again never touches the credentials the account still has.
            if (!req.relogin())
                am::cleanup_env(req.platform, req.account_name);
            qCInfo(lcLoginController).noquote()
                << QStringLiteral("登录已取消：%1 / %2").arg(req.platform, req.account_name);
            outcome.kind = LoginOutcome::Cancelled;
            _hold_publishes(account_id, false);
            emit login_finished(outcome);
            return;
        }

        outcome.result = result;
        qCInfo(lcLoginController).noquote()
            << QStringLiteral("登录结束：%1 / %2 -> %3")
                   .arg(req.platform, req.account_name, outcome.result.to_string());

        if (outcome.result.state == states::text(states::Item::success)) {
            try {
                if (req.relogin()) {
                    if (!am::get_account(req.account_id))
                        throw AccountError(QStringLiteral("账号不存在或已被删除"));
                    am::set_status(req.account_id, am::STATUS_GREEN);
                    outcome.kind = LoginOutcome::Relogged;
                } else {
                    am::add_account(req.platform, req.account_name, req.nickname, req.group_name, req.remark);
                    outcome.kind = LoginOutcome::Added;
                }
            } catch (const UserError& e) {
                qCCritical(lcLoginController).noquote()
                    << QStringLiteral("登录成功但入册失败：%1").arg(e.message());
                outcome.kind = LoginOutcome::AddRefused;
                outcome.error = e.message();
            }
        } else if (outcome.result.state == states::text(states::Item::failed)) {
            if (!req.relogin())
                am::cleanup_env(req.platform, req.account_name);
            outcome.kind = LoginOutcome::Failed;
        } else {
            outcome.kind = LoginOutcome::Unknown;
        }
    } catch (const std::exception& e) {
        // A storage failure must not escape a process handler; the roster stays as it was.
        qCCritical(lcLoginController).noquote()
            << QStringLiteral("登录结果处理失败：%1").arg(QString::fromUtf8(e.what()));
        outcome.kind = LoginOutcome::AddRefused;
        outcome.error = QString::fromUtf8(e.what());
    }
    // After the roster has the result (a held publish may start at once and must see the account
    // as the login left it), and before the page's box, which may wait for the user.
    _hold_publishes(account_id, false);
    emit login_finished(outcome);
}

void LoginController::_remove_qr_images(const EngineRun* run, const QString& platform,
                                        const QString& account_name) {
    QStringList removed;
    try {
        // The images the engine named, where it put them (inside its data folder only), and
        // any the account's name pattern finds beside its credentials.
        if (run) {
            const QString root = pa::get_data_root();
            for (const QString& path : run->qr_images()) {
                if (!QFileInfo::exists(path) ||
                    !engine_events::is_login_qr_image(path, platform, account_name) ||
                    !engine_events::lies_inside(path, root))
                    continue;
                if (QFile::remove(path))
                    removed << path;
                else
                    qCWarning(lcLoginController).noquote()
                        << QStringLiteral("临时二维码删除失败：%1").arg(path);
            }
        }
        removed << am::remove_login_qr_images(platform, account_name);
    } catch (const std::exception& e) {
        qCWarning(lcLoginController).noquote()
            << QStringLiteral("清理登录二维码失败：%1").arg(QString::fromUtf8(e.what()));
    }
    if (!removed.isEmpty())
        qCInfo(lcLoginController).noquote() << QStringLiteral("登录结束，已清理二维码图片 %1 个：%2 / %3")
                                                   .arg(removed.size())
                                                   .arg(platform, account_name);
}

// ---------------------------------------------------------------------------------------------
// Check

std::optional<RunRefusal> LoginController::start_check(qint64 account_id, const QString& platform,
                                                       const QString& account_name) {
    if (_checks.contains(account_id))
        return std::nullopt;
    if (auto refusal = _publishing_refusal(account_id))
        return refusal;
    if (checking_anywhere(account_id))
        return RunRefusal{QStringLiteral("information"), QStringLiteral("请稍候"),
                          QStringLiteral("该账号正在自动检测中，请稍后再试。")};
    if (logins_everywhere().contains(account_id))
        return RunRefusal{QStringLiteral("information"), QStringLiteral("请稍候"),
                          QStringLiteral("该账号正在登录，请等登录结束后再检测。")};
    // A name stored by an older version may break today's rule; it never reaches the engine.
    if (const auto error = pa::validate_platform_account(platform, account_name))
        return RunRefusal{QStringLiteral("warning"), QStringLiteral("账号名不合法"), *error};
    if (auto refusal = engine_refusal())
        return refusal;
    const auto command = pa::build_check_command(platform, account_name);
    if (!command || command->isEmpty())
        return RunRefusal{QStringLiteral("warning"), QStringLiteral("功能暂不可用"),
                          QStringLiteral("无法构建检测命令，请重新安装完整分发包。")};

    EngineRun* run = _start_run(false, platform, account_name, *command);
    if (!run) {
        qCWarning(lcLoginController).noquote()
            << QStringLiteral("检测进程启动失败：%1 / %2").arg(platform, account_name);
        return RunRefusal{QStringLiteral("critical"), QStringLiteral("启动失败"),
                          QStringLiteral("检测进程启动失败，请重试。")};
    }
    _checks.insert(account_id, Check{run, account_name, false, monotonic_ms()});
    checks_everywhere().insert(account_id, this);
    _hold_publishes(account_id, true);
    connect(run, &EngineRun::finished, this, [this, account_id, run](const pa::EngineResult& result) {
        _on_check_finished(account_id, run, result);
    });
    qCInfo(lcLoginController).noquote()
        << QStringLiteral("检测进程已启动：%1 / %2").arg(platform, account_name);
    return std::nullopt;
}

double LoginController::typical_check_sec() {
    const auto& [total_ms, count] = check_times();
    return count == 0 ? TYPICAL_CHECK_SEC : double(total_ms) / count / 1000.0;
}

int LoginController::estimated_batch_sec(int count) {
    const int rounds = (count + BATCH_PARALLEL - 1) / BATCH_PARALLEL;
    return int(std::ceil(rounds * typical_check_sec()));
}

void LoginController::cancel_check(qint64 account_id) {
    auto it = _checks.find(account_id);
    if (it == _checks.end())
        return;
    qCInfo(lcLoginController).noquote()
        << QStringLiteral("用户取消检测，结束检测进程：%1").arg(it->account_name);
    // Marked before cancel(), so the handler finds the flag however soon the run ends. The entry
    // stays until `finished` is handled, and is_checking() remains true that long.
    it->cancelled = true;
    it->run->cancel();
}

void LoginController::_on_check_finished(qint64 account_id, EngineRun* run, const pa::EngineResult& result) {
    run->deleteLater();
    auto it = _checks.find(account_id);
    if (it == _checks.end() || it->run != run)
        return;
    const Check check = *it;
    _checks.erase(it);
    checks_everywhere().remove(account_id);

    CheckOutcome outcome;
    outcome.account_id = account_id;
    outcome.account_name = check.account_name;
    outcome.cancelled = check.cancelled || run->end() == EngineRun::End::cancelled;
    outcome.timed_out = run->end() == EngineRun::End::timed_out && !outcome.cancelled;
    outcome.in_batch = _batch.waiting.contains(account_id);

    // A cancelled check's last words say nothing about the account.
    outcome.result = outcome.cancelled ? pa::EngineResult::unknown(QStringLiteral("已取消检测"), {},
                                                                   pa::EngineCause::cancelled)
                                       : result;
    if (!outcome.cancelled && !outcome.timed_out)
        note_check_time(monotonic_ms() - check.started_ms);
    qCInfo(lcLoginController).noquote() << QStringLiteral("检测结束：%1 (id=%2) -> %3")
                                               .arg(check.account_name)
                                               .arg(account_id)
                                               .arg(outcome.result.to_string());

    try {
        if (outcome.result.cause == pa::EngineCause::check_valid)
            am::set_status(account_id, am::STATUS_GREEN);
        else if (outcome.result.cause == pa::EngineCause::check_invalid)
            am::set_status(account_id, am::STATUS_RED);
    } catch (const std::exception& e) {
        qCCritical(lcLoginController).noquote() << QStringLiteral("检测结果未能写入：%1（%2）")
                                                       .arg(check.account_name, QString::fromUtf8(e.what()));
        outcome.error = QString::fromUtf8(e.what());
    }
    _hold_publishes(account_id, false);
    emit check_finished(outcome);
    if (outcome.in_batch)
        _batch_account_done(outcome);
}

// ---------------------------------------------------------------------------------------------
// Batch

std::optional<RunRefusal> LoginController::start_batch(const QList<Target>& accounts) {
    if (batch_running())
        return RunRefusal{QStringLiteral("information"), QStringLiteral("请稍候"),
                          QStringLiteral("批量检测正在进行，请等其结束或先停止。")};
    if (accounts.isEmpty())
        return RunRefusal{QStringLiteral("information"), QStringLiteral("没有可检测的账号"),
                          QStringLiteral("请先选择要检测的账号。")};
    if (auto refusal = engine_refusal())
        return refusal;
    _batch.pending.clear();
    _batch.waiting.clear();
    _batch.summary = {};
    for (const Target& t : accounts) {
        // An id listed twice is taken once. For ids 5, 7, 5 with 7 already being checked,
        // `waiting` holds 5 and 7, `pending` only 5, and the total is 2.
        if (_batch.waiting.contains(t.id))
            continue;
        _batch.waiting.insert(t.id, true);
        // An account already checking is counted when that check ends, never checked twice.
        if (!_checks.contains(t.id))
            _batch.pending.append(t);
    }
    // batch_running() tests this total, so it must be set before the first signal and before the
    // pump. If every account is refused, the pump ends the batch and batch_finished goes out
    // before this method returns.
    _batch.total = int(_batch.waiting.size());
    _batch.done = 0;
    _batch.summary.total = _batch.total;
    qCInfo(lcLoginController).noquote() << QStringLiteral("批量检测开始：%1 个账号").arg(_batch.total);
    emit batch_progress(0, _batch.total);
    _batch_pump();
    return std::nullopt;
}

void LoginController::cancel_batch() {
    if (!batch_running())
        return;
    qCInfo(lcLoginController).noquote()
        << QStringLiteral("批量检测已停止，未开始的 %1 个账号不再检测").arg(_batch.pending.size());
    // The queue is emptied before anything is reported, so no pump set off during the loop can
    // start an account that is being skipped.
    const QList<Target> skipped = std::exchange(_batch.pending, {});
    for (const Target& t : skipped) {
        CheckOutcome outcome;
        outcome.account_id = t.id;
        outcome.account_name = t.account_name;
        outcome.cancelled = true;
        outcome.in_batch = true;
        outcome.result = pa::EngineResult::unknown(QStringLiteral("已取消检测"));
        // Skipped accounts appear in the progress and the summary but get no check_finished. If no
        // check is running, the last of them ends the batch.
        _batch_account_done(outcome, false);
    }
    // keys() gives a separate list, needed because an ending check removes its id from `waiting`.
    // Checks that were running before the batch took them in are cancelled too, and their endings
    // close the batch.
    const QList<qint64> running = _batch.waiting.keys();
    for (qint64 id : running)
        cancel_check(id);
}

void LoginController::_batch_pump() {
    // Counted afresh on each call. A check the batch took over fills a slot, one outside the batch
    // does not: with one batch account already running and BATCH_PARALLEL at 2, one more is
    // started.
    int own_running = 0;
    for (auto it = _checks.cbegin(); it != _checks.cend(); ++it)
        if (_batch.waiting.contains(it.key()))
            ++own_running;
    while (own_running < BATCH_PARALLEL && !_batch.pending.isEmpty()) {
        const Target t = _batch.pending.takeFirst();
        if (const auto refusal = start_check(t.id, t.platform, t.account_name)) {
            // A refused account, such as one that another controller is checking, ends at once as
            // undecided. It gets no check_finished, and its reason goes to the log.
            CheckOutcome outcome;
            outcome.account_id = t.id;
            outcome.account_name = t.account_name;
            outcome.in_batch = true;
            outcome.result = pa::EngineResult::unknown(refusal->text);
            qCWarning(lcLoginController).noquote()
                << QStringLiteral("批量检测跳过：%1（%2）").arg(t.account_name, refusal->text);
            // Counted without pumping again: a whole batch of refusals must not recurse.
            _batch_account_done(outcome, false);
            // The account just counted may have been the last one waiting, in which case the batch
            // has already been reset and reported.
            if (!batch_running())
                return;
            continue;
        }
        ++own_running;
    }
}

void LoginController::_batch_account_done(const CheckOutcome& outcome, bool pump) {
    if (!_batch.waiting.remove(outcome.account_id))
        return;
    ++_batch.done;
    if (outcome.result.state == states::text(states::Item::success) && outcome.error.isEmpty()) {
        ++_batch.summary.valid;
    } else {
        const bool invalid =
            outcome.result.state == states::text(states::Item::failed) && outcome.error.isEmpty();
        ++(invalid ? _batch.summary.invalid : _batch.summary.undecided);
        _batch.summary.problems.append({outcome.account_id, outcome.account_name, invalid,
                                        outcome.error.isEmpty() ? outcome.result.reason : outcome.error});
    }
    emit batch_progress(_batch.done, _batch.total);
    if (_batch.waiting.isEmpty()) {
        const BatchSummary summary = _batch.summary;
        _batch.total = 0;
        _batch.done = 0;
        _batch.pending.clear();
        qCInfo(lcLoginController).noquote()
            << QStringLiteral("批量检测结束：共 %1 个，正常 %2，失效 %3，未定 %4")
                   .arg(summary.total)
                   .arg(summary.valid)
                   .arg(summary.invalid)
                   .arg(summary.undecided);
        emit batch_finished(summary);
        return;
    }
    if (pump)
        _batch_pump();
}

} // namespace tarn
