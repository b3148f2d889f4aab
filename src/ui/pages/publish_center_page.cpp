#include "ui/pages/publish_center_page.h"

#include "accounts/account_manager.h"
#include "contents/content_manager.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/platform_catalog.h"
#include "core/settings.h"
#include "engine/engine_capabilities.h"
#include "publish/pacing.h"
#include "publish/platform_rules.h"
#include "publish/scheduler.h"
#include "publish/task_preview.h"
#include "publish/task_service.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/pages/contents_page.h"
#include "ui/pages/duplicate_dialog.h"
#include "ui/pages/pause_bar.h"
#include "ui/pages/publish_center_model.h"
#include "ui/pages/publish_tasks_model.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QCompleter>
#include <QDateTimeEdit>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPublishCenter, "tarn.ui.pages.publish_center_page")

namespace tarn {

namespace {

constexpr int LEAD_SECONDS = (task_service::MIN_SCHEDULE_LEAD_MINUTES + 1) * 60;
const QString NOTES_HEADING = QStringLiteral("发布引擎会自动这样做（无法关闭）：");

// Lines the notes block can ever need: every note of the catalog, one line each.
int most_note_lines() {
    int lines = 0;
    for (const auto& p : platform_catalog::PLATFORMS())
        lines += int(p.engine_notes.size());
    return std::max(lines, 1);
}

} // namespace

PublishCenterPage::PublishCenterPage(PublishScheduler* scheduler, QWidget* parent)
    : Page(parent), _scheduler(scheduler) {
    auto* layout = ui::make_page_layout(this);
    layout->addWidget(ui::make_label(QStringLiteral("发布中心"), QStringLiteral("pageTitle"), this));
    layout->addWidget(ui::make_label(
        QStringLiteral(
            "一键多发的总控台：同一时刻只执行一个发布，多账号自动错峰（间隔数分钟），模仿真人节奏"),
        QStringLiteral("pageSubtitle"), this));
    _flash_label = new ui::FlashLabel(this);
    layout->addWidget(_flash_label);

    auto* content_row = new QHBoxLayout();
    content_row->setSpacing(8);
    content_row->addWidget(new QLabel(QStringLiteral("① 选择内容"), this));
    _content_box = new QComboBox(this);
    _content_box->setObjectName(QStringLiteral("contentBox"));
    _content_box->setMinimumWidth(430);
    // Sized to the widest title, the box measured every content on show and a long title widened
    // the whole window; the open list still shows whole titles.
    _content_box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _contents = new PublishContentsModel(this);
    _content_box->setModel(_contents);
    // Typing in the box searches every title: a flat list of thousands is no way to find one.
    _content_box->setEditable(true);
    _content_box->setInsertPolicy(QComboBox::NoInsert);
    _content_box->lineEdit()->setPlaceholderText(QStringLiteral("输入标题搜索内容…"));
    // Typing searches every title, not only the rows read so far; connected before the completer
    // so that the titles are there when it filters.
    connect(_content_box->lineEdit(), &QLineEdit::textEdited, this, [this] {
        try {
            _contents->fetch_all();
        } catch (const Error& e) {
            dialogs::critical(this, QStringLiteral("搜索失败"), e.user_text());
        }
    });
    // The open list reads on as it is scrolled near its end.
    QScrollBar* list_bar = _content_box->view()->verticalScrollBar();
    connect(list_bar, &QScrollBar::valueChanged, this, [this, list_bar](int value) {
        if (_contents->complete() || value < list_bar->maximum() - list_bar->pageStep())
            return;
        try {
            _contents->fetch_more();
        } catch (const Error& e) {
            dialogs::critical(this, QStringLiteral("刷新失败"), e.user_text());
        }
    });
    auto* completer = new QCompleter(_contents, _content_box);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    completer->setMaxVisibleItems(12);
    _content_box->setCompleter(completer);
    // The chosen row is what the box holds: typed text that chose nothing goes back to it.
    connect(_content_box->lineEdit(), &QLineEdit::editingFinished, this,
            &PublishCenterPage::_restore_content_text);
    content_row->addWidget(_content_box);
    auto* new_btn = ui::make_button(QStringLiteral("＋ 新建内容"), QStringLiteral("ghostBtn"), this);
    content_row->addWidget(new_btn);
    content_row->addStretch(1);
    layout->addLayout(content_row);

    auto* accounts_row = new QHBoxLayout();
    accounts_row->setSpacing(8);
    accounts_row->addWidget(
        new QLabel(QStringLiteral("② 选择发布账号（可多选；🔴 已失效账号不可发布）"), this));
    accounts_row->addStretch(1);
    accounts_row->addWidget(new QLabel(QStringLiteral("分组方式"), this));
    _by_platform = new QRadioButton(QStringLiteral("按平台"), this);
    _by_group = new QRadioButton(QStringLiteral("按分组"), this);
    _by_platform->setChecked(true);
    // Its own group: the publish mode's radios below must not untick these.
    auto* grouping = new QButtonGroup(this);
    grouping->addButton(_by_platform);
    grouping->addButton(_by_group);
    accounts_row->addWidget(_by_platform);
    accounts_row->addWidget(_by_group);
    _account_search = new QLineEdit(this);
    _account_search->setObjectName(QStringLiteral("accountSearch"));
    _account_search->setPlaceholderText(QStringLiteral("搜索昵称 / 账号名 / 分组 / 备注"));
    _account_search->setClearButtonEnabled(true);
    _account_search->setMinimumWidth(240);
    accounts_row->addWidget(_account_search);
    layout->addLayout(accounts_row);
    _accounts = new PublishAccountsModel(this);
    _tree = new QTreeView(this);
    _tree->setObjectName(QStringLiteral("dataTable"));
    _tree->setModel(_accounts);
    _tree->setHeaderHidden(true);
    // Group and account rows are one line each; without this the view asks every row its height.
    _tree->setUniformRowHeights(true);
    _tree->setSelectionMode(QAbstractItemView::NoSelection);
    layout->addWidget(_tree, 1);

    _hint = ui::make_label(QStringLiteral("已选 0 个账号"), QStringLiteral("pageSubtitle"), this);
    layout->addWidget(_hint);

    // Sized once for every note there can be: ticking an account never moves a row or a button.
    _notes_frame = new QFrame(this);
    auto* notes_layout = new QVBoxLayout(_notes_frame);
    notes_layout->setContentsMargins(12, 6, 12, 6);
    _notes = new QLabel(_notes_frame);
    _notes->setObjectName(QStringLiteral("pageSubtitle"));
    _notes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _notes->setTextFormat(Qt::PlainText);
    notes_layout->addWidget(_notes);
    _notes_frame->setObjectName(QStringLiteral("unset"));
    _notes_frame->setFixedHeight(_notes->fontMetrics().lineSpacing() * most_note_lines() + 12 + 6);
    layout->addWidget(_notes_frame);

    auto* mode_row = new QHBoxLayout();
    mode_row->setSpacing(10);
    mode_row->addWidget(new QLabel(QStringLiteral("③ 发布方式"), this));
    _now_radio = new QRadioButton(QStringLiteral("立即发布"), this);
    _now_radio->setChecked(true);
    _scheduled_radio = new QRadioButton(QStringLiteral("定时发布"), this);
    mode_row->addWidget(_now_radio);
    mode_row->addWidget(_scheduled_radio);
    _schedule_edit = new QDateTimeEdit(this);
    _schedule_edit->setObjectName(QStringLiteral("scheduleEdit"));
    _schedule_edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    _schedule_edit->setCalendarPopup(true);
    _set_schedule_value(clock::now().addSecs(LEAD_SECONDS));
    _schedule_edit->setEnabled(false);
    mode_row->addWidget(_schedule_edit);
    mode_row->addStretch(1);
    layout->addLayout(mode_row);

    // Below the list, so that its appearing never moves the account rows under the mouse.
    _pause_bar = new PauseBar(scheduler ? scheduler->pacer() : nullptr, this);
    layout->addWidget(_pause_bar);
    const auto show_pause = [this] {
        _pause_bar->setVisible(_scheduler && _scheduler->pacer()->is_paused());
    };
    show_pause();
    if (_scheduler)
        connect(_scheduler->pacer(), &PublishPacer::paused_changed, this, show_pause);

    auto* submit_row = new QHBoxLayout();
    submit_row->addStretch(1);
    _submit_btn = ui::make_button(QStringLiteral("④ 开始发布"), {}, this);
    _submit_btn->setMinimumWidth(140);
    submit_row->addWidget(_submit_btn);
    layout->addLayout(submit_row);

    connect(_content_box, &QComboBox::currentIndexChanged, this, &PublishCenterPage::_on_content_chosen);
    connect(_by_group, &QRadioButton::toggled, this, &PublishCenterPage::_on_grouping_toggled);
    connect(_account_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        try {
            _accounts->set_search(text);
        } catch (const Error& e) {
            dialogs::critical(this, QStringLiteral("搜索失败"), e.user_text());
        }
    });
    connect(new_btn, &QPushButton::clicked, this, &PublishCenterPage::_on_new_content);
    connect(_accounts, &PublishAccountsModel::ticks_changed, this, &PublishCenterPage::_update_hint);
    connect(_accounts, &PublishAccountsModel::ticks_changed, this, &PublishCenterPage::_update_notes);
    // A reset model comes back collapsed; the groups are shown open while that is a list one can
    // look through (laying out hundreds of thousands of open rows costs more than the read).
    connect(_accounts, &QAbstractItemModel::modelReset, _tree, [this] {
        constexpr qsizetype MOST_SHOWN_OPEN = 5000;
        if (_accounts->shown_count() <= MOST_SHOWN_OPEN)
            _tree->expandAll();
    });
    connect(_now_radio, &QRadioButton::toggled, this, &PublishCenterPage::_on_mode_changed);
    connect(_submit_btn, &QPushButton::clicked, this, &PublishCenterPage::_on_submit);
    connect(_schedule_edit, &QDateTimeEdit::dateTimeChanged, this, [this] {
        if (!_guard_schedule)
            _schedule_touched = true;
    });
    _minute_timer.setSingleShot(true);
    connect(&_minute_timer, &QTimer::timeout, this, &PublishCenterPage::update_schedule_minimum);

