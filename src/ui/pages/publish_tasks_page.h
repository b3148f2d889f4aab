#pragma once

// The ledger of all publishing: one row per task with its progress and, under it, one row per
// account with that item's state, its reason and the retry / evidence actions.

#include "ui/pages/publish_tasks_model.h"

#include <QHash>
#include <QSet>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class QTreeView;

namespace tarn {

class PublishScheduler;
class PublishTasksDelegate;

namespace ui {
class FlashLabel;
}

class PublishTasksPage final : public QWidget {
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
    Q_INVOKABLE void refresh();

    // Replaces the file manager call (tests); an empty function restores the system's.
    static void set_folder_opener(FolderOpener opener);

    // Opens the folder of an item's evidence (its run.log or the folder itself).
    void open_evidence(const QString& evidence_path);

    // The actions a row offers, in the order shown; the first is the one Enter runs.
    QList<int> row_actions(const QModelIndex& index) const;
    void run_action(int action, const QModelIndex& index);
    // Sets the filter row: `status` an item state or "attention" (failed or unconfirmed),
    // `platform` a platform key; what is not given shows everything.
    Q_INVOKABLE void apply_filter(const QVariantMap& filter);

    // Bulk actions on the selected item rows, or on every item the filter matches.
    void retry_selected();
    void settle_selected();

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
    void _build_filter_row(QLayout* layout);
    void _on_filter_changed();
    void _apply_filter(int task_row = -1);
    // Item rows the bulk actions work on: the selection, or every match of the filter.
    QList<PublishTasksModel::Item> _bulk_targets(const QString& status_a, const QString& status_b);
    void _flash(const QString& text);
    void _fit_columns();
    void _keep_shown_and_margin();

    PublishScheduler* _scheduler;
    PublishTasksModel* _model;
    QTreeView* _tree;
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
