// The clock of the access client, in whole units since the Unix epoch (UTC).
#pragma once

#include <chrono>
#include <cstdint>

namespace zv::accessclient::utils::time {

// Milliseconds and seconds since the epoch of `t`, truncated.
std::int64_t ToUTCMillis(std::chrono::system_clock::time_point t);
std::int64_t ToUTCSeconds(std::chrono::system_clock::time_point t);

// The same for the current time.
std::int64_t NowUTCMillis();
std::int64_t NowUTCSeconds();

}  // namespace zv::accessclient::utils::time
