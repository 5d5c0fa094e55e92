#include "testing/cluster/cluster.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/context/context.h"
#include "platform/http/client/client.h"

namespace zv::testing::cluster {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace registry = api::router::registry;
using namespace std::chrono_literals;

void WriteFileAs(const std::string& path, const std::string& text, fs::perms mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }
  fs::permissions(path, mode);
}

std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

}  // namespace

void WriteFile(const std::string& path, const std::string& text) { WriteFileAs(path, text, fs::perms(0644)); }

Answer Http(int port, const std::string& method, const std::string& path, const std::string& body,
            platform::http::Header headers, std::chrono::milliseconds timeout) {
  http::ClientOptions opts;
  opts.timeout = timeout;
  opts.keep_alive = false;
  http::Client client(opts);
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = std::move(headers);
  if (!body.empty()) {
    req.body = body;
    if (!req.headers.Has("Content-Type")) req.headers.Set("Content-Type", "application/json");
  }
  auto resp = client.Do(zv::Context::Background(), req);
  if (!resp) return Answer{0, "", {}, resp.error().Text()};
  return Answer{resp->status, resp->body, resp->headers, ""};
}

std::optional<bool> ActsAsLeader(const std::string& tracker_log) {
  static const std::string kSwitch = "Toggle leader triggered with leader = ";
  const auto at = tracker_log.rfind(kSwitch);
  if (at == std::string::npos) return std::nullopt;
  return tracker_log.compare(at + kSwitch.size(), 4, "true") == 0;
}

// ---------------------------------------------------------------- Node

Node::Node(Cluster& cluster, std::string id, NodeOptions options, const std::string& dir)
    : cluster_(cluster), id_(std::move(id)), options_(std::move(options)), home_(dir + "/home") {
  for (int* p : {&ports_.external, &ports_.internal, &ports_.api, &ports_.grpc, &ports_.replicator,
                 &ports_.profiling, &ports_.tracker, &ports_.tracker_insecure, &ports_.tracker_internal,
                 &ports_.metadata}) {
    *p = proc::FreePort();
  }
  group_ = std::make_unique<proc::Group>(dir);
  WriteConfiguration();
}

int Node::RouterPort() const { return options_.router ? ports_.internal : cluster_.Standin().Port(); }

