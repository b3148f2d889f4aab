/*
 * Checks the typed settings that lie over the JSON config file: a table gives each key its name,
 * default and check, and both reading and writing go through it. A write is checked first, then
 * stored and announced by a signal, while a refusal comes back as text and changes nothing. A bad
 * value already in the file is read as the default, reported as a problem and left in place. The
 * tests work on files in temporary folders and often open a second AppConfig on the same path, to
 * see what reached the disk and not what is still in memory. The last test follows a setting into
 * the account lights through a callback.
 */
#include "accounts/account_manager.h"
#include "core/config.h"
#include "core/settings.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using tarn::AppConfig;
using tarn::Settings;
using Key = tarn::Settings::Key;
using tarn::test::read_file;
using tarn::test::write_file;

class SettingsTest : public QObject {
    Q_OBJECT
private slots:
    void every_key_has_its_row_and_a_valid_default() {
        // Count_ serves as the end of the enum. The table is addressed by enum position, so a key
        // added in one place and not the other, or in another order, shows up as a row whose key
        // differs from its index.
        for (int i = 0; i < int(Key::Count_); ++i) {
            const auto& s = Settings::key_info(Key(i));
            QCOMPARE(int(s.key), i);
            QVERIFY(Settings::key_by_name(QLatin1String(s.name)) == Key(i));
            // A default that fails its own check could not be stored by set(), though the same
            // value is what a reader gets for an absent key.
            QVERIFY2(Settings::check(Key(i), s.fallback).isEmpty(), s.name);
        }
        QVERIFY(!Settings::key_by_name(QStringLiteral("foo")));
    }

