// Replications between two transfer servers in this process.
#include <gtest/gtest.h>

#include "platform/io/io.h"
#include "replicator/blob/records.h"
#include "replicator/log/testing/capture.h"
#include "replicator/server/tests/fixture.h"
#include "replicator/stream/stream.h"

namespace zv::replicator::server {
namespace {

using testing::Bytes;
using testing::InfoOf;
using testing::Site;
namespace http = zv::platform::http;

constexpr std::size_t kMB = 1'000'000;

struct Answer {
  int status = 0;
  std::string raw;
  blob::ReplicateResponse record;
};

Answer Replicate(Site& src, const Site& dst, const blob::BlobInfo& nv, const blob::BlobInfo& ev,
                 const std::string& target_version = "", const std::string& txid = "",
                 const std::string& token = "tok") {
  blob::ReplicateRequest req{dst.Url(), target_version, nv, ev, "repo/dir/file.bin"};
  std::string body = blob::ToJson(req).dump();
  std::map<std::string, std::string> headers;
  if (!token.empty()) headers["X-Auth-Token-Delegate"] = token;
  if (!txid.empty()) headers["X-Zvrp-Txid"] = txid;
  services::HttpClient client(services::TransportOptions{});
  auto resp = client.DoRequest(
      "POST", src.Url() + "/api/v1/replicate",
      [body]() -> zv::Result<std::unique_ptr<zv::platform::io::ReadCloser>> { return zv::platform::io::StringReader(body); },
      headers, 0);
  EXPECT_TRUE(resp) << resp.error().Text();
  Answer a;
  if (!resp) return a;
  a.status = resp->status;
  a.raw = *zv::platform::io::ReadAll(*resp->body, 1 << 20);
  auto in = zv::platform::io::StringReader(a.raw);
  EXPECT_TRUE(stream::ReadChunkedStream(*in, a.record)) << a.raw;
  return a;
}

// Parts per bulk as the target saw them (v1), or one entry per v2 bulk.
std::vector<int> Bulks(Site& dst) {
  std::vector<int> out;
  for (const auto& c : dst.Calls()) {
    if (c.path == "/api/v1/bulk/upload/blob") out.push_back(static_cast<int>(std::count(c.sizes.begin(), c.sizes.end(), ',') + 1));
    if (c.path == "/api/v2/bulk/upload/blob") out.push_back(-1);
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

int CountCalls(Site& s, const std::string& path) {
  int n = 0;
  for (const auto& c : s.Calls()) n += c.path == path;
  return n;
}

// A new version that keeps the old one's parts but those listed.
std::string Changed(const std::string& old, std::vector<int> parts, std::size_t tail = 0) {
  std::string out = old;
  for (int p : parts) out.replace(p * kMB, std::min(kMB, out.size() - p * kMB), Bytes(std::min(kMB, out.size() - p * kMB), 900 + p));
  return out + Bytes(tail, 77);
}

TEST(ReplicationTest, Table) {
  log::testing::ScopedCapture capture;
  const std::string old20 = Bytes(20 * kMB, 1);
  struct Case {
    const char* name;
    std::string old_data;  // empty: the target holds a version without parts
    std::string new_data;
    std::string target_version;
    std::vector<int> bulks;
  };
  const Case cases[] = {
      {"same parts", old20, old20, "", {}},
      {"no existing parts", "", Bytes(2'500'000, 2), "", {3}},
      {"20 parts", Bytes(20 * kMB, 3), Bytes(20 * kMB, 4), "", {8, 8, 4}},
      {"9 parts", Bytes(kMB, 5), Bytes(9 * kMB, 6), "", {8, 1}},
      {"protocol 2", Bytes(kMB, 5), Bytes(9 * kMB, 6), "2", {-1, -1}},
      {"two changed parts and a tail", old20, Changed(old20, {3, 11}, 417), "", {3}},
      {"empty new version", Bytes(10, 7), "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site src, dst;
    src.Put(c.new_data);
    blob::BlobInfo ev;
    if (c.old_data.empty()) {
      ev = blob::BlobInfo{zv::platform::digest::Sha256Hex(""), std::make_shared<blob::Parts>(), "1"};
    } else {
      dst.Put(c.old_data);
      ev = InfoOf(c.old_data);
    }
    auto nv = InfoOf(c.new_data);
    auto a = Replicate(src, dst, nv, ev, c.target_version);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.record.Error, "") << a.raw;
    EXPECT_EQ(a.record.Message, "OK");
    EXPECT_EQ(a.record.BytesTransferred, static_cast<std::int64_t>(c.new_data.size()));
    EXPECT_EQ(a.raw.rfind("{\"bytes_transferred\": ", 0), 0u) << a.raw;
    EXPECT_TRUE(dst.Holds(c.new_data));
    EXPECT_EQ(Bulks(dst), c.bulks);
    EXPECT_EQ(CountCalls(dst, "/api/v1/upload/blob"), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dst.TxRoot()));
    // Traffic on both sides counts the bytes that travelled.
    auto sent = nv.Parts->Subtract(*ev.Parts)->Size();
    EXPECT_EQ(src.Traffic("DOWNLOAD"), sent);
    EXPECT_EQ(dst.Traffic("UPLOAD"), sent);
  }
}

TEST(ReplicationTest, ProgressAndTrafficTotalsEqualTheBytesSent) {
  log::testing::ScopedCapture capture;
  Site src, dst;
  const std::string old_data = Bytes(12 * kMB, 8);
  const std::string new_data = Changed(old_data, {0, 4, 5, 9, 10, 11}, 123);
  src.Put(new_data);
  dst.Put(old_data);
  auto nv = InfoOf(new_data);
  auto ev = InfoOf(old_data);
  std::atomic<std::int64_t> progress{0};
  auto r = Upload(src.server(), "", dst.Url(), "Bearer tok", nv, ev, "p", [&](std::int64_t n) { progress += n; }, "",
                  3 * kMB);
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.size, static_cast<std::int64_t>(new_data.size()));
  EXPECT_EQ(progress.load(), r.size);
  EXPECT_EQ(src.Traffic("DOWNLOAD"), 6 * static_cast<std::int64_t>(kMB) + 123);
  EXPECT_EQ(Bulks(dst), (std::vector<int>{3, 3, 1}));
  EXPECT_TRUE(dst.Holds(new_data));
}

TEST(ReplicationTest, ResumeLeavesOutTheListedParts) {
  log::testing::ScopedCapture capture;
  Site src, dst;
  const std::string old_data = Bytes(3 * kMB, 9);
  const std::string new_data = Bytes(10 * kMB, 10);
  src.Put(new_data);
  dst.Put(old_data);
  auto nv = InfoOf(new_data);
  const std::string txid = *GenerateTxId(nv);
  // An earlier attempt delivered parts 0, 1 and 7.
  std::string body;
  std::string sums;
  for (int p : {0, 1, 7}) {
    body += new_data.substr(p * kMB, kMB);
    sums += (sums.empty() ? "" : ",") + nv.Parts->PartsList[p]->Checksum;
  }
  services::HttpClient client(services::TransportOptions{});
  auto up = client.DoRequest(
      "POST", dst.Url() + "/api/v1/bulk/upload/blob",
      [body]() -> zv::Result<std::unique_ptr<zv::platform::io::ReadCloser>> { return zv::platform::io::StringReader(body); },
      {{"X-Zvrp-Txid", txid}, {"X-Multi-Upload-Sizes", "1000000,1000000,1000000"}, {"X-Multi-Upload-Checksums", sums}},
      0);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200);