void Node::WriteConfiguration() {
  const std::string etc = home_ + "/var/etc";
  fs::create_directories(etc + "/security");
  fs::permissions(etc + "/security", fs::perms::owner_all);
  WriteFileAs(etc + "/security/master.key", std::string(Cluster::kMasterKey) + "\n", fs::perms(0600));
  WriteFileAs(etc + "/security/join.key", std::string(Cluster::kJoinKey) + "\n", fs::perms(0600));
  const auto port = [](int p) { return std::to_string(p); };
  std::string yaml;
  yaml += "shared:\n";
  yaml += "  zorvikUrl: " + Quoted("http://127.0.0.1:" + port(cluster_.Standin().Port())) + "\n";
  yaml += "  node:\n    id: " + Quoted(id_) + "\n    ip: \"127.0.0.1\"\n";
  yaml += "router:\n";
  yaml += "  serviceRegistry:\n    skipJoinConnectivityTest: true\n";
  yaml += "  entrypoints:\n";
  yaml += "    externalPort: " + port(ports_.external) + "\n";
  yaml += "    internalPort: " + port(RouterPort()) + "\n";
  yaml += "    gantryApiPort: " + port(ports_.api) + "\n";
  yaml += "    grpcPort: " + port(ports_.grpc) + "\n";
  // Short cycles: a change shows in the topology within a second or two.
  yaml += "  topology:\n    local:\n";
  if (!options_.required_types.empty()) yaml += "      requiredServiceTypes: " + Quoted(Join(options_.required_types)) + "\n";
  yaml += "      healthCheck:\n        interval: 300ms\n        requestTimeout: 1s\n";
  yaml += "    external:\n      refresh:\n        interval: 300ms\n        maxStaleHeartbeat: 4s\n";
  yaml += "  lifecycle:\n    shutdown:\n      internalJobsGraceTimeout: 1s\n      entrypointsGraceTimeout: 2s\n";
  yaml += "replicator:\n";
  yaml += "  port: " + port(ports_.replicator) + "\n";
  yaml += "  blobStoreType: " + options_.blob_store + "\n";
  yaml += "  profiling:\n    port: " + port(ports_.profiling) + "\n    allowedHost: 127.0.0.1\n";
  yaml += "  p2p:\n    tracker:\n";
  yaml += "      enabled: " + std::string(options_.tracker ? "true" : "false") + "\n";
  yaml += "      port: " + port(ports_.tracker) + "\n";
  yaml += "      insecurePort: " + port(ports_.tracker_insecure) + "\n";
  // Two keys name the internal port: the tracker listens on internalPort,
  // the replicator's route to it is built from internal.port.
  yaml += "      internalPort: " + port(ports_.tracker_internal) + "\n";
  yaml += "      internal:\n        port: " + port(ports_.tracker_internal) + "\n";
  yaml += "      selfAddress: " + Quoted(TrackerAddress()) + "\n";
  yaml += "      reportTrackerAvailablePeriod: 1s\n";
  if (!options_.tracker_join_key.empty()) yaml += "      joinKey: " + Quoted(options_.tracker_join_key) + "\n";
  yaml += "metadata:\n  port: " + port(ports_.metadata) + "\n";
  WriteFileAs(etc + "/system.yaml", yaml, fs::perms(0644));

  // What the repository server leaves for its replicator.
  const std::string token = cluster_.AdminToken(cluster_.ReplicatorServiceId());
  WriteFileAs(etc + "/replicator/replicator.depotrix.yaml",
            "baseUrl: " + cluster_.Standin().RepositoryUrl() + "\naccessToken: " + token + "\ndtxNodeId: " + id_ + "\n",
            fs::perms(0600));
}

proc::Process& Node::StartRouter() {
  router = &group_->Spawn("router", {ZV_ROUTER_BINARY}, {"ZV_PRODUCT_HOME=" + home_});
  if (!proc::PollUntil([&] { return External("GET", "/router/api/v1/system/ping").status == 200; })) {
    throw std::runtime_error("zv-router of " + id_ + " does not answer its ping");
  }
  return *router;
}

proc::Process& Node::SpawnReplicator() {
  replicator = &group_->Spawn("replicator", {ZV_REPLICATOR_BINARY}, {"ZV_PRODUCT_HOME=" + home_});
  return *replicator;
}

proc::Process& Node::StartReplicator() {
  auto& p = SpawnReplicator();
  if (!p.WaitForPort(ports_.replicator, 120s)) throw std::runtime_error("the replicator of " + id_ + " does not serve");
  if (options_.router &&
      !proc::PollUntil([&] { return Internal("GET", "/replicator/api/v1/ping").status == 200; })) {
    throw std::runtime_error("the replicator of " + id_ + " is not routed");
  }
  // Until this node's engine has loaded the route to its own replicator, it
  // hands the replicator's paths to another node's (the stand-in for a local
  // instance that is down), whose store is not this node's.
  if (options_.router && !proc::PollUntil([&] { return EngineRoutesToPort(ports_.replicator); })) {
    throw std::runtime_error("the router of " + id_ + " never routed to its own replicator");
  }
  return p;
}

bool Node::EngineRoutesToPort(int port) const {
  const auto answer = Http(ports_.api, "GET", "/api/providers/file", "", {});
  return answer.status == 200 && answer.body.find(":" + std::to_string(port) + "\"") != std::string::npos;
}

proc::Process& Node::StartMetadata(std::vector<std::string> env) {
  env.push_back("ZV_PRODUCT_HOME=" + home_);
  metadata = &group_->Spawn("metadata", {ZV_METADATA_BINARY}, std::move(env));
  if (!metadata->WaitForLog("service initialization completed", 120s) ||
      !proc::PollUntil([&] { return Internal("GET", "/metadata/api/v1/system/ping").status == 200; })) {
    throw std::runtime_error("metadata of " + id_ + " is not up");
  }
  return *metadata;
}