    void values_are_checked_before_they_are_stored_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("accepted");
        auto row = [](const char* name, Key k, QVariant v, bool ok) {
            QTest::newRow(name) << int(k) << v << ok;
        };
        row("cap 0 means none", Key::PacingDailyCap, 0, true);
        row("cap 3", Key::PacingDailyCap, 3, true);
        // Numbers may come as text with spaces around them, as from an input field.
        row("cap as text", Key::PacingDailyCap, QStringLiteral(" 4 "), true);
        row("cap negative", Key::PacingDailyCap, -1, false);
        // A fraction is refused for a whole-number key, not rounded to 2 or 3.
        row("cap fraction", Key::PacingDailyCap, 2.5, false);
        row("cap words", Key::PacingDailyCap, QStringLiteral("三"), false);
        row("cap too big", Key::PacingDailyCap, 1001, false);
        // The upper limit is inclusive: 7 * 24 * 60 = 10080 minutes pass, one more does not.
        row("interval a week", Key::PacingAccountIntervalMin, 10080, true);
        row("interval over a week", Key::PacingAccountIntervalMin, 10081, false);
        row("window day", Key::PacingWindow, QStringLiteral("08:00-23:00"), true);
        // An end before the start is a window that runs over midnight, so the order of the two
        // times is no error. Equal ends, further down, are refused.
        row("window across midnight", Key::PacingWindow, QStringLiteral("22:00-02:30"), true);
        // 24:00 is accepted as the end of the day, although 25:00 is no hour.
        row("window to midnight", Key::PacingWindow, QStringLiteral("08:00-24:00"), true);
        row("window empty is none", Key::PacingWindow, QString(), true);
        row("window equal ends", Key::PacingWindow, QStringLiteral("08:00-08:00"), false);
        row("window bad hour", Key::PacingWindow, QStringLiteral("25:00-08:00"), false);
        row("window one end", Key::PacingWindow, QStringLiteral("08:00"), false);
        row("platform caps", Key::PacingPlatformCaps, QVariantMap{{"tencent", 1}, {"douyin", 5}}, true);
        // One unknown platform is enough to refuse the whole map.
        row("platform caps unknown platform", Key::PacingPlatformCaps, QVariantMap{{"weibo", 1}}, false);
        row("platform caps negative", Key::PacingPlatformCaps, QVariantMap{{"douyin", -2}}, false);
        // Zero is refused here, unlike for the daily cap, where it means no limit.
        row("stale days 0", Key::StaleDays, QVariantMap{{"tencent", 0}}, false);
        row("stale days 1", Key::StaleDays, QVariantMap{{"tencent", 1}}, true);
        row("close mode", Key::CloseMode, QStringLiteral("minimize"), true);
        row("close mode other", Key::CloseMode, QStringLiteral("hide"), false);
        row("paused flag", Key::SchedulerPaused, true, true);
        // A flag has to be a real boolean; the leniency shown to numbers written as text does not
        // extend to it.
        row("paused flag as text", Key::SchedulerPaused, QStringLiteral("true"), false);
        row("timeout below 1 s", Key::PublishProcessTimeoutSec, 0.5, false);
    }
    void values_are_checked_before_they_are_stored() {
        QFETCH(int, key);
        QFETCH(QVariant, value);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        // The file does not exist yet, so its presence afterwards tells whether set() wrote
        // anything.
        AppConfig config(dir.filePath(QStringLiteral("config.json")));
        Settings settings(&config);
        QSignalSpy spy(&settings, &Settings::changed);
        const QString refusal = settings.set(Key(key), value);
        QCOMPARE(refusal.isEmpty(), accepted);
        if (!accepted) {
            // The refusal is text for the user, so it must contain Chinese characters. A refused
            // value must leave no trace: no signal and no file.
            QVERIFY2(refusal.contains(QRegularExpression(QStringLiteral("\\p{Han}"))), qPrintable(refusal));
            QCOMPARE(spy.size(), 0);
            QVERIFY(!QFile::exists(config.path()));
            return;
        }
        // A default on an absent key writes nothing; anything else is written and announced,
        // and reads back the same from the file.
        const bool is_default = settings.value(Key(key)) == Settings::key_info(Key(key)).fallback;
        // For example, cap 0 equals the default, so there is no signal and no file; cap 3 gives
        // one signal and a file.
        QCOMPARE(spy.size(), is_default ? 0 : 1);
        QCOMPARE(QFile::exists(config.path()), !is_default);
        AppConfig reread(config.path());
        // Compared with the value as settings returns it, not with the raw input, because text
        // such as " 4 " need not be stored in that form.
        QCOMPARE(Settings(&reread).value(Key(key)), settings.value(Key(key)));
    }

    void bad_values_in_the_file_read_as_defaults_and_stay_untouched() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        const QByteArray text =
            R"({"pacing_daily_cap": -3, "pacing_window": "late", "preflight_minutes": "15",
 "stale_days": {"douyin": 7, "weibo": 3}, "foo": 1})";
        write_file(path, text);
        AppConfig config(path);
        Settings settings(&config);
        QCOMPARE(settings.integer(Key::PacingDailyCap), 0);
        QCOMPARE(settings.text(Key::PacingWindow), QString());
        QCOMPARE(settings.integer(Key::PreflightMinutes), 15);
        // One unknown platform spoils the whole map: the defaults apply to every platform.
        QCOMPARE(settings.stale_days(QStringLiteral("douyin")), 14);
        // This key is absent from the file, so it takes the plain default and not the one for a
        // bad value.
        QCOMPARE(settings.integer(Key::PauseFailures), 5);
        // Reading must not repair the file. The bytes are compared, so even a rewrite with the
        // same content in another layout would fail.
        QCOMPARE(read_file(path), text);
    }

    void values_not_taken_are_named_with_the_default_used_and_logged_once() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        // Seven keys, five of them bad: pacing_daily_cap is valid and foo is unknown, so neither
        // may appear in the list. The order differs from the table's, to show which of the two the
        // list follows.
        write_file(path,
                   R"({"publish_missed_grace_min": -10, "publish_gap_min_sec": "soon", "pacing_daily_cap": 3,
 "close_mode": 1, "stale_days": {"weibo": 3}, "pacing_window": "late", "foo": -1})");
        AppConfig config(path);
        Settings settings(&config);
        QStringList lines;
        for (const Settings::Problem& p : settings.problems())
            lines << Settings::problem_line(p);
        // In table order; keys the application does not know are left alone.
        const QStringList expected = {
            QStringLiteral("close_mode = 1（应为以下之一：ask、minimize、close，默认 ask）"),
            QStringLiteral("publish_gap_min_sec = \"soon\"（应为数字，默认 240）"),
            QStringLiteral("publish_missed_grace_min = -10（应在 0 到 1000000 之间，默认 10）"),
            QStringLiteral("pacing_window = \"late\"（应为“08:00-23:00”这样的时段，默认 不设）"),
            QStringLiteral("stale_days = {\"weibo\":3}（未知平台：weibo，默认 不设）"),
        };
        QCOMPARE(lines, expected);
        QCOMPARE(settings.real(Key::PublishMissedGraceMin), 10.0);

        // The expected warnings have to be registered before the call that logs them. Each
        // registration takes up one message, and one that never arrives fails the test.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("publish_missed_grace_min = -10")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("close_mode = 1")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("publish_gap_min_sec")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("pacing_window")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("stale_days")));
        settings.log_problems_once();
        settings.log_problems_once(); // a second pass logs nothing: an unexpected message fails the test
        // A new Settings over the same config is to stay quiet as well, so the memory of what was
        // logged cannot belong to a single Settings object.
        Settings(&config).log_problems_once();

        // Fixing a key takes it off the list.
        QVERIFY(settings.set(Key::PublishMissedGraceMin, 5).isEmpty());
        QCOMPARE(settings.problems().size(), expected.size() - 1);

        // Valid JSON, but an array. No key can be blamed, so there is a single problem with an
        // empty key that speaks of the whole file.
        write_file(path, "[1, 2]");
        AppConfig not_an_object(path);
        const auto problems = Settings(&not_an_object).problems();
        QCOMPARE(problems.size(), 1);
        QVERIFY(problems.first().key.isEmpty());
        QVERIFY(Settings::problem_line(problems.first())
                    .startsWith(QStringLiteral("config.json 不是有效的 JSON 对象")));
        QVERIFY(Settings(&config).problems().size() > 0);
        write_file(path, "");
        // Without a config there is nothing to complain about: a null pointer gives an empty list.
        QVERIFY(Settings(static_cast<AppConfig*>(nullptr)).problems().isEmpty());
    }

    void a_write_keeps_other_keys_and_an_equal_value_writes_nothing() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        write_file(path, R"({"publish_gap_min_sec": 60, "foo": 1})");
        AppConfig config(path);
        Settings settings(&config);
        QSignalSpy spy(&settings, &Settings::changed);
        QVERIFY(settings.set(Key::StaleDays, QVariantMap{{"tencent", 1}}).isEmpty());
        QCOMPARE(settings.stale_days(QStringLiteral("tencent")), 1);
        // A platform missing from the map keeps its default of 14; setting tencent does not empty
        // the others.
        QCOMPARE(settings.stale_days(QStringLiteral("douyin")), 14);
        QCOMPARE(spy.size(), 1);
        QVERIFY(spy.at(0).at(0).value<Key>() == Key::StaleDays);
        // Both the key the application does not know and the one that was not touched must survive
        // the rewrite of the file.
        AppConfig reread(path);
        QCOMPARE(reread.get(QStringLiteral("foo")).toInt(), 1);
        QCOMPARE(reread.get(QStringLiteral("publish_gap_min_sec")).toInt(), 60);
        QCOMPARE(Settings(&reread).stale_days(QStringLiteral("tencent")), 1);

        // With the file gone, any write would create it again. Setting the value already held must
        // do neither that nor emit a second signal.
        QFile::remove(path);
        QVERIFY(settings.set(Key::StaleDays, QVariantMap{{"tencent", 1}}).isEmpty());
        QVERIFY(!QFile::exists(path));
        QCOMPARE(spy.size(), 1);
    }

    void yellow_days_follow_the_platform_setting() {
        QTemporaryDir dir;
        AppConfig config(dir.filePath(QStringLiteral("config.json")));
        Settings settings(&config);
        QVERIFY(settings.set(Key::StaleDays, QVariantMap{{"tencent", 1}}).isEmpty());
        namespace am = tarn::account_manager;
        // The callback holds a reference to the local settings, so it has to be taken out again
        // before they are destroyed.
        am::set_stale_days_source([&settings](const QString& p) { return settings.stale_days(p); });
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-12-15 10:00:00"),
                                                    QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // The least an account row needs for its light: a stored green that display_status may
        // turn yellow by the age of the last check.
        auto row = [](const char* platform, const char* checked) {
            return tarn::Row{{QStringLiteral("platform"), QString::fromLatin1(platform)},
                             {QStringLiteral("status"), QStringLiteral("green")},
                             {QStringLiteral("last_check_time"), QString::fromLatin1(checked)}};
        };
        // With a limit of 1 day, 25 hours since the check are too old, while 1 hour on the next
        // line is not.
        QCOMPARE(am::display_status(row("tencent", "2026-12-14 09:00:00"), now), QStringLiteral("yellow"));
        QCOMPARE(am::display_status(row("tencent", "2026-12-15 09:00:00"), now), QStringLiteral("green"));
        // The default of 14 days still holds for douyin: 13 days and 1 hour stay green, 14 days
        // and 1 hour turn yellow.
        QCOMPARE(am::display_status(row("douyin", "2026-12-02 09:00:00"), now), QStringLiteral("green"));
        QCOMPARE(am::display_status(row("douyin", "2026-12-01 09:00:00"), now), QStringLiteral("yellow"));
        am::set_stale_days_source(nullptr);
        // Without a source the tencent limit of 1 day no longer counts, so the same 25 hours are
        // green again.
        QCOMPARE(am::display_status(row("tencent", "2026-12-14 09:00:00"), now), QStringLiteral("green"));
    }
};

QTEST_GUILESS_MAIN(SettingsTest)
#include "test_settings.moc"
