#include "testing/standin/standin.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include "accessclient/utils/joinkey/joinkey.h"
#include "accessclient/utils/serviceid/serviceid.h"
#include "accessclient/utils/ulidutils/ulid.h"
#include "platform/jws/jws.h"
#include "testing/standin/internal.h"

namespace zv::testing::standin {

namespace jws = platform::jws;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  nlohmann::ordered_json e = {{"code", code}, {"message", message}};
  return nlohmann::ordered_json{{"errors", nlohmann::ordered_json::array({e})}}.dump();
}

void Standin::State::Log(std::string_view line) const {
  if (opts.log) opts.log(line);
}

Result<std::string> Standin::State::Mint(const nlohmann::ordered_json& claims) {
  nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_id}};
  auto token = jws::Sign(header, claims, Ca()->Key());
  if (!token) return token;
  if (auto jti = claims.find("jti"); jti != claims.end() && jti->is_string()) {
    std::lock_guard lock(mu);
    known_ids.insert(jti->get<std::string>());
  }
  return token;
}

Result<std::string> Standin::State::MintAdmin(std::string_view service_id, std::string* jti_out) {
  const std::int64_t now = NowSeconds();
  const std::int64_t exp = now + opts.admin_token_lifetime.count();
  const std::string jti = accessclient::utils::ulidutils::New().String();
  nlohmann::ordered_json claims = {{"sub", std::string(service_id)},
                                   {"scp", "applied-permissions/admin"},
                                   {"aud", "*@*"},
                                   {"iss", access_id},
                                   {"exp", exp},
                                   {"iat", now},
                                   {"jti", jti}};
  auto token = Mint(claims);
  if (token) {
    std::lock_guard lock(mu);
    admin_tokens[jti] = exp;
  }
  if (token && jti_out) *jti_out = jti;
  return token;
}

std::string Standin::State::TokenId(std::string_view token) const {
  auto parsed = jws::ParseAndVerify(token, Ca()->Key(), {jws::Algorithm::kRS256});
  if (!parsed) return "";
  auto jti = parsed->claims.find("jti");
  return jti != parsed->claims.end() && jti->is_string() ? jti->get<std::string>() : "";
}

std::size_t Standin::State::RecordRequest(std::string method, std::string path, std::string_view authorization,
                                          int status) {
  std::string id = authorization.starts_with("Bearer ") ? TokenId(authorization.substr(7)) : "";
  std::lock_guard lock(mu);
  requests.push_back(RequestRecord{std::move(method), std::move(path), std::move(id), status});
  return requests.size() - 1;
}

void Standin::State::SetRequestStatus(std::size_t index, int status) {
  std::lock_guard lock(mu);
  if (index < requests.size()) requests[index].status = status;
}

bool Standin::State::AdminTokenValid(std::string_view token) const {
  auto parsed = jws::ParseAndVerify(token, Ca()->Key(), {jws::Algorithm::kRS256});
  if (!parsed) return false;
  auto jti = parsed->claims.find("jti");
  if (jti == parsed->claims.end() || !jti->is_string()) return false;
  std::lock_guard lock(mu);
  auto it = admin_tokens.find(jti->get<std::string>());
  return it != admin_tokens.end() && NowSeconds() < it->second && !revoked.contains(it->first);
}

std::optional<ScriptedAnswer> Standin::State::TakeScript(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu);
  for (auto it = rest_scripts.begin(); it != rest_scripts.end(); ++it) {
    if ((it->method == "*" || it->method == method) && it->path == path) {
      ScriptedAnswer answer = it->answer;
      if (it->answer.times > 0 && --it->answer.times == 0) rest_scripts.erase(it);
      return answer;
    }
  }
  return std::nullopt;
}

std::optional<ScriptedGrpcAnswer> Standin::State::TakeGrpcScript(std::string_view method) {
  std::lock_guard lock(mu);
  for (auto it = grpc_scripts.begin(); it != grpc_scripts.end(); ++it) {
    if (it->method == method) {
      ScriptedGrpcAnswer answer = it->answer;
      if (it->answer.times > 0 && --it->answer.times == 0) grpc_scripts.erase(it);
      return answer;
    }
  }
  return std::nullopt;
}

std::optional<grpc::Status> Standin::State::Scripted(grpc::ServerContextBase* ctx, std::string_view method) {
  Log("grpc " + std::string(method));
  std::string authorization;
  if (auto it = ctx->client_metadata().find("authorization"); it != ctx->client_metadata().end()) {
    authorization.assign(it->second.data(), it->second.size());
  }
  auto answer = TakeGrpcScript(method);
  RecordRequest("GRPC", std::string(method), authorization, answer ? static_cast<int>(answer->code) : 0);
  if (!answer) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + answer->delay;
  // Waits in slices so that a cancelled call or a stop ends the delay.
  while (!ctx->IsCancelled() && !stopped) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  if (answer->code == grpc::StatusCode::OK) return std::nullopt;
  return grpc::Status(answer->code, answer->message);
}

