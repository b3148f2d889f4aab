#pragma once

// The content library as a table model: one row per content, sortable by any column, with the row
// actions the painting delegate shows. The model keeps every content's listed fields (not bodies,
// not media) between refreshes and reads again only the contents that changed since, so that a
// library of tens of thousands of contents refreshes without reading them all.

#include "core/row.h"

#include <QAbstractTableModel>
#include <QCollator>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <memory>
#include <optional>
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

    static constexpr int MEDIA_NOT_READ = -1;
    static constexpr int MEDIA_UNREADABLE = -2;
    // What the list shows of one content; its media are counted when the row is first shown.
    struct Summary {
        qint64 id = 0;
        QString type, status, title, tags, created_at;
        mutable int media_count = MEDIA_NOT_READ;
        // Kept while the row is unchanged, so that sorting again costs only the comparisons.
        mutable std::optional<QCollatorSortKey> title_key, tags_key;
    };

    explicit ContentsModel(QObject* parent = nullptr);

    // Shows the contents that pass the filters (the store's semantics: search in title, body and
    // tags; type and status exact; empty means all), newest first unless a column is sorted.
    // Reads only what changed since the last call; a full read when the log of changes cannot
    // tell (first call, another connection wrote, the connection was reopened). Throws DbError.
    void refresh(const QString& search, const QString& type, const QString& status);
    // The same, always reading every content: what refresh() must always be equal to.
    void reload(const QString& search, const QString& type, const QString& status);
    // The shown rows (without body and media), in the shown order.
    Rows rows() const;
    // The content's stored row as it is now; the shown values when it is gone.
    Row full_row(int row) const;
    const Summary& summary(int row) const { return *_shown[size_t(row)]; }
    // Number of contents read one by one (not in a full read) since the model was made: lets a
    // test tell an incremental refresh from a full one.
    qint64 rows_read_singly() const { return _rows_read_singly; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Column -1 restores the store's order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    static QString media_text(const QString& type, int count);
    static QString tags_text(const QString& tags);

private:
    // More changes at once than this are shown by rebuilding the list.
    static constexpr size_t MAX_PATCHED_CHANGES = 64;
    bool _passes(const Summary& s) const;
    bool _before(const Summary* a, const Summary* b) const;
    void _apply_sort(std::vector<const Summary*>& rows) const;
    void _fill_media_counts() const;
    int _media_count(const Summary& s) const;

    // Every content, id descending (the store's order).
    std::vector<std::unique_ptr<Summary>> _all; // owned one by one: rows shown point at them
    std::vector<const Summary*> _shown;
    QString _search, _type, _status;
    QSet<qint64> _search_hits; // ids matching _search (when not empty)
    bool _loaded = false;
    QString _log_token;
    qint64 _log_seq = 0;
    qint64 _data_version = -1;
    qint64 _rows_read_singly = 0;
    int _sort_column = -1;
    Qt::SortOrder _sort_order = Qt::AscendingOrder;
    QCollator _collator;
    mutable QHash<QString, int> _label_rank;
};

} // namespace tarn
