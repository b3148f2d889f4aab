/*
 * Builds the command line of an external Python engine for login, check and publish, and reads its
 * exit code and output back into an EngineResult. A packaged app starts the bundled executable,
 * otherwise a Python interpreter runs sau_cli.py; path lookup, readiness check and command
 * building all branch on that. Input the engine could not take is answered with a refusal text
 * before a process is started. The blocking runners check input and engine, then drive one
 * EngineRun until it settles. The evidence functions at the end store a run's log and the debug
 * files the engine left behind in one folder.
 */
#include "engine/publish_adapter.h"

#include "core/app_paths.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "core/platform_catalog.h"
#include "engine/engine_capabilities.h"
#include "engine/engine_output.h"
#include "engine/engine_run.h"
#include "engine/engine_texts.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

Q_LOGGING_CATEGORY(lcAdapter, "tarn.engine.publish_adapter")

namespace tarn::publish_adapter {

namespace {

// Used twice for a shim probe: as the limit for its answer and, after a kill, as the limit for its
// end, 10 s each.
constexpr int START_WAIT_MS = 10000;
const QString NO_INTERPRETER_TEXT = QStringLiteral("未找到 Python 解释器，无法启动引擎");

QString exe_suffix() {
#ifdef Q_OS_WIN
    return QStringLiteral(".exe");
#else
    return {};
#endif
}

// Call it before start(): the modifier acts while Windows creates the process. Without the flag a
// console program started from a windowed application opens a console window of its own.
void hide_console_window([[maybe_unused]] QProcess& process) {
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
}

// Python's str.isspace(): Qt's idea of a space plus the separators 0x1C to 0x1F.
bool is_blank(QChar c) {
    return c.isSpace() || (c.unicode() >= 0x1c && c.unicode() <= 0x1f);
}

// Trims both ends with is_blank, so 0x1C to 0x1F go as well, which QString::trimmed() would leave.
// A line of blanks only ends with begin == end and gives an empty string.
QString strip(QStringView line) {
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && is_blank(line[begin]))
        ++begin;
    while (end > begin && is_blank(line[end - 1]))
        --end;
    return line.mid(begin, end - begin).toString();
}

// A directory of the wanted name does not count; a symbolic link counts if it leads to a file.
bool is_regular_file(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

} // namespace

std::vector<PlatformEntry> supported_platforms_from_catalog() {
    std::vector<PlatformEntry> out;
    for (const auto& p : platform_catalog::PLATFORMS())
        out.push_back({p.key, p.label});
    return out;
}

// An unknown key comes back unchanged, so a message built with it still names the platform
// somehow.
QString platform_label(const QString& key) {
    for (const auto& p : SUPPORTED_PLATFORMS)
        if (p.key == key)
            return p.label;
    return key;
}

bool is_supported_platform(const QString& key) {
    for (const auto& p : SUPPORTED_PLATFORMS)
        if (p.key == key)
            return true;
    return false;
}

int default_publish_timeout_sec(const QString& platform) {
    return platform == QLatin1String("tencent") ? TENCENT_PUBLISH_TIMEOUT_SEC : PUBLISH_TIMEOUT_SEC;
}

// The empty string means the type has no engine action. build_publish_command turns it into a
// refusal, while publish_text_refusals then has nothing to say.
QString publish_action_for_type(const QString& content_type) {
    if (content_type == QLatin1String("video"))
        return QStringLiteral("upload-video");
    if (content_type == QLatin1String("image_note"))
        return QStringLiteral("upload-note");
    return {};
}

QString get_sau_root() {
    const QDir base(app_paths::get_base_dir());
    if (app_paths::is_packaged())
        return base.filePath(QStringLiteral("engine/sau_engine"));
    return base.filePath(QStringLiteral("engine/social-auto-upload"));
}

// Cookies and debug files are looked up below this folder. In a packaged app it lies apart from
// the program folder (data/engine against engine/sau_engine); otherwise both are the same
// directory.
QString get_data_root() {
    if (app_paths::is_packaged())
        return QDir(app_paths::get_base_dir()).filePath(QStringLiteral("data/engine"));
    return get_sau_root();
}

// Empty exactly when the app is not packaged, which is why callers dereference it only after
// asking is_packaged(). The path is not tested here; ensure_engine_ready() does that.
std::optional<QString> get_engine_exe() {
    if (!app_paths::is_packaged())
        return std::nullopt;
    return QDir::toNativeSeparators(
        QDir(get_sau_root()).filePath(QStringLiteral("sau_engine") + exe_suffix()));
}

namespace {

// A version-manager shim (a script or batch file standing in for python) costs a second or
// more per start; ask it once for the interpreter it dispatches to and start that instead.
QString resolve_interpreter(const QString& found) {
    const bool batch = found.endsWith(QLatin1String(".bat"), Qt::CaseInsensitive) ||
                       found.endsWith(QLatin1String(".cmd"), Qt::CaseInsensitive);
    // The first two bytes tell a script from a real executable. A file that cannot be opened
    // counts as no script and is returned as found.
    QFile file(found);
    const bool script = file.open(QIODevice::ReadOnly) && file.read(2) == "#!";
    if (!batch && !script)
        return found;

    // The lock is held through the probe, so a second caller waits for the answer instead of
    // starting the same shim again. The cache lives as long as the process and stores failures too
    // (the shim stays its own answer), so a slow or broken shim is asked once; a changed
    // interpreter version is noticed after a restart.
    static QMutex mutex;
    static QHash<QString, QString> cache;
    const QMutexLocker lock(&mutex);
    if (const auto it = cache.constFind(found); it != cache.constEnd())
        return *it;
    QString resolved = found;
    QProcess probe;
    if (QFileInfo(get_sau_root()).isDir()) // version files there choose the interpreter
        probe.setWorkingDirectory(get_sau_root());
    // The UTF-8 settings matter here: the answer is decoded with fromUtf8, and an interpreter path
    // may hold non-ASCII letters.
    probe.setProcessEnvironment(child_environment());
    hide_console_window(probe);
    probe.start(found,
                {QStringLiteral("-c"), QStringLiteral("import sys; sys.stdout.write(sys.executable)")});
    // waitForFinished() also returns false for a process that never started, so the state check
    // below picks out the one that still runs and must be killed. After any failure `resolved`
    // keeps the shim itself, which still works, only slower.
    if (probe.waitForFinished(START_WAIT_MS) && probe.exitStatus() == QProcess::NormalExit &&
        probe.exitCode() == 0) {
        const QString exe = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
        // Python may report an empty sys.executable when it cannot tell its own path, and a
        // wrapper may print something else; only an executable file replaces the shim.
        if (!exe.isEmpty() && QFileInfo(exe).isExecutable())
            resolved = exe;
    } else if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished(START_WAIT_MS);
    }
    cache.insert(found, resolved);
    return resolved;
}

} // namespace

