// Test doubles of the tracker services' collaborators: token checks that
// accept all but listed peers, a hand-driven clock with a recorded sleep and
// a scripted random source, and a piece provider with fixed answers.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "p2p/common/auth/authentication.h"
#include "p2p/common/store/store.h"
#include "p2p/tracker/config/config.h"
#include "p2p/tracker/service/environment.h"

namespace zv::p2p::tracker::service::testing {

class Auth final : public common::authentication::CommonAuthService {
 public:
  std::set<std::string> refused_peers;  // set before use
  bool refuse_paths = false;
  zv::Status AssertDownloadPathMatchToken(const zv::Context&, const std::string&) override {
    if (refuse_paths) return zv::Fail(zv::Error("token path checksum: a, request path checksum: b"));
    return zv::Ok();
  }
  zv::Status AssertPeerSystemToken(const zv::Context&, const std::string& peer_url) override {
    if (refused_peers.contains(peer_url)) return zv::Fail(zv::Error("token is invalid"));
    return zv::Ok();
  }
  zv::Status AssertToken(const zv::Context&, const std::string&, const accessclient::models::ServiceId&) override {
    return zv::Ok();
  }
};

// Time moves only when told; sleeps are recorded and advance the clock.
class ManualEnvironment final : public Environment {
 public:
  TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  void Sleep(const zv::Context&, std::chrono::nanoseconds d) override {
    std::lock_guard l(mu_);
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  // Every draw answers n - 1 (the top of the range) when `high`, else 0;
  // shuffles then keep or reverse the order deterministically.
  std::int64_t Int63n(std::int64_t n) override {
    if (n <= 0) return 0;
    std::lock_guard l(mu_);
    return high_ ? n - 1 : rng_() % n;
  }
  void DrawHigh(bool high) {
    std::lock_guard l(mu_);
    high_ = high;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_ = TimePoint(std::chrono::hours(24 * 365 * 50));
  std::vector<std::chrono::nanoseconds> sleeps_;
  bool high_ = false;
  std::uint64_t state_ = 42;
  std::uint64_t rng_() { return state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL, state_ >> 33; }
};

// A provider whose files are fixed: name -> info, or an error.
class Provider final : public common::store::TrackerPieceRetrieverConsumer {
 public:
  std::map<std::string, common::store::FileInfo> files;  // set before use
  std::atomic<int> info_calls{0};
  zv::Result<common::store::FileInfo> FileInfoByFilename(const zv::Context&, const std::string& name) override {
    ++info_calls;
    auto it = files.find(name);
    if (it == files.end()) return zv::Fail(zv::Error("can't get file info from depotrix: 404"));
    return it->second;
  }
  zv::Result<std::string> GetBinaryPartsByPathOrChecksum(const zv::Context&, const std::string&, const std::string&,
                                                         const std::vector<common::store::BlobPart>&) override {
    return zv::Fail(zv::Error("not used"));
  }
  std::unique_ptr<common::store::FileLock> FileInfoLock(const zv::Context&, const std::string&) override {
    return nullptr;
  }
};

inline std::shared_ptr<config::TrackerConfig> Config(config::TrackerConfigImpl raw = {}) {
  return config::NewTrackerConfig(std::move(raw));
}

}  // namespace zv::p2p::tracker::service::testing
