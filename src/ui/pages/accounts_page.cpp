#include "ui/pages/accounts_page.h"

#include "accounts/account_manager.h"
#include "core/account_names.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/platform_catalog.h"
#include "db/database.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/common.h"
#include "ui/dialogs.h"
#include "ui/pages/accounts_delegate.h"
#include "ui/pages/accounts_texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QImageReader>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMap>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

// Read and action failures are logged under this category as well as being shown in a box.
Q_LOGGING_CATEGORY(lcAccountsPage, "tarn.ui.pages.accounts_page")

namespace tarn {

namespace am = account_manager;
namespace pa = publish_adapter;
namespace ts = task_service;

namespace {

using Model = AccountsTableModel;

// Everything comes back as text, numbers included, so code that needs the id reads it from the row
// with toLongLong instead of calling this.
QString text_of(const Row& row, const char* key) {
    return row.value(QLatin1String(key)).toString();
}

// Nickname, or the account name when the nickname is empty.
QString label_of(const Row& row) {
    // The result is for display only. Lookups and controller calls use account_name, because a
    // nickname may be empty and nothing here requires it to be unique.
    const QString nickname = text_of(row, "nickname");
    return nickname.isEmpty() ? text_of(row, "account_name") : nickname;
}

// The row form the dialogs and actions take, for the one account they act on.
Row to_row(const am::AccountLine& line) {
    return {
        {QStringLiteral("id"), line.id},
        {QStringLiteral("platform"), line.platform},
        {QStringLiteral("account_name"), line.account_name},
        {QStringLiteral("nickname"), line.nickname},
        {QStringLiteral("group_name"), line.group_name},
        {QStringLiteral("remark"), line.remark},
        {QStringLiteral("status"), line.status},
        {QStringLiteral("last_check_time"), line.last_check_time},
        {QStringLiteral("retired_at"), line.retired_at},
    };
}

// "约 3 分钟", "约 1 小时 20 分钟", "约 40 秒".
QString ui_duration(int secs) {
    if (secs < 60)
        return QStringLiteral("%1 秒").arg(qMax(1, secs));
    const int minutes = (secs + 59) / 60;
    if (minutes < 60)
        return QStringLiteral("%1 分钟").arg(minutes);
    return minutes % 60 == 0 ? QStringLiteral("%1 小时").arg(minutes / 60)
                             : QStringLiteral("%1 小时 %2 分钟").arg(minutes / 60).arg(minutes % 60);
}

// Counts `line` (shown as `light`) into `counts` once more (`sign` 1) or once less (-1).
void tally(am::RosterCounts& counts, const am::AccountLine& line, const QString& light, int sign) {
    if (line.retired()) {
        counts.retired += sign;
        return;
    }
    counts.groups[line.group_name] += sign;
    for (am::LightCounts* c : {&counts.platforms[line.platform], &counts.all}) {
        c->total += sign;
        (light == am::STATUS_RED ? c->red : light == am::STATUS_YELLOW ? c->yellow : c->green) += sign;
    }
}

// tally() over a whole roster. The roster shares one string per platform and per group name
// (while they are few), so the rows are first counted per shared string, without comparing
// texts; only the few distinct strings then go into the counts by name. Rows that carry their
// own copy of a name land under the same name all the same.
void tally_all(am::RosterCounts& counts, const std::vector<am::AccountLine>& rows, const QStringList& lights) {
    struct Bucket {
        const QString* text = nullptr;
        am::LightCounts lights;
    };
    std::unordered_map<const QChar*, Bucket> platforms, groups;
    auto bucket = [](std::unordered_map<const QChar*, Bucket>& map, const QString& text) -> am::LightCounts& {
        Bucket& b = map[text.isEmpty() ? nullptr : text.constData()];
        if (!b.text)
            b.text = &text;
        return b.lights;
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const am::AccountLine& line = rows[i];
        if (line.retired()) {
            counts.retired += 1;
            continue;
        }
        const QString& light = lights[qsizetype(i)];
        am::LightCounts& p = bucket(platforms, line.platform);
        ++p.total;
        ++(light == am::STATUS_RED ? p.red : light == am::STATUS_YELLOW ? p.yellow : p.green);
        ++bucket(groups, line.group_name).total;
    }
    for (const auto& [key, b] : platforms) {
        for (am::LightCounts* c : {&counts.platforms[*b.text], &counts.all}) {
            c->total += b.lights.total;
            c->red += b.lights.red;
            c->yellow += b.lights.yellow;
            c->green += b.lights.green;
        }
    }
    for (const auto& [key, b] : groups)
        counts.groups[key ? *b.text : QString()] += b.lights.total;
}

// A kind that is neither of the two named ones falls through to a warning, so a refusal with a new
// kind is still shown to the user.
void show_box(QWidget* parent, const RunRefusal& r) {
    if (r.kind == QLatin1String("critical"))
        dialogs::critical(parent, r.title, r.text);
    else if (r.kind == QLatin1String("information"))
        dialogs::information(parent, r.title, r.text);
    else
        dialogs::warning(parent, r.title, r.text);
}

} // namespace

// ---------------------------------------------------------------------------------------------

AccountsPage::AccountsPage(QWidget* parent) : Page(parent) {
    _controller = new LoginController(this);
    connect(_controller, &LoginController::login_finished, this, &AccountsPage::_on_login_finished);
    connect(_controller, &LoginController::check_finished, this, &AccountsPage::_on_check_finished);
    connect(_controller, &LoginController::batch_progress, this, &AccountsPage::_update_batch_ui);
    connect(_controller, &LoginController::batch_finished, this, &AccountsPage::_on_batch_finished);
    _change_timer = new QTimer(this);
    _change_timer->setSingleShot(true);
    _change_timer->setInterval(0);
    connect(_change_timer, &QTimer::timeout, this, &AccountsPage::_apply_changes);
    connect(&am::AccountEvents::instance(), &am::AccountEvents::accounts_changed, this,
            &AccountsPage::_on_accounts_changed);
    _build_ui();
    refresh();
}

AccountsPage::~AccountsPage() {
    // The wait dialog's rejection must not reach a controller that is being torn down.
    if (_login_dialog)
        disconnect(_login_dialog.data(), nullptr, this, nullptr);
    // It holds the controller, which goes before it among the children.
    delete _relogin_queue.data();
    disconnect(_controller, nullptr, this, nullptr);
}

void AccountsPage::set_scheduler(PublishScheduler* scheduler) {
    _controller->set_scheduler(scheduler);
    if (_scheduler)
        disconnect(_scheduler, nullptr, this, nullptr);
    _scheduler = scheduler;
    if (_scheduler) {
        connect(_scheduler, &PublishScheduler::item_changed, this, &AccountsPage::_update_publish_notes);
        connect(_scheduler, &PublishScheduler::task_changed, this, &AccountsPage::_update_publish_notes);
        connect(_scheduler->pacer(), &PublishPacer::estimates_changed, this,
                &AccountsPage::_update_publish_notes);
    }
    _update_publish_notes();
}

void AccountsPage::_update_publish_notes() {
    // Called from the scheduler's signals: a locked ledger costs the notes, not the process.
    QHash<qint64, QString> notes;
    try {
        notes = account_publish_notes(_scheduler);
    } catch (const std::exception& e) {
        qCWarning(lcAccountsPage).noquote()
            << QStringLiteral("读取账号发布状态失败：%1").arg(QString::fromUtf8(e.what()));
        return;
    }
    if (_model->set_publish_notes(notes))
        _fit_columns();
}

bool AccountsPage::login_in_progress() const {
    return _controller->login_running();
}

bool AccountsPage::is_checking(qint64 account_id) const {
    return _controller->is_checking(account_id);
}

void AccountsPage::_build_ui() {
    auto* layout = ui::make_page_layout(this);
    layout->addWidget(ui::make_label(QStringLiteral("账号管理"), QStringLiteral("pageTitle")));
    layout->addWidget(
        ui::make_label(QStringLiteral("统一管理各平台的账号登录与状态，支持同平台多账号独立隔离环境"),
                       QStringLiteral("pageSubtitle")));

    // The banners share one strip whose height never changes, so the table below stays put
    // when an account turns red or stale.
    _banner_strip = new QWidget(this);
    auto* strip = new QHBoxLayout(_banner_strip);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->setSpacing(8);
    auto make_banner = [this, strip](const QString& name, QFrame*& frame, QLabel*& label) {
        frame = new QFrame(_banner_strip);
        frame->setObjectName(name);
        frame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(16, 10, 16, 10);
        label = new ui::ElidedLabel(frame);
        row->addWidget(label);
        frame->hide();
        strip->addWidget(frame, 1);
    };
    make_banner(QStringLiteral("alertBanner"), _alert_banner, _alert_label);
    make_banner(QStringLiteral("warnBanner"), _warn_banner, _warn_label);
    _alert_banner->ensurePolished();
    _banner_strip->setFixedHeight(_alert_banner->sizeHint().height());
    layout->addWidget(_banner_strip);

    auto* toolbar = new QHBoxLayout();
    toolbar->setSpacing(8);
    _add_button = ui::make_button(QStringLiteral("＋ 添加账号"));
    _add_button->setObjectName(QStringLiteral("addAccountBtn"));
    toolbar->addWidget(_add_button);
    _check_all_button = ui::make_button(QStringLiteral("检测全部"), QStringLiteral("ghostBtn"), this);
    _check_selected_button = ui::make_button(QStringLiteral("检测所选"), QStringLiteral("ghostBtn"), this);
    _relogin_selected_button =
        ui::make_button(QStringLiteral("重新登录所选"), QStringLiteral("ghostBtn"), this);
    _relogin_selected_button->setObjectName(QStringLiteral("reloginSelectedBtn"));
    // The edits of many accounts share one button: the smallest window has room for no more.
    _bulk_button = ui::make_button(QStringLiteral("批量操作"), QStringLiteral("ghostBtn"), this);
    _bulk_button->setObjectName(QStringLiteral("bulkBtn"));
    auto* bulk = new QMenu(_bulk_button);
    _bulk_group_action = bulk->addAction(QStringLiteral("修改分组…"));
    _bulk_group_action->setObjectName(QStringLiteral("bulkGroup"));
    _bulk_remark_action = bulk->addAction(QStringLiteral("修改备注…"));
    _bulk_remark_action->setObjectName(QStringLiteral("bulkRemark"));
    bulk->addSeparator();
    _retire_action = bulk->addAction(QStringLiteral("停用所选"));
    _retire_action->setObjectName(QStringLiteral("retireSelected"));
    _bulk_button->setMenu(bulk);
    for (QPushButton* b : {_check_selected_button, _relogin_selected_button, _bulk_button})
        b->setEnabled(false);
    for (QPushButton* b : {_check_all_button, _check_selected_button, _relogin_selected_button, _bulk_button})
        toolbar->addWidget(b);
    // The counts sit where the buttons leave room; the filters below keep their widths.
    _counts_label = new ui::ElidedLabel(this);
    _counts_label->setObjectName(QStringLiteral("accountCounts"));
    _counts_label->setProperty("class", QStringLiteral("pageSubtitle"));
    _counts_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _counts_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    toolbar->addWidget(_counts_label, 1);
    layout->addLayout(toolbar);

    auto* filters = new QHBoxLayout();
    filters->setSpacing(8);
    filters->addWidget(new QLabel(QStringLiteral("搜索"), this));
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("accountSearch"));
    _search->setPlaceholderText(QStringLiteral("搜索昵称 / 账号名 / 分组 / 备注"));
    // 240 wide where the window allows, narrower in the smallest window rather than pushing the
    // page wider.
    _search->setMinimumWidth(120);
    _search->setMaximumWidth(SEARCH_WIDTH);
    _search->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _search->setClearButtonEnabled(true);
    filters->addWidget(_search, 3);
    // The platform and light filters need no label: their first entries say what they choose.
    auto make_filter = [this, filters](const QString& label, const char* name, int widest) {
        if (!label.isEmpty())
            filters->addWidget(new QLabel(label, this));
        auto* combo = new QComboBox(this);
        combo->setObjectName(QLatin1String(name));
        combo->setMinimumWidth(76);
        combo->setMaximumWidth(widest);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        filters->addWidget(combo, 1);
        return combo;
    };
    _platform_filter = make_filter(QString(), "platformFilter", 130);
    _platform_filter->addItem(QStringLiteral("全部平台"), QString());
    for (const auto& p : platform_catalog::PLATFORMS())
        _platform_filter->addItem(p.label, p.key);
    _light_filter = make_filter(QString(), "lightFilter", 120);
    _light_filter->addItem(QStringLiteral("全部状态"), QString());
    _light_filter->addItem(QStringLiteral("正常"), am::STATUS_GREEN);
    _light_filter->addItem(QStringLiteral("疑似异常"), am::STATUS_YELLOW);
    _light_filter->addItem(QStringLiteral("失效"), am::STATUS_RED);
    _group_filter = make_filter(QStringLiteral("分组"), "groupFilter", GROUP_WIDTH);
    // The search field and the group filter come first for room; these two need only their
    // longest entry.
    for (QComboBox* combo : {_platform_filter, _light_filter}) {
        combo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    }
    _group_filter->addItem(QStringLiteral("全部分组"), QString());
    // Narrows the page to a chosen set (the accounts a batch check did not pass); one click
    // shows everything again.
    _only_button = ui::make_button(QString(), QStringLiteral("ghostBtn"), this);
    _only_button->setObjectName(QStringLiteral("onlyChosenBtn"));
    _only_button->hide();
    filters->addWidget(_only_button);
    connect(_only_button, &QPushButton::clicked, this, [this] { show_only({}, {}); });
    _show_retired = new QCheckBox(QStringLiteral("显示已停用"), this);
    _show_retired->setObjectName(QStringLiteral("showRetired"));
    filters->addWidget(_show_retired);
    filters->addStretch(1);
    layout->addLayout(filters);

