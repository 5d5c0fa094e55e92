// The replicator program when things go wrong around it: the target or the
// sender killed in the middle of a transfer and started again, a target that
// goes silent, descriptors running out, a full disk.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/testing/sync.h"
#include "replicator/application/tests/programs.h"

namespace zv::replicator::application {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace proc = zv::testing::process;
using testing::Bytes;
using testing::kMB;
using testing::Nothing;
using testing::Post;
using testing::Replicate;
using testing::Replicator;

// The last value of `key` in a streamed answer's records.
std::string Field(const std::string& answer, const std::string& key) {
  std::string value;
  std::istringstream in(answer.substr(answer.find(' ') + 1));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains(key) && j[key].is_string()) value = j[key];
  }
  return value;
}

// The parts filed in the target's transactions, by name, with their sizes.
std::map<std::string, std::int64_t> Filed(const Replicator& r) {
  std::map<std::string, std::int64_t> parts;
  std::error_code ec;
  for (fs::directory_iterator tx(r.Seen(r.TxRoot()), ec), end; !ec && tx != end; tx.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator f(tx->path(), inner); !inner && f != end; f.increment(inner)) {
      std::error_code type;
      if (f->is_regular_file(type) && f->path().filename().string().size() == 64) {
        parts[f->path().filename().string()] = static_cast<std::int64_t>(f->file_size(type));
      }
    }
  }
  return parts;
}

// Waits (polling closely, a transfer on loopback is quick) until the target
// has filed a part.
bool WaitForAFiledPart(const Replicator& r) {
  return zv::platform::testing::Eventually([&] { return !Filed(r).empty(); }, 60s);
}

std::string Ping(const Replicator& r) { return Post(r.Url() + "/api/v1/ping", "", {}); }

std::int64_t Total(const std::map<std::string, std::int64_t>& parts) {
  std::int64_t sum = 0;
  for (const auto& [name, size] : parts) sum += size;
  return sum;
}

// A sender and a target on file stores, both serving.
class ReplicatorTwoSitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(src.Ready()) << src.process->Log();
    ASSERT_TRUE(dst.process->WaitForPort(dst.port)) << dst.process->Log();
  }
  // A file of `size` bytes the sender holds.
  std::string Held(std::size_t size, unsigned seed) {
    std::string data = Bytes(size, seed);
    src.Put(data);
    return data;
  }
  Replicator src{"fs"}, dst{"fs"};
};

TEST_F(ReplicatorTwoSitesTest, AResumeAfterTheTargetWasKilledSendsOnlyThePartsNotFiled) {
  const std::string data = Held(96 * kMB + 321, 11);

  auto first = std::async(std::launch::async, [&] { return Replicate(src, dst, data, Nothing(), "repo/big.bin"); });
  ASSERT_TRUE(WaitForAFiledPart(dst)) << dst.ServiceLog();
  ASSERT_TRUE(dst.process->Signal(SIGKILL));
  ASSERT_EQ(dst.process->Wait(), 128 + SIGKILL);
  const std::string answer = first.get();
  EXPECT_NE(answer.find(R"("error":"failed to upload file")"), std::string::npos) << answer;
  const std::string txid = Field(answer, "file_transaction_id");
  ASSERT_FALSE(txid.empty()) << answer;

  const auto filed = Filed(dst);
  ASSERT_FALSE(filed.empty());
  ASSERT_LT(Total(filed), static_cast<std::int64_t>(data.size())) << "every part was filed before the kill";
  // The killed program's traffic lines are set aside: what the log counts
  // next is the resume's alone.
  std::error_code ec;
  fs::rename(dst.TrafficLog(), dst.TrafficLog() + ".killed", ec);

  dst.Start();
  ASSERT_TRUE(dst.process->WaitForPort(dst.port)) << dst.process->Log();
  const std::string resumed = Replicate(src, dst, data, Nothing(), "repo/big.bin", txid);
  EXPECT_NE(resumed.find(R"("message":"OK")"), std::string::npos) << resumed;
  EXPECT_TRUE(dst.Holds("repo/big.bin", data));
  EXPECT_EQ(dst.process->Stop(SIGTERM), 0);
  EXPECT_EQ(dst.Traffic("UPLOAD"), static_cast<std::int64_t>(data.size()) - Total(filed)) << dst.ServiceLog();
  EXPECT_NE(src.ServiceLog().find("Resuming replicator transaction: " + txid), std::string::npos);
}

