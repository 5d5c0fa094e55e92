#include "p2p/client/traffic_watcher/traffic_watcher.h"

#include "p2p/common/proto/grpc_error.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::client::trafficwatcher {

std::optional<ReportUsageRequest> Account(ReportPieceState& state, std::int64_t file_size, std::int64_t sent) {
  if (state.reportBound == 0) state.reportBound = kReportStep;
  state.currentSize += sent;
  if (state.currentSize < state.reportBound && state.currentSize < file_size) return std::nullopt;
  ReportUsageRequest r;
  r.set_downloaded_size(state.reportBound - kReportStep);
  if (state.currentSize < file_size) {
    r.set_additional_size(kReportStep);
    r.set_status(state.reportBound == kReportStep ? ReportUsageRequest::START : ReportUsageRequest::INPROGRESS);
  } else {
    r.set_additional_size(file_size - r.downloaded_size());
    r.set_status(ReportUsageRequest::FINISHED);
  }
  r.set_action(ReportUsageRequest::DOWNLOAD);
  state.reportBound += kReportStep;
  return r;
}

namespace {

class TrafficWatcherImpl final : public TrafficWatcher {
 public:
  TrafficWatcherImpl(common::config::LoggerBearer& loggers, std::shared_ptr<config::ClientConfig> cfg,
                     std::shared_ptr<service::KeyService> keys, std::shared_ptr<UsageStub> usage, std::size_t capacity)
      : logger_(loggers.GetLogger("traffic-watcher")),
        cfg_(std::move(cfg)),
        keys_(std::move(keys)),
        usage_(std::move(usage)),
        capacity_(capacity < 1 ? 1 : capacity) {}
  ~TrafficWatcherImpl() override { Close(zv::Context::Background()); }

  void StartTrafficReporterDaemon(const zv::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (reporter_.joinable() || stopped_) return;
    auto [daemon_ctx, cancel] = zv::WithCancel(ctx);
    canceler_ = cancel;
    // Wakes the reporter when the context ends from outside.
    on_done_ = daemon_ctx.OnDone([this] {
      std::lock_guard<std::mutex> wake(mu_);
      cv_.notify_all();
    });
    reporter_ = std::thread([this, daemon_ctx = daemon_ctx] { Report(daemon_ctx); });
  }

  void Close(const zv::Context&) override {
    std::thread reporter;
    zv::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      cancel = std::move(canceler_);
      reporter = std::move(reporter_);
      cv_.notify_all();
    }
    if (cancel) cancel();  // outside the lock: the wake-up callback takes it
    if (reporter.joinable()) reporter.join();
  }

  void ReportPieceProcessedTraffic(const zv::Context& ctx, ReportPieceState& state, const std::string& path,
                                   const std::string& client_address, std::int64_t file_size,
                                   std::int64_t sent) override {
    auto report = Account(state, file_size, sent);
    if (!report) return;
    report->set_peer_address(cfg_->GetSelfGrpcAddress());
    const std::string* trace = ctx.Value(kTraceIdKey);
    report->set_download_id(trace ? *trace : "");
    report->set_path(path);
    report->set_client_address(client_address);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || queue_.size() < capacity_; });
    if (stopped_) return;  // nobody will send it: dropped
    queue_.push_back(std::move(*report));
    cv_.notify_all();
  }

 private:
  void Report(const zv::Context& ctx) {
    for (;;) {
      ReportUsageRequest next;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return ctx.Done() || stopped_ || !queue_.empty(); });
        if (ctx.Done() || stopped_) {
          stopped_ = true;
          queue_.clear();
          cv_.notify_all();
          lock.unlock();
          logger_->Debugfc(ctx, "Stopping traffic reporter daemon %+v", ctx.Err().value_or(zv::ContextCanceled()));
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
      }
      grpc::ClientContext call;
      platform::grpcutil::PrepareClientContext(keys_->AttachTokenToContext(ctx), call, cfg_->GetMaximumCallTimeout());
      com::zorvik::p2p::v1::tracker::ReportUsageResponse resp;
      if (auto st = usage_->ReportUsage(&call, next, &resp); !st.ok()) {
        logger_->Errorfc(ctx, "Traffic report failure %+v", common::grpcerror::FromStatus(st));
      }
    }
  }

  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<config::ClientConfig> cfg_;
  const std::shared_ptr<service::KeyService> keys_;
  const std::shared_ptr<UsageStub> usage_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReportUsageRequest> queue_;  // GUARDED_BY(mu_)
  bool stopped_ = false;                  // GUARDED_BY(mu_)
  zv::CancelFunc canceler_;               // GUARDED_BY(mu_)
  zv::ContextCallback on_done_;           // GUARDED_BY(mu_)
  std::thread reporter_;                  // GUARDED_BY(mu_)
};

}  // namespace

std::shared_ptr<TrafficWatcher> NewTrafficWatcher(common::config::LoggerBearer& loggers,
                                                  std::shared_ptr<config::ClientConfig> cfg,
                                                  std::shared_ptr<service::KeyService> keys,
                                                  std::shared_ptr<UsageStub> usage_client, std::size_t capacity) {
  return std::make_shared<TrafficWatcherImpl>(loggers, std::move(cfg), std::move(keys), std::move(usage_client),
                                              capacity);
}

}  // namespace zv::p2p::client::trafficwatcher
