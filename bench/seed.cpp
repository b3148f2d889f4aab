// Builds a data folder with years of history, so that anyone can reproduce the benchmark table:
//   seed <base-dir> [--scale N] [--tasks N] [--interrupted ITEMS]
// Scale 1 is a year of a busy operator: 20,000 tasks / 60,000 items, 2,000 accounts and 500 image
// notes of 18 images; scale 10 is ten times that. --tasks sets the number of tasks apart from the
// scale (3 items each on average). --interrupted leaves that many items `running`
// (in the newest tasks), as a crash in the middle of a long publish would.
#include "db/database.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <random>

using tarn::Database;

namespace {

// Counts at scale 1. main multiplies accounts, contents and tasks by the scale, except that a
// --tasks value above 0 replaces the task count as it stands.
constexpr int TASKS = 20000;
// Serves as the middle of an even draw from 1 to 2 * 3 - 1 = 5 accounts, which makes 3 the mean.
constexpr int ITEMS_PER_TASK_AVG = 3;
constexpr int ACCOUNTS = 2000;
constexpr int CONTENTS = 500;
constexpr int IMAGES_PER_NOTE = 18;
// Picked with `i % 4` below, so the length of this list and that literal have to change together;
// the same goes for FAILURE_REASONS and `pick(4)`.
const char* const PLATFORMS[] = {"douyin", "xiaohongshu", "kuaishou", "tencent"};
const char* const FAILURE_REASONS[] = {
    "上传超时：网络中断，请检查网络后重试",
    "登录已失效（Cookie 过期），请重新登录该账号",
    "平台提示：标题包含敏感词，发布被拒绝",
    "发布引擎退出码 3：页面结构变化，未找到发布按钮",
};

// Hands back exit code 2 so that main can return it directly; a database that already exists ends
// with 1 instead.
int usage() {
    std::fprintf(stderr, "usage: seed <base-dir> [--scale N] [--tasks N] [--interrupted ITEMS]\n");
    return 2;
}

// Fixed-width fields from year to second make text order equal time order, the form in which
// account_manager compares check times without parsing them.
QString stamp(const QDateTime& t) {
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // A leading dash means the folder was left out and an option came first.
    if (args.isEmpty() || args.first().startsWith(QLatin1Char('-')))
        return usage();
    // Made absolute because media and evidence paths built from it are stored in the rows; a copy
    // of the database elsewhere still points back to this folder.
    const QString base = QDir(args.first()).absolutePath();
    int scale = 1;
    int interrupted = 0;
    int task_override = 0;
    for (int i = 1; i < args.size(); ++i) {
        // Stays false for an unknown option or one without its value, so both end in the usage
        // text just as a number that does not parse does. `--tasks 0` passes and means the count
        // from the scale.
        bool ok = false;
        if (args[i] == QLatin1String("--scale") && i + 1 < args.size())
            scale = args[++i].toInt(&ok);
        else if (args[i] == QLatin1String("--interrupted") && i + 1 < args.size())
            interrupted = args[++i].toInt(&ok);
        else if (args[i] == QLatin1String("--tasks") && i + 1 < args.size())
            task_override = args[++i].toInt(&ok);
        if (!ok || scale < 1 || interrupted < 0 || task_override < 0)
            return usage();
    }
    const QString data = QDir(base).filePath(QStringLiteral("data"));
    const QString db_path = QDir(data).filePath(QStringLiteral("tarn.db"));
    // Tasks are inserted with ids from 1, and items and tasks refer to accounts and contents as
    // 1..n, which holds only for tables that start empty.
    if (QFile::exists(db_path)) {
        std::fprintf(stderr, "%s already exists; seed an empty folder\n", qPrintable(db_path));
        return 1;
    }
    // mkpath creates the parents too, so the data folder is there before the database file is
    // opened in it.
    for (const char* sub : {"logs", "media", "browser_profiles"})
        QDir().mkpath(QDir(data).filePath(QLatin1String(sub)));

    QElapsedTimer timer;
    timer.start();
    // A fixed seed makes two runs with the same options draw the same history. The draws form one
    // sequence: adding, removing or moving a call to pick changes what the later rows get.
    std::mt19937 rng(20261215u);
    // Gives 0 to n - 1 and needs n above 0. The remainder is used rather than a standard
    // distribution, whose results may differ between library implementations.
    auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
    Database db(db_path);
    // Times count from a fixed start, not from the current time, so they repeat from run to run as
    // well.
    const QDateTime year_start(QDate(2025, 1, 1), QTime(8, 0));

    const int accounts = ACCOUNTS * scale;
    const int contents = CONTENTS * scale;
    const int tasks = task_override > 0 ? task_override : TASKS * scale;

    db.transaction([&] {
        QList<QVariantList> rows;
        rows.reserve(accounts);
        for (int i = 1; i <= accounts; ++i) {
            const QString platform = QLatin1String(PLATFORMS[i % 4]);
            // 0-89 is green, 90-95 yellow and 96-99 red: about 90, 6 and 4 percent.
            const int colour = pick(100);
            // Six padded digits turn account 123 into acct_000123, the text the tasks page
            // benchmark types. Groups cycle through 40 numbers, and check times lie 15 minutes
            // apart, so 20,000 accounts span about 208 days.
            rows.append({platform, QStringLiteral("acct_%1").arg(i, 6, 10, QLatin1Char('0')),
                         QStringLiteral("运营号%1·%2").arg(i).arg(QStringLiteral("日常分享")),
                         QStringLiteral("第%1组").arg(i % 40 + 1), QString(),
                         colour < 90   ? QStringLiteral("green")
                         : colour < 96 ? QStringLiteral("yellow")
                                       : QStringLiteral("red"),
                         stamp(year_start.addSecs(qint64(i) * 900))});
        }
        db.executemany(QStringLiteral("INSERT INTO accounts (platform, account_name, nickname, group_name, "
                                      "remark, status, last_check_time) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                       rows);
    });

    db.transaction([&] {
        QList<QVariantList> rows;
        rows.reserve(contents);
        for (int i = 1; i <= contents; ++i) {
            const QString folder = QDir(data).filePath(QStringLiteral("media/content_%1").arg(i));
            QDir().mkpath(folder);
            QJsonArray media;
            for (int k = 1; k <= IMAGES_PER_NOTE; ++k) {
                const QString path =
                    QDir(folder).filePath(QStringLiteral("%1.jpg").arg(k, 2, 10, QLatin1Char('0')));
                QFile(path).open(QIODevice::WriteOnly); // empty stand-ins: nothing here reads the pixels
                media.append(path);
            }
            // Every third content is a draft and the rest are ready; creation times lie an hour
            // apart.
            rows.append({QStringLiteral("image_note"), QStringLiteral("第%1期 · 秋冬穿搭灵感合集").arg(i),
                         QStringLiteral("今天分享几套通勤穿搭，简单又显气质。\n欢迎收藏～"),
                         QStringLiteral("#穿搭 #日常 #第%1期").arg(i),
                         QString::fromUtf8(QJsonDocument(media).toJson(QJsonDocument::Compact)),
                         i % 3 ? QStringLiteral("ready") : QStringLiteral("draft"),
                         stamp(year_start.addSecs(qint64(i) * 3600))});
        }
        db.executemany(QStringLiteral("INSERT INTO contents (type, title, body, tags, media_paths, status, "
                                      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                       rows);
    });

    // Tasks in creation order over a year, each with 1..5 accounts (3 on average).
    const qint64 span = qint64(365) * 24 * 3600;
    // Limits both the rows held in memory and the size of one transaction: 5,000 tasks bring at
    // most 25,000 items.
    const int batch = 5000;
    qint64 item_count = 0;
    for (int first = 1; first <= tasks; first += batch) {
        db.transaction([&] {
            QList<QVariantList> task_rows, item_rows;
            const int last = std::min(tasks, first + batch - 1);
            for (int t = first; t <= last; ++t) {
                // Multiplying before dividing keeps the tasks evenly spread over the whole year.
                // With 20,000 tasks the step is 1,576.8 s; dividing first would drop the 0.8 s
                // from each step. The product needs the 64-bit type of span.
                const QDateTime created = year_start.addSecs(span * (t - 1) / tasks);
                // The id is set here rather than left to the database, because the item rows built
                // in the same pass need it as their task_id.
                task_rows.append({t, 1 + pick(contents), QStringLiteral("now"), QString(),
                                  QStringLiteral("done"), stamp(created)});
                const int n = 1 + pick(2 * ITEMS_PER_TASK_AVG - 1);
                const int first_account = 1 + pick(accounts);
                for (int k = 0; k < n; ++k) {
                    // About 85 percent succeed, 10 percent fail and 5 percent stay unknown; only
                    // the last two get a reason text.
                    const int roll = pick(100);
                    const QString status = roll < 85   ? QStringLiteral("success")
                                           : roll < 95 ? QStringLiteral("failed")
                                                       : QStringLiteral("unknown");
                    const QString reason =
                        status == QLatin1String("failed") ? QString::fromUtf8(FAILURE_REASONS[pick(4)])
                        : status == QLatin1String("unknown")
                            ? QStringLiteral("发布引擎无明确结果标记，为避免重复发布转为待确认")
                            : QString();
                    // Items of a task run one after another: starts are 240 s apart and a run
                    // takes 90 to 209 s, so one ends before the next begins.
                    const QDateTime started = created.addSecs(60 + k * 240);
                    // Steps of 7 wrapped at the roster size give up to five different accounts per
                    // task. With 2,000 accounts and first_account 2000, the first item gets
                    // account 1 and the second account 8.
                    item_rows.append(
                        {t, 1 + (first_account + k * 7) % accounts, status, reason,
                         QDir(data).filePath(QStringLiteral("evidence/task_%1/item_%2").arg(t).arg(k)),
                         stamp(started), stamp(started.addSecs(90 + pick(120)))});
                }
            }
            db.executemany(QStringLiteral("INSERT INTO publish_tasks (id, content_id, mode, scheduled_at, "
                                          "status, created_at) VALUES (?, ?, ?, ?, ?, ?)"),
                           task_rows);
            // Items follow the tasks their task_id points at, within the same transaction.
            db.executemany(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status, "
                                          "result_reason, evidence_path, started_at, finished_at) "
                                          "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                           item_rows);
            item_count += item_rows.size();
        });
    }

    if (interrupted > 0) {
        db.transaction([&] {
            // Items were inserted in task order, so the highest ids belong to the newest tasks.
            // The start time stays while the end time and reason are emptied, as for work still
            // under way.
            db.execute(QStringLiteral("UPDATE publish_task_items SET status = 'running', result_reason = '', "
                                      "finished_at = '' WHERE id IN (SELECT id FROM publish_task_items "
                                      "ORDER BY id DESC LIMIT ?)"),
                       {interrupted});
            // Seeding wrote no running item before, so this finds just the tasks touched above. A
            // task cut by the limit turns running although its earlier items keep their results.
            db.execute(QStringLiteral("UPDATE publish_tasks SET status = 'running' WHERE id IN "
                                      "(SELECT task_id FROM publish_task_items WHERE status = 'running')"));
        });
    }
    // Moves what the write-ahead log still holds into the main file and empties the log, so that
    // tarn.db alone carries the data when it is copied.
    db.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    db.close();
    // The temporaries behind qPrintable live until the end of this statement, so the pointers stay
    // valid while printf reads them.
    std::printf("seeded %s: %d accounts, %d contents, %d tasks, %lld items%s in %.1f s\n", qPrintable(base),
                accounts, contents, tasks, static_cast<long long>(item_count),
                interrupted ? qPrintable(QStringLiteral(" (%1 interrupted)").arg(interrupted)) : "",
                double(timer.elapsed()) / 1000.0);
    return 0;
}
