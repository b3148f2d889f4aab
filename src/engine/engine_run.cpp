#include "engine/engine_run.h"

#include "core/app_paths.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/long_paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#endif

Q_LOGGING_CATEGORY(lcEngineRun, "tarn.engine.engine_run")

namespace tarn::engine {

namespace pa = publish_adapter;

namespace {

#ifdef Q_OS_UNIX
// The read end of a pipe whose write end only this process holds (both close on exec, and the
// write end is never closed): a read on it sees end-of-file once this process is gone, however
// it ended, SIGKILL included.
int death_pipe_read_end() {
    static const int fd = [] {
        int fds[2];
        if (::pipe(fds) != 0)
            return -1;
        // Above the standard three: QProcess puts the engine's own streams there in the child,
        // and a read end on 0 would read /dev/null's end-of-file at once.
        for (int& end : fds) {
            const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
            if (moved >= 0) {
                ::close(end);
                end = moved;
            }
        }
        return fds[0];
    }();
    return fd;
}

// In the watchdog: every descriptor but the pipe goes, above all the engine's output pipes and
// QProcess's start report, which would otherwise stay open as long as the watchdog lives.
void close_all_but(int keep) noexcept {
#if defined(Q_OS_LINUX) && defined(SYS_close_range)
    if ((keep == 0 || ::syscall(SYS_close_range, 0u, unsigned(keep - 1), 0u) == 0) &&
        ::syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) == 0)
        return;
#endif
    rlimit limit{};
    int top = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = int(std::min<rlim_t>(limit.rlim_cur, 65536));
    for (int fd = 0; fd < top; ++fd)
        if (fd != keep)
            ::close(fd);
}

// Runs in the engine's child between fork and exec, so only async-signal-safe calls. The engine
// leads a session and group of its own; a watchdog forked into that group waits on the death
// pipe and, when the application is gone, ends the whole group: the engine and the browser it
// started. PR_SET_PDEATHSIG would reach the engine alone and leave the browser running. When a
// run ends normally the application ends the group, the watchdog with it.
void start_run_group() noexcept {
    if (::setsid() != ::getpid())
        return; // not a group of its own: ending "the group" could reach the application's
    const int watch = death_pipe_read_end();
    const pid_t group = ::getpid();
    const pid_t pid = watch >= 0 ? ::fork() : -1;
    if (pid < 0) {
#ifdef Q_OS_LINUX
        // No watchdog: the engine itself at least does not outlive the application.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        return;
    }
    if (pid > 0)
        return; // the engine goes on to exec
    close_all_but(watch);
    for (;;) {
        char byte;
        const ssize_t n = ::read(watch, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    ::kill(-group, SIGKILL);
    ::_exit(0);
}
#endif

// What attribution needs to know of every run of this process, also after it ended.
struct Span {
    // Ids start at 1, so a _span_id of 0 can mean that no span is open.
    qint64 id = 0;
    QString platform;
    QString account;
    // Wall-clock milliseconds since the epoch, because they are compared with file modification
    // times.
    qint64 start_ms = 0;
    qint64 end_ms = 0; // 0 while running
};

// Guards g_spans and g_next_span. g_live is used without it, so runs have to be started, settled
// and destroyed on one thread.
QMutex g_mutex;
std::vector<Span> g_spans;
qint64 g_next_span = 0;
QList<EngineRun*> g_live;
std::atomic<qint64> g_next_output{0};

// Bounds the memory of a long session. Spans still running are not counted and are kept whatever
// their number.
constexpr size_t MAX_ENDED_SPANS = 64;

qint64 open_span(const QString& platform, const QString& account, qint64 start_ms) {
    const QMutexLocker lock(&g_mutex);
    g_spans.push_back({++g_next_span, platform, account, start_ms, 0});
    return g_next_span;
}

// Stamps the end time and then trims the list. An unknown id stamps nothing. Spans lie in the
// order they were opened, so with 65 ended ones the first ended span from the front is erased and
// 64 remain; running spans in between are stepped over.
void close_span(qint64 id) {
    const QMutexLocker lock(&g_mutex);
    size_t ended = 0;
    for (Span& s : g_spans) {
        if (s.id == id)
            s.end_ms = QDateTime::currentMSecsSinceEpoch();
        if (s.end_ms)
            ++ended;
    }
    // The oldest ended spans can no longer overlap a run that is still to be attributed.
    for (auto it = g_spans.begin(); ended > MAX_ENDED_SPANS && it != g_spans.end();) {
        if (it->end_ms) {
            it = g_spans.erase(it);
            --ended;
        } else {
            ++it;
        }
    }
}

QString runs_folder() {
    // The path alone, not get_data_dir()'s four folders on every run: _write_record makes this one.
    return QDir(app_paths::data_dir_path()).filePath(QStringLiteral("engine_runs"));
}

// ASCII only: "_", "/", "." and letters of other scripts all count as boundaries around a token.
bool is_name_char(QChar c) {
    return (c.unicode() < 128 && c.isLetterOrNumber()) || c == QLatin1Char('-');
}

// Where `token` (platform_account) occurs in `name` as a whole: not glued to more name characters
// in front, and not continued by a letter, digit or "-" behind ("_" may follow: the engine puts
// more parts after it).
bool names_token(const QString& name, const QString& token) {
    // The search moves on by one character after a rejected hit, so a later whole occurrence is
    // still found. For token p_shop1 in "p_shop10/p_shop1_a.png" the first hit fails on the "0"
    // behind it; the second stands after "/" and before "_" and is accepted.
    for (qsizetype at = name.indexOf(token); at >= 0; at = name.indexOf(token, at + 1)) {
        const bool front = at == 0 || !is_name_char(name[at - 1]);
        const qsizetype after = at + token.size();
        const bool back = after >= name.size() || !is_name_char(name[after]);
        if (front && back)
            return true;
    }
    return false;
}

#ifdef Q_OS_LINUX
struct ProcStat {
    qint64 pgrp = 0;
    qint64 session = 0;
    quint64 start_ticks = 0;
};

std::optional<ProcStat> read_proc_stat(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = f.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // Fields after the command name: state(3) ppid(4) pgrp(5) session(6) … starttime(22).
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 20)
        return std::nullopt;
    ProcStat st;
    st.pgrp = fields[2].toLongLong();
    st.session = fields[3].toLongLong();
    st.start_ticks = fields[19].toULongLong();
    return st;
}
#endif

#ifdef Q_OS_WIN
// The creation time in 100 ns units since 1601, or 0 when it cannot be read.
quint64 windows_creation_time(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}
#endif

// CreateProcess takes neither a program nor a working folder past 260 characters, whatever the
// manifest says: such a path goes as its short (8.3) form where the volume keeps those names.
QString startable_path(const QString& path) {
#ifdef Q_OS_WIN
    if (path.size() < MAX_PATH - 12)
        return path;
    std::wstring shorter(32768, L'\0');
    DWORD n = 0;
    // The plain form first (Wine takes only that); the verbatim one where the plain is too long.
    for (const QString& form : {QDir::toNativeSeparators(path), long_paths::native(path)}) {
        const std::wstring native = form.toStdWString();
        n = GetShortPathNameW(native.c_str(), shorter.data(), DWORD(shorter.size()));
        if (n > 0 && n < shorter.size())
            break;
    }
    if (n == 0 || n >= shorter.size())
        return path;
    QString out = QString::fromWCharArray(shorter.data(), int(n));
    if (out.startsWith(QLatin1String("\\\\?\\")) && !out.startsWith(QLatin1String("\\\\?\\UNC\\")))
        out = out.mid(4);
    return out.size() < MAX_PATH - 12 ? out : path;
#else
    return path;
#endif
}

quint64 own_start_ticks() {
#ifdef Q_OS_UNIX
    return process_start_ticks(qint64(::getpid()));
#else
    return process_start_ticks(qint64(QCoreApplication::applicationPid()));
#endif
}

bool process_alive(qint64 pid, quint64 start_ticks) {
    if (pid <= 0)
        return false;
#ifdef Q_OS_LINUX
    const auto st = read_proc_stat(pid);
    return st && (start_ticks == 0 || st->start_ticks == start_ticks);
#elif defined(Q_OS_UNIX)
    Q_UNUSED(start_ticks);
    return ::kill(pid_t(pid), 0) == 0;
#elif defined(Q_OS_WIN)
    // A process id is reused on Windows as soon as its last handle closes: the creation time
    // tells the process we recorded from a stranger that got its id.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return ::GetLastError() == ERROR_ACCESS_DENIED; // it exists, and may be ours
    DWORD exit_code = 0;
    const bool running = ::GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE;
    const quint64 created = windows_creation_time(process);
    ::CloseHandle(process);
    return running && (start_ticks == 0 || created == start_ticks);
#else
    Q_UNUSED(start_ticks);
    return false;
#endif
}

} // namespace

quint64 process_start_ticks(qint64 pid) {
#ifdef Q_OS_LINUX
    const auto st = read_proc_stat(pid);
    return st ? st->start_ticks : 0;
#elif defined(Q_OS_WIN)
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return 0;
    const quint64 created = windows_creation_time(process);
    ::CloseHandle(process);
    return created;
#else
    Q_UNUSED(pid);
    return 0;
#endif
}

// Decides in two stages which candidates belong to this run: by the account token in the file
// name, and for files without a known token by the time they were written. Kept paths stay in
// candidate order. `excluded` may be null; otherwise it receives one explanation for each file
// left out.
QStringList attribute_debug_files(const QStringList& candidates, const QString& platform,
                                  const QString& account, qint64 since_ms, qint64 span_id,
                                  QStringList* excluded) {
    // Works on a copy so that the lock is not held while file times are read from disk.
    std::vector<Span> spans;
    {
        const QMutexLocker lock(&g_mutex);
        spans = g_spans;
    }
    const QString own_token = platform + QLatin1Char('_') + account;
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    const QDir root(pa::get_data_root());
    QStringList kept;
    for (const QString& path : candidates) {
        // Files inside a "*_debug" folder are named by their folder as well.
        const QString name = root.relativeFilePath(path);
        // The longest token that the name carries decides (shop1 must not claim shop1_x's files).
        QString best;
        // With runs of p_shop1 and p_shop1_x known, "p_shop1_x_1.png" contains both tokens as
        // whole names; the longer one wins and the file goes to shop1_x.
        for (const Span& s : spans) {
            const QString token = s.platform + QLatin1Char('_') + s.account;
            if (token.size() > best.size() && names_token(name, token))
                best = token;
        }
        // Our own token is tested separately, so the result does not depend on our span still
        // being in the list.
        if (best.size() < own_token.size() && names_token(name, own_token))
            best = own_token;
        // A name match settles the matter without looking at the file time, so another run being
        // active does not take away a file that carries our name.
        if (!best.isEmpty()) {
            if (best == own_token)
                kept << path;
            else if (excluded)
                *excluded << QStringLiteral("%1：文件名属于另一引擎运行（%2）").arg(name, best);
            continue;
        }
        // No name to go by: a file written while a run of another account was active may be its.
        const qint64 modified = QFileInfo(path).lastModified().toMSecsSinceEpoch();
        const Span* other = nullptr;
        // Our own span and other runs of the same account cannot make a file ambiguous. Suppose
        // this run began at 4000 and another account ran from 1000 to 5000: a file written at 4500
        // is excluded, one written at 5001 is kept.
        for (const Span& s : spans) {
            if (s.id == span_id || (s.platform == platform && s.account == account))
                continue;
            // A span without an end is still running, so its interval reaches to the moment this
            // call began.
            const qint64 end = s.end_ms ? s.end_ms : now_ms;
            if (end < since_ms)
                continue; // ended before this run started
            if (modified >= s.start_ms && modified <= end) {
                other = &s;
                break;
            }
        }
        if (other) {
            if (excluded)
                *excluded << QStringLiteral("%1：写入时另一引擎运行（%2/%3）正在进行，无法确定归属")
                                 .arg(name, other->platform, other->account);
            continue;
        }
        kept << path;
    }
    return kept;
}

// The environment is read once per process, so later changes have no effect. A value other than
// exactly "file" or "pipe" falls through to the platform's default.
EngineRun::Output EngineRun::default_output() {
    static const Output chosen = [] {
        const QByteArray asked = qgetenv("TARN_ENGINE_OUTPUT");
        if (asked == "file")
            return Output::file;
        if (asked == "pipe")
            return Output::pipe;
#ifdef Q_OS_WIN
        return Output::file;
#else
        return Output::pipe;
#endif
    }();
    return chosen;
}

EngineRun::EngineRun(RunKind kind, QString platform, QString account, QStringList command, QObject* parent)
    : QObject(parent), _kind(kind), _platform(std::move(platform)), _account(std::move(account)),
      _command(std::move(command)) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &EngineRun::_on_timeout);
    connect(&_poll, &QTimer::timeout, this, &EngineRun::_poll_output);
}

