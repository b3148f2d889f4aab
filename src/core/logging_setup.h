#pragma once

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

namespace tarn::logging_setup {

// Sets up the process-wide log once: data/logs/tarn_YYYYMM.log (appending, UTF-8) plus
// standard error, level INFO and up, one line per message. Returns the root category "tarn".
const QLoggingCategory& setup_logging();

// "2026-05-01 09:30:00,123 [INFO] tarn.core.config: text" for one message.
QString format_line(const QDateTime& when, QtMsgType type, const char* category, const QString& message);

// Path of the log file in use, empty before set-up.
QString log_file_path();

// Appends a trace (several lines) after a message, as an error with its trace is written.
QString with_trace(const QString& message, const QString& trace);

} // namespace tarn::logging_setup
