/*
 * Checks the publish task service against a real SQL database that is built anew for each test,
 * with the clock replaced by a fixed time. Tests either go through the service to create tasks, or
 * write rows straight into the tables to reach states such as a half-finished run, then call one
 * operation and read the rows back. Refusals are compared by their full user-facing text, and
 * expected log lines are declared before the call that writes them. The later tests cover the
 * repair of tasks left behind by a run that was cut off, from evidence files on disk and then from
 * the stored statuses, both in one go and in small steps.
 */
#include "contents/platform_texts.h"
#include "core/clock.h"
#include "core/platform_catalog.h"
#include "publish/run_evidence.h"
#include "publish/task_preview.h"
#include "publish/task_service.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace tarn;
namespace ts = tarn::task_service;

namespace {

// Turns a refusal into a comparable string. A call that should have thrown but did not yields "<no
// error>", so the comparison fails with a readable difference. Exceptions of other types are not
// caught here and end the test.
template <class F> QString publish_error(F&& f) {
    try {
        f();
    } catch (const PublishError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

Database& db() {
    return Database::instance();
}

// Writes the account row directly, so a test can have an account in a given status without any
// login. The nickname is derived from the name ("xhs1" gives "xhs1昵称"), which lets the join in
// task_items be checked.
qint64 add_account(const QString& platform, const QString& name,
                   const QString& status = QStringLiteral("green")) {
    return db()
        .execute(QStringLiteral(
                     "INSERT INTO accounts (platform, account_name, nickname, status) VALUES (?, ?, ?, ?)"),
                 {platform, name, name + QStringLiteral("昵称"), status})
        .lastrowid;
}

// The media text is stored exactly as given, so task_media_paths can be fed text that is not JSON.
// Body and tags are left to the table's defaults; tests that need them run an UPDATE afterwards.
qint64 add_content(const QString& type, const QString& title, const QString& media_json) {
    return db()
        .execute(QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES (?, ?, ?)"),
                 {type, title, media_json})
        .lastrowid;
}

// A task with items in the given states, written directly.
qint64 add_task(qint64 content_id, const QString& mode, const QString& scheduled_at, const QString& status,
                const QList<QPair<qint64, QString>>& items) {
    // The task row goes first because the items need its id. Neither status is checked against the
    // other, so a caller can write a queued task with a running item, which the recovery tests
    // rely on.
    const qint64 id =
        db().execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode, scheduled_at, status) "
                                    "VALUES (?, ?, ?, ?)"),
                     {content_id, mode, scheduled_at, status})
            .lastrowid;
    // Fills the columns to suit the status: a queued item gets them empty, a running one gets
    // reason, evidence and start but no finish, and an ended one gets all four. The old reason and
    // path are there so that a test can tell a column that was cleared or rewritten from one that
    // was left alone.
    for (const auto& [account_id, item_status] : items)
        db().execute(
            QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status, result_reason, "
                           "evidence_path, started_at, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
            {id, account_id, item_status,
             item_status == QLatin1String("queued") ? QString() : QStringLiteral("旧原因"),
             item_status == QLatin1String("queued") ? QString() : QStringLiteral("/ev/run.log"),
             item_status == QLatin1String("queued") ? QString() : QStringLiteral("2026-05-01 09:00:00"),
             item_status == QLatin1String("queued") || item_status == QLatin1String("running")
                 ? QString()
                 : QStringLiteral("2026-05-01 09:05:00")});
    return id;
}

