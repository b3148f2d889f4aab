/*
 * Drives the publish centre page with a frozen clock and compares the plan it shows with times
 * worked out by hand. Both tests write accounts, contents and earlier tasks into a temporary base,
 * tick accounts through the list's model and read the hint label; the first also submits and reads
 * the question box and the number of stored tasks. The clock, the recorded dialogs and the
 * database are shared by the whole process, so the clock and the dialogs are set before each test
 * and cleared after it. Rows written straight into the database or settings changed midway are
 * followed by a fresh tick before the hint is read again.
 */
#include "support/test_env.h"

#include "accounts/account_manager.h"
#include "contents/content_manager.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/database.h"
#include "ui/dialogs.h"
#include "ui/pages/publish_center_page.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeView>
#include <QtTest>

using namespace tarn;
namespace am = tarn::account_manager;
namespace cm = tarn::content_manager;
using K = Settings::Key;

namespace {

// Ticks or unticks an account through the list's model, as the view's check box does.
void set_ticked(QWidget* page, qint64 id, bool ticked) {
    // The model has two levels, groups on top and accounts below, so each group is searched for
    // the id kept in the user role. An id that is not listed changes nothing here and shows only
    // in the later comparisons. A failed QVERIFY leaves just this helper, not the calling test.
    QAbstractItemModel* model = page->findChild<QTreeView*>(QStringLiteral("dataTable"))->model();
    for (int g = 0; g < model->rowCount(); ++g) {
        const QModelIndex group = model->index(g, 0);
        for (int i = 0; i < model->rowCount(group); ++i) {
            const QModelIndex item = model->index(i, 0, group);
            if (item.data(Qt::UserRole).toLongLong() == id)
                QVERIFY(model->setData(item, ticked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
        }
    }
}

// Found by its label, number sign included, so a reworded button gives a null pointer here and the
// caller has to check it before clicking.
QPushButton* submit_button(QWidget* page) {
    for (auto* b : page->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("④ 开始发布"))
            return b;
    return nullptr;
}

// Counts every row of the table, including the finished task the test inserts itself, so the
// numbers compared later start at one and not at zero.
qint64 task_count() {
    return Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks")).toLongLong();
}

} // namespace

class UiPublishPlanTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        dialogs::set_test_mode(true);
        dialogs::reset();
        // The time is frozen at 22:50 so that the window set later, closing at 23:00, holds
        // exactly two runs: 22:50 to 22:52 and, after five minutes, 22:57 to 22:59. A third would
        // start at 23:04, past the end, and has to move to the next day.
        clock::set_now_function([] {
            return QDateTime::fromString(QStringLiteral("2026-12-15 22:50:00"),
                                         QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        });
    }
    void cleanup() {
        // An empty function takes the frozen time away again, so that a time set by one test does
        // not reach the next.
        clock::set_now_function({});
        dialogs::reset();
    }

    void the_plan_is_shown_before_the_task_is_created() {
        test::TempBase base;
        const QString photo = base.file(QStringLiteral("src/photo.jpg"));
        QDir().mkpath(QFileInfo(photo).absolutePath());
        QFile f(photo);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a real image");
        f.close();
        const qint64 content =
            cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("图文"), {}, {}, {photo});
        cm::set_status(content, cm::STATUS_READY);
        const qint64 a1 = am::add_account(QStringLiteral("douyin"), QStringLiteral("a1"));
        const qint64 a2 = am::add_account(QStringLiteral("douyin"), QStringLiteral("a2"));
        const qint64 a3 = am::add_account(QStringLiteral("douyin"), QStringLiteral("a3"));
        // a1 published another content this morning; a run takes two minutes.
        auto& db = Database::instance();
        // The history is a finished task of a different content. It counts against a1 for the day
        // without touching the content under test, and its two minutes from 09:00 to 09:02 are the
        // only finished run from which a typical length can be taken.
        const qint64 other =
            db.execute(QStringLiteral("INSERT INTO contents(type, title) VALUES('video', 'other')"))
                .lastrowid;
        const qint64 old_task =
            db.execute(QStringLiteral("INSERT INTO publish_tasks(content_id, status) VALUES(?, 'done')"),
                       {other})
                .lastrowid;
        db.execute(QStringLiteral(
                       "INSERT INTO publish_task_items(task_id, account_id, status, started_at, finished_at) "
                       "VALUES(?, ?, 'success', '2026-12-15 09:00:00', '2026-12-15 09:02:00')"),
                   {old_task, a1});

        AppConfig config(base.data(QStringLiteral("config.json")));
        Settings settings(&config);
        PublishCenterPage page(nullptr);
        page.set_settings(&settings);
        page.refresh();
        auto* box = page.findChild<QComboBox*>(QStringLiteral("contentBox"));
        box->setCurrentIndex(box->findData(content));
        for (const qint64 id : {a1, a2, a3})
            set_ticked(&page, id, true);

        // Without rules: the plan at the gaps (a run of two minutes, a mean gap of five), no question.
        QCOMPARE(page.hint_label()->text(),
                 QStringLiteral("已选 3 个账号 · 3 条，预计今天 22:50 开始，今天 23:06 前完成"));

        // An empty return value from set means the setting was accepted. The two rules work
        // together: the cap of one moves a1 to tomorrow, and the window decides at what time
        // tomorrow begins.
        QVERIFY(settings.set(K::PacingDailyCap, 1).isEmpty());
        QVERIFY(settings.set(K::PacingWindow, QStringLiteral("08:00-23:00")).isEmpty());
        // Taking one tick away and giving it back makes a selection change under the new rules,
        // and the hint is compared only after that. The selection itself ends as it was, with
        // three accounts.
        set_ticked(&page, a3, false);
        set_ticked(&page, a3, true);
        // Two fit before 23:00 (a run of 2 minutes and a mean gap of 5), a1 has had its one today.
        const QString line = QStringLiteral("3 条，预计今天 22:50 开始，明天 08:02 前完成");
        // The last of the two runs today ends at 22:59. The one left over starts when the window
        // opens at 08:00 and takes two minutes, which gives the 08:02 in the line above.
        const QString summary = QStringLiteral("预计今天 22:59 完成 2 个，其余 1 个明天 08:00 起");
        QCOMPARE(page.hint_label()->text(), QStringLiteral("已选 3 个账号 · ") + line);

        auto* submit = submit_button(&page);
        QVERIFY(submit);
        // The answer has to be queued before the click, because the question is asked and answered
        // while the click is being handled. The first answer is no, so only the plan text is
        // checked and no task may appear.
        dialogs::push_answer(false);
        submit->click();
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        const auto box_shown = dialogs::shown_boxes().first();
        QCOMPARE(box_shown.title, QStringLiteral("发布计划"));
        QVERIFY2(box_shown.text.startsWith(line + QLatin1Char('\n') + summary), qPrintable(box_shown.text));
        // The loop's own variable hides the outer line of the same name. The times show who gives
        // way: a3 and a2 take the two places left today, and a1, ticked as well but already at its
        // cap, gets the first minute of tomorrow's window.
        for (const char* line : {"抖音 · a1：明天 08:00", "抖音 · a3：今天 22:50", "抖音 · a2：今天 22:57"})
            QVERIFY2(box_shown.text.contains(QString::fromUtf8(line)), qPrintable(box_shown.text));
        QCOMPARE(task_count(), 1);

        // The button rests for a double-click's interval after each submit.
        QTRY_VERIFY(submit->isEnabled());
        dialogs::push_answer(true);
        submit->click();
        QCOMPARE(task_count(), 2);
    }