// Ends a run that is still going without emitting finished. Signals are disconnected before the
// kill so that _on_finished cannot start a new _finalize on an object being destroyed. The worker
// writes into members and therefore has to be joined before they go away.
EngineRun::~EngineRun() {
    g_live.removeAll(this);
    _timer.stop();
    _poll.stop();
    if (_proc) {
        _proc->disconnect(this);
        // Only a run not yet seen to end: a group id of a long-finished run may name others by now.
        if (!_process_done && _pid > 0) {
            _kill_tree();
            _proc->waitForFinished(2000);
        }
    }
    if (_worker.joinable())
        _worker.join();
    if (_span_id)
        close_span(_span_id);
    _remove_record();
#ifdef Q_OS_WIN
    if (_job)
        CloseHandle(HANDLE(_job)); // ends what is still in the job
#endif
    // The capture's destructor removes part files it still owns. That has to come before the
    // folder is dropped, because only an empty folder can be removed.
    _capture.reset();
    _drop_output_folder();
}

// Replaces the text for this kind of end. It has no effect on a process that exits normally or on
// a start that is refused, since those results do not pass through _abnormal_result.
void EngineRun::set_reason(End end, const QString& reason) {
    _reasons.insert(int(end), reason);
}

bool EngineRun::is_running() const {
    return _started && !_process_done;
}

