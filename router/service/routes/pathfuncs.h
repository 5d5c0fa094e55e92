// The functions that turn a registration's match pattern and replacement
// into the rule texts of the proxy engine's route files, and the check that a
// pattern can be carried by those rules at all.
//
// All are pure functions of their arguments, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/router/registry/registry.h"
#include "platform/core/result.h"

namespace zv::router::service::routes {

// A path template for a "Path:" rule: every non-empty "/"-separated part p
// at position i becomes "{part<i>:p}" (/metadata/(.*) gives
// /{part0:metadata}/{part1:(.*)}); a trailing "/" is kept. The text is the
// rule's value: backslashes stay single, the TOML writer escapes them.
std::string RegexToPath(std::string_view pattern);

// The literal prefix of a pattern: a trailing ".*", then "(.*)", and every
// backslash removed, with one leading "/" (/metadata/(.*) gives /metadata/).
std::string PathStrip(std::string_view pattern);

// False when the pattern ends with ".*" or "(.*)".
bool IsExactMatch(std::string_view pattern);

// The prefix to put in front of the forwarded path, or "" for none
// (/api/$1 gives /api, /$1 gives "").
std::string AddPrefix(std::string_view pattern, std::string_view replacement);

// "http" for HTTP1, "h2c" for HTTP2; anything else fails with
// "unsupported protocol '%s'".
zv::Result<std::string> SchemeString(::zv::api::router::registry::EndpointProtocol protocol);

inline std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }

// The path as it must stand in a TOML string of the engine's configuration:
// backslashes doubled when the operating system in force (the value of
// ZV_ROUTER_TEST_OVERRIDE_OS when set, else "linux") is "windows".
std::string NormalizeFilePath(std::string_view path);

// A value as an error message names it: at most `limit` bytes, then "...".
std::string Clip(std::string_view value, std::size_t limit = 128);

// Whether a match pattern and its replacement can be written as route rules
// that mean what they say: a literal path (escaped characters allowed, "."
// read as itself), optionally followed by ".*" or "(.*)"; no character that
// the engine reads as a separator or a template ("," ";" "{" "}"), no blank
// or non-ASCII character; nothing under "/router/" or "/com.zorvik.router."
// (the router's own paths); a replacement that is a literal path, ending in
// "$1" when the pattern is a prefix; an exact pattern begins with "/". Fails
// with a message that names the refused value (cut by Clip). The pattern
// must already be a valid regular expression.
zv::Status CheckRoutePath(std::string_view match, std::string_view replace);

// Whether a node id can stand in a header rule ("Headers: name,value"):
// ASCII letters, digits and "-._~:@" only.
bool IsSafeNodeId(std::string_view node_id);

// The host part of a backend url for `ip`: a host name or IPv4 address as it
// stands, an IPv6 address in brackets; empty when `ip` is neither.
std::string UrlHost(std::string_view ip);

}  // namespace zv::router::service::routes
