/*
 * Provides two item models: a two-level tree of accounts with check boxes, and a flat list of
 * contents behind a prompt row. In the tree, ticks are kept by account id, apart from the rows, so
 * they survive regrouping, searching and a new roster. Changes to the roster, the grouping or the
 * search pass through `_regroup`, which filters the members, rebuilds the rows and recounts each
 * group. Blocks must be worked out before that, because the counts leave blocked accounts out. The
 * list reads its contents in portions and adds later ones at its end.
 */
#include "ui/pages/publish_center_model.h"

#include "contents/content_manager.h"
#include "core/platform_catalog.h"
#include "ui/pages/content_editor.h"

#include <QColor>
#include <QStringDecoder>

#include <algorithm>
#include <map>

namespace tarn {

namespace {

// Group rows carry this id; account rows carry their group's row + 1.
constexpr quintptr GROUP_LEVEL = 0;

const QString RED_TOOLTIP = QStringLiteral("账号已失效，请到账号管理重新登录后再发布");
const QString NO_GROUP_LABEL = QStringLiteral("未分组");
// The global style sheet fixes the text colour, so a disabled row would not look greyed.
const QColor BLOCKED_COLOR(QStringLiteral("#9aa3b2"));

// Flags with which a row is ticked by the user but never selected.
constexpr Qt::ItemFlags ENABLED_FLAGS = Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
// Without ItemIsEnabled the view still draws the box but does not let the user toggle it.
constexpr Qt::ItemFlags BLOCKED_FLAGS = Qt::ItemIsUserCheckable;

} // namespace

PublishAccountsModel::PublishAccountsModel(QObject* parent) : QAbstractItemModel(parent) {}

// Takes over a new roster and rebuilds everything derived from it. The order matters: accounts
// first, then the ticks that still have an account, then the blocks, then the groups whose counts
// depend on both.
void PublishAccountsModel::set_accounts(account_manager::AccountChoices accounts,
                                        const QString& content_type) {
    const auto& platforms = platform_catalog::PLATFORMS();
    // Translates the roster's platform numbers into catalogue positions, with -1 for a key the
    // catalogue lacks. Roster keys b, x, a against a catalogue of a, b give 1, -1, 0.
    std::vector<int> catalog_of;
    for (const QString& key : std::as_const(accounts.platforms)) {
        int found = -1;
        for (size_t p = 0; p < platforms.size() && found < 0; ++p)
            if (platforms[p].key == key)
                found = int(p);
        catalog_of.push_back(found);
    }
    std::vector<Account> list;
    list.reserve(accounts.size());
    for (size_t i = 0; i < accounts.lines.size(); ++i) {
        const auto& line = accounts.lines[i];
        const int platform = catalog_of[line.platform];
        // An account of an unknown platform is left out here, so every later lookup by `platform`
        // has a valid position.
        if (platform < 0)
            continue;
        Account account;
        account.id = line.id;
        account.line = int(i);
        account.platform = platform;
        account.red = line.red;
        list.push_back(account);
    }
    // Kept whole, because the accounts hold no texts and read them from it by line number when
    // needed.
    _roster = std::move(accounts);
    _accounts = std::move(list);
    // These are caches over the old accounts. Empty means "not built"; `_matches` and
    // `_where_index` fill them again on first use.
    _search_text.clear();
    _search_at.clear();
    _where.clear();
    QSet<qint64> ticked;
    // Ticks of accounts that are gone are dropped: with 3, 5 and 9 ticked and only 3 and 9 in the
    // new roster, 3 and 9 remain.
    ticked.swap(_ticked);
    if (!ticked.isEmpty())
        for (const Account& account : _accounts)
            if (ticked.contains(account.id))
                _ticked.insert(account.id);
    _image_note = content_type == content_manager::TYPE_IMAGE_NOTE;
    _apply_blocks();
    _regroup();
    emit ticks_changed();
}

// Returns one flag per entry of `_accounts`, 1 for shown. All accounts are searched as one folded
// text, and `_search_at` tells where each one's part begins. Both are kept for the next search and
// built only when a search is first made.
std::vector<char> PublishAccountsModel::_matches() const {
    using Choices = account_manager::AccountChoices;
    std::vector<char> shown(_accounts.size(), _search.isEmpty() ? 1 : 0);
    if (_search.isEmpty())
        return shown;
    if (_search_at.empty()) {
        // One text and one fold for all, decoded straight out of the roster's block: a string per
        // account was most of the cost of a search. A separator after each field keeps a match
        // inside one field.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const auto decode = [&](QChar* out, const Account& account) {
            const Choices::Line& line = _roster.lines[size_t(account.line)];
            for (int f = 0; f < Choices::FIELDS; ++f) {
                out = decoder.appendToBuffer(out, _roster.utf8(line, Choices::Field(f)));
                *out++ = QChar(u'\x1f');
            }
            return out;
        };
        // Room for the worst case: UTF-8 never has fewer bytes than the same text has UTF-16
        // units, plus one separator per field. The unused end is cut off below.
        QString text(_roster.texts.size() + qsizetype(_accounts.size()) * Choices::FIELDS, Qt::Uninitialized);
        QChar* const start = text.data();
        QChar* out = start;
        _search_at.reserve(_accounts.size() + 1);
        for (const Account& account : _accounts) {
            _search_at.push_back(out - start);
            out = decode(out, account);
        }
        // One entry more than there are accounts, so that the last one has an end too.
        _search_at.push_back(out - start);
        text.truncate(out - start);
        // Remembered to tell whether folding kept the length; only then do the starts recorded
        // above still fit.
        const qsizetype length = text.size();
        // Folded in place: a second copy of the whole text cost as much as the fold.
        _search_text = std::move(text).toCaseFolded();
        if (_search_text.size() != length) {
            // A character whose fold is longer moved the parts: fold them one by one instead.
            _search_text.clear();
            QString part;
            for (size_t i = 0; i < _accounts.size(); ++i) {
                // The start is taken again from the folded text, as the earlier one counted
                // unfolded characters.
                _search_at[i] = _search_text.size();
                const Choices::Line& line = _roster.lines[size_t(_accounts[i].line)];
                // The same worst case for a single account: its bytes plus one separator per
                // field, then cut to what was decoded.
                part.resize(qsizetype(line.ends[Choices::FIELDS - 1] - line.at) + Choices::FIELDS);
                part.truncate(decode(part.data(), _accounts[i]) - part.constData());
                _search_text += part.toCaseFolded();
            }
            _search_at.back() = _search_text.size();
        }
    }
    qsizetype from = 0;
    while ((from = _search_text.indexOf(_search, from)) >= 0) {
        // The last start not beyond the match names its account. With starts 0, 10, 25 and 40, a
        // match at 12 finds 25 as the first larger one, and the entry before it is account 1.
        const auto at = std::upper_bound(_search_at.begin(), _search_at.end(), from) - _search_at.begin() - 1;
        shown[size_t(at)] = 1;
        // One match is enough, so the search goes on at the next account: at 25 in that example.
        from = _search_at[size_t(at) + 1];
    }
    return shown;
}

