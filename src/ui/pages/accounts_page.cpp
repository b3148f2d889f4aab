#include "ui/pages/accounts_page.h"

#include "accounts/account_manager.h"
#include "core/clock.h"
#include "core/errors.h"
#include "engine/publish_adapter.h"
#include "ui/common.h"
#include "ui/dialogs.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcAccountsPage, "tarn.ui.pages.accounts_page")

namespace tarn {

namespace am = account_manager;
namespace pa = publish_adapter;

namespace {

constexpr int START_WAIT_MS = 10000;
constexpr int ROW_HEIGHT = 38;
constexpr int ACTIONS_COLUMN = 7;
constexpr int COLUMN_COUNT = 8;
constexpr int REMARK_COLUMN = 5;
constexpr int BUTTON_SPACING = 6;
constexpr int ACTIONS_PADDING = 8;
// Room beside the widest text of a column, so that columns do not read as one run of text.
constexpr int COLUMN_GAP = 8;

const QStringList& column_titles() {
    static const QStringList titles = {
        QStringLiteral("状态"), QStringLiteral("平台"), QStringLiteral("昵称"),     QStringLiteral("账号名"),
        QStringLiteral("分组"), QStringLiteral("备注"), QStringLiteral("最近检测"), QStringLiteral("操作"),
    };
    return titles;
}

QString text_of(const Row& row, const char* key) {
    return row.value(QLatin1String(key)).toString();
}

QString or_dash(const QString& text) {
    return text.isEmpty() ? QStringLiteral("—") : text;
}

// Nickname, or the account name when the nickname is empty.
QString label_of(const Row& row) {
    const QString nickname = text_of(row, "nickname");
    return nickname.isEmpty() ? text_of(row, "account_name") : nickname;
}

QString label_of_values(const QVariantMap& values) {
    const QString nickname = values.value(QStringLiteral("nickname")).toString();
    return nickname.isEmpty() ? values.value(QStringLiteral("account_name")).toString() : nickname;
}

QString read_output(QProcess* process, QProcess::ProcessChannel channel) {
    process->setReadChannel(channel);
    return pa::decode_output(process->readAll());
}

QProcess* make_engine_process(QObject* owner) {
    auto* process = new QProcess(owner);
    process->setWorkingDirectory(pa::get_sau_root());
    process->setProcessEnvironment(pa::child_environment());
    return process;
}

QFormLayout* make_dialog_form(QDialog* dialog) {
    auto* form = new QFormLayout(dialog);
    form->setContentsMargins(24, 22, 24, 18);
    form->setSpacing(10);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return form;
}

QDialogButtonBox* make_dialog_buttons(QDialog* dialog, const QString& ok_text = {}) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QPushButton* ok = box->button(QDialogButtonBox::Ok);
    QPushButton* cancel = box->button(QDialogButtonBox::Cancel);
    ok->setText(ok_text.isEmpty() ? QStringLiteral("确定") : ok_text);
    cancel->setText(QStringLiteral("取消"));
    cancel->setObjectName(QStringLiteral("ghostBtn"));
    for (QPushButton* b : {ok, cancel})
        b->setCursor(Qt::PointingHandCursor);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

} // namespace

const QHash<QString, QString> AccountsPage::STATUS_TEXT = {
    {am::STATUS_GREEN, QStringLiteral("正常")},
    {am::STATUS_YELLOW, QStringLiteral("疑似异常")},
    {am::STATUS_RED, QStringLiteral("已失效")},
};

const QHash<QString, QString> AccountsPage::STATUS_COLORS = {
    {am::STATUS_GREEN, QStringLiteral("#16a34a")},
    {am::STATUS_YELLOW, QStringLiteral("#d97706")},
    {am::STATUS_RED, QStringLiteral("#e5484d")},
};

// ---------------------------------------------------------------------------------------------
// Table model: the current accounts as display texts, computed once per refresh.

class AccountsTableModel final : public QAbstractTableModel {
public:
    AccountsTableModel(const QHash<qint64, QProcess*>* checks, QObject* parent)
        : QAbstractTableModel(parent), _checks(checks) {}

    void set_accounts(const Rows& rows, const QStringList& lights) {
        beginResetModel();
        _lines.clear();
        _lines.reserve(rows.size());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const Row& row = rows.at(i);
            const QString& light = lights.at(i);
            Line line;
            line.id = row.value(QStringLiteral("id")).toLongLong();
            line.colour = QColor(AccountsPage::STATUS_COLORS.value(light));
            line.cells[0] = QStringLiteral("● ") + AccountsPage::STATUS_TEXT.value(light);
            line.cells[1] = pa::platform_label(text_of(row, "platform"));
            line.cells[2] = label_of(row);
            line.cells[3] = text_of(row, "account_name");
            line.cells[4] = or_dash(text_of(row, "group_name"));
            line.cells[5] = or_dash(text_of(row, "remark"));
            line.cells[6] = ui::short_time(text_of(row, "last_check_time"));
            _lines.push_back(std::move(line));
        }
        endResetModel();
    }