    refresh();
}

PublishCenterPage::~PublishCenterPage() {
    // QWidget's destructor deletes the view, the model and the editors after this object has
    // stopped being a page; a signal sent during that teardown must not reach its handlers.
    const auto children = findChildren<QObject*>();
    // findChildren also returns nested children, so widgets deeper in the page are cut off too.
    for (QObject* child : children)
        disconnect(child, nullptr, this, nullptr);
    _minute_timer.stop();
}

void PublishCenterPage::refresh() {
    update_schedule_minimum();
    try {
        // Read what changed since the last look, not everything: at hundreds of thousands of
        // accounts a full read is most of a refresh.
        const task_preview::ChoicesVersion now = task_preview::choices_version();
        const bool anew = now.connection != _seen.connection || now.foreign != _seen.foreign;
        if (anew || now.contents != _seen.contents)
            _rebuild_content_box();
        if (anew || now.accounts != _seen.accounts)
            _reload_accounts();
        _seen = now;
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("刷新失败"), e.user_text());
    }
}

void PublishCenterPage::_set_schedule_value(const QDateTime& value) {
    const bool was = _guard_schedule;
    // The former guard value is put back afterwards, not simply false, so a call made while the
    // guard is already up does not lower it early.
    _guard_schedule = true;
    _schedule_edit->setDateTime(value);
    _guard_schedule = was;
}

