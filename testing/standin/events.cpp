// The repository server's side of the event service: the platform's
// outbound proxies, its base URL, the event domains and the validation of
// subscriptions. Each requires a bearer token signed here, unexpired, not
// revoked and with an audience that covers the repository server.
#include "accessclient/models/access_token.h"
#include "platform/jws/jws.h"
#include "testing/standin/internal.h"

namespace zv::testing::standin {
namespace {

namespace http = platform::http;
using json = nlohmann::ordered_json;

constexpr std::size_t kMaxValidationBody = 1 << 20;
constexpr std::size_t kMaxEventCalls = 10'000;

void Reply(http::ResponseWriter& w, int status, const std::string& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

bool RepositoryBearer(Standin::State* s, std::string_view authorization) {
  if (!authorization.starts_with("Bearer ")) return false;
  auto t = platform::jws::ParseAndVerify(authorization.substr(7), s->Ca()->Key(), {platform::jws::Algorithm::kRS256});
  if (!t) return false;
  const auto& c = t->claims;
  auto exp = c.find("exp");
  if (exp == c.end() || !exp->is_number() || NowSeconds() >= exp->get<std::int64_t>()) return false;
  const auto at = s->repo_id.find('@');
  if (!accessclient::models::AudienceMatches(c, s->repo_id.substr(0, at), s->repo_id.substr(at + 1))) return false;
  auto jti = c.find("jti");
  std::lock_guard lock(s->mu);
  return jti == c.end() || !jti->is_string() || !s->revoked.contains(jti->get<std::string>());
}

}  // namespace

void AddEventRoutes(http::RouteGroup g, Standin::State* s) {
  using Handler = std::function<void(http::ResponseWriter&, const std::string& body)>;
  auto guarded = [s](Handler h) {
    return [s, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      const std::string auth = r.Headers().Get("Authorization");
      EventCall call{r.Method(),
                     r.RawPath(),
                     r.Headers().Get("X-Zorvik-Service-Id"),
                     r.Headers().Get("X-Zorvik-Node-Id"),
                     r.Headers().Get("User-Agent"),
                     r.Headers().Get("uber-trace-id"),
                     s->TokenId(std::string_view(auth).substr(auth.starts_with("Bearer ") ? 7 : 0)),
                     ""};
      const bool allowed = RepositoryBearer(s, auth);
      if (allowed && r.Method() == "POST") {
        auto body = r.Body().ReadAll(kMaxValidationBody);
        if (body) call.body = *body;
      }
      {
        std::lock_guard lock(s->mu);
        // A local node runs for days: the oldest records go first.
        if (s->event_calls.size() >= kMaxEventCalls) s->event_calls.erase(s->event_calls.begin());
        s->event_calls.push_back(call);
      }
      if (!allowed) return Reply(w, 401, ErrorBody("UNAUTHORIZED", "Bad credentials"));
      h(w, call.body);
    };
  };
  g.Handle("GET", "/api/system/configuration/platform/proxies", guarded([s](http::ResponseWriter& w, const std::string&) {
             std::lock_guard lock(s->mu);
             Reply(w, 200, json{{"proxies", s->event_data.proxies}}.dump());
           }));
  g.Handle("GET", "/api/system/configuration/platform/baseUrl", guarded([s](http::ResponseWriter& w, const std::string&) {
             std::lock_guard lock(s->mu);
             Reply(w, 200, json{{"base_url", s->event_data.base_url}}.dump());
           }));
  g.Handle("GET", "/api/events/domains", guarded([s](http::ResponseWriter& w, const std::string&) {
             std::lock_guard lock(s->mu);
             Reply(w, 200, s->event_data.domains.dump());
           }));
  g.Handle("POST", "/api/events/subscriptions/validate", guarded([s](http::ResponseWriter& w, const std::string& body) {
             auto req = json::parse(body, nullptr, false);
             if (req.is_discarded() || !req.is_object()) {
               return Reply(w, 400, json{{"errors", {"invalid subscription"}}}.dump());
             }
             const auto key = req.value("key", "");
             std::lock_guard lock(s->mu);
             auto it = s->event_data.refusals.find(key);
             if (it == s->event_data.refusals.end()) return Reply(w, 200, "{}");
             Reply(w, 400, json{{"errors", it->second}}.dump());
           }));
}

void Standin::RevokeToken(std::string token_id) {
  std::lock_guard lock(state_->mu);
  state_->revoked.insert(std::move(token_id));
}

std::vector<EventCall> Standin::EventCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->event_calls;
}

void Standin::SetEventData(EventData data) {
  std::lock_guard lock(state_->mu);
  state_->event_data = std::move(data);
}

}  // namespace zv::testing::standin

namespace zv::testing::standin {

std::vector<std::string> Standin::UsageReports() const {
  std::lock_guard lock(state_->mu);
  return state_->usage_reports;
}

}  // namespace zv::testing::standin
