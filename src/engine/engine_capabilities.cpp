/*
 * Learns which command-line options the publishing engine offers for each platform and action by
 * running it with --help, and keeps the answers in a JSON cache tied to the engine's identity.
 * Asker works through a queue one process at a time: _start fills it, _ask_next launches, and
 * exit, start failure or timeout lead to _settle, which classifies the output, stores it and
 * schedules the next question. options() and offers() consult the store without starting anything.
 * The store is shared by the process behind store_mutex and is read again when its file changes.
 */
#include "engine/engine_capabilities.h"

#include "core/app_paths.h"
#include "core/config.h"
#include "core/settings.h"
#include "engine/publish_adapter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <exception>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

Q_LOGGING_CATEGORY(lcCapabilities, "tarn.engine.engine_capabilities")

namespace tarn::engine_capabilities {

namespace pa = publish_adapter;

namespace {

// A help text is a few kilobytes; anything far beyond that is not one and is not kept.
constexpr qsizetype OUTPUT_CAP = 256 * 1024;

QString key_of(const QString& platform, const QString& action) {
    return platform + QLatin1Char('/') + action;
}

// These words are the spelling in the cache file, and state_of() reads them back. Changing one
// turns entries already on disk into unknown, which read_cache() drops.
const char* state_name(HelpState state) {
    switch (state) {
    case HelpState::listed:
        return "listed";
    case HelpState::absent:
        return "absent";
    case HelpState::unreadable:
        return "unreadable";
    case HelpState::unknown:
        break;
    }
    return "unknown";
}

HelpState state_of(const QString& name) {
    for (const HelpState s : {HelpState::listed, HelpState::absent, HelpState::unreadable})
        if (name == QLatin1String(state_name(s)))
            return s;
    return HelpState::unknown;
}

// The answers as last stored, for the data folder they were read from.
struct Store {
    QString cache_file;
    QString file_stamp; // the cache file as read or written (it may be replaced by hand)
    // What engine_identity() gave for the round that produced the answers; options() withholds
    // them when the current value differs.
    QString identity;
    QHash<QString, ActionOptions> answers;
};

QMutex& store_mutex() {
    static QMutex mutex;
    return mutex;
}

// Locking is the caller's duty: options(), refresh_if_stale() and _settle() hold store_mutex() for
// as long as they use the returned reference.
Store& store() {
    static Store s;
    return s;
}

Store read_cache(const QString& file) {
    Store s;
    s.cache_file = file;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return s;
    // Malformed JSON, or JSON cut by the 4 MiB limit, gives a null document whose object is empty.
    // The store then has no identity and no answers, which refresh_if_stale() takes as an engine
    // not yet asked.
    const QJsonObject o = QJsonDocument::fromJson(f.read(4 * 1024 * 1024)).object();
    s.identity = o.value(QStringLiteral("identity")).toString();
    const QJsonObject answers = o.value(QStringLiteral("answers")).toObject();
    for (auto it = answers.begin(); it != answers.end(); ++it) {
        const QJsonObject a = it.value().toObject();
        ActionOptions options;
        options.state = state_of(a.value(QStringLiteral("state")).toString());
        for (const QJsonValue& flag : a.value(QStringLiteral("flags")).toArray())
            options.flags << flag.toString();
        options.reason = a.value(QStringLiteral("reason")).toString();
        // Dropping an entry with a missing or unfamiliar state leaves a gap that
        // refresh_if_stale() notices and fills with a new round.
        if (options.state != HelpState::unknown)
            s.answers.insert(it.key(), options);
    }
    return s;
}

void write_cache(const Store& s) {
    QJsonObject answers;
    for (auto it = s.answers.begin(); it != s.answers.end(); ++it) {
        QJsonObject a;
        a.insert(QStringLiteral("state"), QLatin1String(state_name(it->state)));
        a.insert(QStringLiteral("flags"), QJsonArray::fromStringList(it->flags));
        a.insert(QStringLiteral("reason"), it->reason);
        answers.insert(it.key(), a);
    }
    QJsonObject o;
    o.insert(QStringLiteral("identity"), s.identity);
    o.insert(QStringLiteral("asked_at"), QDateTime::currentDateTime().toString(Qt::ISODate));
    o.insert(QStringLiteral("answers"), answers);
    // The base folder of a test or a moved installation may be gone: nothing is created for it.
    const QString data = QFileInfo(s.cache_file).absolutePath();
    // The parent of the data folder must exist; the data folder itself may be created. For
    // /x/data/engine_capabilities.json, /x has to be there already.
    if (!QFileInfo(QFileInfo(data).absolutePath()).isDir() || !QDir().mkpath(data))
        return;
    QSaveFile f(s.cache_file);
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Indented);
    // QSaveFile writes to a temporary file that commit() moves into place, so a short write or a
    // failed commit leaves the previous cache as it was.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        qCWarning(lcCapabilities).noquote()
            << QStringLiteral("发布引擎选项缓存写入失败：%1").arg(f.errorString());
}

// Detects a change without reading the contents: a file /a/b of 120 bytes modified at 1000 ms
// gives "/a/b|120|1000" (with native separators).
QString stamp(const QFileInfo& info) {
    return QStringLiteral("%1|%2|%3")
        .arg(QDir::toNativeSeparators(info.absoluteFilePath()))
        .arg(info.size())
        .arg(info.lastModified().toMSecsSinceEpoch());
}

// The store for `file`, read again when it holds another folder's answers or the file changed.
Store& store_for(const QString& file) {
    Store& s = store();
    // Taken before the read: if the file is replaced in between, the older stamp no longer matches
    // and the next call reads it again.
    const QString now = stamp(QFileInfo(file));
    if (s.cache_file != file || s.file_stamp != now) {
        s = read_cache(file);
        s.file_stamp = now;
    }
    return s;
}

} // namespace

