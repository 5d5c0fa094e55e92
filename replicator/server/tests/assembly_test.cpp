// The finish of a transfer, called directly.
#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"
#include "replicator/blob/records.h"
#include "replicator/log/testing/capture.h"
#include "replicator/server/tests/fixture.h"
#include "replicator/stream/stream.h"

namespace zv::replicator::server {
namespace {

using testing::Bytes;
using testing::InfoOf;
using zv::platform::digest::Sha256Hex;
namespace http = zv::platform::http;

constexpr std::size_t kMB = 1'000'000;

class AssemblyTest : public ::testing::Test {
 protected:
  AssemblyTest() : store_(std::make_shared<testing::FlakyStore>(dir_.Path() + "/blobstore")) {
    std::filesystem::create_directories(dir_.Path() + "/blobstore");
    s_.Store = store_;
    s_.TransactionsDir = dir_.Path() + "/tx";
    s_.KeepAliveInterval = std::chrono::milliseconds(20);
    std::filesystem::create_directories(s_.TransactionsDir);
  }

  std::string Put(const std::string& data) {
    auto sum = Sha256Hex(data);
    testing::WriteFile(store_->BasePath() + "/" + sum, data);
    return sum;
  }
  bool Stored(const std::string& data) {
    return testing::ReadFile(store_->BasePath() + "/" + Sha256Hex(data)) == data && !data.empty();
  }
  // Files the parts of `parts` (indexes into nv's list) as uploads would.
  void Upload(const std::string& txid, const std::string& data, const blob::BlobInfo& nv, std::vector<int> parts) {
    std::filesystem::create_directories(s_.TxDir(txid) + "/temp");
    for (int i : parts) {
      const auto& p = *nv.Parts->PartsList[i];
      testing::WriteFile(s_.TxDir(txid) + "/" + p.Checksum, data.substr(p.Start, p.Size()));
    }
  }
  // Status and final record of a finish.
  std::pair<int, blob::BasicResp> Finish(const std::string& txid, const std::string& body) {
    http::Header h;
    h.Set("X-Zvrp-Txid", txid);
    auto r = http::testing::MakeRequest("POST", "/api/v1/upload/blob", h, body);
    http::testing::ResponseRecorder w;
    s_.OnBlobUpload(w, r);
    blob::BasicResp resp;
    auto in = zv::platform::io::StringReader(w.Body());
    EXPECT_TRUE(stream::ReadChunkedStream(*in, resp)) << w.Body();
    return {w.StatusCode(), resp};
  }
  std::pair<int, blob::BasicResp> Finish(const std::string& txid, const blob::BlobInfo& nv, const blob::BlobInfo& ev) {
    return Finish(txid, blob::ToJson(blob::FinishUploadRequest{nv, ev, "repo/f", ""}).dump());
  }