// Returns the whole row, which lets tests take a copy before an operation and compare every column
// afterwards.
Row item(qint64 id) {
    return db().query_one(QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"), {id});
}
QString item_status(qint64 id) {
    return item(id).value(QStringLiteral("status")).toString();
}
// Unwraps the optional result of get_task, so the id must belong to an existing task.
QString task_status(qint64 id) {
    return ts::get_task(id).value().value(QStringLiteral("status")).toString();
}
// Keeps the order of task_items, and tests index the result by the position of the item in the
// add_task list. Any change to that order would make ids[0] and ids[1] swap meaning throughout the
// tests.
QList<qint64> item_ids(qint64 task_id) {
    QList<qint64> ids;
    for (const Row& r : ts::task_items(task_id))
        ids << r.value(QStringLiteral("id")).toLongLong();
    return ids;
}
// A table name cannot be bound as a placeholder, so it is put into the SQL text; callers pass
// literals.
qint64 count(const char* table) {
    return db().scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toLongLong();
}

// Checks the shape of a stored time, seconds included, and not its value. The anchors make an
// empty or longer text fail.
const QRegularExpression STAMP(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$"));

// The 30 seconds matter: two hours later is 12:00:30, so a schedule of 12:00 is still too early
// and 12:01 is the first minute accepted.
const QDateTime REF(QDate(2026, 5, 1), QTime(10, 0, 30));

} // namespace

// Qt Test calls the private slots by name: init before and cleanup after each test function, and
// for a function with a matching _data slot once per data row. Rows therefore share no database
// state, and a test may change the fixture freely.
class TaskServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempBase> _base;
    // Fixture ids.
    qint64 _note = 0, _video = 0, _long_title_note = 0;
    // The first three are usable accounts on different platforms; the two red ones stand for
    // expired logins. There are two of them so that a test can see which one a refusal names.
    qint64 _dy = 0, _xhs = 0, _tc = 0, _red = 0, _red2 = 0;

private slots:
    void init() {
        // Comes before the inserts, which need the new base's database. Starting from empty tables
        // also makes the row ids predictable, and some expected log texts contain them.
        _base = std::make_unique<test::TempBase>();
        // With time standing still, the limits for schedules are exact and the tests give the same
        // result on any day.
        clock::set_now_function([] { return REF; });
        _note =
            add_content(QStringLiteral("image_note"), QStringLiteral("图文"), R"(["/m/1.jpg", "/m/2.png"])");
        // The path names no real file, yet tests create tasks from this content. Creation must
        // therefore not depend on the media file being there.
        _video = add_content(QStringLiteral("video"), QStringLiteral("视频"), R"(["/no/such/v.mp4"])");
        // 21 characters, one more than the 20 that the title rule allows for 抖音 and 小红书 image
        // notes, so the rule refuses it by the smallest margin.
        _long_title_note =
            add_content(QStringLiteral("image_note"), QString(21, QChar(u'长')), R"(["/m/1.jpg"])");
        // The order of these inserts is part of the fixture: _dy gets id 1 and _xhs id 2, and the
        // trigger in create_task_rolls_back_database_error names account 2 literally.
        _dy = add_account(QStringLiteral("douyin"), QStringLiteral("dy1"));
        _xhs = add_account(QStringLiteral("xiaohongshu"), QStringLiteral("xhs1"));
        _tc = add_account(QStringLiteral("tencent"), QStringLiteral("tc1"));
        _red = add_account(QStringLiteral("kuaishou"), QStringLiteral("ks_red"), QStringLiteral("red"));
        _red2 = add_account(QStringLiteral("douyin"), QStringLiteral("dy_red"), QStringLiteral("red"));
    }

    void cleanup() {
        // Some tests install a lambda that holds a reference to a local variable. Replacing it
        // here keeps later clock reads from using a variable that no longer exists.
        clock::set_now_function({});
        _base.reset();
    }

    void validate_schedule_time_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("reference");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QDateTime>("parsed");
        // Two different messages are expected: this one when the time is ahead of the reference
        // but not by enough, and the shorter one when it is not ahead at all.
        const QString lead =
            QStringLiteral("定时时间必须晚于当前时间 120 分钟 （发布引擎要求至少提前 2 小时）");
        const QString past = QStringLiteral("定时时间必须晚于当前时间");
        // Builds a time in May 2026 with zero seconds. Passing at(10, 0) as the reference gives
        // the exact limits that REF, with its 30 seconds, cannot hit.
        auto at = [](int h, int m, int day = 1) { return QDateTime(QDate(2026, 5, day), QTime(h, m)); };
        QTest::newRow("first minute after the lead") << "2026-05-01 12:01" << REF << QString() << at(12, 1);
        // 12:00:00 is 119 minutes and 30 seconds after REF. Comparing whole minutes only would see
        // 120 and judge this row differently from the clock.
        QTest::newRow("lead, seconds count") << "2026-05-01 12:00" << REF << lead << QDateTime();
        // Exactly 120 minutes ahead is still refused, so the comparison must be strict.
        QTest::newRow("exactly the lead") << "2026-05-01 12:00" << at(10, 0) << lead << QDateTime();
        // 10:00:00 is 30 seconds before REF and gets the message for a time that has passed, not
        // the one about the lead.
        QTest::newRow("the reference minute") << "2026-05-01 10:00" << REF << past << QDateTime();
        QTest::newRow("exactly the reference") << "2026-05-01 10:00" << at(10, 0) << past << QDateTime();
        QTest::newRow("earlier") << "2026-04-30 23:59" << REF << past << QDateTime();
        // Surrounding blanks, a tab between the parts and one-digit fields are accepted: this
        // reads as 2 May, 09:05.
        QTest::newRow("short fields, blanks, tab") << "  2026-5-2 \t 9:5\n"
                                                   << REF << QString() << at(9, 5, 2);
        const QString fmt = QStringLiteral("定时时间格式应为 YYYY-MM-DD HH:MM（收到：%1）");
        // Each text breaks the format or names a time that does not exist, such as 30 February,
        // hour 24 or minute 60. The message quotes the text as received, so the leading blank
        // before 2026-13-01 must still be in it.
        for (const char* bad : {"2026-05-01 12:30:00", "2026-05-01 1a:30", "2026-02-30 12:00",
                                "26-05-01 12:00", " 2026-13-01 12:00", "2026-05-0112:00", "2026-05-01 24:00",
                                "2026-05-01 12:60", "2026-05-01T12:30", ""})
            QTest::newRow(*bad ? bad : "empty")
                << bad << REF << fmt.arg(QString::fromUtf8(bad)) << QDateTime();
    }

    void validate_schedule_time() {
        QFETCH(QString, text);
        QFETCH(QDateTime, reference);
        QFETCH(QString, error);
        QFETCH(QDateTime, parsed);
        // Captured by value, because the clock function stays installed until the next
        // replacement. With the clock and the explicit reference equal, both overloads must give
        // the same answer.
        clock::set_now_function([reference] { return reference; });
        if (error.isEmpty()) {
            QCOMPARE(ts::validate_schedule_time(text, reference), parsed);
            QCOMPARE(ts::validate_schedule_time(text), parsed); // reference from the clock
        } else {
            // The refusal has to read the same whether the reference is passed in or taken from
            // the clock.
            QCOMPARE(publish_error([&] { ts::validate_schedule_time(text, reference); }), error);
            QCOMPARE(publish_error([&] { ts::validate_schedule_time(text); }), error);
        }
        // An explicit reference wins over the clock.
        clock::set_now_function([] { return QDateTime(QDate(2030, 1, 1), QTime(0, 0)); });
        // If the clock of 2030 were used, these 2026 times would be in the past and refused. Rows
        // that expect an error are skipped, since they would fail under either reference and prove
        // nothing.
        if (error.isEmpty())
            QCOMPARE(ts::validate_schedule_time(text, reference), parsed);
    }

    void create_task_writes_task_and_items() {
        // Qt Test records a failure if an announced message never arrives, so this line also
        // asserts the log text. The count of 2 accounts is the one after duplicates are dropped,
        // and task=1 holds because the tables start empty.
        QTest::ignoreMessage(QtInfoMsg, "发布任务已创建：task=1 内容=1 方式=now 账号=2 个");
        // Two things are tried at once: an account given three times gets one item, at the place
        // where it first appears, and a schedule text that is nonsense is ignored when the mode is
        // immediate.
        const qint64 id =
            ts::create_task(_note, ts::MODE_NOW, {_xhs, _xhs, _dy, _xhs}, QStringLiteral("垃圾"));
        const Row task = ts::get_task(id).value();
        QCOMPARE(task.value("content_id").toLongLong(), _note);
        QCOMPARE(task.value("mode").toString(), QStringLiteral("now"));
        // A null and an empty QString compare equal, so this accepts a NULL column as well as an
        // empty text.
        QCOMPARE(task.value("scheduled_at").toString(), QString());
        QCOMPARE(task.value("status").toString(), QStringLiteral("queued"));
        QVERIFY(STAMP.match(task.value("created_at").toString()).hasMatch());

        const Rows items = ts::task_items(id);
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0].value("account_id").toLongLong(), _xhs);
        QCOMPARE(items[1].value("account_id").toLongLong(), _dy);
        // Items are listed by the order in which they were written, which is the order the
        // accounts were picked in.
        QVERIFY(items[0].value("id").toLongLong() < items[1].value("id").toLongLong());
        for (const Row& r : items) {
            QCOMPARE(r.value("status").toString(), QStringLiteral("queued"));
            for (const char* col : {"result_reason", "evidence_path", "started_at", "finished_at"})
                QCOMPARE(r.value(col).toString(), QString());
        }
        // These columns come from the accounts table; task_items joins them in, so a caller can
        // show an item without a second query.
        QCOMPARE(items[0].value("platform").toString(), QStringLiteral("xiaohongshu"));
        QCOMPARE(items[0].value("account_name").toString(), QStringLiteral("xhs1"));
        QCOMPARE(items[0].value("nickname").toString(), QStringLiteral("xhs1昵称"));
        QCOMPARE(items[0].value("account_status").toString(), QStringLiteral("green"));
        // An id that does not exist gives an empty result from both readers, not an exception.
        QVERIFY(!ts::get_task(id + 1));
        QVERIFY(ts::task_items(id + 1).isEmpty());
    }

    void create_scheduled_task_stores_padded_time() {
        // 14:05 lies well beyond the two-hour limit of 12:00:30. The text is already in padded
        // form and must come back unchanged.
        const qint64 a =
            ts::create_task(_video, ts::MODE_SCHEDULED, {_tc}, QStringLiteral("2026-05-01 14:05"));
        QCOMPARE(ts::get_task(a)->value("scheduled_at").toString(), QStringLiteral("2026-05-01 14:05"));
        QCOMPARE(ts::get_task(a)->value("mode").toString(), QStringLiteral("scheduled"));
        // Stored texts are compared as text, so a short form must not be stored as typed.
        const qint64 b =
            ts::create_task(_video, ts::MODE_SCHEDULED, {_tc}, QStringLiteral(" 2026-5-2  9:05 "));
        // Without padding, "2026-5-2" would sort after "2026-05-10", because '5' is greater than
        // '0', and the search for due tasks would go wrong.
        QCOMPARE(ts::get_task(b)->value("scheduled_at").toString(), QStringLiteral("2026-05-02 09:05"));
    }

    // Qt runs this slot before init, when the fixture ids are not yet known. The rows therefore
    // hold names, which create_task_refusals turns into ids. Most rows contain a second fault as
    // well, so together they pin the order in which create_task checks things.
    void create_task_refusals_data() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("accounts");
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QString>("error");
        // The account does not exist either, but the mode is judged first.
        QTest::newRow("mode") << "note"
                              << "later" << QStringList{"missing"} << ""
                              << "非法发布方式：later";
        // The account is red, yet the content is looked up before any account.
        QTest::newRow("content") << "missing"
                                 << "now" << QStringList{"red"} << ""
                                 << "内容不存在：id=999";
        // 11:00 is one hour ahead, so it fails the lead. The red account must not be reported
        // first.
        QTest::newRow("schedule before accounts")
            << "note"
            << "scheduled" << QStringList{"red"} << "2026-05-01 11:00"
            << "定时时间必须晚于当前时间 120 分钟 （发布引擎要求至少提前 2 小时）";
        QTest::newRow("no accounts") << "note"
                                     << "now" << QStringList{} << ""
                                     << "请至少选择一个发布账号";
        // Accounts are judged in the order given: the usable one passes, then the unknown id is
        // reported before the red account behind it.
        QTest::newRow("missing account") << "note"
                                         << "now" << QStringList{"dy", "missing", "red"} << ""
                                         << "账号不存在：id=999";
        // The title is too long for 小红书 as well, but account problems come before the content
        // rules, and the first red account is the one named.
        QTest::newRow("first red account") << "long"
                                           << "now" << QStringList{"xhs", "red", "red2"} << ""
                                           << "账号已失效，不能排任务：ks_red（请先重新登录该账号）";
        // 视频号 takes no image notes, and that is reported as a fault of the account: ahead of the
        // red account later in the list and ahead of the title rule that the first account breaks.
        QTest::newRow("tencent image note before rules") << "long"
                                                         << "now" << QStringList{"xhs", "tc", "red"} << ""
                                                         << "视频号暂不支持图文发布（引擎限制）：tc1";
        // Rule violations are collected, not stopped at the first: one line per platform, in the
        // order of the accounts.
        QTest::newRow("rules") << "long"
                               << "now" << QStringList{"dy", "xhs"} << ""
                               << "发布前规则检查未通过，已拦截：\n标题超长：21 字，抖音上限 20 字\n"
                                  "标题超长：21 字，小红书上限 20 字";
    }

    void create_task_refusals() {
        QFETCH(QString, content);
        QFETCH(QString, mode);
        QFETCH(QStringList, accounts);
        QFETCH(QString, schedule);
        QFETCH(QString, error);
        // Built here because the ids exist only after init has run. 999 is far above any id the
        // fixture creates.
        const QHash<QString, qint64> ids = {{"note", _note}, {"long", _long_title_note},
                                            {"dy", _dy},     {"xhs", _xhs},
                                            {"tc", _tc},     {"red", _red},
                                            {"red2", _red2}, {"missing", 999}};
        QList<qint64> account_ids;
        for (const QString& a : accounts)
            account_ids << ids.value(a);
        QCOMPARE(publish_error([&] { ts::create_task(ids.value(content), mode, account_ids, schedule); }),
                 error);
        // A refusal must come before the first write, so neither table may have gained a row.
        QCOMPARE(count("publish_tasks"), 0);
        QCOMPARE(count("publish_task_items"), 0);
    }

    // The preview names who is kept out and why; the task without them is created from it as
    // it is, and what create_task refuses is exactly what the preview refuses.
    void preview_keeps_out_and_creates_the_rest() {
        namespace tp = task_preview;
        // 21 characters: over 抖音's and 小红书's image-note title; 视频号 takes no image note.
        const tp::Preview p = tp::preview(_long_title_note, ts::MODE_NOW, {_red, _dy, _tc, _xhs, _dy, 999});
        // Duplicates are dropped at their second appearance, while the unknown id 999 stays in the
        // list so that it can be reported.
        QCOMPARE(p.ids, (QList<qint64>{_red, _dy, _tc, _xhs, 999}));
        // The text is that of the first refusal alone, the one create_task would throw, although
        // all five accounts are refused here.
        QCOMPARE(p.refusal_text(), QStringLiteral("账号已失效，不能排任务：ks_red（请先重新登录该账号）"));
        QCOMPARE(p.refused_ids(), p.ids);
        // The red account, the 视频号 account and the unknown id are refused one by one. The other
        // two fall under platform_refusals, where the title rule rejects their platform as a
        // whole.
        QCOMPARE(p.account_refusals.size(), size_t(3));
        QCOMPARE(p.account_refusals[1].reason, QStringLiteral("视频号暂不支持图文发布（引擎限制）"));
        QCOMPARE(p.account_refusals[2].account_ids, QList<qint64>{999});
        QCOMPARE(p.platform_refusals.size(), size_t(2));
        QCOMPARE(p.platform_refusals[0].platform, QStringLiteral("douyin"));
        QCOMPARE(p.platform_refusals[0].reason, QStringLiteral("标题超长：21 字，抖音上限 20 字"));

        // Short enough for 小红书 and 抖音: only the red, the missing and the 视频号 account stay out.
        db().execute(QStringLiteral("UPDATE contents SET title = '短' WHERE id = ?"), {_long_title_note});
        const tp::Preview again = tp::preview(_long_title_note, ts::MODE_NOW, {_red, _dy, _tc, _xhs, 999});
        // With the short title both platform refusals are gone, leaving the three account refusals
        // in the order the ids were given.
        QCOMPARE(again.refused_ids(), (QList<qint64>{_red, _tc, 999}));
        // Creating from a refused preview throws the preview's own text and does not quietly drop
        // the refused accounts. Leaving them out is an explicit step, done below with without().
        QCOMPARE(publish_error([&] { ts::create_task(again); }), again.refusal_text());
        QCOMPARE(count("publish_tasks"), 0);
        // Each platform that takes it is judged, and shown, by the text it will receive.
        platform_texts::save(_long_title_note,
                             {{QStringLiteral("xiaohongshu"), {QStringLiteral("小红书标题"), {}, {}}}});
        // Only 小红书 has a text of its own now. The preview must show that title for it, while 抖音
        // falls back to the title of the content.
        const tp::Preview own = tp::preview(_long_title_note, ts::MODE_NOW, {_dy, _xhs});
        QCOMPARE(own.texts.value(QStringLiteral("xiaohongshu")).value("title").toString(),
                 QStringLiteral("小红书标题"));
        QCOMPARE(own.texts.value(QStringLiteral("douyin")).value("title").toString(), QStringLiteral("短"));
        // without() returns a new preview; `again` keeps its refusals and is used once more at the
        // end of the test.
        const tp::Preview rest = again.without(again.refused_ids());
        QVERIFY(!rest.refused());
        const qint64 task = ts::create_task(rest);
        QList<qint64> queued;
        for (const Row& item : ts::task_items(task))
            queued << item.value("account_id").toLongLong();
        // The two accounts that were acceptable get items, still in the order of the first
        // selection.
        QCOMPARE(queued, (QList<qint64>{_dy, _xhs}));
        // Leaving everyone out leaves nothing to create.
        QCOMPARE(publish_error([&] { ts::create_task(again.without(again.ids)); }),
                 QStringLiteral("请至少选择一个发布账号"));
    }

    // A scheduled preview is judged again at creation: the questions before it take time.
    void preview_schedule_is_checked_again() {
        QDateTime now = REF;
        // The lambda refers to the local variable, so assigning to `now` below moves the clock
        // without installing a new function.
        clock::set_now_function([&] { return now; });
        // 121 minutes after 10:00:30 is 12:01:30, and the format cuts it to 12:01. That is still
        // past the limit of 12:00:30, so the preview accepts it.
        const QString at = REF.addSecs(121 * 60).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        const task_preview::Preview p = task_preview::preview(_video, ts::MODE_SCHEDULED, {_dy}, at);
        QVERIFY2(!p.refused(), qPrintable(p.refusal_text()));
        // Five minutes later the limit has moved to 12:05:30, and the same 12:01 is now too early.
        now = REF.addSecs(5 * 60);
        QCOMPARE(publish_error([&] { ts::create_task(p); }),
                 QStringLiteral("定时时间必须晚于当前时间 120 分钟 （发布引擎要求至少提前 2 小时）"));
        QCOMPARE(count("publish_tasks"), 0);
    }

    // The rule check refuses what the engine could not receive, before anything is written.
    void create_task_refuses_what_the_engine_cannot_receive() {
        // The title holds a NUL character in the middle. QString keeps it, but a command-line
        // argument ends at the first NUL, so the engine would receive a shortened title.
        const qint64 id = add_content(QStringLiteral("image_note"),
                                      QStringLiteral("ab") + QChar(0) + QStringLiteral("--account evil"),
                                      R"(["/m/1.jpg"])");
        const QString refused = QStringLiteral("发布前规则检查未通过，已拦截：\n");
        QCOMPARE(publish_error([&] { ts::create_task(id, ts::MODE_NOW, {_xhs}); }),
                 refused + QStringLiteral("标题含控制字符 U+0000，发布引擎无法接收，请删除后再发布"));
        // The title is made acceptable first, so that the body is the one thing left to refuse.
        db().execute(QStringLiteral("UPDATE contents SET title = 't', body = '--' WHERE id = ?"), {id});
        // A bare "--" is commonly read by command-line parsers as the end of the options, so it
        // cannot be handed over as a value.
        QCOMPARE(publish_error([&] { ts::create_task(id, ts::MODE_NOW, {_dy}); }),
                 refused + QStringLiteral("正文为“--”，发布引擎无法接收这个值，请修改后再发布"));
        // The body is cleared again so that the length of the tags decides. Three million
        // characters take about nine million bytes in UTF-8.
        db().execute(QStringLiteral("UPDATE contents SET body = '', tags = ? WHERE id = ?"),
                     {QString(3000000, QChar(u'话')), id});
        const QString error = publish_error([&] { ts::create_task(id, ts::MODE_NOW, {_dy}); });
        // The middle of the message is not compared, only its start and its end. A failure prints
        // the first 80 characters at most.
        QVERIFY2(error.startsWith(refused + QStringLiteral("发布命令行过长（")), qPrintable(error.left(80)));
        QVERIFY(error.endsWith(QStringLiteral("请缩短话题后再发布")));
        QCOMPARE(count("publish_tasks"), 0);
        QCOMPARE(count("publish_task_items"), 0);
    }

    // The questions before queuing come from the text each platform will receive; a task the store
    // will refuse gets its refusal and no question.
    void publish_advice_before_queuing() {
        // The kuaishou account of the fixture is red and would lead to a refusal, so the questions
        // need a usable one.
        const qint64 ks = add_account(QStringLiteral("kuaishou"), QStringLiteral("ks1"));
        db().execute(QStringLiteral("UPDATE contents SET tags = '#1 #2 #3' WHERE id = ?"), {_video});
        // The content itself has three tags, and 快手 gets its own five. A warning can therefore
        // arise only if the advice looks at the text of the platform and not at the shared one.
        platform_texts::save(_video,
                             {{QStringLiteral("kuaishou"), {{}, {}, QStringLiteral("#1 #2 #3 #4 #5")}}});
        ts::PublishAdvice advice = ts::publish_advice(_video, ts::MODE_NOW, {_tc, ks, _dy, ks});
        QVERIFY(advice.problems.isEmpty());
        // Of five tags three are filled in and two are dropped. The account is listed twice, yet
        // the warning appears once, because it belongs to the platform.
        QCOMPARE(advice.warnings,
                 QStringList{QStringLiteral("快手：发布引擎只填写前 3 个话题，其余 2 个将被忽略")});
        // Notes follow the catalogue's order for these two platforms and not a wording fixed here,
        // so the text may change in the catalogue without touching this test.
        QCOMPARE(advice.notes,
                 platform_catalog::engine_notes({QStringLiteral("kuaishou"), QStringLiteral("tencent")}));
        // Without this the comparison above would also pass if both lists were empty.
        QCOMPARE(advice.notes.size(), 2);

        // 抖音 receives the shared three tags, for which no warning is expected, and the catalogue
        // gives no note for it.
        QVERIFY(ts::publish_advice(_video, ts::MODE_NOW, {_dy}).warnings.isEmpty());
        QVERIFY(ts::publish_advice(_video, ts::MODE_NOW, {_dy}).notes.isEmpty());

        // The 快手 text still has too many tags, but the red account makes the task impossible, so
        // the warning must be held back.
        advice = ts::publish_advice(_video, ts::MODE_NOW, {ks, _red});
        QCOMPARE(advice.problems,
                 QStringList{QStringLiteral("账号已失效，不能排任务：ks_red（请先重新登录该账号）")});
        QVERIFY(advice.warnings.isEmpty());
        QCOMPARE(
            ts::publish_advice(_video, ts::MODE_SCHEDULED, {ks}, QStringLiteral("2026-05-01 11:00")).problems,
            QStringList{QStringLiteral("定时时间必须晚于当前时间 120 分钟 （发布引擎要求至少提前 2 小时）")});
        QCOMPARE(ts::publish_advice(999, ts::MODE_NOW, {ks}).problems,
                 QStringList{QStringLiteral("内容不存在：id=999")});
        // Asking for advice is a pure query: no call above may have created a task.
        QCOMPARE(count("publish_tasks"), 0);
    }

    void create_task_rolls_back_database_error() {
        // The trigger lets the first item (account 1) through and aborts on the second. By then
        // the task row and one item have been written, so the test shows that a rollback removes
        // work already done.
        db().execute(
            QStringLiteral("CREATE TRIGGER boom BEFORE INSERT ON publish_task_items "
                           "WHEN NEW.account_id = 2 BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
        // The database's own error text is kept in the log and in the message for the user, so the
        // cause can still be found after the rollback.
        QTest::ignoreMessage(QtCriticalMsg, "发布任务写入失败，事务已回滚\ndisk says no");
        QCOMPARE(publish_error([&] {
                     ts::create_task(_note, ts::MODE_NOW, {_dy, _xhs});
                 }),
                 QStringLiteral("发布任务保存失败，数据已回滚：disk says no"));
        QCOMPARE(count("publish_tasks"), 0);
        QCOMPARE(count("publish_task_items"), 0);
        // A depth above zero would mean the failed call left its transaction open, and later
        // writes would silently become part of it.
        QCOMPARE(db().transaction_depth(), 0);
    }

    void list_tasks_counts_and_display_status() {
        const qint64 empty = add_task(_note, "now", "", "queued", {});
        const qint64 mixed =
            add_task(_note, "now", "", "done", {{_dy, "success"}, {_xhs, "failed"}, {_tc, "unknown"}});
        const qint64 waiting = add_task(_video, "scheduled", "2026-05-02 09:00", "queued", {{_dy, "queued"}});
        // Content 777 does not exist, and the foreign key would forbid such a task. Enforcement is
        // off for this one insert and is turned on again right after it.
        db().execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
        const qint64 orphan = add_task(777, "now", "", "running", {{_dy, "running"}, {_xhs, "queued"}});
        db().execute(QStringLiteral("PRAGMA foreign_keys = ON"));

        const Rows rows = ts::list_tasks();
        QCOMPARE(rows.size(), 4);
        // The newest task comes first, so the rows appear in the reverse of the order in which
        // they were added above.
        QCOMPARE(rows[0].value("id").toLongLong(), orphan);
        QCOMPARE(rows[3].value("id").toLongLong(), empty);

        // A task whose content is gone still has to be listed. The column must be present with a
        // null value, which is what an outer join gives; an inner join would drop the row.
        QVERIFY(rows[0].contains("content_title") && rows[0].value("content_title").isNull());
        QCOMPARE(rows[0].value("display_status").toString(), QStringLiteral("running"));
        QCOMPARE(rows[0].value("total").toLongLong(), 2);

        QCOMPARE(rows[1].value("id").toLongLong(), waiting);
        QCOMPARE(rows[1].value("content_title").toString(), QStringLiteral("视频"));
        QCOMPARE(rows[1].value("content_type").toString(), QStringLiteral("video"));
        // The stored status is "queued"; "scheduled" is worked out for display from the mode and
        // the items that are still waiting.
        QCOMPARE(rows[1].value("display_status").toString(), QStringLiteral("scheduled"));

        QCOMPARE(rows[2].value("id").toLongLong(), mixed);
        // One item failed and one is unknown. The unknown one decides, since a person has to look
        // at it.
        QCOMPARE(rows[2].value("display_status").toString(), QStringLiteral("needs_confirm"));
        const std::pair<const char*, int> mixed_counts[] = {{"total", 3},   {"queued", 0}, {"running", 0},
                                                            {"success", 1}, {"failed", 1}, {"unknown", 1}};
        for (const auto& [name, n] : mixed_counts)
            QCOMPARE(rows[2].value(name).toLongLong(), n);

        // A task without items must still be listed, with zero in each count and not null, and its
        // display status falls back to the stored one.
        QCOMPARE(rows[3].value("display_status").toString(), QStringLiteral("queued"));
        for (const char* name : {"total", "queued", "running", "success", "failed", "unknown"})
            QCOMPARE(rows[3].value(name).toLongLong(), 0);
        QCOMPARE(rows[3].value("content_type").toString(), QStringLiteral("image_note"));
    }

    // The counts are given in the order of the names array in display_status. Rows with six
    // numbers leave the last one, cancelled, out of the row altogether.
    void display_status_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("status");
        // total, queued, running, success, failed, unknown[, cancelled]
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no items") << "scheduled"
                                  << "queued" << QList<int>{0, 0, 0, 0, 0, 0} << "queued";
        // A running item outweighs the unknown one that is already there: while something is in
        // progress, the task shows as running.
        QTest::newRow("running wins") << "now"
                                      << "running" << QList<int>{3, 1, 1, 0, 0, 1} << "running";
        // "scheduled" needs both the mode and a stored status of queued, with items waiting for
        // their time.
        QTest::newRow("waiting schedule") << "scheduled"
                                          << "queued" << QList<int>{2, 2, 0, 0, 0, 0} << "scheduled";
        // The schedule has already come due and one item is done, so nothing waits for a time any
        // more; the rest simply waits its turn and shows as queued.
        QTest::newRow("handed-over schedule") << "scheduled"
                                              << "running" << QList<int>{2, 1, 0, 1, 0, 0} << "queued";
        QTest::newRow("immediate waiting") << "now"
                                           << "queued" << QList<int>{1, 1, 0, 0, 0, 0} << "queued";
        QTest::newRow("unknown over failed") << "now"
                                             << "done" << QList<int>{3, 0, 0, 1, 1, 1} << "needs_confirm";
        QTest::newRow("failed") << "now"
                                << "done" << QList<int>{2, 0, 0, 1, 1, 0} << "has_failed";
        QTest::newRow("all success") << "now"
                                     << "done" << QList<int>{2, 0, 0, 2, 0, 0} << "all_success";
        // Two items, both cancelled. The seventh number lets this be told from two failures,
        // although cancelled items are stored as failed.
        QTest::newRow("all cancelled") << "scheduled"
                                       << "done" << QList<int>{2, 0, 0, 0, 0, 0, 2} << "cancelled";
        // Two of three went out and one was cancelled, so neither "all_success" nor "cancelled"
        // would be true of the task.
        QTest::newRow("cancelled after some success")
            << "now"
            << "done" << QList<int>{3, 0, 0, 2, 0, 0, 1} << "part_done";
        QTest::newRow("a failure outranks a cancel")
            << "now"
            << "done" << QList<int>{3, 0, 0, 1, 1, 0, 1} << "has_failed";
        QTest::newRow("待确认 outranks a cancel")
            << "now"
            << "done" << QList<int>{2, 0, 0, 0, 0, 1, 1} << "needs_confirm";
        QTest::newRow("cancelled, the last one still running")
            << "now"
            << "running" << QList<int>{3, 0, 1, 0, 0, 0, 2} << "running";
    }

    void display_status() {
        QFETCH(QString, mode);
        QFETCH(QString, status);
        QFETCH(QList<int>, counts);
        QFETCH(QString, expected);
        Row row{{"mode", mode}, {"status", status}};
        const char* names[] = {"total", "queued", "running", "success", "failed", "unknown", "cancelled"};
        // The loop runs over the counts given, not over the names. With six counts the row has no
        // "cancelled" key, and task_display_status must take that as none cancelled.
        for (int i = 0; i < counts.size(); ++i)
            row.insert(names[i], qlonglong(counts[i]));
        QCOMPARE(ts::task_display_status(row), expected);
    }

    void state_machine_guards() {
        const qint64 task = add_task(_video, "now", "", "queued", {{_dy, "queued"}, {_xhs, "queued"}});
        const QList<qint64> ids = item_ids(task);

        ts::mark_task_running(task);
        QCOMPARE(task_status(task), QStringLiteral("running"));

        // The first call claims the item and the second gets false. A worker can use that answer
        // to avoid publishing the same item twice.
        QVERIFY(ts::set_item_running(ids[0]));
        QVERIFY(!ts::set_item_running(ids[0]));
        QVERIFY(STAMP.match(item(ids[0]).value("started_at").toString()).hasMatch());

        // "queued" is not an end state. This is a mistake of the caller and throws, unlike the
        // late writes below, which are logged and ignored.
        QCOMPARE(publish_error([&] { ts::finish_item(ids[0], QStringLiteral("queued")); }),
                 QStringLiteral("非法终态：queued"));
        QCOMPARE(item_status(ids[0]), QStringLiteral("running"));

        // Ending a queued item changes nothing.
        QTest::ignoreMessage(
            QtWarningMsg,
            qUtf8Printable(QStringLiteral("item %1 不在 running 状态，忽略终态写入 success").arg(ids[1])));
        // An item has to be running before it can end. Without that condition a stray result would
        // mark an account as published before its run began.
        ts::finish_item(ids[1], ts::ITEM_SUCCESS);
        QCOMPARE(item_status(ids[1]), QStringLiteral("queued"));

        ts::finish_item(ids[0], ts::ITEM_FAILED, QStringLiteral("上传失败"),
                        QStringLiteral("/ev/item/run.log"));
        Row first = item(ids[0]);
        QCOMPARE(first.value("status").toString(), QStringLiteral("failed"));
        QCOMPARE(first.value("result_reason").toString(), QStringLiteral("上传失败"));
        QCOMPARE(first.value("evidence_path").toString(), QStringLiteral("/ev/item/run.log"));
        QVERIFY(STAMP.match(first.value("finished_at").toString()).hasMatch());
        QCOMPARE(task_status(task), QStringLiteral("running")); // one item still waiting

        // A late second end state for the same run is ignored.
        QTest::ignoreMessage(
            QtWarningMsg,
            qUtf8Printable(QStringLiteral("item %1 不在 running 状态，忽略终态写入 success").arg(ids[0])));
        // The first verdict stands. The whole row is compared next, so neither the reason nor the
        // finish time may have been overwritten.
        ts::finish_item(ids[0], ts::ITEM_SUCCESS, QStringLiteral("迟到"));
        QCOMPARE(item(ids[0]), first);

        QVERIFY(ts::set_item_running(ids[1]));
        ts::finish_item(ids[1], ts::ITEM_SUCCESS);
        // Nobody sets the task to done here: ending the last open item does it as a side effect of
        // finish_item.
        QCOMPARE(task_status(task), QStringLiteral("done"));
        // A finished task must not be pulled back to running by a late call, which is simply
        // without effect.
        ts::mark_task_running(task);
        QCOMPARE(task_status(task), QStringLiteral("done"));

        QTest::ignoreMessage(QtWarningMsg, "item 999 不在 running 状态，忽略终态写入 unknown");
        // An id that does not exist is handled like an item that is not running: a warning, no
        // exception and no open transaction.
        ts::finish_item(999, ts::ITEM_UNKNOWN);
        QCOMPARE(db().transaction_depth(), 0);
    }

    void retry_item() {
        const qint64 done = add_task(_video, "now", "", "done", {{_dy, "success"}, {_xhs, "failed"}});
        const QList<qint64> ids = item_ids(done);
        const QString refused = QStringLiteral("只有失败或待确认的发布可以重试");
        // Publishing a success again would put the post out twice, so it is refused. The unknown
        // id below gets the same message.
        QCOMPARE(publish_error([&] { ts::retry_item(ids[0]); }), refused);
        QCOMPARE(publish_error([&] { ts::retry_item(999); }), refused);

        QTest::ignoreMessage(
            QtInfoMsg, qUtf8Printable(QStringLiteral("item %1 已重置为待发布（用户确认重试）").arg(ids[1])));
        // Returns the id of the task the item belongs to, so the caller knows which task to queue
        // again.
        QCOMPARE(ts::retry_item(ids[1]), done);
        const Row r = item(ids[1]);
        QCOMPARE(r.value("status").toString(), QStringLiteral("queued"));
        // All traces of the previous attempt are cleared, including the evidence path that
        // add_task filled in.
        for (const char* col : {"result_reason", "evidence_path", "started_at", "finished_at"})
            QCOMPARE(r.value(col).toString(), QString());
        // The finished task goes back to queued because it has a waiting item again, while its
        // successful sibling keeps its status.
        QCOMPARE(task_status(done), QStringLiteral("queued"));
        QCOMPARE(item_status(ids[0]), QStringLiteral("success"));
        QCOMPARE(publish_error([&] { ts::retry_item(ids[1]); }), refused);

        const qint64 running = add_task(_video, "now", "", "running", {{_dy, "unknown"}, {_xhs, "running"}});
        // Here the task is still running because of its other item. The retry puts one item back
        // without resetting the task, as the check of the task status below confirms.
        QCOMPARE(ts::retry_item(item_ids(running)[0]), running);
        QCOMPARE(publish_error([&] { ts::retry_item(item_ids(running)[1]); }), refused);
        QCOMPARE(publish_error([&] { ts::retry_item(item_ids(running)[0]); }), refused);
        QCOMPARE(task_status(running), QStringLiteral("running"));
        QCOMPARE(db().transaction_depth(), 0);
    }

    void retry_items_all_or_nothing() {
        const qint64 first = add_task(_video, "now", "", "done", {{_dy, "failed"}, {_xhs, "success"}});
        const qint64 second = add_task(_video, "now", "", "done", {{_dy, "unknown"}, {_xhs, "failed"}});
        // Items 0 and 1 are failed and success in the first task, and unknown and failed in the
        // second, so a[1] is the one that may not be retried.
        const QList<qint64> a = item_ids(first), b = item_ids(second);

        // One item that may not be retried keeps every other one as it was.
        QCOMPARE(publish_error([&] {
                     ts::retry_items({b[1], a[1]});
                 }),
                 QStringLiteral("只有失败或待确认的发布可以重试"));
        // b[1] stood before the refused item in the list and could have been reset first. It must
        // still be failed, so the whole call is one unit.
        QCOMPARE(item_status(b[1]), QStringLiteral("failed"));
        QCOMPARE(task_status(second), QStringLiteral("done"));
        QCOMPARE(publish_error([&] { ts::retry_items({}); }), QStringLiteral("请至少选择一条发布"));

        // An item given twice is reset once. The returned tasks are listed once each in the order
        // of their first item: b[1] brings the second task, then a[0] the first.
        QCOMPARE(ts::retry_items({b[1], a[0], b[0], b[1]}), (QList<qint64>{second, first}));
        for (qint64 id : {a[0], b[0], b[1]})
            QCOMPARE(item_status(id), QStringLiteral("queued"));
        QCOMPARE(item(b[0]).value("evidence_path").toString(), QString());
        QCOMPARE(item_status(a[1]), QStringLiteral("success"));
        QCOMPARE(task_status(first), QStringLiteral("queued"));
        QCOMPARE(task_status(second), QStringLiteral("queued"));
        QCOMPARE(db().transaction_depth(), 0);
    }

    void settle_items_data() {
        QTest::addColumn<bool>("published");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason");
        // Runs of blanks and the line break in the note shrink to single spaces, so the stored
        // reason stays on one line.
        QTest::newRow("published, note") << true << "后台已见  作品\n第 3 条"
                                         << "success"
                                         << "人工核验：已发布（后台已见 作品 第 3 条）";
        // A note of blanks counts as none, and the brackets are left out with it.
        QTest::newRow("not published") << false << "  "
                                       << "failed"
                                       << "人工核验：未发布";
    }

    void settle_items() {
        QFETCH(bool, published);
        QFETCH(QString, note);
        QFETCH(QString, status);
        QFETCH(QString, reason);
        const qint64 task = add_task(_video, "now", "", "done", {{_dy, "unknown"}, {_xhs, "unknown"}});
        // This task still has a running item, which shows that a verdict on one item does not end
        // a task that is in progress.
        const qint64 other = add_task(_video, "now", "", "running", {{_dy, "unknown"}, {_xhs, "running"}});
        const QList<qint64> ids = item_ids(task);
        const qint64 with_running = item_ids(other)[0];

        // Items of two tasks are settled in one call, one of them listed twice. Each task id comes
        // back once, in the order of its first item.
        QCOMPARE(ts::settle_items({ids[1], with_running, ids[1]}, published, note),
                 (QList<qint64>{task, other}));
        for (qint64 id : {ids[1], with_running}) {
            const Row r = item(id);
            QCOMPARE(r.value("status").toString(), status);
            QCOMPARE(r.value("result_reason").toString(), reason);
            // What was archived of the run stays beside the verdict.
            QCOMPARE(r.value("evidence_path").toString(), QStringLiteral("/ev/run.log"));
            // The finish time stays that of the run itself; the moment of the check by hand does
            // not replace it.
            QCOMPARE(r.value("finished_at").toString(), QStringLiteral("2026-05-01 09:05:00"));
        }
        // The other unknown item of the same task was not named and must keep waiting for its own
        // verdict.
        QCOMPARE(item_status(ids[0]), QStringLiteral("unknown"));
        QCOMPARE(task_status(task), QStringLiteral("done"));
        QCOMPARE(task_status(other), QStringLiteral("running"));
    }

    void settle_refuses_all_but_unknown() {
        const qint64 task = add_task(
            _video, "now", "", "running",
            {{_dy, "unknown"}, {_xhs, "success"}, {_tc, "failed"}, {_red, "queued"}, {_red2, "running"}});
        const QList<qint64> ids = item_ids(task);
        const QString refused = QStringLiteral("只有待确认的发布可以核验");
        // Each call pairs the one valid item with one that may not be settled, and puts the valid
        // one first. If the call worked item by item, ids[0] would already be changed when the
        // refusal came.
        for (qint64 id : {ids[1], ids[2], ids[3], ids[4], qint64(999)})
            QCOMPARE(publish_error([&] { ts::settle_items({ids[0], id}, true); }), refused);
        QCOMPARE(item_status(ids[0]), QStringLiteral("unknown"));
        // Once settled as not published the item is failed, which is no longer unknown, so the
        // second verdict is refused by the same rule.
        ts::settle_items({ids[0]}, false);
        // A verdict is given once; it never turns into the other.
        QCOMPARE(publish_error([&] { ts::settle_items({ids[0]}, true); }), refused);
        QCOMPARE(item_status(ids[0]), QStringLiteral("failed"));
        QCOMPARE(db().transaction_depth(), 0);
    }

    void cancel_task() {
        const qint64 scheduled =
            add_task(_video, "scheduled", "2026-05-01 13:00", "queued", {{_dy, "queued"}, {_xhs, "queued"}});
        const qint64 started = add_task(_video, "now", "", "running", {{_dy, "success"}, {_xhs, "queued"}});
        // One item is already with the engine and two are waiting. Cancelling may take back the
        // two but has no hold over the first.
        const qint64 running =
            add_task(_video, "now", "", "running", {{_dy, "running"}, {_xhs, "queued"}, {_tc, "queued"}});
        const qint64 finished = add_task(_video, "now", "", "done", {{_dy, "success"}, {_xhs, "failed"}});
        const qint64 empty = add_task(_video, "now", "", "queued", {});

        const QString nothing_waits = QStringLiteral("这条任务已没有排队中的账号，无需取消");
        // A task that is done and one without items are refused alike, since neither has a queued
        // item.
        QCOMPARE(publish_error([&] { ts::cancel_task(finished); }), nothing_waits);
        QCOMPARE(publish_error([&] { ts::cancel_task(empty); }), nothing_waits);
        QCOMPARE(publish_error([&] { ts::cancel_task(999); }), QStringLiteral("任务不存在：id=999"));
        QCOMPARE(item_status(item_ids(finished)[1]), QStringLiteral("failed"));

        // The return value is the number of items that were cancelled, not the number in the task:
        // `started` has two and returns 1.
        QCOMPARE(ts::cancel_task(scheduled), 2);
        QCOMPARE(ts::cancel_task(started), 1);
        QCOMPARE(ts::cancel_task(running), 2);
        const QList<qint64> run_ids = item_ids(running);
        for (qint64 id : item_ids(scheduled) + QList<qint64>{item_ids(started)[1], run_ids[1], run_ids[2]}) {
            const Row r = item(id);
            QCOMPARE(r.value("status").toString(), QStringLiteral("failed"));
            // A cancelled item has no status of its own: it is stored as failed, and the cause
            // column alone sets it apart. Code that reads the status by itself counts it as a
            // failure.
            QCOMPARE(r.value("result_cause").toString(), QStringLiteral("cancelled"));
            QCOMPARE(r.value("result_reason").toString(), QStringLiteral("已取消"));
            QVERIFY(STAMP.match(r.value("finished_at").toString()).hasMatch());
        }
        QCOMPARE(item_status(item_ids(started)[0]), QStringLiteral("success"));
        QCOMPARE(task_status(scheduled), QStringLiteral("done"));
        // Its one waiting item was cancelled and the other had already succeeded, so nothing is
        // left to wait for.
        QCOMPARE(task_status(started), QStringLiteral("done"));
        // The run in progress goes on; its end finishes the task.
        QCOMPARE(item_status(run_ids[0]), QStringLiteral("running"));
        QCOMPARE(task_status(running), QStringLiteral("running"));
        QCOMPARE(ts::task_summary(running)->display_status, QStringLiteral("running"));
        // The last argument is the cause that is stored with the result. This was the last open
        // item, so the task must now become done.
        ts::finish_item(run_ids[0], "success", {}, {}, "published");
        QCOMPARE(task_status(running), QStringLiteral("done"));

        // Counted apart from failures, and shown as cancelled, not as failed.
        const auto summary = [](qint64 id) { return *ts::task_summary(id); };
        QCOMPARE(summary(scheduled).display_status, QStringLiteral("cancelled"));
        QCOMPARE(summary(scheduled).failed, 0);
        QCOMPARE(summary(scheduled).cancelled, 2);
        // One item succeeded and two were cancelled, so the three add up without a single failure.
        QCOMPARE(summary(running).display_status, QStringLiteral("part_done"));
        QCOMPARE(summary(running).success, 1);
        QCOMPARE(summary(running).cancelled, 2);
        QCOMPARE(summary(finished).failed, 1);
        QCOMPARE(summary(finished).cancelled, 0);
        QCOMPARE(summary(finished).display_status, QStringLiteral("has_failed"));

        // A filter for failures leaves cancelled items out; one for cancelled items gets only them.
        const auto matched = [](const QStringList& statuses) {
            ts::ItemFilter filter;
            filter.statuses = statuses;
            QStringList out;
            // The status reported by a match already tells cancelled from failed, though both are
            // stored as "failed".
            for (const auto& m : ts::matching_items(filter))
                out << QStringLiteral("%1:%2").arg(m.item_id).arg(m.status);
            // The order is that of the text, not of the numbers; the expected lists below are
            // sorted in the same way.
            out.sort();
            return out;
        };
        const QString failed_item = QStringLiteral("%1:failed").arg(item_ids(finished)[1]);
        QCOMPARE(matched({"failed"}), QStringList{failed_item});
        QStringList cancelled_items;
        for (qint64 id : item_ids(scheduled) + QList<qint64>{item_ids(started)[1], run_ids[1], run_ids[2]})
            cancelled_items << QStringLiteral("%1:cancelled").arg(id);
        cancelled_items.sort();
        QCOMPARE(matched({"cancelled"}), cancelled_items);
        // Appending the failed item keeps the list sorted because its id, 9, is the highest and
        // every id in this test has one digit. Adding more items to the tasks above could break
        // that.
        QCOMPARE(matched({"failed", "cancelled"}), (QStringList{cancelled_items} << failed_item));
        // An empty filter matches everything, and the result groups item ids by task.
        QCOMPARE(ts::matching_item_ids({}).value(scheduled).size(), 2);

        // Its time coming round finds nothing to run; a cancelled item can still be retried by hand.
        clock::set_now_function([] { return QDateTime(QDate(2026, 5, 1), QTime(13, 0, 0)); });
        // The clock now stands at the scheduled minute. Cancelling made the task done, and that
        // keeps it out of the search for due tasks.
        QVERIFY(ts::due_scheduled_tasks().isEmpty());
        QCOMPARE(publish_error([&] { ts::cancel_task(scheduled); }), nothing_waits);
        ts::retry_item(item_ids(scheduled)[0]);
        // The cause must be null again and not just the status changed; otherwise the waiting item
        // would still look cancelled.
        QCOMPARE(item(item_ids(scheduled)[0]).value("result_cause"), QVariant());
        QCOMPARE(summary(scheduled).cancelled, 1);
        QCOMPARE(summary(scheduled).queued, 1);
    }

    // The same verdicts whether the folders of the waiting items are looked at one by one or
    // found in one listing of evidence/ (many waiting, as after a long bulk publish was cut off).
    void settle_from_evidence_data() {
        QTest::addColumn<int>("waiting");
        // The service has two ways to find the folders, depending on how many items wait. The two
        // sizes aim at one each, and every check below is the same for both.
        QTest::newRow("few waiting: a look at each") << 10;
        QTest::newRow("many waiting: one listing") << 5000;
    }

    void settle_from_evidence() {
        QFETCH(int, waiting);
        QList<qint64> ids;
        qint64 task = 0;
        // One transaction around up to ten thousand inserts; committing each of them separately
        // would make the larger row slow.
        db().transaction([&] {
            task = db().execute(QStringLiteral(
                                    "INSERT INTO publish_tasks (content_id, status) VALUES (?, 'running')"),
                                {_video})
                       .lastrowid;
            for (int i = 0; i < waiting; ++i) {
                const qint64 acc = add_account(QStringLiteral("kuaishou"), QStringLiteral("w%1").arg(i));
                ids << db().execute(
                               QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status) "
                                              "VALUES (?, ?, ?)"),
                               {task, acc, i == 1 ? ts::ITEM_RUNNING : ts::ITEM_QUEUED})
                           .lastrowid;
            }
        });
        // Ends with a slash, so file names are appended directly. The item's id is part of the
        // folder name, and this is how evidence is tied to a row.
        const auto folder = [this](qint64 id) {
            return _base->data(QStringLiteral("evidence/item_%1/").arg(id));
        };
        // The item_id in the file is 0, which is not the id of the row, and the success must still
        // be taken over.
        test::write_file(folder(ids[0]) + QStringLiteral(".engine_result.json"),
                         R"({"item_id": 0, "state": "success", "reason": ""})");
        test::write_file(folder(ids[0]) + QStringLiteral("run.log"), "returncode: 0\n");
        // Error output that was still being written, with no result: the run began, but how it
        // ended is not known.
        test::write_file(folder(ids[1]) + QStringLiteral(".stderr.part"), "cut off\n");
        // A mark that the item was handed to the engine, without any output of the run.
        test::write_file(folder(ids[2]) + QStringLiteral(".handover"), "{}");
        // Not evidence of a run: a debug copy alone, an archived attempt, names that are no item.
        test::write_file(folder(ids[3]) + QStringLiteral("engine_debug_1.png"), "png");
        // Belongs to an earlier attempt that was put aside, so it says nothing about the item that
        // is waiting now.
        test::write_file(folder(ids[4]) + QStringLiteral("attempt_1/run.log"), "returncode: 1\n");
        test::write_file(_base->data(QStringLiteral("evidence/item_x/run.log")), "?");
        test::write_file(_base->data(QStringLiteral("evidence/notes.txt")), "?");

        // Three items change, yet their task is listed once.
        QCOMPARE(ts::settle_unfinished_from_evidence(), QList<qint64>{task});
        // Hides the file-level helper of the same name and reads just the columns compared here.
        const auto item = [](qint64 id) {
            return db().query_one(QStringLiteral("SELECT status, result_reason, evidence_path FROM "
                                                 "publish_task_items WHERE id = ?"),
                                  {id});
        };
        QCOMPARE(item(ids[0]).value(QStringLiteral("status")).toString(), ts::ITEM_SUCCESS);
        QVERIFY(item(ids[0])
                    .value(QStringLiteral("evidence_path"))
                    .toString()
                    .endsWith(QStringLiteral("run.log")));
        QCOMPARE(item(ids[1]).value(QStringLiteral("status")).toString(), ts::ITEM_UNKNOWN);
        QCOMPARE(item(ids[1]).value(QStringLiteral("result_reason")).toString(), ts::INTERRUPTED_REASON);
        // The test wrote only the partial error file, so this log was made during the settling and
        // what was left of the output is kept under the usual name.
        QVERIFY(QFileInfo::exists(folder(ids[1]) + QStringLiteral("run.log")));
        QCOMPARE(item(ids[2]).value(QStringLiteral("status")).toString(), ts::ITEM_UNKNOWN);
        // The reason differs from that of the item above, so the user can tell a run that was cut
        // off from one that was only handed over.
        QCOMPARE(item(ids[2]).value(QStringLiteral("result_reason")).toString(),
                 run_evidence::ENGINE_HAD_IT_REASON);
        // Seven items or 4997, depending on the row. The five decoys written above must not have
        // moved any of them.
        for (int i = 3; i < waiting; ++i)
            QCOMPARE(item(ids[i]).value(QStringLiteral("status")).toString(), ts::ITEM_QUEUED);
        // Waiting items remain, so the task may not be closed.
        QCOMPARE(ts::get_task(task)->value(QStringLiteral("status")).toString(), ts::TASK_RUNNING);
    }

    void recover_with_nothing_running() {
        const qint64 waiting = add_task(_video, "scheduled", "2099-01-01 08:00", "queued", {{_dy, "queued"}});
        const qint64 finished = add_task(_video, "now", "", "done", {{_dy, "failed"}});
        // A task waiting for a future schedule is not interrupted, and a finished one has nothing
        // open, so both must be left as they are.
        QVERIFY(ts::recover_interrupted_tasks().isEmpty());
        QCOMPARE(task_status(waiting), QStringLiteral("queued"));
        QCOMPARE(task_status(finished), QStringLiteral("done"));
        QCOMPARE(item_status(item_ids(waiting)[0]), QStringLiteral("queued"));
    }

    void recover_interrupted_tasks_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("stored");
        QTest::newRow("default") << QString() << ts::INTERRUPTED_REASON;
        // A reason of blanks counts as none given. Without this rule the stored reason would look
        // empty to the user.
        QTest::newRow("blanks") << " \t " << ts::INTERRUPTED_REASON;
        QTest::newRow("given, trimmed") << "  应用退出  "
                                        << "应用退出";
    }

    void recover_interrupted_tasks() {
        QFETCH(QString, reason);
        QFETCH(QString, stored);
        const qint64 untouched =
            add_task(_video, "scheduled", "2099-01-01 08:00", "queued", {{_dy, "queued"}});
        // Created, never handed to the queue (the app died in between).
        const qint64 cut_off = add_task(_video, "now", "", "queued", {{_dy, "queued"}});
        // Holds one item of each kind: ended, in progress and waiting. Recovery has to treat the
        // three differently within one task.
        const qint64 running =
            add_task(_video, "now", "", "running", {{_dy, "success"}, {_xhs, "running"}, {_tc, "queued"}});
        // A stored status that disagrees with its items: a running item is enough.
        const qint64 odd = add_task(_video, "scheduled", "2026-05-01 08:00", "queued", {{_dy, "running"}});
        // A copy of the whole row, compared after the repair to show that the ended item was not
        // touched in any column.
        const Row success_before = item(item_ids(running)[0]);

        // Four items in three tasks: one from cut_off, two from running and one from odd. The
        // success is not counted. The message gives the lowest and the highest task id.
        QTest::ignoreMessage(
            QtWarningMsg,
            qUtf8Printable(QStringLiteral("恢复中断任务：3 个任务、4 条明细 → 待确认（task=%1-%2）")
                               .arg(cut_off)
                               .arg(odd)));
        const Rows rows = ts::recover_interrupted_tasks(reason);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].value("id").toLongLong(), cut_off);
        QCOMPARE(rows[1].value("id").toLongLong(), running);
        // The returned rows show the tasks as they were before the repair, although the tables
        // already say done.
        QCOMPARE(rows[1].value("status").toString(), QStringLiteral("running"));
        QCOMPARE(rows[2].value("id").toLongLong(), odd);
        QCOMPARE(rows[2].value("status").toString(), QStringLiteral("queued"));

        const QList<qint64> ids = item_ids(running);
        QCOMPARE(item(ids[0]), success_before);
        // Only what may have reached the engine is unknown; what was still waiting never did.
        for (const auto& [id, state, why] :
             {std::tuple{ids[1], QStringLiteral("unknown"), stored},
              std::tuple{ids[2], QStringLiteral("failed"), ts::NOT_STARTED_REASON},
              std::tuple{item_ids(cut_off)[0], QStringLiteral("failed"), ts::NOT_STARTED_REASON}}) {
            const Row r = item(id);
            QCOMPARE(r.value("status").toString(), state);
            QCOMPARE(r.value("result_reason").toString(), why);
            QVERIFY(STAMP.match(r.value("finished_at").toString()).hasMatch());
        }
        QCOMPARE(task_status(cut_off), QStringLiteral("done"));
        // When the run began and where its evidence lies are needed to judge the unknown item by
        // hand, so the repair leaves both columns alone.
        QCOMPARE(item(ids[1]).value("started_at").toString(), QStringLiteral("2026-05-01 09:00:00"));
        QCOMPARE(item(ids[1]).value("evidence_path").toString(), QStringLiteral("/ev/run.log"));
        QCOMPARE(task_status(running), QStringLiteral("done"));
        QCOMPARE(task_status(odd), QStringLiteral("done"));
        // The schedule lies in the future and nothing had started, so the task must survive the
        // restart and run at its time.
        QCOMPARE(task_status(untouched), QStringLiteral("queued"));
        QCOMPARE(item_status(item_ids(untouched)[0]), QStringLiteral("queued"));

        // Recovery twice: the second finds nothing.
        QVERIFY(ts::recover_interrupted_tasks(reason).isEmpty());
        // Late writes of the interrupted run are ignored.
        QTest::ignoreMessage(
            QtWarningMsg,
            qUtf8Printable(QStringLiteral("item %1 不在 running 状态，忽略终态写入 success").arg(ids[1])));
        // A result that arrives after the repair cannot replace "unknown", because finish_item
        // accepts running items only.
        ts::finish_item(ids[1], ts::ITEM_SUCCESS);
        QCOMPARE(item_status(ids[1]), QStringLiteral("unknown"));
        // This item is failed now. A worker that still has it in its list gets false and must not
        // publish it.
        QVERIFY(!ts::set_item_running(ids[2]));
    }

    // The repair in pieces, cut off after some of them (the app killed) and run again at the next
    // start, must leave the ledger exactly as the repair at once does, evidence first included.
    void sliced_repair_matches_the_whole_one_data() {
        QTest::addColumn<int>("cut_after");
        // A negative number means that no first repair is made, so this row tests the stepwise
        // repair by itself.
        QTest::newRow("never cut") << -1;
        // The first repair is created and dropped without a single step, which must leave no trace
        // in the tables.
        QTest::newRow("cut before the first piece") << 0;
        QTest::newRow("cut in the evidence") << 3;
        QTest::newRow("cut among the running items") << 40;
        QTest::newRow("cut among the waiting items") << 90;
        QTest::newRow("cut among the tasks") << 140;
    }

    void sliced_repair_matches_the_whole_one() {
        QFETCH(int, cut_after);
        // Fills a base with the same rows each time it runs, so the ledger can be repaired in two
        // ways and compared. Returns the id of the last task, which is the limit for dump.
        const auto seed = [this] {
            const qint64 video = add_content(QStringLiteral("video"), QStringLiteral("视频"), R"(["/v.mp4"])");
            QList<qint64> acc;
            for (int i = 0; i < 3; ++i)
                acc << add_account(QStringLiteral("douyin"), QStringLiteral("k%1").arg(i));
            qint64 last = 0;
            db().transaction([&] {
                // The kind of task repeats every 5 and the kind of evidence every 7. The two have
                // no common factor, so 35 tasks in a row meet every pairing, and 60 cover them
                // all.
                for (int i = 0; i < 60; ++i) {
                    switch (i % 5) {
                    case 0:
                        last = add_task(video, "now", "", "running",
                                        {{acc[0], "success"}, {acc[1], "running"}, {acc[2], "queued"}});
                        break;
                    case 1: // created, never handed over
                        last = add_task(video, "now", "", "queued", {{acc[0], "queued"}, {acc[1], "queued"}});
                        break;
                    case 2: // a stored status that disagrees with its items
                        last = add_task(video, "scheduled", "2026-05-01 08:00", "queued",
                                        {{acc[0], "running"}, {acc[1], "queued"}});
                        break;
                    case 3:
                        last = add_task(video, "scheduled", "2099-01-01 08:00", "queued",
                                        {{acc[0], "queued"}, {acc[1], "queued"}});
                        break;
                    default:
                        last = add_task(video, "now", "", "done", {{acc[0], "failed"}, {acc[1], "unknown"}});
                    }
                    // Evidence of every kind on some of them, whatever the ledger says.
                    const QList<qint64> items = item_ids(last);
                    // Evidence goes to the last item of each task, whatever its status. In the
                    // default case above that item is unknown and its task done, so evidence
                    // beside items that are no longer open is covered too.
                    const QString folder = _base->data(QStringLiteral("evidence/item_%1/").arg(items.last()));
                    if (i % 7 == 0)
                        test::write_file(folder + QStringLiteral(".engine_result.json"),
                                         R"({"item_id": 0, "state": "success", "reason": ""})");
                    else if (i % 7 == 1)
                        test::write_file(folder + QStringLiteral(".stderr.part"), "cut off\n");
                    else if (i % 7 == 2)
                        test::write_file(folder + QStringLiteral(".handover"), "{}");
                }
            });
            return last;
        };
        // One line per item and per task, limited to the seeded ids so that a later task does not
        // disturb the comparison. The path of the temporary folder is replaced, because the two
        // bases lie in different places.
        const auto dump = [this](qint64 last_task) {
            QStringList rows;
            db().for_each_row(QStringLiteral("SELECT id, task_id, status, result_reason, result_cause, "
                                             "evidence_path FROM publish_task_items WHERE task_id <= ? ORDER BY id"),
                              {last_task}, [&](const RowView& r) {
                                  rows << QStringLiteral("item %1/%2 %3 %4 %5 %6")
                                              .arg(r.integer(0))
                                              .arg(r.integer(1))
                                              .arg(r.text(2), r.text(3), r.text(4),
                                                   QString(r.text(5)).replace(_base->path(), "<base>"));
                              });
            db().for_each_row(
                QStringLiteral("SELECT id, status FROM publish_tasks WHERE id <= ? ORDER BY id"), {last_task},
                [&](const RowView& r) { rows << QStringLiteral("task %1 %2").arg(r.integer(0)).arg(r.text(1)); });
            return rows;
        };
        // Each verdict and each repair is logged; here they are many and not what is tested.
        QLoggingCategory::setFilterRules(QStringLiteral("tarn.publish.task_service.warning=false"));
        // Restores the log rules when the test ends, including when a failed QCOMPARE returns
        // early; otherwise later tests would wait for warnings that never come.
        const auto loud = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });

        const qint64 last = seed();
        QSet<qint64> whole_changed;
        // The order matters: evidence is settled first, so items with a known outcome are no
        // longer open when the general recovery runs. A task may be changed by both, hence a set.
        for (const qint64 id : ts::settle_unfinished_from_evidence())
            whole_changed.insert(id);
        for (const Row& t : ts::recover_interrupted_tasks())
            whole_changed.insert(t.value(QStringLiteral("id")).toLongLong());
        const QStringList whole = dump(last);

        _base.reset(); // first, so that the new base is the one left in the environment
        _base = std::make_unique<test::TempBase>();
        // The second base must hand out the same ids as the first; otherwise the two dumps could
        // not be compared line by line.
        QCOMPARE(seed(), last);
        if (cut_after >= 0) {
            // The block ends with the repair unfinished, and its object is destroyed there. What
            // remains is what a killed app would leave: the rows already changed and nothing in
            // memory.
            ts::InterruptedRepair cut(4);
            for (int i = 0; i < cut_after && !cut.done(); ++i)
                cut.step(0);
            // If the repair had finished, the row would no longer test a cut. This fails as soon
            // as the work shrinks below the number of steps in the data.
            QVERIFY2(!cut.done(), "the cut must come before the end");
        }
        // Built as at the next start, with no knowledge of the first repair beyond what the tables
        // and the files say.
        ts::InterruptedRepair next(4);
        // Made after the repair began: a task of this run, which the repair must leave alone.
        const qint64 fresh =
            add_task(db().scalar(QStringLiteral("SELECT MIN(id) FROM contents")).toLongLong(), "now", "", "queued",
                     {{db().scalar(QStringLiteral("SELECT MIN(id) FROM accounts")).toLongLong(), "queued"}});
        int steps = 0;
        // step returns true when nothing is left. The upper limit turns a repair that makes no
        // progress into a failure and not an endless loop.
        while (!next.step(0))
            QVERIFY(++steps < 100000);
        // The dump from the repair at once was taken in the first base, so equality means that the
        // cut left no difference in status, reason, cause or evidence path.
        QCOMPARE(dump(last), whole);
        QCOMPARE(task_status(fresh), QStringLiteral("queued"));
        QCOMPARE(item_status(item_ids(fresh)[0]), QStringLiteral("queued"));
        // After a cut the second repair reports only what it changed itself, so the full list can
        // be expected only from the row without one.
        if (cut_after < 0) {
            // A set has no fixed order, while changed_tasks is expected in ascending order.
            QList<qint64> expected(whole_changed.cbegin(), whole_changed.cend());
            std::sort(expected.begin(), expected.end());
            QCOMPARE(next.changed_tasks(), expected);
            // A repair that did the whole job in one step would pass the other checks too; this
            // makes sure the work was divided.
            QVERIFY(steps > 50); // it did go in pieces
        }
    }

    void recover_many_interrupted_tasks() {
        // More tasks than one repair transaction takes, the kinds interleaved so that every batch
        // holds each of them and the last one is short.
        constexpr int TASKS = 12007;
        QList<qint64> running, cut_off, odd, untouched;
        // Builds all the rows in one transaction, since committing tens of thousands of inserts
        // one at a time would take far longer.
        db().transaction([&] {
            for (int i = 0; i < TASKS; ++i) {
                switch (i % 4) {
                case 0:
                    running << add_task(_video, "now", "", "running",
                                        {{_dy, "success"}, {_xhs, "running"}, {_tc, "queued"}});
                    break;
                case 1:
                    cut_off << add_task(_video, "now", "", "queued", {{_dy, "queued"}});
                    break;
                case 2:
                    odd << add_task(_video, "scheduled", "2026-05-01 08:00", "queued",
                                    {{_dy, "running"}, {_xhs, "queued"}});
                    break;
                default:
                    untouched << add_task(_video, "scheduled", "2099-01-01 08:00", "queued",
                                          {{_dy, "queued"}});
                }
            }
        });
        // Counts the items that are to change: two per running and per odd task and one per
        // cut-off task. With 3002 tasks of each kind that is 9006 tasks and 15010 items. The
        // pattern leaves the rest of the line open.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^恢复中断任务：%1 个任务、%2 条明细")
                                                 .arg(running.size() + cut_off.size() + odd.size())
                                                 .arg(2 * running.size() + cut_off.size() + 2 * odd.size())));
        const Rows rows = ts::recover_interrupted_tasks();
        // The four kinds were added in turn, so joining the lists does not give ascending ids; the
        // sort does. The service must return its rows in that order across all its batches.
        QList<qint64> expected = running + cut_off + odd;
        std::sort(expected.begin(), expected.end());
        QList<qint64> got;
        for (const Row& r : rows)
            got << r.value(QStringLiteral("id")).toLongLong();
        QCOMPARE(got, expected);
        // As they were before the repair.
        for (const Row& r : rows)
            QCOMPARE(r.value(QStringLiteral("status")).toString(),
                     running.contains(r.value(QStringLiteral("id")).toLongLong()) ? QStringLiteral("running")
                                                                                  : QStringLiteral("queued"));

        // Hides the file-level helper of the same name: this one takes a condition, which is put
        // into the SQL as it stands, and counts items together with their task.
        const auto count = [](const QString& where) {
            return db()
                .scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items i JOIN publish_tasks t "
                                       "ON t.id = i.task_id WHERE ") +
                        where)
                .toLongLong();
        };
        QCOMPARE(count("i.status IN ('queued', 'running') AND t.mode = 'now'"), 0);
        // One running item in each running and each odd task, 6004 in total. These may have
        // reached the engine.
        QCOMPARE(count("i.status = 'unknown'"), running.size() + odd.size());
        // Each of the three kinds has one item that was still waiting, so every repaired task adds
        // exactly one failure: 9006.
        QCOMPARE(count("i.status = 'failed'"), running.size() + cut_off.size() + odd.size());
        QCOMPARE(count("i.status = 'success'"), running.size());
        QCOMPARE(count("i.status = 'queued'"), untouched.size());
        // The total above could also match if the wrong items had stayed queued. This ties them to
        // tasks that are scheduled for 2099 and still queued themselves.
        QCOMPARE(count("i.status = 'queued' AND t.scheduled_at LIKE '2099%' AND t.status = 'queued'"),
                 untouched.size());
        // Each repaired task is done and no other: the 3001 that wait for their time are not among
        // them.
        QCOMPARE(db().scalar(QStringLiteral("SELECT COUNT(*) FROM publish_tasks WHERE status = 'done'"))
                     .toLongLong(),
                 expected.size());
    }

    void due_and_expired_scheduled_tasks() {
        // The 40 seconds are there to show that schedules are compared by the minute: 10:30 has
        // begun but is not yet missed.
        clock::set_now_function([] { return QDateTime(QDate(2026, 5, 1), QTime(10, 30, 40)); });
        const qint64 missed = add_task(_video, "scheduled", "2026-05-01 10:29", "queued", {{_dy, "queued"}});
        // Created after `missed` but scheduled before it, so the order of the results shows which
        // of the two is used for sorting. Its second item has already ended.
        const qint64 missed_earlier =
            add_task(_video, "scheduled", "2026-04-30 23:00", "queued", {{_dy, "queued"}, {_xhs, "failed"}});
        const qint64 this_minute =
            add_task(_video, "scheduled", "2026-05-01 10:30", "queued", {{_dy, "queued"}});
        const qint64 later = add_task(_video, "scheduled", "2026-05-01 11:00", "queued", {{_dy, "queued"}});
        // Its time has passed, but the task was already handed to the queue, so it is neither
        // expired nor due again.
        const qint64 handed_over =
            add_task(_video, "scheduled", "2026-05-01 09:00", "running", {{_dy, "queued"}});
        const qint64 immediate = add_task(_video, "now", "", "queued", {{_dy, "queued"}});
        // An empty text sorts before every date. Without a separate condition this task would look
        // long overdue.
        const qint64 no_time = add_task(_video, "scheduled", "", "queued", {{_dy, "queued"}});

        auto ids_of = [](const Rows& rows) {
            QList<qint64> ids;
            for (const Row& r : rows)
                ids << r.value("id").toLongLong();
            return ids;
        };

        QTest::ignoreMessage(
            QtWarningMsg,
            qUtf8Printable(QStringLiteral("启动补扫：定时任务 %1 已过期，items 转待确认（不自动补发）")
                               .arg(missed_earlier)));
        QTest::ignoreMessage(
            QtWarningMsg,
            qUtf8Printable(
                QStringLiteral("启动补扫：定时任务 %1 已过期，items 转待确认（不自动补发）").arg(missed)));
        const Rows expired = ts::expire_stale_scheduled_tasks();
        // Ordered by scheduled time and not by id. The rows again carry the status from before the
        // change, as in the recovery.
        QCOMPARE(ids_of(expired), (QList<qint64>{missed_earlier, missed}));
        QCOMPARE(expired[0].value("status").toString(), QStringLiteral("queued"));
        QCOMPARE(task_status(missed), QStringLiteral("done"));
        const Row unknown = item(item_ids(missed)[0]);
        QCOMPARE(unknown.value("status").toString(), QStringLiteral("unknown"));
        QCOMPARE(unknown.value("result_reason").toString(), ts::MISSED_SCHEDULE_REASON);
        QVERIFY(STAMP.match(unknown.value("finished_at").toString()).hasMatch());
        // Expiry touches queued items only; an item that has ended keeps its old reason.
        QCOMPARE(item(item_ids(missed_earlier)[1]).value("result_reason").toString(),
                 QStringLiteral("旧原因"));
        for (qint64 id : {this_minute, later, handed_over, immediate, no_time})
            QCOMPARE(item_status(item_ids(id)[0]), QStringLiteral("queued"));

        // The two missed tasks are done by now, which leaves the one whose minute is the current
        // one. A task that was missed is therefore not started late after a restart if the expiry
        // runs before this search.
        QCOMPARE(ids_of(ts::due_scheduled_tasks()), QList<qint64>{this_minute});
        QCOMPARE(task_status(this_minute), QStringLiteral("queued")); // the poll changes nothing

        clock::set_now_function([] { return QDateTime(QDate(2026, 5, 1), QTime(12, 0, 0)); });
        // Both times have passed and nothing has expired them in between, so both are due, the
        // earlier one first.
        QCOMPARE(ids_of(ts::due_scheduled_tasks()), (QList<qint64>{this_minute, later}));
        ts::mark_task_running(this_minute);
        // Marking the task as running is what takes it off the list. A caller that forgets to do
        // so gets the same task at the next poll.
        QCOMPARE(ids_of(ts::due_scheduled_tasks()), QList<qint64>{later});
    }

    void task_media_paths_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("expected");
        // The JSON text escapes each backslash, so the stored path has single ones once it is
        // parsed. The empty entry is dropped and does not become a path.
        QTest::newRow("array") << R"(["C:\\媒体\\a.jpg", "", "b.jpg"])"
                               << QStringList{"C:\\媒体\\a.jpg", "b.jpg"};
        QTest::newRow("empty text") << "" << QStringList{};
        // Text that cannot be parsed gives an empty list and no exception, so one damaged row does
        // not stop its caller.
        QTest::newRow("not json") << "[a.jpg" << QStringList{};
    }

    void task_media_paths() {
        QFETCH(QString, stored);
        QFETCH(QStringList, expected);
        const qint64 content = add_content(QStringLiteral("image_note"), QStringLiteral("t"), stored);
        const qint64 task = add_task(content, "now", "", "queued", {});
        QCOMPARE(ts::task_media_paths(task), expected);
        // No task has this id, since the table holds a single one; the answer is an empty list
        // here as well.
        QCOMPARE(ts::task_media_paths(task + 100), QStringList{});
    }
};

// Runs with a QCoreApplication, so no display is needed. The include after it is required because
// the Q_OBJECT class is defined in a .cpp file, and the code that moc generates has to see that
// definition.
QTEST_GUILESS_MAIN(TaskServiceTest)
#include "test_task_service.moc"
