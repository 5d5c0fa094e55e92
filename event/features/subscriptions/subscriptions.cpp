#include "event/features/subscriptions/subscriptions.h"

#include <map>

#include "event/features/handlers/webhook/webhook.h"
#include "event/utils/log/log.h"
#include "event/utils/resterror/resterror.h"
#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"

namespace zv::event::features::subscriptions {
namespace {

namespace http = platform::http;
using model::kMaskedSecret;

Error validationFailure(std::vector<std::string> details) {
  std::string text;
  for (const auto& d : details) text += (text.empty() ? "" : ", ") + d;
  auto detail = std::make_shared<validationError>();
  detail->details = std::move(details);
  return zv::Error(std::move(text)).WithDetail(detail);
}

Error notFound(const storage::SubscriptionKey& key) {
  return zv::Error(zv::format::Sprintf("Subscription with key '%s' was not found", key))
      .WithDetail(std::make_shared<SubscriptionNotFoundError>());
}

// The media type of a Content-Type value, without its parameters.
std::string mediaType(std::string_view content_type) {
  const auto semi = content_type.find(';');
  return platform::strings::ToLowerAscii(std::string(platform::strings::TrimSpace(content_type.substr(0, semi))));
}

void writeJson(http::ResponseWriter& w, int status, const std::string& body) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);  // a client gone needs no answer
}

void writeErrors(http::ResponseWriter& w, const std::vector<utils::resterror::Error>& errors) {
  writeJson(w, errors.front().Status, utils::resterror::ErrorsBody(errors));
}

// The answer of a service error.
void writeServiceError(http::ResponseWriter& w, const Error& err) {
  if (const auto* v = err.As<validationError>()) {
    return writeErrors(w, utils::resterror::BadRequestErrorWithDetails(v->details));
  }
  int status = 500;
  if (err.As<SubscriptionNotFoundError>() != nullptr) status = 404;
  if (err.As<SubscriptionAlreadyExistsError>() != nullptr) status = 409;
  utils::resterror::WriteError(w, status, err.Text());
}

model::testReport toTestReport(const handlers::TestReport& r) {
  return {r.EventType, r.Result, r.Message, r.HttpResponseStatus, r.Details};
}

class subscriptionsHandler {
 public:
  subscriptionsHandler(std::shared_ptr<service> svc, std::shared_ptr<commons::log::Logger> logger,
                       std::shared_ptr<model::SubscriptionValidator> validator)
      : svc_(std::move(svc)), logger_(std::move(logger)), validator_(std::move(validator)) {}

  void List(http::ResponseWriter& w, http::Request& r) const {
    logger_->Tracefc(r.Context(), "Get");
    auto all = svc_->List(r.Context());
    if (!all) return writeServiceError(w, all.error());
    auto body = nlohmann::ordered_json::array();
    for (const auto& s : *all) body.push_back(model::WriteSubscription(s));
    writeJson(w, 200, platform::encoding::DumpJson(body));
  }

  void Create(http::ResponseWriter& w, http::Request& r) const {
    logger_->Tracefc(r.Context(), "Post");
    auto s = readBody(w, r, false);
    if (!s) return;
    if (auto st = svc_->Create(r.Context(), *s); !st) return writeServiceError(w, st.error());
    writeJson(w, 201, platform::encoding::DumpJson(model::WriteSubscription(Masked(std::move(*s)))));
  }

  void Get(http::ResponseWriter& w, http::Request& r) const {
    logger_->Tracefc(r.Context(), "Get by key");
    std::string key;
    if (!pathKey(w, r, key)) return;
    auto s = svc_->Get(r.Context(), key);
    if (!s) return writeServiceError(w, s.error());
    writeJson(w, 200, platform::encoding::DumpJson(model::WriteSubscription(*s)));
  }

  void Replace(http::ResponseWriter& w, http::Request& r) const {
    logger_->Tracefc(r.Context(), "Put; key: %s", utils::log::Loggable(r.Param("key")));
    std::string key;
    if (!pathKey(w, r, key)) return;
    auto s = readBody(w, r, true);
    if (!s) return;
    if (auto st = svc_->Replace(r.Context(), key, std::move(*s)); !st) return writeServiceError(w, st.error());
    w.WriteHeader(204);
  }

  void Delete(http::ResponseWriter& w, http::Request& r) const {
    logger_->Tracefc(r.Context(), "Delete");
    std::string key;
    if (!pathKey(w, r, key)) return;
    if (auto st = svc_->Delete(r.Context(), key); !st) return writeServiceError(w, st.error());
    w.WriteHeader(204);
  }