  log::testing::ScopedCapture capture_;
  zv::platform::testing::TempDir dir_{"zv-asm"};
  std::shared_ptr<testing::FlakyStore> store_;
  Server s_;
};

TEST_F(AssemblyTest, OnlySharedPartsNothingUploaded) {
  const std::string old_data = Bytes(25 * kMB + 10, 1);
  const std::string new_data = old_data.substr(0, 25 * kMB);
  Put(old_data);
  auto [status, resp] = Finish("t", InfoOf(new_data), InfoOf(old_data));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(resp.Message, "Successfully stored file");
  EXPECT_TRUE(Stored(new_data));
  EXPECT_FALSE(std::filesystem::exists(s_.TxDir("t")));
  EXPECT_EQ(store_->part_requests.load(), 3);  // 25 shared parts: bulks of 10, 10 and 5
}

TEST_F(AssemblyTest, JoinsUploadsAndHeldPartsInListOrder) {
  const std::string old_data = Bytes(25 * kMB, 20);
  Put(old_data);
  auto ev = InfoOf(old_data);
  std::string changed = old_data;
  for (int i : {0, 11, 24}) changed.replace(i * kMB, kMB, Bytes(kMB, 21 + i));
  // Held parts at other offsets than in the held version.
  const std::string moved = old_data.substr(5 * kMB, kMB) + old_data.substr(0, 5 * kMB) + Bytes(kMB / 2, 30);
  struct Case {
    const char* name;
    std::string data;
    std::vector<int> uploaded;
    int store_requests;
  };
  const Case cases[] = {
      {"uploads between held parts", changed, {0, 11, 24}, 3},  // one store request per segment of ten parts
      {"held parts moved", moved, {6}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string txid = std::string("t-") + std::to_string(&c - cases);
    auto nv = InfoOf(c.data);
    Upload(txid, c.data, nv, c.uploaded);
    store_->part_requests = 0;
    EXPECT_EQ(Finish(txid, nv, ev).second.Message, "Successfully stored file");
    EXPECT_TRUE(Stored(c.data));
    EXPECT_EQ(store_->part_requests.load(), c.store_requests);
  }
}

TEST_F(AssemblyTest, HeldPartsAcrossSegmentsAndShortOnes) {
  // Parts of other sizes than the sender's: segment ends fall inside parts.
  const std::string data = Bytes(23 * kMB, 31);
  Put(data);
  auto in = zv::platform::io::StringReader(data);
  blob::BlobInfo odd{Sha256Hex(data), *blob::CalcFixedBlockParts(*in, 999'999), "1"};
  EXPECT_EQ(Finish("t1", odd, odd).second.Message, "Successfully stored file");
  EXPECT_TRUE(Stored(data));
  EXPECT_EQ(store_->part_requests.load(), 3);

  // A held part that claims more bytes than the held blob has.
  const std::string small = Bytes(kMB / 2, 32);
  Put(small);
  auto claimed = std::make_shared<const blob::Part>(blob::Part{std::string(64, 'a'), 0, kMB});
  blob::BlobInfo ev{Sha256Hex(small), std::make_shared<blob::Parts>(), "1"};
  ev.Parts->AddPart(claimed);
  blob::BlobInfo nv{std::string(64, 'b'), std::make_shared<blob::Parts>(), "1"};
  nv.Parts->AddPart(claimed);
  EXPECT_EQ(Finish("t2", nv, ev).second.Error, "Failed to assemble file");
  EXPECT_TRUE(capture_->Has(log::Op::kError, "unexpected EOF"));
  EXPECT_FALSE(std::filesystem::exists(s_.TxDir("t2") + "/reassembled.zip"));
}

TEST_F(AssemblyTest, AllPartsUploadedNeedsNoStoreRead) {
  const std::string new_data = Bytes(2 * kMB + 5, 2);
  auto nv = InfoOf(new_data);
  Put(Bytes(kMB, 3));
  Upload("t", new_data, nv, {0, 1, 2});
  auto [status, resp] = Finish("t", nv, InfoOf(Bytes(kMB, 3)));
  EXPECT_EQ(resp.Message, "Successfully stored file");
  EXPECT_EQ(store_->part_requests.load(), 0);
  EXPECT_TRUE(Stored(new_data));
}

TEST_F(AssemblyTest, MissingPartFailsAndKeepsTheUploads) {
  const std::string new_data = Bytes(3 * kMB, 4);
  auto nv = InfoOf(new_data);
  Put(Bytes(10, 5));
  Upload("t", new_data, nv, {0, 2});
  auto [status, resp] = Finish("t", nv, InfoOf(Bytes(10, 5)));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(resp.Error, "Failed to assemble file");
  EXPECT_FALSE(std::filesystem::exists(s_.TxDir("t") + "/reassembled.zip"));
  EXPECT_TRUE(std::filesystem::exists(s_.TxDir("t") + "/" + nv.Parts->PartsList[0]->Checksum));
  EXPECT_TRUE(capture_->Has(log::Op::kError, "does not exit in the transaction folder"));
}

TEST_F(AssemblyTest, CorruptedPartIsRemovedSoAResumeHealsIt) {
  const std::string new_data = Bytes(3 * kMB, 6);
  auto nv = InfoOf(new_data);
  auto ev = InfoOf(Bytes(10, 7));
  Put(Bytes(10, 7));
  Upload("t", new_data, nv, {0, 1, 2});
  const std::string bad = s_.TxDir("t") + "/" + nv.Parts->PartsList[1]->Checksum;
  testing::WriteFile(bad, Bytes(kMB, 99));
  EXPECT_EQ(Finish("t", nv, ev).second.Error, "Failed to assemble file");
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_TRUE(std::filesystem::exists(s_.TxDir("t") + "/" + nv.Parts->PartsList[0]->Checksum));
  Upload("t", new_data, nv, {1});  // the resume sends the part again
  EXPECT_EQ(Finish("t", nv, ev).second.Message, "Successfully stored file");
  EXPECT_TRUE(Stored(new_data));
}

TEST_F(AssemblyTest, StoreFailureThenAFinishWithoutUploads) {
  const std::string old_data = Bytes(2 * kMB, 8);
  const std::string new_data = old_data + Bytes(500, 9);
  auto nv = InfoOf(new_data);
  Put(old_data);
  Upload("t", new_data, nv, {2});
  store_->fail_stores = 1;
  EXPECT_EQ(Finish("t", nv, InfoOf(old_data)).second.Error, "Failed to store file on blob upload request");
  // The assembled copy does not hold on to space (a full disk is a likely
  // cause); the next finish assembles again from the parts that stay.
  EXPECT_FALSE(std::filesystem::exists(s_.TxDir("t") + "/reassembled.zip"));
  EXPECT_TRUE(std::filesystem::exists(s_.TxDir("t") + "/" + nv.Parts->PartsList[2]->Checksum));
  EXPECT_EQ(Finish("t", nv, InfoOf(old_data)).second.Message, "Successfully stored file");
  EXPECT_TRUE(Stored(new_data));
}

TEST_F(AssemblyTest, EmptyNewVersion) {
  Put(Bytes(10, 10));
  auto ev = InfoOf(Bytes(10, 10));
  blob::BlobInfo empty{Sha256Hex(""), std::make_shared<blob::Parts>(), "1"};
  EXPECT_EQ(Finish("t1", empty, ev).second.Message, "Successfully stored file");
  EXPECT_TRUE(std::filesystem::exists(store_->BasePath() + "/" + Sha256Hex("")));
  blob::BlobInfo wrong{Sha256Hex("x"), std::make_shared<blob::Parts>(), "1"};
  EXPECT_EQ(Finish("t2", wrong, ev).second.Error, "Failed to assemble file");
}

TEST_F(AssemblyTest, AFileThatStaysGoesToTheDiskWhole) {
  // Written around the page cache in whole blocks of the disk, the rest
  // through the cache: lengths on and off those blocks, across segments,
  // from uploads and from the held version.
  const std::size_t lengths[] = {0, 4096, 4097, 11 * kMB, 23 * kMB + 4095, 31 * kMB + 1};
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string old_data = Bytes(length, 40);
    std::string new_data = old_data;
    for (std::size_t at = 0; at < new_data.size(); at += 3 * kMB) new_data[at] ^= 0x5a;  // every third part changed
    Put(old_data);
    auto nv = InfoOf(new_data);
    auto ev = InfoOf(old_data);
    const std::string txid = "w" + std::to_string(length);
    std::vector<int> changed;
    for (std::size_t i = 0; i < nv.Parts->PartsList.size(); i += 3) changed.push_back(static_cast<int>(i));
    Upload(txid, new_data, nv, changed);
    auto path = Assemble(nv, ev, *store_, s_.TxDir(txid), true);
    ASSERT_TRUE(path) << path.error().Text();
    EXPECT_EQ(std::filesystem::file_size(*path), length);
    EXPECT_TRUE(testing::ReadFile(*path) == new_data);
  }
}

TEST_F(AssemblyTest, RefusedBodiesAnswer400WithoutKeepAlive) {
  auto ev = InfoOf(Bytes(10, 11));
  const char* bodies[] = {
      "not json",
      R"({"new_version_bi":{"checksum":"ab"},"existing_version_bi":{"checksum":"ab","parts":{}}})",
      R"({"new_version_bi":{"checksum":"ab","parts":{"parts_list":[null]}},"existing_version_bi":{"checksum":"ab","parts":{}}})",
      R"({"new_version_bi":{"checksum":"../x","parts":{}},"existing_version_bi":{"checksum":"ab","parts":{}}})",
      R"({"new_version_bi":{"checksum":"ab","parts":{"parts_list":[{"checksum":"../../etc","start":0,"end":1}]}},"existing_version_bi":{"checksum":"ab","parts":{}}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    http::Header h;
    h.Set("X-Zvrp-Txid", "t");
    auto r = http::testing::MakeRequest("POST", "/api/v1/upload/blob", h, body);
    http::testing::ResponseRecorder w;
    s_.OnBlobUpload(w, r);
    EXPECT_EQ(w.StatusCode(), 400);
    EXPECT_EQ(w.Body(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(s_.TxDir("t")));
}

}  // namespace
}  // namespace zv::replicator::server