proc::Process& Node::StartEcho(const std::string& name, const std::string& service_id, const std::string& match,
                               int* port) {
  const int p = port && *port ? *port : proc::FreePort();
  if (port) *port = p;
  auto& echo = SpawnEcho(name, p);
  registry::RegisterServiceRequest req;
  req.set_service_id(service_id);
  req.set_node_id(id_);
  auto* ep = req.add_endpoints();
  ep->set_port(p);
  ep->set_protocol(registry::HTTP1);
  ep->add_paths()->set_match(match);
  req.mutable_health_check_endpoint()->set_port(p);
  req.mutable_health_check_endpoint()->set_path("/ping");
  grpc::Status st;
  if (!proc::PollUntil([&] { return (st = Register(req)).ok(); })) {
    throw std::runtime_error("echo service " + name + " cannot register: " + st.error_message());
  }
  return echo;
}

Peer& Node::StartPeer(const std::string& name, const std::string& join_key) {
  auto peer = std::make_unique<Peer>();
  peer->home = (fs::path(home_).parent_path() / name).string();
  peer->grpc_port = proc::FreePort();
  peer->http_port = proc::FreePort();
  const auto& s = cluster_.Standin();
  std::string yaml = "p2p:\n  peer:\n";
  yaml += "    trackerUrl: " + Quoted(TrackerAddress()) + "\n";
  yaml += "    trackerInitialConnectionUrl: " + Quoted("127.0.0.1:" + std::to_string(ports_.tracker_insecure)) + "\n";
  yaml += "    port: " + std::to_string(peer->grpc_port) + "\n";
  yaml += "    httpPort: " + std::to_string(peer->http_port) + "\n";
  yaml += "    depotrixUrl: " + Quoted(s.RepositoryUrl()) + "\n";
  yaml += "    accessUrl: " + Quoted(s.AccessUrl()) + "\n";
  yaml += "    selfGrpcAddress: " + Quoted(peer->Address()) + "\n";
  yaml += "    selfHttpAddress: " + Quoted("127.0.0.1:" + std::to_string(peer->http_port)) + "\n";
  yaml += "    joinKey: " + Quoted(join_key) + "\n";
  yaml += "    logLevel: debug\n    watchFolderScanInterval: 100ms\n    reportAvailabilityInterval: 1s\n";
  WriteFileAs(peer->home + "/var/etc/system.yaml", yaml, fs::perms(0644));
  peer->process = &group_->Spawn(name, {ZV_PEER_BINARY}, {"ZV_PRODUCT_HOME=" + peer->home});
  Peer& p = *peer;
  peers_.push_back(std::move(peer));
  if (!p.process->WaitForPort(p.http_port, 60s) ||
      !proc::PollUntil([&] { return p.Log().find("Peer is up and running") != std::string::npos; })) {
    throw std::runtime_error("peer " + name + " is not up");
  }
  return p;
}

std::string Peer::Log() const { return process->Log() + proc::ReadFile(home + "/var/log/peer-service.log"); }

proc::Process& Node::SpawnEcho(const std::string& name, int port) {
  auto& echo = group_->Spawn(name, {ZV_ECHO_BINARY, std::to_string(port), name}, {});
  if (!echo.WaitForPort(port)) throw std::runtime_error("echo service " + name + " does not listen");
  return echo;
}