// The engine's own .venv wins over python3 and python from the PATH. Only a PATH hit goes through
// resolve_interpreter, so the first call may block while a shim is probed. A packaged app gets
// nothing because it needs no interpreter, not because one is missing.
std::optional<QString> get_python() {
    if (app_paths::is_packaged())
        return std::nullopt;
    const QDir root(get_sau_root());
#ifdef Q_OS_WIN
    const QString venv = root.filePath(QStringLiteral(".venv/Scripts/python.exe"));
#else
    const QString venv = root.filePath(QStringLiteral(".venv/bin/python"));
#endif
    if (QFileInfo(venv).isExecutable())
        return QDir::toNativeSeparators(venv);
    for (const QString& name : {QStringLiteral("python3"), QStringLiteral("python")}) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty())
            return QDir::toNativeSeparators(resolve_interpreter(found));
    }
    return std::nullopt;
}

// Outside a packaged app this is more than a check: if conf.py is missing, it is created from
// conf.example.py. An existing conf.py is left as it is, so local settings survive. The runners
// therefore call this before they start the engine.
Refusable<void> ensure_engine_ready() {
    if (app_paths::is_packaged()) {
        const QString exe = *get_engine_exe();
        if (!is_regular_file(exe))
            return {false, QStringLiteral("发布引擎缺失：%1（请使用完整分发包，勿单独移动 engine 目录）")
                               .arg(QDir::toNativeSeparators(exe))};
        return {true, {}};
    }
    const QDir root(get_sau_root());
    if (!is_regular_file(root.filePath(QStringLiteral("sau_cli.py"))))
        return {false, QStringLiteral("引擎缺失：%1").arg(QDir::toNativeSeparators(root.path()))};
    const QString conf = root.filePath(QStringLiteral("conf.py"));
    if (!QFileInfo::exists(conf)) {
        const QString example = root.filePath(QStringLiteral("conf.example.py"));
        if (!QFileInfo::exists(example))
            return {false, QStringLiteral("引擎配置模板缺失：%1").arg(QDir::toNativeSeparators(example))};
        QFile source(example);
        if (!source.copy(conf))
            return {false, QStringLiteral("引擎配置初始化失败：%1").arg(source.errorString())};
    }
    return {true, {}};
}

// Platform "tencent" and account "shop" give cookies/tencent_shop.json. Both names are filled in
// by one arg() call, so a "%1" inside an account name is not replaced a second time.
QString cookie_path(const QString& platform, const QString& account_name) {
    return QDir(QDir(get_data_root()).filePath(QStringLiteral("cookies")))
        .filePath(QStringLiteral("%1_%2.json").arg(platform, account_name));
}

// Says only that the file is there, not that the login in it still holds; run_check asks the
// engine for that.
bool cookie_exists(const QString& platform, const QString& account_name) {
    return is_regular_file(cookie_path(platform, account_name));
}