  void Test(http::ResponseWriter& w, http::Request& r) const {
    logger_->Tracefc(r.Context(), "Post test subscription");
    auto s = readBody(w, r, false);
    if (!s) return;
    auto reports = svc_->Test(r.Context(), *s);
    if (!reports) return writeServiceError(w, reports.error());
    auto body = nlohmann::ordered_json::array();
    for (const auto& report : *reports) body.push_back(model::WriteTestReport(report));
    writeJson(w, 200, platform::encoding::DumpJson(body));
  }

 private:
  static bool pathKey(http::ResponseWriter& w, http::Request& r, std::string& key) {
    key = std::string(r.Param("key"));
    if (!key.empty()) return true;
    utils::resterror::WriteError(w, 400, "Subscription key parameter is empty but is required.");
    return false;
  }

  // Content type, body, schema, reader; answers and returns nothing when one
  // of them fails.
  std::optional<model::subscription> readBody(http::ResponseWriter& w, http::Request& r, bool update) const {
    const zv::Context& ctx = r.Context();
    if (mediaType(r.Headers().Get("Content-Type")) != "application/json") {
      utils::resterror::WriteError(w, 415, "Accepting JSON input only");
      return std::nullopt;
    }
    auto body = r.Body().ReadAll(kMaxBody);
    if (!body) {
      logger_->Errorfc(ctx, "Failed to extract body from request; error %s", utils::log::LoggableError(body.error(), true));
      utils::resterror::WriteError(w, 500, "unable to parse request body");
      return std::nullopt;
    }
    auto valid = update ? validator_->ValidateUpdateRequest(ctx, *body) : validator_->ValidateSubscriptionRequest(ctx, *body);
    if (!valid) {
      const auto* messages = utils::jsonschema::ValidationMessages(valid.error());
      writeErrors(w, utils::resterror::BadRequestErrorWithDetails(messages ? *messages
                                                                             : std::vector<std::string>{valid.error().Text()}));
      return std::nullopt;
    }
    auto s = model::ReadSubscription(*body);
    if (!s) {
      logger_->Errorfc(ctx, "Failed to unmarshal json; error %s", utils::log::LoggableError(s.error(), true));
      utils::resterror::WriteError(w, 400, "failed to unmarshal json");
      return std::nullopt;
    }
    if (logger_->Enabled(commons::log::Level::kTrace)) {
      logger_->Tracefc(ctx, "Payload: %+v", platform::encoding::DumpJson(model::WriteSubscription(Masked(*s))));
    }
    return std::move(*s);
  }

  std::shared_ptr<service> svc_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<model::SubscriptionValidator> validator_;
};

}  // namespace

model::subscription Masked(model::subscription s) {
  if (s.Handlers) {
    for (auto& h : *s.Handlers) h.Secret = h.Secret.empty() ? "" : std::string(kMaskedSecret);
  }
  return s;
}

Status service::validateSubscriptionWithServer(const zv::Context& ctx, const model::subscription& s) const {
  httpclient::depotrix::Subscription req;
  req.Key = s.Key;
  req.Filter = {s.EventFilter.Domain, s.EventFilter.EventTypes, s.EventFilter.Criteria};
  auto result = deps_.depotrix->ValidateSubscription(ctx, req);
  if (!result) return Fail(result.error());
  if (result->Valid) return Ok();
  if (result->Refusal) return Fail(validationFailure(result->Refusal->Errors));
  return Fail(validationFailure({"unable to validate subscription"}));
}

Status service::keepMaskedSecrets(storage::Subscription& record, const storage::Subscription* stored) const {
  std::vector<std::string> details;
  for (std::size_t i = 0; i < record.Handlers.size(); ++i) {
    auto& h = record.Handlers[i];
    if (h.ClearTextSecret != kMaskedSecret) continue;
    const storage::WebhookHandler* before =
        stored != nullptr && i < stored->Handlers.size() ? &stored->Handlers[i] : nullptr;
    if (before != nullptr && before->Url == h.Url && (!before->ClearTextSecret.empty() || !before->Secret.empty())) {
      // The store encrypts a clear text again; a secret it could not read
      // stays as it was stored.
      h.ClearTextSecret = before->ClearTextSecret;
      if (h.ClearTextSecret.empty()) h.Secret = before->Secret;
      continue;
    }
    details.push_back(zv::format::Sprintf(
        "handlers.%d.secret: \"%s\" keeps the stored secret of the handler at the same position with the same url, "
        "and there is none",
        static_cast<std::int64_t>(i), kMaskedSecret));
  }
  if (!details.empty()) return Fail(validationFailure(std::move(details)));
  return Ok();
}

