#pragma once

// The application the page benchmarks measure in: offscreen unless a platform is chosen, the
// app's own logging quiet, and the font and style sheet the real window uses.

#include "bench_data.h"
#include "bench_util.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QFont>

#include <functional>

namespace bench {

class PageApp {
public:
    PageApp(int& argc, char** argv) : _app((prepare_environment(), argc), argv) {
        QApplication::setFont(tarn::application_font());
        tarn::load_global_stylesheet();
    }

private:
    static void prepare_environment() {
        use_app_heap_settings();
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_LOGGING_RULES", "tarn.*.info=false;tarn.*.debug=false;qt.qpa.*=false");
    }

    QApplication _app;
};

// Exit code of a benchmark that measures the 1× and then the 10× history.
inline int measure_1x_and_10x(const std::function<bool(const char* label, const QString& seeded)>& measure) {
    bool ok = measure("1x", seeded_base(1));
    ok = measure("10x", seeded_base(10)) && ok;
    return ok ? 0 : 1;
}

} // namespace bench
