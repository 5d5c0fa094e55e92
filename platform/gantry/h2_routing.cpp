// HTTP/2 requests: routed as HTTP/1.1 ones are, forwarded as HTTP/2 streams
// (or HTTP/1.1 exchanges, by the backend's scheme), the engine's own routes
// answered from the API pool (or the slow executor), a file answer streamed.

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "platform/gantry/engine.h"
#include "platform/gantry/forwarding.h"
#include "platform/gantry/http1_checks.h"
#include "platform/gantry/http1_wire.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The engine's own fields, added to the header block in lower case.
class BlockFields final : public FieldWriter {
 public:
  explicit BlockFields(H2Headers& out) : out_(out) {}
  std::string& Begin(std::string_view name) override {
    out_.push_back({strings::ToLowerAscii(name), {}});
    return out_.back().value;
  }
  void End() override {}

 private:
  H2Headers& out_;
};

}  // namespace

void Engine::RouteH2(Worker& w, const EntryPointRt& ep, const std::string& client_ip, uint16_t client_port,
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
    if (std::string_view(h.name) == "host") {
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
      out.done = [&w](unsigned status, uint64_t) { w.CountStatus(status); };
      if (!found.handler) return answer(405, "405 method not allowed");
      auto api = std::make_shared<ApiRequest>();
      api->method = req.method;
      api->target = req.path;
      api->path = std::string(path);
      api->params = std::move(found.params);
      api->headers = std::move(fields);
      api->remote_addr = client_ip + ":" + std::to_string(client_port);
      out.internal = [this, &w, handler = found.handler, slow = found.slow, api](std::string body,
                                                                               H2Decision::Reply reply) {
        api->body = std::move(body);
        auto io = w.ioc.get_executor();
        auto held = std::make_shared<H2Decision::Reply>(std::move(reply));
        auto job = [this, handler, api, held, io]() mutable {
          auto res = std::make_shared<ApiResponse>();
          bool failed = false;
          try {
            (*handler)(*api, *res);
          } catch (const std::exception& e) {
            Log(LogLevel::kError, std::string("internal handler failed: ") + e.what());
            failed = true;
          }
          // Opened here, off the I/O thread; read there as the client's window opens.
          std::shared_ptr<FileAnswer> file;
          if (!failed && !res->file.empty()) {
            auto opened = FileAnswer::Open(res->file, res->remove_file, std::move(res->file_done));
            if (!opened) {
              Log(LogLevel::kError, "internal handler's file answer: " + opened.error().Text());
              failed = true;
            } else {
              file = std::move(*opened);
            }
          }
          // Moved on: the reply (and the stream it holds) must not be released on this thread.
          asio::post(io, [held = std::move(held), res, failed, file = std::move(file)] {
            if (failed) return (*held)(500, {{"content-type", "text/plain; charset=utf-8"}}, "Internal Server Error", nullptr);
            H2Headers hs;
            for (const auto& f : res->headers) {
              std::string name = strings::ToLowerAscii(Sv(f.name_string()));
              if (file && name == "content-length") continue;
              hs.push_back({std::move(name), std::string(Sv(f.value()))});
            }
            if (!file) return (*held)(res->status, std::move(hs), std::move(res->body), nullptr);
            hs.push_back({"content-length", std::to_string(file->size())});
            (*held)(res->status, std::move(hs), {}, [file](std::string& piece) { return file->Next(piece, kFileChunk); });
          });
        };
        if (!slow) return asio::post(*api_pool, std::move(job));
        if (!slow_pool->Post(job)) {
          asio::post(io, [held] {
            (*held)(503, {{"content-type", "text/plain; charset=utf-8"}}, "Service Unavailable", nullptr);
          });
        }
      };
      return;
    }
  }

  // Hops: a request that has passed too many engines is looping.
  int hops = 0;
  if (!options.hop_header.empty()) {
    int seen = 0;
    for (const auto& h : req.headers) {
      if (!beast::iequals(h.name, options.hop_header)) continue;
      const auto n = ParseHopCount(h.value);
      if (++seen > 1 || !n) return answer(400, "400 Bad Request");
      hops = *n;
    }
    if (hops >= options.max_hops) return answer(508, "Loop Detected");
  }

  auto snap = Current(w);
  const Table* table = snap && snap->table ? snap->table.get() : nullptr;
  // Counted, and logged, once the client's stream has closed.
  struct H2Log {
    LogRecord rec;
    const CompiledFrontend* fe = nullptr;  // kept alive by the snapshot
    http::fields request;
    std::string method, target, host;  // what rec's views show: the stream's request may go first
  };
  std::shared_ptr<H2Log> log;
  if (access_log && snap && snap->fields && !server) {
    log = std::make_shared<H2Log>();
    log->rec.start = std::chrono::system_clock::now();
    log->rec.start_mono = SteadyClock::now();
    log->method = req.method;
    log->target = req.path;
    log->host = authority;
    log->rec.method = log->method;
    log->rec.target = log->target;
    log->rec.host = log->host;
    log->rec.version = 20;
  }
  out.done = [this, &w, snap, log, client_ip, client_port](unsigned status, uint64_t bytes) {
    w.CountStatus(status);
    if (!log) return;
    log->rec.status = status;
    log->rec.downstream_size = bytes;
    EmitAccessLog(LogSink(), *snap->fields, log->rec, client_ip, client_port, log->request, nullptr, log->fe);
  };
  RouteMatch match;
  RequestView view{req.method, path, authority, &fields};
  int ep_index = table ? table->routes->EntryPointIndex(ep.name) : -1;
  const bool matched = table && table->routes->Match(ep_index, view, match);
  if (log) log->request = std::move(fields);  // matched by now: the log's, not copied
  if (!matched) return answer(404, "404 page not found\n");
  const CompiledFrontend* fe = match.frontend;
  const BackendRt& backend = table->BackendOf(*fe);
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
  // Cleartext HTTP/2 to "h2c" servers, and to "http" ones for gRPC (which
  // needs HTTP/2); HTTP/1.1 to other "http" ones; h2 or HTTP/1.1 by ALPN to
  // "https" ones.
  out.target = server->h2_target;
  if (server->h1_target) {
    std::string_view type;
    for (const auto& h : req.headers) {
      if (h.name == "content-type") type = h.value;
    }
    if (!type.starts_with("application/grpc")) out.target = server->h1_target;
  }
  if (!out.target) {
    Log(LogLevel::kError, "backend " + backend.name + ": scheme '" + server->scheme + "' is not served");
    return answer(502, "Bad Gateway");
  }
  const H2Target& t = *out.target;

  ForwardedFields forwarded({.client_ip = client_ip,
                             .host = authority,
                             .tls = ep.tls != nullptr,
                             .forwarded_prefix = match.forwarded_prefix,
                             .replaced = match.replaced,
                             .original_path = path,
                             .jaeger = TraceContextJaeger(global.tracing),
                             .hop_header = options.hop_header,
                             .hops = hops,
                             .set_headers = &fe->set_headers,
                             .remove_headers = &fe->remove_headers});
  H2Headers& hs = out.request;
  // Room for all at once: the four pseudo-headers, the client's, and the
  // most Append writes (its seven and the frontend's), so that no growth
  // moves every string.
  hs.reserve(4 + req.headers.size() + 7 + fe->set_headers.size());
  hs.push_back({":method", req.method});
  hs.push_back({":scheme", t.tls ? "https" : "http"});
  hs.push_back({":authority", fe->pass_host_header ? authority : server->host_port});
  hs.push_back({":path", match.rewritten ? match.path + std::string(target.substr(path.size())) : std::string(target)});
  for (const auto& h : req.headers) {
    const std::string_view n = h.name;
    // The one TE that HTTP/2 carries (gRPC needs it).
    if (n == "host" || (IsHopByHopName(n) && !(n == "te" && h.value == "trailers"))) continue;
    if (forwarded.Forwards(n, h.value)) hs.push_back(h);
  }
  BlockFields ours(hs);
  forwarded.Append(ours);
  out.remove_response = fe->remove_response_headers;
  for (const auto& [h, v] : fe->set_response_headers) {
    out.set_response.push_back({strings::ToLowerAscii(h), v});
  }
}

}  // namespace zv::platform::gantry
