#include "platform/gantry/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/format/format.h"
#include "platform/gantry/rules.h"

namespace zv::platform::gantry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Internal router

namespace {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

}  // namespace

void InternalRouter::Handle(std::vector<std::string> methods, std::string path, ApiHandler handler) {
  routes_.push_back(Entry{std::move(methods), SplitPath(path), std::move(handler)});
}

InternalRouter::Found InternalRouter::Find(std::string_view method, std::string_view path) const {
  Found found;
  std::vector<std::string> segs = SplitPath(path);
  for (const Entry& e : routes_) {
    if (e.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& t = e.segments[i];
      if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
        if (segs[i].empty()) ok = false;
        else params[t.substr(1, t.size() - 2)] = segs[i];
      } else {
        ok = t == segs[i];
      }
    }
    if (!ok) continue;
    bool method_ok = std::find(e.methods.begin(), e.methods.end(), method) != e.methods.end();
    if (!method_ok) {
      found.method_mismatch = true;
      continue;
    }
    found.handler = &e.handler;
    found.method_mismatch = false;
    found.params = std::move(params);
    return found;
  }
  return found;
}

// ---------------------------------------------------------------------------
// Compiled configuration

namespace {

struct ServerRt {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
  std::string host_port;
  std::vector<tcp::endpoint> endpoints;  // resolved when the table was built
};

struct BackendRt {
  std::string name;
  std::vector<ServerRt> servers;
  std::vector<uint16_t> sequence;  // smooth weighted round robin, one cycle
  mutable std::atomic<uint64_t> next{0};

  const ServerRt* Pick() const {
    if (sequence.empty()) return nullptr;
    return &servers[sequence[next.fetch_add(1, std::memory_order_relaxed) % sequence.size()]];
  }
};

// One cycle of smooth weighted round robin, so picks interleave by weight.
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
  out.host_port = rest.find(':') == std::string::npos ? rest + ":" + port : rest;
  return true;
}

}  // namespace

struct Table {
  std::shared_ptr<const Configuration> config;
  std::shared_ptr<const RouteTable> routes;
  std::vector<std::unique_ptr<BackendRt>> backends;
  std::vector<int> frontend_backend;  // by frontend rank
};

struct Snapshot {
  std::shared_ptr<const Table> table;
  std::shared_ptr<const AccessLogFields> fields;
};

// ---------------------------------------------------------------------------
// Server internals

namespace {

const char* const kHopHeaders[] = {"Connection", "Keep-Alive",        "Proxy-Connection", "Proxy-Authenticate",
                                   "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

template <class Fields>
void RemoveHopByHop(Fields& f) {
  // Headers named in Connection are hop-by-hop too.
  auto conn = f.find(http::field::connection);
  if (conn != f.end()) {
    std::string tokens(conn->value());
    size_t i = 0;
    while (i < tokens.size()) {
      size_t comma = tokens.find(',', i);
      if (comma == std::string::npos) comma = tokens.size();
      std::string_view t(tokens.data() + i, comma - i);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      if (!t.empty()) f.erase(t);
      i = comma + 1;
    }
  }
  for (const char* h : kHopHeaders) f.erase(h);
}

std::string Rfc3339(std::chrono::system_clock::time_point t, bool utc) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  out += frac;
  if (utc) {
    out += 'Z';
  } else {
    long off = tm.tm_gmtoff;
    std::snprintf(frac, sizeof frac, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(std::labs(off) / 3600 % 100),
                  static_cast<int>((std::labs(off) % 3600) / 60));
    out += frac;
  }
  return out;
}

uint64_t RandomId() {
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
  uint64_t v = 0;
  while (v == 0) v = rng();
  return v;
}

std::string Hex(uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return std::string(buf, n);
}

bool IsTimeout(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// Runs `fn` on `pool` and resumes the coroutine on its own executor.
// Not a coroutine itself: GCC 12 mishandles lambdas passed by value into
// coroutine frames.
template <class Fn>
auto RunOnPool(asio::thread_pool& pool, Fn fn) {
  return asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr)>(
      [&pool, fn = std::move(fn)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          std::exception_ptr err;
          try {
            fn();
          } catch (...) {
            err = std::current_exception();
          }
          asio::post(ex, [handler = std::move(handler), err]() mutable { handler(err); });
        });
      },
      use_awaitable);
}

}  // namespace

struct Session;

struct Worker {
  asio::io_context ioc{1};
  std::thread thread;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::list<Session*> sessions;
  std::unordered_map<std::string, std::vector<std::unique_ptr<beast::tcp_stream>>> pool;
  // Cached snapshot, refreshed when the server's version moves.
  uint64_t version = 0;
  std::shared_ptr<const Snapshot> snapshot;
  std::atomic<uint64_t> requests{0};
  std::array<std::atomic<uint64_t>, 600> status_counts{};
};

struct EntryPointRt {
  std::string name;
  EntryPoint config;
  std::unique_ptr<InternalRouter> router;
  uint16_t port = 0;
};

struct Server::Impl {
  Server* self;
  Options options;
  LogHook log;
  AccessLogHook access_log;
  std::vector<ConfigListener> listeners;
  std::vector<std::unique_ptr<EntryPointRt>> entry_points;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<asio::thread_pool> api_pool;