    // Widest display text per text column. Widths are cached per text: between keystrokes in the
    // search field the same texts come back, and measuring them is the costly part.
    QList<int> widest_texts(const QFont& font) {
        const QString key = font.key();
        if (key != _width_font || _width_cache.size() > 50000) {
            _width_cache.clear();
            _width_font = key;
        }
        const QFontMetrics metrics(font);
        QList<int> widest(ACTIONS_COLUMN, 0);
        for (const Line& line : _lines) {
            for (int c = 0; c < ACTIONS_COLUMN; ++c) {
                if (c == REMARK_COLUMN)
                    continue;
                auto it = _width_cache.constFind(line.cells[c]);
                if (it == _width_cache.constEnd())
                    it = _width_cache.insert(line.cells[c], metrics.horizontalAdvance(line.cells[c]));
                widest[c] = qMax(widest[c], *it);
            }
        }
        return widest;
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(_lines.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : COLUMN_COUNT;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(_lines.size()))
            return {};
        const Line& line = _lines[index.row()];
        const int col = index.column();
        switch (role) {
        case Qt::DisplayRole:
            return col < ACTIONS_COLUMN ? QVariant(line.cells[col]) : QVariant();
        case Qt::ToolTipRole:
            return col == REMARK_COLUMN && line.cells[col] != QStringLiteral("—") ? QVariant(line.cells[col])
                                                                                  : QVariant();
        case Qt::ForegroundRole:
            return col == 0 ? QVariant(line.colour) : QVariant();
        case Qt::TextAlignmentRole:
            return QVariant(int(Qt::AlignLeft | Qt::AlignVCenter));
        case AccountsPage::AccountIdRole:
            return line.id;
        case AccountsPage::ActionLabelsRole:
            if (col != ACTIONS_COLUMN)
                return {};
            return QStringList{checking(line.id) ? QStringLiteral("检测中…") : QStringLiteral("检测"),
                               QStringLiteral("编辑"), QStringLiteral("删除")};
        case AccountsPage::ActionsEnabledRole:
            return col == ACTIONS_COLUMN ? QVariant(!checking(line.id)) : QVariant();
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
            section < COLUMN_COUNT)
            return column_titles().at(section);
        return QAbstractTableModel::headerData(section, orientation, role);
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

private:
    struct Line {
        qint64 id = 0;
        QColor colour;
        QString cells[ACTIONS_COLUMN];
    };

    bool checking(qint64 id) const { return _checks->contains(id); }

    const QHash<qint64, QProcess*>* _checks;
    std::vector<Line> _lines;
    QHash<QString, int> _width_cache;
    QString _width_font;
};

// ---------------------------------------------------------------------------------------------
// Delegate: paints the row's three action buttons instead of holding three widgets per row, and
// turns clicks on them into actions. Hidden template buttons carry the style hooks, so the global
// style sheet draws the painted buttons exactly like real ones.

class AccountActionsDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit AccountActionsDelegate(QTableView* view)
        : QStyledItemDelegate(view), _view(view), _viewport(view->viewport()) {
        for (const QString& text :
             {QStringLiteral("检测"), QStringLiteral("检测中…"), QStringLiteral("编辑")})
            _templates.insert(text, ui::make_button(text, QStringLiteral("ghostBtn"), view));
        _templates.insert(QStringLiteral("删除"),
                          ui::make_button(QStringLiteral("删除"), QStringLiteral("dangerBtn"), view));
        for (QPushButton* b : std::as_const(_templates)) {
            b->hide();
            b->setAttribute(Qt::WA_DontShowOnScreen);
        }
        view->setMouseTracking(true);
        view->viewport()->installEventFilter(this);
    }

