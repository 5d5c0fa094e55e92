// HTTP dates: the IMF-fixdate form that HTTP/1.1 writes ("Sun, 06 Nov 1994
// 08:49:37 GMT") and the two older forms a recipient still has to read.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform::http {

// `t` in IMF-fixdate form, in UTC, whole seconds (a fraction is dropped).
std::string FormatHttpDate(std::chrono::system_clock::time_point t);

// The time of an HTTP date in any of its three forms: IMF-fixdate, RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime ("Sun Nov  6 08:49:37 1994").
// nullopt when `text` is none of them or names no real day or time. A
// two-digit year is the one with those last digits that lies within 50 years
// of `now`'s year, never more than 50 years ahead (RFC 9110 5.6.7).
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(
    std::string_view text, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zv::platform::http