void PublishCenterPage::update_schedule_minimum() {
    const QDateTime minimum = clock::now().addSecs(LEAD_SECONDS);
    const bool was = _guard_schedule;
    // Raising the minimum may move a value the user chose up to it; that is still the user's value.
    _guard_schedule = !_schedule_touched;
    _schedule_edit->setMinimumDateTime(minimum);
    if (!_schedule_touched || _schedule_edit->dateTime() < minimum)
        _schedule_edit->setDateTime(minimum);
    _guard_schedule = was;
    _arm_minute_timer();
    // The plan's "today 10:05" moves with the clock.
    if (_accounts && _accounts->ticked_count() > 0)
        _update_hint();
}

void PublishCenterPage::_arm_minute_timer() {
    const QTime t = clock::now().time();
    const int into_minute = t.second() * 1000 + t.msec();
    // Fires at the next full minute: at 10:20:15.250 the wait is 60000 - 15250 = 44750 ms. The
    // result lies between 1 and 60000, so the timer cannot spin on a zero wait.
    _minute_timer.start(60000 - into_minute);
}

QString PublishCenterPage::_schedule_text() const {
    // The field is only brought up to date once a minute, so an untouched time is taken from the
    // clock again here and keeps its full lead.
    const QDateTime when =
        _schedule_touched ? _schedule_edit->dateTime() : clock::now().addSecs(LEAD_SECONDS);
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

void PublishCenterPage::_rebuild_content_box() {
    const QSignalBlocker blocker(_content_box);
    const QVariant remembered = _content_box->currentData();

    _contents->reload();

    int index = 0;
    if (remembered.isValid()) {
        int found = _contents->row_of(remembered.toLongLong());
        if (found < 0) {
            // Chosen further down than the first rows: it stays chosen if it is still there.
            _contents->fetch_all();
            found = _contents->row_of(remembered.toLongLong());
        }
        if (found >= 0)
            index = found;
    }
    _content_box->setCurrentIndex(index);
    _restore_content_text();
    // The chosen content may be gone or be another type now; only the image-note marks follow.
    _accounts->set_content_type(_current_content_type());
}

QString PublishCenterPage::_current_content_type() const {
    const QVariant id = _content_box->currentData();
    if (!id.isValid())
        return {};
    return _contents->type_of(id.toLongLong());
}

void PublishCenterPage::_restore_content_text() {
    const QString shown = _content_box->currentIndex() > 0 ? _content_box->currentText() : QString();
    if (_content_box->lineEdit()->text() != shown)
        _content_box->lineEdit()->setText(shown);
}

void PublishCenterPage::_reload_accounts() {
    _accounts->set_accounts(account_manager::list_account_choices(), _current_content_type());
    _update_notes();
}

void PublishCenterPage::set_settings(Settings* settings) {
    _settings = settings;
    if (_settings)
        set_group_by_group(_settings->text(Settings::Key::PublishCenterGrouping) == QLatin1String("group"));
}

void PublishCenterPage::set_group_by_group(bool by_group) {
    (by_group ? _by_group : _by_platform)->setChecked(true);
}

void PublishCenterPage::_on_grouping_toggled() {
    const bool by_group = _by_group->isChecked();
    try {
        _accounts->set_grouping(by_group ? PublishAccountsModel::Grouping::Group
                                         : PublishAccountsModel::Grouping::Platform);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("刷新失败"), e.user_text());
    }
    if (!_settings)
        return;
    try {
        const QString refused =
            _settings->set(Settings::Key::PublishCenterGrouping,
                           by_group ? QStringLiteral("group") : QStringLiteral("platform"));
        if (!refused.isEmpty())
            qCWarning(lcPublishCenter).noquote() << QStringLiteral("分组方式未能保存：%1").arg(refused);
    } catch (const std::exception& e) {
        // Only the choice is not remembered; the tree is already grouped as asked.
        qCWarning(lcPublishCenter).noquote()
            << QStringLiteral("分组方式未能保存：%1").arg(QString::fromUtf8(e.what()));
    }
}

