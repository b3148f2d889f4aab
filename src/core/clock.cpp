/*
 * Serves the current local time through one replaceable function, held in a function-local static,
 * so now() and now_text() both follow a replacement at once.
 */
#include "core/clock.h"

namespace tarn::clock {

namespace {
std::function<QDateTime()>& override_fn() {
    static std::function<QDateTime()> fn;
    return fn;
}
} // namespace

QDateTime now() {
    auto& fn = override_fn();
    return fn ? fn() : QDateTime::currentDateTime();
}

void set_now_function(std::function<QDateTime()> fn) {
    override_fn() = std::move(fn);
}

QString now_text() {
    return now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace tarn::clock
