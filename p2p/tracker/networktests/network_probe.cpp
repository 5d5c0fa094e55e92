#include "p2p/tracker/networktests/network_probe.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "commons/log/logger.h"
#include "platform/format/format.h"
#include "platform/format/time_text.h"

namespace zv::p2p::tracker::networktests {
namespace {

namespace pb = com::zorvik::p2p::v1::tracker;
using json = nlohmann::json;
using Nanos = std::chrono::nanoseconds;

constexpr double kPercentiles[] = {0.01, 0.5, 0.9, 0.95, 0.99};

constexpr std::int64_t kMaxStartInSeconds = 365 * 24 * 3600;

template <class T>
zv::Status ReadKey(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return zv::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return zv::Fail(zv::Errorf("%q must be a string", key));
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return zv::Fail(zv::Errorf("%q must be a boolean", key));
    out = it->get<bool>();
  } else {
    if (!it->is_number_integer()) return zv::Fail(zv::Errorf("%q must be an integer", key));
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return zv::Fail(zv::Errorf("%q is out of range", key));
    }
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return zv::Fail(zv::Errorf("%q is out of range", key));
    }
    out = static_cast<T>(v);
  }
  return zv::Ok();
}

// One member of a test.
struct State {
  bool triggered = false;
  bool finished = false;
  bool seeder = false;
  std::vector<common::stats::Recorder> result;
};

class TokenSource final : public TestTokenSource {
 public:
  TokenSource(std::shared_ptr<common::depotrix::PeerAuthService> auth,
              std::shared_ptr<common::accesswrapper::AccessWrapper> access)
      : auth_(std::move(auth)), access_(std::move(access)) {}

  zv::Result<std::string> FileToken(const zv::Context& ctx, const std::string& path,
                                    const std::string& authorization) override {
    auto t = auth_->GenerateTokenForFilePath(ctx, path, authorization);
    if (!t) return zv::Fail(zv::Errorf("couldn't create file token for test case error %+v", t.error()));
    return t->token;
  }
  zv::Result<std::string> TestToken(const zv::Context& ctx, const std::string& name) override {
    accessclient::models::TokenRequest req;
    req.GrantType = "client_credentials";
    req.Scope = accessclient::models::TokenValues{""};
    req.ExpiresIn = 3600;
    req.Payload = name;
    req.Audience = accessclient::models::TokenValues{"zvrp@*"};
    auto t = access_->GetTokenService()->CreateToken(ctx, req);
    if (!t) return zv::Fail(zv::Errorf("couldn't create test case token error %+v", t.error()));
    return t->TokenValue;
  }

 private:
  std::shared_ptr<common::depotrix::PeerAuthService> auth_;
  std::shared_ptr<common::accesswrapper::AccessWrapper> access_;
};

zv::format::Arg Optional(const std::optional<Nanos>& d, std::string& nil) {
  nil = "<nil>";
  if (d) return zv::format::Arg(*d);
  return zv::format::Arg(nil);
}

class Service final : public NetworkInspectService {
 public:
  Service(const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<config::TrackerConfig> cfg,
          std::shared_ptr<TestTokenSource> tokens, std::shared_ptr<service::Environment> env)
      : ctx_(ctx),
        logger_(loggers.GetLogger("test-service")),
        cfg_(std::move(cfg)),
        tokens_(std::move(tokens)),
        env_(env ? std::move(env) : service::RealEnvironment()) {}
  ~Service() override { Stop(); }

  zv::Status Conduct(const zv::Context& ctx, const NetworkInspectDescriptor& req,
                     const std::vector<service::PeerSnapshot>& peers) override {
    std::thread previous;
    zv::Status result = zv::Ok();
    {
      std::lock_guard lock(mu_);
      result = ConductLocked(ctx, req, peers, previous);
    }
    // The previous timer has been cancelled or has run out; it may be waiting
    // for the lock, so it is joined only here.
    if (previous.joinable()) previous.join();
    return result;
  }

