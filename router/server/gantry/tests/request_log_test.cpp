#include "router/server/gantry/request_log.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_dir.h"

namespace zv::router::server::gantry {
namespace {

namespace stdfs = std::filesystem;

TEST(RequestLogLineTest, IsTheRecordWithLevelMessageAndTimeAfterIt) {
  const std::time_t now = 1797560000;
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[40];
  std::string want_time(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm));
  want_time.insert(want_time.size() - 2, ":");
  const std::string cases[] = {
      "",
      R"("DownstreamStatus":200)",
      R"("ClientAddr":"127.0.0.1:5","RequestPath":"/a\"b\n","request_User-Agent":"caf)" "\xC3\xA9" R"(")",
  };
  for (const auto& members : cases) {
    SCOPED_TRACE(members);
    std::string line;
    AppendRequestLogLine(line, members, now);
    // What the document-built line was: the record, then the three members.
    auto doc = nlohmann::ordered_json::parse("{" + members + "}");
    doc["level"] = "info";
    doc["msg"] = "";
    doc["time"] = want_time;
    EXPECT_EQ(line, doc.dump(-1, ' ', false) + "\n");
  }
}

class RequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<commons::sawmill::Logger>();
    sink_->Filename = dir_ + "/router-request.log";
    sink_->BackupDir = dir_ + "/archived";
    sink_->MaxSize = 1;
  }

  // Every line of the live file and its backups.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }
  size_t Files() {
    size_t n = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_)) n += e.is_regular_file();
    return n;
  }

  zv::platform::testing::TempDir temp_dir_{"zv-request-log"};
  const std::string dir_ = temp_dir_.Path();
  std::shared_ptr<commons::sawmill::Logger> sink_;
};

// Writers on more threads than buffers, rotations by size and on demand,
// then a stop: every line is in some file, whole, once.
TEST_F(RequestLogTest, NothingIsLostAcrossRotationsAndStop) {
  RequestLog::Options options;
  options.flush_bytes = 4096;
  options.max_bytes = 32 * 1024;
  options.buffers = 3;
  RequestLog log(sink_, options);
  constexpr int kThreads = 8, kLines = 2500;
  const std::string pad(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        log.Write(R"("T":)" + std::to_string(t) + R"(,"I":)" + std::to_string(i) + R"(,"P":")" + pad + "\"");
        if (t == 0 && i % 500 == 0) {
          EXPECT_TRUE(log.Rotate());
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  log.Stop();
  std::set<std::pair<int, int>> seen;
  const auto lines = Lines();
  for (const auto& line : lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 80);
    EXPECT_TRUE(seen.emplace(j["T"].get<int>(), j["I"].get<int>()).second);
  }
  EXPECT_EQ(lines.size(), size_t{kThreads} * kLines);
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
  EXPECT_GT(Files(), 5u);  // it did rotate
}

TEST_F(RequestLogTest, FlushWritesWhatIsBufferedAndLinesAfterStopGoOutAtOnce) {
  RequestLog log(sink_);
  log.Write(R"("A":1)");
  EXPECT_TRUE(Lines().empty() || Lines().size() == 1);  // the writer may have been quicker
  log.Flush();
  ASSERT_EQ(Lines().size(), 1u);
  log.Stop();
  log.Write(R"("A":2)");
  EXPECT_EQ(Lines().size(), 2u);
  log.Stop();  // twice is harmless
}

}  // namespace
}  // namespace zv::router::server::gantry