  std::mutex snapshot_mu;
  std::shared_ptr<const Snapshot> snapshot;  // guarded by snapshot_mu
  std::atomic<uint64_t> version{1};

  std::atomic<bool> stopping{false};
  std::atomic<int> sessions_open{0};
  std::atomic<int> requests_active{0};
  std::atomic<uint64_t> request_count{0};
  std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();

  std::thread watcher;
  int wake_fd = -1;
  bool started = false;
  bool closed = false;
  std::mutex apply_mu;

  void Log(LogLevel level, std::string_view msg) const {
    if (log) log(level, msg);
  }

  void Publish(std::shared_ptr<const Table> table, std::shared_ptr<const AccessLogFields> fields) {
    std::lock_guard lock(snapshot_mu);
    auto next = std::make_shared<Snapshot>();
    next->table = table ? std::move(table) : (snapshot ? snapshot->table : nullptr);
    next->fields = fields ? std::move(fields) : (snapshot ? snapshot->fields : nullptr);
    snapshot = std::move(next);
    version.fetch_add(1, std::memory_order_release);
  }

  std::shared_ptr<const Snapshot> Current(Worker& w) {
    uint64_t v = version.load(std::memory_order_acquire);
    if (v != w.version) {
      std::lock_guard lock(snapshot_mu);
      w.snapshot = snapshot;
      w.version = version.load(std::memory_order_relaxed);
    }
    return w.snapshot;
  }

  std::shared_ptr<const Table> BuildTable(Configuration config) {
    auto table = std::make_shared<Table>();
    auto warn = [this](std::string_view m) { Log(LogLevel::kError, m); };
    table->routes = RouteTable::Build(config, self->global_.defaultEntryPoints, warn);
    std::map<std::string, int> index;
    asio::io_context resolve_ctx;
    tcp::resolver resolver(resolve_ctx);
    for (const auto& [name, b] : config.backends) {
      auto rt = std::make_unique<BackendRt>();
      rt->name = name;
      std::vector<int> weights;
      for (const auto& [sname, s] : b.servers) {
        ServerRt srv;
        if (!ParseServerUrl(s.url, srv)) {
          Log(LogLevel::kError, "Skipping server " + sname + " of backend " + name + ": bad url '" + s.url + "'");
          continue;
        }
        boost::system::error_code ec;
        auto results = resolver.resolve(srv.host, srv.port, ec);
        if (!ec) {
          for (const auto& r : results) srv.endpoints.push_back(r.endpoint());
        }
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

  EntryPointRt* FindEntryPoint(std::string_view name) {
    for (auto& ep : entry_points) {
      if (ep->name == name) return ep.get();
    }
    return nullptr;
  }

  void AddEngineRoutes();
  awaitable<void> Accept(Worker& w, tcp::acceptor& acc, EntryPointRt& ep, int ep_index);
  void WatchLoop(std::string directory, bool watch);
  void Reload(const std::string& directory);
};

// ---------------------------------------------------------------------------
// One client connection

struct Session {
  Server::Impl& srv;
  Worker& worker;
  EntryPointRt& ep;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> relay;
  bool idle = true;
  std::string client_ip;
  uint16_t client_port = 0;

  Session(Server::Impl& s, Worker& w, EntryPointRt& e, tcp::socket sock)
      : srv(s), worker(w), ep(e), stream(std::move(sock)) {
    boost::system::error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    if (!ec) {
      client_ip = remote.address().to_string();
      client_port = remote.port();
    }
    stream.socket().set_option(tcp::no_delay(true), ec);
  }

  char* RelayBuffer() {
    if (!relay) relay = std::make_unique<char[]>(srv.options.relay_buffer);
    return relay.get();
  }

  awaitable<void> Run();
  awaitable<bool> Serve(http::request_parser<http::buffer_body>& parser);
  awaitable<bool> ServeInternal(http::request_parser<http::buffer_body>& parser, const InternalRouter::Found& found);
  awaitable<bool> WriteSimple(unsigned status, std::string_view body, unsigned version, bool keep_alive,
                              bool head = false);
  awaitable<bool> DrainBody(http::request_parser<http::buffer_body>& parser);
};

namespace {

struct LogRecord {
  std::chrono::system_clock::time_point start;
  Clock::time_point start_mono;
  std::string frontend, backend, backend_url, backend_addr;
  unsigned status = 0;
  uint64_t downstream_size = 0;
  uint64_t request_size = 0;
  Clock::duration origin_duration{};
  std::string method, target, host;
  unsigned version = 11;
};

}  // namespace

awaitable<bool> Session::WriteSimple(unsigned status, std::string_view body, unsigned version, bool keep_alive,
                                     bool head) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (head) {
    // The length of the body a GET would get, without the body.
    http::response_serializer<http::string_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, asio::as_tuple(use_awaitable));
    co_return !ec && keep_alive;
  }
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
  co_return !ec && keep_alive;
}

// Reads and discards what is left of a request body so the connection can
// carry the next request.
awaitable<bool> Session::DrainBody(http::request_parser<http::buffer_body>& parser) {
  char* buf = RelayBuffer();
  while (!parser.is_done()) {
    parser.get().body().data = buf;
    parser.get().body().size = srv.options.relay_buffer;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec && ec != http::error::need_buffer) co_return false;
  }
  co_return true;
}

