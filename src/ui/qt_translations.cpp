/*
 * Finds Qt's Chinese catalogue in a short list of folders and installs the first that loads,
 * logging a warning with the searched folders if none does.
 */
#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QTranslator>

Q_LOGGING_CATEGORY(lcTranslations, "tarn.ui.qt_translations")

namespace tarn::ui {

QStringList qt_translation_dirs() {
    QStringList dirs;
    dirs << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations"));
    const QString installed = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Both paths can name the same folder, which is then searched once.
    if (!installed.isEmpty() && !dirs.contains(installed))
        dirs << installed;
    return dirs;
}

QString install_qt_translations() {
    // The interface is Chinese whatever the system locale says, so the catalogue is chosen by
    // name rather than by QLocale::system().
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    for (const QString& dir : qt_translation_dirs()) {
        // The application does not take ownership on install, so it is made the parent to keep the
        // translator alive. It must therefore exist before this call.
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"), dir) &&
            QCoreApplication::installTranslator(translator))
            return translator->filePath();
        delete translator;
    }
    qCWarning(lcTranslations).noquote()
        << QStringLiteral("未找到 Qt 中文翻译（qtbase_zh_CN.qm），对话框按钮将显示英文；已查找：%1")
               .arg(qt_translation_dirs().join(QStringLiteral("；")));
    return {};
}

} // namespace tarn::ui
