/*
 * Checks the content library end to end: creating, updating, copying, listing, recovering and
 * deleting contents, comparing both the database row and the files on disk. A test gets a fresh
 * temporary base from init(), writes its source files there, calls the content functions, then
 * reads back the row, the content's folder and its neighbours in the media folder. Failure tests
 * take a snapshot of row text, file names and bytes beforehand and expect it unchanged afterwards,
 * with no staging folder left over. Much of the suite therefore guards one rule: the stored paths
 * and the files in the folder change together or not at all.
 */
#include "contents/content_manager.h"
#include "contents/copy_job.h"
#include "contents/covers.h"
#include "core/fs_util.h"
#include "engine/engine_run.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace tarn;
namespace cm = tarn::content_manager;

namespace {

// Turns an expected refusal into a string that QCOMPARE can show. The marker returned when nothing
// is thrown differs from the messages expected in this file, so a call that wrongly succeeds fails
// the comparison, and one test uses it to tell success from refusal. Exceptions that are not a
// ContentError pass through to the caller.
template <class F> QString content_error_of(F&& f) {
    try {
        f();
    } catch (const ContentError& e) {
        return e.message();
    }
    return QStringLiteral("<no ContentError>");
}

// Sorted by name, so the result says what is in the folder and not in which order the row lists
// it. Hidden files are included so that a stray dot file shows up. A folder that does not exist
// gives an empty list, the same as an empty folder.
QStringList file_names_in(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

QStringList names_of(const QStringList& paths) {
    QStringList names;
    for (const QString& p : paths)
        names << QFileInfo(p).fileName();
    return names;
}

// A file that cannot be opened yields a marker instead of empty bytes, so a missing copy cannot
// pass for an empty one when two results are compared.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Reads the column as stored, without the decoding that get_content() applies, so tests can
// compare the exact JSON text.
QString raw_media_paths(qint64 id) {
    return Database::instance()
        .scalar(QStringLiteral("SELECT media_paths FROM contents WHERE id = ?"), {id})
        .toString();
}

// A file held open the way players and image viewers hold it: on Windows without letting anyone
// delete or move it.
class HeldOpen final {
public:
    explicit HeldOpen(const QString& path) {
#ifdef Q_OS_WIN
        // The share mode grants others reading but neither writing nor deleting, and Windows
        // counts a rename as needing delete access. The temporary string returned by
        // toNativeSeparators() lives until the end of this full expression, so the pointer from
        // utf16() stays valid for the call.
        _handle = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                              GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
        _ok = _handle != INVALID_HANDLE_VALUE;
#else
        _file.setFileName(path);
        _ok = _file.open(QIODevice::ReadOnly);
#endif
    }
    ~HeldOpen() {
#ifdef Q_OS_WIN
        // CloseHandle is called just for a handle that was really opened; after a failed open the
        // member holds INVALID_HANDLE_VALUE. On other systems the QFile member closes itself.
        if (_ok)
            CloseHandle(_handle);
#endif
    }
    // The object owns its handle, and a copy would close the same handle a second time.
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool ok() const {
        return _ok;
    }

private:
#ifdef Q_OS_WIN
    HANDLE _handle = INVALID_HANDLE_VALUE;
#else
    QFile _file;
#endif
    bool _ok = false;
};

// Counts every row whatever its type or status, so tests can tell that a refused or cancelled
// creation added none.
qint64 content_count() {
    return Database::instance().scalar(QStringLiteral("SELECT COUNT(*) FROM contents")).toLongLong();
}

} // namespace

// Qt Test runs the private slots as tests, each with init() before and cleanup() after, and a slot
// named like a test plus _data supplies that test's rows. The helpers stay outside the slots
// section so they are not taken for tests. One object serves the whole run, so _seq keeps counting
// while _base is replaced for each test and each data row.
class ContentManagerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempBase> _base;
    // Raised before use by source(), so every source file gets its own numbered folder and its own
    // default bytes.
    int _seq = 0;

    // A source file of the given name in a folder of its own, so equal names can coexist.
    QString source(const QString& name, const QByteArray& data = {}) {
        // For example, two calls for a.jpg with the counter at 0 give src/1/a.jpg and src/2/a.jpg.
        // The files share a name but not a path, which is what the tests for name clashes need.
        const QString dir = _base->file(QStringLiteral("src/%1").arg(++_seq));
        QDir().mkpath(dir);
        const QString path = QDir(dir).filePath(name);
        QFile f(path);
        // QVERIFY cannot be used here because it expands to a plain return, and this function
        // returns a value. Aborting also keeps later checks from running on a file that was not
        // written.
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        // Without explicit data the bytes are the name plus the counter, such as "a.jpg1" and
        // "a.jpg2". Equal names thus hold different contents, and a mix-up between copies shows in
        // the byte comparison. An explicitly empty array also gets this default.
        f.write(data.isEmpty() ? (name + QString::number(_seq)).toUtf8() : data);
        return path;
    }

    // Lists working folders that a finished operation must not leave behind. The dot in the second
    // pattern matters: a name like cover_7.old-x matches, while a content's real folder cover_7
    // does not. Hidden is needed because names starting with a dot are hidden on Unix, and System
    // lets dangling links be listed there.
    QStringList leftovers() const {
        return QDir(_base->data(QStringLiteral("media")))
            .entryList({QStringLiteral(".content_*"), QStringLiteral("cover_*.*")},
                       QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // Makes an image note from freshly written sources and returns its id. Names may repeat, since
    // source() gives each file its own folder; the copies then receive counters.
    qint64 note_with(const QStringList& names) {
        QStringList sources;
        for (const QString& n : names)
            sources << source(n);
        return cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("笔记"), {}, {}, sources);
    }

    // The state a failed replacement must leave untouched.
    struct Snapshot {
        QString raw;
        QStringList names;
        QList<QByteArray> data;
    };
    // Reads the bytes in the order of s.names, so two snapshots can be compared element by
    // element. A folder that is missing gives empty lists, which differ from those of a content
    // that had files.
    Snapshot snapshot(qint64 id) const {
        Snapshot s{raw_media_paths(id), file_names_in(cm::media_dir(id)), {}};
        for (const QString& n : s.names)
            s.data << read_all(QDir(cm::media_dir(id)).filePath(n));
        return s;
    }
    // Compares the stored text first, then names, then bytes, and finally looks for working
    // folders. The last check covers the whole media folder, so a leftover belonging to a
    // different content fails it too. A failing comparison ends this helper and marks the running
    // test as failed.
    void expect_unchanged(qint64 id, const Snapshot& before) const {
        const Snapshot now = snapshot(id);
        QCOMPARE(now.raw, before.raw);
        QCOMPARE(now.names, before.names);
        QCOMPARE(now.data, before.data);
        QCOMPARE(leftovers(), QStringList());
    }

private slots:
    // Builds a new base before each test and each data row, so ids, files and triggers from one do
    // not reach the next. cleanup() destroys it explicitly, before the following init() constructs
    // another.
    void init() { _base = std::make_unique<test::TempBase>(); }
    void cleanup() { _base.reset(); }

    void create_copies_and_stores_row() {
        const QString a = source(QStringLiteral("photo.jpg"), "first");
        const QString b = source(QStringLiteral("photo.jpg"), "second");
        const QString c = source(QStringLiteral("春日.PNG"), "third");
        // The padding in the arguments shows which fields are trimmed: title and tags lose their
        // outer blanks, while the body is stored as given, including its leading spaces and line
        // break. Two sources share the name photo.jpg so that a counter is needed.
        const qint64 id =
            cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("  标题 "), QStringLiteral("  正文\n"),
                               QStringLiteral(" #a,#b "), {a, b, c});
        const Row row = *cm::get_content(id);
        QCOMPARE(row.value("type").toString(), cm::TYPE_IMAGE_NOTE);
        QCOMPARE(row.value("title").toString(), QStringLiteral("标题"));
        QCOMPARE(row.value("body").toString(), QStringLiteral("  正文\n"));
        QCOMPARE(row.value("tags").toString(), QStringLiteral("#a,#b"));
        QCOMPARE(row.value("status").toString(), cm::STATUS_DRAFT);

        const QDir folder(cm::media_dir(id));
        // Copies keep the order of the sources. The second photo.jpg becomes photo_2.jpg, and the
        // extension of 春日.PNG keeps its upper case. Paths are stored with the platform's own
        // separators, hence the conversion.
        const QStringList expected = {
            QDir::toNativeSeparators(folder.filePath(QStringLiteral("photo.jpg"))),
            QDir::toNativeSeparators(folder.filePath(QStringLiteral("photo_2.jpg"))),
            QDir::toNativeSeparators(folder.filePath(QStringLiteral("春日.PNG")))};
        QCOMPARE(row.value("media_paths").toStringList(), expected);
        // JSON text: a Windows path's backslashes are escaped, the Chinese stays as it is.
        QStringList json = expected;
        // Where the separator is a forward slash there is nothing to double and the list stays as
        // it is.
        json.replaceInStrings(QStringLiteral("\\"), QStringLiteral("\\\\"));
        // Pins the exact text, including the comma followed by one space between elements. The
        // three values are filled in by a single arg() call, so a percent sign inside a path would
        // not be taken for a later placeholder.
        QCOMPARE(raw_media_paths(id),
                 QStringLiteral("[\"%1\", \"%2\", \"%3\"]").arg(json[0], json[1], json[2]));
        QCOMPARE(read_all(expected[0]), QByteArray("first"));
        QCOMPARE(read_all(expected[1]), QByteArray("second"));
        QCOMPARE(read_all(expected[2]), QByteArray("third"));
        QVERIFY(folder.absolutePath().startsWith(_base->data(QStringLiteral("media"))));

        // The library does not depend on the sources any more.
        QFile::remove(a);
        // Read again after the source is gone: a link or a stored reference to the source would
        // fail here, a real copy does not.
        QCOMPARE(read_all(expected[0]), QByteArray("first"));
    }

