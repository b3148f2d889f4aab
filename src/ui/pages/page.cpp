/*
 * Reads a signal's loose map into a PageFilter; a missing key gives an empty string, which asks
 * for no narrowing.
 */
#include "ui/pages/page.h"

namespace tarn {

namespace {
const QString STATUS = QStringLiteral("status");
const QString PLATFORM = QStringLiteral("platform");
const QString REASON = QStringLiteral("reason");
} // namespace

PageFilter PageFilter::from_map(const QVariantMap& map) {
    return {map.value(STATUS).toString(), map.value(PLATFORM).toString(), map.value(REASON).toString()};
}

} // namespace tarn
