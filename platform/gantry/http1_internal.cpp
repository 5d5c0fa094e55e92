// HTTP/1.1 requests to the internal routes (API, ping): the body read whole,
// the handler run on the API pool (or the slow executor), the answer a
// string or a file streamed.

#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "platform/gantry/session.h"

namespace zv::platform::gantry {

namespace {

// A slow route whose executor has no room left.
struct Busy {};

// Runs `fn` on the API pool, or on the slow executor when `slow`, and
// resumes the coroutine on its own executor. Not a coroutine itself: GCC 12
// mishandles lambdas passed by value into coroutine frames.
template <class Fn>
auto RunOnPool(Engine& srv, bool slow, Fn fn) {
  return asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr)>(
      [&srv, slow, fn = std::move(fn)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        using Handler = decltype(handler);
        // The slow executor takes copyable jobs.
        auto held = std::make_shared<Handler>(std::move(handler));
        auto job = [fn = std::move(fn), held, ex]() mutable {
          std::exception_ptr err;
          try {
            fn();
          } catch (...) {
            err = std::current_exception();
          }
          // Moved on: the coroutine's handler must not be released on this
          // thread, nor the exception, which the coroutine reads.
          asio::post(ex, [held = std::move(held), err = std::move(err)]() mutable { (*held)(err); });
        };
        if (!slow) return asio::post(*srv.api_pool, std::move(job));
        if (!srv.slow_pool->Post(job)) {
          asio::post(ex, [held]() mutable { (*held)(std::make_exception_ptr(Busy{})); });
        }
      },
      use_awaitable);
}

// The file is read a chunk at a time, the next only once the last was
// written, so a slow client holds one chunk of it in memory.
awaitable<bool> WriteFileAnswer(Session& s, ApiResponse& res, FileAnswer& file, unsigned version, bool keep_alive,
                                bool head_only) {
  http::response<http::empty_body> out{http::response_header<>(std::move(res.headers))};
  out.result(res.status);
  out.version(version);
  out.keep_alive(keep_alive);
  out.content_length(file.size());
  http::response_serializer<http::empty_body> sr(out);
  auto [ec, n] = co_await http::async_write_header(s.client, sr, asio::as_tuple(use_awaitable));
  if (ec) co_return false;
  s.worker.CountStatus(res.status);
  if (head_only) co_return keep_alive;
  std::string chunk;
  while (!file.done()) {
    if (!file.Next(chunk, kFileChunk)) {
      // The length is promised already: the connection is all that can end it.
      s.srv.Log(LogLevel::kError, "internal handler's file answer '" + res.file + "' ended short");
      co_return false;
    }
    auto [wec, wn] = co_await asio::async_write(s.client, asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (wec) co_return false;
  }
  co_return keep_alive;
}

}  // namespace

awaitable<bool> Session::ServeInternal(RequestParser& parser, const InternalRouter::Found& found) {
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
  size_t got = 0;
  while (!parser.is_done()) {
    if (auto ec = co_await ReadBodyPiece(parser, got); ec) {
      if (BadBody(ec)) co_await WriteSimple(400, "400 Bad Request", version, false);
      co_return false;
    }
    api->body.append(RelayBuffer(), got);
    if (api->body.size() > kMaxApiBody) co_return co_await WriteSimple(413, "request body too large", version, false);
  }
  auto res = std::make_shared<ApiResponse>();
  const ApiHandler* handler = found.handler;
  unsigned failed = 0;
  // A file answer is opened off the I/O thread too.
  auto file = std::make_shared<std::shared_ptr<FileAnswer>>();
  try {
    auto job = [handler, api, res, file] {
      (*handler)(*api, *res);
      if (res->file.empty()) return;
      auto opened = FileAnswer::Open(res->file, res->remove_file, std::move(res->file_done));
      if (!opened) throw std::runtime_error("file answer: " + opened.error().Text());
      *file = std::move(*opened);
    };
    co_await RunOnPool(srv, found.slow, std::move(job));
  } catch (const Busy&) {
    failed = 503;
  } catch (const std::exception& e) {
    srv.Log(LogLevel::kError, std::string("internal handler failed: ") + e.what());
    failed = 500;
  }
  if (failed == 503) co_return co_await WriteSimple(503, "Service Unavailable", version, keep_alive);
  if (failed) co_return co_await WriteSimple(500, "Internal Server Error", version, keep_alive);
  if (*file) co_return co_await WriteFileAnswer(*this, *res, **file, version, keep_alive, api->method == "HEAD");
  http::response_header<> head(std::move(res->headers));
  head.result(res->status);
  answered = res->status;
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
  worker.CountStatus(res->status);
  co_return !ec && keep_alive;
}

}  // namespace zv::platform::gantry
