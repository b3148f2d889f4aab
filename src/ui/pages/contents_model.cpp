#include "ui/pages/contents_model.h"

#include "contents/content_manager.h"
#include "db/database.h"
#include "ui/common.h"
#include "ui/pages/content_editor.h"

#include <QBrush>
#include <QCollator>
#include <QColor>
#include <QLoggingCategory>
#include <QUuid>

#include <algorithm>
#include <optional>

Q_LOGGING_CATEGORY(lcContentsModel, "tarn.ui.pages.contents_model")

namespace tarn {

namespace cm = content_manager;

namespace {

QColor status_color(const QString& status) {
    if (status == cm::STATUS_DRAFT)
        return QColor(QStringLiteral("#6b7280"));
    if (status == cm::STATUS_READY)
        return QColor(QStringLiteral("#4a7dfa"));
    return QColor(QStringLiteral("#23262b"));
}

// The log of changed contents lives in the connection's temporary schema, filled by triggers, so
// that every writer (this page, the import, the publish center's editor, the store's own repairs)
// is seen without any of them having to tell. Each changed id keeps only its latest sequence
// number, so the log never grows beyond the number of contents touched in a session. Changes made
// through another connection are not logged; PRAGMA data_version tells of those.
namespace change_log {

QString token() {
    // The token names this connection's log: a reopened connection has none (or another one),
    // and sequence numbers from the old one mean nothing there.
    Database& db = Database::instance();
    const QVariant existing =
        db.scalar(QStringLiteral("SELECT count(*) FROM temp.sqlite_master WHERE type = 'trigger' AND "
                                 "name LIKE 'tarn_contents_changes_%'"));
    if (existing.toInt() == 3) {
        const QVariant t = db.scalar(QStringLiteral("SELECT token FROM temp.tarn_contents_log_token"));
        if (!t.toString().isEmpty())
            return t.toString();
    }
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // No conflict clause inside the triggers: a writer's own clause (OR IGNORE, OR REPLACE) would
    // override it and could drop the entry. The new number is taken before the id's old entry is
    // touched, so that touching the newest entry again still moves it forward.
    // (Names inside a trigger cannot carry their schema; a temporary trigger finds temp tables.)
    const QString record = QStringLiteral(
        "UPDATE tarn_contents_changes SET seq = (SELECT max(seq) + 1 FROM tarn_contents_changes) "
        "WHERE id = %1.id; "
        "INSERT INTO tarn_contents_changes (id, seq) SELECT %1.id, "
        "(SELECT coalesce(max(seq), 0) + 1 FROM tarn_contents_changes) "
        "WHERE NOT EXISTS (SELECT 1 FROM tarn_contents_changes WHERE id = %1.id);");
    db.transaction(
        [&] {
            db.execute(QStringLiteral("DROP TABLE IF EXISTS temp.tarn_contents_log_token"));
            db.execute(QStringLiteral("CREATE TEMP TABLE tarn_contents_log_token (token TEXT NOT NULL)"));
            db.execute(QStringLiteral("INSERT INTO temp.tarn_contents_log_token VALUES (?)"), {fresh});
            db.execute(QStringLiteral("DROP TABLE IF EXISTS temp.tarn_contents_changes"));
            db.execute(QStringLiteral(
                "CREATE TEMP TABLE tarn_contents_changes (id INTEGER PRIMARY KEY, seq INTEGER NOT NULL)"));
            db.execute(
                QStringLiteral("CREATE INDEX temp.tarn_contents_changes_seq ON tarn_contents_changes (seq)"));
            for (const char* name : {"insert", "update", "delete"})
                db.execute(QStringLiteral("DROP TRIGGER IF EXISTS temp.tarn_contents_changes_%1")
                               .arg(QLatin1String(name)));
            db.execute(QStringLiteral("CREATE TEMP TRIGGER tarn_contents_changes_insert AFTER INSERT ON "
                                      "main.contents BEGIN %1 END")
                           .arg(record.arg(QStringLiteral("NEW"))));
            db.execute(QStringLiteral("CREATE TEMP TRIGGER tarn_contents_changes_update AFTER UPDATE ON "
                                      "main.contents BEGIN %1 %2 END")
                           .arg(record.arg(QStringLiteral("OLD")), record.arg(QStringLiteral("NEW"))));
            db.execute(QStringLiteral("CREATE TEMP TRIGGER tarn_contents_changes_delete AFTER DELETE ON "
                                      "main.contents BEGIN %1 END")
                           .arg(record.arg(QStringLiteral("OLD"))));
        },
        /*immediate=*/false); // only the temporary schema is written: no lock on the library
    qCDebug(lcContentsModel) << "change log set up on this connection";
    return fresh;
}

qint64 last_seq() {
    return Database::instance()
        .scalar(QStringLiteral("SELECT coalesce(max(seq), 0) FROM temp.tarn_contents_changes"))
        .toLongLong();
}

// Ids changed after `seq`; `last` becomes the newest sequence number seen.
std::vector<qint64> changed_since(qint64 seq, qint64& last) {
    std::vector<qint64> ids;
    Database::instance().for_each_row(
        QStringLiteral("SELECT id, seq FROM temp.tarn_contents_changes WHERE seq > ? ORDER BY seq"), {seq},
        [&](const RowView& r) {
            ids.push_back(r.integer(0));
            last = std::max(last, r.integer(1));
        });
    return ids;
}

qint64 data_version() {
    return Database::instance().scalar(QStringLiteral("PRAGMA data_version")).toLongLong();
}

} // namespace change_log

// The same search as the store's listing (its LIKE, on title, body and tags), for ids only: the
// listed fields are already held, and the bodies and media that fill the table are not needed.
QSet<qint64> search_hits(const QString& search, const std::vector<qint64>& among) {
    QSet<qint64> ids;
    const QString pattern = QLatin1Char('%') + search + QLatin1Char('%');
    QString sql =
        QStringLiteral("SELECT id FROM contents WHERE (title LIKE ?1 OR body LIKE ?1 OR tags LIKE ?1)");
    if (!among.empty()) {
        QStringList list;
        for (const qint64 id : among)
            list << QString::number(id);
        sql += QStringLiteral(" AND id IN (%1)").arg(list.join(QLatin1Char(',')));
    }
    Database::instance().for_each_row(sql, {pattern}, [&](const RowView& r) { ids.insert(r.integer(0)); });
    return ids;
}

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

bool newer_first(const std::unique_ptr<ContentsModel::Summary>& a, qint64 id) {
    return a->id > id;
}

} // namespace

ContentsModel::ContentsModel(QObject* parent)
    : QAbstractTableModel(parent), _collator(QLocale(QLocale::Chinese, QLocale::China)) {
    _collator.setNumericMode(true);
}

QString ContentsModel::media_text(const QString& type, int count) {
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
    _loaded = false;
    refresh(search, type, status);
}

void ContentsModel::refresh(const QString& search, const QString& type, const QString& status) {
    // Everything is read before the model changes, so that a read error leaves the rows shown as
    // they were.
    const QString token = change_log::token();
    const qint64 version = change_log::data_version();
    const bool full = !_loaded || token != _log_token || version != _data_version;
    const bool search_changed = search != _search || full;
    const bool filters_changed = search_changed || type != _type || status != _status;

    std::vector<std::unique_ptr<Summary>> all;
    std::vector<std::pair<qint64, std::optional<Summary>>> changed;
    qint64 seq = full ? change_log::last_seq() : _log_seq;
    if (full) {
        all.reserve(_all.size());
        Database::instance().for_each_row(
            QStringLiteral("SELECT id, type, status, title, tags, created_at FROM contents ORDER BY id DESC"),
            {}, [&all](const RowView& r) {
                all.push_back(std::make_unique<Summary>(
                    Summary{r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)}));
            });
    } else {
        for (const qint64 id : change_log::changed_since(_log_seq, seq)) {
            std::optional<Row> row = cm::get_content(id);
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
        hits = search_hits(search, {});
    else if (!search.isEmpty()) {
        std::vector<qint64> ids;
        for (const auto& [id, row] : changed)
            ids.push_back(id);
        hits = search_hits(search, ids);
    }

    _log_token = token;
    _log_seq = seq;
    _data_version = version;
    _loaded = true;
    if (patch) {
        for (auto& [id, row] : changed) {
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
            if (row && present) {
                **at = std::move(*row);
                now = at->get();
            } else if (row) {
                now = _all.insert(at, std::make_unique<Summary>(std::move(*row)))->get();
            } else if (present) {
                _all.erase(at);
            }
            if (now && _passes(*now)) {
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

bool ContentsModel::_passes(const Summary& s) const {
    return (_type.isEmpty() || s.type == _type) && (_status.isEmpty() || s.status == _status) &&
           (_search.isEmpty() || _search_hits.contains(s.id));
}

int ContentsModel::_media_count(const Summary& s) const {
    if (s.media_count == MEDIA_NOT_READ) {
        // Read when the row is first shown: the paths are most of a content's size, and a list of
        // fifty thousand would read them all for the few rows on screen.
        try {
            int count = 0;
            Database::instance().for_each_row(
                QStringLiteral("SELECT media_paths FROM contents WHERE id = ?"), {s.id},
                [&count](const RowView& r) { count = cm::count_media_paths(r.utf8(0)); });
            s.media_count = count;
        } catch (const std::exception& e) {
            // Said once, not on every paint; the row shows a dash rather than a wrong "未配置".
            s.media_count = MEDIA_UNREADABLE;
            qCWarning(lcContentsModel) << "media count of content" << s.id << "not read:" << e.what();
        }
    }
    return s.media_count;
}

void ContentsModel::_fill_media_counts() const {
    QHash<qint64, int> counts;
    Database::instance().for_each_row(
        QStringLiteral("SELECT id, media_paths FROM contents"), {},
        [&counts](const RowView& r) { counts.insert(r.integer(0), cm::count_media_paths(r.utf8(1))); });
    for (const auto& s : _all)
        if (s->media_count < 0)
            s->media_count = counts.value(s->id, MEDIA_UNREADABLE);
}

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
    static const QStringList HEADERS = {QStringLiteral("类型"),     QStringLiteral("标题"),
                                        QStringLiteral("状态"),     QStringLiteral("素材"),
                                        QStringLiteral("话题标签"), QStringLiteral("创建时间"),
                                        QStringLiteral("操作")};
    return section >= 0 && section < HEADERS.size() ? HEADERS.at(section) : QVariant();
}

void ContentsModel::sort(int column, Qt::SortOrder order) {
    if (column == ColActions)
        column = -1;
    if (column == _sort_column && order == _sort_order)
        return;
    _sort_column = column;
    _sort_order = order;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The selection and the current row follow their content to its new place.
    const std::vector<const Summary*> before_order = _shown;
    _apply_sort(_shown);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before) {
        const auto to = index.isValid()
                            ? std::find(_shown.begin(), _shown.end(), before_order[size_t(index.row())])
                            : _shown.end();
        after.append(to != _shown.end() ? this->index(int(to - _shown.begin()), index.column())
                                        : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

bool ContentsModel::_before(const Summary* a, const Summary* b) const {
    const bool descending = _sort_order == Qt::DescendingOrder;
    auto keyed = [this](const Summary* s, bool tags) -> const QCollatorSortKey& {
        std::optional<QCollatorSortKey>& key = tags ? s->tags_key : s->title_key;
        if (!key)
            key = _collator.sortKey(tags ? tags_text(s->tags) : s->title);
        return *key;
    };
    int c = 0;
    switch (_sort_column) {
    case ColType:
        c = _label_rank.value(content_type_label(a->type)) - _label_rank.value(content_type_label(b->type));
        break;
    case ColTitle:
        c = keyed(a, false).compare(keyed(b, false));
        break;
    case ColStatus:
        c = _label_rank.value(content_status_label(a->status)) -
            _label_rank.value(content_status_label(b->status));
        break;
    case ColMedia:
        c = _media_count(*a) - _media_count(*b);
        break;
    case ColTags:
        c = keyed(a, true).compare(keyed(b, true));
        break;
    case ColCreated:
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
        _label_rank.clear();
        for (int i = 0; i < labels.size(); ++i)
            _label_rank.insert(labels.at(i), i);
    }
    std::sort(rows.begin(), rows.end(), [this](const Summary* a, const Summary* b) { return _before(a, b); });
}

} // namespace tarn
