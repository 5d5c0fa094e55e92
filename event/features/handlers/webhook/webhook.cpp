#include "event/features/handlers/webhook/webhook.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "event/httpclient/httpclient.h"
#include "platform/encoding/json_string.h"
#include "platform/format/format.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace zv::event::features::handlers::webhook {

namespace http = platform::http;

namespace {

constexpr std::size_t kMaxPayloadDepth = 10'000;
constexpr std::size_t kClientThreads = 2;

class ConfigHolder final : public ConfigProvider {
 public:
  explicit ConfigHolder(std::shared_ptr<config::Holder> holder) : holder_(std::move(holder)) {}
  config::WebhookConfig webhookConfig() const override { return holder_->Get().Event.Webhooks; }

 private:
  std::shared_ptr<config::Holder> holder_;
};

// The deepest nesting of arrays and objects in `text`, counted outside
// strings; stops counting once past `limit`. The JSON writer recurses, so
// depth is refused before parsing.
std::size_t NestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

// <, >, & and the two line separators as \u escapes, so that the body is
// safe inside HTML. They can only occur inside strings of the writer's text.
// Appends `text` so escaped to `out`, copying the runs between them whole.
void AppendEscapedForHtml(std::string& out, std::string_view text) {
  auto special = [](char c) { return c == '<' || c == '>' || c == '&' || c == '\xE2'; };
  std::size_t from = 0;
  while (from < text.size()) {
    const auto it = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), special);
    if (it == text.end()) break;
    const std::size_t at = static_cast<std::size_t>(it - text.begin());
    out.append(text.substr(from, at - from));
    const char c = text[at];
    from = at + 1;
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (at + 2 < text.size() && text[at + 1] == '\x80' && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      out += text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      from = at + 3;
    } else out.push_back(c);
  }
  out.append(text.substr(from));
}

// `value` as the JSON writer puts it, invalid UTF-8 replaced.
template <class Json>
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "data" through a parse into std::map objects (keys sorted by their bytes;
// integers stay exact) and the writer, with the errors of that path.
Result<std::string> DataByDom(const std::string& payload) {
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(zv::format::Sprintf("cannot decode the event payload: %s", e.what()), ErrorKind::kInvalidArgument));
  }
  if (!data.is_object() && !data.is_null()) {
    return Fail(Error(zv::format::Sprintf("json: cannot unmarshal %s into a JSON object", data.type_name()),
                      ErrorKind::kInvalidArgument));
  }
  return Dump(data);
}

// Writes a JSON text again as the DOM writer would after a parse into
// std::map objects (keys sorted by their bytes, the last of equal keys kept,
// integers exact), without building the document: each open array or object
// collects its members' text and an object sorts them when it closes. The
// parser's stack and this one are both flat, so depth costs no recursion.
// Anything unusual (a parse error, a top level other than an object or null)
// returns false and the caller takes the DOM path for its exact error.
class CanonicalWriter final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Scalar("null", true); }
  bool boolean(bool v) override { return Scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Dump(nlohmann::json(v))); }
  bool string(string_t& v) override {
    std::string text;
    text.reserve(v.size() + 8);
    platform::encoding::AppendJsonString(text, v);
    return Scalar(std::move(text));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    // A copy: `k` is the lexer's buffer, which keeps its room when left.
    frames_.back().members.emplace_back(k, std::string());
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The whole text once the parse succeeded.
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, std::string>> members;  // objects: key, value text
    std::string text;                                          // arrays: "[a,b"
  };

  // A top-level value must be an object or null.
  bool TopLevelOk(bool object, bool is_null) const { return !frames_.empty() || object || is_null; }

  bool Scalar(std::string text, bool is_null = false) {
    if (!TopLevelOk(false, is_null)) return false;
    return Put(std::move(text));
  }

  bool Put(std::string text) {
    if (frames_.empty()) {
      out_ = std::move(text);
      return true;
    }
    Frame& f = frames_.back();
    if (f.object) {
      f.members.back().second = std::move(text);
    } else {
      f.text.push_back(f.text.empty() ? '[' : ',');
      f.text.append(text);
    }
    return true;
  }

  bool Open(bool object) {
    if (!TopLevelOk(object, false)) return false;
    frames_.emplace_back();
    frames_.back().object = object;
    return true;
  }

  bool Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    std::string text;
    if (!f.object) {
      text = f.text.empty() ? "[]" : std::move(f.text) + "]";
      return Put(std::move(text));
    }
    auto& m = f.members;
    // Sorted by key, equal keys in their order; the last of them is kept.
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t size = 2;
    for (const auto& [k, v] : m) size += k.size() + v.size() + 8;
    text.reserve(size);
    text.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i].first == m[i + 1].first) continue;
      if (!first) text.push_back(',');
      first = false;
      platform::encoding::AppendJsonString(text, m[i].first);
      text.push_back(':');
      text.append(m[i].second);
    }
    text.push_back('}');
    return Put(std::move(text));
  }

  std::vector<Frame> frames_;
  std::string out_;
};

