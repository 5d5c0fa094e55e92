#include "event/cache/domain/domain.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "event/httpclient/depotrix/testing/fake_client.h"
#include "platform/testing/sync.h"

namespace zv::event::cache::domain {
namespace {

using namespace std::chrono_literals;
namespace depotrix = httpclient::depotrix;
using depotrix::testing::FakeDepotrixClient;
using platform::testing::Eventually;

class DomainCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<Cache> Start(std::chrono::nanoseconds interval) {
    return NewDomainCache(owned_.Get(), {fake_, logger_, interval, 10ms, nullptr});
  }

  std::shared_ptr<FakeDepotrixClient> fake_ = std::make_shared<FakeDepotrixClient>();
  std::shared_ptr<commons::log::testing::RecordingLogger> logger_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  depotrix::testing::OwnedContext owned_;
};

TEST_F(DomainCacheTest, ReadsBeforeAndAfterTheFirstFill) {
  fake_->QueueDomains(Fail(zv::Error("unreachable")));
  fake_->QueueDomains(Fail(zv::Error("unreachable")));
  fake_->SetDomains(std::vector<depotrix::Domain>{
      {"artifacts", "Artifacts", "zvdp", {{"deployed", "Deployed", "", "{\"a\":1}"}}},
      {"builds", "Builds", "zvdp", {}},
      {"artifacts", "Artifacts again", "zvdp", {}}});
  // Interval 0 first: nothing starts, and the cache answers as unfilled.
  auto unfilled = Start(0s);
  EXPECT_EQ(fake_->DomainsCalls(), 0);
  auto before = unfilled->GetDomainById("artifacts");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "Domain cache not initialized.");
  EXPECT_NE(before.error().As<EmptyCacheError>(), nullptr);
  ASSERT_FALSE(unfilled->GetDomains());

  auto cache = Start(1h);
  ASSERT_TRUE(Eventually([&] { return cache->GetDomains().has_value(); }));
  EXPECT_EQ(fake_->DomainsCalls(), 3);
  auto list = cache->GetDomains();
  ASSERT_EQ(list->size(), 3u) << "the list keeps both domains of one id";
  EXPECT_EQ(cache->GetDomainById("artifacts")->Name, "Artifacts again");
  auto unknown = cache->GetDomainById("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "Domain with id 'nope' was not found.");
  ASSERT_NE(unknown.error().As<NotFoundError>(), nullptr);
  EXPECT_EQ(unknown.error().As<NotFoundError>()->domainId, "nope");
}

TEST_F(DomainCacheTest, AnEmptyListStillFills) {
  fake_->SetDomains(std::vector<depotrix::Domain>{});
  auto cache = Start(1h);
  ASSERT_TRUE(Eventually([&] { return cache->GetDomains().has_value(); }));
  EXPECT_TRUE(cache->GetDomains()->empty());
}

TEST(DomainJsonTest, KeysAndOmissions) {
  const Domain full{"artifacts", "Artifacts", "zvdp",
                    std::make_shared<std::vector<EventType>>(std::vector<EventType>{
                        {"deployed", "Deployed", "a deploy", "{}"}, {"deleted", "Deleted", "", "{}"}})};
  EXPECT_EQ(ToJson(full).dump(),
            "{\"id\":\"artifacts\",\"name\":\"Artifacts\",\"service\":\"zvdp\",\"event_types\":["
            "{\"id\":\"deployed\",\"name\":\"Deployed\",\"description\":\"a deploy\",\"payload_sample\":\"{}\"},"
            "{\"id\":\"deleted\",\"name\":\"Deleted\",\"payload_sample\":\"{}\"}]}");
  const Domain bare{"b", "B", "zvdp", nullptr};
  EXPECT_EQ(ToJson(bare).dump(), "{\"id\":\"b\",\"name\":\"B\",\"service\":\"zvdp\"}");
}

}  // namespace
}  // namespace zv::event::cache::domain
