#pragma once

#include <QDateTime>
#include <functional>

namespace tarn::clock {

// Local "now" for all day and minute arithmetic; tests replace it.
QDateTime now();

// Installs a replacement for now(); an empty function restores the system clock.
void set_now_function(std::function<QDateTime()> fn);

// Local time as "yyyy-MM-dd HH:mm:ss".
QString now_text();

} // namespace tarn::clock
