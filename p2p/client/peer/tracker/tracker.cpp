#include "p2p/client/peer/tracker/tracker.h"

#include <mutex>
#include <set>
#include <vector>

#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/util/misc.h"
#include "p2p/common/util/retry.h"
#include "platform/semaphore/semaphore.h"
#include "p2p/common/util/sanitize.h"
#include "platform/context/tasks.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::client::peer::tracker {
namespace {

using Duration = zv::Context::Clock::duration;

constexpr std::string_view kDownloadingSuffix = ".downloading";
// As many entries as the folder's watcher follows.
constexpr std::size_t kMaxWatchedEntries = 1000000;

class TrackerServiceImpl final : public TrackerService {
 public:
  TrackerServiceImpl(std::shared_ptr<config::ClientConfig> cfg, common::config::LoggerBearer& loggers,
                     std::shared_ptr<storage::BitfieldStorageService> storage,
                     std::shared_ptr<service::KeyService> keys, std::shared_ptr<TrackingStub> client)
      : cfg_(std::move(cfg)),
        logger_(loggers.GetLogger("tracker_service")),
        package_logger_(loggers.GetLogger("package_type")),
        storage_(std::move(storage)),
        client_(std::move(client)),
        keys_(std::move(keys)),
        sanitized_watch_folder_(SanitizeWatchFolder(cfg_->GetWatchFolder())) {
    auto [life, cancel] = zv::WithCancel(zv::Context::Background());
    life_ = life;
    end_life_ = cancel;
  }

  ~TrackerServiceImpl() override {
    Stop();
    owner_.Join();
  }

  void Close(const zv::Context& ctx) override {
    Stop();
    pb::PeerUnavailableRequest req;
    req.set_peer_url(cfg_->GetSelfGrpcAddress());
    pb::PeerUnavailableResponse resp;
    if (auto st = Call(ctx, [&](grpc::ClientContext* c) { return client_->PeerUnavailable(c, req, &resp); }); !st) {
      logger_->Errorfc(ctx, "Failed to report peer shutdown to tracker %+v", st.error());
    }
  }

  zv::Status DeleteFile(const zv::Context& ctx, const std::string& filename) override {
    pb::ReportDeletedFileRequest req;
    req.set_peer_url(cfg_->GetSelfGrpcAddress());
    req.set_filename(filename);
    pb::ReportDeletedFileResponse resp;
    return Call(ctx, [&](grpc::ClientContext* c) { return client_->ReportDeletedFile(c, req, &resp); });
  }

  zv::Result<pb::GetMorePeersResponse> MorePeers(const zv::Context& ctx, const pb::GetMorePeersRequest& req) override {
    pb::GetMorePeersResponse resp;
    if (auto st = Call(ctx, [&](grpc::ClientContext* c) { return client_->MorePeers(c, req, &resp); }); !st) {
      return zv::Fail(st.error());
    }
    return resp;
  }

  zv::Result<pb::GetPeersInfoResponse> PeersInfo(const zv::Context& ctx, const pb::GetPeersInfoRequest& req) override {
    pb::GetPeersInfoResponse resp;
    if (auto st = Call(ctx, [&](grpc::ClientContext* c) { return client_->PeersInfo(c, req, &resp); }); !st) {
      return zv::Fail(st.error());
    }
    return resp;
  }

  zv::Status RegisterOnTracker(const zv::Context& caller) override {
    CancelCurrentReporter();
    logger_->Debugfc(caller, "Queuing on tracker registration with url %s", cfg_->GetTrackerUrl());
    const zv::Context ctx = keys_->AttachTokenToContext(caller);
    zv::Status result;
    // One registration at a time; a caller waits for its turn only while
    // its context lasts.
    if (auto turn = register_turn_.Acquire(ctx); !turn) {
      result = zv::Fail(zv::Errorf("could not register on tracker %s: %w", cfg_->GetTrackerUrl(), turn.error()));
    } else {
      result = RegisterLocked(ctx);
      register_turn_.Release();
    }
    RegisterAvailabilityReporter(ctx);
    return result;
  }

