#pragma once

#include <QApplication>

namespace tarn {

// The application object. Every page catches the errors of its own actions and names the action
// in its box; this is the net under them: an error that still leaves an event handler, a slot or
// a timer is logged and shown instead of ending the process.
class Application final : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace tarn