    _flash_label = new ui::FlashLabel(this);
    layout->addWidget(_flash_label);

    _table = new QTableView(this);
    _table->setObjectName(QStringLiteral("dataTable"));
    QPointer<LoginController> controller = _controller;
    _model = new AccountsTableModel(
        [controller](qint64 id) { return controller && controller->is_checking(id); }, this);
    _table->setModel(_model);
    _index_of.model = _model;
    _actions = new AccountActionsDelegate(_table);
    _table->setItemDelegate(_actions);
    _table->verticalHeader()->hide();
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->verticalHeader()->setMinimumSectionSize(AccountActionsDelegate::ROW_HEIGHT);
    _table->verticalHeader()->setDefaultSectionSize(AccountActionsDelegate::ROW_HEIGHT);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _table->setWordWrap(false);
    // In the middle: accounts that share a long prefix ("sph_news1", "sph_news2") stay apart.
    _table->setTextElideMode(Qt::ElideMiddle);
    _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QHeaderView* header = _table->horizontalHeader();
    // Sized by _fit_columns: the header's own ResizeToContents asks the delegate for up to a
    // thousand rows on every layout, which is most of a refresh with a large roster.
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setStretchLastSection(false);
    // The style's own minimum (43 px with the CJK fonts under X11) would keep the text columns
    // too wide for the actions to fit the smallest window.
    header->setMinimumSectionSize(qMin(MIN_TEXT_COLUMN, MIN_REMARK_COLUMN));
    // Sorting is the model's own (no proxy): no sort indicator means the roster's order.
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSortIndicatorClearable(true);
    header->setSortIndicator(-1, Qt::AscendingOrder);
    layout->addWidget(_table, 1);
    _table->viewport()->installEventFilter(this);

