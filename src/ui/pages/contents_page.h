#pragma once

#include "core/row.h"

#include <QDialog>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <optional>

class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace tarn {

namespace ui {
class FlashLabel;
}

// Display tables shared by the contents page and its editor.
const QList<std::pair<QString, QString>>& CONTENT_TYPE_TEXT();
const QList<std::pair<QString, QString>>& CONTENT_STATUS_TEXT();
QString content_type_label(const QString& type);
QString content_status_label(const QString& status);
inline const QString IMAGE_FILTER = QStringLiteral("图片文件 (*.jpg *.jpeg *.png *.webp *.gif *.bmp)");
inline const QString VIDEO_FILTER =
    QStringLiteral("视频文件 (*.mp4 *.mov *.avi *.mkv *.flv *.wmv *.m4v *.webm)");

// Creates or edits one content. It writes nothing itself: after acceptance the caller reads
// values() and hands them to the content store.
class ContentEditDialog final : public QDialog {
    Q_OBJECT
public:
    ContentEditDialog(const std::optional<Row>& content, QWidget* parent);

    // type, title (trimmed), body, tags (trimmed), media (QStringList), media_changed
    QVariantMap values() const;
    QString content_type() const;
    QStringList media() const { return _media; }
    bool media_changed() const { return _media_changed; }

private:
    void _on_type_changed();
    void _pick_media();
    void _remove_selected();
    void _clear_media();
    void _render_media();
    void _on_ok();

    std::optional<Row> _content;
    QStringList _media;
    bool _media_changed = false;

    QComboBox* _type_box = nullptr;
    QLineEdit* _title_edit = nullptr;
    QPlainTextEdit* _body_edit = nullptr;
    QLineEdit* _tags_edit = nullptr;
    QPushButton* _pick_btn = nullptr;
    QListWidget* _media_list = nullptr;
};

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
