#include "metadata/base/messages.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>

#include "accessclient/utils/joinkey/joinkey.h"
#include "commons/appinfo/appinfo.h"
#include "commons/securitykeys/securitykeys.h"
#include "platform/format/format.h"

namespace zv::metadata::base {
namespace {

// The join key must decode from hexadecimal; the decoded key is a secret
// and is wiped at once.
Status CheckJoinKey(std::string_view join_key) {
  auto signing = accessclient::utils::joinkey::GetSigningKey(join_key);
  if (!signing) return Fail(signing.error());
  OPENSSL_cleanse(signing->data(), signing->size());
  return Ok();
}

// Longer waits would not fit the resolver's nanosecond count.
constexpr std::int64_t kMaxTimeoutSecs = std::chrono::nanoseconds::max().count() / 1000000000;

}  // namespace

Status MustResolveSecurityKeys(const zv::Context& ctx, const ConfigBearer& config_bearer,
                               const std::shared_ptr<commons::log::Logger>& logger) {
  const std::int64_t secs = config_bearer.Get()->Security.BootstrapKeysReadTimeoutSecs;
  auto resolver = commons::securitykeys::NewResolver({
      commons::securitykeys::WithTimeout(std::chrono::seconds(std::clamp<std::int64_t>(secs, 0, kMaxTimeoutSecs))),
      commons::securitykeys::WithLogger(logger),
      commons::securitykeys::WithJoinKeyEncodingChecker(CheckJoinKey),
  });
  Status st = resolver->Resolve(ctx, config_bearer.SystemConfig());
  if (!st) logger->Panicfc(ctx, "%s", st.error().Text());
  return st;
}

std::string InitializationStartMessage(const std::string& home) {
  const auto version = commons::appinfo::Version();
  return zv::format::Sprintf("Metadata (zvmt) service initialization started. Version: %s Revision: %s PID: %d Home: %s",
                             version.Name(), version.Revision(), static_cast<int>(::getpid()), home);
}

std::string InitializationDoneMessage(std::chrono::steady_clock::time_point start, const ConfigBearer& config_bearer,
                                      std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start).count();
  return zv::format::Sprintf("Metadata (zvmt) service initialization completed in %.3f seconds. Listening on port: %s",
                             seconds, std::to_string(config_bearer.Get()->Port));
}

}  // namespace zv::metadata::base
