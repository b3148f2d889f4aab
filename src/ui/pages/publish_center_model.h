#pragma once

// The publish center's account list: one group per platform, its accounts below. Ticks are a set
// of account ids held here, so a refresh of the roster or a change of content keeps them for every
// account that is still present and may still be chosen. Texts are made when a row is painted.

#include "accounts/account_manager.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QSet>

#include <vector>

namespace tarn {

class PublishAccountsModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    // Same role as the account's id in the view's items before, for whoever looks an account up.
    static constexpr int AccountIdRole = Qt::UserRole;

    explicit PublishAccountsModel(QObject* parent = nullptr);

    // The roster in list_accounts order and the type of the chosen content (empty: none). Ticks of
    // accounts that are gone or blocked now are dropped.
    void set_accounts(const std::vector<account_manager::AccountChoice>& accounts,
                      const QString& content_type);
    // Image notes block the platforms that cannot take them; only those rows change.
    void set_content_type(const QString& content_type);

    // Ticked accounts in the list's order.
    QList<qint64> ticked_ids() const;
    qsizetype ticked_count() const { return _ticked.size(); }
    // Platforms with at least one ticked account, in the list's order.
    QStringList ticked_platforms() const;
    // "抖音 · 昵称" (the account name without a nickname), for the plan; empty if not listed.
    QString plan_name(qint64 account_id) const;
    QModelIndex index_of(qint64 account_id) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    void ticks_changed();

private:
    enum class Block : quint8 { None, Red, NoImageNotes };
    struct Account {
        qint64 id = 0;
        QString account_name;
        QString nickname;
        bool red = false;
        Block block = Block::None;
    };
    struct Group {
        QString platform;
        QString label;
        bool takes_notes = true;
        std::vector<Account> accounts;
        int enabled = 0; // accounts that may be ticked
        int ticked = 0;
    };

    const Group* _group_of(const QModelIndex& index) const;
    const Account* _account_of(const QModelIndex& index) const;
    // Applies the content type to one group's blocks, drops the ticks it blocks, recounts.
    void _apply_blocks(Group& group);
    Qt::CheckState _group_state(const Group& group) const;
    void _tick_group(int row, bool tick);
    // The group's row and all its accounts' rows changed.
    void _group_changed(int row, const QList<int>& roles);

    std::vector<Group> _groups;
    QHash<qint64, std::pair<int, int>> _where; // account id → (group row, account row)
    QSet<qint64> _ticked;
    bool _image_note = false;
};

} // namespace tarn