    connect(header, &QHeaderView::sortIndicatorChanged, this,
            [this, header](int section, Qt::SortOrder order) {
                if (section == Model::ColActions) {
                    header->setSortIndicator(-1, Qt::AscendingOrder);
                    return;
                }
                _model->sort(section, order);
            });
    connect(_add_button, &QPushButton::clicked, this, &AccountsPage::_on_add_clicked);
    connect(_check_all_button, &QPushButton::clicked, this, &AccountsPage::_on_check_all);
    connect(_check_selected_button, &QPushButton::clicked, this, &AccountsPage::_on_check_selected);
    // A long roster costs a read per keystroke; a pause in typing is read once, Enter at once.
    _search_timer = new QTimer(this);
    _search_timer->setSingleShot(true);
    _search_timer->setInterval(SEARCH_DEBOUNCE_MS);
    connect(_search, &QLineEdit::textChanged, _search_timer, qOverload<>(&QTimer::start));
    connect(_search, &QLineEdit::returnPressed, this, &AccountsPage::refresh);
    connect(_search_timer, &QTimer::timeout, this, &AccountsPage::refresh);
    for (QComboBox* combo : {_group_filter, _platform_filter, _light_filter})
        connect(combo, &QComboBox::currentIndexChanged, this, &AccountsPage::refresh);
    connect(_show_retired, &QCheckBox::toggled, this, &AccountsPage::refresh);
    connect(_bulk_group_action, &QAction::triggered, this, [this] { _on_bulk_edit(true); });
    connect(_bulk_remark_action, &QAction::triggered, this, [this] { _on_bulk_edit(false); });
    connect(_retire_action, &QAction::triggered, this, &AccountsPage::_on_retire_selected);
    connect(_relogin_selected_button, &QPushButton::clicked, this, &AccountsPage::_on_relogin_selected);
    connect(_actions, &AccountActionsDelegate::action_triggered, this,
            [this](int action, const QModelIndex& index) { _on_action(index.row(), action); });
    connect(_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AccountsPage::_update_batch_ui);
    connect(_model, &QAbstractItemModel::modelReset, this, &AccountsPage::_update_batch_ui);
}

AccountsPage::ReadStamp AccountsPage::_read_stamp() const {
    // Every write of this process to the roster goes through the account manager and is applied
    // as it comes; what this catches is anything else: another program (data_version) or a
    // write on this connection that bypassed it (total_changes).
    Database& db = Database::instance();
    return {sqlite3_total_changes64(db.conn()),
            db.scalar(QStringLiteral("PRAGMA data_version")).toLongLong()};
}

namespace {

bool same_filter(const am::ListFilter& a, const am::ListFilter& b) {
    return a.search == b.search && a.group == b.group && a.platform == b.platform && a.light == b.light &&
           a.retired == b.retired;
}

} // namespace

