#pragma once

// The ledger of all publishing: one row per task with its progress and, under it, one row per
// account with that item's state, its reason and the retry / evidence actions.

#include "publish/item_retry.h"
#include "ui/column_fit.h"
#include "ui/pages/page.h"
#include "ui/pages/publish_tasks_model.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class QTreeView;

namespace tarn {

class LoginController;
class LoginProgressDialog;
class PublishScheduler;
class PublishTasksDelegate;
struct LoginOutcome;

namespace ui {
class FlashLabel;
}

class PublishTasksPage final : public Page {
    Q_OBJECT
public:
    // Opens a folder in the system's file manager; on failure fills `error` and returns false.
    using FolderOpener = std::function<bool(const QString& dir, QString* error)>;

    explicit PublishTasksPage(PublishScheduler* scheduler, QWidget* parent = nullptr);
    ~PublishTasksPage() override;

    // Typing in the account box is read this long after the last keystroke: over a long history
    // a broad text matches hundreds of thousands of items, and each read of them is felt.
    static constexpr int ACCOUNT_FILTER_DEBOUNCE_MS = 200;

    // Reads the newest tasks again (as many as were loaded); scheduler signals only update the
    // rows they name.
    void refresh() override;

    // Replaces the file manager call (tests); an empty function restores the system's.
    static void set_folder_opener(FolderOpener opener);

    // Opens the folder of an item's evidence (its run.log or the folder itself).
    void open_evidence(const QString& evidence_path);

    // The actions a row offers, in the order shown; the first is the one Enter runs.
    QList<int> row_actions(const QModelIndex& index) const;
    void run_action(int action, const QModelIndex& index);
    // Sets the filter row: `status` an item state or "attention" (failed or unconfirmed),
    // `platform` a platform key; what is not given shows everything.
    void apply_filter(const PageFilter& filter) override;

    // Bulk actions on the selected item rows, or on every item the filter matches.
    void retry_selected();
    void settle_selected();

    // Narrows the page to the failed and 待确认 items of one cause (none: every cause), as a
    // click on the cause row does.
    void set_cause(std::optional<item_retry::CauseGroup> group);
    std::optional<item_retry::CauseGroup> cause() const { return _cause; }
    QPushButton* cause_button(item_retry::CauseGroup group) const { return _cause_buttons.value(int(group)); }
    // Logs the account in again; once that succeeded, asks once and re-queues the items its
    // expired login failed, with `also` (items the user asked to retry), oldest first.
    void relogin_and_retry(qint64 account_id, const QList<qint64>& also = {});
    bool relogin_running() const;
    // Writes the items the filter shows to a CSV file the user picks.
    void export_csv();

    QTreeView* tree() const { return _tree; }
    QComboBox* status_filter() const { return _status_filter; }
    QComboBox* platform_filter() const { return _platform_filter; }
    QLineEdit* account_filter() const { return _account_filter; }
    QCheckBox* all_matching() const { return _all_matching; }
    PublishTasksModel* model() const { return _model; }
    PublishTasksDelegate* delegate() const { return _delegate; }
    QLabel* empty_label() const { return _empty; }
    ui::FlashLabel* flash_label() const { return _flash_label; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _on_task_signal(qint64 task_id);
    void _on_item_signal(qint64 item_id);
    void _apply_pending();
    void _on_task_updated(int row);
    void _show_empty_state();
    void _on_action(int action, const QModelIndex& index);
    void _on_retry(const PublishTasksModel::Item& item);
    void _on_settle(const QList<PublishTasksModel::Item>& items, const QString& what);
    void _on_cancel(const PublishTasksModel::Task& task);
    void _build_cause_row(QLayout* layout);
    void _update_cause_counts();
    void _on_relogin_finished(const LoginOutcome& outcome);
    void _enqueue(const QList<qint64>& task_ids);
    // Re-queues the items and refreshes; nullopt (the failure said) when the store refused them.
    std::optional<QList<qint64>> _requeue(const QList<qint64>& ids);
    void _update_estimates();
    void _build_filter_row(QLayout* layout);
    void _on_filter_changed();
    void _apply_filter(int task_row = -1);
    // Item rows the bulk actions work on: the selection, or every match of the filter.
    QList<PublishTasksModel::Item> _bulk_targets(const QString& status_a, const QString& status_b);
    void _flash(const QString& text);
    // True (and said) while the start-up repair runs: no item may change before it ends.
    bool _refused_while_repairing();
    void _fit_columns();
    void _keep_shown_and_margin();

    PublishScheduler* _scheduler;
    PublishTasksModel* _model;
    QTreeView* _tree;
    std::optional<ui::ColumnFit> _fit;
    PublishTasksDelegate* _delegate;
    QLabel* _empty;
    ui::FlashLabel* _flash_label;
    bool _rebuilding = false;
    bool _fitting = false;
    // The content column's width as the user left it.
    int _content_width = 0;
    bool _stale = false;
    QTimer _rebuild_timer;
    // Signals of one burst (a finished item brings two) are applied together.
    QTimer _apply_timer;
    QSet<qint64> _pending_tasks;
    QSet<qint64> _pending_items;
    QComboBox* _status_filter;
    QComboBox* _platform_filter;
    QLineEdit* _account_filter;
    QTimer _account_timer;
    QCheckBox* _all_matching;
    // Failures by cause: one toggle per group with its count; the chosen one narrows the filter.
    QWidget* _cause_row = nullptr;
    QLabel* _cause_title = nullptr;
    QHash<int, QPushButton*> _cause_buttons;
    std::optional<item_retry::CauseGroup> _cause;
    // Counting every failure of the history is not done for each finished item of a run.
    QTimer _counts_timer;
    // Estimates move as time passes (a run that lasts longer pushes everything after it).
    QTimer _estimate_timer;
    std::optional<queue_estimate::Pace> _pace;
    QElapsedTimer _pace_age;
    LoginController* _login = nullptr; // made at the first re-login
    QPointer<LoginProgressDialog> _login_dialog;
    qint64 _relogin_account = 0;
    QList<qint64> _relogin_also;
    // What the filter row says; the model knows what of it is held.
    task_service::ItemFilter _filter;
    // Tasks opened because they had items to run, not by the user; closed again when they have
    // none left.
    QSet<qint64> _auto_opened;
    // Tasks the user closed while they had work left: they stay closed, however often they change.
    QSet<qint64> _user_collapsed;
    bool _collapsing = false; // the page closes a task itself
};

} // namespace tarn
