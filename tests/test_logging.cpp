/*
 * Checks the logging setup against real files: messages sent through a category are read back from
 * the current month's file, while format_line is called directly with a fixed time. initTestCase
 * writes one line into two month files and only then sets logging up. The tests that log append to
 * the same file, so they look at its last line, count a text of their own or skip the lines
 * already there; a new test must not assume an empty file.
 */
#include "support/test_env.h"

#include "core/logging_setup.h"

#include <QDate>
#include <QDir>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

Q_LOGGING_CATEGORY(lcSample, "tarn.core.sample")

namespace logging_setup = tarn::logging_setup;

namespace {

// Drops one final newline, so "a\nb\n" gives two lines and not a third empty one. A file that
// cannot be opened gives an empty list, and an empty file gives one empty line.
QStringList file_lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(f.readAll());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

// Groups: 1 time to the second, 2 milliseconds, 3 level, 4 logger, 5 text. The lines of a trace do
// not match.
const QRegularExpression
    LINE(QStringLiteral(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) \[([A-Z]+)\] ([a-z._]+): (.*)$)"));

} // namespace

// Logging is configured once per process, so one base folder serves the whole run.
class LoggingTest : public QObject {
    Q_OBJECT
    std::unique_ptr<tarn::test::TempBase> _base;
    // Both paths are worked out from the date and not asked of the logger, so comparing with
    // log_file_path() is a real check.
    QString _month_file;
    QString _old_month_file;

private slots:
    void initTestCase() {
        _base = std::make_unique<tarn::test::TempBase>();
        const QString logs = _base->data(QStringLiteral("logs"));
        QVERIFY(QDir().mkpath(logs));
        const QDate today = QDate::currentDate();
        _month_file =
            QDir(logs).filePath(QStringLiteral("tarn_%1.log").arg(today.toString(QStringLiteral("yyyyMM"))));
        // addMonths also crosses the year and shortens the day if needed: 2026-01-31 gives
        // 2025-12-31, so tarn_202512.log.
        _old_month_file = QDir(logs).filePath(
            QStringLiteral("tarn_%1.log").arg(today.addMonths(-1).toString(QStringLiteral("yyyyMM"))));
        // Both files must exist before setup_logging(), or the tests could not tell appending from
        // starting afresh.
        for (const QString& path : {_month_file, _old_month_file}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("earlier start\n");
        }
        const QLoggingCategory& root = logging_setup::setup_logging();
        QCOMPARE(QLatin1String(root.categoryName()), QLatin1String("tarn"));
    }

    void file_is_named_after_the_month_and_appended_to() {
        QCOMPARE(logging_setup::log_file_path(), _month_file);
        // Without noquote() the QString would be written in quotation marks and the endsWith check
        // would fail.
        qCInfo(lcSample).noquote() << QStringLiteral("追加一行");
        // Read straight after the call, so the logger must have passed the line on to the file by
        // then.
        const QStringList lines = file_lines(_month_file);
        QCOMPARE(lines.first(), QStringLiteral("earlier start"));
        QVERIFY(lines.last().endsWith(QStringLiteral("[INFO] tarn.core.sample: 追加一行")));
        // Another month's file is left as it was.
        QCOMPARE(file_lines(_old_month_file), QStringList{"earlier start"});
        // Set up again: still one configuration, so one line per message.
        logging_setup::setup_logging();
        qCInfo(lcSample).noquote() << QStringLiteral("只写一次");
        int seen = 0;
        // Each match adds 1; a message handled twice would give 2.
        for (const QString& line : file_lines(_month_file))
            seen += line.endsWith(QStringLiteral("只写一次"));
        QCOMPARE(seen, 1);
    }

    void lines_carry_time_level_and_logger() {
        // Number of lines from earlier tests, skipped by mid(before) below.
        const int before = file_lines(_month_file).size();
        const QDateTime start = QDateTime::currentDateTime();
        qCDebug(lcSample).noquote() << QStringLiteral("调试信息不写");
        qCInfo(lcSample).noquote() << QStringLiteral("信息 %1").arg(1);
        qCWarning(lcSample).noquote() << QStringLiteral("警告 %1").arg(2);
        qCCritical(lcSample).noquote() << logging_setup::with_trace(
            QStringLiteral("错误 3"),
            QStringLiteral("Traceback (most recent call last):\n  step\nError: 坏了"));
        const QStringList lines = file_lines(_month_file).mid(before);
        // The debug message adds nothing, the other three add a line each and the trace adds
        // three: 3 + 3 = 6.
        QCOMPARE(lines.size(), 6);

        const QStringList expected = {"INFO|信息 1", "WARNING|警告 2", "ERROR|错误 3"};
        for (int i = 0; i < 3; ++i) {
            const auto m = LINE.match(lines.at(i));
            QVERIFY2(m.hasMatch(), qPrintable(lines.at(i)));
            QCOMPARE(m.captured(3) + QLatin1Char('|') + m.captured(5), expected.at(i));
            QCOMPARE(m.captured(4), QStringLiteral("tarn.core.sample"));
            const QDateTime when =
                QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            // The logged time has lost its milliseconds and may seem earlier than start, hence a
            // tolerance in both directions.
            QVERIFY(qAbs(when.secsTo(start)) < 60);
        }
        // The trace follows the message line, line for line.
        QCOMPARE(lines.mid(3), QStringList({"Traceback (most recent call last):", "  step", "Error: 坏了"}));
    }

    void format_line_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("level");
        QTest::newRow("info") << int(QtInfoMsg) << "INFO";
        QTest::newRow("warning") << int(QtWarningMsg) << "WARNING";
        QTest::newRow("critical is ERROR") << int(QtCriticalMsg) << "ERROR";
    }
    void format_line() {
        QFETCH(int, type);
        QFETCH(QString, level);
        // Single digits show the padding: 9:03 becomes 09:03 and 7 ms becomes 007.
        const QDateTime when(QDate(2026, 5, 1), QTime(9, 3, 0, 7));
        QCOMPARE(logging_setup::format_line(when, QtMsgType(type), "tarn.publish.scheduler",
                                            QStringLiteral("文本")),
                 QStringLiteral("2026-05-01 09:03:00,007 [%1] tarn.publish.scheduler: 文本").arg(level));
    }

    void cleanupTestCase() { _base.reset(); }
};

QTEST_GUILESS_MAIN(LoggingTest)
#include "test_logging.moc"
