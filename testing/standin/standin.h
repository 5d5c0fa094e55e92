// Standin: the two outside services of the platform, the access service and
// the repository server, played by one object for tests and local nodes.
//
// Every listener serves one port for both protocols (see splice.h): REST
// under "/access" (the access service), "/depotrix" (the repository server)
// and "/depotrix/api/access" (the access service reached through the
// repository server), and over gRPC the access services (authentication,
// tokens, platform configuration, permission changes, heartbeats) and the
// router registry, whose calls it records. One RSA key signs the tokens and
// is the key of the root certificate, which signs the certificates it hands
// out.
//
// Tests script answers, push stream notices and read what was received
// through the methods below. All methods are safe to call from any thread.
// The threads that serve single connections are named "standin-conn".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "accessclient/models/permissions.h"
#include "accessclient/models/users.h"
#include "api/access/config/config.h"
#include "api/access/permission/permission.h"
#include "api/access/serviceregistry/serviceregistry.h"
#include "api/router/registry/registry.h"
#include "platform/core/result.h"
#include "testing/standin/pki.h"

namespace zv::testing::standin {

struct Options {
  // Where to listen, "host:port" (port 0 picks a free one).
  std::vector<std::string> addresses = {"127.0.0.1:0"};
  // The platform's join key in hexadecimal; joins are refused without one.
  std::string join_key_hex;
  // The answer of "system/connection_info"; empty: the first listener.
  std::string grpc_info;
  // What the router join answers about the external entry point.
  bool tls_enabled = false;
  std::string tls_minimal_version = "TLS-1.2";
  // Call the "check_url" of a router join before answering it; a check that
  // does not answer 200 refuses the join with 400.
  bool call_check_url = false;
  // Lifetime of the admin tokens handed out at joins.
  std::chrono::seconds admin_token_lifetime{24 * 3600};
  // "token_minimum_revocable_expiry" of the shared configuration.
  std::int64_t revocable_expiry_threshold = 3600;
  // The repository server's administrator for Basic authorization; with an
  // empty password Basic authorization is refused.
  std::string admin_user = "admin";
  std::string admin_password;
  // The repository server's files by repository path ("repo/dir/file" is
  // <folder>/repo/dir/file); path tokens are issued for these only. The
  // replicator's calls read them by SHA-256 or path and deploy into it by
  // PUT; "api/replicator/authorized" allows the tokens signed here.
  std::string repository_folder;
  // Serve the control paths under "/_standin" (programs only; see main).
  bool control_paths = false;
  // One line per request served and per notable event; none when unset.
  std::function<void(std::string_view line)> log;
};

// An answer given in place of (or before) the usual one.
struct ScriptedAnswer {
  int status = 0;  // 0: after `delay` the request is served as usual
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  int times = 1;  // matching requests it answers; 0 or less: all of them
};

struct ScriptedGrpcAnswer {
  grpc::StatusCode code = grpc::StatusCode::OK;  // OK: after `delay` the call runs as usual
  std::string message;
  std::chrono::milliseconds delay{0};
  int times = 1;
};

// One join request as received.
struct JoinRecord {
  bool router = false;  // "registry/join/router" rather than "registry/join"
  std::string token;
  nlohmann::ordered_json claims;  // null when the token could not be read
  bool accepted = false;
  std::string reason;          // why it was refused
  std::string admin_token_id;  // "jti" of the admin token handed out; empty when refused
};

// One request as received, REST or gRPC, in the order they were served.
struct RequestRecord {
  std::string method;  // "GET", "POST", ... or "GRPC"
  std::string path;    // the full path, or the full gRPC method name
  // "jti" of the bearer token when it is one signed here, else empty; the
  // token itself is a credential and is not kept.
  std::string bearer_id;
  // HTTP status (0 until the answer is written), or the gRPC status code
  // when the call was scripted.
  int status = 0;
};

// What the repository server tells the event service (see events.cpp).
struct EventData {
  // The "proxies" array: objects with "key", "host", "port", "username",
  // "password", "platform_default" and "services".
  nlohmann::ordered_json proxies = nlohmann::ordered_json::array();
  // The "base_url" member of the base-URL answer.
  std::string base_url;
  // The domains array: objects with "id", "name", "service", "eventTypes".
  nlohmann::ordered_json domains = nlohmann::ordered_json::array();
  // Subscription keys that validation refuses (400), with their reasons.
  std::map<std::string, std::vector<std::string>> refusals;
};

// One event-service request to the repository server as received; the
// token is kept as its "jti" only.
struct EventCall {
  std::string method;
  std::string path;
  std::string service_id;  // "X-Zorvik-Service-Id"
  std::string node_id;     // "X-Zorvik-Node-Id"
  std::string user_agent;
  std::string trace;  // "uber-trace-id"
  std::string bearer_id;
  std::string body;
};

// The body of an error answer: {"errors":[{"code":..,"message":..}]}.
std::string ErrorBody(std::string_view code, std::string_view message);

class Standin {
 public:
  // Generates the keys, starts the servers and listens on every address.
  static Result<std::unique_ptr<Standin>> Start(Options options);
  ~Standin();  // stops
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Ends every stream and connection; idempotent.
  void Stop();