EngineResult EngineRun::_abnormal_result(End end, const EngineResult& parsed) const {
    using pa::EngineCause;
    EngineCause cause = parsed.cause;
    switch (end) {
    case End::crashed:
        cause = EngineCause::crashed;
        break;
    case End::timed_out:
        cause = EngineCause::timed_out;
        break;
    case End::cancelled:
        cause = EngineCause::cancelled;
        break;
    case End::aborted:
        cause = EngineCause::interrupted;
        break;
    case End::failed_to_start:
    case End::start_timed_out:
        cause = EngineCause::start_failed;
        break;
    default:
        break;
    }
    // Ended while the engine still waited for a code: what it needs is the code, not a retry.
    if (_sms_waiting && (end == End::timed_out || end == End::cancelled || end == End::aborted))
        cause = EngineCause::sms_wait;
    const auto it = _reasons.constFind(int(end));
    if (it != _reasons.constEnd())
        return EngineResult::unknown(*it, parsed.detail, cause);
    switch (end) {
    case End::timed_out:
        return EngineResult::unknown(QStringLiteral("引擎运行超时，结果未知"), parsed.detail, cause);
    case End::cancelled:
        return EngineResult::unknown(QStringLiteral("已取消"), parsed.detail, cause);
    case End::aborted:
        return EngineResult::unknown(QStringLiteral("应用退出，引擎运行已中断"), parsed.detail, cause);
    case End::failed_to_start:
    case End::start_timed_out:
        return EngineResult::unknown(QStringLiteral("无法启动引擎进程：%1").arg(_error_text), {}, cause);
    default: {
        // A crash keeps the parser's reading of exit code -1 (always unconfirmed).
        EngineResult result = parsed;
        result.cause = cause;
        return result;
    }
    }
}

