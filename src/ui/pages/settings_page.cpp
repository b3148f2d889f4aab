/*
 * Builds the settings page as one scrolling column of cards and keeps its controls in step with
 * the stored settings in both directions. Check boxes, radio buttons and the spin box store at
 * once, while text in the rule fields waits for a pause, is checked, and is then stored or refused
 * with a message on its card. A change made elsewhere comes back through the settings' changed
 * signal and is written into the controls without being stored again. The rule fields share their
 * pending, refused, applied and dropped records, so editing, applying and leaving the page must
 * keep these consistent. Backup and restore check run on one worker thread pointer, whose being
 * set means that one of them is under way.
 */
#include "ui/pages/settings_page.h"

#include "core/app_paths.h"
#include "core/config.h"
#include "core/version.h"
#include "db/backup.h"
#include "db/database.h"
#include "db/integrity.h"
#include "engine/engine_capabilities.h"
#include "engine/publish_adapter.h"
#include "ui/common.h"
#include "ui/dialogs.h"

#include "core/platform_catalog.h"
#include "publish/scheduler.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QHideEvent>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <memory>

Q_LOGGING_CATEGORY(lcSettings, "tarn.ui.pages.settings_page")

namespace tarn {

namespace {

// Returns the frame without placing it anywhere: the caller adds it to a layout, and fills the
// card through the layout handed out in `body`, which already holds the title and belongs to the
// frame.
QFrame* make_card(QWidget* parent, const QString& title, QVBoxLayout** body) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("pageCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    layout->addWidget(ui::make_label(title, QStringLiteral("cardTitle"), card));
    *body = layout;
    return card;
}

using K = Settings::Key;

// One row of a rule card. The row has a single text field, or one field per platform when
// per_platform() says so for its key; `hint` follows the fields as the unit or the meaning of a
// blank.
struct RuleField {
    K key;
    QString label;
    QString hint;
};

// A card's position in rule_cards() serves as its number: the message labels, the applied texts
// and the dropped marks are all looked up by it.
struct RuleCard {
    QString title;
    QString note;
    QList<RuleField> fields;
};

// The table drives building, loading, applying and dropping alike, so a rule added here gets its
// field and its handling from the loops over it. The list is built once and never changed, which
// keeps the pointers given out by rule_field() valid. Its order is also the order in which pending
// fields are applied.
const QList<RuleCard>& rule_cards() {
    static const QList<RuleCard> cards = {
        {QStringLiteral("发布节奏"),
         QStringLiteral("不设（填 0 或留空）时与以往相同：只按随机间隔逐条发布。"),
         {
             {K::PacingDailyCap, QStringLiteral("每个账号每天最多发布"), QStringLiteral("条，0 为不限")},
             {K::PacingAccountIntervalMin, QStringLiteral("同一账号两条之间至少间隔"),
              QStringLiteral("分钟")},
             {K::PacingPlatformIntervalMin, QStringLiteral("同一平台两条之间至少间隔"),
              QStringLiteral("分钟")},
             {K::PacingWindow, QStringLiteral("发布时段"), QStringLiteral("如 08:00-23:00，留空为全天")},
             {K::PacingPlatformCaps, QStringLiteral("分平台每天最多"),
              QStringLiteral("条，留空沿用上面的上限")},
         }},
        {QStringLiteral("账号健康"),
         QStringLiteral("自动检测逐个进行，不会与同一账号的发布同时进行；检测出失效会提醒。"),
         {
             {K::StaleDays, QStringLiteral("超过多少天未检测显示黄灯"), QStringLiteral("天，留空为 14")},
             {K::AutoCheckHours, QStringLiteral("自动检测超过"),
              QStringLiteral("小时未检测的账号，0 为关闭")},
             {K::PreflightMinutes, QStringLiteral("定时任务开始前"),
              QStringLiteral("分钟检测其全部账号，0 为关闭")},
         }},
        {QStringLiteral("发布超时"),
         QStringLiteral("单条发布超过时限即被终止并转为待确认。视频号的发布引擎自身最多等待上传 3600 "
                        "秒，默认 3900 秒；其他平台默认 1800 秒。留空为默认（灰字为当前生效的时限）。"),
         {
             {K::PublishPlatformTimeoutSec, QStringLiteral("单条发布最长"), QStringLiteral("秒")},
         }},
        {QStringLiteral("自动暂停"),
         QStringLiteral("达到次数后暂停发布队列，在「发布任务」页点「继续」恢复。"),
         {
             {K::PauseExpiredFailures, QStringLiteral("同一平台连续登录失效"),
              QStringLiteral("次，0 为关闭")},
             {K::PauseFailures, QStringLiteral("连续失败或待确认"), QStringLiteral("次，0 为关闭")},
         }},
    };
    return cards;
}

// Decides the shape of a key's value throughout the page: a map from platform to number, edited in
// several fields, or one value in one field.
bool per_platform(K key) {
    return Settings::key_info(key).kind == Settings::Kind::PlatformInt;
}

// Key of the `_fields` lookup. For a key whose number is 5 it gives "5" without a platform and
// "5/x" for platform x, so the two forms cannot collide.
QString field_id(K key, const QString& platform = {}) {
    return platform.isEmpty() ? QString::number(int(key))
                              : QStringLiteral("%1/%2").arg(int(key)).arg(platform);
}

// Gives -1 for a setting that has no place in the rule cards, such as the close mode; callers have
// to be ready for that.
int card_of(K key) {
    const auto& cards = rule_cards();
    for (int i = 0; i < cards.size(); ++i) {
        for (const RuleField& f : cards.at(i).fields) {
            if (f.key == key)
                return i;
        }
    }
    return -1;
}

// The pointer refers into the static table, so it may be kept; it is null for a key outside the
// rule cards.
const RuleField* rule_field(K key) {
    for (const RuleCard& card : rule_cards()) {
        for (const RuleField& f : card.fields) {
            if (f.key == key)
                return &f;
        }
    }
    return nullptr;
}

// “08:00-23:00”, “全天”, “抖音 3、快手 5”: the value that stays in force when a typed one is refused.
QString in_force_text(const Settings& s, K key, const QString& platform) {
    // With a platform, only that platform's value is given, as in “3”; with an empty one, all
    // platforms are listed with their values, since the message then concerns the whole row.
    if (per_platform(key)) {
        const auto one = [&](const QString& p) {
            if (const auto v = s.for_platform(key, p))
                return QString::number(*v);
            // A platform without a time-out of its own still runs under one, so the effective
            // limit is named, rounded to whole seconds, rather than “未设置”.
            if (key == K::PublishPlatformTimeoutSec)
                return QString::number(qRound64(PublishScheduler::effective_timeout_sec(s, p)));
            return QStringLiteral("未设置");
        };
        if (!platform.isEmpty())
            return QStringLiteral("“%1”").arg(one(platform));
        QStringList parts;
        for (const auto& p : platform_catalog::PLATFORMS())
            parts << QStringLiteral("%1 %2").arg(p.label, one(p.key));
        return parts.join(QStringLiteral("、"));
    }
    const QString text = s.value(key).toString();
    // A blank window means no restriction; quoting it would show an empty pair of quotation marks.
    if (key == K::PacingWindow && text.isEmpty())
        return QStringLiteral("全天");
    return QStringLiteral("“%1”").arg(text);
}

// Sets the dynamic property that the style sheet can select on. Qt does not re-evaluate such
// selectors when a property changes, hence the unpolish and polish. A null field is accepted, and
// an unchanged state returns early to spare the restyling.
void set_invalid(QLineEdit* edit, bool invalid) {
    if (!edit || edit->property("invalid").toBool() == invalid)
        return;
    edit->setProperty("invalid", invalid);
    edit->style()->unpolish(edit);
    edit->style()->polish(edit);
}

namespace ec = engine_capabilities;

// `what` is used just for an action the engine does not have. An action that exists but lists no
// extras gets its own text, so that it is not mistaken for a missing or unread one.
QString action_text(const ec::ActionOptions& a, const QString& what) {
    switch (a.state) {
    case ec::HelpState::listed: {
        const QStringList extras = ec::extras_text(a.flags);
        return extras.isEmpty() ? QStringLiteral("无额外选项") : extras.join(QStringLiteral("、"));
    }
    case ec::HelpState::absent:
        return QStringLiteral("不提供%1").arg(what);
    case ec::HelpState::unreadable:
        return QStringLiteral("无法读取（%1）").arg(a.reason);
    case ec::HelpState::unknown:
        break;
    }
    return QStringLiteral("尚未读取");
}

// "抖音：竖版封面、横版封面、合集…；图文：正文文件、背景音乐"
QString offers_text(const QString& platform, bool asking) {
    // Video and note options are asked for separately and joined with “；”. When both are unknown,
    // or both failed for the same reason, one statement stands for the platform instead of the
    // same text twice. If video offers A and B and notes are absent, the line reads
    // “label：A、B；不提供图文”.
    const ec::ActionOptions video = ec::options(platform, QStringLiteral("upload-video"));
    const ec::ActionOptions note = ec::options(platform, QStringLiteral("upload-note"));
    const QString label = platform_catalog::label(platform);
    if (video.state == ec::HelpState::unknown && note.state == ec::HelpState::unknown)
        return QStringLiteral("%1：%2").arg(label, asking ? QStringLiteral("正在读取…")
                                                          : QStringLiteral("尚未读取"));
    if (video.state == ec::HelpState::unreadable && note.state == ec::HelpState::unreadable &&
        video.reason == note.reason)
        return QStringLiteral("%1：无法读取（%2）").arg(label, video.reason);
    const QString note_part = note.state == ec::HelpState::absent
                                  ? QStringLiteral("不提供图文")
                                  : QStringLiteral("图文：%1").arg(action_text(note, QStringLiteral("图文")));
    return QStringLiteral("%1：%2；%3").arg(label, action_text(video, QStringLiteral("视频发布")), note_part);
}

} // namespace

// The settings object stays the caller's. It may be null: the page then shows its built-in
// defaults and stores nothing.
SettingsPage::SettingsPage(Settings* settings, QWidget* parent) : Page(parent), _settings(settings) {
    _build();
}

// Here the page owns the settings object it wraps around `config`. Members are initialised in
// declaration order, so `_owned` has to be declared before `_settings`, which takes its pointer
// from it.
SettingsPage::SettingsPage(AppConfig* config, QWidget* parent)
    : Page(parent), _owned(std::make_unique<Settings>(config)), _settings(_owned.get()) {
    _build();
}

SettingsPage::~SettingsPage() {
    // A check or a backup still going ends unseen: nothing of the page may run afterwards.
    if (_backup_thread) {
        // Disconnecting comes first so that the finished handler cannot reach a half-destroyed
        // page. The wait then blocks until the worker has returned, because deleting a running
        // QThread aborts the program. The handler that would have called deleteLater is gone, so
        // the thread is deleted here.
        _backup_thread->disconnect(this);
        _backup_thread->wait();
        delete _backup_thread;
    }
}

void SettingsPage::_build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The cards outgrow the smallest window; the page scrolls instead of squeezing them.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("settingsBody"));
    scroll->setWidget(body);

    auto* layout = ui::make_page_layout(body);
    layout->addWidget(ui::make_label(QStringLiteral("设置"), QStringLiteral("pageTitle"), body));
    layout->addWidget(ui::make_label(QStringLiteral("当前版本 v%1 · 应用偏好设置立即生效").arg(get_version()),
                                     QStringLiteral("pageSubtitle"), body));
    layout->addSpacing(8);

    QVBoxLayout* close_body = nullptr;
    layout->addWidget(make_card(body, QStringLiteral("关闭主窗口时"), &close_body));
    _close_group = new QButtonGroup(this);
    _close_group->setExclusive(true);
    // The first text of a pair is what is stored and compared, the second is what the user reads.
    // Changing the first would leave values already stored without a matching button.
    const QList<QPair<QString, QString>> modes = {
        {QStringLiteral("ask"), QStringLiteral("每次询问（推荐）")},
        {QStringLiteral("minimize"), QStringLiteral("最小化到托盘，继续后台运行")},
        {QStringLiteral("close"), QStringLiteral("直接退出程序")},
    };
    for (const auto& [value, text] : modes) {
        auto* radio = new QRadioButton(text, body);
        radio->setCursor(Qt::PointingHandCursor);
        _close_group->addButton(radio);
        close_body->addWidget(radio);
        _close_buttons.append({value, radio});
    }
    _show_close_mode();
    // Connected only after the stored mode is shown, so that building the page writes nothing.
    for (const auto& [value, radio] : std::as_const(_close_buttons)) {
        // Choosing another button makes two of them emit toggled, the one that goes off and the
        // one that goes on. Only the latter stores, so one click means one write.
        connect(radio, &QRadioButton::toggled, this, [this, mode = value](bool checked) {
            if (checked && _settings)
                _settings->set(Settings::Key::CloseMode, mode);
        });
    }
    if (_settings)
        connect(_settings, &Settings::changed, this, [this](Settings::Key key) {
            // The close mode has its own display. For any other key, field_of() tells whether the
            // page has a rule field for it; keys of the keep-awake and login cards pass through
            // here and are handled by the connections made in their own builders.
            if (key == Settings::Key::CloseMode)
                _show_close_mode();
            else if (field_of(key)) {
                // A value stored elsewhere replaces what was typed here, refused or not.
                _pending.remove(int(key));
                // The removal reports whether there was a refusal. The message is redrawn only
                // then, so a plain change does not disturb what the card currently says.
                if (_refused.remove(int(key))) {
                    for (QLineEdit* edit : fields_of(key))
                        set_invalid(edit, false);
                    _show_rules_message(card_of(key));
                }
                _load_key(key);
            }
            // The time-outs in force, shown as placeholders, follow the global limit too.
            if (field_of(K::PublishPlatformTimeoutSec)) {
                for (const auto& p : platform_catalog::PLATFORMS())
                    field(K::PublishPlatformTimeoutSec, p.key)
                        ->setPlaceholderText(QString::number(
                            qRound64(PublishScheduler::effective_timeout_sec(*_settings, p.key))));
            }
            _show_problems();
        });

    // The changed handler above ends in _show_problems(), whose label is made in _build_backup().
    // Nothing on the way there may store a setting, which is why the builders fill their controls
    // with signals blocked or with `_loading` set.
    _build_login(body, layout);
    _build_rules(body, layout);
    _build_keep_awake(body, layout);

    _build_engine(body, layout);

    QVBoxLayout* data_body = nullptr;
    layout->addWidget(make_card(body, QStringLiteral("数据目录"), &data_body));
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    const QString data_dir = QDir::toNativeSeparators(app_paths::data_dir_path());
    _data_dir_label = ui::make_label(data_dir, QStringLiteral("pageSubtitle"), body);
    // The label may be narrower than the path, so the tooltip carries the whole of it.
    _data_dir_label->setToolTip(data_dir);
    _data_dir_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long path must not widen the window beyond its minimum size.
    _data_dir_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _data_dir_label->setMinimumWidth(1);
    row->addWidget(_data_dir_label, 1);
    _open_data_dir = ui::make_button(QStringLiteral("打开数据目录"), QStringLiteral("ghostBtn"), body);
    row->addWidget(_open_data_dir);
    data_body->addLayout(row);
    connect(_open_data_dir, &QPushButton::clicked, this, &SettingsPage::_open_data_dir_clicked);

    _build_backup(body, layout);

    // Takes up the spare height when the window is taller than the cards, so they stay at the top
    // at their natural size.
    layout->addStretch(1);
}

