#pragma once

// Timing helpers shared by the page benchmarks: median wall-clock and thread CPU milliseconds
// (the CPU figure is the steadier one on a shared machine) and the process's resident memory.

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace bench {

// The heap settings the application runs with (see main.cpp): freed heap is kept rather than
// trimmed, so a list built again after the last was freed does not fault its memory in again.
inline void use_app_heap_settings() {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

inline long rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

inline double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Timing {
    double wall = 0;
    double cpu = 0;
    int runs = 0;
};

inline Timing median_ms(int runs, const std::function<void()>& body) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const double c = thread_cpu_ms();
        body();
        cpu.push_back(thread_cpu_ms() - c);
        wall.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2], runs};
}

// One figure line; the summary table of run_all.sh reads the "(target …)" part.
inline void print(const char* what, Timing t, const char* target = nullptr) {
    std::printf("%-46s %8.1f ms wall %8.1f ms cpu (median of %d)", what, t.wall, t.cpu, t.runs);
    if (target)
        std::printf("  (target %s)", target);
    std::printf("\n");
}

} // namespace bench
