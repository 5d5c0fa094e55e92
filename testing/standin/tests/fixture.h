// A stand-in on an ephemeral loopback port with clients for both protocols.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/client/client.h"
#include "platform/testing/sync.h"
#include "testing/standin/standin.h"

namespace zv::testing::standin {

inline constexpr char kJoinKeyHex[] = "00112233445566778899aabbccddeeff";
inline constexpr char kAdminPassword[] = "test-admin-password";

class StandinFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartStandin({}); }
  void TearDown() override { standin_.reset(); }

  // Restarts the stand-in with `change` applied to the test options.
  void StartStandin(const std::function<void(Options&)>& change);

  // A service join token for `service_id`, issued `age` ago.
  std::string JoinToken(const std::string& service_id,
                        std::chrono::milliseconds age = std::chrono::milliseconds(0)) const;
  // An admin token obtained through the service join.
  std::string AdminToken();

  platform::http::ClientResponse Get(const std::string& path, const std::string& bearer = "");
  platform::http::ClientResponse Post(const std::string& path, const std::string& body,
                                      const std::string& bearer = "",
                                      const std::string& content_type = "application/json");
  // A client context carrying `bearer` as admin token (none when empty).
  std::unique_ptr<grpc::ClientContext> Call(const std::string& bearer) const;

  std::unique_ptr<Standin> standin_;
  std::unique_ptr<platform::http::Client> http_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Polls a condition with a deadline; for the tests that include this file.
using platform::testing::Eventually;

}  // namespace zv::testing::standin
