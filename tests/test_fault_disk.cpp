// A full disk and read-only folders, on a small tmpfs mounted for the test (needs root; skipped
// with a note where mounting is not permitted): media copies, evidence and the settings file.

#include "contents/content_manager.h"
#include "core/config.h"
#include "core/errors.h"
#include "db/database.h"
#include "engine/engine_output.h"
#include "engine/publish_adapter.h"
#include "publish/scheduler.h"
#include "publish/task_service.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <cerrno>
#include <cstring>
#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif

using namespace tarn;

namespace {

// A tmpfs of the given size on `dir` for the life of the object.
class Tmpfs {
public:
    // A failed mount does not throw; the reason is kept for MOUNT_OR_SKIP, which each test calls
    // right after construction. A mount hides what the folder held before, so files needed on it
    // must be written afterwards.
    Tmpfs(const QString& dir, const QByteArray& size) : _dir(dir) {
        QDir().mkpath(dir);
        const QByteArray options = "size=" + size;
#ifndef Q_OS_LINUX
        _error = QStringLiteral("tmpfs mounts exist on Linux only");
#else
        if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options.constData()) == 0)
            _mounted = true;
        else
            _error = QString::fromLocal8Bit(std::strerror(errno));
#endif
        // Kept for set_read_only(), which passes the same size again when it remounts.
        _options = options;
    }
    // Also runs when a failed check returns from the test early. The object is declared after the
    // TempBase that holds its folder, and destructors run in reverse order, so the mount is taken
    // down while that folder's owner is still alive.
    ~Tmpfs() {
        // The shared connection keeps files open on the mount.
        if (Database::has_instance())
            Database::instance().close();
#ifdef Q_OS_LINUX
        // A plain unmount is refused while something on the mount is in use. The lazy detach then
        // takes it out of the tree at once and lets the kernel finish when the last user is gone.
        if (_mounted && ::umount(QFile::encodeName(_dir).constData()) != 0)
            ::umount2(QFile::encodeName(_dir).constData(), MNT_DETACH);
#endif
    }
    // A copy would unmount the same folder a second time.
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const {
        return _mounted;
    }
    const QString& error() const {
        return _error;
    }
    // Changes the mounted file system in place, so its files stay. The kernel refuses the switch
    // to read-only while a file on it is open for writing; the result is therefore checked by the
    // callers, or a test would go on with a writable folder.
    bool set_read_only(bool ro) {
#ifdef Q_OS_LINUX
        const unsigned long flags = MS_REMOUNT | (ro ? MS_RDONLY : 0);
        return ::mount("tmpfs", QFile::encodeName(_dir).constData(), "tmpfs", flags, _options.constData()) ==
               0;
#else
        Q_UNUSED(ro);
        return false;
#endif
    }

private:
    QString _dir;
    QByteArray _options;
    QString _error;
    bool _mounted = false;
};

// A macro and not a function, because QSKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would run on without its small disk.
#define MOUNT_OR_SKIP(fs)                                                                                    \
    do {                                                                                                     \
        if (!(fs).mounted())                                                                                 \
            QSKIP(                                                                                           \
                qPrintable(QStringLiteral("cannot mount a tmpfs here (%1); run as root to test a full disk") \
                               .arg((fs).error())));                                                         \
    } while (false)

// Writes in chunks of 64 KiB, the last one cut to the rest: 200 << 10 is 204800 bytes, so three
// full chunks and one of 8192. A failed QVERIFY here leaves only this helper, though the test is
// still marked as failed.
void write_file(const QString& path, qint64 size, char fill = 'x') {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QByteArray chunk(1 << 16, fill);
    for (qint64 done = 0; done < size; done += chunk.size())
        QVERIFY(f.write(chunk.constData(), std::min<qint64>(chunk.size(), size - done)) > 0);
}

// Writes into `path` until the file system refuses, leaving it full.
void fill_up(const QString& path) {
    QFile f(path);
    // Without a buffer each write goes straight to the file system, so a refusal shows in that
    // very call and not at a later flush.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered));
    const QByteArray chunk(4096, 'f');
    // A short count or an error ends the loop. The file stays in place and holds the space until
    // it is removed, which one test uses to make room again.
    while (f.write(chunk) == chunk.size()) {
    }
}

