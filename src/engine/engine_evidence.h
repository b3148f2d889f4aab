#pragma once

// Writing a run's evidence: run.log from the streamed part files, and the engine's debug files.
// Runs on a worker thread while the window stays responsive.

#include <QIODevice>
#include <QString>
#include <QStringList>

namespace tarn::engine_output {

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
    // What the capture saw of each stream: every byte valid UTF-8, so run.log may take the part's
    // bytes as they are.
    bool stdout_valid_utf8 = false;
    bool stderr_valid_utf8 = false;
    // The app wrote the parts itself, with an echoed SMS code already masked; parts the engine
    // wrote (or a crash left) are masked as run.log is made from them.
    bool parts_masked = false;
};
// Writes run.log atomically and copies the debug files; returns run.log's native path. Thread-safe.
// Throws FsError with the system's text when the evidence cannot be written.
QString write_evidence(const EvidenceJob& job);
// The one run.log writer: header, both streams as given (converted to the platform's text
// convention), an optional note. Both sources are read in chunks.
QString write_run_log(const QString& folder, int exit_code, QIODevice* stdout_source,
                      QIODevice* stderr_source, const QString& note = {});

} // namespace tarn::engine_output
