#pragma once

#include "core/row.h"

#include <QDialog>
#include <QStringList>
#include <QVariantMap>
#include <optional>

class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace tarn {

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

} // namespace tarn
