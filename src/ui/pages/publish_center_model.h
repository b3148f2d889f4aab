#pragma once

// The publish center's lists. The account tree groups the roster by platform or by the user's
// 分组; ticks are a set of account ids held here, so a refresh of the roster, a change of
// grouping, a search or a change of content keeps them for every account that is still present
// and may still be chosen. The content list feeds the content chooser. Texts are made when a row
// is painted.

#include "accounts/account_manager.h"
#include "publish/task_preview.h"

#include <QAbstractItemModel>
#include <QAbstractListModel>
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

    enum class Grouping { Platform, Group };

    explicit PublishAccountsModel(QObject* parent = nullptr);

    // The roster in list_accounts order and the type of the chosen content (empty: none). Ticks of
    // accounts that are gone or blocked now are dropped.
    void set_accounts(account_manager::AccountChoices accounts, const QString& content_type);
    // Image notes block the platforms that cannot take them; only those rows change.
    void set_content_type(const QString& content_type);
    void set_grouping(Grouping grouping);
    Grouping grouping() const { return _grouping; }
    // Shows only the accounts whose nickname, account name, 分组 or remark contains `text` (case
    // ignored); ticks of hidden accounts stay.
    void set_search(const QString& text);
    const QString& search() const { return _search; }

    // Ticked accounts in the list's order (hidden ones included, after the shown ones' groups).
    QList<qint64> ticked_ids() const;
    qsizetype ticked_count() const { return _ticked.size(); }
    // Platforms with at least one ticked account, in catalog order.
    QStringList ticked_platforms() const;
    // "抖音 · 昵称" (the account name without a nickname), for the plan; empty if not listed.
    QString plan_name(qint64 account_id) const;
    QModelIndex index_of(qint64 account_id) const;
    // Accounts shown under the current search.
    qsizetype shown_count() const { return _shown_total; }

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
    // Texts stay in the roster's packed block until a row is painted or searched.
    struct Account {
        qint64 id = 0;
        int line = 0;     // in _roster
        int platform = 0; // index in the catalog
        bool red = false;
        Block block = Block::None;
        int group_row = -1; // where it is shown; -1: hidden by the search
        int row = -1;
    };
    QString _text(const Account& account, account_manager::AccountChoices::Field field) const {
        return _roster.text(_roster.lines[size_t(account.line)], field);
    }
    struct Group {
        QString key;
        QString label;
        std::vector<int> members; // indexes into _accounts, in roster order
        std::vector<int> shown;   // the members that pass the search
        int enabled = 0;          // shown accounts that may be ticked
        int ticked = 0;
    };

    const Group* _group_of(const QModelIndex& index) const;
    const Account* _account_of(const QModelIndex& index) const;
    // Groups by the grouping, filters by the search and places every account; the view is reset
    // unless the groups and their sizes stay the same.
    void _regroup();
    // Which accounts the search shows; the searched texts are gathered on the first search.
    std::vector<char> _matches() const;
    void _apply_blocks();
    void _recount(Group& group);
    Qt::CheckState _group_state(const Group& group) const;
    void _tick_group(int row, bool tick);
    // The group's row and all its accounts' rows changed.
    void _group_changed(int row, const QList<int>& roles);

    account_manager::AccountChoices _roster;
    std::vector<Account> _accounts;
    // The searched texts of every account in one folded text, each account's part from
    // _search_at[i] to _search_at[i + 1]; empty until a search needs it.
    mutable QString _search_text;
    mutable std::vector<qsizetype> _search_at;
    std::vector<Group> _groups;
    // Account id → index into _accounts, made when first asked: most refreshes never need it.
    const QHash<qint64, int>& _where_index() const;
    mutable QHash<qint64, int> _where;
    QSet<qint64> _ticked;
    bool _image_note = false;
    Grouping _grouping = Grouping::Platform;
    QString _search; // case-folded
    qsizetype _shown_total = 0;
};

// The content chooser's rows: a first row that asks for a choice (no id), then ready contents
// before drafts, newest first within each.
class PublishContentsModel final : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int ContentIdRole = Qt::UserRole;
    explicit PublishContentsModel(QObject* parent = nullptr);
    // Reads the first rows anew; the rest come as the list is scrolled to them or when everything
    // is needed. A row's text is made when the box or its search asks for it. (Not fetchMore: the
    // completer fetches everything a model offers as soon as it is given one.)
    void reload();
    void fetch_more();
    void fetch_all();
    bool complete() const { return _contents.complete; }
    // The content's type, empty when it is not listed (among the rows read so far).
    QString type_of(qint64 id) const;
    int row_of(qint64 id) const;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    void _read_more(qsizetype count);
    task_preview::ContentChoices _contents;
};

} // namespace tarn
