#!/bin/sh
"true" '''\'
# Shell part: run this file with a real interpreter, not a version-manager shim that costs a second.
for p in /usr/bin/python3 /usr/local/bin/python3; do [ -x "$p" ] && exec "$p" "$0" "$@"; done
exec python3 "$0" "$@"
'''
"""Simulator of the SAU publishing engine's command line, for development and tests.

It speaks the engine's contract (arguments read by argparse, exit codes, the coloured log and the
result lines, credential files, login QR images, SMS code file, debug files) but never contacts
any platform: every line it prints says so. The behaviour of a run is chosen by a scenario; see
README.md beside this file. tools/engine_sim_native/sau_sim.cpp is the same program in C++.
"""

import argparse
import datetime
import json
import os
import signal
import struct
import subprocess
import sys
import time
import zlib

PREFIX = "[SAU 模拟器·未连接任何平台] "
# Said on the usage line, the one argparse line that can carry it without changing how it reads.
USAGE_MARK = "  （SAU 模拟器·未连接任何平台）"
PLATFORMS = ("douyin", "xiaohongshu", "kuaishou", "tencent")
PLATFORM_NAMES = {"douyin": "Douyin", "xiaohongshu": "Xiaohongshu", "kuaishou": "Kuaishou", "tencent": "Tencent"}
PLATFORM_LABELS = {"douyin": "抖音", "xiaohongshu": "小红书", "kuaishou": "快手", "tencent": "视频号"}

# The engine's options, in the order its parsers declare them. Kinds: "value", "file" (a value
# that must name an existing file), "files" (one or more such values), "flag" (stores True),
# "headed" / "headless" (the one browser-mode switch).
LOGIN = [("--account", "value", True), ("--headed", "headed", False), ("--headless", "headless", False),
         ("--debug", "flag", False)]
CHECK = [("--account", "value", True)]
VIDEO = [("--account", "value", True), ("--file", "file", True), ("--title", "value", True),
         ("--desc", "value", False), ("--tags", "value", False), ("--schedule", "value", False),
         ("--thumbnail", "file", False)]
# After a platform's extras, as in the engine's parsers (and so in its help).
VIDEO_TAIL = [("--debug", "flag", False), ("--headed", "headed", False), ("--headless", "headless", False)]
VIDEO_EXTRAS = {
    "douyin": [("--thumbnail-portrait", "file", False), ("--thumbnail-landscape", "file", False),
               ("--declaration", "value", False), ("--collection", "value", False),
               ("--product-link", "value", False), ("--product-title", "value", False)],
    "kuaishou": [("--collection", "value", False)],
    "tencent": [("--thumbnail-portrait", "file", False), ("--thumbnail-landscape", "file", False),
                ("--short-title", "value", False), ("--category", "value", False), ("--draft", "flag", False),
                ("--collection", "value", False)],
    "xiaohongshu": [],
}
NOTE = [("--account", "value", True), ("--images", "files", True), ("--title", "value", True),
        ("--note", "value", False), ("--tags", "value", False), ("--schedule", "value", False)]
NOTE_EXTRAS = {"douyin": [("--notef", "value", False), ("--bgm", "value", False)], "kuaishou": [],
               "xiaohongshu": []}
# The help line of every option, as the engine's parsers word them.
OPTION_HELP = {
    "--account": "账号名", "--file": "视频文件路径", "--title": "标题", "--desc": "描述",
    "--tags": "话题，逗号分隔", "--schedule": '定时发布 "YYYY-MM-DD HH:MM"', "--thumbnail": "封面图片路径",
    "--thumbnail-portrait": "竖版封面（3:4，同 --thumbnail）", "--thumbnail-landscape": "横版封面（4:3）",
    "--declaration": "自主声明选项的文字", "--collection": "合集名称", "--product-link": "商品链接",
    "--product-title": "商品短标题（最多 10 字）", "--short-title": "短标题", "--category": "分类（暂无效果）",
    "--draft": "保存为草稿，不发布", "--debug": "调试模式", "--headed": "显示浏览器",
    "--headless": "不显示浏览器（默认）", "--images": "图片路径", "--note": "正文", "--notef": "从文件读取正文",
    "--bgm": "背景音乐名称",
}
# argparse at the 80 columns it assumes without a terminal (two of them kept free).
HELP_WIDTH = 78
# A help text says it once, where argparse prints a parser's description.
HELP_DESCRIPTION = PREFIX + "选项与发布引擎相同，本程序不会连接任何平台"


def actions_of(platform):
    table = [("login", LOGIN), ("check", CHECK), ("upload-video", VIDEO + VIDEO_EXTRAS[platform] + VIDEO_TAIL)]
    if platform in NOTE_EXTRAS:  # 视频号 has no image notes
        table.append(("upload-note", NOTE + NOTE_EXTRAS[platform]))
    return table