  std::optional<pb::PeerNetworkInspectDescriptor> AssignTest(const zv::Context& ctx,
                                                             const std::string& peer_url) override {
    std::lock_guard lock(mu_);
    if (!current_) return std::nullopt;
    auto it = members_.find(peer_url);
    if (it == members_.end() || it->second.triggered) return std::nullopt;
    it->second.triggered = true;
    logger_->Debugfc(ctx, "Assigning %s to the network test %s", peer_url, current_->name());
    return *current_;
  }

  void HandleReport(const zv::Context& ctx, const std::string& test_name, const std::string& peer_url,
                    std::vector<common::stats::Recorder> results) override {
    std::lock_guard lock(mu_);
    if (!current_) {
      logger_->Warningfc(ctx, "Late test report arrived, not included in original results. test name: %s, from: %s",
                         test_name, peer_url);
      return;
    }
    auto it = members_.find(peer_url);
    if (it == members_.end()) return;
    it->second.finished = true;
    it->second.result = std::move(results);
    int finished = 0;
    int downloaders = 0;
    for (const auto& [url, st] : members_) {
      finished += st.finished;
      downloaders += !st.seeder;
    }
    std::vector<Nanos> durations;
    for (const auto& r : it->second.result) durations.push_back(r.File ? r.File->Duration : Nanos(0));
    logger_->Debugfc(ctx, "Report on network test %s from peer %s (%d/%d). Test executed in %v", test_name, peer_url,
                     finished, downloaders, durations);
    if (finished == downloaders) {
      CollectAndPrintStats(ctx);
      if (cancel_timeout_) cancel_timeout_();
      cancel_timeout_ = nullptr;
      current_.reset();
    }
  }