void PublishCenterPage::_on_content_chosen() {
    // Only the image-note marks depend on the content; the roster is read again on refresh.
    _accounts->set_content_type(_current_content_type());
}

QList<qint64> PublishCenterPage::ticked_account_ids() const {
    return _accounts->ticked_ids();
}

void PublishCenterPage::_update_hint() {
    QString text = QStringLiteral("已选 %1 个账号").arg(_accounts->ticked_count());
    try {
        const QStringList plan =
            _plan_lines(_scheduled_radio && _scheduled_radio->isChecked(), ticked_account_ids());
        if (!plan.isEmpty())
            text += QStringLiteral(" · ") + plan.first();
    } catch (const std::exception& e) {
        qCWarning(lcPublishCenter).noquote()
            << QStringLiteral("发布计划估算失败：%1").arg(QString::fromUtf8(e.what()));
    }
    _hint->setText(text);
}

QStringList PublishCenterPage::_plan_lines(bool scheduled, const QList<qint64>& accounts) const {
    if (!_settings || accounts.isEmpty())
        return {};
    const QDateTime now = clock::now();
    const QDateTime from = scheduled ? _schedule_edit->dateTime() : now;
    const auto plan = pacing::plan_new_task(*_settings, accounts, now, from);
    if (plan.items.isEmpty())
        return {};
    QStringList lines{task_preview::plan_text(plan, accounts.size(), now)};
    // Only pacing rules make one account wait apart from the others: then each account's start
    // is worth a look.
    if (pacing::Rules::from_settings(*_settings).empty())
        return lines;
    lines << plan.summary;
    constexpr int MAX_LINES = 20;
    for (const auto& p : plan.items.mid(0, MAX_LINES)) {
        const qint64 account = accounts.value(int(-p.item_id - 1));
        lines << QStringLiteral("%1：%2").arg(_accounts->plan_name(account), pacing::when_text(p.start, now));
    }
    if (plan.items.size() > MAX_LINES)
        lines << QStringLiteral("……共 %1 个").arg(plan.items.size());
    return lines;
}

