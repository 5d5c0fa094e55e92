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
#include <future>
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
#include "platform/gantry/conn.h"
#include "platform/gantry/h2.h"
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
  std::string pool_key;  // scheme://host:port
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
  out.pool_key = out.scheme + "://" + out.host_port;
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

// The trace-context header for the backend: a child span of the caller's
// span in the caller's trace, or a new trace.
template <class Jaeger>
std::string NextTraceContext(const std::string& current, const Jaeger& jaeger) {
  std::string flags = jaeger.samplingType == "const" && jaeger.samplingParam >= 1 ? "1" : "0";
  size_t c1 = current.find(':');
  size_t c2 = c1 == std::string::npos ? c1 : current.find(':', c1 + 1);
  size_t c3 = c2 == std::string::npos ? c2 : current.find(':', c2 + 1);
  if (c3 != std::string::npos && c1 > 0) {
    return current.substr(0, c1) + ":" + Hex(RandomId()) + ":" + current.substr(c1 + 1, c2 - c1 - 1) + ":" +
           current.substr(c3 + 1);
  }
  std::string id = Hex(RandomId());
  return id + ":" + id + ":0:" + flags;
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
  // Idle upstream connections by "scheme://host:port".
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> pool;
  // Cached snapshot, refreshed when the server's version moves.
  uint64_t version = 0;
  std::shared_ptr<const Snapshot> snapshot;
  std::atomic<uint64_t> requests{0};
  std::array<std::atomic<uint64_t>, 600> status_counts{};
  // HTTP/2 backend connections, and what every HTTP/2 session of the worker shares.
  std::shared_ptr<H2Pool> h2_pool;
  H2Env h2_env;
  std::shared_ptr<const H2Env> h2_shared;  // the same, for HTTP/1.1 requests to HTTP/2 backends
};

struct EntryPointRt {
  std::string name;
  EntryPoint config;
  std::unique_ptr<InternalRouter> router;
  std::shared_ptr<asio::ssl::context> tls;  // null for plain HTTP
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
  std::shared_ptr<asio::ssl::context> upstream_tls;  // for https backends
  std::shared_ptr<asio::ssl::context> upstream_tls_h2;  // the same, offering h2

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
  // Routes an HTTP/2 request; `server` is the one already picked for an
  // HTTP/1.1 request going to an HTTP/2 backend.
  void RouteH2(Worker& w, const EntryPointRt& ep, const std::string& client_ip, uint16_t client_port,
               const H2Request& req, H2Decision& out, const ServerRt* server = nullptr);
  awaitable<void> Accept(Worker& w, tcp::acceptor& acc, EntryPointRt& ep, int ep_index);
  awaitable<void> Sweep(Worker& w);
  void WatchLoop(std::string directory, bool watch);
  void Reload(const std::string& directory);
};

// ---------------------------------------------------------------------------
// One client connection

namespace {
struct LogRecord;
}  // namespace

struct Session : std::enable_shared_from_this<Session> {
  Server::Impl& srv;
  Worker& worker;
  EntryPointRt& ep;
  Conn client;
  beast::flat_buffer buffer;
  beast::flat_buffer up_buffer;
  std::string out;  // the next header block (and small body) to write, reused
  std::unique_ptr<char[]> relay;
  bool idle = true;
  Conn* up_active = nullptr;  // the upstream connection in use, for the sweeper
  std::weak_ptr<H2Session> h2;  // set once the client speaks HTTP/2; owned by RunH2
  std::string client_ip;
  uint16_t client_port = 0;

  Session(Server::Impl& s, Worker& w, EntryPointRt& e, tcp::socket sock)
      : srv(s), worker(w), ep(e), client(ep.tls ? Conn(std::move(sock), *ep.tls) : Conn(std::move(sock))) {
    boost::system::error_code ec;
    auto remote = client.socket().remote_endpoint(ec);
    if (!ec) {
      client_ip = remote.address().to_string();
      client_port = remote.port();
    }
    client.socket().set_option(tcp::no_delay(true), ec);
    out.reserve(2048);
  }

  char* RelayBuffer() {
    if (!relay) relay = std::make_unique<char[]>(srv.options.relay_buffer);
    return relay.get();
  }

  awaitable<void> Run();
  awaitable<bool> SniffH2();
  awaitable<void> RunH2();
  awaitable<bool> Serve(http::request_parser<http::buffer_body>& parser);
  awaitable<bool> ServeInternal(http::request_parser<http::buffer_body>& parser, const InternalRouter::Found& found);
  awaitable<bool> WriteSimple(unsigned status, std::string_view body, unsigned version, bool keep_alive,
                              bool head = false);
  awaitable<bool> DrainBody(http::request_parser<http::buffer_body>& parser);
  awaitable<beast::error_code> Connect(const ServerRt& server, std::unique_ptr<Conn>& up);
  awaitable<void> Tunnel(Conn& up);
  template <class Answer, class FinishLog>
  awaitable<bool> ForwardH2(http::request_parser<http::buffer_body>& parser, const CompiledFrontend& fe,
                            const ServerRt& server, LogRecord& rec, bool logging, bool& keep_alive,
                            bool& body_started, Answer& answer, FinishLog& finish_log);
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
  int retry_attempts = 0;
  std::string method, target, host;
  unsigned version = 11;
};

bool IsHopByHop(http::field f) {
  switch (f) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

// The tokens of a Connection header: more hop-by-hop header names.
struct ConnectionTokens {
  std::array<std::string_view, 8> names;
  size_t count = 0;
  bool upgrade = false;
  bool extra = false;  // more names than fit; the rest is checked slowly

  explicit ConnectionTokens(std::string_view value) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view t = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (t.empty()) continue;
      if (beast::iequals(t, "upgrade")) upgrade = true;
      if (count < names.size()) names[count++] = t;
      else extra = true;
    }
  }
  bool Names(std::string_view name, std::string_view raw) const {
    for (size_t i = 0; i < count; ++i) {
      if (beast::iequals(names[i], name)) return true;
    }
    if (!extra) return false;
    size_t i = 0;  // rare: a Connection header with many names
    while (i < raw.size()) {
      size_t comma = raw.find(',', i);
      if (comma == std::string_view::npos) comma = raw.size();
      std::string_view t = raw.substr(i, comma - i);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      if (beast::iequals(t, name)) return true;
      i = comma + 1;
    }
    return false;
  }
};

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

bool NamedIn(std::string_view name, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}
bool NamedIn(std::string_view name, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [n, v] : pairs) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}

