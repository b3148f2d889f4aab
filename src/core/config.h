#pragma once

#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>

namespace tarn {

// Settings held in data/config.json. Each object reads the file once, when built.
class AppConfig final {
public:
    using Json = nlohmann::ordered_json;

    // Reads <data folder>/config.json.
    AppConfig();
    // Reads the given file (tests, tools).
    explicit AppConfig(QString path);

    static Json defaults();

    const QString& path() const { return _path; }

    // The stored value as it was stored, or `fallback` when the key is absent.
    QVariant get(const QString& key, const QVariant& fallback = {}) const;
    Json get_json(const QString& key) const;
    bool contains(const QString& key) const;

    // Stores the value and writes the whole map at once. A failed write is logged
    // and the value stays in effect in memory.
    void set(const QString& key, const QVariant& value);
    void set_json(const QString& key, const Json& value);

    // Why the file that exists could not be taken (not JSON, not an object); empty otherwise.
    const QString& load_problem() const { return _load_problem; }

    // The exact text that `set` writes.
    QByteArray serialized() const;

private:
    void load();
    void save();

    QString _path;
    Json _data;
    QString _load_problem;
};

namespace config_json {
// Parses settings text; nullopt when it is not a JSON object (BOM included).
std::optional<AppConfig::Json> parse_object(const QByteArray& text);
QVariant to_variant(const AppConfig::Json& value);
AppConfig::Json from_variant(const QVariant& value);
} // namespace config_json

} // namespace tarn
