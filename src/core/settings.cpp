/*
 * Typed access to the app's settings over a JSON config, driven by one table that gives each key
 * its name, kind, default and bounds. Reading, checking and writing all pass through normalise, so
 * a value is judged alike wherever it comes from. A stored value that fails is left in the config:
 * value() answers with the default and problems() reports it. set() refuses a bad value with a
 * text for the user, skips a write that would change nothing, and otherwise stores the value
 * before it signals the change.
 */
#include "core/settings.h"

#include "core/config.h"
#include "core/platform_catalog.h"
#include "core/run_limits.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <mutex>

Q_LOGGING_CATEGORY(lcSettingsCore, "tarn.core.settings")

namespace tarn {

namespace {

using K = Settings::Key;
using Kind = Settings::Kind;

// key_info indexes this array by the enum's value, so the rows must stand in the order of Key; a
// misplaced row would give one setting another's default and bounds. std::array also accepts too
// few rows and fills up with blank ones, so a new key needs its row at the matching place. The two
// numbers after the default are the bounds, which count only for the numeric kinds and
// per-platform maps.
const std::array<Settings::KeyInfo, size_t(K::Count_)>& table() {
    static const std::array<Settings::KeyInfo, size_t(K::Count_)> entries = {{
        {K::CloseMode,
         "close_mode",
         Kind::Choice,
         QStringLiteral("ask"),
         0,
         0,
         {QStringLiteral("ask"), QStringLiteral("minimize"), QStringLiteral("close")}},
        {K::PublishGapMinSec, "publish_gap_min_sec", Kind::Real, 240.0, 0, 1e9},
        {K::PublishGapMaxSec, "publish_gap_max_sec", Kind::Real, 360.0, 0, 1e9},
        {K::PublishDuePollSec, "publish_due_poll_sec", Kind::Real, 30.0, 0.001, 1e6},
        {K::PublishProcessTimeoutSec, "publish_process_timeout_sec", Kind::Real,
         double(run_limits::PUBLISH_TIMEOUT_SEC), 1, 1e9},
        {K::PublishPlatformTimeoutSec, "publish_platform_timeout_sec", Kind::PlatformInt, QVariantMap(), 1,
         86400},
        {K::EngineHelpTimeoutSec, "engine_help_timeout_sec", Kind::Real, 20.0, 0.1, 600},
        {K::PublishMissedGraceMin, "publish_missed_grace_min", Kind::Real, 10.0, 0, 1e6},
        {K::PacingDailyCap, "pacing_daily_cap", Kind::Integer, 0, 0, 1000},
        {K::PacingAccountIntervalMin, "pacing_account_interval_min", Kind::Integer, 0, 0, 10080},
        {K::PacingPlatformIntervalMin, "pacing_platform_interval_min", Kind::Integer, 0, 0, 1440},
        {K::PacingWindow, "pacing_window", Kind::Window, QString(), 0, 0},
        {K::PacingPlatformCaps, "pacing_platform_caps", Kind::PlatformInt, QVariantMap(), 0, 1000},
        {K::StaleDays, "stale_days", Kind::PlatformInt, QVariantMap(), 1, 365},
        {K::AutoCheckHours, "auto_check_hours", Kind::Integer, 0, 0, 720},
        {K::PreflightMinutes, "preflight_minutes", Kind::Integer, 30, 0, 1440},
        {K::PauseExpiredFailures, "pause_expired_failures", Kind::Integer, 2, 0, 100},
        {K::PauseFailures, "pause_failures", Kind::Integer, 5, 0, 100},
        {K::SchedulerPaused, "scheduler_paused", Kind::Bool, false, 0, 0},
        {K::SchedulerPauseReason, "scheduler_pause_reason", Kind::Text, QString(), 0, 0},
        {K::KeepAwake, "keep_awake", Kind::Bool, true, 0, 0},
        {K::KeepAwakeLeadMin, "keep_awake_lead_min", Kind::Integer, 10, 0, 1440},
        {K::KeepAwakeOnBattery, "keep_awake_on_battery", Kind::Bool, false, 0, 0},
        {K::LoginHeadless, "login_headless", Kind::Bool, false, 0, 0},
        {K::PublishCenterGrouping,
         "publish_center_grouping",
         Kind::Choice,
         QStringLiteral("platform"),
         0,
         0,
         {QStringLiteral("platform"), QStringLiteral("group")}},
        {K::AccountCheckTimeoutSec, "account_check_timeout_sec", Kind::Integer, run_limits::CHECK_TIMEOUT_SEC,
         1, 3600},
    }};
    return entries;
}

// A number, or a text that reads as one; nullopt otherwise.
std::optional<double> as_number(const QVariant& v) {
    // Bool is left out on purpose of the listed types, so true does not pass as 1.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return std::isfinite(v.toDouble()) ? std::optional<double>(v.toDouble()) : std::nullopt;
    case QMetaType::QString: {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        return ok && std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Whole bounds as whole numbers ("1000000", not "1e+06").
QString bound_text(double v) {
    // The 1e15 limit keeps the cast within qlonglong. A fraction such as 0.001 takes the plain
    // number format.
    return std::floor(v) == v && std::abs(v) < 1e15 ? QString::number(qlonglong(v)) : QString::number(v);
}

QString range_text(const Settings::KeyInfo& s) {
    return QStringLiteral("%1 到 %2").arg(bound_text(s.min), bound_text(s.max));
}

// The value in its stored form when valid, with the refusal text otherwise.
std::pair<QVariant, QString> normalise(const Settings::KeyInfo& s, const QVariant& v) {
    // One half of the returned pair matters: an empty text means the value is valid. Callers must
    // test the text and not the value, since an empty string or map can be a valid value.
    switch (s.kind) {
    case Kind::Text:
        if (v.typeId() != QMetaType::QString)
            return {{}, QStringLiteral("应为文字")};
        return {v.toString(), {}};
    case Kind::Choice:
        if (v.typeId() != QMetaType::QString || !s.choices.contains(v.toString()))
            return {{}, QStringLiteral("应为以下之一：%1").arg(s.choices.join(QStringLiteral("、")))};
        return {v.toString(), {}};
    case Kind::Bool:
        // Strict on type: the text "true" and the number 1 are both refused.
        if (v.typeId() != QMetaType::Bool)
            return {{}, QStringLiteral("应为是或否")};
        return {v.toBool(), {}};
    case Kind::Integer: {
        const auto n = as_number(v);
        // A whole number may arrive in any numeric form: 5, 5.0 and "5" all pass and are stored as
        // 5, while 2.5 is refused.
        if (!n || std::floor(*n) != *n)
            return {{}, QStringLiteral("应为整数")};
        if (*n < s.min || *n > s.max)
            return {{}, QStringLiteral("应在 %1 之间").arg(range_text(s))};
        return {QVariant::fromValue<qlonglong>(qlonglong(*n)), {}};
    }
    case Kind::Real: {
        const auto n = as_number(v);
        if (!n)
            return {{}, QStringLiteral("应为数字")};
        if (*n < s.min || *n > s.max)
            return {{}, QStringLiteral("应在 %1 之间").arg(range_text(s))};
        return {*n, {}};
    }
    case Kind::Window: {
        if (v.typeId() != QMetaType::QString)
            return {{}, QStringLiteral("应为“08:00-23:00”这样的时段")};
        const QString t = v.toString().trimmed();
        // Blank is valid and means no window, which is also the default.
        if (t.isEmpty())
            return {QString(), {}};
        if (!settings_text::parse_window(t))
            return {{},
                    settings_text::window_ends_equal(t)
                        ? QStringLiteral("应为“08:00-23:00”这样的时段，开始与结束不能相同")
                        : QStringLiteral("应为“08:00-23:00”这样的时段")};
        // Kept as typed apart from the outer blanks, so readers have to run it through
        // parse_window to get minutes.
        return {t, {}};
    }
    case Kind::PlatformInt: {
        if (v.typeId() != QMetaType::QVariantMap)
            return {{}, QStringLiteral("应为按平台填写的整数")};
        QVariantMap out;
        const QVariantMap in = v.toMap();
        // One bad entry refuses the whole map. With stale_days as {douyin: 7, kuaishou: 0}, the 0
        // is below the minimum of 1, so value() falls back to the empty map and douyin's 7 is not
        // used either.
        for (auto it = in.begin(); it != in.end(); ++it) {
            if (!platform_catalog::find(it.key()))
                return {{}, QStringLiteral("未知平台：%1").arg(it.key())};
            const auto n = as_number(it.value());
            const QString label = platform_catalog::label(it.key());
            if (!n || std::floor(*n) != *n)
                return {{}, QStringLiteral("%1：应为整数").arg(label)};
            if (*n < s.min || *n > s.max)
                return {{}, QStringLiteral("%1：应在 %2 之间").arg(label, range_text(s))};
            out.insert(it.key(), QVariant::fromValue<qlonglong>(qlonglong(*n)));
        }
        return {out, {}};
    }
    }
    // Each case above returns, so this is reached only by a kind that has no case.
    return {{}, QStringLiteral("无法识别的设置")};
}

} // namespace

namespace settings_text {

namespace {
const QRegularExpression& window_shape() {
    // Checks the shape alone: groups 1 and 2 are the start's hour and minute, 3 and 4 the end's.
    // "99:99-10:00" matches, so the callers deal with ranges.
    static const QRegularExpression re(
        QStringLiteral("^\\s*(\\d{1,2}):(\\d{2})\\s*[-–~～至]\\s*(\\d{1,2}):(\\d{2})\\s*$"));
    return re;
}
} // namespace

// Chooses the wording of a refusal once parse_window has said no; it does not test the ranges
// itself. 00:00-24:00 comes out as 0 and 1440 but counts as equal, because both ends are midnight.
bool window_ends_equal(const QString& text) {
    const auto m = window_shape().match(text);
    if (!m.hasMatch())
        return false;
    const int start = m.captured(1).toInt() * 60 + m.captured(2).toInt();
    const int end = m.captured(3).toInt() * 60 + m.captured(4).toInt();
    return start == end || (start == 0 && end == 24 * 60);
}

// Gives start and end as minutes since midnight, each from 0 to 1439. The end may be smaller than
// the start: 22:00-06:00 gives {1320, 360} and 18:00-24:00 gives {1080, 0}, so callers must not
// assume start < end.
std::optional<std::pair<int, int>> parse_window(const QString& text) {
    const auto m = window_shape().match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const int h1 = m.captured(1).toInt(), m1 = m.captured(2).toInt();
    const int h2 = m.captured(3).toInt(), m2 = m.captured(4).toInt();
    // 24:00 is allowed as an end, meaning midnight.
    const bool end_midnight = h2 == 24 && m2 == 0;
    // Only the end may have hour 24, and only with minute 00; 24:30 is refused.
    if (h1 > 23 || m1 > 59 || (h2 > 23 && !end_midnight) || m2 > 59)
        return std::nullopt;
    const int start = h1 * 60 + m1;
    const int end = end_midnight ? 0 : h2 * 60 + m2;
    if (start == end)
        return std::nullopt;
    return std::pair{start, end};
}

} // namespace settings_text

// The config is borrowed: it must outlive this object. Null is allowed, in which case reads give
// the defaults and set() refuses.
Settings::Settings(AppConfig* config, QObject* parent) : QObject(parent), _config(config) {}

// _config points at what _owned holds, so _owned must be declared before _config in the class;
// members are initialised in declaration order, whatever the order here.
Settings::Settings(QObject* parent)
    : QObject(parent), _owned(std::make_unique<AppConfig>()), _config(_owned.get()) {}

Settings::~Settings() = default;

// Q_ASSERT does nothing in release builds, so the caller has to pass a real key and never Count_.
const Settings::KeyInfo& Settings::key_info(Key key) {
    Q_ASSERT(size_t(key) < size_t(Key::Count_));
    return table()[size_t(key)];
}

std::optional<Settings::Key> Settings::key_by_name(const QString& name) {
    for (const KeyInfo& s : table())
        if (name == QLatin1String(s.name))
            return s.key;
    return std::nullopt;
}

// The raw value, not yet validated; an invalid QVariant when the key is absent or there is no
// config.
QVariant Settings::stored(Key key) const {
    const QString name = QLatin1String(key_info(key).name);
    return _config && _config->contains(name) ? _config->get(name) : QVariant();
}

bool Settings::is_set(Key key) const {
    return _config && _config->contains(QLatin1String(key_info(key).name));
}

// A default comes back with the type it has in the table, a stored whole number as qlonglong, so
// callers should convert the result rather than test its type.
QVariant Settings::value(Key key) const {
    const KeyInfo& s = key_info(key);
    if (!is_set(key))
        return s.fallback;
    const auto [v, error] = normalise(s, stored(key));
    return error.isEmpty() ? v : s.fallback;
}

// nullopt means the platform has no entry, which differs from an entry of 0 where the bounds allow
// one.
std::optional<int> Settings::for_platform(Key key, const QString& platform) const {
    const QVariantMap map = value(key).toMap();
    const auto it = map.find(platform);
    if (it == map.end())
        return std::nullopt;
    return it.value().toInt();
}

int Settings::stale_days(const QString& platform) const {
    return for_platform(Key::StaleDays, platform).value_or(14);
}

QList<Settings::Problem> Settings::problems() const {
    QList<Problem> out;
    if (!_config)
        return out;
    // The empty key marks a problem with the file as a whole; problem_line words it differently
    // for that reason.
    if (!_config->load_problem().isEmpty())
        out.append({QString(), {}, _config->load_problem(), QStringLiteral("全部使用默认值")});
    for (const KeyInfo& s : table()) {
        if (!is_set(s.key))
            continue;
        const QString why = normalise(s, stored(s.key)).second;
        if (why.isEmpty())
            continue;
        const QString name = QLatin1String(s.name);
        // As JSON, the default can be told apart by type for display: an empty string or map shows
        // as not set, 240.0 as "240".
        const auto fallback = config_json::from_variant(s.fallback);
        const bool none = (fallback.is_string() && fallback.get<std::string>().empty()) ||
                          (fallback.is_object() && fallback.empty());
        // The replace handler matters because dump() throws on invalid UTF-8 by default, and the
        // value shown here is one already known to be bad.
        out.append({name,
                    QString::fromStdString(_config->get_json(name).dump(
                        -1, ' ', false, AppConfig::Json::error_handler_t::replace)),
                    why,
                    none                   ? QStringLiteral("不设")
                    : fallback.is_number() ? bound_text(fallback.get<double>())
                    : fallback.is_string() ? QString::fromStdString(fallback.get<std::string>())
                                           : QString::fromStdString(fallback.dump())});
    }
    return out;
}

QString Settings::problem_line(const Problem& p) {
    if (p.key.isEmpty())
        return QStringLiteral("%1，%2").arg(p.why, p.fallback);
    return QStringLiteral("%1 = %2（%3，默认 %4）").arg(p.key, p.value, p.why, p.fallback);
}

// The set is static, so a line is logged once per process even with several Settings objects. The
// whole line is the key: a setting changed to another bad value is logged again.
void Settings::log_problems_once() const {
    static std::mutex lock;
    static QSet<QString> logged;
    for (const Problem& p : problems()) {
        const QString line = problem_line(p);
        {
            std::lock_guard guard(lock);
            if (logged.contains(line))
                continue;
            logged.insert(line);
        }
        qCWarning(lcSettingsCore).noquote()
            << QStringLiteral("config.json 中的设置无效，已使用默认值：%1").arg(line);
    }
}

// Applies the same rules as set() without touching the config; an empty text means the value would
// be accepted.
QString Settings::check(Key key, const QVariant& value) {
    return normalise(key_info(key), value).second;
}

QString Settings::set(Key key, const QVariant& value) {
    const KeyInfo& s = key_info(key);
    const auto [v, error] = normalise(s, value);
    if (!error.isEmpty())
        return error;
    if (!_config)
        return QStringLiteral("设置文件不可用");
    const auto json = config_json::from_variant(v);
    const QString name = QLatin1String(s.name);
    // With pause_failures absent, setting its default of 5 writes nothing. With 8 stored, setting
    // 5 does write 5: the key stays in the file and is not removed.
    const bool present = _config->contains(name);
    // Saving a whole form must not fill the file with every default it shows.
    if (present ? _config->get_json(name) == json : json == config_json::from_variant(s.fallback))
        return {};
    _config->set_json(name, json);
    qCInfo(lcSettingsCore).noquote()
        << QStringLiteral("设置已更新：%1 = %2").arg(name, QString::fromStdString(json.dump()));
    // Sent after the write, so a listener that calls value() sees the new setting; a refused or
    // unchanged value sends no signal.
    emit changed(key);
    return {};
}

} // namespace tarn
