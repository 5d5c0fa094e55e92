#include "metadata/model/server/server.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::server {
namespace {

TEST(ServerRecordsTest, ServerRoundTrip) {
  model::records::MetadataServer row;
  row.Id = "node";
  row.Created = 1000;
  row.Modified = 2000;
  row.Version = "7.1";
  row.LastHeartbeat = 0;  // the epoch, and back to 0
  row.BaseUrl = "http://r";
  row.NodeUniqueId = 42;
  auto s = FromServerDaoModel(row);
  EXPECT_EQ(util::jobs::UnixMillis(s.Created), 1000);
  EXPECT_EQ(util::jobs::UnixMillis(s.LastHeartbeat), 0);
  auto back = s.ToDaoModel();
  EXPECT_EQ(back.Values(), row.Values());
}

TEST(ServerRecordsTest, SharedConfigHandsItsBytesOver) {
  SharedConfig c;
  c.Id = 3;
  c.ConfigName = "service_id";
  c.Modified = util::jobs::TimeFromUnixMillis(55);
  c.Data = platform::sql::Bytes{std::string(1 << 20, 'x')};
  const char* bytes = c.Data.data.data();
  auto copied = c.ToDaoModel();
  EXPECT_EQ(copied.Data, c.Data);
  EXPECT_EQ(copied.Modified, 55);
  auto moved = std::move(c).ToDaoModel();
  EXPECT_EQ(moved.Data.data.data(), bytes);  // the same buffer
  EXPECT_EQ(moved.ConfigName, "service_id");
}

TEST(ServerRecordsTest, BundleRequestKeys) {
  auto body = common::Json::parse(R"({"parameters":{"configuration":true,
      "logs":{"include":true,"start_date":"2024-01-01","end_date":"2024-01-02"},
      "system":false,"thread_dump":{"count":3,"interval":500}}})");
  auto req = BundleRequest::FromJson(body);
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  ASSERT_NE((*req)->Parameters, nullptr);
  const auto& p = *(*req)->Parameters;
  EXPECT_TRUE(p.Configuration);
  ASSERT_NE(p.Logs, nullptr);
  EXPECT_EQ(p.Logs->StartDate, "2024-01-01");
  EXPECT_EQ(p.Logs->EndDate, "2024-01-02");
  ASSERT_NE(p.ThreadDump, nullptr);
  EXPECT_EQ(p.ThreadDump->Count, 3);
  EXPECT_EQ(p.ThreadDump->Interval, 500);
  EXPECT_EQ((*req)->ToJson(), body);

  auto wrong = BundleRequest::FromJson(common::Json::parse(R"({"parameters":{"system":"yes"}})"));
  EXPECT_FALSE(wrong.has_value());
  auto empty = BundleRequest::FromJson(common::Json::parse("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->Parameters, nullptr);
}

}  // namespace
}  // namespace zv::metadata::model::server
