#pragma once

#include "core/row.h"

#include <QMap>
#include <QWidget>

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tarn {

class PublishScheduler;
namespace ui {
class FlashLabel;
}

// Composes publish tasks: one content, ticked accounts grouped by platform, immediate or
// scheduled. The task store validates; immediate tasks go straight to the scheduler.
class PublishCenterPage final : public QWidget {
    Q_OBJECT
public:
    explicit PublishCenterPage(PublishScheduler* scheduler, QWidget* parent = nullptr);
    Q_INVOKABLE void refresh();

    // Ids of the ticked account items in tree order.
    QList<qint64> ticked_account_ids() const;

private:
    void _rebuild_content_box();
    void _rebuild_account_tree();
    QString _current_content_type() const;
    void _on_item_changed(QTreeWidgetItem* item);
    void _sync_groups();
    void _update_hint();
    void _on_mode_changed();
    void _on_new_content();
    void _on_submit();
    QStringList _advice_warnings(qint64 content_id, const QList<qint64>& account_ids) const;
    void _flash(const QString& text);

    PublishScheduler* _scheduler;
    QMap<qint64, Row> _contents;
    bool _guard = false;

    ui::FlashLabel* _flash_label = nullptr;
    QComboBox* _content_box = nullptr;
    QTreeWidget* _tree = nullptr;
    QLabel* _hint = nullptr;
    QRadioButton* _now_radio = nullptr;
    QRadioButton* _scheduled_radio = nullptr;
    QDateTimeEdit* _schedule_edit = nullptr;
    QPushButton* _submit_btn = nullptr;
};

} // namespace tarn
