#pragma once

// What an engine run came to, as the pages and the ledger see it. Kept apart from the adapter so
// that code which only shows results does not depend on how the engine is started.

#include <QString>

#include <utility>

namespace tarn::publish_adapter {

struct EngineResult {
    QString state; // "success", "failed" or "unknown"
    QString reason;
    QString detail;

    EngineResult() = default;
    EngineResult(QString s, QString r = {}, QString d = {})
        : state(std::move(s)), reason(std::move(r)), detail(std::move(d)) {}
    static EngineResult success(const QString& detail = {}) {
        return {QStringLiteral("success"), {}, detail};
    }
    static EngineResult failed(const QString& reason, const QString& detail = {}) {
        return {QStringLiteral("failed"), reason, detail};
    }
    static EngineResult unknown(const QString& reason, const QString& detail = {}) {
        return {QStringLiteral("unknown"), reason, detail};
    }
    bool ok() const { return state == QLatin1String("success"); }
    // EngineResult('state', reason='…', detail='…')
    QString to_string() const;
    bool operator==(const EngineResult&) const = default;
};

} // namespace tarn::publish_adapter
