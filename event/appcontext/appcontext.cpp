#include "event/appcontext/appcontext.h"

#include <string>
#include <vector>

namespace zv::event::appcontext {

Context::Context(const zv::Context& parent, utils::home::AppHomePtr home, std::shared_ptr<config::Holder> config,
                 utils::nodeinfo::HolderPtr node_info, std::shared_ptr<utils::tracing::Tracer> tracer,
                 std::shared_ptr<commons::log::LoggerFactory> logger_factory)
    : inner_(zv::Context::Background()),
      home_(std::move(home)),
      config_(std::move(config)),
      node_info_(std::move(node_info)),
      tracer_(std::move(tracer)),
      logger_factory_(std::move(logger_factory)) {
  std::tie(inner_, cancel_) = zv::WithCancel(parent);
}

std::shared_ptr<accessclient::service::AccessClient> Context::AccessClient() const {
  std::lock_guard<std::mutex> g(mu_);
  return access_client_;
}

void Context::SetAccessClient(std::shared_ptr<accessclient::service::AccessClient> client) {
  std::lock_guard<std::mutex> g(mu_);
  access_client_ = std::move(client);
}

std::shared_ptr<storage::Datastore> Context::Datastore() const {
  std::lock_guard<std::mutex> g(mu_);
  return datastore_;
}

void Context::SetDatastore(std::shared_ptr<storage::Datastore> store) {
  std::lock_guard<std::mutex> g(mu_);
  datastore_ = std::move(store);
}

std::shared_ptr<const utils::jsonschema::JsonValidator> Context::JsonValidator() const {
  std::lock_guard<std::mutex> g(mu_);
  return json_validator_;
}

void Context::SetJsonValidator(std::shared_ptr<const utils::jsonschema::JsonValidator> validator) {
  std::lock_guard<std::mutex> g(mu_);
  json_validator_ = std::move(validator);
}

std::shared_ptr<httpclient::depotrix::DepotrixClient> Context::DepotrixClient() const {
  std::lock_guard<std::mutex> g(mu_);
  return depotrix_client_;
}

void Context::SetDepotrixClient(std::shared_ptr<httpclient::depotrix::DepotrixClient> client) {
  std::lock_guard<std::mutex> g(mu_);
  depotrix_client_ = std::move(client);
}

Caches Context::GetCaches() const {
  std::lock_guard<std::mutex> g(mu_);
  return caches_;
}

void Context::SetCaches(Caches caches) {
  std::lock_guard<std::mutex> g(mu_);
  caches_ = std::move(caches);
}

Status Context::Close() {
  cancel_();
  std::vector<std::string> texts;
  if (tracer_) {
    if (auto st = tracer_->Close(); !st) {
      logger_factory_->GetRootLogger()->Warningfc(inner_, "Got error when closing the context: %+v", st.error());
      texts.push_back(st.error().Text());
    }
  }
  if (auto client = AccessClient()) {
    if (auto st = client->Close(); !st) texts.push_back(st.error().Text());
  }
  if (texts.empty()) return Ok();
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : " | ") + t;
  return Fail(Error("Context close error(s): " + joined));
}

}  // namespace zv::event::appcontext
