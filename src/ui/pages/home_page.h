#pragma once

#include <QMap>
#include <QVariantMap>
#include "ui/pages/page.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarn {

class Settings;

// 工作台: product name and version, three counters and what needs the user today.
class HomePage final : public Page {
    Q_OBJECT
public:
    explicit HomePage(QWidget* parent = nullptr);

    // Where the pause state is read from; none: the card never shows a pause.
    void set_settings(Settings* settings) { _settings = settings; }

    // Reads the counts of accounts, contents and publish tasks and shows them.
    void refresh() override;

    // Start-up: counting the tasks of a long history reads every page of an index, so the counts
    // are read on a connection and thread of their own while the window is being built, and the
    // first refresh after this takes them instead of reading them itself. Call it when nothing
    // will add or remove rows before that refresh; `discard_prefetched_counts` waits for a read
    // nobody took and drops it, so no later refresh can show it.
    static void prefetch_counts(const QString& db_path);
    static void discard_prefetched_counts();

    // Value label of the counter `accounts`, `contents` or `tasks`.
    QLabel* value_label(const QString& key) const { return _values.value(key); }

    // The lines of the 需要处理 card, in order; each opens a page filtered to it.
    QList<QPushButton*> attention_lines() const { return _lines; }
    QLabel* attention_empty_label() const { return _empty; }

signals:
    // A line of the 需要处理 card was chosen: show page `key` filtered by `filter`.
    void open_requested(const QString& key, const QVariantMap& filter);

private:
    void _refresh_attention();
    QPushButton* _add_line(const QString& text, const QString& tone, const QString& key,
                           const QVariantMap& filter, QPushButton* made = nullptr);

    QMap<QString, QLabel*> _values;
    Settings* _settings = nullptr;
    QVBoxLayout* _lines_layout = nullptr;
    QList<QPushButton*> _lines;
    QLabel* _empty = nullptr;
};

} // namespace tarn
