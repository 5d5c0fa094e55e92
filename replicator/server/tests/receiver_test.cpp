// The receiving endpoints, called directly.
#include <gtest/gtest.h>

#include <thread>

#include "platform/http/testing/recorder.h"
#include "replicator/blob/records.h"
#include "replicator/log/testing/capture.h"
#include "replicator/server/tests/fixture.h"

namespace zv::replicator::server {
namespace {

using testing::Bytes;
using zv::platform::digest::Sha256Hex;
namespace http = zv::platform::http;
using http::testing::ResponseRecorder;

class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest() {
    s_.TransactionsDir = dir_.Path() + "/tx";
    std::filesystem::create_directories(s_.TransactionsDir);
    s_.Traffic = [this](traffic::TrafficEvent e) {
      std::lock_guard lock(mu_);
      traffic_.push_back(e.BytesTransferred);
    };
  }

  int Call(void (Server::*handler)(http::ResponseWriter&, http::Request&) const, http::Header h, std::string body,
           std::string* out = nullptr) {
    auto r = http::testing::MakeRequest("POST", "/x", h, std::move(body));
    r.SetPeer("10.1.2.3:4000", "127.0.0.1:1", false);
    ResponseRecorder w;
    (s_.*handler)(w, r);
    if (out) *out = w.Body();
    return w.StatusCode();
  }

  int V1(const std::string& txid, const std::string& sizes, const std::string& sums, std::string body) {
    http::Header h;
    if (!txid.empty()) h.Set("X-Zvrp-Txid", txid);
    h.Set("X-Multi-Upload-Sizes", sizes);
    h.Set("X-Multi-Upload-Checksums", sums);
    h.Set("X-Multi-Upload-Path", "repo/f");
    return Call(&Server::OnBulkPartUpload, h, std::move(body));
  }

  int V2(const std::string& txid, const std::string& meta_size, std::string body) {
    http::Header h;
    h.Set("X-Zvrp-Txid", txid);
    h.Set("X-Multi-Upload-Meta-Size", meta_size);
    return Call(&Server::OnBulkPartUploadV2, h, std::move(body));
  }

  std::string Existing(const std::string& txid, int* status = nullptr) {
    http::Header h;
    h.Set("X-Zvrp-Txid", txid);
    std::string body;
    int st = Call(&Server::OnExistingParts, h, "", &body);
    if (status) *status = st;
    return body;
  }

  std::vector<std::int64_t> Traffic() {
    std::lock_guard lock(mu_);
    return traffic_;
  }

  log::testing::ScopedCapture capture_;
  zv::platform::testing::TempDir dir_{"zv-recv"};
  Server s_;
  std::mutex mu_;
  std::vector<std::int64_t> traffic_;  // guarded by mu_
};

TEST_F(ReceiverTest, BulkUploadsTable) {
  const std::string a = Bytes(1000, 1), b = Bytes(417, 2);
  const std::string sa = Sha256Hex(a), sb = Sha256Hex(b);
  std::string upper = sa;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string meta = blob::ToJson(blob::BulkUploadMeta{{1000, 417}, {sa, sb}, "p"}).dump();
  struct Case {
    const char* name;
    std::function<int(const std::string& txid)> call;
    int status;
    std::vector<std::string> stored;  // part files afterwards
    bool txdir_made;
    std::vector<std::int64_t> traffic;
  };
  const Case cases[] = {
      {"two parts", [&](auto& t) { return V1(t, "1000,417", sa + "," + sb, a + b); }, 200, {sa, sb}, true, {1417}},
      {"longer body: surplus ignored", [&](auto& t) { return V1(t, "1000", sa, a + "junk"); }, 200, {sa}, true, {1000}},
      {"shorter body", [&](auto& t) { return V1(t, "1000,417", sa + "," + sb, a + b.substr(1)); }, 500, {sa}, true, {1000}},
      {"capital checksum", [&](auto& t) { return V1(t, "1000", upper, a); }, 500, {}, true, {}},
      {"second part wrong", [&](auto& t) { return V1(t, "1000,417", sa + "," + sa, a + b); }, 500, {sa}, true, {1000}},
      {"empty sizes", [&](auto& t) { return V1(t, "", sa, a); }, 400, {}, false, {}},
      {"blank after comma", [&](auto& t) { return V1(t, "1000, 417", sa + "," + sb, a + b); }, 400, {}, false, {}},
      {"fewer sizes than checksums", [&](auto& t) { return V1(t, "1000", sa + "," + sb, a + b); }, 400, {}, false, {}},
      {"part above 1,000,000", [&](auto& t) { return V1(t, "1000001", sa, a); }, 400, {}, false, {}},
      {"missing txid", [&](auto&) { return V1("", "1000", sa, a); }, 400, {}, false, {}},
      {"txid ..", [&](auto&) { return V1("..", "1000", sa, a); }, 400, {}, false, {}},
      {"v2 two parts", [&](auto& t) { return V2(t, std::to_string(meta.size()), meta + a + b); }, 200, {sa, sb}, true, {1417}},
      {"v2 meta size 0", [&](auto& t) { return V2(t, "0", meta + a + b); }, 500, {}, false, {}},
      {"v2 meta one byte short", [&](auto& t) { return V2(t, std::to_string(meta.size() - 1), meta + a + b); }, 500, {}, false, {}},
      {"v2 body shorter than meta", [&](auto& t) { return V2(t, "100000", meta); }, 500, {}, false, {}},
      {"v2 negative meta size", [&](auto& t) { return V2(t, "-1", meta); }, 400, {}, false, {}},
      {"v2 meta above 1 MiB", [&](auto& t) { return V2(t, std::to_string((1 << 20) + 1), meta); }, 400, {}, false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      traffic_.clear();
    }
    const std::string txid = "tx" + std::to_string(n++);
    EXPECT_EQ(c.call(txid), c.status);
    EXPECT_EQ(Traffic(), c.traffic);
    EXPECT_EQ(std::filesystem::exists(s_.TxDir(txid)), c.txdir_made);
    std::vector<std::string> stored;
    if (c.txdir_made) {
      for (const auto& e : std::filesystem::directory_iterator(s_.TxDir(txid))) {
        if (e.is_regular_file()) stored.push_back(e.path().filename());
      }
      EXPECT_TRUE(std::filesystem::is_empty(s_.TxDir(txid) + "/temp"));
    }
    std::sort(stored.begin(), stored.end());
    auto want = c.stored;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored, want);
  }
}

