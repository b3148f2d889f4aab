/*
 * Holds the dialogs for adding, editing and bulk-editing accounts, waiting for a login, summing up
 * a batch check and logging several accounts in again. The editing dialogs store nothing: the
 * caller runs them and reads their values after acceptance. The waiting dialog shows whatever QR
 * image path it is handed and counts the seconds. The queue dialog drives a LoginController
 * itself: _next starts one login, _on_finished records its outcome and calls _next again, until
 * the list ends or the user stops it.
 */
#include "ui/pages/account_dialogs.h"

#include "accounts/account_manager.h"
#include "accounts/login_controller.h"
#include "core/account_names.h"
#include "core/platform_catalog.h"
#include "ui/common.h"
#include "ui/dialogs.h"

#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QPixmap>
#include <QPushButton>
#include <QStringListModel>
#include <QTimer>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcAccountDialogs, "tarn.ui.pages.account_dialogs")

namespace tarn {

namespace am = account_manager;

namespace {

// A missing or null column reads as an empty string, so a form field simply starts blank.
QString text_of(const Row& row, const char* key) {
    return row.value(QLatin1String(key)).toString();
}

// Constructing the layout with the dialog installs it there, so it is called once per dialog,
// before any rows are added.
QFormLayout* make_dialog_form(QDialog* dialog) {
    auto* form = new QFormLayout(dialog);
    form->setContentsMargins(24, 22, 24, 18);
    form->setSpacing(10);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return form;
}

// Cancel is wired to reject here, but the accepting button is not. Each dialog connects accepted
// itself, either to plain accept or to a check that may refuse. An empty text gives the button its
// default label.
QDialogButtonBox* make_dialog_buttons(QDialog* dialog, const QString& ok_text = {}) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QPushButton* ok = box->button(QDialogButtonBox::Ok);
    QPushButton* cancel = box->button(QDialogButtonBox::Cancel);
    ok->setText(ok_text.isEmpty() ? QStringLiteral("确定") : ok_text);
    cancel->setText(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("ghostBtn"));
    for (QPushButton* b : {ok, cancel})
        b->setCursor(Qt::PointingHandCursor);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

// The groups in use, offered as the user types (any part of a name matches).
void suggest_groups(QLineEdit* edit, const QStringList& groups) {
    // With no groups in use the field stays a plain input without a completer.
    if (groups.isEmpty())
        return;
    // Owned by the field, so it is destroyed along with it. The names are a snapshot taken when
    // the dialog opens.
    auto* completer = new QCompleter(groups, edit);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchContains);
    edit->setCompleter(completer);
}

} // namespace

// The groups only feed the suggestions; a name outside the list can be typed as well.
AddAccountDialog::AddAccountDialog(const QStringList& groups, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("添加账号"));
    setModal(true);
    setFixedWidth(460);
    auto* form = make_dialog_form(this);

    _platform = new QComboBox(this);
    // The user sees the label, while the key travels as item data and is what the checks and
    // values() read.
    for (const auto& p : platform_catalog::PLATFORMS())
        _platform->addItem(p.label, p.key);
    _account_name = new QLineEdit(this);
    _account_name->setPlaceholderText(QStringLiteral("用于内部管理与凭据文件命名，建议保持默认"));
    _nickname = new QLineEdit(this);
    _nickname->setPlaceholderText(QStringLiteral("选填，默认与账号名相同"));
    _group = new QLineEdit(this);
    _group->setPlaceholderText(QStringLiteral("选填，如：主力号 / 测试号"));
    suggest_groups(_group, groups);
    _remark = new QLineEdit(this);
    _remark->setPlaceholderText(QStringLiteral("选填"));

    form->addRow(QStringLiteral("平台"), _platform);
    form->addRow(QStringLiteral("账号名"), _account_name);
    form->addRow(QStringLiteral("昵称"), _nickname);
    form->addRow(QStringLiteral("分组"), _group);
    form->addRow(QStringLiteral("备注"), _remark);
    // Read once, so the hint and the button text describe the same kind of login.
    const bool headless = LoginController::login_headless();
    auto* hint =
        ui::make_label(headless ? QStringLiteral("确认后将开始登录，请用手机 App 扫描登录窗口中的二维码。")
                                : QStringLiteral("确认后将打开浏览器窗口，请在其中登录对应平台账号。"),
                       QStringLiteral("placeholderHint"));
    hint->setWordWrap(true);
    form->addRow(hint);
    auto* buttons = make_dialog_buttons(this, headless ? QStringLiteral("开始扫码登录")
                                                       : QStringLiteral("打开浏览器登录"));
    connect(buttons, &QDialogButtonBox::accepted, this, &AddAccountDialog::_try_accept);
    form->addRow(buttons);

    // Connected only after the platforms are in the box. Adding the first item already changes the
    // current index, at a moment when the name field does not exist yet, so the first suggestion
    // is requested explicitly below.
    connect(_platform, &QComboBox::currentIndexChanged, this, &AddAccountDialog::_suggest_name);
    _suggest_name();
}

