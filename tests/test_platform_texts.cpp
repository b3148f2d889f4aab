// Per-platform title, body and topics: storage, upgrade of old databases, copies, the rule
// check, and what each platform's engine run receives.

#include "contents/content_manager.h"
#include "contents/platform_texts.h"
#include "core/errors.h"
#include "db/database.h"
#include "publish/platform_rules.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <sqlite3.h>

using namespace tarn;
namespace pt = tarn::platform_texts;
namespace ts = tarn::task_service;

namespace {

// Writes the row with plain SQL and returns its new id. The fixed body and topics are the common
// texts that the fallback checks below expect, and encode_media_paths puts the single path into
// the form the media_paths column holds.
qint64 insert_content(const QString& media, const QString& title = QStringLiteral("通用标题")) {
    return Database::instance()
        .execute(
            QStringLiteral("INSERT INTO contents (type, title, body, tags, media_paths) VALUES (?,?,?,?,?)"),
            {QStringLiteral("video"), title, QStringLiteral("通用正文"), QStringLiteral("#通用"),
             content_manager::encode_media_paths({media})})
        .lastrowid;
}

// Returns the account id that create_task takes; the engine test relies on the order in which
// these ids are passed.
qint64 insert_account(const QString& platform, const QString& name) {
    return Database::instance()
        .execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES (?, ?)"),
                 {platform, name})
        .lastrowid;
}

// An option's value as the simulator read it.
QString option(const QJsonObject& run, const QString& name) {
    // A missing run option, or one that holds an array, reads as an empty string here, so it shows
    // as a failed comparison and not as a crash.
    return run.value(QStringLiteral("options")).toObject().value(name).toString();
}

} // namespace

// Qt Test runs init before and cleanup after each test slot, so each test starts with its own base
// folder, database and clip.
class PlatformTextsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempBase> _base;
    QString _video;