Result<std::unique_ptr<Standin>> Standin::Start(Options options) {
  auto state = std::make_shared<State>();
  state->opts = std::move(options);
  auto ca = CertificateAuthority::Generate("Standin Root CA");
  if (!ca) return Fail(ca.error());
  state->ca = *ca;  // no other thread yet
  auto access = accessclient::utils::serviceid::Generate("zvau");
  auto repo = accessclient::utils::serviceid::Generate("zvdp");
  if (!access || !repo) return Fail(Error("generating service ids failed"));
  state->access_id = access->GetFormatName();
  state->repo_id = repo->GetFormatName();
  state->key_id = accessclient::utils::ulidutils::New().String();
  if (!state->opts.join_key_hex.empty()) {
    auto kid = accessclient::utils::joinkey::GetKeyId(state->opts.join_key_hex);
    if (!kid) return Fail(kid.error());
    state->join_key_id = *kid;
  }
  platform::http::ClientOptions copts;
  copts.timeout = std::chrono::milliseconds(5000);
  copts.tls.ca_pem = state->ca->RootPem();
  state->check_client = std::make_unique<platform::http::Client>(std::move(copts));

  platform::http::ServerOptions sopts;
  sopts.addresses = {"127.0.0.1:0"};
  sopts.worker_threads = 32;
  sopts.error_log = [s = state.get()](std::string_view line) { s->Log(line); };
  state->http = std::make_unique<platform::http::Server>(sopts, NewRestHandler(state));
  if (auto st = state->http->Start(); !st) return Fail(st.error());

  AddGrpcServices(state);
  grpc::ServerBuilder builder;
  int grpc_port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port);
  for (auto& service : state->services) builder.RegisterService(service.get());
  state->grpc = builder.BuildAndStart();
  if (!state->grpc || grpc_port == 0) return Fail(Error("starting the gRPC server failed", ErrorKind::kUnavailable));

  std::unique_ptr<Standin> standin(new Standin());
  standin->state_ = state;
  for (const auto& address : state->opts.addresses) {
    auto listener = std::make_unique<SplicingListener>(state->http->Port(), grpc_port);
    if (auto st = listener->Start(address); !st) return Fail(st.error());
    state->Log("listening on " + listener->Address());
    state->listeners.push_back(std::move(listener));
  }
  if (state->listeners.empty()) return Fail(Error("no address to listen on", ErrorKind::kInvalidArgument));
  if (state->opts.grpc_info.empty()) state->opts.grpc_info = standin->GrpcTarget();
  return standin;
}

Standin::~Standin() { Stop(); }

void Standin::Stop() {
  if (!state_ || state_->stopped.exchange(true)) return;
  state_->config_hub.Shutdown();
  state_->permission_hub.Shutdown();
  for (auto& l : state_->listeners) l->Stop();
  if (state_->grpc) state_->grpc->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  if (state_->http) (void)state_->http->Stop(std::chrono::milliseconds(2000));
}

std::vector<std::string> Standin::Addresses() const {
  std::vector<std::string> out;
  for (const auto& l : state_->listeners) out.push_back(l->Address());
  return out;
}

int Standin::Port() const { return state_->listeners.front()->Port(); }
std::string Standin::GrpcTarget() const { return "127.0.0.1:" + std::to_string(Port()); }
std::string Standin::AccessUrl() const { return "http://" + GrpcTarget() + "/access"; }
std::string Standin::RepositoryUrl() const { return "http://" + GrpcTarget() + "/depotrix"; }
api::router::registry::RegisterServiceRequest Standin::RouterRegistration(std::string node_id) const {
  namespace registry = api::router::registry;
  const int access_port = Port();
  const int repository_port = state_->listeners.size() > 1 ? state_->listeners[1]->Port() : access_port;
  registry::RegisterServiceRequest req;
  req.set_service_id(state_->access_id);
  req.set_node_id(std::move(node_id));
  auto add = [&](int port, registry::EndpointProtocol protocol, const char* match) {
    auto* ep = req.add_endpoints();
    ep->set_port(port);
    ep->set_protocol(protocol);
    ep->add_paths()->set_match(match);
  };
  add(access_port, registry::HTTP1, "/access/.*");
  add(repository_port, registry::HTTP1, "/depotrix/.*");
  add(access_port, registry::HTTP2, "/com\\.zorvik\\.access\\..*");
  req.mutable_health_check_endpoint()->set_port(access_port);
  req.mutable_health_check_endpoint()->set_path("/access/api/v1/system/ping");
  return req;
}

const std::string& Standin::AccessServiceId() const { return state_->access_id; }
const std::string& Standin::RepositoryServiceId() const { return state_->repo_id; }
const CertificateAuthority& Standin::Authority() const { return *state_->Ca(); }