// Hex chunk-size line of the chunked coding.
size_t ChunkHeader(char* dst, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  char tmp[20];
  size_t len = 0;
  do {
    tmp[len++] = kDigits[n & 15];
    n >>= 4;
  } while (n);
  for (size_t i = 0; i < len; ++i) dst[i] = tmp[len - 1 - i];
  dst[len] = '\r';
  dst[len + 1] = '\n';
  return len + 2;
}

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// One access-log record: the selected fields and headers of a request.
void EmitAccessLog(Server::Impl& srv, const AccessLogFields& fields, const LogRecord& rec, const std::string& client_ip,
                   uint16_t client_port, const http::fields& request, const http::fields* response_headers,
                   const CompiledFrontend* fe) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* name, auto&& value) {
    if (fields.KeepField(name)) j[name] = value;
  };
  auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - rec.start_mono).count();
  std::string host_only = rec.host.substr(0, rec.host.rfind(':') == std::string::npos ? rec.host.size()
                                                                                       : rec.host.rfind(':'));
  std::string req_port = rec.host.rfind(':') == std::string::npos ? "-" : rec.host.substr(rec.host.rfind(':') + 1);
  std::string proto = rec.version == 10 ? "HTTP/1.0" : rec.version == 20 ? "HTTP/2.0" : "HTTP/1.1";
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
  put("RetryAttempts", rec.retry_attempts);
  put("StartLocal", Rfc3339(rec.start, false));
  put("StartUTC", Rfc3339(rec.start, true));
  auto headers = [&](const http::fields& hs, const char* prefix) {
    for (const auto& f : hs) {
      std::string name = CanonicalHeaderKey(Sv(f.name_string()));
      std::string_view mode = fields.HeaderMode(name);
      if (mode == "drop") continue;
      j[prefix + name] = mode == "redact" ? std::string("REDACTED") : std::string(f.value());
    }
  };
  headers(request, "request_");
  if (response_headers) {
    // What the client got: without hop-by-hop headers, with the frontend's.
    http::fields sent = *response_headers;
    RemoveHopByHop(sent);
    if (fe) {
      for (const auto& h : fe->remove_response_headers) sent.erase(h);
      for (const auto& [h, v] : fe->set_response_headers) sent.set(h, v);
    }
    headers(sent, "downstream_");
  }
  try {
    srv.access_log(j);
  } catch (...) {
  }
}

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
    auto [ec, n] = co_await http::async_write_header(client, sr, asio::as_tuple(use_awaitable));
    co_return !ec && keep_alive;
  }
  auto [ec, n] = co_await http::async_write(client, res, asio::as_tuple(use_awaitable));
  co_return !ec && keep_alive;
}

// Reads and discards what is left of a request body so the connection can
// carry the next request.
awaitable<bool> Session::DrainBody(http::request_parser<http::buffer_body>& parser) {
  char* buf = RelayBuffer();
  while (!parser.is_done()) {
    parser.get().body().data = buf;
    parser.get().body().size = srv.options.relay_buffer;
    auto [ec, n] = co_await http::async_read(client, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec && ec != http::error::need_buffer) co_return false;
  }
  co_return true;
}

// Reads until the bytes received either differ from the HTTP/2 preface or
// hold all of it. What was read stays in `buffer` for whichever protocol.
awaitable<bool> Session::SniffH2() {
  while (true) {
    const size_t n = std::min(buffer.size(), kH2Preface.size());
    if (std::string_view(static_cast<const char*>(buffer.data().data()), n) != kH2Preface.substr(0, n)) co_return false;
    if (n == kH2Preface.size()) co_return true;
    auto [ec, got] = co_await client.async_read_some(buffer.prepare(4096), asio::as_tuple(use_awaitable));
    buffer.commit(got);
    if (ec) co_return false;
  }
}

awaitable<void> Session::RunH2() {
  auto env = std::make_shared<H2Env>(worker.h2_env);
  Server::Impl* s = &srv;
  Worker* w = &worker;
  EntryPointRt* e = &ep;
  env->route = [s, w, e, ip = client_ip, port = client_port](const H2Request& req, H2Decision& out) {
    s->RouteH2(*w, *e, ip, port, req, out);
  };
  // The session keeps this one alive, not the other way round.
  auto session = NewH2Session(client, shared_from_this(), std::move(env));
  h2 = session;
  idle = false;
  std::string initial(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  co_await session->Run(std::move(initial));
}

awaitable<void> Session::Run() {
  const auto& rt = srv.self->global().respondingTimeouts;
  if (client.tls()) {
    client.Expire(rt.readTimeout > Duration::zero() ? rt.readTimeout : rt.idleTimeout);
    auto [ec] = co_await client.tls()->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (ec) {
      srv.Log(LogLevel::kDebug, "TLS handshake from " + client_ip + ": " + ec.message());
      client.Close();
      co_return;
    }
  }
  // HTTP/2 by ALPN on TLS, by its preface (prior knowledge) on plain TCP.
  bool h2_client = false;
  if (client.tls()) {
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(client.tls()->native_handle(), &proto, &proto_len);
    h2_client = std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2";
  } else {
    client.Expire(rt.idleTimeout);
    h2_client = co_await SniffH2();
  }
  if (h2_client) {
    co_await RunH2();
    co_return;
  }
  while (!srv.stopping.load(std::memory_order_relaxed)) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    idle = true;
    client.Expire(rt.idleTimeout);
    auto [ec, n] = co_await http::async_read_header(client, buffer, parser, asio::as_tuple(use_awaitable));
    idle = false;
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && !client.timed_out() &&
          ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::bad_descriptor &&
          ec != asio::ssl::error::stream_truncated) {
        co_await WriteSimple(400, "400 Bad Request", 11, false);
      }
      break;
    }
    client.Expire(rt.readTimeout);
    srv.requests_active.fetch_add(1, std::memory_order_relaxed);
    bool keep = false;
    try {
      keep = co_await Serve(parser);
    } catch (const std::exception& e) {
      srv.Log(LogLevel::kError, std::string("request failed: ") + e.what());
    }
    up_active = nullptr;
    srv.requests_active.fetch_sub(1, std::memory_order_relaxed);
    if (!keep) break;
  }
  if (client.tls() && !client.timed_out()) {
    client.Expire(std::chrono::seconds(1));
    co_await client.tls()->async_shutdown(asio::as_tuple(use_awaitable));
  }
  beast::error_code ignored;
  client.socket().shutdown(tcp::socket::shutdown_send, ignored);
  client.socket().close(ignored);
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
    auto [ec, n] = co_await http::async_read(client, buffer, parser, asio::as_tuple(use_awaitable));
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
  http::response<http::string_body> res_out{std::move(head)};
  res_out.body() = std::move(res->body);
  res_out.keep_alive(keep_alive);
  res_out.prepare_payload();
  if (api->method == "HEAD") {
    http::response_serializer<http::string_body> sr(res_out);
    sr.split(true);
    auto [ec, n] = co_await http::async_write_header(client, sr, asio::as_tuple(use_awaitable));
    co_return !ec && keep_alive;
  }
  auto [ec, n] = co_await http::async_write(client, res_out, asio::as_tuple(use_awaitable));
  worker.status_counts[std::min<unsigned>(res->status, 599)].fetch_add(1, std::memory_order_relaxed);
  co_return !ec && keep_alive;
}

