#pragma once

#include <QString>
#include <QStringList>

namespace tarn::ui {

// Folders searched for Qt's own catalogues, in order: a `translations` folder beside the
// executable (the Windows package carries its copy there), then the Qt installation's.
QStringList qt_translation_dirs();

// Installs Qt's zh_CN catalogue on the application so that Qt's own texts (the buttons of
// message boxes, the context menus of text fields) read in Chinese. Returns the file loaded,
// or an empty text when none was found; the application then runs with Qt's English texts.
QString install_qt_translations();

} // namespace tarn::ui
