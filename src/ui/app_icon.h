#pragma once

#include <QIcon>

namespace tarn {

// The app's mark in every size it is drawn at: window, taskbar, tray and dialogs.
QIcon app_icon();

} // namespace tarn