awaitable<beast::error_code> Session::Connect(const ServerRt& server, std::unique_ptr<Conn>& up) {
  const auto& ft = srv.self->global().forwardingTimeouts;
  const bool tls = server.scheme == "https";
  tcp::socket sock(client.get_executor());
  if (tls) up = std::make_unique<Conn>(std::move(sock), *srv.upstream_tls);
  else up = std::make_unique<Conn>(std::move(sock));
  up_active = up.get();
  up->Expire(ft.dialTimeout);
  std::vector<tcp::endpoint> eps = server.endpoints;
  if (eps.empty()) {
    tcp::resolver resolver(client.get_executor());
    auto [rec_ec, results] = co_await resolver.async_resolve(server.host, server.port, asio::as_tuple(use_awaitable));
    if (rec_ec) co_return rec_ec;
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  auto [cec, endpoint] = co_await asio::async_connect(up->socket(), eps, asio::as_tuple(use_awaitable));
  if (cec) co_return up->timed_out() ? beast::error_code(beast::error::timeout) : cec;
  beast::error_code ignored;
  up->socket().set_option(tcp::no_delay(true), ignored);
  if (tls) {
    SSL* ssl = up->tls()->native_handle();
    boost::system::error_code addr_ec;
    asio::ip::make_address(server.host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(ssl, server.host.c_str());  // SNI names hosts only
    if (!srv.self->global().insecureSkipVerify) {
      up->tls()->set_verify_callback(asio::ssl::host_name_verification(server.host));
    }
    auto [hec] = co_await up->tls()->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (hec) {
      srv.Log(LogLevel::kWarning, "'" + server.url + "' TLS handshake: " + hec.message());
      co_return up->timed_out() ? beast::error_code(beast::error::timeout) : hec;
    }
  }
  up->ExpireNever();
  co_return beast::error_code{};
}

namespace {

awaitable<void> Pump(Conn& from, Conn& to, char* buf, size_t cap) {
  while (true) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf, cap), asio::as_tuple(use_awaitable));
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  beast::error_code ignored;
  to.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Relays both ways after a protocol switch (WebSocket and the like) until
// both sides are done.
awaitable<void> Session::Tunnel(Conn& up) {
  using namespace asio::experimental::awaitable_operators;
  client.ExpireNever();
  const size_t half = srv.options.relay_buffer / 2;
  char* buf = RelayBuffer();
  co_await (Pump(client, up, buf, half) && Pump(up, client, buf + half, half));
}

// An HTTP/1.1 request to an HTTP/2 backend: one stream of the pooled
// connection, the answer coded back as HTTP/1.1 (chunked, trailers in the
// last chunk, when its length is unknown).
template <class Answer, class FinishLog>
awaitable<bool> Session::ForwardH2(http::request_parser<http::buffer_body>& parser, const CompiledFrontend& fe,
                                   const ServerRt& server, LogRecord& rec, bool logging, bool& keep_alive,
                                   bool& body_started, Answer& answer, FinishLog& finish_log) {
  auto& req = parser.get();
  const unsigned version = req.version();
  H2Request h2req;
  h2req.method = std::string(req.method_string());
  h2req.path = std::string(Sv(req.target()));
  h2req.authority = std::string(Sv(req[http::field::host]));
  {
    const auto ci = req.find(http::field::connection);
    const std::string_view cv = ci != req.end() ? Sv(ci->value()) : std::string_view();
    const ConnectionTokens tokens(cv);
    for (const auto& f : req) {
      if (f.name() == http::field::te && Sv(f.value()).find("trailers") != std::string_view::npos) {
        h2req.headers.push_back({"te", "trailers"});  // the one TE that HTTP/2 carries (gRPC needs it)
        continue;
      }
      if (f.name() == http::field::host || f.name() == http::field::expect || IsHopByHop(f.name())) continue;
      const std::string_view n = Sv(f.name_string());
      if (tokens.count && tokens.Names(n, cv)) continue;
      std::string lower(n);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      h2req.headers.push_back({std::move(lower), std::string(Sv(f.value()))});
    }
  }
  H2Decision decision;
  srv.RouteH2(worker, ep, client_ip, client_port, h2req, decision, &server);
  if (decision.status != 0) co_return co_await answer(decision.status, decision.body);
  const bool has_body = !parser.is_done();
  const bool head_request = req.method() == http::verb::head;
  const auto origin_start = Clock::now();
  auto fwd = NewH2Forward(worker.h2_shared, std::move(decision), has_body, client.get_executor());
  if (has_body && beast::iequals(req[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), asio::as_tuple(use_awaitable));
    if (ec) co_return false;
  }
  char* buf = RelayBuffer();
  const size_t cap = srv.options.relay_buffer;
  body_started = has_body;
  while (!parser.is_done()) {
    req.body().data = buf;
    req.body().size = cap;
    auto [ec, n] = co_await http::async_read(client, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec && ec != http::error::need_buffer) co_return false;  // client went away; the stream is reset
    const size_t got = cap - req.body().size;
    rec.request_size += got;
    if (got > 0 && !co_await fwd->Write(buf, got)) break;
  }
  fwd->End();
  H2Forward::Head head;
  if (!co_await fwd->ReadHead(head)) {
    keep_alive = false;
    co_return co_await answer(502, "Bad Gateway");
  }
  rec.origin_duration = Clock::now() - origin_start;
  const unsigned status = head.status;
  const bool bodyless = head_request || status / 100 == 1 || status == 204 || status == 304;
  bool has_length = false;
  for (const auto& h : head.headers) has_length = has_length || h.name == "content-length";
  const bool empty = !head.body_follows && !bodyless;  // answered by its header block alone
  const bool chunk_out = !bodyless && !empty && !has_length && version == 11;
  if (!bodyless && !empty && !has_length && version == 10) keep_alive = false;

  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(Sv(http::obsolete_reason(static_cast<http::status>(status))));
  out.append("\r\n");
  const bool res_custom = !fe.set_response_headers.empty() || !fe.remove_response_headers.empty();
  http::fields logged;
  for (const auto& h : head.headers) {
    if (h.name == "connection" || h.name == "keep-alive" || h.name == "transfer-encoding" || h.name == "upgrade") {
      continue;
    }
    if (empty && h.name == "content-length") continue;
    if (res_custom && (NamedIn(h.name, fe.remove_response_headers) || NamedIn(h.name, fe.set_response_headers))) {
      continue;
    }
    AppendField(out, CanonicalHeaderKey(h.name), h.value);
    if (logging) logged.insert(h.name, h.value);
  }
  for (const auto& [h, v] : fe.set_response_headers) AppendField(out, h, v);
  if (empty) out.append("Content-Length: 0\r\n");
  if (chunk_out) out.append("Transfer-Encoding: chunked\r\n");
  if (version == 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");

  client.Expire(srv.self->global().respondingTimeouts.writeTimeout);
  auto write = [this](auto&& bufs) -> awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(client, bufs, asio::as_tuple(use_awaitable));
    co_return !ec;
  };
  bool client_ok = co_await write(asio::buffer(out));
  bool origin_ok = true;
  if (!bodyless && !empty) {
    std::string piece;
    char size_line[24];
    while (client_ok) {
      origin_ok = co_await fwd->ReadSome(piece);
      if (!origin_ok || piece.empty()) break;
      rec.downstream_size += piece.size();
      const size_t sl = chunk_out ? ChunkHeader(size_line, piece.size()) : 0;
      client_ok = co_await write(std::array<asio::const_buffer, 3>{
          asio::buffer(size_line, sl), asio::buffer(piece), asio::buffer("\r\n", chunk_out ? 2 : 0)});
    }
    if (client_ok && origin_ok && chunk_out) {
      out.assign("0\r\n");
      for (const auto& t : fwd->Trailers()) AppendField(out, CanonicalHeaderKey(t.name), t.value);
      out.append("\r\n");
      client_ok = co_await write(asio::buffer(out));
    }
  }
  if (!origin_ok) srv.Log(LogLevel::kDebug, "'" + server.url + "' body broke off");
  rec.status = status;
  worker.status_counts[std::min(status, 599u)].fetch_add(1, std::memory_order_relaxed);
  finish_log(logging ? &logged : nullptr);
  client.ExpireNever();
  co_return client_ok && origin_ok && keep_alive;
}

awaitable<bool> Session::Serve(http::request_parser<http::buffer_body>& parser) {
  auto& req = parser.get();
  const unsigned version = req.version();
  bool keep_alive = req.keep_alive() && !srv.stopping.load(std::memory_order_relaxed);
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  worker.requests.fetch_add(1, std::memory_order_relaxed);

  if (ep.router && !ep.router->empty()) {
    auto found = ep.router->Find(Sv(req.method_string()), path);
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
  const CompiledFrontend* fe = nullptr;
  auto finish_log = [&](const http::fields* response_headers) {
    if (logging) EmitAccessLog(srv, *fields, rec, client_ip, client_port, req, response_headers, fe);
  };
  bool body_started = false;  // request body bytes consumed: the parser cannot drain any more
  auto answer = [&](unsigned status, std::string_view body) -> awaitable<bool> {
    rec.status = status;
    rec.downstream_size = body.size();
    bool drained = !body_started && co_await DrainBody(parser);
    bool ok = co_await WriteSimple(status, body, version, keep_alive && drained, req.method() == http::verb::head);
    worker.status_counts[status].fetch_add(1, std::memory_order_relaxed);
    finish_log(nullptr);
    co_return ok && drained;
  };

  RouteMatch match;
  RequestView view{Sv(req.method_string()), path, Sv(req[http::field::host]), &req};
  int ep_index = table ? table->routes->EntryPointIndex(ep.name) : -1;
  if (!table || !table->routes->Match(ep_index, view, match)) {
    co_return co_await answer(404, "404 page not found\n");
  }
  fe = match.frontend;
  const BackendRt& backend = *table->backends[table->frontend_backend[fe->rank]];
  if (logging) {
    rec.frontend = fe->name;
    rec.backend = backend.name;
  }
  const ServerRt* server = backend.Pick();
  if (!server) co_return co_await answer(503, "Service Unavailable");
  if (logging) {
    rec.backend_url = server->url;
    rec.backend_addr = server->host_port;
  }
  if (server->scheme == "h2c") co_return co_await ForwardH2(parser, *fe, *server, rec, logging, keep_alive,
                                                            body_started, answer, finish_log);
  if (server->scheme != "http" && server->scheme != "https") {
    srv.Log(LogLevel::kError, "backend " + backend.name + ": scheme '" + server->scheme + "' is not served");
    co_return co_await answer(502, "Bad Gateway");
  }

  // The forwarded request header, written in one piece.
  const bool expect_continue = beast::iequals(req[http::field::expect], "100-continue");
  const bool req_chunked = req.chunked();
  const bool has_body = !parser.is_done();
  const auto conn_it = req.find(http::field::connection);
  const std::string_view conn_value = conn_it != req.end() ? Sv(conn_it->value()) : std::string_view();
  const ConnectionTokens conn_tokens(conn_value);
  const std::string_view upgrade_value = Sv(req[http::field::upgrade]);
  const bool upgrade = conn_tokens.upgrade && !upgrade_value.empty();
  const bool custom = !fe->set_headers.empty() || !fe->remove_headers.empty();
  auto overridden = [&](std::string_view name) {
    return custom && (NamedIn(name, fe->remove_headers) || NamedIn(name, fe->set_headers));
  };
  const auto& tracing = srv.self->global().tracing;
  const std::string* trace_name = tracing && tracing->backend == "jaeger" && tracing->jaeger
                                      ? &tracing->jaeger->traceContextHeaderName
                                      : nullptr;
  const std::string_view original_host = Sv(req[http::field::host]);
  std::string_view xff;

  out.clear();
  out.append(Sv(req.method_string()));
  out.push_back(' ');
  if (match.rewritten) {
    out.append(match.path);
    out.append(target.substr(path.size()));
  } else {
    out.append(target);
  }
  out.append(" HTTP/1.1\r\n");
  const std::string_view host = fe->pass_host_header ? original_host : std::string_view(server->host_port);
  if (!host.empty()) AppendField(out, "Host", host);
  for (const auto& f : req) {
    const http::field name = f.name();
    if (name == http::field::host || name == http::field::expect || IsHopByHop(name)) continue;
    const std::string_view n = Sv(f.name_string());
    if (conn_tokens.count && conn_tokens.Names(n, conn_value)) continue;
    if (name == http::field::unknown) {
      if (beast::iequals(n, "X-Forwarded-For")) {
        xff = Sv(f.value());
        continue;
      }
      if (beast::iequals(n, "X-Forwarded-Host") || beast::iequals(n, "X-Forwarded-Proto")) continue;
      if (!match.forwarded_prefix.empty() && beast::iequals(n, "X-Forwarded-Prefix")) continue;
      if (match.replaced && beast::iequals(n, "X-Replaced-Path")) continue;
      if (trace_name && beast::iequals(n, *trace_name)) continue;
    }
    if (overridden(n)) continue;
    AppendField(out, n, Sv(f.value()));
  }
  if (!match.forwarded_prefix.empty() && !overridden("X-Forwarded-Prefix")) {
    AppendField(out, "X-Forwarded-Prefix", match.forwarded_prefix);
  }
  if (match.replaced && !overridden("X-Replaced-Path")) AppendField(out, "X-Replaced-Path", path);
  if (!overridden("X-Forwarded-For")) {
    out.append("X-Forwarded-For: ");
    if (!xff.empty()) {
      out.append(xff);
      out.append(", ");
    }
    out.append(client_ip);
    out.append("\r\n");
  }
  if (!overridden("X-Forwarded-Host")) AppendField(out, "X-Forwarded-Host", original_host);
  if (!overridden("X-Forwarded-Proto")) AppendField(out, "X-Forwarded-Proto", ep.tls ? "https" : "http");
  if (trace_name && !overridden(*trace_name)) {
    AppendField(out, *trace_name, NextTraceContext(std::string(req[*trace_name]), *tracing->jaeger));
  }
  for (const auto& [h, v] : fe->set_headers) {
    if (!beast::iequals(h, "Host")) AppendField(out, h, v);
  }
  if (req_chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (upgrade) {
    out.append("Connection: Upgrade\r\n");
    AppendField(out, "Upgrade", upgrade_value);
  }
  out.append("\r\n");

  // A body of known length is relayed as raw bytes; one already read whole
  // and small goes in the same write as the header.
  std::optional<uint64_t> req_length;
  if (!req_chunked && parser.content_length()) req_length = *parser.content_length();
  uint64_t req_left = has_body && req_length ? *req_length : 0;
  if (req_left > 0 && req_left <= buffer.size() && req_left <= 64 * 1024 && !expect_continue) {
    const char* data = static_cast<const char*>(buffer.data().data());
    out.append(data, req_left);
    buffer.consume(req_left);
    rec.request_size = req_left;
    body_started = true;
    req_left = 0;
  }
  const bool body_in_header = has_body && req_length && req_left == 0;

  // Upstream connection: a pooled one when alive, else a new one.
  const auto& ft = srv.self->global().forwardingTimeouts;
  auto& idle_list = worker.pool[server->pool_key];
  std::unique_ptr<Conn> up;
  bool reused = false;
  const auto now = Clock::now();
  while (!idle_list.empty()) {
    auto cand = std::move(idle_list.back());
    idle_list.pop_back();
    // A connection idle for a while may have been closed by the origin; a
    // fresh one costs no probe, and a failure on it is retried below.
    if (now - cand->idle_since > std::chrono::seconds(1)) {
      char probe;
      ssize_t r = ::recv(cand->socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (!(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    }
    up = std::move(cand);
    up_active = up.get();
    reused = true;
    break;
  }
  auto fail = [&](const beast::error_code& ec) -> awaitable<bool> {
    srv.Log(LogLevel::kDebug, "'" + server->url + "': " + ec.message());
    const bool timeout = IsTimeout(ec) || (up && up->timed_out());
    keep_alive = keep_alive && !body_started;
    co_return co_await answer(timeout ? 504 : 502, timeout ? "Gateway Timeout" : "Bad Gateway");
  };
  if (!up) {
    // With retries on, a server that cannot be reached hands over to the next.
    const auto& retry = srv.self->global().retry;
    int retries = !retry ? 0 : retry->attempts > 0 ? retry->attempts - 1 : static_cast<int>(backend.servers.size()) - 1;
    while (true) {
      auto ec = co_await Connect(*server, up);
      if (!ec) break;
      if (retries-- <= 0) co_return co_await fail(ec);
      srv.Log(LogLevel::kDebug, "'" + server->url + "': " + ec.message() + ", trying the next server");
      ++rec.retry_attempts;
      server = backend.Pick();
      if (logging) {
        rec.backend_url = server->url;
        rec.backend_addr = server->host_port;
      }
      up.reset();
    }
  }

  // The client waits for our go-ahead before sending its body.
  if (expect_continue && has_body) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), asio::as_tuple(use_awaitable));
    if (ec) co_return false;
  }

  char* buf = RelayBuffer();
  const size_t cap = srv.options.relay_buffer;
  auto origin_start = Clock::now();
  std::optional<http::response_parser<http::buffer_body>> rp;
  beast::error_code up_ec;
  for (int attempt = 0;; ++attempt) {
    up_buffer.clear();
    up_ec = {};
    // Header, with what is already here of a raw body.
    size_t head_body = 0;
    if (req_left > 0 && buffer.size() > 0) {
      head_body = static_cast<size_t>(std::min<uint64_t>(req_left, buffer.size()));
    }
    {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(buffer.data().data(), head_body)};
      auto [ec, n] = co_await asio::async_write(*up, bufs, asio::as_tuple(use_awaitable));
      if (ec) up_ec = ec;
    }
    if (!up_ec && head_body) {
      buffer.consume(head_body);
      req_left -= head_body;
      rec.request_size += head_body;
      body_started = true;
    }
    // Raw body of known length.
    while (!up_ec && req_left > 0) {
      body_started = true;
      if (buffer.size() > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(req_left, buffer.size()));
        auto [ec, n] = co_await asio::async_write(*up, asio::buffer(buffer.data().data(), k), asio::as_tuple(use_awaitable));
        if (ec) up_ec = ec;
        buffer.consume(k);
        req_left -= k;
        rec.request_size += k;
        continue;
      }
      auto [rec_ec, n] = co_await client.async_read_some(
          asio::buffer(buf, static_cast<size_t>(std::min<uint64_t>(req_left, cap))), asio::as_tuple(use_awaitable));
      if (rec_ec) co_return false;  // client went away
      req_left -= n;
      rec.request_size += n;
      auto [ec, wn] = co_await asio::async_write(*up, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
      if (ec) up_ec = ec;
    }
    // Chunked body: decoded by the parser, coded again for the origin.
    if (!up_ec && req_chunked && has_body) {
      body_started = true;
      char size_line[24];
      while (!parser.is_done()) {
        req.body().data = buf;
        req.body().size = cap;
        auto [ec, n] = co_await http::async_read(client, buffer, parser, asio::as_tuple(use_awaitable));
        if (ec && ec != http::error::need_buffer) co_return false;  // client went away
        size_t got = cap - req.body().size;
        if (got == 0) continue;
        rec.request_size += got;
        size_t sl = ChunkHeader(size_line, got);
        std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, sl), asio::buffer(buf, got),
                                               asio::buffer("\r\n", 2)};
        auto [wec, wn] = co_await asio::async_write(*up, bufs, asio::as_tuple(use_awaitable));
        if (wec) {
          up_ec = wec;
          break;
        }
      }
      if (!up_ec) {
        auto [wec, wn] = co_await asio::async_write(*up, asio::buffer("0\r\n\r\n", 5), asio::as_tuple(use_awaitable));
        if (wec) up_ec = wec;
      }
    }
    if (!up_ec) {
      rp.emplace();
      rp->body_limit(boost::none);
      rp->header_limit(64 * 1024);
      if (req.method() == http::verb::head) rp->skip(true);
      up->Expire(ft.responseHeaderTimeout);
      auto [ec, n] = co_await http::async_read_header(*up, up_buffer, *rp, asio::as_tuple(use_awaitable));
      if (ec) up_ec = ec;
    }
    if (!up_ec) break;
    // A pooled connection the origin closed meanwhile: once more on a new
    // one, which is only possible while no body byte has been consumed.
    const bool retry = attempt == 0 && reused && (!has_body || body_in_header) && !up->timed_out() &&
                       up_buffer.size() == 0 && !IsTimeout(up_ec);
    if (!retry) co_return co_await fail(up_ec);
    srv.Log(LogLevel::kDebug, "retrying on a new upstream connection: " + up_ec.message());
    reused = false;
    if (auto ec = co_await Connect(*server, up); ec) co_return co_await fail(ec);
  }

  // Interim answers (103 Early Hints...) go to the client as they come.
  while (rp->get().result_int() / 100 == 1 && rp->get().result_int() != 101) {
    if (version == 11) {
      out.clear();
      out.append("HTTP/1.1 ");
      out.append(std::to_string(rp->get().result_int()));
      out.push_back(' ');
      out.append(Sv(rp->get().reason()));
      out.append("\r\n");
      for (const auto& f : rp->get()) {
        if (!IsHopByHop(f.name())) AppendField(out, Sv(f.name_string()), Sv(f.value()));
      }
      out.append("\r\n");
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(out), asio::as_tuple(use_awaitable));
      if (ec) co_return false;
    }
    rp.emplace();
    rp->body_limit(boost::none);
    rp->header_limit(64 * 1024);
    if (req.method() == http::verb::head) rp->skip(true);
    auto [ec, n] = co_await http::async_read_header(*up, up_buffer, *rp, asio::as_tuple(use_awaitable));
    if (ec) co_return co_await fail(ec);
  }
  up->ExpireNever();
  rec.origin_duration = Clock::now() - origin_start;
  auto& res = rp->get();
  const unsigned status = res.result_int();
  const bool switching = status == 101 && upgrade;
  const bool bodyless =
      req.method() == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
  const bool up_chunked = res.chunked();
  std::optional<uint64_t> up_length;
  if (!up_chunked && !bodyless && rp->content_length()) up_length = *rp->content_length();
  const bool until_close = !bodyless && !up_chunked && !up_length;
  bool upstream_reusable = res.keep_alive() && !until_close && !switching;
  // Chunked to an HTTP/1.1 client; an HTTP/1.0 one learns the end from the close.
  const bool chunk_out = !bodyless && !up_length && version == 11;
  if (!bodyless && !up_length && version == 10) keep_alive = false;

  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  const std::string_view reason = Sv(res.reason());
  out.append(reason.empty() ? Sv(http::obsolete_reason(static_cast<http::status>(status))) : reason);
  out.append("\r\n");
  {
    const auto rc = res.find(http::field::connection);
    const std::string_view rc_value = rc != res.end() ? Sv(rc->value()) : std::string_view();
    const ConnectionTokens res_tokens(rc_value);
    const bool res_custom = !fe->set_response_headers.empty() || !fe->remove_response_headers.empty();
    for (const auto& f : res) {
      if (IsHopByHop(f.name())) continue;
      const std::string_view n = Sv(f.name_string());
      if (res_tokens.count && res_tokens.Names(n, rc_value)) continue;
      if (res_custom && (NamedIn(n, fe->remove_response_headers) || NamedIn(n, fe->set_response_headers))) continue;
      AppendField(out, n, Sv(f.value()));
    }
    for (const auto& [h, v] : fe->set_response_headers) AppendField(out, h, v);
  }
  if (switching) {
    out.append("Connection: Upgrade\r\n");
    AppendField(out, "Upgrade", Sv(res[http::field::upgrade]));
  } else {
    if (chunk_out) out.append("Transfer-Encoding: chunked\r\n");
    if (version == 11 && !keep_alive) out.append("Connection: close\r\n");
    if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");

  const auto& rt = srv.self->global().respondingTimeouts;
  client.Expire(rt.writeTimeout);
  bool client_failed = false;
  bool origin_failed = false;
  auto write_client = [&](auto&& bufs) -> awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(client, bufs, asio::as_tuple(use_awaitable));
    co_return !ec;
  };
  if (switching) {
    if (up_buffer.size() > 0) {
      out.append(static_cast<const char*>(up_buffer.data().data()), up_buffer.size());
      up_buffer.consume(up_buffer.size());
    }
    bool ok = co_await write_client(asio::buffer(out));
    rec.status = status;
    worker.status_counts[status].fetch_add(1, std::memory_order_relaxed);
    finish_log(&res);
    if (!ok) co_return false;
    if (buffer.size() > 0) {
      auto [ec, n] = co_await asio::async_write(*up, buffer.data(), asio::as_tuple(use_awaitable));
      buffer.consume(buffer.size());
      if (ec) co_return false;
    }
    // A tunnel holds no request: a stop closes it at once, as an idle connection.
    up_active = up.get();
    idle = true;
    co_await Tunnel(*up);
    co_return false;
  }
  if (bodyless) {
    client_failed = !co_await write_client(asio::buffer(out));
  } else if (up_length) {
    uint64_t left = *up_length;
    size_t have = static_cast<size_t>(std::min<uint64_t>(left, up_buffer.size()));
    client_failed = !co_await write_client(
        std::array<asio::const_buffer, 2>{asio::buffer(out), asio::buffer(up_buffer.data().data(), have)});
    up_buffer.consume(have);
    left -= have;
    rec.downstream_size += have;
    while (!client_failed && left > 0) {
      auto [ec, n] = co_await up->async_read_some(asio::buffer(buf, static_cast<size_t>(std::min<uint64_t>(left, cap))),
                                                  asio::as_tuple(use_awaitable));
      if (n == 0 && ec) {
        // The origin broke off mid-body: the client cannot be told cleanly.
        srv.Log(LogLevel::kDebug, "'" + server->url + "' body: " + ec.message());
        origin_failed = true;
        break;
      }
      left -= n;
      rec.downstream_size += n;
      client_failed = !co_await write_client(asio::buffer(buf, n));
    }
  } else {
    // Chunked or until close: decoded by the parser.
    bool header_sent = false;
    char size_line[24];
    while (!client_failed && !rp->is_done()) {
      res.body().data = buf;
      res.body().size = cap;
      auto [ec, n] = co_await http::async_read(*up, up_buffer, *rp, asio::as_tuple(use_awaitable));
      if (ec && ec != http::error::need_buffer) {
        srv.Log(LogLevel::kDebug, "'" + server->url + "' body: " + ec.message());
        origin_failed = true;
        break;
      }
      size_t got = cap - res.body().size;
      rec.downstream_size += got;
      const bool last = rp->is_done();
      if (got == 0 && !last) continue;
      size_t sl = chunk_out && got ? ChunkHeader(size_line, got) : 0;
      std::array<asio::const_buffer, 5> bufs{
          asio::buffer(out.data(), header_sent ? 0 : out.size()), asio::buffer(size_line, sl), asio::buffer(buf, got),
          asio::buffer("\r\n", chunk_out && got ? 2 : 0), asio::buffer("0\r\n\r\n", chunk_out && last ? 5 : 0)};
      header_sent = true;
      client_failed = !co_await write_client(bufs);
    }
    if (!header_sent && !client_failed && !origin_failed) {
      client_failed = !co_await write_client(
          std::array<asio::const_buffer, 2>{asio::buffer(out), asio::buffer("0\r\n\r\n", chunk_out ? 5 : 0)});
    }
  }
  rec.status = status;
  worker.status_counts[std::min(status, 599u)].fetch_add(1, std::memory_order_relaxed);
  finish_log(&res);
  up_active = nullptr;
  if (!client_failed && !origin_failed && upstream_reusable && up_buffer.size() == 0 &&
      worker.pool[server->pool_key].size() < static_cast<size_t>(srv.self->global().maxIdleConnsPerHost)) {
    up->idle_since = Clock::now();
    worker.pool[server->pool_key].push_back(std::move(up));
  }
  client.ExpireNever();
  co_return !client_failed && !origin_failed && keep_alive;
}

