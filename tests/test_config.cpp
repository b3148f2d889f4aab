/*
 * Runs the path lookup, the version reader and the JSON settings store against real files and
 * compares exact results. The settings tests put bytes into config.json under a temporary base,
 * construct an AppConfig, then check both the values it returns and the bytes its next write
 * leaves. The file has to be written before the object is constructed, because the object reads it
 * once and afterwards works from its own map. The base folder variable and the forced kind of run
 * are shared by the whole process, so the test that changes them restores both through a guard.
 */
#include "support/log_capture.h"
#include "support/test_env.h"

#include "core/app_paths.h"
#include "core/config.h"
#include "core/version.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using tarn::AppConfig;
using tarn::test::LogCapture;
using tarn::test::TempBase;
namespace app_paths = tarn::app_paths;
using tarn::test::read_file;
using tarn::test::write_file;

namespace {

// Resolves links and relative parts so that two spellings of one folder compare equal. Qt returns
// an empty string for a path that does not exist, so use it on folders that do.
QString canonical(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

// Restores TARN_BASE_DIR and the kind of run when a test changed them.
struct EnvGuard {
    // The value is captured when the guard is constructed, so declare the guard before the first
    // change to the variable.
    QByteArray saved = qgetenv("TARN_BASE_DIR");
    // Runs on an early return too: a failing QCOMPARE or QVERIFY leaves the slot at once, and the
    // tests after it must not inherit the changed state.
    ~EnvGuard() {
        qputenv("TARN_BASE_DIR", saved);
        // An empty optional means no forced kind of run, which differs from false: that forces a
        // development run.
        app_paths::set_packaged_override(std::nullopt);
    }
};

// Keys without a built-in default: contains() is false for them until a file or set() supplies
// one, and get() hands back the caller's fallback.
const QStringList PUBLISH_KEYS = {"publish_gap_min_sec", "publish_gap_max_sec", "publish_due_poll_sec",
                                  "publish_process_timeout_sec"};

} // namespace

// Test slots run in the order they are declared. A slot with a partner ending in _data runs once
// for each row that partner adds.
class ConfigTest : public QObject {
    Q_OBJECT
private slots:
    void data_folder_is_made_on_first_use() {
        TempBase base;
        // Starting from an empty base proves that the folders found below were made by
        // get_data_dir.
        QVERIFY(QDir(base.path()).isEmpty());
        const QString data = app_paths::get_data_dir();
        QCOMPARE(data, base.data());
        for (const char* sub : {"logs", "media", "browser_profiles"})
            QVERIFY2(QFileInfo(QDir(data).filePath(QLatin1String(sub))).isDir(), sub);
        // The evidence folder is not among those made up front.
        QVERIFY(!QFileInfo::exists(QDir(data).filePath(QStringLiteral("evidence"))));

        // Later calls make missing folders again and leave existing ones and their contents alone.
        QVERIFY(QDir().mkpath(base.data(QStringLiteral("media/content_1"))));
        // One folder gets a file and another is removed, so a single further call has to show both
        // effects: nothing lost in media, browser_profiles back again.
        write_file(base.data(QStringLiteral("media/content_1/a.jpg")), "jpg");
        QVERIFY(QDir(base.data(QStringLiteral("browser_profiles"))).removeRecursively());
        app_paths::get_data_dir();
        QCOMPARE(read_file(base.data(QStringLiteral("media/content_1/a.jpg"))), QByteArray("jpg"));
        QVERIFY(QFileInfo(base.data(QStringLiteral("browser_profiles"))).isDir());

        // Reading the settings creates no settings file.
        AppConfig config;
        QCOMPARE(config.path(), base.data(QStringLiteral("config.json")));
        // Constructing the object and asking for its path must not write the defaults to disk.
        QVERIFY(!QFileInfo::exists(config.path()));
    }

    void data_folder_that_cannot_be_made_is_an_error() {
        TempBase base;
        // With a regular file already named data, no folder of that name can be made, whatever
        // rights the test runs with.
        write_file(base.file(QStringLiteral("data")), "a file where the folder should be");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, app_paths::get_data_dir());
    }

