#include "router/utils/nodeinfo/nodeinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"

namespace zv::router::utils::nodeinfo {
namespace {

namespace fs = std::filesystem;

class ServiceIdFileTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/service.id";
    ::unsetenv("ZV_ROUTER_SERVICE_ID");
  }
  void TearDown() override {
    ::unsetenv("ZV_ROUTER_SERVICE_ID");
  }
  std::string Read() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& s) { std::ofstream(path_) << s; }
  platform::testing::TempDir tmp_{"router-nodeinfo"};
  const std::string dir_ = tmp_.Path();
  std::string path_;
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(ServiceIdFileTest, GeneratedOnceThenStable) {
  auto first = GetOrGenerateServiceId(ctx_, path_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->ServiceType, "zvgw");
  EXPECT_THAT(first->InstanceId, testing::MatchesRegex("[0-9a-hjkmnp-tv-z]{26}"));
  EXPECT_EQ(Read(), first->GetFormatName());  // no line end
  auto second = GetOrGenerateServiceId(ctx_, path_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetFormatName(), first->GetFormatName());
}

TEST_F(ServiceIdFileTest, FileIsTrimmedAndBlankFileReplaced) {
  Write(" zvgw@abc\n");
  EXPECT_EQ(GetOrGenerateServiceId(ctx_, path_)->GetFormatName(), "zvgw@abc");
  EXPECT_EQ(Read(), " zvgw@abc\n");  // never rewritten
  Write(" \n\t");
  auto id = GetOrGenerateServiceId(ctx_, path_);
  ASSERT_TRUE(id);
  EXPECT_EQ(Read(), id->GetFormatName());
}

TEST_F(ServiceIdFileTest, EnvironmentWinsAndIsNotWritten) {
  ::setenv("ZV_ROUTER_SERVICE_ID", "zvgw@abc", 1);
  Write("zvgw@fromfile");
  EXPECT_EQ(GetOrGenerateServiceId(ctx_, path_)->GetFormatName(), "zvgw@abc");
  EXPECT_EQ(Read(), "zvgw@fromfile");
}

TEST_F(ServiceIdFileTest, RefusedIds) {
  struct Case {
    const char* env;   // nullptr: from the file
    const char* file;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, "zvmt@abc", "provided service id has wrong service type: zvmt"},
      {"zvmt@abc", "", "provided service id has wrong service type: zvmt"},
      {nullptr, "abc", "invalid service id format: 'abc'"},
      {" zvgw@abc", "", "invalid service type: ' zvgw'"},
      {nullptr, "zvgw@a b", "invalid service instance id: 'a b'"},
  };
  for (const auto& c : cases) {
    if (c.env != nullptr) ::setenv("ZV_ROUTER_SERVICE_ID", c.env, 1);
    else ::unsetenv("ZV_ROUTER_SERVICE_ID");
    Write(c.file);
    auto id = GetOrGenerateServiceId(ctx_, path_);
    ASSERT_FALSE(id) << c.error;
    EXPECT_EQ(id.error().Text(), c.error);
    if (c.env == nullptr) {
      EXPECT_EQ(Read(), c.file);  // a foreign id is not replaced
    }
  }
}

TEST_F(ServiceIdFileTest, UnreadableAndUnwritable) {
  fs::create_directory(path_);  // a folder where the file belongs
  auto read = GetOrGenerateServiceId(ctx_, path_);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Text(), testing::StartsWith("failed reading from file: '" + path_ + "': "));
  auto write = GetOrGenerateServiceId(ctx_, dir_ + "/missing/service.id");
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().Text(), testing::StartsWith("failed writing to file: '" + dir_ + "/missing/service.id': "));
}

TEST(ParseServiceId, Grammar) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"zvmt@abc-1_X", ""},
      {"zvmt", "invalid service id format: 'zvmt'"},
      {"a@b@c", "invalid service id format: 'a@b@c'"},
      {"@abc", "invalid service type: ''"},
      {"zvmt@", "invalid service instance id: ''"},
      {"zv.mt@abc", "invalid service type: 'zv.mt'"},
      {"zvmt@abc\n", "invalid service instance id: 'abc\n'"},
  };
  for (const auto& c : cases) {
    auto id = ParseServiceId(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id);
      EXPECT_EQ(id->GetFormatName(), c.text);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zv::router::utils::nodeinfo
