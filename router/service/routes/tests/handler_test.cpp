#include "router/service/routes/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "router/utils/fileutils/fileutils.h"

namespace zv::router::service::routes {
namespace {

namespace fs = std::filesystem;
namespace reg = ::zv::api::router::registry;
namespace model = ::zv::router::dao::model;

class RoutesHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
    auto home = utils::home::TryCreate();
    ASSERT_TRUE(home);
    home_ = *home;
    handler_ = NewHandler(utils::configmodel::Config{}, home_);
    marker_ = (fs::path(home_->RoutesDir()) / kMarkerFile).string();
  }
  void TearDown() override {
    ::unsetenv("ZV_PRODUCT_HOME");
  }

  // Puts the marker far in the past so that a touch shows without waiting.
  void AgeMarker() {
    std::ofstream(marker_, std::ios::app).close();
    fs::last_write_time(marker_, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  bool MarkerTouched() {
    return fs::exists(marker_) &&
           fs::last_write_time(marker_) > fs::file_time_type::clock::now() - std::chrono::hours(1);
  }

  model::LocalServicePtr Service(reg::EndpointProtocol protocol = reg::HTTP1) {
    model::RegisterServiceRequest r;
    r.set_service_id("zvmt@abc");
    r.set_node_id("node1");
    auto* ep = r.add_endpoints();
    ep->set_port(8086);
    ep->set_protocol(protocol);
    auto* p = ep->add_paths();
    p->set_match("/metadata/(.*)");
    p->set_replace("/$1");
    return model::NewLocalService(r);
  }

  zv::platform::testing::TempDir tmp_{"router-routes"};
  const std::string dir_ = tmp_.Path();
  utils::home::AppHomePtr home_;
  HandlerPtr handler_;
  std::string marker_;
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(RoutesHandlerTest, LocalRouteLifecycle) {
  const auto file = fs::path(home_->LocalRoutesDir()) / "zvmt_abc-node1.toml";
  ASSERT_TRUE(handler_->AddLocalServiceRoute(ctx_, *Service()));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(MarkerTouched());

  handler_->RemoveLocalServiceRoute(ctx_, "zvmt_abc-node1");
  EXPECT_FALSE(fs::exists(file));

  // Nothing to remove: the marker stays as it is.
  AgeMarker();
  handler_->RemoveLocalServiceRoute(ctx_, "zvmt_abc-node1");
  EXPECT_FALSE(MarkerTouched());
}

TEST_F(RoutesHandlerTest, UnsupportedProtocolWritesNothing) {
  AgeMarker();
  auto st = handler_->AddLocalServiceRoute(ctx_, *Service(static_cast<reg::EndpointProtocol>(3)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unsupported protocol '3'");
  EXPECT_TRUE(fs::is_empty(home_->LocalRoutesDir()));
  EXPECT_FALSE(MarkerTouched());
}

TEST_F(RoutesHandlerTest, UnhealthyRouteWrittenAndRemovedOnce) {
  const auto file = fs::path(home_->ServerRoutesDir()) / kUnhealthyNodeRouteFile;
  ASSERT_TRUE(handler_->CreateUnhealthyNodeRoute(ctx_));
  EXPECT_TRUE(fs::exists(file));
  AgeMarker();
  ASSERT_TRUE(handler_->CreateUnhealthyNodeRoute(ctx_));
  EXPECT_FALSE(MarkerTouched());

  handler_->RemoveUnhealthyNodeRoute(ctx_);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(MarkerTouched());
  AgeMarker();
  handler_->RemoveUnhealthyNodeRoute(ctx_);
  EXPECT_FALSE(MarkerTouched());
}

TEST_F(RoutesHandlerTest, ExternalRoutesRewrittenOnlyWhenChanged) {
  auto svc = std::make_shared<model::externalService>();
  svc->UniqueName = "zvmt_a";
  svc->PathToNodesMap["/m/(.*)"].push_back(
      std::make_shared<model::externalServiceNode>(model::externalServiceNode{"zvmt_a-n1", "n1", false, "10.0.0.1", 8082, false}));
  const model::ExternalServices services{svc};
  const auto file = fs::path(home_->ExternalRoutesDir()) / kExternalRoutesFile;

  EXPECT_EQ(handler_->SetExternalRoutesIfChanged(ctx_, services), true);
  AgeMarker();
  EXPECT_EQ(handler_->SetExternalRoutesIfChanged(ctx_, services), false);
  EXPECT_FALSE(MarkerTouched());

  // Deleted by hand: written again.
  fs::remove(file);
  EXPECT_EQ(handler_->SetExternalRoutesIfChanged(ctx_, services), true);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(MarkerTouched());

  // A different topology rewrites it.
  EXPECT_EQ(handler_->SetExternalRoutesIfChanged(ctx_, {}), true);
}

TEST_F(RoutesHandlerTest, ClearAllRoutesEmptiesTheThreeFoldersButKeepsTheMarker) {
  ASSERT_TRUE(handler_->CreateServerRoutes(ctx_));
  ASSERT_TRUE(handler_->AddLocalServiceRoute(ctx_, *Service()));
  ASSERT_TRUE(handler_->SetExternalRoutesIfChanged(ctx_, {}));
  fs::create_directory(fs::path(home_->LocalRoutesDir()) / "stray");
  ASSERT_TRUE(handler_->ClearAllRoutes(ctx_));
  for (const auto& d : {home_->ServerRoutesDir(), home_->LocalRoutesDir(), home_->ExternalRoutesDir()}) {
    EXPECT_TRUE(fs::is_empty(d)) << d;
  }
  EXPECT_TRUE(fs::exists(marker_));
}

TEST_F(RoutesHandlerTest, ClearAllRoutesStopsAtAMissingFolder) {
  fs::remove_all(home_->ServerRoutesDir());
  ASSERT_TRUE(handler_->AddLocalServiceRoute(ctx_, *Service()));
  EXPECT_FALSE(handler_->ClearAllRoutes(ctx_));
  // The later folders stay untouched.
  EXPECT_FALSE(fs::is_empty(home_->LocalRoutesDir()));
}

}  // namespace
}  // namespace zv::router::service::routes