// The fields are given by position and must follow the member order of NewAccount. A field with
// nothing but spaces comes back empty.
NewAccount AddAccountDialog::values() const {
    return {_platform->currentData().toString(), _account_name->text().trimmed(), _nickname->text().trimmed(),
            _group->text().trimmed(), _remark->text().trimmed()};
}

// Runs on each platform change and replaces whatever is in the field, including a name the user
// typed.
void AddAccountDialog::_suggest_name() {
    _account_name->setText(am::next_account_suggestion(_platform->currentData().toString()));
}

// Checks the name with the same trimming as values(), so the name tested is the name handed out. A
// refusal shows a warning and leaves the dialog open with its input intact.
void AddAccountDialog::_try_accept() {
    const QString platform = _platform->currentData().toString();
    const QString name = _account_name->text().trimmed();
    // A returned value is the message to show; no value means the name is acceptable. This comes
    // before the lookup, so an invalid name is never searched for.
    if (const auto error = account_names::validate_platform_account(platform, name)) {
        dialogs::warning(this, QStringLiteral("账号名不合法"), *error);
        return;
    }
    // Names need to be unique within one platform, so the same name under another platform passes.
    if (am::find_by_name(platform, name)) {
        dialogs::warning(
            this, QStringLiteral("账号已存在"),
            QStringLiteral("该平台已存在同名账号：%1\n请换一个账号名（可点击平台重新生成建议名）。")
                .arg(name));
        return;
    }
    accept();
}

// Platform and account name are shown as a label and are not part of values(); only nickname,
// group and remark can be changed here.
EditAccountDialog::EditAccountDialog(const Row& account, const QStringList& groups, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("编辑账号"));
    setModal(true);
    setFixedWidth(440);
    auto* form = make_dialog_form(this);

    auto* identity =
        ui::make_label(QStringLiteral("%1 / %2").arg(platform_catalog::label(text_of(account, "platform")),
                                                     text_of(account, "account_name")),
                       QStringLiteral("pageSubtitle"));
    _nickname = new QLineEdit(text_of(account, "nickname"), this);
    _group = new QLineEdit(text_of(account, "group_name"), this);
    _group->setPlaceholderText(QStringLiteral("如：主力号 / 测试号"));
    suggest_groups(_group, groups);
    _remark = new QLineEdit(text_of(account, "remark"), this);
    _remark->setPlaceholderText(QStringLiteral("选填"));

    form->addRow(QStringLiteral("平台 / 账号名"), identity);
    form->addRow(QStringLiteral("昵称"), _nickname);
    form->addRow(QStringLiteral("分组"), _group);
    form->addRow(QStringLiteral("备注"), _remark);
    auto* buttons = make_dialog_buttons(this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    form->addRow(buttons);
}

