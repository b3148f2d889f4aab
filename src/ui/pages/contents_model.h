#pragma once

// The content library as a table model: one row per content, its texts computed once per
// refresh, sortable by any column, with the row actions the painting delegate shows. Rows hold
// only what the list shows; a content's full row (body, media) is read when an action needs it.

#include "contents/content_manager.h"
#include "core/row.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <vector>

namespace tarn {

class ContentsModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColType, ColTitle, ColStatus, ColMedia, ColTags, ColCreated, ColActions, ColumnCount };
    enum Action { EditAction = 1, MarkReadyAction, MarkDraftAction, CopyAction, DeleteAction };
    enum Role {
        ActionsRole = Qt::UserRole + 1, // QVariantList of Action, left to right
        IdRole,
    };

    explicit ContentsModel(QObject* parent = nullptr);

    // Replaces the rows (in the store's order, newest first) and keeps the chosen sort.
    void set_contents(std::vector<content_manager::ContentSummary> contents);
    // The shown rows (without body and media), in the shown order.
    Rows rows() const;
    // The content's stored row as it is now; the shown values when it is gone.
    Row full_row(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Column -1 restores the store's order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    struct Entry {
        content_manager::ContentSummary content;
        qsizetype natural = 0; // position in the store's order
        int shown = 0;         // position before a re-sort
        QString type_text, status_text, media_text, tags_text, created_text;
    };
    Row _shown_row(const Entry& e) const;
    void _apply_sort();

    std::vector<Entry> _entries;
    int _sort_column = -1;
    Qt::SortOrder _sort_order = Qt::AscendingOrder;
};

} // namespace tarn
