/*
 * Brings a media list to plain paths from whichever form it arrives in: from_value filters lists
 * that are already decoded and hands text to decode, which parses it as JSON.
 */
#include "core/media_paths.h"

#include <nlohmann/json.hpp>

namespace tarn::media_paths {

QStringList decode(const QString& text) {
    // The `false` turns parser exceptions off; malformed text comes back as a discarded value and
    // ends as an empty list.
    const nlohmann::json doc = nlohmann::json::parse(text.toStdString(), nullptr, false);
    QStringList out;
    if (doc.is_discarded() || !doc.is_array())
        return out;
    for (const auto& element : doc) {
        if (element.is_null())
            continue;
        // dump() would put quotes around a string, so strings are taken directly; a number 12
        // becomes "12".
        const QString path = element.is_string() ? QString::fromStdString(element.get<std::string>())
                                                 : QString::fromStdString(element.dump());
        if (!path.isEmpty())
            out << path;
    }
    return out;
}

QStringList from_value(const QVariant& value) {
    QStringList out;
    switch (value.typeId()) {
    case QMetaType::QStringList:
        for (const QString& s : value.toStringList())
            if (!s.isEmpty())
                out << s;
        return out;
    case QMetaType::QVariantList:
        for (const QVariant& v : value.toList())
            if (const QString s = v.toString(); !s.isEmpty())
                out << s;
        return out;
    case QMetaType::QString:
        return decode(value.toString());
    default:
        return out;
    }
}

} // namespace tarn::media_paths
