// Test doubles of the piece-serving tests: a manual clock, a recording rate
// limiter, an in-memory store whose reads can be held at a gate, settings.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/testing/doubles.h"
#include "p2p/common/serving/throttle.h"
#include "p2p/common/store/store.h"

namespace zv::p2p::common::testing {

using ManualClock = zv::platform::ratelimit::ManualPacingClock;

class CountingLimiter final : public throttle::RateLimiter {
 public:
  void Use(std::int64_t kb) override {
    std::lock_guard l(mu_);
    charges.push_back(kb);
  }
  std::vector<std::int64_t> charges;

 private:
  std::mutex mu_;
};

class MemoryStore final : public store::PieceRetrieverConsumer {
 public:
  void Put(const std::string& name, std::string content) {
    std::lock_guard l(mu_);
    files_[name] = std::move(content);
  }
  // While held, reads wait until Release().
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Reads waiting at the gate now.
  int Waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }

  zv::Result<store::FileInfo> FileInfoByFilename(const zv::Context&, const std::string& filename) override {
    std::lock_guard l(mu_);
    auto it = files_.find(filename);
    if (it == files_.end()) return zv::Fail(zv::Error("no such file " + filename, zv::ErrorKind::kNotFound));
    store::FileInfo info;
    info.Size = static_cast<std::int64_t>(it->second.size());
    info.Checksum = std::string(32, '\x5a');
    for (std::int64_t n = 0; n < byteutil::PieceCount(info.Size); ++n) {
      const auto r = byteutil::PieceBounds(n, info.Size);
      const std::string_view piece(it->second.data() + r.start, static_cast<size_t>(r.end - r.start));
      info.Pieces[n] = {byteutil::Crc32Bytes(byteutil::CalcCrc32(piece)), r.end - r.start};
    }
    return info;
  }
  zv::Result<std::string> GetBinaryPartsByPathOrChecksum(const zv::Context&, const std::string&,
                                                         const std::string& path,
                                                         const std::vector<store::BlobPart>& parts) override {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.wait(l, [&] { return !held_; });
    --waiting_;
    const std::string& content = files_.at(path);
    std::string out;
    for (const auto& p : parts) out += content.substr(static_cast<size_t>(p.Start), static_cast<size_t>(p.End - p.Start));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  std::map<std::string, std::string> files_;
};

// Bytes whose pieces differ from each other.
inline std::string Content(std::int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

}  // namespace zv::p2p::common::testing
