// The transfer endpoints as the fuzz targets call them: one Server over a
// file blob store in a private folder, with no HTTP clients (a request that
// passes its checks fails at its first call to a target) and a silent log.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/testing/recorder.h"
#include "platform/testing/temp_dir.h"
#include "replicator/log/log.h"
#include "replicator/server/server.h"

namespace zv::replicator::server::fuzzing {

inline Server& FuzzServer() {
  static zv::platform::testing::TempDir dir{"zv-fuzz-repl"};
  static std::shared_ptr<Server> server = [] {
    log::SetForTesting(log::NewDefaultLogger(0, [](std::string_view) {}));
    std::filesystem::create_directories(dir.Path() + "/blobstore");
    std::filesystem::create_directories(dir.Path() + "/tx");
    auto s = std::make_shared<Server>();
    s->Store = std::make_shared<store::FileBlobStore>(dir.Path() + "/blobstore");
    s->TransactionsDir = dir.Path() + "/tx";
    auto none = []() -> zv::Result<std::shared_ptr<const services::HttpClient>> {
      return zv::Fail(zv::Error("no clients while fuzzing"));
    };
    s->InternalClient = none;
    s->ExternalClient = none;
    s->ProgressInterval = std::chrono::milliseconds(1);
    s->KeepAliveInterval = std::chrono::milliseconds(1);
    return s;
  }();
  return *server;
}

// Runs `handler` of the server on a POST of `body` to `path`.
template <typename Handler>
int Call(Handler handler, const std::string& path, zv::platform::http::Header headers, std::string body) {
  auto request = zv::platform::http::testing::MakeRequest("POST", path, std::move(headers), std::move(body));
  zv::platform::http::testing::ResponseRecorder w;
  (FuzzServer().*handler)(w, request);
  return w.StatusCode();
}

}  // namespace zv::replicator::server::fuzzing
