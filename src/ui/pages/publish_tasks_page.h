#pragma once

// The ledger of all publishing: one row per task with its progress and, under it, one row per
// account with that item's state, its reason and the retry / evidence actions.

#include "ui/pages/publish_tasks_model.h"

#include <QSet>
#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;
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

    // Reads the newest tasks again (as many as were loaded); scheduler signals only update the
    // rows they name.
    Q_INVOKABLE void refresh();

    // Replaces the file manager call (tests); an empty function restores the system's.
    static void set_folder_opener(FolderOpener opener);

    // Opens the folder of an item's evidence (its run.log or the folder itself).
    void open_evidence(const QString& evidence_path);

    QTreeView* tree() const { return _tree; }
    PublishTasksModel* model() const { return _model; }
    PublishTasksDelegate* delegate() const { return _delegate; }
    QLabel* empty_label() const { return _empty; }
    ui::FlashLabel* flash_label() const { return _flash_label; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _on_task_signal(qint64 task_id);
    void _on_item_signal(qint64 item_id);
    void _apply_pending();
    void _on_task_updated(int row);
    void _show_empty_state();
    void _on_action(int action, const QModelIndex& index);
    void _on_retry(const PublishTasksModel::Item& item);
    void _flash(const QString& text);
    void _fit_columns();

    PublishScheduler* _scheduler;
    PublishTasksModel* _model;
    QTreeView* _tree;
    PublishTasksDelegate* _delegate;
    QLabel* _empty;
    ui::FlashLabel* _flash_label;
    bool _rebuilding = false;
    bool _stale = false;
    QTimer _rebuild_timer;
    // Signals of one burst (a finished item brings two) are applied together.
    QTimer _apply_timer;
    QSet<qint64> _pending_tasks;
    QSet<qint64> _pending_items;
    // Tasks opened because they had items to run; closed again when they have none left.
    QSet<qint64> _auto_opened;
};

} // namespace tarn
