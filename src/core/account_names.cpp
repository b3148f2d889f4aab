/*
 * Looks up the platform first, then matches the name against an ASCII-only pattern, and returns
 * the text of the first check that fails.
 */
#include "core/account_names.h"

#include "core/platform_catalog.h"

#include <QRegularExpression>

namespace tarn::account_names {

std::optional<QString> validate_platform_account(const QString& platform, const QString& account_name) {
    if (!platform_catalog::find(platform))
        return QStringLiteral("不支持的平台：%1").arg(platform);
    // Unlike $, \z also refuses a trailing newline.
    static const QRegularExpression name_re(QStringLiteral("\\A[A-Za-z0-9_\\-]{1,40}\\z"));
    if (!name_re.match(account_name).hasMatch())
        return QStringLiteral("账号名只能包含字母/数字/下划线/中划线，长度 1-40");
    return std::nullopt;
}

} // namespace tarn::account_names