awaitable<void> Session::Run() {
  const auto& rt = srv.self->global().respondingTimeouts;
  while (!srv.stopping.load(std::memory_order_relaxed)) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    idle = true;
    stream.expires_after(rt.idleTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
    idle = false;
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && !IsTimeout(ec) &&
          ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) {
        co_await WriteSimple(400, "400 Bad Request", 11, false);
      }
      break;
    }
    if (rt.readTimeout > Duration::zero()) stream.expires_after(rt.readTimeout);
    else stream.expires_never();
    srv.requests_active.fetch_add(1, std::memory_order_relaxed);
    bool keep = false;
    try {
      keep = co_await Serve(parser);
    } catch (const std::exception& e) {
      srv.Log(LogLevel::kError, std::string("request failed: ") + e.what());
    }
    srv.requests_active.fetch_sub(1, std::memory_order_relaxed);
    if (!keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

awaitable<bool> Session::ServeInternal(http::request_parser<http::buffer_body>& parser,
                                       const InternalRouter::Found& found) {
  auto& req = parser.get();
  const unsigned version = req.version();
  const bool keep_alive = req.keep_alive() && !srv.stopping.load();
  if (!found.handler) {
    if (!co_await DrainBody(parser)) co_return false;
    co_return co_await WriteSimple(405, "405 method not allowed", version, keep_alive,
                                   req.method() == http::verb::head);
  }
  auto api = std::make_shared<ApiRequest>();
  api->method = std::string(req.method_string());
  api->target = std::string(req.target());
  api->path = api->target.substr(0, api->target.find('?'));
  api->params = found.params;
  api->remote_addr = client_ip + ":" + std::to_string(client_port);
  for (const auto& f : req) api->headers.insert(f.name_string(), f.value());
  constexpr size_t kMaxApiBody = 16 << 20;
  char* buf = RelayBuffer();
  while (!parser.is_done()) {
    parser.get().body().data = buf;
    parser.get().body().size = srv.options.relay_buffer;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec && ec != http::error::need_buffer) co_return false;
    api->body.append(buf, srv.options.relay_buffer - parser.get().body().size);
    if (api->body.size() > kMaxApiBody) co_return co_await WriteSimple(413, "request body too large", version, false);
  }
  auto res = std::make_shared<ApiResponse>();
  const ApiHandler* handler = found.handler;
  bool failed = false;
  try {
    auto job = [handler, api, res] { (*handler)(*api, *res); };
    co_await RunOnPool(*srv.api_pool, std::move(job));
  } catch (const std::exception& e) {
    srv.Log(LogLevel::kError, std::string("internal handler failed: ") + e.what());
    failed = true;
  }
  if (failed) co_return co_await WriteSimple(500, "Internal Server Error", version, keep_alive);
  http::response_header<> head(std::move(res->headers));
  head.result(res->status);
  head.version(version);
  http::response<http::string_body> out{std::move(head)};
  out.body() = std::move(res->body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (api->method == "HEAD") {
    http::response_serializer<http::string_body> sr(out);
    sr.split(true);
    auto [ec, n] = co_await http::async_write_header(stream, sr, asio::as_tuple(use_awaitable));
    co_return !ec && keep_alive;
  }
  auto [ec, n] = co_await http::async_write(stream, out, asio::as_tuple(use_awaitable));
  worker.status_counts[std::min<unsigned>(res->status, 599)].fetch_add(1, std::memory_order_relaxed);
  co_return !ec && keep_alive;
}

awaitable<bool> Session::Serve(http::request_parser<http::buffer_body>& parser) {
  auto& req = parser.get();
  const unsigned version = req.version();
  bool keep_alive = req.keep_alive() && !srv.stopping.load(std::memory_order_relaxed);
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  worker.requests.fetch_add(1, std::memory_order_relaxed);

  if (ep.router && !ep.router->empty()) {
    auto found = ep.router->Find(std::string_view(req.method_string().data(), req.method_string().size()), path);
    if (found.handler || found.method_mismatch) co_return co_await ServeInternal(parser, found);
  }

  auto snap = srv.Current(worker);
  const Table* table = snap && snap->table ? snap->table.get() : nullptr;
  const AccessLogFields* fields = snap && snap->fields ? snap->fields.get() : nullptr;
  const bool logging = static_cast<bool>(srv.access_log) && fields;

  LogRecord rec;
  if (logging) {
    rec.start = std::chrono::system_clock::now();
    rec.start_mono = Clock::now();
    rec.method = std::string(req.method_string());
    rec.target = std::string(target);
    rec.host = std::string(req[http::field::host]);
    rec.version = version;
  }
  auto finish_log = [&](const http::fields* response_headers) {
    if (!logging) return;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto put = [&](const char* name, auto&& value) {
      if (fields->KeepField(name)) j[name] = value;
    };
    auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - rec.start_mono).count();
    std::string host_only = rec.host.substr(0, rec.host.rfind(':') == std::string::npos ? rec.host.size()
                                                                                         : rec.host.rfind(':'));
    std::string req_port = rec.host.rfind(':') == std::string::npos ? "-" : rec.host.substr(rec.host.rfind(':') + 1);
    std::string proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    put("BackendAddr", rec.backend_addr);
    put("BackendName", rec.backend);
    put("BackendURL", rec.backend_url);
    put("ClientAddr", client_ip + ":" + std::to_string(client_port));
    put("ClientHost", client_ip);
    put("ClientPort", std::to_string(client_port));
    put("ClientUsername", "-");
    put("DownstreamContentSize", rec.downstream_size);
    put("DownstreamStatus", rec.status);
    put("DownstreamStatusLine",
        std::to_string(rec.status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(rec.status))));
    put("Duration", dur);
    put("FrontendName", rec.frontend);
    put("OriginContentSize", rec.downstream_size);
    put("OriginDuration", std::chrono::duration_cast<std::chrono::nanoseconds>(rec.origin_duration).count());
    put("OriginStatus", rec.status);
    put("Overhead", dur - std::chrono::duration_cast<std::chrono::nanoseconds>(rec.origin_duration).count());
    put("RequestAddr", rec.host);
    put("RequestContentSize", rec.request_size);
    put("RequestCount", srv.request_count.fetch_add(1, std::memory_order_relaxed) + 1);
    put("RequestHost", host_only);
    put("RequestLine", rec.method + " " + rec.target + " " + proto);
    put("RequestMethod", rec.method);
    put("RequestPath", rec.target);
    put("RequestPort", req_port);
    put("RequestProtocol", proto);
    put("RetryAttempts", 0);
    put("StartLocal", Rfc3339(rec.start, false));
    put("StartUTC", Rfc3339(rec.start, true));
    auto headers = [&](const http::fields& hs, const char* prefix) {
      for (const auto& f : hs) {
        std::string name = CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size()));
        std::string_view mode = fields->HeaderMode(name);
        if (mode == "drop") continue;
        j[prefix + name] = mode == "redact" ? std::string("REDACTED") : std::string(f.value());
      }
    };
    headers(req, "request_");
    if (response_headers) headers(*response_headers, "downstream_");
    try {
      srv.access_log(j);
    } catch (...) {
    }
  };
  auto answer = [&](unsigned status, std::string_view body) -> awaitable<bool> {
    rec.status = status;
    rec.downstream_size = body.size();
    bool drained = co_await DrainBody(parser);
    bool ok = co_await WriteSimple(status, body, version, keep_alive && drained, req.method() == http::verb::head);
    worker.status_counts[status].fetch_add(1, std::memory_order_relaxed);
    finish_log(nullptr);
    co_return ok && drained;
  };

  RouteMatch match;
  RequestView view{std::string_view(req.method_string().data(), req.method_string().size()), path,
                   std::string_view(req[http::field::host].data(), req[http::field::host].size()), &req};
  int ep_index = table ? table->routes->EntryPointIndex(ep.name) : -1;
  if (!table || !table->routes->Match(ep_index, view, match)) {
    co_return co_await answer(404, "404 page not found\n");
  }
  const CompiledFrontend& fe = *match.frontend;
  const BackendRt& backend = *table->backends[table->frontend_backend[fe.rank]];
  if (logging) {
    rec.frontend = fe.name;
    rec.backend = backend.name;
  }
  const ServerRt* server = backend.Pick();
  if (!server) co_return co_await answer(503, "Service Unavailable");
  if (logging) {
    rec.backend_url = server->url;
    rec.backend_addr = server->host_port;
  }
  if (server->scheme != "http") {
    srv.Log(LogLevel::kError, "backend " + backend.name + ": scheme '" + server->scheme + "' is not served");
    co_return co_await answer(502, "Bad Gateway");
  }

  // The forwarded request: same message, rewritten in place.
  const bool expect_continue = beast::iequals(req[http::field::expect], "100-continue");
  const bool chunked = req.chunked();
  const bool has_body = !parser.is_done();
  std::string original_path(path);
  std::string original_host(req[http::field::host]);
  RemoveHopByHop(req);
  req.erase(http::field::expect);
  if (chunked) req.chunked(true);
  if (match.rewritten) {
    std::string query(target.substr(path.size()));
    req.target(match.path + query);
  }
  if (!match.forwarded_prefix.empty()) req.set("X-Forwarded-Prefix", match.forwarded_prefix);
  if (match.replaced) req.set("X-Replaced-Path", original_path);
  {
    auto xff = req.find("X-Forwarded-For");
    std::string value = xff != req.end() ? std::string(xff->value()) + ", " + client_ip : client_ip;
    req.set("X-Forwarded-For", value);
  }
  req.set("X-Forwarded-Host", original_host);
  req.set("X-Forwarded-Proto", ep.config.tls ? "https" : "http");
  const auto& tracing = srv.self->global().tracing;
  if (tracing && tracing->backend == "jaeger" && tracing->jaeger) {
    const std::string& name = tracing->jaeger->traceContextHeaderName;
    std::string current(req[name]);
    std::string flags = tracing->jaeger->samplingType == "const" && tracing->jaeger->samplingParam >= 1 ? "1" : "0";
    std::string next;
    size_t c1 = current.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : current.find(':', c1 + 1);
    size_t c3 = c2 == std::string::npos ? c2 : current.find(':', c2 + 1);
    if (c3 != std::string::npos && c1 > 0) {
      // A child span of the caller's span, in the caller's trace.
      next = current.substr(0, c1) + ":" + Hex(RandomId()) + ":" + current.substr(c1 + 1, c2 - c1 - 1) + ":" +
             current.substr(c3 + 1);
    } else {
      std::string id = Hex(RandomId());
      next = id + ":" + id + ":0:" + flags;
    }
    req.set(name, next);
  }
  for (const auto& h : fe.remove_headers) req.erase(h);
  for (const auto& [h, v] : fe.set_headers) req.set(h, v);
  if (!fe.pass_host_header) req.set(http::field::host, server->host_port);
  req.version(11);
  req.keep_alive(true);

  // Upstream connection: a pooled one when alive, else a new one.
  const auto& ft = srv.self->global().forwardingTimeouts;
  auto& idle_list = worker.pool[server->host_port];
  std::unique_ptr<beast::tcp_stream> up;
  bool reused = false;
  while (!idle_list.empty()) {
    auto cand = std::move(idle_list.back());
    idle_list.pop_back();
    char probe;
    ssize_t r = ::recv(cand->socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      up = std::move(cand);
      reused = true;
      break;
    }
  }
  auto connect = [&]() -> awaitable<beast::error_code> {
    up = std::make_unique<beast::tcp_stream>(stream.get_executor());
    up->expires_after(ft.dialTimeout);
    beast::error_code ec;
    std::vector<tcp::endpoint> eps = server->endpoints;
    if (eps.empty()) {
      tcp::resolver resolver(stream.get_executor());
      auto [rec_ec, results] = co_await resolver.async_resolve(server->host, server->port, asio::as_tuple(use_awaitable));
      if (rec_ec) co_return rec_ec;
      for (const auto& r : results) eps.push_back(r.endpoint());
    }
    auto [cec, endpoint] = co_await up->async_connect(eps, asio::as_tuple(use_awaitable));
    if (!cec) {
      beast::error_code ignored;
      up->socket().set_option(tcp::no_delay(true), ignored);
    }
    co_return cec;
  };
  if (!up) {
    if (auto ec = co_await connect(); ec) {
      srv.Log(LogLevel::kDebug, "'" + server->url + "': " + ec.message());
      co_return co_await answer(IsTimeout(ec) ? 504 : 502, IsTimeout(ec) ? "Gateway Timeout" : "Bad Gateway");
    }
  }

  // The client waits for our go-ahead before sending its body.
  if (expect_continue && has_body) {
    http::response<http::empty_body> cont{http::status::continue_, version};
    auto [ec, n] = co_await http::async_write(stream, cont, asio::as_tuple(use_awaitable));
    if (ec) co_return false;
  }

  // Request: header and body relayed piece by piece.
  char* buf = RelayBuffer();
  const size_t cap = srv.options.relay_buffer;
  auto origin_start = Clock::now();
  bool upstream_failed = false;
  beast::error_code up_ec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    upstream_failed = false;
    http::request_serializer<http::buffer_body> sr{req};
    up->expires_never();
    do {
      if (!parser.is_done()) {
        req.body().data = buf;
        req.body().size = cap;
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
        if (ec && ec != http::error::need_buffer) co_return false;  // client went away
        req.body().size = cap - req.body().size;
        req.body().data = buf;
        req.body().more = !parser.is_done();
        rec.request_size += req.body().size;
      } else {
        req.body().data = nullptr;
        req.body().size = 0;
        req.body().more = false;
      }
      auto [ec, n] = co_await http::async_write(*up, sr, asio::as_tuple(use_awaitable));
      if (ec && ec != http::error::need_buffer) {
        upstream_failed = true;
        up_ec = ec;
        break;
      }
    } while (!parser.is_done() || !sr.is_done());
    if (!upstream_failed) break;
    // A pooled connection the server closed meanwhile: retry once on a new
    // one, which is only possible while no body byte has been consumed.
    if (!reused || has_body) break;
    reused = false;
    if (auto ec = co_await connect(); ec) {
      up_ec = ec;
      break;
    }
  }
  if (upstream_failed) {
    co_return co_await answer(IsTimeout(up_ec) ? 504 : 502, IsTimeout(up_ec) ? "Gateway Timeout" : "Bad Gateway");
  }

  // Response header.
  http::response_parser<http::buffer_body> rp;
  rp.body_limit(boost::none);
  rp.header_limit(64 * 1024);
  if (req.method() == http::verb::head) rp.skip(true);
  beast::flat_buffer up_buffer;
  if (ft.responseHeaderTimeout > Duration::zero()) up->expires_after(ft.responseHeaderTimeout);
  else up->expires_never();
  {
    auto [ec, n] = co_await http::async_read_header(*up, up_buffer, rp, asio::as_tuple(use_awaitable));
    if (ec) {
      bool retry = reused && !has_body && !IsTimeout(ec);
      if (retry) {
        srv.Log(LogLevel::kDebug, "retrying on a new upstream connection: " + ec.message());
      }
      srv.Log(LogLevel::kDebug, "'" + server->url + "': " + ec.message());
      co_return co_await answer(IsTimeout(ec) ? 504 : 502, IsTimeout(ec) ? "Gateway Timeout" : "Bad Gateway");
    }
  }
  up->expires_never();
  rec.origin_duration = Clock::now() - origin_start;
  auto& res = rp.get();
  const unsigned status = res.result_int();
  const bool bodyless = req.method() == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
  const bool up_chunked = res.chunked();
  const bool up_length = res.has_content_length();
  bool upstream_reusable = res.keep_alive() && (bodyless || up_chunked || up_length);
  RemoveHopByHop(res);
  res.version(version);
  if (!bodyless) {
    if (up_chunked || (!up_length && version == 11)) {
      if (version == 11) res.chunked(true);
      else keep_alive = false;  // HTTP/1.0 client: end of body is end of connection
    }
  }
  for (const auto& h : fe.remove_response_headers) res.erase(h);
  for (const auto& [h, v] : fe.set_response_headers) res.set(h, v);
  res.keep_alive(keep_alive);

  http::response_serializer<http::buffer_body> rs{res};
  const auto& rt = srv.self->global().respondingTimeouts;
  if (rt.writeTimeout > Duration::zero()) stream.expires_after(rt.writeTimeout);
  bool client_failed = false;
  do {
    if (!rp.is_done()) {
      res.body().data = buf;
      res.body().size = cap;
      auto [ec, n] = co_await http::async_read(*up, up_buffer, rp, asio::as_tuple(use_awaitable));
      if (ec && ec != http::error::need_buffer) {
        // The origin broke off mid-body: the client cannot be told cleanly.
        srv.Log(LogLevel::kDebug, "'" + server->url + "' body: " + ec.message());
        co_return false;
      }
      res.body().size = cap - res.body().size;
      res.body().data = buf;
      res.body().more = !rp.is_done();
      rec.downstream_size += res.body().size;
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    auto [ec, n] = co_await http::async_write(stream, rs, asio::as_tuple(use_awaitable));
    if (ec && ec != http::error::need_buffer) {
      client_failed = true;
      break;
    }
  } while (!rp.is_done() || !rs.is_done());
  rec.status = status;
  worker.status_counts[std::min(status, 599u)].fetch_add(1, std::memory_order_relaxed);
  finish_log(&res);

  if (!client_failed && rp.is_done() && upstream_reusable &&
      idle_list.size() < static_cast<size_t>(srv.self->global().maxIdleConnsPerHost) && up_buffer.size() == 0) {
    idle_list.push_back(std::move(up));
  }
  if (rt.writeTimeout > Duration::zero()) stream.expires_never();
  co_return !client_failed && keep_alive;
}

