#include "ui/sms_code_dialog.h"

#include "core/clock.h"
#include "engine/engine_events.h"
#include "core/platform_catalog.h"
#include "ui/common.h"
#include "ui/dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcSmsDialog, "tarn.ui.sms_code_dialog")

namespace tarn {

SmsCodeDialog::SmsCodeDialog(const SmsCodeRequest& request, const QString& account_label, QWidget* parent)
    : QDialog(parent), _request(request) {
    setWindowTitle(QStringLiteral("输入短信验证码"));
    setModal(true);
    setFixedWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(10);

    _heading = ui::make_label(QStringLiteral("%1 · 账号「%2」发布需要短信验证码")
                                  .arg(platform_catalog::label(request.platform), account_label),
                              QStringLiteral("cardTitle"), this);
    _heading->setWordWrap(true);
    layout->addWidget(_heading);
    auto* note =
        ui::make_label(QStringLiteral("平台已向该账号绑定的手机发送验证码。输入后引擎会自动填入并继续发布；"
                                      "取消则中断本条发布，本条转为待确认。"),
                       QStringLiteral("pageSubtitle"), this);
    note->setWordWrap(true);
    layout->addWidget(note);

    _code = new QLineEdit(this);
    _code->setObjectName(QStringLiteral("smsCodeField"));
    _code->setPlaceholderText(QStringLiteral("短信验证码"));
    _code->setMaxLength(16);
    _code->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Za-z]*")), _code));
    _code->setMinimumHeight(34);
    QFont big = _code->font();
    big.setPointSize(big.pointSize() + 4);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    _code->setFont(big);
    layout->addWidget(_code);

    _remaining = ui::make_label(QString(), QStringLiteral("pageSubtitle"), this);
    _remaining->setObjectName(QStringLiteral("smsRemaining"));
    layout->addWidget(_remaining);
    // Two lines are kept while empty, so a message never moves the buttons under the mouse.
    _status = new QLabel(this);
    _status->setObjectName(QStringLiteral("smsStatus"));
    _status->setWordWrap(true);
    _status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _status->ensurePolished();
    _status->setFixedHeight(2 * _status->fontMetrics().lineSpacing() + 4);
    layout->addWidget(_status);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    _cancel = new QPushButton(QStringLiteral("取消发布"), this);
    _ok = new QPushButton(QStringLiteral("提交验证码"), this);
    _ok->setDefault(true);
    row->addWidget(_cancel);
    row->addWidget(_ok);
    layout->addLayout(row);
    connect(_ok, &QPushButton::clicked, this, &SmsCodeDialog::_on_submit);
    connect(_cancel, &QPushButton::clicked, this, &SmsCodeDialog::reject);

    _timer = new QTimer(this);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, &SmsCodeDialog::update_remaining);
    _timer->start();
    update_remaining();
    _code->setFocus();
}

void SmsCodeDialog::update_remaining() {
    const qint64 left = _request.deadline.isValid() ? clock::now().secsTo(_request.deadline) : -1;
    if (!_request.deadline.isValid())
        _remaining->clear();
    else if (left <= 0)
        _remaining->setText(QStringLiteral("发布进程已到超时时间，即将结束"));
    else
        _remaining->setText(QStringLiteral("剩余时间：%1 分 %2 秒（超时后本条转为待确认）")
                                .arg(left / 60)
                                .arg(left % 60, 2, 10, QLatin1Char('0')));
}

void SmsCodeDialog::_show_status(const QString& text, bool error) {
    _status->setProperty("error", error);
    _status->style()->unpolish(_status);
    _status->style()->polish(_status);
    _status->setText(text);
}

void SmsCodeDialog::_on_submit() {
    const QString code = _code->text().trimmed();
    QString refusal = engine_events::check_sms_code(code);
    if (refusal.isEmpty()) {
        try {
            refusal = _submit ? _submit(code) : QStringLiteral("无法提交验证码");
        } catch (const std::exception& e) {
            refusal = QString::fromUtf8(e.what());
        }
    }
    if (!refusal.isEmpty()) {
        _show_status(refusal, true);
        _code->setFocus();
        return;
    }
    _code->clear();
    _show_status(QStringLiteral("验证码已提交，等待引擎读取…"), false);
}

void SmsCodeDialog::code_taken() {
    _show_status(QStringLiteral("引擎已读取验证码并填入；若验证码有误，引擎会继续等待，可重新输入后再次提交"),
                 false);
    _code->setFocus();
}

void SmsCodeDialog::asked_again() {
    _show_status(QStringLiteral("引擎再次要求输入验证码，请查看手机上的新短信"), false);
    _code->setFocus();
}

void SmsCodeDialog::wait_ended() {
    if (_ended)
        return;
    _ended = true;
    _timer->stop();
    done(QDialog::Accepted);
}

void SmsCodeDialog::reject() {
    if (!_ended) {
        // Esc or a stray click must not end a publish that only waits for a code.
        if (!dialogs::ask_yes_no(
                this, QStringLiteral("取消发布"),
                QStringLiteral("取消后本条发布将被中断，并转为待确认（无法确认是否已发布）。\n"
                               "确定不输入验证码、取消本条发布吗？")))
            return;
        if (_ended)
            return; // the run ended while the question was open
        _cancelled = true;
        qCInfo(lcSmsDialog).noquote()
            << QStringLiteral("操作员取消输入验证码：item %1").arg(_request.item_id);
    }
    _timer->stop();
    QDialog::reject();
}

} // namespace tarn
