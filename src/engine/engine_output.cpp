#include "engine/engine_output.h"

#include "core/errors.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace tarn::engine_output {

namespace pa = publish_adapter;

namespace {

constexpr qint64 CHUNK = 1 << 20;
constexpr QChar ESC(0x1b);

// Trims as the whole-text parser does (Python's isspace: Qt's spaces plus 0x1C to 0x1F), so
// that a line ending in a unit separator reads the same streamed or whole.
QStringView strip_blanks(QStringView line) {
    const auto blank = [](QChar c) { return c.isSpace() || (c.unicode() >= 0x1c && c.unicode() <= 0x1f); };
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && blank(line[begin]))
        ++begin;
    while (end > begin && blank(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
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

qsizetype first_break(QStringView text, qsizetype from = 0) {
    for (qsizetype i = from; i < text.size(); ++i)
        if (publish_adapter::is_line_break(text[i]))
            return i;
    return -1;
}

qsizetype last_break(QStringView text, qsizetype from, qsizetype to) {
    for (qsizetype i = to - 1; i >= from; --i)
        if (publish_adapter::is_line_break(text[i]))
            return i;
    return -1;
}

// indexOf through the first character, which QStringView finds with vector instructions; Qt's
// search for short needles hashes every character of the text.
qsizetype find_needle(QStringView text, const engine_texts::Needle& needle, qsizetype from) {
    if (needle.cs == Qt::CaseInsensitive)
        return text.indexOf(needle.text, from, Qt::CaseInsensitive);
    const QChar first = needle.text.front();
    const QStringView rest = QStringView(needle.text).mid(1);
    const qsizetype last_start = text.size() - needle.text.size();
    for (qsizetype at = text.indexOf(first, from); at >= 0 && at <= last_start;
         at = text.indexOf(first, at + 1))
        if (text.mid(at + 1, rest.size()) == rest)
            return at;
    return -1;
}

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

QByteArray Utf8Stream::take_whole(const QByteArray& bytes) {
    QByteArray data = _carry.isEmpty() ? bytes : _carry + bytes;
    const int keep = incomplete_tail(data);
    _carry = data.right(keep);
    data.chop(keep);
    return data;
}

QString Utf8Stream::finish() {
    const QByteArray rest = _carry;
    _carry.clear();
    return QString::fromUtf8(rest);
}

QString AnsiStripper::feed(QString text) {
    if (!_pending.isEmpty()) {
        text.prepend(_pending);
        _pending.clear();
    }
    qsizetype at = text.indexOf(ESC);
    if (at < 0)
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype from = 0;
    const qsizetype n = text.size();
    for (; at >= 0; at = text.indexOf(ESC, from)) {
        out.append(QStringView(text).mid(from, at - from));
        qsizetype k = at + 1;
        if (k < n && text[k] == QLatin1Char('[')) {
            ++k;
            while (k < n && ((text[k] >= QLatin1Char('0') && text[k] <= QLatin1Char('9')) ||
                             text[k] == QLatin1Char(';')))
                ++k;
        }
        if (k == n) {
            // Cut at the end: the next piece tells. Beyond a line's cap nothing of it is kept.
            _pending = text.mid(at, std::min<qsizetype>(n - at, StreamSummary::MAX_LINE));
            return out;
        }
        if (k > at + 1 && text[k] == QLatin1Char('m')) {
            from = k + 1; // a whole colour sequence: dropped
            continue;
        }
        // No colour sequence after all: what was read goes out as it was, and the character that
        // ended it is read afresh (it may open the next sequence).
        const qsizetype keep = std::max(k, at + 1);
        out.append(QStringView(text).mid(at, keep - at));
        from = keep;
    }
    out.append(QStringView(text).mid(from));
    return out;
}

QString AnsiStripper::finish() {
    QString rest = _pending;
    _pending.clear();
    return rest;
}

StreamSummary::StreamSummary(RunKind kind, Stream stream)
    : _kind(kind), _stream(stream), _needles(&engine_texts::needles(kind, stream)) {
    for (const auto& needle : *_needles)
        _longest = std::max(_longest, needle.text.size());
}

// Decoding comes first, as for the whole text: a colour sequence inside an invalid byte sequence
// must not join its bytes into a character.
void StreamSummary::feed(const QByteArray& bytes) {
    _consume(_ansi.feed(_utf8.decode(bytes)));
}

void StreamSummary::feed_text(const QString& text) {
    _consume(_ansi.feed(text));
}

void StreamSummary::finish() {
    if (_finished)
        return;
    _finished = true;
    _consume(_ansi.feed(_utf8.finish()));
    _consume(_ansi.finish());
    if (!_current.isEmpty() || _overflow)
        _end_partial();
}

void StreamSummary::_consume(QStringView text) {
    if (text.isEmpty())
        return;
    qsizetype pos = 0;
    if (!_current.isEmpty() || _overflow) {
        const qsizetype end = first_break(text);
        _append_partial(end < 0 ? text : text.first(end));
        if (end < 0)
            return;
        _end_partial();
        pos = end + 1;
    }
    const qsizetype last = last_break(text, pos, text.size());
    if (last < 0) {
        _append_partial(text.mid(pos));
        return;
    }
    _lines(text.mid(pos, last - pos));
    _append_partial(text.mid(last + 1));
}

// Complete lines, each followed by a break. Only the lines holding a needle can say anything.
void StreamSummary::_lines(QStringView text) {
    std::vector<std::pair<qsizetype, qsizetype>> hits; // line start, end
    for (const auto& needle : *_needles) {
        for (qsizetype at = find_needle(text, needle, 0); at >= 0;) {
            const qsizetype start = last_break(text, 0, at) + 1;
            qsizetype end = first_break(text, at);
            if (end < 0)
                end = text.size();
            hits.emplace_back(start, end);
            at = end + 1 < text.size() ? find_needle(text, needle, end + 1) : -1;
        }
    }
    if (!hits.empty()) {
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
        for (const auto& [start, end] : hits)
            _facts.add(engine_texts::classify_line(text.mid(start, end - start), _stream), _stream);
    }
    // The last meaningful one of them, from the end: trailing blank lines are few.
    for (qsizetype end = text.size(); end >= 0;) {
        const qsizetype start = last_break(text, 0, end) + 1;
        const QStringView line = strip_blanks(text.mid(start, std::min<qsizetype>(end - start, MAX_LINE)));
        if (!line.isEmpty()) {
            _last_complete = line.toString();
            break;
        }
        end = start - 1;
    }
}

void StreamSummary::_append_partial(QStringView piece) {
    if (piece.isEmpty())
        return;
    const qsizetype room = MAX_LINE - _current.size();
    if (piece.size() <= room) {
        _current.append(piece);
        return;
    }
    _current.append(piece.first(room));
    if (!_overflow) {
        _overflow = true;
        _overflow_tail = _current.right(_longest + 2);
    }
    // Beyond the cap only the markers still count: they may sit anywhere in a line.
    const QString text = _overflow_tail + piece.mid(room).toString();
    _overflow_facts |= engine_texts::classify_line(text, _stream).facts &
                       (engine_texts::login_marker | engine_texts::upload_marker |
                        engine_texts::valid_marker | engine_texts::invalid_marker);
    _overflow_tail = text.right(_longest + 2);
}

void StreamSummary::_end_partial() {
    engine_texts::LineFacts line = engine_texts::classify_line(_current, _stream);
    line.facts |= _overflow_facts;
    _facts.add(line, _stream);
    const QStringView trimmed = strip_blanks(_current);
    if (!trimmed.isEmpty())
        _last_complete = trimmed.toString();
    _current.clear();
    _overflow = false;
    _overflow_facts = 0;
    _overflow_tail.clear();
}

QString StreamSummary::last_meaningful_line() const {
    const QStringView trimmed = strip_blanks(_current);
    return trimmed.isEmpty() ? _last_complete : trimmed.toString();
}

Capture::Capture(QString folder, RunKind kind)
    : _folder(std::move(folder)), _kind(kind), _out_summary(kind, Stream::out),
      _err_summary(kind, Stream::err) {
    if (!_folder.isEmpty()) {
        _out_part.setFileName(QDir(_folder).filePath(QStringLiteral(".stdout.part")));
        _err_part.setFileName(QDir(_folder).filePath(QStringLiteral(".stderr.part")));
    }
}

Capture::~Capture() {
    _remove_parts();
}

void Capture::append_stdout(const QByteArray& bytes) {
    _append(_out_part, _out_summary, bytes);
}

void Capture::append_stderr(const QByteArray& bytes) {
    _append(_err_part, _err_summary, bytes);
}

void Capture::_append(QFile& file, StreamSummary& summary, const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    _bytes += bytes.size();
    summary.feed(bytes);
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
    for (auto [file, summary] :
         {std::pair{&_out_part, &_out_summary}, std::pair{&_err_part, &_err_summary}}) {
        while (_engine_writes && file->isOpen() && (budget < 0 || total < budget)) {
            const QByteArray chunk = file->read(CHUNK);
            if (chunk.isEmpty()) {
                if (file->error() != QFileDevice::NoError)
                    _write_failed = true; // run.log would miss output: the evidence says so
                break;
            }
            total += chunk.size();
            _bytes += chunk.size();
            summary->feed(chunk);
        }
    }
    return total;
}

pa::EngineResult Capture::classify(int exit_code) {
    if (!_finished) {
        _out_summary.finish();
        _err_summary.finish();
        _finished = true;
    }
    return engine_texts::decide(_kind, exit_code, facts(), _out_summary.last_meaningful_line(),
                                _err_summary.last_meaningful_line());
}

engine_texts::Facts Capture::facts() const {
    return engine_texts::combine(_out_summary.facts(), _err_summary.facts());
}

EvidenceJob Capture::take_job(int exit_code, const QStringList& debug_files, const QString& note) {
    EvidenceJob job;
    job.folder = _folder;
    job.exit_code = exit_code;
    job.debug_files = debug_files;
    job.note = note;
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

} // namespace tarn::engine_output