// The client names the transaction. The sender is killed during the bulks
// and started again; the client's repeat under its own id sends only what
// the target has not filed, and the target ends up with the whole file.
TEST_F(ReplicatorTwoSitesTest, AfterTheSenderWasKilledTheClientResumesUnderItsOwnId) {
  const std::string data = Held(96 * kMB + 7, 16);
  const std::string txid = zv::platform::digest::Sha256Hex(data) + "-chosen-by-the-client";

  auto first = std::async(std::launch::async, [&] { return Replicate(src, dst, data, Nothing(), "repo/big.bin", txid); });
  ASSERT_TRUE(WaitForAFiledPart(dst)) << dst.ServiceLog();
  ASSERT_TRUE(src.process->Signal(SIGKILL));
  ASSERT_EQ(src.process->Wait(), 128 + SIGKILL);
  const std::string cut = first.get();
  EXPECT_EQ(cut.find(R"("message":"OK")"), std::string::npos) << cut;
  // What the sender had written before it died still arrives: the target
  // files it before the count is taken.
  ASSERT_TRUE(proc::PollUntil([&] {
    const auto before = Filed(dst);
    std::this_thread::sleep_for(500ms);  // settled: nothing more filed over this while
    return Filed(dst) == before;
  }, 30s));
  const auto filed = Filed(dst);
  ASSERT_LT(Total(filed), static_cast<std::int64_t>(data.size())) << "every part was filed before the kill";
  EXPECT_TRUE(fs::exists(dst.TxRoot() + "/" + txid));
  std::error_code ec;
  fs::rename(src.TrafficLog(), src.TrafficLog() + ".killed", ec);

  src.Start();
  ASSERT_TRUE(src.Ready()) << src.process->Log();
  const std::string resumed = Replicate(src, dst, data, Nothing(), "repo/big.bin", txid);
  EXPECT_NE(resumed.find(R"("message":"OK")"), std::string::npos) << resumed;
  EXPECT_TRUE(dst.Holds("repo/big.bin", data));
  EXPECT_EQ(src.process->Stop(SIGTERM), 0);
  // The parts the target had filed are not sent again.
  EXPECT_EQ(src.Traffic("DOWNLOAD"), static_cast<std::int64_t>(data.size()) - Total(filed)) << src.ServiceLog();
}

// A target that stops answering but keeps its connections open (stopped,
// not killed): the transfer ends with an error once nothing has moved for
// the clients' stall limit, and the sender serves on.
TEST_F(ReplicatorTwoSitesTest, ATargetThatGoesSilentEndsTheTransferWithAnError) {
  const std::string data = Held(96 * kMB, 12);

  auto answer = std::async(std::launch::async, [&] { return Replicate(src, dst, data, Nothing(), "repo/big.bin"); });
  ASSERT_TRUE(WaitForAFiledPart(dst)) << dst.ServiceLog();
  ASSERT_TRUE(dst.process->Signal(SIGSTOP));
  ASSERT_EQ(answer.wait_for(services::kStallTimeout + 60s), std::future_status::ready);
  const std::string text = answer.get();
  EXPECT_NE(text.find(R"("error":"failed to upload file")"), std::string::npos) << text;
  EXPECT_FALSE(Field(text, "file_transaction_id").empty()) << text;
  EXPECT_TRUE(src.process->Running());
  EXPECT_EQ(Ping(src), "200 OK");
  (void)dst.process->Stop(SIGKILL);
}

