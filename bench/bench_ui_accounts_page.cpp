// Accounts page with a large roster: time of refresh (model rebuild), alone and with the layout
// and paint that follow, and of a keystroke in the search field read after its pause in typing,
// with paint, and of a scroll step.
// The row buttons are painted by a delegate (no widgets per row) and the columns are sized from
// cached text widths instead of the header's ResizeToContents; a keystroke narrows the roster the
// page holds, so the open (one read of the whole roster) is what remains above its target.
//
//   bench_ui_accounts_page [N]          figures for 2,000, 20,000 and 200,000 accounts (or N)
//   bench_ui_accounts_page --grab PNG [WxH]   renders the page with a small mixed roster
//                                             (default 1080x720)
//   bench_ui_accounts_page --grab-filters PNG     2,000 accounts narrowed to one platform and group
//   bench_ui_accounts_page --grab-large PNG N      N accounts (columns fitted from a sample above 50,000)
//   bench_ui_accounts_page --grab-queue PNG SIM   the re-login queue over the red accounts, with
//                                                 the engine simulator script SIM (screen grab)

#include "bench_util.h"

#include "db/database.h"
#include "ui/main_window.h"
#include "ui/pages/accounts_page.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFont>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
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
        {"douyin", "tarn_douyin_02", "岚帆华东区域直播与短视频运营中心官方账号", "门店号", "", "green", 2},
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

// Thread CPU time beside wall time: on a shared machine the wall figure carries the waits.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Samples {
    std::vector<double> wall, cpu;

    template <class F> void time(F&& body) {
        QElapsedTimer t;
        t.start();
        const double c0 = cpu_ms();
        body();
        cpu.push_back(cpu_ms() - c0);
        wall.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    void report(const char* label) {
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("  %-44s wall median %7.2f ms  max %7.2f ms  cpu median %7.2f ms\n", label,
                    wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2]);
    }
};

void type_key(QLineEdit* edit, Qt::Key key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &release);
}

void measure(int accounts, int runs) {
    tarn::Database::instance().execute(QStringLiteral("DELETE FROM accounts"));
    fill_roster(accounts);

    Samples open;
    std::unique_ptr<tarn::AccountsPage> opened;
    for (int i = 0; i < std::min(runs, 5); ++i)
        open.time([&] {
            opened = std::make_unique<tarn::AccountsPage>();
            opened->resize(1080, 720);
            opened->show();
            QApplication::processEvents();
        });
    tarn::AccountsPage& page = *opened;

    auto* search = page.findChild<QLineEdit*>(QStringLiteral("accountSearch"));
    Samples refresh, refresh_paint, narrow_paint, widen_paint;
    qsizetype narrowed = 0;
    // The search box is read after a pause in typing; the wall time includes that pause, so the
    // processor time is the figure.
    auto type_and_pause = [&](Qt::Key key, const QString& text) {
        type_key(search, key, text);
        QEventLoop pause;
        QTimer::singleShot(tarn::AccountsPage::SEARCH_DEBOUNCE_MS + 20, &pause, &QEventLoop::quit);
        pause.exec();
        QApplication::processEvents();
    };
    for (int i = 0; i < runs; ++i) {
        refresh.time([&] { page.refresh(); });
        refresh_paint.time([&] {
            page.refresh();
            QApplication::processEvents();
        });
        // Typing "7" narrows the list; the backspace after it brings back all rows.
        narrow_paint.time([&] { type_and_pause(Qt::Key_7, QStringLiteral("7")); });
        narrowed = page.current_accounts().size();
        widen_paint.time([&] { type_and_pause(Qt::Key_Backspace, {}); });
    }

    // A scroll step: one wheel notch's worth of rows, then the paint of what came into view.
    Samples scroll;
    auto* table = page.findChild<QTableView*>(QStringLiteral("dataTable"));
    QScrollBar* bar = table->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    QApplication::processEvents();
    for (int i = 0; i < runs * 4; ++i)
        scroll.time([&] {
            bar->setValue(bar->value() + (i % 2 ? -1 : 3) * bar->singleStep());
            table->viewport()->repaint();
        });

    std::printf("accounts page with %d accounts, %d runs each (targets: open < 100 ms, keystroke < 50 ms, "
                "scroll step < 10 ms):\n",
                accounts, runs);
    open.report("open (build, read, show, first paint)");
    const QByteArray all_label = QStringLiteral("refresh (%1 rows)").arg(accounts).toUtf8();
    refresh.report(all_label.constData());
    refresh_paint.report("refresh + layout and paint");
    const QByteArray narrow_label =
        QStringLiteral("keystroke \"7\" (%1 rows) + layout and paint").arg(narrowed).toUtf8();
    narrow_paint.report(narrow_label.constData());
    const QByteArray widen_label =
        QStringLiteral("backspace (%1 rows) + layout and paint").arg(accounts).toUtf8();
    widen_paint.report(widen_label.constData());
    scroll.report("scroll step + paint");
}

} // namespace