// Each of these applies as it changes: a box cannot hold a value that is not taken.
void SettingsPage::_build_keep_awake(QWidget* body, QVBoxLayout* layout) {
    QVBoxLayout* card = nullptr;
    layout->addWidget(make_card(body, QStringLiteral("防止电脑睡眠"), &card));
    _keep_awake = new QCheckBox(QStringLiteral("发布进行中或即将到期时，不让电脑进入睡眠"), body);
    card->addWidget(_keep_awake);
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    row->addWidget(new QLabel(QStringLiteral("定时或排队的发布到期前"), body));
    _keep_awake_lead = new QSpinBox(body);
    const auto& lead = Settings::key_info(K::KeepAwakeLeadMin);
    // The limits come from the setting's own definition and must be set before the value is shown:
    // a QSpinBox starts with 0 to 99 and would clamp a stored 120 to 99.
    _keep_awake_lead->setRange(int(lead.min), int(lead.max));
    _keep_awake_lead->setFixedWidth(72);
    _keep_awake_lead->setAccessibleName(QStringLiteral("到期前分钟数"));
    row->addWidget(_keep_awake_lead);
    row->addWidget(new QLabel(QStringLiteral("分钟开始保持唤醒，直到队列空闲"), body));
    row->addStretch(1);
    card->addLayout(row);
    _keep_awake_battery = new QCheckBox(QStringLiteral("使用电池时也保持唤醒"), body);
    card->addWidget(_keep_awake_battery);
    _show_keep_awake();
    // A settings file that cannot be written is said here and the boxes show what is in force.
    const auto store = [this](Settings::Key key, const QVariant& value) {
        if (!_settings)
            return;
        // A refusal can arrive as returned text or as an exception from writing the file. Both end
        // up in one string, and empty means that the value was stored.
        QString refusal;
        try {
            refusal = _settings->set(key, value);
        } catch (const std::exception& e) {
            refusal = QString::fromUtf8(e.what());
        }
        if (!refusal.isEmpty()) {
            // The boxes go back to the stored values before the dialog opens, so that they do not
            // show the failed choice behind it.
            _show_keep_awake();
            dialogs::critical(this, QStringLiteral("保存失败"),
                              QStringLiteral("防止睡眠设置未保存：%1").arg(refusal));
        }
    };
    connect(_keep_awake, &QCheckBox::toggled, this, [this, store](bool on) {
        store(K::KeepAwake, on);
        _keep_awake_lead->setEnabled(on);
        _keep_awake_battery->setEnabled(on);
    });
    connect(_keep_awake_lead, &QSpinBox::valueChanged, this,
            [store](int minutes) { store(K::KeepAwakeLeadMin, minutes); });
    connect(_keep_awake_battery, &QCheckBox::toggled, this,
            [store](bool on) { store(K::KeepAwakeOnBattery, on); });
    if (_settings)
        connect(_settings, &Settings::changed, this, [this](Settings::Key key) {
            if (key == K::KeepAwake || key == K::KeepAwakeLeadMin || key == K::KeepAwakeOnBattery)
                _show_keep_awake();
        });
}

