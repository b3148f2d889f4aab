#include "publish/engine_output.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace tarn::engine_output {

namespace {

constexpr qint64 CHUNK = 1 << 20;
const QString PUBLISH_MARKER = QStringLiteral("upload submitted");

// Trims as the whole-text parser does (Python's isspace: Qt's spaces plus 0x1C to 0x1F), so
// that a line ending in a unit separator reads the same streamed or whole.
QString strip_blanks(const QString& line) {
    const auto blank = [](QChar c) { return c.isSpace() || (c.unicode() >= 0x1c && c.unicode() <= 0x1f); };
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && blank(line[begin]))
        ++begin;
    while (end > begin && blank(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}

// The summary's lines are cleaned already and the parser cleans once more; a colour sequence
// left by the first pass (ESC [ ESC [ m m leaves ESC [ m) would be removed a second time. Each
// ESC [ gets a colour sequence of its own behind it, which the parser's single pass removes and
// which keeps the original from matching.
QString as_parser_input(QString line) {
    return line.replace(QLatin1String("\x1b["), QLatin1String("\x1b[\x1b[m"));
}

// Bytes at the end that start a UTF-8 sequence still waiting for its continuation bytes.
int incomplete_tail(const QByteArray& bytes) {
    const int n = int(bytes.size());
    for (int back = 1; back <= 4 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80)
            continue; // continuation byte: keep looking for its lead
        int expected = 1;
        if ((b & 0xE0) == 0xC0)
            expected = 2;
        else if ((b & 0xF0) == 0xE0)
            expected = 3;
        else if ((b & 0xF8) == 0xF0)
            expected = 4;
        return expected > back ? back : 0;
    }
    return 0;
}

QByteArray to_platform_text(const QString& text) {
#ifdef Q_OS_WIN
    QString t = text;
    t.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return t.toUtf8();
#else
    return text.toUtf8();
#endif
}

} // namespace

QString Utf8Stream::decode(const QByteArray& bytes) {
    QByteArray data = _carry + bytes;
    const int keep = incomplete_tail(data);
    _carry = data.right(keep);
    data.chop(keep);
    return QString::fromUtf8(data);
}

QString Utf8Stream::finish() {
    const QByteArray rest = _carry;
    _carry.clear();
    return QString::fromUtf8(rest);
}

QByteArray AnsiStripper::feed(const QByteArray& bytes) {
    QByteArray out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        if (_pending.isEmpty()) {
            if (ch == '\x1b')
                _pending.append(ch);
            else
                out.append(ch);
            continue;
        }
        if (_pending.size() == 1) {
            if (ch == '[') {
                _pending.append(ch);
            } else {
                out.append(_pending);
                _pending.clear();
                if (ch == '\x1b')
                    _pending.append(ch);
                else
                    out.append(ch);
            }
            continue;
        }
        if ((ch >= '0' && ch <= '9') || ch == ';') {
            _pending.append(ch);
        } else if (ch == 'm') {
            _pending.clear(); // a whole colour sequence: dropped
        } else {
            out.append(_pending);
            _pending.clear();
            if (ch == '\x1b')
                _pending.append(ch);
            else
                out.append(ch);
        }
    }
    return out;
}

QByteArray AnsiStripper::finish() {
    QByteArray rest = _pending;
    _pending.clear();
    return rest;
}

StreamSummary::StreamSummary(QString marker) : _marker(std::move(marker)) {}

// Decoding comes first, as for the whole text: a colour sequence inside an invalid byte sequence
// must not join its bytes into a character. The decoded text is valid UTF-8 again, and the
// stripper holds back only ASCII, so what it lets through always decodes whole.
void StreamSummary::feed(const QByteArray& bytes) {
    _consume(QString::fromUtf8(_ansi.feed(_utf8.decode(bytes).toUtf8())));
}

void StreamSummary::finish() {
    _consume(QString::fromUtf8(_ansi.feed(_utf8.finish().toUtf8())));
    _consume(QString::fromUtf8(_ansi.finish()));
}

void StreamSummary::_consume(const QString& text) {
    if (text.isEmpty())
        return;
    if (!_marker.isEmpty() && !_marker_seen) {
        _window += text;
        if (_window.contains(_marker))
            _marker_seen = true;
        _window = _window.right(_marker.size() - 1);
    }
    for (const QChar c : text) {
        if (publish_adapter::is_line_break(c)) {
            const QString trimmed = strip_blanks(_current);
            if (!trimmed.isEmpty())
                _last_complete = trimmed;
            _current.clear();
        } else if (_current.size() < MAX_LINE) {
            _current.append(c);
        }
    }
}

