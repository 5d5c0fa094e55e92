#include "p2p/tracker/callhome/callhome.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "p2p/common/util/misc.h"

namespace zv::p2p::tracker::callhome {
namespace {

using ordered_json = nlohmann::ordered_json;
namespace models = accessclient::models;

// The attribute names of a package type; none for an unknown one.
std::pair<std::string, std::string> PackageMetricNames(const std::string& type) {
  if (type == common::packagetype::kGeneric) return {"generic_files_count", "generic_files_bytes"};
  if (type == common::packagetype::kDocker) return {"docker_files_count", "docker_files_bytes"};
  return {"", ""};
}

class CallHomeService final : public Service {
 public:
  CallHomeService(const zv::Context& ctx, std::shared_ptr<config::TrackerConfig> cfg,
                  std::shared_ptr<commons::log::Logger> logger, std::shared_ptr<service::PeerService> peers,
                  std::shared_ptr<platform::http::Client> client,
                  std::shared_ptr<common::accesswrapper::AccessWrapper> access)
      : ctx_(ctx),
        cfg_(std::move(cfg)),
        logger_(std::move(logger)),
        peers_(std::move(peers)),
        client_(std::move(client)),
        access_(std::move(access)) {
    auto [c, cancel] = zv::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    samples_.reserve(24);
  }
  ~CallHomeService() override { Stop(); }

  void CallHome() override {
    const std::string url = cfg_->GetCallHomeUrl();
    logger_->Debugfc(ctx_, "Calling home: %v", url);
    std::vector<std::int64_t> samples;
    {
      std::lock_guard lock(mu_);
      samples.swap(samples_);
    }
    const std::string body = BuildUsageBody(ctx_, *logger_, samples, peers_->GetPeerSnapshots(ctx_, false));

    models::TokenRequest req;
    req.GrantType = "client_credentials";
    req.Scope = models::TokenValues{"api:*", "applied-permissions/admin"};
    req.Audience = models::TokenValues{"zvdp@*"};
    req.ExpiresIn = 120;
    req.Refreshable = false;
    auto token = access_->GetTokenService()->CreateToken(zv::Context::Background(), req);
    if (!token) {
      logger_->Errorfc(ctx_, "Failed to create token with error: %v", token.error());
      logger_->Errorfc(ctx_, "Failed to create request with error: %v", token.error());
      return;
    }
    platform::http::ClientRequest post;
    post.method = "POST";
    post.url = url;
    post.body = body;
    post.headers.Set("Content-Type", "application/json");
    post.headers.Set("Authorization", "Bearer " + token->TokenValue);
    auto resp = client_->Do(zv::Context::Background(), std::move(post));
    if (!resp) {
      logger_->Errorfc(ctx_, "Failed to send request with error: %v", resp.error());
      return;
    }
    if (resp->status >= 200 && resp->status <= 299) {
      logger_->Infofc(ctx_, "Successfully sent call home message");
    } else {
      logger_->Errorfc(ctx_, "Received error response for call home request: %v",
                       zv::format::Sprintf("%d %s", resp->status, resp->body.substr(0, 200)));
    }
  }

  void Start() override {
    std::lock_guard lock(thread_mu_);
    if (sampler_.joinable()) return;
    sampler_ = std::thread([this] {
      const auto period = cfg_->GetCallHomeMetricsCollectionPeriod();
      while (!ctx_.WaitFor(period)) {
        const auto n = peers_->GetPeersCount(true);
        std::lock_guard lock(mu_);
        // A day of samples at the shortest sensible period stays small; the
        // cap keeps a very short period from growing the list without end.
        if (samples_.size() < kMaxSamples) samples_.push_back(n);
      }
      logger_->Infofc(ctx_, "Context of metrics collector is done");
    });
  }

  void Stop() override {
    cancel_();
    std::lock_guard lock(thread_mu_);
    if (sampler_.joinable()) sampler_.join();
  }

 private:
  static constexpr std::size_t kMaxSamples = 100000;

  zv::Context ctx_;
  zv::CancelFunc cancel_;
  std::shared_ptr<config::TrackerConfig> cfg_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<service::PeerService> peers_;
  std::shared_ptr<platform::http::Client> client_;
  std::shared_ptr<common::accesswrapper::AccessWrapper> access_;
  std::mutex mu_;
  std::vector<std::int64_t> samples_;  // guarded by mu_
  std::mutex thread_mu_;
  std::thread sampler_;  // guarded by thread_mu_
};

class CallHomeCronJob final : public CronJob {
 public:
  CallHomeCronJob(std::shared_ptr<config::TrackerConfig> cfg, std::shared_ptr<Service> service)
      : cfg_(std::move(cfg)), service_(std::move(service)) {}
  std::string GetExpression() override {
    auto expr = cfg_->GetCallHomeCronExpression();
    if (!expr.empty()) return expr;
    std::mt19937_64 rng(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    const int minute = static_cast<int>(rng() % 60);
    const int hour = static_cast<int>(rng() % 4);
    return zv::format::Sprintf("%d %d ? * *", minute, hour);
  }
  std::function<void()> GetFunction() override {
    return [s = service_] { s->CallHome(); };
  }
  void Stop() override { service_->Stop(); }

 private:
  std::shared_ptr<config::TrackerConfig> cfg_;
  std::shared_ptr<Service> service_;
};

struct Holder {
  std::mutex mu;
  platform::cron::EntryId id = 0;    // guarded by mu
  std::shared_ptr<CronJob> job;      // guarded by mu
};

// Takes the job and its entry out of the holder and ends them.
void RemoveJob(const zv::Context& ctx, commons::log::Logger& logger, platform::cron::Scheduler& scheduler,
               Holder& holder, const std::string& name) {
  std::shared_ptr<CronJob> job;
  platform::cron::EntryId id = 0;
  {
    std::lock_guard lock(holder.mu);
    job = std::move(holder.job);
    id = holder.id;
    holder.job = nullptr;
    holder.id = 0;
  }
  logger.Infofc(ctx, "Removing cron job %v with id %d", name, id);
  if (id != 0) scheduler.Remove(id);
  if (job) job->Stop();
}

}  // namespace

SampleStats CalculateStatsForCollectedMetrics(std::vector<std::int64_t> samples) {
  SampleStats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const auto n = samples.size();
  s.min = samples.front();
  s.max = samples.back();
  s.avg = std::accumulate(samples.begin(), samples.end(), std::int64_t{0}) / static_cast<std::int64_t>(n);
  auto pos = static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(n)));
  if (pos >= n) pos = n - 1;
  s.p90 = samples[pos];
  return s;
}

