// RegistrationService: the join request. It signs a join token with the
// platform's join key and posts it to the access service, which answers
// with the service admin token.
#pragma once

#include <optional>
#include <string>

#include "accessclient/models/system.h"
#include "accessclient/utils/credentials/credentials.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::registration {

class RegistrationService {
 public:
  explicit RegistrationService(utils::credentials::CredentialsPtr creds) : credentials_(std::move(creds)) {}

  // The admin token ("" when the answer had none), or: the join key's
  // decoding error; the base client's error (an access service error record
  // for answers of 400 and above, a transport error otherwise).
  Result<std::string> Join(const zv::Context& ctx, const std::string& service_id, const std::string& node_id,
                           const std::string& join_key, const std::optional<models::ServiceVersion>& version);

 private:
  utils::credentials::CredentialsPtr credentials_;
};

// The User-Agent of the join: the library's own, then " Name/Version Revision"
// when a version is given.
std::string JoinUserAgent(const std::optional<models::ServiceVersion>& version);

}  // namespace zv::accessclient::registration
