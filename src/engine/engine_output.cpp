#include "engine/engine_output.h"

#include "core/errors.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <tuple>

namespace tarn::engine_output {

namespace pa = publish_adapter;

namespace {

constexpr qint64 CHUNK = 1 << 20;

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

// run.log's text in the platform's convention, written in pieces. An engine on Windows ends its
// lines with CR LF already; such a line end stays one instead of becoming CR CR LF, also when a
// piece ends between the two.
class PlatformText final {
public:
    QByteArray operator()(const QString& text) {
#ifdef Q_OS_WIN
        QString out;
        out.reserve(text.size() + text.size() / 16 + 2);
        for (const QChar c : text) {
            if (c == QLatin1Char('\n') && !_after_cr)
                out += QLatin1Char('\r');
            out += c;
            _after_cr = c == QLatin1Char('\r');
        }
        return out.toUtf8();
#else
        return text.toUtf8();
#endif
    }

private:
    [[maybe_unused]] bool _after_cr = false;
};

} // namespace

QString kind_name(RunKind kind) {
    switch (kind) {
    case RunKind::login:
        return QStringLiteral("login");
    case RunKind::check:
        return QStringLiteral("check");
    case RunKind::publish:
        break;
    }
    return QStringLiteral("publish");
}

const QStringList& markers(RunKind kind) {
    // check: "valid" decides only where it is not the tail of "invalid"; counting both tells.
    static const QStringList login{QStringLiteral("login flow completed")};
    static const QStringList check{QStringLiteral("valid"), QStringLiteral("invalid")};
    static const QStringList publish{QStringLiteral("upload submitted")};
    switch (kind) {
    case RunKind::login:
        return login;
    case RunKind::check:
        return check;
    case RunKind::publish:
        break;
    }
    return publish;
}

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
    // What was held back is no colour sequence after all: it goes out as it was, and `ch` starts
    // afresh (it may open the next sequence).
    const auto give_back = [&](char ch) {
        out.append(_pending);
        _pending.clear();
        if (ch == '\x1b')
            _pending.append(ch);
        else
            out.append(ch);
    };
    for (const char ch : bytes) {
        if (_pending.isEmpty()) {
            if (ch == '\x1b')
                _pending.append(ch);
            else
                out.append(ch);
        } else if (_pending.size() == 1) {
            if (ch == '[')
                _pending.append(ch);
            else
                give_back(ch);
        } else if ((ch >= '0' && ch <= '9') || ch == ';') {
            _pending.append(ch);
        } else if (ch == 'm') {
            _pending.clear(); // a whole colour sequence: dropped
        } else {
            give_back(ch);
        }
    }
    return out;
}

QByteArray AnsiStripper::finish() {
    QByteArray rest = _pending;
    _pending.clear();
    return rest;
}

StreamSummary::StreamSummary(QStringList markers) : _markers(std::move(markers)) {
    _counts.fill(0, _markers.size());
    for (const QString& m : _markers)
        _longest = std::max(_longest, m.size());
}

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
    if (!_markers.isEmpty()) {
        // The window keeps the tail of the earlier text; an occurrence counts when it ends in the
        // new text, so none is counted twice and none is lost across a chunk boundary.
        const qsizetype tail = _window.size();
        _window += text;
        for (qsizetype m = 0; m < _markers.size(); ++m) {
            const QString& marker = _markers[m];
            for (qsizetype at = _window.indexOf(marker); at >= 0;
                 at = _window.indexOf(marker, at + marker.size()))
                if (at + marker.size() > tail)
                    ++_counts[m];
        }
        _window = _window.right(_longest - 1);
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

Capture::Capture(QString folder, RunKind kind)
    : _folder(std::move(folder)), _kind(kind), _out_summary(markers(kind)) {
    if (!_folder.isEmpty()) {
        _out_part.setFileName(QDir(_folder).filePath(QStringLiteral(".stdout.part")));
        _err_part.setFileName(QDir(_folder).filePath(QStringLiteral(".stderr.part")));
    }
}

Capture::~Capture() {
    _remove_parts();
}

void Capture::append_stdout(const QByteArray& bytes) {
    _append(_out_part, _out_summary, _out_mask, false, bytes);
}

void Capture::append_stderr(const QByteArray& bytes) {
    _append(_err_part, _err_summary, _err_mask, true, bytes);
}

void Capture::_append(QFile& file, StreamSummary& summary, engine_events::CodeMask& mask, bool from_stderr,
                      const QByteArray& raw) {
    if (raw.isEmpty())
        return;
    _bytes += raw.size();
    const QByteArray bytes = mask.feed(raw);
    if (bytes.isEmpty())
        return;
    summary.feed(bytes);
    if (_tap)
        _tap(from_stderr, bytes);
    _write_part(file, bytes);
}

void Capture::_write_part(QFile& file, const QByteArray& bytes) {
    if (_write_failed || _folder.isEmpty())
        return;
    if (!file.isOpen()) {
        QDir().mkpath(_folder);
        // Unbuffered: what the engine said must be on disk if we are killed the next moment.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            _write_failed = true;
            return;
        }
    }
    if (file.write(bytes) != bytes.size())
        _write_failed = true;
}

