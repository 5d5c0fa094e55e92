#include "event/cache/baseurl/baseurl.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "event/httpclient/depotrix/testing/fake_client.h"
#include "platform/testing/sync.h"

namespace zv::event::cache::baseurl {
namespace {

using namespace std::chrono_literals;
using httpclient::depotrix::testing::FakeDepotrixClient;
using platform::testing::Eventually;

class BaseUrlCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDepotrixClient> fake_ = std::make_shared<FakeDepotrixClient>();
  std::shared_ptr<commons::log::testing::RecordingLogger> logger_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  httpclient::depotrix::testing::OwnedContext owned_;
};

TEST_F(BaseUrlCacheTest, EmptyUntilFilledThenReplacedByEachRefresh) {
  fake_->QueueBaseUrl(Fail(zv::Error("unreachable")));
  fake_->SetBaseUrl(std::string("https://one.example"));
  auto cache = NewBaseUrlCache(owned_.Get(), {fake_, logger_, 10ms, 10ms, nullptr});
  ASSERT_TRUE(Eventually([&] { return cache->Get() == "https://one.example"; }));
  EXPECT_TRUE(logger_->Has("Base URL cache is not updated because of error: unreachable"));
  fake_->SetBaseUrl(std::string(""));  // an empty answer is stored like any other
  EXPECT_TRUE(Eventually([&] { return cache->Get().empty(); }));
}

TEST_F(BaseUrlCacheTest, IntervalZeroStartsNothing) {
  fake_->SetBaseUrl(std::string("https://one.example"));
  auto cache = NewBaseUrlCache(owned_.Get(), {fake_, logger_, 0s, 10ms, nullptr});
  EXPECT_EQ(fake_->BaseUrlCalls(), 0);
  EXPECT_EQ(cache->Get(), "");
  EXPECT_TRUE(logger_->Has("BaseURL cache synchronization is disabled (interval <= 0)"));
}

}  // namespace
}  // namespace zv::event::cache::baseurl