// Signals of all three controls are blocked, since setting them would otherwise emit toggled or
// valueChanged and store the value just read. Without settings the card shows keep-awake on, 10
// minutes and battery off. The lead time and the battery box can be used only while keep-awake is
// on.
void SettingsPage::_show_keep_awake() {
    const QSignalBlocker a(_keep_awake), b(_keep_awake_lead), c(_keep_awake_battery);
    const bool on = !_settings || _settings->flag(K::KeepAwake);
    _keep_awake->setChecked(on);
    _keep_awake_lead->setValue(_settings ? _settings->integer(K::KeepAwakeLeadMin) : 10);
    _keep_awake_battery->setChecked(_settings && _settings->flag(K::KeepAwakeOnBattery));
    _keep_awake_lead->setEnabled(on);
    _keep_awake_battery->setEnabled(on);
}

void SettingsPage::_build_login(QWidget* body, QVBoxLayout* layout) {
    QVBoxLayout* card = nullptr;
    layout->addWidget(make_card(body, QStringLiteral("登录"), &card));
    _login_headless =
        new QCheckBox(QStringLiteral("无界面登录：不弹出浏览器窗口，只在本应用的登录窗口中显示二维码"), body);
    _login_headless->setObjectName(QStringLiteral("loginHeadless"));
    _login_headless->setCursor(Qt::PointingHandCursor);
    card->addWidget(_login_headless);
    auto* note = ui::make_label(QStringLiteral("关闭时（默认）登录会弹出浏览器窗口，可在其中完成扫码或验证；"
                                               "二维码也会显示在登录窗口中。"),
                                QStringLiteral("pageSubtitle"), body);
    note->setWordWrap(true);
    card->addWidget(note);
    // Shared by the first display, the click handler and the changed handler. The blocker keeps
    // setChecked from entering the click handler again. Capturing `this` is fine because the
    // connections that use it have the page as context and end with it.
    const auto show = [this] {
        const QSignalBlocker block(_login_headless);
        _login_headless->setChecked(_settings && _settings->flag(K::LoginHeadless));
    };
    show();
    connect(_login_headless, &QCheckBox::toggled, this, [this, show](bool on) {
        if (!_settings)
            return;
        QString refusal;
        try {
            refusal = _settings->set(K::LoginHeadless, on);
        } catch (const std::exception& e) {
            refusal = QString::fromUtf8(e.what());
        }
        // The box is set from the stored value whatever the outcome: after a success this changes
        // nothing, after a refusal it undoes the click before the dialog appears.
        show();
        if (!refusal.isEmpty()) {
            qCWarning(lcSettings).noquote() << QStringLiteral("无界面登录设置未保存：%1").arg(refusal);
            dialogs::critical(this, QStringLiteral("保存失败"),
                              QStringLiteral("无界面登录设置未保存：%1").arg(refusal));
        }
    });
    if (_settings)
        connect(_settings, &Settings::changed, this, [show](Settings::Key key) {
            if (key == K::LoginHeadless)
                show();
        });
}

