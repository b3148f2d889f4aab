#include "ui/pages/home_page.h"

#include "core/version.h"
#include "db/database.h"
#include "ui/common.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QVBoxLayout>

#include <sqlite3.h>

#include <optional>

Q_LOGGING_CATEGORY(lcHome, "tarn.ui.pages.home_page")

namespace tarn {

namespace {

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

} // namespace

HomePage::HomePage(QWidget* parent) : QWidget(parent) {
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

    const QStringList plan = {
        QStringLiteral("当前为 M1 骨架版本：账号管理、内容发布与互动管理将在后续里程碑逐步上线。"),
        QStringLiteral("· 账号管理（M2）：弹窗浏览器登录 → 自动采集账号信息 → 状态灯定期检测"),
        QStringLiteral("· 内容发布（M2/M3）：素材入库 → 选账号定时/立即发布 → 错峰自动执行"),
        QStringLiteral("· 互动管理（V3）：评论/私信聚合 + AI 半自动回复（规划中）"),
    };
    auto* hint = ui::make_label(plan.join(QLatin1Char('\n')), QStringLiteral("placeholderHint"), this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    layout->addStretch(1);
}

void HomePage::refresh() {
    // A counter that cannot be read keeps what it showed before; the failure is in the log.
    sqlite3* conn = Database::instance().conn();
    for (const Counter& counter : COUNTERS) {
        if (const auto count = count_rows(conn, counter.sql))
            _values.value(QString::fromLatin1(counter.key))->setText(QString::number(*count));
    }
}

} // namespace tarn
