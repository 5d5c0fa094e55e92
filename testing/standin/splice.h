// A TCP listener that serves HTTP/1.1 and HTTP/2 (h2c, as gRPC speaks it) on
// one port: it reads the first bytes of each connection, and a connection
// that opens with the HTTP/2 connection preface is passed to one loopback
// port, anything else to another. Bytes are copied both ways unchanged.
//
// Start() and Stop() are called once each, from any thread.
#pragma once

#include <atomic>
#include <vector>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/core/result.h"

namespace zv::testing::standin {

// The preface every HTTP/2 client sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Which backend a connection that began with `head` goes to; nullopt while
// `head` is a proper beginning of the preface (more bytes are needed).
enum class Protocol { kHttp1, kHttp2 };
std::optional<Protocol> Classify(std::string_view head);

class SplicingListener {
 public:
  SplicingListener(int http1_port, int http2_port) : http1_port_(http1_port), http2_port_(http2_port) {}
  ~SplicingListener() { Stop(); }
  SplicingListener(const SplicingListener&) = delete;
  SplicingListener& operator=(const SplicingListener&) = delete;

  // Listens on `address` ("host:port", "[v6]:port" or ":port" for every
  // interface; port 0 picks one) and starts accepting.
  Status Start(const std::string& address);
  // "host:port" actually bound.
  std::string Address() const { return bound_; }
  int Port() const { return port_; }
  // Closes the listener and every connection, and waits for their threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int client);
  void Untrack(int fd);
  // Joins the connection threads that have ended.
  void JoinFinished();

  const int http1_port_;
  const int http2_port_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string bound_;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_;                       // guarded by mu_; sockets of live connections, both ends
  std::vector<std::thread> threads_;         // guarded by mu_; one per connection
  std::vector<std::thread::id> finished_;    // guarded by mu_; threads of threads_ that have ended

};

}  // namespace zv::testing::standin
