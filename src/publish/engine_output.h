#pragma once

// Streams the output of one engine run into the item's evidence folder as it arrives, so that
// an engine printing hundreds of megabytes never grows the application's memory, while the
// classification and run.log come out exactly as if the whole output had been kept.

#include "engine/publish_adapter.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <memory>

namespace tarn::engine_output {

// Incremental UTF-8 decoding that replaces undecodable bytes exactly as a whole-text decode does.
class Utf8Stream {
public:
    QString decode(const QByteArray& bytes);
    QString finish();

private:
    QByteArray _carry;
};

// Removes ANSI colour sequences (ESC '[' [0-9;]* 'm') across chunk boundaries.
class AnsiStripper {
public:
    QByteArray feed(const QByteArray& bytes);
    QByteArray finish();

private:
    QByteArray _pending; // an unfinished escape sequence
};

// What the parsers need of one stream, kept in bounded memory.
class StreamSummary {
public:
    explicit StreamSummary(QString marker = {});
    void feed(const QByteArray& bytes);
    void finish();
    bool marker_seen() const { return _marker_seen; }
    // Last non-blank line of the cleaned text, trimmed (lines are capped at MAX_LINE characters).
    QString last_meaningful_line() const;

    static constexpr int MAX_LINE = 64 * 1024;

private:
    void _consume(const QString& text);

    QString _marker;
    bool _marker_seen = false;
    QString _window;
    AnsiStripper _ansi;
    Utf8Stream _utf8;
    QString _current;
    QString _last_complete;
};

class Capture {
public:
    // `folder` is the item's evidence folder; nothing is created before output arrives.
    explicit Capture(QString folder);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void append_stdout(const QByteArray& bytes);
    void append_stderr(const QByteArray& bytes);

    // Same result as parse_publish_result over the whole output.
    publish_adapter::EngineResult classify_publish(int exit_code);

    // run.log plus the engine's debug files, as save_evidence writes them; returns run.log's path.
    // Throws std::runtime_error with the system's text when the evidence cannot be written.
    QString write_evidence(int exit_code, double since_ts);

    qint64 bytes_captured() const { return _bytes; }

private:
    void _append(QFile& file, const QString& name, StreamSummary& summary, const QByteArray& bytes);
    void _copy_part(QFile& part, const QString& name, QSaveFile& out);
    void _remove_parts();

    QString _folder;
    QFile _out_part;
    QFile _err_part;
    StreamSummary _out_summary;
    StreamSummary _err_summary;
    bool _write_failed = false;
    bool _finished = false;
    qint64 _bytes = 0;
};

} // namespace tarn::engine_output
