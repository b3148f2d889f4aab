#include "ui/pages/accounts_model.h"

#include "accounts/account_manager.h"
#include "core/platform_catalog.h"
#include "ui/common.h"

#include <QFont>
#include <QFontMetrics>
#include <QSet>

#include <algorithm>

namespace tarn {

namespace am = account_manager;

namespace {

// In the order of the column numbers, since headerData uses the section as the index; a new column
// needs its title at the same place.
const QStringList& column_titles() {
    static const QStringList titles = {
        QStringLiteral("状态"), QStringLiteral("平台"), QStringLiteral("昵称"),     QStringLiteral("账号名"),
        QStringLiteral("分组"), QStringLiteral("备注"), QStringLiteral("最近检测"), QStringLiteral("操作"),
    };
    return titles;
}

QString with_note(const QString& light_cell, const QString& note) {
    return note.isEmpty() ? light_cell : light_cell + QStringLiteral(" · ") + note;
}

// Red is 0, yellow 1 and everything else 2, so an ascending sort puts the accounts in trouble on
// top. actions() treats values below 2 as needing a new login.
int severity_of(const QString& light) {
    if (light == am::STATUS_RED)
        return 0;
    return light == am::STATUS_YELLOW ? 1 : 2;
}

} // namespace

// A light without an entry shows the bare dot, with no text after it.
const QHash<QString, QString> AccountsTableModel::STATUS_TEXT = {
    {am::STATUS_GREEN, QStringLiteral("正常")},
    {am::STATUS_YELLOW, QStringLiteral("疑似异常")},
    {am::STATUS_RED, QStringLiteral("已失效")},
};

const QHash<QString, QString> AccountsTableModel::STATUS_COLORS = {
    {am::STATUS_GREEN, QStringLiteral("#16a34a")},
    {am::STATUS_YELLOW, QStringLiteral("#d97706")},
    {am::STATUS_RED, QStringLiteral("#e5484d")},
};

QString AccountsTableModel::action_text(int action) {
    switch (action) {
    case ReloginAction:
        return QStringLiteral("重新登录");
    case CheckAction:
        return QStringLiteral("检测");
    case CancelCheckAction:
        return QStringLiteral("取消");
    case EditAction:
        return QStringLiteral("编辑");
    case DeleteAction:
        return QStringLiteral("删除");
    case RestoreAction:
        return QStringLiteral("启用");
    default:
        return {};
    }
}

QList<QStringList> AccountsTableModel::action_label_sets() {
    return {
        {action_text(CheckAction), action_text(EditAction), action_text(DeleteAction),
         action_text(ReloginAction)},
        {QStringLiteral("检测中…"), action_text(CancelCheckAction), action_text(EditAction),
         action_text(DeleteAction)},
        {action_text(RestoreAction), action_text(EditAction), action_text(DeleteAction),
         action_text(ReloginAction)},
    };
}

AccountsTableModel::AccountsTableModel(std::function<bool(qint64)> checking, QObject* parent)
    : QAbstractTableModel(parent), _is_checking(std::move(checking)) {}

AccountsTableModel::Line AccountsTableModel::_make_line(const am::AccountLine& row, const QString& light,
                                                        int source) {
    Line line;
    line.id = row.id;
    line.source = source;
    line.severity = severity_of(light);
    line.retired = row.retired();
    if (line.retired) {
        static const QString retired_cell = QStringLiteral("○ 已停用");
        static const QColor retired_colour(QStringLiteral("#9ca3af"));
        line.light_cell = &retired_cell;
        line.colour = &retired_colour;
    } else {
        auto known = std::find_if(_light_cells.begin(), _light_cells.end(),
                                  [&](const LightCell& c) { return c.light == light; });
        if (known == _light_cells.end()) {
            auto cell =
                _status_cells.try_emplace(light, QStringLiteral("● ") + STATUS_TEXT.value(light)).first;
            auto colour = _colours.try_emplace(light, QColor(STATUS_COLORS.value(light))).first;
            _light_cells.push_back({light, &cell->second, &colour->second});
            known = _light_cells.end() - 1;
        }
        line.light_cell = known->cell;
        line.colour = known->colour;
    }
    auto platform = std::find_if(_platform_labels.begin(), _platform_labels.end(),
                                 [&](const auto& p) { return p.first == row.platform; });
    if (platform == _platform_labels.end()) {
        auto label = _platform_cells.try_emplace(row.platform, platform_catalog::label(row.platform)).first;
        _platform_labels.emplace_back(row.platform, &label->second);
        platform = _platform_labels.end() - 1;
    }
    line.platform = platform->second;
    return line;
}

const QString& AccountsTableModel::_text(const Line& line, int column) const {
    static const QString dash = QStringLiteral("—");
    static const QString none;
    const am::AccountLine& row = _row(line);
    switch (column) {
    case ColStatus:
        return *line.light_cell;
    case ColPlatform:
        return *line.platform;
    case ColNickname:
        return row.nickname.isEmpty() ? row.account_name : row.nickname;
    case ColName:
        return row.account_name;
    case ColGroup:
        return row.group_name.isEmpty() ? dash : row.group_name;
    case ColRemark:
        return row.remark.isEmpty() ? dash : row.remark;
    default:
        return none;
    }
}

QString AccountsTableModel::_cell(const Line& line, int column) const {
    switch (column) {
    case ColStatus:
        return _publish_notes.isEmpty() ? *line.light_cell
                                        : with_note(*line.light_cell, _publish_notes.value(line.id));
    case ColChecked:
        return ui::short_time(_row(line).last_check_time);
    default:
        return _text(line, column);
    }
}

void AccountsTableModel::_index_rows() const {
    _rows_indexed = true;
    _row_of.clear();
    _row_of.reserve(qsizetype(_lines.size()));
    for (size_t r = 0; r < _lines.size(); ++r)
        _row_of.insert(_lines[r].id, int(r));
}

void AccountsTableModel::set_accounts(const std::vector<am::AccountLine>& rows, const QStringList& lights) {
    set_accounts(std::vector<am::AccountLine>(rows), lights);
}

void AccountsTableModel::set_accounts(std::vector<am::AccountLine>&& given, const QStringList& lights) {
    beginResetModel();
    _lines.clear();
    _rows = std::move(given);
    const std::vector<am::AccountLine>& rows = _rows;
    _lines.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        _lines.push_back(_make_line(rows[i], lights.at(qsizetype(i)), int(i)));
    _apply_sort();
    _rows_indexed = false;
    endResetModel();
}

bool AccountsTableModel::update_account(const am::AccountLine& row, const QString& light) {
    const int r = row_of(row.id);
    if (r < 0)
        return false;
    Line& line = _lines[size_t(r)];
    _rows[size_t(line.source)] = row;
    line = _make_line(row, light, line.source);
    emit dataChanged(index(r, 0), index(r, ColumnCount - 1));
    // The other rows are still in order: the row's new place is found by halving each side.
    const auto begin = _lines.begin(), at = begin + r, end = _lines.end();
    auto less = [this](const Line& a, const Line& b) { return _less(a, b); };
    int target = int(std::lower_bound(begin, at, *at, less) - begin);
    if (target == r)
        target = int(std::lower_bound(at + 1, end, *at, less) - begin) - 1;
    if (target == r)
        return true;
    beginMoveRows({}, r, r, {}, target > r ? target + 1 : target);
    if (target > r)
        std::rotate(at, at + 1, begin + target + 1);
    else
        std::rotate(begin + target, at, at + 1);
    if (_rows_indexed)
        for (int i = qMin(r, target); i <= qMax(r, target); ++i)
            _row_of.insert(_lines[size_t(i)].id, i);
    endMoveRows();
    return true;
}

int AccountsTableModel::account_index(int row) const {
    return row >= 0 && row < int(_lines.size()) ? _lines[row].source : -1;
}

int AccountsTableModel::row_of(qint64 account_id) const {
    if (!_rows_indexed)
        _index_rows();
    return _row_of.value(account_id, -1);
}

QList<int> AccountsTableModel::actions(int row) const {
    if (row < 0 || row >= int(_lines.size()))
        return {};
    const Line& line = _lines[row];
    // A retired account is neither checked nor logged in; bringing it back comes first.
    if (line.retired)
        return {RestoreAction, EditAction, DeleteAction, ReloginAction};
    if (_checking(line.id))
        return {CheckAction, CancelCheckAction, EditAction, DeleteAction};
    // One order for every light, so that a column of buttons means one thing down the page and
    // Enter (the first action) never opens a browser: a check only reads the login.
    return {CheckAction, EditAction, DeleteAction, ReloginAction};
}

bool AccountsTableModel::action_enabled(int row, int action) const {
    if (row < 0 || row >= int(_lines.size()))
        return false;
    if (_lines[row].retired)
        return action != ReloginAction && action != CheckAction && action != CancelCheckAction;
    if (_checking(_lines[row].id))
        return action == CancelCheckAction;
    return action != CancelCheckAction && action != RestoreAction;
}

// Makes the view ask for the row's buttons again. An account that is not in the table is passed
// over.
void AccountsTableModel::actions_changed(qint64 account_id) {
    const int row = row_of(account_id);
    if (row >= 0)
        emit dataChanged(index(row, ColActions), index(row, ColActions));
}

bool AccountsTableModel::set_publish_notes(const QHash<qint64, QString>& notes) {
    if (notes == _publish_notes)
        return false;
    QList<qint64> ids;
    for (auto it = notes.cbegin(); it != notes.cend(); ++it)
        if (_publish_notes.value(it.key()) != it.value())
            ids << it.key();
    for (auto it = _publish_notes.cbegin(); it != _publish_notes.cend(); ++it)
        if (!notes.contains(it.key()))
            ids << it.key();
    _publish_notes = notes;
    bool changed = false;
    for (qint64 id : std::as_const(ids)) {
        const int r = row_of(id);
        if (r < 0)
            continue;
        changed = true;
        const QModelIndex at = index(r, ColStatus);
        emit dataChanged(at, at, {Qt::DisplayRole});
    }
    return changed;
}

namespace {

// Rosters up to this size have every text measured; above it, each column measures only the
// texts that look widest.
constexpr size_t MEASURE_ALL_UP_TO = 2000;
// How many of those per column: a text's width as the sum of its characters' misses kerning
// and shaping by a pixel or two, never by dozens of places.
constexpr size_t CANDIDATES = 64;
// Above this size even a rough width per row is felt when the page opens (30-45 ms at 200,000
// accounts): the columns fit the rows at the top, the ones a person sees first, and an even
// spread over the rest. A rarer wider text is elided and keeps its tooltip.
constexpr size_t SAMPLE_ABOVE = 50000;
constexpr size_t SAMPLE_TOP = 500;
constexpr size_t SAMPLE_SPREAD = 8000;

} // namespace

QList<int> AccountsTableModel::widest_texts(const QFont& font) {
    const QString key = font.key();
    if (key != _width_font || _width_cache.size() > 50000) {
        _width_cache.clear();
        _width_font = key;
    }
    const QFontMetrics metrics(font);
    auto width_of = [&](const QString& text) {
        auto it = _width_cache.constFind(text);
        if (it == _width_cache.constEnd())
            it = _width_cache.insert(text, metrics.horizontalAdvance(text));
        return *it;
    };
    QList<int> widest(ColumnCount, 0);
    // Measuring every row of a large roster was most of a refresh (43 % at 200,000 accounts).
    std::vector<int> char_width;
    auto rough_width = [&](QStringView text) {
        if (char_width.empty())
            char_width.assign(0x10000, -1);
        int width = 0;
        for (const QChar c : text) {
            int& w = char_width[c.unicode()];
            if (w < 0)
                w = metrics.horizontalAdvance(c);
            width += w;
        }
        return width;
    };
    // The widest-looking candidates so far, the narrowest of them on top.
    using Candidate = std::pair<int, const Line*>;
    auto wider = [](const Candidate& a, const Candidate& b) { return a.first > b.first; };
    std::vector<Candidate> best;
    best.reserve(CANDIDATES + 1);
    auto weigh = [&](QStringView text, const Line& line) {
        const int rough = rough_width(text);
        if (best.size() == CANDIDATES && rough <= best.front().first)
            return;
        best.emplace_back(rough, &line);
        std::push_heap(best.begin(), best.end(), wider);
        if (best.size() > CANDIDATES) {
            std::pop_heap(best.begin(), best.end(), wider);
            best.pop_back();
        }
    };
    // The lines the widths are taken from: all of them, or the top rows and a spread.
    std::vector<const Line*> sample;
    const bool sampled = _lines.size() > SAMPLE_ABOVE;
    if (sampled) {
        sample.reserve(SAMPLE_TOP + SAMPLE_SPREAD);
        for (size_t i = 0; i < SAMPLE_TOP; ++i)
            sample.push_back(&_lines[i]);
        const size_t rest = _lines.size() - SAMPLE_TOP;
        for (size_t k = 0; k < SAMPLE_SPREAD; ++k)
            sample.push_back(&_lines[SAMPLE_TOP + k * rest / SAMPLE_SPREAD]);
    }
    auto each_line = [&](auto&& fn) {
        if (sampled)
            for (const Line* line : sample)
                fn(*line);
        else
            for (const Line& line : _lines)
                fn(line);
    };
    for (int c = 0; c < ColActions; ++c) {
        if (c == ColRemark)
            continue;
        if (_lines.size() <= MEASURE_ALL_UP_TO) {
            for (const Line& line : _lines)
                widest[c] = qMax(widest[c], width_of(_cell(line, c)));
            continue;
        }
        if (c == ColStatus || c == ColPlatform) {
            // A handful of shared texts (and the few lights with a publish note): each measured.
            QSet<const QString*> seen;
            each_line([&](const Line& line) {
                const QString* text = c == ColStatus ? line.light_cell : line.platform;
                if (c == ColStatus && _publish_notes.contains(line.id))
                    widest[c] = qMax(widest[c], width_of(_cell(line, c)));
                else if (!seen.contains(text)) {
                    seen.insert(text);
                    widest[c] = qMax(widest[c], width_of(*text));
                }
            });
            continue;
        }
        best.clear();
        each_line([&](const Line& line) {
            if (c == ColChecked) {
                const QString& stamp = _row(line).last_check_time;
                const QStringView t = stamp.isEmpty() || (!stamp.front().isSpace() && !stamp.back().isSpace())
                                          ? QStringView(stamp)
                                          : QStringView(stamp).trimmed();
                weigh(t.size() < 16 ? QStringView(u"—") : t.mid(5, 11), line);
            } else {
                weigh(_text(line, c), line);
            }
        });
        for (const Candidate& candidate : best)
            widest[c] = qMax(widest[c], width_of(_cell(*candidate.second, c)));
    }
    return widest;
}

int AccountsTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_lines.size());
}

int AccountsTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant AccountsTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(_lines.size()))
        return {};
    const Line& line = _lines[index.row()];
    const int col = index.column();
    switch (role) {
    case Qt::DisplayRole:
        return col < ColActions ? QVariant(_cell(line, col)) : QVariant();
    case Qt::ToolTipRole:
        // Text columns may be elided in a narrow window; the tooltip keeps the whole text.
        if (col == ColNickname || col == ColName || col == ColGroup ||
            (col == ColRemark && !_row(line).remark.isEmpty()))
            return _text(line, col);
        return {};
    case Qt::ForegroundRole:
        return col == ColStatus ? QVariant(*line.colour) : QVariant();
    case Qt::TextAlignmentRole:
        return QVariant(int(Qt::AlignLeft | Qt::AlignVCenter));
    case AccountIdRole:
        return line.id;
    case ActionLabelsRole: {
        if (col != ColActions)
            return {};
        QStringList labels;
        const bool checking = _checking(line.id);
        for (int action : actions(index.row()))
            labels << (checking && action == CheckAction ? QStringLiteral("检测中…") : action_text(action));
        return labels;
    }
    case ActionsEnabledRole: {
        if (col != ColActions)
            return {};
        QVariantList enabled;
        for (int action : actions(index.row()))
            enabled << action_enabled(index.row(), action);
        return enabled;
    }
    case ActionIdsRole: {
        if (col != ColActions)
            return {};
        QVariantList ids;
        for (int action : actions(index.row()))
            ids << action;
        return ids;
    }
    default:
        return {};
    }
}