void SettingsPage::_build_backup(QWidget* body, QVBoxLayout* layout) {
    QVBoxLayout* card = nullptr;
    layout->addWidget(make_card(body, QStringLiteral("备份与恢复"), &card));
    auto* note =
        ui::make_label(QStringLiteral("每天第一次启动时自动备份数据库到 data/backups，保留最近 %1 份；"
                                      "升级数据库结构前也会先备份。")
                           .arg(db_backup::KEEP),
                       QStringLiteral("pageSubtitle"), body);
    note->setWordWrap(true);
    card->addWidget(note);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    _backup_now = ui::make_button(QStringLiteral("立即备份"), QStringLiteral("ghostBtn"), body);
    _restore = ui::make_button(QStringLiteral("恢复备份…"), QStringLiteral("ghostBtn"), body);
    row->addWidget(_backup_now);
    row->addWidget(_restore);
    _backup_status = new QLabel(body);
    _backup_status->setObjectName(QStringLiteral("backupStatus"));
    _backup_status->setWordWrap(true);
    _backup_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(_backup_status, 1);
    card->addLayout(row);
    // An exception must not leave a slot, as Qt's event loop does not carry it. Both buttons
    // therefore catch here; a failed backup is reported in the status line, a failed restore in a
    // dialog.
    connect(_backup_now, &QPushButton::clicked, this, [this] {
        try {
            _backup_clicked();
        } catch (const std::exception& e) {
            _show_backups(QStringLiteral("备份失败：%1").arg(QString::fromUtf8(e.what())));
        }
    });
    connect(_restore, &QPushButton::clicked, this, [this] {
        try {
            _restore_clicked();
        } catch (const std::exception& e) {
            dialogs::critical(this, QStringLiteral("恢复失败"), QString::fromUtf8(e.what()));
        }
    });
    _show_backups();

    // What config.json holds but the application does not take, so that nobody wonders why a
    // hand-written value has no effect.
    QVBoxLayout* problems = nullptr;
    _problems_card = make_card(body, QStringLiteral("未生效的设置"), &problems);
    _problems_label = new QLabel(_problems_card);
    _problems_label->setObjectName(QStringLiteral("settingsProblems"));
    _problems_label->setWordWrap(true);
    _problems_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    problems->addWidget(_problems_label);
    // Under the page's subtitle, where it is seen without scrolling (title, subtitle, spacing).
    layout->insertWidget(3, _problems_card);
    _show_problems();
}

// Prefers the path of the database actually open, so that backup and restore work on the file in
// use. The default name in the data directory applies only when there is no instance.
static QString db_file_path() {
    return Database::has_instance() ? Database::instance().db_path()
                                    : QDir(app_paths::data_dir_path()).filePath(QStringLiteral("tarn.db"));
}

// Reads the backup folder again at each call, so the line reflects a backup just made. The first
// entry is presented as the latest, which relies on list_backups() putting the newest first. A
// message goes on its own line above that summary.
void SettingsPage::_show_backups(const QString& message) {
    const QStringList all = db_backup::list_backups(db_backup::backups_dir(db_file_path()));
    QString text = all.isEmpty() ? QStringLiteral("还没有备份")
                                 : QStringLiteral("最近备份：%1（共 %2 份）")
                                       .arg(QFileInfo(all.first()).fileName())
                                       .arg(all.size());
    if (!message.isEmpty())
        text = QStringLiteral("%1\n%2").arg(message, text);
    _backup_status->setText(text);
    _backup_status->setToolTip(QDir::toNativeSeparators(db_backup::backups_dir(db_file_path())));
}

// Run again after each settings change, so a line disappears once its problem is gone and the
// whole card is hidden when none is left.
void SettingsPage::_show_problems() {
    const QList<Settings::Problem> problems = _settings ? _settings->problems() : QList<Settings::Problem>();
    QStringList lines;
    for (const Settings::Problem& p : problems)
        lines << Settings::problem_line(p);
    _problems_label->setText(
        QStringLiteral("config.json 中以下设置无效，已使用默认值：\n%1").arg(lines.join(QLatin1Char('\n'))));
    _problems_card->setVisible(!lines.isEmpty());
}

