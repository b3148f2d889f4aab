#pragma once

// The engine side of the accounts page: the interactive login (adding an account or logging an
// existing one in again), the credential checks with their time-out, cancel and batch queue, and
// the roster changes their results call for. The page only shows what this reports.

#include "engine/engine_result.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <utility>

namespace tarn::engine {
class EngineRun;
}

namespace tarn {

class PublishScheduler;
class Settings;

struct LoginRequest {
    QString platform;
    QString account_name;
    QString nickname;
    QString group_name;
    QString remark;
    // Set when an existing account logs in again; the roster row keeps its id and history.
    qint64 account_id = 0;

    static LoginRequest from_values(const QVariantMap& values);
    bool relogin() const { return account_id > 0; }
    // Nickname, or the account name when the nickname is empty.
    QString label() const;
};

// Why a run did not start: the box to show (kind "warning" or "critical"), its title and text.
struct RunRefusal {
    QString kind;
    QString title;
    QString text;
};

struct LoginOutcome {
    enum Kind {
        Added,      // new account stored green
        Relogged,   // existing account set green with a fresh check time
        AddRefused, // engine logged in, the roster refused: `error`
        Failed,     // engine reports failure
        Unknown,    // result cannot be classified; nothing changed
        Cancelled,  // user cancelled the wait
    };
    Kind kind = Unknown;
    LoginRequest request;
    publish_adapter::EngineResult result;
    QString error;
};

struct CheckOutcome {
    qint64 account_id = 0;
    QString account_name;
    publish_adapter::EngineResult result;
    bool cancelled = false;
    bool timed_out = false;
    bool in_batch = false;
    // The roster could not take the result (e.g. the account was deleted meanwhile).
    QString error;
};

struct BatchSummary {
    int total = 0;
    int valid = 0;
    int invalid = 0;
    int undecided = 0; // unknown, timed out, cancelled, not started
    // The accounts that did not pass, in the order their checks ended.
    struct Problem {
        qint64 account_id = 0;
        QString account_name;
        bool invalid = false; // false: undecided
        QString reason;
    };
    QList<Problem> problems;
};

class LoginController final : public QObject {
    Q_OBJECT
public:
    static constexpr int BATCH_PARALLEL = 2;

    explicit LoginController(QObject* parent = nullptr);
    ~LoginController() override;

    // The queue whose publishes this controller keeps clear of: a check or login of an account
    // is refused while the engine publishes as it, and its publishes wait while one runs.
    // Without one (background checks keep clear on their own) nothing is held.
    void set_scheduler(PublishScheduler* scheduler);
    static const QString PUBLISHING_TEXT;

    // nullopt when the engine started; the result arrives through `login_finished`.
    std::optional<RunRefusal> start_login(const LoginRequest& request);
    void cancel_login();
    bool login_running() const { return _login.run != nullptr; }
    const LoginRequest& login_request() const { return _login.request; }
    // The QR image the running login shows now (absolute), empty when there is none (yet).
    const QString& login_qr_image() const { return _login.qr_image; }
    // The application's settings, read by `login_headless` and `check_timeout_sec`. Until one is
    // given (tests, tools), each call reads config.json anew. Not owned; a deleted one is let go.
    static void use_settings(Settings* settings);
    // Whether logins run without a browser window: setting `login_headless`, default off.
    static bool login_headless();

    // nullopt when the check started (or was already running); the result arrives through
    // `check_finished`.
    std::optional<RunRefusal> start_check(qint64 account_id, const QString& platform,
                                          const QString& account_name);
    void cancel_check(qint64 account_id);
    bool is_checking(qint64 account_id) const { return _checks.contains(account_id); }
    // Whether any controller of this process is checking the account.
    static bool checking_anywhere(qint64 account_id);
    // Whether any controller of this process runs the engine as the account (check or login).
    static bool engine_on_account(qint64 account_id);

    // Checks the given accounts, a few at a time; accounts already checking are waited for, not
    // checked twice. nullopt when the batch started.
    struct Target {
        qint64 id = 0;
        QString platform;
        QString account_name;
    };
    std::optional<RunRefusal> start_batch(const QList<Target>& accounts);
    void cancel_batch();
    bool batch_running() const { return _batch.total > 0; }
    int batch_done() const { return _batch.done; }
    int batch_total() const { return _batch.total; }

    // Seconds a check may run: setting `account_check_timeout_sec`, default 120.
    static int check_timeout_sec();
    // What one check took on average in this process (checks that ended on their own), or
    // TYPICAL_CHECK_SEC before any did: for saying how long a batch will take.
    static constexpr int TYPICAL_CHECK_SEC = 20;
    static double typical_check_sec();
    // Seconds a batch of `count` checks should take, BATCH_PARALLEL at a time.
    static int estimated_batch_sec(int count);

signals:
    void login_finished(const tarn::LoginOutcome& outcome);
    // The QR image to scan changed: a new one (also on renewal), or none (empty) when the shown
    // one was removed.
    void login_qr_changed(const QString& path);
    void check_finished(const tarn::CheckOutcome& outcome);
    void batch_progress(int done, int total);
    void batch_finished(const tarn::BatchSummary& summary);

private:
    struct Check {
        engine::EngineRun* run = nullptr;
        QString account_name;
        bool cancelled = false;
        qint64 started_ms = 0; // monotonic
    };

    engine::EngineRun* _start_run(bool login, const QString& platform, const QString& account_name,
                                  const QStringList& command);
    void _on_login_finished(engine::EngineRun* run, const publish_adapter::EngineResult& result);
    void _remove_qr_images(const engine::EngineRun* run, const QString& platform,
                           const QString& account_name);
    void _on_check_finished(qint64 account_id, engine::EngineRun* run,
                            const publish_adapter::EngineResult& result);
    void _batch_pump();
    void _batch_account_done(const CheckOutcome& outcome, bool pump = true);
    std::optional<RunRefusal> _publishing_refusal(qint64 account_id) const;
    void _hold_publishes(qint64 account_id, bool hold);

    struct {
        engine::EngineRun* run = nullptr;
        LoginRequest request;
        bool cancelled = false;
        QString qr_image;
        qint64 account_id = 0; // the roster row it logs in as, 0 for a new account
    } _login;
    QHash<qint64, Check> _checks;

    struct {
        QList<Target> pending;
        QHash<qint64, bool> waiting; // ids of the batch still running (own or already started)
        int total = 0;
        int done = 0;
        BatchSummary summary;
    } _batch;
    QPointer<PublishScheduler> _scheduler;
    QSet<qint64> _held; // accounts whose publishes this controller holds back
};

} // namespace tarn

Q_DECLARE_METATYPE(tarn::LoginOutcome)
Q_DECLARE_METATYPE(tarn::CheckOutcome)
Q_DECLARE_METATYPE(tarn::BatchSummary)
