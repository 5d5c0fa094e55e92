#include "metadata/base/config_bearer.h"

#include <atomic>
#include <mutex>

#include "metadata/model/sysenv_config.h"
#include "metadata/util/jobs/retry.h"
#include "platform/format/format.h"

namespace zv::metadata::base {
namespace {

namespace sysconfig = commons::sysconfig;
using model::SysenvConfig;

const std::vector<std::string>& WatchedKeys() {
  static const std::vector<std::string> keys = {"metadata.logging.application.level",
                                                "metadata.logging.application.packages.*"};
  return keys;
}

// What the bearer shares with its holder's update listener.
struct SharedState {
  // Replaced whole; readers copy the pointer under the lock and read the
  // record without it.
  std::shared_ptr<const Config> Load() const {
    std::lock_guard<std::mutex> g(config_mu);
    return config;
  }
  void Store(std::shared_ptr<const Config> next) {
    std::lock_guard<std::mutex> g(config_mu);
    config = std::move(next);
  }

  mutable std::mutex config_mu;
  std::shared_ptr<const Config> config = std::make_shared<const Config>();  // guarded by config_mu
  // The holder kept at creation; the listener runs only on its watcher,
  // which its owner joins before the holder goes.
  std::atomic<const sysconfig::Holder*> holder{nullptr};
};

Result<SysenvConfig> Unmarshal(const sysconfig::Holder& holder) {
  SysenvConfig rec;
  auto st = holder.Unmarshal(sysconfig::Bind(rec, model::SysenvConfigFields()));
  if (!st) return Fail(st.error());
  return rec;
}

// Loads the holder of `home`'s system.yaml; with `state`, the holder also
// watches the file and replaces the state's record after each change.
Result<std::pair<std::shared_ptr<sysconfig::Holder>, SysenvConfig>> ReadFile(
    const zv::Context& ctx, const HomeDirBearer& home, const std::shared_ptr<commons::log::Logger>& logger,
    const std::shared_ptr<SharedState>& state, std::chrono::nanoseconds poll) {
  std::vector<sysconfig::LoadOpt> opts = {sysconfig::WithLogger(logger), sysconfig::WithDefaultValues(getDefaultConfig(home))};
  if (state) {
    opts.push_back(sysconfig::WithUpdateListeners({[state]() -> Status {
      const sysconfig::Holder* holder = state->holder.load();
      if (holder == nullptr) return Ok();
      auto rec = Unmarshal(*holder);
      if (!rec) return Fail(rec.error());
      state->Store(std::make_shared<const Config>(rec->ToConfig()));
      return Ok();
    }}));
    opts.push_back(sysconfig::WithFileWatcher(sysconfig::FileWatchConfig{ctx, WatchedKeys(), poll}));
  }
  auto holder = sysconfig::Load(home.SystemConfigFilePath(), std::move(opts));
  if (!holder) return Fail(holder.error());
  auto rec = Unmarshal(**holder);
  if (!rec) return Fail(rec.error());
  return std::make_pair(std::move(*holder), std::move(*rec));
}

Status CheckDatabaseType(const zv::Context& ctx, commons::log::Logger& logger, const std::string& type) {
  logger.Tracefc(ctx, "Setting database properties: begin");
  auto derive = [&]() -> Status {
    logger.Tracefc(ctx, "Deriving database properties: begin");
    Status st = [&]() -> Status {
      if (type.empty()) return Fail(Error("Could not set db properties to application configuration - type is missing"));
      auto parsed = model::DatabaseTypeFromName(type);
      if (!parsed) {
        return Fail(zv::Errorf("Could not set db properties to application configuration - unknown type: '%v'", type));
      }
      logger.Tracefc(ctx, "Derived database type: %s -> %d", type, model::ToInt(*parsed));
      return Ok();
    }();
    logger.Tracefc(ctx, "Deriving database properties: end");
    return st;
  };
  Status st = derive();
  if (!st) st = Fail(zv::Errorf("could not derive db properties from system yaml: Type: %v: %w", type, st.error()));
  logger.Tracefc(ctx, "Setting database properties: end");
  return st;
}

class configBearer final : public ConfigBearer {
 public:
  configBearer(const zv::Context& ctx, std::shared_ptr<const HomeDirBearer> home, ConfigBearerOptions options,
               std::shared_ptr<SharedState> state)
      : ctx_(ctx), home_(std::move(home)), options_(std::move(options)),
        state_(std::move(state)) {}

  void Keep(std::shared_ptr<sysconfig::Holder> holder, const SysenvConfig& rec) {
    holder_ = std::move(holder);
    state_->Store(std::make_shared<const Config>(rec.ToConfig()));
    state_->holder.store(holder_.get());
  }

  std::shared_ptr<const Config> Get() const override { return state_->Load(); }


  std::string GetDefaultDatabaseUrl() const override {
    return getDefaultConfig(*home_).at(model::kDatabaseUrlKey).Str();
  }

  void PrintEffectiveConfig(const zv::Context& ctx, commons::log::Logger& logger) const override {
    logger.Debugfc(ctx, "%s", holder_->PrintableEffectiveConfig());
  }

  std::shared_ptr<sysconfig::Holder> SystemConfig() const override { return holder_; }

