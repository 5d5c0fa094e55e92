// IdGenerator: the 64-bit row ids of every table with an integer key. An id
// holds, from the top: a 0 bit, 41 bits of milliseconds since 1288834974657
// (2010-11-04 01:42:54.657 UTC), the node number in N bits and a sequence
// within the millisecond in 22 - N bits. Ids are stored, so this layout is
// a format.
//
// Safe for concurrent use: NextId is serialised by the generator's own lock
// and allocates nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "commons/log/logger.h"
#include "metadata/common/context/container/container.h"

namespace zv::metadata::db::storage::common {

using AppContainer = ::zv::metadata::common::context::container::AppContainer;

// Milliseconds since the Unix epoch.
using MillisClock = std::function<std::int64_t()>;
// The wall clock.
MillisClock WallClock();

inline constexpr std::int64_t kIdEpochMillis = 1288834974657;

class IdGenerator {
 public:
  // A fresh id, greater than every id this generator gave before. Within
  // one millisecond the sequence counts up; when it wraps, the call waits
  // for the next millisecond. A clock that steps back never makes an id
  // repeat: the generator keeps counting from its last time, going on to
  // the following millisecond when the sequence wraps.
  std::int64_t NextId();

  IdGenerator(std::int64_t node, std::uint8_t node_bits, MillisClock clock)
      : node_(node), sequence_bits_(22 - node_bits), clock_(std::move(clock)) {}

 private:
  const std::int64_t node_;
  const int sequence_bits_;
  const MillisClock clock_;
  std::mutex mu_;
  std::int64_t last_ = 0;      // guarded by mu_
  std::int64_t sequence_ = 0;  // guarded by mu_
};

// A generator for node `node` with `node_bits` node bits (the service uses
// 10), logging as "IdGenerator". More than 21 bits, or a node outside 0 to
// 2^bits - 1, ends the start-up through the panic level ("numOfNodeIdBits
// greater than 21 (%v)", "Failed to initialize IdGenerator with error:
// %+v"); Panic is thrown should the logger return.
std::unique_ptr<IdGenerator> NewIdGenerator(const AppContainer& container, std::int64_t node,
                                            std::uint8_t node_bits);
std::unique_ptr<IdGenerator> NewIdGeneratorWithClock(commons::log::Logger& logger, std::int64_t node,
                                                     std::uint8_t node_bits, MillisClock clock);

}  // namespace zv::metadata::db::storage::common