def dest_of(name, kind):
    return "headed" if kind in ("headed", "headless") else name[2:].replace("-", "_")


def usage_of(prog, options=None, choices=None):
    parts = [prog, "[-h]"]
    if choices is not None:
        parts.append("{%s} ..." % ",".join(choices))
    for name, kind, required in options or []:
        if kind in ("flag", "headed", "headless"):
            text = name
        elif kind == "files":
            meta = dest_of(name, kind).upper()
            text = "%s %s [%s ...]" % (name, meta, meta)
        else:
            text = "%s %s" % (name, dest_of(name, kind).upper())
        parts.append(text if required else "[%s]" % text)
    return " ".join(parts) + USAGE_MARK


def help_of(prog, options=None, choices=None):
    """argparse's help of a parser, at HELP_WIDTH columns, the way Python 3.11 lays it out."""
    options = options or []
    opt_parts, pos_parts, invocations = ["[-h]"], [], [("-h, --help", "show this help message and exit")]
    for name, kind, required in options:
        meta = dest_of(name, kind).upper()
        if kind in ("flag", "headed", "headless"):
            parts, invocation = [name], name
        elif kind == "files":
            parts, invocation = [name, meta, "[%s ...]" % meta], "%s %s [%s ...]" % (name, meta, meta)
        else:
            parts, invocation = [name, meta], "%s %s" % (name, meta)
        opt_parts += parts if required else ["[%s]" % " ".join(parts)]
        invocations.append((invocation, OPTION_HELP.get(name, "")))
    positional = None
    if choices is not None:
        positional = "{%s}" % ",".join(choices)
        pos_parts = [positional, "..."]

    prefix = "usage: "
    one_line = " ".join([prog] + opt_parts + pos_parts)
    if len(prefix) + len(one_line) <= HELP_WIDTH:
        usage = [prefix + one_line]
    else:
        indent = " " * (len(prefix) + len(prog) + 1)

        def wrapped(parts, first):
            lines, line = [], []
            length = len(prefix) - 1 if first else len(indent) - 1
            for part in parts:
                if length + 1 + len(part) > HELP_WIDTH and line:
                    lines.append(indent + " ".join(line))
                    line, length = [], len(indent) - 1
                line.append(part)
                length += len(part) + 1
            if line:
                lines.append(indent + " ".join(line))
            if first:
                lines[0] = prefix + lines[0][len(indent):]
            return lines

        usage = wrapped([prog] + opt_parts, True) + (wrapped(pos_parts, False) if pos_parts else [])
    usage[-1] += USAGE_MARK

    widest = max(len(i) for i, _ in invocations + ([(positional, None)] if positional else []))
    column = min(widest + 4, 24)

    def entry(invocation, text):
        if not text:
            return "  " + invocation
        if len(invocation) <= column - 4:
            return "  %-*s  %s" % (column - 4, invocation, text)
        return "  %s\n%s%s" % (invocation, " " * column, text)

    lines = usage + ["", HELP_DESCRIPTION, ""]
    if positional:
        lines += ["positional arguments:", entry(positional, None), ""]
    lines += ["options:"] + [entry(i, t) for i, t in invocations]
    return "\n".join(lines) + "\n"


class HelpAction(argparse.Action):
    def __init__(self, option_strings, dest, text="", **kwargs):
        self.text = text
        super().__init__(option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, nargs=0)

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write(self.text)
        sys.stdout.flush()
        raise HelpShown()


class HelpShown(Exception):
    pass


def existing_file(path):
    if not os.path.isfile(path):
        raise argparse.ArgumentTypeError("file not found: %s" % path)
    return path


def new_parser(prog, usage, text):
    parser = argparse.ArgumentParser(prog=prog, usage=usage, add_help=False)
    parser.add_argument("-h", "--help", action=HelpAction, text=text)
    return parser


# The options a command line gave, by their full names, as the parser read them: what the engine
# got, for the runs log. A repeated option keeps its first place and its last value.
GIVEN = {}