void EngineRun::start() {
    if (_started || _emitted || _delivery_posted)
        return;
    _started = true;
    if (const auto error = pa::validate_platform_account(_platform, _account)) {
        qCWarning(lcEngineRun).noquote() << QStringLiteral("拒绝启动引擎：%1 %2（%3）")
                                                .arg(engine_output::kind_name(_kind), _account, *error);
        _error_text = *error;
        return _settle_without_run(End::refused, EngineResult::unknown(*error, {}, pa::EngineCause::refused));
    }
    if (_command.isEmpty()) {
        _error_text = QStringLiteral("未找到 Python 解释器，无法启动引擎");
        return _settle_without_run(End::refused,
                                   EngineResult::unknown(_error_text, {}, pa::EngineCause::refused));
    }

    auto* proc = new QProcess(this);
    _proc = proc;
    if (_output == Output::file && !_prepare_output_files(*proc))
        _output = Output::pipe;
    // Through the pipe only a run that keeps evidence puts its output on disk; the others need
    // its summary alone.
    if (_output == Output::pipe)
        _capture = std::make_unique<engine_output::Capture>(_evidence_folder, _kind);
    _capture->set_event_sink([this](const QString& line) { _on_line(line); });
    proc->setProgram(startable_path(_command.first()));
    proc->setArguments(_command.mid(1));
    proc->setWorkingDirectory(startable_path(pa::get_sau_root()));
    proc->setProcessEnvironment(pa::child_environment());
    // An engine that reads its standard input gets end-of-input instead of waiting forever.
    proc->setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    // Its own session and process group: ending the group ends the browser the engine started,
    // and the group ends with the application (made before the fork: the child may not allocate).
    death_pipe_read_end();
    proc->setChildProcessModifier(&start_run_group);
#endif
#ifdef Q_OS_WIN
    // Suspended until it is in its job: an engine that starts its browser at once would otherwise
    // put the browser outside the job before the job exists (seen on a busy machine).
    proc->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED; });