Status service::resolveMaskedSecrets(const zv::Context& ctx, storage::Subscription& record,
                                     bool missing_is_not_found) const {
  bool masked = false;
  for (const auto& h : record.Handlers) masked = masked || h.ClearTextSecret == kMaskedSecret;
  if (!masked) return Ok();
  auto stored = deps_.store->GetByKey(ctx, record.Key);
  if (!stored) return Fail(stored.error());
  if (!stored->has_value() && missing_is_not_found) return Fail(notFound(record.Key));
  return keepMaskedSecrets(record, stored->has_value() ? stored->value().get() : nullptr);
}

Result<std::vector<model::subscription>> service::List(const zv::Context& ctx) const {
  auto all = deps_.store->GetAll(ctx);
  if (!all) return Fail(all.error());
  std::vector<model::subscription> out;
  out.reserve((*all)->size());
  for (const auto& s : **all) {
    auto mapped = model::mapToSubscription(*s);
    if (!mapped) return Fail(mapped.error());
    out.push_back(std::move(*mapped));
  }
  deps_.logger->Debugfc(ctx, "All subscriptions loaded");
  return out;
}

Status service::Create(const zv::Context& ctx, const model::subscription& s) const {
  if (s.Enabled) {
    if (auto st = validateSubscriptionWithServer(ctx, s); !st) return st;
  }
  auto record = model::mapToStorage(s);
  if (!record) return Fail(record.error());
  // A new subscription has no stored secret for a mask to keep.
  if (auto st = keepMaskedSecrets(*record, nullptr); !st) return st;
  if (auto st = deps_.store->Insert(ctx, std::move(*record)); !st) {
    if (st.error().Is(storage::kConflictError)) {
      return Fail(zv::Error(zv::format::Sprintf("Subscription with key '%s' already exists.", s.Key))
                      .WithDetail(std::make_shared<SubscriptionAlreadyExistsError>()));
    }
    return st;
  }
  deps_.logger->Debugfc(ctx, "Subscription %s created", utils::log::Loggable(s.Key));
  return Ok();
}

Result<model::subscription> service::Get(const zv::Context& ctx, const storage::SubscriptionKey& key) const {
  auto stored = deps_.store->GetByKey(ctx, key);
  if (!stored) return Fail(stored.error());
  if (!stored->has_value()) return Fail(notFound(key));
  return model::mapToSubscription(***stored);
}

Status service::Replace(const zv::Context& ctx, const storage::SubscriptionKey& key, model::subscription s) const {
  s.Key = key;
  if (s.Enabled) {
    if (auto st = validateSubscriptionWithServer(ctx, s); !st) return st;
  }
  auto record = model::mapToStorage(s);
  if (!record) return Fail(record.error());
  if (auto st = resolveMaskedSecrets(ctx, *record, true); !st) return st;
  if (auto st = deps_.store->Update(ctx, std::move(*record)); !st) {
    if (st.error().Is(storage::kNotFoundError)) return Fail(notFound(key));
    return st;
  }
  deps_.logger->Debugfc(ctx, "Subscription '%s' updated", utils::log::Loggable(key));
  return Ok();
}

Status service::Delete(const zv::Context& ctx, const storage::SubscriptionKey& key) const {
  if (auto st = deps_.store->Remove(ctx, key); !st) {
    if (st.error().Is(storage::kNotFoundError)) return Fail(notFound(key));
    return st;
  }
  deps_.logger->Debugfc(ctx, "Subscription '%s' deleted", utils::log::Loggable(key));
  return Ok();
}

Result<handlers::TestEvent> service::buildTestEvent(const model::subscription& s) const {
  auto domain = deps_.domain_cache->GetDomainById(s.EventFilter.Domain);
  if (!domain) return Fail(domain.error());
  std::map<std::string, std::string> samples;
  if (domain->EventTypes) {
    for (const auto& t : *domain->EventTypes) samples.emplace(t.Id, t.PayloadSample);
  }
  handlers::TestEvent event;
  event.Domain = s.EventFilter.Domain;
  if (s.EventFilter.EventTypes) {
    for (const auto& id : *s.EventFilter.EventTypes) {
      auto it = samples.find(id);
      if (it == samples.end()) return Fail(zv::Errorf("no sample payload for event type %s", id));
      event.EventTypes.push_back({id, it->second});
    }
  }
  return event;
}