zv::Error UnexpectedStatus(int status) {
  auto detail = std::make_shared<UnexpectedHttpStatusReceivedError>();
  detail->httpResponseStatus = zv::format::Sprintf("%d %s", status, std::string(http::StatusText(status)));
  return zv::Error("Unexpected HTTP response status").WithDetail(std::move(detail));
}

// Fields the client writes itself; a custom header must not add a second.
bool ProtocolField(const std::string& canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

class WebhookHandler final : public Handler, public std::enable_shared_from_this<WebhookHandler> {
 public:
  WebhookHandler(storage::SubscriptionKey key, storage::WebhookHandler model, WebhookClient* client,
                 std::shared_ptr<cache::proxy::Cache> proxy_cache, std::shared_ptr<cache::baseurl::Cache> base_url_cache,
                 std::int64_t retry_count, std::chrono::nanoseconds retry_wait)
      : key_(std::move(key)),
        model_(std::move(model)),
        client_(client),
        proxy_cache_(std::move(proxy_cache)),
        base_url_cache_(std::move(base_url_cache)),
        retry_count_(retry_count),
        retry_wait_(retry_wait) {}

  std::string GetName() const override { return FormatHandlerName(key_, "webhook", model_.Url); }

  void Handle(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger, Event event, Done done) override {
    if (logger->Enabled(commons::log::Level::kDebug)) logger->Debugfc(ctx, "Calling webhook %s...", GetName());
    auto body = BuildBody(event.domain(), event.type(), event.payload(), BaseUrl());
    if (!body) return done(Fail(body.error()));
    Send(ctx, std::move(logger), std::move(*body), true, std::move(done));
  }

  std::vector<TestReport> Test(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                               const TestEvent& event) override {
    logger->Debugfc(ctx, "Testing webhook %s...", GetName());
    std::vector<TestReport> reports;
    for (const auto& type : event.EventTypes) reports.push_back(TestOne(ctx, logger, event.Domain, type));
    return reports;
  }

 private:
  struct Delivery {
    zv::Context ctx;
    std::shared_ptr<commons::log::Logger> logger;
    http::ClientRequest request;
    bool retry = false;
    std::int64_t attempt = 0;
    Done done;
  };

  std::string BaseUrl() const { return base_url_cache_ ? base_url_cache_->Get() : std::string(); }

  TestReport TestOne(const zv::Context& ctx, const std::shared_ptr<commons::log::Logger>& logger,
                     const std::string& domain, const EventType& type) {
    TestReport report;
    report.EventType = type.Id;
    report.Result = kResultSuccess;
    report.Message = "Test is successful";
    auto body = BuildBody(domain, type.Id, type.SamplePayload, BaseUrl());
    if (!body) {
      report.Result = kResultFailure;
      report.Message = body.error().Text();
      report.HttpResponseStatus = zv::format::Sprintf("%d %s", 500, std::string(http::StatusText(500)));
      return report;
    }
    std::promise<Status> outcome;
    Send(ctx, logger, std::move(*body), false, [&outcome](Status st) { outcome.set_value(std::move(st)); });
    Status st = outcome.get_future().get();
    if (st) return report;
    logger->Infofc(ctx, "Webhook test failed: %+v", st.error());
    report.Result = kResultFailure;
    report.Message = st.error().Text();
    if (auto* unexpected = st.error().As<UnexpectedHttpStatusReceivedError>()) {
      report.HttpResponseStatus = unexpected->httpResponseStatus;
    }
    return report;
  }

  // The proxy this delivery goes through: the named one (an error when the
  // cache lacks it), else the platform default, else none.
  Result<std::optional<http::RequestProxy>> ChooseProxy(const zv::Context& ctx, commons::log::Logger& logger) const {
    std::optional<cache::proxy::Proxy> proxy;
    if (!model_.Proxy.empty()) {
      if (proxy_cache_) proxy = proxy_cache_->GetByKey(model_.Proxy);
      if (!proxy) return Fail(Error(zv::format::Sprintf("proxy %s does not exist", model_.Proxy)));
    } else if (proxy_cache_) {
      proxy = proxy_cache_->GetDefaultProxy();
    }
    if (!proxy) return std::optional<http::RequestProxy>();
    logger.Debugfc(ctx, "Using proxy %s", model_.Proxy);
    http::RequestProxy out;
    out.url = proxy->HostnameAndPort.find("://") == std::string::npos ? "http://" + proxy->HostnameAndPort
                                                                      : proxy->HostnameAndPort;
    if (!proxy->Username.empty()) {
      out.username = proxy->Username;
      out.password = proxy->Password;
    }
    return std::optional<http::RequestProxy>(std::move(out));
  }

  Result<http::ClientRequest> BuildRequest(std::string body) const {
    if (auto parsed = boost::urls::parse_uri(model_.Url); !parsed) {
      return Fail(Error(zv::format::Sprintf("parse %q: %s", model_.Url, parsed.error().message()),
                        ErrorKind::kInvalidArgument));
    }
    http::ClientRequest req;
    req.method = "POST";
    req.url = model_.Url;
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    if (!model_.ClearTextSecret.empty()) req.headers.Set("X-Zorvik-Event-Auth", model_.ClearTextSecret);
    for (const auto& h : model_.CustomHttpHeaders) {
      const std::string name = http::CanonicalHeaderKey(h.Name);
      if (!ProtocolField(name)) req.headers.Set(name, h.Value);
    }
    // Answers are drained as they come and never kept.
    req.sink = [](const http::ClientResponse&, std::string_view) { return Ok(); };
    return req;
  }

  void Send(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger, std::string body, bool retry,
            Done done) {
    auto proxy = ChooseProxy(ctx, *logger);
    if (!proxy) return done(Fail(proxy.error()));
    auto request = BuildRequest(std::move(body));
    if (!request) return done(Fail(request.error()));
    request->proxy = std::move(*proxy);
    auto d = std::make_shared<Delivery>(
        Delivery{ctx,
                 std::move(logger), std::move(*request), retry, 0, std::move(done)});
    Attempt(std::move(d));
  }

  void Attempt(std::shared_ptr<Delivery> d) {
    ++d->attempt;
    auto self = shared_from_this();
    // The last attempt hands the request over; earlier ones send a copy.
    const bool last = !d->retry || d->attempt >= retry_count_;
    client_->Do(d->ctx, last ? std::move(d->request) : d->request,
                [self, d](Result<http::ClientResponse> r) { self->OnAnswer(d, std::move(r)); });
  }

  void OnAnswer(const std::shared_ptr<Delivery>& d, Result<http::ClientResponse> r) {
    // A closing client ends every call: nothing is left to retry on.
    const bool closing = !r && r.error().Kind() == ErrorKind::kCanceled;
    const bool retryable = !closing && (!r || (r->status >= 500 && r->status <= 599));
    if (d->retry && retryable && d->attempt < retry_count_ && !d->ctx.Err()) {
      const std::string wait = zv::format::Duration(retry_wait_);
      if (r) {
        d->logger->Warningfc(d->ctx, "Webhook HTTP call failed: %v. Try %v/%v. Retrying in %v", r->status, d->attempt,
                             retry_count_, wait);
      } else {
        d->logger->Warningfc(d->ctx, "Webhook HTTP call failed: %v, Try %v/%v. Retrying in %v", r.error(), d->attempt,
                             retry_count_, wait);
      }
      auto self = shared_from_this();
      auto last = std::make_shared<Result<http::ClientResponse>>(std::move(r));
      client_->Schedule(d->ctx, retry_wait_, [self, d, last](Status st) {
        // A stop during the pause ends the delivery with its last outcome.
        if (!st) return self->Finish(d, std::move(*last));
        self->Attempt(d);
      });
      return;
    }
    Finish(d, std::move(r));
  }

  void Finish(const std::shared_ptr<Delivery>& d, Result<http::ClientResponse> r) {
    auto done = std::move(d->done);
    if (!r) return done(Fail(r.error()));
    d->logger->Debugfc(d->ctx, "Webhook target responded: %d", r->status);
    if (r->status >= 200 && r->status <= 299) return done(Ok());
    done(Fail(UnexpectedStatus(r->status)));
  }

  const storage::SubscriptionKey key_;
  const storage::WebhookHandler model_;
  // The factory's; borrowed, since the last reference to a handler may go on
  // one of the client's own threads, which cannot join themselves.
  WebhookClient* const client_;
  const std::shared_ptr<cache::proxy::Cache> proxy_cache_;
  const std::shared_ptr<cache::baseurl::Cache> base_url_cache_;
  const std::int64_t retry_count_;
  const std::chrono::nanoseconds retry_wait_;
};

}  // namespace

