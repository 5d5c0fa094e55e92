// What counts as a secret in configuration, and how secrets are hidden in
// texts that are logged or bundled.
#pragma once

#include <string>
#include <string_view>

namespace zv::commons::utils::stringutil {

// The text that replaces a secret.
inline constexpr std::string_view kMask = "*****";

// Whether a configuration key holds a secret: its last "."-separated part
// ends in key, password, secret or token, in any case.
bool IsSecretKey(std::string_view key);

// `text` with the password of every "scheme://user:password@host" in it
// replaced by kMask; a lone user part ("scheme://token@host") is often a
// token and is masked whole.
std::string MaskUrlCredentials(std::string_view text);

}  // namespace zv::commons::utils::stringutil
