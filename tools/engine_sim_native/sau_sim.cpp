// Native stand-in for the SAU publishing engine: the same command line (read the way Python's
// argparse reads it), exit codes, coloured log, result lines, credential files, QR images, SMS
// code file, debug files and runs log as tools/engine_sim/sau_cli.py, as one small program that
// runs where no Python is installed (the packaged tree, Windows, Wine).
// It never contacts any platform: every line it prints says so.
//
// Started as `sau_engine ARGS` it is the packaged engine. Started as `ANYNAME path/sau_cli.py
// ARGS` it stands in for an interpreter running the script, with the script's folder as its
// data root, so a development layout can be driven without Python.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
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
using Json = nlohmann::ordered_json;

namespace {

const std::string PREFIX = "[SAU 模拟器·未连接任何平台] ";
// Said on the usage line, the one argparse line that can carry it without changing how it reads.
const std::string USAGE_MARK = "  （SAU 模拟器·未连接任何平台）";
const std::vector<std::string> PLATFORMS = {"douyin", "xiaohongshu", "kuaishou", "tencent"};
// Hidden first argument of the process grandchild_hang starts (it stands for the engine's browser).
const char* const SLEEPER_ARG = "--sim-sleep-forever";

std::string platform_name(const std::string& p) {
    if (p == "douyin")
        return "Douyin";
    if (p == "xiaohongshu")
        return "Xiaohongshu";
    if (p == "kuaishou")
        return "Kuaishou";
    return "Tencent";
}

std::string platform_label(const std::string& p) {
    if (p == "douyin")
        return "抖音";
    if (p == "xiaohongshu")
        return "小红书";
    if (p == "kuaishou")
        return "快手";
    return "视频号";
}

// ---- the engine's options, in the order its parsers declare them ------------------------------

// File: a value that must name an existing file; Files: one or more of them; Headed/Headless:
// the one browser-mode switch.
enum class Kind { Value, File, Files, Flag, Headed, Headless, Help };
struct OptSpec {
    std::string name;
    Kind kind;
    bool required;
};

using Options = std::vector<OptSpec>;

const Options LOGIN = {{"--account", Kind::Value, true},
                       {"--headed", Kind::Headed, false},
                       {"--headless", Kind::Headless, false},
                       {"--debug", Kind::Flag, false}};
const Options CHECK = {{"--account", Kind::Value, true}};
const Options VIDEO = {{"--account", Kind::Value, true},  {"--file", Kind::File, true},
                       {"--title", Kind::Value, true},    {"--desc", Kind::Value, false},
                       {"--tags", Kind::Value, false},    {"--schedule", Kind::Value, false},
                       {"--thumbnail", Kind::File, false}};
// After a platform's extras, as in the engine's parsers (and so in its help).
const Options VIDEO_TAIL = {
    {"--debug", Kind::Flag, false}, {"--headed", Kind::Headed, false}, {"--headless", Kind::Headless, false}};
const Options NOTE = {{"--account", Kind::Value, true}, {"--images", Kind::Files, true},
                      {"--title", Kind::Value, true},   {"--note", Kind::Value, false},
                      {"--tags", Kind::Value, false},   {"--schedule", Kind::Value, false}};

Options video_extras(const std::string& platform) {
    if (platform == "douyin")
        return {{"--thumbnail-portrait", Kind::File, false}, {"--thumbnail-landscape", Kind::File, false},
                {"--declaration", Kind::Value, false},       {"--collection", Kind::Value, false},
                {"--product-link", Kind::Value, false},      {"--product-title", Kind::Value, false}};
    if (platform == "kuaishou")
        return {{"--collection", Kind::Value, false}};
    if (platform == "tencent")
        return {{"--thumbnail-portrait", Kind::File, false},
                {"--thumbnail-landscape", Kind::File, false},
                {"--short-title", Kind::Value, false},
                {"--category", Kind::Value, false},
                {"--draft", Kind::Flag, false},
                {"--collection", Kind::Value, false}};
    return {};
}

Options operator+(Options a, const Options& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::pair<std::string, Options>> actions_of(const std::string& platform) {
    std::vector<std::pair<std::string, Options>> table = {
        {"login", LOGIN}, {"check", CHECK}, {"upload-video", VIDEO + video_extras(platform) + VIDEO_TAIL}};
    if (platform == "douyin")
        table.push_back(
            {"upload-note", NOTE + Options{{"--notef", Kind::Value, false}, {"--bgm", Kind::Value, false}}});
    else if (platform != "tencent") // 视频号 has no image notes
        table.push_back({"upload-note", NOTE});
    return table;
}

bool is_flag(Kind k) {
    return k == Kind::Flag || k == Kind::Headed || k == Kind::Headless || k == Kind::Help;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string dest_of(const OptSpec& o) {
    if (o.kind == Kind::Headed || o.kind == Kind::Headless)
        return "headed";
    std::string d = o.name.substr(2);
    std::replace(d.begin(), d.end(), '-', '_');
    return d;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? sep : "") + parts[i];
    return out;
}

std::string usage_of(const std::string& prog, const Options& options,
                     const std::vector<std::string>* choices) {
    std::vector<std::string> parts = {prog, "[-h]"};
    if (choices)
        parts.push_back("{" + join(*choices, ",") + "} ...");
    for (const auto& o : options) {
        std::string text;
        const std::string meta = upper(dest_of(o));
        if (is_flag(o.kind))
            text = o.name;
        else if (o.kind == Kind::Files)
            text = o.name + " " + meta + " [" + meta + " ...]";
        else
            text = o.name + " " + meta;
        parts.push_back(o.required ? text : "[" + text + "]");
    }
    return join(parts, " ") + USAGE_MARK;
}

// The help line of every option, as the engine's parsers word them.
const std::map<std::string, std::string> OPTION_HELP = {
    {"--account", "账号名"},
    {"--file", "视频文件路径"},
    {"--title", "标题"},
    {"--desc", "描述"},
    {"--tags", "话题，逗号分隔"},
    {"--schedule", "定时发布 \"YYYY-MM-DD HH:MM\""},
    {"--thumbnail", "封面图片路径"},
    {"--thumbnail-portrait", "竖版封面（3:4，同 --thumbnail）"},
    {"--thumbnail-landscape", "横版封面（4:3）"},
    {"--declaration", "自主声明选项的文字"},
    {"--collection", "合集名称"},
    {"--product-link", "商品链接"},
    {"--product-title", "商品短标题（最多 10 字）"},
    {"--short-title", "短标题"},
    {"--category", "分类（暂无效果）"},
    {"--draft", "保存为草稿，不发布"},
    {"--debug", "调试模式"},
    {"--headed", "显示浏览器"},
    {"--headless", "不显示浏览器（默认）"},
    {"--images", "图片路径"},
    {"--note", "正文"},
    {"--notef", "从文件读取正文"},
    {"--bgm", "背景音乐名称"},
};
// argparse at the 80 columns it assumes without a terminal (two of them kept free).
const std::size_t HELP_WIDTH = 78;
// A help text says it once, where argparse prints a parser's description.
const std::string HELP_DESCRIPTION = PREFIX + "选项与发布引擎相同，本程序不会连接任何平台";

// argparse's help of a parser, at HELP_WIDTH columns, the way Python 3.11 lays it out. Every
// option text is ASCII, so bytes are columns.
std::string help_of(const std::string& prog, const Options& options,
                    const std::vector<std::string>* choices) {
    std::vector<std::string> opt_parts = {"[-h]"}, pos_parts;
    std::vector<std::pair<std::string, std::string>> invocations = {
        {"-h, --help", "show this help message and exit"}};
    for (const auto& o : options) {
        const std::string meta = upper(dest_of(o));
        std::vector<std::string> parts;
        std::string invocation;
        if (is_flag(o.kind)) {
            parts = {o.name};
            invocation = o.name;
        } else if (o.kind == Kind::Files) {
            parts = {o.name, meta, "[" + meta + " ...]"};
            invocation = o.name + " " + meta + " [" + meta + " ...]";
        } else {
            parts = {o.name, meta};
            invocation = o.name + " " + meta;
        }
        if (o.required)
            opt_parts.insert(opt_parts.end(), parts.begin(), parts.end());
        else
            opt_parts.push_back("[" + join(parts, " ") + "]");
        const auto text = OPTION_HELP.find(o.name);
        invocations.push_back({invocation, text == OPTION_HELP.end() ? std::string() : text->second});
    }
    std::string positional;
    if (choices) {
        positional = "{" + join(*choices, ",") + "}";
        pos_parts = {positional, "..."};
    }

    const std::string prefix = "usage: ";
    std::vector<std::string> all = {prog};
    all.insert(all.end(), opt_parts.begin(), opt_parts.end());
    all.insert(all.end(), pos_parts.begin(), pos_parts.end());
    std::vector<std::string> usage;
    if (prefix.size() + join(all, " ").size() <= HELP_WIDTH) {
        usage.push_back(prefix + join(all, " "));
    } else {
        const std::string indent(prefix.size() + prog.size() + 1, ' ');
        const auto wrapped = [&](const std::vector<std::string>& parts, bool first) {
            std::vector<std::string> lines, line;
            std::size_t length = (first ? prefix.size() : indent.size()) - 1;
            for (const auto& part : parts) {
                if (length + 1 + part.size() > HELP_WIDTH && !line.empty()) {
                    lines.push_back(indent + join(line, " "));
                    line.clear();
                    length = indent.size() - 1;
                }
                line.push_back(part);
                length += part.size() + 1;
            }
            if (!line.empty())
                lines.push_back(indent + join(line, " "));
            if (first)
                lines[0] = prefix + lines[0].substr(indent.size());
            return lines;
        };
        std::vector<std::string> head = {prog};
        head.insert(head.end(), opt_parts.begin(), opt_parts.end());
        usage = wrapped(head, true);
        if (!pos_parts.empty())
            for (const auto& line : wrapped(pos_parts, false))
                usage.push_back(line);
    }
    usage.back() += USAGE_MARK;

    std::size_t widest = positional.size();
    for (const auto& [invocation, text] : invocations)
        widest = std::max(widest, invocation.size());
    const std::size_t column = std::min<std::size_t>(widest + 4, 24);
    const auto entry = [&](const std::string& invocation, const std::string& text) {
        if (text.empty())
            return "  " + invocation;
        if (invocation.size() <= column - 4)
            return "  " + invocation + std::string(column - 4 - invocation.size() + 2, ' ') + text;
        return "  " + invocation + "\n" + std::string(column, ' ') + text;
    };
    std::vector<std::string> lines = usage;
    lines.insert(lines.end(), {"", HELP_DESCRIPTION, ""});
    if (choices)
        lines.insert(lines.end(), {"positional arguments:", entry(positional, ""), ""});
    lines.push_back("options:");
    for (const auto& [invocation, text] : invocations)
        lines.push_back(entry(invocation, text));
    return join(lines, "\n") + "\n";
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool starts_with(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

// ---- Python's view of text: code points, repr(), str.strip() ---------------------------------

std::u32string decode(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const int n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < n && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string encode(const std::u32string& s) {
    std::string out;
    for (const char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::size_t code_points(const std::string& s) {
    return decode(s).size();
}

bool py_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string py_strip(const std::string& s) {
    const std::u32string u = decode(s);
    std::size_t a = 0, b = u.size();
    while (a < b && py_space(u[a]))
        ++a;
    while (b > a && py_space(u[b - 1]))
        --b;
    return encode(u.substr(a, b - a));
}

bool py_printable(char32_t c) {
    if (c == ' ')
        return true;
    return !(c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 ||
             (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) ||
             c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xD800 && c <= 0xDFFF) ||
             (c >= 0xE000 && c <= 0xF8FF));
}

std::string py_repr(const std::string& s) {
    const std::u32string u = decode(s);
    const bool single = u.find(U'\'') == std::u32string::npos;
    const bool dbl = u.find(U'"') == std::u32string::npos;
    const char32_t quote = !single && dbl ? U'"' : U'\'';
    std::string out(1, static_cast<char>(quote));
    for (const char32_t c : u) {
        char buf[16];
        if (c == quote || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (!py_printable(c)) {
            if (c < 0x100)
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            else if (c < 0x10000)
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            else
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += encode(std::u32string(1, c));
        }
    }
    return out + static_cast<char>(quote);
}

// str() of a parsed value the way Python prints it in a "%s".
std::string py_str(const Json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return "None";
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    if (v.is_array()) {
        std::vector<std::string> parts;
        for (const auto& item : v)
            parts.push_back(item.is_string() ? py_repr(item.get<std::string>()) : py_str(item));
        return "[" + join(parts, ", ") + "]";
    }
    return v.dump();
}

std::size_t py_len(const Json& v) {
    return v.is_string() ? code_points(v.get<std::string>()) : 0;
}

// The engine's reading of --tags: split at ",", trimmed, one leading "#" off, empties dropped.
std::vector<std::string> split_tags(const Json& text) {
    std::vector<std::string> tags;
    if (!text.is_string())
        return tags;
    const std::string s = text.get<std::string>();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(',', start);
        std::string tag =
            py_strip(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (starts_with(tag, "#"))
            tag = py_strip(tag.substr(1));
        if (!tag.empty())
            tags.push_back(tag);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return tags;
}

// ---- text, paths and the environment, UTF-8 everywhere -------------------------------------

fs::path to_path(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string from_path(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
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
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

fs::path data_root(const fs::path& script) {
    fs::path root;
    if (const auto override_root = env("TARN_SIM_DATA_ROOT"); override_root && !override_root->empty()) {
        root = to_path(*override_root);
    } else {
        const fs::path self = script.empty() ? own_executable() : fs::absolute(script);
        const fs::path here = self.parent_path();
        if (self.stem() == "sau_engine")
            // Packaged copy: <base>/engine/sau_engine/sau_engine keeps its data in <base>/data/engine.
            root = (here / ".." / ".." / "data" / "engine").lexically_normal();
        else
            root = here;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    // Paths the run prints are built on the root: one kind of separator in each of them.
    return root.make_preferred();
}

std::string read_file(const fs::path& p, bool& ok) {
    std::ifstream f(p, std::ios::binary);
    ok = static_cast<bool>(f);
    return ok ? std::string(std::istreambuf_iterator<char>(f), {}) : std::string();
}

// ---- argparse, as the engine's Python reads its command line ---------------------------------
// The decisions follow CPython 3.11's argparse: how an argument is classified (option, value or
// "--"), abbreviations, negative numbers, explicit "=" values, the removal of one "--" from a
// value, required options, and unknown arguments reported by the outermost parser.

struct Action {
    std::vector<std::string> strings; // option strings; empty for the sub-command
    std::string dest;
    Kind kind = Kind::Value;
    bool required = false;
    int nargs = 1; // 0, 1, or -1 for "one or more"
};

struct Parser {
    std::string prog, usage, help;
    std::vector<Action> actions; // -h/--help first, as argparse adds it
    int level = 0;               // 0: sau, 1: sau <platform>, 2: sau <platform> <action>
    std::string platform;
    std::vector<std::string> choices; // of the sub-command (levels 0 and 1)
    const Action* sub() const {
        for (const auto& a : actions)
            if (a.strings.empty())
                return &a;
        return nullptr;
    }
};

struct ParseError {
    std::string usage, prog, message;
};
struct HelpShown {
    std::string text;
};

Parser make_parser(int level, const std::string& platform = "", const std::string& action = "") {
    Parser p;
    p.level = level;
    p.platform = platform;
    Action help{{"-h", "--help"}, "help", Kind::Help, false, 0};
    p.actions.push_back(help);
    if (level == 0) {
        p.prog = "sau";
        p.choices = PLATFORMS;
        p.usage = usage_of(p.prog, {}, &p.choices);
        p.help = help_of(p.prog, {}, &p.choices);
        p.actions.push_back({{}, "platform", Kind::Value, true, 1});
    } else if (level == 1) {
        p.prog = "sau " + platform;
        for (const auto& [name, options] : actions_of(platform))
            p.choices.push_back(name);
        p.usage = usage_of(p.prog, {}, &p.choices);
        p.help = help_of(p.prog, {}, &p.choices);
        p.actions.push_back({{}, "action", Kind::Value, true, 1});
    } else {
        p.prog = "sau " + platform + " " + action;
        Options options;
        for (const auto& [name, opts] : actions_of(platform))
            if (name == action)
                options = opts;
        p.usage = usage_of(p.prog, options, nullptr);
        p.help = help_of(p.prog, options, nullptr);
        for (const auto& o : options)
            p.actions.push_back({{o.name},
                                 dest_of(o),
                                 o.kind,
                                 o.required,
                                 is_flag(o.kind)         ? 0
                                 : o.kind == Kind::Files ? -1
                                                         : 1});
    }
    return p;
}

Json default_of(const Action& a) {
    if (a.kind == Kind::Flag || a.kind == Kind::Headed || a.kind == Kind::Headless)
        return false;
    return nullptr;
}

struct OptionTuple {
    const Action* action; // null: looks like an option this parser does not know
    std::string option_string;
    std::optional<std::string> explicit_arg;
};

std::string action_name(const Action& a) {
    return a.strings.empty() ? a.dest : join(a.strings, "/");
}

// Python's ^-\d+$|^-\d*\.\d+$ ("$" also matches before one final line feed).
bool negative_number(std::string s) {
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    if (s.size() < 2 || s[0] != '-')
        return false;
    const std::string rest = s.substr(1);
    const auto digits = [](const std::string& t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t dot = rest.find('.');
    if (dot == std::string::npos)
        return digits(rest);
    return dot + 1 < rest.size() && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

// `given` collects the options a command line gave, by their full names, as the parser read them
// (what the engine got, for the runs log); a repeated option keeps its first place, its last value.
class ArgParse {
public:
    ArgParse(const Parser& p, Json& given) : _p(p), _given(given) {}

    // Returns the arguments nobody took; fills `ns`.
    std::vector<std::string> parse_known(const std::vector<std::string>& args, Json& ns) {
        for (const auto& a : _p.actions)
            if (a.kind != Kind::Help && !ns.contains(a.dest))
                ns[a.dest] = default_of(a);
        std::map<std::size_t, OptionTuple> indices;
        std::string pattern;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--") {
                pattern += '-';
                pattern.append(args.size() - i - 1, 'A');
                break;
            }
            if (auto t = parse_optional(args[i])) {
                indices[i] = *t;
                pattern += 'O';
            } else {
                pattern += 'A';
            }
        }
        std::set<const Action*> seen;
        std::vector<std::string> extras, sub_extras;
        bool sub_done = false;

        auto take_action = [&](const Action* a, std::vector<std::string> strings) {
            seen.insert(a);
            if (a->kind == Kind::Help)
                throw HelpShown{_p.help};
            if (a->strings.empty()) { // the sub-command takes everything after it, "--" included
                const std::string& name = strings.front();
                if (!contains(_p.choices, name)) {
                    std::vector<std::string> quoted;
                    for (const auto& c : _p.choices)
                        quoted.push_back(py_repr(c));
                    throw ParseError{_p.usage, _p.prog,
                                     "argument " + a->dest + ": invalid choice: " + py_repr(name) +
                                         " (choose from " + join(quoted, ", ") + ")"};
                }
                ns[a->dest] = name;
                const Parser child = _p.level == 0 ? make_parser(1, name) : make_parser(2, _p.platform, name);
                Json child_ns = Json::object();
                const auto left =
                    ArgParse(child, _given)
                        .parse_known(std::vector<std::string>(strings.begin() + 1, strings.end()), child_ns);
                for (const auto& [k, v] : child_ns.items())
                    ns[k] = v;
                sub_extras.insert(sub_extras.end(), left.begin(), left.end());
                return;
            }
            if (const auto dd = std::find(strings.begin(), strings.end(), "--"); dd != strings.end())
                strings.erase(dd);
            auto convert = [&](const std::string& s) {
                std::error_code ec;
                if ((a->kind == Kind::File || a->kind == Kind::Files) && !fs::is_regular_file(to_path(s), ec))
                    throw ParseError{_p.usage, _p.prog,
                                     "argument " + action_name(*a) + ": file not found: " + s};
                return Json(s);
            };
            Json value;
            if (a->nargs == 0)
                value = a->kind != Kind::Headless;
            else if (a->nargs == 1 && strings.size() == 1)
                value = convert(strings.front());
            else {
                value = Json::array();
                for (const auto& s : strings)
                    value.push_back(convert(s));
            }
            ns[a->dest] = value;
            _given[a->strings.front()] = a->nargs == 0 ? Json(true) : value;
        };

        auto consume_positionals = [&](std::size_t start) {
            const Action* sub = _p.sub();
            if (!sub || sub_done)
                return start;
            std::size_t k = start;
            while (k < pattern.size() && pattern[k] == '-')
                ++k;
            if (k >= pattern.size() || pattern[k] != 'A')
                return start;
            sub_done = true;
            take_action(
                sub, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(start), args.end()));
            return args.size();
        };

        auto consume_optional = [&](std::size_t start) {
            const OptionTuple& t = indices.at(start);
            const Action* a = t.action;
            std::string option_string = t.option_string;
            std::optional<std::string> explicit_arg = t.explicit_arg;
            std::vector<std::pair<const Action*, std::vector<std::string>>> tuples;
            std::size_t stop = start + 1;
            while (true) {
                if (!a) {
                    extras.push_back(args[start]);
                    return start + 1;
                }
                if (explicit_arg) {
                    const int count = a->nargs == 0 ? 0 : 1;
                    if (count == 0 && option_string[1] != '-' && !explicit_arg->empty()) {
                        // Single-dash flags packed together: -hx is -h -x.
                        tuples.push_back({a, {}});
                        const std::u32string rest = decode(*explicit_arg);
                        const std::string next = "-" + encode(rest.substr(0, 1));
                        const Action* found = find_exact(next);
                        if (!found)
                            throw ParseError{_p.usage, _p.prog,
                                             "argument " + action_name(*a) + ": ignored explicit argument " +
                                                 py_repr(*explicit_arg)};
                        a = found;
                        option_string = next;
                        const std::string tail = encode(rest.substr(1));
                        explicit_arg = tail.empty() ? std::nullopt : std::optional<std::string>(tail);
                    } else if (count == 1) {
                        stop = start + 1;
                        tuples.push_back({a, {*explicit_arg}});
                        break;
                    } else {
                        throw ParseError{_p.usage, _p.prog,
                                         "argument " + action_name(*a) + ": ignored explicit argument " +
                                             py_repr(*explicit_arg)};
                    }
                } else {
                    const std::size_t s = start + 1;
                    std::size_t count = 0;
                    if (a->nargs == 1) {
                        if (s >= pattern.size() || pattern[s] != 'A')
                            throw ParseError{_p.usage, _p.prog,
                                             "argument " + action_name(*a) + ": expected one argument"};
                        count = 1;
                    } else if (a->nargs == -1) {
                        while (s + count < pattern.size() && pattern[s + count] == 'A')
                            ++count;
                        if (count == 0)
                            throw ParseError{_p.usage, _p.prog,
                                             "argument " + action_name(*a) +
                                                 ": expected at least one argument"};
                    }
                    stop = s + count;
                    tuples.push_back(
                        {a, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(s),
                                                     args.begin() + static_cast<std::ptrdiff_t>(stop))});
                    break;
                }
            }
            for (const auto& [action, strings] : tuples)
                take_action(action, strings);
            return stop;
        };

        std::size_t start = 0;
        const std::size_t none = static_cast<std::size_t>(-1);
        const std::size_t max_option = indices.empty() ? none : indices.rbegin()->first;
        while (max_option != none && start <= max_option) {
            const std::size_t next = indices.lower_bound(start)->first;
            if (start != next) {
                const std::size_t end = consume_positionals(start);
                if (end > start) {
                    start = end;
                    continue;
                }
            }
            if (!indices.count(start)) {
                extras.insert(extras.end(), args.begin() + static_cast<std::ptrdiff_t>(start),
                              args.begin() + static_cast<std::ptrdiff_t>(next));
                start = next;
            }
            start = consume_optional(start);
        }
        const std::size_t stop = consume_positionals(start);
        extras.insert(extras.end(), args.begin() + static_cast<std::ptrdiff_t>(std::min(stop, args.size())),
                      args.end());

        std::vector<std::string> missing;
        for (const auto& a : _p.actions)
            if (a.required && !seen.count(&a))
                missing.push_back(action_name(a));
        if (!missing.empty())
            throw ParseError{_p.usage, _p.prog,
                             "the following arguments are required: " + join(missing, ", ")};
        extras.insert(extras.end(), sub_extras.begin(), sub_extras.end());
        return extras;
    }

private:
    const Action* find_exact(const std::string& s) const {
        for (const auto& a : _p.actions)
            if (contains(a.strings, s))
                return &a;
        return nullptr;
    }

    std::vector<OptionTuple> option_tuples(const std::string& arg) const {
        std::vector<OptionTuple> result;
        if (arg[1] == '-') {
            std::string prefix = arg;
            std::optional<std::string> explicit_arg;
            if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
                prefix = arg.substr(0, eq);
                explicit_arg = arg.substr(eq + 1);
            }
            for (const auto& a : _p.actions)
                for (const auto& s : a.strings)
                    if (starts_with(s, prefix))
                        result.push_back({&a, s, explicit_arg});
        } else {
            const std::u32string u = decode(arg);
            const std::string short_prefix = encode(u.substr(0, 2));
            const std::string short_explicit = encode(u.substr(2));
            for (const auto& a : _p.actions)
                for (const auto& s : a.strings) {
                    if (s == short_prefix)
                        result.push_back({&a, s, short_explicit});
                    else if (starts_with(s, arg))
                        result.push_back({&a, s, std::nullopt});
                }
        }
        return result;
    }

    std::optional<OptionTuple> parse_optional(const std::string& arg) const {
        if (arg.empty() || arg[0] != '-')
            return std::nullopt;
        if (const Action* a = find_exact(arg))
            return OptionTuple{a, arg, std::nullopt};
        if (code_points(arg) == 1)
            return std::nullopt;
        if (const std::size_t eq = arg.find('='); eq != std::string::npos)
            if (const Action* a = find_exact(arg.substr(0, eq)))
                return OptionTuple{a, arg.substr(0, eq), arg.substr(eq + 1)};
        const auto tuples = option_tuples(arg);
        if (tuples.size() > 1) {
            std::vector<std::string> names;
            for (const auto& t : tuples)
                names.push_back(t.option_string);
            throw ParseError{_p.usage, _p.prog,
                             "ambiguous option: " + arg + " could match " + join(names, ", ")};
        }
        if (tuples.size() == 1)
            return tuples.front();
        if (negative_number(arg))
            return std::nullopt;
        if (arg.find(' ') != std::string::npos)
            return std::nullopt;
        return OptionTuple{nullptr, arg, std::nullopt};
    }

    const Parser& _p;
    Json& _given;
};

// The whole command line; throws ParseError (exit 2) or HelpShown (exit 0).
Json parse_command_line(const std::vector<std::string>& argv, Json& given) {
    const Parser top = make_parser(0);
    Json ns = Json::object();
    const auto extras = ArgParse(top, given).parse_known(argv, ns);
    if (!extras.empty())
        throw ParseError{top.usage, top.prog, "unrecognized arguments: " + join(extras, " ")};
    return ns;
}

std::string choose_scenario(const fs::path& root, const std::string& platform, const std::string& account,
                            const std::string& action) {
    if (const auto s = env("TARN_SIM_SCENARIO"); s && !s->empty())
        return *s;
    const fs::path path = root / "sim_scenarios.json";
    std::error_code ec;
    if (!fs::exists(path, ec))
        return "success";
    Json table;
    try {
        bool ok = false;
        const std::string text = read_file(path, ok);
        if (!ok)
            throw std::runtime_error("cannot open " + from_path(path));
        table = Json::parse(text);
        if (!table.is_object())
            throw std::runtime_error("not a JSON object");
    } catch (const std::exception& e) {
        say_err(std::string("sim_scenarios.json 无法读取，按 success 运行：") + e.what());
        return "success";
    }
    const std::string wanted[3] = {platform, account, action};
    std::optional<std::string> best;
    int best_score = -1;
    for (const auto& [key, value] : table.items()) {
        std::vector<std::string> parts;
        std::stringstream ss(key);
        std::string part;
        while (std::getline(ss, part, '/'))
            parts.push_back(part);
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
            best = value.is_string() ? value.get<std::string>() : value.dump();
            best_score = score;
        }
    }
    return best.value_or("success");
}

// Python's float() of a scenario parameter: a number, blanks around allowed.
std::optional<double> number(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str())
        return std::nullopt;
    while (*end == ' ' || *end == '\t' || *end == '\n')
        ++end;
    if (*end != '\0')
        return std::nullopt;
    return v;
}

std::string local_time(const char* format, bool millis) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char buf[64];
    std::strftime(buf, sizeof buf, format, &local);
    if (!millis)
        return buf;
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03ld", buf, ms);
    return out;
}

void append_line(const fs::path& file, const Json& record) {
    const std::string line = py_json(record) + "\n";
    std::ofstream f(file, std::ios::binary | std::ios::app);
    f << line;
    f.flush();
}

void log_run(const fs::path& root, const std::optional<std::string>& platform,
             const std::optional<std::string>& action, const Json& account, const std::string& scenario,
             const std::vector<std::string>& argv, const Json& options = nullptr,
             const Json& values = nullptr, const std::vector<std::string>* tags = nullptr,
             const std::vector<std::string>* kept = nullptr) {
    Json record;
    record["time"] = local_time("%Y-%m-%dT%H:%M:%S", true);
    record["pid"] = pid();
    record["platform"] = text_or_null(platform);
    record["action"] = text_or_null(action);
    record["account"] = account;
    record["scenario"] = scenario;
    record["argv"] = argv;
    record["options"] = options;
    record["values"] = values;
    record["tags"] = tags ? Json(*tags) : Json(nullptr);
    record["tags_kept"] = kept ? Json(*kept) : Json(nullptr);
    record["tags_dropped"] =
        tags && kept ? Json(std::vector<std::string>(
                           tags->begin() + static_cast<std::ptrdiff_t>(kept->size()), tags->end()))
                     : Json(nullptr);
#ifdef _WIN32
    // CREATE_NO_WINDOW gives a console of its own with no window to it; without the flag a console
    // program started by a windowed one opens a window (or, headless under Wine, gets no console).
    DWORD attached[4];
    record["console_processes"] = GetConsoleProcessList(attached, 4);
    record["console_window"] = GetConsoleWindow() != nullptr;
#endif
    append_line(root / "sim_runs.jsonl", record);
}

// One line of the engine's log on stdout: `time | LEVEL | message`, coloured, emoji first.
void log(const std::string& level, const std::string& emoji, const std::string& text) {
    const std::string colour = level == "DEBUG"     ? "34;1"
                               : level == "SUCCESS" ? "32;1"
                               : level == "WARNING" ? "33;1"
                               : level == "ERROR"   ? "31;1"
                                                    : "1";
    std::string padded = level;
    padded.resize(std::max<std::size_t>(8, level.size()), ' ');
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string line =
            "\x1b[32m" + local_time("%Y-%m-%d %H:%M:%S", true) + "\x1b[0m | \x1b[" + colour + "m" + padded +
            "\x1b[0m | \x1b[" + colour + "m" + emoji + " " + PREFIX +
            text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\x1b[0m\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::fflush(stdout);
}

// ---- a real, small PNG: a QR-like square pattern ---------------------------------------------
// Three finder squares, the rest from a seed, stored without compression: the same bytes as the
// Python simulator writes.

std::uint32_t crc32(const std::string& data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : data)
        c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(const std::string& data) {
    std::uint32_t a = 1, b = 0;
    for (const char ch : data) {
        a = (a + static_cast<unsigned char>(ch)) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string qr_png(std::uint32_t seed) {
    const int modules = 21, scale = 4, quiet = 2, size = (modules + 2 * quiet) * scale;
    std::uint32_t x = seed & 0x7FFFFFFFu;
    std::vector<std::vector<bool>> dark(modules, std::vector<bool>(modules));
    for (int r = 0; r < modules; ++r)
        for (int c = 0; c < modules; ++c) {
            std::optional<bool> f;
            for (const auto& [fr, fc] :
                 {std::pair{0, 0}, std::pair{0, modules - 7}, std::pair{modules - 7, 0}})
                if (fr <= r && r < fr + 7 && fc <= c && c < fc + 7)
                    f = std::max(std::abs(r - fr - 3), std::abs(c - fc - 3)) != 2;
            if (!f) {
                x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
                f = ((x >> 16) & 1) == 1;
            }
            dark[r][c] = *f;
        }
    std::string raw;
    for (int py = 0; py < size; ++py) {
        raw += '\0';
        const int m = py / scale - quiet;
        for (int px = 0; px < size; ++px) {
            const int n = px / scale - quiet;
            const bool on = 0 <= m && m < modules && 0 <= n && n < modules && dark[m][n];
            raw += on ? '\0' : '\xff';
        }
    }
    const auto len = static_cast<std::uint16_t>(raw.size());
    std::string stored = "\x78\x01\x01";
    stored += static_cast<char>(len & 0xFF);
    stored += static_cast<char>(len >> 8);
    stored += static_cast<char>(~len & 0xFF);
    stored += static_cast<char>((~len >> 8) & 0xFF);
    stored += raw + be32(adler32(raw));
    const auto chunk = [](const std::string& kind, const std::string& body) {
        return be32(static_cast<std::uint32_t>(body.size())) + kind + body + be32(crc32(kind + body));
    };
    const std::string ihdr = be32(size) + be32(size) + std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", stored) +
           chunk("IEND", "");
}
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

[[noreturn]] void crash() {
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
    std::wstring command = L"\"" + own_executable().wstring() + L"\" " + widen(SLEEPER_ARG);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
        return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(pi.dwProcessId);
#else
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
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
    record["pid"] = child;
    std::ofstream f(root / "sim_children.jsonl", std::ios::binary | std::ios::app);
    f << py_json(record) << "\n";
    f.flush();
}

std::string read_stdin_to_end() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::string data;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
        data.append(buf, n);
    return data;
}

void write_debug_files(const fs::path& root, const std::string& platform, const std::string& account,
                       std::string action, bool named) {
    for (char& c : action)
        if (c == '-')
            c = '_';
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

std::string current_dir() {
    std::error_code ec;
    return from_path(fs::current_path(ec));
}

// ---- the run --------------------------------------------------------------------------------

const Json& field(const Json& object, const std::string& key) {
    static const Json none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

struct Run {
    fs::path root;
    std::string platform, action, account, scenario, name;
    std::optional<std::string> param;
    Json values;
    fs::path cookies, qr_path;
    std::vector<std::string> tags, kept;

    fs::path cookie_file() const { return cookies / to_path(platform + "_" + account + ".json"); }
    std::string value(const std::string& key) const {
        return values.contains(key) && values[key].is_string() ? values[key].get<std::string>()
                                                               : std::string();
    }
};

void sleep_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Parameters of every scenario; each reader fills what its scenario uses, or returns false.
struct Param {
    double seconds = 0;
    int count = 1;
    std::optional<std::string> code;
    std::string wording;
    std::vector<std::string> keys;
};

bool no_param(const std::optional<std::string>& text, Param&) {
    return !text;
}

bool seconds(const std::optional<std::string>& text, Param& p) {
    const auto v = text ? number(*text) : std::nullopt;
    if (!v || !(*v >= 0))
        return false;
    p.seconds = *v;
    return true;
}

bool optional_seconds(const std::optional<std::string>& text, Param& p) {
    return !text || seconds(text, p);
}

bool renew_param(const std::optional<std::string>& text, Param& p) {
    if (!text)
        return false;
    const std::size_t colon = text->find(':');
    if (colon != std::string::npos && colon + 1 < text->size()) {
        const std::string count = text->substr(colon + 1);
        char* end = nullptr;
        const long n = std::strtol(count.c_str(), &end, 10);
        while (*end == ' ')
            ++end;
        if (end == count.c_str() || *end != '\0' || n < 1)
            return false;
        p.count = static_cast<int>(n);
    }
    return seconds(text->substr(0, colon), p);
}

bool sms_param(const std::optional<std::string>& text, Param& p) {
    p.seconds = 0.5;
    if (!text)
        return true;
    const std::size_t colon = text->find(':');
    const std::string poll = text->substr(0, colon);
    if (colon != std::string::npos && colon + 1 < text->size())
        p.code = text->substr(colon + 1);
    return poll.empty() || seconds(poll, p);
}

const std::vector<std::string> EXPIRY_WORDINGS = {"precheck", "invalid", "missing", "redirect"};

bool expiry_param(const std::optional<std::string>& text, Param& p) {
    p.wording = text.value_or("precheck");
    return contains(EXPIRY_WORDINGS, p.wording);
}

// The engine's skip lines (optional steps that fail open); {name}, {topic}, {bgm} come from the run.
struct Skip {
    std::string key, level, text;
};
const std::vector<Skip> SKIPS = {
    {"cover_dialog", "WARNING", "封面弹窗打不开，跳过自定义封面继续发布（交给推荐封面兜底）"},
    {"collection_missing", "WARNING", "合集下拉框未找到「{name}」，跳过归集，保持未选状态"},
    {"collection_failed", "WARNING", "选择合集失败，跳过归集继续发布: 下拉框未响应（模拟）"},
    {"cover_failed", "WARNING", "封面设置失败，跳过该步骤继续发布（用视频首帧）：上传控件未出现（模拟）"},
    {"topic", "WARNING", "话题『{topic}』未出现候选，跳过该标签继续发布: 候选列表为空（模拟）"},
    {"bgm", "INFO", "音乐「{bgm}」搜索结果为空，小人跳过"},
    {"declaration", "WARNING", "自主声明设置失败，跳过该步骤继续发布：声明弹窗未出现（模拟）"},
};

bool skip_param(const std::optional<std::string>& text, Param& p) {
    std::vector<std::string> keys;
    for (const auto& s : SKIPS)
        keys.push_back(s.key);
    if (!text) {
        p.keys = keys;
        return true;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text->find(',', start);
        const std::string key =
            text->substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!contains(keys, key))
            return false;
        p.keys.push_back(key);
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// ---- scenarios: each returns an exit code to end the run, or nothing to go on to success ------

using Outcome = std::optional<int>;

Outcome sc_success(Run&, const Param&) {
    return std::nullopt;
}

Outcome sc_failed(Run&, const Param&) {
    say_err("模拟失败：平台返回错误（模拟）");
    return 1;
}

Outcome sc_cookie_expired(Run& r, const Param&) {
    if (r.action == "check")
        say("invalid");
    say_err("cookie is missing or expired");
    return 1;
}

Outcome sc_invalid(Run& r, const Param& p) {
    if (r.action == "check") {
        say("invalid");
        return 1;
    }
    return sc_failed(r, p);
}

Outcome sc_no_marker(Run&, const Param&) {
    say("模拟运行结束，未给出完成标记");
    return 0;
}

Outcome sc_exit2(Run&, const Param&) {
    say_err("模拟异常退出（返回码 2）");
    return 2;
}

Outcome sc_crash(Run&, const Param&) {
    say("模拟崩溃");
    crash();
}

Outcome sc_hang(Run&, const Param&) {
    hang();
}

Outcome sc_slow(Run&, const Param& p) {
    sleep_for(p.seconds);
    return std::nullopt;
}

Outcome sc_invalid_utf8(Run&, const Param&) {
    const std::string bad = PREFIX + "bad bytes \xff\xfe\xc3( end\n";
    std::fwrite(bad.data(), 1, bad.size(), stdout);
    std::fflush(stdout);
    return std::nullopt;
}

Outcome sc_huge(Run&, const Param& p) {
    const auto total = static_cast<long long>(p.seconds * 1024 * 1024);
    const std::string line = PREFIX + "模拟大量输出 " + std::string(1000, 'x') + "\n";
    for (long long written = 0; written < total; written += static_cast<long long>(line.size()))
        std::fwrite(line.data(), 1, line.size(), stdout); // whole lines, so each keeps its prefix
    std::fflush(stdout);
    return std::nullopt;
}

Outcome sc_debug_files(Run& r, const Param&) {
    write_debug_files(r.root, r.platform, r.account, r.action, r.name == "debug_files");
    say("模拟调试文件已写入：" + from_path(r.root));
    return std::nullopt;
}

Outcome sc_debug_slow(Run& r, const Param& p) {
    write_debug_files(r.root, r.platform, r.account, r.action, true);
    say("模拟调试文件已写入：" + from_path(r.root));
    sleep_for(p.seconds);
    return std::nullopt;
}

Outcome sc_grandchild_hang(Run& r, const Param&) {
    start_grandchild(r.root);
    hang();
}

Outcome sc_read_stdin(Run&, const Param&) {
    say("标准输入已读完：" + std::to_string(read_stdin_to_end().size()) + " 字节");
    return std::nullopt;
}

Outcome sc_expired(Run& r, const Param& p) {
    if (r.action == "check") {
        say("invalid");
        return 1;
    }
    const std::string file = from_path(r.cookie_file());
    if (p.wording == "precheck") {
        say_err(platform_name(r.platform) + " cookie is missing or expired: " + file + ". Run `sau " +
                r.platform + " login --account " + r.account + "` first.");
        return 1;
    }
    log("WARNING", "🍪", "cookie 已失效，页面被跳转到登录页，得重新登录一下");
    if (p.wording == "invalid")
        say_err("cookie文件已失效，请先完成" + platform_label(r.platform) + "登录: " + file);
    else if (p.wording == "missing")
        say_err("cookie文件不存在，请先完成" + platform_label(r.platform) + "登录: " + file);
    else
        say_err("视频号 cookie 已失效（被跳转到登录页），请重新扫码登录后再发布");
    return 1;
}

Outcome sc_strict_cookie(Run& r, const Param&) {
    // The engine's own pre-check: no credential file, no upload and no valid check.
    std::error_code ec;
    if (r.action == "login" || fs::is_regular_file(r.cookie_file(), ec))
        return std::nullopt;
    Param precheck;
    precheck.wording = "precheck";
    return sc_expired(r, precheck);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

Outcome sc_skip(Run& r, const Param& p) {
    const std::string name = r.value("collection").empty() ? "默认合集" : r.value("collection");
    const std::string topic = r.kept.empty() ? "日常" : r.kept.front();
    const std::string bgm = r.value("bgm").empty() ? "热门音乐" : r.value("bgm");
    for (const auto& s : SKIPS)
        if (contains(p.keys, s.key)) {
            std::string text = replace_all(s.text, "{name}", name);
            text = replace_all(text, "{topic}", topic);
            log(s.level, "⚠️", replace_all(text, "{bgm}", bgm));
        }
    return std::nullopt;
}

void log_event(const fs::path& root, const std::string& event, const std::string& key,
               const std::string& value) {
    Json record;
    record["time"] = local_time("%Y-%m-%dT%H:%M:%S", true);
    record["pid"] = pid();
    record["event"] = event;
    record[key] = value;
    append_line(root / "sim_events.jsonl", record);
}

Outcome sc_sms(Run& r, const Param& p) {
    const fs::path path = r.root / "verify_code.txt";
    log("INFO", "📩", "等待验证码输入；可在交互终端直接输入，或写入文件: " + from_path(path));
    while (true) {
        bool ok = false;
        const std::string code = py_strip(read_file(path, ok));
        if (!code.empty()) {
            log("INFO", "📩", "已获取验证码，准备填入: " + code);
            log_event(r.root, "code", "code", code);
            std::error_code ec;
            fs::remove(path, ec);
            log("INFO", "🧹", "验证码文件已清理");
            if (!p.code || code == *p.code) {
                log("SUCCESS", "✅", "验证码处理完成，继续发布流程");
                return std::nullopt;
            }
            log("WARNING", "⚠️", "验证码不正确（模拟），继续等待新的验证码");
        }
        sleep_for(p.seconds);
    }
}

fs::path qr_stamped_path(const Run& r, const fs::path& previous = {}) {
    while (true) {
        const fs::path path = r.cookies / to_path(r.platform + "_" + r.account + "_login_qrcode_" +
                                                  local_time("%Y%m%d_%H%M%S", false) + ".png");
        if (path != previous)
            return path;
        sleep_for(0.05); // one image per second: wait for the next stamp
    }
}

void save_qr(const Run& r, const fs::path& path, std::uint32_t seed) {
    std::error_code ec;
    fs::create_directories(r.cookies, ec);
    write_bytes(path, qr_png(seed));
    log("INFO", "📱", "二维码已经准备好啦，已保存到: " + from_path(path));
}

void remove_qr(const fs::path& path) {
    std::error_code ec;
    if (!path.empty() && fs::exists(path, ec)) {
        fs::remove(path, ec);
        log("INFO", "🧹", "临时二维码文件已清理: " + from_path(path));
    }
}

Outcome sc_qr_login(Run&, const Param& p) {
    sleep_for(p.seconds);
    return std::nullopt;
}

Outcome sc_qr_renew(Run& r, const Param& p) {
    for (int i = 0; i < p.count; ++i) {
        sleep_for(p.seconds);
        const fs::path old = r.qr_path;
        r.qr_path = qr_stamped_path(r, old);
        save_qr(r, r.qr_path, static_cast<std::uint32_t>(i + 2));
        remove_qr(old);
    }
    sleep_for(p.seconds);
    return std::nullopt;
}

Outcome sc_upload_wait(Run&, const Param& p) {
    log("INFO", "⏳", "视频上传中，视频号最长等待 3600 秒");
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    int tick = 1;
    while (true) {
        const double left = p.seconds - elapsed();
        if (left <= 0)
            break;
        sleep_for(std::min(left, 1.0));
        if (elapsed() < p.seconds)
            log("INFO", "⏳", "视频仍在上传，已等待 " + std::to_string(tick++) + " 秒");
    }
    log("INFO", "⏳", "视频上传完成");
    return std::nullopt;
}

// ---- scenarios of single features, kept as their tests know them ------------------------------
// Their lines are plain lines (the prefix first) that carry the engine's text, some of them laid
// out like its log; a test of a feature reads them as they are, so they stay word for word.

// A plain line laid out like the engine's coloured log line, its time to the second.
void say_log(const std::string& level, const std::string& message) {
    std::string padded = level;
    padded.resize(std::max<std::size_t>(8, level.size()), ' ');
    say("\x1b[32m" + local_time("%Y-%m-%d %H:%M:%S", false) + "\x1b[0m | \x1b[1m" + padded +
        "\x1b[0m | \x1b[1m" + message + "\x1b[0m");
}

Outcome sc_verdict_expired_cn(Run& r, const Param&) {
    say("2026-01-01 10:00:00 | WARNING | cookie 已失效，得重新登录一下");
    say_err("cookie文件已失效，请先完成抖音登录: " + from_path(r.cookie_file()));
    return 1;
}

Outcome sc_verdict_usage(Run& r, const Param&) {
    // argparse's refusal as a run that started prints it (each line with the prefix).
    say_err("usage: sau " + r.platform + " " + r.action + " [-h] --account ACCOUNT --title TITLE");
    say_err("sau " + r.platform + " " + r.action + ": error: argument --title: expected one argument");
    return 2;
}

Outcome sc_verdict_sms_hang(Run& r, const Param&) {
    say("2026-01-01 10:00:00 | INFO | 等待验证码输入；可在交互终端直接输入，或写入文件: " +
        from_path(r.root / "verify_code.txt"));
    hang();
}

Outcome sc_verdict_skip(Run&, const Param&) {
    say("2026-01-01 10:00:00 | WARNING | 封面弹窗打不开，跳过自定义封面继续发布（交给推荐封面兜底）");
    say("2026-01-01 10:00:01 | WARNING | 合集下拉框未找到「日常」，跳过归集，保持未选状态");
    return std::nullopt;
}

// The SMS wait of smsqr_sms: polls quickly, and 000000 stands for a wrong code.
const double SMSQR_POLL = 0.05;
const std::string SMSQR_WRONG_CODE = "000000";

Outcome sc_smsqr_sms(Run& r, const Param&) {
    const fs::path path = r.root / "verify_code.txt";
    say_log("INFO", "📨 等待验证码输入；可在交互终端直接输入，或写入文件: " + from_path(path));
    while (true) {
        bool ok = false;
        const std::string code = py_strip(read_file(path, ok));
        if (!code.empty()) {
            say_log("INFO", "✅ 已获取验证码，准备填入: " + code);
            std::ofstream(r.root / "sim_sms_received.txt", std::ios::binary | std::ios::app) << code << "\n";
            std::error_code ec;
            fs::remove(path, ec);
            say_log("INFO", "🧹 验证码文件已清理");
            if (code != SMSQR_WRONG_CODE) {
                say_log("INFO", "✅ 验证码处理完成，继续发布流程");
                return std::nullopt;
            }
            say_log("WARNING", "⚠️ 模拟：验证码错误，继续等待");
        }
        sleep_for(SMSQR_POLL);
    }
}

bool smsqr_delay(const std::optional<std::string>& text, Param& p) {
    p.seconds = 1.0;
    return !text || seconds(text, p);
}

// A login's QR image renewed once after the delay, then the delay once more. The last image stays
// behind: removing it is the application's part.
Outcome sc_smsqr_qr(Run& r, const Param& p) {
    if (r.action != "login")
        return std::nullopt;
    std::error_code ec;
    fs::create_directories(r.cookies, ec);
    const fs::path first = qr_stamped_path(r);
    write_bytes(first, qr_png(1));
    say_log("INFO", "📱 二维码已经准备好啦，已保存到: " + from_path(first));
    sleep_for(p.seconds);
    const fs::path second = qr_stamped_path(r, first);
    write_bytes(second, qr_png(2));
    say_log("INFO", "🔄 二维码已过期，已刷新，已保存到: " + from_path(second));
    fs::remove(first, ec);
    say_log("INFO", "🧹 临时二维码文件已清理: " + from_path(first));
    sleep_for(p.seconds);
    r.qr_path.clear();
    return std::nullopt;
}

// Scenarios that save their login's QR images themselves.
const std::vector<std::string> OWN_QR = {"smsqr_qr"};

struct Scenario {
    std::string name;
    bool (*read)(const std::optional<std::string>&, Param&);
    Outcome (*act)(Run&, const Param&);
};

// A name with a parameter is written "name:param".
const std::vector<Scenario> SCENARIOS = {
    {"success", no_param, sc_success},
    {"failed", no_param, sc_failed},
    {"cookie_expired", no_param, sc_cookie_expired},
    {"invalid", no_param, sc_invalid},
    {"no_marker", no_param, sc_no_marker},
    {"exit2", no_param, sc_exit2},
    {"crash", no_param, sc_crash},
    {"hang", no_param, sc_hang},
    {"slow", seconds, sc_slow},
    {"ansi", no_param, sc_success}, // the colour sits inside the result line
    {"invalid_utf8", no_param, sc_invalid_utf8},
    {"huge", seconds, sc_huge},
    {"debug_files", no_param, sc_debug_files},
    {"debug_files_anon", no_param, sc_debug_files},
    {"debug_slow", seconds, sc_debug_slow},
    {"grandchild_hang", no_param, sc_grandchild_hang},
    {"read_stdin", no_param, sc_read_stdin},
    {"expired", expiry_param, sc_expired},
    {"strict_cookie", no_param, sc_strict_cookie},
    {"skip", skip_param, sc_skip},
    {"sms", sms_param, sc_sms},
    {"qr_login", optional_seconds, sc_qr_login},
    {"qr_renew", renew_param, sc_qr_renew},
    {"upload_wait", seconds, sc_upload_wait},
    {"verdict_expired_cn", no_param, sc_verdict_expired_cn},
    {"verdict_usage", no_param, sc_verdict_usage},
    {"verdict_skip", no_param, sc_verdict_skip},
    {"verdict_sms_hang", no_param, sc_verdict_sms_hang},
    {"smsqr_sms", no_param, sc_smsqr_sms},
    {"smsqr_qr", smsqr_delay, sc_smsqr_qr},
};

// The engine's own refusals, raised after it started (exit 1).
std::optional<std::string> refusal_in_run(const Run& r) {
    if (r.action != "upload-video" && r.action != "upload-note")
        return std::nullopt;
    if (r.platform == "douyin" && r.action == "upload-note") {
        const std::size_t title = py_len(field(r.values, "title"));
        Json body = field(r.values, "note");
        if (field(r.values, "notef").is_string()) {
            bool ok = false;
            const std::string text = read_file(to_path(field(r.values, "notef").get<std::string>()), ok);
            if (!ok)
                return "无法读取正文文件: [Errno 2] No such file or directory: " +
                       py_repr(field(r.values, "notef").get<std::string>());
            body = text;
        }
        if (title > 20)
            return "标题不能超过20字符，当前: " + std::to_string(title) + "字符";
        if (py_len(body) > 1000)
            return "正文不能超过1000字符，当前: " + std::to_string(py_len(body)) + "字符";
        if (field(r.values, "images").is_array() && field(r.values, "images").size() > 35)
            return std::string("图文模式下最多只支持上传 35 张图片");
    }
    if (r.platform == "xiaohongshu" && r.tags.size() > 10)
        return "错误：小红书标签最多 10 个，当前提供了 " + std::to_string(r.tags.size()) +
               " 个: " + py_str(Json(r.tags));
    return std::nullopt;
}

void write_credential(const Run& r, long renewals) {
    std::error_code ec;
    fs::create_directories(r.cookies, ec);
    Json cred;
    cred["simulated"] = true;
    cred["platform"] = r.platform;
    cred["account"] = r.account;
    cred["note"] = "模拟凭据，未连接任何平台";
    cred["renewals"] = renewals;
    write_bytes(r.cookie_file(), py_json(cred));
}

// Every successful upload rewrites the account's credential file (the login is renewed).
void renew_credential(const Run& r) {
    std::error_code ec;
    if (!fs::is_regular_file(r.cookie_file(), ec))
        return;
    long renewals = 0;
    bool ok = false;
    const std::string text = read_file(r.cookie_file(), ok);
    const Json old = Json::parse(text, nullptr, false);
    if (old.is_object() && old.contains("renewals") && old["renewals"].is_number())
        renewals = old["renewals"].get<long>();
    write_credential(r, renewals + 1);
    log("INFO", "🍪", "登录状态已续期，cookie 文件已更新");
}

std::string result_line(const Run& r) {
    const bool colour = r.name == "ansi";
    const std::string name = platform_name(r.platform);
    if (r.action == "login")
        return name + " login flow " + (colour ? "\x1b[32mcompleted\x1b[0m" : "completed") + ": " +
               from_path(r.cookie_file());
    if (r.action == "check")
        return colour ? "\x1b[1mva\x1b[32mlid\x1b[0m" : "valid";
    const std::string word = colour ? "\x1b[32msubmitted\x1b[0m" : "submitted";
    if (r.action == "upload-note")
        return name + " note upload " + word + ": " +
               std::to_string(field(r.values, "images").is_array() ? field(r.values, "images").size() : 0) +
               " images";
    return name + " video upload " + word + ": " + py_str(field(r.values, "file"));
}

std::optional<std::string> account_in(const std::vector<std::string>& argv) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (argv[i] == "--account" && i + 1 < argv.size())
            return argv[i + 1];
        if (starts_with(argv[i], "--account="))
            return argv[i].substr(10);
    }
    return std::nullopt;
}

bool asks_for_help(const std::vector<std::string>& argv) {
    return std::any_of(argv.begin(), argv.end(),
                       [](const std::string& a) { return a == "-h" || a == "--help"; });
}

int run(const fs::path& script, const std::vector<std::string>& argv) {
    const auto arg = [&](std::size_t i) {
        return i < argv.size() ? std::optional<std::string>(argv[i]) : std::nullopt;
    };
    // A question about the options is no run: argparse answers it (or refuses the command line)
    // before the engine's code starts, so nothing is logged and the data root is not touched.
    Json ns, given = Json::object();
    try {
        ns = parse_command_line(argv, given);
    } catch (const HelpShown& h) {
        std::fwrite(h.text.data(), 1, h.text.size(), stdout);
        std::fflush(stdout);
        return 0;
    } catch (const ParseError& e) {
        const std::string text = "usage: " + e.usage + "\n" + e.prog + ": error: " + e.message + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        if (!asks_for_help(argv))
            log_run(data_root(script), arg(0), arg(1), text_or_null(account_in(argv)), "usage_error", argv);
        return 2;
    }

    const fs::path root = data_root(script);
    Run r;
    r.root = root;
    r.platform = *arg(0);
    r.action = *arg(1);
    // The values in the parser's own order, for the runs log.
    r.values = Json::object();
    for (const auto& [name, options] : actions_of(r.platform))
        if (name == r.action)
            for (const auto& o : options)
                if (!r.values.contains(dest_of(o)))
                    r.values[dest_of(o)] = ns[dest_of(o)];
    r.account = field(r.values, "account").is_string() ? field(r.values, "account").get<std::string>()
                                                       : py_str(field(r.values, "account"));
    // Python reads a non-text account (an empty list) as no account when it picks the scenario.
    r.scenario =
        choose_scenario(root, r.platform, field(r.values, "account").is_string() ? r.account : "", r.action);
    const std::size_t colon = r.scenario.find(':');
    r.name = r.scenario.substr(0, colon);
    if (colon != std::string::npos)
        r.param = r.scenario.substr(colon + 1);
    r.cookies = root / "cookies";
    r.tags = split_tags(field(r.values, "tags"));
    // 快手 types only the first three topics and drops the rest without a word.
    r.kept = r.platform == "kuaishou" && r.tags.size() > 3
                 ? std::vector<std::string>(r.tags.begin(), r.tags.begin() + 3)
                 : r.tags;
    log_run(root, r.platform, r.action, field(r.values, "account"), r.scenario, argv, given, r.values,
            &r.tags, &r.kept);
    if (env("TARN_SIM_ECHO_ARGV").value_or("") == "1")
        say("ARGV_JSON:" + py_json(Json(argv)));
    if (env("TARN_SIM_ECHO_CWD").value_or("") == "1")
        say_err("CWD:" + current_dir());
    const Scenario* scenario = nullptr;
    Param param;
    for (const auto& s : SCENARIOS)
        if (s.name == r.name)
            scenario = &s;
    if (!scenario || !scenario->read(r.param, param)) {
        say_err("error: unknown scenario: " + r.scenario);
        return 2;
    }

    // Neither the account nor the scenario name is echoed: either could spell a marker.
    log("INFO", "🚀", "模拟运行：" + r.platform + " " + r.action);
    if (r.action == "login" || r.action == "upload-video")
        log("INFO", "🌐",
            std::string("浏览器以") +
                (field(r.values, "headed") == true ? "有头（headed）" : "无头（headless）") + "模式启动");
    if (r.action == "login" && !contains(OWN_QR, r.name)) {
        r.qr_path = starts_with(r.name, "qr_")
                        ? qr_stamped_path(r)
                        : r.cookies / to_path(r.platform + "_" + r.account + "_login_qrcode_" +
                                              std::to_string(pid()) + ".png");
        save_qr(r, r.qr_path, 1);
    }
    if (const auto refusal = refusal_in_run(r)) {
        log("ERROR", "❌", *refusal);
        say_err(*refusal);
        return 1;
    }

    if (const Outcome code = scenario->act(r, param))
        return *code;

    if (r.action == "login") {
        write_credential(r, 0);
        remove_qr(r.qr_path);
    } else if (r.action != "check") {
        if (r.values.contains("draft") && field(r.values, "draft") == true)
            log("INFO", "💾", "已保存为草稿，未发布");
        renew_credential(r);
    }
    say(result_line(r));
    return 0;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int start(std::vector<std::string> args) {
    if (args.size() == 1 && args.front() == SLEEPER_ARG)
        sleep_forever();
    // Interpreter stand-in: the first argument is the simulator script.
    fs::path script;
    if (!args.empty() && ends_with(args.front(), ".py")) {
        script = to_path(args.front());
        args.erase(args.begin());
    }
    return run(script, args);
}

} // namespace

#ifdef _WIN32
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
