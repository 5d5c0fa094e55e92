#include "metadata/services/server/server_bearer.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <utility>

#include "accessclient/utils/ulidutils/ulid.h"
#include "commons/appinfo/appinfo.h"
#include "commons/log/logger.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/util/jobs/job.h"
#include "metadata/util/jobs/retry.h"

namespace zv::metadata::services::server {
namespace {

using db::storage::servers::Server;
using db::storage::servers::ServerStorageService;

constexpr const char* kDefaultRouterBaseUrl = "http://localhost:8046";

util::jobs::Time Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Logs at panic level and ends start-up even when the logger returns.
template <class... A>
[[noreturn]] void PanicLog(commons::log::Logger& logger, const zv::Context& ctx, commons::log::FormatText format,
                           const A&... args) {
  logger.Panicfc(ctx, format, args...);
  throw commons::log::Panic(zv::format::Sprintf(format.text, args...));
}

std::function<std::int64_t()> DefaultDraw() {
  auto gen = std::make_shared<std::mt19937_64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return [gen] { return static_cast<std::int64_t>((*gen)() >> 1); };
}

class serverBearer final : public ServerBearer {
 public:
  serverBearer(const AppContainer& container, ServerBearerOptions options)
      : configBearer(container.Config()),
        logger(container.Logger()->GetLogger("ServerInit")),
        serverStartTime(Now()),
        clock_(options.clock ? options.clock : util::jobs::RealClock()),
        draw_(options.draw ? options.draw : DefaultDraw()),
        version_(options.version.empty() ? commons::appinfo::Version().Name() : options.version) {}

  ~serverBearer() override { (void)Close(); }

  void Init(const zv::Context& ctx, std::shared_ptr<ServerStorageService> storage,
            configuration::ConfigService& config_service, std::uint8_t bits, std::chrono::nanoseconds interval) {
    initServiceId(ctx, config_service);
    initServer(ctx, *storage, bits);
    initHeartbeat(interval, std::move(storage));
  }

  Status Close() override {
    std::shared_ptr<util::jobs::Job> job;
    {
      std::lock_guard<std::mutex> g(mu_);
      job = std::move(heartbeatJob);
    }
    if (job) {
      job->Stop();
      job->WaitForStop();
    }
    return Ok();
  }
  std::string GetNodeSharedId() const override { return server.Id; }
  std::int64_t GetNodeUniqueId() const override { return server.NodeUniqueId; }
  util::jobs::Time GetServerStartTime() const override { return serverStartTime; }
  ServiceId GetServiceId() const override { return *serviceId; }

 private:
  void initServiceId(const zv::Context& ctx, configuration::ConfigService& configs) {
    const std::string candidate = generateNewServiceId();
    std::string text;
    auto created = configs.Create(ctx, kServiceIdConfigName, candidate);
    if (created.flag && created.status) {
      logger->Infofc(ctx, "Created service_id and pushed to store: %v", candidate);
      text = candidate;
    } else {
      const Error original = created.status ? Error("failed to store service id") : created.status.error();
      auto stored = configs.Get(ctx, kServiceIdConfigName);
      if (!stored) {
        PanicLog(*logger, ctx, "No service_id found: %v. Original error: %+v. Last error: %+v", "", original,
                 stored.error());
      }
      text = stored->Data.data;
      logger->Infofc(ctx, "Got service_id from datastore: %v", text);
    }
    auto parsed = util::serviceid::FromString(text);
    if (!parsed) PanicLog(*logger, ctx, "Failed parsing service id: '%v' (error: %+v)", text, parsed.error());
    serviceId = std::make_unique<ServiceId>(std::move(*parsed));
  }

  std::int64_t generateNodeUniqueId(std::uint8_t bits) {
    const std::int64_t n = draw_();
    return (n < 0 ? -(n + 1) : n) % (std::int64_t{1} << bits);
  }

  void initServer(const zv::Context& ctx, ServerStorageService& storage, std::uint8_t bits) {
    const std::string node_id = configBearer->Get()->Node.Id;
    logger->Debugfc(ctx, "Identified node id: %v (metadata server id)", node_id);
    const auto holder = configBearer->SystemConfig();
    const std::string base_url = holder ? holder->GetRouterBaseUrl() : kDefaultRouterBaseUrl;
    Error last("failed to create/update server");
    // A drawn number that another node's row holds fails both the insert and
    // the update; it is drawn again rather than ending start-up.
    for (int draw = 0; draw < kNodeUniqueIdDraws; ++draw) {
      const std::int64_t unique_id = generateNodeUniqueId(bits);
      logger->Debugfc(ctx, "Generated node unique id for id generation: %v (metadata node unique id)", unique_id);
      auto created = createServer(ctx, storage, node_id, base_url, unique_id);
      if (created) {
        server = std::move(*created);
        return;
      }
      logger->Debugfc(ctx, "Failed to create server (normal for noninitial startup), trying to update. err: %+v",
                      created.error());
      auto updated = updateServer(ctx, storage, node_id, base_url, unique_id);
      if (updated) {
        server = std::move(*updated);
        return;
      }
      last = updated.error();
    }
    PanicLog(*logger, ctx, "Failed to create/update server info, err: %+v", last);
  }

