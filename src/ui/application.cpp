/*
 * Wraps event delivery so that an exception leaving a handler is logged and shown in an error box,
 * and the event loop goes on.
 */
#include "ui/application.h"

#include "core/errors.h"
#include "ui/dialogs.h"

#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcApplication, "tarn.ui.application")

namespace tarn {

namespace {

// The two texts differ on purpose: `shown` is for the user, `logged` for the log. A null receiver
// is logged as "-".
void report(QObject* receiver, const QString& shown, const QString& logged) {
    qCCritical(lcApplication).noquote()
        << QStringLiteral("未处理的错误（%1）：%2")
               .arg(receiver ? QString::fromLatin1(receiver->metaObject()->className()) : QStringLiteral("-"),
                    logged);
    dialogs::critical(nullptr, QStringLiteral("操作失败"), shown);
}

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const Error& e) {
        report(receiver, e.user_text(), e.message());
    } catch (const std::exception& e) {
        report(receiver, QStringLiteral("操作未能完成：%1").arg(QString::fromUtf8(e.what())),
               QString::fromUtf8(e.what()));
    }
    // After an error the event is reported as not handled.
    return false;
}

} // namespace tarn
