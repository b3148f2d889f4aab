/*
 * Picks a column width for a long list by measuring some of its rows. A caller collects row
 * numbers with rows_on_screen() and add_even_sample() and passes them to widest(), which compares
 * their texts by font advance and asks the view for the size hint of the longest one. Bare
 * advances and styled cell widths sit in separate caches that are emptied together once the view's
 * font differs.
 */
#include "ui/column_fit.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTreeView>

#include <algorithm>

namespace tarn::ui {

namespace {

// Inserts `width()` under `text` unless known, starting over past the limit.
template <class Measure>
int remembered(QHash<QString, int>& cache, const QString& text, Measure width) {
    auto at = cache.constFind(text);
    if (at == cache.constEnd()) {
        // The check precedes the insert, so the new entry survives the clearing and a cache holds
        // at most 4097 texts.
        if (cache.size() > ColumnFit::CACHE_LIMIT)
            cache.clear();
        at = cache.insert(text, width());
    }
    return *at;
}

QHeaderView* header_of(QAbstractItemView* view) {
    if (auto* table = qobject_cast<QTableView*>(view))
        return table->horizontalHeader();
    if (auto* tree = qobject_cast<QTreeView*>(view))
        return tree->header();
    return nullptr;
}

// The top-level row under the viewport's line `y`, or -1.
int top_row_at(QAbstractItemView* view, int y) {
    if (auto* table = qobject_cast<QTableView*>(view))
        return table->rowAt(y);
    // The line may lie on a child of a tree's row, so climb to its top-level ancestor.
    QModelIndex index = view->indexAt(QPoint(0, y));
    while (index.parent().isValid())
        index = index.parent();
    return index.isValid() ? index.row() : -1;
}

} // namespace

ColumnFit::ColumnFit(QAbstractItemView* view) : _view(view) {}

void ColumnFit::_follow_font() {
    const QString key = _view->font().key();
    if (key == _font_key)
        return;
    _font_key = key;
    _advances.clear();
    _cells.clear();
}

std::vector<int> ColumnFit::rows_on_screen(int count, int unlaid) const {
    std::vector<int> rows;
    const int first = std::max(0, top_row_at(_view, 0));
    const int last = top_row_at(_view, _view->viewport()->height() - 1);
    // No row at the bottom line means nothing is laid out or the rows end above it. Then up to
    // `unlaid` rows follow `first`, cut at `count`: 5 rows with `unlaid` 31 give 0 to 4.
    for (int r = first; r < count && r <= (last < 0 ? first + unlaid - 1 : last); ++r)
        rows.push_back(r);
    return rows;
}

void ColumnFit::add_even_sample(std::vector<int>& rows, int count, int sample) {
    if (count <= 0)
        return;
    // Integer division may yield more rows than asked: 1000 rows with a sample of 300 step by 3,
    // giving 334.
    const int step = std::max(1, count / std::max(1, sample));
    for (int r = 0; r < count; r += step)
        rows.push_back(r);
}

int ColumnFit::advance(const QString& text) {
    _follow_font();
    return remembered(_advances, text, [&] { return _view->fontMetrics().horizontalAdvance(text); });
}

int ColumnFit::cell_width(const QString& text) {
    _follow_font();
    return remembered(_cells, text, [&] {
        QStyleOptionViewItem cell;
        cell.initFrom(_view);
        cell.font = _view->font();
        cell.fontMetrics = _view->fontMetrics();
        cell.features = QStyleOptionViewItem::HasDisplay;
        cell.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
        cell.textElideMode = Qt::ElideNone;
        cell.text = text;
        return _view->style()->sizeFromContents(QStyle::CT_ItemViewItem, &cell, QSize(), _view).width();
    });
}

int ColumnFit::widest(int column, const std::vector<int>& rows, const QStringList& also) {
    const QAbstractItemModel* model = _view->model();
    int widest_row = -1, widest_text = 0;
    for (int row : rows) {
        const int w = advance(model->index(row, column).data().toString());
        if (w > widest_text) {
            widest_text = w;
            widest_row = row;
        }
    }
    // A hint of 96 for a text of 80 leaves margins of 16, so an extra text of 90 needs 106. If all
    // sampled texts are empty, no row is chosen and the style supplies the margins.
    int width = widest_row >= 0 ? _view->sizeHintForIndex(model->index(widest_row, column)).width() : 0;
    // Texts the rows may show that the sample missed: they cost the same cell margins.
    const int margins = widest_row >= 0 ? width - widest_text
                                        : 2 * _view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    for (const QString& text : also)
        width = std::max(width, advance(text) + margins);
    if (QHeaderView* header = header_of(_view))
        width = std::max(width, header->sectionSizeHint(column));
    return width;
}

} // namespace tarn::ui
