#pragma once

// What the installed engine offers, asked of the engine itself instead of assumed: each
// platform's `upload-video --help` and `upload-note --help` (Python argparse help), asked once in
// the background for the engine's present files and kept in data/engine_capabilities.json.
// Nothing here blocks: a question that is not answered yet reads as "unknown", and the callers
// fall back to what they knew before.
//
//   engine_capabilities::Asker::instance()->refresh_if_stale(); // GUI thread, cheap when fresh
//   if (const auto has = engine_capabilities::offers("douyin", "upload-video", "--thumbnail-landscape"))
//       ... *has decides; nullopt: not known for these engine files

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>

namespace tarn::engine_capabilities {

// The actions whose options are asked, in the order they are asked per platform.
inline const QStringList ASKED_ACTIONS = {QStringLiteral("upload-video"), QStringLiteral("upload-note")};

enum class HelpState {
    unknown,    // not asked for the present engine files (or the answer is still coming)
    listed,     // the help was read: `flags` holds every option it lists
    absent,     // the engine has no such action on this platform (argparse "invalid choice")
    unreadable, // asked, but no help came back: `reason` says why
};

struct ActionOptions {
    HelpState state = HelpState::unknown;
    QStringList flags; // listed: every long option, e.g. "--thumbnail", sorted
    QString reason;    // unreadable: why, for people
    bool operator==(const ActionOptions&) const = default;
};

// The long options of an argparse help text, sorted and each once; nullopt when the text is no
// such help (no usage line, or no option lines under it).
std::optional<QStringList> parse_help(const QString& text);

// What one answer of `<engine> <platform> <action> --help` means. `exit_code` -1 stands for a
// run that did not end by itself (killed at the bound, crashed); `failure` then says why.
ActionOptions read_answer(int exit_code, const QString& stdout_text, const QString& stderr_text,
                          const QString& failure = {});

// Identity of the engine's files: path, size and modification time of sau_cli.py (development)
// or of the packaged executable and its folder; empty when there is no engine. A change means
// a different engine, whose options must be asked again.
QString engine_identity();
// data/engine_capabilities.json
QString cache_path();

// What the engine of the present files offers for the action; unknown when not asked for them.
// Any thread.
ActionOptions options(const QString& platform, const QString& action);
// true/false when known (an absent action offers nothing), nullopt otherwise. Any thread.
std::optional<bool> offers(const QString& platform, const QString& action, const QString& flag);

// The optional extras of an action in Chinese, in a fixed order (e.g. 竖版封面、横版封面、合集),
// options the app does not know by their own names; the base options are left out.
QStringList extras_text(const QStringList& flags);

// Asks the engine, one question at a time, each bounded (engine_help_timeout_sec, 20 s unless set),
// on the GUI thread's event loop.
class Asker final : public QObject {
    Q_OBJECT
public:
    // The one instance, a child of the application object; null without one.
    static Asker* instance();
    ~Asker() override;

    // Asks when the engine's files differ from those the stored answers belong to, and once per
    // process again for answers that could not be read. Does nothing while asking.
    void refresh_if_stale();
    // Asks again whatever is stored.
    void refresh();
    bool is_asking() const { return !_queue.isEmpty() || _proc; }
    // Questions started since the process began (diagnostics and tests).
    int questions_asked() const { return _asked; }

signals:
    // Answers came in (or the stored ones were found to belong to other files).
    void changed();

private:
    explicit Asker(QObject* parent);
    void _start(const QString& identity);
    void _ask_next();
    void _on_finished(int exit_code, QProcess::ExitStatus status);
    void _on_error(QProcess::ProcessError error);
    void _on_bound();
    void _drain();
    void _settle(int exit_code, const QString& failure);

    struct Question {
        QString platform, action;
    };
    QList<Question> _queue;
    QString _identity;   // the files the questions are about
    QString _cache_file; // where their answers go
    QHash<QString, ActionOptions> _answers;
    QPointer<QProcess> _proc;
    Question _current;
    QByteArray _out, _err;
    QTimer _bound;
    int _asked = 0;
    bool _retried_unreadable = false;
};

} // namespace tarn::engine_capabilities
