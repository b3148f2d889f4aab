// The window never freezes: a 10 ms timer runs on the GUI thread while each slow flow runs, and the
// worst lateness of its ticks is that flow's longest stall of the event loop (target < 100 ms).
// Flows, each driven the way the app drives it:
//   import      批量导入 of a folder with two 1 GiB videos (sparse files) through the import dialog
//   replace     the editor's media replacement by a 1 GiB video (copy_progress::replace_media)
//   save        the editor's save of a new content with 18 images of 24 MB each
//   cover       a 48 MP cover (JPEG, then PNG) chosen in the editor: its check and its
//               preview-size decode
//   engine      a publish whose engine (the native simulator, scenario huge:1024) prints 1 GiB,
//               its evidence written as it streams
//   repair      start-up repair of 50,000 interrupted items (bench_startup_repair's seeded history)
// An argument names one flow to run only that one, e.g. `bench_stalls import` (`bench_stalls repair
// 500000` repairs the 10× history's 500,000 items); with
// TARN_BENCH_STALL_AT set, each flow also says when its worst stall began.

#include "bench_data.h"

#include "contents/content_manager.h"
#include "core/app_paths.h"
#include "core/settings.h"
#include "db/database.h"
#include "publish/run_evidence.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "ui/copy_progress_dialog.h"
#include "ui/dialogs.h"
#include "ui/image_preview.h"
#include "ui/pages/import_dialog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace tarn;
namespace cm = tarn::content_manager;

namespace {

constexpr qint64 GIB = qint64(1) << 30;

// The worst lateness of a 10 ms timer on this thread while `flow` runs; `flow` is started from the
// event loop and calls `done` when it has ended (it may also run nested event loops itself).
qint64 worst_stall(const std::function<void(const std::function<void()>& done)>& flow) {
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 last = 0, worst = 0, worst_at = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (now - last - 10 > worst) {
            worst = now - last - 10;
            worst_at = last;
        }
        last = now;
    });
    bool ended = false;
    QTimer::singleShot(50, [&] {
        flow([&] {
            ended = true;
            loop.quit();
        });
    });
    clock.start();
    ticker.start(10);
    if (!ended)
        loop.exec();
    // A last tick, so that a stall at the very end counts too.
    QEventLoop settle;
    QTimer::singleShot(30, &settle, &QEventLoop::quit);
    settle.exec();
    if (qEnvironmentVariableIsSet("TARN_BENCH_STALL_AT"))
        std::printf("  worst stall began %lld ms after the start\n", static_cast<long long>(worst_at));
    return worst;
}

void report(const char* what, qint64 worst_ms, double seconds) {
    std::printf("worst event-loop stall, %s: %lld ms over %.1f s  (target < 100 ms)\n", what,
                static_cast<long long>(worst_ms), seconds);
    std::fflush(stdout);
}

bool make_sparse(const QString& path, const QByteArray& head, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(head) != head.size())
        return false;
    return f.resize(size);
}

// An MP4 head the import reads as a 5-second video, the rest zeros.
QByteArray mp4_head() {
    auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[i] = char((v >> (24 - 8 * i)) & 0xff);
        return b;
    };
    auto box = [&](const char* type, const QByteArray& body) {
        return be32(quint32(8 + body.size())) + QByteArray(type, 4) + body;
    };
    return box("ftyp", "isom" + be32(512)) +
           box("moov", box("mvhd", QByteArray(12, '\0') + be32(1000) + be32(5000) + QByteArray(80, '\0')));
}

