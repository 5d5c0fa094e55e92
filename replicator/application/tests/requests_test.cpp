// The replicator program and what requests bring it: blob information that
// no file has, bulks cut by another site's setting, the bodies of files of
// many parts, proxy credentials that need escaping.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "platform/encoding/base64.h"
#include "platform/http/testing/forward_proxy.h"
#include "replicator/application/tests/programs.h"

namespace zv::replicator::application {
namespace {

namespace fs = std::filesystem;
namespace proc = zv::testing::process;
using testing::Bytes;
using testing::Info;
using testing::kMB;
using testing::Nothing;
using testing::Post;
using testing::Replicate;
using testing::Replicator;

std::string Ping(const Replicator& r) { return Post(r.Url() + "/api/v1/ping", "", {}); }

// The blob information of `data` cut into parts of `part_size` bytes.
blob::BlobInfo InfoOf(const std::string& data, std::int64_t part_size) {
  auto in = zv::platform::io::StringReader(data);
  auto parts = blob::CalcFixedBlockParts(*in, part_size);
  if (!parts) throw std::runtime_error(parts.error().Text());
  return blob::BlobInfo{zv::platform::digest::Sha256Hex(data), *parts, "1"};
}

// `info` as JSON with `edit` applied to it.
nlohmann::json Edited(const blob::BlobInfo& info, const std::function<void(nlohmann::json&)>& edit) {
  auto j = nlohmann::json::parse(blob::ToJson(info).dump());
  edit(j);
  return j;
}

bool IsEmptyDir(const std::string& dir) {
  std::error_code ec;
  return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

// A sender on the repository server's store (whose binary-parts calls the
// stand-in records) and a target on a file store.
class ReplicatorRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(src.Ready()) << src.process->Log();
    ASSERT_TRUE(dst.process->WaitForPort(dst.port)) << dst.process->Log();
  }
  std::size_t PartsCalls() const {
    std::size_t n = 0;
    for (const auto& r : src.site->Requests()) n += r.path.find("/api/binary/services/parts/") != std::string::npos;
    return n;
  }
  Replicator src{"depo"}, dst{"fs"};
};

// A null part killed the sender once; no blob information that no file has
// reaches a store, a target or a file name: each is answered 400, and the
// programs go on serving.
TEST_F(ReplicatorRequestsTest, RefusesBlobInformationThatNoFileHas) {
  const std::string data = Bytes(3 * kMB + 5, 7);
  src.Put(data);
  const blob::BlobInfo nv = Info(src, data, src.token);
  const blob::BlobInfo ev = Nothing();
  const std::string other(64, 'b');
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit_new;
    std::function<void(nlohmann::json&)> edit_existing;
    const char* error;
  };
  auto none = [](nlohmann::json&) {};
  const Case cases[] = {
      {"null part", [](auto& j) { j["parts"]["parts_list"].push_back(nullptr); }, none,
       "new_version_bi: part 4 is null"},
      {"null part of the existing version", none, [](auto& j) { j["parts"]["parts_list"] = {nullptr}; },
       "existing_version_bi: part 0 is null"},
      {"empty part", [](auto& j) { j["parts"]["parts_list"][1] = nlohmann::json::object(); }, none,
       "new_version_bi: part 1 has no SHA-256 checksum"},
      {"part checksum not hex", [](auto& j) { j["parts"]["parts_list"][0]["checksum"] = "../../etc/passwd"; }, none,
       "new_version_bi: part 0 has no SHA-256 checksum"},
      {"negative start", [](auto& j) { j["parts"]["parts_list"][0]["start"] = -5; }, none,
       "new_version_bi: part 0 has an empty or invalid range [-5, 1000000)"},
      {"end far past the file", [](auto& j) { j["parts"]["parts_list"][2]["end"] = std::int64_t{1} << 62; }, none,
       "new_version_bi: part 2 is longer than 1000000 bytes"},
      {"a gap", [](auto& j) { j["parts"]["parts_list"].erase(1); }, none,
       "new_version_bi: the parts do not tile the file: a gap or an overlap at byte 1000000"},
      {"no parts", [](auto& j) { j["parts"] = nullptr; }, none, "new_version_bi: no parts"},
      {"file checksum", [](auto& j) { j["checksum"] = "../x"; }, none, "new_version_bi: no SHA-256 checksum"},
      {"map index", [&](auto& j) { j["parts"]["checksums_ordinal"][other] = 7; }, none,
       "new_version_bi: checksums_ordinal holds index 7 outside the parts list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json new_bi = Edited(nv, c.edit_new), existing_bi = Edited(ev, c.edit_existing);
    const nlohmann::json replicate = {{"url", dst.Url()}, {"new_version_bi", new_bi},
                                      {"existing_version_bi", existing_bi}, {"path", "repo/f.bin"}};
    const std::string answer = Post(src.Url() + "/api/v1/replicate", replicate.dump(),
                                    {{"Authorization", "Bearer " + src.token}, {"X-Auth-Token-Delegate", dst.token}});
    EXPECT_EQ(answer, std::string("400 invalid blob information: ") + c.error);
    // The target checks the finish on its own.
    const nlohmann::json finish = {{"new_version_bi", new_bi}, {"existing_version_bi", existing_bi},
                                   {"path", "repo/f.bin"}, {"delegate_token", ""}};
    EXPECT_EQ(Post(dst.Url() + "/api/v1/upload/blob", finish.dump(),
                   {{"Authorization", "Bearer " + dst.token}, {"X-Zvrp-Txid", "tx-1"}}),
              "400 ");
  }
  EXPECT_EQ(Ping(src), "200 OK");
  EXPECT_EQ(Ping(dst), "200 OK");
  EXPECT_EQ(PartsCalls(), 0u);
  EXPECT_TRUE(IsEmptyDir(dst.TxRoot()));
  EXPECT_NE(dst.ServiceLog().find("new_version_bi: part 4 is null"), std::string::npos);

  // The same file replicates once its information is sound.
  const std::string answer = Replicate(src, dst, data, ev, "repo/f.bin");
  EXPECT_NE(answer.find(R"("message":"OK")"), std::string::npos) << answer;
  EXPECT_TRUE(dst.Holds("repo/f.bin", data));
  EXPECT_GT(PartsCalls(), 0u);
}

// A bulk is checked part by part against the protocol's part size; as a
// whole it may be far larger than the target's own bulks, up to a count of
// parts every sender keeps within.
TEST_F(ReplicatorRequestsTest, RefusesBulksNoSenderMakes) {
  const std::string sum(64, 'a');
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
  };
  const std::string meta = blob::ToJson(blob::BulkUploadMeta{std::vector<std::int64_t>(1001, 1),
                                                             std::vector<std::string>(1001, sum), "repo/f.bin"})
                               .dump();
  struct Case {
    const char* name;
    const char* path;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  const Case cases[] = {
      {"a part above the part size", "/api/v1/bulk/upload/blob",
       {{"X-Multi-Upload-Sizes", "1000001"}, {"X-Multi-Upload-Checksums", sum}}, ""},
      {"a negative part", "/api/v1/bulk/upload/blob", {{"X-Multi-Upload-Sizes", "-1"}, {"X-Multi-Upload-Checksums", sum}},
       ""},
      {"more parts than any bulk", "/api/v1/bulk/upload/blob",
       {{"X-Multi-Upload-Sizes", repeat("1", 1001)}, {"X-Multi-Upload-Checksums", repeat(sum, 1001)}}, ""},
      {"more parts than any bulk, protocol 2", "/api/v2/bulk/upload/blob",
       {{"X-Multi-Upload-Meta-Size", std::to_string(meta.size())}}, meta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers["Authorization"] = "Bearer " + dst.token;
    headers["X-Zvrp-Txid"] = "tx-1";
    headers["X-Multi-Upload-Path"] = "repo/f.bin";
    EXPECT_EQ(Post(dst.Url() + c.path, c.body, headers), "400 ");
  }
  EXPECT_TRUE(IsEmptyDir(dst.TxRoot()));
  EXPECT_EQ(Ping(dst), "200 OK") << dst.process->Log();
}

// A sender whose bulks are 40,000,000 bytes and a target on the default
// 8,000,000: the target takes the larger bulks, in both protocols.
TEST(ReplicatorBulkSettingsTest, SitesWithOtherBulkSizesConverge) {
  Replicator src("fs", {}, {{"ZV_REPLICATOR_SIZE_OF_BULK_SENDING_BYTES=40000000"}, {}});
  Replicator dst("fs");
  ASSERT_TRUE(src.Ready()) << src.process->Log();
  ASSERT_TRUE(dst.process->WaitForPort(dst.port)) << dst.process->Log();
  std::int64_t sent = 0;
  for (const std::string version : {"", "2"}) {
    SCOPED_TRACE("protocol " + (version.empty() ? std::string("1") : version));
    const std::string data = Bytes(45 * kMB + 3, version.empty() ? 11 : 12);
    src.Put(data);
    blob::ReplicateRequest req{dst.Url(), version, Info(src, data, src.token), Nothing(), "repo/big.bin"};
    const std::string answer = Post(src.Url() + "/api/v1/replicate", blob::Encode(req),
                                    {{"Authorization", "Bearer " + src.token}, {"X-Auth-Token-Delegate", dst.token}});
    EXPECT_NE(answer.find(R"("message":"OK")"), std::string::npos) << answer;
    EXPECT_TRUE(dst.Holds("repo/big.bin", data));
    sent += static_cast<std::int64_t>(data.size());
  }
  EXPECT_EQ(dst.process->Stop(SIGTERM), 0);
  EXPECT_EQ(dst.Traffic("UPLOAD"), sent);
  if (HasFailure()) ADD_FAILURE() << "sender:\n" << src.ServiceLog() << "\ntarget:\n" << dst.ServiceLog();
}

// A file of 200,000 parts: the replicate and finish bodies carry both lists
// (some 76 MB each), beyond the HTTP server's general body bound. The parts
// are 8 bytes here so that the file stays small; three of them change.
TEST(ReplicatorLargeBodiesTest, ReplicatesAFileOf200000Parts) {
  Replicator src("fs"), dst("fs");
  ASSERT_TRUE(src.Ready()) << src.process->Log();
  ASSERT_TRUE(dst.process->WaitForPort(dst.port)) << dst.process->Log();
  constexpr std::int64_t kPart = 8;
  constexpr std::size_t kParts = 200'000;
  const std::string old_data = Bytes(kParts * kPart, 21);
  std::string new_data = old_data;
  for (std::size_t part : {10u, 100'000u, 199'999u}) new_data.replace(part * kPart, kPart, "CHANGED!");
  dst.Put(old_data);
  src.Put(new_data);
  const blob::BlobInfo ev = InfoOf(old_data, kPart), nv = InfoOf(new_data, kPart);
  ASSERT_EQ(nv.Parts->PartsList.size(), kParts);
  blob::ReplicateRequest req{dst.Url(), "", nv, ev, "repo/many.bin"};
  const std::string body = blob::Encode(req);
  ASSERT_GT(body.size(), 64u << 20);
  const std::string answer =
      Post(src.Url() + "/api/v1/replicate", body,
           {{"Authorization", "Bearer " + src.token}, {"X-Auth-Token-Delegate", dst.token}});
  EXPECT_NE(answer.find(R"("message":"OK")"), std::string::npos) << answer.substr(0, 2000);
  EXPECT_TRUE(dst.Holds("repo/many.bin", new_data));
  EXPECT_EQ(dst.process->Stop(SIGTERM), 0);
  EXPECT_EQ(dst.Traffic("UPLOAD"), 3 * kPart);
  if (HasFailure()) ADD_FAILURE() << "sender:\n" << src.ServiceLog() << "\ntarget:\n" << dst.ServiceLog();
}

// The repository server names a proxy whose credentials hold a space and
// the characters URLs reserve: the bulks reach the target through it with
// the credentials as they were given. (The target is named by a host that
// only the proxy resolves, since loopback targets bypass a proxy; the
// finish, which goes direct, cannot reach it.)
TEST(ReplicatorProxyTest, SendsBulksThroughTheProxyWithItsCredentials) {
  zv::platform::http::testing::ForwardProxy proxy;
  const std::string proxy_port = proxy.Url().substr(proxy.Url().rfind(':') + 1);
  const std::string user = "zv user+1@corp", password = "p: %41@+ x";
  const nlohmann::json answer = {
      {"externalUrl", "e"},
      {"serviceId", "s"},
      {"defaultProxy", {{"host", "127.0.0.1"}, {"port", std::stoi(proxy_port)}, {"username", user}, {"password", password}}}};
  Replicator src("fs", {}, {{}, [&](zv::testing::standin::Standin& s) {
                              s.Script("POST", "/api/replicator/register", {200, answer.dump()});
                            }});
  Replicator dst("fs");
  ASSERT_TRUE(src.Ready()) << src.process->Log();
  ASSERT_TRUE(dst.process->WaitForPort(dst.port)) << dst.process->Log();
  const std::string data = Bytes(300'000, 31);
  src.Put(data);
  blob::ReplicateRequest req{"http://replica.invalid:" + std::to_string(dst.port), "", Info(src, data, src.token),
                             Nothing(), "repo/small.bin"};
  const std::string replicated =
      Post(src.Url() + "/api/v1/replicate", blob::Encode(req),
           {{"Authorization", "Bearer " + src.token}, {"X-Auth-Token-Delegate", dst.token}});
  EXPECT_NE(replicated.find(R"("error":"failed to upload file")"), std::string::npos) << replicated;
  EXPECT_NE(src.ServiceLog().find("failed to upload blob info"), std::string::npos);

  const std::string want = "Basic " + zv::platform::encoding::Base64Encode(user + ":" + password, {});
  std::vector<std::string> bulks;
  for (const auto& line : proxy.Seen()) {
    if (line.find("/api/v1/bulk/upload/blob") != std::string::npos) bulks.push_back(line);
  }
  ASSERT_EQ(bulks.size(), 1u) << ::testing::PrintToString(proxy.Seen());
  EXPECT_EQ(bulks[0], "POST http://replica.invalid:" + std::to_string(dst.port) + "/api/v1/bulk/upload/blob " + want);
  // The target filed the part it was sent.
  const std::string part = zv::platform::digest::Sha256Hex(data);
  bool filed = false;
  for (const auto& tx : fs::directory_iterator(dst.TxRoot())) filed = filed || fs::exists(tx.path() / part);
  EXPECT_TRUE(filed);
}

}  // namespace
}  // namespace zv::replicator::application
