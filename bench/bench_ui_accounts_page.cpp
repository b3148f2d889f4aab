// Accounts page with a large roster: time of refresh (model rebuild) and of a keystroke in the
// search field, each alone and including the layout and paint that follow.
//
//   bench_ui_accounts_page              figures for 2,000 accounts
//   bench_ui_accounts_page --grab PNG   renders the page with a small mixed roster (1080x720)

#include "core/clock.h"
#include "db/database.h"
#include "ui/main_window.h"
#include "ui/pages/accounts_page.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFont>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>
#include <QVariantList>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const char* const PLATFORMS[] = {"douyin", "xiaohongshu", "kuaishou", "tencent"};

QString stamp(const QDateTime& t) {
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

void fill_roster(int count) {
    const QDateTime now = QDateTime::currentDateTime();
    QList<QVariantList> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString platform = QLatin1String(PLATFORMS[i % 4]);
        const QString status = i % 17 == 0 ? QStringLiteral("red") : QStringLiteral("green");
        const QDateTime checked = now.addDays(-(i % 30)).addSecs(-i * 7);
        rows.append({platform, QStringLiteral("acct_%1").arg(i, 5, 10, QLatin1Char('0')),
                     QStringLiteral("店铺号%1").arg(i), QStringLiteral("分组%1").arg(i % 12),
                     i % 3 ? QStringLiteral("备注：第 %1 号，负责日常更新与评论回复").arg(i) : QString(),
                     status, stamp(checked)});
    }
    tarn::Database::instance().executemany(
        QStringLiteral("INSERT INTO accounts (platform, account_name, nickname, group_name, remark, status, "
                       "last_check_time) VALUES (?, ?, ?, ?, ?, ?, ?)"),
        rows);
}

void fill_showcase() {
    const QDateTime now = QDateTime::currentDateTime();
    struct A {
        const char* platform;
        const char* name;
        const char* nickname;
        const char* group;
        const char* remark;
        const char* status;
        int days_ago;
    };
    const A accounts[] = {
        {"douyin", "tarn_douyin_01", "岚帆官方旗舰店", "主力号", "日更短视频，早晚各一条", "green", 1},
        {"xiaohongshu", "tarn_xiaohongshu_01", "岚帆生活笔记", "主力号", "图文种草为主", "green", 3},
        {"kuaishou", "tarn_kuaishou_01", "岚帆好物", "测试号", "", "green", 16},
        {"tencent", "tarn_tencent_01", "岚帆视频号", "", "视频号仅发视频", "green", 0},
        {"douyin", "shop_east", "华东分店", "门店号", "店长维护", "red", 5},
        {"xiaohongshu", "beauty-lab", "美妆实验室", "测试号", "", "green", 21},
        {"douyin", "tarn_douyin_02", "", "", "", "green", 2},
        {"kuaishou", "live_room", "直播间小助手", "门店号", "直播前一小时发预告", "red", 9},
    };
    for (const A& a : accounts) {
        tarn::Database::instance().execute(
            QStringLiteral(
                "INSERT INTO accounts (platform, account_name, nickname, group_name, remark, status, "
                "last_check_time) VALUES (?, ?, ?, ?, ?, ?, ?)"),
            {QString::fromUtf8(a.platform), QString::fromUtf8(a.name), QString::fromUtf8(a.nickname),
             QString::fromUtf8(a.group), QString::fromUtf8(a.remark), QString::fromUtf8(a.status),
             stamp(now.addDays(-a.days_ago).addSecs(-3600 * 2))});
    }
}

struct Stats {
    double median = 0;
    double max = 0;
};

template <class F> Stats measure(int runs, F&& body) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        body(i);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

void type_key(QLineEdit* edit, Qt::Key key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &release);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir base;
    qputenv("TARN_BASE_DIR", base.path().toUtf8());

    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    tarn::load_global_stylesheet();

    const QStringList args = app.arguments();
    const int grab_at = int(args.indexOf(QStringLiteral("--grab")));
    if (grab_at > 0 && grab_at + 1 < args.size()) {
        fill_showcase();
        tarn::AccountsPage page;
        page.resize(1080, 720);
        page.show();
        page.refresh();
        QApplication::processEvents();
        const bool ok = page.grab().save(args.at(grab_at + 1));
        std::printf("%s %s\n", ok ? "saved" : "could not save", qPrintable(args.at(grab_at + 1)));
        tarn::Database::instance().close();
        return ok ? 0 : 1;
    }

    constexpr int ACCOUNTS = 2000;
    constexpr int RUNS = 25;
    fill_roster(ACCOUNTS);

    tarn::AccountsPage page;
    page.resize(1080, 720);
    page.show();
    QApplication::processEvents();

    const Stats refresh_only = measure(RUNS, [&](int) { page.refresh(); });
    const Stats refresh_paint = measure(RUNS, [&](int) {
        page.refresh();
        QApplication::processEvents();
    });

    auto* search = page.findChild<QLineEdit*>(QStringLiteral("accountSearch"));
    // Alternate typing "1" and erasing it: each keystroke refreshes over all 2,000 rows or a match set.
    const Stats key_only = measure(RUNS, [&](int i) {
        if (i % 2 == 0)
            type_key(search, Qt::Key_1, QStringLiteral("1"));
        else
            type_key(search, Qt::Key_Backspace, {});
    });
    const Stats key_paint = measure(RUNS, [&](int i) {
        if (i % 2 == 0)
            type_key(search, Qt::Key_1, QStringLiteral("1"));
        else
            type_key(search, Qt::Key_Backspace, {});
        QApplication::processEvents();
    });

    std::printf("accounts page, %d accounts (%lld rows shown), median / max of %d runs:\n", ACCOUNTS,
                (long long)page.current_accounts().size(), RUNS);
    std::printf("  refresh                              %7.2f / %7.2f ms\n", refresh_only.median,
                refresh_only.max);
    std::printf("  refresh + layout and paint           %7.2f / %7.2f ms\n", refresh_paint.median,
                refresh_paint.max);
    std::printf("  search keystroke                     %7.2f / %7.2f ms\n", key_only.median, key_only.max);
    std::printf("  search keystroke + layout and paint  %7.2f / %7.2f ms\n", key_paint.median, key_paint.max);
    tarn::Database::instance().close();
    return 0;
}
