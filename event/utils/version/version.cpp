#include "event/utils/version/version.h"

namespace zv::event::utils::version {

namespace {

// The event service's own release stamp, which its callers (the router's
// registry, support bundles) know it by; not the checkout's.
constexpr const char* kVersion = "1.1.1";
constexpr const char* kRevision = "dc48eb203d";
constexpr const char* kBuildDate = "2020-09-08T18:18:58Z";

}  // namespace

commons::appinfo::AppVersion EventVersion() { return commons::appinfo::AppVersion(kVersion, kRevision, kBuildDate); }

}  // namespace zv::event::utils::version