QString StreamSummary::last_meaningful_line() const {
    const QString trimmed = strip_blanks(_current);
    return trimmed.isEmpty() ? _last_complete : trimmed;
}

Capture::Capture(QString folder)
    : _folder(std::move(folder)), _out_part(QDir(_folder).filePath(QStringLiteral(".stdout.part"))),
      _err_part(QDir(_folder).filePath(QStringLiteral(".stderr.part"))), _out_summary(PUBLISH_MARKER) {}

Capture::~Capture() {
    _remove_parts();
}

void Capture::append_stdout(const QByteArray& bytes) {
    _append(_out_part, {}, _out_summary, bytes);
}

void Capture::append_stderr(const QByteArray& bytes) {
    _append(_err_part, {}, _err_summary, bytes);
}

void Capture::_append(QFile& file, const QString&, StreamSummary& summary, const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    _bytes += bytes.size();
    summary.feed(bytes);
    if (_write_failed)
        return;
    if (!file.isOpen()) {
        QDir().mkpath(_folder);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            _write_failed = true;
            return;
        }
    }
    if (file.write(bytes) != bytes.size())
        _write_failed = true;
}

publish_adapter::EngineResult Capture::classify_publish(int exit_code) {
    if (!_finished) {
        _out_summary.finish();
        _err_summary.finish();
        _finished = true;
    }
    // The parser only looks for the marker and at the last meaningful lines, so these short
    // texts classify exactly as the whole output would.
    const QString out_line = as_parser_input(_out_summary.last_meaningful_line());
    QString out_text = out_line;
    if (_out_summary.marker_seen())
        out_text = PUBLISH_MARKER + QLatin1Char('\n') + out_line;
    return publish_adapter::parse_publish_result(exit_code, out_text,
                                                 as_parser_input(_err_summary.last_meaningful_line()));
}

void Capture::_copy_part(QFile& part, const QString& name, QSaveFile& out) {
    Utf8Stream utf8;
    if (part.isOpen()) {
        if (!part.flush())
            throw std::runtime_error(QStringLiteral("%1：%2").arg(name, part.errorString()).toStdString());
        QFile in(part.fileName());
        if (!in.open(QIODevice::ReadOnly))
            throw std::runtime_error(QStringLiteral("%1：%2").arg(name, in.errorString()).toStdString());
        while (!in.atEnd()) {
            const QByteArray chunk = in.read(CHUNK);
            if (chunk.isEmpty())
                break;
            out.write(to_platform_text(utf8.decode(chunk)));
        }
    }
    out.write(to_platform_text(utf8.finish()));
}

QString Capture::write_evidence(int exit_code, double since_ts) {
    if (_write_failed)
        throw std::runtime_error("engine output could not be captured");
    if (!QDir().mkpath(_folder))
        throw std::runtime_error(QStringLiteral("无法创建证据目录：%1").arg(_folder).toStdString());
    const QString log_path = QDir(_folder).filePath(QStringLiteral("run.log"));
    QSaveFile out(log_path);
    if (!out.open(QIODevice::WriteOnly))
        throw std::runtime_error(out.errorString().toStdString());
    out.write(to_platform_text(QStringLiteral("returncode: %1\n\n[stdout]\n").arg(exit_code)));
    _copy_part(_out_part, QStringLiteral("stdout"), out);
    out.write(to_platform_text(QStringLiteral("\n\n[stderr]\n")));
    _copy_part(_err_part, QStringLiteral("stderr"), out);
    out.write(to_platform_text(QStringLiteral("\n")));
    // flush() first: commit() misses a write error met while flushing and would keep a short run.log.
    if (!out.flush() || !out.commit())
        throw std::runtime_error(out.errorString().toStdString());
    _remove_parts();
    publish_adapter::copy_engine_debug_files(_folder, since_ts);
    return QDir::toNativeSeparators(log_path);
}

void Capture::_remove_parts() {
    for (QFile* f : {&_out_part, &_err_part}) {
        if (f->isOpen())
            f->close();
        if (f->exists())
            f->remove();
    }
}

} // namespace tarn::engine_output