std::shared_ptr<ConfigProvider> NewConfigHolder(std::shared_ptr<config::Holder> holder) {
  return std::make_shared<ConfigHolder>(std::move(holder));
}

Result<std::string> BuildBody(const std::string& domain, const std::string& event_type, const std::string& payload,
                              const std::string& base_url) {
  if (NestingDepth(payload, kMaxPayloadDepth) > kMaxPayloadDepth) {
    return Fail(Error(zv::format::Sprintf("json: exceeded max depth of %d", kMaxPayloadDepth), ErrorKind::kInvalidArgument));
  }
  std::string data_text;
  if (CanonicalWriter writer; nlohmann::json::sax_parse(payload, &writer)) data_text = writer.Take();
  if (data_text.empty()) {
    auto dom = DataByDom(payload);
    if (!dom) return Fail(dom.error());
    data_text = std::move(*dom);
  }
  // The envelope is written here in its fixed order around "data".
  std::string body;
  body.reserve(data_text.size() + domain.size() + event_type.size() + base_url.size() + 64);
  body += "{\"domain\":";
  AppendEscapedForHtml(body, Dump(nlohmann::json(domain)));
  body += ",\"event_type\":";
  AppendEscapedForHtml(body, Dump(nlohmann::json(event_type)));
  body += ",\"data\":";
  AppendEscapedForHtml(body, data_text);
  if (!base_url.empty()) {
    body += ",\"zvp_origin\":";
    AppendEscapedForHtml(body, Dump(nlohmann::json(base_url)));
  }
  body += '}';
  return body;
}

