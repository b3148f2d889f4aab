// Cold start of the real application to its main window shown (target < 400 ms, median of
// several starts on a fresh data folder each), and the resident memory of the idle application
// about one second after start (target < 80 MB).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#ifndef TARN_BENCH_APP_EXE
#error "TARN_BENCH_APP_EXE must name the application"
#endif

namespace {

constexpr int RUNS = 7;

QProcessEnvironment app_env(const QString& base) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARN_BASE_DIR"), base);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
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
    qint64 rss_kb = -1;
    qint64 wall_ms = -1;
};

Start start_once() {
    Start s;
    QTemporaryDir base;
    QProcess app;
    app.setProcessEnvironment(app_env(base.path()));
    QElapsedTimer wall;
    wall.start();
    app.start(QStringLiteral(TARN_BENCH_APP_EXE), {QStringLiteral("--selfcheck")});
    if (!app.waitForStarted(10000))
        return s;
    QByteArray err;
    const QRegularExpression re(QStringLiteral("startup_ms=(\\d+)"));
    // The self-check ends the app 1500 ms after start; sample its memory while it idles.
    while (app.state() == QProcess::Running) {
        app.waitForReadyRead(20);
        err += app.readAllStandardError();
        if (s.startup_ms < 0) {
            const auto m = re.match(QString::fromUtf8(err));
            if (m.hasMatch()) {
                s.startup_ms = m.captured(1).toLongLong();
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
    return s;
}

double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    std::vector<double> startup, rss;
    start_once(); // warms the page cache with the executable and the Qt libraries
    for (int i = 0; i < RUNS; ++i) {
        const Start s = start_once();
        if (s.startup_ms < 0) {
            std::fprintf(stderr, "run %d: no startup_ms line\n", i + 1);
            continue;
        }
        startup.push_back(double(s.startup_ms));
        if (s.rss_kb > 0)
            rss.push_back(double(s.rss_kb) / 1024.0);
    }
    if (startup.empty())
        return 1;
    std::sort(startup.begin(), startup.end());
    std::printf("cold start to main window shown: median %.0f ms  (min %.0f, max %.0f, %zu starts)  (target "
                "< 400 ms)\n",
                median(startup), startup.front(), startup.back(), startup.size());
    std::printf("idle VmRSS ~1 s after start:     median %.1f MB  (target < 80 MB)\n", median(rss));
    return 0;
}
