/*
 * Turns content summaries into table cells and keeps them in the order the user chose.
 * set_contents() builds the entries with their display texts ready, so painting mostly looks up
 * strings. _apply_sort() orders those entries in place for a refill and for a header click alike,
 * from the remembered column and direction; its callers must wrap it in the matching model
 * signals, a reset or a layout change. The store is read again only for a full row or a title's
 * tooltip.
 */
#include "ui/pages/contents_model.h"

#include "contents/content_manager.h"
#include "ui/common.h"
#include "ui/pages/content_editor.h"

#include <QBrush>
#include <QCollator>
#include <QColor>
#include <QHash>

#include <algorithm>

namespace tarn {

namespace cm = content_manager;

namespace {

// A status other than draft and ready gets the dark last colour, so it still draws.
QColor status_color(const QString& status) {
    if (status == cm::STATUS_DRAFT)
        return QColor(QStringLiteral("#6b7280"));
    if (status == cm::STATUS_READY)
        return QColor(QStringLiteral("#4a7dfa"));
    return QColor(QStringLiteral("#23262b"));
}

// Zero is tested before the type, so a video content without a file reads as not configured. The
// video wording is fixed; an image content with a count of 4 gives "4 张图片".
QString media_summary(const QString& type, int count) {
    if (count == 0)
        return QStringLiteral("未配置");
    if (type == cm::TYPE_VIDEO)
        return QStringLiteral("1 个视频");
    return QStringLiteral("%1 张图片").arg(count);
}

} // namespace

ContentsModel::ContentsModel(QObject* parent) : QAbstractTableModel(parent) {}

void ContentsModel::set_contents(std::vector<cm::ContentSummary> contents) {
    // Built aside and swapped in below, so the old rows stay whole if making a text throws.
    std::vector<Entry> entries;
    entries.reserve(contents.size());
    // Few distinct labels and dates: share one string each instead of one per row.
    QHash<QString, QString> created_texts;
    for (size_t i = 0; i < contents.size(); ++i) {
        Entry e;
        e.content = std::move(contents[i]);
        // The incoming position is the only record of the store's order; _apply_sort() needs it
        // for column -1 and for ties.
        e.natural = qsizetype(i);
        const cm::ContentSummary& c = e.content;
        e.type_text = content_type_label(c.type);
        e.status_text = content_status_label(c.status);
        e.media_text = media_summary(c.type, c.media_count);
        e.tags_text = c.tags.isEmpty() ? QStringLiteral("—") : c.tags;
        auto created = created_texts.constFind(c.created_at);
        if (created == created_texts.constEnd())
            created = created_texts.insert(c.created_at, ui::short_time(c.created_at));
        e.created_text = *created;
        entries.push_back(std::move(e));
    }
    // Sorting inside the reset means views never see the unsorted rows. Unlike sort(), a reset
    // invalidates persistent indexes, so the selection is lost.
    beginResetModel();
    _entries.swap(entries);
    _apply_sort();
    endResetModel();
}

// Uses the same keys the page's handlers read from a stored row, such as id, title and status, so
// they can work with either.
Row ContentsModel::_shown_row(const Entry& e) const {
    const cm::ContentSummary& c = e.content;
    return Row{{QStringLiteral("id"), c.id},         {QStringLiteral("type"), c.type},
               {QStringLiteral("status"), c.status}, {QStringLiteral("title"), c.title},
               {QStringLiteral("tags"), c.tags},     {QStringLiteral("created_at"), c.created_at}};
}

Rows ContentsModel::rows() const {
    Rows rows;
    rows.reserve(qsizetype(_entries.size()));
    for (const Entry& e : _entries)
        rows.append(_shown_row(e));
    return rows;
}

// The row must be in range, as the access is unchecked. The lookup goes by id, and an exception
// from it passes to the caller.
Row ContentsModel::full_row(int row) const {
    const Entry& e = _entries[size_t(row)];
    if (auto stored = cm::get_content(e.content.id))
        return *stored;
    return _shown_row(e);
}

int ContentsModel::rowCount(const QModelIndex& parent) const {
    // Cells have no children, so a valid parent must report 0 rows.
    return parent.isValid() ? 0 : int(_entries.size());
}

int ContentsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ContentsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(_entries.size()))
        return {};
    const Entry& e = _entries[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColType:
            return e.type_text;
        case ColTitle:
            return e.content.title;
        case ColStatus:
            return e.status_text;
        case ColMedia:
            return e.media_text;
        case ColTags:
            return e.tags_text;
        case ColCreated:
            return e.created_text;
        // The action column lands here: its cells have no text, and the delegate takes the buttons
        // from ActionsRole.
        default:
            return {};
        }
    case Qt::ToolTipRole:
        // Read when the pointer rests on a title: the paths are most of a row's size.
        if (index.column() == ColTitle) {
            try {
                // One path per line; a content that is gone falls through to the empty value.
                if (const auto stored = cm::get_content(e.content.id))
                    return stored->value(QStringLiteral("media_paths"))
                        .toStringList()
                        .join(QLatin1Char('\n'));
            } catch (const std::exception&) {
                // A tooltip is no place for a database error; the next action reports it.
            }
        }
        return {};
    case Qt::ForegroundRole:
        return index.column() == ColStatus ? QVariant(QBrush(status_color(e.content.status))) : QVariant();
    case Qt::TextAlignmentRole:
        return index.column() == ColStatus ? QVariant(int(Qt::AlignCenter)) : QVariant();
    // Only the second button depends on the status: a draft gives 1, 2, 4, 5 and any other status
    // gives 1, 3, 4, 5.
    case ActionsRole:
        return QVariantList{EditAction,
                            e.content.status == cm::STATUS_DRAFT ? MarkReadyAction : MarkDraftAction,
                            CopyAction, DeleteAction};
    case IdRole:
        return e.content.id;
    default:
        return {};
    }
}

