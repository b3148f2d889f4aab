#include "support/log_capture.h"
#include "support/test_env.h"

#include "contents/content_manager.h"
#include "core/app_paths.h"
#include "core/config.h"
#include "core/version.h"
#include "core/settings.h"
#include "publish/alerts.h"
#include "publish/health_checks.h"
#include "publish/scheduler.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/pages/contents_page.h"
#include "ui/pages/placeholder_page.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using tarn::MainWindow;
using tarn::test::LogCapture;

namespace {

// Compared word for word on the five interaction pages, so a change of wording in the program has
// to be made here too.
const QString HINT =
    QStringLiteral("评论区与私信的多平台聚合、AI 半自动回复等功能正在设计中，当前版本为占位展示。");

// The order of the members matters. They are built from top to bottom, so the temporary base
// exists before the config and the scheduler, and they are destroyed in reverse, so the window
// goes while the two objects it was given pointers to are still alive.
struct World {
    tarn::test::TempBase base;
    tarn::AppConfig config;
    tarn::PublishScheduler scheduler;
    MainWindow window{&config, &scheduler};
};

// The search has to be recursive because most pages sit on child rows under a heading. The first
// match wins, so a label must be unique in the tree; an unknown label gives null.
QTreeWidgetItem* row_with_label(QTreeWidget* nav, const QString& label) {
    const auto found = nav->findItems(label, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

QString label_text(QWidget* page, const char* name) {
    auto* label = page->findChild<QLabel*>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<none>");
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<World> _w;

    QString make_video() {
        const QString path = _w->base.file(QStringLiteral("src/v.mp4"));
        // QFile creates the file but not the folders above it, so the src folder has to be made
        // first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("video");
        return path;
    }

    MainWindow& window() { return _w->window; }
    QTreeWidget* nav() { return _w->window.nav(); }

    // The click goes to the viewport because visualItemRect() is given in viewport coordinates.
    // When the row is missing the check fails the test but returns only from this helper; the
    // calling test runs on.
    void click(const QString& label) {
        QTreeWidgetItem* item = row_with_label(nav(), label);
        QVERIFY2(item, qPrintable(label));
        QTest::mouseClick(nav()->viewport(), Qt::LeftButton, {}, nav()->visualItemRect(item).center());
    }

private slots:
    // Parts built once for the whole application are used, not doubled: the pages see the same
    // settings the scheduler reads, and those outlive the window, which owns only what it adopted.
    void uses_the_parts_it_is_handed() {
        tarn::test::TempBase base;
        tarn::AppConfig config;
        tarn::Settings settings(&config);
        tarn::PublishScheduler scheduler(&settings, nullptr);
        QPointer<tarn::Alerts> alerts = new tarn::Alerts();
        QPointer<tarn::HealthChecks> health = new tarn::HealthChecks(&settings, &scheduler);
        {
            MainWindow window(tarn::AppParts{&config, &settings, &scheduler, alerts, health});
            QCOMPARE(window.settings(), &settings);
            QCOMPARE(window.alerts(), alerts.data());
            QCOMPARE(window.health_checks(), health.data());
            QCOMPARE(alerts->parent(), &window);
            QCOMPARE(health->parent(), &window);
        }
        QVERIFY(!alerts);
        QVERIFY(!health);
        QVERIFY(!settings.parent());
        // Still alive and still the one the scheduler reads.
        QCOMPARE(settings.set(tarn::Settings::Key::PublishProcessTimeoutSec, 300), QString());
        QCOMPARE(scheduler.timeout_sec(QStringLiteral("douyin")), 300.0);
    }

    void initTestCase() { tarn::dialogs::set_test_mode(true); }

    void init() {
        _w = std::make_unique<World>();
        window().show();
        // Clicks are aimed at row rectangles, so the window has to be on screen and laid out
        // before a test begins.
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
    }
    void cleanup() {
        // The timeout is static and status_line_then_notices() shortens it. Qt Test calls
        // cleanup() after a failed test as well, so the 600 ms value cannot leak from there into
        // another test.
        MainWindow::set_notice_timeout_ms(8000);
        _w.reset();
    }

    void frame_and_side_panel() {
        QCOMPARE(window().windowTitle(), QStringLiteral("岚帆 Tarn v%1").arg(tarn::get_version()));
        // 1920x1080 at 150 %: the default 1080x720 is cut to the usable height, title bar included.
        const QRect available = window().screen()->availableGeometry();
        QCOMPARE(available.size(), QSize(1280, 720));
        QCOMPARE(window().size(), QSize(1080, 680));
        QVERIFY(available.contains(window().frameGeometry()));
        QCOMPARE(window().minimumSize(), QSize(900, 620));
        window().resize(500, 300);
        QCOMPARE(window().size(), QSize(900, 620));

        auto* side = window().findChild<QWidget*>(QStringLiteral("sidePanel"));
        QVERIFY(side);
        auto* stack = window().findChild<QStackedWidget*>();
        for (int width : {900, 1080, 1600}) {
            window().resize(width, 720);
            QTRY_COMPARE(window().width(), width);
            QTRY_COMPARE(side->width(), 200);
            QCOMPARE(stack->width(), window().centralWidget()->width() - 200);
        }

        auto* badge = window().findChild<QLabel*>(QStringLiteral("brandBadge"));
        QVERIFY(badge);
        QCOMPARE(badge->text(), QStringLiteral("岚"));
        QCOMPARE(badge->size(), QSize(30, 30));
        QCOMPARE(badge->alignment(), Qt::AlignCenter);
        QCOMPARE(label_text(&window(), "brandName"), QStringLiteral("岚帆 Tarn"));
        QCOMPARE(label_text(&window(), "brandSub"), QStringLiteral("多平台一键发布"));
        QVERIFY(window().findChild<QWidget*>(QStringLiteral("navBrand")));
        QCOMPARE(nav()->objectName(), QStringLiteral("navTree"));
        QVERIFY(nav()->isHeaderHidden());
        QVERIFY(!nav()->rootIsDecorated());
        QCOMPARE(nav()->indentation(), 18);
        QCOMPARE(window().statusBar()->objectName(), QStringLiteral("statusBar"));
    }

    void first_geometry_fits_the_usable_area_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("large screen: default size, centred")
            << QRect(0, 0, 2560, 1400) << QRect(740, 340, 1080, 720);
        QTest::newRow("1920x1080 at 150 % with a taskbar")
            << QRect(0, 0, 1280, 688) << QRect(100, 32, 1080, 648);
        QTest::newRow("second screen to the right")
            << QRect(1920, 0, 1920, 1040) << QRect(2340, 160, 1080, 720);
        QTest::newRow("taskbar at the top") << QRect(0, 40, 1280, 680) << QRect(100, 72, 1080, 640);
        QTest::newRow("narrow screen") << QRect(0, 0, 1024, 768) << QRect(0, 32, 1024, 720);
    }
    void first_geometry_fits_the_usable_area() {
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        const QRect got = MainWindow::first_geometry(available);
        QCOMPARE(got, expected);
        QVERIFY(available.contains(got));
        QVERIFY(got.top() - available.top() >= 32); // room for the title bar
    }

    void navigation_rows_and_pages() {
        // An empty key marks a group heading, which has child rows but no page of its own.
        // Children are written as "label=key" so that one list comparison covers their text, key
        // and order.
        struct Row {
            QString label;
            QString key;
            QStringList children; // "label=key"
        };
        const QList<Row> expected = {
            {"工作台", "home", {}},
            {"账号管理", "accounts", {}},
            {"内容发布", "", {"内容管理=contents", "发布中心=publish_center", "发布任务=publish_tasks"}},
            {"互动管理",
             "",
             {"评论聚合=int_comments", "评论回复=int_reply", "私信管理=int_dm", "AI 回复=int_ai",
              "客户/粉丝跟进=int_crm"}},
            {"设置", "settings", {}},
        };
        QCOMPARE(nav()->topLevelItemCount(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QTreeWidgetItem* item = nav()->topLevelItem(i);
            QCOMPARE(item->text(0), expected[i].label);
            QCOMPARE(item->data(0, Qt::UserRole).toString(), expected[i].key);
            // The key alone decides how a top-level row must look: without one the row is bold,
            // grey, expanded and not selectable; with one it is a plain selectable row.
            const bool heading = expected[i].key.isEmpty();
            QCOMPARE(bool(item->flags() & Qt::ItemIsSelectable), !heading);
            QCOMPARE(item->font(0).bold(), heading);
            if (heading) {
                QCOMPARE(item->foreground(0).color(), QColor(QStringLiteral("#9aa3b2")));
                QVERIFY(item->isExpanded());
            }
            // Rebuilds the "label=key" form from the tree, for example "内容管理=contents". A row
            // without children gives an empty list, which matches the {} in the table.
            QStringList children;
            for (int c = 0; c < item->childCount(); ++c) {
                children << item->child(c)->text(0) + QLatin1Char('=') +
                                item->child(c)->data(0, Qt::UserRole).toString();
                QVERIFY(item->child(c)->flags() & Qt::ItemIsSelectable);
            }
            QCOMPARE(children, expected[i].children);
        }

        // The pages in the order of the tree, read from top to bottom. The two headings add no
        // key, so the list has eleven entries: three plain rows, three under 内容发布 and five under
        // 互动管理.
        const QStringList keys = {"home",          "accounts",     "contents",  "publish_center",
                                  "publish_tasks", "int_comments", "int_reply", "int_dm",
                                  "int_ai",        "int_crm",      "settings"};
        QCOMPARE(window().page_keys(), keys);
        auto* stack = window().findChild<QStackedWidget*>();
        // The stack must hold an entry for each key before page() is called below, since only the
        // home page has been built so far. That keeps stack index i in step with key i while the
        // real pages are put in.
        QCOMPARE(stack->count(), keys.size());
        for (int i = 0; i < keys.size(); ++i) {
            QWidget* page = window().page(keys[i]); // builds a page not shown yet in its place
            QCOMPARE(stack->widget(i), page);
        }
    }

    void starts_on_the_home_row() {
        QCOMPARE(nav()->currentItem(), nav()->topLevelItem(0));
        // Current and selected are separate states in a tree widget, and a heading can be current
        // without being selected, so both are checked.
        QVERIFY(nav()->topLevelItem(0)->isSelected());
        QCOMPARE(window().current_page(), window().page(QStringLiteral("home")));
    }

    void group_headings_do_not_change_the_page() {
        // The spy is made after init() has shown the window, so the home page's first showing is
        // not in its count.
        QSignalSpy refreshed(&window(), &MainWindow::page_refreshed);
        click(QStringLiteral("账号管理"));
        QCOMPARE(window().current_page(), window().page(QStringLiteral("accounts")));
        for (const QString& heading : {QStringLiteral("内容发布"), QStringLiteral("互动管理")}) {
            click(heading);
            QCOMPARE(window().current_page(), window().page(QStringLiteral("accounts")));
            // The heading lacks the selectable flag, so the click leaves both the selection and
            // the page on the row chosen before.
            QVERIFY(!row_with_label(nav(), heading)->isSelected());
            QVERIFY(row_with_label(nav(), QStringLiteral("账号管理"))->isSelected());
        }
        // The single refresh is that of the click on 账号管理; neither heading click added one.
        QCOMPARE(refreshed.count(), 1);
        // An unknown key is reported by the return value and leaves the shown page alone.
        QVERIFY(!window().navigate_to(QStringLiteral("no_such_key")));
        QCOMPARE(window().current_page(), window().page(QStringLiteral("accounts")));
    }

    void a_page_is_refreshed_each_time_its_row_becomes_current() {
        QSignalSpy refreshed(&window(), &MainWindow::page_refreshed);
        // The first argument of page_refreshed is the page key. Reading does not empty the spy, so
        // the lists expected below grow from check to check.
        auto keys = [&refreshed] {
            QStringList out;
            for (const auto& args : refreshed)
                out << args.first().toString();
            return out;
        };
        click(QStringLiteral("发布任务"));
        QCOMPARE(window().current_page(), window().page(QStringLiteral("publish_tasks")));
        click(QStringLiteral("工作台"));
        QCOMPARE(window().current_page(), window().page(QStringLiteral("home")));
        QCOMPARE(keys(), QStringList({"publish_tasks", "home"}));

        // Choosing the current row again, scheduler signals and hiding and showing do not refresh.
        click(QStringLiteral("工作台"));
        // Emitted by hand, as the scheduler is not started in this test. Nothing may be added to
        // the list by these signals.
        emit _w->scheduler.item_changed(1);
        emit _w->scheduler.task_changed(1);
        window().hide();
        window().show();
        QCOMPARE(keys(), QStringList({"publish_tasks", "home"}));

        // Keyboard: down through a heading, which leaves the page as it is.
        nav()->setFocus();
        // The walk starts from 工作台, the row clicked last, and goes to 账号管理, then the heading 内容发布,
        // then its first child 内容管理.
        QTest::keyClick(nav(), Qt::Key_Down);
        QCOMPARE(window().current_page(), window().page(QStringLiteral("accounts")));
        QTest::keyClick(nav(), Qt::Key_Down);
        // Here the two states part: the heading is the current item while 账号管理 stays selected. The
        // page follows the selected row, and the next key press moves on from the heading.
        QCOMPARE(nav()->currentItem()->text(0), QStringLiteral("内容发布"));
        QCOMPARE(window().current_page(), window().page(QStringLiteral("accounts")));
        QCOMPARE(nav()->selectedItems(), {row_with_label(nav(), QStringLiteral("账号管理"))});
        QTest::keyClick(nav(), Qt::Key_Down);
        QCOMPARE(window().current_page(), window().page(QStringLiteral("contents")));
        QCOMPARE(nav()->selectedItems(), {row_with_label(nav(), QStringLiteral("内容管理"))});
        // Two entries come from the clicks and two from the keyboard; passing the heading added
        // none.
        QCOMPARE(keys(), QStringList({"publish_tasks", "home", "accounts", "contents"}));

        // Placeholder pages have nothing to reload.
        QVERIFY(window().navigate_to(QStringLiteral("int_dm")));
        QCOMPARE(window().current_page(), window().page(QStringLiteral("int_dm")));
        // The page did change to int_dm, but the count stays at the four refreshes listed above.
        QCOMPARE(refreshed.count(), 4);
    }

    void a_page_is_built_and_filled_when_first_shown() {
        // Only the home page is shown at start; the others read nothing until their row is chosen.
        for (const QString& key : window().page_keys())
            QCOMPARE(window().page_built(key), key == QLatin1String("home"));
        // findChild() searches the whole tree of children, so the page does not exist at all yet,
        // not even hidden.
        QVERIFY(!window().findChild<tarn::ContentsPage*>());
        // Stored after the window has opened. The row can therefore turn up below only if the page
        // reads the store when it is first shown.
        const qint64 id = tarn::content_manager::create_content(
            QStringLiteral("video"), QStringLiteral("首次显示"), {}, {}, {make_video()});

        QSignalSpy refreshed(&window(), &MainWindow::page_refreshed);
        click(QStringLiteral("内容管理"));
        QVERIFY(window().page_built(QStringLiteral("contents")));
        auto* contents = qobject_cast<tarn::ContentsPage*>(window().current_page());
        QVERIFY(contents);
        // Exactly one page object may exist after the first showing, so building it must not leave
        // a second copy in the window.
        QCOMPARE(window().findChildren<tarn::ContentsPage*>().size(), 1);
        QCOMPARE(contents->current_rows().size(), 1);
        QCOMPARE(contents->current_rows().first().value(QStringLiteral("id")).toLongLong(), id);
        // Building and showing together count as one refresh, not two.
        QCOMPARE(refreshed.count(), 1);

        // Shown again: the same page, read again.
        tarn::content_manager::set_status(id, QStringLiteral("ready"));
        // Going away first is needed, because clicking the row that is already current does not
        // refresh. The equal pointer below proves the page was kept, and the "ready" status proves
        // it was read anew.
        click(QStringLiteral("工作台"));
        click(QStringLiteral("内容管理"));
        QCOMPARE(window().current_page(), contents);
        QCOMPARE(contents->current_rows().first().value(QStringLiteral("status")).toString(),
                 QStringLiteral("ready"));
        // One refresh from the first showing, one for 工作台 and one for the return to 内容管理.
        QCOMPARE(refreshed.count(), 3);
    }

    // Each row runs interaction_placeholders() once, with its own init() and cleanup(). The title
    // serves both as the label to click in the tree and as the heading expected on the page.
    void interaction_placeholders_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("title");
        QTest::newRow("comments") << "int_comments"
                                  << "评论聚合";
        QTest::newRow("reply") << "int_reply"
                               << "评论回复";
        QTest::newRow("dm") << "int_dm"
                            << "私信管理";
        QTest::newRow("ai") << "int_ai"
                            << "AI 回复";
        QTest::newRow("crm") << "int_crm"
                             << "客户/粉丝跟进";
    }
    void interaction_placeholders() {
        QFETCH(QString, key);
        QFETCH(QString, title);
        click(title);
        QWidget* page = window().current_page();
        QCOMPARE(page, window().page(key));
        QVERIFY(qobject_cast<tarn::PlaceholderPage*>(page));
        QCOMPARE(label_text(page, "pageTitle"), title);
        QCOMPARE(label_text(page, "pageSubtitle"), QStringLiteral("互动管理 · 即将上线"));
        auto* mark = page->findChild<QLabel*>(QStringLiteral("comingSoon"));
        QVERIFY(mark && mark->isVisible());
        QCOMPARE(mark->text(), QStringLiteral("即将上线"));
        QVERIFY(mark->alignment() & Qt::AlignHCenter);
        // Centred on the page, not only within its own box.
        QVERIFY(qAbs(mark->geometry().center().x() - page->width() / 2) <= 2);
        auto* hint = page->findChild<QLabel*>(QStringLiteral("placeholderHint"));
        QVERIFY(hint);
        QCOMPARE(hint->text(), HINT);
        QVERIFY(hint->wordWrap());
        QVERIFY(hint->alignment() & Qt::AlignHCenter);
    }

    void placeholder_layout_and_optional_parts() {
        // The page is built without a parent and never shown; its layout can be inspected all the
        // same.
        tarn::PlaceholderPage full(QStringLiteral("标题"), QStringLiteral("副标题"), true,
                                   QStringLiteral("提示"));
        auto* layout = qobject_cast<QBoxLayout*>(full.layout());
        QVERIFY(layout);
        QCOMPARE(layout->contentsMargins(), QMargins(32, 28, 32, 28));
        QCOMPARE(layout->spacing(), 12);
        QStringList order;
        // Turns the layout into a list of names: an item with a widget gives its object name, a
        // spacer gives "stretch" and its factor. One comparison then covers both the order and the
        // factors. Factors 1 above and 2 below put the notice a little over the middle: of 300
        // spare pixels about 100 go above it and 200 below.
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            order << (item->widget() ? item->widget()->objectName()
                                     : QStringLiteral("stretch%1").arg(layout->stretch(i)));
        }
        QCOMPARE(order, QStringList({"pageTitle", "pageSubtitle", "stretch1", "comingSoon", "placeholderHint",
                                     "stretch2"}));

        // Parts that are not given must not be created at all; an empty label would still take up
        // spacing in the layout.
        tarn::PlaceholderPage bare(QStringLiteral("只有标题"));
        QCOMPARE(label_text(&bare, "pageTitle"), QStringLiteral("只有标题"));
        for (const char* absent : {"pageSubtitle", "comingSoon", "placeholderHint"})
            QVERIFY2(!bare.findChild<QLabel*>(QLatin1String(absent)), absent);

        // The third argument asks for the coming-soon mark. Without it the hint still wraps but is
        // not centred, unlike the hint on the interaction pages.
        tarn::PlaceholderPage hint_only(QStringLiteral("t"), {}, false, QStringLiteral("提示"));
        auto* hint = hint_only.findChild<QLabel*>(QStringLiteral("placeholderHint"));
        QVERIFY(hint && hint->wordWrap());
        QVERIFY(!(hint->alignment() & Qt::AlignHCenter));
    }

    void status_line_then_notices() {
        QStatusBar* bar = window().statusBar();
        // The status line shows the folder with the platform's own separators, so the expected
        // text needs the same conversion.
        const QString data = QDir::toNativeSeparators(_w->base.data());
        QCOMPARE(bar->currentMessage(),
                 QStringLiteral("v%1  |  数据目录：%2").arg(tarn::get_version(), data));

        QCOMPARE(MainWindow::notice_timeout_ms(), 8000);
        // The times are chosen to tell the two notices apart. After two waits of 350 ms the first
        // notice is 700 ms old and past its 600 ms, while the second is only 350 ms old and has
        // about 250 ms left.
        MainWindow::set_notice_timeout_ms(600);
        emit _w->scheduler.notice(QStringLiteral("第一条"));
        QCOMPARE(bar->currentMessage(), QStringLiteral("第一条"));
        QTest::qWait(350);
        emit _w->scheduler.notice(QStringLiteral("第二条"));
        QCOMPARE(bar->currentMessage(), QStringLiteral("第二条"));
        // Past the first notice's end: the newer one has its own full time.
        QTest::qWait(350);
        QCOMPARE(bar->currentMessage(), QStringLiteral("第二条"));
        // When it is up the bar is empty; the version line does not come back.
        QTRY_COMPARE_WITH_TIMEOUT(bar->currentMessage(), QString(), 5000);
        // A line that came back shortly after the notice ended would slip past the polling above,
        // so the bar is looked at once more after a pause.
        QTest::qWait(50);
        QCOMPARE(bar->currentMessage(), QString());
    }

    void global_style_sheet() {
        // The source folder is compiled in, so this test needs the source tree at the place where
        // it was built.
        const QString source_qss = QStringLiteral(TARN_TEST_SOURCE_DIR "/src/ui/styles.qss");
        QFile file(source_qss);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString expected = QString::fromUtf8(file.readAll());
        {
            // Cleared first, so that the match below can come only from this load. The inner block
            // ends the first log capture before the second one begins.
            qApp->setStyleSheet(QString());
            LogCapture log;
            QVERIFY(tarn::load_global_stylesheet());
            QCOMPARE(qApp->styleSheet(), expected);
            QCOMPARE(log.texts(QtInfoMsg), QStringList{QStringLiteral("已加载样式：%1").arg(source_qss)});
        }
        // A packaged run looks beside the executable; here there is none: nothing happens.
        tarn::app_paths::set_packaged_override(true);
        QVERIFY(!QFileInfo::exists(tarn::stylesheet_path()));
        LogCapture log;
        QVERIFY(!tarn::load_global_stylesheet());
        // A missing file leaves the sheet loaded earlier in force, and the return value is the
        // only sign of it, as nothing is logged.
        QCOMPARE(qApp->styleSheet(), expected);
        QVERIFY(log.entries().isEmpty());
        // The override and the application's sheet outlive this test's window, so both are put
        // back by hand.
        tarn::app_paths::set_packaged_override(std::nullopt);
        qApp->setStyleSheet(QString());
    }
};

// The window's first size is measured on a 1920x1080 screen at 150 % (1280x720 logical), where the
// default 1080x720 window would not fit; the offscreen platform reads such a screen from a file.
int main(int argc, char** argv) {
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("screen.json"));
    QFile f(config);
    if (f.open(QIODevice::WriteOnly))
        f.write(R"({"screens": [{"name": "FHD150", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                R"( "logicalDpi": 144, "logicalBaseDpi": 96, "dpr": 1.5}]})");
    f.close();
    // A bare name from the file's own folder: the platform's options are split at colons, a drive
    // letter's included.
    const QString cwd = QDir::currentPath();
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && QDir::setCurrent(dir.path()))
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=screen.json");
    QApplication app(argc, argv);
    QDir::setCurrent(cwd);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    MainWindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_ui_main_window.moc"