int main(int argc, char** argv) {
    bench::use_app_heap_settings();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir base;
    qputenv("TARN_BASE_DIR", base.path().toUtf8());

    QApplication app(argc, argv);
    QApplication::setFont(tarn::application_font());
    tarn::load_global_stylesheet();

    const QStringList args = app.arguments();
    if (args.size() > 2 && args.at(1) == QLatin1String("--grab-filters")) {
        fill_roster(2000);
        QMainWindow window;
        auto* page = new tarn::AccountsPage(&window);
        window.setCentralWidget(page);
        window.resize(1080, 720);
        window.show();
        auto* platform = page->findChild<QComboBox*>(QStringLiteral("platformFilter"));
        platform->setCurrentIndex(platform->findData(QStringLiteral("douyin")));
        auto* group = page->findChild<QComboBox*>(QStringLiteral("groupFilter"));
        group->setCurrentIndex(group->findData(QStringLiteral("分组4")));
        QApplication::processEvents();
        const bool ok = window.grab().save(args.at(2));
        std::printf("%s %s\n", ok ? "saved" : "could not save", qPrintable(args.at(2)));
        tarn::Database::instance().close();
        return ok ? 0 : 1;
    }
    if (args.size() > 3 && args.at(1) == QLatin1String("--grab-large")) {
        fill_roster(args.at(3).toInt());
        QMainWindow window;
        auto* page = new tarn::AccountsPage(&window);
        window.setCentralWidget(page);
        window.resize(1280, 760);
        window.show();
        QApplication::processEvents();
        const bool ok = window.grab().save(args.at(2));
        std::printf("%s %s\n", ok ? "saved" : "could not save", qPrintable(args.at(2)));
        tarn::Database::instance().close();
        return ok ? 0 : 1;
    }
    if (args.size() > 3 && args.at(1) == QLatin1String("--grab-queue")) {
        fill_showcase();
        const QString root = base.filePath(QStringLiteral("engine/social-auto-upload"));
        QDir().mkpath(root);
        QFile::copy(args.at(3), QDir(root).filePath(QStringLiteral("sau_cli.py")));
        QFile conf(QDir(root).filePath(QStringLiteral("conf.example.py")));
        if (conf.open(QIODevice::WriteOnly))
            conf.write("LOCAL_CHROME_HEADLESS = True\n");
        conf.close();
        QFile scenarios(QDir(root).filePath(QStringLiteral("sim_scenarios.json")));
        if (scenarios.open(QIODevice::WriteOnly))
            scenarios.write(R"({"*/*/login": "smsqr_qr:30"})");
        scenarios.close();
        QMainWindow window;
        auto* page = new tarn::AccountsPage(&window);
        window.setCentralWidget(page);
        window.resize(1080, 720);
        window.move(0, 0);
        window.show();
        page->apply_filter({.status = QStringLiteral("red")});
        page->findChild<QPushButton*>(QStringLiteral("reloginSelectedBtn"))->click();
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 15000 &&
               (!page->relogin_queue() || page->relogin_queue()->qr_image().isEmpty()))
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        QEventLoop settle;
        QTimer::singleShot(500, &settle, &QEventLoop::quit);
        settle.exec();
        const bool ok =
            QGuiApplication::primaryScreen()->grabWindow(0).copy(0, 0, 1080, 720).save(args.at(2));
        std::printf("%s %s\n", ok ? "saved" : "could not save", qPrintable(args.at(2)));
        if (page->relogin_queue())
            page->relogin_queue()->stop();
        waited.restart();
        while (waited.elapsed() < 5000 && page->login_in_progress())
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        tarn::Database::instance().close();
        return ok ? 0 : 1;
    }
    const int grab_at = int(args.indexOf(QStringLiteral("--grab")));
    if (grab_at > 0 && grab_at + 1 < args.size()) {
        fill_showcase();
        // Inside a main window, as in the application, so the page sits on the window's background.
        QMainWindow window;
        auto* page = new tarn::AccountsPage(&window);
        window.setCentralWidget(page);
        QSize size(1080, 720);
        if (grab_at + 2 < args.size()) {
            const QStringList wh = args.at(grab_at + 2).split(QLatin1Char('x'));
            if (wh.size() == 2)
                size = QSize(wh[0].toInt(), wh[1].toInt());
        }
        window.resize(size);
        window.show();
        page->refresh();
        page->findChild<QWidget*>(QStringLiteral("dataTable"))->setFocus();
        QApplication::processEvents();
        const bool ok = window.grab().save(args.at(grab_at + 1));
        std::printf("%s %s\n", ok ? "saved" : "could not save", qPrintable(args.at(grab_at + 1)));
        tarn::Database::instance().close();
        return ok ? 0 : 1;
    }

    // One year of a busy operator, ten years of it and a hundred (`bench_ui_accounts_page N`
    // measures only N accounts).
    const int only = args.size() > 1 ? args.at(1).toInt() : 0;
    for (const auto& [accounts, runs] : {std::pair{2000, 25}, std::pair{20000, 10}, std::pair{200000, 5}})
        if (only == 0 || only == accounts)
            measure(accounts, runs);
    tarn::Database::instance().close();
    return 0;
}
