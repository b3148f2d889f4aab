#pragma once

// Names compared as people count: 大视频2 before 大视频10, 第2组 before 第10组. Runs of digits
// compare by value (leading zeros do not make a number larger), the rest case-insensitively;
// QCollator's numeric mode is not there without ICU. A strict weak order: equal only when equal.

#include <QString>

namespace tarn::natural_order {

bool less(const QString& a, const QString& b);

} // namespace tarn::natural_order
