#pragma once

// A connection of the engine, client or upstream side: TCP, or TLS over TCP.
// Beast reads and writes it as any stream. Time-outs are deadlines that the
// worker's sweeper enforces by closing the socket, so the request path arms
// no timer. Not thread-safe: a connection lives on one worker's thread.

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/core/result.h"
#include "platform/gantry/config.h"

namespace zv::platform::gantry {

using SteadyClock = std::chrono::steady_clock;

class Conn {
 public:
  using tcp = boost::asio::ip::tcp;
  using TlsStream = boost::asio::ssl::stream<tcp::socket>;
  using executor_type = tcp::socket::executor_type;

  explicit Conn(tcp::socket s) : tcp_(std::move(s)) {}
  Conn(tcp::socket s, boost::asio::ssl::context& ctx) : tls_(std::make_unique<TlsStream>(std::move(s), ctx)) {}

  executor_type get_executor() { return socket().get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *tcp_; }
  TlsStream* tls() { return tls_.get(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_read_some(b, std::forward<Token>(token));
    return tcp_->async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_write_some(b, std::forward<Token>(token));
    return tcp_->async_write_some(b, std::forward<Token>(token));
  }

  // Arms the deadline `d` from now; zero or less disarms it.
  void Expire(std::chrono::nanoseconds d) {
    deadline_ = d > std::chrono::nanoseconds::zero() ? SteadyClock::now() + d : SteadyClock::time_point::max();
  }
  void ExpireNever() { deadline_ = SteadyClock::time_point::max(); }
  // Called by the sweeper: closes the socket once the deadline has passed.
  void CheckDeadline(SteadyClock::time_point now) {
    if (now < deadline_) return;
    deadline_ = SteadyClock::time_point::max();
    timed_out_ = true;
    Close();
  }
  bool timed_out() const { return timed_out_; }

  // What the socket holds for reading, without taking it: nothing (kQuiet),
  // bytes (kData), or its end or an error (kEnded). One system call.
  enum class Pending { kQuiet, kData, kEnded };
  Pending Peek() {
    char probe;
    const ssize_t r = ::recv(socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return Pending::kData;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Pending::kQuiet;
    return Pending::kEnded;
  }

  void Close() {
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }


 private:
  std::optional<tcp::socket> tcp_;
  std::unique_ptr<TlsStream> tls_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  bool timed_out_ = false;
};

// The TLS context of an entry point: its certificates and minimum version
// ("VersionTLS10".."VersionTLS13"; empty keeps the library's floor). Selects
// h2, else http/1.1, by ALPN.
zv::Result<std::shared_ptr<boost::asio::ssl::context>> ServerTlsContext(const TlsConfig& tls);

// The TLS context of upstream connections: peers are verified against
// `root_cas` (file paths or PEM texts; the system store when empty) unless
// `insecure_skip_verify`. Offers h2 by ALPN when `h2`, else http/1.1.
zv::Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext(const std::vector<std::string>& root_cas,
                                                                         bool insecure_skip_verify, bool h2 = false);

}  // namespace zv::platform::gantry
