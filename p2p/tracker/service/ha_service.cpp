#include "p2p/tracker/service/ha_service.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessclient/platform_config_cache/config_value.h"
#include "p2p/common/auth/key_util.h"
#include "p2p/common/bootstrap/bootstrap.h"

namespace zv::p2p::tracker::service {

// JSON forms of the two entries; anything but an object reads as empty.
void to_json(nlohmann::json& j, const LeaderDetails& v) { j = {{"address", v.Address}, {"node_id", v.NodeId}}; }
void from_json(const nlohmann::json& j, LeaderDetails& v) {
  v = {};
  if (!j.is_object()) return;
  if (auto it = j.find("address"); it != j.end() && it->is_string()) v.Address = it->get<std::string>();
  if (auto it = j.find("node_id"); it != j.end() && it->is_string()) v.NodeId = it->get<std::string>();
}
void to_json(nlohmann::json& j, const KeyDetails& v) { j = {{"key", v.JoinKey}}; }
void from_json(const nlohmann::json& j, KeyDetails& v) {
  v = {};
  if (!j.is_object()) return;
  if (auto it = j.find("key"); it != j.end() && it->is_string()) v.JoinKey = it->get<std::string>();
}

bool IsUnset(const std::string& value) { return value.empty() || value == "null"; }

namespace {

namespace pcc = accessclient::platform_config_cache;
using std::chrono::nanoseconds;

// A new entity: revision 0.
ConfigEntity NewEntity(const char* key) {
  ConfigEntity e;
  e.ConfigKey = key;
  return e;
}

class HaServiceImpl final : public HaService {
 public:
  HaServiceImpl(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                std::shared_ptr<config::TrackerConfig> cfg,
                std::shared_ptr<common::accesswrapper::AccessWrapper> access, HaOptions options)
      : ctx_(ctx),
        logger_(std::move(logger)),
        config_(std::move(cfg)),
        access_(std::move(access)),
        configService_(access_->NewPlatformConfigurationService()),
        open_(std::move(options.open_connection)),
        readRetryPause_(options.read_retry_pause > nanoseconds::zero() ? options.read_retry_pause
                                                                        : nanoseconds(std::chrono::seconds(1))),
        checkPeriod_(options.check_period > nanoseconds::zero() ? options.check_period
                                                                 : config_->GetReportTrackerAvailablePeriod()) {
    configService_->AddFactory(kJoinKeyConfigKey, pcc::FactoryOf<KeyDetails>());
    configService_->AddFactory(kLeaderTrackerKey, pcc::FactoryOf<LeaderDetails>());
    if (!open_) {
      open_ = [access = access_](const zv::Context& c, const std::string& target) {
        return common::bootstrap::InitGrpcTlsConnection(c, *access, target);
      };
    }
  }

  zv::Result<EntryRead<LeaderDetails>> GetLeaderFromConfig(const zv::Context& ctx) override {
    return Read<LeaderDetails>(ctx, kLeaderTrackerKey);
  }
  zv::Result<EntryRead<KeyDetails>> GetJoinKeyFromConfig(const zv::Context& ctx) override {
    return Read<KeyDetails>(ctx, kJoinKeyConfigKey);
  }

  zv::Result<std::string> CompeteOnLeaderPosition(const zv::Context& ctx) override {
    const std::string self = config_->GetSelfAddress();
    auto read = GetLeaderFromConfig(ctx);
    if (read && !IsUnset(read->value.Address)) {
      if (auto st = ToggleLeader(read->value, read->value.IsLeader(self)); !st) return zv::Fail(st.error());
      return read->value.Address;
    }
    if (!read) {
      logger_->Errorfc(ctx, "Couldn't fetch leader address due to error %+v", read.error());
    } else {
      logger_->Infofc(ctx, "Leader position is available, compete on leadership");
    }
    auto won = WriteSelfAsLeader(ctx, read ? std::optional(read->entity) : std::nullopt);
    if (!won) return zv::Fail(won.error());
    (void)ToggleLeader(*won, won->IsLeader(self));  // the winner stands whatever the handlers did
    return won->Address;
  }