// ---------------------------------------------------------------------------
// Accepting

awaitable<void> Server::Impl::Accept(Worker& w, tcp::acceptor& acc, EntryPointRt& ep, int) {
  while (true) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      Log(LogLevel::kError, "accept on " + ep.name + ": " + ec.message());
      continue;
    }
    auto session = std::make_shared<Session>(*this, w, ep, std::move(sock));
    w.sessions.push_back(session.get());
    auto it = std::prev(w.sessions.end());
    sessions_open.fetch_add(1);
    asio::co_spawn(w.ioc, session->Run(), [this, &w, it, session](std::exception_ptr) {
      w.sessions.erase(it);
      sessions_open.fetch_sub(1);
    });
  }
}

// ---------------------------------------------------------------------------
// The engine's own API on its entry point

void Server::Impl::AddEngineRoutes() {
  const GlobalConfig& g = self->global_;
  if (g.ping) {
    if (EntryPointRt* ep = FindEntryPoint(g.ping->entryPoint)) {
      ep->router->Handle({"GET", "HEAD"}, "/ping", [](const ApiRequest&, ApiResponse& res) {
        res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body = "OK";
      });
    }
  }
  if (!g.api) return;
  EntryPointRt* ep = FindEntryPoint(g.api->entryPoint);
  if (!ep) return;
  auto json = [](ApiResponse& res, const nlohmann::ordered_json& body) {
    res.headers.set(http::field::content_type, "application/json; charset=utf-8");
    res.body = body.dump();
  };
  auto file_json = [this]() {
    std::shared_ptr<const Snapshot> snap;
    {
      std::lock_guard lock(snapshot_mu);
      snap = snapshot;
    }
    if (!snap || !snap->table) return nlohmann::ordered_json::object();
    return ConfigurationToJson(*snap->table->config);
  };
  ep->router->Handle({"GET"}, "/api", [json, file_json](const ApiRequest&, ApiResponse& res) {
    json(res, nlohmann::ordered_json{{"file", file_json()}});
  });
  ep->router->Handle({"GET"}, "/api/providers", [json, file_json](const ApiRequest&, ApiResponse& res) {
    json(res, nlohmann::ordered_json{{"file", file_json()}});
  });
  ep->router->Handle({"GET"}, "/api/providers/{provider}", [json, file_json](const ApiRequest& req, ApiResponse& res) {
    if (req.params.at("provider") != "file") {
      res.status = 404;
      res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
      return;
    }
    json(res, file_json());
  });
  ep->router->Handle({"GET"}, "/health", [this, json](const ApiRequest&, ApiResponse& res) {
    auto now = std::chrono::system_clock::now();
    auto uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_at);
    uint64_t total = 0;
    nlohmann::ordered_json codes = nlohmann::ordered_json::object();
    std::map<int, uint64_t> by_code;
    for (auto& w : workers) {
      total += w->requests.load(std::memory_order_relaxed);
      for (int c = 100; c < 600; ++c) {
        if (uint64_t n = w->status_counts[c].load(std::memory_order_relaxed)) by_code[c] += n;
      }
    }
    for (auto& [c, n] : by_code) codes[std::to_string(c)] = n;
    json(res, nlohmann::ordered_json{{"pid", ::getpid()},
                                     {"uptime", zv::format::Duration(uptime)},
                                     {"uptime_sec", std::chrono::duration<double>(uptime).count()},
                                     {"time", Rfc3339(now, false)},
                                     {"unixtime", std::chrono::duration_cast<std::chrono::seconds>(
                                                      now.time_since_epoch()).count()},
                                     {"total_count", total},
                                     {"total_status_code_count", codes}});
  });
}

