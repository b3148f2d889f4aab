#include "core/config.h"

#include "core/app_paths.h"
#include "core/settings.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

#include <limits>

Q_LOGGING_CATEGORY(lcConfig, "tarn.core.config")

namespace tarn {

namespace config_json {

namespace {

// Deeper than any settings file needs; reading, copying and writing a value are recursive, so a
// file nested tens of thousands of levels would exhaust the stack.
constexpr int MAX_DEPTH = 256;

// Counts open brackets outside strings and leaves the syntax to the parser. Level 256 passes and
// level 257 is refused; a bracket inside a string, as in "a[b", adds nothing, and an escaped quote
// does not end the string.
bool nested_too_deep(const QByteArray& text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace

std::optional<AppConfig::Json> parse_object(const QByteArray& text) {
    // A byte-order mark makes the file invalid JSON for us, as for a strict reader.
    if (text.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    if (nested_too_deep(text))
        return std::nullopt;
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // tested below.
    auto parsed = AppConfig::Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

QVariant to_variant(const AppConfig::Json& value) {
    using Json = AppConfig::Json;
    switch (value.type()) {
    case Json::value_t::null:
        // A valid variant holding nullptr keeps a stored null apart from an invalid variant;
        // from_variant turns it back into null.
        return QVariant::fromValue(nullptr);
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return QVariant::fromValue<qlonglong>(value.get<qlonglong>());
    case Json::value_t::number_unsigned: {
        // The parser reads every non-negative whole number as unsigned; callers expect the
        // signed type unless the value needs more.
        const auto u = value.get<qulonglong>();
        // 5 becomes a signed 5, while 9223372036854775808, one past the signed maximum, stays
        // unsigned.
        if (u <= qulonglong(std::numeric_limits<qlonglong>::max()))
            return QVariant::fromValue<qlonglong>(qlonglong(u));
        return QVariant::fromValue<qulonglong>(u);
    }
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    case Json::value_t::array: {
        QVariantList list;
        for (const auto& v : value)
            list.append(to_variant(v));
        return list;
    }
    case Json::value_t::object: {
        // QVariantMap sorts by key, so the file's order is lost here; get_json keeps it.
        QVariantMap map;
        for (const auto& [k, v] : value.items())
            map.insert(QString::fromStdString(k), to_variant(v));
        return map;
    }
    default:
        return {};
    }
}

AppConfig::Json from_variant(const QVariant& value) {
    using Json = AppConfig::Json;
    // In Qt 6 a variant holding a null QString is not itself null, so it is stored as "" and not
    // as null.
    if (!value.isValid() || value.isNull())
        return Json(nullptr);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Json arr = Json::array();
        for (const auto& v : value.toList())
            arr.push_back(from_variant(v));
        return arr;
    }
    case QMetaType::QVariantMap: {
        Json obj = Json::object();
        const auto map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            obj[it.key().toStdString()] = from_variant(it.value());
        return obj;
    }
    default:
        return value.toString().toStdString();
    }
}

} // namespace config_json

AppConfig::AppConfig() : AppConfig(QDir(app_paths::get_data_dir()).filePath(QStringLiteral("config.json"))) {}

AppConfig::AppConfig(QString path) : _path(std::move(path)), _data(defaults()) {
    load();
}

AppConfig::Json AppConfig::defaults() {
    Json d = Json::object();
    // The settings table holds the default; the file reads as holding it until one is stored.
    const Settings::KeyInfo& close_mode = Settings::key_info(Settings::Key::CloseMode);
    d[close_mode.name] = close_mode.fallback.toString().toStdString();
    return d;
}

void AppConfig::load() {
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const auto parsed = config_json::parse_object(file.readAll());
    if (!parsed) {
        // Still not touched: the next write replaces it with a well-formed file.
        _load_problem =
            QStringLiteral("config.json 不是有效的 JSON 对象（%1）").arg(QDir::toNativeSeparators(_path));
        return;
    }
    for (const auto& [key, value] : parsed->items())
        _data[key] = value;
}

QVariant AppConfig::get(const QString& key, const QVariant& fallback) const {
    const auto it = _data.find(key.toStdString());
    if (it == _data.end())
        return fallback;
    return config_json::to_variant(*it);
}

AppConfig::Json AppConfig::get_json(const QString& key) const {
    const auto it = _data.find(key.toStdString());
    // Null stands for an absent key as well as for a stored null; contains tells them apart.
    return it == _data.end() ? Json() : *it;
}

bool AppConfig::contains(const QString& key) const {
    return _data.contains(key.toStdString());
}

void AppConfig::set(const QString& key, const QVariant& value) {
    set_json(key, config_json::from_variant(value));
}

void AppConfig::set_json(const QString& key, const Json& value) {
    _data[key.toStdString()] = value;
    save();
}

QByteArray AppConfig::serialized() const {
    // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw.
    const std::string text = _data.dump(2, ' ', false, Json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

void AppConfig::save() {
    // QSaveFile writes to a temporary file and swaps it in at commit, so a failure in an earlier
    // step leaves the old settings in place.
    QSaveFile file(_path);
    const QByteArray text = serialized();
    bool ok = file.open(QIODevice::WriteOnly);
    ok = ok && file.write(text) == text.size();
    // Qt 6.4's commit() does not notice a write error met only while flushing its buffer, and
    // would then replace the file with the short copy.
    ok = ok && file.flush() && file.commit();
    if (!ok)
        qCWarning(lcConfig).noquote()
            << QStringLiteral("设置文件写入失败：%1（%2）").arg(_path, file.errorString());
}

} // namespace tarn