  zv::Result<std::string> AttemptToWriteAndGetInitialJoinKey(const zv::Context& ctx) override {
    auto read = GetJoinKeyFromConfig(ctx);
    const std::string configured = config_->GetJoinKey();
    if (!configured.empty() && read) {
      if (read->value.JoinKey == configured) return configured;
      ConfigEntity e = read->entity;
      e.Data = std::make_shared<pcc::TypedConfig<KeyDetails>>(KeyDetails{configured});
      if (auto st = configService_->SetConfig(ctx, e); !st) {
        logger_->Errorfc(ctx, "Failed to sync user provided join key with centeral config %+v", st.error());
      }
      auto again = GetJoinKeyFromConfig(ctx);
      if (!again) return zv::Fail(again.error());
      return again->value.JoinKey;
    }
    if (read && !IsUnset(read->value.JoinKey)) return read->value.JoinKey;
    logger_->Infofc(ctx, "Join key is not configured yet, compete on generation");
    return GenerateAndAttemptToSetJoinKey(ctx, read ? std::optional(read->entity) : std::nullopt);
  }

  zv::Result<std::string> GenerateAndAttemptToSetJoinKey(const zv::Context& ctx,
                                                         std::optional<ConfigEntity> entity) override {
    if (!config_->GetJoinKey().empty()) {
      return zv::Fail(zv::Error("could not generate join key. join key is provided by the tracker configuration"));
    }
    ConfigEntity e = entity ? *entity : NewEntity(kJoinKeyConfigKey);
    e.Data = std::make_shared<pcc::TypedConfig<KeyDetails>>(KeyDetails{common::keyutil::GenerateJoinKey()});
    if (auto st = configService_->SetConfig(ctx, e); !st) logger_->Errorfc(ctx, "Couldn't set join key %+v", st.error());
    auto again = GetJoinKeyFromConfig(ctx);
    if (!again) return zv::Fail(again.error());
    return again->value.JoinKey;
  }

  std::int64_t GetRevision(const zv::Context&) override {
    std::shared_lock l(revisionMu_);
    return leaderRevision_;
  }

  std::optional<LeaderDetails> CachedLeader() override {
    std::shared_lock l(cachedMu_);
    return cachedLeader_;
  }

  zv::Status HandleStaleLeader(const zv::Context& ctx) override {
    auto read = GetLeaderFromConfig(ctx);
    if (!read) return zv::Fail(read.error());
    return SwitchIfStale(read->value).status;
  }

  void RegisterLeaderHandler(const zv::Context&, LeaderHandler handler) override {
    std::lock_guard l(switchMu_);
    leaderHandlers_.push_back(std::move(handler));
  }
  void RegisterProxyHandler(const zv::Context&, FollowerHandler handler) override {
    std::lock_guard l(switchMu_);
    followerHandlers_.push_back(std::move(handler));
  }

  void ReportErrorToDaemon(const zv::Context& ctx, std::int64_t revision) override {
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(reportMu_);
      reportCv_.notify_all();
    });
    std::unique_lock l(reportMu_);
    // Wait for the slot: the queue holds no report that nobody took.
    reportCv_.wait(l, [&] { return daemonEnded_ || ctx.Done() || !pending_; });
    if (daemonEnded_ || ctx.Done()) return;
    pending_ = revision;
    const std::uint64_t mine = ++offered_;
    reportCv_.notify_all();
    reportCv_.wait(l, [&] { return taken_ >= mine || daemonEnded_ || ctx.Done(); });
    if (taken_ < mine && pending_ && offered_ == mine) pending_.reset();  // withdrawn
  }

  void StartHaDaemon(const zv::Context& ctx) override {
    auto [daemon_ctx, cancel] = zv::WithCancel(ctx);
    {
      std::lock_guard l(reportMu_);
      if (daemonEnded_) return;  // stopped before it ran
      stopDaemon_ = cancel;
    }
    auto wake = daemon_ctx.OnDone([this] {
      std::lock_guard l(reportMu_);
      reportCv_.notify_all();
    });
    RunDaemon(daemon_ctx);
    std::lock_guard l(reportMu_);
    daemonEnded_ = true;
    reportCv_.notify_all();
  }

  void StopHaDaemon() override {
    CancelFunc stop;
    {
      std::lock_guard l(reportMu_);
      stop = stopDaemon_;
    }
    if (stop) stop();
  }

 private:
  template <class T>
  zv::Result<EntryRead<T>> Read(const zv::Context& ctx, const char* key) {
    auto entity = configService_->GetConfig(ctx, key);
    if (!entity) return zv::Fail(zv::Errorf("getting config failed %+v", entity.error()));
    EntryRead<T> out{{}, *entity};
    if (auto* v = pcc::ConfigAs<T>(entity->Data)) out.value = *v;
    return out;
  }

