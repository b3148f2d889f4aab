/*
 * Holds the content list in two layers: owned summaries with ids descending, and a filtered,
 * sorted list of raw pointers into them that the view's rows index. A refresh compares the store's
 * token, data version and change log with those last seen, then either reads the whole listing or
 * fetches just the changed contents. Few changes under unchanged filters become row removals and
 * insertions; anything more is a model reset. Both ways share the same filter test and the same
 * comparison, so a patched row lands by the rule a full sort follows. Media counts and collation
 * keys are filled in later through mutable fields, which is why const painting and sorting code
 * can write to a summary.
 */
#include "ui/pages/contents_model.h"

#include "contents/content_listing.h"
#include "contents/content_manager.h"
#include "ui/common.h"
#include "ui/pages/content_editor.h"

#include <QBrush>
#include <QCollator>
#include <QColor>
#include <QLoggingCategory>

#include <algorithm>
#include <optional>

Q_LOGGING_CATEGORY(lcContentsModel, "tarn.ui.pages.contents_model")

namespace tarn {

namespace cm = content_manager;

namespace {

// Drafts and ready contents get their own colour; any other status falls through to the dark one,
// so an unfamiliar status still paints.
QColor status_color(const QString& status) {
    if (status == cm::STATUS_DRAFT)
        return QColor(QStringLiteral("#6b7280"));
    if (status == cm::STATUS_READY)
        return QColor(QStringLiteral("#4a7dfa"));
    return QColor(QStringLiteral("#23262b"));
}

// Unlike the listing used for a full read, a stored row carries its media paths, so the count is
// known at once. The sort keys start empty and are built on the next comparison.
ContentsModel::Summary summary_of(const Row& row) {
    ContentsModel::Summary s;
    s.id = row.value(QStringLiteral("id")).toLongLong();
    s.type = row.value(QStringLiteral("type")).toString();
    s.status = row.value(QStringLiteral("status")).toString();
    s.title = row.value(QStringLiteral("title")).toString();
    s.tags = row.value(QStringLiteral("tags")).toString();
    s.created_at = row.value(QStringLiteral("created_at")).toString();
    s.media_count = int(row.value(QStringLiteral("media_paths")).toStringList().size());
    return s;
}

// Ordering for std::lower_bound over ids that descend: true while the element still lies before
// the wanted id. With ids 9, 7, 4 a search for 7 stops at index 1, and a search for 5 stops at
// index 2, which is where 5 would be inserted.
bool newer_first(const std::unique_ptr<ContentsModel::Summary>& a, qint64 id) {
    return a->id > id;
}

} // namespace

ContentsModel::ContentsModel(QObject* parent)
    : QAbstractTableModel(parent), _collator(QLocale(QLocale::Chinese, QLocale::China)) {
    // Digits compare by value, so a title ending in 2 sorts before one ending in 10.
    _collator.setNumericMode(true);
}

QString ContentsModel::media_text(const QString& type, int count) {
    // Both markers, not read and unreadable, are negative and share the dash; zero is a real
    // answer and has its own text.
    if (count < 0)
        return QStringLiteral("—");
    if (count == 0)
        return QStringLiteral("未配置");
    if (type == cm::TYPE_VIDEO)
        return QStringLiteral("1 个视频");
    return QStringLiteral("%1 张图片").arg(count);
}

QString ContentsModel::tags_text(const QString& tags) {
    return tags.isEmpty() ? QStringLiteral("—") : tags;
}

void ContentsModel::reload(const QString& search, const QString& type, const QString& status) {
    // The flag stays down if the read throws, so the next refresh() is a full one as well.
    _loaded = false;
    refresh(search, type, status);
}

void ContentsModel::refresh(const QString& search, const QString& type, const QString& status) {
    // Everything is read before the model changes, so that a read error leaves the rows shown as
    // they were.
    const QString token = content_listing::token();
    const qint64 version = content_listing::data_version();
    // The change log is relied on only while the token and the data version both equal those of
    // the last successful refresh; otherwise _log_seq may mean nothing to it.
    const bool full = !_loaded || token != _log_token || version != _data_version;
    // A full read counts as a changed search, because the stored hits belong to the rows being
    // replaced.
    const bool search_changed = search != _search || full;
    const bool filters_changed = search_changed || type != _type || status != _status;

    std::vector<std::unique_ptr<Summary>> all;
    std::vector<std::pair<qint64, std::optional<Summary>>> changed;
    // For a full read the log position is taken before the rows: a change logged during the
    // reading is then looked at again next time instead of being missed.
    qint64 seq = full ? content_listing::last_seq() : _log_seq;
    if (full) {
        all.reserve(_all.size());
        // The rows have to arrive with ids descending. Nothing sorts _all afterwards, and each
        // binary search in it depends on that order. The media count is left at its default, not
        // read.
        content_listing::for_each_listed([&all](content_listing::Listed&& l) {
            all.push_back(std::make_unique<Summary>(Summary{l.id, std::move(l.type), std::move(l.status),
                                                            std::move(l.title), std::move(l.tags),
                                                            std::move(l.created_at)}));
        });
    } else {
        for (const qint64 id : content_listing::changed_since(_log_seq, seq)) {
            std::optional<Row> row = cm::get_content(id);
            // An empty optional records that the content is gone, which the code below turns into
            // a removal.
            changed.emplace_back(id, row ? std::optional(summary_of(*row)) : std::nullopt);
            ++_rows_read_singly;
        }
    }
    if (!full && changed.empty() && !filters_changed)
        return;
    // A few changes under the same filters are put in place, so that the selection and the
    // sorted order of everything else stay as they are; anything more is shown anew.
    const bool patch = !full && !filters_changed && changed.size() <= MAX_PATCHED_CHANGES;
    std::optional<QSet<qint64>> hits;
    if (!search.isEmpty() && (search_changed || !patch))
        hits = content_listing::search_ids(search, {});
    else if (!search.isEmpty()) {
        // While patching, just the changed ids are searched again; the hits of all others still
        // hold. The id list cannot be empty here, since no changes under the same filters returned
        // above.
        std::vector<qint64> ids;
        for (const auto& [id, row] : changed)
            ids.push_back(id);
        hits = content_listing::search_ids(search, ids);
    }

    // Recorded only after the listing, the changed rows and the search have been read: had one of
    // them thrown, the next call would start again from the old log position.
    _log_token = token;
    _log_seq = seq;
    _data_version = version;
    _loaded = true;
    if (patch) {
        for (auto& [id, row] : changed) {
            // Each changed content is taken out of the shown list, updated, then put back where it
            // now belongs. The removal comes first because the new values may break the order that
            // the later upper_bound needs, and because a deleted content's summary is freed while
            // _shown would still point at it.
            auto at = std::lower_bound(_all.begin(), _all.end(), id, newer_first);
            const bool present = at != _all.end() && (*at)->id == id;
            if (present) {
                const auto shown_at = std::find(_shown.begin(), _shown.end(), at->get());
                if (shown_at != _shown.end()) {
                    const int r = int(shown_at - _shown.begin());
                    beginRemoveRows({}, r, r);
                    _shown.erase(shown_at);
                    endRemoveRows();
                }
            }
            _search_hits.remove(id);
            if (hits && hits->contains(id))
                _search_hits.insert(id);
            const Summary* now = nullptr;
            // Assigning into the existing summary keeps its address and also clears its cached
            // sort keys, which were made from the old texts.
            if (row && present) {
                **at = std::move(*row);
                now = at->get();
            } else if (row) {
                // Inserting shifts the owning pointers, not the summaries, so the addresses held
                // in _shown stay valid.
                now = _all.insert(at, std::make_unique<Summary>(std::move(*row)))->get();
            } else if (present) {
                _all.erase(at);
            }
            if (now && _passes(*now)) {
                // In the default order, with 9, 7, 4 shown and content 5 new, the first row that 5
                // precedes is 4, so it is announced and inserted as row 2. The position must be
                // found before beginInsertRows(), which needs the final row number.
                const auto place =
                    std::upper_bound(_shown.begin(), _shown.end(), now,
                                     [this](const Summary* a, const Summary* b) { return _before(a, b); });
                const int r = int(place - _shown.begin());
                beginInsertRows({}, r, r);
                _shown.insert(place, now);
                endInsertRows();
            }
        }
        return;
    }

    // From here until _shown is cleared, it may hold pointers to summaries already freed below, so
    // nothing in between may read through it.
    beginResetModel();
    if (full) {
        _all.swap(all);
    } else {
        for (auto& [id, row] : changed) {
            auto at = std::lower_bound(_all.begin(), _all.end(), id, newer_first);
            const bool present = at != _all.end() && (*at)->id == id;
            if (row && present)
                **at = std::move(*row);
            else if (row)
                _all.insert(at, std::make_unique<Summary>(std::move(*row)));
            else if (present)
                _all.erase(at);
        }
    }
    // Replaced as a whole, unlike in the patching branch; without a search text the set is left
    // empty and _passes() does not consult it.
    _search_hits = hits ? std::move(*hits) : QSet<qint64>();
    _search = search;
    _type = type;
    _status = status;
    _shown.clear();
    _shown.reserve(_all.size());
    for (const auto& s : _all)
        if (_passes(*s))
            _shown.push_back(s.get());
    _apply_sort(_shown);
    endResetModel();
}

// Uses the stored filters, so these must be set before the list is rebuilt. The search goes by the
// store's hits because it also covers the body, which a summary does not hold.
bool ContentsModel::_passes(const Summary& s) const {
    return (_type.isEmpty() || s.type == _type) && (_status.isEmpty() || s.status == _status) &&
           (_search.isEmpty() || _search_hits.contains(s.id));
}

// The result is cached in the summary, failures included: an unreadable count is not tried again
// here, but _fill_media_counts() or a new summary replaces it.
int ContentsModel::_media_count(const Summary& s) const {
    if (s.media_count == MEDIA_NOT_READ) {
        // Read when the row is first shown: the paths are most of a content's size, and a list of
        // fifty thousand would read them all for the few rows on screen.
        try {
            s.media_count = content_listing::media_count(s.id);
        } catch (const std::exception& e) {
            // Said once, not on every paint; the row shows a dash rather than a wrong "未配置".
            s.media_count = MEDIA_UNREADABLE;
            qCWarning(lcContentsModel) << "media count of content" << s.id << "not read:" << e.what();
        }
    }
    return s.media_count;
}

// Fetches the counts in one call, for hidden rows too, and fills in the negative ones, so earlier
// failures get another chance. An id absent from the answer is marked unreadable, which keeps
// _media_count() from asking for it row by row.
void ContentsModel::_fill_media_counts() const {
    const QHash<qint64, int> counts = content_listing::media_counts();
    for (const auto& s : _all)
        if (s->media_count < 0)
            s->media_count = counts.value(s->id, MEDIA_UNREADABLE);
}

// The row must be within the shown list, as summary() does not check it. The fallback for a
// vanished content has neither body nor media paths, and a read error passes to the caller.
Row ContentsModel::full_row(int row) const {
    const Summary& s = summary(row);
    if (auto stored = cm::get_content(s.id))
        return *stored;
    return Row{{QStringLiteral("id"), s.id},         {QStringLiteral("type"), s.type},
               {QStringLiteral("status"), s.status}, {QStringLiteral("title"), s.title},
               {QStringLiteral("tags"), s.tags},     {QStringLiteral("created_at"), s.created_at}};
}

Rows ContentsModel::rows() const {
    Rows rows;
    rows.reserve(qsizetype(_shown.size()));
    for (const Summary* s : _shown)
        rows.append(Row{{QStringLiteral("id"), s->id},
                        {QStringLiteral("type"), s->type},
                        {QStringLiteral("status"), s->status},
                        {QStringLiteral("title"), s->title},
                        {QStringLiteral("tags"), s->tags},
                        {QStringLiteral("created_at"), s->created_at}});
    return rows;
}

int ContentsModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells of a table have no children; Qt expects zero for them.
    return parent.isValid() ? 0 : int(_shown.size());
}

int ContentsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ContentsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(_shown.size()))
        return {};
    const Summary& s = *_shown[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColType:
            return content_type_label(s.type);
        case ColTitle:
            return s.title;
        case ColStatus:
            return content_status_label(s.status);
        case ColMedia:
            // May query the database on the row's first paint; later paints use the cached count.
            return media_text(s.type, _media_count(s));
        case ColTags:
            return tags_text(s.tags);
        case ColCreated:
            return ui::short_time(s.created_at);
        default:
            return {};
        }
    case Qt::ToolTipRole:
        // Read when the pointer rests on a title: the paths are most of a row's size.
        if (index.column() == ColTitle) {
            try {
                if (const auto stored = cm::get_content(s.id))
                    return stored->value(QStringLiteral("media_paths"))
                        .toStringList()
                        .join(QLatin1Char('\n'));
            } catch (const std::exception&) {
                // A tooltip is no place for a database error; the next action reports it.
            }
        } else if (index.column() == ColTags && !s.tags.isEmpty()) {
            return s.tags; // the column may be too narrow for all of them
        }
        return {};
    case Qt::ForegroundRole:
        return index.column() == ColStatus ? QVariant(QBrush(status_color(s.status))) : QVariant();
    case Qt::TextAlignmentRole:
        return index.column() == ColStatus ? QVariant(int(Qt::AlignCenter)) : QVariant();
    case ActionsRole:
        // The second action depends on the status: a draft offers marking as ready, and any other
        // status offers the return to draft.
        return QVariantList{EditAction, s.status == cm::STATUS_DRAFT ? MarkReadyAction : MarkDraftAction,
                            CopyAction, DeleteAction};
    case IdRole:
        return s.id;
    default:
        return {};
    }
}

