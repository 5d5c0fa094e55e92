// Traffic accounting: the transfer engine offers one event per transfer of
// parts; a listener task sums the bytes per (action, peer, path) and, at
// every tick (3 s by default), hands the sums to a writer task that writes
// one traffic-log line each. The commons loggers are built only for the
// traffic log; their service, request and metrics files stay empty.
//
// TrafficAccounting is safe to use from any thread. Producers wait while
// the queue is full; an event offered after the stop is dropped with a
// warning. Stop hands the stop to the listener, which drains the queue and
// writes the last sums, and joins every task it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "commons/home/home.h"
#include "commons/log/factory.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "platform/context/tasks.h"
#include "replicator/config/config.h"

namespace zv::replicator::traffic {

using TrafficAction = std::string;
inline const TrafficAction kUpload = "UPLOAD";      // a receiver got parts
inline const TrafficAction kDownload = "DOWNLOAD";  // a sender delivered parts

struct TrafficEvent {
  zv::Context Ctx = zv::Context::Background();
  TrafficAction Action;
  std::string RemotePeerIp;
  std::string Path;
  std::int64_t BytesTransferred = 0;
};

struct LogConfig {
  std::string LogLevel;
  std::int64_t MaxFileSizeMb = 0;
  std::int64_t MaxFiles = 0;
  std::int64_t RotationIntervalSecs = 0;
  bool Compress = false;
};

struct Loggers {
  std::shared_ptr<zv::p2p::common::config::LoggerBearer> bearer;
  std::shared_ptr<zv::commons::log::Logger> traffic;
};

// The settings of one commons log file: 25 MB and 10 files when the given
// figures are below 1, 7 days, always on the console.
zv::commons::log::FileConfig ReplicatorFileConfig(std::string file_name, std::int64_t max_file_size_mb,
                                                  std::int64_t max_files, std::int64_t rotation_interval_secs,
                                                  bool compress);
// The commons logger settings of the replicator: "%s-service.log",
// "%s-request.log", "%s-metrics.log" and "%s-traffic.log" named after
// `service_name` in the home's log folder; only the traffic file takes the
// sizes, rotation and compression of `cfg`; the tag is `service_type`.
zv::commons::log::LoggerConfig NewLoggerConfig(const std::string& service_name, const std::string& service_type,
                                               const zv::commons::home::ZorvikServiceHome& home, const LogConfig& cfg);
// Builds the commons loggers over NewLoggerConfig with the p2p trace id.
Loggers InitLogger(const std::string& service_name, const std::string& service_type,
                   const zv::commons::home::ZorvikServiceHome& home, const LogConfig& cfg,
                   zv::commons::log::LoggerFactoryOptions options = {});

// "repo:dir/file.bin" for "repo/dir/file.bin"; a path without "/" as is.
std::string ToDepotrixPath(std::string_view path);
// The traffic line "<UTC yyyymmddHHMMSS>||<action>|<peer or unknown>|<path>|<bytes>".
std::string TrafficLine(std::chrono::system_clock::time_point now, const TrafficAction& action,
                        std::string_view remote_peer_ip, std::string_view path, std::int64_t bytes);

struct TrafficOptions {
  std::size_t capacity = 1000;                // events waiting at most
  std::chrono::seconds interval{3};           // between flushes
  bool manual_ticks = false;                  // ticks come only from Tick() (tests)
  std::function<std::chrono::system_clock::time_point()> clock;  // line times
};

class TrafficAccounting {
 public:
  TrafficAccounting(std::shared_ptr<zv::commons::log::Logger> traffic_logger, TrafficOptions options);
  ~TrafficAccounting();  // stops
  TrafficAccounting(const TrafficAccounting&) = delete;
  TrafficAccounting& operator=(const TrafficAccounting&) = delete;

  // Starts the listener (and the ticker unless ticks are manual).
  void Start();
  // Queues one event, waiting while the queue is full; after the stop the
  // event is dropped with a warning in the service log.
  void Offer(TrafficEvent event);
  // A tick: the sums so far go to a new writer task.
  void Tick();
  // Hands the stop to the listener, which writes what it holds and what is
  // queued, then joins the listener, the ticker and every writer.
  void Stop();

  // Events waiting for the listener (tests: 0 means every offered event
  // has joined the sums).
  std::size_t Queued();

  // Writes one traffic line for an event.
  void LogTraffic(const zv::Context& ctx, const TrafficAction& action, std::string_view remote_peer_ip,
                  std::string_view path, std::int64_t bytes) const;

 private:
  using Key = std::tuple<TrafficAction, std::string, std::string>;
  using Sums = std::map<Key, TrafficEvent>;

  void Listen();
  static void Aggregate(Sums& sums, TrafficEvent event);
  void LogEvents(const Sums& sums) const;

  std::shared_ptr<zv::commons::log::Logger> logger_;
  TrafficOptions options_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TrafficEvent> queue_;  // guarded by mu_
  bool tick_pending_ = false;       // guarded by mu_
  bool stop_requested_ = false;     // guarded by mu_
  bool closed_ = false;             // guarded by mu_: the listener has drained the queue
  bool started_ = false;            // guarded by mu_

  std::thread listener_;
  std::thread ticker_;
  zv::CancelFunc stop_ticker_;
  std::shared_ptr<zv::TaskOwner> writers_ = std::make_shared<zv::TaskOwner>();
};

// The traffic log settings of the configuration (level, sizes, rotation,
// compression).
LogConfig LogConfigFrom(const config::ReplicatorInternalConfig& cfg);

// A started TrafficAccounting with the configuration's queue room
// (eventsChannelSize) and flush interval (intervalSecs).
std::unique_ptr<TrafficAccounting> StartTrafficListener(const config::ReplicatorInternalConfig& cfg,
                                                        std::shared_ptr<zv::commons::log::Logger> traffic_logger);

}  // namespace zv::replicator::traffic
