#pragma once

// Streams the output of one engine run into the item's evidence folder as it arrives, so that
// an engine printing hundreds of megabytes never grows the application's memory, while the
// classification and run.log come out exactly as if the whole output had been kept.

#include "engine/engine_events.h"
#include "engine/publish_adapter.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace tarn::engine_output {

enum class RunKind { login, check, publish };
QString kind_name(RunKind kind);
// The texts on standard output that decide a run's outcome, per kind (the one marker table).
const QStringList& markers(RunKind kind);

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
    // Counts every (non-overlapping) occurrence of each marker in the cleaned text.
    explicit StreamSummary(QStringList markers = {});
    void feed(const QByteArray& bytes);
    void finish();
    int marker_count(qsizetype index) const { return _counts.value(index); }
    // Last non-blank line of the cleaned text, trimmed (lines are capped at MAX_LINE characters).
    QString last_meaningful_line() const;

    static constexpr int MAX_LINE = 64 * 1024;

private:
    void _consume(const QString& text);

    QStringList _markers;
    QList<int> _counts;
    QString _window;
    qsizetype _longest = 0;
    AnsiStripper _ansi;
    Utf8Stream _utf8;
    QString _current;
    QString _last_complete;
};

// Everything needed to write run.log and copy debug files, detached from the run so that a
// worker thread can do it while the window stays responsive.
struct EvidenceJob {
    QString folder;
    int exit_code = -1;
    QString stdout_part; // empty: nothing was written on that stream
    QString stderr_part;
    QStringList debug_files; // already attributed to this run, oldest first
    QString note;            // appended as its own section when not empty
    bool capture_failed = false;
};
// Writes run.log atomically and copies the debug files; returns run.log's native path. Thread-safe.
// Throws FsError with the system's text when the evidence cannot be written.
QString write_evidence(const EvidenceJob& job);
// The one run.log writer: header, both streams as given (converted to the platform's text
// convention), an optional note. Both sources are read in chunks.
QString write_run_log(const QString& folder, int exit_code, QIODevice* stdout_source,
                      QIODevice* stderr_source, const QString& note = {});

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

    // Sees each stream's (masked) bytes as they arrive, for recognisers of single lines.
    using Tap = std::function<void(bool from_stderr, const QByteArray& bytes)>;
    void set_tap(Tap tap) { _tap = std::move(tap); }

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
    void _append(QFile& file, StreamSummary& summary, engine_events::CodeMask& mask, bool from_stderr,
                 const QByteArray& bytes);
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
    Tap _tap;
    bool _masks_flushed = false;
    bool _write_failed = false;
    bool _engine_writes = false; // prepare_files(): the part files are the engine's, we only read
    bool _finished = false;
    bool _handed_over = false;
    qint64 _bytes = 0;
};

} // namespace tarn::engine_output