void PublishCenterPage::_update_notes() {
    const QStringList platforms = _accounts->ticked_platforms();
    const QStringList notes = platform_catalog::engine_notes(platforms);
    QString text = notes.join(QLatin1Char('\n'));
    if (platforms.isEmpty())
        text = QStringLiteral("勾选账号后，这里列出发布引擎在所选平台上会自动做的事");
    else if (notes.isEmpty())
        text = QStringLiteral("所选平台上，发布引擎不会自动附加声明或标注");
    _notes->setText(text);
    _notes->setToolTip(notes.isEmpty() ? QString() : NOTES_HEADING + QLatin1Char('\n') + text);
    // The style sheet picks the look by object name: a warning banner for notes, a hint otherwise.
    const QString frame = notes.isEmpty() ? QString() : QStringLiteral("warnBanner");
    if (_notes_frame->objectName() != frame) {
        _notes_frame->setObjectName(frame);
        _notes->setObjectName(notes.isEmpty() ? QStringLiteral("pageSubtitle")
                                              : QStringLiteral("engineNotes"));
        for (QWidget* w : {static_cast<QWidget*>(_notes_frame), static_cast<QWidget*>(_notes)}) {
            w->style()->unpolish(w);
            w->style()->polish(w);
        }
    }
}

void PublishCenterPage::_on_mode_changed() {
    _schedule_edit->setEnabled(_scheduled_radio->isChecked());
    // The plan starts from the chosen time in one mode and from now in the other, so the estimate
    // has to be made again.
    _update_hint();
}

void PublishCenterPage::_on_new_content() {
    ContentEditDialog dialog(std::nullopt, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const QVariantMap v = dialog.values();
    const QString type = v.value(QStringLiteral("type")).toString();
    const QString title = v.value(QStringLiteral("title")).toString();
    qint64 id = 0;
    try {
        id = content_manager::create_content(type, title, v.value(QStringLiteral("body")).toString(),
                                             v.value(QStringLiteral("tags")).toString(),
                                             v.value(QStringLiteral("media")).toStringList(),
                                             new_content_extras(dialog));
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("保存失败"), e.user_text());
        return;
    }
    qCInfo(lcPublishCenter).noquote()
        << QStringLiteral("发布中心现场新建内容 id=%1 type=%2").arg(id).arg(type);
    _rebuild_content_box();
    int index = _contents->row_of(id);
    if (index < 0) {
        // A new draft comes after every ready content.
        _contents->fetch_all();
        index = _contents->row_of(id);
    }
    if (index >= 0) {
        _content_box->setCurrentIndex(index);
        _restore_content_text();
    }
    _flash(QStringLiteral("内容「%1」已保存，可继续选择发布账号").arg(title));
}