class Store(argparse.Action):
    """argparse's store, store_true and store_const in one, noting the option as given."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, self.const if self.nargs == 0 else values)
        GIVEN[self.option_strings[0]] = True if self.nargs == 0 else values


def build_parser():
    """The engine's own parser: sau <platform> <action> [options], argparse with its defaults."""
    top_usage = usage_of("sau", choices=PLATFORMS)
    top = new_parser("sau", top_usage, help_of("sau", choices=PLATFORMS))
    platforms = top.add_subparsers(dest="platform", required=True, prog="sau")
    for platform in PLATFORMS:
        prog = "sau " + platform
        names = [a for a, _ in actions_of(platform)]
        usage = usage_of(prog, choices=names)
        p = platforms.add_parser(platform, prog=prog, usage=usage, add_help=False)
        p.add_argument("-h", "--help", action=HelpAction, text=help_of(prog, choices=names))
        actions = p.add_subparsers(dest="action", required=True, prog=prog)
        for action, options in actions_of(platform):
            aprog = prog + " " + action
            ausage = usage_of(aprog, options)
            a = actions.add_parser(action, prog=aprog, usage=ausage, add_help=False)
            a.add_argument("-h", "--help", action=HelpAction, text=help_of(aprog, options))
            for name, kind, required in options:
                dest = dest_of(name, kind)
                if kind in ("flag", "headed", "headless"):
                    a.add_argument(name, dest=dest, action=Store, nargs=0, const=kind != "headless",
                                   default=False)
                elif kind == "files":
                    a.add_argument(name, dest=dest, action=Store, nargs="+", type=existing_file,
                                   required=required)
                elif kind == "file":
                    a.add_argument(name, dest=dest, action=Store, type=existing_file, required=required)
                else:
                    a.add_argument(name, dest=dest, action=Store, required=required)
    return top


def parsed_values(platform, action, namespace):
    """The namespace in the parser's own order, for the runs log."""
    options = dict(actions_of(platform)).get(action, [])
    values = {}
    for name, kind, _ in options:
        dest = dest_of(name, kind)
        if dest not in values:
            values[dest] = getattr(namespace, dest, None)
    return values


def split_tags(text):
    """The engine's reading of --tags: split at ",", trimmed, one leading "#" off, empties dropped."""
    if not isinstance(text, str):
        return []
    tags = []
    for tag in text.split(","):
        tag = tag.strip()
        if tag.startswith("#"):
            tag = tag[1:].strip()
        if tag:
            tags.append(tag)
    return tags


# ---- output ----------------------------------------------------------------------------------

LEVEL_COLOURS = {"DEBUG": "34;1", "INFO": "1", "SUCCESS": "32;1", "WARNING": "33;1", "ERROR": "31;1"}


def say(text="", stream=None):
    stream = stream or sys.stdout
    for line in str(text).split("\n"):
        stream.write(PREFIX + line + "\n")
    stream.flush()


def say_err(text):
    say(text, sys.stderr)


def log(level, emoji, text):
    """One line of the engine's log on stdout: `time | LEVEL | message`, coloured, emoji first."""
    colour = LEVEL_COLOURS[level]
    for line in str(text).split("\n"):
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]
        sys.stdout.write("\x1b[32m%s\x1b[0m | \x1b[%sm%-8s\x1b[0m | \x1b[%sm%s %s%s\x1b[0m\n"
                         % (stamp, colour, level, colour, emoji, PREFIX, line))
    sys.stdout.flush()


def data_root():
    override = os.environ.get("TARN_SIM_DATA_ROOT")
    if override:
        root = override
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        name = os.path.splitext(os.path.basename(os.path.abspath(__file__)))[0]
        if name == "sau_engine":
            # Packaged copy: <base>/engine/sau_engine/sau_engine keeps its data in <base>/data/engine.
            root = os.path.normpath(os.path.join(here, "..", "..", "data", "engine"))
        else:
            root = here
    os.makedirs(root, exist_ok=True)
    return root


def account_in(argv):
    """The account of a command line the parser refused, for the runs log."""
    for i, arg in enumerate(argv):
        if arg == "--account" and i + 1 < len(argv):
            return argv[i + 1]
        if arg.startswith("--account="):
            return arg[len("--account="):]
    return None


def choose_scenario(root, platform, account, action):
    env = os.environ.get("TARN_SIM_SCENARIO")
    if env:
        return env
    path = os.path.join(root, "sim_scenarios.json")
    if not os.path.exists(path):
        return "success"
    try:
        with open(path, encoding="utf-8") as f:
            table = json.load(f)
        if not isinstance(table, dict):
            raise ValueError("not a JSON object")
    except (OSError, ValueError) as e:
        say_err("sim_scenarios.json 无法读取，按 success 运行：%s" % e)
        return "success"
    best, best_score = None, -1
    wanted = (platform or "", account or "", action or "")
    for key, value in table.items():
        parts = key.split("/")
        if len(parts) != 3:
            continue
        if all(p == "*" or p == w for p, w in zip(parts, wanted)):
            score = sum(1 for p in parts if p != "*")
            if score > best_score:  # ties keep the earlier entry
                best, best_score = value, score
    return str(best) if best is not None else "success"


def append_json(root, name, record):
    line = json.dumps(record, ensure_ascii=False) + "\n"
    with open(os.path.join(root, name), "a", encoding="utf-8") as f:
        f.write(line)
        f.flush()