void PublishAccountsModel::set_grouping(Grouping grouping) {
    if (grouping == _grouping)
        return;
    _grouping = grouping;
    // The ticks stay what they were: no ticks_changed, so nothing plans them again.
    _regroup();
}

// The text is trimmed and folded like the accounts' own, so case and outer blanks do not matter. A
// text that comes out the same changes nothing. Ticks are left alone, also those of accounts the
// search hides.
void PublishAccountsModel::set_search(const QString& text) {
    const QString folded = text.trimmed().toCaseFolded();
    if (folded == _search)
        return;
    _search = folded;
    _regroup();
}

// Rebuilds the groups from scratch in a local list and then swaps them in. `members` holds all
// accounts of a group and `shown` those that match the search; rows, counts and indexes go by
// `shown`. The model is reset only if the shape changed, and otherwise just reports new data.
void PublishAccountsModel::_regroup() {
    std::vector<Group> groups;
    if (_grouping == Grouping::Platform) {
        const auto& platforms = platform_catalog::PLATFORMS();
        // One group per catalogue platform, so an account's platform number is its group's
        // position; the empty ones are removed further down.
        groups.resize(platforms.size());
        for (size_t p = 0; p < platforms.size(); ++p) {
            groups[p].key = platforms[p].key;
            groups[p].label = platforms[p].label;
        }
        for (size_t i = 0; i < _accounts.size(); ++i)
            groups[size_t(_accounts[i].platform)].members.push_back(int(i));
    } else {
        // Named groups in name order, the accounts without one last.
        std::map<QString, std::vector<int>> named;
        std::vector<int> none;
        // A roster holds a few dozen 分组 texts: each is decoded once, the rest go by their bytes.
        QHash<QByteArray, std::vector<int>*> members_of;
        for (size_t i = 0; i < _accounts.size(); ++i) {
            const QByteArrayView bytes = _roster.utf8(_roster.lines[size_t(_accounts[i].line)],
                                                      account_manager::AccountChoices::GroupName);
            // Borrows the roster's bytes for the lookup without copying them; only a key that is
            // stored gets a copy of its own.
            const QByteArray key = QByteArray::fromRawData(bytes.data(), bytes.size());
            std::vector<int>* members = members_of.value(key, nullptr);
            if (!members) {
                const QString name = QString::fromUtf8(bytes).trimmed();
                // Texts that differ only in outer blanks share one group, since both point to the
                // same vector. The pointers stay valid while groups are added, because a std::map
                // does not move its values.
                members = name.isEmpty() ? &none : &named[name];
                members_of.insert(QByteArray(bytes.data(), bytes.size()), members);
            }
            members->push_back(int(i));
        }
        for (auto& [name, members] : named)
            groups.push_back({name, name, std::move(members), {}, 0, 0});
        // The empty key cannot clash with a named group, because blank names were all sent to
        // `none`.
        if (!none.empty())
            groups.push_back({QString(), NO_GROUP_LABEL, std::move(none), {}, 0, 0});
    }
    _shown_total = 0;
    const std::vector<char> shown = _matches();
    for (Group& group : groups) {
        if (_search.isEmpty()) {
            group.shown = group.members;
        } else {
            group.shown.reserve(group.members.size());
            for (const int i : group.members)
                if (shown[size_t(i)])
                    group.shown.push_back(i);
        }
        _shown_total += qsizetype(group.shown.size());
    }
    // A group that shows nothing is left out, as a platform without accounts always was.
    std::erase_if(groups, [](const Group& group) { return group.shown.empty(); });

    // A refresh mostly finds the same groups of the same sizes: the rows then only change their
    // data, and the view keeps its layout, its open groups and its scroll position.
    const bool same_shape = std::equal(
        groups.begin(), groups.end(), _groups.begin(), _groups.end(),
        [](const Group& a, const Group& b) { return a.key == b.key && a.shown.size() == b.shown.size(); });
    // Must come before `_groups` changes, so that the views let go of their indexes while the old
    // rows still exist.
    if (!same_shape)
        beginResetModel();
    _groups = std::move(groups);
    // -1 stays on the accounts the search hides; `index_of` and `ticked_ids` recognise them by it.
    for (Account& account : _accounts)
        account.group_row = account.row = -1;
    for (size_t g = 0; g < _groups.size(); ++g) {
        Group& group = _groups[g];
        for (size_t r = 0; r < group.shown.size(); ++r) {
            Account& account = _accounts[size_t(group.shown[r])];
            account.group_row = int(g);
            account.row = int(r);
        }
        _recount(group);
    }
    if (!same_shape) {
        endResetModel();
    } else {
        // The shape compares keys and sizes only, so a row may now stand for another account, and
        // every row is announced as changed.
        for (size_t g = 0; g < _groups.size(); ++g)
            _group_changed(int(g), {});
    }
}