namespace {

// Covers the engine cannot set are dropped from its command line; the user decides before queuing.
bool ask_about_covers(QWidget* parent, const task_preview::Preview& preview) {
    if (auto* asker = engine_capabilities::Asker::instance())
        asker->refresh_if_stale(); // a changed engine is asked; this submit goes by what is known
    const QString question = preview.cover_question();
    return question.isEmpty() || dialogs::ask_yes_no(parent, QStringLiteral("封面提醒"), question);
}

// One line per refusal: "小红书 · 昵称1、昵称2：reason".
QString refusal_lines(const task_preview::Preview& preview) {
    constexpr int MAX_NAMES = 8;
    QStringList lines;
    for (const auto* list : {&preview.account_refusals, &preview.platform_refusals}) {
        for (const task_preview::Refusal& r : *list) {
            QStringList names;
            for (const qint64 id : r.account_ids.mid(0, MAX_NAMES)) {
                const task_preview::Account* a = preview.account(id);
                const QString nick = a ? a->nickname.trimmed() : QString();
                names << (a ? (nick.isEmpty() ? a->account_name : nick) : QStringLiteral("id=%1").arg(id));
            }
            QString who = names.join(QStringLiteral("、"));
            if (r.account_ids.size() > MAX_NAMES)
                who += QStringLiteral(" 等 %1 个账号").arg(r.account_ids.size());
            const QString platform = r.platform.isEmpty()
                                         ? QString()
                                         : platform_catalog::label(r.platform) + QStringLiteral(" · ");
            lines << QStringLiteral("%1%2：%3").arg(platform, who, r.reason);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

void PublishCenterPage::_on_submit() {
    // The button stays disabled while a submit runs and for a double-click's interval after it,
    // so the second click of a double-click never reaches a second submit.
    if (_submitting)
        return;
    // Set before _submit opens any dialog, because a dialog runs its own event loop in which this
    // slot could be called again.
    _submitting = true;
    _submit_btn->setEnabled(false);
    try {
        _submit();
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("无法创建发布任务"), e.user_text());
    }
    _submitting = false;
    // The button is the timer's context object, so if the page is deleted within the interval the
    // call is dropped and no dead button is touched.
    QTimer::singleShot(QApplication::doubleClickInterval(), _submit_btn,
                       [button = _submit_btn] { button->setEnabled(true); });
}

void PublishCenterPage::_submit() {
    const QVariant content = _content_box->currentData();
    if (!content.isValid()) {
        dialogs::warning(this, QStringLiteral("还没有选择内容"),
                         QStringLiteral("请先在 ① 中选择要发布的内容。"));
        return;
    }
    const QList<qint64> accounts = ticked_account_ids();
    if (accounts.isEmpty()) {
        dialogs::warning(this, QStringLiteral("还没有选择账号"),
                         QStringLiteral("请先在 ② 中勾选至少一个发布账号。"));
        return;
    }
    const bool scheduled = _scheduled_radio->isChecked();
    const QString mode = scheduled ? task_service::MODE_SCHEDULED : task_service::MODE_NOW;
    const QString schedule = scheduled ? _schedule_text() : QString();

    task_preview::Preview preview = task_preview::preview(content.toLongLong(), mode, accounts, schedule);
    if (preview.refused()) {
        const QList<qint64> refused = preview.refused_ids();
        // The store's own refusal of the whole task comes without a question before it.
        if (!preview.task_refusal.isEmpty() || refused.size() >= preview.ids.size())
            throw PublishError(preview.refusal_text());
        const QString question = QStringLiteral("以下账号因平台规则或账号状态无法发布此内容：\n\n%1\n\n"
                                                "是否不含这 %2 个账号，为其余 %3 个账号创建发布任务？")
                                     .arg(refusal_lines(preview))
                                     .arg(refused.size())
                                     .arg(preview.ids.size() - refused.size());
        if (!dialogs::ask_yes_no(this, QStringLiteral("部分账号无法发布"), question))
            return;
        preview = preview.without(refused);
    }
    const QStringList warnings = preview.advice_warnings();
    const QStringList notes = preview.engine_notes();
    if (!warnings.isEmpty() || !notes.isEmpty()) {
        QStringList parts;
        if (!warnings.isEmpty())
            parts << QStringLiteral("以下内容超出平台的建议限制，发布后可能被截断或忽略：\n\n%1")
                         .arg(warnings.join(QLatin1Char('\n')));
        if (!notes.isEmpty())
            parts << NOTES_HEADING + QStringLiteral("\n\n") + notes.join(QLatin1Char('\n'));
        if (!dialogs::ask_yes_no(this, QStringLiteral("发布前提醒"),
                                 parts.join(QStringLiteral("\n\n")) + QStringLiteral("\n\n仍要发布吗？")))
            return;
    }

    if (!ask_about_covers(this, preview))
        return;

    if (!preview.earlier.empty()) {
        QList<DuplicateDialog::Line> lines;
        QList<qint64> again;
        for (const task_preview::Earlier& e : preview.earlier) {
            const task_preview::Account* a = preview.account(e.account_id);
            if (!a)
                continue;
            again << e.account_id;
            const QString nick = a->nickname.trimmed();
            lines.append(
                {platform_catalog::label(a->platform),
                 nick.isEmpty() ? a->account_name : QStringLiteral("%1（%2）").arg(nick, a->account_name),
                 tasks_view::item_state_text(e.status), e.when});
        }
        const qsizetype rest = preview.ids.size() - again.size();
        DuplicateDialog::Texts texts;
        texts.title = QStringLiteral("重复发布确认");
        texts.message = QStringLiteral("以下 %1 个账号已发布过、正在发布或待确认此内容，再次发布可能重复：")
                            .arg(again.size());
        texts.skip_button = QStringLiteral("跳过这些账号");
        texts.all_button = QStringLiteral("仍全部发布");
        texts.remaining = int(rest);
        texts.note =
            rest > 0 ? QStringLiteral(
                           "跳过这些账号：只为其余 %1 个账号创建任务。仍全部发布：%2 个账号全部再发一次。")
                           .arg(rest)
                           .arg(preview.ids.size())
                     : QStringLiteral("所选账号都已有此内容；仍全部发布会再发一次。");
        switch (duplicate_dialog::ask(this, texts, lines)) {
        case DuplicateDialog::Answer::Cancel:
            return;
        case DuplicateDialog::Answer::Skip:
            preview = preview.without(again);
            break;
        case DuplicateDialog::Answer::All:
            break;
        }
    }

    // With pacing rules the user sees where the items will fall before anything is created.
    QStringList plan;
    try {
        plan = _plan_lines(scheduled, preview.ids);
    } catch (const std::exception& e) {
        qCWarning(lcPublishCenter).noquote()
            << QStringLiteral("发布计划估算失败：%1").arg(QString::fromUtf8(e.what()));
    }
    if (plan.size() > 1) {
        const QString text =
            QStringLiteral("%1\n%2\n\n%3\n\n按发布节奏，以上为预计开始时间。确定创建发布任务吗？")
                .arg(plan[0], plan[1], plan.mid(2).join(QLatin1Char('\n')));
        if (!dialogs::ask_yes_no(this, QStringLiteral("发布计划"), text))
            return;
    }

    const qint64 task_id = task_service::create_task(preview);

    if (scheduled) {
        qCInfo(lcPublishCenter).noquote()
            << QStringLiteral("定时发布任务 %1 已创建：%2").arg(task_id).arg(schedule);
        _flash(QStringLiteral(
                   "定时发布任务 #%1 已创建，到点自动执行（需保持程序运行），进度可在「发布任务」页查看")
                   .arg(task_id));
        return;
    }
    if (_scheduler)
        _scheduler->enqueue_task(task_id);
    qCInfo(lcPublishCenter).noquote() << QStringLiteral("立即发布任务 %1 已创建并入队").arg(task_id);
    if (_scheduler && _scheduler->pacer()->is_paused()) {
        _flash(QStringLiteral("发布任务 #%1 已创建，%2 个账号在排队；发布已暂停，点「继续」后才会开始")
                   .arg(task_id)
                   .arg(preview.ids.size()));
        return;
    }
    _flash(QStringLiteral("发布任务 #%1 已开始，%2 个账号将自动错峰执行，进度可在「发布任务」页查看")
               .arg(task_id)
               .arg(preview.ids.size()));
}

void PublishCenterPage::_flash(const QString& text) {
    _flash_label->flash(text);
}

} // namespace tarn