void AccountsPage::refresh() {
    // Whatever was typed so far is read now; a pending debounced read would only repeat it.
    _search_timer->stop();
    am::ListFilter filter = _current_filter();
    bool count_from_list = false;
    try {
        const ReadStamp stamp = _read_stamp();
        // Nothing changed since the last read (changes that came as notices are in already): a
        // refresh reads nothing, but lights may have aged.
        if (_list_stamp && *_list_stamp == stamp && same_filter(filter, _read_filter) &&
            _only_ids == _read_only) {
            _apply_changes();
            _age_lights();
            _update_publish_notes();
            return;
        }
        // Unfiltered, the list is every account in use: the counts come from it, not from a
        // second pass over the table.
        const bool whole = filter.search.isEmpty() && filter.group.isEmpty() && filter.platform.isEmpty() &&
                           filter.light.isEmpty() && !filter.retired && _only_ids.isEmpty();
        const bool recount = !_count_stamp || !(*_count_stamp == stamp);
        count_from_list = recount && whole;
        if (count_from_list) {
            _counts = {};
            _counts.retired = am::count_retired();
            _count_stamp = stamp;
        } else {
            if (recount) {
                _counts = am::count_accounts();
                _count_stamp = stamp;
            }
            _show_counts(); // the counts line follows the chosen platform
        }
        filter = _current_filter(); // a group that is gone falls back to all groups
        // Filters narrow the roster held from the last read: a keystroke in the search field
        // costs a pass over memory, not a read of the whole table.
        if (!_roster_stamp || !(*_roster_stamp == stamp) || _roster_retired != filter.retired) {
            _roster.clear();
            am::ListFilter all;
            all.retired = filter.retired;
            _roster = am::list_account_lines(all);
            _roster_lights.clear(); // taken again below, for the roster just read
            _roster_stamp = stamp;
            _roster_retired = filter.retired;
        }
        _list_stamp = stamp;
        _read_filter = filter;
        _read_only = _only_ids;
    } catch (const std::exception& e) {
        qCCritical(lcAccountsPage).noquote()
            << QStringLiteral("账号列表读取失败：%1").arg(QString::fromUtf8(e.what()));
        dialogs::critical(this, QStringLiteral("读取失败"),
                          QStringLiteral("账号列表读取失败：%1").arg(QString::fromUtf8(e.what())));
        return;
    }

    // Whatever changed before this read is in it.
    _change_timer->stop();
    _changed.clear();
    _changed_all = false;
    const QDateTime now = clock::now();
    // A changed stale limit shows at once, not a minute later.
    QList<int> days{am::stale_days(QString())};
    for (const auto& p : platform_catalog::PLATFORMS())
        days << am::stale_days(p.key);
    if (_roster_lights.size() != qsizetype(_roster.size()) || !_roster_lights_at.isValid() ||
        qAbs(_roster_lights_at.secsTo(now)) >= 60 || days != _roster_lights_days) {
        _roster_lights_days = days;
        _roster_lights.clear();
        _roster_lights.reserve(qsizetype(_roster.size()));
        for (const am::AccountLine& line : _roster)
            _roster_lights.append(am::display_status(line, now));
        _roster_lights_at = now;
    }
    std::vector<am::AccountLine> shown;
    _lights.clear();
    const bool only = !_only_ids.isEmpty();
    const am::Matcher passes(filter);
    for (size_t i = 0; i < _roster.size(); ++i) {
        const am::AccountLine& line = _roster[i];
        if (only && !_only_ids.contains(line.id))
            continue;
        const QString& light = _roster_lights[qsizetype(i)];
        if (!passes(line, light))
            continue;
        shown.push_back(line);
        _lights.append(light);
    }
    // When the lights were taken, so that _age_lights takes them again a minute after that.
    _lights_at = _roster_lights_at;
    if (count_from_list) {
        tally_all(_counts, shown, _lights);
        _show_counts();
    }
    _model->set_accounts(std::move(shown), _lights);
    _update_publish_notes();
    _fit_columns();
    _update_banners();
}

void AccountsPage::_age_lights() {
    // A green light turns yellow with time alone; a minute is finer than any rule counts.
    const QDateTime now = clock::now();
    if (_lights_at.isValid() && qAbs(_lights_at.secsTo(now)) < 60)
        return;
    _lights_at = now;
    bool changed = false;
    for (size_t i = 0; i < _model->rows().size(); ++i) {
        const QString light = am::display_status(_model->rows()[i], now);
        if (light == _lights[qsizetype(i)])
            continue;
        tally(_counts, _model->rows()[i], _lights[qsizetype(i)], -1);
        tally(_counts, _model->rows()[i], light, 1);
        _lights[qsizetype(i)] = light;
        _model->update_account(_model->rows()[i], light);
        changed = true;
    }
    if (changed) {
        _show_counts();
        _update_banners();
    }
}

am::ListFilter AccountsPage::_current_filter() const {
    am::ListFilter filter;
    filter.search = _search->text().trimmed();
    filter.group = _group_filter->currentData().toString();
    filter.platform = _platform_filter->currentData().toString();
    filter.light = _light_filter->currentData().toString();
    filter.retired = _show_retired->isChecked();
    return filter;
}

void AccountsPage::_show_counts() {
    const QSignalBlocker block_groups(_group_filter), block_platforms(_platform_filter),
        block_lights(_light_filter);
    // Groups come and go with edits: rebuilt in natural order, the choice kept while it exists.
    const QString wanted_group = _group_filter->currentData().toString();
    QStringList names;
    for (auto it = _counts.groups.cbegin(); it != _counts.groups.cend(); ++it)
        if (!it.key().isEmpty())
            names << it.key();
    _group_names = am::sorted_groups(names);
    _group_filter->clear();
    _group_filter->addItem(QStringLiteral("全部分组"), QString());
    for (const QString& group : std::as_const(_group_names))
        _group_filter->addItem(QStringLiteral("%1 (%2)").arg(group).arg(_counts.groups.value(group)), group);
    const int at = wanted_group.isEmpty() ? 0 : _group_filter->findData(wanted_group);
    _group_filter->setCurrentIndex(at < 0 ? 0 : at);

    for (int i = 1; i < _platform_filter->count(); ++i) {
        const QString key = _platform_filter->itemData(i).toString();
        _platform_filter->setItemText(i, QStringLiteral("%1 (%2)")
                                             .arg(platform_catalog::label(key))
                                             .arg(_counts.platforms.value(key).total));
    }
    const QString platform = _platform_filter->currentData().toString();
    const am::LightCounts c = platform.isEmpty() ? _counts.all : _counts.platforms.value(platform);
    const int per_light[] = {c.total, c.green, c.yellow, c.red};
    for (int i = 0; i < _light_filter->count() && i < 4; ++i) {
        static const QString names[] = {QStringLiteral("全部状态"), QStringLiteral("正常"),
                                        QStringLiteral("疑似异常"), QStringLiteral("失效")};
        // "全部状态" needs no number: the counts line says it beside the buttons.
        _light_filter->setItemText(i, i == 0 ? names[i]
                                             : QStringLiteral("%1 (%2)").arg(names[i]).arg(per_light[i]));
    }

    QString text = platform.isEmpty()
                       ? QStringLiteral("共 %1").arg(c.total)
                       : QStringLiteral("%1 %2").arg(platform_catalog::label(platform)).arg(c.total);
    text += QStringLiteral(" · 正常 %1 · 疑似 %2 · 失效 %3").arg(c.green).arg(c.yellow).arg(c.red);
    if (platform.isEmpty()) {
        QStringList parts;
        for (auto it = _counts.platforms.cbegin(); it != _counts.platforms.cend(); ++it)
            if (it.value().total > 0)
                parts << QStringLiteral("%1 %2").arg(platform_catalog::label(it.key())).arg(it.value().total);
        if (!parts.isEmpty())
            text += QStringLiteral("｜") + parts.join(QStringLiteral(" · "));
    }
    if (_counts.retired > 0)
        text += QStringLiteral("｜已停用 %1").arg(_counts.retired);
    static_cast<ui::ElidedLabel*>(_counts_label)->setText(text);
    _counts_label->setToolTip(text);
}

