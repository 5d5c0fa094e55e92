// BackgroundSha256: a SHA-256 over blocks handed in order, computed on a
// thread of its own, so that whoever feeds it goes on with other work while
// the digest advances. Blocks are shared, never copied. At most `window`
// blocks wait to be hashed; Feed waits for room beyond that, which bounds
// the memory held. Safe for concurrent use (blocks are hashed in the order
// their Feed calls return); the destructor stops and joins the thread,
// dropping blocks still waiting.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/chan/chan.h"
#include "platform/context/context.h"

namespace zv::platform::digest {

class BackgroundSha256 {
 public:
  using Block = std::shared_ptr<const std::string>;

  explicit BackgroundSha256(std::size_t window);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Queues `block` behind those fed before. False (the block not hashed)
  // when `ctx` ended first or the digest has been taken.
  bool Feed(const zv::Context& ctx, Block block);

  // Ends the input, waits until every fed block is hashed and returns the
  // raw 32-byte digest; the same digest on every later call. None when
  // `ctx` ended first (a later call may still get it) or hashing failed.
  std::optional<std::string> RawDigest(const zv::Context& ctx);

 private:
  void Run();

  zv::platform::chan::Chan<Block> blocks_;
  zv::platform::chan::Chan<std::string> result_{1};
  zv::Context stopCtx_ = zv::Context::Background();
  std::function<void()> stop_;
  std::mutex mu_;
  std::optional<std::string> digest_;  // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace zv::platform::digest
