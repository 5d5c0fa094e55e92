// Replicator programs as a user starts them, each with its own stand-in as
// repository server, and the calls a repository server makes to them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/digest/sha256.h"
#include "platform/io/io.h"
#include "platform/testing/bytes.h"
#include "platform/testing/temp_dir.h"
#include "replicator/application/tests/fixture.h"
#include "replicator/blob/blob.h"
#include "replicator/blob/records.h"
#include "replicator/services/http_client.h"
#include "testing/process/process.h"
#include "testing/standin/standin.h"

namespace zv::replicator::application::testing {

namespace proc = zv::testing::process;
inline constexpr std::size_t kMB = 1'000'000;

// One site: a stand-in with its repository folder and a replicator whose
// blob store is `store` ("fs" or "depo", the stand-in).
struct Replicator {
  // What a test sets before the program starts: more environment (the
  // configuration's variables) and answers its stand-in gives.
  struct Setup {
    std::vector<std::string> env;
    std::function<void(zv::testing::standin::Standin&)> site;
  };
  // `launcher` goes in front of the program's path (prlimit, unshare ...);
  // "{}" in its last word stands for the path instead.
  explicit Replicator(const std::string& store, std::vector<std::string> launcher = {}, Setup setup = {})
      : depo(store == "depo"), launcher_(std::move(launcher)), env_(std::move(setup.env)) {
    zv::testing::standin::Options so;
    so.repository_folder = home.Path() + "/repository";
    std::filesystem::create_directories(so.repository_folder);
    auto s = zv::testing::standin::Standin::Start(so);
    if (!s) throw std::runtime_error(s.error().Text());
    site = std::move(*s);
    auto t = site->IssueAdminToken("zvrp@e2e");
    if (!t) throw std::runtime_error(t.error().Text());
    token = *t;
    if (setup.site) setup.site(*site);
    port = proc::FreePort();
    profiling_port = proc::FreePort();
    const std::string etc = home.Path() + "/var/etc";
    std::filesystem::create_directories(etc + "/replicator");
    WriteFile(etc + "/system.yaml", "router:\n  enabled: false\nreplicator:\n  port: " + std::to_string(port) +
                                        "\n  blobStoreType: " + store + "\n  profiling:\n    port: " +
                                        std::to_string(profiling_port) + "\n");
    WriteFile(etc + "/replicator/replicator.depotrix.yaml",
              "baseUrl: " + site->RepositoryUrl() + "\naccessToken: " + token + "\ndtxNodeId: node\n");
    Start();
  }
  // Starts the program (again) on the same home and ports; each start logs
  // to a file of its own.
  void Start() {
    proc::Options o;
    o.argv = launcher_;
    if (!o.argv.empty() && o.argv.back().find("{}") != std::string::npos) {
      o.argv.back().replace(o.argv.back().find("{}"), 2, ZV_REPLICATOR_BINARY);
    } else {
      o.argv.push_back(ZV_REPLICATOR_BINARY);
    }
    o.env = {"ZV_PRODUCT_HOME=" + home.Path()};
    o.env.insert(o.env.end(), env_.begin(), env_.end());
    o.log_path = home.Path() + "/out-" + std::to_string(++starts_) + ".log";
    registered_before_ = Registrations();
    std::string error;
    process = proc::Process::Start(o, &error);
    if (!process) throw std::runtime_error(error);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Where the test sees a path of the program's: through the program's own
  // root when it mounts file systems of its own.
  std::string Seen(const std::string& path) const {
    return own_mounts ? "/proc/" + std::to_string(process->Pid()) + "/root" + path : path;
  }
  std::string Data() const { return home.Path() + "/var/data/replicator"; }
  std::string Store() const { return Data() + "/blobstore"; }
  std::string TxRoot() const { return Data() + "/tx"; }
  std::string ServiceLog() const { return proc::ReadFile(home.Path() + "/var/log/replicator-service.log"); }
  std::string TrafficLog() const { return home.Path() + "/var/log/replicator-traffic.log"; }
  void Put(const std::string& data) const {
    const std::string sum = zv::platform::digest::Sha256Hex(data);
    // Outside the replicated tree, so the target's copies are not the source's.
    const std::string dir = depo ? home.Path() + "/repository/incoming" : Store();
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/" + sum, data);
  }
  // The repository server holds the file at its path; a file store by its
  // checksum.
  bool Holds(const std::string& repo_path, const std::string& data) const {
    const std::string path = depo ? home.Path() + "/repository/" + repo_path
                                  : Seen(Store()) + "/" + zv::platform::digest::Sha256Hex(data);
    return std::filesystem::exists(path) && proc::ReadFile(path) == data;
  }
  // Bytes the traffic log counts for `action`.
  std::int64_t Traffic(const std::string& action) const {
    std::istringstream in(proc::ReadFile(TrafficLog()));
    std::int64_t sum = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("|" + action + "|") == std::string::npos) continue;
      sum += std::stoll(line.substr(line.rfind('|') + 1));
    }
    return sum;
  }
  // Serving, with the external client that this start's registration
  // creates.
  bool Ready() const {
    return process->WaitForPort(port) && proc::PollUntil([&] { return Registrations() > registered_before_; });
  }