#endif
    if (_output == Output::pipe) {
        connect(proc, &QProcess::readyReadStandardOutput, this, &EngineRun::_drain);
        connect(proc, &QProcess::readyReadStandardError, this, &EngineRun::_drain);
    }
    connect(proc, &QProcess::finished, this, &EngineRun::_on_finished);
    connect(proc, &QProcess::errorOccurred, this, &EngineRun::_on_error);

    _since_ts = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    _span_id = open_span(_platform, _account, qint64(std::floor(_since_ts * 1000.0)));
    g_live.append(this);
    proc->start();
    const bool running = proc->waitForStarted(START_WAIT_MS);
    if (_emitted || _delivery_posted)
        return; // the error handler settled a failed start
    if (!running) {
        _error_text = proc->errorString();
        qCCritical(lcEngineRun).noquote()
            << QStringLiteral("引擎进程启动失败：%1（%2）").arg(engine_output::kind_name(_kind), _error_text);
        _pid = proc->processId();
        _kill_tree();
        proc->disconnect(this);
        proc->kill();
        _process_done = true;
        return _settle_without_run(End::start_timed_out, EngineResult());
    }
    _pid = proc->processId();
    _start_ticks = process_start_ticks(_pid);
    _bind_to_job();
    _resume_started();
    _write_record();
    if (_timeout_ms > 0)
        _timer.start(int(std::min<qint64>(_timeout_ms, 2'000'000'000)));
    if (_output == Output::file)
        _poll.start(OUTPUT_POLL_MS);
}

// Redirects both streams into part files. On failure it returns false with _capture and the
// process untouched, so start() can go on with the pipe.
bool EngineRun::_prepare_output_files(QProcess& proc) {
    // A run without evidence reads its output for the verdict alone; its files go at the end.
    const bool scratch = _evidence_folder.isEmpty();
    const QString folder = scratch ? QDir(runs_folder())
                                         .filePath(QStringLiteral("output_%1_%2")
                                                       .arg(QCoreApplication::applicationPid())
                                                       .arg(++g_next_output))
                                   : _evidence_folder;
    // Has to be asked before prepare_files(), which creates the folder.
    const bool existed = QFileInfo::exists(folder);
    auto capture = std::make_unique<engine_output::Capture>(folder, _kind);
    QString error;
    if (!capture->prepare_files(&error)) {
        qCWarning(lcEngineRun).noquote()
            << QStringLiteral("引擎输出无法写入文件，改为从管道读取：%1").arg(error);
        if (!existed)
            QDir().rmdir(folder);
        return false;
    }
    // Only an emptied folder is removed at the end: a failed start leaves none behind, as with a pipe.
    if (scratch || !existed)
        _output_folder = folder;
    _capture = std::move(capture);
    proc.setStandardOutputFile(_capture->stdout_file());
    proc.setStandardErrorFile(_capture->stderr_file());
    return true;
}

// rmdir refuses a folder with content, so one that holds run.log stays. Clearing the path makes a
// second call, from the destructor after _deliver, do nothing.
void EngineRun::_drop_output_folder() {
    if (!_output_folder.isEmpty())
        QDir().rmdir(_output_folder);
    _output_folder.clear();
}

// Takes everything available from both streams, whichever signal called it. After the capture is
// given up in _finalize a late call finds none and returns.
void EngineRun::_drain() {
    if (!_proc || !_capture)
        return;
    if (_output == Output::file) {
        _capture->read_new();
        return;
    }
    _capture->append_stdout(_proc->readAllStandardOutput());
    _capture->append_stderr(_proc->readAllStandardError());
}

void EngineRun::_poll_output() {
    if (!_capture)
        return;
    // A few megabytes a turn keep the window responsive; behind a fast engine the next turn
    // comes at once instead of after a whole interval.
    constexpr qint64 BUDGET = 4 << 20;
    // A turn that reads 4,194,304 bytes or more sets the interval to 0; a smaller one goes back to
    // OUTPUT_POLL_MS.
    _poll.setInterval(_capture->read_new(BUDGET) >= BUDGET ? 0 : OUTPUT_POLL_MS);
}

// Windows has no process groups: a job that ends everything in it when its last handle closes
// (also when this application dies) holds the engine and every process it starts.
void EngineRun::_bind_to_job() {
#ifdef Q_OS_WIN
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(_pid));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    const bool bound =
        job && process &&
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        AssignProcessToJobObject(job, process);
    // The process handle was needed for the assignment alone. The job handle is kept on success,
    // since closing it would end the engine at once.
    if (process)
        CloseHandle(process);
    if (bound) {
        _job = job;
        return;
    }
    qCWarning(lcEngineRun).noquote()
        << QStringLiteral("无法把引擎进程放入作业对象（错误 %1），结束运行时只能结束引擎进程本身")
               .arg(GetLastError());
    if (job)
        CloseHandle(job);
#endif
}

// The engine was created suspended (see start): its first thread runs from here, bound or not.
void EngineRun::_resume_started() {
#ifdef Q_OS_WIN
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != DWORD(_pid))
            continue;
        if (HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
            ResumeThread(thread);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
#endif
}

void EngineRun::_kill_tree() {
#ifdef Q_OS_UNIX
    // A negative pid addresses the whole group, whose id equals the engine's pid because of
    // setsid(). The check matters: with pid 0 the signal would go to the application's own group.
    if (_pid > 0)
        ::kill(-pid_t(_pid), SIGKILL);
#endif
#ifdef Q_OS_WIN
    if (_job)
        TerminateJobObject(HANDLE(_job), 1);
#endif
    if (_proc && _proc->state() != QProcess::NotRunning)
        _proc->kill();
}

// Asks for the end and returns; the result follows when the process has gone. The first cause
// wins, so cancelling after a timeout changes nothing.
void EngineRun::cancel() {
    if (!is_running() || _killing_as != End::none)
        return;
    qCInfo(lcEngineRun).noquote()
        << QStringLiteral("取消引擎运行：%1 %2/%3").arg(engine_output::kind_name(_kind), _platform, _account);
    // Set before the kill, because _on_finished reads it to tell a requested end from a crash.
    _killing_as = End::cancelled;
    _timer.stop();
    _kill_tree();
}

void EngineRun::_on_timeout() {
    if (!is_running() || _killing_as != End::none)
        return;
    qCWarning(lcEngineRun).noquote() << QStringLiteral("引擎运行超时（%1 ms），结束进程组：%2 %3/%4")
                                            .arg(_timeout_ms)
                                            .arg(engine_output::kind_name(_kind), _platform, _account);
    _killing_as = End::timed_out;
    _kill_tree();
}

void EngineRun::_on_error(QProcess::ProcessError error) {
    // Crashes and read errors end through `finished`; only a start that failed never gets there.
    if (error != QProcess::FailedToStart || _process_done || _emitted || _delivery_posted)
        return;
    _error_text = _proc ? _proc->errorString() : QString();
    qCCritical(lcEngineRun).noquote()
        << QStringLiteral("引擎进程启动失败（FailedToStart）：%1").arg(_error_text);
    _process_done = true;
    _poll.stop();
    if (_proc)
        _proc->disconnect(this);
    _settle_without_run(End::failed_to_start, EngineResult());
}

// Closes a run that has no output to judge: refused, failed to start or too slow to start. A
// refusal keeps the given result; for the others _abnormal_result makes one from _error_text,
// which must be set before the call.
void EngineRun::_settle_without_run(End end, const EngineResult& result) {
    _end = end;
    _exit_code = -1;
    _result = end == End::refused ? result : _abnormal_result(end, result);
    _timer.stop();
    _poll.stop();
    if (_capture) {
        _capture->discard();
        _capture.reset();
    }
    if (_span_id) {
        close_span(_span_id);
        _span_id = 0;
    }
    g_live.removeAll(this);
    _remove_record();
    _delivery_posted = true;
    // Queued, so the caller of start() returns before finished is emitted.
    QMetaObject::invokeMethod(this, &EngineRun::_deliver, Qt::QueuedConnection);
}

void EngineRun::_on_finished(int exit_code, QProcess::ExitStatus status) {
    if (_process_done || _emitted)
        return;
    _process_done = true;
    _timer.stop();
    _poll.stop();
    // Collects what arrived after the last signal or poll; the classification needs the final
    // lines.
    _drain();
    _kill_tree(); // whatever the engine left running in its group
    _exit_code = status == QProcess::NormalExit && _killing_as == End::none ? exit_code : -1;
    // A requested end outranks the exit status: an engine that exits with 0 just after cancel() is
    // still reported as cancelled, with exit code -1.
    if (_killing_as != End::none)
        _end = _killing_as;
    else
        _end = status == QProcess::NormalExit ? End::exited : End::crashed;
    _finalize(false);
}

void EngineRun::_finalize(bool synchronous) {
    const EngineResult parsed = _capture->classify(_exit_code);
    _sms_waiting = _capture->facts().sms_waiting;
    // classify() handed on the last lines: no code is waited for any more.
    _sms_file.clear();
    _result = _end == End::exited ? parsed : _abnormal_result(_end, parsed);
    const qint64 span = _span_id;
    if (_span_id) {
        close_span(_span_id);
        _span_id = 0;
    }
    g_live.removeAll(this);

    if (_evidence_folder.isEmpty()) {
        _capture->discard();
        _capture.reset();
        _remove_record();
        if (synchronous)
            return _deliver();
        _delivery_posted = true;
        QMetaObject::invokeMethod(this, &EngineRun::_deliver, Qt::QueuedConnection);
        return;
    }

    QStringList excluded;
    const QStringList debug =
        attribute_debug_files(pa::_find_engine_debug_files(_since_ts), _platform, _account,
                              qint64(std::floor(_since_ts * 1000.0)), span, &excluded);
    QString note;
    if (!excluded.isEmpty())
        note = QStringLiteral("未归入本次运行的调试文件 %1 个：\n%2")
                   .arg(excluded.size())
                   .arg(excluded.join(QLatin1Char('\n')));
    if (_end == End::aborted)
        note = QStringLiteral("应用退出时引擎仍在运行，输出到此为止。") +
               (note.isEmpty() ? QString() : QLatin1Char('\n') + note);
    const engine_output::EvidenceJob job = _capture->take_job(_exit_code, debug, note);
    _capture.reset();

    auto write = [this, job] {
        try {
            _evidence = engine_output::write_evidence(job);
        } catch (const Error& e) {
            _error_text = e.message();
        } catch (const std::exception& e) {
            // Nothing may leave a worker thread: it would end the application.
            _error_text = QString::fromUtf8(e.what());
        }
    };
    if (synchronous) {
        write();
        _remove_record();
        return _deliver();
    }
    // Hundreds of megabytes of output take seconds to copy: never on the GUI thread.
    _delivery_posted = true;
    _worker = std::thread([this, write] {
        write();
        QMetaObject::invokeMethod(this, &EngineRun::_deliver, Qt::QueuedConnection);
    });
}

// The one exit for a started run, reached by the queued call or directly from settle_now. When
// both happen, the second finds _emitted set and returns.
void EngineRun::_deliver() {
    if (_emitted)
        return;
    // Joining first makes _evidence and _error_text readable here without a lock.
    if (_worker.joinable())
        _worker.join();
    _remove_record();
    _drop_output_folder();
    // _error_text also carries start problems, so those ends are left out of the warning about
    // archiving.
    if (!_error_text.isEmpty() && !_evidence_folder.isEmpty() && _evidence.isEmpty() &&
        _end != End::refused && _end != End::failed_to_start && _end != End::start_timed_out)
        qCWarning(lcEngineRun).noquote() << QStringLiteral("证据归档失败：%1").arg(_error_text);
    // Set before the signal, so a slot that calls settle_now() does not cause a second one.
    _emitted = true;
    emit finished(_result, _evidence);
}

// Brings the run to its signal before returning, for callers that cannot wait for the event loop.
// If the process has already ended, its real outcome is delivered and `how` is ignored.
void EngineRun::settle_now(End how) {
    if (_emitted)
        return;
    if (_worker.joinable()) {
        _worker.join();
        return _deliver();
    }
    if (_delivery_posted)
        return _deliver();
    if (!_started) {
        _started = true;
        _end = how;
        _result = _abnormal_result(how, EngineResult());
        _emitted = true;
        emit finished(_result, {});
        return;
    }
    if (!_process_done) {
        _killing_as = how;
        _timer.stop();
        _poll.stop();
        _kill_tree();
        if (_proc) {
            // Disconnected before waiting, because waitForFinished could otherwise call
            // _on_finished, which would finalize the run asynchronously. The steps of that handler
            // are therefore repeated here.
            _proc->disconnect(this);
            _proc->waitForFinished(3000);
            _drain();
        }
        _process_done = true;
        _end = how;
        _exit_code = -1;
        _finalize(true);
    }
}

void EngineRun::_on_line(const QString& line) {
    namespace ev = engine_events;
    if (const auto file = ev::sms_wait_file(line)) {
        _sms_file = ev::resolve_engine_path(*file);
        qCInfo(lcEngineRun).noquote() << QStringLiteral("引擎等待短信验证码：%1 %2/%3，验证码文件 %4")
                                             .arg(engine_output::kind_name(_kind), _platform, _account,
                                                  QDir::toNativeSeparators(_sms_file));
        emit sms_code_requested(_sms_file);
    } else if (ev::is_sms_code_echo(line)) {
        qCInfo(lcEngineRun).noquote() << QStringLiteral("引擎已读取验证码：%1/%2").arg(_platform, _account);
        emit sms_code_taken();
    } else if (ev::is_sms_done(line)) {
        if (_sms_file.isEmpty())
            return;
        _sms_file.clear();
        qCInfo(lcEngineRun).noquote()
            << QStringLiteral("验证码已通过，引擎继续运行：%1/%2").arg(_platform, _account);
        emit sms_code_done();
    } else if (const auto removed = ev::qr_removed_path(line)) {
        emit qr_image_removed(ev::resolve_engine_path(*removed));
    } else if (const auto saved = ev::qr_saved_path(line)) {
        const QString path = ev::resolve_engine_path(*saved);
        if (!_qr_images.contains(path))
            _qr_images << path;
        emit qr_image_saved(path);
    }
}

QString EngineRun::provide_sms_code(const QString& code) {
    if (const QString refusal = engine_events::check_sms_code(code); !refusal.isEmpty())
        return refusal;
    if (!is_running() || _killing_as != End::none || _sms_file.isEmpty())
        return QStringLiteral("引擎当前没有在等待验证码");
    const QString file = QDir::toNativeSeparators(_sms_file);
    if (!engine_events::lies_inside(_sms_file, pa::get_data_root())) {
        qCWarning(lcEngineRun).noquote()
            << QStringLiteral("引擎要求写入的验证码文件不在引擎数据目录内，未写入：%1（数据目录 %2）")
                   .arg(file, QDir::toNativeSeparators(pa::get_data_root()));
        return QStringLiteral("引擎指定的验证码文件不在引擎数据目录内，为安全起见未写入：%1").arg(file);
    }
    // Whole or not at all: the engine polls the file and must never read half a code.
    QSaveFile f(_sms_file);
    const QByteArray bytes = code.trimmed().toUtf8();
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
        const QString why = f.errorString();
        qCWarning(lcEngineRun).noquote() << QStringLiteral("验证码文件写入失败：%1（%2）").arg(file, why);
        return QStringLiteral("验证码未能写入：%1（%2）").arg(file, why);
    }
    qCInfo(lcEngineRun).noquote() << QStringLiteral("验证码已写入引擎指定的文件：%1").arg(file);
    return {};
}