// The order is program, platform, action, account, then the extras, for example python,
// sau_cli.py, tencent, check, --account=shop. An empty result has one cause, a missing
// interpreter, so callers can report exactly that. Platform and account are taken as given; the
// runners and build_publish_command validate them first.
std::optional<QStringList> build_engine_command(const QString& platform, const QString& action,
                                                const QString& account_name, const QStringList& extra) {
    QStringList cmd;
    if (app_paths::is_packaged()) {
        cmd << *get_engine_exe();
    } else {
        const auto python = get_python();
        if (!python)
            return std::nullopt;
        cmd << *python
            << QDir::toNativeSeparators(QDir(get_sau_root()).filePath(QStringLiteral("sau_cli.py")));
    }
    // One argument: a name that starts with "-" (allowed by the roster) is still the value.
    cmd << platform << action << QStringLiteral("--account=") + account_name << extra;
    return cmd;
}

std::optional<QStringList> build_login_command(const QString& platform, const QString& account_name,
                                               bool headless) {
    // Said either way: the engine's own default is headless.
    return build_engine_command(platform, QStringLiteral("login"), account_name,
                                {headless ? QStringLiteral("--headless") : QStringLiteral("--headed")});
}

std::optional<QStringList> build_check_command(const QString& platform, const QString& account_name) {
    return build_engine_command(platform, QStringLiteral("check"), account_name);
}

