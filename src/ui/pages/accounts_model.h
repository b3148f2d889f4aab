#pragma once

// The account roster as a table model: display texts computed once per refresh, the row
// actions each account offers, and sorting by any text column without re-reading the roster.

#include "accounts/account_manager.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <QString>

#include <functional>
#include <map>
#include <vector>

class QFont;

namespace tarn {

class AccountsTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ColStatus,
        ColPlatform,
        ColNickname,
        ColName,
        ColGroup,
        ColRemark,
        ColChecked,
        ColActions,
        ColumnCount
    };
    // Extra data of the table's cells beside the display texts.
    enum Role {
        AccountIdRole = Qt::UserRole + 1,
        ActionLabelsRole,   // column 操作: the button texts, left to right
        ActionsEnabledRole, // column 操作: one bool per button
        ActionIdsRole,      // column 操作: one Action per button
    };
    enum Action { ReloginAction, CheckAction, CancelCheckAction, EditAction, DeleteAction, RestoreAction };

    // Light → label and colour of the 状态 column.
    static const QHash<QString, QString> STATUS_TEXT;
    static const QHash<QString, QString> STATUS_COLORS;
    static QString action_text(int action);
    // Every label set a row can show, for sizing the actions column once.
    static QList<QStringList> action_label_sets();

    // `checking` tells whether an account's check is running.
    AccountsTableModel(std::function<bool(qint64)> checking, QObject* parent = nullptr);

    // `lights` holds the shown light of each row. The current sort order is applied again.
    void set_accounts(const std::vector<account_manager::AccountLine>& rows, const QStringList& lights);
    void set_accounts(std::vector<account_manager::AccountLine>&& rows, const QStringList& lights);
    // The rows last given to set_accounts, as updated since.
    const std::vector<account_manager::AccountLine>& rows() const { return _rows; }
    // One account changed: its row shows `row` with `light` and moves to where the order puts it
    // (a login that expired goes up with the red ones); selection follows the account and the
    // scroll position stays. False when it is not shown.
    bool update_account(const account_manager::AccountLine& row, const QString& light);
    // Index into the rows last given to set_accounts, or -1.
    int account_index(int row) const;
    int row_of(qint64 account_id) const;
    QList<int> actions(int row) const;
    bool action_enabled(int row, int action) const;
    // A check started or ended: repaint the account's buttons without a refresh.
    void actions_changed(qint64 account_id);
    // What the queue is doing with each account ("发布中", its next publish), shown after the
    // light. Kept across set_accounts; true when a shown text changed.
    bool set_publish_notes(const QHash<qint64, QString>& notes);

    // Widest display text per column (0 for the remark and actions columns): in a large roster,
    // the widest of the texts that look widest by their characters; in a very large one, of the
    // top rows and an even spread over the rest. Widths are cached per text: between keystrokes
    // in the search field the same texts come back.
    QList<int> widest_texts(const QFont& font);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // column -1 restores the roster's own order (red first, then newest first).
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    int sort_column() const { return _sort_column; }

private:
    // What sorting and the row actions need of a row; its texts come from _rows[source] when
    // shown, so a refresh of a large roster builds no text per row.
    struct Line {
        qint64 id = 0;
        int source = 0;   // index into _rows, the roster's order
        int severity = 0; // red 0, yellow 1, green 2
        bool retired = false;
        const QString* light_cell = nullptr; // the status cell without its publish note
        const QColor* colour = nullptr;
        const QString* platform = nullptr; // the platform's label
    };

    Line _make_line(const account_manager::AccountLine& row, const QString& light, int source);
    void _index_rows() const;
    // The shown text of a cell.
    QString _cell(const Line& line, int column) const;
    // The same for the columns whose text is one of the row's own (or a shared) texts.
    const QString& _text(const Line& line, int column) const;
    const account_manager::AccountLine& _row(const Line& line) const { return _rows[size_t(line.source)]; }

    bool _checking(qint64 id) const { return _is_checking && _is_checking(id); }
    void _apply_sort();
    // Whether `a` goes above `b` in the current order.
    bool _less(const Line& a, const Line& b) const;

    std::function<bool(qint64)> _is_checking;
    std::vector<account_manager::AccountLine> _rows; // as given to set_accounts
    std::vector<Line> _lines;
    // Built when first asked for after the rows changed: a refresh of a large roster need not
    // pay for it unless a row is looked up by account.
    mutable QHash<qint64, int> _row_of;
    mutable bool _rows_indexed = false;
    // Node-based: lines point at these texts and colours, which must not move when one is added.
    std::map<QString, QString> _status_cells, _platform_cells;
    std::map<QString, QColor> _colours;
    // A light or platform is one of a few texts: a short list compared by value is cheaper per
    // row than hashing the text.
    struct LightCell {
        QString light;
        const QString* cell = nullptr;
        const QColor* colour = nullptr;
    };
    std::vector<LightCell> _light_cells;
    std::vector<std::pair<QString, const QString*>> _platform_labels;
    int _sort_column = -1;
    Qt::SortOrder _sort_order = Qt::AscendingOrder;
    QHash<QString, int> _width_cache;
    QString _width_font;
    QHash<qint64, QString> _publish_notes;
};

} // namespace tarn