QVariant AccountsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return column_titles().at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags AccountsTableModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void AccountsTableModel::sort(int column, Qt::SortOrder order) {
    _sort_column = column >= 0 && column < ColActions ? column : -1;
    _sort_order = order;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Selection and hover follow their accounts, not their row numbers.
    const QModelIndexList before = persistentIndexList();
    std::vector<qint64> ids;
    ids.reserve(before.size());
    for (const QModelIndex& i : before)
        ids.push_back(i.row() < int(_lines.size()) ? _lines[i.row()].id : 0);
    _apply_sort();
    _rows_indexed = false;
    if (!before.isEmpty())
        _index_rows();
    const QHash<qint64, int>& rows = _row_of;
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const int row = rows.value(ids[size_t(i)], -1);
        after << (row < 0 ? QModelIndex() : index(row, before[i].column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

bool AccountsTableModel::_less(const Line& a, const Line& b) const {
    const int col = _sort_column;
    const bool descending = _sort_order == Qt::DescendingOrder;
    auto key_less = [this, col](const Line& a, const Line& b) {
        switch (col) {
        case ColStatus:
            return a.severity < b.severity;
        case ColChecked:
            return _row(a).last_check_time < _row(b).last_check_time;
        default:
            return _text(a, col) < _text(b, col);
        }
    };
    if (col >= 0) {
        if (key_less(a, b))
            return !descending;
        if (key_less(b, a))
            return descending;
    }
    // Equal keys keep the roster's own order: red first, then newest first.
    if ((a.severity == 0) != (b.severity == 0))
        return a.severity == 0;
    return a.id > b.id;
}

void AccountsTableModel::_apply_sort() {
    auto less = [this](const Line& a, const Line& b) { return _less(a, b); };
    // The roster arrives in its own order: sorting rows that are already in order still cost
    // tens of milliseconds at 200,000 accounts.
    if (!std::is_sorted(_lines.begin(), _lines.end(), less))
        std::sort(_lines.begin(), _lines.end(), less);
}

} // namespace tarn
