#pragma once

#include <memory>

namespace tarn {

class AppConfig;
class MainWindow;
class PublishScheduler;
class Settings;

namespace app {

// The objects the whole application shares, each built once here and handed to whoever needs
// it. Members go in reverse order: the scheduler before the settings it reads, the settings
// before the file under them. The window, built last, must go before all of them.
struct Root {
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<PublishScheduler> scheduler;

    Root();
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
};

// Reads config.json, the one time it is read, and logs the values it refuses. From here on the
// login controller reads these settings too.
void build_settings(Root& root);
// The scheduler over the shared settings; not started.
void build_scheduler(Root& root);
// The window over the shared parts, with the alerts and health checks it then owns.
std::unique_ptr<MainWindow> build_window(Root& root);

} // namespace app
} // namespace tarn
