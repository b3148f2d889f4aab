#pragma once

#include "publish/scheduler.h"

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace tarn {

// Asks the operator for the SMS code a publish run waits for. It stays open while the engine
// waits: a code the engine read but did not accept can be entered again, and the dialog closes
// by itself when the engine goes on or the run ends. Cancel ends the run (the item becomes 待确认).
class SmsCodeDialog final : public QDialog {
    Q_OBJECT
public:
    // Hands a code to the engine: empty on success, else what to tell the operator.
    using Submit = std::function<QString(const QString& code)>;

    SmsCodeDialog(const SmsCodeRequest& request, const QString& account_label, QWidget* parent = nullptr);

    void set_submit(Submit submit) { _submit = std::move(submit); }
    // The engine read the code; it goes on if the code was right, else it keeps waiting.
    void code_taken();
    // The engine asks once more in the same run.
    void asked_again();
    // Nobody needs to be asked any more (the engine went on, or the run ended).
    void wait_ended();
    bool cancelled_by_user() const { return _cancelled; }
    qint64 item_id() const { return _request.item_id; }

    QLabel* heading_label() const { return _heading; }
    QLineEdit* code_field() const { return _code; }
    QPushButton* submit_button() const { return _ok; }
    QPushButton* cancel_button() const { return _cancel; }
    QLabel* remaining_label() const { return _remaining; }
    QLabel* status_label() const { return _status; }
    // Shows the remaining time now (the dialog does so once a second by itself).
    void update_remaining();

    void reject() override;

private:
    void _on_submit();
    void _show_status(const QString& text, bool error);

    SmsCodeRequest _request;
    Submit _submit;
    QLabel* _heading = nullptr;
    QLineEdit* _code = nullptr;
    QPushButton* _ok = nullptr;
    QPushButton* _cancel = nullptr;
    QLabel* _remaining = nullptr;
    QLabel* _status = nullptr;
    QTimer* _timer = nullptr;
    bool _cancelled = false;
    bool _ended = false;
};

} // namespace tarn