    QRect button_rect(const QRect& cell, int which, const QStringList& labels) const {
        if (which < 0 || which >= labels.size())
            return {};
        int x = cell.left() + ACTIONS_PADDING;
        for (int i = 0; i < which; ++i)
            x += button_size(labels.at(i)).width() + BUTTON_SPACING;
        const QSize size = button_size(labels.at(which));
        const int y = cell.top() + (cell.height() - size.height()) / 2;
        return {QPoint(x, y), size};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        if (index.column() != ACTIONS_COLUMN)
            return QStyledItemDelegate::paint(painter, option, index);

        QStyleOptionViewItem cell(option);
        initStyleOption(&cell, index);
        cell.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

        const QStringList labels = index.data(AccountsPage::ActionLabelsRole).toStringList();
        const bool enabled = index.data(AccountsPage::ActionsEnabledRole).toBool();
        for (int i = 0; i < labels.size(); ++i) {
            QPushButton* tmpl = template_for(labels.at(i));
            tmpl->ensurePolished();
            QStyleOptionButton button;
            button.initFrom(tmpl);
            button.rect = button_rect(option.rect, i, labels);
            button.text = labels.at(i);
            button.features = QStyleOptionButton::None;
            button.state &= ~(QStyle::State_Enabled | QStyle::State_MouseOver | QStyle::State_HasFocus);
            if (enabled) {
                button.state |= QStyle::State_Enabled | QStyle::State_Raised;
                const bool hovered = _hover_index == index && _hover_button == i;
                if (hovered)
                    button.state |= QStyle::State_MouseOver;
                if (hovered && _pressed_index == index && _pressed_button == i)
                    button.state |= QStyle::State_Sunken;
            } else {
                button.palette.setCurrentColorGroup(QPalette::Disabled);
            }
            tmpl->style()->drawControl(QStyle::CE_PushButton, &button, painter, tmpl);
        }
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (index.column() != ACTIONS_COLUMN)
            return QStyledItemDelegate::sizeHint(option, index);
        // The widest label set, so the column does not jump while a check runs.
        const QStringList labels = {QStringLiteral("检测中…"), QStringLiteral("编辑"),
                                    QStringLiteral("删除")};
        const QRect last = button_rect(QRect(0, 0, 0, ROW_HEIGHT), 2, labels);
        return {last.right() + 1 + ACTIONS_PADDING, ROW_HEIGHT};
    }

signals:
    void action_clicked(int row, int action);

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->state &= ~QStyle::State_HasFocus;
        // A selected row keeps its status light's colour.
        const QVariant foreground = index.data(Qt::ForegroundRole);
        if (foreground.isValid())
            option->palette.setBrush(QPalette::HighlightedText, qvariant_cast<QColor>(foreground));
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Compared with the pointer kept at construction: the viewport still sends events while the
        // view around it is being destroyed, when calling into the view is no longer valid.
        if (watched != _viewport)
            return false;
        switch (event->type()) {
        case QEvent::MouseMove: {
            const auto [index, which] = hit(static_cast<QMouseEvent*>(event)->position().toPoint());
            set_hover(index, which);
            return false;
        }
        case QEvent::Leave:
            set_hover({}, -1);
            return false;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton)
                return false;
            const auto [index, which] = hit(mouse->position().toPoint());
            if (which < 0)
                return false;
            set_hover(index, which);
            _pressed_index = index;
            _pressed_button = which;
            _view->viewport()->update(_view->visualRect(index));
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton || _pressed_button < 0)
                return false;
            const auto [index, which] = hit(mouse->position().toPoint());
            const QPersistentModelIndex pressed = _pressed_index;
            const int pressed_button = _pressed_button;
            _pressed_index = QPersistentModelIndex();
            _pressed_button = -1;
            if (pressed.isValid())
                _view->viewport()->update(_view->visualRect(pressed));
            if (index.isValid() && index == pressed && which == pressed_button)
                emit action_clicked(index.row(), which);
            return true;
        }
        default:
            return false;
        }
    }

private:
    QPushButton* template_for(const QString& label) const {
        QPushButton* b = _templates.value(label);
        return b ? b : _templates.value(QStringLiteral("编辑"));
    }

    QSize button_size(const QString& label) const {
        QSize size = template_for(label)->sizeHint();
        size.setHeight(qMin(size.height(), ROW_HEIGHT - 4));
        return size;
    }

    // The enabled button under a viewport position, or (index, -1).
    std::pair<QPersistentModelIndex, int> hit(const QPoint& pos) const {
        const QModelIndex index = _view->indexAt(pos);
        if (!index.isValid() || index.column() != ACTIONS_COLUMN ||
            !index.data(AccountsPage::ActionsEnabledRole).toBool())
            return {QPersistentModelIndex(index), -1};
        const QRect cell = _view->visualRect(index);
        const QStringList labels = index.data(AccountsPage::ActionLabelsRole).toStringList();
        for (int i = 0; i < labels.size(); ++i)
            if (button_rect(cell, i, labels).contains(pos))
                return {QPersistentModelIndex(index), i};
        return {QPersistentModelIndex(index), -1};
    }

    void set_hover(const QPersistentModelIndex& index, int which) {
        if (which < 0 && _hover_button < 0)
            return;
        if (index == _hover_index && which == _hover_button)
            return;
        if (_hover_index.isValid())
            _view->viewport()->update(_view->visualRect(_hover_index));
        _hover_index = which < 0 ? QPersistentModelIndex() : index;
        _hover_button = which;
        if (_hover_index.isValid())
            _view->viewport()->update(_view->visualRect(_hover_index));
        if (which < 0)
            _view->viewport()->unsetCursor();
        else
            _view->viewport()->setCursor(Qt::PointingHandCursor);
    }

    QTableView* _view;
    QWidget* _viewport;
    QHash<QString, QPushButton*> _templates;
    QPersistentModelIndex _hover_index;
    int _hover_button = -1;
    QPersistentModelIndex _pressed_index;
    int _pressed_button = -1;
};

// ---------------------------------------------------------------------------------------------

