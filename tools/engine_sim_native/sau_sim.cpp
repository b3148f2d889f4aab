// Native stand-in for the SAU publishing engine: the same command line, exit codes, markers,
// credential files, QR images, debug files and runs log as tools/engine_sim/sau_cli.py, as one
// small program that runs where no Python is installed (the packaged tree, Windows, Wine).
// It never contacts any platform: every line it prints says so.
//
// Started as `sau_engine ARGS` it is the packaged engine. Started as `ANYNAME path/sau_cli.py
// ARGS` it stands in for an interpreter running the script, with the script's folder as its
// data root, so a development layout can be driven without Python.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Plays out one engine run from its arguments and a scenario name, with fixed text and small files
// in place of real work. Both entry points pass the arguments to start, which either becomes an
// idle child process or calls run. There the data root comes first, since the scenario table, runs
// log, cookies and debug files live below it; then the arguments are parsed, a scenario is chosen
// and the run is logged before anything is acted out. A scenario either ends the run itself or
// falls through to the shared success ending, which prints the marker.
const std::string PREFIX = "[SAU 模拟器·未连接任何平台] ";
const std::vector<std::string> PLATFORMS = {"douyin", "xiaohongshu", "kuaishou", "tencent"};
const std::vector<std::string> ACTIONS = {"login", "check", "upload-video", "upload-note"};
// Only these platforms take a second, 4:3 cover.
const std::vector<std::string> LANDSCAPE_COVER_PLATFORMS = {"douyin", "tencent"};
// Scenario names without a parameter. The ones that carry a number (slow:, huge:, debug_slow:) are
// recognised in known_scenario, so a new plain name must be added here or run refuses it with exit
// code 2.
const std::vector<std::string> SIMPLE_SCENARIOS = {
    "success",         "failed",    "cookie_expired", "invalid",      "no_marker",   "exit2",
    "crash",           "hang",      "ansi",           "invalid_utf8", "debug_files", "debug_files_anon",
    "grandchild_hang", "read_stdin"};
// Hidden first argument of the process grandchild_hang starts (it stands for the engine's browser).
const char* const SLEEPER_ARG = "--sim-sleep-forever";
const char* const USAGE =
    "usage: sau_cli.py <platform> <action> --account <name> [options]\n"
    "  login --headed | check | upload-video --title T --file F --desc D [--tags a,b] [--schedule S]\n"
    "    [--thumbnail P] [--thumbnail-landscape P]\n"
    "  | upload-note --title T --images P1 ... PN --note N [--tags a,b] [--schedule S]";

// How many arguments follow the option name: none for Flag, exactly one for Value, one or more for
// List.
enum class Kind { Flag, Value, List };
struct Option {
    std::string name;
    Kind kind;
};

std::vector<Option> options_of(const std::string& action) {
    if (action == "login")
        return {{"--account", Kind::Value}, {"--headed", Kind::Flag}};
    if (action == "check")
        return {{"--account", Kind::Value}};
    if (action == "upload-video")
        return {{"--account", Kind::Value},   {"--title", Kind::Value},
                {"--file", Kind::Value},      {"--desc", Kind::Value},
                {"--tags", Kind::Value},      {"--schedule", Kind::Value},
                {"--thumbnail", Kind::Value}, {"--thumbnail-landscape", Kind::Value}};
    if (action == "upload-note")
        return {{"--account", Kind::Value}, {"--title", Kind::Value}, {"--images", Kind::List},
                {"--note", Kind::Value},    {"--tags", Kind::Value},  {"--schedule", Kind::Value}};
    // An unknown action still accepts --account, so the account reaches the runs log before
    // parse_args refuses the action. `douyin foo --account bob` stores bob and then fails with
    // "invalid action: foo".
    return {{"--account", Kind::Value}};
}

std::vector<std::string> required_of(const std::string& action) {
    if (action == "upload-video")
        return {"--account", "--title", "--file", "--desc"};
    if (action == "upload-note")
        return {"--account", "--title", "--images", "--note"};
    return {"--account"};
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    for (const auto& x : list)
        if (x == s)
            return true;
    return false;
}

// ---- text, paths and the environment, UTF-8 everywhere -------------------------------------

fs::path to_path(const std::string& utf8) {
    // A path built from char8_t text is read as UTF-8 on every system; from a plain std::string
    // Windows would use the active code page and garble non-ASCII names.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string from_path(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    // With length -1 the count includes the terminator: "ab" gives n = 3 and a string of size 2,
    // and the second call's terminator lands on the string's own. A failed conversion (0) or empty
    // text (1) skips that call.
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
    return out;
}
#endif

