#pragma once

#include <QWidget>

namespace tarn {

class AppConfig;
// Stand-in until the page is built.
class SettingsPage final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPage(AppConfig* config, QWidget* parent = nullptr);

};

} // namespace tarn