TEST_F(ReceiverTest, ExistingPartsListsOnlyPartFiles) {
  int status = 0;
  EXPECT_EQ(Existing("unknown", &status), R"({"parts_checksums":null})");
  EXPECT_EQ(status, 200);
  std::filesystem::create_directories(s_.TxDir("t1") + "/temp");
  testing::WriteFile(s_.TxDir("t1") + "/reassembled.zip", "x");
  EXPECT_EQ(Existing("t1"), R"({"parts_checksums":null})");
  const std::string a = Bytes(10, 3);
  ASSERT_EQ(V1("t1", "10", Sha256Hex(a), a), 200);
  ASSERT_EQ(V1("t1", "10", Sha256Hex(a), a), 200);  // the same part twice: one file
  EXPECT_EQ(Existing("t1"), R"({"parts_checksums":[")" + Sha256Hex(a) + R"("]})");
  http::Header h;
  EXPECT_EQ(Call(&Server::OnExistingParts, h, ""), 400);
}

TEST_F(ReceiverTest, ConcurrentBulksOfTheSamePartNeverLeaveAWrongFile) {
  const std::string part = Bytes(200'000, 4);
  const std::string sum = Sha256Hex(part);
  for (int round = 0; round < 200; ++round) {
    const std::string txid = "race" + std::to_string(round);
    int st1 = 0, st2 = 0;
    std::thread t1([&] { st1 = V1(txid, "200000", sum, part); });
    std::thread t2([&] { st2 = V1(txid, "200000", sum, part); });
    t1.join();
    t2.join();
    ASSERT_EQ(st1, 200);
    ASSERT_EQ(st2, 200);
    ASSERT_EQ(Sha256Hex(testing::ReadFile(s_.TxDir(txid) + "/" + sum)), sum) << "round " << round;
    ASSERT_TRUE(std::filesystem::is_empty(s_.TxDir(txid) + "/temp"));
  }
}

TEST_F(ReceiverTest, CleanupRemovesEntriesFromTheThresholdOn) {
  const auto root = s_.TransactionsDir;
  std::filesystem::create_directories(root + "/old/temp");
  std::filesystem::create_directories(root + "/young");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/old").c_str(), &st), 0);
  const auto old_mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Make "young" one second younger than "old".
  timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/young").c_str(), times, 0), 0);
  CleanTxDir(root, std::chrono::seconds(100), old_mtime + std::chrono::seconds(100));
  EXPECT_FALSE(std::filesystem::exists(root + "/old"));
  EXPECT_TRUE(std::filesystem::exists(root + "/young"));
  // A job with interval 0 never cleans; destroying it joins its thread.
  StartTxDirCleanUpJob(0, 0, root).reset();
  EXPECT_TRUE(std::filesystem::exists(root + "/young"));
  CleanTxDir(root + "/missing", std::chrono::seconds(1), std::chrono::system_clock::now());
  EXPECT_TRUE(capture_->Has(log::Op::kError, "Failed reading tx dir: "));
}

}  // namespace
}  // namespace zv::replicator::server
