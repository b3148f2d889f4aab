#!/bin/sh
"true" '''\'
# Shell part: run this file with a real interpreter, not a version-manager shim that costs a second.
for p in /usr/bin/python3 /usr/local/bin/python3; do [ -x "$p" ] && exec "$p" "$0" "$@"; done
exec python3 "$0" "$@"
'''
"""Simulator of the SAU publishing engine's command line, for development and tests.

It speaks the engine's contract (arguments, exit codes, output markers, credential files,
login QR images, debug files) but never contacts any platform: every line it prints says so.
The behaviour of a run is chosen by a scenario; see README.md beside this file.
"""

import datetime
import json
import os
import signal
import subprocess
import sys
import time

PREFIX = "[SAU 模拟器·未连接任何平台] "
PLATFORMS = ("douyin", "xiaohongshu", "kuaishou", "tencent")
ACTIONS = ("login", "check", "upload-video", "upload-note")
# Options per action: name -> takes a value (True), a list of values ("list") or nothing (False).
OPTIONS = {
    "login": {"--account": True, "--headed": False},
    "check": {"--account": True},
    "upload-video": {"--account": True, "--title": True, "--file": True, "--desc": True,
                     "--tags": True, "--schedule": True, "--thumbnail": True,
                     "--thumbnail-landscape": True},
    "upload-note": {"--account": True, "--title": True, "--images": "list", "--note": True,
                    "--tags": True, "--schedule": True},
}
# Only these platforms take a second, 4:3 cover.
LANDSCAPE_COVER_PLATFORMS = ("douyin", "tencent")
REQUIRED = {
    "login": ("--account",),
    "check": ("--account",),
    "upload-video": ("--account", "--title", "--file", "--desc"),
    "upload-note": ("--account", "--title", "--images", "--note"),
}
SIMPLE_SCENARIOS = ("success", "failed", "cookie_expired", "invalid", "no_marker", "exit2", "crash",
                    "hang", "ansi", "invalid_utf8", "debug_files", "debug_files_anon", "grandchild_hang",
                    "read_stdin")
USAGE = ("usage: sau_cli.py <platform> <action> --account <name> [options]\n"
         "  login --headed | check | upload-video --title T --file F --desc D [--tags a,b] [--schedule S]\n"
         "    [--thumbnail P] [--thumbnail-landscape P]\n"
         "  | upload-note --title T --images P1 ... PN --note N [--tags a,b] [--schedule S]")


class UsageError(Exception):
    pass


def say(text="", stream=None):
    stream = stream or sys.stdout
    for line in str(text).split("\n"):
        stream.write(PREFIX + line + "\n")
    stream.flush()


def say_err(text):
    say(text, sys.stderr)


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


def parse_args(argv):
    """Returns (platform, action, options). Raises UsageError; fills what it could read first."""
    parsed = {"platform": argv[0] if len(argv) > 0 else None,
              "action": argv[1] if len(argv) > 1 else None,
              "options": {}}
    if len(argv) < 2:
        raise UsageError("missing platform or action", parsed)
    platform, action = argv[0], argv[1]
    allowed = OPTIONS.get(action, {"--account": True})
    options = parsed["options"]
    i = 2
    while i < len(argv):
        name, glued = argv[i], None
        # "--name=value" in one argument is the value, whatever it starts with.
        if name.startswith("--") and "=" in name and allowed.get(name.split("=", 1)[0]) is True:
            name, glued = name.split("=", 1)
        kind = allowed.get(name)
        if kind is None:
            # Still pick up the account for the runs log before refusing.
            if name == "--account" and i + 1 < len(argv):
                options["--account"] = argv[i + 1]
            raise UsageError("unrecognized argument: %s" % name, parsed)
        if name in options:
            raise UsageError("argument given twice: %s" % name, parsed)
        if kind is False:
            options[name] = True
            i += 1
        elif kind == "list":
            values = []
            i += 1
            while i < len(argv) and argv[i].split("=", 1)[0] not in allowed:
                values.append(argv[i])
                i += 1
            if not values:
                raise UsageError("%s expects at least one value" % name, parsed)
            options[name] = values
        elif glued is not None:
            options[name] = glued
            i += 1
        else:
            if i + 1 >= len(argv):
                raise UsageError("%s expects a value" % name, parsed)
            options[name] = argv[i + 1]
            i += 2
    if platform not in PLATFORMS:
        raise UsageError("invalid platform: %s" % platform, parsed)
    if action not in ACTIONS:
        raise UsageError("invalid action: %s" % action, parsed)
    for name in REQUIRED[action]:
        if name not in options:
            raise UsageError("the following argument is required: %s" % name, parsed)
    if "--thumbnail-landscape" in options and platform not in LANDSCAPE_COVER_PLATFORMS:
        raise UsageError("unrecognized argument: --thumbnail-landscape", parsed)
    for name in ("--thumbnail", "--thumbnail-landscape"):
        if name in options and not os.path.isfile(options[name]):
            raise UsageError("%s: file not found: %s" % (name, options[name]), parsed)
    return parsed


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


