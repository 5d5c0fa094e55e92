// zv-standin: plays the access service and the repository server for a
// local node, where the platform's defaults expect them (the access service
// under "/access" on port 8040, the repository server under "/depotrix" on
// port 8081; every port serves REST and gRPC), and can register itself with
// a router the way the node's services do.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/strings/strings.h"
#include "testing/standin/standin.h"

namespace {

using zv::testing::standin::Options;
using zv::testing::standin::Standin;
namespace registry = zv::api::router::registry;

std::atomic<bool> g_stopping{false};

constexpr char kUsage[] =
    "usage: zv-standin [options]\n"
    "  --join-key-file PATH        the node's join key (hexadecimal); without it joins are refused\n"
    "  --host HOST                 address to listen on (default 127.0.0.1)\n"
    "  --access-port N             access service port (default 8040)\n"
    "  --repository-port N         repository server port (default 8081)\n"
    "  --node-port N               one more port serving everything, as a router's entry point would (0: none)\n"
    "  --admin-password-file PATH  repository administrator password; created with a random one when missing\n"
    "  --repository-folder PATH    files of the repository server by repository path (path tokens,\n"
    "                              binaries by SHA-256, storage information, deploys)\n"
    "  --tls-enabled               tell joining routers that the external entry point serves TLS\n"
    "  --call-check-url            call the connectivity check URL of router joins\n"
    "  --control                   serve the test controls under /_standin\n"
    "  --revocable-expiry-seconds N  tokens living this long or longer are revocable (default 3600)\n"
    "  --register-router HOST:PORT register with this router's registry (retried for 120 s)\n"
    "  --node-id ID                node id for that registration (default standin-node)\n"
    "  --replicator-etc DIR        write a replicator's connection file into DIR, as the repository server does\n";

std::string Now() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

void Log(std::string_view line) {
  std::fprintf(stderr, "%s [standin] %.*s\n", Now().c_str(), static_cast<int>(line.size()), line.data());
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = std::string(zv::platform::strings::Trim(ss.str(), " \t\r\n"));
  return true;
}

// Reads the password, or creates the file (0600) with a random one.
bool AdminPassword(const std::string& path, std::string& out) {
  if (ReadFile(path, out) && !out.empty()) return true;
  unsigned char raw[18];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  out.clear();
  for (unsigned char c : raw) out += kAlphabet[c % 62];
  const mode_t old = umask(077);
  std::ofstream file(path, std::ios::trunc);
  umask(old);
  file << out << "\n";
  return static_cast<bool>(file);
}

// Registers the stand-in's paths with a router, retrying while it is not up.
void RegisterWithRouter(const std::string& target, const registry::RegisterServiceRequest& req) {
  auto stub = registry::ServiceResource::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    registry::RegisterServiceResponse resp;
    auto st = stub->RegisterService(&ctx, req, &resp);
    if (st.ok()) {
      Log("registered with the router at " + target);
      return;
    }
    if (g_stopping) return;
    if (std::chrono::steady_clock::now() >= give_up) {
      Log("failed registering with the router at " + target + ": " + st.error_message());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

int Port(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return (*end == '\0' && v >= 0 && v <= 65535) ? static_cast<int>(v) : -1;
}

}  // namespace

// The connection file a repository server leaves for its replicator: base
// URL, a bearer token signed here, the node id. Written whole, then renamed.
bool WriteReplicatorConnection(Standin& s, const std::string& etc, const std::string& base_url,
                               const std::string& node_id) {
  auto token = s.IssueAdminToken("zvrp@" + s.RepositoryServiceId().substr(s.RepositoryServiceId().find('@') + 1));
  if (!token) return false;
  const std::string path = etc + "/replicator.depotrix.yaml";
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    ::chmod(tmp.c_str(), 0600);
    out << "baseUrl: " << base_url << "\naccessToken: " << *token << "\ndtxNodeId: " << node_id << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int main(int argc, char** argv) {
  Options opts;
  opts.log = Log;
  std::string host = "127.0.0.1", join_key_file, password_file, router, node_id = "standin-node", replicator_etc;
  int access_port = 8040, repository_port = 8081, node_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--join-key-file") join_key_file = value();
    else if (arg == "--host") host = value();
    else if (arg == "--access-port") access_port = Port(value());
    else if (arg == "--repository-port") repository_port = Port(value());
    else if (arg == "--node-port") node_port = Port(value());
    else if (arg == "--admin-password-file") password_file = value();
    else if (arg == "--repository-folder") opts.repository_folder = value();
    else if (arg == "--tls-enabled") opts.tls_enabled = true;
    else if (arg == "--call-check-url") opts.call_check_url = true;
    else if (arg == "--control") opts.control_paths = true;
    else if (arg == "--revocable-expiry-seconds") opts.revocable_expiry_threshold = std::stoll(value());
    else if (arg == "--register-router") router = value();
    else if (arg == "--node-id") node_id = value();
    else if (arg == "--replicator-etc") replicator_etc = value();
    else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (access_port < 0 || repository_port < 0 || node_port < 0) {
    std::cerr << "invalid port\n" << kUsage;
    return 2;
  }
  if (!join_key_file.empty() && !ReadFile(join_key_file, opts.join_key_hex)) {
    std::cerr << "cannot read the join key file " << join_key_file << "\n";
    return 2;
  }
  if (opts.join_key_hex.empty()) Log("no join key given: joins will be refused");
  if (!password_file.empty() && !AdminPassword(password_file, opts.admin_password)) {
    std::cerr << "cannot read or create the admin password file " << password_file << "\n";
    return 2;
  }
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  opts.addresses = {h + ":" + std::to_string(access_port), h + ":" + std::to_string(repository_port)};
  if (node_port > 0) opts.addresses.push_back(h + ":" + std::to_string(node_port));

  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto standin = Standin::Start(opts);
  if (!standin) {
    std::cerr << "could not start the stand-in: " << standin.error().Text() << "\n";
    return 1;
  }
  auto& s = **standin;
  const auto addresses = s.Addresses();
  Log("access service: http://" + addresses[0] + "/access (gRPC on the same port)");
  Log("repository server: http://" + addresses[1] + "/depotrix");
  if (!replicator_etc.empty() && !WriteReplicatorConnection(s, replicator_etc, "http://" + addresses[1] + "/depotrix", node_id)) {
    std::cerr << "cannot write the replicator connection file into " << replicator_etc << "\n";
    return 1;
  }
  std::thread registration;
  if (!router.empty()) {
    // To the ports actually bound, for when 0 was asked.
    registration = std::thread(RegisterWithRouter, router, s.RouterRegistration(node_id));
  }
  int sig = 0;
  sigwait(&signals, &sig);
  Log("stopping");
  g_stopping = true;
  s.Stop();
  if (registration.joinable()) registration.join();
  return 0;
}
