#include "p2p/common/util/misc.h"

#include <atomic>

#include "platform/strings/strings.h"

namespace zv::p2p::common {

namespace packagetype {
namespace {
// A key of its own, so no other context value can collide with it.
const zv::ContextKey<PackageType> kPackageTypeKey{"p2p-package-type"};
}  // namespace

zv::Context ContextWithPackageType(const zv::Context& ctx, PackageType type) {
  return ctx.WithValue(kPackageTypeKey, std::move(type));
}

PackageType FromContext(const zv::Context& ctx, zv::commons::log::Logger& logger) {
  if (const auto* t = ctx.Value(kPackageTypeKey)) return *t;
  logger.Warningfc(ctx, "Could not find package type in context -> using %v", kGeneric);
  return kGeneric;
}

}  // namespace packagetype

namespace netutil {

std::string RetrieveHostFromAddress(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return std::string(address);
  }
  return std::string(address.substr(0, colon));
}

}  // namespace netutil

namespace logs {
namespace {
std::atomic<bool> web_debug{false};
}

bool IsLevelDebugOrBelow(std::string_view log_level) {
  const std::string level = zv::platform::strings::ToLowerAscii(log_level);
  return level == "debug" || level == "trace";
}

bool IsLevelDebugOrBelow(const config::CommonConfig& cfg) { return IsLevelDebugOrBelow(cfg.GetLogLevel()); }

void ConfigureWebModeByLogLevel(std::string_view log_level) { web_debug.store(IsLevelDebugOrBelow(log_level)); }

bool WebDebugMode() { return web_debug.load(); }

}  // namespace logs

}  // namespace zv::p2p::common
