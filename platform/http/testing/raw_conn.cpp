#include "platform/http/testing/raw_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace zv::platform::http::testing {

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawConn::Fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawConn::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto pos = pending_.find(text); pos != std::string::npos) {
      std::string out = pending_.substr(0, pos + text.size());
      pending_.erase(0, pos + text.size());
      return out;
    }
    if (!Fill(deadline)) return "";
  }
}

namespace {

// The length of the first whole response in `buf`, 0 while it is incomplete.
std::size_t CompleteResponse(const std::string& buf) {
  std::size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::size_t body = head_end + 4;
  std::string lower;
  for (std::size_t i = 0; i < body; ++i) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(buf[i]))));
  bool no_body = lower.find(" 204 ") != std::string::npos || lower.find(" 304 ") != std::string::npos;
  if (no_body) return body;
  if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    std::size_t total = body + std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    return buf.size() >= total ? total : 0;
  }
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::size_t pos = body;
    while (true) {
      std::size_t line_end = buf.find("\r\n", pos);
      if (line_end == std::string::npos) return 0;
      std::size_t size = std::strtoul(buf.c_str() + pos, nullptr, 16);
      std::size_t next = line_end + 2 + size + 2;
      if (buf.size() < next) return 0;
      if (size == 0) return next;
      pos = next;
    }
  }
  return body;
}

}  // namespace

std::string RawConn::ReadResponse(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (std::size_t n = CompleteResponse(pending_); n != 0) {
      std::string out = pending_.substr(0, n);
      pending_.erase(0, n);
      return out;
    }
    if (!Fill(deadline)) return "";
  }
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    if (!Fill(deadline) && !closed_) return false;
  }
  return true;
}

}  // namespace zv::platform::http::testing