Result<std::vector<model::testReport>> service::Test(const zv::Context& ctx, const model::subscription& s) const {
  if (auto st = validateSubscriptionWithServer(ctx, s); !st) return Fail(st.error());
  auto record = model::mapToStorage(s);
  if (!record) return Fail(record.error());
  if (record->Handlers.size() != 1) {
    return Fail(validationFailure({zv::format::Sprintf("cannot test subscription with %d handlers (expected: 1)",
                                                       static_cast<std::int64_t>(record->Handlers.size()))}));
  }
  // A tested copy of a stored subscription may hand back its masked secret.
  if (auto st = resolveMaskedSecrets(ctx, *record, false); !st) return Fail(st.error());
  auto handler = deps_.handler_factory(record->Key, record->Handlers.front());
  if (!handler) return Fail(handler.error());
  auto event = buildTestEvent(s);
  if (!event) return Fail(event.error());
  std::vector<model::testReport> out;
  for (const auto& r : (*handler)->Test(ctx, deps_.logger, *event)) out.push_back(toTestReport(r));
  return out;
}

Closer SetUpRoutesV1With(utils::routes::RouteGroup group, const std::shared_ptr<auth::AuthenticationService>& auth,
                         Dependencies deps, std::shared_ptr<const utils::jsonschema::JsonValidator> validator) {
  auto logger = deps.logger;
  auto subscription_validator = model::NewSubscriptionJsonValidator(logger, std::move(validator));
  if (!subscription_validator) {
    logger->Panicfc(zv::Context::Background(), "Failed to initialize json schema validator; Error: %+v",
                    subscription_validator.error());
  }
  auto h = std::make_shared<const subscriptionsHandler>(std::make_shared<service>(std::move(deps)), logger,
                                                        std::move(*subscription_validator));
  auto g = group.Group("/subscriptions", auth->AuthRequired());
  g.Use(auth->AdminRequired());
  g.Handle("GET", "", [h](http::ResponseWriter& w, http::Request& r) { h->List(w, r); });
  g.Handle("POST", "", [h](http::ResponseWriter& w, http::Request& r) { h->Create(w, r); });
  g.Handle("GET", "/:key", [h](http::ResponseWriter& w, http::Request& r) { h->Get(w, r); });
  g.Handle("PUT", "/:key", [h](http::ResponseWriter& w, http::Request& r) { h->Replace(w, r); });
  g.Handle("DELETE", "/:key", [h](http::ResponseWriter& w, http::Request& r) { h->Delete(w, r); });
  g.Handle("POST", "/test", [h](http::ResponseWriter& w, http::Request& r) { h->Test(w, r); });
  return [] { return Ok(); };
}

Closer SetUpRoutesV1(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                     const std::shared_ptr<auth::AuthenticationService>& auth,
                     std::shared_ptr<cache::proxy::Cache> proxy_cache, std::shared_ptr<cache::domain::Cache> domain_cache,
                     std::shared_ptr<cache::baseurl::Cache> base_url_cache,
                     std::shared_ptr<const utils::jsonschema::JsonValidator> validator) {
  auto logger = ctx->LoggerFactory()->GetLogger("subscriptions");
  const auto cfg = ctx->Config()->Get();
  auto access = ctx->AccessClient();
  if (!access) logger->Panicfc(ctx->Inner(), "the access client is not joined");
  Dependencies deps;
  deps.store = ctx->Datastore();
  deps.depotrix = httpclient::depotrix::NewDepotrixClient(
      httpclient::depotrix::AccessTokenSource(access->GetTokenService()), ctx->NodeInfo(),
      {static_cast<int>(cfg.Router.EntryPoints.InternalPort), cfg.Event.DepotrixClient.Request.Timeout}, logger);
  auto factory = handlers::webhook::NewHandlerFactory(handlers::webhook::NewConfigHolder(ctx->Config()), ctx->NodeInfo(),
                                                      std::move(proxy_cache), std::move(base_url_cache), logger);
  deps.handler_factory = [factory](const storage::SubscriptionKey& key, const storage::WebhookHandler& record) {
    return factory->CreateHandler(key, record);
  };
  deps.domain_cache = std::move(domain_cache);
  deps.logger = std::move(logger);
  return SetUpRoutesV1With(std::move(group), auth, std::move(deps), std::move(validator));
}

}  // namespace zv::event::features::subscriptions