void AccountsPage::_refresh_keeping_view() {
    QList<qint64> selected;
    for (const QModelIndex& index : _table->selectionModel()->selectedRows())
        selected << index.data(Model::AccountIdRole).toLongLong();
    const qint64 current = _table->currentIndex().data(Model::AccountIdRole).toLongLong();
    const int scroll = _table->verticalScrollBar()->value();
    refresh();
    QItemSelection selection;
    for (qint64 id : std::as_const(selected)) {
        const int row = _model->row_of(id);
        if (row >= 0)
            selection.select(_model->index(row, 0), _model->index(row, Model::ColumnCount - 1));
    }
    _table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (const int row = _model->row_of(current); row >= 0)
        _table->selectionModel()->setCurrentIndex(_model->index(row, 0), QItemSelectionModel::NoUpdate);
    _table->verticalScrollBar()->setValue(scroll);
}

void AccountsPage::_on_accounts_changed(const QList<qint64>& ids) {
    if (ids.isEmpty())
        _changed_all = true;
    for (qint64 id : ids)
        _changed.insert(id);
    _change_timer->start();
}

void AccountsPage::_apply_changes() {
    _change_timer->stop();
    if (!_changed_all && _changed.isEmpty())
        return;
    // Slot of a timer: a locked database costs this update, not the process.
    try {
        if (_changed_all) {
            _refresh_keeping_view();
            return;
        }
        const QList<qint64> ids(_changed.cbegin(), _changed.cend());
        _changed.clear();
        const std::vector<am::AccountLine> lines = am::account_lines_by_id(ids);
        const QDateTime now = clock::now();
        const am::ListFilter filter = _current_filter();
        QSet<qint64> found;
        bool reread = false;
        bool recount = false;
        bool widen = false;
        const QFontMetrics metrics(_table->font());
        for (const am::AccountLine& line : lines) {
            found.insert(line.id);
            const QString light = am::display_status(line, now);
            const auto at = _index_of.constFind(line.id);
            if (at == _index_of.cend()) {
                // Joins the page (added, or it now passes the filter): its place is the roster's.
                reread = reread || (am::matches(line, light, filter) &&
                                    (_only_ids.isEmpty() || _only_ids.contains(line.id)));
                recount = true; // counted, but not as what it was
                continue;
            }
            tally(_counts, _model->rows()[size_t(*at)], _lights[*at], -1);
            tally(_counts, line, light, 1);
            // A row that no longer passes the filter leaves (the read keeps selection and scroll).
            if (!am::matches(line, light, filter)) {
                reread = true;
                continue;
            }
            _lights[*at] = light;
            _model->update_account(line, light);
            const int row = _model->row_of(line.id);
            QHeaderView* header = _table->horizontalHeader();
            for (int c :
                 {int(Model::ColStatus), int(Model::ColNickname), int(Model::ColName), int(Model::ColGroup)})
                widen = widen || metrics.horizontalAdvance(_model->index(row, c).data().toString()) >
                                     header->sectionSize(c);
        }
        for (qint64 id : ids)
            reread = reread || (!found.contains(id) && _index_of.contains(id)); // deleted
        if (reread) {
            _refresh_keeping_view();
            return;
        }
        if (widen)
            _fit_columns();
        if (recount)
            _counts = am::count_accounts();
        // What changed is shown now: the next refresh with the same filters need not read.
        if (_list_stamp)
            _list_stamp = _count_stamp = _read_stamp();
        _show_counts();
        _update_banners();
    } catch (const std::exception& e) {
        qCWarning(lcAccountsPage).noquote()
            << QStringLiteral("账号变更读取失败：%1").arg(QString::fromUtf8(e.what()));
    }
}

void AccountsPage::apply_filter(const PageFilter& filter) {
    const QString& status = filter.status;
    {
        const QSignalBlocker block_search(_search), block_group(_group_filter);
        _search->clear();
        _group_filter->setCurrentIndex(0);
    }
    refresh();
    if (status.isEmpty())
        return;
    QItemSelection selection;
    int first = -1;
    const QDateTime now = clock::now();
    for (int row = 0; row < _model->rowCount(); ++row) {
        const int at = _model->account_index(row);
        if (at < 0 || am::display_status(_model->rows()[size_t(at)], now) != status)
            continue;
        selection.select(_model->index(row, 0), _model->index(row, Model::ColumnCount - 1));
        if (first < 0)
            first = row;
    }
    _table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (first >= 0) {
        _table->selectionModel()->setCurrentIndex(_model->index(first, 0), QItemSelectionModel::NoUpdate);
        _table->scrollTo(_model->index(first, 0));
    }
}

void AccountsPage::_fit_columns() {
    fit_account_columns(_table, _model, _actions);
}

void AccountsPage::_update_banners() {
    const BannerTexts texts = account_banner_texts(_model->rows(), _lights);
    if (!texts.red.isEmpty())
        static_cast<ui::ElidedLabel*>(_alert_label)->setText(texts.red);
    _alert_banner->setVisible(!texts.red.isEmpty());
    if (!texts.stale.isEmpty())
        static_cast<ui::ElidedLabel*>(_warn_label)->setText(texts.stale);
    _warn_banner->setVisible(!texts.stale.isEmpty());
}

void AccountsPage::_flash(const QString& text) {
    _flash_label->flash(text);
}

// Row is the table's row as displayed, and the result is in viewport coordinates. It is an empty
// rectangle when the row does not offer the action at present.
QRect AccountsPage::action_button_rect(int row, Action action) const {
    const QModelIndex index = _model->index(row, Model::ColActions);
    for (const auto& button : _actions->buttons(_table->visualRect(index), index))
        if (button.action == int(action))
            return button.rect;
    return {};
}

// Catches the viewport rather than the page, because the viewport also changes width when the
// vertical scroll bar appears or goes. The event is passed on, so the table still handles it.
bool AccountsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _table->viewport() && event->type() == QEvent::Resize)
        _fit_columns();
    return QWidget::eventFilter(watched, event);
}

