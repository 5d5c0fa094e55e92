// Usage reports: the bytes of a repository file the peer has handed to a
// client, told to the tracker in steps of 50 MiB and once at the end of the
// file. Producers put reports into a bounded queue (100); one reporter
// thread sends them in order. A report that fails is logged and dropped.
//
// Safe for concurrent use; each ReportPieceState belongs to one transfer
// and is used by one thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "commons/log/logger.h"
#include "p2p/client/global/config/config.h"
#include "p2p/client/service/key_service.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "report_usage.grpc.pb.h"

namespace zv::p2p::client::trafficwatcher {

using UsageStub = com::zorvik::p2p::v1::tracker::UsageResource::StubInterface;
using ReportUsageRequest = com::zorvik::p2p::v1::tracker::ReportUsageRequest;

// The id of a download, sent as `download_id`.
inline const zv::ContextKey<std::string> kTraceIdKey{"traceid"};

inline constexpr std::int64_t kReportStep = 52428800;  // 50 MiB

// The reporting state of one client's transfer of one file.
struct ReportPieceState {
  std::int64_t currentSize = 0;
  std::int64_t reportBound = 0;  // 0 in a new state: the first step
};

class TrafficWatcher {
 public:
  virtual ~TrafficWatcher() = default;
  // Stops the reporter and waits for it; reports still queued are not sent,
  // and reports offered afterwards are dropped.
  virtual void Close(const zv::Context& ctx) = 0;
  // Accounts `sent` more bytes of a file of `file_size` bytes; queues a
  // report when the transfer reaches its next step or its end. Waits while
  // the queue is full and the reporter runs.
  virtual void ReportPieceProcessedTraffic(const zv::Context& ctx, ReportPieceState& state, const std::string& path,
                                           const std::string& client_address, std::int64_t file_size,
                                           std::int64_t sent) = 0;
  // Starts the reporter under `ctx`; once.
  virtual void StartTrafficReporterDaemon(const zv::Context& ctx) = 0;
};

std::shared_ptr<TrafficWatcher> NewTrafficWatcher(common::config::LoggerBearer& loggers,
                                                  std::shared_ptr<config::ClientConfig> cfg,
                                                  std::shared_ptr<service::KeyService> keys,
                                                  std::shared_ptr<UsageStub> usage_client, std::size_t capacity = 100);

// The report due after `sent` more bytes, or none; advances `state`.
std::optional<ReportUsageRequest> Account(ReportPieceState& state, std::int64_t file_size, std::int64_t sent);

}  // namespace zv::p2p::client::trafficwatcher
