#include "accessclient/service/platform_config_service.h"

#include <map>
#include <mutex>
#include <thread>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/traceid_appender/traceid_appender.h"
#include "accessclient/utils/changestream/changestream.h"
#include "accessclient/utils/grpcutils/grpcutils.h"
#include "api/access/config/config.h"
#include "commons/utils/jobutil/jobutil.h"

namespace zv::accessclient::service {

namespace cfg = ::zv::api::access::config;
using platform_config_cache::ConfigData;
using utils::logger::Logger;

// How long entries are answered while no change stream is open: nobody
// would tell the cache about a change meanwhile.
constexpr std::chrono::seconds kOfflineMaxAge{10};

class PlatformConfigServiceImpl final : public PlatformConfigService,
                                        public std::enable_shared_from_this<PlatformConfigServiceImpl> {
 public:
  PlatformConfigServiceImpl(zv::Context lifecycle, std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer,
                            std::chrono::nanoseconds cycle, std::chrono::nanoseconds poll,
                            std::chrono::nanoseconds deadline)
      : lifecycle_(std::move(lifecycle)),
        producer_(std::move(producer)),
        cycle_(cycle.count() == 0 ? std::chrono::seconds(300) : cycle),
        poll_(poll.count() == 0 ? std::chrono::milliseconds(100) : poll),
        deadline_(deadline.count() == 0 ? std::chrono::seconds(60) : deadline),
        logger_(clientbase::Logger()) {}

  void Init() {
    std::weak_ptr<PlatformConfigServiceImpl> weak = weak_from_this();
    cache_ = platform_config_cache::NewConfigLoadingCache(
        logger_,
        [weak](const zv::Context& ctx, const std::string& key) -> Result<std::pair<std::string, std::int64_t>> {
          auto self = weak.lock();
          if (!self) return Fail(zv::Error("platform configuration service is gone"));
          return self->Load(ctx, key);
        },
        std::chrono::nanoseconds(0));
  }

  // The change stream runs on the service's own thread until the lifecycle
  // ends or the service is destroyed, which waits for it.
  void StartStream() {
    auto [ctx, stop] = zv::WithCancel(lifecycle_);
    stream_ctx_ = ctx;
    stop_stream_ = stop;
    stream_ = std::thread([this] { RunStream(); });
  }

  ~PlatformConfigServiceImpl() override {
    if (stop_stream_) stop_stream_();
    if (stream_.joinable()) stream_.join();
  }

  void AddFactory(const std::string& key, ConfigFactory factory) override {
    std::lock_guard lock(factories_mu_);
    factories_[key] = std::move(factory);
  }

  Result<ConfigEntity> GetConfig(const zv::Context& ctx, const std::string& key) override {
    logger_->Debugf(ctx, "Get config for key: %v", key);
    auto data = cache_->GetConfig(ctx, key, Factory(key));
    if (!data) return Fail(data.error());
    ConfigEntity e;
    e.ConfigKey = key;
    if (data->Configuration) e.Data = data->Configuration->Clone();
    e.revision_ = data->Revision;
    return e;
  }

  Status SetConfig(const zv::Context& ctx, const ConfigEntity& entity) override {
    auto cached = cache_->GetConfig(ctx, entity.ConfigKey, Factory(entity.ConfigKey));
    if (!cached) return Fail(cached.error());
    if (entity.revision_ < cached->Revision) return Fail(zv::Error("input data is based on old revision"));
    return Write(ctx, entity.ConfigKey, entity.Data, entity.revision_);
  }

  Status AtomicUpdate(const zv::Context& ctx, const std::string& key, Apply apply) override {
    auto [bounded, release] = zv::WithTimeout(ctx, deadline_);
    auto self = shared_from_this();
    auto result = commons::utils::jobutil::RetryWithContext(
        bounded, nullptr, "config atomic update", poll_, [self, key, apply](const zv::Context& c) -> Status {
          return self->Attempt(c, key, apply);
        });
    release();
    return result;
  }

 private:
  ConfigFactory Factory(const std::string& key) {
    std::lock_guard lock(factories_mu_);
    auto it = factories_.find(key);
    return it == factories_.end() ? ConfigFactory() : it->second;
  }

  Status Attempt(const zv::Context& ctx, const std::string& key, const Apply& apply) {
    auto cached = cache_->GetConfig(ctx, key, Factory(key));
    if (!cached) {
      logger_->Errorf(ctx, "Could not retrieve config for key: %v: %v", key, cached.error());
      return Fail(cached.error());
    }
    auto updated = apply(cached->Configuration ? cached->Configuration->Clone() : nullptr);
    if (!updated) {
      logger_->Errorf(ctx, "Could not assemble update config for key: %v: %v", key, updated.error());
      return Fail(commons::utils::jobutil::NonRetryable(updated.error()));
    }
    return Write(ctx, key, *updated, cached->Revision);
  }

  Status Write(const zv::Context& ctx, const std::string& key, const std::shared_ptr<ConfigValue>& data,
               std::int64_t base) {
    std::string text;
    if (data) {
      auto json = data->ToJson();
      if (!json) return Fail(json.error());
      text = std::move(*json);
    } else {
      text = "null";
    }
    cfg::ConfigModel model;
    model.set_configkey(key);
    model.set_config(text);
    model.set_revision(base + 1);
    cfg::SetConfigResponse resp;
    auto st = Unary(ctx, [&](cfg::PlatformConfigResourceClient& stub, grpc::ClientContext* call) {
      return stub.SetConfig(call, model, &resp);
    });
    if (!st) return Fail(st.error());
    if (!st->ok()) {
      auto err = utils::grpcutils::StatusToError(*st);
      logger_->Errorf(ctx, "Set config failed for: %v, error: %v", key, err);
      // The refusal usually means a newer revision exists: read it fresh.
      cache_->Drop(key);
      return Fail(err);
    }
    cache_->StoreConfig(ctx, key, data ? std::shared_ptr<const ConfigValue>(data->Clone()) : nullptr, base + 1);
    logger_->Debugf(ctx, "Config added to cache: %v", key);
    return Ok();
  }

  Result<std::pair<std::string, std::int64_t>> Load(const zv::Context& ctx, const std::string& key) {
    logger_->Debugf(ctx, "Asking access server for configKey: %v", key);
    cfg::GetConfigRequest req;
    req.set_configkey(key);
    cfg::ConfigModel resp;
    auto st = Unary(ctx, [&](cfg::PlatformConfigResourceClient& stub, grpc::ClientContext* call) {
      return stub.GetConfig(call, req, &resp);
    });
    if (!st) return Fail(st.error());
    if (!st->ok()) return Fail(utils::grpcutils::StatusToError(*st));
    return std::make_pair(resp.config(), resp.revision());
  }

  // The shared connection; its failure is logged.
  Result<std::shared_ptr<grpc_client::AccessGrpcClient>> Client(const zv::Context& ctx) {
    auto client = producer_->GetOrCreateGrpcClient();
    if (!client) logger_->Errorf(ctx, "Failed generating gRPC client, error: %v", client.error());
    return client;
  }

  // One unary call of the configuration service under `ctx`, made by `call`
  // once the connection is ready: its status, or the connection's error.
  template <typename Call>
  Result<grpc::Status> Unary(const zv::Context& ctx, Call call) {
    auto client = Client(ctx);
    if (!client) return Fail(client.error());
    auto stub = cfg::NewPlatformConfigResourceClient((*client)->GetConnection());
    auto context = (*client)->NewCallContext(ctx);
    (*context)->set_wait_for_ready(true);
    return call(*stub, context->get());
  }

  void RunStream() {
    namespace cs = utils::changestream;
    const zv::Context& ctx = stream_ctx_;
    cs::ChangeStream<cfg::AffectedConfigsResponse> stream;
    stream.backoff_label = "cache invalidation";
    stream.stream_name = "platform config change events";
    stream.cycle = cycle_;
    stream.on_down = [this] { cache_->LimitAge(kOfflineMaxAge, std::chrono::steady_clock::time_point::max()); };
    stream.before_attempt = [this] { cache_->Clean(); };
    stream.connect = [this] { return Connect(); };
    // Whatever was loaded before the stream was live may have missed an
    // event: it stays bounded; what is loaded from now on is not.
    stream.on_live = [this] { cache_->LimitAge(kOfflineMaxAge, std::chrono::steady_clock::now()); };
    stream.on_open_failed = [this, &ctx](const zv::Error& err) {
      logger_->Errorf(ctx, "Failed generating config update stream, error: %v, resubscribing...", err);
    };
    stream.on_message = [this, &ctx](const cfg::AffectedConfigsResponse& event) { Handle(ctx, event); };
    stream.on_resubscribe = [this, &ctx] { logger_->Debugf(ctx, "Resubscribing to stream..."); };
    cs::RunChangeStream(ctx, logger_, stream);
  }

  std::optional<utils::changestream::StreamCall<cfg::AffectedConfigsResponse>> Connect() {
    const zv::Context& ctx = stream_ctx_;
    auto client = Client(ctx);
    if (!client) {
      logger_->Errorf(ctx, "Failed generating config update stream, error: %v, resubscribing...", client.error());
      return std::nullopt;
    }
    std::shared_ptr<cfg::PlatformConfigResourceClient> stub =
        cfg::NewPlatformConfigResourceClient((*client)->GetConnection());
    // The end of the lifecycle cancels the stream, not its call context.
    return utils::changestream::MakeStreamCall<cfg::AffectedConfigsResponse>(
        std::shared_ptr<traceid_appender::CallContext>((*client)->NewCallContext(zv::Context::Background())),
        [stub](grpc::ClientContext* c) { return stub->OnConfigAffected(c, cfg::OnConfigAffectedRequest()); });
  }

  void Handle(const zv::Context& ctx, const cfg::AffectedConfigsResponse& event) {
    const auto& model = event.configuration();
    // Values hold secrets (join keys, webhook secrets): name the entry only.
    logger_->Debugf(ctx, "Got config update: key [%s] type [%s] revision [%d]", model.configkey(),
                    cfg::ConfigUpdateType_Name(event.type()), model.revision());
    switch (event.type()) {
      case cfg::ConfigUpdateType::UPDATE: {
        if (!event.has_configuration()) return;
        auto factory = Factory(model.configkey());
        if (!factory) {
          logger_->Warnf(ctx, "Cannot find factory for config update, ignoring. Key: %v", model.configkey());
          return;
        }
        auto value = factory();
        if (auto st = value->FromJson(model.config()); !st) {
          logger_->Warnf(ctx, "Cannot unmarshal config update. Err : %+v, Target type : %s", st.error(),
                         value->TypeName());
          return;
        }
        cache_->StoreConfig(ctx, model.configkey(), std::move(value), model.revision());
        return;
      }
      case cfg::ConfigUpdateType::FULL_INVALIDATION:
        cache_->Clean();
        return;
      default:
        return;
    }
  }

  const zv::Context lifecycle_;
  std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer_;
  const std::chrono::nanoseconds cycle_, poll_, deadline_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<platform_config_cache::PlatformConfigCache> cache_;
  std::mutex factories_mu_;
  std::map<std::string, ConfigFactory> factories_;  // guarded by factories_mu_
  zv::Context stream_ctx_ = zv::Context::Background();
  std::function<void()> stop_stream_;
  std::thread stream_;
};

std::shared_ptr<PlatformConfigService> NewAccessPlatformConfigService(
    const zv::Context& lifecycle, std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer,
    std::optional<models::TraceIdSupplier>, std::chrono::nanoseconds resubscribe_cycle,
    std::chrono::nanoseconds retry_poll_interval, std::chrono::nanoseconds retry_deadline) {
  auto svc = std::make_shared<PlatformConfigServiceImpl>(lifecycle, std::move(producer), resubscribe_cycle,
                                                         retry_poll_interval, retry_deadline);
  svc->Init();
  svc->StartStream();
  return svc;
}

}  // namespace zv::accessclient::service