QVariant ContentsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // Must follow the order of the Column enum, because the section number is the index.
    static const QStringList HEADERS = {QStringLiteral("类型"),     QStringLiteral("标题"),
                                        QStringLiteral("状态"),     QStringLiteral("素材"),
                                        QStringLiteral("话题标签"), QStringLiteral("创建时间"),
                                        QStringLiteral("操作")};
    return section >= 0 && section < HEADERS.size() ? HEADERS.at(section) : QVariant();
}

void ContentsModel::sort(int column, Qt::SortOrder order) {
    // Buttons have no sort key, so their column means the store's order.
    if (column == ColActions)
        column = -1;
    // The entries already stand in this order, since set_contents() sorts by the same two fields.
    if (column == _sort_column && order == _sort_order)
        return;
    _sort_column = column;
    _sort_order = order;
    // Must come before any entry moves, because views save their state by the old positions on
    // this signal.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The selection and the current row follow their content to its new place.
    for (size_t i = 0; i < _entries.size(); ++i)
        _entries[i].shown = int(i);
    _apply_sort();
    // Maps old rows to new ones: if A, B, C becomes C, A, B, the result is {1, 2, 0}.
    std::vector<int> moved_to(_entries.size());
    for (size_t i = 0; i < _entries.size(); ++i)
        moved_to[size_t(_entries[i].shown)] = int(i);
    // Read after the first signal, since views may create persistent indexes in answer to it.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before)
        after.append(index.isValid() ? this->index(moved_to[size_t(index.row())], index.column()) : index);
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ContentsModel::_apply_sort() {
    const int column = _sort_column;
    const bool descending = _sort_order == Qt::DescendingOrder;
    if (column < 0) {
        std::sort(_entries.begin(), _entries.end(),
                  [](const Entry& a, const Entry& b) { return a.natural < b.natural; });
        return;
    }
    QCollator collator(QLocale(QLocale::Chinese, QLocale::China));
    // Digits compare as numbers, so "第2集" sorts before "第10集".
    collator.setNumericMode(true);
    auto key_compare = [&](const Entry& a, const Entry& b) -> int {
        switch (column) {
        case ColType:
            return collator.compare(a.type_text, b.type_text);
        case ColTitle:
            return collator.compare(a.content.title, b.content.title);
        case ColStatus:
            return collator.compare(a.status_text, b.status_text);
        case ColMedia:
            // Compares the counts and not the cell texts, so contents without media come first
            // when ascending.
            return a.content.media_count - b.content.media_count;
        case ColTags:
            return collator.compare(a.tags_text, b.tags_text);
        case ColCreated:
            // Compares the raw value, not the shortened text, which may be equal for different
            // times.
            return a.content.created_at.compare(b.content.created_at);
        default:
            return 0;
        }
    };
    // Equal keys keep the store's order (newest first) in both directions.
    std::sort(_entries.begin(), _entries.end(), [&](const Entry& a, const Entry& b) {
        const int c = key_compare(a, b);
        if (c != 0)
            return descending ? c > 0 : c < 0;
        // No two rows share this number, so std::sort, which is not stable, still gives one
        // definite order.
        return a.natural < b.natural;
    });
}

} // namespace tarn