bool Capture::prepare_files(QString* error) {
    if (_folder.isEmpty() || !QDir().mkpath(_folder)) {
        *error = QStringLiteral("无法创建目录：%1").arg(QDir::toNativeSeparators(_folder));
        return false;
    }
    for (QFile* part : {&_out_part, &_err_part}) {
        QFile create(part->fileName());
        const bool made = create.open(QIODevice::WriteOnly | QIODevice::Truncate);
        const QString why = create.errorString();
        create.close();
        // Unbuffered: every read asks the file itself, which the engine keeps growing.
        if (!made || !part->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            *error = QStringLiteral("%1：%2").arg(QDir::toNativeSeparators(part->fileName()),
                                                  made ? part->errorString() : why);
            _remove_parts();
            return false;
        }
    }
    _engine_writes = true;
    return true;
}

qint64 Capture::read_new(qint64 budget) {
    qint64 total = 0;
    for (auto [file, summary, mask] : {std::tuple{&_out_part, &_out_summary, &_out_mask},
                                       std::tuple{&_err_part, &_err_summary, &_err_mask}}) {
        while (_engine_writes && file->isOpen() && (budget < 0 || total < budget)) {
            const QByteArray chunk = file->read(CHUNK);
            if (chunk.isEmpty()) {
                if (file->error() != QFileDevice::NoError)
                    _write_failed = true; // run.log would miss output: the evidence says so
                break;
            }
            total += chunk.size();
            _bytes += chunk.size();
            // The part file keeps what the engine wrote; run.log is masked when it is made.
            const QByteArray clean = mask->feed(chunk);
            summary->feed(clean);
            if (_tap && !clean.isEmpty())
                _tap(file == &_err_part, clean);
        }
    }
    return total;
}

void Capture::_flush_masks() {
    if (_masks_flushed)
        return;
    _masks_flushed = true;
    for (auto [file, summary, mask] : {std::tuple{&_out_part, &_out_summary, &_out_mask},
                                       std::tuple{&_err_part, &_err_summary, &_err_mask}}) {
        const QByteArray rest = mask->finish();
        if (rest.isEmpty())
            continue;
        summary->feed(rest);
        if (_tap)
            _tap(file == &_err_part, rest);
        if (!_engine_writes)
            _write_part(*file, rest);
    }
}

pa::EngineResult Capture::classify(int exit_code) {
    if (!_finished) {
        _flush_masks();
        _out_summary.finish();
        _err_summary.finish();
        _finished = true;
    }
    // The parsers only look for the markers and at the last meaningful lines, so these short
    // texts classify exactly as the whole output would.
    QString out_text;
    const QStringList& table = markers(_kind);
    if (_kind == RunKind::check) {
        const int valid = _out_summary.marker_count(0);
        const int invalid = _out_summary.marker_count(1);
        if (valid > invalid)
            out_text += table[0] + QLatin1Char('\n');
        if (invalid > 0)
            out_text += table[1] + QLatin1Char('\n');
    } else if (_out_summary.marker_count(0) > 0) {
        out_text += table[0] + QLatin1Char('\n');
    }
    out_text += as_parser_input(_out_summary.last_meaningful_line());
    const QString err_text = as_parser_input(_err_summary.last_meaningful_line());
    switch (_kind) {
    case RunKind::login:
        return pa::parse_login_result(exit_code, out_text, err_text);
    case RunKind::check:
        return pa::parse_check_result(exit_code, out_text, err_text);
    case RunKind::publish:
        break;
    }
    return pa::parse_publish_result(exit_code, out_text, err_text);
}