def log_run(root, platform, action, account, scenario, argv, options=None, values=None, tags=None, kept=None):
    record = {
        "time": datetime.datetime.now().isoformat(timespec="milliseconds"),
        "pid": os.getpid(),
        "platform": platform,
        "action": action,
        "account": account,
        "scenario": scenario,
        "argv": argv,
        "options": options,
        "values": values,
        "tags": tags,
        "tags_kept": kept,
        "tags_dropped": tags[len(kept):] if tags is not None else None,
    }
    append_json(root, "sim_runs.jsonl", record)


def log_event(root, event, **fields):
    record = {"time": datetime.datetime.now().isoformat(timespec="milliseconds"), "pid": os.getpid(),
              "event": event}
    record.update(fields)
    append_json(root, "sim_events.jsonl", record)


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


# A real, small PNG: a QR-like square pattern (three finder squares, the rest from a seed), stored
# without compression so the native simulator writes the very same bytes.
def qr_png(seed):
    modules, scale, quiet = 21, 4, 2
    size = (modules + 2 * quiet) * scale
    x = seed & 0x7FFFFFFF

    def finder(r, c):
        for fr, fc in ((0, 0), (0, modules - 7), (modules - 7, 0)):
            if fr <= r < fr + 7 and fc <= c < fc + 7:
                rr, cc = r - fr, c - fc
                ring = max(abs(rr - 3), abs(cc - 3))
                return ring != 2
        return None

    dark = []
    for r in range(modules):
        row = []
        for c in range(modules):
            f = finder(r, c)
            if f is None:
                x = (x * 1103515245 + 12345) & 0x7FFFFFFF
                f = (x >> 16) & 1 == 1
            row.append(f)
        dark.append(row)
    raw = bytearray()
    for py in range(size):
        raw.append(0)
        m = py // scale - quiet
        for px in range(size):
            n = px // scale - quiet
            on = 0 <= m < modules and 0 <= n < modules and dark[m][n]
            raw.append(0 if on else 255)
    raw = bytes(raw)
    stored = b"\x78\x01\x01" + struct.pack("<HH", len(raw), len(raw) ^ 0xFFFF) + raw + struct.pack(
        ">I", zlib.adler32(raw))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", stored) + chunk(b"IEND", b""))


def crash():
    sys.stdout.flush()
    sys.stderr.flush()
    sig = getattr(signal, "SIGKILL", None)
    if sig is not None:
        os.kill(os.getpid(), sig)
    os.abort()


def hang():
    say("模拟卡住：等待被终止")
    while True:
        time.sleep(3600)


def write_debug_files(root, platform, account, action, named=True):
    if named:
        tag = "%s_%s_%s_%d" % (platform, account, action.replace("-", "_"), os.getpid())
    else:
        tag = "anon_%d" % os.getpid()
    png = b"\x89PNG\r\n\x1a\n" + b"simulated screenshot, no platform contacted\n"
    html = ("<html><body>%s模拟页面快照</body></html>\n" % PREFIX).encode("utf-8")
    with open(os.path.join(root, "debug_%s.png" % tag), "wb") as f:
        f.write(png)
    with open(os.path.join(root, "debug_%s.html" % tag), "wb") as f:
        f.write(html)
    folder = os.path.join(root, "%s_debug" % tag)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "step.png"), "wb") as f:
        f.write(png)
    with open(os.path.join(folder, "step.html"), "wb") as f:
        f.write(html)


