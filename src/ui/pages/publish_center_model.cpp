#include "ui/pages/publish_center_model.h"

#include "contents/content_manager.h"
#include "core/platform_catalog.h"

#include <QColor>

#include <algorithm>

namespace tarn {

namespace {

// Group rows carry this id; account rows carry their group's row + 1.
constexpr quintptr GROUP_LEVEL = 0;

const QString RED_TOOLTIP = QStringLiteral("账号已失效，请到账号管理重新登录后再发布");
// The global style sheet fixes the text colour, so a disabled row would not look greyed.
const QColor BLOCKED_COLOR(QStringLiteral("#9aa3b2"));

// Flags with which a row is ticked by the user but never selected.
constexpr Qt::ItemFlags ENABLED_FLAGS = Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
constexpr Qt::ItemFlags BLOCKED_FLAGS = Qt::ItemIsUserCheckable;

} // namespace

PublishAccountsModel::PublishAccountsModel(QObject* parent) : QAbstractItemModel(parent) {}

void PublishAccountsModel::set_accounts(const std::vector<account_manager::AccountChoice>& accounts,
                                        const QString& content_type) {
    std::vector<Group> groups;
    QHash<QString, int> group_of;
    for (const auto& platform : platform_catalog::PLATFORMS()) {
        group_of.insert(platform.key, int(groups.size()));
        Group group;
        group.platform = platform.key;
        group.label = platform.label;
        group.takes_notes = platform_catalog::supports_image_notes(platform.key);
        groups.push_back(std::move(group));
    }
    for (const account_manager::AccountChoice& line : accounts) {
        const auto g = group_of.constFind(line.platform);
        if (g == group_of.constEnd())
            continue;
        Account account;
        account.id = line.id;
        account.account_name = line.account_name;
        account.nickname = line.nickname;
        account.red = line.red;
        groups[size_t(*g)].accounts.push_back(std::move(account));
    }
    std::erase_if(groups, [](const Group& group) { return group.accounts.empty(); });

    // A refresh mostly finds the same number of accounts per platform: the rows then only change
    // their data, and the view keeps its layout, its open groups and its scroll position.
    const bool same_shape = std::equal(
        groups.begin(), groups.end(), _groups.begin(), _groups.end(), [](const Group& a, const Group& b) {
            return a.platform == b.platform && a.accounts.size() == b.accounts.size();
        });
    if (!same_shape)
        beginResetModel();
    _groups = std::move(groups);
    _image_note = content_type == content_manager::TYPE_IMAGE_NOTE;
    QSet<qint64> ticked;
    ticked.swap(_ticked);
    _where.clear();
    _where.reserve(qsizetype(accounts.size()));
    for (size_t g = 0; g < _groups.size(); ++g) {
        Group& group = _groups[g];
        for (size_t a = 0; a < group.accounts.size(); ++a) {
            const qint64 id = group.accounts[a].id;
            _where.insert(id, {int(g), int(a)});
            if (ticked.contains(id))
                _ticked.insert(id);
        }
        _apply_blocks(group);
    }
    if (!same_shape) {
        endResetModel();
    } else {
        for (size_t g = 0; g < _groups.size(); ++g)
            _group_changed(int(g), {});
    }
    emit ticks_changed();
}

void PublishAccountsModel::_group_changed(int row, const QList<int>& roles) {
    const QModelIndex parent = createIndex(row, 0, GROUP_LEVEL);
    emit dataChanged(parent, parent, roles);
    emit dataChanged(index(0, 0, parent), index(int(_groups[size_t(row)].accounts.size()) - 1, 0, parent),
                     roles);
}

void PublishAccountsModel::set_content_type(const QString& content_type) {
    const bool image_note = content_type == content_manager::TYPE_IMAGE_NOTE;
    if (image_note == _image_note)
        return;
    _image_note = image_note;
    for (size_t g = 0; g < _groups.size(); ++g) {
        Group& group = _groups[g];
        if (group.takes_notes)
            continue;
        _apply_blocks(group);
        _group_changed(int(g), {});
    }
    emit ticks_changed();
}

void PublishAccountsModel::_apply_blocks(Group& group) {
    const bool no_notes = _image_note && !group.takes_notes;
    group.enabled = 0;
    group.ticked = 0;
    for (Account& account : group.accounts) {
        // The red mark wins: it is what the user has to mend first.
        account.block = account.red ? Block::Red : no_notes ? Block::NoImageNotes : Block::None;
        if (account.block != Block::None) {
            _ticked.remove(account.id);
            continue;
        }
        ++group.enabled;
        if (_ticked.contains(account.id))
            ++group.ticked;
    }
}

QStringList PublishAccountsModel::ticked_platforms() const {
    QStringList platforms;
    for (const Group& group : _groups)
        if (group.ticked > 0)
            platforms << group.platform;
    return platforms;
}

QList<qint64> PublishAccountsModel::ticked_ids() const {
    QList<qint64> ids;
    if (_ticked.isEmpty())
        return ids;
    ids.reserve(_ticked.size());
    for (const Group& group : _groups) {
        if (group.ticked == 0)
            continue;
        for (const Account& account : group.accounts)
            if (_ticked.contains(account.id))
                ids.append(account.id);
    }
    return ids;
}

QString PublishAccountsModel::plan_name(qint64 account_id) const {
    const auto where = _where.constFind(account_id);
    if (where == _where.constEnd())
        return {};
    const Group& group = _groups[size_t(where->first)];
    const Account& account = group.accounts[size_t(where->second)];
    const QString nick = account.nickname.trimmed();
    return QStringLiteral("%1 · %2").arg(group.label, nick.isEmpty() ? account.account_name : nick);
}

QModelIndex PublishAccountsModel::index_of(qint64 account_id) const {
    const auto where = _where.constFind(account_id);
    if (where == _where.constEnd())
        return {};
    return createIndex(where->second, 0, quintptr(where->first) + 1);
}

const PublishAccountsModel::Group* PublishAccountsModel::_group_of(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.internalId() != GROUP_LEVEL ||
        size_t(index.row()) >= _groups.size())
        return nullptr;
    return &_groups[size_t(index.row())];
}