// Returns nullopt, not an empty list, when there is no usage line or no long flag was found, so
// that read_answer() can tell an unrecognised text from a real listing.
std::optional<QStringList> parse_help(const QString& text) {
    static const QRegularExpression usage(QStringLiteral("^\\s*usage:\\s"),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::MultilineOption);
    // A section title of argparse ("options:", "optional arguments:", a group's own title).
    static const QRegularExpression section(QStringLiteral("^\\S.*:\\s*$"));
    // An option line: indented a little (help text continues much further right), then a dash.
    static const QRegularExpression option_line(QStringLiteral("^ {1,8}(-\\S.*)$"));
    static const QRegularExpression long_flag(QStringLiteral("^--[A-Za-z0-9][A-Za-z0-9_-]*$"));
    const QString clean = pa::_clean_text(text);
    if (!usage.match(clean).hasMatch())
        return std::nullopt;
    QSet<QString> flags;
    bool in_section = false;
    for (QString line : clean.split(QLatin1Char('\n'))) {
        line.remove(QLatin1Char('\r'));
        if (section.match(line).hasMatch() && !usage.match(line).hasMatch()) {
            in_section = true;
            continue;
        }
        // Nothing counts before the first section title, because the wrapped lines of the usage
        // block can also be indented and begin with a dash.
        if (!in_section)
            continue;
        const auto m = option_line.match(line);
        if (!m.hasMatch())
            continue;
        // "-h, --help   text" / "--images IMAGES [IMAGES ...]" / "--thumbnail THUMBNAIL"
        const QString invocation = m.captured(1).section(QStringLiteral("  "), 0, 0);
        // From "-i, --images IMAGES [IMAGES ...]  files to send" the cut at two spaces leaves "-i,
        // --images IMAGES [IMAGES ...]". Its pieces are "-i" and "--images IMAGES [IMAGES ...]";
        // cutting each at the first space or equals sign gives "-i", which long_flag rejects, and
        // "--images", which is kept.
        for (const QString& piece : invocation.split(QStringLiteral(", "))) {
            const QString flag = piece.section(QLatin1Char(' '), 0, 0).section(QLatin1Char('='), 0, 0);
            if (long_flag.match(flag).hasMatch())
                flags.insert(flag);
        }
    }
    if (flags.isEmpty())
        return std::nullopt;
    // A QSet has no dependable order; sorting makes the same help text yield the same list and the
    // same cache entry.
    QStringList sorted(flags.begin(), flags.end());
    sorted.sort();
    return sorted;
}

