#include "accessclient/registration/registration.h"

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/models/token.h"
#include "accessclient/utils/jointoken/jointoken.h"
#include "accessclient/utils/time/time.h"

namespace zv::accessclient::registration {

std::string JoinUserAgent(const std::optional<models::ServiceVersion>& version) {
  std::string ua(common::kUserAgent);
  if (version) ua += " " + version->GetFormattedUserAgent();
  return ua;
}

Result<std::string> RegistrationService::Join(const zv::Context& ctx, const std::string& service_id,
                                              const std::string& node_id, const std::string& join_key,
                                              const std::optional<models::ServiceVersion>& version) {
  const auto claims = utils::jointoken::NewJoinClaims(node_id, service_id, utils::time::NowUTCMillis());
  auto token = utils::jointoken::SignJoinToken(claims.ToJson(), join_key);
  if (!token) return Fail(token.error());

  utils::xhttp::Headers headers;
  headers.Set("User-Agent", JoinUserAgent(version));
  auto http = utils::xhttp::NewBuilder();
  http->CustomDialTimeout(60);
  auto client = http->Build();
  auto base = clientbase::Base();
  if (!base) return Fail(base.error());
  auto body = (*base)->Create(ctx, credentials_->GetFullUrl(common::kJoin), "text/plain", *token, *client, headers);
  if (!body) return Fail(body.error());
  models::JoinResponse answer;
  if (auto st = clientbase::DecodeInto(*body, answer); !st) return Fail(st.error());
  return answer.Token;
}

}  // namespace zv::accessclient::registration