// A file that is missing or cannot be opened reads as empty. A comparison with known content thus
// fails for a lost file, and the count of engine starts is 0 before the first start.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Hidden entries are included so that temporary files with a leading dot are noticed. A folder
// that does not exist gives an empty list.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A packaged engine that is a shell script running `first`, then printing `bytes` of output and
// the success marker.
void install_script_engine(const QString& base, qint64 bytes, const QByteArray& first = {}) {
    // Folder and program carry the same name, so the script ends up as
    // engine/sau_engine/sau_engine below the base folder.
    const QString root = QDir(base).filePath(QStringLiteral("engine/sau_engine"));
    QDir().mkpath(root);
    const QString exe = QDir(root).filePath(QStringLiteral("sau_engine"));
    QFile f(exe);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // head cuts the endless output of yes at exactly the given number of bytes, often in the
    // middle of a line. The bare echo ends that line, so the marker starts on its own.
    f.write("#!/bin/sh\n" + first + "\nyes 'engine progress line' | head -c " + QByteArray::number(bytes) +
            "\necho\necho 'upload submitted'\n");
    // Closed before anyone runs it: the text must be on disk, and Linux refuses to execute a file
    // that is still open for writing.
    f.close();
    QFile::setPermissions(exe, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // This setting is global and outlives the test; init() clears it before the next one.
    app_paths::set_packaged_override(true);
}

// One item for a video outside the data folder; returns {task id, item id}.
std::pair<qint64, qint64> make_item(const QString& video) {
    // The rows go straight into the tables, so the video is not copied into the media folder and
    // stays outside the small disk. Account, content and task come before the item because it
    // refers to their ids.
    auto& db = Database::instance();
    const qint64 acc =
        db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', 'shop')"))
            .lastrowid;
    const qint64 content =
        db.execute(QStringLiteral("INSERT INTO contents (type, title, media_paths) VALUES ('video', 't', ?)"),
                   {content_manager::encode_media_paths({video})})
            .lastrowid;
    const qint64 task =
        db.execute(QStringLiteral("INSERT INTO publish_tasks (content_id, mode) VALUES (?, 'now')"),
                   {content})
            .lastrowid;
    const qint64 item =
        db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                   {task, acc})
            .lastrowid;
    return {task, item};
}

// Runs the task through a started scheduler; the item's row afterwards (empty when it never ended).
Row run_item(PublishScheduler& scheduler, qint64 task, qint64 item) {
    // The scheduler must have been started by the caller; it is stopped here before the row is
    // read, so it serves one call only.
    scheduler.enqueue_task(task);
    // Both conditions are needed: the task must be recorded as done, and the scheduler must have
    // finished what it still does after that.
    const auto done = [&] {
        const auto t = task_service::get_task(task);
        return t && t->value(QStringLiteral("status")).toString() == task_service::TASK_DONE &&
               !scheduler.is_busy();
    };
    QElapsedTimer clock;
    clock.start();
    // qWait keeps the event loop turning, which a plain sleep would block. The limit of 20 seconds
    // keeps a stuck run from hanging the test.
    while (!done() && clock.elapsed() < 20000)
        QTest::qWait(10);
    scheduler.stop();
    // Asked again after the stop, as the loop may also have ended by its time limit. The empty row
    // has no status, so the caller's comparison fails with a clear message.
    if (!done())
        return {};
    return Database::instance().query_one(QStringLiteral("SELECT * FROM publish_task_items WHERE id = ?"),
                                          {item});
}

} // namespace

// Most of the disk tests here work alike: sources and counters lie in a TempBase, a tmpfs covers
// part of it, and the application's folder is on or around that mount. The space is then used up
// or write access withdrawn, and the checks look at what was recorded and what was left behind.
// Where TARN_BASE_DIR is pointed at the mount, this comes before the test first touches the
// database.
class FaultDiskTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void media_copy_larger_than_free_space_leaves_nothing();
    void media_replacement_on_full_disk_keeps_old_copies();
    void media_into_read_only_folder_fails_cleanly();
    void publish_with_unwritable_evidence_still_records_result_data();
    void publish_with_unwritable_evidence_still_records_result();
    void evidence_on_full_disk_leaves_no_partial_log_data();
    void evidence_on_full_disk_leaves_no_partial_log();
    void settings_write_failure_keeps_old_file_data();
    void settings_write_failure_keeps_old_file();
    void full_data_folder_at_start_says_so();
    void result_met_by_full_disk_is_kept_until_written();
    void read_only_database_file_is_refused_at_start();
};

