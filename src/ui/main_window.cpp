#include "ui/main_window.h"

#include "accounts/account_manager.h"
#include "core/app_paths.h"
#include "core/config.h"
#include "core/platform_catalog.h"
#include "core/settings.h"
#include "core/version.h"
#include "publish/alerts.h"
#include "publish/health_checks.h"
#include "publish/scheduler.h"
#include "ui/dialogs.h"
#include "ui/pages/accounts_page.h"
#include "ui/pages/contents_page.h"
#include "ui/pages/home_page.h"
#include "ui/pages/page.h"
#include "ui/pages/placeholder_page.h"
#include "ui/pages/publish_center_page.h"
#include "ui/pages/publish_tasks_page.h"
#include "ui/pages/settings_page.h"
#include "ui/sms_code_dialog.h"
#include "ui/tray.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindow>
#ifndef QT_NO_SESSIONMANAGER
#include <QSessionManager>
#endif

#include <algorithm>

Q_LOGGING_CATEGORY(lcWindow, "tarn.ui.main_window")

namespace tarn {

namespace {
// Shared by the whole process and read each time a notice is shown, so a change affects later
// notices and not the one on display.
int g_notice_timeout_ms = 8000;
}

// The order here is the order of the rows, and the first entry is the page shown at start-up. An
// entry without a key becomes a heading, and its children are the clickable rows; _build_nav reads
// these two levels and no deeper. A key also needs an add() in _build_pages: without one page()
// returns null and a click leaves the old page standing.
const QVector<NavEntry>& NAV_STRUCTURE() {
    static const QVector<NavEntry> nav = {
        {QStringLiteral("工作台"), QStringLiteral("home"), {}},
        {QStringLiteral("账号管理"), QStringLiteral("accounts"), {}},
        {QStringLiteral("内容发布"),
         {},
         {{QStringLiteral("内容管理"), QStringLiteral("contents"), {}},
          {QStringLiteral("发布中心"), QStringLiteral("publish_center"), {}},
          {QStringLiteral("发布任务"), QStringLiteral("publish_tasks"), {}}}},
        {QStringLiteral("互动管理"),
         {},
         {{QStringLiteral("评论聚合"), QStringLiteral("int_comments"), {}},
          {QStringLiteral("评论回复"), QStringLiteral("int_reply"), {}},
          {QStringLiteral("私信管理"), QStringLiteral("int_dm"), {}},
          {QStringLiteral("AI 回复"), QStringLiteral("int_ai"), {}},
          {QStringLiteral("客户/粉丝跟进"), QStringLiteral("int_crm"), {}}}},
        {QStringLiteral("设置"), QStringLiteral("settings"), {}},
    };
    return nav;
}

// Titles of the placeholder pages, looked up by key when such a page is built. The keys must match
// those in NAV_STRUCTURE and _build_pages; a missing one would give a page with an empty title,
// not an error.
const QMap<QString, QString>& INTERACTION_TITLES() {
    static const QMap<QString, QString> titles = {
        {QStringLiteral("int_comments"), QStringLiteral("评论聚合")},
        {QStringLiteral("int_reply"), QStringLiteral("评论回复")},
        {QStringLiteral("int_dm"), QStringLiteral("私信管理")},
        {QStringLiteral("int_ai"), QStringLiteral("AI 回复")},
        {QStringLiteral("int_crm"), QStringLiteral("客户/粉丝跟进")},
    };
    return titles;
}

// A packaged build has the style sheet directly in its resource directory, while a run from the
// source tree finds it under src/ui.
QString stylesheet_path() {
    if (app_paths::is_packaged())
        return QDir(app_paths::get_resource_dir()).filePath(QStringLiteral("styles.qss"));
    return QDir(app_paths::get_resource_dir()).filePath(QStringLiteral("src/ui/styles.qss"));
}

// A missing or unreadable file returns false and leaves whatever style sheet the application
// already has. Needs a live QApplication, since the sheet is set through qApp.
bool load_global_stylesheet() {
    const QString path = stylesheet_path();
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;
    qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
    qCInfo(lcWindow).noquote() << QStringLiteral("已加载样式：%1").arg(path);
    return true;
}

QFont application_font() {
    // The same families as the style sheet: with only the first named, a machine without it drew
    // the texts that take the application font (view items, group headings) with the system's
    // fallback face, the Japanese forms of the Han glyphs, and loaded that face too.
    QFont font;
    // Families are tried in order, so the first one installed on the machine supplies the glyphs
    // and later ones fill in what it lacks.
    font.setFamilies({QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("PingFang SC"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Sans SC")});
    font.setPointSize(10);
    return font;
}

namespace {
// Title bar and frame, which the window's own geometry leaves out.
constexpr int FRAME_ROOM = 40;
} // namespace

// Works in logical pixels. For an area of 1280×672 at the origin the size becomes 1080×632;
// centring alone would put the top at 20, so it is moved down to 32, and the bottom then lies at
// 663, inside the area's last row 671.
QRect MainWindow::first_geometry(const QRect& available) {
    const int width = std::min(1080, available.width());
    // The lower bound of 1 keeps the rectangle valid when the area is no taller than the room kept
    // for the frame.
    const int height = std::max(1, std::min(720, available.height() - FRAME_ROOM));
    QRect r(0, 0, width, height);
    r.moveCenter(available.center());
    // Centred, the title bar of a window exactly as tall as the area would sit above it.
    r.moveTop(std::max(available.top() + FRAME_ROOM - 8, r.top()));
    // Comes into play for an area less than 33 pixels high, where even a one-pixel window placed
    // at offset 32 would fall below the edge.
    if (r.bottom() > available.bottom())
        r.moveBottom(available.bottom());
    if (r.left() < available.left())
        r.moveLeft(available.left());
    return r;
}

// A QWindow can exist before the platform has created anything for it, so its platform handle is
// tested as well as the widget's visibility.
bool MainWindow::window_created() const {
    const QWindow* native = windowHandle();
    return isVisible() && native && native->handle() != nullptr;
}

// Leaves settings, alerts and health checks null, which makes the main constructor build them
// itself.
MainWindow::MainWindow(AppConfig* config, PublishScheduler* scheduler, QWidget* parent)
    : MainWindow(AppParts{config, nullptr, scheduler, nullptr, nullptr}, parent) {}

// The order of the steps matters. Settings must exist before the first page is built, because the
// page factories pass them on, and the navigation signal must be connected before the first row is
// selected, because that selection builds the home page.
MainWindow::MainWindow(const AppParts& parts, QWidget* parent)
    : QMainWindow(parent), _config(parts.config), _settings(parts.settings), _scheduler(parts.scheduler) {
    // Settings handed in stay their owner's: the scheduler reads them after the window has gone.
    if (!_settings && _config)
        _settings = new Settings(_config, this);
    if (_settings) {
        // The function is held outside this window and can be called after the settings are
        // destroyed. The QPointer then reads as null and the built-in number of days is used.
        account_manager::set_stale_days_source(
            [settings = QPointer<Settings>(_settings)](const QString& platform) {
                return settings ? settings->stale_days(platform) : account_manager::STALE_DAYS;
            });
    }
    setWindowTitle(QStringLiteral("岚帆 Tarn v%1").arg(get_version()));
#ifndef QT_NO_SESSIONMANAGER
    // Qt emits this when the desktop session asks applications to save and end. The flag lets
    // confirm_quit agree without opening a question. The cast gives null when the application
    // object has no GUI, and the connection is then skipped.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { _session_ending = true; });
#endif
    {
        const QScreen* screen = QGuiApplication::primaryScreen();
        // Without a screen the assumed area is 760 high, so that after the 40 for the frame the
        // full default of 1080×720 remains.
        const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1080, 720 + FRAME_ROOM);
        const QRect first = first_geometry(available);
        // The minimum may not exceed the first size, or Qt would enlarge the window past a small
        // screen. With an area 600 high the window starts at 560, and its minimum height is 560
        // instead of 620.
        setMinimumSize(std::min(900, first.width()), std::min(620, first.height()));
        setGeometry(first);
    }

    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    outer->addLayout(row);

    auto* side = new QWidget(central);
    // Object names are what a style sheet's # selectors match, so renaming one means renaming it
    // in the selectors that use it.
    side->setObjectName(QStringLiteral("sidePanel"));
    // Lets a style sheet paint the background of this plain container.
    side->setAttribute(Qt::WA_StyledBackground, true);
    side->setFixedWidth(200);
    auto* side_layout = new QVBoxLayout(side);
    side_layout->setContentsMargins(0, 0, 0, 0);
    side_layout->setSpacing(0);

    auto* brand = new QWidget(side);
    brand->setObjectName(QStringLiteral("navBrand"));
    brand->setAttribute(Qt::WA_StyledBackground, true);
    auto* brand_layout = new QHBoxLayout(brand);
    brand_layout->setContentsMargins(16, 14, 16, 12);
    brand_layout->setSpacing(10);
    auto* badge = new QLabel(QStringLiteral("岚"), brand);
    badge->setObjectName(QStringLiteral("brandBadge"));
    badge->setFixedSize(30, 30);
    badge->setAlignment(Qt::AlignCenter);
    brand_layout->addWidget(badge);
    auto* text_col = new QVBoxLayout();
    text_col->setContentsMargins(0, 0, 0, 0);
    text_col->setSpacing(1);
    auto* name = new QLabel(QStringLiteral("岚帆 Tarn"), brand);
    name->setObjectName(QStringLiteral("brandName"));
    auto* sub = new QLabel(QStringLiteral("多平台一键发布"), brand);
    sub->setObjectName(QStringLiteral("brandSub"));
    text_col->addWidget(name);
    text_col->addWidget(sub);
    brand_layout->addLayout(text_col, 1);
    side_layout->addWidget(brand);

    _nav = new QTreeWidget(side);
    _nav->setObjectName(QStringLiteral("navTree"));
    _nav->setHeaderHidden(true);
    _nav->setRootIsDecorated(false);
    _nav->setIndentation(18);
    side_layout->addWidget(_nav, 1);

    _stack = new QStackedWidget(central);
    row->addWidget(side);
    row->addWidget(_stack, 1);

    _build_pages();
    _build_nav();
    connect(_nav, &QTreeWidget::currentItemChanged, this, &MainWindow::_on_nav_changed);
    // A click on a group heading clears the selection while the page stays: keep its row highlighted.
    connect(_nav, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (_shown_row && _nav->selectedItems().isEmpty())
            _shown_row->setSelected(true);
    });
    // Triggers _on_nav_changed and so builds and shows the home page within this constructor. At
    // this point alerts() and health_checks() are still null, so a page's constructor or first
    // refresh must not depend on them.
    _nav->setCurrentItem(_nav->topLevelItem(0));

    setCentralWidget(central);

    statusBar()->setObjectName(QStringLiteral("statusBar"));
    _update_status();
    // The window also works without a scheduler; the pages are then given a null one.
    if (_scheduler) {
        connect(_scheduler, &PublishScheduler::notice, this, &MainWindow::show_notice);
        connect(_scheduler, &PublishScheduler::sms_code_requested, this, &MainWindow::_on_sms_code_requested);
    }
    // Handed-in alerts that already have a parent stay with it; the others are taken over, so the
    // window deletes them.
    _alerts = parts.alerts ? parts.alerts : new Alerts(this);
    if (!_alerts->parent())
        _alerts->setParent(this);
    connect(_alerts, &Alerts::alert, this, &MainWindow::show_alert);
    _alerts->watch(_scheduler);
    if (_scheduler)
        connect(_scheduler->pacer(), &PublishPacer::paused_changed, _alerts,
                [this](bool paused, const QString& why) {
                    // A pause is reported as an alert with its reason. Resuming takes the other
                    // branch, which ends the pause in Alerts and clears the label if one was ever
                    // made.
                    if (paused) {
                        _alerts->report(Alerts::Kind::Paused, why);
                        return;
                    }
                    // What the alert said led to the pause; once the user goes on it is handled.
                    _alerts->pause_ended();
                    if (_alert_label) {
                        // Raising the number makes the hide timer still pending for the old alert
                        // do nothing when it fires.
                        ++_alert_seq;
                        _alert_label->hide();
                    }
                });
    // Checks built here need both settings and a scheduler; a handed-in object is used regardless
    // of them.
    if (parts.health || (_scheduler && _settings)) {
        _health = parts.health ? parts.health : new HealthChecks(_settings, _scheduler, this);
        if (!_health->parent())
            _health->setParent(this);
        // A check that turned an account red is told like any other red account.
        connect(_health, &HealthChecks::checked, _alerts, &Alerts::check_accounts);
        connect(_health, &HealthChecks::notice, this, &MainWindow::show_notice);
        // Started after the connections above, so its first results already reach the alerts and
        // the status bar.
        _health->start();
    }
}

// An alert goes to one place, and alert_shown names it. The tray is used when an icon is attached
// and visible and the system has a tray; otherwise the text stays in the window.
void MainWindow::show_alert(const QString& text) {
    if (_tray && _tray->isVisible() && TrayIcon::system_tray_available()) {
        _tray->showMessage(APP_NAME, text, QSystemTrayIcon::Warning, 8000);
        emit alert_shown(text, QStringLiteral("tray"));
        return;
    }
    // Beside the notices, not over them: the scheduler's own notice stays readable.
    if (!_alert_label) {
        _alert_label = new QLabel(this);
        _alert_label->setObjectName(QStringLiteral("alertNotice"));
        // A permanent widget keeps its place at the right of the status bar, where temporary
        // messages do not hide it.
        statusBar()->addPermanentWidget(_alert_label);
    }
    _alert_label->setText(text);
    _alert_label->show();
    // Each alert takes a number and its timer hides the label only if that number is still the
    // latest. If alert 2 arrives while alert 1 is showing, the timer of 1 finds 2 and leaves the
    // newer text for its full time. The label is the timer's context, so nothing fires after it is
    // destroyed.
    const int seq = ++_alert_seq;
    QTimer::singleShot(Alerts::min_interval_ms(), _alert_label, [this, seq] {
        if (seq == _alert_seq)
            _alert_label->hide();
    });
    // Asks for attention in the task bar or dock; Qt does nothing here when the window is already
    // active.
    QApplication::alert(this);
    emit alert_shown(text, QStringLiteral("window"));
}

// Null when no dialog is open, including after one was destroyed together with its parent.
SmsCodeDialog* MainWindow::sms_dialog() const {
    return _sms_dialog.data();
}

namespace {

// "昵称（账号名）", or the account name alone.
QString account_label(const SmsCodeRequest& request) {
    // The nickname is an extra for the reader. If the lookup throws, the failure is logged and the
    // plain account name is used, so the request for a code still reaches the user.
    try {
        if (const auto row = account_manager::get_account(request.account_id)) {
            const QString nickname = row->value(QStringLiteral("nickname")).toString();
            // A nickname equal to the account name would print the same word twice, so the name
            // then stands alone.
            if (!nickname.isEmpty() && nickname != request.account_name)
                return QStringLiteral("%1（%2）").arg(nickname, request.account_name);
        }
    } catch (const std::exception& e) {
        qCWarning(lcWindow).noquote()
            << QStringLiteral("读取账号昵称失败：%1").arg(QString::fromUtf8(e.what()));
    }
    return request.account_name;
}

} // namespace

// Runs as a slot, so exceptions are caught here: Qt does not support throwing through its signal
// delivery. The alert is raised on every request, also when a dialog is already open.
void MainWindow::_on_sms_code_requested(const SmsCodeRequest& request) {
    try {
        // Also at night, for a scheduled run: whoever is near the computer is told at once.
        show_alert(QStringLiteral("%1 账号「%2」发布需要短信验证码，请查看手机并在弹出的窗口中输入")
                       .arg(platform_catalog::label(request.platform), account_label(request)));
        // There is at most one code dialog. A repeated request for its item is passed on to it,
        // while a request for another item gets the alert but no second dialog.
        if (_sms_dialog) {
            if (_sms_dialog->item_id() == request.item_id)
                _sms_dialog->asked_again();
            return;
        }
        // Not inside the engine's output handler: the dialog runs an event loop of its own.
        const qint64 item = request.item_id;
        // Only the id is carried over. By the time the timer fires the request may be over, so
        // _ask_sms_code fetches the current one again.
        QTimer::singleShot(0, this, [this, item] { _ask_sms_code(item); });
    } catch (const std::exception& e) {
        qCCritical(lcWindow).noquote()
            << QStringLiteral("短信验证码提醒失败：%1").arg(QString::fromUtf8(e.what()));
    }
}

// Opens the dialog for one item and returns when it closes. Its nested event loop can destroy the
// window, the dialog or the scheduler, so all three are watched and tested again afterwards.
void MainWindow::_ask_sms_code(qint64 item_id) {
    const auto request = _scheduler ? _scheduler->sms_request() : std::nullopt;
    if (!request || request->item_id != item_id || _sms_dialog)
        return; // the run went on or ended meanwhile
    const QString account = account_label(*request);
    // On the heap and watched: the window may go while the dialog's own event loop runs.
    const QPointer<MainWindow> self(this);
    const QPointer<SmsCodeDialog> dialog = new SmsCodeDialog(*request, account, this);
    const QPointer<PublishScheduler> scheduler(_scheduler);
    // Codes go straight to the scheduler while the dialog is open. If the scheduler has gone, the
    // dialog receives a message instead of a call through a dead pointer.
    dialog->set_submit([scheduler, item_id](const QString& code) {
        return scheduler ? scheduler->provide_sms_code(item_id, code) : QStringLiteral("发布调度已停止");
    });
    // The dialog is the connection's context, so both connections end with it. The id check keeps
    // signals about other items from changing this dialog.
    connect(_scheduler, &PublishScheduler::sms_code_taken, dialog, [dialog, item_id](qint64 id) {
        if (id == item_id && dialog)
            dialog->code_taken();
    });
    connect(_scheduler, &PublishScheduler::sms_wait_ended, dialog, [dialog, item_id](qint64 id) {
        if (id == item_id && dialog)
            dialog->wait_ended();
    });
    // Set before the event loop starts, because a repeated request arriving during it must find
    // this dialog and not open another.
    _sms_dialog = dialog;
    dialogs::exec_dialog(dialog);
    // If the window is gone, no member may be touched. If only the dialog is gone, _sms_dialog has
    // already become null by itself.
    if (!self || !dialog)
        return;
    _sms_dialog = nullptr;
    // Read before the dialog is deleted on the next line.
    const bool cancelled = dialog->cancelled_by_user();
    delete dialog.data();
    // The notice appears only if the scheduler really ended a wait for this item, since the run
    // may have moved on just before the user cancelled.
    if (cancelled && scheduler && scheduler->cancel_sms_wait(item_id))
        show_notice(QStringLiteral("已取消输入验证码，本条发布已中断并转为待确认"));
}

// Navigation comes first, so the page exists and has been reloaded before the filter is applied.
// If its row was already current no reload happens and the filter acts on the data the page holds.
void MainWindow::open_filtered(const QString& key, const QVariantMap& filter) {
    if (!navigate_to(key))
        return;
    const PageFilter wanted = PageFilter::from_map(filter);
    if (Page* page = this->page(key); page && !wanted.empty())
        page->apply_filter(wanted);
}

// The order of the add() calls is the order of page_keys() and of the stack. Here a page is only
// described; page() builds it later.
void MainWindow::_build_pages() {
    // `fills_itself`: the page reads its data in its constructor, so its first showing needs no
    // second read.
    auto add = [this](const QString& key, std::function<Page*()> make, bool fills_itself = false) {
        // An empty widget takes the page's index in the stack until the page replaces it.
        auto* stand_in = new QWidget(_stack);
        _stand_ins.insert(key, stand_in);
        _page_factories.insert(key, std::move(make));
        if (fills_itself)
            _self_filling.insert(key);
        _page_order.append(key);
        _stack->addWidget(stand_in);
    };
    // Not marked as filling itself, so its first showing does call refresh().
    add(QStringLiteral("home"), [this] {
        auto* home = new HomePage(_stack);
        home->set_settings(_settings);
        connect(home, &HomePage::open_requested, this, &MainWindow::open_filtered);
        // Counts read while the start-up repair ran are those before it.
        if (_scheduler)
            connect(_scheduler, &PublishScheduler::repair_ended, home, &HomePage::refresh);
        return home;
    });
    add(
        QStringLiteral("accounts"),
        [this] {
            auto* accounts = new AccountsPage(_stack);
            accounts->set_scheduler(_scheduler);
            return accounts;
        },
        true);
    add(
        QStringLiteral("contents"), [this] { return new ContentsPage(_stack); }, true);
    add(
        QStringLiteral("publish_center"),
        [this] {
            auto* center = new PublishCenterPage(_scheduler, _stack);
            center->set_settings(_settings);
            return center;
        },
        true);
    add(
        QStringLiteral("publish_tasks"),
        [this] {
            auto* tasks = new PublishTasksPage(_scheduler, _stack);
            // The finished item's row travels with the signal into the model, which then does
            // not read it back when the page applies the change.
            if (_scheduler)
                connect(_scheduler, &PublishScheduler::item_changed, tasks->model(),
                        &PublishTasksModel::take_item_row);
            return tasks;
        },
        true);
    for (const QString& key :
         {QStringLiteral("int_comments"), QStringLiteral("int_reply"), QStringLiteral("int_dm"),
          QStringLiteral("int_ai"), QStringLiteral("int_crm")}) {
        // The key is captured by value, because the loop variable is gone by the time the factory
        // runs.
        add(key, [this, key] {
            return new PlaceholderPage(
                INTERACTION_TITLES().value(key), QStringLiteral("互动管理 · 即将上线"), true,
                QStringLiteral("评论区与私信的多平台聚合、AI 半自动回复等功能正在设计中，"
                               "当前版本为占位展示。"),
                _stack);
        });
    }
    add(QStringLiteral("settings"), [this] { return new SettingsPage(_settings, _stack); });
}

// The factory is removed only after it has returned, so one that throws can be tried again.
// Afterwards the key is found in _pages, and later calls return the same page.
Page* MainWindow::page(const QString& key) {
    const auto make = _page_factories.constFind(key);
    // Covers a page already built, and a key nobody registered, for which value() gives null.
    if (make == _page_factories.constEnd())
        return _pages.value(key);
    Page* page = (*make)();
    _page_factories.erase(make);
    QWidget* shown = _stand_ins.take(key);
    const bool current = _stack->currentWidget() == shown;
    _stack->insertWidget(_stack->indexOf(shown), page);
    if (current)
        _stack->setCurrentWidget(page);
    _stack->removeWidget(shown);
    delete shown;
    _pages.insert(key, page);
    qCDebug(lcWindow).noquote() << QStringLiteral("页面首次显示时创建：%1").arg(key);
    return page;
}

// Stores the page key in the row's UserRole data, which is how _on_nav_changed and navigate_to
// identify rows. Headings get no key and so read back as an empty string.
void MainWindow::_build_nav() {
    for (const NavEntry& entry : NAV_STRUCTURE()) {
        auto* item = new QTreeWidgetItem(_nav, QStringList{entry.label});
        if (entry.key.isEmpty()) {
            QFont font = item->font(0);
            font.setBold(true);
            item->setFont(0, font);
            item->setForeground(0, QColor(QStringLiteral("#9aa3b2")));
            // A heading cannot be selected but can still become the current item, which is why
            // _on_nav_changed has to cope with rows that have no page.
            item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
            for (const NavEntry& child : entry.children) {
                auto* c = new QTreeWidgetItem(item, QStringList{child.label});
                c->setData(0, Qt::UserRole, child.key);
            }
        } else {
            item->setData(0, Qt::UserRole, entry.key);
        }
    }
    _nav->expandAll();
}

// A heading has an empty key, for which page() returns null. The method then leaves before
// touching the stack or _shown_row, so the page and its highlighted row stay as they were.
void MainWindow::_on_nav_changed(QTreeWidgetItem* current, QTreeWidgetItem*) {
    if (!current)
        return;
    const QString key = current->data(0, Qt::UserRole).toString();
    // A page built just now that filled itself is not read twice; later visits reload it.
    const bool fresh = !page_built(key) && _self_filling.contains(key);
    Page* page = this->page(key);
    if (!page)
        return; // a group heading
    _stack->setCurrentWidget(page);
    _shown_row = current;
    // Pages that do not reload are shown as they are, and page_refreshed is not emitted for them.
    if (!page->reloads())
        return;
    // For a page that has just filled itself the read is skipped, but the signal below is still
    // emitted.
    if (!fresh)
        page->refresh();
    emit page_refreshed(key);
}

// Goes through the tree, so the same path runs as for a click. Selecting the row that is already
// current returns true but emits no change, and the page is therefore not reloaded.
bool MainWindow::navigate_to(const QString& key) {
    for (QTreeWidgetItemIterator it(_nav); *it; ++it) {
        if ((*it)->data(0, Qt::UserRole).toString() == key) {
            _nav->setCurrentItem(*it);
            return true;
        }
    }
    return false;
}

void MainWindow::show_notice(const QString& text) {
    statusBar()->showMessage(text, g_notice_timeout_ms);
}

int MainWindow::notice_timeout_ms() {
    return g_notice_timeout_ms;
}
// Applies to all windows of the process. With QStatusBar a time of 0 keeps a message until another
// replaces it.
void MainWindow::set_notice_timeout_ms(int ms) {
    g_notice_timeout_ms = ms;
}

QWidget* MainWindow::current_page() const {
    return _stack->currentWidget();
}

// Shown without a time limit, so it stays until a notice replaces it; it does not come back when
// that notice expires.
void MainWindow::_update_status() {
    statusBar()->showMessage(QStringLiteral("v%1  |  数据目录：%2")
                                 .arg(get_version(), QDir::toNativeSeparators(app_paths::data_dir_path())));
}

// Keeps a plain pointer without taking ownership, so the icon must stay alive for as long as the
// window may use it.
void MainWindow::attach_tray(TrayIcon* tray) {
    _tray = tray;
}

const QString MainWindow::QUIT_DURING_RUN_TEXT =
    QStringLiteral("有发布正在进行，退出将中断并转为待确认，仍要退出？");

// Agrees at once when the quit is already decided, the session is ending, or no publish is
// running. The question is reached only with a run under way.
bool MainWindow::confirm_quit() {
    // At log-out nobody is there to answer, and the system will not wait for an answer.
    if (_force_quit || _session_ending || !_scheduler || !_scheduler->running_account())
        return true;
    if (dialogs::ask_yes_no(this, QStringLiteral("退出岚帆"), QUIT_DURING_RUN_TEXT)) {
        qCWarning(lcWindow).noquote() << QStringLiteral("发布进行中，用户确认退出");
        return true;
    }
    qCInfo(lcWindow).noquote() << QStringLiteral("发布进行中，用户取消退出");
    return false;
}

// Asks nothing, so a caller that wants the question calls confirm_quit first. The flag is set
// before anything else so that a close event arriving from here on is accepted immediately. exit()
// only tells the event loop to stop, and the caller's code continues after it.
void MainWindow::request_quit() {
    _force_quit = true;
    if (_tray)
        _tray->hide();
    QCoreApplication::exit(0);
}

// Leaves the application running either way.
void MainWindow::_hide_to_tray() {
    // A hidden window can only come back through the tray icon; without one, minimise instead
    // of leaving the user with an invisible application.
    if (!_tray || !TrayIcon::system_tray_available()) {
        showMinimized();
        return;
    }
    _tray->minimize_to_tray();
}

// Resolves the close mode, asks if it says so, and then hides or quits. Ignoring the event keeps
// the window open, and each path that does not quit must do so.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (_force_quit) {
        event->accept();
        return;
    }
    const Settings::KeyInfo& close_mode = Settings::key_info(Settings::Key::CloseMode);
    // What the file holds, unchecked: an unknown mode quits rather than asking.
    const QVariant stored = _settings ? _settings->stored(Settings::Key::CloseMode) : QVariant();
    // A file without a stored mode gives an invalid value, and the setting's declared default
    // applies.
    QString mode = stored.isValid() ? stored.toString() : close_mode.fallback.toString();
    if (mode == QLatin1String("ask")) {
        CloseAskDialog dialog(this);
        // Dismissing the question means the user does not want to close at all.
        if (dialogs::exec_dialog(&dialog) != QDialog::Accepted) {
            event->ignore();
            return;
        }
        mode = dialog.choice;
        // Saved before the publish question below, so the choice is remembered even if the user
        // then decides not to quit.
        if (dialog.remember && _settings) {
            // Through the typed settings, so the settings page shows the remembered mode.
            _settings->set(Settings::Key::CloseMode, mode);
            qCInfo(lcWindow).noquote() << QStringLiteral("关闭行为已记住：%1").arg(mode);
        }
    }
    if (mode == QLatin1String("minimize")) {
        event->ignore();
        _hide_to_tray();
        return;
    }
    if (!confirm_quit()) {
        event->ignore();
        return;
    }
    qCInfo(lcWindow).noquote() << QStringLiteral("应用退出（close_mode=%1）").arg(mode);
    request_quit();
    event->accept();
}

} // namespace tarn
