#pragma once

#include "core/row.h"
#include "ui/action_buttons_delegate.h"
#include "ui/column_fit.h"
#include "ui/pages/content_editor.h"
#include "ui/pages/page.h"


#include <optional>
#include <vector>

class QComboBox;
class QLineEdit;
class QTableView;
class QTimer;

namespace tarn {

class ContentsModel;

namespace ui {
class FlashLabel;
} // namespace ui

// The row actions, painted; a title cut short keeps its end, where a copy's mark is.
class ContentActionsDelegate final : public ui::ActionButtonsDelegate {
    Q_OBJECT
public:
    explicit ContentActionsDelegate(QTableView* view);
    // Width of the actions column: the wider of the two sets a row can show.
    int widest_actions() const;
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The content library: table with search and filters, and the row actions.
class ContentsPage final : public Page {
    Q_OBJECT
public:
    // Keystrokes in the search box are coalesced for this long before the list is read again.
    static constexpr int SEARCH_DEBOUNCE_MS = 200;

    explicit ContentsPage(QWidget* parent = nullptr);
    void refresh() override;

    QTableView* table() const { return _table; }
    ContentsModel* model() const { return _model; }
    ContentActionsDelegate* actions() const { return _actions; }
    Rows current_rows() const;

private:
    void _on_action(int action, const QModelIndex& index);
    void _on_new();
    void _on_import();
    void _on_edit(const Row& row);
    void _on_toggle_status(const Row& row);
    void _on_copy(const Row& row);
    void _on_delete(const Row& row);
    void _flash(const QString& text);
    void _fit_columns();
    void _share_width();

    QLineEdit* _search = nullptr;
    QTimer* _search_timer = nullptr;
    QComboBox* _type_filter = nullptr;
    QComboBox* _status_filter = nullptr;
    ui::FlashLabel* _flash_label = nullptr;
    QTableView* _table = nullptr;
    ContentsModel* _model = nullptr;
    ContentActionsDelegate* _actions = nullptr;
    int _tags_natural = 0;
    int _title_natural = 0;
    std::optional<ui::ColumnFit> _fit;
};

} // namespace tarn
