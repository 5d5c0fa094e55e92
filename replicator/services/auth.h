// Transfer authentication: a transfer request passes only when the
// repository server answers 200 to "/api/replicator/authorized" for the
// request's "Authorization" value. Answers are cached for 300 s (10,000
// entries), keyed by the whole header value.
//
// A TransferAuthenticator is safe to share between threads; two requests
// with the same header that miss at once both ask, and the later answer
// replaces the earlier.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/http/server/handler.h"
#include "replicator/services/http_client.h"
#include "wrenbox/lru/lru.h"

namespace zv::replicator::services {

struct AuthOutcome {
  int status = 0;
  std::optional<zv::Error> err;  // none: allowed
};

class TransferAuthenticator {
 public:
  // `depotrix_base_url`: the connection file's base URL as read at start;
  // `provider`: empty when transfer authentication is off. `clock` gives
  // the cache's time in milliseconds (tests); null is the real clock.
  TransferAuthenticator(std::shared_ptr<const HttpClient> client, std::string depotrix_base_url,
                        std::string provider, wrenbox::lru::Clock clock = nullptr);

  // Asks `url` about `authorization`, or answers from the cache:
  // 200 allows (cached); 401 and 403 refuse with that status and the
  // answer's text (cached); any other answer refuses with 502 and is not
  // cached; a call that gets no answer refuses with 500 and the call's
  // error, not cached.
  AuthOutcome Authenticate(const std::string& url, const std::string& authorization);

  // `next` behind the check: without a provider every request passes; a
  // request without "Authorization" gets 401 with the p2p error body; a
  // refusal is answered with its status and text. The handler refers to
  // this authenticator, which must outlive it.
  zv::platform::http::Handler Filter(zv::platform::http::Handler next);

 private:
  std::shared_ptr<const HttpClient> client_;
  const std::string base_url_;
  const std::string provider_;
  wrenbox::lru::Cache<AuthOutcome> cache_;
};

}  // namespace zv::replicator::services
