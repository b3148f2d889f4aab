#pragma once

#include "core/row.h"
#include "ui/pages/content_editor.h"

#include <QWidget>

class QComboBox;
class QLineEdit;
class QTableWidget;

namespace tarn {

namespace ui {
class FlashLabel;
}

// The content library: table with search and filters, and the row actions.
class ContentsPage final : public QWidget {
    Q_OBJECT
public:
    explicit ContentsPage(QWidget* parent = nullptr);
    Q_INVOKABLE void refresh();

    QTableWidget* table() const { return _table; }
    Rows current_rows() const { return _rows; }

private:
    QWidget* _build_actions(const Row& row);
    void _on_new();
    void _on_import();
    void _on_edit(const Row& row);
    void _on_toggle_status(const Row& row);
    void _on_copy(const Row& row);
    void _on_delete(const Row& row);
    void _flash(const QString& text);

    Rows _rows;
    QLineEdit* _search = nullptr;
    QComboBox* _type_filter = nullptr;
    QComboBox* _status_filter = nullptr;
    ui::FlashLabel* _flash_label = nullptr;
    QTableWidget* _table = nullptr;
};

} // namespace tarn
