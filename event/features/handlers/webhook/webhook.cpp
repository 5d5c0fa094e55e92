#include "event/features/handlers/webhook/webhook.h"

#include <boost/url/parse.hpp>
#include <future>
#include <optional>

#include "event/utils/log/log.h"
#include "platform/format/format.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace zv::event::features::handlers::webhook {

namespace http = platform::http;

namespace {

class ConfigHolder final : public ConfigProvider {
 public:
  explicit ConfigHolder(std::shared_ptr<config::Holder> holder) : holder_(std::move(holder)) {}
  // Read for every handler, so every delivery: the record is not copied.
  config::WebhookConfig webhookConfig() const override { return holder_->Current()->Event.Webhooks; }

 private:
  std::shared_ptr<config::Holder> holder_;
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

  void Prepare(const SharedEvent& event) const override { (void)Body(event); }

  void Handle(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger, SharedEventPtr event,
              Done done) override {
    if (logger->Enabled(commons::log::Level::kDebug)) logger->Debugfc(ctx, "Calling webhook %s...", GetName());
    const auto& body = Body(*event);
    if (!body) return done(Fail(body.error()));
    Send(ctx, std::move(logger), *body, true, std::move(done));
  }

  std::vector<TestReport> Test(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                               const TestEvent& event) override {
    logger->Debugfc(ctx, "Testing webhook %s...", GetName());
    std::vector<TestReport> reports;
    for (const auto& type : event.EventTypes) reports.push_back(TestOne(ctx, logger, event.Domain, type));
    return reports;
  }

 private:
  struct Delivery : std::enable_shared_from_this<Delivery> {
    Delivery(std::shared_ptr<WebhookHandler> handler, zv::Context ctx, std::shared_ptr<commons::log::Logger> logger,
             bool retry, Done done)
        : handler(std::move(handler)), ctx(std::move(ctx)), logger(std::move(logger)), retry(retry), done(std::move(done)) {}
    std::shared_ptr<WebhookHandler> handler;  // alive while the delivery runs
    zv::Context ctx;
    std::shared_ptr<commons::log::Logger> logger;
    http::ClientRequest request;
    bool retry = false;
    std::int64_t attempt = 0;
    Done done;
  };

  std::string BaseUrl() const { return base_url_cache_ ? base_url_cache_->Get() : std::string(); }

  // The event's body, built once for all its deliveries (the base URL as it
  // is when the first of them asks).
  const Result<SharedEvent::Body>& Body(const SharedEvent& event) const {
    return event.SharedBody([this](const Event& e) { return BuildBody(e.domain(), e.type(), e.payload(), BaseUrl()); });
  }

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
    Send(ctx, logger, std::make_shared<const std::string>(std::move(*body)), false,
         [&outcome](Status st) { outcome.set_value(std::move(st)); });
    Status st = outcome.get_future().get();
    if (st) return report;
    logger->Infofc(ctx, "Webhook test failed: %s", utils::log::LoggableError(st.error(), true));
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
    logger.Debugfc(ctx, "Using proxy %s", utils::log::Loggable(model_.Proxy));
    http::RequestProxy out;
    out.url = proxy->HostnameAndPort.find("://") == std::string::npos ? "http://" + proxy->HostnameAndPort
                                                                      : proxy->HostnameAndPort;
    if (!proxy->Username.empty()) {
      out.username = proxy->Username;
      out.password = proxy->Password;
    }
    return std::optional<http::RequestProxy>(std::move(out));
  }

  // Fails when the subscription's URL does not parse.
  Status CheckUrl() const {
    // A subscription's URL is the same for every event: the last one that
    // parsed on this thread is not parsed again.
    thread_local std::string last_parsed;
    if (model_.Url != last_parsed) {
      if (auto parsed = boost::urls::parse_uri(model_.Url); !parsed) {
        return Fail(Error(zv::format::Sprintf("parse %q: %s", model_.Url, parsed.error().message()),
                          ErrorKind::kInvalidArgument));
      }
      last_parsed = model_.Url;
    }
    return Ok();
  }

  // Fills the delivery's request where it stays (no request moved or
  // destroyed in between). The body is the event's, shared with its other
  // deliveries.
  void BuildRequest(http::ClientRequest& req, SharedEvent::Body body, std::optional<http::RequestProxy> proxy) const {
    req.method = "POST";
    req.url = model_.Url;
    req.shared_body = std::move(body);
    // These, the custom ones and the four the client adds, in one allocation.
    req.headers.Reserve(6 + model_.CustomHttpHeaders.size());
    req.headers.Add("Content-Type", "application/json");
    if (!model_.ClearTextSecret.empty()) req.headers.Add("X-Zorvik-Event-Auth", model_.ClearTextSecret);
    for (const auto& h : model_.CustomHttpHeaders) {
      const std::string name = http::CanonicalHeaderKey(h.Name);
      if (!ProtocolField(name)) req.headers.Set(name, h.Value);
    }
    // Answers are drained as they come and never kept; only the status counts.
    req.sink = [](const http::ClientResponse&, std::string_view) { return Ok(); };
    req.keep_response_headers = false;
    req.proxy = std::move(proxy);
  }

  void Send(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger, SharedEvent::Body body, bool retry,
            Done done) {
    auto proxy = ChooseProxy(ctx, *logger);
    if (!proxy) return done(Fail(proxy.error()));
    if (auto st = CheckUrl(); !st) return done(Fail(st.error()));
    auto d = std::make_shared<Delivery>(shared_from_this(), ctx, std::move(logger), retry, std::move(done));
    BuildRequest(d->request, std::move(body), std::move(*proxy));
    Attempt(std::move(d));
  }

  void Attempt(std::shared_ptr<Delivery> d) {
    ++d->attempt;
    // Every attempt sends the delivery's own request, which the call keeps
    // alive along with the delivery until its callback has run: no copy for
    // a retry, and a callback holding a plain pointer (no allocation of its
    // own).
    std::shared_ptr<http::ClientRequest> request(d, &d->request);
    client_->Do(d->ctx, std::move(request), [delivery = d.get()](Result<http::ClientResponse> r) {
      delivery->handler->OnAnswer(delivery->shared_from_this(), std::move(r));
    });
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
        d->logger->Warningfc(d->ctx, "Webhook HTTP call failed: %s, Try %v/%v. Retrying in %v",
                             utils::log::LoggableError(r.error()), d->attempt,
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
