#pragma once

#include "contents/content_manager.h"
#include "contents/covers.h"
#include "contents/platform_texts.h"
#include "core/platform_catalog.h"
#include "core/row.h"

#include <QDialog>
#include <QHash>
#include <QPixmap>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTimer;

namespace tarn {

// Display tables shared by the contents page and its editor.
const QList<std::pair<QString, QString>>& CONTENT_TYPE_TEXT();
const QList<std::pair<QString, QString>>& CONTENT_STATUS_TEXT();
QString content_type_label(const QString& type);
QString content_status_label(const QString& status);
inline const QString IMAGE_FILTER = QStringLiteral("图片文件 (*.jpg *.jpeg *.png *.webp *.gif *.bmp)");
inline const QString VIDEO_FILTER =
    QStringLiteral("视频文件 (*.mp4 *.mov *.avi *.mkv *.flv *.wmv *.m4v *.webm)");

// Advice when a cover's shape is not the one its slot takes (3:4 portrait, 4:3 landscape);
// empty when it fits or cannot be read.
QString cover_ratio_advice(const QString& path, bool landscape);

// Creates or edits one content. It writes nothing itself: after acceptance the caller reads
// values() and hands them to the content store.
class ContentEditDialog final : public QDialog {
    Q_OBJECT
public:
    static constexpr int BODY_HEIGHT = 120;
    static constexpr int MEDIA_LIST_HEIGHT = 110;
    static constexpr int THUMBNAIL_SIZE = 64;
    // Kept free below the dialog's height for its frame and title bar.
    static constexpr int FRAME_ROOM = 48;

    ContentEditDialog(const std::optional<Row>& content, QWidget* parent);

    // type, title (trimmed), body, tags (trimmed), media (QStringList), media_changed
    QVariantMap values() const;
    QString content_type() const;
    QStringList media() const { return _media; }
    bool media_changed() const { return _media_changed; }
    covers::Covers covers() const { return _covers; }
    bool covers_changed() const { return _covers_changed; }
    // Each platform's own title, body and topics (empty fields: the common text).
    platform_texts::Texts platform_texts() const;
    // Counter lines under title, body and topics, for the ticked platforms.
    QString title_counter_text() const;
    QString body_counter_text() const;
    QString tags_counter_text() const;
    // The line under the media: the image count and order hint, or the video's duration beside
    // each ticked platform's limit.
    QString media_info_text() const;

private:
    using CountFn = std::function<std::optional<std::pair<QString, bool>>(
        const platform_catalog::Platform&, const platform_texts::Text&, bool note)>;
    QString _counter_line(const CountFn& count) const;
    void _store_platform_text();
    void _show_platform_text();
    void _update_counters();
    void _pick_cover(bool landscape);
    void _render_covers();
    void _on_type_changed();
    void _pick_media();
    void _remove_selected();
    void _clear_media();
    void _render_media();
    void _render_media_info();
    void _next_thumbnail();
    void _update_move_buttons();
    void _move_selected(int step);
    void _take_list_order();
    void _fit_to_screen();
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
    QLabel* _media_count = nullptr;
    QPushButton* _move_earlier = nullptr;
    QPushButton* _move_later = nullptr;
    QScrollArea* _scroll = nullptr;
    QFormLayout* _form = nullptr;
    bool _rendering_media = false;
    QTimer* _thumbnail_timer = nullptr;
    QStringList _thumbnail_queue;
    QHash<QString, QPixmap> _thumbnails;
    mutable QHash<QString, std::optional<double>> _durations;

    covers::Covers _covers;
    bool _covers_changed = false;
    QWidget* _cover_row = nullptr;
    QLabel* _cover_preview = nullptr;
    int _cover_generation = 0;
    QLabel* _cover_names = nullptr;
    QLabel* _cover_advice = nullptr;

    platform_texts::Texts _texts;
    QString _text_platform; // platform whose own text the fields below show
    QComboBox* _text_picker = nullptr;
    QLineEdit* _platform_title = nullptr;
    QPlainTextEdit* _platform_body = nullptr;
    QLineEdit* _platform_tags = nullptr;
    QList<QCheckBox*> _advice_boxes;
    QLabel* _title_counter = nullptr;
    QLabel* _body_counter = nullptr;
    QLabel* _tags_counter = nullptr;
};

// Stores the editor's per-platform texts and covers for a saved content (the covers only when not
// stored with the media already); throws ContentError.
void save_editor_extras(qint64 content_id, const ContentEditDialog& dialog, bool covers_saved = false);
// The same for a content being created, so that they go in with its row.
content_manager::NewContentExtras new_content_extras(const ContentEditDialog& dialog);

} // namespace tarn