AddAccountDialog::AddAccountDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("添加账号"));
    setModal(true);
    setFixedWidth(460);
    auto* form = make_dialog_form(this);

    _platform = new QComboBox(this);
    for (const auto& p : pa::SUPPORTED_PLATFORMS)
        _platform->addItem(p.label, p.key);
    _account_name = new QLineEdit(this);
    _account_name->setPlaceholderText(QStringLiteral("用于内部管理与凭据文件命名，建议保持默认"));
    _nickname = new QLineEdit(this);
    _nickname->setPlaceholderText(QStringLiteral("选填，默认与账号名相同"));
    _group = new QLineEdit(this);
    _group->setPlaceholderText(QStringLiteral("选填，如：主力号 / 测试号"));
    _remark = new QLineEdit(this);
    _remark->setPlaceholderText(QStringLiteral("选填"));

    form->addRow(QStringLiteral("平台"), _platform);
    form->addRow(QStringLiteral("账号名"), _account_name);
    form->addRow(QStringLiteral("昵称"), _nickname);
    form->addRow(QStringLiteral("分组"), _group);
    form->addRow(QStringLiteral("备注"), _remark);
    auto* hint = ui::make_label(QStringLiteral("确认后将打开浏览器窗口，请在其中登录对应平台账号。"),
                                QStringLiteral("placeholderHint"));
    hint->setWordWrap(true);
    form->addRow(hint);
    auto* buttons = make_dialog_buttons(this, QStringLiteral("打开浏览器登录"));
    connect(buttons, &QDialogButtonBox::accepted, this, &AddAccountDialog::_try_accept);
    form->addRow(buttons);

    connect(_platform, &QComboBox::currentIndexChanged, this, &AddAccountDialog::_suggest_name);
    _suggest_name();
}

QVariantMap AddAccountDialog::values() const {
    return {
        {QStringLiteral("platform"), _platform->currentData().toString()},
        {QStringLiteral("account_name"), _account_name->text().trimmed()},
        {QStringLiteral("nickname"), _nickname->text().trimmed()},
        {QStringLiteral("group_name"), _group->text().trimmed()},
        {QStringLiteral("remark"), _remark->text().trimmed()},
    };
}

void AddAccountDialog::_suggest_name() {
    _account_name->setText(am::next_account_suggestion(_platform->currentData().toString()));
}

void AddAccountDialog::_try_accept() {
    const QString platform = _platform->currentData().toString();
    const QString name = _account_name->text().trimmed();
    if (const auto error = pa::validate_platform_account(platform, name)) {
        dialogs::warning(this, QStringLiteral("账号名不合法"), *error);
        return;
    }
    if (am::find_by_name(platform, name)) {
        dialogs::warning(
            this, QStringLiteral("账号已存在"),
            QStringLiteral("该平台已存在同名账号：%1\n请换一个账号名（可点击平台重新生成建议名）。")
                .arg(name));
        return;
    }
    accept();
}

EditAccountDialog::EditAccountDialog(const Row& account, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("编辑账号"));
    setModal(true);
    setFixedWidth(440);
    auto* form = make_dialog_form(this);

    auto* identity =
        ui::make_label(QStringLiteral("%1 / %2").arg(pa::platform_label(text_of(account, "platform")),
                                                     text_of(account, "account_name")),
                       QStringLiteral("pageSubtitle"));
    _nickname = new QLineEdit(text_of(account, "nickname"), this);
    _group = new QLineEdit(text_of(account, "group_name"), this);
    _group->setPlaceholderText(QStringLiteral("如：主力号 / 测试号"));
    _remark = new QLineEdit(text_of(account, "remark"), this);
    _remark->setPlaceholderText(QStringLiteral("选填"));

    form->addRow(QStringLiteral("平台 / 账号名"), identity);
    form->addRow(QStringLiteral("昵称"), _nickname);
    form->addRow(QStringLiteral("分组"), _group);
    form->addRow(QStringLiteral("备注"), _remark);
    auto* buttons = make_dialog_buttons(this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    form->addRow(buttons);
}

QVariantMap EditAccountDialog::values() const {
    return {
        {QStringLiteral("nickname"), _nickname->text().trimmed()},
        {QStringLiteral("group_name"), _group->text().trimmed()},
        {QStringLiteral("remark"), _remark->text().trimmed()},
    };
}

