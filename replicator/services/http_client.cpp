#include "replicator/services/http_client.h"

#include <future>
#include <mutex>
#include <thread>

#include "platform/format/format.h"
#include "replicator/log/log.h"

namespace zv::replicator::services {

namespace http = zv::platform::http;
namespace io = zv::platform::io;

namespace {

constexpr std::chrono::milliseconds kFirstWait{100};
constexpr std::chrono::milliseconds kWaitLimit{14999};

bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS" ||
         method == "TRACE";
}

struct Head {
  int status = 0;
  http::Header headers;
};

// The body of an answer, fed by the call that runs on a thread of its own;
// closing it ends the call and joins the thread.
class StreamingBody final : public io::ReadCloser {
 public:
  StreamingBody(io::Pipe pipe, zv::CancelFunc cancel)
      : reader_(std::move(pipe.reader)), writer_(std::move(pipe.writer)), cancel_(std::move(cancel)) {}
  ~StreamingBody() override { (void)Close(); }

  zv::Result<std::string> Read(size_t max) override { return reader_->Read(max); }
  zv::Result<std::size_t> ReadInto(std::span<char> out) override { return reader_->ReadInto(out); }
  zv::Status Close() override {
    (void)reader_->Close();
    if (cancel_) cancel_();
    if (call_.joinable()) call_.join();
    return zv::Ok();
  }

  io::PipeWriter& Writer() { return *writer_; }
  void Start(std::thread call) { call_ = std::move(call); }

 private:
  std::unique_ptr<io::PipeReader> reader_;
  std::unique_ptr<io::PipeWriter> writer_;
  zv::CancelFunc cancel_;
  std::thread call_;
};

// Bytes of an answer that the call may hold ahead of its reader: curl hands
// over 16 KiB at a time, and a hand-over that waits for the reader's turn
// each time costs two thread switches per piece.
constexpr std::size_t kAnswerBuffer = 1 << 20;

// A request body read from a stream.
http::BodySource SourceOf(std::shared_ptr<io::ReadCloser> body) {
  return [body](std::span<char> out) { return body->ReadInto(out); };
}

std::mutex& ClientsMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const HttpClient>& InternalSlot() {  // guarded by ClientsMu()
  static std::shared_ptr<const HttpClient> client;
  return client;
}
std::shared_ptr<const HttpClient>& ExternalSlot() {  // guarded by ClientsMu()
  static std::shared_ptr<const HttpClient> client;
  return client;
}

}  // namespace

http::ClientOptions CreateHttpTransport(const TransportOptions& transport) {
  http::ClientOptions o;
  o.keep_alive = false;
  o.connect_timeout = std::chrono::seconds(60);
  o.timeout = std::chrono::milliseconds(0);
  o.stall_timeout = transport.stall_timeout;
  o.max_connections_per_host = transport.max_connections_per_host;
  o.max_idle_connections = transport.max_idle_connections;
  o.tls.verify = transport.verify_certificate;
  o.proxy = transport.proxy_url.empty() ? http::ProxyOptions::None() : http::ProxyOptions::Explicit(transport.proxy_url);
  return o;
}