// ---------------------------------------------------------------------------
// File provider

void Server::Impl::Reload(const std::string& directory) {
  auto cfg = LoadRoutesDirectory(directory, [this](std::string_view m) { Log(LogLevel::kWarning, m); });
  if (!cfg) {
    Log(LogLevel::kError, "Error reading route files, keeping the previous configuration: " + cfg.error().Text());
    return;
  }
  self->ApplyConfiguration(std::move(*cfg));
}

void Server::Impl::WatchLoop(std::string directory, bool watch) {
  int ino = -1;
  if (watch) {
    ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ino >= 0) {
      uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE;
      if (::inotify_add_watch(ino, directory.c_str(), mask) < 0) {
        Log(LogLevel::kError, "Cannot watch " + directory + ": " + zv::ErrnoText(errno));
      }
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(directory, ec)) {
        if (e.is_directory(ec)) ::inotify_add_watch(ino, e.path().c_str(), mask);
      }
    }
  }
  Reload(directory);
  const Duration throttle = self->global_.providersThrottleDuration;
  std::optional<Clock::time_point> due;
  char events[4096];
  while (true) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {ino, POLLIN, 0}};
    int timeout = -1;
    if (due) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    }
    int n = ::poll(fds, ino >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    if (ino >= 0 && (fds[1].revents & POLLIN)) {
      while (::read(ino, events, sizeof events) > 0) {
      }
      // Changes inside the throttle window fold into one reload.
      if (!due) due = Clock::now() + throttle;
    }
    if (due && Clock::now() >= *due) {
      due.reset();
      Reload(directory);
    }
  }
  if (ino >= 0) ::close(ino);
}