// Runs before each test and removes the packaged setting that install_script_engine() may have
// left.
void FaultDiskTest::init() {
    app_paths::set_packaged_override(std::nullopt);
}

// The start-up failure names the full disk instead of a bare "cannot lock".
void FaultDiskTest::full_data_folder_at_start_says_so() {
    test::TempBase base;
    Tmpfs fs(base.data(), "1m");
    MOUNT_OR_SKIP(fs);
    // Made while there is still room, so start-up finds its folders and the full disk is met at
    // the lock, which the expected message names.
    for (const char* sub : {"logs", "media", "browser_profiles"})
        QDir().mkpath(base.data(QLatin1String(sub)));
    fill_up(base.data(QStringLiteral("filler")));

    // The real program runs as its own process, since exit code and stderr are what a failed start
    // shows to the outside.
    QProcess app;
    app.setProcessEnvironment(test::app_env(base.path()));
    app.start(QStringLiteral(TARN_TEST_APP_EXE), {QStringLiteral("--selfcheck")});
    QVERIFY(app.waitForFinished(60000));
    QCOMPARE(app.exitCode(), 1);
    const QString err = QString::fromUtf8(app.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("启动失败：磁盘空间已满，无法锁定数据目录：")), qPrintable(err));
}

void FaultDiskTest::media_copy_larger_than_free_space_leaves_nothing() {
    test::TempBase outside;
    const QString big = outside.file(QStringLiteral("big.jpg"));
    // 3145728 bytes against a disk of 2097152, so the copy cannot fit even on an empty mount. The
    // source lies beside the mount for the same reason.
    write_file(big, 3 << 20);
    Tmpfs fs(outside.file(QStringLiteral("fs")), "2m");
    MOUNT_OR_SKIP(fs);
    qputenv("TARN_BASE_DIR", outside.file(QStringLiteral("fs")).toUtf8());

    // Creates the database on the small disk first, so that the copy is the step that runs out of
    // space.
    Database::instance();
    try {
        content_manager::create_content(content_manager::TYPE_IMAGE_NOTE, QStringLiteral("t"), {}, {}, {big});
        QFAIL("a copy larger than the free space was accepted");
    } catch (const ContentError& e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("素材入库失败：")), qPrintable(e.message()));
    }
    QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toLongLong(), 0);
    // The id 1 serves only to find the common parent of the media folders. It has to be empty:
    // neither a folder for the failed content nor a partial copy may remain.
    QCOMPARE(entries(QFileInfo(content_manager::media_dir(1)).path()), QStringList());

    // The space came back: a file that fits goes in afterwards.
    const QString small = outside.file(QStringLiteral("small.jpg"));
    // 100 KiB fits once the partial copy is gone. Had the failed attempt kept its bytes, this
    // could run out of space too.
    write_file(small, 100 << 10);
    const qint64 id = content_manager::create_content(content_manager::TYPE_IMAGE_NOTE, QStringLiteral("t"),
                                                      {}, {}, {small});
    QCOMPARE(content_manager::get_content(id)->value(QStringLiteral("media_paths")).toStringList().size(), 1);
}