// Starts from unreadable and leaves that state only on evidence: exit 0 with a parsable help text,
// or exit 2 with the refusal of the action. A non-empty `failure` wins over the exit code and both
// texts.
ActionOptions read_answer(int exit_code, const QString& stdout_text, const QString& stderr_text,
                          const QString& failure) {
    ActionOptions a;
    a.state = HelpState::unreadable;
    if (!failure.isEmpty()) {
        a.reason = failure;
        return a;
    }
    if (exit_code == 0) {
        if (const auto flags = parse_help(stdout_text)) {
            a.state = HelpState::listed;
            a.flags = *flags;
            return a;
        }
        a.reason = QStringLiteral("引擎的帮助输出无法识别");
        return a;
    }
    // argparse refuses an action its parser does not have with "invalid choice" (exit 2).
    if (exit_code == 2 && pa::_clean_text(stderr_text).contains(QLatin1String("invalid choice"))) {
        a.state = HelpState::absent;
        return a;
    }
    QString last = pa::last_meaningful_line(stderr_text);
    if (last.isEmpty())
        last = pa::last_meaningful_line(stdout_text);
    a.reason = last.isEmpty() ? QStringLiteral("引擎返回码 %1").arg(exit_code)
                              : QStringLiteral("引擎返回码 %1：%2").arg(exit_code).arg(last.left(200));
    return a;
}

// Empty means there is no engine to ask: options() then answers with a default value and both
// refresh calls return without starting a round. Any other change of the text marks the stored
// answers as those of a different engine.
QString engine_identity() {
    const QString root = pa::get_sau_root();
    if (app_paths::is_packaged()) {
        const QFileInfo exe(*pa::get_engine_exe());
        if (!exe.isFile())
            return {};
        // A packaged engine keeps its code beside the executable; its data lives elsewhere.
        QString id = QStringLiteral("packaged|") + stamp(exe) + QLatin1Char('|') +
                     QString::number(QFileInfo(root).lastModified().toMSecsSinceEpoch());
        // A folder's time moves when entries directly inside it are added, removed or renamed,
        // which can reveal an update that left the executable's size and time alone.
        const QFileInfo internal(QDir(root).filePath(QStringLiteral("_internal")));
        if (internal.isDir())
            id += QLatin1Char('|') + QString::number(internal.lastModified().toMSecsSinceEpoch());
        return id;
    }
    // The development engine's folder is also its data root (credentials, debug files), so
    // its time changes with every run: only the script speaks for the engine's version.
    const QFileInfo script(QDir(root).filePath(QStringLiteral("sau_cli.py")));
    if (!script.isFile())
        return {};
    return QStringLiteral("development|") + stamp(script);
}

QString cache_path() {
    return QDir(app_paths::data_dir_path()).filePath(QStringLiteral("engine_capabilities.json"));
}

ActionOptions options(const QString& platform, const QString& action) {
    const QString identity = engine_identity();
    const QString file = cache_path();
    const QMutexLocker lock(&store_mutex());
    const Store& s = store_for(file);
    // While the identities differ the old answers are withheld, not deleted; the first settled
    // question of a new round replaces them. A pair not yet asked in that round gets a default
    // ActionOptions from value() below.
    if (identity.isEmpty() || s.identity != identity)
        return {};
    return s.answers.value(key_of(platform, action));
}

// Separates "not offered" from "not known": a listed action answers by its flags, an absent action
// gives false for any flag, and an unreadable or unknown one gives nullopt.
std::optional<bool> offers(const QString& platform, const QString& action, const QString& flag) {
    const ActionOptions a = options(platform, action);
    if (a.state == HelpState::listed)
        return a.flags.contains(flag);
    if (a.state == HelpState::absent)
        return false;
    return std::nullopt;
}