// ---------------------------------------------------------------------------
// Server

Server::Server(GlobalConfig config) : Server(std::move(config), Options{}) {}

Server::Server(GlobalConfig config, Options options) : global_(std::move(config)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = options;
  for (const auto& [name, ep] : global_.entryPoints) {
    auto rt = std::make_unique<EntryPointRt>();
    rt->name = name;
    rt->config = ep;
    rt->router = std::make_unique<InternalRouter>();
    impl_->entry_points.push_back(std::move(rt));
  }
  impl_->api_pool = std::make_unique<asio::thread_pool>(std::max(1, options.api_threads));
  impl_->AddEngineRoutes();
  AccessLogFields fields = global_.accessLog ? global_.accessLog->fields : AccessLogFields{};
  impl_->Publish(nullptr, global_.accessLog ? std::make_shared<const AccessLogFields>(fields) : nullptr);
}

Server::~Server() {
  if (impl_->started && !impl_->closed) Stop();
  if (impl_->api_pool) impl_->api_pool->join();
}

void Server::SetLogHook(LogHook hook) { impl_->log = std::move(hook); }
void Server::SetAccessLogHook(AccessLogHook hook) { impl_->access_log = std::move(hook); }
void Server::AddConfigListener(ConfigListener listener) { impl_->listeners.push_back(std::move(listener)); }

