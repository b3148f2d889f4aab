/*
 * Builds the application's shared objects in three steps that must run in the order
 * build_settings, build_scheduler, build_window, because each hands on raw pointers taken from
 * what the steps before it stored in Root.
 */
#include "app/composition.h"

#include "accounts/login_controller.h"
#include "core/config.h"
#include "core/settings.h"
#include "publish/alerts.h"
#include "publish/health_checks.h"
#include "publish/scheduler.h"
#include "ui/main_window.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcComposition, "tarn.composition")

namespace tarn::app {

Root::Root() = default;

Root::~Root() {
    // Logins and checks asked after this go back to reading the file.
    LoginController::use_settings(nullptr);
}

// The login controller keeps a plain static pointer to these settings, which is why ~Root clears
// it in its body, before the members are destroyed.
void build_settings(Root& root) {
    root.config = std::make_unique<AppConfig>();
    root.settings = std::make_unique<Settings>(root.config.get());
    root.settings->log_problems_once();
    LoginController::use_settings(root.settings.get());
}

void build_scheduler(Root& root) {
    root.scheduler = std::make_unique<PublishScheduler>(root.settings.get(), nullptr);
}

// `config` must already be set, since its path is logged here.
std::unique_ptr<MainWindow> build_window(Root& root) {
    AppParts parts;
    parts.config = root.config.get();
    parts.settings = root.settings.get();
    parts.scheduler = root.scheduler.get();
    parts.alerts = new Alerts();
    parts.health = new HealthChecks(parts.settings, parts.scheduler);
    qCDebug(lcComposition) << "window parts built over" << root.config->path();
    return std::make_unique<MainWindow>(parts);
}

} // namespace tarn::app
