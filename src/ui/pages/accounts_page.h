#pragma once

// The account roster page: the table with its status lights, search and group filter, the
// red and stale banners, the add/edit dialogs, deletion, and the engine login and check runs.

#include "core/row.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QVariantMap>
#include <QWidget>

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

class AccountsTableModel;
class AccountActionsDelegate;

class AddAccountDialog final : public QDialog {
    Q_OBJECT
public:
    explicit AddAccountDialog(QWidget* parent = nullptr);
    // platform, account_name, nickname, group_name, remark; texts trimmed.
    QVariantMap values() const;

private:
    void _suggest_name();
    void _try_accept();

    QComboBox* _platform = nullptr;
    QLineEdit* _account_name = nullptr;
    QLineEdit* _nickname = nullptr;
    QLineEdit* _group = nullptr;
    QLineEdit* _remark = nullptr;
};

class EditAccountDialog final : public QDialog {
    Q_OBJECT
public:
    explicit EditAccountDialog(const Row& account, QWidget* parent = nullptr);
    // nickname, group_name, remark; texts trimmed.
    QVariantMap values() const;

private:
    QLineEdit* _nickname = nullptr;
    QLineEdit* _group = nullptr;
    QLineEdit* _remark = nullptr;
};

// Modal wait while the engine's browser login runs; rejecting it is the user's cancel.
class LoginProgressDialog final : public QDialog {
    Q_OBJECT
public:
    explicit LoginProgressDialog(QWidget* parent = nullptr);

private:
    void _tick();

    QLabel* _elapsed_label = nullptr;
    QTimer* _timer = nullptr;
    QElapsedTimer _clock;
};

class AccountsPage final : public QWidget {
    Q_OBJECT
public:
    // Extra data of the table's cells beside the display texts.
    enum Role {
        AccountIdRole = Qt::UserRole + 1,
        ActionLabelsRole, // column 操作: the three button texts
        ActionsEnabledRole,
    };
    enum Action { CheckAction = 0, EditAction = 1, DeleteAction = 2 };

    // Light → label and colour of the 状态 column.
    static const QHash<QString, QString> STATUS_TEXT;
    static const QHash<QString, QString> STATUS_COLORS;

    explicit AccountsPage(QWidget* parent = nullptr);
    ~AccountsPage() override;

    Q_INVOKABLE void refresh();

    const Rows& current_accounts() const { return _accounts; }
    bool login_in_progress() const { return _login_process != nullptr; }
    bool is_checking(qint64 account_id) const { return _checks.contains(account_id); }
    // Where the row's action button is painted, in viewport coordinates.
    QRect action_button_rect(int row, Action action) const;

private:
    void _build_ui();
    void _fit_columns();
    // Over the current accounts and their shown lights.
    void _update_banners(const QStringList& lights);
    void _flash(const QString& text);
    void _on_action(int row, int action);

    void _on_add_clicked();
    void _on_edit(const Row& account);
    void _on_delete(const Row& account);

    void _start_login(const QVariantMap& values);
    void _on_login_cancel();
    void _on_login_error(QProcess::ProcessError error);
    void _on_login_finished(int exit_code, QProcess::ExitStatus status);
    void _close_login_dialog();

    void _start_check(const Row& account);
    void _on_check_finished(qint64 account_id, const QString& account_name, QProcess* process, int exit_code,
                            QProcess::ExitStatus status);

    QFrame* _alert_banner = nullptr;
    QLabel* _alert_label = nullptr;
    QFrame* _warn_banner = nullptr;
    QLabel* _warn_label = nullptr;
    QPushButton* _add_button = nullptr;
    QLineEdit* _search = nullptr;
    QComboBox* _group_filter = nullptr;
    ui::FlashLabel* _flash_label = nullptr;
    QTableView* _table = nullptr;
    AccountsTableModel* _model = nullptr;
    AccountActionsDelegate* _actions = nullptr;

    Rows _accounts;

    QPointer<QProcess> _login_process;
    QVariantMap _login_values;
    bool _login_cancelled = false;
    QPointer<LoginProgressDialog> _login_dialog;
    QHash<qint64, QProcess*> _checks;
};

} // namespace tarn