void FaultDiskTest::media_replacement_on_full_disk_keeps_old_copies() {
    test::TempBase outside;
    const QString small = outside.file(QStringLiteral("small.jpg"));
    const QString second = outside.file(QStringLiteral("second.png"));
    const QString big = outside.file(QStringLiteral("big.jpg"));
    // Different fill letters, so a mix-up of the two copies would show in the comparison of
    // contents below.
    write_file(small, 200 << 10, 's');
    write_file(second, 200 << 10, 't');
    write_file(big, 3 << 20);
    Tmpfs fs(outside.file(QStringLiteral("fs")), "2m");
    MOUNT_OR_SKIP(fs);
    qputenv("TARN_BASE_DIR", outside.file(QStringLiteral("fs")).toUtf8());

    const qint64 id = content_manager::create_content(content_manager::TYPE_IMAGE_NOTE, QStringLiteral("t"),
                                                      {}, {}, {small, second});
    const QStringList before =
        content_manager::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
    try {
        // The first file of the new list fits and the second does not, so the failure comes when
        // part of the replacement is already done. That is the case in which old copies could be
        // lost.
        content_manager::update_content(id, QStringLiteral("new title"), std::nullopt, std::nullopt,
                                        QStringList{small, big});
        QFAIL("a replacement larger than the free space was accepted");
    } catch (const ContentError& e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("素材入库失败：")), qPrintable(e.message()));
    }
    const Row after = *content_manager::get_content(id);
    QCOMPARE(after.value(QStringLiteral("media_paths")).toStringList(), before);
    // Equal paths prove little if a file was overwritten under its old name, so the bytes are
    // compared as well.
    QCOMPARE(read_all(before.at(0)), read_all(small));
    QCOMPARE(read_all(before.at(1)), read_all(second));
    // Two files in the content's own folder and no other folder beside it: no copy from the failed
    // attempt may be left in either place.
    QCOMPARE(entries(content_manager::media_dir(id)).size(), 2);
    QCOMPARE(entries(QFileInfo(content_manager::media_dir(id)).path()),
             QStringList{QFileInfo(content_manager::media_dir(id)).fileName()});
}

void FaultDiskTest::media_into_read_only_folder_fails_cleanly() {
    test::TempBase base;
    const QString one = base.file(QStringLiteral("one.jpg"));
    const QString two = base.file(QStringLiteral("two.jpg"));
    write_file(one, 10 << 10, '1');
    write_file(two, 10 << 10, '2');
    // The database stays writable; only the media folder turns read-only.
    Tmpfs fs(base.data(QStringLiteral("media")), "4m");
    MOUNT_OR_SKIP(fs);
    // Stored while the folder is still writable, so the later replacement has an existing copy
    // that it could damage.
    const qint64 id =
        content_manager::create_content(content_manager::TYPE_IMAGE_NOTE, QStringLiteral("t"), {}, {}, {one});
    const QStringList before =
        content_manager::get_content(id)->value(QStringLiteral("media_paths")).toStringList();
    QVERIFY(fs.set_read_only(true));

    try {
        content_manager::create_content(content_manager::TYPE_IMAGE_NOTE, QStringLiteral("u"), {}, {}, {two});
        QFAIL("a copy into a read-only folder was accepted");
    } catch (const ContentError& e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("素材入库失败：")), qPrintable(e.message()));
    }
    try {
        // A new content and a replacement are both tried, as the second has old files and an old
        // row to preserve.
        content_manager::update_content(id, std::nullopt, std::nullopt, std::nullopt, QStringList{two});
        QFAIL("a replacement into a read-only folder was accepted");
    } catch (const ContentError& e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("素材入库失败：")), qPrintable(e.message()));
    }
    // Only the first content is counted: the row of the refused one must not stay in the database,
    // which was writable the whole time.
    QCOMPARE(Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toLongLong(), 1);
    QCOMPARE(content_manager::get_content(id)->value(QStringLiteral("media_paths")).toStringList(), before);
    QCOMPARE(read_all(before.first()), read_all(one));
    QVERIFY(fs.set_read_only(false));
}

void FaultDiskTest::publish_with_unwritable_evidence_still_records_result_data() {
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<qint64>("output_bytes");
    // 3 MB of output cannot be kept on a 2 MB disk that also holds the database.
    QTest::newRow("disk full") << false << qint64(3 << 20);
    // 1000 bytes would fit easily, so here the write protection alone causes the failure.
    QTest::newRow("read-only evidence folder") << true << qint64(1000);
}

