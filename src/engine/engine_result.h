#pragma once

// What an engine run came to, as the pages and the ledger see it. Kept apart from the adapter so
// that code which only shows results does not depend on how the engine is started.

#include "core/states.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace tarn::publish_adapter {

// Why a run ended as it did. Code decides on this, never on the reason's wording, which is for
// people. Each cause has a stable key (cause_key) under which the ledger stores it.
enum class EngineCause {
    published,           // exit 0 with the upload marker (skipped steps, if any, in `skipped`)
    login_done,          // exit 0 with the login marker
    check_valid,         // the engine said the credentials are valid
    check_invalid,       // the engine said they are not
    credentials_expired, // the engine found the login missing or expired
    arguments_refused,   // exit 2 with the usage text: nothing was started
    platform_rule,       // the engine refused the content by a rule of the platform
    failed,              // any other failure the engine reported (exit 1)
    sms_wait,            // ended while the engine waited for an SMS code
    timed_out,           // our time-out ended the run
    crashed,             // the engine died abnormally
    start_failed,        // the engine could not be started
    no_marker,           // exit 0 without the marker
    unknown_exit,        // another exit code
    cancelled,           // cancelled by the user
    interrupted,         // the application quit during the run
    refused,             // never started: the app refused the run (bad stored name, no engine form)
};

QString cause_key(EngineCause cause);
std::optional<EngineCause> cause_from_key(const QString& key);

struct EngineResult {
    QString state; // "success", "failed" or "unknown"
    QString reason;
    QString detail;
    EngineCause cause = EngineCause::unknown_exit;
    // Optional steps the engine skipped on a successful publish ("封面", "话题「T」", …).
    QStringList skipped;

    EngineResult() = default;
    // The cause follows the state unless given: published, failed or unknown_exit.
    EngineResult(QString s, QString r = {}, QString d = {});
    EngineResult(QString s, QString r, QString d, EngineCause c)
        : state(std::move(s)), reason(std::move(r)), detail(std::move(d)), cause(c) {}
    static EngineResult success(const QString& detail = {}, EngineCause cause = EngineCause::published) {
        return {states::text(states::Item::success), {}, detail, cause};
    }
    static EngineResult failed(const QString& reason, const QString& detail = {},
                               EngineCause cause = EngineCause::failed) {
        return {states::text(states::Item::failed), reason, detail, cause};
    }
    static EngineResult unknown(const QString& reason, const QString& detail = {},
                                EngineCause cause = EngineCause::unknown_exit) {
        return {states::text(states::Item::unknown), reason, detail, cause};
    }
    bool ok() const { return states::item_from(state) == states::Item::success; }
    // A success with steps the engine skipped.
    bool partial() const { return ok() && !skipped.isEmpty(); }
    // EngineResult('state', reason='…', detail='…')
    QString to_string() const;
    bool operator==(const EngineResult&) const = default;
};

} // namespace tarn::publish_adapter