void SettingsPage::wait_for_backup() {
    // The finished signal comes from the worker thread, so its handler is only queued for the page
    // when wait() returns. Delivering the page's posted events at once runs that handler, and the
    // caller sees the thread pointer cleared and the status updated.
    if (_backup_thread)
        _backup_thread->wait();
    QCoreApplication::sendPostedEvents(this);
}

void SettingsPage::_backup_clicked() {
    // A set pointer means that a backup or a restore check is running; a second start would
    // overwrite the pointer and lose that thread.
    if (_backup_thread)
        return;
    if (db_integrity::Guard::instance().state() == db_integrity::State::Refused) {
        _show_backups(QStringLiteral("数据库已损坏，不能备份（损坏的副本会挤掉完好的备份）"));
        return;
    }
    _backup_now->setEnabled(false);
    _show_backups(QStringLiteral("正在备份…"));
    // The result outlives this function: the worker writes it and the finished handler reads it
    // afterwards, each holding a share. The worker uses nothing but this and its copy of the path,
    // and touches no widget.
    auto result = std::make_shared<db_backup::Result>();
    const QString path = db_file_path();
    _backup_thread = QThread::create([result, path] { *result = db_backup::make_backup(path); });
    // With the page as context object the handler runs in the page's thread, where widgets may be
    // used. The thread is the sender of the signal being handled, so it is left to deleteLater
    // instead of being deleted on the spot.
    connect(_backup_thread, &QThread::finished, this, [this, result] {
        _backup_thread->deleteLater();
        _backup_thread = nullptr;
        _backup_now->setEnabled(true);
        _show_backups(result->message);
    });
    _backup_thread->start(QThread::LowPriority);
}

void SettingsPage::_restore_clicked() {
    const QString db_path = db_file_path();
    const QString file =
        dialogs::open_file(this, QStringLiteral("选择要恢复的数据库备份"),
                           QStringLiteral("数据库备份 (*.db)"), db_backup::backups_dir(db_path));
    // The thread is tested after the dialog, not before: a backup that was running when the button
    // was pressed may have ended while the user was choosing a file. If it is still running,
    // nothing happens.
    if (file.isEmpty() || _backup_thread)
        return;
    // The full integrity check reads and compares every page: about 1 s at ten years of history,
    // 12 s at a hundred. The window stays usable meanwhile.
    _backup_now->setEnabled(false);
    _restore->setEnabled(false);
    _show_backups(QStringLiteral("正在检查备份…"));
    // Filled by the worker and read once it has finished, then passed on to the restore itself.
    // `file` and `db_path` are copied into the handler, so the restore concerns the very file that
    // was inspected.
    auto in = std::make_shared<db_backup::Inspection>();
    _backup_thread = QThread::create([in, file] { *in = db_backup::inspect(file); });
    connect(_backup_thread, &QThread::finished, this, [this, in, file, db_path] {
        // The page is put back to its idle state before _restore_checked() runs, because that
        // opens dialogs with event loops of their own and may throw. The buttons are then usable
        // again on every way out.
        _backup_thread->deleteLater();
        _backup_thread = nullptr;
        _backup_now->setEnabled(true);
        _restore->setEnabled(true);
        _show_backups();
        try {
            _restore_checked(file, db_path, *in);
        } catch (const std::exception& e) {
            dialogs::critical(this, QStringLiteral("恢复失败"), QString::fromUtf8(e.what()));
        }
    });
    _backup_thread->start();
}

void SettingsPage::_restore_checked(const QString& file, const QString& db_path,
                                    const db_backup::Inspection& in) {
    // Everything up to the user's yes leaves the current database untouched, so both early returns
    // simply go back to the page.
    if (!in.ok) {
        dialogs::critical(this, QStringLiteral("恢复失败"), in.message);
        return;
    }
    const QString question =
        QStringLiteral("用这份备份替换当前数据库？\n%1\n%2\n\n"
                       "当前数据库会保留在 data 目录中（tarn_before_restore_时间.db，不会删除）。"
                       "备份之后可能已经发布或正在排队的明细将转为待确认，请恢复后人工核验。\n"
                       "恢复时发布队列会停止，恢复后程序将退出，请重新启动。")
            .arg(QDir::toNativeSeparators(file), in.message);
    if (!dialogs::ask_yes_no(this, QStringLiteral("恢复备份"), question))
        return;
    // The order matters: the registered preparations run while the database is still open, then
    // the connection is closed, and only then is the file replaced. From this point there is no
    // way back to normal work, so a failed restore also tells the user to restart.
    db_backup::run_before_restore();
    if (Database::has_instance())
        Database::instance().close();
    const db_backup::Result result = db_backup::restore(file, db_path, &in);
    if (!result.ok) {
        dialogs::critical(this, QStringLiteral("恢复失败"),
                          QStringLiteral("%1\n发布队列已停止，请重新启动程序。").arg(result.message));
        return;
    }
    // The guard's state was reached with the file that has now been replaced. It is reset only
    // after success; a failure returns above and leaves it as it was.
    db_integrity::Guard::instance().reset();
    _show_backups(result.message);
    dialogs::information(this, QStringLiteral("恢复完成"),
                         QStringLiteral("%1\n\n程序将退出，请重新启动岚帆 Tarn。").arg(result.message));
    // Sent after the user has dismissed the message and before the exit is requested. exit()
    // merely tells the event loop to end, so this function still returns normally.
    emit database_restored(result.message);
    QCoreApplication::exit(0);
}