HttpClient::HttpClient(TransportOptions transport, Sleeper sleep)
    : client_(CreateHttpTransport(transport)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

zv::Result<Response> HttpClient::DoRequest(std::string method, std::string url, BodyFactory body,
                                           const std::map<std::string, std::string>& headers, int retry,
                                           std::optional<std::chrono::milliseconds> timeout,
                                           std::optional<std::uint64_t> body_length) const {
  if (url.empty() || !http::ValidHeaderName(method)) {
    return zv::Fail(zv::Errorf("can't create request: %v",
                               zv::Errorf("failed to create a new request: %v", zv::Error("invalid method or URL"))));
  }
  PreparedRequest req{std::move(method), std::move(url), {}, std::move(body), timeout, body_length};
  for (const auto& [name, value] : headers) req.headers.Set(http::CanonicalHeaderKey(name), value);
  return Do(std::move(req), retry);
}

zv::Result<Response> HttpClient::Do(PreparedRequest request, int retry) const {
  request.headers.Add("User-Agent", kUserAgent);
  if (retry < 1 || !Idempotent(request.method)) return Attempt(request);
  std::chrono::milliseconds wait = kFirstWait;
  zv::Result<Response> last = zv::Fail(zv::Error("no attempt"));
  for (int attempt = 1; attempt <= retry; ++attempt) {
    last = Attempt(request);
    if (last && last->status >= 200 && last->status < 300) return last;
    const int status = last ? last->status : 0;
    const std::string err = last ? "<nil>" : last.error().Text();
    log::Get()->Debugf("Failed to make http request: %s with error: %v . Status code: %d. Retrying...", request.url,
                       err, status);
    if (attempt == retry) break;  // the last answer goes back to the caller unread
    if (last && last->body) (void)last->body->Close();
    sleep_(wait);
    if (wait * 2 < kWaitLimit) wait *= 2;
  }
  log::Get()->Error("failed to make http request: ", request.url, " after ", retry, " retries. Error: ",
                    last ? std::string("<nil>") : last.error().Text());
  return last;
}

zv::Result<Response> HttpClient::Attempt(const PreparedRequest& request) const {
  http::ClientRequest call;
  call.method = request.method;
  call.url = request.url;
  call.headers = request.headers;
  call.headers.Set("Connection", "close");
  call.timeout = request.timeout;
  if (request.body) {
    auto body = request.body();
    if (!body) return zv::Fail(body.error());
    call.body_source = SourceOf(std::shared_ptr<io::ReadCloser>(std::move(*body)));
    call.body_length = request.body_length;
  }

  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  auto stream = std::make_unique<StreamingBody>(io::NewPipe(kAnswerBuffer), cancel);
  auto head = std::make_shared<std::promise<zv::Result<Head>>>();
  auto head_set = std::make_shared<std::once_flag>();
  io::PipeWriter* writer = &stream->Writer();

  call.sink = [head, head_set, writer](const http::ClientResponse& r, std::string_view chunk) -> zv::Status {
    std::call_once(*head_set, [&] { head->set_value(Head{r.status, r.headers}); });
    return writer->Write(chunk);
  };
  const http::Client* client = &client_;
  auto run = [client, ctx = ctx, call = std::move(call), head, head_set, writer]() mutable {
    auto result = client->Do(ctx, std::move(call));
    std::call_once(*head_set, [&] {
      if (result) {
        head->set_value(Head{result->status, result->headers});
      } else {
        head->set_value(zv::Fail(result.error()));
      }
    });
    if (result) {
      (void)writer->Close();
    } else {
      writer->CloseWithError(result.error());
    }
  };
  try {
    stream->Start(std::thread(std::move(run)));
  } catch (const std::system_error& e) {  // no thread to be had: this call fails, the process goes on
    return zv::Fail(zv::Errorf("can't start the http call: %s", e.what()));
  }

  auto got = head->get_future().get();
  if (!got) {
    (void)stream->Close();
    return zv::Fail(got.error());
  }
  return Response{got->status, std::move(got->headers), std::move(stream)};
}

void InitInternalClient(bool skip_verify, int connections_per_host) {
  std::lock_guard lock(ClientsMu());
  if (InternalSlot()) return;
  log::Get()->Info("Initializing internal http client");
  InternalSlot() = std::make_shared<const HttpClient>(
      TransportOptions{!skip_verify, static_cast<std::size_t>(std::max(0, connections_per_host)), "",
                       kMaxIdleConnections, kInternalStallTimeout});
}

void InitExternalClient(bool verify_certificate, bool proxy_used, const std::string& proxy_url) {
  std::lock_guard lock(ClientsMu());
  if (ExternalSlot()) return;
  log::Get()->Info("Initializing external http client");
  ExternalSlot() = std::make_shared<const HttpClient>(
      TransportOptions{verify_certificate, 0, proxy_used ? proxy_url : std::string()});
}

zv::Result<std::shared_ptr<const HttpClient>> InternalClient() {
  std::lock_guard lock(ClientsMu());
  if (!InternalSlot()) return zv::Fail(zv::Error("the internal http client is not initialized"));
  return InternalSlot();
}

zv::Result<std::shared_ptr<const HttpClient>> ExternalClient() {
  std::lock_guard lock(ClientsMu());
  if (!ExternalSlot()) {
    return zv::Fail(zv::Error("the external http client is not initialized: no registration with the repository server yet"));
  }
  return ExternalSlot();
}

}  // namespace zv::replicator::services
