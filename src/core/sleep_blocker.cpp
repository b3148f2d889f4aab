/*
 * Keeps the system awake between hold and release, and tells whether the machine runs on mains
 * power. On Windows a hold is a flag on the calling thread; elsewhere it is a child process,
 * systemd-inhibit running cat, and the lock lasts as long as that child. _held says whether a hold
 * is in force, and _unsupported_said stops further tries once the inhibitor is absent or has ended
 * on its own.
 */
#include "core/sleep_blocker.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

Q_LOGGING_CATEGORY(lcSleepBlocker, "tarn.core.sleep_blocker")

namespace tarn {

SleepBlocker::SleepBlocker(QObject* parent) : QObject(parent) {}

SleepBlocker::~SleepBlocker() {
    release();
}

void SleepBlocker::hold(const QString& why) {
    if (_held && why == _why)
        return;
    const bool renew = _held;
    _why = why;
#ifdef Q_OS_WIN
    Q_UNUSED(renew);
    // ES_CONTINUOUS keeps the request in force until the same thread makes another call with that
    // flag, so release has to run on the thread that held.
    if (!SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED)) {
        qCWarning(lcSleepBlocker).noquote()
            << QStringLiteral("无法阻止系统睡眠（错误 %1）").arg(GetLastError());
        return;
    }
    _held = true;
#else
    // The reason is an argument of the child and cannot change while it runs, so the old child is
    // ended first; for a moment no lock is held.
    if (renew)
        release();
    const QString program =
        _unsupported_said ? QString() : QStandardPaths::findExecutable(QStringLiteral("systemd-inhibit"));
    if (program.isEmpty()) {
        if (!_unsupported_said)
            qCInfo(lcSleepBlocker).noquote() << QStringLiteral("本机没有 systemd-inhibit，无法阻止系统睡眠");
        _unsupported_said = true;
        return;
    }
    _inhibitor = new QProcess(this);
    _inhibitor->setProgram(program);
    // `cat` ends when our end of its input closes: on release, and when this application dies.
    _inhibitor->setArguments({QStringLiteral("--what=sleep:idle"), QStringLiteral("--who=岚帆 Tarn"),
                              QStringLiteral("--why=") + why, QStringLiteral("--mode=block"),
                              QStringLiteral("cat")});
    _inhibitor->setStandardOutputFile(QProcess::nullDevice());
    // Without logind (a container, another init) it ends at once: say why once, and stop trying.
    connect(_inhibitor, &QProcess::finished, this, [this, inhibitor = _inhibitor] {
        // A late signal from a child that is no longer the current one must not clear its
        // successor.
        if (inhibitor != _inhibitor)
            return;
        qCInfo(lcSleepBlocker).noquote()
            << QStringLiteral("无法阻止系统睡眠：%1")
                   .arg(QString::fromLocal8Bit(inhibitor->readAllStandardError()).trimmed());
        _unsupported_said = true;
        _held = false;
        // Not a plain delete, since this runs inside the child's own signal.
        _inhibitor->deleteLater();
        _inhibitor = nullptr;
    });
    _inhibitor->start();
    if (!_inhibitor->waitForStarted(3000)) {
        qCWarning(lcSleepBlocker).noquote()
            << QStringLiteral("无法阻止系统睡眠：%1").arg(_inhibitor->errorString());
        delete _inhibitor;
        _inhibitor = nullptr;
        return;
    }
    _held = true;
#endif
    qCInfo(lcSleepBlocker).noquote() << QStringLiteral("已阻止系统睡眠：%1").arg(why);
}

void SleepBlocker::release() {
    if (!_held)
        return;
    _held = false;
#ifdef Q_OS_WIN
    SetThreadExecutionState(ES_CONTINUOUS);
#else
    if (_inhibitor) {
        // Disconnected first: otherwise this wanted end would reach the finished handler, which
        // marks the system as unsupported.
        _inhibitor->disconnect(this);
        _inhibitor->closeWriteChannel();
        if (!_inhibitor->waitForFinished(2000)) {
            _inhibitor->kill();
            _inhibitor->waitForFinished(1000);
        }
        delete _inhibitor;
        _inhibitor = nullptr;
    }
#endif
    qCInfo(lcSleepBlocker).noquote() << QStringLiteral("不再阻止系统睡眠");
}

std::optional<bool> SleepBlocker::on_mains_power() {
#ifdef Q_OS_WIN
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status) || status.ACLineStatus == 255)
        return std::nullopt;
    return status.ACLineStatus == 1;
#elif defined(Q_OS_LINUX)
    const QDir supplies(QStringLiteral("/sys/class/power_supply"));
    bool battery = false;
    // One online mains supply decides at once, while a battery counts only after the whole list is
    // read. An offline Mains entry beside a Battery entry gives false; with neither, the answer is
    // nullopt.
    for (const QString& name : supplies.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile type(supplies.filePath(name + QStringLiteral("/type")));
        QFile online(supplies.filePath(name + QStringLiteral("/online")));
        if (!type.open(QIODevice::ReadOnly))
            continue;
        const QByteArray kind = type.readAll().trimmed();
        if (kind == "Battery")
            battery = true;
        else if (kind == "Mains" && online.open(QIODevice::ReadOnly) && online.readAll().trimmed() == "1")
            return true;
    }
    return battery ? std::optional<bool>(false) : std::nullopt;
#else
    return std::nullopt;
#endif
}

} // namespace tarn