// Labels come in the order of `known`, followed by unfamiliar flags under their raw names. Two
// flags share one label, hence the duplicate check: --thumbnail, --thumbnail-portrait and --foo
// give 竖版封面 and --foo.
QStringList extras_text(const QStringList& flags) {
    static const QList<QPair<QString, QString>> known = {
        {QStringLiteral("--thumbnail"), QStringLiteral("竖版封面")},
        {QStringLiteral("--thumbnail-portrait"), QStringLiteral("竖版封面")},
        {QStringLiteral("--thumbnail-landscape"), QStringLiteral("横版封面")},
        {QStringLiteral("--collection"), QStringLiteral("合集")},
        {QStringLiteral("--declaration"), QStringLiteral("自主声明")},
        {QStringLiteral("--product-link"), QStringLiteral("商品链接")},
        {QStringLiteral("--product-title"), QStringLiteral("商品标题")},
        {QStringLiteral("--short-title"), QStringLiteral("短标题")},
        {QStringLiteral("--category"), QStringLiteral("分类")},
        {QStringLiteral("--draft"), QStringLiteral("存草稿")},
        {QStringLiteral("--notef"), QStringLiteral("正文文件")},
        {QStringLiteral("--bgm"), QStringLiteral("背景音乐")},
    };
    // What every upload has, or what only steers the engine itself.
    static const QSet<QString> base = {
        QStringLiteral("--account"), QStringLiteral("--title"),    QStringLiteral("--file"),
        QStringLiteral("--images"),  QStringLiteral("--desc"),     QStringLiteral("--note"),
        QStringLiteral("--tags"),    QStringLiteral("--schedule"), QStringLiteral("--debug"),
        QStringLiteral("--headed"),  QStringLiteral("--headless"), QStringLiteral("--help"),
    };
    QStringList out;
    QSet<QString> named;
    for (const auto& [flag, label] : known) {
        named.insert(flag);
        if (flags.contains(flag) && !out.contains(label))
            out << label;
    }
    for (const QString& flag : flags)
        if (!named.contains(flag) && !base.contains(flag))
            out << flag;
    return out;
}

// ---- asking ----

Asker* Asker::instance() {
    // The application object owns the Asker, and the QPointer turns null when it is destroyed.
    // Callers must therefore expect null before the application object exists and after it is
    // gone.
    static QPointer<Asker> one;
    if (!one && QCoreApplication::instance())
        one = new Asker(QCoreApplication::instance());
    return one;
}

Asker::Asker(QObject* parent) : QObject(parent) {
    _bound.setSingleShot(true);
    connect(&_bound, &QTimer::timeout, this, &Asker::_on_bound);
}

Asker::~Asker() {
    if (_proc) {
        // Disconnected first, because kill() and waitForFinished() can deliver signals to slots of
        // an object already being destroyed.
        _proc->disconnect(this);
        _proc->kill();
        _proc->waitForFinished(1000);
    }
}

void Asker::refresh_if_stale() {
    if (is_asking())
        return;
    const QString identity = engine_identity();
    if (identity.isEmpty())
        return;
    bool stale = false;
    bool unreadable = false;
    {
        const QMutexLocker lock(&store_mutex());
        const Store& s = store_for(cache_path());
        stale = s.identity != identity;
        // _settle() saves after each answer, so a round stopped after 3 of 10 questions leaves a
        // matching identity with 7 keys missing. One gap is enough to repeat the whole round.
        for (const auto& platform : pa::SUPPORTED_PLATFORMS)
            for (const QString& action : ASKED_ACTIONS) {
                const auto it = s.answers.constFind(key_of(platform.key, action));
                if (it == s.answers.constEnd())
                    stale = true; // a round cut short
                else if (it->state == HelpState::unreadable)
                    unreadable = true;
            }
    }
    // An engine that could not answer (busy machine, missing interpreter) is asked again at the
    // next start of the application, not at every use.
    if (!stale && unreadable && !_retried_unreadable)
        stale = true;
    // Called with the lock released: without an interpreter _start() reaches _settle() directly,
    // which locks the same non-recursive mutex.
    if (stale)
        _start(identity);
}

