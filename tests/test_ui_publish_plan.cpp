/*
 * Runs the publish center page against a temporary base folder and a frozen clock to show that,
 * under pacing rules, submitting first presents a plan and writes a task row once that plan is
 * accepted. The test seeds accounts and one finished run through the database, ticks accounts
 * through the list's model, then compares the page's hint with the text of the question box. The
 * clock and the dialog answers are process-wide, so init() sets them before the test and cleanup()
 * clears them. Answers are queued before the click that asks for them.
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
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QtTest>

using namespace tarn;
namespace am = tarn::account_manager;
namespace cm = tarn::content_manager;
using K = Settings::Key;

namespace {

// Ticks or unticks an account through the list's model, as the view's check box does.
void set_ticked(QWidget* page, qint64 id, bool ticked) {
    // The list is a two-level tree, groups at the root and accounts below them, so the id is
    // searched in each group. An id that is not listed changes nothing and reports nothing. A
    // failed QVERIFY leaves this helper but not the test that called it.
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

QPushButton* submit_button(QWidget* page) {
    // The button is found by its visible caption, so a changed caption gives null here; the test
    // checks for that before clicking.
    for (auto* b : page->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("④ 开始发布"))
            return b;
    return nullptr;
}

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
        // Ten minutes before the window used below closes at 23:00, so that only a couple of runs
        // can still fit today.
        clock::set_now_function([] {
            return QDateTime::fromString(QStringLiteral("2026-12-15 22:50:00"),
                                         QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        });
    }
    void cleanup() {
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
        const qint64 other =
            db.execute(QStringLiteral("INSERT INTO contents(type, title) VALUES('video', 'other')"))
                .lastrowid;
        // This finished task is why task_count() is 1 before anything has been submitted.
        const qint64 old_task =
            db.execute(QStringLiteral("INSERT INTO publish_tasks(content_id, status) VALUES(?, 'done')"),
                       {other})
                .lastrowid;
        // The run lies on the same day as the frozen clock, so it uses up a1's daily cap of 1.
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

        // Without rules: as before, no plan and no question.
        QCOMPARE(page.hint_label()->text(), QStringLiteral("已选 3 个账号"));

        QVERIFY(settings.set(K::PacingDailyCap, 1).isEmpty());
        QVERIFY(settings.set(K::PacingWindow, QStringLiteral("08:00-23:00")).isEmpty());
        // Unticking and ticking a3 gives the page a selection change after the rules are set, from
        // which it works out the hint again.
        set_ticked(&page, a3, false);
        set_ticked(&page, a3, true);
        // Two fit before 23:00 (a run of 2 minutes and a mean gap of 5), a1 has had its one today.
        const QString summary = QStringLiteral("预计今天 22:59 完成 2 个，其余 1 个明天 08:00 起");
        // Worked through: the first run takes 22:50 to 22:52, the gap leads to 22:57, and the
        // second run ends at 22:59.
        QCOMPARE(page.hint_label()->text(), QStringLiteral("已选 3 个账号 · ") + summary);

        auto* submit = submit_button(&page);
        QVERIFY(submit);
        dialogs::push_answer(false);
        submit->click();
        QCOMPARE(dialogs::shown_boxes().size(), 1);
        const auto box_shown = dialogs::shown_boxes().first();
        QCOMPARE(box_shown.title, QStringLiteral("发布计划"));
        QVERIFY2(box_shown.text.startsWith(summary), qPrintable(box_shown.text));
        for (const char* line : {"抖音 · a1：明天 08:00", "抖音 · a3：今天 22:50", "抖音 · a2：今天 22:57"})
            QVERIFY2(box_shown.text.contains(QString::fromUtf8(line)), qPrintable(box_shown.text));
        // Declining leaves just the seeded task.
        QCOMPARE(task_count(), 1);

        // The button rests for a double-click's interval after each submit.
        QTRY_VERIFY(submit->isEnabled());
        dialogs::push_answer(true);
        submit->click();
        QCOMPARE(task_count(), 2);
    }
};

QTEST_MAIN(UiPublishPlanTest)
#include "test_ui_publish_plan.moc"