QVariant ContentsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // The order must match the Column enum, as the section number is used directly as the index.
    static const QStringList HEADERS = {QStringLiteral("类型"),     QStringLiteral("标题"),
                                        QStringLiteral("状态"),     QStringLiteral("素材"),
                                        QStringLiteral("话题标签"), QStringLiteral("创建时间"),
                                        QStringLiteral("操作")};
    return section >= 0 && section < HEADERS.size() ? HEADERS.at(section) : QVariant();
}

void ContentsModel::sort(int column, Qt::SortOrder order) {
    // The actions column has nothing to compare, so a click on its header brings back the store's
    // order.
    if (column == ColActions)
        column = -1;
    if (column == _sort_column && order == _sort_order)
        return;
    _sort_column = column;
    _sort_order = order;
    // A layout change rather than a reset, so that views keep their selection; the persistent
    // indexes have to be remapped before layoutChanged is emitted.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The selection and the current row follow their content to its new place.
    const std::vector<const Summary*> before_order = _shown;
    _apply_sort(_shown);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before) {
        // The old row number leads to the content through the copied order, and the content to its
        // new row. If row 0 was selected and its content now stands at row 5, before_order[0] is
        // found at 5 and the index is moved there.
        const auto to = index.isValid()
                            ? std::find(_shown.begin(), _shown.end(), before_order[size_t(index.row())])
                            : _shown.end();
        after.append(to != _shown.end() ? this->index(int(to - _shown.begin()), index.column())
                                        : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// True when a belongs above b. Ids are unique, so two different contents never tie, and both
// std::sort and the upper_bound in refresh() get one definite place for each.
bool ContentsModel::_before(const Summary* a, const Summary* b) const {
    const bool descending = _sort_order == Qt::DescendingOrder;
#ifdef Q_OS_WIN
    // Qt 6.4's sort keys on Windows may compare unequal for two equal texts: equal titles then
    // came in a different order on each read instead of newest first. There the texts are compared.
    auto by_text = [this](const Summary* x, const Summary* y, bool tags) {
        return tags ? _collator.compare(tags_text(x->tags), tags_text(y->tags))
                    : _collator.compare(x->title, y->title);
    };
#else
    auto keyed = [this](const Summary* s, bool tags) -> const QCollatorSortKey& {
        std::optional<QCollatorSortKey>& key = tags ? s->tags_key : s->title_key;
        // Built on first use and kept in the summary, so a sort makes at most one key per row and
        // text. Empty tags are keyed as the dash they are shown as.
        if (!key)
            key = _collator.sortKey(tags ? tags_text(s->tags) : s->title);
        return *key;
    };
    auto by_text = [&keyed](const Summary* x, const Summary* y, bool tags) {
        return keyed(x, tags).compare(keyed(y, tags));
    };
#endif
    int c = 0;
    switch (_sort_column) {
    case ColType:
        // The ranks are those _apply_sort() last built for the sorted column.
        c = _label_rank.value(content_type_label(a->type)) - _label_rank.value(content_type_label(b->type));
        break;
    case ColTitle:
        c = by_text(a, b, false);
        break;
    case ColStatus:
        c = _label_rank.value(content_status_label(a->status)) -
            _label_rank.value(content_status_label(b->status));
        break;
    case ColMedia:
        // An unreadable count is negative and therefore comes before zero in ascending order.
        c = _media_count(*a) - _media_count(*b);
        break;
    case ColTags:
        c = by_text(a, b, true);
        break;
    case ColCreated:
        // Compared as stored text, so this follows time only as far as the text form itself sorts
        // by time.
        c = a->created_at.compare(b->created_at);
        break;
    default:
        break;
    }
    // Equal keys keep the store's order (newest first) in both directions.
    if (c != 0)
        return descending ? c > 0 : c < 0;
    return a->id > b->id;
}

void ContentsModel::_apply_sort(std::vector<const Summary*>& rows) const {
    auto newer = [](const Summary* a, const Summary* b) { return a->id > b->id; };
    if (_sort_column < 0) {
        // _all is newest first, and so is every filtered list of it.
        if (!std::is_sorted(rows.begin(), rows.end(), newer))
            std::sort(rows.begin(), rows.end(), newer);
        return;
    }
    if (_sort_column == ColMedia)
        _fill_media_counts();
    if (_sort_column == ColType || _sort_column == ColStatus) {
        // Few labels: their order is found once, and the rows compare ranks.
        QStringList labels;
        for (const Summary* s : rows) {
            const QString label =
                _sort_column == ColType ? content_type_label(s->type) : content_status_label(s->status);
            if (!labels.contains(label))
                labels << label;
        }
        std::sort(labels.begin(), labels.end(),
                  [this](const QString& x, const QString& y) { return _collator.compare(x, y) < 0; });
        // Emptied first so that ranks of the other label column do not linger. Three labels get
        // ranks 0, 1 and 2 in collation order, and _before() then subtracts integers instead of
        // collating texts.
        _label_rank.clear();
        for (int i = 0; i < labels.size(); ++i)
            _label_rank.insert(labels.at(i), i);
    }
    // std::sort is not stable; the order among equal keys comes from the id comparison that ends
    // _before().
    std::sort(rows.begin(), rows.end(), [this](const Summary* a, const Summary* b) { return _before(a, b); });
}

} // namespace tarn
