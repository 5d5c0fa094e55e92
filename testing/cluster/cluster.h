// A cluster of nodes on one machine, for end-to-end tests of the programs as
// an installation runs them: one stand-in of the access service and
// repository server (in the test's process) and, per node, a product home
// with its own system.yaml, keys and free loopback ports for every program
// the node may run: zv-router, a replicator hosting a tracker, metadata,
// peers and small echo services. Each program logs to a file of its own in
// the node's folder.
//
// A Cluster and its nodes belong to the test thread that made them; they are
// not safe to share between threads. Destroying a cluster stops every
// program it started (last started first), then the stand-in.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "api/router/registry/registry.h"
#include "platform/http/header.h"
#include "platform/testing/temp_dir.h"
#include "testing/process/process.h"
#include "testing/standin/standin.h"

namespace zv::testing::cluster {

namespace proc = zv::testing::process;

// One HTTP answer; status 0 with `error` set when none came.
struct Answer {
  int status = 0;
  std::string body;
  platform::http::Header headers;
  std::string error;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Writes `text` to `path`, making the folders above it.
void WriteFile(const std::string& path, const std::string& text);

// One request to 127.0.0.1:`port` on a fresh connection, bounded by `timeout`.
Answer Http(int port, const std::string& method, const std::string& path, const std::string& body = "",
            platform::http::Header headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct NodeOptions {
  // Without a router the node's programs take the stand-in for their
  // router's internal entry point (it answers the registry, not the routes).
  bool router = true;
  // router.topology.local.requiredServiceTypes.
  std::vector<std::string> required_types;
  // replicator.blobStoreType; the tracker needs "depo".
  std::string blob_store = "depo";
  bool tracker = true;
  // replicator.p2p.tracker.joinKey (hexadecimal) when not empty.
  std::string tracker_join_key;
};

class Cluster;

// A peer program on a product home of its own, whose tracker is one node's.
struct Peer {
  std::string home;
  int grpc_port = 0, http_port = 0;
  proc::Process* process = nullptr;
  std::string Address() const { return "127.0.0.1:" + std::to_string(grpc_port); }
  // Files copied in here are announced to the tracker by repository path.
  std::string Watch() const { return home + "/var/data/peer/watch"; }
  std::string Log() const;
};

class Node {
 public:
  struct Ports {
    int external, internal, api, grpc;
    int replicator, profiling, tracker, tracker_insecure, tracker_internal;
    int metadata;
  };

  const std::string& Id() const { return id_; }
  const std::string& Home() const { return home_; }
  const Ports& Port() const { return ports_; }
  // The tracker's TLS gRPC address, as it names itself.
  std::string TrackerAddress() const { return "127.0.0.1:" + std::to_string(ports_.tracker); }
  // The router's internal entry point this node's programs use.
  int RouterPort() const;

  // Starts zv-router and waits until it answers its ping.
  proc::Process& StartRouter();
  // Starts the replicator and waits until it serves (its tracker is up and
  // has a leader by then) and, with a router, until its route answers.
  proc::Process& StartReplicator();
  // Starts the replicator without waiting.
  proc::Process& SpawnReplicator();
  // Starts metadata (`env` adds settings such as a database) and waits until
  // its route on this node answers.
  proc::Process& StartMetadata(std::vector<std::string> env = {});
  // An echo service on a free port registered with this node's router as
  // `service_id` for `match` (health check "/ping"); answers carry its
  // name in "X-Echo-Name". Its port is *port when given.
  proc::Process& StartEcho(const std::string& name, const std::string& service_id, const std::string& match,
                           int* port = nullptr);
  // An echo service on `port`, not registered (again).
  proc::Process& SpawnEcho(const std::string& name, int port);
  // Starts a peer on this node's tracker with the peers' join key `join_key`
  // and waits until it is up.
  Peer& StartPeer(const std::string& name, const std::string& join_key);
  // Registers `req` through this node's internal entry point.
  grpc::Status Register(const api::router::registry::RegisterServiceRequest& req) const;

  // Whether the routes this node's engine has loaded name a backend on `port`
  // (of this machine).
  bool EngineRoutesToPort(int port) const;

  // Requests through the router's entry points.
  Answer Internal(const std::string& method, const std::string& path, const std::string& body = "",
                  platform::http::Header headers = {}) const;
  Answer External(const std::string& method, const std::string& path, const std::string& body = "",
                  platform::http::Header headers = {}) const;
  // A request to the replicator's own port.
  Answer Replicator(const std::string& method, const std::string& path, const std::string& bearer,
                    const std::string& body = "") const;

  // The logs of everything started on the node, with the programs' own
  // service logs under var/log.
  std::string Logs() const;
  // One program's own service log ("tracker", "replicator", "router", ...).
  std::string ServiceLog(const std::string& name) const;
  // The router's external routes file as it stands.
  std::string ExternalRoutes() const;

  proc::Process* router = nullptr;
  proc::Process* replicator = nullptr;
  proc::Process* metadata = nullptr;

 private:
  friend class Cluster;
  Node(Cluster& cluster, std::string id, NodeOptions options, const std::string& dir);
  void WriteConfiguration();

  Cluster& cluster_;
  std::string id_;
  NodeOptions options_;
  std::string home_;
  Ports ports_{};
  std::unique_ptr<proc::Group> group_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

class Cluster {
 public:
  // Starts the stand-in (with `standin` as its options; its join key is
  // set here) and lays out one node per entry; no program starts yet.
  explicit Cluster(std::vector<std::pair<std::string, NodeOptions>> nodes, standin::Options standin = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  standin::Standin& Standin() { return *standin_; }
  Node& operator[](std::size_t i) { return *nodes_.at(i); }
  std::size_t size() const { return nodes_.size(); }
  const std::string& Dir() const { return dir_.Path(); }

  // Starts every node's router, registers the stand-in with the first
  // node's as that node's access service and repository server, and waits
  // until every router reaches it (the others through the topology).
  void StartRouters();
  // Registers the stand-in with `node`'s router as that node's access
  // service and repository server, and waits until the router routes it.
  void RegisterStandin(Node& node);
  // Waits until `node`'s internal entry point reaches the access service.
  bool ReachesAccess(Node& node, std::chrono::milliseconds limit = proc::kDefaultLimit);

  // A token of an administrating service (`service_id`), signed here.
  std::string AdminToken(const std::string& service_id);
  // The replicators' service id: every replicator of one repository server
  // takes the same one.
  std::string ReplicatorServiceId() const;
  // The address "leader_tracker" names now; empty when none.
  std::string LeaderAddress() const;

  // The logs of every node.
  std::string Logs() const;

  // The platform's join key and master key, in hexadecimal.
  static constexpr const char* kJoinKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  static constexpr const char* kMasterKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

 private:
  platform::testing::TempDir dir_{"zv-cluster"};
  std::unique_ptr<standin::Standin> standin_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Which tracker acts as leader, by the last role switch its service log
// tells of ("Toggle leader triggered with leader = true|false"); nothing
// before its first switch.
std::optional<bool> ActsAsLeader(const std::string& tracker_log);

}  // namespace zv::testing::cluster
