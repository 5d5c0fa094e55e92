#include "event/features/subscriptions/model/model.h"

#include "platform/encoding/json_depth.h"
#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"

namespace zv::event::features::subscriptions::model {
namespace {

using nlohmann::json;

// Reads member `name` of `obj` into `out` when present and not null.
template <class T>
Status Member(const json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return Ok();
  try {
    out = it->get<T>();
    return Ok();
  } catch (const json::exception&) {
    return Fail(zv::Errorf("cannot read %q: %s expected", name, it->type_name()));
  }
}

Result<webhookHandler> ReadHandler(const json& h) {
  if (!h.is_object()) return Fail(Error("invalid handler"));
  std::string type;
  if (auto st = Member(h, "handler_type", type); !st || type != "webhook") return Fail(Error("invalid handler"));
  webhookHandler out;
  for (auto [name, field] : {std::pair{"url", &out.Url}, {"secret", &out.Secret}, {"proxy", &out.Proxy}}) {
    if (auto st = Member(h, name, *field); !st) return Fail(st.error());
  }
  if (auto hs = h.find("custom_http_headers"); hs != h.end() && !hs->is_null()) {
    if (!hs->is_array()) return Fail(Error("cannot read \"custom_http_headers\": array expected"));
    for (const auto& e : *hs) {
      if (!e.is_object()) return Fail(Error("cannot read \"custom_http_headers\": objects expected"));
      httpHeader header;
      if (auto st = Member(e, "name", header.Name); !st) return Fail(st.error());
      if (auto st = Member(e, "value", header.Value); !st) return Fail(st.error());
      out.CustomHttpHeaders.push_back(std::move(header));
    }
  }
  return out;
}

}  // namespace

Result<subscription> ReadSubscription(std::string_view body) {
  if (!encoding::JsonNestingWithin(body, utils::jsonschema::kMaxJsonDepth)) {
    return Fail(Error("JSON nested too deeply"));
  }
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(Error("malformed JSON"));
  if (!doc.is_object()) return Fail(Error("cannot read a subscription: object expected"));
  subscription s;
  if (auto st = Member(doc, "key", s.Key); !st) return Fail(st.error());
  if (auto st = Member(doc, "description", s.Description); !st) return Fail(st.error());
  if (auto st = Member(doc, "enabled", s.Enabled); !st) return Fail(st.error());
  if (auto f = doc.find("event_filter"); f != doc.end() && !f->is_null()) {
    if (!f->is_object()) return Fail(Error("cannot read \"event_filter\": object expected"));
    if (auto st = Member(*f, "domain", s.EventFilter.Domain); !st) return Fail(st.error());
    if (auto t = f->find("event_types"); t != f->end() && !t->is_null()) {
      std::vector<std::string> types;
      if (auto st = Member(*f, "event_types", types); !st) return Fail(st.error());
      s.EventFilter.EventTypes = std::move(types);
    }
    if (auto c = f->find("criteria"); c != f->end()) s.EventFilter.Criteria = *c;
  }
  if (auto hs = doc.find("handlers"); hs != doc.end() && !hs->is_null()) {
    if (!hs->is_array()) return Fail(Error("cannot read \"handlers\": array expected"));
    s.Handlers.emplace();
    for (const auto& h : *hs) {
      auto handler = ReadHandler(h);
      if (!handler) return Fail(handler.error());
      s.Handlers->push_back(std::move(*handler));
    }
  }
  return s;
}

nlohmann::ordered_json WriteSubscription(const subscription& s) {
  nlohmann::ordered_json out = {{"key", s.Key}};
  if (!s.Description.empty()) out["description"] = s.Description;
  out["enabled"] = s.Enabled;
  out["event_filter"] = {
      {"domain", s.EventFilter.Domain},
      {"event_types", s.EventFilter.EventTypes ? nlohmann::ordered_json(*s.EventFilter.EventTypes) : nullptr},
      {"criteria", nlohmann::ordered_json::parse(platform::encoding::DumpJson(s.EventFilter.Criteria))}};
  nlohmann::ordered_json handlers = nullptr;
  if (s.Handlers) {
    handlers = nlohmann::ordered_json::array();
    for (const auto& h : *s.Handlers) {
      nlohmann::ordered_json o = {{"handler_type", h.HandlerType}, {"url", h.Url}, {"secret", h.Secret}};
      if (!h.Proxy.empty()) o["proxy"] = h.Proxy;
      for (const auto& c : h.CustomHttpHeaders) o["custom_http_headers"].push_back({{"name", c.Name}, {"value", c.Value}});
      handlers.push_back(std::move(o));
    }
  }
  out["handlers"] = std::move(handlers);
  return out;
}

nlohmann::ordered_json WriteTestReport(const testReport& r) {
  nlohmann::ordered_json out = {{"event_type", r.EventType}, {"result", r.Result}, {"message", r.Message}};
  if (!r.HttpResponseStatus.empty()) out["http_response_status"] = r.HttpResponseStatus;
  if (!r.Details.empty()) out["details"] = r.Details;
  return out;
}

Result<storage::Subscription> mapToStorage(const subscription& s) {
  if (s.Key.empty()) return Fail(Error("Cannot convert nil"));
  storage::Subscription out;
  out.Key = s.Key;
  out.Description = s.Description;
  out.Enabled = s.Enabled;
  out.EventFilter = {s.EventFilter.Domain, s.EventFilter.EventTypes, s.EventFilter.Criteria};
  if (s.Handlers) {
    for (const auto& h : *s.Handlers) {
      storage::WebhookHandler w;
      w.Url = h.Url;
      w.ClearTextSecret = h.Secret;  // the store encrypts it into Secret
      w.Proxy = h.Proxy;
      for (const auto& c : h.CustomHttpHeaders) w.CustomHttpHeaders.push_back({c.Name, c.Value});
      out.Handlers.push_back(std::move(w));
    }
  }
  return out;
}

Result<subscription> mapToSubscription(const storage::Subscription& s) {
  subscription out;
  out.Key = s.Key;
  out.Description = s.Description;
  out.Enabled = s.Enabled;
  out.EventFilter = {s.EventFilter.Domain, s.EventFilter.EventTypes, s.EventFilter.Criteria};
  if (!s.Handlers.empty()) out.Handlers.emplace();  // none is written as null, as in the entry
  for (const auto& h : s.Handlers) {
    webhookHandler w;
    w.Url = h.Url;
    // The secret itself never leaves the service.
    w.Secret = h.Secret.empty() && h.ClearTextSecret.empty() ? "" : std::string(kMaskedSecret);
    w.Proxy = h.Proxy;
    for (const auto& c : h.CustomHttpHeaders) w.CustomHttpHeaders.push_back({c.Name, c.Value});
    out.Handlers->push_back(std::move(w));
  }
  return out;
}

Status SubscriptionValidator::ValidateSubscriptionRequest(const zv::Context& ctx, std::string_view body) const {
  return validator_->Validate(ctx, body, *create_);
}

Status SubscriptionValidator::ValidateUpdateRequest(const zv::Context& ctx, std::string_view body) const {
  return validator_->Validate(ctx, body, *update_);
}

Result<std::shared_ptr<SubscriptionValidator>> NewSubscriptionJsonValidator(
    std::shared_ptr<commons::log::Logger> logger, std::shared_ptr<const utils::jsonschema::JsonValidator> validator) {
  auto create = validator->CompileSchema("/subscription");
  if (!create) return Fail(create.error());
  auto update = validator->CompileSchema("/update_subscription");
  if (!update) return Fail(update.error());
  return std::make_shared<SubscriptionValidator>(std::move(logger), std::move(validator), std::move(*create),
                                                 std::move(*update));
}

}  // namespace zv::event::features::subscriptions::model