def check_scenario(scenario):
    if scenario in SIMPLE_SCENARIOS:
        return
    for prefix in ("slow:", "huge:", "debug_slow:"):
        if scenario.startswith(prefix):
            try:
                if float(scenario[len(prefix):]) >= 0:
                    return
            except ValueError:
                pass
    raise UsageError("unknown scenario: %s" % scenario, None)


def log_run(root, platform, action, account, scenario, argv, options):
    record = {
        "time": datetime.datetime.now().isoformat(timespec="milliseconds"),
        "pid": os.getpid(),
        "platform": platform,
        "action": action,
        "account": account,
        "scenario": scenario,
        "argv": argv,
        "options": options,
    }
    line = json.dumps(record, ensure_ascii=False) + "\n"
    with open(os.path.join(root, "sim_runs.jsonl"), "a", encoding="utf-8") as f:
        f.write(line)
        f.flush()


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


def success_line(action, scenario):
    colour = scenario == "ansi"
    if action == "login":
        return "login flow \x1b[32mcompleted\x1b[0m" if colour else "login flow completed"
    if action == "check":
        return "cookie \x1b[1mva\x1b[32mlid\x1b[0m" if colour else "cookie valid"
    return "upload \x1b[32msubmitted\x1b[0m" if colour else "upload submitted"


def run(argv):
    root = data_root()
    try:
        parsed = parse_args(argv)
    except UsageError as e:
        info = e.args[1] or {"platform": None, "action": None, "options": {}}
        account = info["options"].get("--account")
        log_run(root, info["platform"], info["action"], account, "usage_error", argv, info["options"])
        say_err(USAGE)
        say_err("error: %s" % e.args[0])
        return 2

    platform, action = parsed["platform"], parsed["action"]
    options = parsed["options"]
    account = options["--account"]
    scenario = choose_scenario(root, platform, account, action)
    log_run(root, platform, action, account, scenario, argv, options)
    if os.environ.get("TARN_SIM_ECHO_ARGV") == "1":
        say("ARGV_JSON:" + json.dumps(argv, ensure_ascii=False))
    if os.environ.get("TARN_SIM_ECHO_CWD") == "1":
        say_err("CWD:" + os.getcwd())
    try:
        check_scenario(scenario)
    except UsageError as e:
        say_err("error: %s" % e.args[0])
        return 2

    # Neither the account nor the scenario name is echoed: either could spell a marker.
    say("模拟运行：%s %s" % (platform, action))

    cookies = os.path.join(root, "cookies")
    qr_path = None
    if action == "login":
        os.makedirs(cookies, exist_ok=True)
        qr_path = os.path.join(cookies, "%s_%s_login_qrcode_%d.png" % (platform, account, os.getpid()))
        with open(qr_path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\nsimulated QR code\n")
        say("模拟二维码已生成：%s" % qr_path)

    if scenario.startswith("slow:"):
        time.sleep(float(scenario[len("slow:"):]))
    elif scenario.startswith("huge:"):
        total = int(float(scenario[len("huge:"):]) * 1024 * 1024)
        line = (PREFIX + "模拟大量输出 " + "x" * 1000 + "\n").encode("utf-8")
        out = sys.stdout.buffer
        sys.stdout.flush()
        written = 0
        while written < total:  # whole lines only, so each one keeps its prefix
            out.write(line)
            written += len(line)
        out.flush()
    elif scenario == "crash":
        say("模拟崩溃")
        crash()
    elif scenario == "hang":
        hang()
    elif scenario == "exit2":
        say_err("模拟异常退出（返回码 2）")
        return 2
    elif scenario == "no_marker":
        say("模拟运行结束，未给出完成标记")
        return 0
    elif scenario == "cookie_expired":
        if action == "check":
            say("cookie invalid")
        say_err("cookie is missing or expired")
        return 1
    elif scenario == "invalid" and action == "check":
        say("cookie invalid")
        return 1
    elif scenario in ("failed", "invalid"):
        say_err("模拟失败：平台返回错误（模拟）")
        return 1
    elif scenario == "invalid_utf8":
        sys.stdout.flush()
        sys.stdout.buffer.write(PREFIX.encode("utf-8") + b"bad bytes \xff\xfe\xc3( end\n")
        sys.stdout.buffer.flush()
    elif scenario in ("debug_files", "debug_files_anon"):
        write_debug_files(root, platform, account, action, named=scenario == "debug_files")
        say("模拟调试文件已写入：%s" % root)
    elif scenario.startswith("debug_slow:"):
        write_debug_files(root, platform, account, action)
        say("模拟调试文件已写入：%s" % root)
        time.sleep(float(scenario[len("debug_slow:"):]))
    elif scenario == "grandchild_hang":
        start_grandchild(root)
        hang()
    elif scenario == "read_stdin":
        data = sys.stdin.buffer.read()
        say("标准输入已读完：%d 字节" % len(data))

    if action == "login":
        with open(os.path.join(cookies, "%s_%s.json" % (platform, account)), "w", encoding="utf-8") as f:
            json.dump({"simulated": True, "platform": platform, "account": account,
                       "note": "模拟凭据，未连接任何平台"}, f, ensure_ascii=False)
        if qr_path and os.path.exists(qr_path):
            os.remove(qr_path)
    say(success_line(action, scenario))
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
