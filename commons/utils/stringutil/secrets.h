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

// `text` with the value of every "password", "passwd" or "pwd" setting in it
// (a key ending in one of them, in any case, then "=", blanks allowed around
// it) replaced by `mask`: the key/value form of PostgreSQL and ODBC
// ("password=s3cret", "password = 'it''s'", "Pwd={a;b}"), and the parameters
// of URLs and JDBC strings ("?password=...&", ";password=...;"), anywhere in
// the text. A quoted or braced value keeps its quotes or braces; a bare one
// ends at a blank, "&" or ";".
std::string MaskPasswordValues(std::string_view text, std::string_view mask = kMask);

}  // namespace zv::commons::utils::stringutil
