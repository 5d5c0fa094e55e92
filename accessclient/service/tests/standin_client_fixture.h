// A facade of the access client on the in-process stand-in of the access
// service, with an admin token of the given service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accessclient/service/access_client.h"
#include "testing/standin/standin.h"

namespace zv::accessclient::service {

class StandinClientFixture : public ::testing::Test {
 protected:
  explicit StandinClientFixture(std::string service_id) : service_id_(std::move(service_id)) {}

  void SetUp() override {
    zv::testing::standin::Options opts;
    opts.admin_password = "pw";
    auto s = zv::testing::standin::Standin::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    standin_ = std::move(*s);
    auto admin = standin_->IssueAdminToken(service_id_);
    ASSERT_TRUE(admin);
    client_ = NewAccessClientImpl(
        utils::credentials::NewCredentialsService(standin_->RepositoryUrl(), standin_->AccessUrl(), *admin),
        models::DefaultTraceIdSupplier());
  }
  void TearDown() override {
    (void)client_->Close();
    internal::ForgetProcessServices();
    standin_.reset();
  }

  const std::string service_id_;
  std::unique_ptr<zv::testing::standin::Standin> standin_;
  std::shared_ptr<AccessClient> client_;
};

}  // namespace zv::accessclient::service