    void copy_names_data() {
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QStringList>("copies");
        // The first file keeps its name and the counter begins at 2, so three files named x.png
        // give x.png, x_2.png and x_3.png.
        QTest::newRow("counter from 2")
            << QStringList{"x.png", "x.png", "x.png"} << QStringList{"x.png", "x_2.png", "x_3.png"};
        // The counter goes before the last dot: a.b.JPG splits into "a.b" and ".JPG" and becomes
        // a.b_2.JPG, with the case of the extension kept.
        QTest::newRow("last extension, its case")
            << QStringList{"a.b.JPG", "a.b.JPG"} << QStringList{"a.b.JPG", "a.b_2.JPG"};
        // For the third file p.gif is taken, and so is p_2.gif, by the first source. The counter
        // moves on to 3 instead of overwriting that copy.
        QTest::newRow("counter skips a taken name")
            << QStringList{"p_2.gif", "p.gif", "p.gif"} << QStringList{"p_2.gif", "p.gif", "p_3.gif"};
#ifdef Q_OS_WIN
        // Windows file names ignore case by default, so q.jpg would land on the copy of Q.jpg. The
        // clash has to be found without regard to case, and the new name keeps its own spelling:
        // q_2.jpg.
        QTest::newRow("different case is the same name")
            << QStringList{"Q.jpg", "q.jpg"} << QStringList{"Q.jpg", "q_2.jpg"};
#else
        QTest::newRow("different case is another name")
            << QStringList{"Q.jpg", "q.jpg"} << QStringList{"Q.jpg", "q.jpg"};
#endif
    }
    void copy_names() {
        QFETCH(QStringList, sources);
        QFETCH(QStringList, copies);
        QStringList paths;
        for (const QString& n : sources)
            paths << source(n);
        const qint64 id = cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("t"), {}, {}, paths);
        QCOMPARE(names_of(cm::get_content(id)->value("media_paths").toStringList()), copies);
        // Pairs each copy with the source at the same position. Default sources differ in their
        // bytes even under equal names, so right names on swapped contents would still fail.
        for (int i = 0; i < paths.size(); ++i)
            QCOMPARE(read_all(QDir(cm::media_dir(id)).filePath(copies[i])), read_all(paths[i]));
    }

    void copies_keep_modification_time() {
        const QString video = source(QStringLiteral("clip.mp4"), QByteArray(3 * 1024 * 1024 + 17, 'v'));
        // The time carries 890 milliseconds, so a copy that keeps whole seconds alone would not
        // compare equal.
        const QDateTime mtime(QDate(2021, 3, 4), QTime(5, 6, 7, 890));
        {
            // The inner block closes the file before the copy starts, so the time set here is what
            // the copying code finds.
            QFile f(video);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
        }
        const qint64 id = cm::create_content(cm::TYPE_VIDEO, QStringLiteral("v"), {}, {}, {video});
        const QString copy = cm::get_content(id)->value("media_paths").toStringList().value(0);
        QCOMPARE(QFileInfo(copy).lastModified(), mtime);
        QCOMPARE(read_all(copy), read_all(video));

        // A copy made from the library's own copy has to carry the original time as well, so the
        // time survives two generations and not just the first.
        const qint64 twin = cm::copy_as_template(id);
        QCOMPARE(
            QFileInfo(cm::get_content(twin)->value("media_paths").toStringList().value(0)).lastModified(),
            mtime);
    }

    // Copies on a worker thread. A cancel while copying, a cancel that comes after the copies
    // but before the commit, and a commit that throws all end with no new content, no staging
    // and the replaced content's media as it was; a finished job has the copy with the source's
    // modification time and its per-file progress adds up to the whole.
    void copy_job_outcomes() {
        const qint64 id = note_with({QStringLiteral("a.jpg")});
        const Snapshot before = snapshot(id);
        const QString big = source(QStringLiteral("big.jpg"));
        QVERIFY(QFile::resize(big, qint64(20) << 20)); // three progress chunks
        const QDateTime mtime(QDate(2020, 1, 2), QTime(3, 4, 5));
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
        }
        const QString small = source(QStringLiteral("b.jpg"));

        enum class When { while_copying, before_commit, never };
        // Arranges the requested kind of cancel, starts the job and waits for it to end. The job
        // is also the context object of the connection, so the connection ends with it. With While
        // copying, the first progress report asks for the cancel; with before_commit, the
        // installed check answers true whenever it is asked.
        auto run = [&](CopyJob& job, When when) {
            if (when == When::while_copying)
                QObject::connect(&job, &CopyJob::progress, &job, [&job] { job.cancel(); });
            if (when == When::before_commit)
                job.set_cancel_check([] { return true; });
            job.start();
            job.wait();
        };
        // Both moments of cancelling run against a creation and a replacement, and small comes
        // before big in the list. The note made at the start is the single row expected
        // throughout, so a count of 1 means that no creation got through.
        for (const When when : {When::while_copying, When::before_commit}) {
            auto id_out = std::make_shared<qint64>(0);
            auto creation =
                creation_job(std::make_shared<cm::Creation>(cm::TYPE_IMAGE_NOTE, QStringLiteral("新"),
                                                            QString(), QString(), QStringList{small, big}),
                             id_out);
            run(*creation, when);
            QCOMPARE(creation->outcome(), CopyJob::Outcome::Cancelled);
            // The job is destroyed before the checks, so they see what is left once the job and
            // whatever it alone owns are gone. The same is done for the replacement below.
            creation.reset();
            QCOMPARE(content_count(), 1);
            QCOMPARE(leftovers(), QStringList());

            auto replacement =
                replacement_job(std::make_shared<cm::MediaReplacement>(id, QStringList{small, big}));
            run(*replacement, when);
            QCOMPARE(replacement->outcome(), CopyJob::Outcome::Cancelled);
            replacement.reset();
            expect_unchanged(id, before);
        }

        cm::NewContentExtras throwing;
        // also_write receives the new content's id and throws, which makes the commit itself fail.
        // The job has to report this as Failed with the thrown message, not as Cancelled, and the
        // new row must be gone again.
        throwing.also_write = [](qint64) { throw ContentError(QStringLiteral("写不进去")); };
        auto failing =
            creation_job(std::make_shared<cm::Creation>(cm::TYPE_IMAGE_NOTE, QStringLiteral("新"), QString(),
                                                        QString(), QStringList{big}, throwing),
                         std::make_shared<qint64>(0));
        run(*failing, When::never);
        QCOMPARE(failing->outcome(), CopyJob::Outcome::Failed);
        QCOMPARE(failing->error(), QStringLiteral("写不进去"));
        failing.reset();
        QCOMPARE(content_count(), 1);
        QCOMPARE(leftovers(), QStringList());

        auto new_id = std::make_shared<qint64>(0);
        auto done =
            creation_job(std::make_shared<cm::Creation>(cm::TYPE_IMAGE_NOTE, QStringLiteral("新"), QString(),
                                                        QString(), QStringList{small, big}),
                         new_id);
        qint64 last_done = 0, last_total = 0;
        int last_file = 0;
        // Of the seven arguments three are followed: the number of the current file, the bytes
        // done over all files and the total over all files. Reports may repeat a value but must
        // not go backwards, since a file is reported in several chunks.
        QObject::connect(done.get(), &CopyJob::progress, done.get(),
                         [&](int file, int, const QString&, qint64, qint64, qint64 all, qint64 total) {
                             QVERIFY(file >= last_file && all >= last_done);
                             last_file = file;
                             last_done = all;
                             last_total = total;
                         });
        run(*done, When::never);
        QCOMPARE(done->outcome(), CopyJob::Outcome::Done);
        // Files are numbered from 1, so the last of two is 2. The final byte count equals both
        // sizes added together, that is the few bytes of b.jpg plus 20971520 for big.jpg, and it
        // also equals the announced total.
        QCOMPARE(last_file, 2);
        QCOMPARE(last_done, QFileInfo(small).size() + QFileInfo(big).size());
        QCOMPARE(last_total, last_done);
        const QStringList copies = cm::get_content(*new_id)->value("media_paths").toStringList();
        QCOMPARE(names_of(copies), (QStringList{"b.jpg", "big.jpg"}));
        QCOMPARE(QFileInfo(copies.value(1)).lastModified(), mtime);
        QCOMPARE(leftovers(), QStringList());
    }

    void copy_file_never_overwrites_and_cleans_up() {
        const QString a = source(QStringLiteral("a.jpg"), "new");
        const QString target = source(QStringLiteral("t.jpg"), "keep");
        QString error;
        // An existing target is a failure, not something to replace. The call must return false,
        // fill in the error and leave the old bytes where they were.
        QVERIFY(!cm::copy_file_keep_times(a, target, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(read_all(target), QByteArray("keep"));

        // With a missing source, no empty target file may stay behind from an attempt to open it
        // for writing.
        QVERIFY(
            !cm::copy_file_keep_times(a + QStringLiteral(".missing"), target + QStringLiteral("2"), &error));
        QVERIFY(!QFileInfo::exists(target + QStringLiteral("2")));
#ifdef Q_OS_LINUX
        // Reading this file fails with an I/O error, also for root.
        const QString fresh = _base->file(QStringLiteral("fresh.jpg"));
        // Here the source opens but cannot be read, so the failure comes after the target may have
        // been created; the unfinished target must be removed. The error text is shown if it was
        // not.
        QVERIFY(!cm::copy_file_keep_times(QStringLiteral("/proc/self/mem"), fresh, &error));
        QVERIFY2(!QFileInfo::exists(fresh), qPrintable(error));
#endif
    }

    // Each row gives a type, the files to pick and the exact message. In a message, a percent sign
    // and the text after it stand for the full path of the missing file, which is known just when
    // the test runs.
    void validate_media_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("files"); // "-" prefix: a path that does not exist; "/": a folder
        QTest::addColumn<QString>("error");     // empty: accepted
        QStringList eighteen, nineteen;
        // The same name is used throughout, so one path appears 18 or 19 times. Repeated paths
        // count one by one: 18 are accepted and 19 are too many, although a single file lies on
        // disk.
        for (int i = 0; i < 18; ++i)
            eighteen << "a.jpg";
        nineteen = eighteen + QStringList{"a.jpg"};
        QTest::newRow("note empty") << "image_note" << QStringList{} << "请至少选择一个素材文件";
        QTest::newRow("video empty") << "video" << QStringList{} << "请选择一个视频文件";
        // For an empty list, a type other than image_note gets the video message, even one that is
        // not known.
        QTest::newRow("other type empty") << "audio" << QStringList{} << "请选择一个视频文件";
        QTest::newRow("missing file")
            << "image_note" << QStringList{"a.jpg", "-gone.jpg"} << "素材文件不存在：%gone.jpg";
        QTest::newRow("folder is not a file")
            << "image_note" << QStringList{"/dir.jpg"} << "素材文件不存在：%dir.jpg";
        QTest::newRow("text in a note")
            << "image_note" << QStringList{"a.jpg", "c.txt"} << "图文内容只能添加图片文件（c.txt 不是图片）";
        QTest::newRow("no extension")
            << "image_note" << QStringList{"noext"} << "图文内容只能添加图片文件（noext 不是图片）";
        QTest::newRow("image as video")
            << "video" << QStringList{"a.jpg"} << "视频内容只能添加一个视频文件（a.jpg 不是视频）";
        // Two files break the limit of one, but c.txt is also of the wrong kind. The expected
        // message names c.txt, so the kinds of the files are examined before their number.
        QTest::newRow("kind before count")
            << "video" << QStringList{"v.mp4", "c.txt"} << "视频内容只能添加一个视频文件（c.txt 不是视频）";
        // The first entry is of the wrong kind and the second is missing. The complaint about
        // c.txt shows that each path is checked fully in turn, not existence for the whole list
        // first.
        QTest::newRow("paths in list order") << "video" << QStringList{"c.txt", "-gone.mp4"}
                                             << "视频内容只能添加一个视频文件（c.txt 不是视频）";
        QTest::newRow("two videos") << "video" << QStringList{"v.mp4", "w.MOV"}
                                    << "视频内容只能添加一个视频文件";
        QTest::newRow("19 images") << "image_note" << nineteen << "图片最多 18 张";
        QTest::newRow("18 images") << "image_note" << eighteen << "";
        QTest::newRow("upper-case extensions")
            << "image_note" << QStringList{"B.PNG", "d.WebP", "e.JPEG"} << "";
        QTest::newRow("upper-case video") << "video" << QStringList{"w.MOV"} << "";
        // An unknown type is not held to a kind or a count here; create_content() refuses such a
        // type itself, as the create_refusals rows show.
        QTest::newRow("other type: existence only") << "audio" << QStringList{"c.txt", "v.mp4"} << "";
    }
    void validate_media() {
        QFETCH(QString, type);
        QFETCH(QStringList, files);
        QFETCH(QString, error);
        const QString dir = _base->file(QStringLiteral("pick"));
        QDir().mkpath(dir);
        QStringList paths;
        QString missing;
        for (const QString& f : files) {
            // Strips the one-character marker, so "-gone.jpg" becomes gone.jpg in the test folder.
            // A path with "-" is not created, one with "/" is created as a folder, and others
            // become empty files, made once even when the name repeats.
            const QString path = QDir(dir).filePath(f.startsWith('-') || f.startsWith('/') ? f.mid(1) : f);
            if (f.startsWith('-'))
                missing = path;
            else if (f.startsWith('/'))
                QDir().mkpath(missing = path);
            else if (!QFileInfo::exists(path))
                QFile(path).open(QIODevice::WriteOnly);
            paths << path;
        }
        if (error.isEmpty()) {
            QCOMPARE(cm::validate_media(type, paths), paths);
        } else {
            // Replaces everything from the percent sign to the end with the native path recorded
            // above. For instance "素材文件不存在：%gone.jpg" ends in the full path of gone.jpg. Messages
            // without the sign are left as they are.
            error.replace(QRegularExpression(QStringLiteral("%.*$")), QDir::toNativeSeparators(missing));
            QCOMPARE(content_error_of([&] { cm::validate_media(type, paths); }), error);
        }
    }

    void create_refusals_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("error");
        // Refusals of type and title carry their message alone, while refusals that come from the
        // media rules are prefixed with 素材入库失败. The rows keep the rest of their input valid, so
        // each one meets a single reason.
        QTest::newRow("type") << "audio"
                              << "t" << QStringList{"v.mp4"} << "非法内容类型：audio";
        QTest::newRow("blank title") << "video"
                                     << " \t " << QStringList{"v.mp4"} << "标题不能为空";
        QTest::newRow("two videos") << "video"
                                    << "t" << QStringList{"v.mp4", "w.mp4"}
                                    << "素材入库失败：视频内容只能添加一个视频文件";
        QStringList nineteen;
        for (int i = 0; i < 19; ++i)
            nineteen << "a.jpg";
        QTest::newRow("19 images") << "image_note"
                                   << "t" << nineteen << "素材入库失败：图片最多 18 张";
    }
    void create_refusals() {
        QFETCH(QString, type);
        QFETCH(QString, title);
        QFETCH(QStringList, files);
        QFETCH(QString, error);
        QStringList paths;
        for (const QString& f : files)
            paths << source(f);
        // The source files exist here, so it is the rule under test that refuses. Afterwards there
        // must be no row, and the media folder must hold no entry at all, hidden ones included.
        QCOMPARE(content_error_of([&] { cm::create_content(type, title, {}, {}, paths); }), error);
        QCOMPARE(content_count(), 0);
        QCOMPARE(QDir(_base->data(QStringLiteral("media")))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }

#ifdef Q_OS_LINUX
    // The copies are made before any row exists, so a failed copy leaves no row, no folder and
    // no staging behind, and the next content's folder holds only its own copies.
    void create_failing_copy_leaves_nothing() {
        const qint64 first = note_with({QStringLiteral("a.jpg")});
        const QString bad = _base->file(QStringLiteral("bad.jpg"));
        QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), bad)); // a regular file whose reads fail
        const QString message = content_error_of([&] {
            // The readable file comes first, so one copy is already made when the second fails.
            // That copy has to disappear together with its staging folder.
            cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("t"), {}, {}, {source("ok.jpg"), bad});
        });
        // Just the beginning is compared, since the reason after the colon is text about the read
        // error that this test does not fix.
        QVERIFY2(message.startsWith(QStringLiteral("素材入库失败：无法复制 %1：").arg(bad)),
                 qPrintable(message));
        QCOMPARE(content_count(), 1);
        QCOMPARE(leftovers(), QStringList());
        // Should a folder have been left under an id that is then given out again, its files would
        // appear beside b.jpg. The exact listing rules that out.
        const qint64 next = note_with({QStringLiteral("b.jpg")});
        QVERIFY(next > first);
        QCOMPARE(file_names_in(cm::media_dir(next)), QStringList{"b.jpg"});
    }