void AccountsPage::_on_action(int row, int action) {
    const int at = _model->account_index(row);
    if (at < 0 || size_t(at) >= _model->rows().size() || !_model->action_enabled(row, action))
        return;
    const Row account = to_row(_model->rows()[size_t(at)]);
    try {
        switch (action) {
        case Model::ReloginAction: {
            LoginRequest request;
            request.account_id = account.value(QStringLiteral("id")).toLongLong();
            request.platform = text_of(account, "platform");
            request.account_name = text_of(account, "account_name");
            request.nickname = text_of(account, "nickname");
            _start_login(request);
            break;
        }
        case Model::CheckAction:
            _start_check(account);
            break;
        case Model::CancelCheckAction:
            _controller->cancel_check(account.value(QStringLiteral("id")).toLongLong());
            break;
        case Model::EditAction:
            _on_edit(account);
            break;
        case Model::DeleteAction:
            _on_delete(account);
            break;
        case Model::RestoreAction:
            am::restore_account(account.value(QStringLiteral("id")).toLongLong());
            _flash(QStringLiteral("已启用账号「%1」").arg(label_of(account)));
            _refresh_keeping_view();
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        qCCritical(lcAccountsPage).noquote()
            << QStringLiteral("操作失败：%1").arg(QString::fromUtf8(e.what()));
        dialogs::critical(this, QStringLiteral("操作失败"), QString::fromUtf8(e.what()));
    }
}

QList<qint64> AccountsPage::_selected_ids() const {
    QList<int> rows;
    for (const QModelIndex& index : _table->selectionModel()->selectedRows())
        rows << index.row();
    std::sort(rows.begin(), rows.end());
    QList<qint64> ids;
    for (int row : std::as_const(rows))
        ids << _model->index(row, 0).data(Model::AccountIdRole).toLongLong();
    return ids;
}

void AccountsPage::_on_bulk_edit(bool group) {
    const QList<qint64> ids = _selected_ids();
    if (ids.isEmpty())
        return;
    // Offered as it stands when every chosen account shares it.
    QSet<QString> values;
    for (qint64 id : ids)
        if (const auto at = _index_of.constFind(id); at != _index_of.cend())
            values.insert(group ? _model->rows()[size_t(*at)].group_name
                                : _model->rows()[size_t(*at)].remark);
    const QString current = values.size() == 1 ? *values.cbegin() : QString();
    BulkEditDialog dialog(group ? BulkEditDialog::Group : BulkEditDialog::Remark, int(ids.size()), current,
                          _group_names, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const QString value = dialog.value();
    try {
        if (group)
            am::update_accounts(ids, value, std::nullopt);
        else
            am::update_accounts(ids, std::nullopt, value);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("保存失败"),
                          QStringLiteral("%1\n所选账号均未修改。").arg(e.user_text()));
        return;
    }
    const QString what = group ? QStringLiteral("分组") : QStringLiteral("备注");
    _flash(value.isEmpty() ? QStringLiteral("已清除 %1 个账号的%2").arg(ids.size()).arg(what)
                           : QStringLiteral("已将 %1 个账号的%2改为「%3」").arg(ids.size()).arg(what, value));
    _refresh_keeping_view();
}

void AccountsPage::_on_retire_selected() {
    const QList<qint64> ids = _selected_ids();
    if (ids.isEmpty())
        return;
    QList<qint64> retired, in_use;
    for (qint64 id : ids)
        if (const auto at = _index_of.constFind(id); at != _index_of.cend())
            (_model->rows()[size_t(*at)].retired() ? retired : in_use) << id;
    if (!in_use.isEmpty() && !retired.isEmpty())
        return;
    const bool restore = in_use.isEmpty();
    if (!restore && !dialogs::ask_yes_no(
                        this, QStringLiteral("停用账号"),
                        QStringLiteral("停用所选 %1 个账号？\n\n停用后不再出现在发布选择、检测与默认列表中，"
                                       "发布历史与登录凭据保留；勾选「显示已停用」可随时启用。")
                            .arg(in_use.size())))
        return;
    int done = 0;
    QStringList refused;
    for (qint64 id : restore ? retired : in_use) {
        try {
            restore ? am::restore_account(id) : am::retire_account(id);
            ++done;
        } catch (const Error& e) {
            const auto at = _index_of.constFind(id);
            refused << QStringLiteral("%1：%2").arg(
                at == _index_of.cend() ? QString::number(id) : label_of(to_row(_model->rows()[size_t(*at)])),
                e.user_text());
        }
    }
    if (!refused.isEmpty())
        dialogs::warning(this, restore ? QStringLiteral("启用失败") : QStringLiteral("停用失败"),
                         refused.join(QLatin1Char('\n')));
    if (done > 0)
        _flash(restore ? QStringLiteral("已启用 %1 个账号").arg(done)
                       : QStringLiteral("已停用 %1 个账号，勾选「显示已停用」可查看与启用").arg(done));
    _refresh_keeping_view();
}

void AccountsPage::_on_relogin_selected() {
    if (login_in_progress()) {
        dialogs::information(this, QStringLiteral("请稍候"),
                             QStringLiteral("当前已有账号正在登录，请先完成或取消。"));
        return;
    }
    QList<LoginRequest> requests;
    for (qint64 id : _selected_ids()) {
        const auto at = _index_of.constFind(id);
        if (at == _index_of.cend() || _model->rows()[size_t(*at)].retired())
            continue;
        const am::AccountLine& line = _model->rows()[size_t(*at)];
        LoginRequest request;
        request.account_id = line.id;
        request.platform = line.platform;
        request.account_name = line.account_name;
        request.nickname = line.nickname;
        requests << request;
    }
    if (requests.isEmpty())
        return;
    if (requests.size() == 1) {
        _start_login(requests.first());
        return;
    }
    auto* dialog = new ReloginQueueDialog(_controller, requests, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _relogin_queue = dialog;
    _add_button->setEnabled(false);
    connect(dialog, &ReloginQueueDialog::queue_finished, this, [this](int ok, int failed, int skipped) {
        _flash(QStringLiteral("批量重新登录结束：成功 %1 个，失败 %2 个，跳过 %3 个")
                   .arg(ok)
                   .arg(failed)
                   .arg(skipped));
        _add_button->setEnabled(true);
        _update_batch_ui();
    });
    connect(dialog, &QDialog::finished, this, [this] {
        _add_button->setEnabled(!login_in_progress());
        _update_batch_ui();
    });
    // Window-modal without a nested event loop, as the single login's wait.
    dialog->open();
    dialog->start();
    _update_batch_ui();
}

void AccountsPage::_on_add_clicked() {
    if (login_in_progress()) {
        dialogs::information(this, QStringLiteral("请稍候"),
                             QStringLiteral("当前已有账号正在登录，请先完成或取消。"));
        return;
    }
    AddAccountDialog dialog(_group_names, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const NewAccount values = dialog.values();
    LoginRequest request;
    request.platform = values.platform;
    request.account_name = values.account_name;
    request.nickname = values.nickname;
    request.group_name = values.group_name;
    request.remark = values.remark;
    _start_login(request);
}

void AccountsPage::_on_edit(const Row& account) {
    EditAccountDialog dialog(account, _group_names, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const EditAccountDialog::Values values = dialog.values();
    try {
        am::update_account(account.value(QStringLiteral("id")).toLongLong(), values.nickname,
                           values.group_name, values.remark);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("保存失败"), e.user_text());
    }
    _refresh_keeping_view(); // groups may have come or gone
}

void AccountsPage::_on_delete(const Row& account) {
    const qint64 id = account.value(QStringLiteral("id")).toLongLong();
    if (is_checking(id)) {
        dialogs::information(this, QStringLiteral("请稍候"),
                             QStringLiteral("该账号正在检测，请等检测结束后再删除。"));
        return;
    }
    const QString label = label_of(account);
    // An account with history cannot go; retiring it is what takes it out of the way.
    bool history = false;
    try {
        history = am::has_history(id);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("删除失败"), e.user_text());
        return;
    }
    if (history) {
        if (!account.value(QStringLiteral("retired_at")).toString().isEmpty()) {
            dialogs::information(
                this, QStringLiteral("无法删除"),
                QStringLiteral("「%1」有发布历史，不能删除；它已停用，不会再出现在发布与检测中。")
                    .arg(label));
            return;
        }
        if (!dialogs::ask_yes_no(
                this, QStringLiteral("无法删除，改为停用？"),
                QStringLiteral("「%1 / %2」有发布历史，删除会丢失这些记录的归属，因此不能删除。\n\n"
                               "改为停用：账号、历史与登录凭据都保留，但不再出现在发布选择、"
                               "检测与默认列表中；以后可在「显示已停用」中启用。")
                    .arg(platform_catalog::label(text_of(account, "platform")), label)))
            return;
        try {
            am::retire_account(id);
        } catch (const Error& e) {
            dialogs::critical(this, QStringLiteral("停用失败"), e.user_text());
            return;
        }
        _flash(QStringLiteral("已停用账号「%1」，发布历史与凭据均保留").arg(label));
        _refresh_keeping_view();
        return;
    }
    const QString question =
        QStringLiteral("确定删除「%1 / %2」吗？\n\n将同时清理该账号的登录环境（凭据文件与二维码临时图），"
                       "此操作不可恢复。")
            .arg(platform_catalog::label(text_of(account, "platform")), label);
    if (!dialogs::ask_yes_no(this, QStringLiteral("删除账号"), question))
        return;
    try {
        am::delete_account(id);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("删除失败"), e.user_text());
        return;
    }
    _flash(QStringLiteral("已删除账号「%1」并清理其登录环境").arg(label));
    _apply_changes();
}

// ---------------------------------------------------------------------------------------------
// Login

void AccountsPage::_start_login(const LoginRequest& request) {
    if (const auto refusal = _controller->start_login(request)) {
        show_box(this, *refusal);
        return;
    }
    _add_button->setEnabled(false);
    auto* dialog =
        new LoginProgressDialog(request.platform,
                                request.nickname.isEmpty() || request.nickname == request.account_name
                                    ? request.account_name
                                    : QStringLiteral("%1（%2）").arg(request.nickname, request.account_name),
                                LoginController::login_headless(), this);
    dialog->set_qr_image(_controller->login_qr_image());
    connect(_controller, &LoginController::login_qr_changed, dialog, &LoginProgressDialog::set_qr_image);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _login_dialog = dialog;
    connect(dialog, &QDialog::rejected, _controller, &LoginController::cancel_login);
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (_login_dialog == dialog)
            _login_dialog = nullptr;
    });
    // Window-modal without a nested event loop: process notifications keep flowing.
    dialog->open();
}

