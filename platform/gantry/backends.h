#pragma once

// The compiled configuration the request path reads: the route table and
// each backend's servers with their smooth weighted round robin. Built off
// the I/O threads, then shared read-only; only a backend's pick counter
// moves (atomically).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/gantry/config.h"
#include "platform/gantry/dynamic.h"
#include "platform/gantry/rules.h"

namespace zv::platform::gantry {

struct H2Target;

struct ServerRt {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
  std::string host_port;
  std::string pool_key;  // scheme://host:port
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // resolved when the table was built
  // The server as an HTTP/2 request's target, made once with the table so
  // that a request copies none of its strings: in HTTP/2 ("h2c", "https",
  // and "http" for gRPC), and in HTTP/1.1 ("http"); null where the scheme
  // is not served that way.
  std::shared_ptr<const H2Target> h2_target, h1_target;
};

struct BackendRt {
  std::string name;
  std::vector<ServerRt> servers;
  std::vector<uint16_t> sequence;  // smooth weighted round robin, one cycle
  mutable std::atomic<uint64_t> next{0};

  // The next server by weight, or nullptr when the backend has none.
  const ServerRt* Pick() const {
    if (sequence.empty()) return nullptr;
    return &servers[sequence[next.fetch_add(1, std::memory_order_relaxed) % sequence.size()]];
  }
};

// One cycle of smooth weighted round robin, so picks interleave by weight.
std::vector<uint16_t> WrrSequence(const std::vector<int>& weights);

// Splits "scheme://host[:port][/...]"; false when it is not such a URL.
bool ParseServerUrl(const std::string& url, ServerRt& out);
// Sets `srv`'s h2_target and h1_target from its parsed url and endpoints.
void SetH2Targets(ServerRt& srv);

struct Table {
  std::shared_ptr<const Configuration> config;
  std::shared_ptr<const RouteTable> routes;
  std::vector<std::unique_ptr<BackendRt>> backends;
  std::vector<int> frontend_backend;  // by frontend rank

  // The backend a frontend sends to.
  const BackendRt& BackendOf(const CompiledFrontend& fe) const { return *backends[frontend_backend[fe.rank]]; }
};

// Compiles `config`: rules, and servers resolved now (a name that does not
// resolve is resolved again per connection). Servers with a bad URL are
// skipped and reported to `error`.
std::shared_ptr<const Table> BuildTable(Configuration config, const std::vector<std::string>& default_entry_points,
                                        const std::function<void(std::string_view)>& error);

}  // namespace zv::platform::gantry
