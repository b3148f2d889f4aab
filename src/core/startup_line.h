#pragma once

// The line a start prints at its first event loop turn after the window is shown, when start-up
// timing is asked for. The application and the start-up benchmark's bare window print the same
// line, and the benchmark reads both the same way.

#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarn::startup_line {

// Milliseconds and processor time since `main`, processor time since the process began (loading
// the libraries included), and the steady clock's reading, which the benchmark holds against the
// moment it launched the program.
inline void print(const QElapsedTimer& since_main, std::clock_t cpu_at_main) {
    const std::clock_t cpu_now = std::clock();
    std::fprintf(stderr, "startup_ms=%lld cpu_ms=%lld process_cpu_ms=%lld shown_at_ns=%lld\n",
                 static_cast<long long>(since_main.elapsed()),
                 static_cast<long long>((cpu_now - cpu_at_main) * 1000 / CLOCKS_PER_SEC),
                 static_cast<long long>(cpu_now * 1000 / CLOCKS_PER_SEC),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count()));
    std::fflush(stderr);
}

} // namespace tarn::startup_line