const PublishAccountsModel::Account* PublishAccountsModel::_account_of(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.internalId() == GROUP_LEVEL)
        return nullptr;
    const size_t g = size_t(index.internalId() - 1);
    if (g >= _groups.size() || size_t(index.row()) >= _groups[g].accounts.size())
        return nullptr;
    return &_groups[g].accounts[size_t(index.row())];
}

QModelIndex PublishAccountsModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column != 0)
        return {};
    if (!parent.isValid())
        return size_t(row) < _groups.size() ? createIndex(row, 0, GROUP_LEVEL) : QModelIndex();
    const Group* group = _group_of(parent);
    if (!group || parent.column() != 0 || size_t(row) >= group->accounts.size())
        return {};
    return createIndex(row, 0, quintptr(parent.row()) + 1);
}

QModelIndex PublishAccountsModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == GROUP_LEVEL)
        return {};
    return createIndex(int(child.internalId() - 1), 0, GROUP_LEVEL);
}

int PublishAccountsModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return int(_groups.size());
    const Group* group = parent.column() == 0 ? _group_of(parent) : nullptr;
    return group ? int(group->accounts.size()) : 0;
}

int PublishAccountsModel::columnCount(const QModelIndex&) const {
    return 1;
}

Qt::CheckState PublishAccountsModel::_group_state(const Group& group) const {
    if (group.enabled == 0 || group.ticked == 0)
        return Qt::Unchecked;
    return group.ticked == group.enabled ? Qt::Checked : Qt::PartiallyChecked;
}

QVariant PublishAccountsModel::data(const QModelIndex& index, int role) const {
    if (const Group* group = _group_of(index)) {
        switch (role) {
        case Qt::DisplayRole:
            return QStringLiteral("%1（%2 个账号）").arg(group->label).arg(group->accounts.size());
        case Qt::CheckStateRole:
            return _group_state(*group);
        default:
            return {};
        }
    }
    const Account* account = _account_of(index);
    if (!account)
        return {};
    switch (role) {
    case Qt::DisplayRole: {
        QString text = QStringLiteral("%1（%2）")
                           .arg(account->nickname.isEmpty() ? account->account_name : account->nickname,
                                account->account_name);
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
            return platform_catalog::note_unsupported_text(_groups[size_t(index.internalId() - 1)].platform);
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

bool PublishAccountsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole)
        return false;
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
        ++group.ticked;
    } else {
        _ticked.remove(account->id);
        --group.ticked;
    }
    emit dataChanged(index, index, {Qt::CheckStateRole});
    const QModelIndex parent = index.parent();
    emit dataChanged(parent, parent, {Qt::CheckStateRole});
    emit ticks_changed();
    return true;
}

void PublishAccountsModel::_tick_group(int row, bool tick) {
    Group& group = _groups[size_t(row)];
    group.ticked = 0;
    for (const Account& account : group.accounts) {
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

} // namespace tarn
