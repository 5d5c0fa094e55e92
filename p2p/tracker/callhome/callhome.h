// The leader's call home: a daily usage summary for the repository server
// (registered and available peers, finished files per package type). The
// service samples the number of available peers at a fixed period from
// Start until Stop; CallHome sends the summary of the samples taken since
// the previous call and starts a new list.
//
// Safe for concurrent use: the sampler and the scheduler's run share the
// samples under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/common/auth/access_wrapper.h"
#include "p2p/tracker/config/config.h"
#include "p2p/tracker/service/ha_service.h"
#include "p2p/tracker/service/peer_service.h"
#include "platform/context/context.h"
#include "platform/cron/cron.h"
#include "platform/http/client/client.h"

namespace zv::p2p::tracker::callhome {

struct SampleStats {
  std::int64_t max = 0, min = 0, avg = 0, p90 = 0;
};
// Over the samples in ascending order: max, min, the mean cut to an
// integer, and the sample at floor(0.9 * n); all 0 without a sample.
SampleStats CalculateStatsForCollectedMetrics(std::vector<std::int64_t> samples);

// The JSON body of a call home over the available-peer samples and the
// snapshots of every registered peer.
std::string BuildUsageBody(const zv::Context& ctx, commons::log::Logger& logger,
                           const std::vector<std::int64_t>& samples,
                           const std::vector<service::PeerSnapshot>& peers);

class Service {
 public:
  virtual ~Service() = default;
  // Sends one summary; failures are logged, never retried.
  virtual void CallHome() = 0;
  // Starts the sampler; a second call does nothing.
  virtual void Start() = 0;
  // Stops the sampler and joins it.
  virtual void Stop() = 0;
};

std::shared_ptr<Service> NewCallHomeService(const zv::Context& ctx, std::shared_ptr<config::TrackerConfig> cfg,
                                            std::shared_ptr<commons::log::Logger> logger,
                                            std::shared_ptr<service::PeerService> peers,
                                            std::shared_ptr<platform::http::Client> client,
                                            std::shared_ptr<common::accesswrapper::AccessWrapper> access);

// A scheduled job: its expression, its function, and its end.
class CronJob {
 public:
  virtual ~CronJob() = default;
  virtual std::string GetExpression() = 0;
  virtual std::function<void()> GetFunction() = 0;
  virtual void Stop() = 0;
};

// `callHomeCronExpression`, else a random time between 00:00 and 03:59
// every day ("%d %d ? * *"), drawn anew for each job.
std::shared_ptr<CronJob> NewCallHomeCronJob(std::shared_ptr<config::TrackerConfig> cfg,
                                            std::shared_ptr<Service> service);

using CronJobFactory = std::function<std::shared_ptr<CronJob>()>;

// Ties a job to leadership: the leader handler creates a job with `factory`
// and schedules it (stopping and removing a job still held first), the
// follower handler removes and stops it. Returns the close function, which
// removes and stops the job too. Register before the HA daemon starts.
std::function<void()> AddCronJob(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                 std::shared_ptr<platform::cron::Scheduler> scheduler, CronJobFactory factory,
                                 const std::string& name, service::HaService& ha);

}  // namespace zv::p2p::tracker::callhome