    void base_folder_follows_the_kind_of_run() {
        // Must come before qunsetenv below, or the saved value would already be gone.
        EnvGuard guard;
        const QString source = canonical(QStringLiteral(TARN_TEST_SOURCE_DIR));
        const QString exe_dir = canonical(QCoreApplication::applicationDirPath());

        // This test binary lives inside the build tree: a development run from the source tree.
        qunsetenv("TARN_BASE_DIR");
        QVERIFY(!app_paths::is_packaged());
        QCOMPARE(canonical(app_paths::get_base_dir()), source);
        QCOMPARE(canonical(app_paths::get_resource_dir()), source);
        // Uses data_dir_path instead of get_data_dir, which would create the data folders inside
        // the source tree here.
        QCOMPARE(app_paths::data_dir_path(),
                 QDir(app_paths::get_base_dir()).filePath(QStringLiteral("data")));

        // Forcing a packaged run moves both folders from the source tree to the folder of the
        // executable.
        app_paths::set_packaged_override(true);
        QCOMPARE(canonical(app_paths::get_base_dir()), exe_dir);
        QCOMPARE(canonical(app_paths::get_resource_dir()), exe_dir);

        // The override moves the base folder in both kinds of run, never the resource folder.
        QTemporaryDir elsewhere;
        qputenv("TARN_BASE_DIR", elsewhere.path().toUtf8());
        QCOMPARE(canonical(app_paths::get_base_dir()), canonical(elsewhere.path()));
        QCOMPARE(canonical(app_paths::get_resource_dir()), exe_dir);
        // The variable is still set, so switching the kind of run now changes just one answer: the
        // base stays elsewhere while the resource folder returns to the source tree.
        app_paths::set_packaged_override(false);
        QCOMPARE(canonical(app_paths::get_base_dir()), canonical(elsewhere.path()));
        QCOMPARE(canonical(app_paths::get_resource_dir()), source);
    }

