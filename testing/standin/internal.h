// Shared state of the stand-in's REST and gRPC sides. Not for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "platform/http/client/client.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "testing/standin/splice.h"
#include "testing/standin/standin.h"

namespace zv::testing::standin {

// Fan-out of stream notices to the open streams.
template <class T>
class Hub {
 public:
  struct Sub {
    std::deque<T> queue;
    std::optional<grpc::Status> end;  // set: the stream ends with it
  };

  std::shared_ptr<Sub> Open() {
    std::lock_guard lock(mu_);
    auto sub = std::make_shared<Sub>();
    subs_.push_back(sub);
    ++opened_;
    return sub;
  }
  void Close(const std::shared_ptr<Sub>& sub) {
    std::lock_guard lock(mu_);
    std::erase(subs_, sub);
  }
  std::size_t Push(const T& msg) {
    std::lock_guard lock(mu_);
    for (auto& s : subs_) s->queue.push_back(msg);
    cv_.notify_all();
    return subs_.size();
  }
  // Ends every open stream with `status`; returns how many.
  std::size_t End(const grpc::Status& status) {
    std::lock_guard lock(mu_);
    for (auto& s : subs_) s->end = status;
    cv_.notify_all();
    return subs_.size();
  }
  std::optional<grpc::Status> Ended(const std::shared_ptr<Sub>& sub) const {
    std::lock_guard lock(mu_);
    return sub->end;
  }
  std::size_t Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return subs_.size();
  }
  void Shutdown() {
    std::lock_guard lock(mu_);
    down_ = true;
    cv_.notify_all();
  }
  bool Down() const {
    std::lock_guard lock(mu_);
    return down_;
  }
  // The next notice for `sub`, or nullopt after `wait` or at shutdown.
  std::optional<T> Next(const std::shared_ptr<Sub>& sub, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return down_ || sub->end || !sub->queue.empty(); });
    if (down_ || sub->end || sub->queue.empty()) return std::nullopt;
    T msg = std::move(sub->queue.front());
    sub->queue.pop_front();
    return msg;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Sub>> subs_;
  bool down_ = false;
  std::size_t opened_ = 0;
};

struct RestScript {
  std::string method;
  std::string path;
  ScriptedAnswer answer;
};

struct GrpcScript {
  std::string method;
  ScriptedGrpcAnswer answer;
};

struct StoredUser {
  accessclient::models::UserResponse user;
  std::string password;
};

struct Standin::State {
  Options opts;
  // The root key and certificate now; replaced by RotateRootKey.
  std::shared_ptr<const CertificateAuthority> ca;  // guarded by mu
  std::vector<std::shared_ptr<const CertificateAuthority>> retired_cas;  // guarded by mu
  std::string key_id;        // "kid" of the tokens
  std::string access_id;     // zvau@...
  std::string repo_id;       // zvdp@...
  std::string join_key_id;   // empty without a join key
  std::string join_signing_key;

  mutable std::mutex mu;
  std::map<std::string, std::int64_t> admin_tokens;  // jti -> exp (seconds)
  std::set<std::string> known_ids;                   // jti of every token minted
  std::set<std::string> revoked;
  std::set<std::string> refresh_tokens;
  std::vector<RestScript> rest_scripts;
  std::vector<GrpcScript> grpc_scripts;
  std::vector<api::router::registry::RegisterServiceRequest> registrations;
  std::vector<api::router::registry::UnregisterServiceRequest> unregistrations;
  std::vector<api::access::serviceregistry::HeartbeatInfo> heartbeats;
  std::vector<JoinRecord> joins;
  std::vector<RequestRecord> requests;
  // One record per instance, keyed by (service id, node id) as the access
  // service keys them: two nodes' instances of one service id (replicators
  // of one repository server, metadata services on one database) are two
  // records. In the order first heard of.
  std::vector<std::pair<std::string, std::string>> topology_order;
  std::map<std::pair<std::string, std::string>, api::access::serviceregistry::ServiceInfo> topology;
  std::map<std::string, StoredUser, std::less<>> users;
  std::map<std::string, accessclient::models::Group, std::less<>> groups;
  std::map<std::string, accessclient::models::PermissionsResponse, std::less<>> permissions;
  std::map<std::string, api::access::config::ConfigModel, std::less<>> configs;
  EventData event_data;
  std::vector<EventCall> event_calls;
  std::vector<std::string> usage_reports;  // call-home bodies