namespace {

// "%Y-%m-%d %H:%M": four-digit year, the other fields of one or two digits, one blank between
// date and time, nothing after the minutes.
std::optional<QDateTime> parse_schedule(const QString& text) {
    // \z accepts only the very end, where "$" would also let a final line break through. The
    // caller has already stripped the text.
    static const QRegularExpression re(
        QStringLiteral("\\A([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}) ([0-9]{1,2}):([0-9]{1,2})\\z"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int hour = m.captured(4).toInt();
    const int minute = m.captured(5).toInt();
    // The pattern lets any two digits pass, so the ranges are checked here: 2030-02-30 fails as a
    // date and 24:00 fails because 24 > 23. The result is in local time, like the clock it is
    // compared with.
    if (!date.isValid() || hour > 23 || minute > 59)
        return std::nullopt;
    return QDateTime(date, QTime(hour, minute));
}

// The option that carries a cover on `platform`, and whether the engine takes it at all. Where
// the engine's own help was read it decides (an engine without the option never gets it, so it
// never refuses the run); before that, the catalog's knowledge of the engine does.
std::pair<QString, bool> cover_option(const QString& platform, const QString& option, const QString& alias,
                                      bool catalog_says) {
    const QString action = QStringLiteral("upload-video");
    // The answer has three states: listed, not listed, and help not read yet (empty), and only the
    // last falls through to the catalog. The alias is asked second, so an engine that lists
    // --thumbnail-portrait but not --thumbnail gets its cover under the longer name.
    if (const auto offered = engine_capabilities::offers(platform, action, option)) {
        if (*offered)
            return {option, true};
        if (!alias.isEmpty() && engine_capabilities::offers(platform, action, alias).value_or(false))
            return {alias, true};
        return {option, false};
    }
    // Building one command comes through here several times, for the file check and again for the
    // options. The set keeps the log to one line per platform and option for the life of the
    // process, and the mutex guards it against parallel callers.
    static QMutex mutex;
    static QSet<QString> logged;
    const QMutexLocker lock(&mutex);
    if (!logged.contains(platform + option)) {
        logged.insert(platform + option);
        qCInfo(lcAdapter).noquote() << QStringLiteral("尚未读取发布引擎在%1的选项，%2 按内置平台表%3")
                                           .arg(platform_label(platform), option,
                                                catalog_says ? QStringLiteral("传给引擎")
                                                             : QStringLiteral("不传"));
    }
    return {option, catalog_says};
}

// argparse takes a separate value that starts with "-" and holds no blank ("-新品上市", "-x,日常")
// for an option of its own and exits 2; glued to its option as one "--name=value" argument it is
// always read as the value.
QString option(const QString& name, const QString& value) {
    return name + QLatin1Char('=') + value;
}

QStringList value_refusals(const QString& title, const QString& body, const QString& tags) {
    // Keeps every refusal, in field order: publish_text_refusals shows them all,
    // build_publish_command the first. The tags are judged in their joined form, since that is the
    // single value the engine receives.
    QStringList refusals;
    for (const auto& [field, value] : {std::pair{QStringLiteral("标题"), &title},
                                       {QStringLiteral("正文"), &body},
                                       {QStringLiteral("话题"), &tags}})
        if (QString refusal = engine_value_refusal(field, *value); !refusal.isEmpty())
            refusals << refusal;
    return refusals;
}

// The covers the platform takes, as (option, path), in the order they are passed: where the
// engine's help was read, only the options it lists (see cover_option).
std::vector<std::pair<QString, QString>> taken_covers(const QString& platform, const QString& thumbnail,
                                                      const QString& thumbnail_landscape) {
    // Null for a platform the catalog does not know; `info && ...` below then passes false, and
    // such a platform gets a cover only if the engine's help lists the option.
    const auto* info = platform_catalog::find(platform);
    std::vector<std::pair<QString, QString>> out;
    if (!thumbnail.isEmpty()) {
        const auto [name, taken] =
            cover_option(platform, QStringLiteral("--thumbnail"), QStringLiteral("--thumbnail-portrait"),
                         info && info->takes_thumbnail);
        if (taken)
            out.emplace_back(name, QDir::toNativeSeparators(thumbnail));
    }
    if (!thumbnail_landscape.isEmpty()) {
        const auto [name, taken] = cover_option(platform, QStringLiteral("--thumbnail-landscape"), QString(),
                                                info && info->takes_thumbnail_landscape);
        if (taken)
            out.emplace_back(name, QDir::toNativeSeparators(thumbnail_landscape));
    }
    return out;
}

// Every value glued to its option; --images stays a list of absolute paths, which never start
// with "-". `media` holds the one video of an upload-video.
QStringList publish_options(const QString& platform, bool note, const QStringList& media,
                            const QString& title, const QString& body, const QStringList& tags,
                            const QString& thumbnail, const QString& thumbnail_landscape) {
    // Two images give --title=T --images a.jpg b.jpg --note=B: the option right after the paths
    // ends the --images list, so nothing without a leading "--" may be put between them. For a
    // video, media.value(0) yields an empty string on an empty list, which publish_text_refusals
    // relies on when no file has been chosen.
    QStringList options{option(QLatin1String("--title"), title)};
    if (note)
        options << QStringLiteral("--images") << media << option(QLatin1String("--note"), body);
    else
        options << option(QLatin1String("--file"), media.value(0)) << option(QLatin1String("--desc"), body);
    // Without tags the option is left out altogether, unlike the body, which is passed even when
    // empty.
    if (!tags.isEmpty())
        options << option(QLatin1String("--tags"), tags.join(QLatin1Char(',')));
    if (!note)
        for (const auto& [name, path] : taken_covers(platform, thumbnail, thumbnail_landscape))
            options << option(name, path);
    return options;
}

// Empty when the command fits. Otherwise the text names the field that takes the most room, so the
// user knows what to shorten: with a title of 20, a body of 30000 and tags of 50 characters it is
// the body. All media paths count together as one field.
QString length_refusal(const QStringList& command, const QString& title, const QString& body,
                       const QString& tags, const QStringList& media) {
    const qsizetype length = windows_command_line_length(command);
    if (length <= COMMAND_LINE_MAX)
        return {};
    qsizetype media_length = 0;
    for (const QString& path : media)
        media_length += path.size();
    const std::pair<QString, qsizetype> fields[] = {{QStringLiteral("标题"), title.size()},
                                                    {QStringLiteral("正文"), body.size()},
                                                    {QStringLiteral("话题"), tags.size()},
                                                    {QStringLiteral("素材路径"), media_length}};
    // On equal lengths max_element returns the first, so a tie goes to the field listed earlier.
    const auto longest = std::max_element(std::begin(fields), std::end(fields),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    return QStringLiteral("发布命令行过长（%1 字符，Windows 上限 %2 字符），请缩短%3后再发布")
        .arg(length)
        .arg(COMMAND_LINE_MAX)
        .arg(longest->first);
}

// Stand-in for the program when no engine form is available: a long installation path.
const QStringList UNKNOWN_PROGRAM{QString(260, QLatin1Char('x')), QString(260, QLatin1Char('x'))};

} // namespace

// Returns the first problem found, or an empty string for a value the engine can take. Title, body
// and joined tags all pass through here, both for the early check and for the final command.
QString engine_value_refusal(const QString& field, const QString& value) {
    // Even as "--name=--" argparse reads exactly "--" as an empty list.
    if (value == QLatin1String("--"))
        return QStringLiteral("%1为“--”，发布引擎无法接收这个值，请修改后再发布").arg(field);
    // A NUL ends the argument at the system call (the rest is lost without a word); the other
    // controls are no text a platform takes. Line breaks and tabs are text.
    const auto code = [](char16_t u) {
        // Pads to the usual four places: 0x7 is shown as U+0007.
        return QString::number(u, 16).toUpper().rightJustified(4, QLatin1Char('0'));
    };
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char16_t u = value.at(i).unicode();
        if (u == u'\t' || u == u'\n' || u == u'\r')
            continue;
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            return QStringLiteral("%1含控制字符 U+%2，发布引擎无法接收，请删除后再发布").arg(field, code(u));
        // Half of a character outside the BMP has no encoding: the engine would get a "?".
        if (QChar::isHighSurrogate(u) && i + 1 < value.size() && value.at(i + 1).isLowSurrogate()) {
            // Steps over the low half of a valid pair. Otherwise the next round would see it alone
            // and refuse an ordinary emoji such as U+1F600, stored as D83D DE00.
            ++i;
            continue;
        }
        if (QChar::isSurrogate(u))
            return QStringLiteral("%1含残缺字符 U+%2，发布引擎无法接收，请删除后再发布").arg(field, code(u));
    }
    return {};
}

// Counts what the arguments take once they are joined and quoted into one string. For the two
// arguments a and b\"c it gives 1 for the NUL, 1 + 3 = 4 for the first, and 4 + 3 + 2 = 9 for the
// second, whose quote costs one escape and one doubled backslash: 14 in all.
qsizetype windows_command_line_length(const QStringList& command) {
    qsizetype total = 1; // the terminating NUL
    for (const QString& arg : command) {
        total += arg.size() + 3; // the blank before it and quotes around it, needed or not
        qsizetype backslashes = 0;
        for (const QChar c : arg) {
            if (c == QLatin1Char('"'))
                total += 1 + backslashes; // \" and every backslash before it doubled
            // Only a run of backslashes that directly touches a quote is doubled, so any other
            // character sets the count back to zero. In C:\a"b the backslash adds nothing extra.
            backslashes = c == QLatin1Char('\\') ? backslashes + 1 : 0;
        }
    }
    return total;
}

// Judges the texts alone and returns every refusal, with the length last. Missing files, an empty
// title and the schedule are left to build_publish_command, so this can be asked while the input
// is still incomplete.
QStringList publish_text_refusals(const QString& platform, const QString& content_type,
                                  const QStringList& media_paths, const QString& title, const QString& body,
                                  const QStringList& tags, const QString& thumbnail,
                                  const QString& thumbnail_landscape) {
    const QString action = publish_action_for_type(content_type);
    if (action.isEmpty())
        return {};
    const bool note = action == QLatin1String("upload-note");
    QStringList media;
    for (const QString& path : note ? media_paths : media_paths.mid(0, 1))
        media << QDir::toNativeSeparators(path);
    const QString joined = tags.join(QLatin1Char(','));
    QStringList refusals = value_refusals(title, body, joined);
    // The longest account name the roster allows: the estimate holds for every account.
    const QString account(40, QLatin1Char('x'));
    const QStringList options =
        publish_options(platform, note, media, title, body, tags, thumbnail, thumbnail_landscape);
    // With no interpreter the length is still judged: UNKNOWN_PROGRAM then counts 2 * (260 + 3) =
    // 526 characters for program and script.
    const QStringList command =
        build_engine_command(platform, action, account, options)
            .value_or(UNKNOWN_PROGRAM + QStringList{platform, action, account} + options);
    if (QString refusal = length_refusal(command, title, body, joined, media); !refusal.isEmpty())
        refusals << refusal;
    return refusals;
}

PublishCommand build_publish_command(const QString& platform, const QString& content_type,
                                     const QString& account_name, const QStringList& media_paths,
                                     const QString& title, const QString& body, const QStringList& tags,
                                     const QString& schedule, const QString& thumbnail,
                                     const QString& thumbnail_landscape) {
    // The result holds either a command or a text. The first failing check decides the text, so
    // the order below is also the order in which a user meets the problems; the interpreter
    // lookup, which may start a shim probe, comes after the checks of the input.
    auto refuse = [](const QString& text) { return PublishCommand{std::nullopt, text}; };

    if (const auto error = validate_platform_account(platform, account_name))
        return refuse(*error);
    const QString action = publish_action_for_type(content_type);
    if (action.isEmpty())
        return refuse(QStringLiteral("不支持的内容类型：%1").arg(content_type));
    const bool note = action == QLatin1String("upload-note");
    if (note && !platform_catalog::supports_image_notes(platform))
        return refuse(platform_catalog::note_unsupported_text(platform));

    QStringList media;
    for (const QString& path : media_paths)
        media << QDir::toNativeSeparators(path);
    if (media.isEmpty())
        return refuse(QStringLiteral("素材为空，无法发布"));
    // A video run takes one file. Cutting the list before the existence check means a missing
    // second path does not block the run.
    if (!note)
        media = media.mid(0, 1);
    for (const QString& path : media)
        if (!is_regular_file(path))
            return refuse(QStringLiteral("素材文件不存在：%1").arg(path));

    // A title of blanks alone is refused, yet a real title is passed on with its outer blanks
    // untouched.
    if (strip(title).isEmpty())
        return refuse(QStringLiteral("标题为空，无法发布"));
    const QString joined_tags = tags.join(QLatin1Char(','));
    if (const QStringList refusals = value_refusals(title, body, joined_tags); !refusals.isEmpty())
        return refuse(refusals.first());
    // Only covers that will really be passed must exist; a missing file for a cover this platform
    // does not take is no reason to refuse.
    if (!note)
        for (const auto& [name, path] : taken_covers(platform, thumbnail, thumbnail_landscape))
            if (!is_regular_file(path))
                return refuse(QStringLiteral("封面文件不存在：%1").arg(path));

    QStringList options =
        publish_options(platform, note, media, title, body, tags, thumbnail, thumbnail_landscape);
    if (!schedule.isEmpty()) {
        const QString trimmed = strip(schedule);
        const auto when = parse_schedule(trimmed);
        if (!when)
            return refuse(QStringLiteral("定时时间格式应为 %1").arg(QLatin1String(SCHEDULE_FORMAT)));
        // The time must lie strictly beyond the lead. With the two hours named in the text and a
        // clock at 10:00:30, 12:00 is refused and 12:01 is accepted.
        if (!(*when > clock::now().addSecs(MIN_SCHEDULE_LEAD_TIME_SEC)))
            return refuse(QStringLiteral("定时时间必须至少提前 2 小时（发布引擎约束）"));
        // The stripped text goes out as typed, not reformatted: 2030-1-2 9:05 reaches the engine
        // without added zeros.
        options << option(QLatin1String("--schedule"), trimmed);
    }

    auto command = build_engine_command(platform, action, account_name, options);
    if (!command)
        return refuse(NO_INTERPRETER_TEXT);
    // Windows refuses a longer command line outright, and the run would fail as a start failure.
    if (QString refusal = length_refusal(*command, title, body, joined_tags, media); !refusal.isEmpty())
        return refuse(refusal);
    return {std::move(command), {}};
}

// Makes Python write UTF-8 to its pipes, which decode_output expects; on Windows it could
// otherwise use the system code page. insert() replaces inherited values, so a user's own setting
// cannot change the encoding.
QProcessEnvironment child_environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    return env;
}

// ---- results ----

namespace {

// Python's repr() of a str: single quotes unless the text holds a single quote and no double one.
QString py_repr(const QString& text) {
    // it's becomes "it's" and say "hi" becomes 'say "hi"', both without escapes. A text with both
    // kinds is put in single quotes and its single quotes are escaped.
    const bool has_single = text.contains(QLatin1Char('\''));
    const bool has_double = text.contains(QLatin1Char('"'));
    const QChar quote = (has_single && !has_double) ? QLatin1Char('"') : QLatin1Char('\'');
    QString out;
    out.reserve(text.size() + 2);
    out += quote;
    // Works on code points, so a character outside the BMP is judged and written once and not as
    // two surrogates.
    const auto ucs4 = text.toUcs4();
    for (const char32_t cp : ucs4) {
        if (cp == U'\\' || cp == quote.unicode()) {
            out += QLatin1Char('\\');
            out += QChar(cp);
            continue;
        }
        if (cp == U'\n') {
            out += QLatin1String("\\n");
            continue;
        }
        if (cp == U'\r') {
            out += QLatin1String("\\r");
            continue;
        }
        if (cp == U'\t') {
            out += QLatin1String("\\t");
            continue;
        }
        // Beyond ASCII the Unicode category decides. Separator_Space catches spaces such as
        // U+3000, while the plain blank is below that test and stays as it is.
        bool printable = cp >= 0x20 && cp != 0x7f;
        if (printable && cp > 0x7f) {
            switch (QChar::category(cp)) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Other_Surrogate:
            case QChar::Other_PrivateUse:
            case QChar::Other_NotAssigned:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
            case QChar::Separator_Space:
                printable = false;
                break;
            default:
                break;
            }
        }
        if (printable)
            out += QString::fromUcs4(&cp, 1);
        else if (cp < 0x100)
            out += QStringLiteral("\\x%1").arg(uint(cp), 2, 16, QLatin1Char('0'));
        else if (cp < 0x10000)
            out += QStringLiteral("\\u%1").arg(uint(cp), 4, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\U%1").arg(uint(cp), 8, 16, QLatin1Char('0'));
    }
    out += quote;
    return out;
}

} // namespace

// The same set Python's str.splitlines() splits at. 0x1F is missing on purpose: is_blank trims it,
// but it ends no line.
bool is_line_break(QChar c) {
    switch (c.unicode()) {
    case 0x0a: // LF
    case 0x0b: // VT
    case 0x0c: // FF
    case 0x0d: // CR (CR LF is a single break, but splitting twice only adds an empty line)
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// The quoting keeps the result on one line, since a line break in the detail is written as \n. One
// arg() call fills all three places, so a "%2" inside a reason stays text.
QString EngineResult::to_string() const {
    return QStringLiteral("EngineResult(%1, reason=%2, detail=%3)")
        .arg(py_repr(state), py_repr(reason), py_repr(detail));
}

QString _clean_text(const QString& text) {
    // Matches only colour and style sequences, those ending in "m": ESC[31mfailed ESC[0m leaves
    // the word. Other escape sequences remain in the text.
    static const QRegularExpression ansi_re(QStringLiteral("\\x1b\\[[0-9;]*m"));
    QString cleaned = text;
    cleaned.remove(ansi_re);
    return cleaned;
}

// Walks backwards from break to break and returns the first line that is not blank. In "ok\ndone
// \n\n" the breaks at 9 and 8 give empty pieces, then the one at 2 gives "done ", stripped to
// "done". Index -1 acts as a break before the text, so the first line is looked at too; an empty
// text gives an empty string.
QString last_meaningful_line(const QString& text) {
    const QString cleaned = _clean_text(text);
    qsizetype end = cleaned.size();
    for (qsizetype i = cleaned.size() - 1; i >= -1; --i) {
        if (i >= 0 && !is_line_break(cleaned[i]))
            continue;
        const QString line = strip(QStringView(cleaned).mid(i + 1, end - i - 1));
        if (!line.isEmpty())
            return line;
        end = i;
    }
    return {};
}

namespace {

// The whole texts go through the same reader as streamed output, so both decide alike.
EngineResult parse_whole(engine_texts::RunKind kind, int exit_code, const QString& stdout_text,
                         const QString& stderr_text) {
    engine_output::StreamSummary out(kind, engine_texts::Stream::out);
    engine_output::StreamSummary err(kind, engine_texts::Stream::err);
    // Each stream has a reader of its own because markers count on the standard output only. Both
    // are finished before their facts and last lines are read.
    out.feed_text(stdout_text);
    err.feed_text(stderr_text);
    out.finish();
    err.finish();
    const engine_texts::Facts facts = engine_texts::combine(out.facts(), err.facts());
    return engine_texts::decide(kind, exit_code, facts, out.last_meaningful_line(),
                                err.last_meaningful_line());
}

} // namespace

EngineResult parse_login_result(int exit_code, const QString& stdout_text, const QString& stderr_text) {
    return parse_whole(engine_texts::RunKind::login, exit_code, stdout_text, stderr_text);
}

EngineResult parse_check_result(int exit_code, const QString& stdout_text, const QString& stderr_text) {
    return parse_whole(engine_texts::RunKind::check, exit_code, stdout_text, stderr_text);
}

QString _humanize_publish_error(const QString& detail) {
    return engine_texts::humanize_publish_error(detail);
}

EngineResult parse_publish_result(int exit_code, const QString& stdout_text, const QString& stderr_text) {
    return parse_whole(engine_texts::RunKind::publish, exit_code, stdout_text, stderr_text);
}

// Bytes that are not valid UTF-8 turn into replacement characters, so damaged output still gives a
// text to parse.
QString decode_output(const QByteArray& bytes) {
    return QString::fromUtf8(bytes);
}

// ---- synchronous runners ----

namespace {

// The blocking face of one engine run, for scripts: the same run object as the application's,
// driven by a local event loop until it has finished.
EngineResult run_blocking(engine_output::RunKind kind, const QString& platform, const QString& account_name,
                          const QStringList& command, int timeout_sec, const QString& timeout_reason) {
    // The local event loop needs an existing QCoreApplication, also in a script.
    engine::EngineRun run(kind, platform, account_name, command);
    // Widened before the multiplication, since 3000000 s would overflow an int as milliseconds.
    // Zero or a negative limit becomes 1 ms.
    run.set_timeout_ms(std::max<qint64>(1, qint64(timeout_sec) * 1000));
    run.set_reason(engine::EngineRun::End::timed_out, timeout_reason);
    QEventLoop loop;
    QObject::connect(&run, &engine::EngineRun::finished, &loop, &QEventLoop::quit);
    run.start();
    // A run can settle inside start(). Its finished signal has then already been sent, and a
    // quit() before exec() has no effect, so entering the loop would wait for ever.
    if (!run.is_settled())
        loop.exec();
    // A killed engine's last words are no detail of the time-out.
    if (run.end() == engine::EngineRun::End::timed_out)
        return EngineResult::unknown(timeout_reason);
    return run.result();
}

} // namespace

// The account is validated before its name goes into a command, and the engine is made ready
// before it is started. Whatever stops the run before that comes back as an unknown result with
// the reason as its text.
EngineResult run_login(const QString& platform, const QString& account_name, int timeout_sec) {
    if (const auto error = validate_platform_account(platform, account_name))
        return EngineResult::unknown(*error);
    if (const auto [ready, reason] = ensure_engine_ready(); !ready)
        return EngineResult::unknown(reason);
    const auto command = build_login_command(platform, account_name);
    if (!command)
        return EngineResult::unknown(NO_INTERPRETER_TEXT);
    return run_blocking(engine_output::RunKind::login, platform, account_name, *command, timeout_sec,
                        QStringLiteral("登录等待超时（15 分钟），请重试"));
}

// A check that could not be started reports unknown, so a missing engine or interpreter is not
// mistaken for an expired login.
EngineResult run_check(const QString& platform, const QString& account_name, int timeout_sec) {
    if (const auto error = validate_platform_account(platform, account_name))
        return EngineResult::unknown(*error);
    if (const auto [ready, reason] = ensure_engine_ready(); !ready)
        return EngineResult::unknown(reason);
    const auto command = build_check_command(platform, account_name);
    if (!command)
        return EngineResult::unknown(NO_INTERPRETER_TEXT);
    return run_blocking(engine_output::RunKind::check, platform, account_name, *command, timeout_sec,
                        QStringLiteral("检测超时，状态未知"));
}

// The command is built first because build_publish_command also validates the account; a refused
// job leaves the engine folder untouched. No covers are passed on here, so the builder's defaults
// apply to them.
EngineResult run_publish(const QString& platform, const QString& content_type, const QString& account_name,
                         const QStringList& media_paths, const QString& title, const QString& body,
                         const QStringList& tags, const QString& schedule, int timeout_sec) {
    const PublishCommand built =
        build_publish_command(platform, content_type, account_name, media_paths, title, body, tags, schedule);
    if (!built)
        return EngineResult::unknown(built.refusal);
    if (const auto [ready, reason] = ensure_engine_ready(); !ready)
        return EngineResult::unknown(reason);
    return run_blocking(engine_output::RunKind::publish, platform, account_name, *built, timeout_sec,
                        QStringLiteral("发布等待超时（30 分钟），结果未知"));
}

// ---- evidence ----

namespace {

// QDir matches name patterns without regard to case unless told otherwise. The flag keeps
// DEBUG_1.PNG from matching debug_*.png where file names are case-sensitive; on Windows they are
// not.
QDir::Filters file_filters() {
#ifdef Q_OS_WIN
    return QDir::Files;
#else
    return QDir::Files | QDir::CaseSensitive;
#endif
}

QDir::Filters dir_filters() {
#ifdef Q_OS_WIN
    return QDir::Dirs | QDir::NoDotAndDotDot;
#else
    return QDir::Dirs | QDir::NoDotAndDotDot | QDir::CaseSensitive;
#endif
}

// entryList returns bare names, so each is joined with its folder again. Sorting by name gives
// files of equal time a fixed order later on.
QStringList list_files(const QDir& dir, const QString& pattern) {
    QStringList paths;
    for (const QString& name : dir.entryList({pattern}, file_filters(), QDir::Name))
        paths << dir.filePath(name);
    return paths;
}

} // namespace

// Looks at debug_* images and pages directly in the data root and at images and pages one level
// down in *_debug folders, no deeper. since_ts is in seconds: 1000.0567 is floored to 1000056 ms,
// and a file stamped with exactly that value is kept. The result runs from oldest to newest.
QStringList _find_engine_debug_files(double since_ts) {
    const QDir root(get_data_root());
    if (!root.exists())
        return {};
    QStringList candidates = list_files(root, QStringLiteral("debug_*.png"));
    candidates << list_files(root, QStringLiteral("debug_*.html"));
    for (const QString& name : root.entryList({QStringLiteral("*_debug")}, dir_filters(), QDir::Name)) {
        const QDir sub(root.filePath(name));
        candidates << list_files(sub, QStringLiteral("*.png"));
        candidates << list_files(sub, QStringLiteral("*.html"));
    }

    // File times carry milliseconds; a start time inside the same millisecond still counts.
    const qint64 since_ms = qint64(std::floor(since_ts * 1000.0));
    std::vector<std::pair<qint64, QString>> kept;
    for (const QString& path : candidates) {
        const QDateTime modified = QFileInfo(path).lastModified();
        // A file that vanished since it was listed has no valid time and is passed over.
        if (!modified.isValid())
            continue;
        const qint64 ms = modified.toMSecsSinceEpoch();
        if (ms >= since_ms)
            kept.emplace_back(ms, path);
    }
    // Stable, so files of the same millisecond keep their listing order: root images, root pages,
    // then the debug folders.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList result;
    for (const auto& entry : kept)
        result << entry.second;
    return result;
}

QString save_evidence(const QString& folder, int exit_code, const QString& stdout_text,
                      const QString& stderr_text, double since_ts) {
    QByteArray out_bytes = stdout_text.toUtf8();
    QByteArray err_bytes = stderr_text.toUtf8();
    // A QBuffer reads from the array it points to without copying it, so both arrays must outlive
    // the write below.
    QBuffer out(&out_bytes);
    QBuffer err(&err_bytes);
    out.open(QIODevice::ReadOnly);
    err.open(QIODevice::ReadOnly);
    const QString path = engine_output::write_run_log(folder, exit_code, &out, &err);
    copy_engine_debug_files(folder, since_ts);
    return path;
}

void copy_engine_debug_files(const QString& folder, double since_ts) {
    copy_engine_debug_files(folder, _find_engine_debug_files(since_ts));
}

// Each file is handled on its own, and one that cannot be copied is skipped without a report.
// Files of the same name from two debug folders share one target; with a list sorted oldest first,
// the newer replaces the older.
void copy_engine_debug_files(const QString& folder, const QStringList& files) {
    const QDir dir(folder);
    for (const QString& source : files) {
        const QFileInfo info(source);
        const QString target = dir.filePath(QStringLiteral("engine_") + info.fileName());
        // QFile::copy() refuses to overwrite, so an earlier copy has to go first. If it cannot be
        // removed, it stays and this file is skipped.
        if (QFileInfo::exists(target) && !QFile::remove(target))
            continue;
        if (!fs::retry_while_locked({source}, [&] { return QFile::copy(source, target); }))
            continue;
        // A copy may carry the time of copying. Setting the source's time back keeps the evidence
        // comparable with the run, and setFileTime() needs the file open for that.
        QFile copied(target);
        if (copied.open(QIODevice::ReadWrite))
            copied.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
    }
}

} // namespace tarn::publish_adapter