    // With no pacing rule, a big task still shows where it starts and ends: at the default gaps
    // (4 to 6 minutes) and a run of two minutes when none has finished yet, behind what waits.
    void a_plan_at_the_default_gaps() {
        test::TempBase base;
        auto& db = Database::instance();
        // This replaces the time set in init(). Starting at 10:05 lets the plan run for almost a
        // whole day and cross midnight, so the hint has to name two different days.
        clock::set_now_function([] {
            return QDateTime::fromString(QStringLiteral("2026-12-15 10:05:00"),
                                         QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        });
        const qint64 content = db.execute(QStringLiteral("INSERT INTO contents(type, title, status) "
                                                         "VALUES('video', 'v', 'ready')"))
                                   .lastrowid;
        QList<qint64> douyin, kuaishou;
        for (int i = 0; i < 202; ++i)
            douyin << am::add_account(QStringLiteral("douyin"), QStringLiteral("d%1").arg(i));
        for (int i = 0; i < 10; ++i)
            kuaishou << am::add_account(QStringLiteral("kuaishou"), QStringLiteral("k%1").arg(i));
        AppConfig config(base.data(QStringLiteral("config.json")));
        Settings settings(&config);
        PublishCenterPage page(nullptr);
        page.set_settings(&settings);
        QAbstractItemModel* model = page.findChild<QTreeView*>(QStringLiteral("dataTable"))->model();
        // Setting the check state on a group's own row ticks all accounts below it in one step, so
        // 202 accounts need one call and not 202.
        const auto tick_group = [&](int row, bool ticked) {
            QVERIFY(model->setData(model->index(row, 0), ticked ? Qt::Checked : Qt::Unchecked,
                                   Qt::CheckStateRole));
        };
        const auto hint = [&] { return page.hint_label()->text(); };
        const auto radio = [&](const QString& text) {
            for (auto* r : page.findChildren<QRadioButton*>())
                if (r->text() == text)
                    return r;
            return static_cast<QRadioButton*>(nullptr);
        };

        tick_group(0, true); // 抖音
        // The end is 202 runs of 2 minutes and 201 gaps of 5 minutes, 404 + 1005 = 1409 minutes or
        // 23 hours 29. Counted from 10:05 that is 09:34 on the next day.
        QCOMPARE(hint(), QStringLiteral("已选 202 个账号 · 202 条，预计今天 10:05 开始，明天 09:34 前完成"));

        // Ten items already wait in a running task: the new ones come after them.
        const qint64 running =
            db.execute(QStringLiteral("INSERT INTO publish_tasks(content_id, status) VALUES(?, 'running')"),
                       {content})
                .lastrowid;
        for (const qint64 id : kuaishou)
            db.execute(QStringLiteral("INSERT INTO publish_task_items(task_id, account_id) VALUES(?, ?)"),
                       {running, id});
        tick_group(0, false);
        tick_group(0, true);
        // Each of the ten waiting items takes a run and the gap after it, 10 × 7 = 70 minutes, so
        // the start moves from 10:05 to 11:15. The end moves by the same 70 minutes, from 09:34 to
        // 10:44.
        QCOMPARE(hint(), QStringLiteral("已选 202 个账号 · 202 条，预计今天 11:15 开始，明天 10:44 前完成"));

        // Scheduled: from the chosen minute on.
        radio(QStringLiteral("定时发布"))->setChecked(true);
        page.findChild<QDateTimeEdit*>(QStringLiteral("scheduleEdit"))
            ->setDateTime(QDateTime(QDate(2026, 12, 16), QTime(13, 0)));
        tick_group(0, false);
        tick_group(0, true);
        // The chosen time lies after the ten waiting items are through, so they no longer push the
        // start back. The length is the same 23 hours 29, which ends at 12:29 on the 17th, and a
        // day beyond tomorrow is written as a date.
        QCOMPARE(hint(), QStringLiteral("已选 202 个账号 · 202 条，预计明天 13:00 开始，12-17 12:29 前完成"));
    }
};

QTEST_MAIN(UiPublishPlanTest)
#include "test_ui_publish_plan.moc"