LoginProgressDialog::LoginProgressDialog(QWidget* parent) : QDialog(parent) {
    _clock.start();
    setWindowTitle(QStringLiteral("正在等待登录"));
    setModal(true);
    setFixedWidth(430);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(10);

    auto* title = ui::make_label(QStringLiteral("已弹出浏览器窗口，请在其中完成扫码 / 验证登录"),
                                 QStringLiteral("cardTitle"));
    title->setWordWrap(true);
    auto* note = ui::make_label(QStringLiteral("登录成功后浏览器会自动关闭，本窗口随之继续。\n"
                                               "请勿关闭浏览器窗口，否则将视为登录失败并清理临时文件。"),
                                QStringLiteral("pageSubtitle"));
    note->setWordWrap(true);
    _elapsed_label = ui::make_label(QStringLiteral("已等待 0 秒"), QStringLiteral("pageSubtitle"));
    layout->addWidget(title);
    layout->addWidget(note);
    layout->addWidget(_elapsed_label);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* cancel = ui::make_button(QStringLiteral("取消登录"), QStringLiteral("ghostBtn"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(cancel);
    layout->addLayout(row);

    _timer = new QTimer(this);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, &LoginProgressDialog::_tick);
    _timer->start();
}

void LoginProgressDialog::_tick() {
    _elapsed_label->setText(QStringLiteral("已等待 %1 秒").arg(_clock.elapsed() / 1000));
}

// ---------------------------------------------------------------------------------------------

AccountsPage::AccountsPage(QWidget* parent) : QWidget(parent) {
    _build_ui();
    refresh();
}

AccountsPage::~AccountsPage() {
    // The handlers must not run on a half-destroyed page while the children are torn down.
    QList<QProcess*> running(_checks.begin(), _checks.end());
    if (_login_process)
        running.append(_login_process.data());
    for (QProcess* process : running) {
        disconnect(process, nullptr, this, nullptr);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
    if (_login_dialog)
        disconnect(_login_dialog.data(), nullptr, this, nullptr);
}

void AccountsPage::_build_ui() {
    auto* layout = ui::make_page_layout(this);
    layout->addWidget(ui::make_label(QStringLiteral("账号管理"), QStringLiteral("pageTitle")));
    layout->addWidget(
        ui::make_label(QStringLiteral("统一管理各平台的账号登录与状态，支持同平台多账号独立隔离环境"),
                       QStringLiteral("pageSubtitle")));

    auto make_banner = [this, layout](const QString& name, QFrame*& frame, QLabel*& label) {
        frame = new QFrame(this);
        frame->setObjectName(name);
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(16, 10, 16, 10);
        label = new QLabel(frame);
        label->setWordWrap(true);
        row->addWidget(label);
        frame->hide();
        layout->addWidget(frame);
    };
    make_banner(QStringLiteral("alertBanner"), _alert_banner, _alert_label);
    make_banner(QStringLiteral("warnBanner"), _warn_banner, _warn_label);

    auto* toolbar = new QHBoxLayout();
    toolbar->setSpacing(8);
    _add_button = ui::make_button(QStringLiteral("＋ 添加账号"));
    _add_button->setObjectName(QStringLiteral("addAccountBtn"));
    toolbar->addWidget(_add_button);
    toolbar->addStretch(1);
    toolbar->addWidget(new QLabel(QStringLiteral("搜索"), this));
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("accountSearch"));
    _search->setPlaceholderText(QStringLiteral("搜索昵称 / 账号名 / 分组 / 备注"));
    _search->setFixedWidth(240);
    _search->setClearButtonEnabled(true);
    toolbar->addWidget(_search);
    toolbar->addWidget(new QLabel(QStringLiteral("分组"), this));
    _group_filter = new QComboBox(this);
    _group_filter->setObjectName(QStringLiteral("groupFilter"));
    _group_filter->setFixedWidth(150);
    toolbar->addWidget(_group_filter);
    layout->addLayout(toolbar);

    _flash_label = new ui::FlashLabel(this);
    layout->addWidget(_flash_label);

    _table = new QTableView(this);
    _table->setObjectName(QStringLiteral("dataTable"));
    _model = new AccountsTableModel(&_checks, this);
    _table->setModel(_model);
    _actions = new AccountActionsDelegate(_table);
    _table->setItemDelegate(_actions);
    _table->verticalHeader()->hide();
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->verticalHeader()->setMinimumSectionSize(ROW_HEIGHT);
    _table->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setSortingEnabled(false);
    _table->setWordWrap(false);
    QHeaderView* header = _table->horizontalHeader();
    // Sized to contents by _fit_columns: the header's own ResizeToContents asks the delegate for
    // up to a thousand rows on every layout, which is most of a refresh with a large roster.
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setSectionResizeMode(REMARK_COLUMN, QHeaderView::Stretch);
    layout->addWidget(_table, 1);

    connect(_add_button, &QPushButton::clicked, this, &AccountsPage::_on_add_clicked);
    connect(_search, &QLineEdit::textChanged, this, &AccountsPage::refresh);
    connect(_group_filter, &QComboBox::currentIndexChanged, this, &AccountsPage::refresh);
    connect(_actions, &AccountActionsDelegate::action_clicked, this, &AccountsPage::_on_action);
}

void AccountsPage::refresh() {
    const QString search = _search->text().trimmed();
    const QString wanted_group = _group_filter->currentData().toString();
    {
        const QSignalBlocker blocker(_group_filter);
        _group_filter->clear();
        _group_filter->addItem(QStringLiteral("全部分组"), QString());
        for (const QString& group : am::distinct_groups())
            _group_filter->addItem(group, group);
        const int at = wanted_group.isEmpty() ? 0 : _group_filter->findData(wanted_group);
        _group_filter->setCurrentIndex(at < 0 ? 0 : at);
    }
    _accounts = am::list_accounts(search, _group_filter->currentData().toString());

    const QDateTime now = clock::now();
    QStringList lights;
    lights.reserve(_accounts.size());
    for (const Row& row : std::as_const(_accounts))
        lights.append(am::display_status(row, now));
    _model->set_accounts(_accounts, lights);
    _fit_columns();
    _update_banners(lights);
}

void AccountsPage::_fit_columns() {
    _table->ensurePolished(); // widths in the style sheet's font, also before the first show
    QHeaderView* header = _table->horizontalHeader();
    const QList<int> widest = _model->widest_texts(_table->font());
    const bool any = _model->rowCount() > 0;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        if (c == REMARK_COLUMN)
            continue;
        int width = header->sectionSizeHint(c);
        if (any) {
            // The delegate's padding around the text, taken from one real cell.
            const QModelIndex sample = _model->index(0, c);
            const int hint = _table->sizeHintForIndex(sample).width();
            if (c == ACTIONS_COLUMN)
                width = qMax(width, hint);
            else
                width = qMax(width, widest.at(c) + COLUMN_GAP + hint -
                                        _table->fontMetrics().horizontalAdvance(sample.data().toString()));
        }
        if (header->sectionSize(c) != width)
            header->resizeSection(c, width);
    }
}

