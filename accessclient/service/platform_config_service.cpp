#include "accessclient/service/platform_config_service.h"

#include <map>
#include <mutex>
#include <thread>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/traceid_appender/traceid_appender.h"
#include "accessclient/utils/grpcutils/grpcutils.h"
#include "api/access/config/config.h"
#include "commons/utils/jobutil/jobutil.h"

namespace zv::accessclient::service {

namespace cfg = ::zv::api::access::config;
using platform_config_cache::ConfigData;
using utils::logger::Logger;

namespace {

// Cancels a call when a context ends, and never touches the call after it
// was marked finished: the call may be destroyed right after.
class CancelOnDone {
 public:
  CancelOnDone(const zv::Context& ctx, grpc::ClientContext* call) : state_(std::make_shared<State>()) {
    state_->call = call;
    handle_ = ctx.OnDone([s = state_] {
      std::lock_guard lock(s->mu);
      if (s->call) s->call->TryCancel();
    });
  }
  ~CancelOnDone() {
    std::lock_guard lock(state_->mu);
    state_->call = nullptr;
  }
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* call = nullptr;
  };
  std::shared_ptr<State> state_;
  zv::ContextCallback handle_;
};
}  // namespace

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

  void StartStream() {
    auto self = shared_from_this();
    std::thread([self] { self->RunStream(); }).detach();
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
    auto client = producer_->GetOrCreateGrpcClient();
    if (!client) {
      logger_->Errorf(ctx, "Failed generating gRPC client, error: %v", client.error());
      return Fail(client.error());
    }
    auto stub = cfg::NewPlatformConfigResourceClient((*client)->GetConnection());
    auto call = (*client)->NewCallContext(ctx);
    (*call)->set_wait_for_ready(true);
    cfg::SetConfigResponse resp;
    const grpc::Status st = stub->SetConfig(call->get(), model, &resp);
    if (!st.ok()) {
      auto err = utils::grpcutils::StatusToError(st);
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
    auto client = producer_->GetOrCreateGrpcClient();
    if (!client) {
      logger_->Errorf(ctx, "Failed generating gRPC client, error: %v", client.error());
      return Fail(client.error());
    }
    auto stub = cfg::NewPlatformConfigResourceClient((*client)->GetConnection());
    auto call = (*client)->NewCallContext(ctx);
    (*call)->set_wait_for_ready(true);
    cfg::GetConfigRequest req;
    req.set_configkey(key);
    cfg::ConfigModel resp;
    const grpc::Status st = stub->GetConfig(call->get(), req, &resp);
    if (!st.ok()) return Fail(utils::grpcutils::StatusToError(st));
    return std::make_pair(resp.config(), resp.revision());
  }

  void RunStream() {
    std::chrono::nanoseconds backoff{0};
    for (;;) {
      auto next = Subscribe(backoff);
      if (!next) return;
      backoff = *next;
    }
  }

  // One subscription; the back-off of the next one, or nullopt to stop.
  std::optional<std::chrono::nanoseconds> Subscribe(std::chrono::nanoseconds backoff) {
    const zv::Context& ctx = lifecycle_;
    cache_->Clean();
    std::chrono::nanoseconds next = std::chrono::milliseconds(10);
    if (backoff.count() > 0) {
      logger_->Debugf(ctx, "Subscribe to cache invalidation - backoff: %v", backoff);
      auto waited = utils::grpcutils::Backoff(ctx, backoff, 2, std::chrono::seconds(3));
      if (!waited) {
        logger_->Warnf(ctx, "Subscribe to cache invalidation - backoff failed: %v", waited.error());
        return std::nullopt;
      }
      next = *waited;
    }
    auto client = producer_->GetOrCreateGrpcClient();
    if (!client) {
      logger_->Errorf(ctx, "Failed generating gRPC client, error: %v", client.error());
      logger_->Errorf(ctx, "Failed generating config update stream, error: %v, resubscribing...", client.error());
      return next;
    }
    auto stub = cfg::NewPlatformConfigResourceClient((*client)->GetConnection());
    // The stream's own deadline bounds its life; the lifecycle's end also
    // ends a receive that waits on a silent stream.
    auto call = (*client)->NewCallContext(zv::Context::Background());
    (*call)->set_wait_for_ready(true);
    (*call)->set_deadline(std::chrono::system_clock::now() + cycle_);
    CancelOnDone cancel_on_done(ctx, call->get());
    cfg::OnConfigAffectedRequest req;
    auto stream = stub->OnConfigAffected(call->get(), req);
    if (!stream) {
      logger_->Errorf(ctx, "Failed generating config update stream, error: %v, resubscribing...",
                      zv::Error("stream could not be opened"));
      return next;
    }
    std::chrono::nanoseconds carried = next;
    for (;;) {
      if (ctx.Err()) {
        (*call)->TryCancel();
        (void)stream->Finish();
        return std::nullopt;
      }
      cfg::AffectedConfigsResponse event;
      if (!stream->Read(&event)) {
        const grpc::Status st = stream->Finish();
        if (ctx.Err()) return std::nullopt;
        if (!utils::grpcutils::ShouldResubscribeOnAffectedRecvError(ctx, logger_, st,
                                                                   "platform config change events")) {
          return std::nullopt;
        }
        logger_->Debugf(ctx, "Resubscribing to stream...");
        return carried;
      }
      Handle(ctx, event);
      carried = std::chrono::nanoseconds(0);
    }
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
  std::map<std::string, ConfigFactory> factories_;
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
