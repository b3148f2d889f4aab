#include "engine/engine_output.h"

#include "core/errors.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

#include <tuple>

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

// A line break of valid UTF-8 starting at `i`: its length in bytes, 0 when there is none.
int break_at(QByteArrayView t, qsizetype i) {
    const auto b = uchar(t[i]);
    if ((b >= 0x0a && b <= 0x0d) || (b >= 0x1c && b <= 0x1e))
        return 1;
    if (b == 0xc2)
        return i + 1 < t.size() && uchar(t[i + 1]) == 0x85 ? 2 : 0; // U+0085
    if (b == 0xe2)                                                  // U+2028, U+2029
        return i + 2 < t.size() && uchar(t[i + 1]) == 0x80 && (uchar(t[i + 2]) | 1) == 0xa9 ? 3 : 0;
    return 0;
}

qsizetype first_break(QByteArrayView t, qsizetype from, int* length) {
    for (qsizetype i = from; i < t.size(); ++i)
        if ((*length = break_at(t, i)))
            return i;
    return -1;
}

// The last break that lies wholly in [from, to).
qsizetype last_break(QByteArrayView t, qsizetype from, qsizetype to, int* length) {
    for (qsizetype i = to - 1; i >= from; --i) {
        const auto b = uchar(t[i]);
        if (b < 0x80) {
            if ((*length = break_at(t, i)))
                return i;
        } else if (b == 0x85 && i - 1 >= from && uchar(t[i - 1]) == 0xc2) {
            *length = 2;
            return i - 1;
        } else if ((b | 1) == 0xa9 && i - 2 >= from && uchar(t[i - 1]) == 0x80 && uchar(t[i - 2]) == 0xe2) {
            *length = 3;
            return i - 2;
        }
    }
    return -1;
}

// How common a byte is in an engine's log, roughly: English letters by their frequency, UTF-8
// lead bytes of Chinese text often, continuation bytes and capitals seldom.
int byte_weight(uchar b) {
    static const char* const common = "etaoinsrhldcumfpgwybvkxjqz"; // most frequent first
    if (b == ' ')
        return 30;
    if (b >= 'a' && b <= 'z')
        return 26 - int(std::strchr(common, b) - common);
    if (b >= 0xe0 && b <= 0xef)
        return 10;
    return 1;
}

// A needle of the standard output as UTF-8, found through its rarest byte: memchr skips to each
// place it occurs with vector instructions, and only there the whole needle is compared. Engine
// logs say "uploading" on every line, which a search by the first bytes of "upload submitted"
// would try and reject each time.
struct Utf8Needle {
    explicit Utf8Needle(const QString& text) : bytes(text.toUtf8()) {
        for (qsizetype i = 1; i < bytes.size(); ++i)
            if (byte_weight(uchar(bytes[i])) < byte_weight(uchar(bytes[anchor])))
                anchor = i;
    }
    const char* find(const char* from, const char* to) const {
        const qsizetype n = bytes.size();
        if (to - from < n)
            return to;
        const char* const last = to - n + anchor; // the last place the anchor can be
        for (const char* p = from + anchor; p <= last; ++p) {
            p = static_cast<const char*>(std::memchr(p, bytes[anchor], size_t(last - p + 1)));
            if (!p)
                return to;
            if (std::memcmp(p - anchor, bytes.constData(), size_t(n)) == 0)
                return p - anchor;
        }
        return to;
    }
    const QByteArray bytes;
    qsizetype anchor = 0;
};

const std::vector<std::unique_ptr<Utf8Needle>>& utf8_needles(RunKind kind) {
    static const auto make = [](RunKind k) {
        std::vector<std::unique_ptr<Utf8Needle>> out;
        for (const auto& needle : engine_texts::needles(k, Stream::out))
            out.push_back(std::make_unique<Utf8Needle>(needle.text)); // all case-sensitive
        return out;
    };
    static const std::vector<std::unique_ptr<Utf8Needle>> table[3] = {
        make(RunKind::login), make(RunKind::check), make(RunKind::publish)};
    return table[int(kind)];
}

