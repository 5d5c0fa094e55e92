// A key service that attaches a fixed work token, for tests of the
// components that call the tracker.
#pragma once

#include <string>

#include "p2p/client/service/key_service.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::client::service::testing {

class FixedKeys final : public KeyService {
 public:
  explicit FixedKeys(std::string token = "work-token") : token_(std::move(token)) {}
  zv::Context AttachTokenToContext(const zv::Context& ctx) override {
    return platform::grpcutil::AppendToOutgoingMetadata(ctx, "system-auth", token_);
  }
  void Close(const zv::Context&) override {}
  zv::Status JoinDaemon(const zv::Context&) override { return zv::Ok(); }

 private:
  std::string token_;
};

}  // namespace zv::p2p::client::service::testing