  auto a = Replicate(src, dst, nv, InfoOf(old_data), "", txid);
  EXPECT_EQ(a.record.Message, "OK") << a.raw;
  EXPECT_EQ(Bulks(dst), (std::vector<int>{7, 3}));  // the first upload, then 7 parts
  for (const auto& c : dst.Calls()) EXPECT_EQ(c.txid, txid) << c.path;
  EXPECT_TRUE(dst.Holds(new_data));
}

TEST(ReplicationTest, Failures) {
  log::testing::ScopedCapture capture;
  const std::string old_data = Bytes(kMB, 11);
  const std::string new_data = Bytes(5 * kMB, 12);
  auto answer_with = [](const std::string& path, int status, std::string body = "") {
    return [=](http::ResponseWriter& w, http::Request& r) {
      if (r.Path() != path) return false;
      w.WriteHeader(status);
      if (!body.empty()) (void)w.Write(body);
      return true;
    };
  };
  struct Case {
    const char* name;
    Site::Override target;
    std::string txid;
    bool finish_called;
  };
  const Case cases[] = {
      {"bulk answered 500", answer_with("/api/v1/bulk/upload/blob", 500), "", false},
      {"existing parts 404 starts a new transaction",
       [](http::ResponseWriter& w, http::Request& r) {
         if (r.Path() != "/api/v1/existing/parts" && r.Path() != "/api/v1/bulk/upload/blob") return false;
         w.WriteHeader(r.Path() == "/api/v1/existing/parts" ? 404 : 500);
         return true;
       },
       "resumed-id", false},
      {"finish answered with an error", answer_with("/api/v1/upload/blob", 200, "\n{\"error\":\"boom\"}"), "", true},
      {"finish answer without a record", answer_with("/api/v1/upload/blob", 200, "\n\n"), "", true},
      {"finish answered 500", answer_with("/api/v1/upload/blob", 500), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site src, dst;
    src.Put(new_data);
    dst.Put(old_data);
    dst.SetOverride(c.target);
    auto nv = InfoOf(new_data);
    auto a = Replicate(src, dst, nv, InfoOf(old_data), "", c.txid);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.record.Error, "failed to upload file") << a.raw;
    EXPECT_EQ(a.record.Message, "");
    EXPECT_EQ(a.record.TransactionId.size(), 101u);
    EXPECT_EQ(a.record.TransactionId.rfind(nv.Checksum + "-", 0), 0u);
    EXPECT_NE(a.record.TransactionId, c.txid);
    EXPECT_EQ(CountCalls(dst, "/api/v1/upload/blob"), c.finish_called ? 1 : 0);
    EXPECT_FALSE(dst.Holds(new_data));
  }
}

TEST(ReplicationTest, RefusedRequests) {
  log::testing::ScopedCapture capture;
  Site src, dst;
  const std::string data = Bytes(kMB, 13);
  src.Put(data);
  auto nv = InfoOf(data);
  services::HttpClient client(services::TransportOptions{});
  auto post = [&](std::string body, std::map<std::string, std::string> headers) {
    auto resp = client.DoRequest(
        "POST", src.Url() + "/api/v1/replicate",
        [body]() -> zv::Result<std::unique_ptr<zv::platform::io::ReadCloser>> { return zv::platform::io::StringReader(body); },
        headers, 0);
    EXPECT_TRUE(resp);
    return std::make_pair(resp->status, *zv::platform::io::ReadAll(*resp->body, 1 << 20));
  };
  blob::ReplicateRequest req{dst.Url(), "", nv, nv, "p"};
  EXPECT_EQ(post(blob::ToJson(req).dump(), {}), std::make_pair(400, std::string("missing target token")));
  EXPECT_EQ(post("{not json", {{"X-Auth-Token-Delegate", "t"}}).first, 500);
  blob::ReplicateRequest no_parts{dst.Url(), "", nv, blob::BlobInfo{nv.Checksum, nullptr, "1"}, "p"};
  EXPECT_EQ(post(blob::ToJson(no_parts).dump(), {{"X-Auth-Token-Delegate", "t"}}).first, 400);
  EXPECT_TRUE(dst.Calls().empty());

  // Before the registration made the external client.
  src.server().ExternalClient = []() -> zv::Result<std::shared_ptr<const services::HttpClient>> {
    return zv::Fail(zv::Error("external client not initialized"));
  };
  auto a = Replicate(src, dst, nv, blob::BlobInfo{zv::platform::digest::Sha256Hex(""), std::make_shared<blob::Parts>(), "1"});
  EXPECT_EQ(a.record.Error, "failed to upload file");
  EXPECT_EQ(a.record.TransactionId.size(), 101u);
}

}  // namespace
}  // namespace zv::replicator::server