// Unset gives nullopt. A variable that is set but empty may still come back as a value, so callers
// for which empty means unset must test for that too.
std::optional<std::string> env(const char* name) {
#ifdef _WIN32
    const wchar_t* v = _wgetenv(widen(name).c_str());
    if (!v)
        return std::nullopt;
    return narrow(v);
#else
    const char* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
#endif
}

long pid() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

fs::path own_executable() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // The returned length leaves out the terminator, so this trims the buffer to the path itself.
    // A failed call returns 0 and yields an empty path, as the other branch does on error.
    buf.resize(n);
    return fs::path(buf);
#else
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

// ---- output -----------------------------------------------------------------------------------

void say_to(std::FILE* stream, const std::string& text) {
    // Each line of the text gets its own prefix, so "a\nb" prints two marked lines and an empty
    // text prints one line holding just the prefix.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string line =
            PREFIX + text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        std::fwrite(line.data(), 1, line.size(), stream);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Flushing here lets a reader on a pipe see the text at once, even when the next step sleeps
    // for hours or kills the process.
    std::fflush(stream);
}

void say(const std::string& text) {
    say_to(stdout, text);
}
void say_err(const std::string& text) {
    say_to(stderr, text);
}

// JSON text the way Python's json.dumps(..., ensure_ascii=False) writes it: ", " and ": "
// between items, non-ASCII characters as themselves.
std::string py_json(const nlohmann::ordered_json& value) {
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            out += first ? "" : ", ";
            out += py_json(item);
            first = false;
        }
        return out + "]";
    }
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            out += first ? "" : ", ";
            out += nlohmann::ordered_json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += ": " + py_json(item);
            first = false;
        }
        return out + "}";
    }
    // Bytes that are not valid UTF-8 are written as the replacement character. With the library's
    // default handler dump would throw on them, and one odd argument would end the run before its
    // log record is written.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// ---- the run ------------------------------------------------------------------------------

struct Parsed {
    std::optional<std::string> platform, action;
    // In the order read; a list option keeps all its values.
    std::vector<std::pair<std::string, std::vector<std::string>>> options;
    // Returns the values of the first option with that name, or null. The pointer goes into the
    // options vector, so it must not be kept across a push_back.
    const std::vector<std::string>* find(const std::string& name) const {
        for (const auto& [n, v] : options)
            if (n == name)
                return &v;
        return nullptr;
    }
    std::optional<std::string> account() const {
        const auto* v = find("--account");
        return v && !v->empty() ? std::optional<std::string>(v->front()) : std::nullopt;
    }
};

struct UsageError {
    std::string message;
};

Parsed parse_args(const std::vector<std::string>& argv, Parsed& parsed) {
    if (argv.size() > 0)
        parsed.platform = argv[0];
    if (argv.size() > 1)
        parsed.action = argv[1];
    if (argv.size() < 2)
        throw UsageError{"missing platform or action"};
    const std::string platform = argv[0], action = argv[1];
    const auto allowed = options_of(action);
    auto kind_of = [&allowed](const std::string& name) -> std::optional<Kind> {
        for (const auto& o : allowed)
            if (o.name == name)
                return o.kind;
        return std::nullopt;
    };
    std::size_t i = 2;
    while (i < argv.size()) {
        std::string name = argv[i];
        std::optional<std::string> glued;
        // "--name=value" in one argument is the value, whatever it starts with.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos &&
                                            kind_of(name.substr(0, eq)) == Kind::Value) {
            glued = name.substr(eq + 1);
            name.resize(eq);
        }
        const auto kind = kind_of(name);
        if (!kind) {
            // Still pick up the account for the runs log before refusing.
            if (name == "--account" && i + 1 < argv.size())
                parsed.options.push_back({"--account", {argv[i + 1]}});
            throw UsageError{"unrecognized argument: " + name};
        }
        if (parsed.find(name))
            throw UsageError{"argument given twice: " + name};
        if (*kind == Kind::Flag) {
            parsed.options.push_back({name, {"1"}});
            i += 1;
        } else if (*kind == Kind::List) {
            std::vector<std::string> values;
            i += 1;
            while (i < argv.size() && !kind_of(argv[i].substr(0, argv[i].find('=')))) {
                values.push_back(argv[i]);
                i += 1;
            }
            if (values.empty())
                throw UsageError{name + " expects at least one value"};
            parsed.options.push_back({name, values});
        } else if (glued) {
            parsed.options.push_back({name, {*glued}});
            i += 1;
        } else {
            if (i + 1 >= argv.size())
                throw UsageError{name + " expects a value"};
            parsed.options.push_back({name, {argv[i + 1]}});
            i += 2;
        }
    }
    if (!contains(PLATFORMS, platform))
        throw UsageError{"invalid platform: " + platform};
    if (!contains(ACTIONS, action))
        throw UsageError{"invalid action: " + action};
    for (const auto& name : required_of(action))
        if (!parsed.find(name))
            throw UsageError{"the following argument is required: " + name};
    if (parsed.find("--thumbnail-landscape") && !contains(LANDSCAPE_COVER_PLATFORMS, platform))
        throw UsageError{"unrecognized argument: --thumbnail-landscape"};
    for (const char* name : {"--thumbnail", "--thumbnail-landscape"}) {
        std::error_code ec;
        if (const auto* v = parsed.find(name); v && !fs::is_regular_file(to_path(v->front()), ec))
            throw UsageError{std::string(name) + ": file not found: " + v->front()};
    }
    return parsed;
}