std::shared_ptr<const CertificateAuthority> Standin::State::Ca() const {
  std::lock_guard lock(mu);
  return ca;
}

Status Standin::RotateRootKey() {
  auto ca = CertificateAuthority::Generate("Standin Root CA");
  if (!ca) return Fail(ca.error());
  std::lock_guard lock(state_->mu);
  // References handed out by Authority() stay valid.
  state_->retired_cas.push_back(state_->ca);
  state_->ca = *ca;
  return Ok();
}

Result<std::string> Standin::IssueAdminToken(std::string_view service_id) { return state_->MintAdmin(service_id); }
Result<std::string> Standin::IssueToken(const nlohmann::ordered_json& claims) { return state_->Mint(claims); }

void Standin::RevokeAdminTokens() {
  std::lock_guard lock(state_->mu);
  for (const auto& [jti, exp] : state_->admin_tokens) state_->revoked.insert(jti);
}

void Standin::Script(std::string method, std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->rest_scripts.push_back({std::move(method), std::move(path), std::move(answer)});
}

void Standin::ScriptGrpc(std::string method, ScriptedGrpcAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->grpc_scripts.push_back({std::move(method), std::move(answer)});
}

void Standin::ClearScripts() {
  std::lock_guard lock(state_->mu);
  state_->rest_scripts.clear();
  state_->grpc_scripts.clear();
}

std::size_t Standin::PushConfigNotice(const api::access::config::AffectedConfigsResponse& notice) {
  return state_->config_hub.Push(notice);
}
std::size_t Standin::PushPermissionNotice(const api::access::permission::AffectedEntitiesResponse& notice) {
  return state_->permission_hub.Push(notice);
}
std::size_t Standin::OpenConfigStreams() const { return state_->config_hub.Count(); }
std::size_t Standin::OpenPermissionStreams() const { return state_->permission_hub.Count(); }
std::size_t Standin::EndConfigStreams(const grpc::Status& status) { return state_->config_hub.End(status); }
std::size_t Standin::EndPermissionStreams(const grpc::Status& status) { return state_->permission_hub.End(status); }
std::size_t Standin::PermissionSubscriptions() const { return state_->permission_hub.Opened(); }

std::vector<api::router::registry::RegisterServiceRequest> Standin::Registrations() const {
  std::lock_guard lock(state_->mu);
  return state_->registrations;
}
std::vector<api::router::registry::UnregisterServiceRequest> Standin::Unregistrations() const {
  std::lock_guard lock(state_->mu);
  return state_->unregistrations;
}
std::vector<api::access::serviceregistry::HeartbeatInfo> Standin::Heartbeats() const {
  std::lock_guard lock(state_->mu);
  return state_->heartbeats;
}
std::vector<JoinRecord> Standin::Joins() const {
  std::lock_guard lock(state_->mu);
  return state_->joins;
}
std::vector<RequestRecord> Standin::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

api::access::serviceregistry::HeartbeatInfo Standin::Topology() const { return state_->CurrentTopology(); }

void Standin::State::RecordHeartbeat(api::access::serviceregistry::HeartbeatInfo info) {
  std::lock_guard lock(mu);
  for (auto service : info.services()) {
    if (service.last_heartbeat() == 0) service.set_last_heartbeat(NowMillis());
    auto key = std::make_pair(service.service_id(), service.node_id());
    if (!topology.contains(key)) topology_order.push_back(key);
    topology[std::move(key)] = std::move(service);
  }
  heartbeats.push_back(std::move(info));  // as received
}

api::access::serviceregistry::HeartbeatInfo Standin::State::CurrentTopology() const {
  api::access::serviceregistry::HeartbeatInfo out;
  std::lock_guard lock(mu);
  for (const auto& key : topology_order) *out.add_services() = topology.at(key);
  return out;
}

void Standin::PutUser(accessclient::models::UserResponse user, std::string password) {
  std::lock_guard lock(state_->mu);
  std::string name = user.UserName;
  state_->users[name] = StoredUser{std::move(user), std::move(password)};
}

void Standin::PutGroup(accessclient::models::Group group) {
  std::lock_guard lock(state_->mu);
  std::string name = group.GroupName;
  state_->groups[name] = std::move(group);
}

void Standin::PutPermission(accessclient::models::PermissionsResponse permission) {
  std::lock_guard lock(state_->mu);
  std::string name = permission.Name;
  state_->permissions[name] = std::move(permission);
}

void Standin::PutConfig(std::string key, std::string config) {
  std::lock_guard lock(state_->mu);
  auto& entry = state_->configs[key];
  entry.set_configkey(key);
  entry.set_config(std::move(config));
  entry.set_revision(entry.revision() + 1);
}

std::optional<api::access::config::ConfigModel> Standin::Config(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->configs.find(key);
  if (it == state_->configs.end()) return std::nullopt;
  return it->second;
}

}  // namespace zv::testing::standin