  zv::platform::testing::TempDir home{"zv-rpe2e"};
  const bool depo;
  std::unique_ptr<zv::testing::standin::Standin> site;
  std::string token;
  int port = 0;
  int profiling_port = 0;
  std::unique_ptr<proc::Process> process;
  // The launcher gives the program a mount namespace of its own.
  bool own_mounts = false;

 private:
  // Registrations the service log tells of, over every start.
  std::size_t Registrations() const {
    const std::string log = ServiceLog();
    std::size_t n = 0;
    for (auto at = log.find("registered successfully"); at != std::string::npos;
         at = log.find("registered successfully", at + 1)) {
      ++n;
    }
    return n;
  }

  std::vector<std::string> launcher_;
  std::vector<std::string> env_;
  int starts_ = 0;
  std::size_t registered_before_ = 0;
};

inline std::string Bytes(std::size_t n, unsigned seed) { return zv::platform::testing::PseudoRandomBytes(n, seed); }

// "<status> <body>", or "transport: <error>".
inline std::string Post(const std::string& url, const std::string& body,
                        const std::map<std::string, std::string>& headers) {
  services::HttpClient client{services::TransportOptions{}};
  auto resp = client.DoRequest(
      "POST", url, [body]() -> zv::Result<std::unique_ptr<zv::platform::io::ReadCloser>> {
        return zv::platform::io::StringReader(body);
      },
      headers, 0, std::chrono::minutes(5));
  if (!resp) return "transport: " + resp.error().Text();
  auto text = zv::platform::io::ReadAll(*resp->body, 1 << 24);
  return std::to_string(resp->status) + " " + (text ? *text : "");
}

inline blob::BlobInfo Info(const Replicator& r, const std::string& data, const std::string& token) {
  const std::string answer = Post(r.Url() + "/api/v1/blobinfo/new",
                                  R"({"checksum":")" + zv::platform::digest::Sha256Hex(data) + R"("})",
                                  {{"Authorization", "Bearer " + token}});
  if (!answer.starts_with("200 ")) throw std::runtime_error("blob info: " + answer);
  auto j = nlohmann::json::parse(answer.substr(4));
  auto info = blob::BlobInfoFromJson(j["blob_info"]);
  if (!info) throw std::runtime_error(info.error().Text());
  return *info;
}

// Asks `src` to replicate `data` (stored at `src`) to `dst` at `path`, over
// the version `existing` that `dst` holds; `txid` resumes a transaction.
inline std::string Replicate(const Replicator& src, const Replicator& dst, const std::string& data,
                             const blob::BlobInfo& existing, const std::string& path, const std::string& txid = "") {
  blob::ReplicateRequest req{dst.Url(), "", Info(src, data, src.token), existing, path};
  std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + src.token},
                                                {"X-Auth-Token-Delegate", dst.token}};
  if (!txid.empty()) headers["X-Zvrp-Txid"] = txid;
  return Post(src.Url() + "/api/v1/replicate", blob::Encode(req), headers);
}

// The version a target that holds nothing has.
inline blob::BlobInfo Nothing() {
  return blob::BlobInfo{zv::platform::digest::Sha256Hex(""), std::make_shared<blob::Parts>(), "1"};
}

}  // namespace zv::replicator::application::testing
