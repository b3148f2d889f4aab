#pragma once

// The account roster page: the table with its status lights, search and group filter, the
// red and stale banners, the add/edit dialogs, deletion, and what the login controller reports.

#include "accounts/account_manager.h"
#include "accounts/login_controller.h"
#include "core/row.h"
#include "ui/pages/account_dialogs.h"
#include "ui/pages/accounts_model.h"
#include "ui/pages/page.h"

#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QVariantMap>
#include <QWidget>

#include <optional>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace tarn {

namespace ui {
class FlashLabel;
}

class AccountActionsDelegate;
class PublishScheduler;

class AccountsPage final : public Page {
    Q_OBJECT
public:
    using Action = AccountsTableModel::Action;

    // 检测全部 over more accounts than this asks first.
    static constexpr int CONFIRM_CHECKS_ABOVE = 50;
    // Typing in the search box is read this long after the last keystroke.
    static constexpr int SEARCH_DEBOUNCE_MS = 200;
    // Widths of the search field and the group filter where the window allows.
    static constexpr int SEARCH_WIDTH = 240;
    static constexpr int GROUP_WIDTH = 150;

    explicit AccountsPage(QWidget* parent = nullptr);
    ~AccountsPage() override;

    Q_INVOKABLE void refresh() override;
    // `status` "red": shows every account and selects the red ones, ready for 检测所选 or a
    // login again.
    void apply_filter(const PageFilter& filter) override;
    // Only these accounts until the user clears it (empty: all again); `why` names them on the
    // button that clears it.
    void show_only(const QSet<qint64>& ids, const QString& why);

    const std::vector<account_manager::AccountLine>& current_accounts() const { return _model->rows(); }
    LoginController* controller() const { return _controller; }
    // Checks and logins of an account whose publish runs are refused; its publishes wait for them.
    void set_scheduler(PublishScheduler* scheduler);
    bool login_in_progress() const;
    ReloginQueueDialog* relogin_queue() const { return _relogin_queue; }
    bool is_checking(qint64 account_id) const;
    // Where the row's action button is painted, in viewport coordinates; empty when the row
    // does not offer the action.
    QRect action_button_rect(int row, Action action) const;
    AccountActionsDelegate* actions() const { return _actions; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_ui();
    // A refresh that keeps the selected accounts selected and the scroll position where it was.
    void _refresh_keeping_view();
    account_manager::ListFilter _current_filter() const;
    // Where the database's writes stand, to tell whether a read would find anything new.
    struct ReadStamp {
        qint64 changes = 0;
        qint64 data_version = 0;
        bool operator==(const ReadStamp& o) const {
            return changes == o.changes && data_version == o.data_version;
        }
    };
    ReadStamp _read_stamp() const;
    // Lights that aged into yellow since they were worked out, without reading the roster.
    void _age_lights();
    // The counts into the filters' entries and the counts line.
    void _show_counts();
    QList<qint64> _selected_ids() const;
    void _on_bulk_edit(bool group);
    void _on_retire_selected();
    void _on_relogin_selected();
    // The roster said these accounts changed (empty: anything may have); read on the next turn
    // of the event loop, so a burst of checks is one read and a change inside a transaction is
    // read after it committed.
    void _on_accounts_changed(const QList<qint64>& ids);
    // Re-reads the accounts that changed and updates their rows in place.
    void _apply_changes();
    void _fit_columns();
    // Over the current accounts and their shown lights.
    void _update_banners();
    // Marks the rows whose account the queue is publishing or will publish next.
    void _update_publish_notes();
    void _flash(const QString& text);
    void _on_action(int row, int action);
    void _update_batch_ui();

    void _on_add_clicked();
    void _on_edit(const Row& account);
    void _on_delete(const Row& account);
    void _on_check_all();
    void _on_check_selected();

    void _start_login(const LoginRequest& request);
    void _on_login_finished(const LoginOutcome& outcome);
    void _close_login_dialog();

    void _start_check(const Row& account);
    void _on_check_finished(const CheckOutcome& outcome);
    void _start_batch(const std::vector<account_manager::AccountLine>& accounts);
    void _on_batch_finished(const BatchSummary& summary);

    QWidget* _banner_strip = nullptr;
    QFrame* _alert_banner = nullptr;
    QLabel* _alert_label = nullptr;
    QFrame* _warn_banner = nullptr;
    QLabel* _warn_label = nullptr;
    QPushButton* _add_button = nullptr;
    QPushButton* _check_all_button = nullptr;
    QPushButton* _check_selected_button = nullptr;
    QLineEdit* _search = nullptr;
    QTimer* _search_timer = nullptr;
    QComboBox* _group_filter = nullptr;
    QComboBox* _platform_filter = nullptr;
    QComboBox* _light_filter = nullptr;
    QCheckBox* _show_retired = nullptr;
    QPushButton* _only_button = nullptr;
    QSet<qint64> _only_ids;
    QLabel* _counts_label = nullptr;
    QPushButton* _relogin_selected_button = nullptr;
    QPushButton* _bulk_button = nullptr;
    QAction* _bulk_group_action = nullptr;
    QAction* _bulk_remark_action = nullptr;
    QAction* _retire_action = nullptr;
    account_manager::RosterCounts _counts;
    QStringList _group_names; // in use, natural order: the 分组 fields suggest them
    ui::FlashLabel* _flash_label = nullptr;
    QTableView* _table = nullptr;
    AccountsTableModel* _model = nullptr;
    AccountActionsDelegate* _actions = nullptr;
    LoginController* _controller = nullptr;
    QPointer<PublishScheduler> _scheduler;

    // What is shown is the model's rows (one copy of a large roster, not two).
    // Every account in use (or every retired one) as of _roster_stamp, in the roster's order:
    // the model holds what of it passes the filters.
    std::vector<account_manager::AccountLine> _roster;
    std::optional<ReadStamp> _roster_stamp;
    bool _roster_retired = false;
    // The light of each roster account as of _roster_lights_at: between keystrokes the lights
    // are the ones taken within the last minute (what _age_lights keeps them to anyway).
    QStringList _roster_lights;
    QDateTime _roster_lights_at;
    QList<int> _roster_lights_days; // the stale limit of each platform they were taken with
    QStringList _lights; // the shown light of each of the model's rows
    // Account id -> index into the model's rows, through the model's own index of its rows: a second
    // hash of a large roster cost a tenth of a refresh.
    struct IndexOf {
        const AccountsTableModel* model = nullptr;
        struct At {
            qsizetype index = 0;
            bool found = false;
            qsizetype operator*() const { return index; }
            bool operator==(const At& o) const { return found == o.found && (!found || index == o.index); }
        };
        At constFind(qint64 id) const {
            const int at = model->account_index(model->row_of(id));
            return at < 0 ? At{} : At{at, true};
        }
        At cend() const { return {}; }
        bool contains(qint64 id) const { return constFind(id).found; }
    } _index_of;
    QSet<qint64> _changed;
    bool _changed_all = false;
    QTimer* _change_timer = nullptr;
    std::optional<ReadStamp> _list_stamp, _count_stamp; // as of the last read of each
    account_manager::ListFilter _read_filter;           // the filter of the last read
    QSet<qint64> _read_only;
    QDateTime _lights_at;
    QPointer<LoginProgressDialog> _login_dialog;
    QPointer<ReloginQueueDialog> _relogin_queue;
};

} // namespace tarn