EvidenceJob Capture::take_job(int exit_code, const QStringList& debug_files, const QString& note) {
    EvidenceJob job;
    job.folder = _folder;
    job.exit_code = exit_code;
    job.debug_files = debug_files;
    job.note = note;
    _flush_masks();
    job.capture_failed = _write_failed;
    for (auto [file, target] :
         {std::pair{&_out_part, &job.stdout_part}, std::pair{&_err_part, &job.stderr_part}}) {
        if (file->isOpen()) {
            if (!_engine_writes && !file->flush())
                job.capture_failed = true;
            file->close();
            *target = file->fileName();
        }
    }
    _handed_over = true;
    return job;
}

QString Capture::write_evidence(int exit_code, double since_ts) {
    const EvidenceJob job = take_job(exit_code, pa::_find_engine_debug_files(since_ts));
    return engine_output::write_evidence(job);
}

void Capture::discard() {
    _remove_parts();
}

void Capture::_remove_parts() {
    for (QFile* f : {&_out_part, &_err_part}) {
        if (f->isOpen())
            f->close();
        if (!_handed_over && !f->fileName().isEmpty() && f->exists())
            f->remove();
    }
}

namespace {

void copy_source(QIODevice* source, const QString& name, QSaveFile& out, PlatformText& text) {
    Utf8Stream utf8;
    // Part files the engine wrote itself still hold the SMS code it echoed.
    engine_events::CodeMask mask;
    if (source) {
        while (!source->atEnd()) {
            const QByteArray chunk = source->read(CHUNK);
            if (chunk.isEmpty())
                throw FsError(QStringLiteral("%1：%2").arg(name, source->errorString()));
            out.write(text(utf8.decode(mask.feed(chunk))));
        }
    }
    out.write(text(utf8.decode(mask.finish())));
    out.write(text(utf8.finish()));
}

} // namespace

QString write_run_log(const QString& folder, int exit_code, QIODevice* stdout_source,
                      QIODevice* stderr_source, const QString& note) {
    if (!QDir().mkpath(folder))
        throw FsError(QStringLiteral("无法创建证据目录：%1").arg(QDir::toNativeSeparators(folder)));
    const QString log_path = QDir(folder).filePath(QStringLiteral("run.log"));
    QSaveFile out(log_path);
    if (!out.open(QIODevice::WriteOnly))
        throw FsError(QStringLiteral("无法写入证据日志：%1：%2")
                          .arg(QDir::toNativeSeparators(log_path), out.errorString()));
    PlatformText text;
    out.write(text(QStringLiteral("returncode: %1\n\n[stdout]\n").arg(exit_code)));
    copy_source(stdout_source, QStringLiteral("stdout"), out, text);
    out.write(text(QStringLiteral("\n\n[stderr]\n")));
    copy_source(stderr_source, QStringLiteral("stderr"), out, text);
    out.write(text(QStringLiteral("\n")));
    if (!note.isEmpty())
        out.write(text(QStringLiteral("\n[说明]\n%1\n").arg(note)));
    // flush() first: commit() misses a write error met while flushing and would keep a short run.log.
    if (!out.flush() || !out.commit()) {
        const QString error = out.errorString();
        out.cancelWriting();
        throw FsError(
            QStringLiteral("无法写入证据日志：%1：%2").arg(QDir::toNativeSeparators(log_path), error));
    }
    return QDir::toNativeSeparators(log_path);
}

QString write_evidence(const EvidenceJob& job) {
    const auto remove_parts = [&job] {
        for (const QString& part : {job.stdout_part, job.stderr_part})
            if (!part.isEmpty())
                QFile::remove(part);
    };
    if (job.capture_failed) {
        remove_parts();
        throw FsError(
            QStringLiteral("引擎输出未能完整写入证据目录：%1").arg(QDir::toNativeSeparators(job.folder)));
    }
    QFile out_part(job.stdout_part);
    QFile err_part(job.stderr_part);
    for (QFile* part : {&out_part, &err_part})
        if (!part->fileName().isEmpty() && !part->open(QIODevice::ReadOnly)) {
            remove_parts();
            throw FsError(QStringLiteral("%1：%2").arg(QDir::toNativeSeparators(part->fileName()),
                                                       part->errorString()));
        }
    QString path;
    try {
        path = write_run_log(job.folder, job.exit_code, out_part.isOpen() ? &out_part : nullptr,
                             err_part.isOpen() ? &err_part : nullptr, job.note);
    } catch (...) {
        out_part.close();
        err_part.close();
        remove_parts();
        throw;
    }
    out_part.close();
    err_part.close();
    remove_parts();
    pa::copy_engine_debug_files(job.folder, job.debug_files);
    return path;
}

} // namespace tarn::engine_output