// Reports the group's own row and all its account rows; an empty role list stands for all roles.
// The last row is valid because `_regroup` keeps no group without shown accounts.
void PublishAccountsModel::_group_changed(int row, const QList<int>& roles) {
    const QModelIndex parent = createIndex(row, 0, GROUP_LEVEL);
    emit dataChanged(parent, parent, roles);
    emit dataChanged(index(0, 0, parent), index(int(_groups[size_t(row)].shown.size()) - 1, 0, parent),
                     roles);
}

// Only the step into or out of image notes matters, as other types block the same accounts. Ticks
// lost to a block do not come back when the type is changed back.
void PublishAccountsModel::set_content_type(const QString& content_type) {
    const bool image_note = content_type == content_manager::TYPE_IMAGE_NOTE;
    if (image_note == _image_note)
        return;
    _image_note = image_note;
    _apply_blocks();
    for (size_t g = 0; g < _groups.size(); ++g) {
        _recount(_groups[g]);
        _group_changed(int(g), {});
    }
    emit ticks_changed();
}

// Works out the block of every account and removes the tick of each blocked one, which keeps the
// rule that `_ticked` holds no blocked account. Callers must recount the groups afterwards.
void PublishAccountsModel::_apply_blocks() {
    const auto& platforms = platform_catalog::PLATFORMS();
    for (Account& account : _accounts) {
        const bool no_notes = _image_note && !platforms[size_t(account.platform)].image_note;
        // The red mark wins: it is what the user has to mend first.
        account.block = account.red ? Block::Red : no_notes ? Block::NoImageNotes : Block::None;
        if (account.block != Block::None)
            _ticked.remove(account.id);
    }
}