const QByteArray JPEG_HEAD("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);

void flow_import(const QString& base) {
    const QString root = QDir(base).filePath(QStringLiteral("import"));
    for (const char* name : {"大视频1/clip.mp4", "大视频2/clip.mp4"})
        make_sparse(QDir(root).filePath(QString::fromUtf8(name)), mp4_head(), GIB);
    QElapsedTimer t;
    t.start();
    int created = 0;
    const qint64 worst = worst_stall([&](const std::function<void()>& done) {
        auto* dlg = new ImportDialog(root, nullptr);
        dlg->show();
        QObject::connect(dlg, &ImportDialog::import_finished, dlg, [dlg, done, &created] {
            created = int(dlg->created().size());
            dlg->deleteLater();
            done();
        });
        auto* starter = new QTimer(dlg);
        QObject::connect(starter, &QTimer::timeout, dlg, [dlg, starter] {
            if (!dlg->planning_done())
                return;
            starter->stop();
            for (auto* b : dlg->findChildren<QPushButton*>())
                if (b->text() == QStringLiteral("开始导入"))
                    b->click();
        });
        starter->start(20);
    });
    report("folder import of two 1 GiB videos", worst, double(t.elapsed()) / 1000.0);
    std::printf("  contents created: %d of 2\n", created);
    std::fflush(stdout);
    for (const auto& row : cm::list_contents())
        cm::delete_content(row.value(QStringLiteral("id")).toLongLong());
    QDir(root).removeRecursively();
}

void flow_replace(const QString& base) {
    const QString small = QDir(base).filePath(QStringLiteral("small.mp4"));
    make_sparse(small, mp4_head(), 4096);
    const QString big = QDir(base).filePath(QStringLiteral("big/big.mp4"));
    make_sparse(big, mp4_head(), GIB);
    const qint64 id = cm::create_content(cm::TYPE_VIDEO, QStringLiteral("替换"), {}, {}, {small});
    QElapsedTimer t;
    t.start();
    const qint64 worst = worst_stall([&](const std::function<void()>& done) {
        try {
            copy_progress::replace_media(nullptr, id, {big}, std::nullopt);
        } catch (const Error& e) {
            std::printf("  replace failed: %s\n", qPrintable(e.user_text()));
        }
        done();
    });
    report("replacing media by a 1 GiB video", worst, double(t.elapsed()) / 1000.0);
    cm::delete_content(id);
    QFile::remove(big);
}

void flow_save(const QString& base) {
    QStringList images;
    for (int i = 1; i <= cm::MAX_IMAGES; ++i) {
        images << QDir(base).filePath(QStringLiteral("images/图%1.jpg").arg(i));
        make_sparse(images.last(), JPEG_HEAD, qint64(24) << 20);
    }
    QElapsedTimer t;
    t.start();
    qint64 id = 0;
    const qint64 worst = worst_stall([&](const std::function<void()>& done) {
        try {
            id = copy_progress::create_content(nullptr, cm::TYPE_IMAGE_NOTE, QStringLiteral("十八张"), {}, {},
                                               images, {});
        } catch (const Error& e) {
            std::printf("  save failed: %s\n", qPrintable(e.user_text()));
        }
        done();
    });
    report("saving a content with 18 images of 24 MB", worst, double(t.elapsed()) / 1000.0);
    if (id)
        cm::delete_content(id);
    QDir(QDir(base).filePath(QStringLiteral("images"))).removeRecursively();
}

void flow_cover(const QString& base) {
    QImage image(8000, 6000, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    {
        QPainter p(&image);
        for (int i = 0; i < 60; ++i)
            p.fillRect(i * 130, i * 95, 900, 700, QColor::fromHsv(i * 6 % 360, 200, 220));
    }
    // A camera's JPEG, and the same picture as a PNG (a screenshot tool's or an editor's export).
    for (const char* format : {"jpg", "png"}) {
        const QString path = QDir(base).filePath(QStringLiteral("cover48mp.") + QLatin1String(format));
        image.save(path, format, 85);
        QElapsedTimer t;
        t.start();
        bool shown = false;
        QObject receiver;
        const qint64 worst = worst_stall([&](const std::function<void()>& done) {
            // What choosing a cover in the editor does: the check on the GUI thread, the decode
            // on a pool thread.
            const QString problem = image_preview::problem(path, image_preview::Check::content);
            if (!problem.isEmpty()) {
                done();
                return;
            }
            image_preview::scaled_later(path, QSize(180, 240), &receiver, [&shown, done](const QPixmap& pixmap) {
                shown = !pixmap.isNull();
                done();
            });
        });
        report(qPrintable(QStringLiteral("checking and previewing a 48 MP %1 cover")
                              .arg(QString::fromLatin1(format).toUpper())),
               worst, double(t.elapsed()) / 1000.0);
        std::printf("  preview shown: %s\n", shown ? "yes" : "NO");
        std::fflush(stdout);
        QFile::remove(path);
    }
}

void flow_engine(const QString& base) {
    // The native simulator stands in for the packaged engine; its huge scenario prints MiB.
    const QString root = QDir(base).filePath(QStringLiteral("engine/sau_engine"));
    QDir().mkpath(root);
    const QString exe = QDir(root).filePath(QStringLiteral("sau_engine"));
    QFile::remove(exe);
    QFile::copy(QStringLiteral(TARN_BENCH_NATIVE_SIMULATOR), exe);
    QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
    qputenv("TARN_SIM_SCENARIO", "huge:1024");
    auto& db = Database::instance();
    // Started before the task exists: a start settles what it finds unfinished as interrupted.
    Settings settings;
    PublishScheduler scheduler;
    scheduler.set_settings(&settings);
    scheduler.start();
    const QString video = QDir(base).filePath(QStringLiteral("clip.mp4"));
    make_sparse(video, mp4_head(), 4096);
    const qint64 content =
        cm::create_content(cm::TYPE_VIDEO, QStringLiteral("大输出"), QStringLiteral("正文"), {}, {video});
    const qint64 account = db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES "
                                                     "('douyin', 'bench_huge')"))
                               .lastrowid;
    QDir().mkpath(QDir(root).filePath(QStringLiteral("cookies")));
    QFile cookie(QDir(root).filePath(QStringLiteral("cookies/douyin_bench_huge.json")));
    cookie.open(QIODevice::WriteOnly);
    cookie.write("{}");
    cookie.close();
    const qint64 task =
        db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode) VALUES (?, 'now')"),
                   {content})
            .lastrowid;
    db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
               {task, account});
    QElapsedTimer t;
    t.start();
    const qint64 worst = worst_stall([&](const std::function<void()>& done) {
        scheduler.enqueue_task(task);
        auto* check = new QTimer(&scheduler);
        QObject::connect(check, &QTimer::timeout, &scheduler, [&, check, done] {
            const auto row = task_service::get_task(task);
            if ((row && row->value(QStringLiteral("status")).toString() == task_service::TASK_DONE &&
                 !scheduler.is_busy()) ||
                t.elapsed() > 600000) {
                check->stop();
                done();
            }
        });
        check->start(20);
    });
    const Row item = db.query_one(
        QStringLiteral("SELECT status, evidence_path FROM publish_task_items WHERE task_id = ?"), {task});
    report("a publish whose engine prints 1 GiB", worst, double(t.elapsed()) / 1000.0);
    std::printf("  item %s, run.log %.0f MB\n", qPrintable(item.value(QStringLiteral("status")).toString()),
                double(QFileInfo(item.value(QStringLiteral("evidence_path")).toString()).size()) / 1048576.0);
    std::fflush(stdout);
    scheduler.stop();
    qunsetenv("TARN_SIM_SCENARIO");
    // Only the run's own log (1 GiB), and only when it lies under this base.
    const QString evidence = item.value(QStringLiteral("evidence_path")).toString();
    if (!evidence.isEmpty() && QFileInfo(evidence).absoluteFilePath().startsWith(base + QLatin1Char('/')))
        QFile::remove(evidence);
}