// Works in three passes: it creates the widgets from the table, aligns the labels, then connects
// the fields and loads them. Labels are collected across all cards because the common width is
// known only once the last one exists.
void SettingsPage::_build_rules(QWidget* body, QVBoxLayout* layout) {
    QList<QLabel*> labels;
    for (const RuleCard& card : rule_cards()) {
        QVBoxLayout* card_body = nullptr;
        layout->addWidget(make_card(body, card.title, &card_body));
        if (!card.note.isEmpty()) {
            auto* note = ui::make_label(card.note, QStringLiteral("pageSubtitle"), body);
            note->setWordWrap(true);
            card_body->addWidget(note);
        }
        auto* grid = new QGridLayout();
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(8);
        int row = 0;
        for (const RuleField& f : card.fields) {
            labels << new QLabel(f.label, body);
            grid->addWidget(labels.last(), row, 0);
            auto* fields_row = new QHBoxLayout();
            fields_row->setSpacing(6);
            if (per_platform(f.key)) {
                for (const auto& p : platform_catalog::PLATFORMS()) {
                    fields_row->addWidget(new QLabel(p.label, body));
                    auto* edit = new QLineEdit(body);
                    edit->setObjectName(QStringLiteral("ruleField"));
                    edit->setFixedWidth(56);
                    edit->setAccessibleName(QStringLiteral("%1（%2）").arg(f.label, p.label));
                    fields_row->addWidget(edit);
                    // The lookup entry is what field() and everything built on it rely on; an edit
                    // without one would never be loaded or applied.
                    _fields.insert(field_id(f.key, p.key), edit);
                }
            } else {
                auto* edit = new QLineEdit(body);
                edit->setObjectName(QStringLiteral("ruleField"));
                edit->setFixedWidth(f.key == K::PacingWindow ? 120 : 72);
                edit->setAccessibleName(f.label);
                fields_row->addWidget(edit);
                _fields.insert(field_id(f.key), edit);
            }
            auto* hint = ui::make_label(f.hint, QStringLiteral("pageSubtitle"), body);
            fields_row->addWidget(hint);
            fields_row->addStretch(1);
            grid->addLayout(fields_row, row, 1);
            ++row;
        }
        grid->setColumnStretch(1, 1);
        card_body->addLayout(grid);
        auto* message = new QLabel(body);
        message->setObjectName(QStringLiteral("rulesMessage"));
        message->setWordWrap(true);
        message->setVisible(false);
        card_body->addWidget(message);
        // Appended once per card, also for a card without a note, so that the index in this list
        // equals the card's index in rule_cards().
        _rules_messages << message;
    }
    // One label column for all cards, so the fields line up from card to card.
    int widest = 0;
    for (QLabel* label : std::as_const(labels)) {
        label->ensurePolished(); // measured in the style sheet's font
        widest = std::max(widest, label->sizeHint().width());
    }
    for (QLabel* label : std::as_const(labels))
        label->setMinimumWidth(widest);

    // A pause rather than every key: "30" must not be in force as "3" while it is typed.
    _apply_timer = new QTimer(this);
    _apply_timer->setSingleShot(true);
    _apply_timer->setInterval(APPLY_DELAY_MS);
    connect(_apply_timer, &QTimer::timeout, this, [this] { _apply_pending(); });
    for (const RuleCard& card : rule_cards()) {
        for (const RuleField& f : card.fields) {
            QList<QLineEdit*> edits;
            if (per_platform(f.key)) {
                for (const auto& p : platform_catalog::PLATFORMS())
                    edits << field(f.key, p.key);
            } else {
                edits << field(f.key);
            }
            // All platform fields of a row report the same key, so a change in one of them stores
            // the row's complete map. Leaving a field or pressing Enter applies at once without
            // waiting for the timer, but only if the key is pending; tabbing through untouched
            // fields writes nothing.
            for (QLineEdit* edit : std::as_const(edits)) {
                connect(edit, &QLineEdit::textChanged, this, [this, key = f.key] { _field_edited(key); });
                connect(edit, &QLineEdit::editingFinished, this, [this, key = f.key] {
                    if (_pending.contains(int(key)))
                        _apply(key);
                });
            }
        }
    }
    // Comes last because it needs the fields in place. The signals it causes are ignored through
    // `_loading`, so showing the stored values does not mark them as edited.
    _load_fields();
}