void AccountsPage::_close_login_dialog() {
    if (!_login_dialog)
        return;
    QPointer<LoginProgressDialog> dialog = _login_dialog;
    // Cleared before done(), which emits its signals synchronously; the handlers then already see
    // that no login dialog is open. Closing with Rejected also emits rejected, so cancel_login is
    // called even though the outcome is already known.
    _login_dialog = nullptr;
    if (dialog)
        dialog->done(QDialog::Rejected);
}

void AccountsPage::_on_login_finished(const LoginOutcome& outcome) {
    // The queue's window says how each of its logins ended; the roster rows follow on their own.
    if (_relogin_queue && !_relogin_queue->finished_all()) {
        _apply_changes();
        return;
    }
    _add_button->setEnabled(true);
    _close_login_dialog();
    const LoginRequest& req = outcome.request;
    const pa::EngineResult& result = outcome.result;
    switch (outcome.kind) {
    case LoginOutcome::Cancelled:
        _flash(req.relogin() ? QStringLiteral("已取消重新登录：%1，账号未变更").arg(req.label())
                             : QStringLiteral("已取消登录，已清理临时文件"));
        _apply_changes();
        break;
    case LoginOutcome::Added:
        _apply_changes();
        dialogs::information(this, QStringLiteral("添加成功"),
                             QStringLiteral("账号「%1」已加入花名册，环境隔离文件已生成。").arg(req.label()));
        break;
    case LoginOutcome::Relogged:
        _apply_changes();
        dialogs::information(this, QStringLiteral("重新登录成功"),
                             QStringLiteral("账号「%1」已重新登录，状态灯已恢复绿色。").arg(req.label()));
        break;
    case LoginOutcome::AddRefused:
        _apply_changes();
        dialogs::critical(this, QStringLiteral("入册失败"),
                          QStringLiteral("登录成功但账号入册失败：%1").arg(outcome.error));
        break;
    case LoginOutcome::Failed:
        _apply_changes();
        dialogs::warning(this, QStringLiteral("登录失败"),
                         !result.reason.isEmpty() ? result.reason
                         : req.relogin() ? QStringLiteral("登录未完成，账号未变更。可稍后重试。")
                                         : QStringLiteral("登录未完成，已清理临时文件。可稍后重试。"));
        break;
    case LoginOutcome::Unknown:
        _flash(QStringLiteral("登录结果待确认：%1 %2").arg(result.reason, result.detail).trimmed());
        _apply_changes();
        dialogs::warning(this, QStringLiteral("结果待确认"),
                         QStringLiteral("%1\n%"
                                        "2\n\n无法确认登录是否完成（铁律：不自动判定成功）。若列表中已出现该"
                                        "账号，可点击「检测」核实。")
                             .arg(result.reason, result.detail));
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Check

void AccountsPage::_start_check(const Row& account) {
    const qint64 id = account.value(QStringLiteral("id")).toLongLong();
    if (is_checking(id))
        return;
    // A refusal is shown before anything on the page changes. Only a check that has started gets
    // the progress text and the repaint that brings the row's buttons up to date.
    if (const auto refusal =
            _controller->start_check(id, text_of(account, "platform"), text_of(account, "account_name"))) {
        show_box(this, *refusal);
        return;
    }
    _flash(QStringLiteral("正在检测：%1（检测窗口打开期间请勿操作平台登录）").arg(label_of(account)));
    _model->actions_changed(id);
}

void AccountsPage::_on_check_finished(const CheckOutcome& outcome) {
    const QString& name = outcome.account_name;
    if (!outcome.in_batch) {
        if (!outcome.error.isEmpty())
            _flash(QStringLiteral("检测结果未能保存：%1（%2）").arg(name, outcome.error));
        else if (outcome.cancelled)
            _flash(QStringLiteral("已取消检测：%1，未变更状态灯").arg(name));
        else if (outcome.result.state == QLatin1String("success"))
            _flash(QStringLiteral("检测通过：%1，状态灯已恢复绿色").arg(name));
        else if (outcome.result.state == QLatin1String("failed"))
            _flash(QStringLiteral("检测失效：%1 已标红置顶，请重新登录").arg(name));
        else
            _flash(
                QStringLiteral("检测未定：%1 状态未知（%2），未变更状态灯").arg(name, outcome.result.reason));
    }
    // A changed light came through the roster's own notice; the row's buttons change here.
    _model->actions_changed(outcome.account_id);
    _apply_changes();
}

void AccountsPage::_on_check_all() {
    if (_controller->batch_running()) {
        _controller->cancel_batch();
        return;
    }
    std::vector<am::AccountLine> targets;
    for (const am::AccountLine& line : _model->rows())
        if (!line.retired())
            targets.push_back(line);
    // A large roster takes long enough that starting it by mistake costs the afternoon.
    if (int(targets.size()) > CONFIRM_CHECKS_ABOVE &&
        !dialogs::ask_yes_no(
            this, QStringLiteral("检测全部"),
            QStringLiteral("将检测 %1 个账号（每次同时 %2 个），预计约需 %3。\n\n"
                           "检测期间可随时点「停止检测」。确定开始吗？")
                .arg(targets.size())
                .arg(LoginController::BATCH_PARALLEL)
                .arg(ui_duration(LoginController::estimated_batch_sec(int(targets.size()))))))
        return;
    _start_batch(targets);
}

void AccountsPage::_on_check_selected() {
    std::vector<am::AccountLine> chosen;
    const QModelIndexList rows = _table->selectionModel()->selectedRows();
    QList<int> ordered;
    for (const QModelIndex& index : rows)
        ordered << index.row();
    std::sort(ordered.begin(), ordered.end());
    for (int row : ordered) {
        const int at = _model->account_index(row);
        if (at >= 0 && size_t(at) < _model->rows().size())
            chosen.push_back(_model->rows()[size_t(at)]);
    }
    _start_batch(chosen);
}

void AccountsPage::_start_batch(const std::vector<am::AccountLine>& accounts) {
    // The targets hold their own copies of what a check needs, so refreshes during the batch may
    // replace _accounts freely. An empty list is passed on as well, and the controller's answer
    // decides what happens.
    QList<LoginController::Target> targets;
    targets.reserve(qsizetype(accounts.size()));
    for (const am::AccountLine& line : accounts)
        targets.append({line.id, line.platform, line.account_name});
    if (const auto refusal = _controller->start_batch(targets)) {
        show_box(this, *refusal);
        return;
    }
    _update_batch_ui();
}

void AccountsPage::_update_batch_ui() {
    const bool running = _controller->batch_running();
    _check_all_button->setText(running ? QStringLiteral("停止检测（%1/%2）")
                                             .arg(_controller->batch_done())
                                             .arg(_controller->batch_total())
                                       : QStringLiteral("检测全部"));
    _check_all_button->setEnabled(running || _model->rowCount() > 0);
    const bool chosen = _table->selectionModel()->hasSelection();
    bool any_retired = false, any_in_use = false;
    for (const QModelIndex& index : _table->selectionModel()->selectedRows()) {
        const auto at = _index_of.constFind(index.data(Model::AccountIdRole).toLongLong());
        if (at != _index_of.cend())
            (_model->rows()[size_t(*at)].retired() ? any_retired : any_in_use) = true;
    }
    _check_selected_button->setEnabled(!running && any_in_use);
    _relogin_selected_button->setEnabled(any_in_use && !login_in_progress());
    _bulk_button->setEnabled(chosen);
    // One entry for both ways: what the selection is now decides which.
    _retire_action->setText(any_retired && !any_in_use ? QStringLiteral("启用所选")
                                                       : QStringLiteral("停用所选"));
    _retire_action->setEnabled(chosen && !(any_retired && any_in_use));
    // Checks of the batch start and end without a refresh; their rows show it.
    _table->viewport()->update();
}

void AccountsPage::_on_batch_finished(const BatchSummary& summary) {
    _update_batch_ui();
    _flash(QStringLiteral("批量检测完成：共 %1 个账号，正常 %2 个，失效 %3 个，未定 %4 个")
               .arg(summary.total)
               .arg(summary.valid)
               .arg(summary.invalid)
               .arg(summary.undecided));
    _apply_changes();
    if (summary.problems.isEmpty())
        return;
    QStringList lines;
    QSet<qint64> ids;
    for (const BatchSummary::Problem& p : summary.problems) {
        ids.insert(p.account_id);
        QString who = p.account_name;
        if (const auto at = _index_of.constFind(p.account_id); at != _index_of.cend())
            who = QStringLiteral("%1 · %2").arg(platform_catalog::label(_model->rows()[size_t(*at)].platform),
                                                label_of(to_row(_model->rows()[size_t(*at)])));
        lines << QStringLiteral("%1  %2%3")
                     .arg(p.invalid ? QStringLiteral("【失效】") : QStringLiteral("【未定】"), who,
                          p.reason.isEmpty() ? QString() : QStringLiteral("：") + p.reason);
    }
    CheckSummaryDialog dialog(summary.total, summary.valid, summary.invalid, summary.undecided, lines, this);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return;
    show_only(ids, QStringLiteral("本次检测未通过"));
}

void AccountsPage::show_only(const QSet<qint64>& ids, const QString& why) {
    _only_ids = ids;
    _only_button->setText(QStringLiteral("仅看%1的 %2 个 ✕").arg(why).arg(ids.size()));
    _only_button->setVisible(!ids.isEmpty());
    refresh();
}

} // namespace tarn
