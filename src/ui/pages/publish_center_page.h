#pragma once

#include "core/row.h"
#include "publish/task_preview.h"
#include "ui/pages/page.h"

#include <QHash>
#include <QTimer>
#include <QWidget>

class QComboBox;
class QDateTimeEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeView;

namespace tarn {

class PauseBar;
class PublishAccountsModel;
class PublishContentsModel;
class PublishScheduler;
class Settings;
namespace ui {
class FlashLabel;
}

// Composes publish tasks: one content, ticked accounts grouped by platform or by 分组, immediate or
// scheduled. The task store validates; immediate tasks go straight to the scheduler.
class PublishCenterPage final : public Page {
    Q_OBJECT
public:
    explicit PublishCenterPage(PublishScheduler* scheduler, QWidget* parent = nullptr);
    ~PublishCenterPage() override;
    Q_INVOKABLE void refresh() override;

    // Ids of the ticked accounts in the list's order.
    QList<qint64> ticked_account_ids() const;

    // Raises the schedule editor's minimum to the earliest time the store accepts now; the page's
    // own timer calls it at every new minute.
    void update_schedule_minimum();
    bool minute_timer_active() const { return _minute_timer.isActive(); }
    // Pacing rules come from here; without settings (or rules) no plan is shown.
    // The grouping of the account tree is read from and remembered in them too.
    void set_settings(Settings* settings);
    // "已选 n 个账号", followed by the plan when pacing rules are set.
    QLabel* hint_label() const { return _hint; }
    // Shown only while the publish queue is paused.
    PauseBar* pause_bar() const { return _pause_bar; }
    // What the engine does unasked on the ticked accounts' platforms; its height never changes.
    QLabel* engine_notes_label() const { return _notes; }

    QLineEdit* account_search() const { return _account_search; }
    // Groups the account tree by 分组 (true) or by platform, as its toggle does.
    void set_group_by_group(bool by_group);

private:
    void _rebuild_content_box();
    void _on_grouping_toggled();
    void _restore_content_text();
    void _reload_accounts();
    void _on_content_chosen();
    QString _current_content_type() const;
    void _update_hint();
    void _on_mode_changed();
    void _on_new_content();
    void _on_submit();
    void _submit();
    // The text sent for a scheduled task: an untouched default means "the earliest allowed time".
    QString _schedule_text() const;
    void _arm_minute_timer();
    void _set_schedule_value(const QDateTime& value);
    void _update_notes();
    void _flash(const QString& text);

    // The plan of a task for the ticked accounts: summary, and one line per account.
    QStringList _plan_lines(bool scheduled, const QList<qint64>& accounts) const;

    PublishScheduler* _scheduler;
    Settings* _settings = nullptr;
    // What the lists were read at; a refresh reads again only what changed since.
    task_preview::ChoicesVersion _seen;
    bool _submitting = false;
    // The user changed the schedule editor since the page set it.
    bool _schedule_touched = false;
    bool _guard_schedule = false;
    QTimer _minute_timer;

    ui::FlashLabel* _flash_label = nullptr;
    PauseBar* _pause_bar = nullptr;
    QComboBox* _content_box = nullptr;
    PublishContentsModel* _contents = nullptr;
    PublishAccountsModel* _accounts = nullptr;
    QRadioButton* _by_platform = nullptr;
    QRadioButton* _by_group = nullptr;
    QLineEdit* _account_search = nullptr;
    QTreeView* _tree = nullptr;
    QLabel* _hint = nullptr;
    QFrame* _notes_frame = nullptr;
    QLabel* _notes = nullptr;
    QRadioButton* _now_radio = nullptr;
    QRadioButton* _scheduled_radio = nullptr;
    QDateTimeEdit* _schedule_edit = nullptr;
    QPushButton* _submit_btn = nullptr;
};

} // namespace tarn