grpc::Status Node::Register(const registry::RegisterServiceRequest& req) const {
  auto stub = registry::NewServiceResourceClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(RouterPort()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  registry::RegisterServiceResponse resp;
  return stub->RegisterService(&call, req, &resp);
}

Answer Node::Internal(const std::string& method, const std::string& path, const std::string& body,
                      platform::http::Header headers) const {
  return Http(ports_.internal, method, path, body, std::move(headers));
}

Answer Node::External(const std::string& method, const std::string& path, const std::string& body,
                      platform::http::Header headers) const {
  return Http(ports_.external, method, path, body, std::move(headers));
}

Answer Node::Replicator(const std::string& method, const std::string& path, const std::string& bearer,
                        const std::string& body) const {
  platform::http::Header h;
  if (!bearer.empty()) h.Set("Authorization", "Bearer " + bearer);
  return Http(ports_.replicator, method, path, body, std::move(h));
}

std::string Node::ServiceLog(const std::string& name) const {
  return proc::ReadFile(home_ + "/var/log/" + name + "-service.log");
}

std::string Node::ExternalRoutes() const {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home_ + "/var/data", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "external-routes.toml") return proc::ReadFile(it->path().string());
  }
  return "";
}

std::string Node::Logs() const {
  std::string out = "==== node " + id_ + "\n" + group_->Logs();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home_ + "/var/log", ec)) {
    if (!e.is_regular_file()) continue;
    out += "---- " + e.path().string() + "\n" + proc::ReadFile(e.path().string()) + "\n";
  }
  for (const auto& p : peers_) {
    out += "---- " + p->home + "/var/log/peer-service.log\n" + proc::ReadFile(p->home + "/var/log/peer-service.log");
  }
  return out;
}

// ---------------------------------------------------------------- Cluster

Cluster::Cluster(std::vector<std::pair<std::string, NodeOptions>> nodes, standin::Options standin) {
  standin.join_key_hex = kJoinKey;
  auto s = standin::Standin::Start(std::move(standin));
  if (!s) throw std::runtime_error("stand-in: " + s.error().Text());
  standin_ = std::move(*s);
  for (auto& [id, options] : nodes) {
    const std::string dir = dir_.Path() + "/" + id;
    fs::create_directories(dir);
    nodes_.push_back(std::unique_ptr<Node>(new Node(*this, id, std::move(options), dir)));
  }
}

Cluster::~Cluster() {
  // Services before routers, the last node first: each unregisters through
  // its router, which sends its last heartbeat before the stand-in goes.
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) (*it)->group_->StopAll(10s);
  nodes_.clear();
  standin_.reset();
}

void Cluster::StartRouters() {
  for (auto& n : nodes_) n->StartRouter();
  RegisterStandin(*nodes_.front());
  for (auto& n : nodes_) {
    if (!ReachesAccess(*n)) throw std::runtime_error("the router of " + n->Id() + " does not reach the access service");
  }
}

void Cluster::RegisterStandin(Node& node) {
  const auto req = standin_->RouterRegistration(node.Id());
  grpc::Status st;
  if (!proc::PollUntil([&] { return (st = node.Register(req)).ok(); })) {
    throw std::runtime_error("the stand-in cannot register with the router of " + node.Id() + ": " +
                             st.error_message());
  }
  if (!ReachesAccess(node)) throw std::runtime_error("the router of " + node.Id() + " does not route the stand-in");
}

bool Cluster::ReachesAccess(Node& node, std::chrono::milliseconds limit) {
  return proc::PollUntil([&] { return node.Internal("GET", "/access/api/v1/system/ping").status == 200; }, limit);
}

std::string Cluster::AdminToken(const std::string& service_id) {
  auto token = standin_->IssueAdminToken(service_id);
  if (!token) throw std::runtime_error("admin token: " + token.error().Text());
  return *token;
}

std::string Cluster::ReplicatorServiceId() const {
  const std::string& repo = standin_->RepositoryServiceId();
  return "zvrp@" + repo.substr(repo.find('@') + 1);
}

std::string Cluster::LeaderAddress() const {
  auto entry = standin_->Config("leader_tracker");
  if (!entry) return "";
  auto j = nlohmann::json::parse(entry->config(), nullptr, false);
  return j.is_object() ? j.value("address", "") : "";
}

std::string Cluster::Logs() const {
  std::string out;
  for (const auto& n : nodes_) out += n->Logs();
  return out;
}

}  // namespace zv::testing::cluster