  void Stop() override {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (cancel_timeout_) cancel_timeout_();
      cancel_timeout_ = nullptr;
      t = std::move(timer_);
    }
    if (t.joinable()) t.join();
  }

 private:
  zv::Status ConductLocked(const zv::Context& ctx, const NetworkInspectDescriptor& req,
                           const std::vector<service::PeerSnapshot>& peers, std::thread& previous) {
    if (current_) return zv::Fail(zv::Errorf("test named %s already in progress", current_->name()));
    members_.clear();
    const auto live = static_cast<std::int64_t>(peers.size());
    if (req.ServingPeersCount < 0 || req.DownloadingPeersCount < 0 || req.ServingPeersCount > live ||
        req.DownloadingPeersCount > live - req.ServingPeersCount) {
      return zv::Fail(zv::Errorf("there are not enough peers available for %d downloading peers and %d serving peers",
                                 req.DownloadingPeersCount, req.ServingPeersCount));
    }
    std::vector<std::string> serving;
    std::map<std::string, State> members;
    for (std::int64_t i = 0; i < req.ServingPeersCount + req.DownloadingPeersCount; ++i) {
      const auto& url = peers[static_cast<std::size_t>(i)].Url;
      State st;
      st.seeder = i < req.ServingPeersCount;
      if (st.seeder) serving.push_back(url);
      members[url] = st;
    }
    auto token = req.Filepath.empty() ? tokens_->TestToken(ctx, req.Name)
                                      : tokens_->FileToken(ctx, req.Filepath, req.Authorization);
    if (!token) return zv::Fail(token.error());

    const auto start = env_->Now() + std::chrono::seconds(req.StartInSeconds > 0 ? req.StartInSeconds : 60);
    pb::PeerNetworkInspectDescriptor d;
    d.set_name(req.Name);
    d.set_test_token(*token);
    d.set_file_size_in_mb(req.FileSizeInMb);
    for (const auto& s : serving) d.add_serving_peers(s);
    d.set_peers_should_persist_test_file(req.PeersShouldPersistFile);
    d.set_time_to_start(std::chrono::duration_cast<Nanos>(start.time_since_epoch()).count());
    d.set_filepath(req.Filepath);
    d.set_delete_file(req.DeleteFile);
    current_ = d;
    members_ = std::move(members);
    request_ = req;
    start_ = start;
    ++generation_;

    previous = std::move(timer_);
    if (req.TimeoutInSeconds >= 1) {
      auto [timer_ctx, cancel] = zv::WithCancel(ctx_);
      cancel_timeout_ = cancel;
      timer_ = std::thread([this, timer_ctx = timer_ctx, gen = generation_, wait = std::chrono::seconds(req.TimeoutInSeconds)] {
        if (timer_ctx.WaitFor(wait)) return;  // cancelled: the test completed
        std::lock_guard lock(mu_);
        if (!current_ || generation_ != gen) return;
        logger_->Warningfc(ctx_, "Test %s timeout!", current_->name());
        current_.reset();
        cancel_timeout_ = nullptr;
      });
    }
    return zv::Ok();
  }

  void CollectAndPrintStats(const zv::Context& ctx) {
    std::vector<std::string> errors;
    std::vector<Nanos> pieces;
    std::vector<FileRes> files;
    std::vector<std::string> reporting;
    for (const auto& [url, st] : members_) {
      if (!st.finished) continue;
      for (const auto& r : st.result) {
        if (r.Err) errors.push_back(*r.Err);
        for (const auto& p : r.PieceInfos) pieces.push_back(p.Duration);
        if (r.File) files.push_back(FileRes{r.File->Duration, url});
      }
      reporting.push_back(url);
    }
    std::sort(pieces.begin(), pieces.end());
    std::stable_sort(files.begin(), files.end(), [](const FileRes& a, const FileRes& b) { return a.dtime < b.dtime; });
    std::vector<Nanos> file_times;
    for (const auto& f : files) file_times.push_back(f.dtime);
    const auto fp = GetPercentiles(file_times);
    const auto pp = GetPercentiles(pieces);
    // Without any file result there is no slowest peer to name.
    std::string slowest_url = "<nil>";
    std::optional<Nanos> slowest_time;
    if (!files.empty()) {
      slowest_url = files.back().peerUrl;
      slowest_time = files.back().dtime;
    }
    std::string nil[11];
    const std::string started = FormatStartTime(start_);
    const auto& r = request_;
    if (!r.Filepath.empty()) {
      logger_->Infofc(ctx,
                      "Full flow test with configuration name \"%s\" started at %v. Errors: %+v. File: %s. Peers: %+v "
                      "File download statistics: count %d, p1 %v, p50 %v, p90 %v, p95 %v, p99 %v. Pieces download "
                      "statistics: count %d, p1 %v, p50 %v, p90 %v, p95 %v, p99 %v. Slowest peer address %s, slowest "
                      "time %v",
                      r.Name, started, errors, r.Filepath, reporting, files.size(), Optional(fp[0], nil[0]),
                      Optional(fp[1], nil[1]), Optional(fp[2], nil[2]), Optional(fp[3], nil[3]),
                      Optional(fp[4], nil[4]), pieces.size(), Optional(pp[0], nil[5]), Optional(pp[1], nil[6]),
                      Optional(pp[2], nil[7]), Optional(pp[3], nil[8]), Optional(pp[4], nil[9]), slowest_url,
                      Optional(slowest_time, nil[10]));
    } else {
      std::vector<std::string> serving(current_->serving_peers().begin(), current_->serving_peers().end());
      logger_->Infofc(ctx,
                      "Network test configuration name \"%s\" started at %v. Errors: %+v. Peers: %+v served %dMB file "
                      "(persisted: %v). To peers: %+v. File download statistics: count %d, p1 %v, p50 %v, p90 %v, p95 "
                      "%v, p99 %v. Pieces download statistics: count %d, p1 %v, p50 %v, p90 %v, p95 %v, p99 %v. "
                      "Slowest peer address %s, slowest time %v",
                      r.Name, started, errors, serving, r.FileSizeInMb, r.PeersShouldPersistFile, reporting,
                      files.size(), Optional(fp[0], nil[0]), Optional(fp[1], nil[1]), Optional(fp[2], nil[2]),
                      Optional(fp[3], nil[3]), Optional(fp[4], nil[4]), pieces.size(), Optional(pp[0], nil[5]),
                      Optional(pp[1], nil[6]), Optional(pp[2], nil[7]), Optional(pp[3], nil[8]),
                      Optional(pp[4], nil[9]), slowest_url, Optional(slowest_time, nil[10]));
    }
  }

  zv::Context ctx_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<config::TrackerConfig> cfg_;
  std::shared_ptr<TestTokenSource> tokens_;
  std::shared_ptr<service::Environment> env_;

  std::mutex mu_;
  std::optional<pb::PeerNetworkInspectDescriptor> current_;  // guarded by mu_
  std::map<std::string, State> members_;                     // guarded by mu_
  NetworkInspectDescriptor request_;                         // guarded by mu_
  service::Environment::TimePoint start_;                    // guarded by mu_
  std::uint64_t generation_ = 0;                             // guarded by mu_
  zv::CancelFunc cancel_timeout_;                            // guarded by mu_
  std::thread timer_;                                        // guarded by mu_
};

}  // namespace