// Read-only: where the engine is, whether it can run, and what it offers on each platform, as
// its own help said (asked in the background; the card follows the answers).
void SettingsPage::_build_engine(QWidget* body, QVBoxLayout* layout) {
    QVBoxLayout* card = nullptr;
    layout->addWidget(make_card(body, QStringLiteral("发布引擎"), &card));
    // Makes an empty label that wraps and can be copied from; the text is filled in by `show`
    // below, and the object name lets style sheets and lookups find it.
    const auto selectable = [body](const QString& name) {
        auto* label = ui::make_label(QString(), QStringLiteral("pageSubtitle"), body);
        label->setObjectName(name);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    auto* location = selectable(QStringLiteral("engineLocation"));
    auto* readiness = selectable(QStringLiteral("engineReadiness"));
    card->addWidget(location);
    card->addWidget(readiness);
    QList<QPair<QString, QLabel*>> rows;
    for (const auto& p : platform_catalog::PLATFORMS()) {
        auto* row = new QLabel(body);
        row->setObjectName(QStringLiteral("engineOffers_") + p.key);
        row->setWordWrap(true);
        row->setTextInteractionFlags(Qt::TextSelectableByMouse);
        card->addWidget(row);
        rows.append({p.key, row});
    }
    auto* again = ui::make_button(QStringLiteral("重新读取引擎选项"), QStringLiteral("ghostBtn"), body);
    again->setObjectName(QStringLiteral("engineAskAgain"));
    auto* button_row = new QHBoxLayout();
    button_row->addWidget(again);
    button_row->addStretch(1);
    card->addLayout(button_row);

    auto* asker = ec::Asker::instance();
    // Captures the label pointers by value, as this closure outlives the function through the
    // connections. It rewrites the whole card each time, so it can run after any answer and in any
    // order of answers.
    const auto show = [location, readiness, rows, asker] {
        try {
            // An engine executable is shown by its path alone. Without one the engine is run from
            // source, so the interpreter is named too, or its absence.
            if (const auto exe = publish_adapter::get_engine_exe()) {
                location->setText(QStringLiteral("位置：%1").arg(*exe));
            } else {
                const auto python = publish_adapter::get_python();
                location->setText(QStringLiteral("位置：%1（开发版，解释器：%2）")
                                      .arg(QDir::toNativeSeparators(publish_adapter::get_sau_root()),
                                           python ? *python : QStringLiteral("未找到 Python")));
            }
            const auto [ready, why] = publish_adapter::ensure_engine_ready();
            readiness->setText(ready ? QStringLiteral("状态：可以使用")
                                     : QStringLiteral("状态：%1").arg(why));
            const bool asking = asker && asker->is_asking();
            for (const auto& [platform, row] : rows)
                row->setText(offers_text(platform, asking));
        } catch (const std::exception& e) {
            // Only the readiness line reports the failure; rows not yet reached keep the text they
            // had.
            readiness->setText(QStringLiteral("状态：无法读取（%1）").arg(QString::fromUtf8(e.what())));
        }
    };
    if (asker) {
        connect(asker, &ec::Asker::changed, this, show);
        // Showing right after the request lets platforms without an answer read “正在读取…” at once;
        // the answers then come in through the changed signal.
        connect(again, &QPushButton::clicked, this, [asker, show] {
            asker->refresh();
            show();
        });
        // On building the page the engine is asked only if the answers held are stale, while the
        // button asks in any case. Without an asker the button is disabled and the rows are still
        // filled once below.
        asker->refresh_if_stale();
    } else {
        again->setEnabled(false);
    }
    show();
}

// Null when the page has no such field, which includes a per-platform key asked for without its
// platform.
QLineEdit* SettingsPage::field(Settings::Key key, const QString& platform) const {
    return _fields.value(field_id(key, platform));
}

// Stands for the whole row: the first platform's field for a per-platform key. It is used to ask
// whether the page shows a key at all and to pick a field to frame when no particular one is at
// fault. The platform list must not be empty.
QLineEdit* SettingsPage::field_of(Settings::Key key) const {
    return per_platform(key) ? field(key, platform_catalog::PLATFORMS().front().key) : field(key);
}

// For a key without fields the list is empty rather than holding nulls, so callers can loop over
// it unchecked.
QList<QLineEdit*> SettingsPage::fields_of(Settings::Key key) const {
    QList<QLineEdit*> edits;
    if (per_platform(key)) {
        for (const auto& p : platform_catalog::PLATFORMS())
            edits << field(key, p.key);
    } else {
        edits << field(key);
    }
    edits.removeAll(nullptr);
    return edits;
}

// Checks what is typed without storing it. The key must have its fields on the page, as they are
// read without a null test.
SettingsPage::Checked SettingsPage::checked_value(Settings::Key key) const {
    Checked c;
    if (per_platform(key)) {
        // An empty platform field means "no value of its own".
        QVariantMap map;
        for (const auto& p : platform_catalog::PLATFORMS()) {
            QLineEdit* edit = field(key, p.key);
            const QString text = edit->text().trimmed();
            if (text.isEmpty())
                continue;
            // Every filled field enters the map, but only the first error is kept with its field
            // and platform. Each entry is checked as a map of its own, which is what ties an error
            // to one field: with "3", "x" and "y" typed, where "x" and "y" are refused, the field
            // holding "x" is reported.
            map.insert(p.key, text);
            if (c.error.isEmpty()) {
                c.error = Settings::check(key, QVariantMap{{p.key, text}});
                if (!c.error.isEmpty()) {
                    c.where = edit;
                    c.platform = p.key;
                }
            }
        }
        c.value = map;
        return c;
    }
    // `where` is set in advance and cleared again when the text passes, so it is non-null exactly
    // when there is an error.
    c.where = field(key);
    const QString text = c.where->text().trimmed();
    c.value = text;
    c.error = text.isEmpty() && key != K::PacingWindow ? QStringLiteral("请填写数字") : Settings::check(key, text);
    if (c.error.isEmpty())
        c.where = nullptr;
    return c;
}

void SettingsPage::_load_fields() {
    for (const RuleCard& card : rule_cards()) {
        for (const RuleField& f : card.fields)
            _load_key(f.key);
    }
}

// Shows what is in force. A field keeps its text when that already says the same, so that a value
// applied during a pause in typing does not move the cursor.
void SettingsPage::_load_key(Settings::Key key) {
    if (!_settings || !field_of(key))
        return;
    // While the flag is set, the textChanged signals of setText are not taken for typing. The
    // former value is put back instead of false, so a load inside another one does not lift the
    // outer protection.
    const bool was_loading = std::exchange(_loading, true);
    const auto show = [](QLineEdit* edit, const QString& text) {
        if (edit->text().trimmed() != text)
            edit->setText(text);
    };
    if (per_platform(key)) {
        for (const auto& p : platform_catalog::PLATFORMS()) {
            const auto v = _settings->for_platform(key, p.key);
            QLineEdit* edit = field(key, p.key);
            // Just the platform's own number goes into the field. When there is none the field
            // stays blank, and for the time-out the placeholder shows the limit that applies
            // instead.
            show(edit, v ? QString::number(*v) : QString());
            if (key == K::PublishPlatformTimeoutSec)
                edit->setPlaceholderText(
                    QString::number(qRound64(PublishScheduler::effective_timeout_sec(*_settings, p.key))));
        }
    } else {
        show(field(key), _settings->value(key).toString());
    }
    _loading = was_loading;
}

// Null for a key that is on none of the rule cards; keys of one card share its label.
QLabel* SettingsPage::rules_message(Settings::Key key) const {
    const int card = card_of(key);
    return card < 0 ? nullptr : _rules_messages.value(card);
}

void SettingsPage::_field_edited(Settings::Key key) {
    if (_loading)
        return;
    // Only the key is noted, not the text: whatever the field holds when it is applied is what
    // counts.
    _pending.insert(int(key));
    // A corrected field loses its frame at once; a wrong one is framed only when it is applied,
    // not while it is half typed.
    if (_refused.contains(int(key)) && checked_value(key).error.isEmpty()) {
        // Just the frame goes. The refusal and its message stay until _apply() has really stored
        // the corrected value.
        for (QLineEdit* edit : fields_of(key))
            set_invalid(edit, false);
    }
    // Starting a running timer begins the delay anew, so it counts from the last keystroke. Typing
    // "30" without a pause leads to one apply of 30.
    _apply_timer->start();
}

// The set is taken over and emptied first, because _apply() and the changed signal it can cause
// both remove keys from `_pending`. Going through the table rather than the set gives a fixed
// order from the top of the page down.
void SettingsPage::_apply_pending() {
    _apply_timer->stop();
    const QSet<int> keys = std::exchange(_pending, {});
    for (const RuleCard& card : rule_cards()) {
        for (const RuleField& f : card.fields) {
            if (keys.contains(int(f.key)))
                _apply(f.key);
        }
    }
}

void SettingsPage::_apply(Settings::Key key) {
    if (!_settings)
        return;
    // The key is settled from here on, whatever the result. The timer is stopped only when no
    // other field is waiting, since it is shared by all of them.
    _pending.remove(int(key));
    if (_pending.isEmpty())
        _apply_timer->stop();
    const RuleField* f = rule_field(key);
    const Checked c = checked_value(key);
    // Clears the whole row before judging it again, because the field at fault may now be a
    // different one.
    for (QLineEdit* edit : fields_of(key))
        set_invalid(edit, false);
    QString error = c.error;
    if (error.isEmpty()) {
        // Storing can emit the changed signal, whose handler reloads the field and forgets its
        // refusal before set() returns. The records below are therefore written afterwards, so
        // that they describe the final outcome.
        try {
            error = _settings->set(key, c.value);
        } catch (const std::exception& e) {
            error = QStringLiteral("保存失败：%1").arg(QString::fromUtf8(e.what()));
        }
    }
    const int card = card_of(key);
    if (error.isEmpty()) {
        _refused.remove(int(key));
        _applied.insert(card, QStringLiteral("「%1」已生效").arg(f->label));
        _dropped.remove(card);
        // Brings the field to the stored form if that reads differently from what was typed.
        _load_key(key);
    } else {
        // A refusal by set() or a failed write names no field, so the first one of the row is
        // framed instead.
        set_invalid(c.where ? c.where : field_of(key), true);
        // Refusals are kept per key, applied and dropped texts per card. Several bad fields on one
        // card are thus all reported, while a new outcome replaces the card's earlier success or
        // dropped notice. With 5 in force the text ends in “，现仍按 “5””.
        _refused.insert(int(key), QStringLiteral("「%1」%2，现仍按 %3")
                                      .arg(f->label, error, in_force_text(*_settings, key, c.platform)));
        _applied.remove(card);
        _dropped.remove(card);
    }
    _show_rules_message(card);
}

// Leaving the page keeps no refused text on show: what the fields show is what is in force.
void SettingsPage::_drop_refused() {
    if (_refused.isEmpty())
        return;
    QMap<int, QStringList> dropped; // card -> what was not taken
    for (const RuleCard& card : rule_cards()) {
        for (const RuleField& f : card.fields) {
            if (!_refused.contains(int(f.key)))
                continue;
            QStringList typed;
            // The typed text has to be collected before _load_key() overwrites it, and the frame
            // tells which fields of the row were at fault.
            for (QLineEdit* edit : fields_of(f.key)) {
                if (edit->property("invalid").toBool())
                    typed << edit->text().trimmed();
                set_invalid(edit, false);
            }
            // Must be gone before the message is redrawn below, or the card would go on reporting
            // the text as not in force although the field no longer holds it.
            _refused.remove(int(f.key));
            _load_key(f.key);
            dropped[card_of(f.key)] << QStringLiteral("「%1」填写的“%2”未采用，仍按 %3")
                                           .arg(f.label, typed.join(QStringLiteral("、")),
                                                in_force_text(*_settings, f.key, QString()));
        }
    }
    for (auto it = dropped.cbegin(); it != dropped.cend(); ++it) {
        // The notice takes the place of the card's applied text, and the mark in `_dropped` gives
        // it the error look. Two abandoned rows on one card are joined by “；” into one notice. It
        // stays until a field of that card is next applied.
        _applied.insert(it.key(), QStringLiteral("已放弃未生效的修改：%1").arg(it.value().join(QStringLiteral("；"))));
        _dropped.insert(it.key());
        _show_rules_message(it.key());
    }
}

// Draws the card's message from the records and changes none of them. A number without a label, -1
// included, returns before the table is indexed with it.
void SettingsPage::_show_rules_message(int card) {
    QLabel* label = _rules_messages.value(card);
    if (!label)
        return;
    QStringList refused;
    for (const RuleField& f : rule_cards().at(card).fields) {
        if (_refused.contains(int(f.key)))
            refused << _refused.value(int(f.key));
    }
    // Current refusals take precedence over the applied or dropped text, each on a line of its own
    // starting with “未生效：”. The error look also covers a dropped notice, whose text comes from
    // `_applied`.
    const bool error = !refused.isEmpty() || _dropped.contains(card);
    label->setText(!refused.isEmpty() ? QStringLiteral("未生效：%1").arg(refused.join(QStringLiteral("\n未生效：")))
                         : _applied.value(card));
    label->setProperty("error", error);
    label->style()->unpolish(label);
    label->style()->polish(label);
    // An empty label is hidden so that it takes up no room in the card.
    label->setVisible(!label->text().isEmpty());
}

void SettingsPage::hideEvent(QHideEvent* event) {
    // Leaving the page (another page, the tray, closing) takes what was typed and is valid, and
    // shows what is in force instead of what was refused.
    if (!event->spontaneous() && _settings) {
        // Pending text is applied first, since that can add new refusals, and these must be
        // dropped in the same go. A spontaneous hide, as when the window system minimises the
        // window, does neither, so half-typed text is still there on return.
        _apply_pending();
        _drop_refused();
    }
    QWidget::hideEvent(event);
}

void SettingsPage::_show_close_mode() {
    // Takes the raw stored value, so that an unusable one can be told from none at all. Nothing
    // stored shows “ask”; a value that is not a string, such as 3, becomes empty text and matches
    // no button.
    const QVariant stored = _settings ? _settings->stored(Settings::Key::CloseMode) : QVariant();
    const QString current = !stored.isValid()                       ? QStringLiteral("ask")
                            : stored.typeId() == QMetaType::QString ? stored.toString()
                                                                    : QString();
    // An unknown stored value leaves every button unchecked, which an exclusive group refuses.
    _close_group->setExclusive(false);
    for (const auto& [value, radio] : std::as_const(_close_buttons)) {
        // Without the blocker, checking the button would store the mode again merely because it
        // was shown.
        const QSignalBlocker block(radio);
        radio->setChecked(value == current);
    }
    // Exclusive again before the user can click, so that from then on choosing one button clears
    // the others.
    _close_group->setExclusive(true);
}

// Null for a mode that has no button; the argument is the stored text, not the label.
QRadioButton* SettingsPage::close_mode_button(const QString& mode) const {
    for (const auto& [value, radio] : _close_buttons) {
        if (value == mode)
            return radio;
    }
    return nullptr;
}

void SettingsPage::_open_data_dir_clicked() {
    // Asking for the folder again recreates it if it was removed meanwhile.
    const QString dir = app_paths::get_data_dir();
    // A folder that cannot be opened is only logged; the path stays on the page, where it can be
    // selected and copied.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(dir)))
        qCWarning(lcSettings).noquote()
            << QStringLiteral("无法打开数据目录：%1").arg(QDir::toNativeSeparators(dir));
}

} // namespace tarn
