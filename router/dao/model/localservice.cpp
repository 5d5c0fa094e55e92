#include "router/dao/model/localservice.h"

#include "api/protoutil/text.h"

namespace zv::router::dao::model {

namespace {

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One "_" per code point, as a regex replacement over runes would do; an
// invalid UTF-8 byte counts as one character.
void AppendSanitised(std::string& out, std::string_view in) {
  for (std::size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (IsNameChar(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0 && c < 0xF8) len = 4;
    std::size_t j = 1;
    while (j < len && i + j < in.size() && (static_cast<unsigned char>(in[i + j]) & 0xC0) == 0x80) ++j;
    if (j != len) j = 1;
    out += '_';
    i += j;
  }
}

}  // namespace

std::string ServiceNodeUniqueName(std::string_view service_id, std::string_view node_id) {
  std::string out;
  out.reserve(service_id.size() + node_id.size() + 1);
  AppendSanitised(out, service_id);
  out += '-';
  AppendSanitised(out, node_id);
  return out;
}

void HealthCounter::CountState(ServiceState state, std::optional<zv::Error> err) {
  std::lock_guard lock(mu_);
  if (state == ::zv::api::access::serviceregistry::HEALTHY) {
    healthy_.fetch_add(1);
    unhealthy_.store(0);
    last_error_.reset();
  } else {
    healthy_.store(0);
    unhealthy_.fetch_add(1);
    last_error_ = std::move(err);
  }
}

std::optional<zv::Error> HealthCounter::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

LocalService::LocalService(RegisterServiceRequest registration)
    : registration_(std::move(registration)),
      unique_name_(ServiceNodeUniqueName(registration_.service_id(), registration_.node_id())),
      state_(::zv::api::access::serviceregistry::SERVICE_STATE_UNSPECIFIED),
      health_counter_(std::make_unique<HealthCounter>()) {}

ServiceInfo LocalService::ToServiceInfo(const utils::configmodel::Config& config, const std::string& router_id,
                                        bool secure) const {
  ServiceInfo info;
  info.set_service_id(registration_.service_id());
  info.set_node_id(registration_.node_id());
  info.set_state(State());
  info.set_ip(config.Shared.Node.Ip);
  info.set_router_id(router_id);
  auto* endpoint = info.add_endpoints();
  endpoint->set_port(static_cast<std::int32_t>(config.ResolveExternalPort()));
  endpoint->set_secure(secure);
  for (const auto& local : registration_.endpoints()) {
    for (const auto& path : local.paths()) endpoint->add_paths(path.match());
  }
  return info;
}

std::string GoFormat(const LocalService& service, bool /*plus*/) {
  return ::zv::api::protoutil::CompactText(service.Registration());
}

std::size_t SafeLocalServiceMap::Len() const {
  std::shared_lock lock(lock_);
  return m_.size();
}

LocalServicePtr SafeLocalServiceMap::Get(const std::string& unique_name) const {
  std::shared_lock lock(lock_);
  auto it = m_.find(unique_name);
  return it == m_.end() ? nullptr : it->second;
}

void SafeLocalServiceMap::Put(std::initializer_list<LocalServicePtr> services) {
  Put(std::vector<LocalServicePtr>(services));
}

void SafeLocalServiceMap::Put(const std::vector<LocalServicePtr>& services) {
  std::unique_lock lock(lock_);
  for (const auto& s : services) {
    if (s) m_[s->UniqueName()] = s;
  }
}

void SafeLocalServiceMap::Delete(std::initializer_list<std::string> unique_names) {
  std::unique_lock lock(lock_);
  for (const auto& name : unique_names) m_.erase(name);
}

bool SafeLocalServiceMap::DeleteIfSame(const LocalServicePtr& service) {
  if (!service) return false;
  std::unique_lock lock(lock_);
  auto it = m_.find(service->UniqueName());
  if (it == m_.end() || it->second != service) return false;
  m_.erase(it);
  return true;
}

LocalServiceMap SafeLocalServiceMap::CopyCurrent() const {
  std::shared_lock lock(lock_);
  return m_;
}

void SafeLocalServiceMap::ForEach(const std::function<void(const LocalServicePtr&)>& fn) const {
  std::shared_lock lock(lock_);
  for (const auto& [name, service] : m_) fn(service);
}

DoneChannelHolder::DoneChannelHolder() : done_(zv::Context::Background()) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  done_ = std::move(ctx);
  close_ = std::move(cancel);
}

void DoneChannelHolder::CloseDoneChannel() {
  std::call_once(once_, [this] { close_(); });
}

}  // namespace zv::router::dao::model
