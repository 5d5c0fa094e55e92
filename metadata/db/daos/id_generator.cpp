#include "metadata/db/daos/id_generator.h"

#include <chrono>
#include <thread>

#include "metadata/base/logger_bearer.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::common {
namespace {

template <class... A>
[[noreturn]] void Panic(commons::log::Logger& logger, commons::log::FormatText format, const A&... args) {
  logger.Panicfc(zv::Context::Background(), format, args...);
  throw commons::log::Panic(zv::format::Sprintf(format.text, args...));
}

}  // namespace

MillisClock WallClock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

std::int64_t IdGenerator::NextId() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t mask = (std::int64_t{1} << sequence_bits_) - 1;
  std::int64_t now = clock_();
  if (now < last_) now = last_;  // the clock stepped back: count on from the last time
  if (now == last_) {
    sequence_ = (sequence_ + 1) & mask;
    if (sequence_ == 0) {
      // Spent: the next millisecond. A clock still behind gives no wait.
      now = clock_();
      while (now == last_) {
        std::this_thread::yield();
        now = clock_();
      }
      if (now < last_) now = last_ + 1;
    }
  } else {
    sequence_ = 0;
  }
  last_ = now;
  return ((now - kIdEpochMillis) << 22) | (node_ << sequence_bits_) | sequence_;
}

std::unique_ptr<IdGenerator> NewIdGeneratorWithClock(commons::log::Logger& logger, std::int64_t node,
                                                     std::uint8_t node_bits, MillisClock clock) {
  if (node_bits > 21) Panic(logger, "numOfNodeIdBits greater than 21 (%v)", static_cast<int>(node_bits));
  const std::int64_t max_node = (std::int64_t{1} << node_bits) - 1;
  if (node < 0 || node > max_node) {
    Panic(logger, "Failed to initialize IdGenerator with error: %+v",
          Error("Node number must be between 0 and " + std::to_string(max_node)));
  }
  return std::make_unique<IdGenerator>(node, node_bits, std::move(clock));
}

std::unique_ptr<IdGenerator> NewIdGenerator(const AppContainer& container, std::int64_t node,
                                            std::uint8_t node_bits) {
  auto logger = container.Logger()->GetLogger("IdGenerator");
  return NewIdGeneratorWithClock(*logger, node, node_bits, WallClock());
}

}  // namespace zv::metadata::db::storage::common