// Qt searches a long text for a needle of more than five characters with Boyer-Moore, and for a
// shorter one by hashing every character; a short needle is found faster through its first
// character, which QStringView finds with vector instructions (the short needles are Chinese words
// whose first character is rare).
qsizetype find_needle(QStringView text, const engine_texts::Needle& needle, qsizetype from) {
    if (needle.cs == Qt::CaseInsensitive || needle.text.size() > 5)
        return text.indexOf(needle.text, from, needle.cs);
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

namespace {

char16_t unit(const QString& text, qsizetype i) {
    return text[i].unicode();
}
char16_t unit(const QByteArray& text, qsizetype i) {
    return uchar(text[i]);
}
qsizetype find_esc(const QString& text, qsizetype from) {
    return text.indexOf(ESC, from);
}
qsizetype find_esc(const QByteArray& text, qsizetype from) {
    return text.indexOf('\x1b', from);
}
QStringView part(const QString& text, qsizetype from, qsizetype n) {
    return QStringView(text).mid(from, n);
}
QByteArrayView part(const QByteArray& text, qsizetype from, qsizetype n) {
    return QByteArrayView(text).sliced(from, n);
}
QStringView part(const QString& text, qsizetype from) {
    return QStringView(text).mid(from);
}
QByteArrayView part(const QByteArray& text, qsizetype from) {
    return QByteArrayView(text).sliced(from);
}

// One pass of ESC '[' [0-9;]* 'm' over text or UTF-8 bytes (the sequence is ASCII, and valid UTF-8
// holds no ASCII byte inside a character). An unfinished sequence at the end goes to `pending`.
template <class Text> Text strip_colours(Text text, Text& pending) {
    if (!pending.isEmpty()) {
        text.prepend(pending);
        pending.clear();
    }
    qsizetype at = find_esc(text, 0);
    if (at < 0)
        return text;
    Text out;
    out.reserve(text.size());
    qsizetype from = 0;
    const qsizetype n = text.size();
    const auto is_param = [&text](qsizetype k) {
        const char16_t c = unit(text, k);
        return (c >= u'0' && c <= u'9') || c == u';';
    };
    for (; at >= 0; at = find_esc(text, from)) {
        out.append(part(text, from, at - from));
        qsizetype k = at + 1;
        if (k < n && unit(text, k) == u'[') {
            ++k;
            while (k < n && is_param(k))
                ++k;
        }
        if (k == n) {
            // Cut at the end: the next piece tells. Beyond a line's cap nothing of it is kept.
            pending = text.mid(at, std::min<qsizetype>(n - at, StreamSummary::MAX_LINE));
            return out;
        }
        if (k > at + 1 && unit(text, k) == u'm') {
            from = k + 1; // a whole colour sequence: dropped
            continue;
        }
        // No colour sequence after all: what was read goes out as it was, and the character that
        // ended it is read afresh (it may open the next sequence).
        const qsizetype keep = std::max(k, at + 1);
        out.append(part(text, at, keep - at));
        from = keep;
    }
    out.append(part(text, from));
    return out;
}

// The announcing keys as UTF-8, for the byte path.
const std::vector<QByteArray>& announcing_keys_utf8() {
    static const std::vector<QByteArray> keys = [] {
        std::vector<QByteArray> out;
        for (const QString& key : engine_events::announcing_keys())
            out.push_back(key.toUtf8());
        return out;
    }();
    return keys;
}

bool announces(QStringView line) {
    for (const QString& key : engine_events::announcing_keys())
        if (line.contains(key))
            return true;
    return false;
}

using Spans = std::vector<std::pair<qsizetype, qsizetype>>; // line start, end

void sort_unique(Spans& spans) {
    std::sort(spans.begin(), spans.end());
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
}

} // namespace

QString AnsiStripper::feed(QString text) {
    QString pending = QString::fromLatin1(_pending);
    _pending.clear();
    QString out = strip_colours(std::move(text), pending);
    _pending = pending.toLatin1();
    return out;
}

QByteArray AnsiStripper::feed_utf8(QByteArray bytes) {
    return strip_colours(std::move(bytes), _pending);
}

QString AnsiStripper::finish() {
    const QString rest = QString::fromLatin1(_pending);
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
//
// Valid UTF-8 on the standard output, the bulk of a long run, is read as bytes: colour codes,
// needles and line breaks are the same there, and only the lines that matter are decoded.
void StreamSummary::feed(const QByteArray& bytes) {
    QByteArray whole = _utf8.take_whole(bytes);
    const bool valid = QByteArrayView(whole).isValidUtf8();
    _valid_utf8 = _valid_utf8 && valid;
    if (valid && _stream == Stream::out) {
        const QByteArray cleaned = _ansi.feed_utf8(std::move(whole));
        _consume_utf8(cleaned);
        return;
    }
    _consume(_ansi.feed(QString::fromUtf8(whole)));
}

void StreamSummary::feed_text(const QString& text) {
    _consume(_ansi.feed(text));
}

void StreamSummary::finish() {
    if (_finished)
        return;
    _finished = true;
    const QString rest = _utf8.finish();
    // Bytes still held back at the end never completed a character.
    _valid_utf8 = _valid_utf8 && rest.isEmpty();
    _consume(_ansi.feed(rest));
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
    if (_event_sink) {
        Spans events;
        for (const QString& key : engine_events::announcing_keys()) {
            for (qsizetype at = text.indexOf(key); at >= 0;) {
                const qsizetype start = last_break(text, 0, at) + 1;
                qsizetype end = first_break(text, at);
                if (end < 0)
                    end = text.size();
                events.emplace_back(start, end);
                at = end + 1 < text.size() ? text.indexOf(key, end + 1) : -1;
            }
        }
        sort_unique(events);
        for (const auto& [start, end] : events)
            if (end - start <= MAX_LINE)
                _event_line(text.mid(start, end - start));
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

void StreamSummary::_consume_utf8(QByteArrayView text) {
    if (text.isEmpty())
        return;
    qsizetype pos = 0;
    int length = 0;
    if (!_current.isEmpty() || _overflow) {
        const qsizetype end = first_break(text, 0, &length);
        _append_partial(QString::fromUtf8(end < 0 ? text : text.first(end)));
        if (end < 0)
            return;
        _end_partial();
        pos = end + length;
    }
    const qsizetype last = last_break(text, pos, text.size(), &length);
    if (last < 0) {
        _append_partial(QString::fromUtf8(text.sliced(pos)));
        return;
    }
    _lines_utf8(text.sliced(pos, last - pos));
    _append_partial(QString::fromUtf8(text.sliced(last + length)));
}

void StreamSummary::_lines_utf8(QByteArrayView text) {
    std::vector<std::pair<qsizetype, qsizetype>> hits; // line start, end
    const char* const begin = text.data();
    const char* const end_of_text = begin + text.size();
    int length = 0;
    for (const auto& needle : utf8_needles(_kind)) {
        for (const char* from = begin; from < end_of_text;) {
            const char* const hit = needle->find(from, end_of_text);
            if (hit == end_of_text)
                break;
            const qsizetype at = hit - begin;
            const qsizetype before = last_break(text, 0, at, &length);
            const qsizetype start = before < 0 ? 0 : before + length;
            qsizetype end = first_break(text, at, &length);
            if (end < 0)
                end = text.size();
            hits.emplace_back(start, end);
            from = begin + end + (end < text.size() ? length : 0);
        }
    }
    if (!hits.empty()) {
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
        for (const auto& [start, end] : hits)
            _facts.add(
                engine_texts::classify_line(QString::fromUtf8(text.sliced(start, end - start)), _stream),
                _stream);
    }
    if (_event_sink) {
        Spans events;
        for (const QByteArray& key : announcing_keys_utf8()) {
            for (qsizetype at = text.indexOf(key); at >= 0;) {
                const qsizetype before = last_break(text, 0, at, &length);
                const qsizetype start = before < 0 ? 0 : before + length;
                qsizetype end = first_break(text, at, &length);
                if (end < 0)
                    end = text.size();
                events.emplace_back(start, end);
                const qsizetype next = end + (end < text.size() ? length : 0);
                at = next < text.size() ? text.indexOf(key, next) : -1;
            }
        }
        sort_unique(events);
        for (const auto& [start, end] : events) {
            // A character takes at most four bytes.
            if (end - start > 4 * qsizetype(MAX_LINE))
                continue;
            const QString line = QString::fromUtf8(text.sliced(start, end - start));
            if (line.size() <= MAX_LINE)
                _event_line(line);
        }
    }
    for (qsizetype end = text.size(); end >= 0;) {
        const qsizetype before = last_break(text, 0, end, &length);
        const qsizetype start = before < 0 ? 0 : before + length;
        // A character takes at most four bytes: that many cover the capped line.
        const QString line =
            QString::fromUtf8(text.sliced(start, std::min<qsizetype>(end - start, 4 * qsizetype(MAX_LINE))))
                .left(MAX_LINE);
        const QStringView trimmed = strip_blanks(line);
        if (!trimmed.isEmpty()) {
            _last_complete = trimmed.toString();
            break;
        }
        if (before < 0)
            break;
        end = before;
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
    if (_event_sink && !_overflow && announces(_current))
        _event_line(_current);
    const QStringView trimmed = strip_blanks(_current);
    if (!trimmed.isEmpty())
        _last_complete = trimmed.toString();
    _current.clear();
    _overflow = false;
    _overflow_facts = 0;
    _overflow_tail.clear();
}

void StreamSummary::_event_line(QStringView line) {
    const QString text = line.toString().trimmed();
    if (!text.isEmpty())
        _event_sink(text);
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
    _append(_out_part, _out_summary, _out_mask, bytes);
}

void Capture::append_stderr(const QByteArray& bytes) {
    _append(_err_part, _err_summary, _err_mask, bytes);
}

void Capture::set_event_sink(const StreamSummary::LineSink& sink) {
    _out_summary.set_event_sink(sink);
    _err_summary.set_event_sink(sink);
}

void Capture::_append(QFile& file, StreamSummary& summary, engine_events::CodeMask& mask,
                      const QByteArray& raw) {
    if (raw.isEmpty())
        return;
    _bytes += raw.size();
    const QByteArray bytes = mask.feed(raw);
    if (bytes.isEmpty())
        return;
    summary.feed(bytes);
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
    return engine_texts::decide(_kind, exit_code, facts(), _out_summary.last_meaningful_line(),
                                _err_summary.last_meaningful_line());
}

engine_texts::Facts Capture::facts() const {
    return engine_texts::combine(_out_summary.facts(), _err_summary.facts());
}

EvidenceJob Capture::take_job(int exit_code, const QStringList& debug_files, const QString& note) {
    if (!_finished) {
        _out_summary.finish(); // a character cut off at the very end makes a stream invalid
        _err_summary.finish();
        _finished = true;
    }
    EvidenceJob job;
    job.folder = _folder;
    job.exit_code = exit_code;
    job.debug_files = debug_files;
    job.note = note;
    _flush_masks();
    job.capture_failed = _write_failed;
    job.stdout_valid_utf8 = _out_summary.valid_utf8();
    job.stderr_valid_utf8 = _err_summary.valid_utf8();
    job.parts_masked = !_engine_writes;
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