// With few descriptors allowed, connections held open use them up: the
// program refuses what it cannot accept, keeps running, and serves and
// receives again once they are closed.
TEST(ReplicatorFailureTest, RunningOutOfDescriptorsRefusesAndRecovers) {
  constexpr int kLimit = 96;
  Replicator src("fs");
  Replicator dst("fs", {"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit), "--"});
  ASSERT_TRUE(src.Ready()) << src.process->Log();
  ASSERT_TRUE(dst.process->WaitForPort(dst.port)) << dst.process->Log();
  ASSERT_EQ(Ping(dst), "200 OK");

  const std::string fd_dir = "/proc/" + std::to_string(dst.process->Pid()) + "/fd";
  auto open_descriptors = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(fd_dir, ec), fs::directory_iterator());
  };
  std::vector<int> held;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(dst.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 2 * kLimit; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    held.push_back(fd);
  }
  EXPECT_TRUE(proc::PollUntil([&] { return open_descriptors() >= kLimit - 1; }, 30s)) << open_descriptors();
  std::this_thread::sleep_for(1s);  // refusing for a while
  EXPECT_TRUE(dst.process->Running()) << dst.process->Log();
  for (int fd : held) ::close(fd);

  EXPECT_TRUE(proc::PollUntil([&] { return Ping(dst) == "200 OK"; }, 60s));
  const std::string data = Bytes(20 * kMB + 5, 13);
  src.Put(data);
  const std::string answer = Replicate(src, dst, data, Nothing(), "repo/after.bin");
  EXPECT_NE(answer.find(R"("message":"OK")"), std::string::npos) << answer;
  EXPECT_TRUE(dst.Holds("repo/after.bin", data));
  EXPECT_EQ(dst.process->Stop(SIGTERM), 0) << dst.process->Log();
}

// The target's data folder is a file system of 14 MiB of its own: a file of
// 8 MB fits as parts, not a second time assembled (the store keeps the
// assembled file itself). The transfer fails, nothing half-written stays,
// and a smaller file goes through afterwards beside the parts kept.
TEST(ReplicatorFailureTest, AFullDiskFailsTheTransferKeepsNothingHalfWrittenAndGoesOn) {
  Replicator src("fs");
  Replicator dst("fs", {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                        "d=\"$ZV_PRODUCT_HOME/var/data/replicator\" && mkdir -p \"$d\" && "
                        "mount -t tmpfs -o size=14m,mode=0700 tmpfs \"$d\" && exec {}"});
  dst.own_mounts = true;
  ASSERT_TRUE(src.Ready()) << src.process->Log();
  ASSERT_TRUE(dst.process->WaitForPort(dst.port)) << dst.process->Log();
  const std::string big = Bytes(8 * kMB, 14), small = Bytes(2 * kMB + kMB / 2, 15);
  src.Put(big);
  src.Put(small);

  const std::string failed = Replicate(src, dst, big, Nothing(), "repo/big.bin");
  EXPECT_NE(failed.find(R"("error":"failed to upload file")"), std::string::npos) << failed;
  const std::string txid = Field(failed, "file_transaction_id");
  ASSERT_FALSE(txid.empty()) << failed;
  EXPECT_NE(dst.ServiceLog().find("no space left on device"), std::string::npos) << dst.ServiceLog();
  ASSERT_TRUE(dst.process->Running()) << dst.process->Log();
  // Nothing in the store, no temporary file; the transaction keeps its
  // whole parts for a resume and nothing else.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(dst.Seen(dst.Store()), ec)) << ec.message();
  const std::string tx = dst.Seen(dst.TxRoot() + "/" + txid);
  EXPECT_TRUE(fs::is_empty(tx + "/temp", ec)) << ec.message();
  EXPECT_FALSE(fs::exists(tx + "/reassembled.zip"));
  EXPECT_EQ(Total(Filed(dst)), static_cast<std::int64_t>(big.size()));

  const std::string answer = Replicate(src, dst, small, Nothing(), "repo/small.bin");
  EXPECT_NE(answer.find(R"("message":"OK")"), std::string::npos) << answer << dst.ServiceLog();
  EXPECT_TRUE(dst.Holds("repo/small.bin", small));
  EXPECT_EQ(Ping(dst), "200 OK");
  EXPECT_EQ(dst.process->Stop(SIGTERM), 0) << dst.process->Log();
}

}  // namespace
}  // namespace zv::replicator::application
