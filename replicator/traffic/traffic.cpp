#include "replicator/traffic/traffic.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "p2p/common/bootstrap/bootstrap.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"
#include "replicator/log/log.h"
#include "replicator/utils/utils.h"

namespace zv::replicator::traffic {

namespace clog = zv::commons::log;

clog::FileConfig ReplicatorFileConfig(std::string file_name, std::int64_t max_file_size_mb, std::int64_t max_files,
                                      std::int64_t rotation_interval_secs, bool compress) {
  clog::FileConfig f;
  f.FileName = std::move(file_name);
  f.MaxSizeMb = max_file_size_mb < 1 ? 25 : max_file_size_mb;
  f.MaxFiles = max_files < 1 ? 10 : max_files;
  f.MaxAgeDays = 7;
  f.RotationIntervalSecs = rotation_interval_secs;
  f.Compress = compress;
  f.Console = true;
  return f;
}

clog::LoggerConfig NewLoggerConfig(const std::string& service_name, const std::string& service_type,
                                   const commons::home::ZorvikServiceHome& home, const LogConfig& cfg) {
  clog::LoggerConfig c;
  c.ServiceName = service_type;
  c.ServiceNameColor = "34;1m";
  c.ApplicationLevel = cfg.LogLevel;
  c.LogFolder = home.LogDir();
  c.ArchivedLogFolder = home.ArchivedLogDir();
  c.ApplicationLog = ReplicatorFileConfig(zv::format::Sprintf("%s-service.log", service_name), 0, 0, 0, false);
  c.RequestLog = ReplicatorFileConfig(zv::format::Sprintf("%s-request.log", service_name), 0, 0, 0, false);
  c.MetricsLog = ReplicatorFileConfig(zv::format::Sprintf("%s-metrics.log", service_name), 0, 0, 0, false);
  c.TrafficLog = ReplicatorFileConfig(zv::format::Sprintf("%s-traffic.log", service_name), cfg.MaxFileSizeMb,
                                      cfg.MaxFiles, cfg.RotationIntervalSecs, cfg.Compress);
  return c;
}

Loggers InitLogger(const std::string& service_name, const std::string& service_type,
                   const commons::home::ZorvikServiceHome& home, const LogConfig& cfg,
                   clog::LoggerFactoryOptions options) {
  auto config = NewLoggerConfig(service_name, service_type, home, cfg);
  // Nothing is written through the request and metrics loggers, and the
  // factory opens a file at its first line: made here, they are there (and
  // empty) as the log folder of every service holds them.
  (void)zv::platform::fs::MakeDirAll(config.LogFolder, 0755);  // as the log writer makes it; a failure shows below
  for (const clog::FileConfig* file : {&config.RequestLog, &config.MetricsLog}) {
    const std::string path = config.LogFolder + "/" + file->FileName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      log::Get()->Warnf("Could not create the log file %s: %v", path, zv::SystemError("open", path, errno));
      continue;
    }
    ::close(fd);
  }
  auto factory = clog::InitLoggerFactory(std::move(config), p2p::common::bootstrap::ExtractTraceId, std::move(options));
  Loggers out;
  out.traffic = factory->GetTrafficLogger();
  out.bearer = p2p::common::bootstrap::NewLoggerBearer(std::move(factory));
  return out;
}

std::string ToDepotrixPath(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, slash)) + ":" + std::string(path.substr(slash + 1));
}

std::string TrafficLine(std::chrono::system_clock::time_point now, const TrafficAction& action,
                        std::string_view remote_peer_ip, std::string_view path, std::int64_t bytes) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return zv::format::Sprintf("%s|%s|%s|%s|%s|%d", stamp, "", action,
                             remote_peer_ip.empty() ? std::string_view("unknown") : remote_peer_ip,
                             ToDepotrixPath(path), bytes);
}

