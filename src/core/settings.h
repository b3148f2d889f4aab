#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace tarn {

class AppConfig;

// Typed access to config.json: every key the application reads, with its kind, default and
// allowed range, in one table. Values that are missing or out of range read as the default;
// `set` refuses them with a message for the user and writes nothing.
class Settings final : public QObject {
    Q_OBJECT
public:
    enum class Key {
        CloseMode,
        PublishGapMinSec,
        PublishGapMaxSec,
        PublishDuePollSec,
        PublishProcessTimeoutSec,
        // Per platform, seconds; a platform without a value keeps the global or built-in limit.
        PublishPlatformTimeoutSec,
        // Bound of one question to the engine about its options (by hand only).
        EngineHelpTimeoutSec,
        PublishMissedGraceMin,
        // Pacing: 0 (or an empty window) means "no rule".
        PacingDailyCap,
        PacingAccountIntervalMin,
        PacingPlatformIntervalMin,
        PacingWindow,
        PacingPlatformCaps,
        // Account health.
        StaleDays,
        AutoCheckHours,
        PreflightMinutes,
        // Auto-pause thresholds (0 turns one off) and the pause state itself.
        PauseExpiredFailures,
        PauseFailures,
        SchedulerPaused,
        SchedulerPauseReason,
        // Keeping the computer awake for work that is due.
        KeepAwake,
        KeepAwakeLeadMin,
        KeepAwakeOnBattery,
        // Logins without a browser window: the QR code only in the application.
        LoginHeadless,
        // How the publish center groups its account tree: "platform" or "group" (分组).
        PublishCenterGrouping,
        // Seconds one credential check of an account may take (by hand only).
        AccountCheckTimeoutSec,
        Count_
    };
    Q_ENUM(Key)

    enum class Kind {
        Text,        // any text
        Choice,      // one of `choices`
        Integer,     // whole number in [min, max]
        Real,        // number (or numeric text) in [min, max]
        Bool,        //
        Window,      // "HH:MM-HH:MM", or empty for none
        PlatformInt, // object: platform key -> whole number in [min, max]
    };

    struct KeyInfo {
        Key key;
        const char* name;
        Kind kind;
        QVariant fallback;
        double min = 0;
        double max = 0;
        QStringList choices = {};
    };

    // Works on `config`, which must outlive this object.
    explicit Settings(AppConfig* config, QObject* parent = nullptr);
    // Reads <data folder>/config.json into a settings file of its own.
    explicit Settings(QObject* parent = nullptr);
    ~Settings() override;

    static const KeyInfo& key_info(Key key);
    static std::optional<Key> key_by_name(const QString& name);

    AppConfig* config() const { return _config; }

    // The stored value when it is valid for its key, else the default.
    QVariant value(Key key) const;
    QString text(Key key) const { return value(key).toString(); }
    int integer(Key key) const { return value(key).toInt(); }
    double real(Key key) const { return value(key).toDouble(); }
    bool flag(Key key) const { return value(key).toBool(); }
    // For platform keyed settings: the platform's own value, nullopt when it has none.
    std::optional<int> for_platform(Key key, const QString& platform) const;
    // The raw stored value (what the file holds), invalid when absent.
    QVariant stored(Key key) const;
    bool is_set(Key key) const;

    // Empty when `value` is acceptable for `key`, else the message to show.
    static QString check(Key key, const QVariant& value);
    // Stores `value` when it passes `check` and emits `changed`; returns the refusal otherwise.
    // Storing the value already held writes nothing and emits nothing.
    QString set(Key key, const QVariant& value);
    // Whole days after which a green account shows yellow on `platform` (14 unless set).
    int stale_days(const QString& platform) const;

    // A value in config.json that is not taken: the key, what the file holds, why it is refused
    // and the default used instead.
    struct Problem {
        QString key;
        QString value;
        QString why;
        QString fallback;
    };
    // Every key of the table whose stored value is refused, in table order; a file that is not a
    // JSON object comes first, with an empty key.
    QList<Problem> problems() const;
    // "publish_missed_grace_min = -10（应在 0 到 1000000 之间，默认 10）"
    static QString problem_line(const Problem& p);
    // Logs each problem once per process (the same key and value are not logged again).
    void log_problems_once() const;

signals:
    void changed(tarn::Settings::Key key);

private:
    std::unique_ptr<AppConfig> _owned;
    AppConfig* _config;
};

namespace settings_text {
// "HH:MM-HH:MM" → minutes of the day of start and end; nullopt when malformed or equal.
std::optional<std::pair<int, int>> parse_window(const QString& text);
// Whether the text has a window's shape with the same start and end ("08:00-08:00").
bool window_ends_equal(const QString& text);
} // namespace settings_text

} // namespace tarn