    // The kind column says what is put at the path: "file" writes content, "folder" makes a
    // folder, and "none" leaves nothing there. Content matters for "file" alone.
    void version_text_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blanks and line breaks") << QByteArray("  1.2.3 \n\n") << "file"
                                                << "1.2.3";
        QTest::newRow("windows line end") << QByteArray("2.0.1\r\n") << "file"
                                          << "2.0.1";
        // An empty file gives an empty version, whereas a missing one gives 0.0.0: the fallback
        // stands for a file that could not be read, not for blank text.
        QTest::newRow("empty file") << QByteArray() << "file"
                                    << "";
        QTest::newRow("missing") << QByteArray() << "none"
                                 << "0.0.0";
        QTest::newRow("a folder") << QByteArray() << "folder"
                                  << "0.0.0";
    }
    void version_text() {
        QFETCH(QByteArray, content);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("VERSION"));
        if (kind == QLatin1String("file"))
            write_file(path, content);
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path));
        QCOMPARE(tarn::read_version_file(path), expected);
    }

    void version_is_read_from_the_resource_folder() {
        TempBase base; // the base folder does not move VERSION
        // The expected text comes from the source tree's own VERSION file, so the test holds
        // across version changes.
        QCOMPARE(tarn::get_version(),
                 QString::fromUtf8(read_file(QStringLiteral(TARN_TEST_SOURCE_DIR "/VERSION"))).trimmed());
        // Checked separately because a blank VERSION file would make both sides of the comparison
        // above equal.
        QVERIFY(!tarn::get_version().isEmpty());
    }

    void defaults_without_a_file() {
        TempBase base;
        AppConfig config;
        QCOMPARE(config.get(QStringLiteral("close_mode")).toString(), QStringLiteral("ask"));
        for (const QString& key : PUBLISH_KEYS) {
            // The two checks belong together: the key is unknown, so the 240 that get() returns
            // can come from nothing but the caller's fallback.
            QVERIFY(!config.contains(key));
            QCOMPARE(config.get(key, 240).toInt(), 240);
        }
        // Without a fallback, an unknown key gives an invalid QVariant instead of an empty string
        // or zero.
        QVERIFY(!config.get(QStringLiteral("missing")).isValid());
        QVERIFY(!QFileInfo::exists(config.path()));
    }

    void unusable_file_yields_defaults_data() {
        QTest::addColumn<QByteArray>("text");
        // Several rows carry "close" on purpose. If part of an unusable text were accepted,
        // close_mode would read "close" instead of the default "ask".
        QTest::newRow("array") << QByteArray("[{\"close_mode\": \"close\"}]");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("blank") << QByteArray(" \n");
        QTest::newRow("not json") << QByteArray("{\"close_mode\": \"close\",");
        // The object after the three leading bytes is well formed, so the mark alone makes the
        // file unusable.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"close_mode\": \"close\"}");
        QTest::newRow("string") << QByteArray("\"close\"");
        QTest::newRow("number") << QByteArray("30");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("invalid utf-8") << QByteArray("{\"close_mode\": \"\xff\xfe\"}");
        // The first object is complete. A reader that stopped at its closing brace would wrongly
        // accept this text.
        QTest::newRow("trailing data") << QByteArray("{\"close_mode\": \"close\"} {}");
        // Valid JSON, but reading it recursively would exhaust the stack.
        QTest::newRow("nested 100000 levels") << QByteArray("{\"close_mode\": \"close\", \"x\": ") +
                                                     QByteArray(100000, '[') + QByteArray(100000, ']') +
                                                     QByteArray("}");
    }

    void brackets_inside_texts_do_not_count_as_nesting() {
        TempBase base;
        // The note begins with an escaped quote followed by 1000 opening brackets. A depth check
        // that took that quote for the end of the string would count the brackets as nesting. The
        // value read back has 1001 characters.
        const QString deep_text = QString(1000, QLatin1Char('['));
        base.write_config(
            QStringLiteral("{\"close_mode\": \"close\", \"note\": \"\\\"%1\"}").arg(deep_text).toUtf8());
        AppConfig config;
        QCOMPARE(config.get(QStringLiteral("close_mode")).toString(), QStringLiteral("close"));
        QCOMPARE(config.get(QStringLiteral("note")).toString(), QLatin1Char('"') + deep_text);
    }
    void unusable_file_yields_defaults() {
        QFETCH(QByteArray, text);
        TempBase base;
        base.write_config(text);
        const QString path = base.data(QStringLiteral("config.json"));
        // Capturing starts before the object is constructed, so messages from reading the file
        // would be caught too.
        LogCapture log;
        AppConfig config;
        QCOMPARE(config.get(QStringLiteral("close_mode")).toString(), QStringLiteral("ask"));
        for (const QString& key : PUBLISH_KEYS)
            QVERIFY(!config.contains(key));
        // Reading must leave the unusable file byte for byte as it was, so its owner can still
        // repair it by hand until the next write.
        QCOMPARE(read_file(path), text);
        QVERIFY(log.entries().isEmpty());

        // The next write replaces it with a well-formed file, nothing of the broken content kept.
        config.set(QStringLiteral("close_mode"), QStringLiteral("minimize"));
        // Exact output format: two spaces of indentation and no line break after the closing
        // brace.
        QCOMPARE(read_file(path), QByteArray("{\n  \"close_mode\": \"minimize\"\n}"));
    }

    void file_members_merge_in_order_with_unknown_keys_kept() {
        TempBase base;
        base.write_config("{\"publish_gap_min_sec\": 60, \"foo\": 1}");
        AppConfig config;
        QCOMPARE(config.get(QStringLiteral("publish_gap_min_sec")).toLongLong(), 60);
        QCOMPARE(config.get(QStringLiteral("foo")).toInt(), 1);
        config.set(QStringLiteral("close_mode"), QStringLiteral("minimize"));
        // The map starts with the defaults, so close_mode comes first although the file lacks it.
        // The file's members follow in file order, including foo, which the application does not
        // know.
        QCOMPARE(read_file(config.path()),
                 QByteArray(
                     "{\n  \"close_mode\": \"minimize\",\n  \"publish_gap_min_sec\": 60,\n  \"foo\": 1\n}"));
    }

    void written_format_nests_and_keeps_the_default_key_first() {
        TempBase base;
        // Here close_mode stands second in the file. Its value replaces the default in place, so
        // it is written first, while z and b keep their order and the key set later goes to the
        // end.
        base.write_config(
            R"({"z": {"a": [1, 2.5, "x", true, null], "e": {}, "l": []}, "close_mode": "close", "b": false})");
        AppConfig config;
        QCOMPARE(config.get(QStringLiteral("close_mode")).toString(), QStringLiteral("close"));
        config.set(QStringLiteral("备注"), QStringLiteral("中文 ✓ 😀 \"引号\""));
        const QByteArray expected = "{\n"
                                    "  \"close_mode\": \"close\",\n"
                                    "  \"z\": {\n"
                                    "    \"a\": [\n"
                                    "      1,\n"
                                    "      2.5,\n"
                                    "      \"x\",\n"
                                    "      true,\n"
                                    "      null\n"
                                    "    ],\n"
                                    "    \"e\": {},\n"
                                    "    \"l\": []\n"
                                    "  },\n"
                                    "  \"b\": false,\n"
                                    "  \"备注\": \"中文 ✓ 😀 \\\"引号\\\"\"\n"
                                    "}";
        QCOMPARE(read_file(config.path()), expected);
        // Text outside ASCII is written as UTF-8 itself. The emoji matters because as escapes it
        // would need a surrogate pair.
        QVERIFY(!read_file(config.path()).contains("\\u"));
        // Nothing but the settings file is left in the data folder by the write.
        QCOMPARE(QDir(base.data()).entryList(QDir::Files), QStringList{"config.json"});
    }

    void numbers_keep_their_written_form() {
        TempBase base;
        // These forms are easily lost on a round trip: 1.0 could become 1, 30000000000.0 could
        // lose its fraction, and 1e-07 could lose the zero in its exponent.
        base.write_config(
            R"({"publish_gap_min_sec": 60, "publish_gap_max_sec": 0.5, "publish_due_poll_sec": 1.0, )"
            R"("publish_process_timeout_sec": 30000000000.0, "neg": -3, "tiny": 1e-07, "huge": 1e+100})");
        AppConfig config;
        // Whole numbers load as LongLong and decimals as Double. That difference in type lets the
        // writer tell 60 from 60.0.
        QCOMPARE(config.get(QStringLiteral("publish_gap_min_sec")).typeId(), QMetaType::LongLong);
        QCOMPARE(config.get(QStringLiteral("publish_gap_max_sec")).typeId(), QMetaType::Double);
        QCOMPARE(config.get(QStringLiteral("publish_gap_max_sec")).toDouble(), 0.5);
        // Values set from code follow the same rule: the int becomes 240, the double 2.0 keeps its
        // fraction, and the bool is written as true.
        config.set(QStringLiteral("int"), 240);
        config.set(QStringLiteral("double"), 2.0);
        config.set(QStringLiteral("flag"), true);
        QCOMPARE(read_file(config.path()), QByteArray("{\n"
                                                      "  \"close_mode\": \"ask\",\n"
                                                      "  \"publish_gap_min_sec\": 60,\n"
                                                      "  \"publish_gap_max_sec\": 0.5,\n"
                                                      "  \"publish_due_poll_sec\": 1.0,\n"
                                                      "  \"publish_process_timeout_sec\": 30000000000.0,\n"
                                                      "  \"neg\": -3,\n"
                                                      "  \"tiny\": 1e-07,\n"
                                                      "  \"huge\": 1e+100,\n"
                                                      "  \"int\": 240,\n"
                                                      "  \"double\": 2.0,\n"
                                                      "  \"flag\": true\n"
                                                      "}"));
    }

    void each_object_reads_once_and_writes_its_own_map() {
        TempBase base;
        // Constructed before the file exists, so it holds the defaults. The second object is
        // constructed after the file is written and sees its content.
        AppConfig first;
        base.write_config(R"({"close_mode": "close", "bar": 2})");
        AppConfig second;
        QCOMPARE(second.get(QStringLiteral("close_mode")).toString(), QStringLiteral("close"));
        QCOMPARE(first.get(QStringLiteral("close_mode")).toString(), QStringLiteral("ask"));
        // A hand edit made after the first object was built is overwritten by its next write.
        first.set(QStringLiteral("publish_gap_min_sec"), 60);
        // Both "close" and bar are gone from the file: a write puts down the object's whole map
        // and does not merge with what is on disk.
        QCOMPARE(read_file(first.path()),
                 QByteArray("{\n  \"close_mode\": \"ask\",\n  \"publish_gap_min_sec\": 60\n}"));
        // The second object still says "close" although the file now says "ask", since it does not
        // read again.
        QCOMPARE(second.get(QStringLiteral("close_mode")).toString(), QStringLiteral("close"));
    }

    void failed_write_is_logged_and_the_value_kept() {
        QTemporaryDir dir;
        // A regular file is used as the parent folder of config.json, so the write fails for an
        // administrator as well.
        write_file(dir.filePath(QStringLiteral("blocker")), "not a folder");
        AppConfig config(dir.filePath(QStringLiteral("blocker/config.json")));
        // Placed after the constructor so that the single expected warning is the one from set().
        LogCapture log;
        config.set(QStringLiteral("close_mode"), QStringLiteral("close"));
        const QStringList warnings = log.texts(QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(QStringLiteral("设置文件写入失败：%1").arg(config.path())),
                 qPrintable(warnings.first()));
        // The new value stays in memory even though it could not be saved, so the running program
        // goes on with the user's choice.
        QCOMPARE(config.get(QStringLiteral("close_mode")).toString(), QStringLiteral("close"));
    }
};

// Provides main with a QCoreApplication, which applicationDirPath needs, and no display. The moc
// include after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(ConfigTest)
#include "test_config.moc"