void FaultDiskTest::publish_with_unwritable_evidence_still_records_result() {
    QFETCH(bool, read_only);
    QFETCH(qint64, output_bytes);
    test::TempBase outside;
    const QString video = outside.file(QStringLiteral("clip.mp4"));
    // An empty file is enough, because the script engine does not open it. The temporary object
    // closes it at the end of the statement.
    QFile(video).open(QIODevice::WriteOnly);
    // For the write-protected case the mount covers just the evidence folder and the database
    // stays writable. For the full disk it carries the whole base folder, database included.
    const QString fs_dir =
        read_only ? outside.data(QStringLiteral("evidence")) : outside.file(QStringLiteral("fs"));
    Tmpfs fs(fs_dir, "2m");
    MOUNT_OR_SKIP(fs);
    if (!read_only)
        qputenv("TARN_BASE_DIR", fs_dir.toUtf8());
    // Read back from the environment, because only the full-disk case moved it to the mount.
    const QString base = qEnvironmentVariable("TARN_BASE_DIR");
    QDir().mkpath(QDir(base).filePath(QStringLiteral("data")));
    QFile cfg(QDir(base).filePath(QStringLiteral("data/config.json")));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    // No pause between items, and a limit of 30 seconds for the engine, so the run fits into the
    // waiting time of run_item(). Written before the scheduler is created.
    cfg.write(R"({"publish_gap_min_sec": 0, "publish_gap_max_sec": 0, "publish_process_timeout_sec": 30})");
    cfg.close();
    install_script_engine(base, output_bytes);
    // Started first: an immediate task found queued at start counts as one cut off by a crash.
    PublishScheduler scheduler;
    scheduler.start();
    const auto [task, item] = make_item(video);
    // Switched only now, after start and set-up, so that nothing but the run itself meets the
    // protected folder.
    if (read_only)
        QVERIFY(fs.set_read_only(true));

    const Row row = run_item(scheduler, task, item);
    // The upload did happen, so losing its log must not turn it into a failure.
    QCOMPARE(row.value(QStringLiteral("status")).toString(), task_service::ITEM_SUCCESS);
    // Without a stored log the path stays blank, so the row does not point to a file that is not
    // there.
    QCOMPARE(row.value(QStringLiteral("evidence_path")).toString(), QString());
    QCOMPARE(task_service::get_task(task)->value(QStringLiteral("status")).toString(),
             task_service::TASK_DONE);
    // No partial output is left behind to fill the disk (the few bytes of the result marker,
    // written before the ledger, and of the hand-over stamp, written before the engine starts,
    // may be).
    const QString folder = QDir(base).filePath(QStringLiteral("data/evidence/item_%1").arg(item));
    QStringList left = entries(folder);
    left.removeAll(QStringLiteral(".engine_result.json"));
    left.removeAll(QStringLiteral(".handover"));
    QCOMPARE(left, QStringList());
    if (read_only)
        QVERIFY(fs.set_read_only(false));
}

void FaultDiskTest::evidence_on_full_disk_leaves_no_partial_log_data() {
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<int>("size");
    // Small output stays in the file buffer until commit, where a failure must still be seen.
    QTest::newRow("save_evidence, small") << false << 100;
    // 2 << 20 is 2097152 bytes, twice the size of the disk, so this output meets the limit while
    // it is being written and not only at the end.
    QTest::newRow("save_evidence, large") << false << (2 << 20);
    QTest::newRow("streamed capture, small") << true << 100;
    QTest::newRow("streamed capture, large") << true << (2 << 20);
}

void FaultDiskTest::evidence_on_full_disk_leaves_no_partial_log() {
    QFETCH(bool, streamed);
    QFETCH(int, size);
    test::TempBase outside;
    Tmpfs fs(outside.file(QStringLiteral("fs")), "1m");
    MOUNT_OR_SKIP(fs);
    const QString folder = outside.file(QStringLiteral("fs/item_1"));
    const QByteArray output(size, 'x');
    if (streamed) {
        // The capture starts while there is room. With 100 bytes both pieces are accepted and only
        // the filler takes the rest; with 2 MiB the space runs out during the appends, which must
        // not throw.
        engine_output::Capture capture(folder);
        capture.append_stdout(output.left(size / 2));
        capture.append_stdout(output.mid(size / 2) + "\nupload submitted\n");
        fill_up(outside.file(QStringLiteral("fs/filler")));
        // The outcome does not depend on the log: the marker was seen in the stream, so the result
        // is success although the output cannot be kept.
        QCOMPARE(capture.classify_publish(0).state, QStringLiteral("success"));
        // The write error surfaces here, however early it happened, so the caller learns that no
        // complete log exists.
        QVERIFY_THROWS_EXCEPTION(tarn::FsError, capture.write_evidence(0, 0));
    } else {
        fill_up(outside.file(QStringLiteral("fs/filler")));
        // The folder does not exist yet in this branch, so the call has to cope with a disk that
        // was full before it began.
        QVERIFY_THROWS_EXCEPTION(
            tarn::FsError, publish_adapter::save_evidence(folder, 0, QString::fromLatin1(output), QString()));
    }
    // The final name must be absent, since a cut-off log under it would look like a complete one.
    QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("run.log"))));
    const QStringList left = entries(folder);
    // By now the capture has left its scope. A streamed run may leave up to two entries that were
    // begun before the disk filled; save_evidence() may leave none.
    QVERIFY2(left.isEmpty() || (streamed && left.size() <= 2), qPrintable(left.join(QLatin1Char(' '))));
}

