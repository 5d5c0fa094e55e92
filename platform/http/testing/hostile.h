// Requests a hostile client sends, for tests of real programs that must
// answer them and go on serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::platform::http::testing {

// Sends GET `target` with one header value of `value_bytes` bytes to
// 127.0.0.1:`port` and returns what was answered ("" when the connection
// closed without an answer).
std::string SendHugeHeaderValue(int port, std::string_view target, std::size_t value_bytes = 70 * 1024);

// Sends the head of a POST to `target` that declares `declared` body bytes
// (with `headers`, each line ending in CRLF) and then up to 16 MiB of it
// while the connection stays open; returns the answer that came within
// `limit` ("" when none came) and sets `closed` when the server then closed.
std::string SendLargeUpload(int port, std::string_view target, std::uint64_t declared, bool& closed,
                            std::string_view headers = {}, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The status of GET `target` on a fresh connection, 0 when no answer came
// within `limit`.
int PingStatus(int port, std::string_view target, std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace zv::platform::http::testing
