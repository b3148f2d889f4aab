#pragma once

// One engine run (login, check or publish) from start to end: command, environment, working
// folder, closed standard input, its own process tree, start wait, time-out, cancel, output
// streamed to files in bounded memory, evidence written off the GUI thread, and exactly one
// `finished`.
//
//   auto* run = new engine::EngineRun(engine::RunKind::check, platform, account, *command, this);
//   run->set_timeout_ms(120'000);                // optional; no time-out by default
//   run->set_reason(engine::EngineRun::End::timed_out, QStringLiteral("检测超时，状态未知"));
//   connect(run, &engine::EngineRun::finished, this,
//           [run](const publish_adapter::EngineResult& result, const QString& evidence) {
//               // run->end() says how it ended (exited, timed_out, cancelled, refused, …)
//               run->deleteLater();
//           });
//   run->start();   // `finished` always comes later through the event loop, never inside start()
//   run->cancel();  // ends the whole process tree; `finished` follows with End::cancelled
//
// A publish run also gets `set_evidence_folder(folder)`: run.log and the engine's debug files
// of this run go there. The stored account name is checked against the name rule before every
// start; a refused run ends with End::refused and the rule's text as reason.

#include "engine/engine_events.h"
#include "engine/engine_output.h"
#include "engine/publish_adapter.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

namespace tarn::engine {

using engine_output::RunKind;
using publish_adapter::EngineResult;

class EngineRun final : public QObject {
    Q_OBJECT
public:
    enum class End {
        none,            // still running (or not started)
        exited,          // the engine ended by itself; the result is the parser's
        crashed,         // the engine died abnormally (exit code -1)
        timed_out,       // our time-out ended it
        cancelled,       // cancel()
        aborted,         // settle_now() at quit
        failed_to_start, // the program could not be started
        start_timed_out, // not running after the start wait
        refused,         // never started: bad stored name or no command
    };

    // How the engine's output reaches us. Through a pipe the child waits while we parse, but
    // Qt's Windows pipe reader reads ahead on a thread of its own into a buffer without a bound;
    // there the engine writes into files that are read back as they grow.
    enum class Output { pipe, file };
    // Windows: file, elsewhere pipe; TARN_ENGINE_OUTPUT=file|pipe chooses for every run.
    static Output default_output();

    EngineRun(RunKind kind, QString platform, QString account, QStringList command,
              QObject* parent = nullptr);
    ~EngineRun() override;

    // Before start().
    void set_output(Output output) { _output = output; }
    Output output() const { return _output; }

    void set_timeout_ms(qint64 ms) { _timeout_ms = ms; }
    void set_evidence_folder(const QString& folder) { _evidence_folder = folder; }
    // Reason of the `unknown` result for an abnormal end (crashed, timed_out, cancelled, aborted,
    // failed_to_start, start_timed_out); the detail stays the engine's last line.
    void set_reason(End end, const QString& reason);

    void start();
    void cancel();
    // Ends the run now (its tree, its evidence) and emits `finished` before returning. For quit.
    void settle_now(End how = End::aborted);

    bool is_running() const;
    bool is_settled() const { return _emitted; }
    End end() const { return _end; }
    int exit_code() const { return _exit_code; }
    qint64 process_id() const { return _pid; }
    // Wall-clock seconds taken just before the start; selects the engine's debug files.
    double started_at() const { return _since_ts; }
    const EngineResult& result() const { return _result; }
    const QString& evidence() const { return _evidence; }
    // The system's text of a failed start, or why evidence could not be written.
    const QString& error_text() const { return _error_text; }
    RunKind kind() const { return _kind; }

    // Quit path: ends the process tree of every run of this process (no signals follow).
    static void end_all();

    // The file the engine polls for an SMS code (absolute), empty while it waits for none.
    const QString& sms_code_file() const { return _sms_file; }
    bool sms_waiting() const { return !_sms_file.isEmpty(); }
    // Writes the code atomically to the file the engine named, and only when that file lies in
    // the engine's data folder. Empty on success, else why not (for the operator). The code is
    // never logged.
    QString provide_sms_code(const QString& code);
    // Every QR image this run announced, in order (removed ones included), for the clean-up.
    const QStringList& qr_images() const { return _qr_images; }

    static constexpr int START_WAIT_MS = 10000;
    static constexpr int OUTPUT_POLL_MS = 100;

signals:
    void finished(const tarn::publish_adapter::EngineResult& result, const QString& evidence);
    // As the engine's lines arrive (never after `finished`):
    void sms_code_requested(const QString& file); // waits for a code in `file`
    void sms_code_taken();                        // read a code from the file (right or wrong)
    void sms_code_done();                         // took the code and goes on
    void qr_image_saved(const QString& path);     // a new QR image to scan (absolute path)
    void qr_image_removed(const QString& path);   // an expired QR image is gone

private:
    void _on_line(const QString& line);
    void _drain();
    void _poll_output();
    bool _prepare_output_files(QProcess& proc);
    void _drop_output_folder();
    void _on_finished(int exit_code, QProcess::ExitStatus status);
    void _on_error(QProcess::ProcessError error);
    void _on_timeout();
    void _kill_tree();
    void _resume_started();
    void _bind_to_job();
    void _settle_without_run(End end, const EngineResult& result);
    void _finalize(bool synchronous);
    void _deliver();
    void _write_record();
    void _remove_record();
    EngineResult _abnormal_result(End end, const EngineResult& parsed) const;

    RunKind _kind;
    QString _platform;
    QString _account;
    QStringList _command;
    QString _evidence_folder;
    qint64 _timeout_ms = 0;
    QHash<int, QString> _reasons;

    QPointer<QProcess> _proc;
    std::unique_ptr<engine_output::Capture> _capture;
    Output _output = default_output();
    QString _output_folder; // file output: the folder the run made for it, removed at the end
    QTimer _timer;
    QTimer _poll;
    qint64 _pid = 0;
    quint64 _start_ticks = 0;
    double _since_ts = 0;
    qint64 _span_id = 0;
    QString _record_path;

    QString _sms_file;
    QStringList _qr_images;

    bool _started = false;
    bool _process_done = false;
    End _killing_as = End::none;
    End _end = End::none;
    int _exit_code = -1;
    EngineResult _result;
    QString _evidence;
    QString _error_text;
    bool _emitted = false;
    bool _delivery_posted = false;
    bool _sms_waiting = false; // the engine's last word on an SMS code was that it waits for one
    std::thread _worker;
    void* _job = nullptr; // Windows: the job object holding the engine's process tree
};

// Start-up: ends the process trees that runs of an earlier application process left behind,
// but only processes proven to belong to them (same group and session, started no earlier than the
// recorded engine). Runs whose owning process still lives are left alone. Logs what it ended.
struct LeftoverRun {
    qint64 pgid = 0;
    QString kind, platform, account, folder;
    int ended = 0; // processes ended
};
QList<LeftoverRun> end_leftover_runs();

// Which of the candidate debug files belong to the run of `platform`/`account` that started at
// `since_ms`; the others go into `excluded` as one line each for run.log.
QStringList attribute_debug_files(const QStringList& candidates, const QString& platform,
                                  const QString& account, qint64 since_ms, qint64 span_id,
                                  QStringList* excluded);

// Linux: the start time of a process in clock ticks since boot (0 when unknown).
quint64 process_start_ticks(qint64 pid);

} // namespace tarn::engine