  zv::Status ReportFile(const zv::Context& ctx, const std::string& checksum, std::int64_t size,
                        const std::string& filename, const std::string& bitfield) override {
    pb::ReportFileRequest req;
    req.set_peer_url(cfg_->GetSelfGrpcAddress());
    req.set_filename(filename);
    req.set_bitfield(bitfield);
    req.set_size(size);
    req.set_checksum(checksum);
    pb::ReportFileResponse resp;
    return Call(ctx, [&](grpc::ClientContext* c) { return client_->ReportFile(c, req, &resp); });
  }

  zv::Status ReportPiece(const zv::Context& ctx, const std::string& checksum, const std::string& filename,
                         std::int64_t piece) override {
    pb::ReportPieceRequest req;
    req.set_peer_url(cfg_->GetSelfGrpcAddress());
    req.set_checksum(checksum);
    req.set_filename(filename);
    req.set_piece_number(static_cast<std::int32_t>(piece));
    req.set_package_type(common::packagetype::FromContext(ctx, *package_logger_));
    pb::ReportPieceResponse resp;
    std::lock_guard<std::mutex> lock(report_piece_mu_);
    return Call(ctx, [&](grpc::ClientContext* c) { return client_->ReportPiece(c, req, &resp); });
  }

  void SetObserver(const zv::Context&, std::shared_ptr<AvailabilityReporterObserver> observer) override {
    std::lock_guard<std::mutex> lock(cancel_mu_);
    observer_ = std::move(observer);
  }

 private:
  // Sends one call with `ctx`'s metadata and deadline (else the call
  // time-out); a failed call is its status as an error.
  template <class Fn>
  zv::Status Call(const zv::Context& ctx, Fn&& fn) {
    grpc::ClientContext call;
    platform::grpcutil::PrepareClientContext(ctx, call, cfg_->GetMaximumCallTimeout());
    grpc::Status st = fn(&call);
    if (!st.ok()) return zv::Fail(common::grpcerror::FromStatus(st));
    return zv::Ok();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(cancel_mu_);
      closed_ = true;
    }
    CancelCurrentReporter();
    end_life_();  // cuts short the waits of a registration in progress
  }

  zv::Status RegisterLocked(const zv::Context& ctx) {
    {
      std::lock_guard<std::mutex> lock(cancel_mu_);
      if (current_reporter_cancel_) {
        logger_->Debugfc(ctx, "Already registered, skipping");
        return zv::Ok();
      }
    }
    logger_->Debugfc(ctx, "Starting registration");
    auto files = CollectFiles(ctx);
    if (!files) return zv::Fail(files.error());
    pb::RegisterPeerRequest req;
    req.set_client_url(cfg_->GetSelfGrpcAddress());
    for (auto& f : *files) *req.add_files() = std::move(f);
    req.set_cache_max_files(static_cast<std::int32_t>(cfg_->GetMaximumFilesToKeep()));
    req.set_cache_max_bytes(cfg_->GetMaximumMBToKeep() * 1048576);

    const auto max_delay = cfg_->GetMaximumErrorDelay();
    const zv::Context life = life_;
    // The attempts end with the client and with the caller's context: a
    // download asking again for a tracker that is down waits no longer than
    // its own time-out.
    auto [until, stop] = zv::WithCancel(ctx);
    auto stop_on_close = life.OnDone(stop);
    std::optional<zv::Error> last;
    auto st = common::retry::Retry(
        ctx, static_cast<int>(cfg_->GetMaximumNumberOfCallRetries()), max_delay / 32, max_delay,
        [&, until = until]() -> zv::Status {
          if (until.Done()) {  // no more attempts
            if (!last) {
              last = zv::Errorf("could not register on tracker %s: %v", cfg_->GetTrackerUrl(),
                                until.Err().value_or(zv::ContextCanceled()));
            }
            return zv::Ok();
          }
          pb::RegisterPeerResponse resp;
          auto sent = Call(ctx, [&](grpc::ClientContext* c) { return client_->RegisterPeer(c, req, &resp); });
          if (!sent) {
            logger_->Debugfc(ctx, "Failed registering on tracker, a retry may happen, error: %s", sent.error().Text());
            last = zv::Errorf("could not register on tracker %s: %w", cfg_->GetTrackerUrl(), sent.error());
            return zv::Fail(*last);
          }
          last.reset();
          return zv::Ok();
        },
        [until = until](std::chrono::nanoseconds d) { (void)until.WaitFor(std::chrono::duration_cast<Duration>(d)); });
    stop_on_close.Reset();
    stop();
    if (!st) return st;
    if (life.Done()) return zv::Fail(zv::Errorf("could not register on tracker %s: %s", cfg_->GetTrackerUrl(), "closed"));
    if (last) return zv::Fail(*last);  // the caller's context ended first
    logger_->Infofc(ctx, "Successfully registered on tracker %s as %s", cfg_->GetTrackerUrl(),
                    cfg_->GetSelfGrpcAddress());
    return zv::Ok();
  }