// ---------------------------------------------------------------------------
// HTTP/2 requests: routed as HTTP/1.1 ones are, forwarded as HTTP/2 streams.

void Server::Impl::RouteH2(Worker& w, const EntryPointRt& ep, const std::string& client_ip, uint16_t client_port,
                           const H2Request& req, H2Decision& out, const ServerRt* server) {
  w.requests.fetch_add(1, std::memory_order_relaxed);
  auto answer = [&](unsigned status, std::string body) {
    out.status = status;
    out.body = std::move(body);
  };
  const std::string_view target = req.path;
  const std::string_view path = target.substr(0, target.find('?'));
  std::string authority = req.authority;
  http::fields fields;
  for (const auto& h : req.headers) {
    if (h.name == "host") {
      if (authority.empty()) authority = h.value;
      continue;
    }
    fields.insert(h.name, h.value);
  }
  fields.set(http::field::host, authority);

  // The engine's own routes (API, ping) come first, as over HTTP/1.1.
  if (!server && ep.router && !ep.router->empty()) {
    auto found = ep.router->Find(req.method, path);
    if (found.handler || found.method_mismatch) {
      out.done = [&w](unsigned status, uint64_t) {
        w.status_counts[std::min(status, 599u)].fetch_add(1, std::memory_order_relaxed);
      };
      if (!found.handler) return answer(405, "405 method not allowed");
      auto api = std::make_shared<ApiRequest>();
      api->method = req.method;
      api->target = req.path;
      api->path = std::string(path);
      api->params = std::move(found.params);
      api->headers = fields;
      api->remote_addr = client_ip + ":" + std::to_string(client_port);
      out.internal = [this, &w, handler = found.handler, api](std::string body, H2Decision::Reply reply) {
        api->body = std::move(body);
        asio::post(*api_pool, [this, handler, api, reply = std::move(reply), io = w.ioc.get_executor()]() mutable {
          auto res = std::make_shared<ApiResponse>();
          bool failed = false;
          try {
            (*handler)(*api, *res);
          } catch (const std::exception& e) {
            Log(LogLevel::kError, std::string("internal handler failed: ") + e.what());
            failed = true;
          }
          asio::post(io, [reply = std::move(reply), res, failed] {
            if (failed) return reply(500, {{"content-type", "text/plain; charset=utf-8"}}, "Internal Server Error");
            H2Headers hs;
            for (const auto& f : res->headers) {
              std::string name(Sv(f.name_string()));
              for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              hs.push_back({std::move(name), std::string(Sv(f.value()))});
            }
            reply(res->status, std::move(hs), std::move(res->body));
          });
        });
      };
      return;
    }
  }

  auto snap = Current(w);
  const Table* table = snap && snap->table ? snap->table.get() : nullptr;
  // Counted, and logged, once the client's stream has closed.
  struct H2Log {
    LogRecord rec;
    const CompiledFrontend* fe = nullptr;  // kept alive by the snapshot
    http::fields request;
  };
  std::shared_ptr<H2Log> log;
  if (access_log && snap && snap->fields && !server) {
    log = std::make_shared<H2Log>();
    log->rec.start = std::chrono::system_clock::now();
    log->rec.start_mono = Clock::now();
    log->rec.method = req.method;
    log->rec.target = req.path;
    log->rec.host = authority;
    log->rec.version = 20;
    log->request = fields;
  }
  out.done = [this, &w, snap, log, client_ip, client_port](unsigned status, uint64_t bytes) {
    w.status_counts[std::min(status, 599u)].fetch_add(1, std::memory_order_relaxed);
    if (!log) return;
    log->rec.status = status;
    log->rec.downstream_size = bytes;
    EmitAccessLog(*this, *snap->fields, log->rec, client_ip, client_port, log->request, nullptr, log->fe);
  };
  RouteMatch match;
  RequestView view{req.method, path, authority, &fields};
  int ep_index = table ? table->routes->EntryPointIndex(ep.name) : -1;
  if (!table || !table->routes->Match(ep_index, view, match)) return answer(404, "404 page not found\n");
  const CompiledFrontend* fe = match.frontend;
  const BackendRt& backend = *table->backends[table->frontend_backend[fe->rank]];
  if (log) {
    log->fe = fe;
    log->rec.frontend = fe->name;
    log->rec.backend = backend.name;
  }
  if (!server) server = backend.Pick();
  if (!server) return answer(503, "Service Unavailable");
  if (log) {
    log->rec.backend_url = server->url;
    log->rec.backend_addr = server->host_port;
  }
  // An HTTP/2 request goes on as HTTP/2: cleartext to "http" and "h2c"
  // servers, h2 by ALPN to "https" ones.
  H2Target& t = out.target;
  if (server->scheme == "https") {
    t.tls = true;
  } else if (server->scheme != "http" && server->scheme != "h2c") {
    Log(LogLevel::kError, "backend " + backend.name + ": scheme '" + server->scheme + "' is not served");
    return answer(502, "Bad Gateway");
  }
  t.key = (t.tls ? "h2://" : "h2c://") + server->host_port;
  t.host = server->host;
  t.port = server->port;
  t.endpoints = server->endpoints;
  t.url = server->url;

  const bool custom = !fe->set_headers.empty() || !fe->remove_headers.empty();
  auto overridden = [&](std::string_view name) {
    return custom && (NamedIn(name, fe->remove_headers) || NamedIn(name, fe->set_headers));
  };
  const auto& tracing = self->global().tracing;
  const std::string* trace_name = tracing && tracing->backend == "jaeger" && tracing->jaeger
                                      ? &tracing->jaeger->traceContextHeaderName
                                      : nullptr;
  H2Headers& hs = out.request;
  hs.reserve(req.headers.size() + 8);
  hs.push_back({":method", req.method});
  hs.push_back({":scheme", t.tls ? "https" : "http"});
  hs.push_back({":authority", fe->pass_host_header ? authority : server->host_port});
  hs.push_back({":path", match.rewritten ? match.path + std::string(target.substr(path.size())) : std::string(target)});
  std::string xff;
  std::string trace_value;
  for (const auto& h : req.headers) {
    const std::string& n = h.name;
    if (n == "host" || n == "connection" || n == "keep-alive" || n == "proxy-connection" ||
        n == "transfer-encoding" || n == "upgrade" || (n == "te" && h.value != "trailers")) {
      continue;
    }
    if (n == "x-forwarded-for") {
      xff = xff.empty() ? h.value : xff + ", " + h.value;
      continue;
    }
    if (n == "x-forwarded-host" || n == "x-forwarded-proto") continue;
    if (!match.forwarded_prefix.empty() && n == "x-forwarded-prefix") continue;
    if (match.replaced && n == "x-replaced-path") continue;
    if (trace_name && beast::iequals(n, *trace_name)) {
      trace_value = h.value;
      continue;
    }
    if (overridden(n)) continue;
    hs.push_back(h);
  }
  auto add = [&hs](std::string_view name, std::string value) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    hs.push_back({std::move(lower), std::move(value)});
  };
  if (!match.forwarded_prefix.empty() && !overridden("X-Forwarded-Prefix")) add("x-forwarded-prefix", match.forwarded_prefix);
  if (match.replaced && !overridden("X-Replaced-Path")) add("x-replaced-path", std::string(path));
  if (!overridden("X-Forwarded-For")) add("x-forwarded-for", xff.empty() ? client_ip : xff + ", " + client_ip);
  if (!overridden("X-Forwarded-Host")) add("x-forwarded-host", authority);
  if (!overridden("X-Forwarded-Proto")) add("x-forwarded-proto", ep.tls ? "https" : "http");
  if (trace_name && !overridden(*trace_name)) add(*trace_name, NextTraceContext(trace_value, *tracing->jaeger));
  for (const auto& [h, v] : fe->set_headers) {
    if (!beast::iequals(h, "Host")) add(h, v);
  }
  out.remove_response = fe->remove_response_headers;
  for (const auto& [h, v] : fe->set_response_headers) {
    std::string lower(h);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.set_response.push_back({std::move(lower), v});
  }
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