  zv::Result<LeaderDetails> WriteSelfAsLeader(const zv::Context& ctx, std::optional<ConfigEntity> entity) {
    LeaderDetails me{config_->GetSelfAddress(), config_->GetNodeId()};
    ConfigEntity e = entity ? *entity : NewEntity(kLeaderTrackerKey);
    e.Data = std::make_shared<pcc::TypedConfig<LeaderDetails>>(me);
    auto st = configService_->SetConfig(ctx, e);
    if (st) return me;
    logger_->Debugfc(ctx, "Couldn't be elected as a leader, using current value %s", st.error().Text());
    auto read = GetLeaderFromConfig(ctx);
    if (!read) return zv::Fail(read.error());
    return read->value;
  }

  struct SwitchOutcome {
    bool switched = false;
    zv::Status status = zv::Ok();
  };

  // Switches to `entry` when it names another leader than the last switch.
  SwitchOutcome SwitchIfStale(const LeaderDetails& entry) {
    auto same = [&] {
      auto cached = CachedLeader();
      return cached && cached->Address == entry.Address;
    };
    if (same()) return {};
    // One stale-leader switch at a time; whoever waited here finds the
    // switch done and does not switch again.
    std::lock_guard guard(staleGuard_);
    if (same()) return {};
    return {true, ToggleLeader(entry, entry.IsLeader(config_->GetSelfAddress()))};
  }

  zv::Status ToggleLeader(const LeaderDetails& leader, bool leading) {
    logger_->Infofc(ctx_, "Toggle leader triggered with leader = %t", leading);
    std::lock_guard l(switchMu_);
    zv::Status st = zv::Ok();
    if (leading) {
      for (const auto& h : leaderHandlers_) h(ctx_);
    } else if (auto read = GetLeaderFromConfig(ctx_); !read) {
      st = zv::Fail(zv::Errorf("proxy tracker in invalid config state %+v", read.error()));
    } else {
      for (const auto& h : followerHandlers_) {
        auto conn = open_(ctx_, read->value.Address);
        if (!conn) {
          st = zv::Fail(zv::Errorf("failed to init grpc connection for proxy tracker %+v", conn.error()));
          break;
        }
        h(ctx_, *conn);
      }
    }
    std::unique_lock c(cachedMu_);
    cachedLeader_ = leader;
    return st;
  }

  void RaiseRevision() {
    std::unique_lock l(revisionMu_);
    ++leaderRevision_;
  }

  struct Taken {
    bool ended = false;                   // the daemon's context ended
    std::optional<std::int64_t> revision;  // none: `wait` passed without a report
  };

  // The next report, waiting at most `wait`.
  Taken TakeReport(const zv::Context& daemon_ctx, nanoseconds wait) {
    std::unique_lock l(reportMu_);
    reportCv_.wait_for(l, wait, [&] { return daemon_ctx.Done() || pending_.has_value(); });
    if (daemon_ctx.Done()) return {true, std::nullopt};
    if (!pending_) return {};
    const std::int64_t rev = *pending_;
    pending_.reset();
    taken_ = offered_;
    reportCv_.notify_all();
    return {false, rev};
  }

  void RunDaemon(const zv::Context& dctx) {
    const std::string self = config_->GetSelfAddress();
    while (true) {
      auto read = GetLeaderFromConfig(dctx);
      if (!read) {
        if (dctx.Done()) {
          logger_->Errorfc(ctx_, "Ha daemon context close when handling %+v", read.error());
          return;
        }
        logger_->Errorfc(ctx_, "Error when reading leader config %+v", read.error());
        (void)dctx.WaitFor(std::chrono::duration_cast<zv::Context::Clock::duration>(readRetryPause_));
        continue;
      }
      RaiseRevision();
      for (bool read_again = false; !read_again;) {
        auto taken = TakeReport(dctx, checkPeriod_);
        if (taken.ended) return;
        if (!taken.revision) {
          read_again = FollowEntry(dctx, *read);
          continue;
        }
        read_again = true;
        if (*taken.revision != GetRevision(dctx)) continue;  // about an earlier leader: only read again
        logger_->Infofc(ctx_, "Leader failed to respond, trying to replace it");
        ReplaceLeader(dctx, *read, self);
        RaiseRevision();
      }
    }
  }