  zv::Result<std::vector<pb::File>> CollectFiles(const zv::Context& ctx) {
    std::vector<pb::File> files;
    std::set<std::string> listed;
    auto append = [&](const std::string& name, const std::string& path) -> zv::Status {
      if (listed.contains(name)) return zv::Ok();
      auto state = storage_->GetFileState(ctx, name, path);
      if (!state) return zv::Fail(zv::Errorf("could not convert file %s to bitfield %+v", name, state.error()));
      if (state->Bitfield.empty()) return zv::Ok();
      pb::File f;
      f.set_filename(name);
      f.set_bitfield(state->Bitfield);
      f.set_size(state->Size);
      f.set_checksum(state->Checksum);
      files.push_back(std::move(f));
      listed.insert(name);
      return zv::Ok();
    };
    auto watched = WatchedFiles(ctx);
    if (!watched) return zv::Fail(watched.error());
    for (const auto& name : *watched) {
      // A watch-folder entry that cannot be read (a file gone meanwhile, a
      // link to a folder) is left out; the others still register.
      if (auto st = append(name, sanitized_watch_folder_ + name); !st) {
        logger_->Warningfc(ctx, "%v", st.error());
      }
    }
    auto [names, paths] = storage_->KnownFiles(ctx);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (auto st = append(names[i], paths[i]); !st) return zv::Fail(st.error());
    }
    return files;
  }

  // The files below the watch folder, at any depth, named as the folder's
  // watcher names them: by their path relative to the folder. A folder not
  // made yet holds nothing (the watcher makes it once the peer is up); files
  // still downloading and the state file are not offered.
  zv::Result<std::vector<std::string>> WatchedFiles(const zv::Context& ctx) {
    const std::string folder = sanitized_watch_folder_.substr(0, sanitized_watch_folder_.size() - 1);
    auto listing = platform::fs::ListFilesBelow(folder, kMaxWatchedEntries);
    if (!listing) {
      if (listing.error().Is(zv::ErrorKind::kNotFound)) return std::vector<std::string>{};
      return zv::Fail(zv::Errorf("could not access local folder %s: %w", sanitized_watch_folder_, listing.error()));
    }
    if (!listing->errors.empty()) {
      logger_->Warningfc(ctx, "Could not list all of the watch folder %s (%d failures), the first: %v",
                         sanitized_watch_folder_, listing->errors.size(), listing->errors.front());
    }
    const std::string state_file = common::sanitize::Path(cfg_->GetStateFilePath());
    std::vector<std::string> names;
    for (auto& name : listing->files) {
      if (name.ends_with(kDownloadingSuffix)) continue;
      if (common::sanitize::Path(sanitized_watch_folder_ + name) == state_file) continue;
      names.push_back(std::move(name));
    }
    return names;
  }

  void CancelCurrentReporter() {
    std::lock_guard<std::mutex> lock(cancel_mu_);
    if (current_reporter_cancel_) {
      logger_->Debugfc(zv::Context::Background(), "Cancelling current peer available reporter");
      current_reporter_cancel_();
      current_reporter_cancel_ = nullptr;
    }
  }

  void RegisterAvailabilityReporter(const zv::Context& ctx) {
    std::lock_guard<std::mutex> lock(cancel_mu_);
    if (closed_) return;
    logger_->Debugfc(ctx, "Registering a new reporter");
    auto [reporter_ctx, cancel] = zv::WithCancel(life_);
    if (current_reporter_cancel_) current_reporter_cancel_();
    current_reporter_cancel_ = cancel;
    owner_.Go([this, reporter_ctx = reporter_ctx] { AvailabilityReporter(reporter_ctx); });
  }

  void AvailabilityReporter(const zv::Context& ctx) {
    const auto interval = std::chrono::duration_cast<Duration>(cfg_->GetReportAvailabilityInterval());
    while (!ctx.WaitFor(interval)) {
      pb::PeerAvailableRequest req;
      req.set_peer_url(cfg_->GetSelfGrpcAddress());
      pb::PeerAvailableResponse resp;
      grpc::ClientContext call;
      platform::grpcutil::PrepareClientContext(keys_->AttachTokenToContext(zv::Context::Background()), call,
                                               cfg_->GetMaximumCallTimeout());
      grpc::Status st = client_->PeerAvailable(&call, req, &resp);
      if (!st.ok()) {
        const zv::Error err = common::grpcerror::FromStatus(st);
        if (ctx.Done()) {
          logger_->Debugfc(ctx, "Context error, ignoring: %+v", err);
          continue;
        }
        if (st.error_code() != grpc::StatusCode::CANCELLED) {
          logger_->Warningfc(ctx, "Error reporting to tracker, trying to register again: %+v", err);
          owner_.Go([this, ctx] {
            if (auto reg = RegisterOnTracker(zv::Context::Background()); !reg) {
              if (ctx.Done()) {
                logger_->Debugfc(ctx, "Register on tracker failed with done context");
              } else {
                logger_->Errorfc(ctx, "Error registering to tracker %s, retrying. %+v", cfg_->GetTrackerUrl(),
                                 reg.error());
              }
            }
          });
          return;
        }
        logger_->Infofc(ctx, "Call canceled. retrying");
        continue;
      }
      if (resp.has_test_descriptor()) {
        std::shared_ptr<AvailabilityReporterObserver> observer;
        {
          std::lock_guard<std::mutex> lock(cancel_mu_);
          observer = observer_;
        }
        if (observer) {
          owner_.Go([observer, d = resp.test_descriptor()] { observer->Observe(zv::Context::Background(), d); });
        }
      }
    }
    logger_->Debugfc(ctx, "Stopping tracker health due to %+v", ctx.Err().value_or(zv::ContextCanceled()));
  }

  const std::shared_ptr<config::ClientConfig> cfg_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<commons::log::Logger> package_logger_;
  const std::shared_ptr<storage::BitfieldStorageService> storage_;
  const std::shared_ptr<TrackingStub> client_;
  const std::shared_ptr<service::KeyService> keys_;
  const std::string sanitized_watch_folder_;
  zv::Context life_ = zv::Context::Background();  // ends at Close or destruction
  zv::CancelFunc end_life_;
  platform::semaphore::Weighted register_turn_{1};  // one registration at a time, for its whole retry loop
  std::mutex cancel_mu_;
  zv::CancelFunc current_reporter_cancel_;                  // GUARDED_BY(cancel_mu_)
  bool closed_ = false;                                     // GUARDED_BY(cancel_mu_)
  std::shared_ptr<AvailabilityReporterObserver> observer_;  // GUARDED_BY(cancel_mu_)
  std::mutex report_piece_mu_;
  zv::TaskOwner owner_;  // reporters, registrations and observers
};

}  // namespace

std::string SanitizeWatchFolder(const std::string& watch_folder) {
  return common::sanitize::Path(watch_folder) + "/";
}

std::shared_ptr<TrackerService> NewTrackerService(const zv::Context&, std::shared_ptr<config::ClientConfig> cfg,
                                                  common::config::LoggerBearer& loggers,
                                                  std::shared_ptr<storage::BitfieldStorageService> storage,
                                                  std::shared_ptr<service::KeyService> keys,
                                                  std::shared_ptr<TrackingStub> client) {
  return std::make_shared<TrackerServiceImpl>(std::move(cfg), loggers, std::move(storage), std::move(keys),
                                              std::move(client));
}

}  // namespace zv::p2p::client::peer::tracker