  std::vector<std::string> Addresses() const;
  int Port() const;  // of the first listener
  // Base URLs on the first listener: "http://127.0.0.1:P/access" and
  // "http://127.0.0.1:P/depotrix"; and "127.0.0.1:P" for gRPC.
  std::string AccessUrl() const;
  std::string RepositoryUrl() const;
  std::string GrpcTarget() const;

  // What a node's access service and repository server register with the
  // node's router: "/access/.*" and the access gRPC services to the first
  // listener, "/depotrix/.*" to the second (the first when there is one),
  // health check the access service's ping.
  api::router::registry::RegisterServiceRequest RouterRegistration(std::string node_id) const;

  const std::string& AccessServiceId() const;
  const std::string& RepositoryServiceId() const;
  // The root key and certificate now (a reference stays valid after a
  // rotation, naming the old ones).
  const CertificateAuthority& Authority() const;
  // A new root key and certificate: tokens are signed and checked with the
  // new key from now on, so every token signed before, admin tokens
  // included, is refused.
  Status RotateRootKey();

  // Tokens signed with the token key. An admin token is accepted as bearer
  // credential until it expires or is revoked; claims given to IssueToken
  // are used as they are (RS256, the token key's "kid").
  Result<std::string> IssueAdminToken(std::string_view service_id);
  Result<std::string> IssueToken(const nlohmann::ordered_json& claims);
  // Refuses every admin token handed out so far (callers then rejoin).
  void RevokeAdminTokens();
  // Refuses the token whose "jti" is `token_id` from now on.
  void RevokeToken(std::string token_id);

  // Scripted answers for REST: `path` is the path below the service's base
  // ("/api/v1/registry/join"), `method` "*" matches every method. Scripts
  // for one request are used in the order added.
  void Script(std::string method, std::string path, ScriptedAnswer answer);
  // Scripted answers for gRPC, by full method name
  // ("/com.zorvik.access.v1.token.TokenResource/Exists").
  void ScriptGrpc(std::string method, ScriptedGrpcAnswer answer);
  void ClearScripts();

  // Sends a notice to every open change stream; returns how many got it.
  std::size_t PushConfigNotice(const api::access::config::AffectedConfigsResponse& notice);
  std::size_t PushPermissionNotice(const api::access::permission::AffectedEntitiesResponse& notice);
  std::size_t OpenConfigStreams() const;
  std::size_t OpenPermissionStreams() const;
  // Ends every open change stream with `status` (as the access service or a
  // proxy on the way may); returns how many were open.
  std::size_t EndConfigStreams(const grpc::Status& status);
  std::size_t EndPermissionStreams(const grpc::Status& status);
  // Every change stream opened so far, ended or not.
  std::size_t PermissionSubscriptions() const;

  // What was received, in order.
  std::vector<api::router::registry::RegisterServiceRequest> Registrations() const;
  std::vector<api::router::registry::UnregisterServiceRequest> Unregistrations() const;
  std::vector<api::access::serviceregistry::HeartbeatInfo> Heartbeats() const;
  std::vector<JoinRecord> Joins() const;
  std::vector<RequestRecord> Requests() const;
  // The event service's requests to the repository server, in order.
  std::vector<EventCall> EventCalls() const;
  // The bodies POSTed to the repository's "api/system/usage" (call home).
  std::vector<std::string> UsageReports() const;
  // The services the topology answers, latest heartbeat of each.
  api::access::serviceregistry::HeartbeatInfo Topology() const;

  // Directory data.
  void PutUser(accessclient::models::UserResponse user, std::string password);
  void PutGroup(accessclient::models::Group group);
  void PutPermission(accessclient::models::PermissionsResponse permission);
  // The repository server's answers to the event service.
  void SetEventData(EventData data);
  // Platform configuration entries, as the gRPC calls see them.
  void PutConfig(std::string key, std::string config);
  std::optional<api::access::config::ConfigModel> Config(std::string_view key) const;

  struct State;

 private:
  Standin() = default;
  std::shared_ptr<State> state_;
};

}  // namespace zv::testing::standin