void FaultDiskTest::settings_write_failure_keeps_old_file_data() {
    QTest::addColumn<bool>("read_only");
    QTest::newRow("disk full") << false;
    QTest::newRow("read-only data folder") << true;
}

void FaultDiskTest::settings_write_failure_keeps_old_file() {
    QFETCH(bool, read_only);
    test::TempBase outside;
    const QString data = outside.data();
    Tmpfs fs(data, "1m");
    MOUNT_OR_SKIP(fs);
    const QByteArray old_text = "{\n  \"close_mode\": \"ask\",\n  \"publish_gap_min_sec\": 60\n}";
    outside.write_config(old_text);
    // Created while the folder is writable and after the old text was stored, so only the later
    // set() meets the failure.
    AppConfig config;
    if (read_only)
        QVERIFY(fs.set_read_only(true));
    else
        fill_up(QDir(data).filePath(QStringLiteral("filler")));
    // Listed after the filler was written, so the filler is on both sides of the comparison and
    // only a new file would make a difference.
    const QStringList before = entries(data);

    // Must be announced before the call that prints it. It is a check too: the test fails if the
    // warning does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^设置文件写入失败：")));
    config.set(QStringLiteral("close_mode"), QStringLiteral("minimize"));
    // The new value holds in memory although it could not be stored, so the running program
    // follows the choice.
    QCOMPARE(config.get(QStringLiteral("close_mode")).toString(), QStringLiteral("minimize"));
    // The old file must survive byte for byte, which rules out emptying it before the new text is
    // written.
    QCOMPARE(read_all(QDir(data).filePath(QStringLiteral("config.json"))), old_text);
    QCOMPARE(entries(data), before); // no temporary copy left behind
    if (read_only)
        QVERIFY(fs.set_read_only(false));
}

void FaultDiskTest::result_met_by_full_disk_is_kept_until_written() {
    test::TempBase outside;
    const QString video = outside.file(QStringLiteral("clip.mp4"));
    QFile(video).open(QIODevice::WriteOnly);
    const QString fs_dir = outside.file(QStringLiteral("fs"));
    Tmpfs fs(fs_dir, "4m");
    MOUNT_OR_SKIP(fs);
    qputenv("TARN_BASE_DIR", fs_dir.toUtf8());
    QDir().mkpath(QDir(fs_dir).filePath(QStringLiteral("data")));
    QFile cfg(QDir(fs_dir).filePath(QStringLiteral("data/config.json")));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write(R"({"publish_gap_min_sec": 0, "publish_gap_max_sec": 0, "publish_process_timeout_sec": 30})");
    cfg.close();
    // Every engine start is counted outside the full disk; each run takes a second to finish.
    const QString starts = outside.file(QStringLiteral("starts.txt"));
    // The script notes its arguments in a file outside the mount, so starts can be counted while
    // the disk is full. The sleep leaves a second in which the disk can be filled before the
    // result arrives.
    install_script_engine(fs_dir, 100, "echo \"$@\" >> '" + QFile::encodeName(starts) + "'\nsleep 1");
    PublishScheduler scheduler;
    scheduler.start();
    const auto [task, item] = make_item(video);
    auto& db = Database::instance();
    const qint64 second_account =
        db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', 'two')"))
            .lastrowid;
    // A second item of the same task gives the scheduler something it could start, which makes the
    // check for waiting meaningful.
    const qint64 second =
        db.execute(QStringLiteral("INSERT INTO publish_task_items (task_id, account_id) VALUES (?, ?)"),
                   {task, second_account})
            .lastrowid;
    // Publish starts only: the questions about the engine's options are no publish.
    const auto started = [&] {
        // Counts lines that are not blank and do not ask for help. The text ends with a line feed,
        // so split() gives an extra blank piece: one help line and one upload line make three
        // pieces and a count of 1.
        int n = 0;
        for (const QByteArray& line : read_all(starts).split('\n'))
            n += !line.isEmpty() && !line.contains("--help");
        return n;
    };
    // Reads the stored status from the table, so it shows what has really reached the database.
    const auto status = [&](qint64 id) {
        return db.query_one(QStringLiteral("SELECT status FROM publish_task_items WHERE id = ?"), {id})
            .value(QStringLiteral("status"))
            .toString();
    };

    scheduler.enqueue_task(task);
    // Waits for the start and not for the end: the disk has to be full before the engine's second
    // is over.
    QTRY_COMPARE_WITH_TIMEOUT(started(), 1, 10000);
    // The disk fills while the engine works: the write-ahead log is emptied first, so the result
    // write needs space it cannot get.
    db.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    fill_up(QDir(fs_dir).filePath(QStringLiteral("filler")));
    QTest::qWait(3000); // the run ends after a second; the write then fails and is retried
    // Neither success nor failure is recorded yet: the item stays as running as long as its result
    // cannot be written.
    QCOMPARE(status(item), task_service::ITEM_RUNNING);
    QCOMPARE(started(), 1); // nothing else starts while a result waits for the ledger
    QVERIFY(scheduler.is_busy());

    // Gives the space back without restarting anything, so the kept result has to be written by
    // the same scheduler.
    QVERIFY(QFile::remove(QDir(fs_dir).filePath(QStringLiteral("filler"))));
    QTRY_COMPARE_WITH_TIMEOUT(status(item), task_service::ITEM_SUCCESS, 20000);
    // The second item follows only after the first result is stored, and its success shows that
    // the queue goes on.
    QTRY_COMPARE_WITH_TIMEOUT(status(second), task_service::ITEM_SUCCESS, 20000);
    scheduler.stop();
    // Two starts for two items: the first was not published again to recover its result.
    QCOMPARE(started(), 2);
    QCOMPARE(db.integrity_check().second, QStringLiteral("ok"));
}