InternalRouter* Server::InternalRouterOf(std::string_view entry_point) {
  EntryPointRt* ep = impl_->FindEntryPoint(entry_point);
  return ep ? ep->router.get() : nullptr;
}

void Server::SetAccessLogFields(AccessLogFields fields) {
  impl_->Publish(nullptr, std::make_shared<const AccessLogFields>(std::move(fields)));
}

void Server::ApplyConfiguration(Configuration config) {
  std::lock_guard lock(impl_->apply_mu);
  auto table = impl_->BuildTable(std::move(config));
  auto applied = table->config;
  impl_->Publish(std::move(table), nullptr);
  for (const auto& l : impl_->listeners) {
    try {
      l(*applied);
    } catch (const std::exception& e) {
      impl_->Log(LogLevel::kError, std::string("configuration listener failed: ") + e.what());
    }
  }
}

std::shared_ptr<const Configuration> Server::CurrentConfiguration() const {
  std::lock_guard lock(impl_->snapshot_mu);
  if (!impl_->snapshot || !impl_->snapshot->table) return nullptr;
  return impl_->snapshot->table->config;
}

uint16_t Server::Port(std::string_view entry_point) const {
  EntryPointRt* ep = impl_->FindEntryPoint(entry_point);
  return ep ? ep->port : 0;
}

