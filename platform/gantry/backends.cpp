#include "platform/gantry/backends.h"

#include <map>

#include <boost/asio/io_context.hpp>

#include "platform/gantry/h2.h"

namespace zv::platform::gantry {

using tcp = boost::asio::ip::tcp;

std::vector<uint16_t> WrrSequence(const std::vector<int>& weights) {
  std::vector<uint16_t> seq;
  int total = 0;
  for (int w : weights) total += w;
  if (total <= 0) return seq;
  std::vector<int> current(weights.size(), 0);
  for (int n = 0; n < total && n < 10000; ++n) {
    size_t best = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
      current[i] += weights[i];
      if (current[i] > current[best]) best = i;
    }
    current[best] -= total;
    seq.push_back(static_cast<uint16_t>(best));
  }
  return seq;
}

bool ParseServerUrl(const std::string& url, ServerRt& out) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  out.url = url;
  out.scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  if (size_t slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  std::string host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (port.empty()) port = out.scheme == "https" ? "443" : "80";
  if (host.empty()) return false;
  out.host = host;
  out.port = port;
  // An IPv6 literal keeps its brackets; the port is named even where the URL
  // left it out (the colons of "[::1]" are not a port's).
  out.host_port = (rest.front() == '[' ? "[" + host + "]" : host) + ":" + port;
  out.pool_key = out.scheme + "://" + out.host_port;
  return true;
}

void SetH2Targets(ServerRt& srv) {
  auto target = [&](const char* kind, bool tls, bool h1) {
    auto t = std::make_shared<H2Target>();
    t->key = kind + srv.host_port;
    t->tls = tls;
    t->h1 = h1;
    t->host = srv.host;
    t->port = srv.port;
    t->endpoints = srv.endpoints;
    t->url = srv.url;
    return t;
  };
  srv.h2_target = nullptr;
  srv.h1_target = nullptr;
  if (srv.scheme == "https") {
    srv.h2_target = target("h2://", true, false);
  } else if (srv.scheme == "h2c" || srv.scheme == "http") {
    srv.h2_target = target("h2c://", false, false);
  }
  if (srv.scheme == "http") srv.h1_target = target("h1://", false, true);
}

std::shared_ptr<const Table> BuildTable(Configuration config, const std::vector<std::string>& default_entry_points,
                                        const std::function<void(std::string_view)>& error) {
  auto table = std::make_shared<Table>();
  table->routes = RouteTable::Build(config, default_entry_points, error);
  std::map<std::string, int> index;
  boost::asio::io_context resolve_ctx;
  tcp::resolver resolver(resolve_ctx);
  for (const auto& [name, b] : config.backends) {
    auto rt = std::make_unique<BackendRt>();
    rt->name = name;
    std::vector<int> weights;
    for (const auto& [sname, s] : b.servers) {
      ServerRt srv;
      if (!ParseServerUrl(s.url, srv)) {
        error("Skipping server " + sname + " of backend " + name + ": bad url '" + s.url + "'");
        continue;
      }
      boost::system::error_code ec;
      auto results = resolver.resolve(srv.host, srv.port, ec);
      if (!ec) {
        for (const auto& r : results) srv.endpoints.push_back(r.endpoint());
      }
      SetH2Targets(srv);
      rt->servers.push_back(std::move(srv));
      weights.push_back(s.weight > 0 ? s.weight : 1);
    }
    rt->sequence = WrrSequence(weights);
    index[name] = static_cast<int>(table->backends.size());
    table->backends.push_back(std::move(rt));
  }
  for (const auto& f : table->routes->frontends()) table->frontend_backend.push_back(index.at(f.backend));
  table->config = std::make_shared<const Configuration>(std::move(config));
  return table;
}

}  // namespace zv::platform::gantry
