#include "replicator/blob/records.h"

#include <gtest/gtest.h>

#include "replicator/blob/decode.h"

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

// The streaming decoders: the first value, within the byte bound, skipping
// what they do not know however it nests, refusing what nests too deep.
TEST(DecodeTest, StreamsTheFirstValueWithinItsBounds) {
  const std::string sum(64, 'a');
  const std::string replicate = R"({"url":"http://t","x":{"y":[1,{"z":null}]},"new_version_bi":{"checksum":")" + sum +
                                R"(","parts":{"parts_list":[{"checksum":")" + sum + R"(","start":0,"end":3}]}}})";
  auto req = DecodeReplicateRequest(SourceOf(replicate + " trailing"));
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->TargetUrl, "http://t");
  ASSERT_TRUE(req->NewVersionBi.Parts);
  EXPECT_EQ(req->NewVersionBi.Parts->PartsList.at(0)->End, 3);
  EXPECT_EQ(req->ExistingVersionBi.Parts, nullptr);

  EXPECT_TRUE(DecodeReplicateRequest(SourceOf(replicate), replicate.size()));
  auto longer = DecodeReplicateRequest(SourceOf(replicate), replicate.size() - 1);
  ASSERT_FALSE(longer);
  EXPECT_NE(longer.error().Text().find("longer than"), std::string::npos);

  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"not JSON", "{\"url\":", "invalid JSON value"},
      {"not an object", "[]", "json: cannot unmarshal field ReplicateRequest"},
      {"a string for a record", R"({"new_version_bi":"x"})", "json: cannot unmarshal field new_version_bi"},
      {"a float for an offset", R"({"new_version_bi":{"parts":{"parts_list":[{"start":1.5}]}}})",
       "json: cannot unmarshal field start"},
      {"too deep", R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}", "json: too deeply nested"},
      {"a null part", R"({"existing_version_bi":{"parts":{"parts_list":[null]}}})", "existing_version_bi: part 0 is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeReplicateRequest(SourceOf(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }

  auto held = DecodeGetExistingPartsResponse(SourceOf(R"({"parts_checksums":[")" + sum + R"(","temp",""]})"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->PartsChecksums, std::vector<std::string>{sum});
  auto none = DecodeGetExistingPartsResponse(SourceOf(R"({"parts_checksums":null})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->PartsChecksums);
}

// The records are written without a tree, as the tree would write them.
TEST(EncodeTest, WritesWhatTheDecoderReads) {
  const std::string sum(64, 'c');
  auto parts = std::make_shared<Parts>();
  parts->AddPart(std::make_shared<const Part>(Part{sum, 0, 7}));
  FinishUploadRequest fin{BlobInfo{sum, parts, "1"}, BlobInfo{sum, nullptr, "1"}, "repo/\"a\"\xff.bin", ""};
  const std::string text = Encode(fin);
  nlohmann::ordered_json tree = {{"new_version_bi", ToJson(fin.NewVersionBi)},
                                 {"existing_version_bi", ToJson(fin.ExistingVersionBi)},
                                 {"path", "repo/\"a\"\xff.bin"},
                                 {"delegate_token", ""}};
  EXPECT_EQ(text, tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto back = DecodeFinishUploadRequest(SourceOf(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Path, "repo/\"a\"\xEF\xBF\xBD.bin");
  EXPECT_EQ(Encode(*back), Encode(FinishUploadRequest{fin.NewVersionBi, fin.ExistingVersionBi, back->Path, ""}));
}

}  // namespace
}  // namespace zv::replicator::blob