  Hub<api::access::config::AffectedConfigsResponse> config_hub;
  Hub<api::access::permission::AffectedEntitiesResponse> permission_hub;

  std::unique_ptr<platform::http::Server> http;
  std::unique_ptr<platform::http::Client> check_client;
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> grpc;
  std::vector<std::unique_ptr<SplicingListener>> listeners;
  std::atomic<bool> stopped{false};

  void Log(std::string_view line) const;
  std::shared_ptr<const CertificateAuthority> Ca() const;
  // Signs `claims` with the token key; records the "jti" as known.
  Result<std::string> Mint(const nlohmann::ordered_json& claims);
  // `jti`, when given, receives the new token's "jti".
  Result<std::string> MintAdmin(std::string_view service_id, std::string* jti = nullptr);
  // The "jti" of `token` when it is signed with the token key, else empty.
  std::string TokenId(std::string_view token) const;
  // Adds to `requests` as it arrives (`authorization` is the request's
  // header value) and returns its index, for SetRequestStatus once answered.
  std::size_t RecordRequest(std::string method, std::string path, std::string_view authorization, int status);
  void SetRequestStatus(std::size_t index, int status);
  // True when `token` is an admin token handed out here and still valid.
  bool AdminTokenValid(std::string_view token) const;
  std::optional<ScriptedAnswer> TakeScript(std::string_view method, std::string_view path);
  std::optional<ScriptedGrpcAnswer> TakeGrpcScript(std::string_view method);
  // Keeps the latest heartbeat of each instance `info` names.
  void RecordHeartbeat(api::access::serviceregistry::HeartbeatInfo info);
  // The services the topology answers, latest heartbeat of each.
  api::access::serviceregistry::HeartbeatInfo CurrentTopology() const;
  // Applies a gRPC script: a status to answer with, or nullopt to go on.
  std::optional<grpc::Status> Scripted(grpc::ServerContextBase* ctx, std::string_view method);
};

// Seconds and milliseconds since the Unix epoch.
std::int64_t NowSeconds();
std::int64_t NowMillis();
// `text` with control characters escaped, for log lines.
std::string Printable(std::string_view text);

// Builds the REST router of `state` (all prefixes) as a server handler.
platform::http::Handler NewRestHandler(const std::shared_ptr<Standin::State>& state);
// GET and HEAD of the repository folder's files under "/<repo>/<path>".
void AddRepositoryFileRoutes(platform::http::RouteGroup g, Standin::State* s,
                             std::function<bool(std::string_view authorization)> authorized);
// The repository server's two path-token routes on `g`; `authorized` checks
// a request's "Authorization" value.
void AddPathTokenRoutes(platform::http::RouteGroup g, Standin::State* s,
                        std::function<bool(std::string_view authorization)> authorized);
// The repository server's binaries over the repository folder (see
// blobs.cpp); `bearer_signed` tells a bearer token signed here, and
// `authorized` checks a request's "Authorization" value.
void AddBlobRoutes(platform::http::RouteGroup g, Standin::State* s,
                   std::function<bool(std::string_view authorization)> bearer_signed,
                   std::function<bool(std::string_view authorization)> authorized);
// The repository server's routes for the event service (see events.cpp).
void AddEventRoutes(platform::http::RouteGroup g, Standin::State* s);
// Creates the gRPC services of `state` into state->services.
void AddGrpcServices(const std::shared_ptr<Standin::State>& state);

}  // namespace zv::testing::standin
