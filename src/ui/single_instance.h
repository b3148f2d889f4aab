#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace tarn {

// One running instance per data folder: a lock file in the data folder, and a local socket
// through which a second start asks the first to show its window.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString& data_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Claim { Acquired, HeldByOther, Failed };
    // Acquired when this process now owns the data folder (a stale lock left by a crash is taken
    // over); Failed when the lock file cannot be written at all.
    Claim acquire();
    QString lock_path() const;
    // Why a Failed claim failed, for the start-up failure box.
    QString failure_text() const;
    // Asks the owner to show its window; true when it answered.
    bool notify_running_instance();
    // Starts listening for show requests (owner only).
    void listen();

    static QString server_name(const QString& data_dir);

signals:
    void show_requested();

private:
    QString _data_dir;
    QLockFile _lock;
    QLocalServer* _server = nullptr;
};

} // namespace tarn