void AccountsPage::_update_banners(const QStringList& lights) {
    QStringList red_names;
    int red = 0;
    int stale = 0;
    for (qsizetype i = 0; i < _accounts.size(); ++i) {
        const Row& row = _accounts.at(i);
        if (text_of(row, "status") == am::STATUS_RED) {
            if (++red <= 3)
                red_names.append(label_of(row));
        } else if (lights.at(i) == am::STATUS_YELLOW) {
            ++stale;
        }
    }
    if (red > 0) {
        const QString more = red > 3 ? QStringLiteral(" 等 %1 个").arg(red) : QString();
        _alert_label->setText(
            QStringLiteral("⚠ 有 %1 个账号登录已失效（已置顶标红）：%2%3。请重新登录后再安排发布任务。")
                .arg(red)
                .arg(red_names.join(QStringLiteral("、")), more));
    }
    _alert_banner->setVisible(red > 0);
    if (stale > 0) {
        _warn_label->setText(QStringLiteral("有 %1 个账号凭据超过 %2 天未验证，建议点击「检测」确认状态。")
                                 .arg(stale)
                                 .arg(am::STALE_DAYS));
    }
    _warn_banner->setVisible(stale > 0);
}

void AccountsPage::_flash(const QString& text) {
    _flash_label->flash(text);
}

QRect AccountsPage::action_button_rect(int row, Action action) const {
    const QModelIndex index = _model->index(row, ACTIONS_COLUMN);
    if (!index.isValid())
        return {};
    return _actions->button_rect(_table->visualRect(index), int(action),
                                 index.data(ActionLabelsRole).toStringList());
}

void AccountsPage::_on_action(int row, int action) {
    if (row < 0 || row >= _accounts.size())
        return;
    const Row account = _accounts.at(row);
    switch (action) {
    case CheckAction:
        _start_check(account);
        break;
    case EditAction:
        _on_edit(account);
        break;
    case DeleteAction:
        _on_delete(account);
        break;
    default:
        break;
    }
}

