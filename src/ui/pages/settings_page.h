#pragma once

#include "core/settings.h"
#include "db/backup.h"
#include "ui/pages/page.h"

#include <QHash>
#include <QSet>

#include <memory>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QThread;
class QTimer;
class QVBoxLayout;

class QCheckBox;
class QSpinBox;

namespace tarn {

class AppConfig;

// 设置: what closing the main window does, publishing pace, account health, auto-pause, and
// where the data is kept.
class SettingsPage final : public Page {
    Q_OBJECT
public:
    // Shares `settings` with the rest of the window: a change made elsewhere shows here.
    explicit SettingsPage(Settings* settings, QWidget* parent = nullptr);
    // A page with settings of its own over `config`.
    explicit SettingsPage(AppConfig* config, QWidget* parent = nullptr);
    ~SettingsPage() override;
    // Every field shows what is in force already; a change made elsewhere reaches it by signal.
    bool reloads() const override { return false; }

    // Radio button of the close mode "ask", "minimize" or "close"; null for any other value.
    QRadioButton* close_mode_button(const QString& mode) const;
    QButtonGroup* close_mode_group() const { return _close_group; }
    // 登录: whether logins run without a browser window (the QR code only in the application).
    QCheckBox* login_headless_box() const { return _login_headless; }
    QLabel* data_dir_label() const { return _data_dir_label; }
    QPushButton* open_data_dir_button() const { return _open_data_dir; }

    // The field of a setting; for platform keyed settings, the field of that platform.
    // Each field applies as soon as it holds a valid value (after a short pause in typing, on
    // Enter or on leaving the field); a value that is refused keeps its red frame and its card
    // says what stays in force. Leaving the page drops what was refused and shows what is in force.
    QLineEdit* field(Settings::Key key, const QString& platform = {}) const;
    // The line at the foot of the card holding `key`: what was applied or what was refused.
    QLabel* rules_message(Settings::Key key) const;
    // Pause in typing after which a valid field applies.
    static constexpr int APPLY_DELAY_MS = 700;

    // 防止电脑睡眠: the switch, the minutes before due work, and whether battery power counts.
    QCheckBox* keep_awake_box() const { return _keep_awake; }
    QSpinBox* keep_awake_lead_box() const { return _keep_awake_lead; }
    QCheckBox* keep_awake_battery_box() const { return _keep_awake_battery; }
    // 备份与恢复
    QPushButton* backup_button() const { return _backup_now; }
    QPushButton* restore_button() const { return _restore; }
    // The newest backup and how many are kept; then what the last action did.
    QLabel* backup_status() const { return _backup_status; }
    // Waits for a backup or a backup check started here, and its end (tests, the page's end).
    void wait_for_backup();
    // The card that lists what config.json holds but is not taken; hidden when all is taken.
    QWidget* problems_card() const { return _problems_card; }
    QLabel* problems_label() const { return _problems_label; }

signals:
    // A backup was swapped in; the application then quits so that every page reads it anew.
    void database_restored(const QString& message);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void _build();
    void _build_rules(QWidget* body, QVBoxLayout* layout);
    void _build_keep_awake(QWidget* body, QVBoxLayout* layout);
    void _show_keep_awake();
    void _build_engine(QWidget* body, QVBoxLayout* layout);
    void _build_login(QWidget* body, QVBoxLayout* layout);
    QLineEdit* field_of(Settings::Key key) const;
    QList<QLineEdit*> fields_of(Settings::Key key) const;
    // What the fields of `key` hold, as the value to store, or why it cannot be stored (then
    // `where` and `platform` name the first field at fault).
    struct Checked {
        QVariant value;
        QString error;
        QLineEdit* where = nullptr;
        QString platform;
    };
    Checked checked_value(Settings::Key key) const;
    void _show_close_mode();
    void _load_fields();
    void _load_key(Settings::Key key);
    void _field_edited(Settings::Key key);
    void _apply(Settings::Key key);
    void _apply_pending();
    void _drop_refused();
    void _show_rules_message(int card);
    void _open_data_dir_clicked();
    void _build_backup(QWidget* body, QVBoxLayout* layout);
    void _show_backups(const QString& message = {});
    void _backup_clicked();
    void _restore_clicked();
    void _restore_checked(const QString& file, const QString& db_path, const db_backup::Inspection& in);
    void _show_problems();

    std::unique_ptr<Settings> _owned;
    Settings* _settings;
    QButtonGroup* _close_group = nullptr;
    QList<QPair<QString, QRadioButton*>> _close_buttons;
    QCheckBox* _login_headless = nullptr;
    QLabel* _data_dir_label = nullptr;
    QPushButton* _open_data_dir = nullptr;
    QHash<QString, QLineEdit*> _fields;
    QList<QLabel*> _rules_messages;              // one per card
    QSet<int> _pending;                          // keys typed, not yet applied
    QHash<int, QString> _refused;                // key -> why its field is not in force
    QHash<int, QString> _applied;                // card -> what was applied last
    QSet<int> _dropped;                          // cards whose message says what was not taken
    QTimer* _apply_timer = nullptr;
    bool _loading = false;
    QCheckBox* _keep_awake = nullptr;
    QSpinBox* _keep_awake_lead = nullptr;
    QCheckBox* _keep_awake_battery = nullptr;
    QPushButton* _backup_now = nullptr;
    QPushButton* _restore = nullptr;
    QLabel* _backup_status = nullptr;
    QThread* _backup_thread = nullptr;
    QWidget* _problems_card = nullptr;
    QLabel* _problems_label = nullptr;
};

} // namespace tarn
