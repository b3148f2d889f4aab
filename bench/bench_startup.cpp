// Cold start of the real application to its main window shown (median of several starts), timed
// from its launch and from its main, and the resident memory of the idle application about one
// second after start, on an empty data folder (targets < 400 ms, < 80 MB) and on the seeded
// histories TARN_BENCH_SCALES names (1× and 10× when it is not set; run_all.sh adds 100×). Targets:
// within 3× of a bare Qt window measured in the same run, < 90 MB (< 60 MB at 100×).
// `bench_startup repair` times the window of a start that has 500,000 interrupted items to repair.
#include "bench_data.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#ifndef TARN_BENCH_APP_EXE
#error "TARN_BENCH_APP_EXE must name the application"
#endif
#ifndef TARN_BENCH_FLOOR_EXE
#error "TARN_BENCH_FLOOR_EXE must name the bare window program"
#endif

namespace {

constexpr int RUNS = 7;

// The platform the starts are measured on: offscreen unless TARN_BENCH_STARTUP_QPA names
// another, e.g. "xcb" under xvfb-run, where the bare window pays for a real window system too.
QString startup_platform() {
    const QString chosen = qEnvironmentVariable("TARN_BENCH_STARTUP_QPA");
    return chosen.isEmpty() ? QStringLiteral("offscreen") : chosen;
}

QProcessEnvironment app_env(const QString& base) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARN_BASE_DIR"), base);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), startup_platform());
    env.insert(QStringLiteral("TARN_STARTUP_TIMING"), QStringLiteral("1"));
    return env;
}

// kB of a /proc/<pid>/status field, -1 when unreadable.
qint64 proc_status_kb(qint64 pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

struct Start {
    qint64 startup_ms = -1;
    qint64 cpu_ms = -1; // processor time since main, all threads
    qint64 rss_kb = -1;
    qint64 wall_ms = -1;
    // From the moment this benchmark launched the program (the user's double-click), loading the
    // libraries included, to the window shown; and the processor time of the whole process.
    double launch_ms = -1;
    qint64 launch_cpu_ms = -1;
    QString phases; // "name=ms" of each start-up step the app reports, in order
};

// `base` empty: a fresh temporary data folder.
Start start_once(const QString& exe, const QString& base, const QStringList& extra_args = {}) {
    Start s;
    QTemporaryDir fresh;
    QProcess app;
    app.setProcessEnvironment(app_env(base.isEmpty() ? fresh.path() : base));
    QElapsedTimer wall;
    wall.start();
    const auto launched = std::chrono::steady_clock::now();
    app.start(exe, QStringList{QStringLiteral("--selfcheck")} + extra_args);
    if (!app.waitForStarted(10000))
        return s;
    QByteArray err;
    const QRegularExpression re(
        QStringLiteral("startup_ms=(\\d+) cpu_ms=(\\d+) process_cpu_ms=(\\d+) shown_at_ns=(\\d+)"));
    // The self-check ends the app 1500 ms after start; sample its memory while it idles.
    while (app.state() == QProcess::Running) {
        app.waitForReadyRead(20);
        err += app.readAllStandardError();
        if (s.startup_ms < 0) {
            const auto m = re.match(QString::fromUtf8(err));
            if (m.hasMatch()) {
                s.startup_ms = m.captured(1).toLongLong();
                s.cpu_ms = m.captured(2).toLongLong();
                s.launch_cpu_ms = m.captured(3).toLongLong();
                const qint64 launched_ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(launched.time_since_epoch()).count();
                s.launch_ms = double(m.captured(4).toLongLong() - launched_ns) / 1e6;
                s.wall_ms = wall.elapsed();
            }
        }
        if (s.startup_ms >= 0 && s.rss_kb < 0 && wall.elapsed() >= s.wall_ms + 1000)
            s.rss_kb = proc_status_kb(app.processId(), "VmRSS");
    }
    app.waitForFinished(10000);
    err += app.readAllStandardError();
    if (app.exitCode() != 0)
        std::fprintf(stderr, "app exited with %d:\n%s\n", app.exitCode(), err.constData());
    const QRegularExpression phase(QStringLiteral("startup_phase (\\w+=\\d+)"));
    QStringList phases;
    for (auto it = phase.globalMatch(QString::fromUtf8(err)); it.hasNext();)
        phases << it.next().captured(1);
    s.phases = phases.join(QLatin1Char(' '));
    return s;
}

double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    double startup_ms = -1;
    double cpu_ms = -1;
    double min_ms = -1;
    double max_ms = -1;
    double rss_mb = -1;
    double launch_ms = -1;
    double launch_cpu_ms = -1;
    size_t starts = 0;
    QString phases; // of the median start
};