// `script` is the simulator script when started as an interpreter stand-in, else empty.
fs::path data_root(const fs::path& script) {
    // A non-empty TARN_SIM_DATA_ROOT wins over both layouts. Otherwise the folder follows from the
    // script when one was given, else from the running executable.
    fs::path root;
    if (const auto override_root = env("TARN_SIM_DATA_ROOT"); override_root && !override_root->empty()) {
        root = to_path(*override_root);
    } else {
        const fs::path self = script.empty() ? own_executable() : fs::absolute(script);
        const fs::path here = self.parent_path();
        // stem drops the extension, so sau_engine.exe matches too. For
        // /opt/app/engine/sau_engine/sau_engine the result is /opt/app/data/engine;
        // lexically_normal works on the text alone, so the folder need not exist yet.
        if (self.stem() == "sau_engine")
            // Packaged copy: <base>/engine/sau_engine/sau_engine keeps its data in <base>/data/engine.
            root = (here / ".." / ".." / "data" / "engine").lexically_normal();
        else
            root = here;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    return root;
}

std::string read_file(const fs::path& p, bool& ok) {
    std::ifstream f(p, std::ios::binary);
    // ok tells only whether the file could be opened, so an empty file returns an empty string
    // with ok true.
    ok = static_cast<bool>(f);
    return ok ? std::string(std::istreambuf_iterator<char>(f), {}) : std::string();
}

// The environment variable comes first, then the best matching entry of sim_scenarios.json, then
// "success". The name is returned unchecked; run tests it with known_scenario afterwards.
std::string choose_scenario(const fs::path& root, const Parsed& parsed) {
    if (const auto s = env("TARN_SIM_SCENARIO"); s && !s->empty())
        return *s;
    const fs::path path = root / "sim_scenarios.json";
    std::error_code ec;
    if (!fs::exists(path, ec))
        return "success";
    nlohmann::ordered_json table;
    // A table that cannot be opened, is not valid JSON or is not an object gives a warning on
    // stderr and a normal success run, so a broken table does not by itself fail the run.
    try {
        bool ok = false;
        const std::string text = read_file(path, ok);
        if (!ok)
            throw std::runtime_error("cannot open " + from_path(path));
        table = nlohmann::ordered_json::parse(text);
        if (!table.is_object())
            throw std::runtime_error("not a JSON object");
    } catch (const std::exception& e) {
        say_err(std::string("sim_scenarios.json 无法读取，按 success 运行：") + e.what());
        return "success";
    }
    const std::string wanted[3] = {parsed.platform.value_or(""), parsed.account().value_or(""),
                                   parsed.action.value_or("")};
    std::optional<std::string> best;
    int best_score = -1;
    for (const auto& [key, value] : table.items()) {
        std::vector<std::string> parts;
        std::stringstream ss(key);
        std::string part;
        while (std::getline(ss, part, '/'))
            parts.push_back(part);
        // getline yields no last piece after a trailing slash, so "douyin/bob/" would split into
        // two parts; the empty third part is added by hand.
        if (!key.empty() && key.back() == '/')
            parts.push_back("");
        if (parts.size() != 3)
            continue;
        int score = 0;
        bool match = true;
        for (int k = 0; k < 3; ++k) {
            if (parts[k] == "*")
                continue;
            if (parts[k] != wanted[k])
                match = false;
            ++score;
        }
        if (match && score > best_score) { // ties keep the earlier entry
            // A value that is not a string becomes its JSON text: 5 turns into "5", which run then
            // refuses as an unknown scenario.
            best = value.is_string() ? value.get<std::string>() : value.dump();
            best_score = score;
        }
    }
    return best.value_or("success");
}

// Reads the number behind a prefix and accepts nothing but blanks after it: "slow:1.5" gives 1.5,
// while "slow:", "slow:3s" and "slow:-1" give nullopt.
std::optional<double> number_after(const std::string& scenario, const std::string& prefix) {
    if (scenario.rfind(prefix, 0) != 0)
        return std::nullopt;
    const std::string rest = scenario.substr(prefix.size());
    char* end = nullptr;
    const double v = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str())
        return std::nullopt;
    while (*end == ' ' || *end == '\t' || *end == '\n')
        ++end;
    // Written as !(v >= 0) because NaN fails every comparison and is refused along with negative
    // numbers; v < 0 would let it through.
    if (*end != '\0' || !(v >= 0))
        return std::nullopt;
    return v;
}

