#pragma once

// Per-test world: a throw-away base folder (data folder, database, engine root) and helpers
// to install the engine simulator into it and to write settings.

#include "core/app_paths.h"
#include "db/database.h"
#include "db/integrity.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest/QTest>

namespace tarn::test {

// Whole file, or empty when it cannot be read.
inline QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes (replaces) a file, creating its folder.
inline void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(bytes);
}

// The simulator's run log: one JSON object per engine start, in order.
inline QList<QJsonObject> sim_runs(const QString& engine_root) {
    QList<QJsonObject> out;
    QFile f(QDir(engine_root).filePath(QStringLiteral("sim_runs.jsonl")));
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
    return out;
}

// A run.log's text with LF line ends. On Windows the file must end every line with CR LF, the
// engine's own line ends included (no bare LF, no CR CR LF); one that does not reads as a marker
// that no expected text starts with.
inline QString run_log_text(const QString& path) {
    QByteArray bytes = read_file(path);
#ifdef Q_OS_WIN
    const qsizetype lines = bytes.count('\n');
    if (bytes.count("\r\n") != lines || bytes.contains("\r\r\n"))
        return QStringLiteral("<line ends not CR LF>") + QString::fromUtf8(bytes);
    bytes.replace("\r\n", "\n");
#endif
    return QString::fromUtf8(bytes);
}

// The interpreter of the engine's own virtual environment (development layout).
inline QString venv_python(const QString& engine_root) {
#ifdef Q_OS_WIN
    return QDir(engine_root).filePath(QStringLiteral(".venv/Scripts/python.exe"));
#else
    return QDir(engine_root).filePath(QStringLiteral(".venv/bin/python"));
#endif
}

// Puts a file in the interpreter's place that cannot be started.
inline bool make_unstartable_python(const QString& engine_root) {
    const QString path = venv_python(engine_root);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
#ifdef Q_OS_WIN
    f.write("not a program\n"); // no execute bit here: a file that is no program fails the same way
#else
    f.write("#!/nonexistent/interpreter\n");
#endif
    f.close();
    return f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

// Environment of the real application started on `base`, offscreen.
inline QProcessEnvironment app_env(const QString& base) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARN_BASE_DIR"), base);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

class TempBase {
public:
    TempBase() {
        Q_ASSERT(_dir.isValid());
        _previous = qgetenv("TARN_BASE_DIR");
        qputenv("TARN_BASE_DIR", _dir.path().toUtf8());
        app_paths::set_packaged_override(std::nullopt);
        // Damage met by an earlier test's database must not hold this one's publishing.
        db_integrity::Guard::instance().reset();
    }
    ~TempBase() {
        if (Database::has_instance())
            Database::instance().close();
        app_paths::set_packaged_override(std::nullopt);
        if (_previous.isEmpty())
            qunsetenv("TARN_BASE_DIR");
        else
            qputenv("TARN_BASE_DIR", _previous);
    }
    TempBase(const TempBase&) = delete;
    TempBase& operator=(const TempBase&) = delete;

    QString path() const { return _dir.path(); }
    QString file(const QString& rel) const { return QDir(_dir.path()).filePath(rel); }
    QString data(const QString& rel = {}) const {
        const QString d = QDir(_dir.path()).filePath(QStringLiteral("data"));
        return rel.isEmpty() ? d : QDir(d).filePath(rel);
    }

    // Writes data/config.json with the given JSON text.
    void write_config(const QByteArray& json) const {
        QDir().mkpath(data());
        QFile f(data(QStringLiteral("config.json")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
    }

    // Development layout: engine/social-auto-upload/{sau_cli.py, conf.example.py}.
    QString install_dev_engine(bool with_conf_example = true) const {
        const QString root = file(QStringLiteral("engine/social-auto-upload"));
        QDir().mkpath(root);
        copy_script(QDir(root).filePath(QStringLiteral("sau_cli.py")));
#ifdef Q_OS_WIN
        // No Python here: the native simulator stands in for the tree's interpreter and runs the
        // script's contract with the script's folder as its data root.
        QDir().mkpath(QDir(root).filePath(QStringLiteral(".venv/Scripts")));
        copy_native(QDir(root).filePath(QStringLiteral(".venv/Scripts/python.exe")));
#endif
        if (with_conf_example) {
            QFile conf(QDir(root).filePath(QStringLiteral("conf.example.py")));
            if (conf.open(QIODevice::WriteOnly))
                conf.write("# simulator configuration template\nLOCAL_CHROME_HEADLESS = True\n");
        }
        return root;
    }

    // Packaged layout: engine/sau_engine/sau_engine (the executable).
    QString install_packaged_engine() const {
        const QString root = file(QStringLiteral("engine/sau_engine"));
        QDir().mkpath(root);
#ifdef Q_OS_WIN
        const QString exe = QDir(root).filePath(QStringLiteral("sau_engine.exe"));
        copy_native(exe);
#else
        const QString exe = QDir(root).filePath(QStringLiteral("sau_engine"));
        copy_script(exe);
#endif
        QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
        return root;
    }

private:
    static void copy_script(const QString& target) {
        QFile::remove(target);
        QFile::copy(QStringLiteral(TARN_TEST_SIMULATOR), target);
        QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ExeUser);
    }

    static void copy_native(const QString& target) {
        QFile::remove(target);
        QFile::copy(QStringLiteral(TARN_TEST_NATIVE_SIMULATOR), target);
    }

    QTemporaryDir _dir;
    QByteArray _previous;
};

} // namespace tarn::test
