#include "engine/publish_adapter.h"

#include "core/app_paths.h"
#include "core/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace tarn::publish_adapter {

namespace {

QString exe_suffix() {
#ifdef Q_OS_WIN
    return QStringLiteral(".exe");
#else
    return {};
#endif
}

bool is_regular_file(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

} // namespace

QString platform_label(const QString& key) {
    for (const auto& p : SUPPORTED_PLATFORMS)
        if (p.key == key)
            return p.label;
    return key;
}

bool is_supported_platform(const QString& key) {
    for (const auto& p : SUPPORTED_PLATFORMS)
        if (p.key == key)
            return true;
    return false;
}

QString publish_action_for_type(const QString& content_type) {
    if (content_type == QLatin1String("video"))
        return QStringLiteral("upload-video");
    if (content_type == QLatin1String("image_note"))
        return QStringLiteral("upload-note");
    return {};
}

QString get_sau_root() {
    const QDir base(app_paths::get_base_dir());
    if (app_paths::is_packaged())
        return base.filePath(QStringLiteral("engine/sau_engine"));
    return base.filePath(QStringLiteral("engine/social-auto-upload"));
}

QString get_data_root() {
    if (app_paths::is_packaged())
        return QDir(app_paths::get_base_dir()).filePath(QStringLiteral("data/engine"));
    return get_sau_root();
}

std::optional<QString> get_engine_exe() {
    if (!app_paths::is_packaged())
        return std::nullopt;
    return QDir(get_sau_root()).filePath(QStringLiteral("sau_engine") + exe_suffix());
}

std::optional<QString> get_python() {
    if (app_paths::is_packaged())
        return std::nullopt;
    const QDir root(get_sau_root());
#ifdef Q_OS_WIN
    const QString venv = root.filePath(QStringLiteral(".venv/Scripts/python.exe"));
#else
    const QString venv = root.filePath(QStringLiteral(".venv/bin/python"));
#endif
    if (QFileInfo(venv).isExecutable())
        return venv;
    for (const QString& name : {QStringLiteral("python3"), QStringLiteral("python")}) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty())
            return found;
    }
    return std::nullopt;
}

std::pair<bool, QString> ensure_engine_ready() {
    if (app_paths::is_packaged()) {
        const QString exe = *get_engine_exe();
        if (!is_regular_file(exe))
            return {false, QStringLiteral("发布引擎缺失：%1（请使用完整分发包，勿单独移动 engine 目录）")
                               .arg(QDir::toNativeSeparators(exe))};
        return {true, {}};
    }
    const QDir root(get_sau_root());
    if (!is_regular_file(root.filePath(QStringLiteral("sau_cli.py"))))
        return {false, QStringLiteral("引擎缺失：%1").arg(QDir::toNativeSeparators(root.path()))};
    const QString conf = root.filePath(QStringLiteral("conf.py"));
    if (!QFileInfo::exists(conf)) {
        const QString example = root.filePath(QStringLiteral("conf.example.py"));
        if (!QFileInfo::exists(example))
            return {false, QStringLiteral("引擎配置模板缺失：%1").arg(QDir::toNativeSeparators(example))};
        QFile source(example);
        if (!QFile::copy(example, conf)) {
            source.open(QIODevice::ReadOnly);
            return {false, QStringLiteral("引擎配置初始化失败：%1").arg(source.errorString())};
        }
    }
    return {true, {}};
}

QString cookie_path(const QString& platform, const QString& account_name) {
    return QDir(QDir(get_data_root()).filePath(QStringLiteral("cookies")))
        .filePath(QStringLiteral("%1_%2.json").arg(platform, account_name));
}

bool cookie_exists(const QString& platform, const QString& account_name) {
    return is_regular_file(cookie_path(platform, account_name));
}

std::optional<QString> validate_platform_account(const QString& platform, const QString& account_name) {
    if (!is_supported_platform(platform))
        return QStringLiteral("不支持的平台：%1").arg(platform);
    static const QRegularExpression name_re(QStringLiteral("\\A[A-Za-z0-9_\\-]{1,40}\\z"));
    if (!name_re.match(account_name).hasMatch())
        return QStringLiteral("账号名只能包含字母/数字/下划线/中划线，长度 1-40");
    return std::nullopt;
}

std::optional<QStringList> build_engine_command(const QString& platform, const QString& action,
                                                const QString& account_name, const QStringList& extra) {
    QStringList cmd;
    if (app_paths::is_packaged()) {
        cmd << *get_engine_exe();
    } else {
        const auto python = get_python();
        if (!python)
            return std::nullopt;
        cmd << *python << QDir::toNativeSeparators(QDir(get_sau_root()).filePath(QStringLiteral("sau_cli.py")));
    }
    cmd << platform << action << QStringLiteral("--account") << account_name << extra;
    return cmd;
}

std::optional<QStringList> build_login_command(const QString& platform, const QString& account_name) {
    return build_engine_command(platform, QStringLiteral("login"), account_name, {QStringLiteral("--headed")});
}

std::optional<QStringList> build_check_command(const QString& platform, const QString& account_name) {
    return build_engine_command(platform, QStringLiteral("check"), account_name);
}

QProcessEnvironment child_environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    return env;
}

} // namespace tarn::publish_adapter