// Counts only accounts that are shown and not blocked, so `ticked` never exceeds `enabled` and the
// group's box speaks for the visible rows alone.
void PublishAccountsModel::_recount(Group& group) {
    group.enabled = 0;
    group.ticked = 0;
    for (const int i : group.shown) {
        const Account& account = _accounts[size_t(i)];
        if (account.block != Block::None)
            continue;
        ++group.enabled;
        if (_ticked.contains(account.id))
            ++group.ticked;
    }
}

// Platforms with at least one tick, each once and in catalogue order. Ticks hidden by the search
// count too, since it goes by `_ticked` and not by the rows.
QStringList PublishAccountsModel::ticked_platforms() const {
    const auto& platforms = platform_catalog::PLATFORMS();
    std::vector<bool> any(platforms.size(), false);
    const QHash<qint64, int>& where = _where_index();
    for (const qint64 id : _ticked)
        if (const auto i = where.constFind(id); i != where.constEnd())
            any[size_t(_accounts[size_t(*i)].platform)] = true;
    QStringList keys;
    for (size_t p = 0; p < platforms.size(); ++p)
        if (any[p])
            keys << platforms[p].key;
    return keys;
}

// Lists the ticked accounts in the order of the rows, group by group. Groups whose count is 0 are
// skipped, which relies on the counts being kept up with every tick.
QList<qint64> PublishAccountsModel::ticked_ids() const {
    QList<qint64> ids;
    if (_ticked.isEmpty())
        return ids;
    ids.reserve(_ticked.size());
    for (const Group& group : _groups) {
        if (group.ticked == 0)
            continue;
        for (const int i : group.shown)
            if (_ticked.contains(_accounts[size_t(i)].id))
                ids.append(_accounts[size_t(i)].id);
    }
    // With 5 ticked and 3 of them shown, the other 2 are looked up among the hidden accounts; if
    // all are shown, this pass is saved.
    if (ids.size() < _ticked.size()) {
        // Ticked before the search hid them: still chosen, after the shown ones, in roster order.
        for (const Account& account : _accounts)
            if (account.group_row < 0 && _ticked.contains(account.id))
                ids.append(account.id);
    }
    return ids;
}

