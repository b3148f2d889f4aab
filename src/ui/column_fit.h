#pragma once

// Column widths for long lists without reading every row: the rows on screen plus an even
// sample of the rest are measured, and each text is measured once per font.

#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

class QAbstractItemView;

namespace tarn::ui {

class ColumnFit {
public:
    // Texts remembered per font before the cache starts over (a search through a long list
    // shows ever new texts).
    static constexpr int CACHE_LIMIT = 4096;

    explicit ColumnFit(QAbstractItemView* view);

    // The top-level rows on screen among `count`; the first `unlaid` when none is laid out yet.
    std::vector<int> rows_on_screen(int count, int unlaid = 31) const;
    // Appends every `count / sample`-th of all `count` rows.
    static void add_even_sample(std::vector<int>& rows, int count, int sample);

    // Advance of `text` in the view's font.
    int advance(const QString& text);
    // Width of a plain text cell showing `text`, as the view's style lays one out (its item
    // padding included).
    int cell_width(const QString& text);

    // The widest cell of top-level `column` over `rows`, and over the texts in `also` that the
    // rows may show although the sample missed them: the widest text by advance, measured once
    // through the view's delegate so that its margins come from the style. Never narrower than
    // the column's title.
    int widest(int column, const std::vector<int>& rows, const QStringList& also = {});

private:
    // Starts the caches over when the view's font changed since the last measure.
    void _follow_font();

    QAbstractItemView* _view;
    QString _font_key;
    QHash<QString, int> _advances;
    QHash<QString, int> _cells;
};

} // namespace tarn::ui