bool known_scenario(const std::string& scenario) {
    // The optionals are tested for holding a value, not for being non-zero, so "slow:0" is a known
    // scenario.
    return contains(SIMPLE_SCENARIOS, scenario) || number_after(scenario, "slow:") ||
           number_after(scenario, "huge:") || number_after(scenario, "debug_slow:");
}

std::string now_iso() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Seconds and milliseconds come from the same clock reading, so they belong together. The
    // fraction is padded to three digits: 42 ms prints as .042.
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03ld", buf, ms);
    return out;
}

void log_run(const fs::path& root, const Parsed& parsed, const std::string& scenario,
             const std::vector<std::string>& argv) {
    nlohmann::ordered_json record;
    record["time"] = now_iso();
    record["pid"] = pid();
    record["platform"] = text_or_null(parsed.platform);
    record["action"] = text_or_null(parsed.action);
    record["account"] = text_or_null(parsed.account());
    record["scenario"] = scenario;
    record["argv"] = argv;
    // The values as read, the way the Python simulator records them: a flag is true, a list an array.
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    const auto allowed = options_of(parsed.action.value_or(""));
    for (const auto& [name, values] : parsed.options) {
        Kind kind = Kind::Value;
        for (const auto& o : allowed)
            if (o.name == name)
                kind = o.kind;
        if (kind == Kind::Flag)
            options[name] = true;
        else if (kind == Kind::List)
            options[name] = values;
        else
            options[name] = values.front();
    }
    record["options"] = options;
#ifdef _WIN32
    // CREATE_NO_WINDOW gives a console of its own with no window to it; without the flag a console
    // program started by a windowed one opens a window (or, headless under Wine, gets no console).
    DWORD attached[4];
    record["console_processes"] = GetConsoleProcessList(attached, 4);
    record["console_window"] = GetConsoleWindow() != nullptr;
#endif
    const std::string line = py_json(record) + "\n";
    std::ofstream f(root / "sim_runs.jsonl", std::ios::binary | std::ios::app);
    f << line;
    f.flush();
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    // Binary mode matters on Windows, where text mode would turn each \n into \r\n and damage the
    // PNG signature.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

[[noreturn]] void crash() {
    // Neither way of ending the process below writes out stdio buffers, so pending output has to
    // be flushed first.
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    // An access-violation status is what Windows reports for a program that crashed.
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
#else
    kill(getpid(), SIGKILL);
#endif
    std::abort();
}

[[noreturn]] void sleep_forever() {
    while (true)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

[[noreturn]] void hang() {
    say("模拟卡住：等待被终止");
    sleep_forever();
}

// A child that never ends on its own, like the browser the real engine drives: it holds none of
// our standard streams, so only whoever ends the whole tree ends it. Returns its process id.
long start_sleeper() {
#ifdef _WIN32
    // The program starts itself with the hidden argument that start looks for. The path is quoted
    // because it may contain spaces, and the string is not const because CreateProcessW may write
    // into its command line buffer.
    std::wstring command = L"\"" + own_executable().wstring() + L"\" " + widen(SLEEPER_ARG);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
        return 0;
    // Closing the handles only gives up this process's references; the child keeps running.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(pi.dwProcessId);
#else
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        // The child points descriptors 0 to 2 at /dev/null. If it kept the inherited pipes, a
        // reader would not see end of file after the parent is killed.
        const int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            dup2(null_fd, fd);
        sleep_forever();
    }
    return child > 0 ? static_cast<long>(child) : 0;
#endif
}

void start_grandchild(const fs::path& root) {
    const long child = start_sleeper();
    say("模拟浏览器子进程已启动");
    nlohmann::ordered_json record;
    record["parent"] = pid();
    // 0 here means the child could not be started.
    record["pid"] = child;
    std::ofstream f(root / "sim_children.jsonl", std::ios::binary | std::ios::app);
    f << py_json(record) << "\n";
    f.flush();
}

std::string read_stdin_to_end() {
#ifdef _WIN32
    // In text mode Windows folds \r\n into \n and treats Ctrl-Z as the end of input, so the byte
    // count reported later would be wrong.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::string data;
    char buf[65536];
    std::size_t n = 0;
    // Blocks until the writer closes its end, so the read_stdin scenario finishes only when the
    // caller closes standard input.
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
        data.append(buf, n);
    return data;
}

void write_debug_files(const fs::path& root, const std::string& platform, const std::string& account,
                       std::string action, bool named) {
    for (char& c : action)
        if (c == '-')
            c = '_';
    // For douyin, bob, upload-video and pid 42 the tag is douyin_bob_upload_video_42, giving
    // debug_douyin_bob_upload_video_42.png and .html plus the folder
    // douyin_bob_upload_video_42_debug. Without names it is anon_42.
    const std::string tag = named ? platform + "_" + account + "_" + action + "_" + std::to_string(pid())
                                  : "anon_" + std::to_string(pid());
    const std::string png =
        std::string("\x89PNG\r\n\x1a\n", 8) + "simulated screenshot, no platform contacted\n";
    const std::string html = "<html><body>" + PREFIX + "模拟页面快照</body></html>\n";
    write_bytes(root / to_path("debug_" + tag + ".png"), png);
    write_bytes(root / to_path("debug_" + tag + ".html"), html);
    const fs::path folder = root / to_path(tag + "_debug");
    std::error_code ec;
    fs::create_directories(folder, ec);
    write_bytes(folder / "step.png", png);
    write_bytes(folder / "step.html", html);
}

// The ansi variants put escape codes inside the marker, for check even in the middle of "valid",
// so a reader finds the plain text only after stripping them.
std::string success_line(const std::string& action, const std::string& scenario) {
    const bool colour = scenario == "ansi";
    if (action == "login")
        return colour ? "login flow \x1b[32mcompleted\x1b[0m" : "login flow completed";
    if (action == "check")
        return colour ? "cookie \x1b[1mva\x1b[32mlid\x1b[0m" : "cookie valid";
    return colour ? "upload \x1b[32msubmitted\x1b[0m" : "upload submitted";
}

std::string current_dir() {
    std::error_code ec;
    return from_path(fs::current_path(ec));
}

int run(const fs::path& script, const std::vector<std::string>& argv) {
    const fs::path root = data_root(script);
    Parsed parsed;
    try {
        parse_args(argv, parsed);
    } catch (const UsageError& e) {
        log_run(root, parsed, "usage_error", argv);
        say_err(USAGE);
        say_err("error: " + e.message);
        return 2;
    }

    // These dereferences rely on parse_args having returned normally: it throws with fewer than
    // two arguments, and every action requires --account.
    const std::string platform = *parsed.platform, action = *parsed.action, account = *parsed.account();
    const std::string scenario = choose_scenario(root, parsed);
    log_run(root, parsed, scenario, argv);
    if (env("TARN_SIM_ECHO_ARGV").value_or("") == "1")
        say("ARGV_JSON:" + py_json(nlohmann::ordered_json(argv)));
    if (env("TARN_SIM_ECHO_CWD").value_or("") == "1")
        say_err("CWD:" + current_dir());
    // Checked after logging, so a misspelt scenario name still shows up in the runs log.
    if (!known_scenario(scenario)) {
        say_err("error: unknown scenario: " + scenario);
        return 2;
    }

    // Neither the account nor the scenario name is echoed: either could spell a marker.
    say("模拟运行：" + platform + " " + action);

    const fs::path cookies = root / "cookies";
    fs::path qr_path;
    std::error_code ec;
    if (action == "login") {
        fs::create_directories(cookies, ec);
        // The image is written before the scenario is acted out, so a login that hangs, fails or
        // crashes leaves it behind. The pid in the name keeps logins running at the same time
        // apart.
        qr_path =
            cookies / to_path(platform + "_" + account + "_login_qrcode_" + std::to_string(pid()) + ".png");
        write_bytes(qr_path, std::string("\x89PNG\r\n\x1a\n", 8) + "simulated QR code\n");
        say("模拟二维码已生成：" + from_path(qr_path));
    }

    // Branches without a return, such as this one, go on to the success ending: slow:2 waits two
    // seconds and then reports success.
    if (const auto seconds = number_after(scenario, "slow:")) {
        std::this_thread::sleep_for(std::chrono::duration<double>(*seconds));
    } else if (const auto mb = number_after(scenario, "huge:")) {
        // The number counts units of 1024 * 1024 bytes. A line is 1059 bytes, so huge:1 asks for
        // 1048576 bytes and writes 991 lines, 1049469 bytes, because the last line is never cut.
        const auto total = static_cast<long long>(*mb * 1024 * 1024);
        const std::string line = PREFIX + "模拟大量输出 " + std::string(1000, 'x') + "\n";
        for (long long written = 0; written < total; written += static_cast<long long>(line.size()))
            std::fwrite(line.data(), 1, line.size(), stdout); // whole lines, so each keeps its prefix
        std::fflush(stdout);
    } else if (scenario == "crash") {
        say("模拟崩溃");
        crash();
    } else if (scenario == "hang") {
        hang();
    } else if (scenario == "exit2") {
        say_err("模拟异常退出（返回码 2）");
        return 2;
    } else if (scenario == "no_marker") {
        say("模拟运行结束，未给出完成标记");
        return 0;
    } else if (scenario == "cookie_expired") {
        // Only a check prints the marker on stdout; every action gets the stderr message and exit
        // code 1.
        if (action == "check")
            say("cookie invalid");
        say_err("cookie is missing or expired");
        // "invalid" means a bad cookie only for a check. For other actions it falls to the next
        // branch and acts like "failed", so this test has to come first.
        return 1;
    } else if (scenario == "invalid" && action == "check") {
        say("cookie invalid");
        return 1;
    } else if (scenario == "failed" || scenario == "invalid") {
        say_err("模拟失败：平台返回错误（模拟）");
        return 1;
    } else if (scenario == "invalid_utf8") {
        // \xff and \xfe never occur in UTF-8, and \xc3 needs a continuation byte where "("
        // follows. The success marker still comes afterwards, so a reader must get past the bad
        // bytes to find it.
        const std::string bad = PREFIX + "bad bytes \xff\xfe\xc3( end\n";
        std::fwrite(bad.data(), 1, bad.size(), stdout);
        std::fflush(stdout);
    } else if (scenario == "debug_files" || scenario == "debug_files_anon") {
        write_debug_files(root, platform, account, action, scenario == "debug_files");
        say("模拟调试文件已写入：" + from_path(root));
    } else if (const auto pause = number_after(scenario, "debug_slow:")) {
        write_debug_files(root, platform, account, action, true);
        say("模拟调试文件已写入：" + from_path(root));
        std::this_thread::sleep_for(std::chrono::duration<double>(*pause));
    } else if (scenario == "grandchild_hang") {
        start_grandchild(root);
        hang();
    } else if (scenario == "read_stdin") {
        say("标准输入已读完：" + std::to_string(read_stdin_to_end().size()) + " 字节");
    }

    // Scenarios that return early never get here, so the credential file appears only for a login
    // that ends in success, and the QR image is removed at the same point.
    if (action == "login") {
        nlohmann::ordered_json cred;
        cred["simulated"] = true;
        cred["platform"] = platform;
        cred["account"] = account;
        cred["note"] = "模拟凭据，未连接任何平台";
        write_bytes(cookies / to_path(platform + "_" + account + ".json"), py_json(cred));
        if (!qr_path.empty())
            fs::remove(qr_path, ec);
    }
    say(success_line(action, scenario));
    return 0;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int start(std::vector<std::string> args) {
    // Tested before anything else, so the child neither creates folders nor logs a run of its own.
    if (args.size() == 1 && args.front() == SLEEPER_ARG)
        sleep_forever();
    // Interpreter stand-in: the first argument is the simulator script.
    fs::path script;
    if (!args.empty() && ends_with(args.front(), ".py")) {
        script = to_path(args.front());
        // With the script removed, run sees the platform as argv[0] in both ways of starting.
        args.erase(args.begin());
    }
    return run(script, args);
}

} // namespace

#ifdef _WIN32
// The wide entry point receives the arguments as UTF-16, so characters outside the active code
// page survive the conversion to UTF-8.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(narrow(argv[i]));
    return start(args);
}
#else
int main(int argc, char** argv) {
    return start(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