  Result<Server> createServer(const zv::Context& ctx, ServerStorageService& storage, const std::string& node_id,
                              const std::string& base_url, std::int64_t unique_id) {
    Server s;
    s.Id = node_id;
    s.Created = s.Modified = s.LastHeartbeat = Now();
    s.Version = version_;
    s.BaseUrl = base_url;
    s.NodeUniqueId = unique_id;
    auto out = storage.Create(ctx, s);
    if (out.flag && out.status) return s;
    return Fail(Error("failed to create server"));
  }

  Result<Server> updateServer(const zv::Context& ctx, ServerStorageService& storage, const std::string& node_id,
                              const std::string& base_url, std::int64_t unique_id) {
    auto found = storage.FindById(ctx, node_id);
    if (!found) return Fail(found.error());
    Server s = std::move(*found);
    s.Modified = Now();
    s.Version = version_;
    s.BaseUrl = base_url;
    s.NodeUniqueId = unique_id;
    auto out = storage.Update(ctx, s);
    if (out.flag && out.status) return s;
    if (!out.status) return Fail(Error("failed to update server").WithCause(out.status.error()));
    return Fail(Error("failed to update server"));
  }

  void initHeartbeat(std::chrono::nanoseconds interval, std::shared_ptr<ServerStorageService> storage) {
    auto job = util::jobs::NewJob(
        "heartBeat", interval,
        [log = logger, storage, id = server.Id, clock = clock_](const zv::Context& ctx) {
          executeHeartbeatUpdate(ctx, *log, storage, id, clock);
        },
        clock_);
    if (!job) PanicLog(*logger, zv::Context::Background(), "Failed to start heartbeat: %+v", job.error());
    std::lock_guard<std::mutex> g(mu_);
    heartbeatJob = std::move(*job);
  }

  static void executeHeartbeatUpdate(const zv::Context& ctx, commons::log::Logger& log,
                                     const std::shared_ptr<ServerStorageService>& storage, const std::string& id,
                                     const std::shared_ptr<util::jobs::Clock>& clock) {
    auto attempt = [&]() -> Result<bool> {
      auto out = storage->UpdateHeartbeat(ctx, id);
      if (out.flag && out.status) return true;
      return Fail(Error("fail to update heartbeat for server in the database"));
    };
    auto outcome = util::jobs::ExecuteWithRetry<bool>(
        ctx,
        [&log](const zv::Context& c, const std::string&) {
          log.Infofc(c, "RETRY: fail to update heartbeat for server in the database");
        },
        "", "heartBeatRetry", attempt, 4, std::chrono::milliseconds(3), clock);
    if (!outcome.success) {
      log.Errorfc(ctx, "Heartbeat failed, no more retries. err: %v",
                  outcome.err.value_or(Error("fail to update heartbeat for server in the database")));
    }
  }

  std::shared_ptr<base::ConfigBearer> configBearer;
  std::shared_ptr<commons::log::Logger> logger;
  Server server;
  std::unique_ptr<ServiceId> serviceId;
  util::jobs::Time serverStartTime;
  std::shared_ptr<util::jobs::Clock> clock_;
  std::function<std::int64_t()> draw_;
  std::string version_;
  std::mutex mu_;
  std::shared_ptr<util::jobs::Job> heartbeatJob;  // guarded by mu_
};

}  // namespace

std::string generateNewServiceId() {
  std::string ulid = accessclient::utils::ulidutils::New().String();
  std::transform(ulid.begin(), ulid.end(), ulid.begin(), [](unsigned char c) { return std::tolower(c); });
  return "zvmt@" + ulid;
}

std::shared_ptr<ServerBearer> NewServerBearer(const AppContainer& container,
                                              std::shared_ptr<db::storage::servers::ServerStorageService> storage,
                                              std::shared_ptr<configuration::ConfigService> config_service,
                                              std::uint8_t node_id_bits, std::chrono::nanoseconds heartbeat_interval,
                                              ServerBearerOptions options) {
  auto bearer = std::make_shared<serverBearer>(container, std::move(options));
  bearer->Init(container.Ctx(), std::move(storage), *config_service, node_id_bits, heartbeat_interval);
  return bearer;
}

}  // namespace zv::metadata::services::server
