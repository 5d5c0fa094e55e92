#include "event/storage/entry.h"

#include <optional>

#include "platform/encoding/json_depth.h"
#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"

namespace zv::event::storage {
namespace {

using nlohmann::json;

Error Malformed(std::string_view what) {
  return zv::Errorf("malformed %s entry: %s", kSubscriptionsConfigKey, what);
}

// Reads an optional string member; a member of another type fails.
Status ReadString(const json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Malformed(zv::format::Sprintf("%q is not a string", name)));
  out = it->get<std::string>();
  return Ok();
}

Result<std::vector<std::string>> ReadStrings(const json& arr, const char* name) {
  std::vector<std::string> out;
  for (const auto& v : arr) {
    if (!v.is_string()) return Fail(Malformed(zv::format::Sprintf("%q holds a value that is not a string", name)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Status ReadFilter(const json& obj, EventFilter& f) {
  auto it = obj.find("event_filter");
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(Malformed("\"event_filter\" is not an object"));
  if (auto st = ReadString(*it, "domain", f.Domain); !st) return st;
  if (auto types = it->find("event_types"); types != it->end() && !types->is_null()) {
    if (!types->is_array()) return Fail(Malformed("\"event_types\" is not an array"));
    auto list = ReadStrings(*types, "event_types");
    if (!list) return Fail(list.error());
    f.EventTypes = std::move(*list);
  }
  if (auto c = it->find("criteria"); c != it->end()) f.Criteria = *c;
  return Ok();
}

Result<WebhookHandler> ReadHandler(const json& h) {
  if (!h.is_object()) return Fail(Error("invalid handler"));
  auto type = h.find("handler_type");
  if (type == h.end() || !type->is_string() || type->get<std::string>() != "webhook") {
    return Fail(Error("invalid handler"));
  }
  WebhookHandler out;
  for (auto [name, field] : {std::pair{"url", &out.Url}, {"secret", &out.Secret}, {"proxy", &out.Proxy}}) {
    if (auto st = ReadString(h, name, *field); !st) return Fail(st.error());
  }
  if (auto hs = h.find("custom_http_headers"); hs != h.end() && !hs->is_null()) {
    if (!hs->is_array()) return Fail(Malformed("\"custom_http_headers\" is not an array"));
    for (const auto& e : *hs) {
      if (!e.is_object()) return Fail(Malformed("a custom header is not an object"));
      HttpHeader header;
      if (auto st = ReadString(e, "name", header.Name); !st) return Fail(st.error());
      if (auto st = ReadString(e, "value", header.Value); !st) return Fail(st.error());
      out.CustomHttpHeaders.push_back(std::move(header));
    }
  }
  return out;
}

Result<Subscription> ReadSubscription(const json& obj) {
  if (!obj.is_object()) return Fail(Malformed("an element is not an object"));
  Subscription s;
  std::string version;
  if (auto st = ReadString(obj, "key", s.Key); !st) return Fail(st.error());
  if (auto st = ReadString(obj, "version", version); !st) return Fail(st.error());
  if (version != kSchemaVersion) {
    return Fail(Error(zv::format::Sprintf("unexpected schema version: %s (instead of %s)", version, kSchemaVersion))
                    .WithDetail(std::make_shared<BadVersionError>(version, std::string(kSchemaVersion))));
  }
  if (auto st = ReadString(obj, "description", s.Description); !st) return Fail(st.error());
  if (auto st = ReadFilter(obj, s.EventFilter); !st) return Fail(st.error());
  if (auto e = obj.find("enabled"); e != obj.end() && !e->is_null()) {
    if (!e->is_boolean()) return Fail(Malformed("\"enabled\" is not a boolean"));
    s.Enabled = e->get<bool>();
  }
  if (auto hs = obj.find("handlers"); hs != obj.end() && !hs->is_null()) {
    if (!hs->is_array()) return Fail(Malformed("\"handlers\" is not an array"));
    for (const auto& h : *hs) {
      auto handler = ReadHandler(h);
      if (!handler) return Fail(handler.error());
      s.Handlers.push_back(std::move(*handler));
    }
  }
  return s;
}

nlohmann::ordered_json WriteSubscription(const Subscription& s) {
  nlohmann::ordered_json filter = {{"domain", s.EventFilter.Domain}};
  filter["event_types"] = s.EventFilter.EventTypes ? nlohmann::ordered_json(*s.EventFilter.EventTypes) : nullptr;
  filter["criteria"] = nlohmann::ordered_json::parse(platform::encoding::DumpJson(s.EventFilter.Criteria));
  nlohmann::ordered_json handlers = nullptr;
  for (const auto& h : s.Handlers) {
    nlohmann::ordered_json headers = nullptr;
    for (const auto& c : h.CustomHttpHeaders) headers.push_back({{"name", c.Name}, {"value", c.Value}});
    handlers.push_back({{"url", h.Url},
                        {"secret", h.Secret},
                        {"proxy", h.Proxy},
                        {"custom_http_headers", std::move(headers)},
                        {"handler_type", "webhook"}});
  }
  return {{"key", s.Key},          {"description", s.Description}, {"enabled", s.Enabled},
          {"event_filter", filter}, {"handlers", std::move(handlers)}, {"version", kSchemaVersion}};
}

}  // namespace

Status SubscriptionsValue::FromJson(const std::string& text) {
  if (!encoding::JsonNestingWithin(text, kMaxJsonDepth)) return Fail(Malformed("nested too deeply"));
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(Malformed("not JSON"));
  SubscriptionList list;
  if (!doc.is_null()) {
    if (!doc.is_array()) return Fail(Malformed("not an array"));
    for (const auto& e : doc) {
      auto s = ReadSubscription(e);
      if (!s) return Fail(s.error());
      list.push_back(std::make_shared<const Subscription>(std::move(*s)));
    }
  }
  snapshot_ = std::make_shared<SubscriptionsSnapshot>(std::move(list));
  return Ok();
}

Result<std::string> SubscriptionsValue::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : snapshot_->Stored()) out.push_back(WriteSubscription(*s));
  try {
    return platform::encoding::DumpJson(out);
  } catch (const std::exception& e) {  // text that is not UTF-8
    return Fail(Error(e.what()));
  }
}

Result<std::shared_ptr<const DecryptedList>> SubscriptionsSnapshot::Decrypted(
    const commons::crypto::SecretKeyGetter& master_key) const {
  std::lock_guard lock(mu_);
  if (decrypted_) return decrypted_;
  auto out = std::make_shared<DecryptedList>();
  out->List.reserve(stored_.size());
  for (const auto& s : stored_) {
    std::optional<Subscription> copy;  // made only when a secret needs decrypting
    for (std::size_t i = 0; i < s->Handlers.size(); ++i) {
      const auto& h = s->Handlers[i];
      if (!h.ClearTextSecret.empty() || h.Secret.empty()) continue;
      auto clear = commons::crypto::DecryptWithSecretKey(h.Secret, master_key);
      if (!clear) {
        return Fail(zv::Errorf("failed decrypting secret key for subscription '%s': %v", s->Key, clear.error()));
      }
      if (!copy) copy = *s;
      copy->Handlers[i].ClearTextSecret = std::move(*clear);
    }
    const SubscriptionPtr record = copy ? std::make_shared<const Subscription>(std::move(*copy)) : s;
    out->Index[s->Key].push_back(out->List.size());
    out->List.push_back(std::move(record));
  }
  decrypted_ = out;
  return decrypted_;
}

}  // namespace zv::event::storage