#endif

    void update_texts_leave_media_alone() {
        const qint64 id = note_with({QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        const Snapshot before = snapshot(id);
        // Title and tags are trimmed while the body keeps its blanks, the same treatment as on
        // creation. No media list is passed, so neither the stored paths nor the files may change.
        cm::update_content(id, QStringLiteral(" 新标题 "), QStringLiteral(" 正文 "),
                           QStringLiteral(" 标签 "));
        const Row row = *cm::get_content(id);
        QCOMPARE(row.value("title").toString(), QStringLiteral("新标题"));
        QCOMPARE(row.value("body").toString(), QStringLiteral(" 正文 "));
        QCOMPARE(row.value("tags").toString(), QStringLiteral("标签"));
        expect_unchanged(id, before);

        // An absent optional leaves its field alone, whereas an empty string is a real value that
        // clears it. The body becomes empty here and the title survives.
        cm::update_content(id, std::nullopt, QString(), std::nullopt);
        QCOMPARE(cm::get_content(id)->value("body").toString(), QString());
        QCOMPARE(cm::get_content(id)->value("title").toString(), QStringLiteral("新标题"));

        // The title is blank and the body is valid. The update has to be refused as a whole, so
        // the check on the next line expects the body to be still empty and not "x".
        QCOMPARE(content_error_of([&] { cm::update_content(id, QStringLiteral("  "), QStringLiteral("x")); }),
                 QStringLiteral("标题不能为空"));
        QCOMPARE(cm::get_content(id)->value("body").toString(), QString());
        QCOMPARE(content_error_of([] { cm::update_content(999, QStringLiteral("t")); }),
                 QStringLiteral("内容不存在：id=999"));
    }

    void replacement_keeps_current_copies_and_adds_new() {
        const qint64 id =
            note_with({QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        const QStringList current = cm::get_content(id)->value("media_paths").toStringList();
        // The bytes are read before the update because the folder's files are replaced by it;
        // reading later would compare the result with itself.
        QList<QByteArray> old_data;
        for (const QString& p : current)
            old_data << read_all(p);
        const QString d = source(QStringLiteral("d.jpg"));
        const QString a2 = source(QStringLiteral("a.jpg"), "another a");

        // The list mixes paths of the content's own copies with outside files. Own copies keep
        // their names, so the stored paths stay equal, and the new a.jpg has to give way to the
        // existing one and becomes a_2.jpg.
        cm::update_content(id, std::nullopt, std::nullopt, std::nullopt, current + QStringList{d, a2});

        const QStringList now = cm::get_content(id)->value("media_paths").toStringList();
        QCOMPARE(names_of(now), (QStringList{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "a_2.jpg"}));
        QCOMPARE(now.mid(0, 3), current);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(read_all(now[i]), old_data[i]);
        QCOMPARE(read_all(now[3]), read_all(d));
        QCOMPARE(read_all(now[4]), QByteArray("another a"));
        // Sorted by name, a_2.jpg comes second here, while the row lists it last. The two checks
        // together fix both the order in the row and the set of files on disk.
        QCOMPARE(file_names_in(cm::media_dir(id)),
                 (QStringList{"a.jpg", "a_2.jpg", "b.jpg", "c.jpg", "d.jpg"}));
        QCOMPARE(leftovers(), QStringList());
    }

    void replacement_drops_and_reorders() {
        const qint64 id =
            note_with({QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        const QStringList current = cm::get_content(id)->value("media_paths").toStringList();
        const QByteArray c_data = read_all(current[2]);
        // The list is the complete new state: b.jpg is not named and is dropped, and c.jpg moves
        // to the front. The files keep their names, as the order lives in the row alone.
        cm::update_content(id, std::nullopt, std::nullopt, std::nullopt, QStringList{current[2], current[0]});
        const QStringList now = cm::get_content(id)->value("media_paths").toStringList();
        QCOMPARE(names_of(now), (QStringList{"c.jpg", "a.jpg"}));
        QCOMPARE(read_all(now[0]), c_data);
        QCOMPARE(file_names_in(cm::media_dir(id)), (QStringList{"a.jpg", "c.jpg"}));
    }

    void replacement_of_a_content_without_folder() {
        const qint64 id = note_with({QStringLiteral("a.jpg")});
        // The row still names a.jpg while its folder is gone. A replacement that does not use the
        // old copies must not depend on there being a folder to move aside.
        QVERIFY(QDir(cm::media_dir(id)).removeRecursively());
        const QString e = source(QStringLiteral("e.jpg"));
        cm::update_content(id, std::nullopt, std::nullopt, std::nullopt, QStringList{e});
        QCOMPARE(file_names_in(cm::media_dir(id)), QStringList{"e.jpg"});
    }

    void failed_replacement_changes_nothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("source removed after choosing") << "removed";
        QTest::newRow("empty list") << "empty";
        QTest::newRow("wrong kind") << "text";
#ifdef Q_OS_LINUX
        QTest::newRow("copy fails midway") << "unreadable";
#endif
        QTest::newRow("no room for the staging folder") << "media-is-file";
    }
    void failed_replacement_changes_nothing() {
        QFETCH(QString, how);
        const qint64 id = note_with({QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        const QStringList current = cm::get_content(id)->value("media_paths").toStringList();
        const Snapshot before = snapshot(id);
        const QString fresh = source(QStringLiteral("n.jpg"));
        // By default the list is valid: the current copies plus one new file. Each case then
        // spoils one thing, so the expected message belongs to that thing.
        QStringList list = current + QStringList{fresh};
        QString expected;
        const QString media = _base->data(QStringLiteral("media"));
        const QString media_aside = _base->data(QStringLiteral("media.aside"));
        if (how == QLatin1String("removed")) {
            QFile::remove(fresh);
            expected =
                QStringLiteral("素材入库失败：素材文件不存在：%1").arg(QDir::toNativeSeparators(fresh));
        } else if (how == QLatin1String("empty")) {
            list.clear();
            expected = QStringLiteral("素材入库失败：请至少选择一个素材文件");
        } else if (how == QLatin1String("text")) {
            list << source(QStringLiteral("notes.txt"));
            expected = QStringLiteral("素材入库失败：图文内容只能添加图片文件（notes.txt 不是图片）");
        } else if (how == QLatin1String("unreadable")) {
            const QString bad = _base->file(QStringLiteral("bad.jpg"));
            QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), bad));
            // The unreadable file sits between good ones, so copying has begun and is not finished
            // when it fails.
            list << bad << source(QStringLiteral("z.jpg"));
            expected = QStringLiteral("素材入库失败：无法复制 %1：").arg(bad);
        } else {
            // A file where the media folder should be: no staging folder can be made, even as root.
            QVERIFY(QDir().rename(media, media_aside));
            QFile(media).open(QIODevice::WriteOnly);
            // The current copies went away with the renamed folder, so naming them would bring up
            // missing files. With the fresh source alone, the failure is that of creating the
            // staging folder.
            list = {fresh};
            expected = QStringLiteral("素材入库失败：无法创建文件夹：");
        }

        const QString message =
            content_error_of([&] { cm::update_content(id, std::nullopt, std::nullopt, std::nullopt, list); });
        QVERIFY2(message.startsWith(expected), qPrintable(message));
        // The real folder must be back in its place before the comparison, which reads the
        // content's files through media_dir().
        if (how == QLatin1String("media-is-file")) {
            QVERIFY(QFile::remove(media));
            QVERIFY(QDir().rename(media_aside, media));
        }
        expect_unchanged(id, before);
    }

    // Windows refuses to move a folder while a program holds one of its files; elsewhere the move
    // just happens. Either way nothing is lost, and once the file is let go the next replacement
    // goes through and leaves nothing behind.
    void replacement_while_a_copy_is_open() {
        const qint64 id = note_with({QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        const Snapshot before = snapshot(id);
        const QStringList current = cm::get_content(id)->value("media_paths").toStringList();
        {
            // The first copy is held while the whole list is replaced, so on Windows the content's
            // folder cannot be moved out of the way.
            HeldOpen held(current[0]);
            QVERIFY(held.ok());
            const QString message = content_error_of([&] {
                cm::update_content(id, std::nullopt, std::nullopt, std::nullopt,
                                   QStringList{source(QStringLiteral("n.jpg"))});
            });
            // Both outcomes are accepted, but each must be complete: either row and folder both
            // show n.jpg, or both are exactly as before and no working folder remains.
            if (message == QLatin1String("<no ContentError>")) {
                QCOMPARE(file_names_in(cm::media_dir(id)), QStringList{"n.jpg"});
                QCOMPARE(names_of(cm::get_content(id)->value("media_paths").toStringList()),
                         QStringList{"n.jpg"});
            } else {
                QVERIFY2(message.startsWith(QStringLiteral("素材入库失败：无法移动文件夹 ")),
                         qPrintable(message));
                expect_unchanged(id, before);
            }
        }
        // The block above has ended, so the file is released. This second replacement must work
        // after either outcome and also remove what the first one could not delete.
        cm::update_content(id, std::nullopt, std::nullopt, std::nullopt,
                           QStringList{source(QStringLiteral("m.jpg"))});
        QCOMPARE(file_names_in(cm::media_dir(id)), QStringList{"m.jpg"});
        QCOMPARE(leftovers(), QStringList());
    }

    void failed_row_write_puts_previous_copies_back() {
        const qint64 id = note_with({QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        const Snapshot before = snapshot(id);
        // The trigger fires before an UPDATE that sets media_paths and aborts it, so the failure
        // strikes when the files are prepared and the row is being written. Being temporary, it
        // belongs to this database connection and does not outlast it.
        Database::instance().execute(
            QStringLiteral("CREATE TEMP TRIGGER no_media BEFORE UPDATE OF media_paths ON contents BEGIN "
                           "SELECT RAISE(ABORT, 'media write refused'); END"));
        const QStringList list = {source(QStringLiteral("x.jpg"))};
        // The database's own error has to reach the caller with its message. It is caught here
        // directly because content_error_of() handles ContentError alone.
        try {
            cm::update_content(id, std::nullopt, std::nullopt, std::nullopt, list);
            QFAIL("no error");
        } catch (const DbError& e) {
            QCOMPARE(e.message(), QStringLiteral("media write refused"));
        }
        // By now the new files may have been in place, so this requires the earlier folder to be
        // put back with the same names and bytes, and the working folders to be gone.
        expect_unchanged(id, before);
    }

    // Each row is the disk as left by an interruption at one stage of a replacement. The row in
    // the database decides the outcome: the folder whose files it names, a.jpg and b.jpg, must end
    // up as the content's folder, and the other is discarded.
    void recovery_after_interrupted_replacement_data() {
        QTest::addColumn<QStringList>("in_folder"); // {"-"}: content_<id> is missing
        QTest::addColumn<QStringList>("in_old");    // {"-"}: no .old folder
        QTest::addColumn<QStringList>("in_new");    // {"-"}: no .new folder
        QTest::addColumn<QStringList>("result");    // content_<id> afterwards; the row names a.jpg, b.jpg
        QTest::newRow("while copying") << QStringList{"a.jpg", "b.jpg"} << QStringList{"-"}
                                       << QStringList{"c.jpg"} << QStringList{"a.jpg", "b.jpg"};
        QTest::newRow("old moved aside") << QStringList{"-"} << QStringList{"a.jpg", "b.jpg"}
                                         << QStringList{"c.jpg", "d.jpg"} << QStringList{"a.jpg", "b.jpg"};
        // The new files already hold the final place, but the row still names the old ones. The
        // .old folder therefore has to come back and c.jpg has to go.
        QTest::newRow("swapped, row not written") << QStringList{"c.jpg"} << QStringList{"a.jpg", "b.jpg"}
                                                  << QStringList{"-"} << QStringList{"a.jpg", "b.jpg"};
        // Here the row agrees with the folder in place, so the .old folder is mere remains and is
        // deleted. Putting it back without consulting the row would bring c.jpg in instead.
        QTest::newRow("row written, old not removed") << QStringList{"a.jpg", "b.jpg"} << QStringList{"c.jpg"}
                                                      << QStringList{"-"} << QStringList{"a.jpg", "b.jpg"};
        // A .new folder may be an unfinished copy and is not promoted, even when nothing else is
        // there. The expected list is empty, which file_names_in() gives for a missing folder too.
        QTest::newRow("folder missing, only staging")
            << QStringList{"-"} << QStringList{"-"} << QStringList{"c.jpg"} << QStringList{};
    }
    void recovery_after_interrupted_replacement() {
        QFETCH(QStringList, in_folder);
        QFETCH(QStringList, in_old);
        QFETCH(QStringList, in_new);
        QFETCH(QStringList, result);
        const qint64 id = note_with({QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        const QByteArray a_data = read_all(QDir(cm::media_dir(id)).filePath(QStringLiteral("a.jpg")));
        const QString media = _base->data(QStringLiteral("media"));
        // The real folder is removed after the bytes of a.jpg are kept, and then the state
        // described by the data row is built from scratch. The database row stays as note_with()
        // wrote it.
        QVERIFY(QDir(cm::media_dir(id)).removeRecursively());
        // Writes the original bytes into a.jpg and filler into the other files, so the later
        // comparison shows that the surviving a.jpg has the right contents. The single entry "-"
        // means that the folder is not created at all, which differs from an empty list.
        auto fill = [&](const QString& folder, const QStringList& names) {
            if (names == QStringList{"-"})
                return;
            QDir().mkpath(folder);
            for (const QString& n : names) {
                QFile f(QDir(folder).filePath(n));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(n == QLatin1String("a.jpg") ? a_data : QByteArray("other"));
            }
        };
        fill(cm::media_dir(id), in_folder);
        fill(QDir(media).filePath(QStringLiteral(".content_%1.old-k1").arg(id)), in_old);
        fill(QDir(media).filePath(QStringLiteral(".content_%1.new-k1").arg(id)), in_new);
        // Another content's folder is never touched.
        const qint64 other = note_with({QStringLiteral("o.jpg")});

        // The first pass must report that it did something, and the second, at the end of the
        // test, must return 0. Recovery thus settles in one pass and can be repeated without
        // effect.
        QVERIFY(cm::recover_media_folders() > 0);
        QCOMPARE(file_names_in(cm::media_dir(id)), result);
        if (result.contains(QStringLiteral("a.jpg")))
            QCOMPARE(read_all(QDir(cm::media_dir(id)).filePath(QStringLiteral("a.jpg"))), a_data);
        QCOMPARE(leftovers(), QStringList());
        QCOMPARE(file_names_in(cm::media_dir(other)), QStringList{"o.jpg"});
        QCOMPARE(cm::recover_media_folders(), 0);
    }

    void replacement_settles_leftovers_first() {
        const qint64 id = note_with({QStringLiteral("a.jpg")});
        const QString media = _base->data(QStringLiteral("media"));
        const QString old_dir = QDir(media).filePath(QStringLiteral(".content_%1.old-k2").arg(id));
        // Imitates a replacement stopped right after the old folder was moved aside: the row names
        // a path that does not exist at the moment.
        QVERIFY(QDir().rename(cm::media_dir(id), old_dir));
        const QStringList current = cm::get_content(id)->value("media_paths").toStringList();
        // The list contains the path of a.jpg, whose file lies in the .old folder. The update
        // succeeds because the folder is put back first; otherwise a.jpg would be refused as
        // missing.
        cm::update_content(id, std::nullopt, std::nullopt, std::nullopt,
                           current + QStringList{source("b.jpg")});
        QCOMPARE(file_names_in(cm::media_dir(id)), (QStringList{"a.jpg", "b.jpg"}));
        QCOMPARE(leftovers(), QStringList());
    }

#ifdef Q_OS_UNIX
    // A content folder, a staging folder or a folder inside a tree that is a link is removed as a
    // link: the folder it points to keeps every file.
    void links_are_removed_never_followed() {
        const QString outside = _base->file(QStringLiteral("user_photos"));
        QDir().mkpath(outside);
        for (const char* name : {"keep1.jpg", "keep2.jpg"})
            QFile(QDir(outside).filePath(QLatin1String(name))).open(QIODevice::WriteOnly);
        const QStringList kept = {"keep1.jpg", "keep2.jpg"};
        // Swaps a content's folder for a link to the outside folder. Code that goes through the
        // link while deleting or moving would reach keep1.jpg and keep2.jpg, so their listing is
        // compared after each operation.
        auto point_folder_at_outside = [&](qint64 id) {
            QVERIFY(fs::remove_tree(cm::media_dir(id)));
            QVERIFY(QFile::link(outside, cm::media_dir(id)));
        };

        const qint64 deleted = note_with({QStringLiteral("a.jpg")});
        point_folder_at_outside(deleted);
        cm::delete_content(deleted);
        // isSymLink() looks at the link itself. An existence check follows the link and would
        // speak about its target instead.
        QVERIFY(!QFileInfo(cm::media_dir(deleted)).isSymLink());
        QCOMPARE(file_names_in(outside), kept);

        const qint64 replaced = note_with({QStringLiteral("b.jpg")});
        point_folder_at_outside(replaced);
        cm::update_content(replaced, std::nullopt, std::nullopt, std::nullopt, QStringList{source("c.jpg")});
        // The content must end up with a real folder of its own holding c.jpg. Had the copy been
        // written through the link, c.jpg would appear in the outside listing.
        QVERIFY(!QFileInfo(cm::media_dir(replaced)).isSymLink());
        QCOMPARE(file_names_in(cm::media_dir(replaced)), QStringList{"c.jpg"});
        QCOMPARE(file_names_in(outside), kept);

        const QString media = _base->data(QStringLiteral("media"));
        // Plants a link under each kind of working name: a replacement's .new and .old, and the
        // pending folder of a creation. Recovery has to unlink all three while the content's real
        // folder keeps c.jpg.
        QVERIFY(
            QFile::link(outside, QDir(media).filePath(QStringLiteral(".content_%1.new-x").arg(replaced))));
        QVERIFY(
            QFile::link(outside, QDir(media).filePath(QStringLiteral(".content_%1.old-x").arg(replaced))));
        QVERIFY(QFile::link(outside, QDir(media).filePath(QStringLiteral(".content_pending-y"))));
        cm::recover_media_folders();
        QCOMPARE(file_names_in(cm::media_dir(replaced)), QStringList{"c.jpg"});
        // With the folder itself gone, a linked leftover is still not taken for the content's media.
        QVERIFY(fs::remove_tree(cm::media_dir(replaced)));
        QVERIFY(
            QFile::link(outside, QDir(media).filePath(QStringLiteral(".content_%1.old-x").arg(replaced))));
        cm::recover_media_folders();
        QVERIFY(!fs::is_link(cm::media_dir(replaced)));
        QCOMPARE(leftovers(), QStringList());
        QCOMPARE(file_names_in(outside), kept);

        // Cover folders: swapped by a change, removed by clearing and by deleting the content,
        // and their staging removed by recovery.
        auto cover_linked_outside = [&](const covers::Covers& sources) -> qint64 {
            cm::NewContentExtras extras;
            extras.covers = sources;
            const qint64 id =
                cm::create_content(cm::TYPE_VIDEO, QStringLiteral("v"), {}, {}, {source("v.mp4")}, extras);
            if (!fs::remove_tree(covers::cover_dir(id)) || !QFile::link(outside, covers::cover_dir(id)))
                qFatal("cannot plant the link");
            return id;
        };
        const qint64 changed = cover_linked_outside({source("p.jpg"), {}});
        // After the change the cover folder must be a real one with the new portrait inside.
        // Clearing, next, and deleting, after that, must leave neither a folder nor a link.
        covers::set_covers(changed, {source("q.png"), {}});
        QVERIFY(!fs::is_link(covers::cover_dir(changed)));
        QVERIFY(QFileInfo(covers::load(changed).portrait).isFile());
        const qint64 cleared = cover_linked_outside({source("p.jpg"), {}});
        covers::set_covers(cleared, {});
        // Both checks are needed: exists() follows a link and is false for a dangling one, while
        // is_link() sees the link itself.
        QVERIFY(!QFileInfo::exists(covers::cover_dir(cleared)) && !fs::is_link(covers::cover_dir(cleared)));
        const qint64 gone = cover_linked_outside({source("p.jpg"), {}});
        cm::delete_content(gone);
        QVERIFY(!fs::is_link(covers::cover_dir(gone)));
        QCOMPARE(file_names_in(outside), kept);

        for (const QString& name :
             {QStringLiteral("cover_%1.new-x").arg(changed), QStringLiteral("cover_%1.old-x").arg(changed),
              QStringLiteral(".content_pending-z-covers")})
            QVERIFY(QFile::link(outside, QDir(media).filePath(name)));
        // This content has links in both places, the cover folder itself and its .old leftover.
        // Recovery must not settle for putting one link in place of the other, and the proper
        // covers of the other content must come through untouched.
        const qint64 linked_final = cover_linked_outside({source("p.jpg"), {}});
        QVERIFY(
            QFile::link(outside, QDir(media).filePath(QStringLiteral("cover_%1.old-y").arg(linked_final))));
        cm::recover_media_folders();
        QCOMPARE(leftovers(), QStringList());
        QVERIFY(!fs::is_link(covers::cover_dir(linked_final)));
        QVERIFY(QFileInfo(covers::load(changed).portrait).isFile());
        QCOMPARE(file_names_in(outside), kept);

        // A killed run's scratch output folder, removed by the next start.
        const QString runs = _base->data(QStringLiteral("engine_runs"));
        QDir().mkpath(runs);
        const QString scratch = QDir(runs).filePath(QStringLiteral("output_1_1"));
        QVERIFY(QFile::link(outside, scratch));
        QFile record(QDir(runs).filePath(QStringLiteral("run_4194305.json")));
        QVERIFY(record.open(QIODevice::WriteOnly));
        // The record ties the run to its scratch folder by path, and that path is a link here.
        // Ending the run should remove the link and stop there.
        record.write(QJsonDocument(QJsonObject{{QStringLiteral("pgid"), 0},
                                               {QStringLiteral("owner_pid"), 4194305},
                                               {QStringLiteral("folder"), scratch},
                                               { QStringLiteral("evidence"),
                                                 false }})
                         .toJson());
        // Closing writes out the buffered JSON, so that the record is complete when it is read by
        // path on the next line.
        record.close();
        QCOMPARE(engine::end_leftover_runs().size(), 1);
        QVERIFY(!fs::is_link(scratch) && !QFileInfo::exists(scratch));
        QCOMPARE(file_names_in(outside), kept);

        // Places the link one level down, so it is met while the tree is being walked and not as
        // the starting point. remove_tree() must succeed, which needs the link unlinked, not
        // entered.
        const QString tree = _base->file(QStringLiteral("tree/inner"));
        QDir().mkpath(tree);
        QVERIFY(QFile::link(outside, QDir(tree).filePath(QStringLiteral("link"))));
        QVERIFY(fs::remove_tree(_base->file(QStringLiteral("tree"))));
        QVERIFY(!QFileInfo::exists(_base->file(QStringLiteral("tree"))));
        QCOMPARE(file_names_in(outside), kept);
    }
#endif

    // The list counts media without decoding them; whatever the stored text, both must agree.
    void media_count_agrees_with_the_decoder_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("written by the app") << QByteArray("[\"/m/01.jpg\", \"/m/图 2.png\"]");
        QTest::newRow("compact") << QByteArray("[\"a\",\"b\",\"c\"]");
        QTest::newRow("empty array") << QByteArray("[ ]");
        QTest::newRow("empty string element") << QByteArray("[\"\"]");
        QTest::newRow("escaped quote") << QByteArray("[\"a\\\"b\", \"c\"]");
        // The comma and the closing bracket lie inside strings, so a count based on those
        // characters alone would go wrong.
        QTest::newRow("comma inside a name") << QByteArray("[\"a,b\", \"c]\"]");
        QTest::newRow("other values") << QByteArray("[\"a\", 3, null]");
        // This and the next few rows are not valid JSON arrays. What matters is that the counter
        // does not report elements which the decoder refuses to hand out.
        QTest::newRow("trailing comma") << QByteArray("[\"a\",]");
        QTest::newRow("unterminated") << QByteArray("[\"a");
        QTest::newRow("garbage after") << QByteArray("[\"a\"] x");
        QTest::newRow("object") << QByteArray("{\"a\": 1}");
        QTest::newRow("empty text") << QByteArray();
        // The tab reaches the text as a raw character, which JSON does not allow inside a string;
        // it would have to be written as an escape.
        QTest::newRow("control character") << QByteArray("[\"a\tb\"]");
        // The two sides receive different input: the counter sees the byte 0xff, while fromUtf8()
        // has already turned it into a replacement character for the decoder. Their results must
        // be equal all the same.
        QTest::newRow("broken UTF-8") << QByteArray("[\"a\xff\", \"b\"]");
    }
    void media_count_agrees_with_the_decoder() {
        QFETCH(QByteArray, text);
        // No count is written into the rows; the decoder's result is the reference. A change to
        // the decoder's rules therefore has to be matched in count_media_paths().
        QCOMPARE(cm::count_media_paths(text), int(cm::decode_media_paths(QString::fromUtf8(text)).size()));
    }

    void summaries_follow_the_full_listing() {
        const QString a = source(QStringLiteral("a.jpg"));
        const QString b = source(QStringLiteral("b.png"));
        // The word 穿搭 is in this note's title and tags and in the video's body, so the search
        // filter below has to look at all these fields in both functions. The status change leaves
        // one ready and one draft content.
        const qint64 note = cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("夏日穿搭"),
                                               QStringLiteral("正文"), QStringLiteral("#穿搭"), {a, b});
        cm::create_content(cm::TYPE_VIDEO, QStringLiteral("片子"), QStringLiteral("穿搭合集"), {},
                           {source(QStringLiteral("v.mp4"))});
        cm::set_status(note, cm::STATUS_READY);
        // search, type, status
        const QList<QStringList> filters = {{"", "", ""},
                                            {"穿搭", "", ""},
                                            {"", cm::TYPE_VIDEO, ""},
                                            {"", "", cm::STATUS_READY},
                                            {"无", "", ""}};
        for (const QStringList& f : filters) {
            const QString &search = f[0], &type = f[1], &status = f[2];
            const Rows full = cm::list_contents(search, type, status);
            const auto light = cm::list_content_summaries(search, type, status);
            QCOMPARE(qsizetype(light.size()), full.size());
            // Compares position by position, so the order has to agree as well as the set. The
            // full listing is the reference here; whether its filters are right is checked in
            // list_filters_and_order(). The filter 无 matches nothing and covers two empty results.
            for (qsizetype i = 0; i < full.size(); ++i) {
                QCOMPARE(light[size_t(i)].id, full[i].value(QStringLiteral("id")).toLongLong());
                QCOMPARE(light[size_t(i)].title, full[i].value(QStringLiteral("title")).toString());
                QCOMPARE(light[size_t(i)].status, full[i].value(QStringLiteral("status")).toString());
                QCOMPARE(light[size_t(i)].created_at, full[i].value(QStringLiteral("created_at")).toString());
                QCOMPARE(light[size_t(i)].media_count,
                         int(full[i].value(QStringLiteral("media_paths")).toStringList().size()));
            }
        }
    }

    void set_status_values() {
        const qint64 id = note_with({QStringLiteral("a.jpg")});
        cm::set_status(id, cm::STATUS_READY);
        QCOMPARE(cm::get_content(id)->value("status").toString(), cm::STATUS_READY);
        // The refused value must not reach the row, which the following check confirms by finding
        // it still ready.
        QCOMPARE(content_error_of([&] { cm::set_status(id, QStringLiteral("published")); }),
                 QStringLiteral("M2 阶段仅支持 draft/ready，收到：published"));
        QCOMPARE(cm::get_content(id)->value("status").toString(), cm::STATUS_READY);
        cm::set_status(999, cm::STATUS_DRAFT); // no such row: nothing happens
    }

    void delete_removes_row_and_folder() {
        const qint64 id = note_with({QStringLiteral("a.jpg")});
        // A working folder of the same content, as an interrupted replacement leaves it. Deletion
        // has to take it along, since the content's row that recovery would compare it with is
        // gone afterwards.
        const QString leftover = _base->data(QStringLiteral("media/.content_%1.old-zz").arg(id));
        QDir().mkpath(leftover);
        // The returned row describes the content as it was, so the caller can still read its media
        // names after the files have gone.
        const Row row = cm::delete_content(id);
        QCOMPARE(names_of(row.value("media_paths").toStringList()), QStringList{"a.jpg"});
        QVERIFY(!cm::get_content(id));
        QVERIFY(!QFileInfo::exists(cm::media_dir(id)));
        QVERIFY(!QFileInfo::exists(leftover));
        QCOMPARE(content_error_of([&] { cm::delete_content(id); }),
                 QStringLiteral("内容不存在：id=%1").arg(id));
    }

    void delete_refused_while_a_task_refers_data() {
        QTest::addColumn<bool>("foreign_keys");
        QTest::newRow("foreign keys") << true;
        // A legacy database whose upgrade is blocked has no foreign keys to refuse it.
        QTest::newRow("no foreign keys") << false;
    }
    void delete_refused_while_a_task_refers() {
        QFETCH(bool, foreign_keys);
        const qint64 id = note_with({QStringLiteral("a.jpg")});
        Database::instance().execute(QStringLiteral("INSERT INTO publish_tasks (content_id) VALUES (?)"),
                                     {id});
        Database::instance().execute(
            QStringLiteral("PRAGMA foreign_keys = %1").arg(foreign_keys ? "ON" : "OFF"));
        QCOMPARE(content_error_of([&] { cm::delete_content(id); }),
                 QStringLiteral("内容仍被发布任务历史引用，暂不能删除；请保留内容或先处理相关任务"));
        // A refusal must come before any file is touched: the row and the copy are both still
        // there.
        QVERIFY(cm::get_content(id));
        QCOMPARE(file_names_in(cm::media_dir(id)), QStringList{"a.jpg"});
    }

    void template_copy_is_an_independent_draft() {
        const qint64 id =
            cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("春日穿搭"), QStringLiteral(" 正文 "),
                               QStringLiteral("#春"), {source("p.jpg"), source("p.jpg")});
        cm::set_status(id, cm::STATUS_READY);
        // The source is already ready, yet the copy starts as a draft. Title gets the suffix （副本）,
        // while body and tags are taken over as stored, with the body's blanks.
        const qint64 twin = cm::copy_as_template(id);
        const Row row = *cm::get_content(twin);
        QCOMPARE(row.value("title").toString(), QStringLiteral("春日穿搭（副本）"));
        QCOMPARE(row.value("body").toString(), QStringLiteral(" 正文 "));
        QCOMPARE(row.value("tags").toString(), QStringLiteral("#春"));
        QCOMPARE(row.value("status").toString(), cm::STATUS_DRAFT);
        const QStringList copies = row.value("media_paths").toStringList();
        QCOMPARE(names_of(copies), (QStringList{"p.jpg", "p_2.jpg"}));
        // Equal file names alone would not show independence; the copies must also lie in the new
        // content's folder.
        QVERIFY(copies[0].startsWith(QDir::toNativeSeparators(cm::media_dir(twin))));

        // Deleting the copy is the proof that nothing is shared: both files of the original must
        // remain.
        cm::delete_content(twin);
        const QStringList originals = cm::get_content(id)->value("media_paths").toStringList();
        QCOMPARE(file_names_in(cm::media_dir(id)), (QStringList{"p.jpg", "p_2.jpg"}));
        QVERIFY(QFileInfo(originals[1]).isFile());
    }

    void template_copy_of_broken_source_leaves_nothing() {
        const qint64 id = note_with({QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        const QString gone = cm::get_content(id)->value("media_paths").toStringList()[1];
        QFile::remove(gone);
        // The prefix is 素材复制失败 here, unlike the 素材入库失败 used for creating and replacing. One file
        // of two is missing, so the whole copy is refused instead of being made with the remaining
        // one.
        QCOMPARE(content_error_of([&] { cm::copy_as_template(id); }),
                 QStringLiteral("素材复制失败：素材文件不存在：%1").arg(QDir::toNativeSeparators(gone)));
        QCOMPARE(content_count(), 1);
        // The next id is where a folder would most likely appear had one been made before the
        // failure.
        QVERIFY(!QFileInfo::exists(cm::media_dir(id + 1)));
        QCOMPARE(content_error_of([] { cm::copy_as_template(999); }), QStringLiteral("内容不存在：id=999"));
    }

    void list_filters_and_order() {
        const qint64 a =
            cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("Spring look"), QStringLiteral("正文"),
                               QStringLiteral("#穿搭"), {source("a.jpg")});
        const qint64 b = cm::create_content(cm::TYPE_VIDEO, QStringLiteral("开箱"),
                                            QStringLiteral("100% 好评"), {}, {source("v.mp4")});
        const qint64 c = cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("秋日"), {},
                                            QStringLiteral("#SPRING"), {source("c.jpg")});
        cm::set_status(c, cm::STATUS_READY);
        // Newest first: the contents were made in the order a, b, c and come back reversed.
        // Changing the status of c does not disturb this.
        QCOMPARE(ids_of(cm::list_contents()), (QList<qint64>{c, b, a}));
        // Letter case does not matter for these Latin letters: the search finds "Spring look" in
        // the title of a and "#SPRING" in the tags of c.
        QCOMPARE(ids_of(cm::list_contents(QStringLiteral("spring"))), (QList<qint64>{c, a}));
        QCOMPARE(ids_of(cm::list_contents(QStringLiteral("100%"))), QList<qint64>{b});
        // The underscore works as a wildcard for one character, so 穿_ finds 穿搭 in the tags of a,
        // although no text contains an underscore.
        QCOMPARE(ids_of(cm::list_contents(QStringLiteral("穿_"))), QList<qint64>{a});
        QCOMPARE(ids_of(cm::list_contents({}, cm::TYPE_IMAGE_NOTE)), (QList<qint64>{c, a}));
        QCOMPARE(ids_of(cm::list_contents({}, cm::TYPE_IMAGE_NOTE, cm::STATUS_DRAFT)), QList<qint64>{a});
        // The quote and the condition are searched for as ordinary text. If they became part of
        // the SQL, all three contents would come back instead of none.
        QCOMPARE(ids_of(cm::list_contents(QStringLiteral("' OR 1=1 --"))), QList<qint64>{});
        QCOMPARE(cm::list_contents({}, cm::TYPE_VIDEO).value(0).value("media_paths").toStringList().size(),
                 1);
    }

    void media_paths_text_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("handed_out");
        // Text that is not a JSON array is handed out as an empty list and does not raise an
        // error, so a damaged row can still be listed and opened.
        QTest::newRow("not JSON") << "not json" << QStringList{};
        QTest::newRow("object") << "{\"a\": \"b\"}" << QStringList{};
        QTest::newRow("empty") << "[]" << QStringList{};
        // After the C++ escapes are resolved, the stored text has doubled backslashes and escaped
        // quotes. Decoding takes off that second layer, giving a path with single backslashes and
        // plain quotes.
        QTest::newRow("escapes") << "[\"C:\\\\媒体\\\\a \\\"1\\\".jpg\", \"b\"]"
                                 << QStringList{"C:\\媒体\\a \"1\".jpg", "b"};
    }
    void media_paths_text() {
        QFETCH(QString, stored);
        QFETCH(QStringList, handed_out);
        const qint64 id = note_with({QStringLiteral("a.jpg")});
        // Writes the text straight into the column, past the encoder, so that texts the
        // application would not write itself can be tried.
        Database::instance().execute(QStringLiteral("UPDATE contents SET media_paths = ? WHERE id = ?"),
                                     {stored, id});
        QCOMPARE(cm::get_content(id)->value("media_paths").toStringList(), handed_out);
        QCOMPARE(cm::list_contents().value(0).value("media_paths").toStringList(), handed_out);
        // Encoding must give back the stored text character by character. Rows with an empty
        // result are skipped because several different texts decode to an empty list, so the
        // original cannot be regained from it.
        if (!handed_out.isEmpty())
            QCOMPARE(cm::encode_media_paths(handed_out), stored);
    }

private:
    // Keeps the order of the rows, so that comparing ids checks the sorting too.
    static QList<qint64> ids_of(const Rows& rows) {
        QList<qint64> ids;
        for (const Row& r : rows)
            ids << r.value(QStringLiteral("id")).toLongLong();
        return ids;
    }
};

// Supplies main() with a core application and no GUI. The .moc file is included after it because
// the Q_OBJECT class is defined in this source file, and the generated code needs to see the full
// class.
QTEST_GUILESS_MAIN(ContentManagerTest)
#include "test_content_manager.moc"
