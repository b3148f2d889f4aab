/*
 * Routes Qt's log messages to a monthly file and standard error. setup_logging opens the file,
 * sets the category filter and installs handler, which formats the messages it keeps and writes
 * them under the mutex shared with set-up and log_file_path. Until set-up succeeds, the previous
 * Qt handler stays in place.
 */
#include "core/logging_setup.h"

#include "core/app_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <cstdio>

Q_LOGGING_CATEGORY(lcRoot, "tarn")

namespace tarn::logging_setup {

namespace {

QMutex g_mutex;
QFile* g_file = nullptr;
QString g_path;
bool g_configured = false;

const char* level_name(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtInfoMsg:
        return "INFO";
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
        return "ERROR";
    case QtFatalMsg:
        return "CRITICAL";
    }
    return "INFO";
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtDebugMsg)
        return;
    const char* category = context.category && *context.category ? context.category : "default";
    // Qt's own chatter ("qt.*") is not the application's log; keep warnings and worse only.
    if (type == QtInfoMsg && qstrncmp(category, "tarn", 4) != 0)
        return;
    const QByteArray line =
        (format_line(QDateTime::currentDateTime(), type, category, message) + QLatin1Char('\n')).toUtf8();
    // The line is formatted before locking; the lock keeps lines from different threads whole and
    // in the same order in both outputs.
    QMutexLocker lock(&g_mutex);
    if (g_file) {
        g_file->write(line);
        g_file->flush();
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    // Both outputs have been flushed by now, so the fatal line is not lost in a buffer.
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

QString format_line(const QDateTime& when, QtMsgType type, const char* category, const QString& message) {
    // 7 ms gives "007". The last three values go in through one arg call, so a "%4" inside the
    // message is left as it is.
    return QStringLiteral("%1,%2 [%3] %4: %5")
        .arg(when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
        .arg(when.time().msec(), 3, 10, QLatin1Char('0'))
        .arg(QLatin1String(level_name(type)), QLatin1String(category), message);
}

QString log_file_path() {
    QMutexLocker lock(&g_mutex);
    return g_path;
}

QString with_trace(const QString& message, const QString& trace) {
    return trace.isEmpty() ? message : message + QLatin1Char('\n') + trace;
}

const QLoggingCategory& setup_logging() {
    QMutexLocker lock(&g_mutex);
    if (!g_configured) {
        const QString logs = QDir(app_paths::get_data_dir()).filePath(QStringLiteral("logs"));
        QDir().mkpath(logs);
        // The month is taken once, so a process running past its end stays with the same file.
        g_path = QDir(logs).filePath(
            QStringLiteral("tarn_%1.log").arg(QDate::currentDate().toString(QStringLiteral("yyyyMM"))));
        g_file = new QFile(g_path);
        if (!g_file->open(QIODevice::WriteOnly | QIODevice::Append)) {
            const QString error = g_file->errorString();
            delete g_file;
            g_file = nullptr;
            // g_configured is still false here, so a later call tries again.
            throw std::runtime_error(
                QStringLiteral("无法打开日志文件：%1（%2）").arg(g_path, error).toStdString());
        }
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\ntarn.*.info=true\ntarn.info=true"));
        // From here on handler takes g_mutex, which is not recursive: logging through Qt on this
        // thread before the function returns would deadlock.
        qInstallMessageHandler(handler);
        g_configured = true;
    }
    return lcRoot();
}

} // namespace tarn::logging_setup