  Status ValidateConfig(const zv::Context&, const std::shared_ptr<commons::log::Logger>& logger) override {
    const std::shared_ptr<const Config> current = Get();
    auto check = [&]() -> Result<SysenvConfig> {
      auto read = ReadFile(ctx_, *home_, logger, nullptr, {});
      if (!read) return Fail(zv::Errorf("sysconfig library failed: %w", read.error()));
      const SysenvConfig& rec = read->second;
      if (rec.Shared.Node.Id.empty()) {
        return Fail(zv::Errorf("node configuration incomplete: %w", Error("node id is not configured")));
      }
      auto st = CheckDatabaseType(ctx_, *logger, rec.Metadata.Database.Type);
      if (!st) return Fail(zv::Errorf("reading db properties failed: %w", st.error()));
      return rec;
    };
    auto log = [logger](const zv::Context& c, const std::string& text) {
      logger->Debugfc(c, "[Metadata-ReadSystemYaml] config validation failed (%s)", text);
    };
    auto outcome = util::jobs::ExecuteWithRetry<SysenvConfig>(ctx_, log, "", "systemConfigRead", check,
                                                              current->Keys.ReadAttempts,
                                                              current->Keys.ReadIntervalDuration, options_.clock);
    if (!outcome.success) {
      const Error err = outcome.err.value_or(Error("configuration validation failed"));
      logger->Panicfc(ctx_, "Error reading configuration from system.yaml : %v", err);
      return Fail(err);
    }
    state_->Store(std::make_shared<const Config>(outcome.result->ToConfig()));
    return Ok();
  }

 private:
  zv::Context ctx_;
  std::shared_ptr<const HomeDirBearer> home_;
  ConfigBearerOptions options_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<sysconfig::Holder> holder_;
};

std::string Text(bool b) { return b ? "true" : "false"; }
std::string Text(std::int64_t i) { return std::to_string(i); }
std::string Text(std::chrono::nanoseconds d) { return zv::format::Duration(d); }

void AddRotation(std::map<std::string, std::string>& info, const std::string& prefix,
                 const model::ConfigLoggingRotation& r) {
  info[prefix + ".MaxSizeMb"] = Text(r.MaxSizeMb);
  info[prefix + ".MaxFiles"] = Text(r.MaxFiles);
  info[prefix + ".MaxAgeDays"] = Text(r.MaxAgeDays);
  info[prefix + ".Compress"] = Text(r.Compress);
  info[prefix + ".IntervalSeconds"] = Text(r.IntervalSeconds);
}

}  // namespace

std::map<std::string, sysconfig::Value> getDefaultConfig(const HomeDirBearer& home) {
  return model::DefaultConfigValues(home.DataDirectory());
}

Result<std::shared_ptr<ConfigBearer>> NewConfigBearer(const zv::Context& ctx, std::shared_ptr<const HomeDirBearer> home,
                                                      std::shared_ptr<commons::log::Logger> logger,
                                                      ConfigBearerOptions options) {
  auto state = std::make_shared<SharedState>();
  auto read = ReadFile(ctx, *home, logger, state, options.poll_interval);
  if (!read) {
    logger->Errorfc(ctx, "sysconfig library failed, %v", read.error());
    logger->Panicfc(ctx, "Could not initialize config service %+v", read.error());
    return Fail(read.error());
  }
  auto bearer = std::make_shared<configBearer>(ctx, std::move(home), std::move(options), std::move(state));
  bearer->Keep(std::move(read->first), read->second);
  return std::shared_ptr<ConfigBearer>(std::move(bearer));
}

std::map<std::string, std::string> GetConfigInfo(const ConfigBearer& bearer) {
  const std::shared_ptr<const Config> c = bearer.Get();
  std::map<std::string, std::string> info = {
      {"Profiling.Enabled", Text(c->Profiling.Enabled)},
      {"Port", Text(c->Port)},
      {"Shared.NewRelic.Enabled", Text(c->NewRelic.Enabled)},
      {"Shared.NewRelic.AppName", c->NewRelic.AppName},
      {"Shared.NewRelic.LicenseKey", "*****"},
      {"Shared.NewRelic.EnableDebugLog", Text(c->NewRelic.EnableDebugLog)},
      {"Shared.NewRelic.DistributedTracerEnabled", Text(c->NewRelic.DistributedTracerEnabled)},
      {"Logging.Application.FilePath", c->Logging.Application.FilePath},
      {"Logging.Application.Level", c->Logging.Application.Level},
      {"Logging.Request.FilePath", c->Logging.Request.FilePath},
      {"Database.Type", Text(static_cast<std::int64_t>(model::ToInt(c->Database.Type)))},
      {"AccessClient.Url", c->AccessClient.Url},
      {"AccessClient.JoinTimeout", Text(c->AccessClient.JoinTimeout)},
      {"Keys.ReadAttempts", Text(c->Keys.ReadAttempts)},
      {"Keys.ReadIntervalDuration", Text(c->Keys.ReadIntervalDuration)},
  };
  AddRotation(info, "Logging.Application.Rotation", c->Logging.Application.Rotation);
  AddRotation(info, "Logging.Request.Rotation", c->Logging.Request.Rotation);
  return info;
}

std::string GetMetadataInfoForLog(const ConfigBearer& bearer) {
  std::string out = "\nMetadata Info\n" + std::string(24, '=') + "\n";
  for (const auto& [name, value] : GetConfigInfo(bearer)) {
    out += zv::format::Sprintf("\n%-52s | %v", name, value);
  }
  return out + "\n";
}

}  // namespace zv::metadata::base