std::string BuildUsageBody(const zv::Context& ctx, commons::log::Logger& logger,
                           const std::vector<std::int64_t>& samples,
                           const std::vector<service::PeerSnapshot>& peers) {
  const auto stats = CalculateStatsForCollectedMetrics(samples);
  nlohmann::json peer_attrs = {{"total_peers_count", static_cast<std::int64_t>(peers.size())},
                               {"max_available_peers", stats.max},
                               {"min_available_peers", stats.min},
                               {"avg_available_peers", stats.avg},
                               {"p90_available_peers", stats.p90}};
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> per_type;
  for (auto t : common::packagetype::kPackageTypes) per_type[std::string(t)] = {0, 0};
  std::int64_t total_count = 0;
  std::int64_t total_bytes = 0;
  for (const auto& p : peers) {
    for (const auto& f : p.FileSnapshots) {
      logger.Debugfc(ctx, "Adding size of file %s of type %v from peer %v: %d", f.filename, f.packageType, p.Url,
                     f.GetSizeDownloaded());
      if (!f.IsFinished()) {
        logger.Debugfc(ctx, "Skipping unfinished file %s", f.filename);
        continue;
      }
      ++total_count;
      total_bytes += f.GetSizeDownloaded();
      auto& t = per_type[f.packageType];
      t.first += 1;
      t.second += f.GetSizeDownloaded();
    }
  }
  nlohmann::json file_attrs = {{"total_files_count", total_count}, {"total_files_bytes", total_bytes}};
  for (const auto& [type, values] : per_type) {
    auto [count_name, bytes_name] = PackageMetricNames(type);
    if (count_name.empty()) {
      logger.Errorfc(ctx, "Unknown package type: %v", type);
      continue;
    }
    file_attrs[count_name] = values.first;
    file_attrs[bytes_name] = values.second;
  }
  ordered_json body;
  body["productId"] = "p2p";
  body["features"] = ordered_json::array();
  for (auto& [id, attrs] : {std::pair{"peers", peer_attrs}, std::pair{"files", file_attrs}}) {
    ordered_json f;
    f["featureId"] = id;
    f["count"] = 0;
    f["attributes"] = ordered_json::parse(attrs.dump());  // names in lexical order
    body["features"].push_back(f);
  }
  return body.dump();
}

std::shared_ptr<Service> NewCallHomeService(const zv::Context& ctx, std::shared_ptr<config::TrackerConfig> cfg,
                                            std::shared_ptr<commons::log::Logger> logger,
                                            std::shared_ptr<service::PeerService> peers,
                                            std::shared_ptr<platform::http::Client> client,
                                            std::shared_ptr<common::accesswrapper::AccessWrapper> access) {
  return std::make_shared<CallHomeService>(ctx, std::move(cfg), std::move(logger), std::move(peers),
                                           std::move(client), std::move(access));
}

std::shared_ptr<CronJob> NewCallHomeCronJob(std::shared_ptr<config::TrackerConfig> cfg,
                                            std::shared_ptr<Service> service) {
  return std::make_shared<CallHomeCronJob>(std::move(cfg), std::move(service));
}

std::function<void()> AddCronJob(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                 std::shared_ptr<platform::cron::Scheduler> scheduler, CronJobFactory factory,
                                 const std::string& name, service::HaService& ha) {
  auto holder = std::make_shared<Holder>();
  ha.RegisterLeaderHandler(ctx, [=](const zv::Context& c) {
    // A job still held (two switches to leader in a row) ends first, so
    // that only one samples and calls home.
    bool held = false;
    {
      std::lock_guard lock(holder->mu);
      held = holder->job != nullptr || holder->id != 0;
    }
    if (held) RemoveJob(c, *logger, *scheduler, *holder, name);
    auto job = factory();
    const auto expr = job->GetExpression();
    auto id = scheduler->AddFunc(expr, job->GetFunction());
    if (!id) {
      logger->Errorfc(c, "Failed to add cron job for %s with error: %v", name, id.error());
      job->Stop();
      return;
    }
    {
      std::lock_guard lock(holder->mu);
      holder->job = job;
      holder->id = *id;
    }
    logger->Infofc(c, "Added cron job %v with cron expression %v and cron job id %d", name, expr, *id);
  });
  ha.RegisterProxyHandler(ctx, [=](const zv::Context& c, std::shared_ptr<grpc::Channel>) {
    RemoveJob(c, *logger, *scheduler, *holder, name);
  });
  return [=] { RemoveJob(ctx, *logger, *scheduler, *holder, name); };
}

}  // namespace zv::p2p::tracker::callhome
