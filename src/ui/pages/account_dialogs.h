#pragma once

// The dialogs of the accounts page: adding and editing an account, and the wait while the
// engine's login runs.

#include "accounts/login_controller.h"
#include "core/row.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStringListModel;
class QTimer;

namespace tarn {

// What the add dialog hands over; texts trimmed.
struct NewAccount {
    QString platform;
    QString account_name;
    QString nickname;
    QString group_name;
    QString remark;
};

class AddAccountDialog final : public QDialog {
    Q_OBJECT
public:
    // `groups`: the groups in use, suggested while typing in 分组.
    explicit AddAccountDialog(const QStringList& groups = {}, QWidget* parent = nullptr);
    NewAccount values() const;

private:
    void _suggest_name();
    void _try_accept();

    QComboBox* _platform = nullptr;
    QLineEdit* _account_name = nullptr;
    QLineEdit* _nickname = nullptr;
    QLineEdit* _group = nullptr;
    QLineEdit* _remark = nullptr;
};

class EditAccountDialog final : public QDialog {
    Q_OBJECT
public:
    EditAccountDialog(const Row& account, const QStringList& groups = {}, QWidget* parent = nullptr);
    // Texts trimmed.
    struct Values {
        QString nickname;
        QString group_name;
        QString remark;
    };
    Values values() const;

private:
    QLineEdit* _nickname = nullptr;
    QLineEdit* _group = nullptr;
    QLineEdit* _remark = nullptr;
};

// Modal wait while the engine's login runs: names platform and account and shows the QR image
// the engine saved (replaced when it renews it); rejecting it is the user's cancel.
class LoginProgressDialog final : public QDialog {
    Q_OBJECT
public:
    static constexpr int QR_SIZE = 220;

    // `headless`: no browser window comes up, the QR code here is the only way to log in.
    LoginProgressDialog(const QString& platform, const QString& account_label, bool headless,
                        QWidget* parent = nullptr);

    // Shows the image at `path` scaled to QR_SIZE; empty: the shown one expired, a new one follows.
    void set_qr_image(const QString& path);
    const QString& qr_image() const { return _qr_path; }
    QLabel* identity_label() const { return _identity; }
    QLabel* qr_label() const { return _qr; }

private:
    void _tick();

    QLabel* _identity = nullptr;
    QLabel* _qr = nullptr;
    QString _qr_path;
    bool _headless = false;
    bool _had_image = false;
    QLabel* _elapsed_label = nullptr;
    QTimer* _timer = nullptr;
    QElapsedTimer _clock;
};

// One field for many accounts at once: their group or their remark.
class BulkEditDialog final : public QDialog {
    Q_OBJECT
public:
    enum Field { Group, Remark };
    // `current`: the value every chosen account shares, empty when they differ.
    BulkEditDialog(Field field, int count, const QString& current, const QStringList& groups,
                   QWidget* parent = nullptr);
    QString value() const; // trimmed; empty clears the field
    QLineEdit* field() const { return _edit; }

private:
    QLineEdit* _edit = nullptr;
};

// Logs several accounts in again, one after another, in one window: which account now (platform,
// account, QR image), how far ("3/12"), 跳过 for this one and 停止 for the rest. The controller
// writes each result to the roster as it comes; this only runs the queue and shows it.
class ReloginQueueDialog final : public QDialog {
    Q_OBJECT
public:
    static constexpr int QR_SIZE = 200;

    ReloginQueueDialog(LoginController* controller, const QList<LoginRequest>& accounts,
                       QWidget* parent = nullptr);
    ~ReloginQueueDialog() override;

    // Starts the first login.
    void start();
    void skip();
    void stop();
    bool finished_all() const { return _finished; }
    QString progress_text() const;
    QString current_text() const;
    QStringList results() const;
    int succeeded() const { return _succeeded; }
    const QString& qr_image() const { return _qr_path; }
    void reject() override;

signals:
    // The queue ended (all done or stopped).
    void queue_finished(int succeeded, int failed, int skipped);

private:
    void _next();
    void _on_finished(const LoginOutcome& outcome);
    void _set_qr(const QString& path);
    void _add_result(const QString& text);
    void _finish();

    LoginController* _controller;
    QList<LoginRequest> _accounts;
    int _at = -1;
    bool _stopping = false;
    bool _skipping = false;
    bool _finished = false;
    int _succeeded = 0, _failed = 0, _skipped = 0;
    QString _qr_path;
    QLabel* _progress = nullptr;
    QLabel* _current = nullptr;
    QLabel* _qr = nullptr;
    QStringListModel* _results = nullptr;
    QPushButton* _skip = nullptr;
    QPushButton* _stop = nullptr;
    QPushButton* _close = nullptr;
};

// The end of a batch check that did not all pass: who failed and who is undecided, with a way
// to narrow the page to them (Accepted).
class CheckSummaryDialog final : public QDialog {
    Q_OBJECT
public:
    CheckSummaryDialog(int total, int valid, int invalid, int undecided, const QStringList& problems,
                       QWidget* parent = nullptr);
    QStringList problems() const;

private:
    QStringListModel* _problems = nullptr;
};

} // namespace tarn
