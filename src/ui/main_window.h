#pragma once

#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QVariantMap>
#include <QVector>

#include <functional>

class QLabel;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QCloseEvent;
class QFont;

namespace tarn {

class Alerts;
class Page;
class AppConfig;
class HealthChecks;
class Settings;
class PublishScheduler;
class SmsCodeDialog;
class TrayIcon;
struct SmsCodeRequest;

struct NavEntry {
    QString label;
    QString key; // empty for a group heading
    QVector<NavEntry> children;
};
const QVector<NavEntry>& NAV_STRUCTURE();
const QMap<QString, QString>& INTERACTION_TITLES();

// Loads styles.qss application-wide when it exists; true when loaded.
bool load_global_stylesheet();
// The application font: the style sheet's families, 10 pt.
QFont application_font();
QString stylesheet_path();

// What the window works with, built once at start-up and shared. A part left null is built by the
// window over `config`, as a window constructed alone (a test) needs. Alerts and health checks
// handed in without a parent become the window's children; the settings stay their owner's.
struct AppParts {
    AppConfig* config = nullptr;
    Settings* settings = nullptr;
    PublishScheduler* scheduler = nullptr;
    Alerts* alerts = nullptr;
    HealthChecks* health = nullptr;
};

// The one top-level window: brand and navigation on the left, the page stack on the right.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const AppParts& parts, QWidget* parent = nullptr);
    // Builds its own settings over `config`, its alerts and its health checks.
    MainWindow(AppConfig* config, PublishScheduler* scheduler, QWidget* parent = nullptr);

    // Where the first window goes on a screen whose usable area is `available`: the default size
    // shrunk to fit with room for the title bar, and centred, so that at 150 % on a 1920×1080
    // screen the bottom does not sit under the taskbar.
    static QRect first_geometry(const QRect& available);
    // Shown, with a window of the platform behind it: what a self-check must see before it passes.
    bool window_created() const;

    void attach_tray(TrayIcon* tray);
    void request_quit();
    // Whether a quit may go ahead: asked first (No the default) while a publish item runs,
    // since quitting cuts it off and leaves it 待确认. Never asked once the session ends.
    bool confirm_quit();
    // The desktop session is ending (log-out, shut-down): quits from now on are not asked.
    void session_ending() { _session_ending = true; }
    static const QString QUIT_DURING_RUN_TEXT;
    bool quit_requested() const { return _force_quit; }
    // The typed settings over the window's settings file, shared by its pages.
    Settings* settings() const { return _settings; }
    Alerts* alerts() const { return _alerts; }
    // Background and pre-flight login checks; null without settings or scheduler.
    HealthChecks* health_checks() const { return _health; }
    QLabel* alert_label() const { return _alert_label; }

    // Tells a user who may not be looking: a tray balloon where a tray exists, otherwise the
    // status bar and the window's attention flag.
    void show_alert(const QString& text);
    // Shows the page of `key` and hands it `filter` (the keys of `PageFilter`) when not empty.
    void open_filtered(const QString& key, const QVariantMap& filter);

    // The page of this key, built now if it was not yet shown (pages are built on first show, so
    // that start-up does not read a history nobody looks at); null for a key without a page.
    Page* page(const QString& key);
    bool page_built(const QString& key) const { return _pages.contains(key); }
    QStringList page_keys() const { return _page_order; }
    QWidget* current_page() const;
    QTreeWidget* nav() const { return _nav; }
    // Makes the row with this key current (as a click would).
    bool navigate_to(const QString& key);

    // Shows a notice in the status bar for the notice time, replacing the one shown.
    void show_notice(const QString& text);
    // The dialog that asks for the SMS code a publish run waits for, while it is open.
    SmsCodeDialog* sms_dialog() const;

    // How long a scheduler notice stays in the status bar (8000 ms; tests shorten it).
    static int notice_timeout_ms();
    static void set_notice_timeout_ms(int ms);

signals:
    // After the page of this key was asked to reload because its row became current.
    void page_refreshed(const QString& key);
    // After an alert was shown, with where it went ("tray" or "window").
    void alert_shown(const QString& text, const QString& where);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_pages();
    void _build_nav();
    void _on_nav_changed(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void _update_status();
    void _hide_to_tray();
    void _on_sms_code_requested(const SmsCodeRequest& request);
    void _ask_sms_code(qint64 item_id);

    AppConfig* _config;
    Settings* _settings = nullptr;
    Alerts* _alerts = nullptr;
    HealthChecks* _health = nullptr;
    QLabel* _alert_label = nullptr;
    int _alert_seq = 0;
    PublishScheduler* _scheduler;
    TrayIcon* _tray = nullptr;
    QTreeWidget* _nav = nullptr;
    QStackedWidget* _stack = nullptr;
    QTreeWidgetItem* _shown_row = nullptr;
    QMap<QString, Page*> _pages;
    // Until a page is first shown an empty widget holds its place in the stack.
    QMap<QString, QWidget*> _stand_ins;
    QMap<QString, std::function<Page*()>> _page_factories;
    QSet<QString> _self_filling;
    QStringList _page_order;
    bool _force_quit = false;
    bool _session_ending = false;
    QPointer<SmsCodeDialog> _sms_dialog;
};

} // namespace tarn