// Given by position, in the member order of Values. Clearing a field yields an empty string, which
// the caller gets like any other value.
EditAccountDialog::Values EditAccountDialog::values() const {
    return {_nickname->text().trimmed(), _group->text().trimmed(), _remark->text().trimmed()};
}

// The elapsed time counts from construction and not from the first QR code. The one button cancels
// through reject; ending the wait after a login is up to the code that opened the dialog.
LoginProgressDialog::LoginProgressDialog(const QString& platform, const QString& account_label, bool headless,
                                         QWidget* parent)
    : QDialog(parent), _headless(headless) {
    _clock.start();
    // Named in the title too: the window list and the task bar show only that.
    setWindowTitle(
        QStringLiteral("正在等待登录 · %1 · %2").arg(platform_catalog::label(platform), account_label));
    setModal(true);
    setFixedWidth(430);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(10);

    _identity = ui::make_label(
        QStringLiteral("%1 · 账号「%2」").arg(platform_catalog::label(platform), account_label),
        QStringLiteral("cardTitle"));
    _identity->setWordWrap(true);
    auto* title = ui::make_label(
        headless ? QStringLiteral("请用手机 App 扫描下方二维码完成登录")
                 : QStringLiteral("请扫描下方二维码，或在弹出的浏览器窗口中完成扫码 / 验证登录"),
        QStringLiteral("pageSubtitle"));
    title->setWordWrap(true);
    auto* note =
        ui::make_label(headless ? QStringLiteral("浏览器在后台运行，不弹出窗口（设置中已选择无界面登录）。"
                                                 "二维码过期后会自动换新。")
                                : QStringLiteral("登录成功后浏览器会自动关闭，本窗口随之继续。\n"
                                                 "请勿关闭浏览器窗口，否则将视为登录失败并清理临时文件。"),
                       QStringLiteral("pageSubtitle"));
    note->setWordWrap(true);
    _qr = new QLabel(this);
    _qr->setObjectName(QStringLiteral("loginQrImage"));
    // The fixed square keeps the dialog from changing size as texts and images take turns in this
    // label.
    _qr->setFixedSize(QR_SIZE, QR_SIZE);
    _qr->setAlignment(Qt::AlignCenter);
    _qr->setWordWrap(true);
    _qr->setStyleSheet(QStringLiteral("background: #ffffff; border: 1px solid #e4e7ec; color: #6b7280;"));
    // No image has been shown yet, so this puts the text about waiting for the first code into the
    // label.
    set_qr_image(QString());
    _elapsed_label = ui::make_label(QStringLiteral("已等待 0 秒"), QStringLiteral("pageSubtitle"));
    layout->addWidget(_identity);
    layout->addWidget(title);
    layout->addWidget(_qr, 0, Qt::AlignHCenter);
    layout->addWidget(note);
    layout->addWidget(_elapsed_label);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* cancel = ui::make_button(QStringLiteral("取消登录"), QStringLiteral("ghostBtn"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(cancel);
    layout->addLayout(row);

    _timer = new QTimer(this);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, &LoginProgressDialog::_tick);
    _timer->start();
}

// Can be called again and again as codes expire and are renewed; an empty path means that there is
// no code at present.
void LoginProgressDialog::set_qr_image(const QString& path) {
    _qr_path = path;
    // The old picture goes first, so an expired code is not left on screen to be scanned, even if
    // the new file cannot be read.
    _qr->setPixmap(QPixmap());
    if (path.isEmpty()) {
        // Before any code was shown the text says one is being prepared; after that, an empty path
        // means the last one ran out.
        _qr->setText(_had_image ? QStringLiteral("二维码已过期，正在等待新的二维码…")
                                : QStringLiteral("正在等待引擎生成二维码…"));
        return;
    }
    // Scaled while decoding: a large image is never decoded whole.
    QImageReader reader(path);
    const QSize size = reader.size();
    // Fits the picture into the square with 8 pixels to spare, keeping its ratio: a 600×300 image
    // becomes QR_SIZE - 8 wide and half as high. Smaller images are enlarged in the same way. If
    // the format does not report a size beforehand, the image is read at its own size.
    if (size.isValid())
        reader.setScaledSize(size.scaled(QR_SIZE - 8, QR_SIZE - 8, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull()) {
        qCWarning(lcAccountDialogs).noquote()
            << QStringLiteral("二维码图片无法读取：%1（%2）").arg(path, reader.errorString());
        // Without a visible browser there is no other place to scan a code, so the headless text
        // advises starting over.
        _qr->setText(_headless ? QStringLiteral("二维码图片无法显示，请取消后重新登录")
                               : QStringLiteral("二维码图片无法显示，请在浏览器窗口中扫码"));
        return;
    }
    // Set only after a successful read, so a file that failed does not cause a later message about
    // an expired code.
    _had_image = true;
    _qr->setPixmap(QPixmap::fromImage(image));
}

// Reads the clock instead of counting ticks, so a late or missed tick does not make the figure
// drift. The division drops the fraction: 1999 ms still shows as 1 second.
void LoginProgressDialog::_tick() {
    _elapsed_label->setText(QStringLiteral("已等待 %1 秒").arg(_clock.elapsed() / 1000));
}

// The field starts with the given current value, and one text is meant for all selected accounts.
// The choice of field sets the wording, and only the group variant offers the names in use.
BulkEditDialog::BulkEditDialog(Field field, int count, const QString& current, const QStringList& groups,
                               QWidget* parent)
    : QDialog(parent) {
    const QString what = field == Group ? QStringLiteral("分组") : QStringLiteral("备注");
    setWindowTitle(QStringLiteral("修改%1").arg(what));
    setModal(true);
    setFixedWidth(440);
    auto* form = make_dialog_form(this);
    auto* intro = ui::make_label(QStringLiteral("将所选 %1 个账号的%2统一改为：").arg(count).arg(what),
                                 QStringLiteral("pageSubtitle"));
    intro->setWordWrap(true);
    form->addRow(intro);
    _edit = new QLineEdit(current, this);
    // Accepting an empty field is allowed and means clearing the value, so no check stands between
    // the button and accept.
    _edit->setPlaceholderText(QStringLiteral("留空则清除%1").arg(what));
    if (field == Group)
        suggest_groups(_edit, groups);
    form->addRow(what, _edit);
    auto* hint = ui::make_label(QStringLiteral("一次写入全部账号；改错了可再选中它们重新修改。"),
                                QStringLiteral("placeholderHint"));
    hint->setWordWrap(true);
    form->addRow(hint);
    auto* buttons = make_dialog_buttons(this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    form->addRow(buttons);
}

// An empty result is a valid answer. The caller must tell a cancelled dialog by its result code
// and not by this text.
QString BulkEditDialog::value() const {
    return _edit->text().trimmed();
}

// Shows the four counts as handed in, without checking that they add up. The result code carries
// the user's choice: accepted asks for the list to be narrowed to the problem accounts, rejected
// just closes.
CheckSummaryDialog::CheckSummaryDialog(int total, int valid, int invalid, int undecided,
                                       const QStringList& problems, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("批量检测完成"));
    setModal(true);
    resize(520, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    layout->addWidget(ui::make_label(QStringLiteral("共检测 %1 个账号：正常 %2 个，失效 %3 个，未定 %4 个。")
                                         .arg(total)
                                         .arg(valid)
                                         .arg(invalid)
                                         .arg(undecided),
                                     QStringLiteral("cardTitle")));
    layout->addWidget(ui::make_label(QStringLiteral("失效的账号需要重新登录；未定的账号可稍后再检测。"),
                                     QStringLiteral("pageSubtitle")));
    // A batch over thousands may leave hundreds here: a list view, not a label per account.
    _problems = new QStringListModel(problems, this);
    auto* list = new QListView(this);
    list->setObjectName(QStringLiteral("checkProblems"));
    list->setModel(_problems);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Lets the view measure one row and reuse its height, which keeps long lists quick to lay out.
    // It holds because each entry is a single line.
    list->setUniformItemSizes(true);
    list->setTextElideMode(Qt::ElideMiddle);
    layout->addWidget(list, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    // The number is the length of the list handed in, and not the sum of the invalid and undecided
    // counts above.
    auto* show = ui::make_button(QStringLiteral("在列表中只看这 %1 个").arg(problems.size()));
    show->setObjectName(QStringLiteral("showProblemsBtn"));
    auto* close = ui::make_button(QStringLiteral("关闭"), QStringLiteral("ghostBtn"));
    connect(show, &QPushButton::clicked, this, &QDialog::accept);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(show);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}

// The entries in the order they were given, for the caller to use once the dialog was accepted.
QStringList CheckSummaryDialog::problems() const {
    return _problems->stringList();
}

// Only sets up the dialog and listens to the controller; no login begins until start() is called.
// The controller is not owned and must outlive the dialog, whose destructor still uses it.
ReloginQueueDialog::ReloginQueueDialog(LoginController* controller, const QList<LoginRequest>& accounts,
                                       QWidget* parent)
    : QDialog(parent), _controller(controller), _accounts(accounts) {
    setWindowTitle(QStringLiteral("批量重新登录"));
    setModal(true);
    setFixedWidth(460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    _progress = ui::make_label(QString(), QStringLiteral("pageSubtitle"));
    _progress->setObjectName(QStringLiteral("reloginProgress"));
    _current = ui::make_label(QString(), QStringLiteral("cardTitle"));
    _current->setObjectName(QStringLiteral("reloginCurrent"));
    _current->setWordWrap(true);
    auto* hint = ui::make_label(
        LoginController::login_headless()
            ? QStringLiteral("请用手机 App 扫描下方二维码，完成后自动进入下一个账号。")
            : QStringLiteral("请扫描下方二维码或在弹出的浏览器窗口中登录，完成后自动进入下一个账号。"),
        QStringLiteral("pageSubtitle"));
    hint->setWordWrap(true);
    _qr = new QLabel(this);
    _qr->setObjectName(QStringLiteral("loginQrImage"));
    _qr->setFixedSize(QR_SIZE, QR_SIZE);
    _qr->setAlignment(Qt::AlignCenter);
    _qr->setWordWrap(true);
    _qr->setStyleSheet(QStringLiteral("background: #ffffff; border: 1px solid #e4e7ec; color: #6b7280;"));
    _results = new QStringListModel(this);
    auto* list = new QListView(this);
    list->setObjectName(QStringLiteral("reloginResults"));
    list->setModel(_results);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setUniformItemSizes(true);
    list->setTextElideMode(Qt::ElideMiddle);
    list->setFixedHeight(110);
    layout->addWidget(_progress);
    layout->addWidget(_current);
    layout->addWidget(hint);
    layout->addWidget(_qr, 0, Qt::AlignHCenter);
    layout->addWidget(list);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    _skip = ui::make_button(QStringLiteral("跳过"), QStringLiteral("ghostBtn"));
    _skip->setObjectName(QStringLiteral("reloginSkip"));
    _stop = ui::make_button(QStringLiteral("停止"), QStringLiteral("ghostBtn"));
    _stop->setObjectName(QStringLiteral("reloginStop"));
    _close = ui::make_button(QStringLiteral("关闭"));
    _close->setObjectName(QStringLiteral("reloginClose"));
    // Shown by _finish in place of the skip and stop buttons, so at any time the visible buttons
    // are those that make sense.
    _close->hide();
    for (QPushButton* b : {_skip, _stop, _close})
        row->addWidget(b);
    layout->addLayout(row);
    connect(_skip, &QPushButton::clicked, this, &ReloginQueueDialog::skip);
    connect(_stop, &QPushButton::clicked, this, &ReloginQueueDialog::stop);
    connect(_close, &QPushButton::clicked, this, &QDialog::accept);
    connect(_controller, &LoginController::login_finished, this, &ReloginQueueDialog::_on_finished);
    connect(_controller, &LoginController::login_qr_changed, this, &ReloginQueueDialog::_set_qr);
    // Puts the waiting text into the label before the first login begins.
    _set_qr(QString());
}

ReloginQueueDialog::~ReloginQueueDialog() {
    // Qt would cut these connections only in the QObject base destructor, when this class's own
    // members are already gone. Doing it here means no login signal can reach a half-destroyed
    // dialog.
    disconnect(_controller, nullptr, this, nullptr);
}

// A negative position means the queue has not begun, so a second call does nothing.
void ReloginQueueDialog::start() {
    if (_at < 0)
        _next();
}

QString ReloginQueueDialog::progress_text() const {
    return _progress->text();
}

QString ReloginQueueDialog::current_text() const {
    return _current->text();
}

QStringList ReloginQueueDialog::results() const {
    return _results->stringList();
}

// Moves nothing forward itself. It asks the controller to cancel, and the cancelled outcome
// arriving in _on_finished counts the account and starts the next. Between logins there is nothing
// to cancel and the call is ignored.
void ReloginQueueDialog::skip() {
    if (_finished || !_controller->login_running())
        return;
    _skipping = true;
    _controller->cancel_login();
}

void ReloginQueueDialog::stop() {
    if (_finished)
        return;
    // Set before cancelling, because _on_finished and _next read it when the cancelled login
    // reports back: the first for its wording, the second to start nothing more.
    _stopping = true;
    // With a login running, its outcome leads to _finish by way of _next. With none running no
    // outcome will come, so the queue has to be ended directly.
    if (_controller->login_running())
        _controller->cancel_login();
    else
        _finish();
}

void ReloginQueueDialog::reject() {
    // Closing the window is 停止: the login under way ends, nothing after it starts.
    if (!_finished) {
        // The dialog stays open so that the results can be read. Once the queue has finished,
        // closing again reaches the base class and really closes it.
        stop();
        return;
    }
    QDialog::reject();
}

// Advances to the next account whose login can be started, then returns and waits for
// login_finished. The stop flag is tested before the position is raised, so after a stop _at still
// points at the last account tried, which the count in _finish relies on.
void ReloginQueueDialog::_next() {
    while (!_stopping && ++_at < _accounts.size()) {
        const LoginRequest& req = _accounts[_at];
        // Positions count from 0 and are shown from 1: the first of three accounts reads 1/3.
        _progress->setText(QStringLiteral("%1/%2").arg(_at + 1).arg(_accounts.size()));
        _current->setText(
            QStringLiteral("%1 · 账号「%2」").arg(platform_catalog::label(req.platform), req.label()));
        // Removes the previous account's code, which must not be scanned for this one.
        _set_qr(QString());
        _skipping = false;
        // A returned refusal means no login is under way. It is listed with its reason and counted
        // as skipped, and the loop goes on at once instead of waiting for an outcome.
        if (const auto refusal = _controller->start_login(req)) {
            ++_skipped;
            _add_result(QStringLiteral("— %1 · %2 未开始：%3")
                            .arg(platform_catalog::label(req.platform), req.label(), refusal->text));
            continue;
        }
        // Picks up a code the controller already has when the start returns; later ones arrive
        // through login_qr_changed.
        _set_qr(_controller->login_qr_image());
        return;
    }
    _finish();
}

// The controller's signal may concern a login that is not this queue's, so an outcome counts only
// if its account is the one at the current position. Outcomes before the start or after the end
// are dropped as well.
void ReloginQueueDialog::_on_finished(const LoginOutcome& outcome) {
    if (_finished || _at < 0 || _at >= _accounts.size() ||
        outcome.request.account_id != _accounts[_at].account_id)
        return;
    const LoginRequest& req = outcome.request;
    const QString who = QStringLiteral("%1 · %2").arg(platform_catalog::label(req.platform), req.label());
    switch (outcome.kind) {
    case LoginOutcome::Relogged:
        ++_succeeded;
        _add_result(QStringLiteral("✓ %1 已重新登录").arg(who));
        break;
    case LoginOutcome::Cancelled:
        // Both buttons end in this outcome. The stop flag decides whether the line says stopped or
        // skipped, and the count is the same.
        ++_skipped;
        _add_result(_stopping ? QStringLiteral("— %1 已停止").arg(who)
                              : QStringLiteral("— %1 已跳过").arg(who));
        break;
    case LoginOutcome::Unknown:
        // An unclear result is counted with the failures, while its line asks the user to confirm
        // it.
        ++_failed;
        _add_result(QStringLiteral("？%1 结果待确认：%2").arg(who, outcome.result.reason));
        break;
    default:
        ++_failed;
        // The specific reason is preferred, with the general error text as the fallback when there
        // is none.
        _add_result(QStringLiteral("✗ %1 登录失败：%2")
                        .arg(who, outcome.result.reason.isEmpty() ? outcome.error : outcome.result.reason));
        break;
    }
    // Runs after every accepted outcome, whatever its kind, so one failed login does not hold up
    // the rest.
    _next();
}

// Takes the same steps as LoginProgressDialog::set_qr_image, but an empty path gives one waiting
// text, whether or not a code was shown before.
void ReloginQueueDialog::_set_qr(const QString& path) {
    _qr_path = path;
    _qr->setPixmap(QPixmap());
    if (path.isEmpty()) {
        _qr->setText(QStringLiteral("正在等待引擎生成二维码…"));
        return;
    }
    QImageReader reader(path);
    const QSize size = reader.size();
    // Scales during reading, so a large image is not held in memory at full size. Both sides stay
    // within QR_SIZE - 8.
    if (size.isValid())
        reader.setScaledSize(size.scaled(QR_SIZE - 8, QR_SIZE - 8, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull()) {
        _qr->setText(QStringLiteral("二维码图片无法显示，请在浏览器窗口中扫码"));
        return;
    }
    _qr->setPixmap(QPixmap::fromImage(image));
}

// Adds one row at the end. Setting the whole list anew would reset the model, and with it the
// view's selection and scroll position.
void ReloginQueueDialog::_add_result(const QString& text) {
    const int row = _results->rowCount();
    _results->insertRows(row, 1);
    _results->setData(_results->index(row), text);
}

// Closes the books once; later calls return at the guard. If five accounts are queued and the user
// stops during the second, _at is 1: that login was already counted by _on_finished, and 5 - 2 = 3
// more are added as skipped. Stopped before the start, _at is still -1 and all five are added.
void ReloginQueueDialog::_finish() {
    if (_finished)
        return;
    // From here on skip(), stop() and late outcomes do nothing, and reject() closes the dialog.
    _finished = true;
    // Accounts never reached are counted as skipped.
    _skipped += _stopping ? qMax(0, int(_accounts.size()) - (_at + 1)) : 0;
    _progress->setText(
        QStringLiteral("已结束：成功 %1，失败 %2，跳过 %3").arg(_succeeded).arg(_failed).arg(_skipped));
    _current->setText(_stopping ? QStringLiteral("已停止，未登录的账号保持原状")
                                : QStringLiteral("全部账号已处理"));
    // Clears the stored path and picture, so no code from the last login remains behind the hidden
    // label.
    _set_qr(QString());
    _qr->hide();
    _skip->hide();
    _stop->hide();
    _close->show();
    // Emitted last, when the texts and buttons are already final, so a listener can read
    // progress_text() and results() straight away.
    emit queue_finished(_succeeded, _failed, _skipped);
}

} // namespace tarn