WebhookClient::WebhookClient(http::ClientOptions options, std::size_t threads, utils::nodeinfo::HolderPtr node_info,
                             std::shared_ptr<commons::log::Logger> logger)
    : client_(std::move(options), threads), node_info_(std::move(node_info)), logger_(std::move(logger)) {}

void WebhookClient::Do(const zv::Context& ctx, http::ClientRequest request, http::AsyncClient::Callback done) {
  httpclient::DecorateRequest(ctx, *logger_, node_info_, request);
  client_.Do(ctx, std::move(request), std::move(done));
}

void WebhookClient::Schedule(const zv::Context& ctx, std::chrono::nanoseconds delay, std::function<void(Status)> fn) {
  client_.Schedule(ctx, delay, std::move(fn));
}

std::shared_ptr<WebhookClient> NewWebHookClient(std::int64_t max_idle_connections, std::int64_t max_idle_connections_per_host,
                                                bool tls_insecure, std::chrono::nanoseconds timeout,
                                                utils::nodeinfo::HolderPtr node_info,
                                                std::shared_ptr<commons::log::Logger> logger) {
  http::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  options.connect_timeout = options.timeout.count() > 0 ? std::min(options.timeout, options.connect_timeout)
                                                        : options.connect_timeout;
  options.tls.verify = !tls_insecure;
  options.proxy = http::ProxyOptions::None();  // each request names its own
  // libcurl keeps one idle cache per loop and no per-host idle cap; the
  // smaller of the two settings bounds it.
  const std::int64_t idle = std::min(max_idle_connections, max_idle_connections_per_host);
  options.max_idle_connections = idle > 0 ? static_cast<std::size_t>(idle) : 0;
  return std::make_shared<WebhookClient>(std::move(options), kClientThreads, std::move(node_info), std::move(logger));
}

HandlerFactory::HandlerFactory(std::shared_ptr<ConfigProvider> config, utils::nodeinfo::HolderPtr node_info,
                               std::shared_ptr<cache::proxy::Cache> proxy_cache,
                               std::shared_ptr<cache::baseurl::Cache> base_url_cache, std::shared_ptr<WebhookClient> client)
    : config_(std::move(config)),
      node_info_(std::move(node_info)),
      proxy_cache_(std::move(proxy_cache)),
      base_url_cache_(std::move(base_url_cache)),
      client_(std::move(client)) {}

Result<HandlerPtr> HandlerFactory::CreateHandler(const storage::SubscriptionKey& key,
                                                 const storage::WebhookHandler& record) const {
  const auto cfg = config_->webhookConfig();
  return HandlerPtr(std::make_shared<WebhookHandler>(key, record, client_.get(), proxy_cache_, base_url_cache_, cfg.RetryCount,
                                                     cfg.RetryWait));
}

std::shared_ptr<HandlerFactory> NewHandlerFactory(std::shared_ptr<ConfigProvider> config,
                                                  utils::nodeinfo::HolderPtr node_info,
                                                  std::shared_ptr<cache::proxy::Cache> proxy_cache,
                                                  std::shared_ptr<cache::baseurl::Cache> base_url_cache,
                                                  std::shared_ptr<commons::log::Logger> logger) {
  const auto cfg = config->webhookConfig();
  auto client = NewWebHookClient(cfg.MaxIdleConnections, cfg.MaxIdleConnectionsPerHost, cfg.TlsInsecure, cfg.Timeout,
                                 node_info, std::move(logger));
  return std::make_shared<HandlerFactory>(std::move(config), std::move(node_info), std::move(proxy_cache),
                                          std::move(base_url_cache), std::move(client));
}

}  // namespace zv::event::features::handlers::webhook