// Maps an account id to its position in `_accounts`, built on first use. It must be cleared
// whenever `_accounts` is replaced, as `set_accounts` does, or it would point at the wrong
// accounts.
const QHash<qint64, int>& PublishAccountsModel::_where_index() const {
    if (_where.isEmpty() && !_accounts.empty()) {
        _where.reserve(qsizetype(_accounts.size()));
        for (size_t i = 0; i < _accounts.size(); ++i)
            _where.insert(_accounts[i].id, int(i));
    }
    return _where;
}

// Works for hidden accounts too, and gives an empty text for an unknown id. A blank nickname gives
// way to the account name.
QString PublishAccountsModel::plan_name(qint64 account_id) const {
    const auto where = _where_index().constFind(account_id);
    if (where == _where.constEnd())
        return {};
    const Account& account = _accounts[size_t(*where)];
    const QString nick = _text(account, account_manager::AccountChoices::Nickname).trimmed();
    return QStringLiteral("%1 · %2").arg(
        platform_catalog::PLATFORMS()[size_t(account.platform)].label,
        nick.isEmpty() ? _text(account, account_manager::AccountChoices::AccountName) : nick);
}

// Invalid for an unknown id and for an account that the search hides, as neither has a row.
QModelIndex PublishAccountsModel::index_of(qint64 account_id) const {
    const auto where = _where_index().constFind(account_id);
    if (where == _where.constEnd())
        return {};
    const Account& account = _accounts[size_t(*where)];
    if (account.group_row < 0)
        return {};
    return createIndex(account.row, 0, quintptr(account.group_row) + 1);
}

// Null for everything that is not a current group row: an account row, an index of another model,
// or a row beyond the groups. `data`, `setData` and `flags` use this to tell the two levels apart.
const PublishAccountsModel::Group* PublishAccountsModel::_group_of(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.internalId() != GROUP_LEVEL ||
        size_t(index.row()) >= _groups.size())
        return nullptr;
    return &_groups[size_t(index.row())];
}

const PublishAccountsModel::Account* PublishAccountsModel::_account_of(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.internalId() == GROUP_LEVEL)
        return nullptr;
    // Undoes the + 1 of the internal id. Both positions are checked against the current groups, so
    // an index kept from before a regrouping cannot read past the end.
    const size_t g = size_t(index.internalId() - 1);
    if (g >= _groups.size() || size_t(index.row()) >= _groups[g].shown.size())
        return nullptr;
    return &_accounts[size_t(_groups[g].shown[size_t(index.row())])];
}

QModelIndex PublishAccountsModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column != 0)
        return {};
    if (!parent.isValid())
        return size_t(row) < _groups.size() ? createIndex(row, 0, GROUP_LEVEL) : QModelIndex();
    const Group* group = _group_of(parent);
    if (!group || parent.column() != 0 || size_t(row) >= group->shown.size())
        return {};
    // The third account of group 1 gets row 2 and internal id 2; `parent` takes 1 off again and
    // finds group 1. The offset keeps the accounts of group 0 apart from group rows, whose id is
    // 0.
    return createIndex(row, 0, quintptr(parent.row()) + 1);
}

QModelIndex PublishAccountsModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == GROUP_LEVEL)
        return {};
    return createIndex(int(child.internalId() - 1), 0, GROUP_LEVEL);
}

// The group count at the top, the shown accounts under a group, and 0 under an account.
int PublishAccountsModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return int(_groups.size());
    const Group* group = parent.column() == 0 ? _group_of(parent) : nullptr;
    return group ? int(group->shown.size()) : 0;
}

int PublishAccountsModel::columnCount(const QModelIndex&) const {
    return 1;
}

// A group with only blocked accounts stays unchecked. With 4 enabled accounts, 4 ticks give a full
// box and 1 to 3 a partial one.
Qt::CheckState PublishAccountsModel::_group_state(const Group& group) const {
    if (group.enabled == 0 || group.ticked == 0)
        return Qt::Unchecked;
    return group.ticked == group.enabled ? Qt::Checked : Qt::PartiallyChecked;
}

