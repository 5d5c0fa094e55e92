#include "replicator/services/auth.h"

#include "p2p/common/util/rest.h"
#include "platform/format/format.h"

namespace zv::replicator::services {

namespace http = zv::platform::http;
namespace lru = zv::wrenbox::lru;

namespace {
constexpr std::size_t kCacheEntries = 10'000;
constexpr std::chrono::seconds kCacheExpiry{300};
// The refusal text is relayed to the caller; more than this is not a text.
constexpr std::size_t kMaxRefusalBytes = 64 << 10;
// A repository server that does not answer must not hold transfers forever.
constexpr std::chrono::seconds kCheckTimeout{60};
}  // namespace

TransferAuthenticator::TransferAuthenticator(std::shared_ptr<const HttpClient> client, std::string depotrix_base_url,
                                             std::string provider, lru::Clock clock)
    : client_(std::move(client)),
      base_url_(std::move(depotrix_base_url)),
      provider_(std::move(provider)),
      cache_(kCacheEntries, {lru::WithExpiry<AuthOutcome>(kCacheExpiry),
                             lru::WithClock<AuthOutcome>(clock ? std::move(clock) : lru::Clock(lru::NowMillis))}) {}

AuthOutcome TransferAuthenticator::Authenticate(const std::string& url, const std::string& authorization) {
  if (auto hit = cache_.Get(authorization)) return *hit;
  auto resp = client_->DoRequest("GET", url, nullptr, {{"Authorization", authorization}}, 0, kCheckTimeout);
  if (!resp) return {500, resp.error()};
  auto body = zv::platform::io::ReadAll(*resp->body, kMaxRefusalBytes);
  (void)resp->body->Close();
  const int status = resp->status;
  if (status == 200) {
    cache_.Add(authorization, AuthOutcome{200, std::nullopt});
    return {200, std::nullopt};
  }
  zv::Error err = body ? zv::Error(*body) : zv::Errorf("authentication failed, status code %v", status);
  if (status == 401 || status == 403) {
    AuthOutcome refused{status, err};
    cache_.Add(authorization, refused);
    return refused;
  }
  // Neither an answer nor a refusal (204, a redirect, a server failure):
  // refuse this request only, so that the next one asks again.
  return {502, zv::Errorf("authentication failed, status code %v", status)};
}

http::Handler TransferAuthenticator::Filter(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (provider_.empty()) return next(w, r);
    const std::string authorization = r.Headers().Get("Authorization");
    if (authorization.empty()) {
      auto body = p2p::common::rest::GetErrorResponseBytes(401, "authentication is required");
      w.WriteHeader(401);
      if (body) (void)w.Write(*body);
      return;
    }
    auto outcome = Authenticate(base_url_ + "/api/replicator/authorized", authorization);
    if (outcome.err) {
      w.WriteHeader(outcome.status);
      (void)w.Write(outcome.err->Text());
      return;
    }
    next(w, r);
  };
}

}  // namespace zv::replicator::services
