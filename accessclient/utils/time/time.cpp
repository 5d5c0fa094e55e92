#include "accessclient/utils/time/time.h"

namespace zv::accessclient::utils::time {

namespace {
template <class D>
std::int64_t SinceEpoch(std::chrono::system_clock::time_point t) {
  // floor, not duration_cast: times before the epoch must round down too.
  return std::chrono::floor<D>(t.time_since_epoch()).count();
}
}  // namespace

std::int64_t ToUTCMillis(std::chrono::system_clock::time_point t) { return SinceEpoch<std::chrono::milliseconds>(t); }
std::int64_t ToUTCSeconds(std::chrono::system_clock::time_point t) { return SinceEpoch<std::chrono::seconds>(t); }
std::int64_t NowUTCMillis() { return ToUTCMillis(std::chrono::system_clock::now()); }
std::int64_t NowUTCSeconds() { return ToUTCSeconds(std::chrono::system_clock::now()); }

}  // namespace zv::accessclient::utils::time