QVariant PublishAccountsModel::data(const QModelIndex& index, int role) const {
    if (const Group* group = _group_of(index)) {
        switch (role) {
        case Qt::DisplayRole:
            // While a search hides some members the heading gives both numbers, such as 2/7;
            // otherwise one is enough.
            if (group->shown.size() != group->members.size())
                return QStringLiteral("%1（%2/%3 个账号）")
                    .arg(group->label)
                    .arg(group->shown.size())
                    .arg(group->members.size());
            return QStringLiteral("%1（%2 个账号）").arg(group->label).arg(group->shown.size());
        case Qt::CheckStateRole:
            return _group_state(*group);
        default:
            return {};
        }
    }
    const Account* account = _account_of(index);
    if (!account)
        return {};
    const auto& platform = platform_catalog::PLATFORMS()[size_t(account->platform)];
    switch (role) {
    case Qt::DisplayRole: {
        const QString name = _text(*account, account_manager::AccountChoices::AccountName);
        const QString nick = _text(*account, account_manager::AccountChoices::Nickname);
        // Without a nickname the account name stands in both places, so the form of the row stays
        // the same.
        QString text = QStringLiteral("%1（%2）").arg(nick.isEmpty() ? name : nick, name);
        // Under a 分组 the platform is no longer the heading, so each row says it.
        if (_grouping == Grouping::Group)
            text = QStringLiteral("[%1] ").arg(platform.label) + text;
        if (account->block == Block::Red)
            text += QStringLiteral(" · 已失效");
        else if (account->block == Block::NoImageNotes)
            text += QStringLiteral(" · 暂不支持图文");
        return text;
    }
    case Qt::ToolTipRole:
        if (account->block == Block::Red)
            return RED_TOOLTIP;
        if (account->block == Block::NoImageNotes)
            return platform_catalog::note_unsupported_text(platform.key);
        return {};
    case Qt::ForegroundRole:
        return account->block == Block::None ? QVariant() : QVariant(BLOCKED_COLOR);
    case Qt::CheckStateRole:
        return _ticked.contains(account->id) ? Qt::Checked : Qt::Unchecked;
    case AccountIdRole:
        return account->id;
    default:
        return {};
    }
}

// A tick on a group goes to `_tick_group`; one on an account changes the set and the group's count
// together. False means that nothing was accepted, while a tick that already is as asked returns
// true without any signal.
bool PublishAccountsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole)
        return false;
    // Anything but Checked unticks, a partial state included.
    const bool tick = value.toInt() == Qt::Checked;
    if (_group_of(index)) {
        _tick_group(index.row(), tick);
        return true;
    }
    const Account* account = _account_of(index);
    // A blocked account is never ticked, whoever asks.
    if (!account || account->block != Block::None)
        return false;
    if (tick == _ticked.contains(account->id))
        return true;
    Group& group = _groups[size_t(index.internalId() - 1)];
    if (tick) {
        _ticked.insert(account->id);
        // Adjusted by one instead of recounting the group. This holds because an account with a
        // valid index is shown, and blocked ones were turned away above.
        ++group.ticked;
    } else {
        _ticked.remove(account->id);
        --group.ticked;
    }
    emit dataChanged(index, index, {Qt::CheckStateRole});
    const QModelIndex parent = index.parent();
    // The group's box depends on the new count and may have changed with it.
    emit dataChanged(parent, parent, {Qt::CheckStateRole});
    emit ticks_changed();
    return true;
}

void PublishAccountsModel::_tick_group(int row, bool tick) {
    // What the user sees is what a group's box ticks: the search's matches, never hidden ones.
    Group& group = _groups[size_t(row)];
    group.ticked = 0;
    for (const int i : group.shown) {
        const Account& account = _accounts[size_t(i)];
        // Blocked accounts are passed over, so a group's box can become full although some of its
        // rows stay unticked.
        if (account.block != Block::None)
            continue;
        if (tick) {
            _ticked.insert(account.id);
            ++group.ticked;
        } else {
            _ticked.remove(account.id);
        }
    }
    _group_changed(row, {Qt::CheckStateRole});
    // Sent once for the whole group, so listeners do their work once and not for each account.
    emit ticks_changed();
}

