#pragma once

// Streams the output of one engine run into the item's evidence folder as it arrives, so that
// an engine printing hundreds of megabytes never grows the application's memory, while the
// classification and run.log come out exactly as if the whole output had been kept.

#include "engine/engine_events.h"
#include "engine/engine_evidence.h"
#include "engine/engine_texts.h"
#include "engine/publish_adapter.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace tarn::engine_output {

using RunKind = engine_texts::RunKind;
using engine_texts::Stream;
QString kind_name(RunKind kind);

// Incremental UTF-8 decoding that replaces undecodable bytes exactly as a whole-text decode does.
class Utf8Stream {
public:
    QString decode(const QByteArray& bytes) { return QString::fromUtf8(take_whole(bytes)); }
    // The bytes so far up to the last whole character; a sequence cut at the end waits for the
    // next piece.
    QByteArray take_whole(const QByteArray& bytes);
    QString finish();

private:
    QByteArray _carry;
};

// Removes ANSI colour sequences (ESC '[' [0-9;]* 'm') across piece boundaries, as one pass of
// that pattern over the whole text does. Text without an escape passes untouched.
class AnsiStripper {
public:
    QString feed(QString text);
    // Valid UTF-8 (the result is the same as stripping its decoded text).
    QByteArray feed_utf8(QByteArray bytes);
    QString finish();

private:
    QByteArray _pending; // an unfinished escape sequence (ASCII)
};

// What the verdict needs of one stream, read as it arrives in bounded memory: each complete
// line is classified once through the table of engine texts, and the last meaningful line is
// kept. Only lines around a needle of the table are looked at; the rest is searched in bulk.
class StreamSummary {
public:
    explicit StreamSummary(RunKind kind = RunKind::publish, Stream stream = Stream::out);
    void feed(const QByteArray& bytes);
    // Text decoded already (the whole-text parsers).
    void feed_text(const QString& text);
    void finish();
    // Last non-blank line of the cleaned text, trimmed (lines are capped at MAX_LINE characters).
    QString last_meaningful_line() const;
    const engine_texts::Facts& facts() const { return _facts; }
    // Every byte fed so far was valid UTF-8 (run.log may then take the bytes as they are).
    bool valid_utf8() const { return _valid_utf8; }

    // Sees, as each one ends, the lines that may announce an event of the run (those holding one
    // of engine_events::announcing_keys()), without colour codes and trimmed; a line longer than
    // MAX_LINE is never handed on. The same cut into lines as the facts, so both read one line alike.
    using LineSink = std::function<void(const QString& line)>;
    void set_event_sink(LineSink sink) { _event_sink = std::move(sink); }

    static constexpr int MAX_LINE = 64 * 1024;

private:
    void _consume(QStringView text);
    void _lines(QStringView text);
    void _consume_utf8(QByteArrayView text);
    void _lines_utf8(QByteArrayView text);
    void _line(QStringView line);
    void _append_partial(QStringView piece);
    void _end_partial();
    void _event_line(QStringView line);

    RunKind _kind;
    Stream _stream;
    const std::vector<engine_texts::Needle>* _needles;
    qsizetype _longest = 0;
    AnsiStripper _ansi;
    Utf8Stream _utf8;
    engine_texts::Facts _facts;
    QString _current;       // the line not yet ended, its first MAX_LINE characters
    bool _overflow = false; // it is longer
    unsigned _overflow_facts = 0;
    QString _overflow_tail; // the end of its text beyond the cap, where a marker may start
    QString _last_complete;
    bool _finished = false;
    bool _valid_utf8 = true;
    LineSink _event_sink;
};

class Capture {
public:
    // `folder` receives the streamed output (and run.log for publish runs); nothing is created
    // before output arrives. Without a folder only the summary is kept.
    explicit Capture(QString folder, RunKind kind = RunKind::publish);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Everything fed in is masked first (the SMS code the engine echoes): the part files, the
    // summary and the tap never see it.
    void append_stdout(const QByteArray& bytes);
    void append_stderr(const QByteArray& bytes);

    // Sees both streams' (masked) lines that may announce an event, as they end (StreamSummary).
    void set_event_sink(const StreamSummary::LineSink& sink);

    // The other way in: the engine writes its streams straight into the part files and read_new()
    // feeds what it added. Creates the folder and both (empty) part files; false with the
    // system's text when that fails. Needs a folder.
    bool prepare_files(QString* error);
    QString stdout_file() const { return _out_part.fileName(); }
    QString stderr_file() const { return _err_part.fileName(); }
    // Reads what the engine added to the part files since the last call, at most about `budget`
    // bytes (all of it when negative); returns how much it read.
    qint64 read_new(qint64 budget = -1);

    // Same result as the kind's parser over the whole output.
    publish_adapter::EngineResult classify(int exit_code);
    // What the lines said so far (the standard output's and the standard error's).
    engine_texts::Facts facts() const;
    publish_adapter::EngineResult classify_publish(int exit_code) { return classify(exit_code); }

    // Closes the part files and hands over what write_evidence needs; the parts then belong to the
    // job (they are removed when run.log has been written).
    EvidenceJob take_job(int exit_code, const QStringList& debug_files, const QString& note = {});

    // run.log plus the engine's debug files found since `since_ts`, written on the calling thread.
    QString write_evidence(int exit_code, double since_ts);

    // Removes the part files (runs that keep no evidence).
    void discard();

    qint64 bytes_captured() const { return _bytes; }
    const QString& folder() const { return _folder; }

private:
    void _append(QFile& file, StreamSummary& summary, engine_events::CodeMask& mask, const QByteArray& bytes);
    void _write_part(QFile& file, const QByteArray& bytes);
    void _flush_masks();
    void _remove_parts();

    QString _folder;
    RunKind _kind;
    QFile _out_part;
    QFile _err_part;
    StreamSummary _out_summary;
    StreamSummary _err_summary;
    engine_events::CodeMask _out_mask;
    engine_events::CodeMask _err_mask;
    bool _masks_flushed = false;
    bool _write_failed = false;
    bool _engine_writes = false; // prepare_files(): the part files are the engine's, we only read
    bool _finished = false;
    bool _handed_over = false;
    qint64 _bytes = 0;
};

} // namespace tarn::engine_output
