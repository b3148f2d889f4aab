#pragma once

#include <QList>
#include <QVariantMap>

namespace tarn {

// A database row handed to callers: column name -> value.
using Row = QVariantMap;
using Rows = QList<Row>;

} // namespace tarn
