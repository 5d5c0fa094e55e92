// Base64 as JWS and PEM use it: the URL-safe alphabet without padding for the
// three parts of a compact token (RFC 7515), and the standard alphabet with
// padding for keys and certificates carried inside claims.
//
// Byte strings are carried in std::string. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::platform::jws {

// URL-safe Base64 of `data` without "=" padding.
std::string Base64UrlEncode(std::string_view data);

// Decodes URL-safe Base64 without padding. Any "=", white space or character
// outside the alphabet, and a length that leaves one dangling character, fail
// with "illegal base64 data at input byte %d" (kind kInvalidArgument).
Result<std::string> Base64UrlDecode(std::string_view text);

// Standard Base64 of `data` with "=" padding.
std::string Base64StdEncode(std::string_view data);

// Decodes standard Base64 with padding: whole four-character groups, "=" only
// to complete the last one. Line breaks ("\r", "\n") are skipped. Errors as
// Base64UrlDecode.
Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace zv::platform::jws