Figures summarise(const std::vector<Start>& starts) {
    Figures f;
    std::vector<double> startup, cpu, rss, launch, launch_cpu;
    std::vector<std::pair<double, QString>> phases;
    for (const Start& s : starts) {
        startup.push_back(double(s.startup_ms));
        cpu.push_back(double(s.cpu_ms));
        launch.push_back(s.launch_ms);
        launch_cpu.push_back(double(s.launch_cpu_ms));
        phases.emplace_back(double(s.startup_ms), s.phases);
        if (s.rss_kb > 0)
            rss.push_back(double(s.rss_kb) / 1024.0);
    }
    if (startup.empty())
        return f;
    std::sort(startup.begin(), startup.end());
    f.startup_ms = median(startup);
    f.cpu_ms = median(cpu);
    f.launch_ms = median(launch);
    f.launch_cpu_ms = median(launch_cpu);
    f.min_ms = startup.front();
    f.max_ms = startup.back();
    f.rss_mb = median(rss);
    f.starts = startup.size();
    std::sort(phases.begin(), phases.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    f.phases = phases[phases.size() / 2].second;
    return f;
}

struct Subject {
    QString exe;
    QString base; // empty: a fresh data folder each start
    QStringList args;
    std::vector<Start> starts;
};

// Round after round, each subject starts once, so a machine that slows down or speeds up in the
// middle of the benchmark weighs on the floor and the application alike.
void measure_interleaved(std::vector<Subject>& subjects, int runs) {
    for (Subject& s : subjects) // warms the page cache (and lets a seeded folder settle its first start)
        start_once(s.exe, s.base, s.args);
    for (int i = 0; i < runs; ++i)
        for (Subject& s : subjects) {
            const Start one = start_once(s.exe, s.base, s.args);
            if (one.startup_ms < 0)
                std::fprintf(stderr, "%s run %d: no startup_ms line\n", qPrintable(s.exe), i + 1);
            else
                s.starts.push_back(one);
        }
}

void print(const char* label, const Figures& f, const char* start_target, const char* rss_target) {
    std::printf("%-7s launch to window shown: median %5.0f ms, CPU %.0f ms  (target %s)\n", label,
                f.launch_ms, f.launch_cpu_ms, start_target);
    std::printf(
        "%-7s main to window shown:   median %5.0f ms (min %.0f, max %.0f, %zu starts), CPU %.0f ms\n", label,
        f.startup_ms, f.min_ms, f.max_ms, f.starts, f.cpu_ms);
    std::printf("%-7s idle VmRSS ~1 s after start: median %.1f MB  (target %s)\n", label, f.rss_mb,
                rss_target);
    if (!f.phases.isEmpty())
        std::printf("%-7s ms since main at the end of each step (median start): %s\n", label,
                    qPrintable(f.phases));
}

} // namespace

