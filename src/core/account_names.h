#pragma once

// The rule every stored account name obeys. The name becomes part of the engine's credential
// file name and of its command line, so the pages, the roster and every engine run check it.

#include <QString>

#include <optional>

namespace tarn::account_names {

// The rule's text when the platform is unknown or the name breaks the rule; nullopt otherwise.
std::optional<QString> validate_platform_account(const QString& platform, const QString& account_name);

} // namespace tarn::account_names
