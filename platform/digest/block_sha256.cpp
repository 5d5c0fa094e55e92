#include "platform/digest/block_sha256.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/cpus/cpus.h"
#include "platform/digest/sha256.h"

namespace zv::platform::digest {

namespace {

// The reader, the whole-stream hasher and the block hashers share one ring
// of buffers: block k lives in slot k % slots from its read until both its
// own digest and the whole-stream digest have passed over it.
class Ring {
 public:
  Ring(const BlockFill& fill, const BlockHashOptions& o, int workers, std::size_t slots)
      : fill_(fill), block_(o.block_size), whole_(o.whole), workers_(workers), slots_(slots) {
    for (std::size_t i = 0; i < slots_; ++i) {
      buffers_.emplace_back(new char[block_]);
      size_.push_back(0);
      hashed_.push_back(1);
    }
  }

  zv::Result<BlockHashes> Run() {
    std::vector<std::thread> threads;
    try {
      threads.emplace_back([this] { Guard([this] { Read(); }); });
      for (int i = 0; i < workers_; ++i) threads.emplace_back([this] { Guard([this] { HashParts(); }); });
    } catch (const std::system_error& e) {  // no thread to be had: this stream fails, the process goes on
      Fail(zv::Error(std::string("can't start hashing: ") + e.what()));
    }
    std::string whole;
    if (whole_) Guard([&] { whole = HashWhole(); });
    for (auto& t : threads) t.join();
    if (error_) return zv::Fail(*error_);
    BlockHashes out;
    out.blocks = std::move(digests_);
    out.sizes = std::move(sizes_);
    out.whole = std::move(whole);
    return out;
  }

 private:
  template <typename F>
  void Guard(F body) {
    try {
      body();
    } catch (const std::exception& e) {  // no memory or a broken digest: this stream fails
      Fail(zv::Error(e.what()));
    }
  }

  void Fail(zv::Error e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
    cv_.notify_all();
  }

  // True once block k's slot may take block k + slots.
  bool Free(std::size_t k) const { return hashed_[k % slots_] && (!whole_ || whole_done_ > k); }

  void Read() {
    for (std::size_t k = 0;; ++k) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return error_ || k < slots_ || Free(k - slots_); });
        if (error_) return;
      }
      const std::size_t s = k % slots_;
      auto got = fill_(std::span<char>(buffers_[s].get(), block_));
      if (!got) return Fail(got.error());
      std::lock_guard lock(mu_);
      if (*got > 0) {
        size_[s] = *got;
        hashed_[s] = 0;
        digests_.emplace_back();
        sizes_.push_back(*got);
        filled_ = k + 1;
      }
      if (*got < block_) ended_ = true;
      cv_.notify_all();
      if (ended_) return;
    }
  }

  void HashParts() {
    Sha256 sha;
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return error_ || next_part_ < filled_ || ended_; });
        if (error_ || next_part_ >= filled_) return;  // ended, every block claimed
        k = next_part_++;
      }
      const std::size_t s = k % slots_;
      sha.Update(std::string_view(buffers_[s].get(), size_[s]));
      std::string hex = sha.HexDigest();
      std::lock_guard lock(mu_);
      digests_[k] = std::move(hex);
      hashed_[s] = 1;
      cv_.notify_all();
    }
  }

  std::string HashWhole() {
    Sha256 sha;
    for (std::size_t k = 0;; ++k) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return error_ || k < filled_ || ended_; });
        if (error_ || k >= filled_) break;
      }
      const std::size_t s = k % slots_;
      sha.Update(std::string_view(buffers_[s].get(), size_[s]));
      std::lock_guard lock(mu_);
      whole_done_ = k + 1;
      cv_.notify_all();
    }
    return sha.HexDigest();
  }

  const BlockFill& fill_;
  const std::size_t block_;
  const bool whole_;
  const int workers_;
  const std::size_t slots_;
  // The buffers belong to whoever the ring's state below hands them to.
  std::vector<std::unique_ptr<char[]>> buffers_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> size_;     // guarded by mu_: bytes in each slot
  std::vector<char> hashed_;          // guarded by mu_: the slot's block has its digest
  std::vector<std::string> digests_;  // guarded by mu_
  std::vector<std::size_t> sizes_;    // guarded by mu_
  std::size_t filled_ = 0;            // guarded by mu_: blocks read
  std::size_t next_part_ = 0;         // guarded by mu_: the next block a hasher takes
  std::size_t whole_done_ = 0;        // guarded by mu_: blocks the whole digest has passed
  bool ended_ = false;                // guarded by mu_
  std::optional<zv::Error> error_;    // guarded by mu_
};

}  // namespace

zv::Result<BlockHashes> HashBlocks(const BlockFill& fill, const BlockHashOptions& options) {
  if (options.block_size == 0) return zv::Fail(zv::Error("block size 0"));
  // Beside the reader and the whole-stream digest, which sets the pace, the
  // block digests together need about one CPU's worth; a few threads keep
  // them ahead on a machine that is busy with other work.
  int workers = options.workers;
  if (workers <= 0) workers = std::clamp(zv::platform::cpus::Usable() - 2, 1, 4);
  std::size_t slots = options.slots;
  if (slots == 0) slots = 2 * static_cast<std::size_t>(workers) + 4;
  Ring ring(fill, options, workers, slots);
  return ring.Run();
}

}  // namespace zv::platform::digest