// A start after a crash in the middle of a long bulk publish, beside the same history without
// anything to repair: every start repairs its copy, so each gets a fresh one.
int repair_starts(const QString& tarn, int interrupted) {
    const QString seeded = bench::seeded_base(10, interrupted);
    const QString plain = bench::seeded_base(10);
    if (seeded.isEmpty() || plain.isEmpty()) {
        std::fprintf(stderr, "could not seed the 10x histories\n");
        return 1;
    }
    constexpr int STARTS = 3;
    std::vector<double> repair_launch, repair_cpu, plain_launch, plain_cpu;
    for (int i = 0; i < STARTS; ++i) {
        QTemporaryDir copy;
        if (!bench::copy_seeded_db(seeded, copy.path()))
            return 1;
        const Start a = start_once(tarn, copy.path());
        const Start b = start_once(tarn, plain);
        if (a.launch_ms < 0 || b.launch_ms < 0)
            return 1;
        repair_launch.push_back(a.launch_ms);
        repair_cpu.push_back(double(a.launch_cpu_ms));
        plain_launch.push_back(b.launch_ms);
        plain_cpu.push_back(double(b.launch_cpu_ms));
    }
    std::printf("10x     window shown after %.0f ms (CPU %.0f ms) with %s items to repair, median of %d\n",
                median(repair_launch), median(repair_cpu), qPrintable(QStringLiteral("%L1").arg(interrupted)),
                STARTS);
    std::printf("10x     window shown after %.0f ms (CPU %.0f ms) with none to repair, the same starts\n",
                median(plain_launch), median(plain_cpu));
    return 0;
}

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QString tarn = QStringLiteral(TARN_BENCH_APP_EXE);
    const QString floor_exe = QStringLiteral(TARN_BENCH_FLOOR_EXE);
    std::printf("platform %s (TARN_BENCH_STARTUP_QPA chooses another)\n", qPrintable(startup_platform()));
    // `bench_startup repair [N]`: only the start with N (500,000) interrupted items to repair.
    if (argc > 1 && QByteArray(argv[1]) == "repair")
        return repair_starts(tarn, argc > 2 ? QByteArray(argv[2]).toInt() : 500000);
    bool ok = true;
    std::vector<Subject> subjects{
        {floor_exe, {}, {}, {}},
        // The same bare window with one line of Chinese text: what the first CJK text costs anywhere.
        {floor_exe, {}, {QStringLiteral("--with-text")}, {}},
        {tarn, {}, {}, {}},
    };
    const std::vector<int> scales = bench::scales();
    for (int scale : scales) {
        const QString base = bench::seeded_base(scale);
        if (base.isEmpty()) {
            std::fprintf(stderr, "could not seed the %dx history\n", scale);
            return 1;
        }
        subjects.push_back({tarn, base, {}, {}});
    }
    measure_interleaved(subjects, RUNS);

    const Figures floor = summarise(subjects[0].starts);
    const Figures floor_text = summarise(subjects[1].starts);
    const Figures empty = summarise(subjects[2].starts);
    if (floor.starts == 0 || floor_text.starts == 0 || empty.starts == 0)
        return 1;
    std::printf(
        "floor   bare Qt window + tree view: launch to window shown median %.0f ms (CPU %.0f ms), main to "
        "window shown %.0f ms (CPU %.0f ms), idle VmRSS %.1f MB\n",
        floor.launch_ms, floor.launch_cpu_ms, floor.startup_ms, floor.cpu_ms, floor.rss_mb);
    std::printf("floor+t the same with one line of Chinese text: launch to window shown median %.0f ms (CPU "
                "%.0f ms), "
                "main to window shown %.0f ms (CPU %.0f ms)\n",
                floor_text.launch_ms, floor_text.launch_cpu_ms, floor_text.startup_ms, floor_text.cpu_ms);
    print("empty", empty, "< 400 ms", "< 80 MB");
    for (size_t i = 0; i < scales.size(); ++i) {
        const Figures f = summarise(subjects[3 + i].starts);
        if (f.starts == 0) {
            ok = false;
            continue;
        }
        const QByteArray label = QStringLiteral("%1x").arg(scales[i]).toUtf8();
        const QByteArray target =
            QStringLiteral("<= 3x floor = %1 ms").arg(3 * floor.launch_ms, 0, 'f', 0).toUtf8();
        print(label.constData(), f, target.constData(), scales[i] >= 100 ? "< 60 MB" : "< 90 MB");
        // The target in parentheses puts the comparison in run_all.sh's summary table.
        std::printf(
            "%-7s launch to window shown / floor: %.2fx (CPU %.2fx); / floor with text: %.2fx  (target: "
            "<= 3x floor)\n",
            label.constData(), f.launch_ms / floor.launch_ms, f.launch_cpu_ms / floor.launch_cpu_ms,
            f.launch_ms / floor_text.launch_ms);
        std::printf(
            "%-7s main to window shown / floor: %.2fx (CPU %.2fx); / floor with text: %.2fx (CPU %.2fx)\n",
            label.constData(), f.startup_ms / floor.startup_ms, f.cpu_ms / floor.cpu_ms,
            f.startup_ms / floor_text.startup_ms, f.cpu_ms / floor_text.cpu_ms);
    }
    return ok ? 0 : 1;
}