private slots:
    void init() {
        _base = std::make_unique<test::TempBase>();
        _video = _base->file(QStringLiteral("clip.mp4"));
        // The file object closes at the end of init, which flushes the text, so the clip is
        // complete on disk before the test body runs.
        QFile f(_video);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not really a movie");
    }
    // Destroying the base here matters for order: the assignment in init would otherwise build the
    // new base while the old one still existed.
    void cleanup() { _base.reset(); }

    // A database written before per-platform texts existed opens with the table added and
    // its contents untouched.
    void old_database_gains_the_table() {
        // This is the file that Database opens, so it has to be complete before the first
        // Database::instance() call of this test.
        const QString path = _base->data(QStringLiteral("tarn.db"));
        // sqlite3_open creates a missing file but not a missing folder.
        QDir().mkpath(_base->data());
        sqlite3* raw = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &raw), SQLITE_OK);
        // One call runs both statements. The table has no companion for platform texts, and
        // AUTOINCREMENT gives the single row id 1, which the checks below use.
        QCOMPARE(
            sqlite3_exec(raw,
                         "CREATE TABLE contents (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, "
                         "title TEXT NOT NULL, body TEXT NOT NULL DEFAULT '', tags TEXT NOT NULL DEFAULT '', "
                         "media_paths TEXT NOT NULL DEFAULT '[]', status TEXT NOT NULL DEFAULT 'draft', "
                         "created_at TEXT NOT NULL DEFAULT '');"
                         "INSERT INTO contents (type, title) VALUES ('video', '旧内容');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(raw);

        Database& db = Database::instance();
        QCOMPARE(db.scalar(QStringLiteral("SELECT title FROM contents WHERE id = 1")).toString(),
                 QStringLiteral("旧内容"));
        // sqlite_master lists the tables of the file, so a count of 1 shows that opening added the
        // table to a database that lacked it.
        QCOMPARE(db.scalar(QStringLiteral(
                               "SELECT COUNT(*) FROM sqlite_master WHERE name = 'content_platform_texts'"))
                     .toInt(),
                 1);
        // A round trip shows that the added table can be written and read, not just that it is
        // listed. The three fields are title, body and topics.
        pt::save(1, {{QStringLiteral("douyin"), {QStringLiteral("抖音标题"), {}, {}}}});
        QCOMPARE(pt::load(1).value(QStringLiteral("douyin")).title, QStringLiteral("抖音标题"));
    }

    // Empty fields fall back to the common text; empty texts are not stored; copies carry the
    // texts and deletion removes them.
    void storage_fallback_copy_and_delete() {
        const qint64 id = insert_content(_video);
        // The Douyin entry has three empty fields and must leave nothing behind; the blanks around
        // the other title must be gone when it is used.
        pt::save(id, {{QStringLiteral("xiaohongshu"),
                       {QStringLiteral(" 小红书标题 "), {}, QStringLiteral("#a、#b")}},
                      {QStringLiteral("douyin"), {}}});
        const pt::Texts texts = pt::load(id);
        QCOMPARE(texts.keys(), QStringList{"xiaohongshu"});

        const Row row = *content_manager::get_content(id);
        // The result is the content row with the platform's non-empty fields laid over it. The
        // body was left empty, so the common one shows through, and the topics keep their "、" as
        // typed.
        const Row xhs = pt::for_platform(row, QStringLiteral("xiaohongshu"));
        QCOMPARE(xhs.value(QStringLiteral("title")).toString(), QStringLiteral("小红书标题"));
        QCOMPARE(xhs.value(QStringLiteral("body")).toString(), QStringLiteral("通用正文"));
        QCOMPARE(xhs.value(QStringLiteral("tags")).toString(), QStringLiteral("#a、#b"));
        // With nothing stored for the platform, the row comes back equal to the one passed in.
        QCOMPARE(pt::for_platform(row, QStringLiteral("douyin")), row);

        // The copy has its texts under its own id, so deleting the source afterwards must not take
        // them along.
        const qint64 twin = content_manager::copy_as_template(id);
        QCOMPARE(pt::load(twin), texts);
        content_manager::delete_content(id);
        QVERIFY(pt::load(id).isEmpty());
        QCOMPARE(pt::load(twin), texts);
    }

    // The rule check judges each platform by its own text: an 11-topic text for 小红书 is
    // refused there only, and a short 小红书 title rescues a long common one.
    void rule_check_uses_each_platforms_text() {
        // 25 characters are over the limit of 20 for one platform and raise nothing for Douyin, so
        // exactly one message is expected.
        const qint64 id = insert_content(_video, QString(25, QChar(u'长')));
        const Row row = *content_manager::get_content(id);
        const Rows accounts = {{{QStringLiteral("platform"), QStringLiteral("douyin")}},
                               {{QStringLiteral("platform"), QStringLiteral("xiaohongshu")}}};
        QCOMPARE(platform_rules::check_content_for_accounts(row, accounts),
                 QStringList{"标题超长：25 字，小红书上限 20 字"});
        // The three-character title removes the first refusal, while the blank-separated topics
        // count as 11 against a limit of 10. Douyin still gets the long title and the single
        // common topic.
        pt::save(id, {{QStringLiteral("xiaohongshu"),
                       {QStringLiteral("短标题"), {}, QStringLiteral("1 2 3 4 5 6 7 8 9 10 11")}}});
        QCOMPARE(platform_rules::check_content_for_accounts(row, accounts),
                 QStringList{"小红书最多 10 个话题，当前 11 个（发布引擎会拒绝）"});
        // Creating an immediate task applies the refusal too: it throws instead of storing a task
        // that the engine would turn down.
        QVERIFY_THROWS_EXCEPTION(PublishError, ts::create_task(id, ts::MODE_NOW,
                                                               {insert_account(QStringLiteral("xiaohongshu"),
                                                                               QStringLiteral("x1"))}));
    }

    // Each engine run receives its platform's text; the others keep the common one.
    void engine_receives_each_platforms_text() {
        // Short gaps and polling let both runs finish well inside the 15 second wait below.
        _base->write_config(R"({"publish_gap_min_sec": 0.05, "publish_gap_max_sec": 0.1,
            "publish_due_poll_sec": 0.05, "publish_process_timeout_sec": 10})");
        const QString engine_root = _base->install_dev_engine();
        const qint64 id = insert_content(_video);
        pt::save(id, {{QStringLiteral("kuaishou"),
                       {QStringLiteral("快手标题"), QStringLiteral("快手正文"),
                        QStringLiteral("#快手 #日常，好物")}}});
        // Started first: an immediate task found queued at start counts as one cut off by a crash.
        PublishScheduler s;
        s.start();
        // Douyin comes first in the list, and the checks on runs[0] and runs[1] depend on that
        // order.
        const qint64 task =
            ts::create_task(id, ts::MODE_NOW,
                            {insert_account(QStringLiteral("douyin"), QStringLiteral("d1")),
                             insert_account(QStringLiteral("kuaishou"), QStringLiteral("k1"))});
        s.enqueue_task(task);
        // Both conditions are needed: two recorded runs can exist while the second is still being
        // finished, and a scheduler that is not busy may simply not have begun.
        QTRY_VERIFY_WITH_TIMEOUT(test::sim_runs(engine_root).size() == 2 && !s.is_busy(), 15000);
        s.stop();

        const auto runs = test::sim_runs(engine_root);
        const QJsonObject& douyin = runs[0];
        const QJsonObject& kuaishou = runs[1];
        QCOMPARE(douyin.value(QStringLiteral("platform")).toString(), QStringLiteral("douyin"));
        QCOMPARE(option(douyin, QStringLiteral("--title")), QStringLiteral("通用标题"));
        QCOMPARE(option(douyin, QStringLiteral("--desc")), QStringLiteral("通用正文"));
        QCOMPARE(option(douyin, QStringLiteral("--tags")), QStringLiteral("#通用"));
        QCOMPARE(kuaishou.value(QStringLiteral("platform")).toString(), QStringLiteral("kuaishou"));
        QCOMPARE(option(kuaishou, QStringLiteral("--title")), QStringLiteral("快手标题"));
        QCOMPARE(option(kuaishou, QStringLiteral("--desc")), QStringLiteral("快手正文"));
        // The typed topics are split at the blank and at the full-width comma, then joined with
        // ASCII commas. A "#" stays where it was typed and none is added to the last topic.
        QCOMPARE(option(kuaishou, QStringLiteral("--tags")), QStringLiteral("#快手,#日常,好物"));
    }
};

QTEST_GUILESS_MAIN(PlatformTextsTest)
#include "test_platform_texts.moc"
