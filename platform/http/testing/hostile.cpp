#include "platform/http/testing/hostile.h"

#include <cstdlib>

#include "platform/http/testing/raw_conn.h"

namespace zv::platform::http::testing {

std::string SendHugeHeaderValue(int port, std::string_view target, std::size_t value_bytes) {
  RawConn conn(port);
  conn.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Huge: " + std::string(value_bytes, 'h') +
            "\r\n\r\n");
  std::string answer = conn.ReadResponse(std::chrono::seconds(10));
  if (answer.empty()) (void)conn.WaitClosed(std::chrono::seconds(10));
  return answer.empty() ? conn.Pending() : answer;
}

std::string SendLargeUpload(int port, std::string_view target, std::uint64_t declared, bool& closed,
                            std::string_view headers, std::chrono::milliseconds limit) {
  RawConn conn(port);
  conn.Send("POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
  std::string answer = conn.ReadResponse(limit);
  const std::string piece(1 << 20, '{');
  for (int i = 0; i < 16 && !conn.WaitClosed(std::chrono::milliseconds(0)); ++i) conn.Send(piece);
  closed = conn.WaitClosed(limit);
  return answer;
}

int PingStatus(int port, std::string_view target, std::chrono::milliseconds limit) {
  try {
    RawConn conn(port);
    conn.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answer = conn.ReadResponse(limit);
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
    return std::atoi(answer.c_str() + 9);
  } catch (const std::exception&) {
    return 0;  // refused: nothing listens any more
  }
}

}  // namespace zv::platform::http::testing
