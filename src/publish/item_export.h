#pragma once

// The ledger's items as a CSV file for a spreadsheet: what the tasks page's filter shows, one
// line per item, in the page's order.

#include "publish/task_service.h"

#include <QString>

#include <functional>

namespace tarn::item_export {

// Column titles, in order.
QStringList headers();

// One CSV field: quoted when it holds a comma, a quote or a line break. A text that a spreadsheet
// would take for a formula (=, +, -, @ first) gets a leading apostrophe: a title such as
// "-新品上市" would otherwise open as an error or, worse, run.
QString field(const QString& text);

// Writes the items that pass `filter` to `path` (UTF-8 with a byte order mark, CRLF lines, as
// Excel expects), replacing the file only when all of it was written. `state_text` turns a shown
// item state into its word. Returns the number of items written; throws Error with a Chinese
// message when the file cannot be written.
int write_csv(const task_service::ItemFilter& filter, const QString& path,
              const std::function<QString(const QString&)>& state_text);

} // namespace tarn::item_export