zv::Result<NetworkInspectDescriptor> ParseDescriptor(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return zv::Fail(zv::Error("the test request is no JSON object"));
  NetworkInspectDescriptor d;
  zv::Status st = zv::Ok();
  auto read = [&](const char* key, auto& out) {
    if (st) st = ReadKey(j, key, out);
  };
  read("name", d.Name);
  read("filepath", d.Filepath);
  read("authorization", d.Authorization);
  read("timeout_in_seconds", d.TimeoutInSeconds);
  read("file_size_in_mb", d.FileSizeInMb);
  read("serving_peers_count", d.ServingPeersCount);
  read("downloading_peers_count", d.DownloadingPeersCount);
  read("peers_should_persist_file", d.PeersShouldPersistFile);
  read("start_in_seconds", d.StartInSeconds);
  read("delete_file", d.DeleteFile);
  if (!st) return zv::Fail(st.error());
  // A start further than a year ahead cannot be meant; nor can it be told
  // in nanoseconds since the epoch.
  if (d.StartInSeconds > kMaxStartInSeconds) {
    return zv::Fail(zv::Errorf("\"start_in_seconds\" is out of range (at most %d)", kMaxStartInSeconds));
  }
  return d;
}

std::shared_ptr<TestTokenSource> NewTestTokenSource(std::shared_ptr<common::depotrix::PeerAuthService> auth,
                                                    std::shared_ptr<common::accesswrapper::AccessWrapper> access) {
  return std::make_shared<TokenSource>(std::move(auth), std::move(access));
}

std::shared_ptr<NetworkInspectService> NewNetworkInspectService(const zv::Context& ctx,
                                                                common::config::LoggerBearer& loggers,
                                                                std::shared_ptr<config::TrackerConfig> cfg,
                                                                std::shared_ptr<TestTokenSource> tokens,
                                                                std::shared_ptr<service::Environment> env) {
  return std::make_shared<Service>(ctx, loggers, std::move(cfg), std::move(tokens), std::move(env));
}

std::vector<std::optional<Nanos>> GetPercentiles(const std::vector<Nanos>& sorted) {
  std::vector<std::optional<Nanos>> out;
  const double n = static_cast<double>(sorted.size());
  for (double p : kPercentiles) {
    const auto pos = static_cast<std::size_t>(std::floor(p * n));
    if (pos >= sorted.size()) {
      out.push_back(std::nullopt);
    } else {
      out.push_back(sorted[pos]);
    }
  }
  return out;
}

std::string FormatStartTime(std::chrono::system_clock::time_point t) {
  return zv::format::TimeWithFraction(t, false, "%Y-%m-%d %H:%M:%S", " %z %Z");
}

}  // namespace zv::p2p::tracker::networktests