TrafficAccounting::TrafficAccounting(std::shared_ptr<clog::Logger> traffic_logger, TrafficOptions options)
    : logger_(std::move(traffic_logger)), options_(std::move(options)) {
  if (options_.capacity == 0) options_.capacity = 1;
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

TrafficAccounting::~TrafficAccounting() { Stop(); }

void TrafficAccounting::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stop_requested_) return;
    started_ = true;
  }
  listener_ = std::thread([this] { Listen(); });
  if (!options_.manual_ticks) {
    auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
    stop_ticker_ = cancel;
    ticker_ = std::thread([this, ctx = ctx] {
      while (!ctx.WaitFor(options_.interval)) Tick();
    });
  }
}

void TrafficAccounting::Offer(TrafficEvent event) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || queue_.size() < options_.capacity; });
  if (closed_) {
    lock.unlock();
    log::Get()->Warnf("traffic event dropped, the traffic accounting has stopped: %s %s %d bytes", event.Action,
                      ToDepotrixPath(event.Path), event.BytesTransferred);
    return;
  }
  queue_.push_back(std::move(event));
  cv_.notify_all();
}

void TrafficAccounting::Tick() {
  std::lock_guard lock(mu_);
  tick_pending_ = true;
  cv_.notify_all();
}

void TrafficAccounting::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    if (!started_) closed_ = true;  // nothing to drain: nobody listens
    cv_.notify_all();
  }
  if (stop_ticker_) stop_ticker_();
  if (ticker_.joinable()) ticker_.join();
  if (listener_.joinable()) listener_.join();
  writers_->Join();
}

std::size_t TrafficAccounting::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TrafficAccounting::Aggregate(Sums& sums, TrafficEvent event) {
  Key key{event.Action, event.RemotePeerIp, event.Path};
  auto it = sums.find(key);
  if (it != sums.end()) {
    it->second.BytesTransferred += event.BytesTransferred;
  } else {
    sums.emplace(std::move(key), std::move(event));
  }
}

void TrafficAccounting::Listen() {
  Sums sums;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return tick_pending_ || !queue_.empty() || stop_requested_; });
    if (tick_pending_) {  // a tick goes before waiting events
      tick_pending_ = false;
      auto batch = std::make_shared<Sums>(std::exchange(sums, Sums{}));
      lock.unlock();
      writers_->Go([this, batch] { utils::RecoverFromPanic([&] { LogEvents(*batch); }); });
      lock.lock();
      continue;
    }
    if (stop_requested_) break;
    TrafficEvent event = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();  // room for a waiting producer
    Aggregate(sums, std::move(event));
  }
  // The stop: what is queued joins the sums, later offers are dropped, and
  // the last sums are written here.
  while (!queue_.empty()) {
    Aggregate(sums, std::move(queue_.front()));
    queue_.pop_front();
  }
  closed_ = true;
  cv_.notify_all();
  lock.unlock();
  utils::RecoverFromPanic([&] { LogEvents(sums); });
}

void TrafficAccounting::LogEvents(const Sums& sums) const {
  for (const auto& [key, e] : sums) LogTraffic(e.Ctx, e.Action, e.RemotePeerIp, e.Path, e.BytesTransferred);
}

void TrafficAccounting::LogTraffic(const zv::Context& ctx, const TrafficAction& action,
                                   std::string_view remote_peer_ip, std::string_view path, std::int64_t bytes) const {
  logger_->Infofc(ctx, "%s", TrafficLine(options_.clock(), action, remote_peer_ip, path, bytes));
}

LogConfig LogConfigFrom(const config::ReplicatorInternalConfig& cfg) {
  return LogConfig{cfg.GetLogLevel(), cfg.GetTrafficLogMaxFileSizeMb(), cfg.GetTrafficLogMaxFiles(),
                   cfg.GetTrafficLogRotationIntervalSecs(), cfg.GetTrafficLogCompress()};
}

std::unique_ptr<TrafficAccounting> StartTrafficListener(const config::ReplicatorInternalConfig& cfg,
                                                        std::shared_ptr<clog::Logger> traffic_logger) {
  TrafficOptions options;
  options.capacity = static_cast<std::size_t>(cfg.GetTrafficEventsChannelSize());
  options.interval = std::chrono::seconds(cfg.GetTrafficLogIntervalSecs());
  auto accounting = std::make_unique<TrafficAccounting>(std::move(traffic_logger), options);
  accounting->Start();
  return accounting;
}

}  // namespace zv::replicator::traffic