// Enforces the deadlines of the worker's connections.
awaitable<void> Server::Impl::Sweep(Worker& w) {
  asio::steady_timer timer(w.ioc);
  while (true) {
    timer.expires_after(std::chrono::milliseconds(50));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    const auto now = Clock::now();
    for (Session* s : w.sessions) {
      s->client.CheckDeadline(now);
      if (s->up_active) s->up_active->CheckDeadline(now);
    }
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

  {
    auto ctx = ClientTlsContext(global_.rootCAs, global_.insecureSkipVerify);
    if (!ctx) return zv::Fail(ctx.error());
    im.upstream_tls = std::move(*ctx);
    auto ctx_h2 = ClientTlsContext(global_.rootCAs, global_.insecureSkipVerify, true);
    if (!ctx_h2) return zv::Fail(ctx_h2.error());
    im.upstream_tls_h2 = std::move(*ctx_h2);
  }
  for (auto& w : im.workers) {
    w->h2_pool = NewH2Pool();
    H2Env& env = w->h2_env;
    env.pool = w->h2_pool;
    env.upstream_tls = im.upstream_tls_h2;
    env.insecure_skip_verify = global_.insecureSkipVerify;
    env.dial_timeout = global_.forwardingTimeouts.dialTimeout;
    env.idle_timeout = global_.respondingTimeouts.idleTimeout;
    env.response_header_timeout = global_.forwardingTimeouts.responseHeaderTimeout;
    env.log = [&im](std::string_view m) { im.Log(LogLevel::kDebug, m); };
    w->h2_shared = std::make_shared<const H2Env>(env);
  }
  for (size_t e = 0; e < im.entry_points.size(); ++e) {
    EntryPointRt& ep = *im.entry_points[e];
    if (ep.config.tls) {
      auto ctx = ServerTlsContext(*ep.config.tls);
      if (!ctx) return zv::Fail(zv::Error("entry point " + ep.name + ": " + ctx.error().Text(), ctx.error().Kind()));
      ep.tls = std::move(*ctx);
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
    asio::co_spawn(w->ioc, im.Sweep(*w), asio::detached);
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
          if (auto h2 = s->h2.lock(); h2 && !all) {
            h2->Shutdown();  // GOAWAY; the streams open may finish
            continue;
          }
          if (all || s->idle) {
            boost::system::error_code ec;
            s->client.socket().shutdown(tcp::socket::shutdown_both, ec);
            s->client.socket().close(ec);
            if (s->up_active) s->up_active->Close();
          }
        }
        if (all) {
          wp->pool.clear();
          if (wp->h2_pool) wp->h2_pool->CloseAll();
        }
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
  // Everything is closed (peers see it) before the loops stop.
  std::vector<std::future<void>> closed;
  for (auto& w : im.workers) {
    Worker* wp = w.get();
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(wp->ioc, [wp, done] {
      wp->pool.clear();
      if (wp->h2_pool) wp->h2_pool->CloseAll();
      done->set_value();
    });
  }
  for (auto& f : closed) f.wait_for(std::chrono::seconds(5));
  for (auto& w : im.workers) w->ioc.stop();
  for (auto& w : im.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Sessions still suspended are destroyed with the io_contexts.
  for (auto& w : im.workers) w->acceptors.clear();
}

}  // namespace zv::platform::gantry
