#include "ui/pages/home_page.h"

#include "core/clock.h"
#include "core/platform_catalog.h"
#include "core/settings.h"
#include "core/states.h"
#include "core/version.h"
#include "db/database.h"
#include "publish/alerts.h"
#include "ui/common.h"

#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>

Q_LOGGING_CATEGORY(lcHome, "tarn.ui.pages.home_page")

namespace tarn {

namespace {

// One counter card. The key finds its value label again on refresh, and the SQL must return its
// number in the first column of its first row, since nothing else is read.
struct Counter {
    const char* key;
    const char* caption;
    const char* sql;
};

const Counter COUNTERS[] = {
    {"accounts", "账号数", "SELECT COUNT(*) FROM accounts"},
    {"contents", "内容数", "SELECT COUNT(*) FROM contents"},
    {"tasks", "发布任务数", "SELECT COUNT(*) FROM publish_tasks"},
};

// A slot in Counts belongs to the entry with the same index in COUNTERS, so both readers must walk
// the table in the same order. An empty slot means not read, which is different from a count of 0.
constexpr std::size_t COUNTER_COUNT = std::size(COUNTERS);
using Counts = std::array<std::optional<qint64>, COUNTER_COUNT>;

// Guards g_prefetch, and stays held while a caller waits for the result, so a second caller blocks
// until the first one has emptied the future.
std::mutex g_prefetch_lock;
std::future<Counts> g_prefetch;

// Runs on the prefetch thread: no logging and no Qt objects; a count it cannot read stays empty
// and the page reads (and reports) it itself.
Counts read_counts_alone(const QByteArray& path) {
    Counts counts;
    sqlite3* conn = nullptr;
    // The connection is opened without SQLite's own mutex, which works because it is opened, used
    // and closed within this one call and never handed to another thread.
    if (sqlite3_open_v2(path.constData(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK) {
        // A table locked by a writer is retried for up to about two seconds before the statement
        // gives up and its slot stays empty.
        sqlite3_busy_timeout(conn, 2000);
        for (std::size_t i = 0; i < COUNTER_COUNT; ++i) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(conn, COUNTERS[i].sql, -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                counts[i] = sqlite3_column_int64(stmt, 0);
            // Finalizing a null statement does nothing, so this also covers a failed prepare.
            sqlite3_finalize(stmt);
        }
    }
    // Sits outside the success branch because SQLite usually hands back a handle even when opening
    // fails, and that handle must be closed too. Closing null is harmless.
    sqlite3_close(conn);
    return counts;
}

// A page whose first fill waits for a prefetch still reading; the discard leaves that read to it.
bool g_fill_waiting = false;

bool prefetch_running() {
    std::lock_guard lock(g_prefetch_lock);
    return g_prefetch.valid() && g_prefetch.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Runs `then` on the page's thread once no prefetch is reading any more.
void when_prefetch_read(QObject* context, std::function<void()> then) {
    if (!prefetch_running())
        return then();
    QTimer::singleShot(2, context, [context, then = std::move(then)]() mutable {
        when_prefetch_read(context, std::move(then));
    });
}

// What a prefetch read, or nothing when none was started; waits for a read still running.
Counts take_prefetched() {
    std::lock_guard lock(g_prefetch_lock);
    // The future is invalid before the first prefetch and again after get(), so one prefetch can
    // be consumed only once and later refreshes count for themselves.
    if (!g_prefetch.valid())
        return {};
    // get() rethrows whatever the reading thread threw. Turning that into empty counts makes the
    // refresh fall back to its own queries.
    try {
        return g_prefetch.get();
    } catch (const std::exception&) {
        return {};
    }
}

// Runs one count on the caller's connection. A failed prepare or step is logged with the statement
// and SQLite's message; a null connection gives an empty result without a log entry.
std::optional<qint64> count_rows(sqlite3* conn, const char* sql) {
    if (!conn)
        return std::nullopt;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        qCWarning(lcHome).noquote() << QStringLiteral("统计读取失败：%1\n%2")
                                           .arg(QString::fromUtf8(sql),
                                                QString::fromUtf8(sqlite3_errmsg(conn)));
        sqlite3_finalize(stmt);
        return std::nullopt;
    }
    std::optional<qint64> result;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        result = sqlite3_column_int64(stmt, 0);
    else
        qCWarning(lcHome).noquote() << QStringLiteral("统计读取失败：%1\n%2")
                                           .arg(QString::fromUtf8(sql),
                                                QString::fromUtf8(sqlite3_errmsg(conn)));
    sqlite3_finalize(stmt);
    return result;
}

// The line of logged-out accounts: as many whole names as its width holds, then "等 N 个", so a
// narrow window never cuts a name in two or loses the count.
class NamesLine final : public QPushButton {
public:
    NamesLine(const QString& lead, const QStringList& names, int total, QWidget* parent)
        : QPushButton(parent), _lead(lead), _names(names), _total(total) {
        setText(text_for(int(names.size())));
    }

    QString text_for(int shown) const {
        if (shown == 0)
            return _lead;
        QString text =
            QStringLiteral("%1：%2").arg(_lead, QStringList(_names.mid(0, shown)).join(QStringLiteral("、")));
        if (_total > shown)
            text += QStringLiteral(" 等 %1 个").arg(_total);
        return text;
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QPushButton::resizeEvent(event);
        // The style's room around a flat button's text, measured rather than guessed.
        const int room = width() - (sizeHint().width() - fontMetrics().horizontalAdvance(text()));
        int shown = int(_names.size());
        while (shown > 0 && fontMetrics().horizontalAdvance(text_for(shown)) > room)
            --shown;
        setText(text_for(shown));
    }

private:
    QString _lead;
    QStringList _names;
    int _total = 0;
};

} // namespace

HomePage::HomePage(QWidget* parent) : Page(parent) {
    auto* layout = ui::make_page_layout(this);
    layout->addWidget(ui::make_label(QStringLiteral("工作台"), QStringLiteral("pageTitle"), this));
    layout->addWidget(
        ui::make_label(QStringLiteral("岚帆 Tarn v%1 · 多平台内容发布与互动管理助手").arg(get_version()),
                       QStringLiteral("pageSubtitle"), this));
    layout->addSpacing(8);

    auto* cards = new QHBoxLayout();
    cards->setSpacing(12);
    for (const Counter& counter : COUNTERS) {
        auto* card = new QFrame(this);
        card->setObjectName(QStringLiteral("pageCard"));
        card->setFixedHeight(92);
        card->setMinimumWidth(160);
        auto* card_layout = new QVBoxLayout(card);
        card_layout->setContentsMargins(16, 12, 16, 12);
        auto* value = ui::make_label(QStringLiteral("0"), QStringLiteral("statValue"), card);
        card_layout->addWidget(value);
        card_layout->addWidget(
            ui::make_label(QString::fromUtf8(counter.caption), QStringLiteral("pageSubtitle"), card));
        _values.insert(QString::fromLatin1(counter.key), value);
        cards->addWidget(card);
    }
    cards->addStretch(1);
    layout->addLayout(cards);
    layout->addSpacing(8);

    // 需要处理: what went wrong today and what blocks publishing, each line a way to it.
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("pageCard"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(16, 14, 16, 14);
    card_layout->setSpacing(6);
    card_layout->addWidget(ui::make_label(QStringLiteral("需要处理"), QStringLiteral("cardTitle"), card));
    _empty =
        ui::make_label(QStringLiteral("暂无需要处理的事项：今天没有失败或待确认的发布，也没有失效账号。"),
                       QStringLiteral("pageSubtitle"), card);
    _empty->setWordWrap(true);
    card_layout->addWidget(_empty);
    _lines_layout = new QVBoxLayout();
    _lines_layout->setContentsMargins(0, 0, 0, 0);
    _lines_layout->setSpacing(2);
    card_layout->addLayout(_lines_layout);
    layout->addWidget(card);
    layout->addStretch(1);
}

QPushButton* HomePage::_add_line(const QString& text, const QString& tone, const QString& key,
                                 const QVariantMap& filter, QPushButton* made) {
    auto* line = made ? made : new QPushButton(text, this);
    line->setObjectName(QStringLiteral("todoLine"));
    line->setProperty("tone", tone);
    line->setCursor(Qt::PointingHandCursor);
    line->setFlat(true);
    line->setToolTip(text);
    // Long causes elide in the button's own width instead of widening the window.
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    connect(line, &QPushButton::clicked, this, [this, key, filter] { emit open_requested(key, filter); });
    _lines_layout->addWidget(line);
    _lines.append(line);
    return line;
}

void HomePage::_refresh_attention() {
    for (QPushButton* line : std::as_const(_lines))
        line->deleteLater();
    _lines.clear();

    if (_settings && _settings->flag(Settings::Key::SchedulerPaused)) {
        const QString why = _settings->text(Settings::Key::SchedulerPauseReason);
        _add_line(why.isEmpty() ? QStringLiteral("发布已暂停，到「发布任务」点「继续」恢复")
                                : QStringLiteral("发布已暂停：%1，到「发布任务」点「继续」恢复").arg(why),
                  QStringLiteral("warn"), QStringLiteral("publish_tasks"), {});
    }
    constexpr int RED_NAMES = 5;
    const auto summary = attention::read(clock::now().date(), RED_NAMES);
    constexpr int MAX_GROUPS = 6;
    int shown = 0, rest = 0;
    for (const auto& g : summary.groups) {
        if (shown == MAX_GROUPS) {
            rest += g.count;
            continue;
        }
        ++shown;
        const bool failed = g.state == states::text(states::Item::failed);
        const QString reason = g.reason.isEmpty() ? QStringLiteral("（无说明）") : g.reason;
        _add_line(QStringLiteral("%1 %2 条：%3")
                      .arg(failed ? QStringLiteral("今日失败") : QStringLiteral("今日待确认"))
                      .arg(g.count)
                      .arg(reason),
                  failed ? QStringLiteral("bad") : QStringLiteral("warn"), QStringLiteral("publish_tasks"),
                  {{QStringLiteral("status"), g.state}, {QStringLiteral("reason"), g.reason}});
    }
    if (rest > 0)
        _add_line(QStringLiteral("其余 %1 条失败或待确认").arg(rest), QStringLiteral("warn"),
                  QStringLiteral("publish_tasks"), {{QStringLiteral("status"), QStringLiteral("attention")}});
    if (summary.partial_count > 0)
        _add_line(QStringLiteral("今日已发布但有未设置项 %1 条（如封面、合集）").arg(summary.partial_count),
                  QStringLiteral("warn"), QStringLiteral("publish_tasks"),
                  {{QStringLiteral("status"), QStringLiteral("partial")}});
    if (summary.red_count > 0) {
        QStringList names;
        for (const auto& a : summary.red)
            names << QStringLiteral("%1 · %2").arg(platform_catalog::label(a.platform), a.name);
        auto* line = new NamesLine(QStringLiteral("%1 个账号已失效，需重新登录").arg(summary.red_count),
                                   names, summary.red_count, this);
        _add_line(line->text(), QStringLiteral("bad"), QStringLiteral("accounts"),
                  {{QStringLiteral("status"), states::text(states::Light::red)}}, line);
    }
    _empty->setVisible(_lines.isEmpty());
}

void HomePage::prefetch_counts(const QString& db_path) {
    const QByteArray path = QDir::toNativeSeparators(db_path).toUtf8();
    std::lock_guard lock(g_prefetch_lock);
    g_fill_waiting = false;
    try {
        g_prefetch = std::async(std::launch::async, [path] { return read_counts_alone(path); });
    } catch (const std::exception&) {
        // No thread to be had: the first refresh reads the counts itself.
        g_prefetch = {};
    }
}

void HomePage::discard_prefetched_counts() {
    if (!g_fill_waiting)
        take_prefetched();
}

void HomePage::refresh() {
    // A counter that cannot be read keeps what it showed before; the failure is in the log.
    const auto fill = [this] {
        g_fill_waiting = false;
        const Counts ahead = take_prefetched();
        sqlite3* conn = Database::instance().conn();
        for (std::size_t i = 0; i < COUNTER_COUNT; ++i) {
            const Counter& counter = COUNTERS[i];
            if (const auto count = ahead[i] ? ahead[i] : count_rows(conn, counter.sql))
                _values.value(QString::fromLatin1(counter.key))->setText(QString::number(*count));
        }
    };
    // At start the counts are read on a thread of their own, and the task count reads every page
    // of an index (about 8 ms at 2,000,000 tasks): the window is shown without waiting for it and
    // the cards are filled as soon as the read is in.
    if (!prefetch_running()) {
        fill();
    } else if (!g_fill_waiting) { // a fill already waiting shows what the read finds
        g_fill_waiting = true;
        // Cards never filled say that their number is coming rather than show 0 for a moment.
        for (QLabel* value : std::as_const(_values))
            if (value->text() == QLatin1String("0"))
                value->setText(QStringLiteral("…"));
        when_prefetch_read(this, fill);
    }
    try {
        _refresh_attention();
    } catch (const std::exception& e) {
        qCWarning(lcHome).noquote()
            << QStringLiteral("需要处理读取失败：%1").arg(QString::fromUtf8(e.what()));
    }
}

} // namespace tarn
