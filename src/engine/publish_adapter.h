#pragma once

// The only code that knows the external publishing engine (SAU): where it lives,
// its readiness, its command lines, the classification of its output and the evidence.

#include "core/account_names.h"
#include "core/errors.h"
#include "core/run_limits.h"
#include "engine/engine_result.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace tarn::publish_adapter {

struct PlatformEntry {
    QString key;
    QString label;
};
// Ordered: the order in which pages list platforms. The key is also the engine's argument.
// Taken from the platform catalog.
std::vector<PlatformEntry> supported_platforms_from_catalog();
inline const std::vector<PlatformEntry> SUPPORTED_PLATFORMS = supported_platforms_from_catalog();
// Chinese label of a key, or the key itself when it is not in the table.
QString platform_label(const QString& key);
bool is_supported_platform(const QString& key);

using run_limits::CHECK_TIMEOUT_SEC;
using run_limits::LOGIN_TIMEOUT_SEC;
using run_limits::PUBLISH_TIMEOUT_SEC;
using run_limits::TENCENT_PUBLISH_TIMEOUT_SEC;
// The built-in limit of one publish run on `platform`.
int default_publish_timeout_sec(const QString& platform);
inline constexpr const char* SCHEDULE_FORMAT = "%Y-%m-%d %H:%M";
inline constexpr int MIN_SCHEDULE_LEAD_TIME_SEC = 2 * 3600;
// "upload-video" / "upload-note", empty for an unknown type.
QString publish_action_for_type(const QString& content_type);

QString get_sau_root();
QString get_data_root();
// Packaged run: engine root / sau_engine(.exe); development run: nullopt.
std::optional<QString> get_engine_exe();
// Development run: the interpreter for sau_cli.py (engine root's .venv first, then python3 /
// python on PATH, a version-manager shim resolved once to its interpreter), or nullopt;
// packaged run: nullopt.
std::optional<QString> get_python();

// (ready, reason); reason empty when ready. Bootstraps conf.py from conf.example.py.
Refusable<void> ensure_engine_ready();

QString cookie_path(const QString& platform, const QString& account_name);
bool cookie_exists(const QString& platform, const QString& account_name);

using account_names::validate_platform_account;

// Element 0 is the program; nullopt when no engine form is available.
std::optional<QStringList> build_engine_command(const QString& platform, const QString& action,
                                                const QString& account_name, const QStringList& extra = {});
// `headless`: no browser window, the QR code is shown by the application only.
std::optional<QStringList> build_login_command(const QString& platform, const QString& account_name,
                                               bool headless = false);
std::optional<QStringList> build_check_command(const QString& platform, const QString& account_name);

// Why the engine could not receive a title, body or topic list as meant, naming `field`
// ("标题", "正文", "话题"); empty when it can. Refused: exactly "--", control characters
// other than line breaks and tabs, and half of a surrogate pair.
QString engine_value_refusal(const QString& field, const QString& value);
// CreateProcess takes at most this many UTF-16 units of command line, the terminating NUL
// included; a longer one does not start at all.
inline constexpr qsizetype COMMAND_LINE_MAX = 32767;
// An upper estimate of the command line Windows gets for these arguments as QProcess quotes
// them, in UTF-16 units with the terminating NUL.
qsizetype windows_command_line_length(const QStringList& command);
// What build_publish_command would refuse in these texts, all of it, without looking at any file:
// the values the engine cannot receive and a command line over COMMAND_LINE_MAX (measured with
// the longest account name the roster allows). Asked before a task is queued.
QStringList publish_text_refusals(const QString& platform, const QString& content_type,
                                  const QStringList& media_paths, const QString& title, const QString& body,
                                  const QStringList& tags, const QString& thumbnail = {},
                                  const QString& thumbnail_landscape = {});

// (command, refusal): the command is absent exactly when the refusal says why.
using PublishCommand = Refusable<QStringList>;
// Every option value is one "--name=value" argument (--images: a list of absolute paths). The
// schedule lead is measured from tarn::clock::now(). Covers go to upload-video only, each
// where the platform takes it. When no engine form is available
// (no interpreter in a development run) the command is absent and the refusal says so.
PublishCommand build_publish_command(const QString& platform, const QString& content_type,
                                     const QString& account_name, const QStringList& media_paths,
                                     const QString& title, const QString& body, const QStringList& tags,
                                     const QString& schedule = {}, const QString& thumbnail = {},
                                     const QString& thumbnail_landscape = {});

// System environment plus PYTHONUTF8=1 and PYTHONIOENCODING=utf-8.
QProcessEnvironment child_environment();

// ---- results ----

QString _clean_text(const QString& text);
QString last_meaningful_line(const QString& text);
EngineResult parse_login_result(int exit_code, const QString& stdout_text, const QString& stderr_text);
// "valid" counts only where it is not part of "invalid".
EngineResult parse_check_result(int exit_code, const QString& stdout_text, const QString& stderr_text);
EngineResult parse_publish_result(int exit_code, const QString& stdout_text, const QString& stderr_text);
QString _humanize_publish_error(const QString& detail);

// Decodes engine output as UTF-8, replacing undecodable bytes with U+FFFD.
QString decode_output(const QByteArray& bytes);

// Synchronous runners for scripts and diagnostics; the time-out is injectable for tests.
EngineResult run_login(const QString& platform, const QString& account_name,
                       int timeout_sec = LOGIN_TIMEOUT_SEC);
EngineResult run_check(const QString& platform, const QString& account_name,
                       int timeout_sec = CHECK_TIMEOUT_SEC);
EngineResult run_publish(const QString& platform, const QString& content_type, const QString& account_name,
                         const QStringList& media_paths, const QString& title, const QString& body,
                         const QStringList& tags, const QString& schedule = {},
                         int timeout_sec = PUBLISH_TIMEOUT_SEC);

// Debug files of the engine data root modified at or after `since_ts`, oldest first.
QStringList _find_engine_debug_files(double since_ts);
// Copies those files into `folder` as "engine_<name>", replacing; failed copies are skipped.
void copy_engine_debug_files(const QString& folder, double since_ts);
void copy_engine_debug_files(const QString& folder, const QStringList& files);
// The line separators of engine output: LF, VT, FF, CR, 0x1C-0x1E, U+0085, U+2028, U+2029.
bool is_line_break(QChar c);

// Writes run.log (atomically) and copies the debug files; returns run.log's path.
// Throws FsError (with the system's text) when the folder or run.log cannot be written.
QString save_evidence(const QString& folder, int exit_code, const QString& stdout_text,
                      const QString& stderr_text, double since_ts = 0);

} // namespace tarn::publish_adapter