  // The periodic look: nothing changes the role but this when the entry is
  // rewritten by another tracker (a follower that took over while this
  // tracker was alive, or a new leader this follower has not met), so a
  // replaced leader would keep serving its peers alone. Keeps `read`
  // current for a replacement; true when it switched, so the daemon reads
  // the entry afresh and reports about the previous leader count as stale.
  bool FollowEntry(const zv::Context& dctx, EntryRead<LeaderDetails>& read) {
    // Before the start-up election's first switch the role is the
    // election's to set.
    const auto cached = CachedLeader();
    if (!cached) return false;
    auto now = GetLeaderFromConfig(dctx);
    if (!now) {
      logger_->Debugfc(ctx_, "Couldn't check the leader entry %v", now.error());
      return false;
    }
    read = *now;
    if (IsUnset(now->value.Address) || now->value.Address == cached->Address) return false;
    const std::string self = config_->GetSelfAddress();
    if (cached->IsLeader(self)) {
      logger_->Infofc(ctx_, "Leader entry names %s, not this tracker: stepping down", now->value.Address);
    } else {
      logger_->Infofc(ctx_, "Leader entry names %s instead of %s: following it", now->value.Address,
                      cached->Address);
    }
    auto outcome = SwitchIfStale(now->value);
    if (!outcome.status) logger_->Errorfc(ctx_, "Leader toggling error %+v", outcome.status.error());
    return outcome.switched;
  }

  // `known` is the entry as the daemon read it at the revision reported.
  void ReplaceLeader(const zv::Context& dctx, const EntryRead<LeaderDetails>& known, const std::string& self) {
    // The write goes on the entry as it stands now, as long as it still
    // names the leader that failed (the one this tracker follows): the one
    // read before the election is older than the election's own write and
    // would be refused, wasting the report. An entry that names another
    // leader was replaced already.
    ConfigEntity entity = known.entity;
    const auto failed = CachedLeader();
    if (auto now = GetLeaderFromConfig(dctx); now && failed) {
      if (now->value.Address != failed->Address && !IsUnset(now->value.Address)) {
        logger_->Infofc(ctx_, "Leader was replaced by %s meanwhile", now->value.Address);
        if (auto outcome = SwitchIfStale(now->value); !outcome.status) {
          logger_->Errorfc(ctx_, "Leader toggling error %+v", outcome.status.error());
        }
        return;
      }
      entity = now->entity;
    }
    logger_->Debugfc(ctx_, "Register myself as the leader");
    auto won = WriteSelfAsLeader(dctx, entity);
    if (!won) {
      logger_->Errorfc(ctx_, "Couldn't register as a leader. %+v", won.error());
      return;
    }
    if (auto st = ToggleLeader(*won, won->IsLeader(self)); !st) {
      logger_->Errorfc(ctx_, "Leader toggling error %+v", st.error());
    }
    logger_->Infofc(ctx_, "Leader address %s, self address %s", won->Address, self);
  }

  const zv::Context ctx_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<config::TrackerConfig> config_;
  const std::shared_ptr<common::accesswrapper::AccessWrapper> access_;
  const std::shared_ptr<accessclient::service::PlatformConfigService> configService_;
  ConnectionOpener open_;
  const nanoseconds readRetryPause_;
  const nanoseconds checkPeriod_;

  std::mutex switchMu_;
  std::vector<LeaderHandler> leaderHandlers_;      // guarded by switchMu_
  std::vector<FollowerHandler> followerHandlers_;  // guarded by switchMu_
  std::mutex staleGuard_;

  std::shared_mutex revisionMu_;
  std::int64_t leaderRevision_ = 0;  // guarded by revisionMu_
  std::shared_mutex cachedMu_;
  std::optional<LeaderDetails> cachedLeader_;  // guarded by cachedMu_

  std::mutex reportMu_;
  std::condition_variable reportCv_;
  std::optional<std::int64_t> pending_;  // guarded by reportMu_: the report offered, not taken yet
  std::uint64_t offered_ = 0;            // guarded by reportMu_
  std::uint64_t taken_ = 0;              // guarded by reportMu_
  bool daemonEnded_ = false;             // guarded by reportMu_
  CancelFunc stopDaemon_;                // guarded by reportMu_
};

}  // namespace

std::shared_ptr<HaService> NewHaService(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                                        std::shared_ptr<config::TrackerConfig> cfg,
                                        std::shared_ptr<common::accesswrapper::AccessWrapper> access,
                                        HaOptions options) {
  return std::make_shared<HaServiceImpl>(ctx, loggers.GetLogger("ha-logger"), std::move(cfg), std::move(access),
                                         std::move(options));
}

}  // namespace zv::p2p::tracker::service