// Sends the kill and nothing more: no cause is recorded and no run is settled, so g_live does not
// change during the loop.
void EngineRun::end_all() {
    for (EngineRun* run : std::as_const(g_live))
        if (run->is_running())
            run->_kill_tree();
}

// Leaves a note on disk for end_leftover_runs in case this process dies first. A failure to write
// it is logged and the run continues.
void EngineRun::_write_record() {
    if (_pid <= 0)
        return;
    QJsonObject o;
    o.insert(QStringLiteral("pid"), _pid);
    o.insert(QStringLiteral("pgid"), _pid);
    // Written as text because a JSON number is a double and holds integers exactly only up to
    // 2^53.
    o.insert(QStringLiteral("start_ticks"), QString::number(_start_ticks));
    o.insert(QStringLiteral("owner_pid"), QCoreApplication::applicationPid());
    o.insert(QStringLiteral("owner_start_ticks"), QString::number(own_start_ticks()));
    o.insert(QStringLiteral("kind"), engine_output::kind_name(_kind));
    o.insert(QStringLiteral("platform"), _platform);
    o.insert(QStringLiteral("account"), _account);
    o.insert(QStringLiteral("folder"), _capture ? _capture->folder() : _evidence_folder);
    // False marks the output folder as scratch, which a later cleanup may delete.
    o.insert(QStringLiteral("evidence"), !_evidence_folder.isEmpty());
    const QString folder = runs_folder();
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("run_%1.json").arg(_pid));
    QSaveFile f(path);
    // QSaveFile puts the record in place only on commit(), so a reader does not meet a
    // half-written one.
    if (f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) > 0 &&
        f.commit())
        _record_path = path;
    else
        qCWarning(lcEngineRun).noquote() << QStringLiteral("无法记录引擎进程组：%1").arg(f.errorString());
}

