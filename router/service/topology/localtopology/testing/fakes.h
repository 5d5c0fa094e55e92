// Test doubles of the local topology's collaborators.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/http/client/client.h"
#include "router/client/access/access.h"
#include "router/client/httpclient/httpclient.h"
#include "router/dao/localservices/dao.h"
#include "router/service/routes/handler.h"

namespace zv::router::testfakes {

namespace model = dao::model;

// Sends through a plain platform client (no identity headers, no CAs).
class PlainHttp : public client::httpclient::Holder {
 public:
  PlainHttp() : client_(platform::http::ClientOptions{}) {}
  zv::Result<client::httpclient::ClientResponse> Do(const zv::Context& ctx,
                                                    client::httpclient::ClientRequest r) const override {
    std::lock_guard lock(mu_);
    urls.push_back(r.url);
    return client_.Do(ctx, std::move(r));
  }
  zv::Result<client::httpclient::ClientResponse> DoInsecure(const zv::Context& ctx,
                                                            client::httpclient::ClientRequest r) const override {
    return Do(ctx, std::move(r));
  }
  zv::Status LoadTrustedCAs(const zv::Context&, const utils::home::AppHomePtr&) override { return zv::Ok(); }
  std::vector<std::string> Urls() const {
    std::lock_guard lock(mu_);
    return urls;
  }

 private:
  platform::http::Client client_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> urls;
};

// Records the route operations; the unhealthy-node route is a flag.
class FakeRoutes : public service::routes::Handler {
 public:
  zv::Status AddLocalServiceRoute(const zv::Context&, const model::LocalService& s) override {
    std::lock_guard lock(mu);
    if (fail_add) return zv::Fail(zv::Error("disk full"));
    local.insert(s.UniqueName());
    return zv::Ok();
  }
  zv::Status ClearAllRoutes(const zv::Context&) override { return zv::Ok(); }
  zv::Status CreateServerRoutes(const zv::Context&) override { return zv::Ok(); }
  zv::Status CreateUnhealthyNodeRoute(const zv::Context&) override {
    std::lock_guard lock(mu);
    unhealthy_route = true;
    return zv::Ok();
  }
  void RemoveLocalServiceRoute(const zv::Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    local.erase(name);
  }
  void RemoveUnhealthyNodeRoute(const zv::Context&) override {
    std::lock_guard lock(mu);
    unhealthy_route = false;
  }
  zv::Result<bool> SetExternalRoutesIfChanged(const zv::Context&, const model::ExternalServices& services) override {
    std::lock_guard lock(mu);
    if (fail_external) return std::unexpected(zv::Error("write failed"));
    const std::string text = services.String();
    if (external_written && text == external) return false;
    external = text;
    external_written = true;
    external_models.push_back(services);
    ++external_writes;
    return true;
  }

  bool UnhealthyRoute() {
    std::lock_guard lock(mu);
    return unhealthy_route;
  }

  std::mutex mu;
  bool fail_add = false;
  bool fail_external = false;
  bool unhealthy_route = false;
  std::set<std::string> local;
  std::string external;
  bool external_written = false;
  int external_writes = 0;
  std::vector<model::ExternalServices> external_models;
};

// Records every heartbeat; fails while `failing` is set.
class FakeAccess : public client::access::Client {
 public:
  void Close() override { closed = true; }
  std::string GetTlsMinimalVersion() const override { return ""; }
  zv::Result<client::access::Topology> GetTopology(const zv::Context&) override {
    std::lock_guard lock(mu);
    ++topology_reads;
    if (topology_error) return std::unexpected(*topology_error);
    return topology;
  }
  zv::Status SendHeartbeat(const zv::Context&, const client::access::HeartbeatInfo& hb) override {
    std::lock_guard lock(mu);
    attempts.push_back(std::chrono::steady_clock::now());
    if (failing) return zv::Fail(zv::Error("connection refused"));
    sent.push_back(hb);
    return zv::Ok();
  }
  bool TlsEnabled() const override { return tls; }

  std::vector<client::access::HeartbeatInfo> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::size_t Attempts() {
    std::lock_guard lock(mu);
    return attempts.size();
  }
  void SetFailing(bool f) {
    std::lock_guard lock(mu);
    failing = f;
  }
  void SetTopology(std::vector<client::access::ServiceInfo> services) {
    std::lock_guard lock(mu);
    topology.Services = std::move(services);
    topology_error.reset();
  }
  void SetTopologyError(zv::Error e) {
    std::lock_guard lock(mu);
    topology_error = std::move(e);
  }
  int TopologyReads() {
    std::lock_guard lock(mu);
    return topology_reads;
  }

  std::mutex mu;
  std::atomic<bool> closed{false};
  bool tls = false;
  bool failing = false;
  std::vector<client::access::HeartbeatInfo> sent;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  client::access::Topology topology;
  std::optional<zv::Error> topology_error;
  int topology_reads = 0;
};

// Registrations kept in memory.
class FakeDao : public dao::localservices::Dao {
 public:
  zv::Status Delete(const zv::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (!stored.erase(id)) return zv::Fail(zv::Error("not found"));
    return zv::Ok();
  }
  zv::Result<std::vector<model::LocalServicePtr>> FindAll(const zv::Context&) override {
    std::lock_guard lock(mu);
    std::vector<model::LocalServicePtr> out;
    for (const auto& [id, r] : stored) out.push_back(model::NewLocalService(r));
    return out;
  }
  zv::Status Upsert(const zv::Context&, const model::LocalServicePtr& s) override {
    std::lock_guard lock(mu);
    if (fail) return zv::Fail(zv::Error("read-only file system"));
    stored[s->GetServiceId()] = s->Registration();
    return zv::Ok();
  }
  std::mutex mu;
  bool fail = false;
  std::map<std::string, model::RegisterServiceRequest> stored;
};

// A registration with one HTTP1 endpoint per path and a health endpoint.
inline model::LocalServicePtr Service(const std::string& id, const std::string& node,
                                      std::vector<std::string> matches = {"/x/(.*)"}, int health_port = 1,
                                      const std::string& health_path = "/api/v1/system/ping") {
  model::RegisterServiceRequest r;
  r.set_service_id(id);
  r.set_node_id(node);
  auto* e = r.add_endpoints();
  e->set_port(8081);
  e->set_protocol(::zv::api::router::registry::HTTP1);
  for (const auto& m : matches) {
    auto* p = e->add_paths();
    p->set_match(m);
    p->set_replace("/$1");
  }
  r.mutable_health_check_endpoint()->set_port(health_port);
  r.mutable_health_check_endpoint()->set_path(health_path);
  return model::NewLocalService(r);
}

}  // namespace zv::router::testfakes