def start_grandchild(root):
    """Starts a child that outlives nothing on its own (like the browser the real engine drives)."""
    child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(3600)"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    say("模拟浏览器子进程已启动")
    with open(os.path.join(root, "sim_children.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"parent": os.getpid(), "pid": child.pid}) + "\n")
        f.flush()
    return child


class Run:
    def __init__(self, root, platform, action, values, scenario):
        self.root, self.platform, self.action, self.values = root, platform, action, values
        self.account = values["account"]
        self.scenario = scenario
        self.name, _, param = scenario.partition(":")
        self.param = param if ":" in scenario else None
        self.cookies = os.path.join(root, "cookies")
        self.qr_path = None
        self.tags = split_tags(values.get("tags"))
        # 快手 types only the first three topics and drops the rest without a word.
        self.kept = self.tags[:3] if platform == "kuaishou" else list(self.tags)

    @property
    def cookie_file(self):
        return os.path.join(self.cookies, "%s_%s.json" % (self.platform, self.account))

    @property
    def label(self):
        return PLATFORM_LABELS[self.platform]


# ---- scenario parameters: each returns the parsed parameter or raises ValueError -------------

def no_param(text):
    if text is not None:
        raise ValueError(text)


def seconds(text):
    value = float(text)
    if not value >= 0:
        raise ValueError(text)
    return value


def optional_seconds(text):
    return 0.0 if text is None else seconds(text)


def renew_param(text):
    delay, _, count = text.partition(":")
    count = int(count) if count else 1
    if count < 1:
        raise ValueError(text)
    return seconds(delay), count


def sms_param(text):
    if text is None:
        return 0.5, None
    poll, _, code = text.partition(":")
    return seconds(poll) if poll else 0.5, code or None


EXPIRY_WORDINGS = ("precheck", "invalid", "missing", "redirect")


def expiry_param(text):
    if text is None:
        return "precheck"
    if text not in EXPIRY_WORDINGS:
        raise ValueError(text)
    return text


# The engine's skip lines (optional steps that fail open); {name} and {topic} come from the run.
SKIPS = [
    ("cover_dialog", "WARNING", "封面弹窗打不开，跳过自定义封面继续发布（交给推荐封面兜底）"),
    ("collection_missing", "WARNING", "合集下拉框未找到「{name}」，跳过归集，保持未选状态"),
    ("collection_failed", "WARNING", "选择合集失败，跳过归集继续发布: 下拉框未响应（模拟）"),
    ("cover_failed", "WARNING", "封面设置失败，跳过该步骤继续发布（用视频首帧）：上传控件未出现（模拟）"),
    ("topic", "WARNING", "话题『{topic}』未出现候选，跳过该标签继续发布: 候选列表为空（模拟）"),
    ("bgm", "INFO", "音乐「{bgm}」搜索结果为空，小人跳过"),
    ("declaration", "WARNING", "自主声明设置失败，跳过该步骤继续发布：声明弹窗未出现（模拟）"),
]


def skip_param(text):
    keys = [k for k, _, _ in SKIPS]
    if text is None:
        return keys
    chosen = text.split(",")
    if not chosen or any(k not in keys for k in chosen):
        raise ValueError(text)
    return chosen


# ---- scenarios: each returns an exit code to end the run, or None to go on to success ---------

def sc_success(run, _):
    return None


def sc_failed(run, _):
    say_err("模拟失败：平台返回错误（模拟）")
    return 1


def sc_cookie_expired(run, _):
    if run.action == "check":
        say("invalid")
    say_err("cookie is missing or expired")
    return 1


def sc_invalid(run, _):
    if run.action == "check":
        say("invalid")
        return 1
    return sc_failed(run, _)


def sc_no_marker(run, _):
    say("模拟运行结束，未给出完成标记")
    return 0


def sc_exit2(run, _):
    say_err("模拟异常退出（返回码 2）")
    return 2


def sc_crash(run, _):
    say("模拟崩溃")
    crash()


def sc_hang(run, _):
    hang()


def sc_slow(run, pause):
    time.sleep(pause)


def sc_ansi(run, _):
    return None  # the colour sits inside the result line


def sc_invalid_utf8(run, _):
    sys.stdout.flush()
    sys.stdout.buffer.write(PREFIX.encode("utf-8") + b"bad bytes \xff\xfe\xc3( end\n")
    sys.stdout.buffer.flush()


def sc_huge(run, mb):
    total = int(mb * 1024 * 1024)
    line = (PREFIX + "模拟大量输出 " + "x" * 1000 + "\n").encode("utf-8")
    out = sys.stdout.buffer
    sys.stdout.flush()
    written = 0
    while written < total:  # whole lines only, so each one keeps its prefix
        out.write(line)
        written += len(line)
    out.flush()


def sc_debug_files(run, _):
    write_debug_files(run.root, run.platform, run.account, run.action, named=run.name == "debug_files")
    say("模拟调试文件已写入：%s" % run.root)


def sc_debug_slow(run, pause):
    write_debug_files(run.root, run.platform, run.account, run.action)
    say("模拟调试文件已写入：%s" % run.root)
    time.sleep(pause)


def sc_grandchild_hang(run, _):
    start_grandchild(run.root)
    hang()


def sc_read_stdin(run, _):
    data = sys.stdin.buffer.read()
    say("标准输入已读完：%d 字节" % len(data))


def precheck_text(run):
    return ("%s cookie is missing or expired: %s. Run `sau %s login --account %s` first."
            % (PLATFORM_NAMES[run.platform], run.cookie_file, run.platform, run.account))


def sc_expired(run, wording):
    if run.action == "check":
        say("invalid")
        return 1
    if wording == "precheck":
        say_err(precheck_text(run))
        return 1
    log("WARNING", "🍪", "cookie 已失效，页面被跳转到登录页，得重新登录一下")
    if wording == "invalid":
        say_err("cookie文件已失效，请先完成%s登录: %s" % (run.label, run.cookie_file))
    elif wording == "missing":
        say_err("cookie文件不存在，请先完成%s登录: %s" % (run.label, run.cookie_file))
    else:
        say_err("视频号 cookie 已失效（被跳转到登录页），请重新扫码登录后再发布")
    return 1


def sc_strict_cookie(run, _):
    # The engine's own pre-check: no credential file, no upload and no valid check.
    if run.action == "login" or os.path.isfile(run.cookie_file):
        return None
    return sc_expired(run, "precheck")


def sc_skip(run, keys):
    names = {"name": run.values.get("collection") or "默认合集",
             "topic": run.kept[0] if run.kept else "日常",
             "bgm": run.values.get("bgm") or "热门音乐"}
    for key, level, text in SKIPS:
        if key in keys:
            log(level, "⚠️", text.format(**names))


def sc_sms(run, param):
    poll, expected = param
    path = os.path.join(run.root, "verify_code.txt")
    log("INFO", "📩", "等待验证码输入；可在交互终端直接输入，或写入文件: %s" % path)
    while True:
        try:
            with open(path, encoding="utf-8") as f:
                code = f.read().strip()
        except (OSError, ValueError):
            code = ""
        if code:
            log("INFO", "📩", "已获取验证码，准备填入: %s" % code)
            log_event(run.root, "code", code=code)
            try:
                os.remove(path)
            except OSError:
                pass
            log("INFO", "🧹", "验证码文件已清理")
            if expected is None or code == expected:
                log("SUCCESS", "✅", "验证码处理完成，继续发布流程")
                return None
            log("WARNING", "⚠️", "验证码不正确（模拟），继续等待新的验证码")
        time.sleep(poll)


def qr_stamped_path(run, previous=None):
    while True:
        stamp = datetime.datetime.now().strftime("%Y%m%d_%H%M%S")
        path = os.path.join(run.cookies, "%s_%s_login_qrcode_%s.png" % (run.platform, run.account, stamp))
        if path != previous:
            return path
        time.sleep(0.05)  # one image per second: wait for the next stamp


def save_qr(run, path, seed):
    os.makedirs(run.cookies, exist_ok=True)
    write_bytes(path, qr_png(seed))
    log("INFO", "📱", "二维码已经准备好啦，已保存到: %s" % path)


def remove_qr(run, path):
    if path and os.path.exists(path):
        os.remove(path)
        log("INFO", "🧹", "临时二维码文件已清理: %s" % path)


def sc_qr_login(run, wait):
    time.sleep(wait)


def sc_qr_renew(run, param):
    delay, count = param
    for i in range(count):
        time.sleep(delay)
        old = run.qr_path
        run.qr_path = qr_stamped_path(run, old)
        save_qr(run, run.qr_path, i + 2)
        remove_qr(run, old)
    time.sleep(delay)


def sc_upload_wait(run, pause):
    log("INFO", "⏳", "视频上传中，视频号最长等待 3600 秒")
    start = time.monotonic()
    tick = 1
    while True:
        left = pause - (time.monotonic() - start)
        if left <= 0:
            break
        time.sleep(min(left, 1.0))
        if time.monotonic() - start < pause:
            log("INFO", "⏳", "视频仍在上传，已等待 %d 秒" % tick)
            tick += 1
    log("INFO", "⏳", "视频上传完成")


# ---- scenarios of single features, kept as their tests know them ------------------------------
# Their lines are plain lines (the prefix first) that carry the engine's text, some of them laid
# out like its log; a test of a feature reads them as they are, so they stay word for word.

def say_log(level, message):
    """A plain line laid out like the engine's coloured log line, its time to the second."""
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    say("\x1b[32m%s\x1b[0m | \x1b[1m%-8s\x1b[0m | \x1b[1m%s\x1b[0m" % (stamp, level, message))


def sc_verdict_expired_cn(run, _):
    say("2026-01-01 10:00:00 | WARNING | cookie 已失效，得重新登录一下")
    say_err("cookie文件已失效，请先完成抖音登录: %s" % run.cookie_file)
    return 1


def sc_verdict_usage(run, _):
    # argparse's refusal as a run that started prints it (each line with the prefix).
    say_err("usage: sau %s %s [-h] --account ACCOUNT --title TITLE" % (run.platform, run.action))
    say_err("sau %s %s: error: argument --title: expected one argument" % (run.platform, run.action))
    return 2


def sc_verdict_sms_hang(run, _):
    say("2026-01-01 10:00:00 | INFO | 等待验证码输入；可在交互终端直接输入，或写入文件: %s"
        % os.path.join(run.root, "verify_code.txt"))
    hang()


def sc_verdict_skip(run, _):
    say("2026-01-01 10:00:00 | WARNING | 封面弹窗打不开，跳过自定义封面继续发布（交给推荐封面兜底）")
    say("2026-01-01 10:00:01 | WARNING | 合集下拉框未找到「日常」，跳过归集，保持未选状态")


# The SMS wait of smsqr_sms: polls quickly, and 000000 stands for a wrong code.
SMSQR_POLL = 0.05
SMSQR_WRONG_CODE = "000000"


def sc_smsqr_sms(run, _):
    path = os.path.join(run.root, "verify_code.txt")
    say_log("INFO", "📨 等待验证码输入；可在交互终端直接输入，或写入文件: %s" % path)
    while True:
        try:
            with open(path, encoding="utf-8") as f:
                code = f.read().strip()
        except (OSError, ValueError):
            code = ""
        if code:
            say_log("INFO", "✅ 已获取验证码，准备填入: %s" % code)
            with open(os.path.join(run.root, "sim_sms_received.txt"), "a", encoding="utf-8") as f:
                f.write(code + "\n")
            try:
                os.remove(path)
            except OSError:
                pass
            say_log("INFO", "🧹 验证码文件已清理")
            if code != SMSQR_WRONG_CODE:
                say_log("INFO", "✅ 验证码处理完成，继续发布流程")
                return None
            say_log("WARNING", "⚠️ 模拟：验证码错误，继续等待")
        time.sleep(SMSQR_POLL)


def sc_smsqr_qr(run, delay):
    """A login's QR image renewed once after `delay` seconds, then `delay` more. The last image
    stays behind: removing it is the application's part."""
    if run.action != "login":
        return None
    os.makedirs(run.cookies, exist_ok=True)
    first = qr_stamped_path(run)
    write_bytes(first, qr_png(1))
    say_log("INFO", "📱 二维码已经准备好啦，已保存到: %s" % first)
    time.sleep(delay)
    second = qr_stamped_path(run, first)
    write_bytes(second, qr_png(2))
    say_log("INFO", "🔄 二维码已过期，已刷新，已保存到: %s" % second)
    os.remove(first)
    say_log("INFO", "🧹 临时二维码文件已清理: %s" % first)
    time.sleep(delay)
    run.qr_path = None
    return None


def smsqr_delay(text):
    return 1.0 if text is None else seconds(text)


# Scenarios that save their login's QR images themselves.
OWN_QR = ("smsqr_qr",)


# name -> (parameter reader, behaviour). A name with a parameter is written "name:param".
SCENARIOS = {
    "success": (no_param, sc_success),
    "failed": (no_param, sc_failed),
    "cookie_expired": (no_param, sc_cookie_expired),
    "invalid": (no_param, sc_invalid),
    "no_marker": (no_param, sc_no_marker),
    "exit2": (no_param, sc_exit2),
    "crash": (no_param, sc_crash),
    "hang": (no_param, sc_hang),
    "slow": (seconds, sc_slow),
    "ansi": (no_param, sc_ansi),
    "invalid_utf8": (no_param, sc_invalid_utf8),
    "huge": (seconds, sc_huge),
    "debug_files": (no_param, sc_debug_files),
    "debug_files_anon": (no_param, sc_debug_files),
    "debug_slow": (seconds, sc_debug_slow),
    "grandchild_hang": (no_param, sc_grandchild_hang),
    "read_stdin": (no_param, sc_read_stdin),
    "expired": (expiry_param, sc_expired),
    "strict_cookie": (no_param, sc_strict_cookie),
    "skip": (skip_param, sc_skip),
    "sms": (sms_param, sc_sms),
    "qr_login": (optional_seconds, sc_qr_login),
    "qr_renew": (renew_param, sc_qr_renew),
    "upload_wait": (seconds, sc_upload_wait),
    "verdict_expired_cn": (no_param, sc_verdict_expired_cn),
    "verdict_usage": (no_param, sc_verdict_usage),
    "verdict_skip": (no_param, sc_verdict_skip),
    "verdict_sms_hang": (no_param, sc_verdict_sms_hang),
    "smsqr_sms": (no_param, sc_smsqr_sms),
    "smsqr_qr": (smsqr_delay, sc_smsqr_qr),
}


def read_scenario(run):
    entry = SCENARIOS.get(run.name)
    if entry is None:
        raise ValueError(run.scenario)
    return entry[0](run.param)


def py_len(value):
    return len(value) if isinstance(value, str) else 0


def refusal_in_run(run):
    """The engine's own refusals, raised after it started (exit 1)."""
    if run.action not in ("upload-video", "upload-note"):
        return None
    if run.platform == "douyin" and run.action == "upload-note":
        title = py_len(run.values.get("title"))
        body = run.values.get("note")
        notef = run.values.get("notef")
        if isinstance(notef, str):
            try:
                with open(notef, encoding="utf-8") as f:
                    body = f.read()
            except OSError as e:
                return "无法读取正文文件: %s" % e
        if title > 20:
            return "标题不能超过20字符，当前: %d字符" % title
        if py_len(body) > 1000:
            return "正文不能超过1000字符，当前: %d字符" % py_len(body)
        if len(run.values.get("images") or []) > 35:
            return "图文模式下最多只支持上传 35 张图片"
    if run.platform == "xiaohongshu" and len(run.tags) > 10:
        return "错误：小红书标签最多 10 个，当前提供了 %d 个: %s" % (len(run.tags), run.tags)
    return None


def renew_credential(run):
    """Every successful upload rewrites the account's credential file (the login is renewed)."""
    if not os.path.isfile(run.cookie_file):
        return
    try:
        with open(run.cookie_file, encoding="utf-8") as f:
            renewals = int(json.load(f).get("renewals", 0))
    except (OSError, ValueError, AttributeError, TypeError):
        renewals = 0
    write_credential(run, renewals + 1)
    log("INFO", "🍪", "登录状态已续期，cookie 文件已更新")


def write_credential(run, renewals):
    os.makedirs(run.cookies, exist_ok=True)
    with open(run.cookie_file, "w", encoding="utf-8") as f:
        json.dump({"simulated": True, "platform": run.platform, "account": run.account,
                   "note": "模拟凭据，未连接任何平台", "renewals": renewals}, f, ensure_ascii=False)


def result_line(run):
    colour = run.name == "ansi"
    name = PLATFORM_NAMES[run.platform]
    if run.action == "login":
        word = "\x1b[32mcompleted\x1b[0m" if colour else "completed"
        return "%s login flow %s: %s" % (name, word, run.cookie_file)
    if run.action == "check":
        return "\x1b[1mva\x1b[32mlid\x1b[0m" if colour else "valid"
    word = "\x1b[32msubmitted\x1b[0m" if colour else "submitted"
    if run.action == "upload-note":
        return "%s note upload %s: %d images" % (name, word, len(run.values["images"] or []))
    return "%s video upload %s: %s" % (name, word, run.values["file"])


def asks_for_help(argv):
    return any(arg in ("-h", "--help") for arg in argv)


def run(argv):
    platform = argv[0] if len(argv) > 0 else None
    action = argv[1] if len(argv) > 1 else None
    # A question about the options is no run: argparse answers it (or refuses the command line)
    # before the engine's code starts, so nothing is logged and the data root is not touched.
    try:
        namespace = build_parser().parse_args(argv)
    except HelpShown:
        return 0
    except SystemExit as e:
        # argparse has printed its usage and the reason on standard error.
        if not asks_for_help(argv):
            log_run(data_root(), platform, action, account_in(argv), "usage_error", argv)
        return e.code if isinstance(e.code, int) else 2

    root = data_root()
    values = parsed_values(platform, action, namespace)
    account = values["account"]
    scenario = choose_scenario(root, platform, account, action)
    r = Run(root, platform, action, values, scenario)
    log_run(root, platform, action, account, scenario, argv, dict(GIVEN), values, r.tags, r.kept)
    if os.environ.get("TARN_SIM_ECHO_ARGV") == "1":
        say("ARGV_JSON:" + json.dumps(argv, ensure_ascii=False))
    if os.environ.get("TARN_SIM_ECHO_CWD") == "1":
        say_err("CWD:" + os.getcwd())
    try:
        param = read_scenario(r)
    except (ValueError, TypeError, AttributeError):
        say_err("error: unknown scenario: %s" % scenario)
        return 2

    # Neither the account nor the scenario name is echoed: either could spell a marker.
    log("INFO", "🚀", "模拟运行：%s %s" % (platform, action))
    if action in ("login", "upload-video"):
        log("INFO", "🌐", "浏览器以%s模式启动" % ("有头（headed）" if values.get("headed") else "无头（headless）"))
    if action == "login" and r.name not in OWN_QR:
        if r.name.startswith("qr_"):
            r.qr_path = qr_stamped_path(r)
        else:
            r.qr_path = os.path.join(r.cookies, "%s_%s_login_qrcode_%d.png" % (platform, account, os.getpid()))
        save_qr(r, r.qr_path, 1)
    refusal = refusal_in_run(r)
    if refusal:
        log("ERROR", "❌", refusal)
        say_err(refusal)
        return 1

    code = SCENARIOS[r.name][1](r, param)
    if code is not None:
        return code

    if action == "login":
        write_credential(r, 0)
        remove_qr(r, r.qr_path)
    elif action != "check":
        if values.get("draft"):
            log("INFO", "💾", "已保存为草稿，未发布")
        renew_credential(r)
    say(result_line(r))
    return 0


def main():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8", errors="replace")
        except (AttributeError, ValueError):
            pass
    return run(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