void flow_repair(int interrupted) {
    // As bench_startup_repair seeds them: 50,000 in a 1× history, more in a 10× one.
    const QString seeded = bench::seeded_base(interrupted > 50000 ? 10 : 1, interrupted);
    QTemporaryDir base;
    if (seeded.isEmpty() || !bench::use_seeded_copy(seeded, base.path())) {
        std::printf("start-up repair: the seeded history could not be made\n");
        return;
    }
    Database::instance().close();
    auto& db = Database::instance();
    QElapsedTimer t;
    t.start();
    qsizetype tasks = 0;
    // As the app starts: the scheduler repairs in slices after start() returns, and says when.
    tarn::PublishScheduler scheduler;
    QObject::connect(&scheduler, &tarn::PublishScheduler::task_changed, [&tasks](qint64) { ++tasks; });
    bool sliced = false;
    const qint64 worst = worst_stall([&](const std::function<void()>& done) {
        QObject::connect(&scheduler, &tarn::PublishScheduler::repair_ended, [done] { done(); });
        scheduler.start();
        sliced = scheduler.is_repairing();
    });
    const qint64 left =
        db.scalar(QStringLiteral("SELECT COUNT(*) FROM publish_task_items WHERE status = 'running'")).toLongLong();
    scheduler.stop();
    report(qPrintable(QStringLiteral("settling start-up repair of %L1 interrupted items").arg(interrupted)),
           worst, double(t.elapsed()) / 1000.0);
    std::printf("  tasks repaired: %lld, items left running: %lld, %s\n", static_cast<long long>(tasks),
                static_cast<long long>(left), sliced ? "in slices after start()" : "inside start()");
    std::fflush(stdout);
    db.close();
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("tarn.*.info=false\ntarn.*.debug=false"));
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const auto wanted = [&only](const char* flow) { return only.isEmpty() || only == QLatin1String(flow); };
    dialogs::set_test_mode(true); // the import's summary box is recorded, not waited for
    // Every copy shows its progress dialog at once, as a big one does.
    CopyProgressDialog::set_threshold(0);

    // Beside the seeded histories, on a disk with room for the 1 GiB copies.
    QDir().mkpath(QStringLiteral(TARN_BENCH_DATA_DIR));
    QTemporaryDir base(QDir(QStringLiteral(TARN_BENCH_DATA_DIR)).filePath(QStringLiteral("stalls-XXXXXX")));
    if (!base.isValid()) {
        std::fprintf(stderr, "no temporary folder under %s\n", TARN_BENCH_DATA_DIR);
        return 1;
    }
    qputenv("TARN_BASE_DIR", base.path().toUtf8());
    app_paths::set_packaged_override(true);
    QDir().mkpath(QDir(base.path()).filePath(QStringLiteral("data")));
    {
        QFile cfg(QDir(base.path()).filePath(QStringLiteral("data/config.json")));
        cfg.open(QIODevice::WriteOnly);
        cfg.write(R"({"publish_gap_min_sec": 0, "publish_gap_max_sec": 0, "publish_due_poll_sec": 3600,
                      "publish_process_timeout_sec": 600})");
    }
    // Likewise its database is open (and made, on a first start) before the window shows.
    Database::instance();
    {
        // The app has its fonts loaded long before any of these flows; the first CJK text laid
        // out here would otherwise count fontconfig's start-up against the first flow.
        QLabel warm(QStringLiteral("批量导入 正在复制素材到素材库… 0123456789"));
        warm.show();
        warm.grab();
    }
    if (wanted("import"))
        flow_import(base.path());
    if (wanted("replace"))
        flow_replace(base.path());
    if (wanted("save"))
        flow_save(base.path());
    if (wanted("cover"))
        flow_cover(base.path());
    if (wanted("engine"))
        flow_engine(base.path());
    Database::instance().close();
    if (wanted("repair"))
        flow_repair(argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 50000);
    return 0;
}
