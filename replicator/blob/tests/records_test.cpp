#include "replicator/blob/records.h"

#include <gtest/gtest.h>

namespace zv::replicator::blob {
namespace {

TEST(RecordsTest, FirstJsonValueOfAStream) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true}, {R"({"a":1} trailing)", true}, {R"({"a":1}{"b":2})", true},
      {"", false},          {R"({"a":)", false},           {"nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFirstJsonValue(c.text).has_value(), c.ok);
  }
}

TEST(RecordsTest, FinalRecordsLeaveOutEmptyMembersAndMerge) {
  ReplicateResponse r;
  EXPECT_EQ(r.ToJson().dump(), "{}");
  r.Error = "failed to upload file";
  r.TransactionId = "tx";
  EXPECT_EQ(r.ToJson().dump(), R"({"error":"failed to upload file","file_transaction_id":"tx"})");

  ReplicateResponse merged;
  ASSERT_TRUE(merged.MergeJson(nlohmann::json::parse(R"({"bytes_transferred": 5})")));
  ASSERT_TRUE(merged.MergeJson(nlohmann::json::parse(R"({"message":"OK"})")));
  EXPECT_EQ(merged.BytesTransferred, 5);
  EXPECT_EQ(merged.Message, "OK");
  EXPECT_FALSE(merged.MergeJson(nlohmann::json::parse(R"({"message":1})")));

  BasicResp b;
  b.Message = "Successfully stored file";
  EXPECT_EQ(b.ToJson().dump(), R"({"message":"Successfully stored file"})");
}

TEST(RecordsTest, WireFormsOfTheTransferCalls) {
  BulkUploadMeta meta{{1000000, 417}, {"aa", "bb"}, "repo/f.bin"};
  EXPECT_EQ(ToJson(meta).dump(), R"({"sizes":[1000000,417],"checksums":["aa","bb"],"path":"repo/f.bin"})");
  auto back = BulkUploadMetaFromJson(nlohmann::json::parse(R"({"path":"p","checksums":["x"],"sizes":[3],"z":0})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sizes, std::vector<std::int64_t>{3});
  EXPECT_FALSE(BulkUploadMetaFromJson(nlohmann::json::parse(R"({"sizes":["3"]})")));

  GetExistingPartsResponse none;
  EXPECT_EQ(ToJson(none).dump(), R"({"parts_checksums":null})");

  FinishUploadRequest fin;
  fin.Path = "p";
  EXPECT_EQ(ToJson(fin).dump(),
            R"({"new_version_bi":{"checksum":"","parts":null,"version":"1"},)"
            R"("existing_version_bi":{"checksum":"","parts":null,"version":"1"},"path":"p","delegate_token":""})");
  auto req = ReplicateRequestFromJson(nlohmann::json::parse(R"({"url":"http://t","new_version_bi":{"checksum":"c"}})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->TargetUrl, "http://t");
  EXPECT_EQ(req->NewVersionBi.Checksum, "c");
  EXPECT_EQ(req->NewVersionBi.Parts, nullptr);
}

}  // namespace
}  // namespace zv::replicator::blob
