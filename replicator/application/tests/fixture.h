// A scripted repository server and a replicator configuration around it.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/sysconfig/testing/product_home.h"
#include "platform/http/server/server.h"
#include "platform/testing/temp_dir.h"
#include "replicator/config/config.h"

namespace zv::replicator::application::testing {

struct Answer {
  int status;
  std::string body;
};

struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
};

// Answers each request with the next scripted answer (the last repeats).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    zv::platform::http::ServerOptions o;
    server_ = std::make_unique<zv::platform::http::Server>(
        o, [this](zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) {
          auto body = r.Body().ReadAll(1 << 20);
          Answer a;
          {
            std::lock_guard lock(mu_);
            seen_.push_back({r.Method(), r.Target(), r.Headers().Get("Authorization"), body ? *body : ""});
            a = answers_[std::min(next_++, answers_.size() - 1)];
          }
          w.WriteHeader(a.status);
          (void)w.Write(a.body);
        });
    if (!server_->Start()) throw std::runtime_error("scripted server did not start");
  }
  ~ScriptedServer() { (void)server_->Stop(std::chrono::seconds(5)); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
  std::size_t next_ = 0;     // guarded by mu_
  std::vector<Seen> seen_;   // guarded by mu_
  std::unique_ptr<zv::platform::http::Server> server_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A replicator configuration whose connection file names `base_url`.
struct Site {
  explicit Site(const std::string& base_url, const std::string& token = "t0ken", const std::string& system_yaml = "") {
    std::filesystem::create_directories(Etc());
    WriteConnection(base_url, token);
    WriteFile(dir.Path() + "/system.yaml", system_yaml);
    cfg = config::NewAppConfig(Etc(), dir.Path() + "/data", dir.Path() + "/system.yaml",
                               [](std::chrono::milliseconds) {});
  }
  std::string Etc() const { return dir.Path() + "/etc"; }
  void WriteConnection(const std::string& base_url, const std::string& token) const {
    WriteFile(Etc() + "/replicator.depotrix.yaml",
              "baseUrl: " + base_url + "\naccessToken: " + token + "\ndtxNodeId: node-1\n");
  }
  commons::sysconfig::testing::ScopedEnv env;
  zv::platform::testing::TempDir dir{"zv-rpapp"};
  std::shared_ptr<config::AppConfig> cfg;
};

}  // namespace zv::replicator::application::testing