void AccountsPage::_on_add_clicked() {
    if (login_in_progress()) {
        dialogs::information(this, QStringLiteral("请稍候"),
                             QStringLiteral("当前已有账号正在登录，请先完成或取消。"));
        return;
    }
    AddAccountDialog dialog(this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    _start_login(dialog.values());
}

void AccountsPage::_on_edit(const Row& account) {
    EditAccountDialog dialog(account, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const QVariantMap values = dialog.values();
    try {
        am::update_account(account.value(QStringLiteral("id")).toLongLong(),
                           values.value(QStringLiteral("nickname")).toString(),
                           values.value(QStringLiteral("group_name")).toString(),
                           values.value(QStringLiteral("remark")).toString());
    } catch (const AccountError& e) {
        dialogs::critical(this, QStringLiteral("保存失败"), e.message());
    }
    refresh();
}

void AccountsPage::_on_delete(const Row& account) {
    const qint64 id = account.value(QStringLiteral("id")).toLongLong();
    if (is_checking(id)) {
        dialogs::information(this, QStringLiteral("请稍候"),
                             QStringLiteral("该账号正在检测，请等检测结束后再删除。"));
        return;
    }
    const QString label = label_of(account);
    const QString question =
        QStringLiteral("确定删除「%1 / %2」吗？\n\n将同时清理该账号的登录环境（凭据文件与二维码临时图），"
                       "此操作不可恢复。")
            .arg(pa::platform_label(text_of(account, "platform")), label);
    if (!dialogs::ask_yes_no(this, QStringLiteral("删除账号"), question))
        return;
    try {
        am::delete_account(id);
    } catch (const AccountError& e) {
        dialogs::critical(this, QStringLiteral("删除失败"), e.message());
        return;
    }
    _flash(QStringLiteral("已删除账号「%1」并清理其登录环境").arg(label));
    refresh();
}

// ---------------------------------------------------------------------------------------------
// Login

void AccountsPage::_start_login(const QVariantMap& values) {
    const QString platform = values.value(QStringLiteral("platform")).toString();
    const QString name = values.value(QStringLiteral("account_name")).toString();
    const auto [ready, reason] = pa::ensure_engine_ready();
    if (!ready) {
        dialogs::warning(this, QStringLiteral("引擎不可用"), reason);
        return;
    }
    const auto command = pa::build_login_command(platform, name);
    if (!command || command->isEmpty()) {
        dialogs::warning(this, QStringLiteral("功能暂不可用"),
                         QStringLiteral("无法构建登录命令，请重新安装完整分发包。"));
        return;
    }

    QProcess* process = make_engine_process(this);
    _login_process = process;
    _login_values = values;
    _login_cancelled = false;
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
        if (process != _login_process) {
            process->deleteLater();
            return;
        }
        _on_login_finished(code, status);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process == _login_process)
            _on_login_error(error);
    });

    process->start(command->first(), command->mid(1));
    if (!process->waitForStarted(START_WAIT_MS)) {
        // The error notification may already have reported this failure.
        if (_login_process == process) {
            qCWarning(lcAccountsPage).noquote()
                << QStringLiteral("登录进程启动失败：%1").arg(process->errorString());
            _login_process = nullptr;
            _login_values.clear();
            dialogs::critical(this, QStringLiteral("启动失败"),
                              QStringLiteral("引擎进程启动失败，请查看日志或重试。"));
        }
        process->deleteLater();
        return;
    }
    qCInfo(lcAccountsPage).noquote() << QStringLiteral("登录进程已启动：%1 / %2").arg(platform, name);

    _add_button->setEnabled(false);
    auto* dialog = new LoginProgressDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _login_dialog = dialog;
    connect(dialog, &QDialog::rejected, this, &AccountsPage::_on_login_cancel);
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (_login_dialog == dialog)
            _login_dialog = nullptr;
    });
    // Window-modal without a nested event loop: process notifications keep flowing.
    dialog->open();
}

void AccountsPage::_on_login_cancel() {
    _login_cancelled = true;
    if (_login_process && _login_process->state() != QProcess::NotRunning) {
        qCInfo(lcAccountsPage).noquote() << QStringLiteral("用户取消登录，结束引擎进程");
        _login_process->kill();
    }
}

void AccountsPage::_on_login_error(QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart || !_login_process)
        return;
    qCWarning(lcAccountsPage).noquote()
        << QStringLiteral("登录进程启动失败：%1").arg(_login_process->errorString());
    _login_process->deleteLater();
    _login_process = nullptr;
    _login_values.clear();
    _close_login_dialog();
    _add_button->setEnabled(true);
    dialogs::critical(this, QStringLiteral("启动失败"),
                      QStringLiteral("引擎进程启动失败（引擎缺失或被安全软件拦截）。"));
}

void AccountsPage::_close_login_dialog() {
    if (!_login_dialog)
        return;
    QPointer<LoginProgressDialog> dialog = _login_dialog;
    _login_dialog = nullptr;
    if (dialog)
        dialog->done(QDialog::Rejected);
}

