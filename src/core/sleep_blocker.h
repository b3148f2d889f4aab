#pragma once

// Asks the system not to sleep while work is due. Windows: SetThreadExecutionState on the thread
// that holds it (the GUI thread). Linux: a logind inhibitor held by `systemd-inhibit` for as long as
// its standard input stays open, so it also ends when this application dies. Elsewhere, or where
// neither exists, holding does nothing and says so once in the log.

#include <QObject>
#include <QString>

#include <optional>

class QProcess;

namespace tarn {

class SleepBlocker final : public QObject {
    Q_OBJECT
public:
    explicit SleepBlocker(QObject* parent = nullptr);
    ~SleepBlocker() override;

    // Holds (or keeps holding) with this reason; the reason shows in the system's list of inhibitors.
    void hold(const QString& why);
    void release();
    bool held() const { return _held; }

    // True on mains power, false on battery, nullopt when the system does not say (a desktop).
    static std::optional<bool> on_mains_power();

private:
    bool _held = false;
    QString _why;
    QProcess* _inhibitor = nullptr;
    bool _unsupported_said = false;
};

} // namespace tarn