Qt::ItemFlags PublishAccountsModel::flags(const QModelIndex& index) const {
    if (_group_of(index))
        return ENABLED_FLAGS;
    const Account* account = _account_of(index);
    if (!account)
        return Qt::NoItemFlags;
    return account->block == Block::None ? ENABLED_FLAGS : BLOCKED_FLAGS;
}

// ---- contents ----

PublishContentsModel::PublishContentsModel(QObject* parent) : QAbstractListModel(parent) {}

namespace {
// About two screens of the open list.
constexpr qsizetype CONTENTS_AT_ONCE = 200;
} // namespace

// The first portion is read before the reset begins, so a read that throws leaves the model and
// its rows untouched.
void PublishContentsModel::reload() {
    task_preview::ContentChoices contents;
    task_preview::read_content_choices(contents, CONTENTS_AT_ONCE);
    beginResetModel();
    _contents = std::move(contents);
    endResetModel();
}

void PublishContentsModel::fetch_more() {
    _read_more(CONTENTS_AT_ONCE * 5);
}

void PublishContentsModel::fetch_all() {
    _read_more(-1);
}

// Reads on from what is already held and announces only the added rows, so the view keeps its
// selection and position. It does nothing once the contents are complete.
void PublishContentsModel::_read_more(qsizetype count) {
    if (_contents.complete)
        return;
    // Read into a copy: a failed read leaves the rows shown as they were.
    task_preview::ContentChoices more = _contents;
    task_preview::read_content_choices(more, count);
    const int first = rowCount();
    // Nothing was added, but the copy is still taken over, because the read may have found the end
    // and marked it complete. An insertion needs at least one row.
    if (more.lines.size() == _contents.lines.size()) {
        _contents = std::move(more);
        return;
    }
    // The prompt row shifts everything by one: growing from 200 to 1200 lines adds rows 201 to
    // 1200, so the last row equals the number of lines.
    beginInsertRows({}, first, int(more.lines.size()));
    _contents = std::move(more);
    endInsertRows();
}

// Row 0 is the prompt and -1 an id that is not loaded; both give an empty type.
QString PublishContentsModel::type_of(qint64 id) const {
    const int row = row_of(id);
    return row > 0 ? _contents.types.value(_contents.lines[size_t(row - 1)].type) : QString();
}

int PublishContentsModel::row_of(qint64 id) const {
    const qsizetype line = _contents.find(id);
    return line < 0 ? -1 : int(line) + 1;
}

int PublishContentsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_contents.lines.size()) + 1;
}

QVariant PublishContentsModel::data(const QModelIndex& index, int role) const {
    // Compared with > and not >=, since the prompt makes the last valid row equal to the number of
    // lines.
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) > _contents.lines.size())
        return {};
    // The prompt has a text but no id: ContentIdRole gives an invalid QVariant here, which tells
    // it apart from a content.
    if (index.row() == 0)
        return role == Qt::DisplayRole || role == Qt::EditRole
                   ? QVariant(QStringLiteral("请选择要发布的内容…"))
                   : QVariant();
    const task_preview::ContentChoices::Line& c = _contents.lines[size_t(index.row() - 1)];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        // Type and title are filled in by one call, so a title containing "%1" or "%2" stays as
        // written.
        QString text = QStringLiteral("[%1] %2").arg(content_type_label(_contents.types.value(c.type)),
                                                     _contents.title(c));
        if (c.draft)
            text += QStringLiteral("（草稿）");
        const QString day = _contents.day(c);
        if (!day.isEmpty())
            text += QStringLiteral(" · %1").arg(day);
        return text;
    }
    case Qt::ToolTipRole:
        return _contents.title(c);
    case ContentIdRole:
        return c.id;
    default:
        return {};
    }
}

} // namespace tarn