// Root writes to a write-protected file, so the file is made read-only by a read-only bind mount
// of itself; the folder beside it stays writable.
void FaultDiskTest::read_only_database_file_is_refused_at_start() {
#ifndef Q_OS_LINUX
    QSKIP("bind mounts exist on Linux only");
#else
    test::TempBase base;
    const QString db_path = base.data(QStringLiteral("tarn.db"));
    {
        // A normal first start creates the database, since a bind mount needs an existing file.
        // The block ends the process object before the file is mounted.
        QProcess first;
        first.setProcessEnvironment(test::app_env(base.path()));
        first.start(QStringLiteral(TARN_TEST_APP_EXE), {QStringLiteral("--selfcheck")});
        QVERIFY(first.waitForFinished(60000));
        QCOMPARE(first.exitCode(), 0);
    }
    const QByteArray file = QFile::encodeName(db_path);
    if (::mount(file.constData(), file.constData(), nullptr, MS_BIND, nullptr) != 0)
        QSKIP(qPrintable(
            QStringLiteral("cannot bind-mount here (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    // Runs on each way out, including a failed check, and before the TempBase declared above is
    // destroyed. Without it the mount would stay behind on the machine.
    const auto unmount = qScopeGuard([&] { ::umount2(file.constData(), MNT_DETACH); });
    // A second call is needed, because the kernel ignores the read-only flag when the bind mount
    // is first made.
    QCOMPARE(::mount(nullptr, file.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    const QByteArray before = read_all(db_path);

    QProcess app;
    app.setProcessEnvironment(test::app_env(base.path()));
    app.start(QStringLiteral(TARN_TEST_APP_EXE), {QStringLiteral("--selfcheck")});
    QVERIFY(app.waitForFinished(60000));
    QCOMPARE(app.exitCode(), 1);
    const QString err = QString::fromUtf8(app.readAllStandardError());
    // The start-up prefix alone would also fit other failures, so the words for "cannot write" are
    // required as well.
    QVERIFY2(err.contains(QStringLiteral("启动失败：")) && err.contains(QStringLiteral("无法写入")),
             qPrintable(err));
    // The refused start must not have changed a byte of the database.
    QCOMPARE(read_all(db_path), before);
#endif
}

QTEST_GUILESS_MAIN(FaultDiskTest)
#include "test_fault_disk.moc"