// Skips the staleness tests, so an up-to-date cache is asked for again too. Without an engine the
// stored answers stay as they are.
void Asker::refresh() {
    if (is_asking())
        return;
    const QString identity = engine_identity();
    if (!identity.isEmpty())
        _start(identity);
}

void Asker::_start(const QString& identity) {
    // Any round uses up the retry: from here on, unreadable answers alone no longer make
    // refresh_if_stale() start another one.
    _retried_unreadable = true;
    // Identity and cache path are fixed for the whole round. If the engine is replaced halfway,
    // the answers are stored under the old identity, options() withholds them and the next
    // refresh_if_stale() asks again.
    _identity = identity;
    _cache_file = cache_path();
    _answers.clear();
    _queue.clear();
    for (const auto& platform : pa::SUPPORTED_PLATFORMS)
        for (const QString& action : ASKED_ACTIONS)
            _queue.append({platform.key, action});
    qCInfo(lcCapabilities).noquote() << QStringLiteral("读取发布引擎提供的选项（%1 项）").arg(_queue.size());
    _ask_next();
}

void Asker::_ask_next() {
    if (!_queue.isEmpty()) {
        _current = _queue.takeFirst();
        _out.clear();
        _err.clear();
        QStringList command;
        if (const auto exe = pa::get_engine_exe()) {
            command << *exe;
        } else if (const auto python = pa::get_python()) {
            command << *python
                    << QDir::toNativeSeparators(
                           QDir(pa::get_sau_root()).filePath(QStringLiteral("sau_cli.py")));
        } else {
            // The -1 is a filler, as read_answer() returns on the failure text before looking at
            // the code. Settling the question instead of dropping it records the reason and keeps
            // the queue moving.
            _settle(-1, QStringLiteral("未找到 Python 解释器，无法启动引擎"));
            return;
        }
        const auto [ready, why] = pa::ensure_engine_ready();
        if (!ready) {
            _settle(-1, why);
            return;
        }
        command << _current.platform << _current.action << QStringLiteral("--help");
        auto* proc = new QProcess(this);
        proc->setWorkingDirectory(pa::get_sau_root());
        proc->setProcessEnvironment(pa::child_environment());
        // A child that tries to read input meets end of file at once instead of waiting until the
        // time limit.
        proc->setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
        proc->setCreateProcessArgumentsModifier(
            [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
        connect(proc, &QProcess::readyReadStandardOutput, this, &Asker::_drain);
        connect(proc, &QProcess::readyReadStandardError, this, &Asker::_drain);
        connect(proc, &QProcess::finished, this, &Asker::_on_finished);
        connect(proc, &QProcess::errorOccurred, this, &Asker::_on_error);
        // Set before start(), which can emit errorOccurred while it is still running; _on_error()
        // ignores a sender that is not _proc.
        _proc = proc;
        ++_asked;
        // The settings of the data folder the answers go to, read without creating anything there.
        AppConfig config(QFileInfo(_cache_file).dir().filePath(QStringLiteral("config.json")));
        const double bound_sec = Settings(&config).real(Settings::Key::EngineHelpTimeoutSec);
        // Seconds become milliseconds within 1 to 2.0e9, which fits a 32-bit int: 30 gives 30000,
        // 0 gives 1. The timer starts before the process because a failure inside start() settles
        // the question and stops it; started afterwards, it would run on with that question
        // closed.
        _bound.start(int(std::clamp(bound_sec * 1000.0, 1.0, 2.0e9)));
        proc->start(command.first(), command.mid(1));
        return;
    }
    qCInfo(lcCapabilities).noquote() << QStringLiteral("发布引擎选项已读取");
}

// Both channels are emptied even past the cap, so the excess does not pile up inside QProcess.
// With 262100 bytes held and a cap of 262144, a chunk of 100 adds 44.
void Asker::_drain() {
    if (!_proc)
        return;
    const QByteArray out = _proc->readAllStandardOutput();
    const QByteArray err = _proc->readAllStandardError();
    if (_out.size() < OUTPUT_CAP)
        _out += out.left(OUTPUT_CAP - _out.size());
    if (_err.size() < OUTPUT_CAP)
        _err += err.left(OUTPUT_CAP - _err.size());
}

void Asker::_on_finished(int exit_code, QProcess::ExitStatus status) {
    // A late signal from an earlier process must not settle the question now open.
    if (!_proc || sender() != _proc)
        return;
    // Qt does not support exceptions passing through its signal delivery, so they end in the slot.
    try {
        // Takes what is still buffered before _settle() lets go of the process and judges the
        // output.
        _drain();
        if (status == QProcess::CrashExit)
            _settle(-1, QStringLiteral("引擎异常退出"));
        else
            _settle(exit_code, {});
    } catch (const std::exception& e) {
        qCCritical(lcCapabilities).noquote() << QStringLiteral("发布引擎选项读取异常：%1").arg(e.what());
    }
}

void Asker::_on_error(QProcess::ProcessError error) {
    if (!_proc || sender() != _proc || error != QProcess::FailedToStart)
        return; // a crash is settled by the finished signal that follows
    try {
        _settle(-1, QStringLiteral("引擎无法启动：%1").arg(_proc->errorString()));
    } catch (const std::exception& e) {
        qCCritical(lcCapabilities).noquote() << QStringLiteral("发布引擎选项读取异常：%1").arg(e.what());
    }
}

void Asker::_on_bound() {
    if (!_proc)
        return;
    try {
        const double bound_sec = _bound.interval() / 1000.0;
        _settle(-1, QStringLiteral("引擎超过 %1 秒未答复").arg(QString::number(bound_sec)));
    } catch (const std::exception& e) {
        qCCritical(lcCapabilities).noquote() << QStringLiteral("发布引擎选项读取异常：%1").arg(e.what());
    }
}

void Asker::_settle(int exit_code, const QString& failure) {
    _bound.stop();
    if (QProcess* proc = _proc) {
        // Cleared and disconnected before the kill, since waitForFinished() can emit finished and
        // would otherwise settle the same question twice.
        _proc = nullptr;
        proc->disconnect(this);
        if (proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(1000);
        }
        // This may be running inside a signal of that very process, so it is deleted later from
        // the event loop.
        proc->deleteLater();
    }
    const ActionOptions answer =
        read_answer(exit_code, pa::decode_output(_out), pa::decode_output(_err), failure);
    if (answer.state == HelpState::unreadable)
        qCWarning(lcCapabilities).noquote() << QStringLiteral("无法读取发布引擎 %1 %2 的选项：%3")
                                                   .arg(_current.platform, _current.action, answer.reason);
    _answers.insert(key_of(_current.platform, _current.action), answer);
    {
        const QMutexLocker lock(&store_mutex());
        // Every field is overwritten, so the file need not be read first through store_for().
        // Writing after each question lets a round that is cut short keep what it has learnt.
        Store& s = store();
        s.cache_file = _cache_file;
        s.identity = _identity;
        s.answers = _answers;
        write_cache(s);
        // Taken after the write; otherwise store_for() would take this write for an outside change
        // and read the file back.
        s.file_stamp = stamp(QFileInfo(s.cache_file));
    }
    // Emitted after the lock is released, so a directly connected slot can call options() without
    // blocking on the mutex.
    emit changed();
    // The next question goes from the event loop, not from inside this process's signal.
    QTimer::singleShot(0, this, [this] {
        // If another process was started in the meantime, its own _settle() carries the queue on;
        // a second start here would overwrite _proc.
        if (!_proc)
            _ask_next();
    });
}

} // namespace tarn::engine_capabilities