zv::Status Server::Start() {
  Impl& im = *impl_;
  int threads = im.options.threads > 0 ? im.options.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;
  for (int i = 0; i < threads; ++i) im.workers.push_back(std::make_unique<Worker>());

  for (size_t e = 0; e < im.entry_points.size(); ++e) {
    EntryPointRt& ep = *im.entry_points[e];
    if (ep.config.tls) {
      im.Log(LogLevel::kError, "entry point " + ep.name + ": TLS is not served yet, serving plain HTTP");
    }
    std::string addr = ep.config.address;
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return zv::Fail(zv::Error("bad address '" + addr + "' of entry point " + ep.name));
    std::string host = addr.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string port = addr.substr(colon + 1);
    tcp::endpoint endpoint;
    boost::system::error_code ec;
    if (host.empty()) {
      endpoint = tcp::endpoint(tcp::v4(), 0);
    } else {
      tcp::resolver resolver(im.workers[0]->ioc);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) {
        return zv::Fail(zv::Error("cannot resolve " + addr + " of entry point " + ep.name + ": " + ec.message()));
      }
      endpoint = results.begin()->endpoint();
    }
    endpoint.port(static_cast<uint16_t>(std::atoi(port.c_str())));
    for (auto& w : im.workers) {
      auto acc = std::make_unique<tcp::acceptor>(w->ioc);
      acc->open(endpoint.protocol(), ec);
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) {
        int one = 1;
        if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
          ec.assign(errno, boost::system::system_category());
        }
      }
      if (!ec) acc->bind(endpoint, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        for (auto& w2 : im.workers) w2->acceptors.clear();
        return zv::Fail(zv::Error("listen tcp " + addr + " (entry point " + ep.name + "): " + ec.message(),
                                  zv::ErrorKind::kUnavailable));
      }
      // The first acceptor fixes the port the others share (port 0 included).
      endpoint.port(acc->local_endpoint().port());
      ep.port = endpoint.port();
      w->acceptors.push_back(std::move(acc));
    }
  }
  for (auto& w : im.workers) {
    for (size_t e = 0; e < im.entry_points.size(); ++e) {
      asio::co_spawn(w->ioc, im.Accept(*w, *w->acceptors[e], *im.entry_points[e], static_cast<int>(e)),
                     asio::detached);
    }
  }
  for (auto& w : im.workers) {
    Worker* wp = w.get();
    w->thread = std::thread([wp] {
      auto guard = asio::make_work_guard(wp->ioc);
      wp->ioc.run();
    });
  }
  im.started = true;
  im.started_at = std::chrono::system_clock::now();
  if (global_.file && !global_.file->directory.empty()) {
    im.wake_fd = ::eventfd(0, EFD_CLOEXEC);
    std::string dir = global_.file->directory;
    bool watch = global_.file->watch;
    im.watcher = std::thread([&im, dir, watch] { im.WatchLoop(dir, watch); });
  }
  return zv::Ok();
}

void Server::Stop() {
  Impl& im = *impl_;
  if (!im.started || im.closed) return;
  im.closed = true;
  im.stopping.store(true);
  if (im.watcher.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(im.wake_fd, &one, sizeof one);
    im.watcher.join();
    ::close(im.wake_fd);
  }
  // Stop accepting and close idle connections; busy ones close after their
  // current response.
  auto close_idle = [&im](bool all) {
    for (auto& w : im.workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [wp, all] {
        for (auto& a : wp->acceptors) {
          boost::system::error_code ec;
          a->close(ec);
        }
        for (Session* s : wp->sessions) {
          if (all || s->idle) {
            boost::system::error_code ec;
            s->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            s->stream.socket().close(ec);
          }
        }
        if (all) wp->pool.clear();
      });
    }
  };
  close_idle(false);
  auto deadline = Clock::now() + global_.lifeCycle.graceTimeOut;
  while (im.sessions_open.load() > 0 && Clock::now() < deadline) {
    // Sessions that turned idle since the last pass are closed too.
    close_idle(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (im.sessions_open.load() > 0) {
    im.Log(LogLevel::kWarning, "Grace time elapsed, closing " + std::to_string(im.sessions_open.load()) +
                                   " open connections");
  }
  close_idle(true);
  for (auto& w : im.workers) {
    Worker* wp = w.get();
    asio::post(wp->ioc, [wp] { wp->pool.clear(); });
    wp->ioc.stop();
  }
  for (auto& w : im.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Sessions still suspended are destroyed with the io_contexts.
  for (auto& w : im.workers) w->acceptors.clear();
}

}  // namespace zv::platform::gantry