void EngineRun::_remove_record() {
    if (_record_path.isEmpty())
        return;
    QFile::remove(_record_path);
    _record_path.clear();
}

QList<LeftoverRun> end_leftover_runs() {
    QList<LeftoverRun> out;
    const QDir dir(QDir(app_paths::data_dir_path()).filePath(QStringLiteral("engine_runs")));
    if (!dir.exists())
        return out;
    const qint64 self = QCoreApplication::applicationPid();
    for (const QString& name : dir.entryList({QStringLiteral("run_*.json")}, QDir::Files, QDir::Name)) {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        f.close();
        const qint64 owner = o.value(QStringLiteral("owner_pid")).toInteger();
        const quint64 owner_ticks = o.value(QStringLiteral("owner_start_ticks")).toString().toULongLong();
        if (owner == self || process_alive(owner, owner_ticks))
            continue; // a live process (this one, or a tarn-cli beside us) still owns that run
        LeftoverRun run;
        run.pgid = o.value(QStringLiteral("pgid")).toInteger();
        run.kind = o.value(QStringLiteral("kind")).toString();
        run.platform = o.value(QStringLiteral("platform")).toString();
        run.account = o.value(QStringLiteral("account")).toString();
        run.folder = o.value(QStringLiteral("folder")).toString();
        const quint64 start_ticks = o.value(QStringLiteral("start_ticks")).toString().toULongLong();
        bool reused = false;
#ifdef Q_OS_LINUX
        // The group id alone may name strangers by now. A live leader with another start time
        // means the id was reused, so the whole group is a stranger's. While any member of our
        // group lives the kernel cannot hand its id to anyone else, so with the leader gone every
        // member of that group and session is ours.
        const auto leader = run.pgid > 0 ? read_proc_stat(run.pgid) : std::nullopt;
        reused = leader && leader->start_ticks != start_ticks;
        if (run.pgid > 0 && start_ticks > 0 && !reused) {
            QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
            while (it.hasNext()) {
                bool numeric = false;
                const qint64 pid = it.next().section(QLatin1Char('/'), -1).toLongLong(&numeric);
                if (!numeric)
                    continue;
                const auto st = read_proc_stat(pid);
                if (st && st->pgrp == run.pgid && st->session == run.pgid && st->start_ticks >= start_ticks &&
                    ::kill(pid_t(pid), SIGKILL) == 0)
                    ++run.ended;
            }
        }
#else
        Q_UNUSED(start_ticks);
#endif
        if (reused)
            qCInfo(lcEngineRun).noquote()
                << QStringLiteral(
                       "上次的引擎进程组已结束，其进程号已被其他程序使用，未作处理：pgid=%1（%2 %3/%4）")
                       .arg(run.pgid)
                       .arg(run.kind, run.platform, run.account);
        else if (run.ended > 0)
            qCWarning(lcEngineRun).noquote()
                << QStringLiteral("已结束上次遗留的引擎进程组：pgid=%1（%2 %3/%4，%5 个进程）")
                       .arg(run.pgid)
                       .arg(run.kind, run.platform, run.account)
                       .arg(run.ended);
        else
            qCInfo(lcEngineRun).noquote() << QStringLiteral("上次的引擎进程组已不在运行：pgid=%1（%2 %3/%4）")
                                                 .arg(run.pgid)
                                                 .arg(run.kind, run.platform, run.account);
        if (!o.value(QStringLiteral("evidence")).toBool() && run.folder.startsWith(dir.path()))
            fs::remove_tree(run.folder);
        QFile::remove(path);
        out << run;
    }
    return out;
}

} // namespace tarn::engine