void AccountsPage::_on_login_finished(int exit_code, QProcess::ExitStatus status) {
    QProcess* process = _login_process.data();
    const QVariantMap values = _login_values;
    const bool cancelled = _login_cancelled;
    _login_process = nullptr;
    _login_values.clear();
    _add_button->setEnabled(true);
    _close_login_dialog();
    if (!process)
        return;
    process->deleteLater();

    const QString platform = values.value(QStringLiteral("platform")).toString();
    const QString name = values.value(QStringLiteral("account_name")).toString();
    const QString out = read_output(process, QProcess::StandardOutput);
    const QString err = read_output(process, QProcess::StandardError);

    if (cancelled) {
        am::cleanup_env(platform, name);
        qCInfo(lcAccountsPage).noquote() << QStringLiteral("登录已取消：%1 / %2").arg(platform, name);
        _flash(QStringLiteral("已取消登录，已清理临时文件"));
        refresh();
        return;
    }

    pa::EngineResult result;
    if (status != QProcess::NormalExit)
        result = pa::EngineResult(QStringLiteral("unknown"), QStringLiteral("登录进程异常终止"),
                                  pa::parse_login_result(-1, out, err).detail);
    else
        result = pa::parse_login_result(exit_code, out, err);
    qCInfo(lcAccountsPage).noquote()
        << QStringLiteral("登录结束：%1 / %2 -> %3").arg(platform, name, result.to_string());

    if (result.state == QLatin1String("success")) {
        try {
            am::add_account(platform, name, values.value(QStringLiteral("nickname")).toString(),
                            values.value(QStringLiteral("group_name")).toString(),
                            values.value(QStringLiteral("remark")).toString());
        } catch (const AccountError& e) {
            qCCritical(lcAccountsPage).noquote() << QStringLiteral("登录成功但入册失败：%1").arg(e.message());
            dialogs::critical(this, QStringLiteral("入册失败"),
                              QStringLiteral("登录成功但账号入册失败：%1").arg(e.message()));
            return;
        }
        refresh();
        dialogs::information(
            this, QStringLiteral("添加成功"),
            QStringLiteral("账号「%1」已加入花名册，环境隔离文件已生成。").arg(label_of_values(values)));
    } else if (result.state == QLatin1String("failed")) {
        am::cleanup_env(platform, name);
        refresh();
        dialogs::warning(this, QStringLiteral("登录失败"),
                         result.reason.isEmpty() ? QStringLiteral("登录未完成，已清理临时文件。可稍后重试。")
                                                 : result.reason);
    } else {
        _flash(QStringLiteral("登录结果待确认：%1 %2").arg(result.reason, result.detail).trimmed());
        refresh();
        dialogs::warning(this, QStringLiteral("结果待确认"),
                         QStringLiteral("%1\n%"
                                        "2\n\n无法确认登录是否完成（铁律：不自动判定成功）。若列表中已出现该"
                                        "账号，可点击「检测」核实。")
                             .arg(result.reason, result.detail));
    }
}

// ---------------------------------------------------------------------------------------------
// Check

void AccountsPage::_start_check(const Row& account) {
    const qint64 id = account.value(QStringLiteral("id")).toLongLong();
    if (_checks.contains(id))
        return;
    const auto [ready, reason] = pa::ensure_engine_ready();
    if (!ready) {
        dialogs::warning(this, QStringLiteral("引擎不可用"), reason);
        return;
    }
    const QString platform = text_of(account, "platform");
    const QString name = text_of(account, "account_name");
    const auto command = pa::build_check_command(platform, name);
    if (!command || command->isEmpty()) {
        dialogs::warning(this, QStringLiteral("功能暂不可用"),
                         QStringLiteral("无法构建检测命令，请重新安装完整分发包。"));
        return;
    }

    QProcess* process = make_engine_process(this);
    _checks.insert(id, process);
    connect(process, &QProcess::finished, this,
            [this, id, name, process](int code, QProcess::ExitStatus status) {
                _on_check_finished(id, name, process, code, status);
            });
    process->start(command->first(), command->mid(1));
    if (!process->waitForStarted(START_WAIT_MS)) {
        qCWarning(lcAccountsPage).noquote()
            << QStringLiteral("检测进程启动失败：%1 / %2（%3）").arg(platform, name, process->errorString());
        if (_checks.value(id) == process)
            _checks.remove(id);
        process->deleteLater();
        dialogs::critical(this, QStringLiteral("启动失败"), QStringLiteral("检测进程启动失败，请重试。"));
        return;
    }
    _flash(QStringLiteral("正在检测：%1（检测窗口打开期间请勿操作平台登录）").arg(label_of(account)));
    refresh();
}

void AccountsPage::_on_check_finished(qint64 account_id, const QString& account_name, QProcess* process,
                                      int exit_code, QProcess::ExitStatus status) {
    process->deleteLater();
    if (_checks.value(account_id) != process)
        return;
    _checks.remove(account_id);

    const QString out = read_output(process, QProcess::StandardOutput);
    const QString err = read_output(process, QProcess::StandardError);
    pa::EngineResult result;
    if (status != QProcess::NormalExit)
        result = pa::EngineResult(QStringLiteral("unknown"), QStringLiteral("检测进程异常终止"),
                                  pa::parse_check_result(-1, out, err).detail);
    else
        result = pa::parse_check_result(exit_code, out, err);
    qCInfo(lcAccountsPage).noquote() << QStringLiteral("检测结束：%1 (id=%2) -> %3")
                                            .arg(account_name)
                                            .arg(account_id)
                                            .arg(result.to_string());

    if (result.state == QLatin1String("success")) {
        am::set_status(account_id, am::STATUS_GREEN);
        _flash(QStringLiteral("检测通过：%1，状态灯已恢复绿色").arg(account_name));
    } else if (result.state == QLatin1String("failed")) {
        am::set_status(account_id, am::STATUS_RED);
        _flash(QStringLiteral("检测失效：%1 已标红置顶，请重新登录").arg(account_name));
    } else {
        _flash(QStringLiteral("检测未定：%1 状态未知（%2），未变更状态灯").arg(account_name, result.reason));
    }
    refresh();
}

} // namespace tarn

#include "accounts_page.moc"
