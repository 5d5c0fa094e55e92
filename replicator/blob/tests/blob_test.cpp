#include "replicator/blob/blob.h"

#include <gtest/gtest.h>

#include "platform/digest/sha256.h"
#include "replicator/log/testing/capture.h"

namespace zv::replicator::blob {
namespace {

using zv::platform::digest::Sha256Hex;

std::string Bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A stream that fails after handing out `good` bytes.
class FailingReader final : public zv::platform::io::ReadCloser {
 public:
  explicit FailingReader(std::size_t good) : left_(good) {}
  zv::Result<std::string> Read(size_t max) override {
    if (left_ == 0) return zv::Fail(zv::Error("disk on fire"));
    auto n = std::min(max, left_);
    left_ -= n;
    return std::string(n, 'x');
  }
  zv::Status Close() override { return zv::Ok(); }

 private:
  std::size_t left_;
};

TEST(BlobInfoTest, CalcCutsFixedBlocksAndHashesTheWhole) {
  log::testing::ScopedCapture capture;
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  };
  const Case cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {1'000'000, {{0, 1'000'000}}},
      {2'000'000, {{0, 1'000'000}, {1'000'000, 2'000'000}}},
      {2'500'000, {{0, 1'000'000}, {1'000'000, 2'000'000}, {2'000'000, 2'500'000}}},
      // More parts than the hashers hold buffers: the ring wraps.
      {40'000'001, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = Bytes(c.size);
    auto in = zv::platform::io::StringReader(data);
    BlobInfoProvider provider(GetBlobPartsProvider("application/zip"));
    auto info = provider.Calc(*in);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->Checksum, Sha256Hex(data));
    EXPECT_EQ(info->Version, "1");
    ASSERT_TRUE(info->Parts);
    auto ranges = c.ranges;
    const bool derive = ranges.empty();  // every block of the file
    for (std::int64_t at = 0; derive && at < static_cast<std::int64_t>(c.size); at += kPartSize) {
      ranges.emplace_back(at, std::min<std::int64_t>(at + kPartSize, static_cast<std::int64_t>(c.size)));
    }
    ASSERT_EQ(info->Parts->PartsList.size(), ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const auto& p = *info->Parts->PartsList[i];
      EXPECT_EQ(p.Start, ranges[i].first);
      EXPECT_EQ(p.End, ranges[i].second);
      EXPECT_EQ(p.Checksum, Sha256Hex(std::string_view(data).substr(p.Start, p.Size())));
    }
    EXPECT_EQ(info->Parts->Size(), static_cast<std::int64_t>(c.size));
    if (c.size == 0) {
      EXPECT_EQ(ToJson(*info)["parts"].dump(), R"({"parts_list":[],"checksums_ordinal":{}})");
    }
  }
  EXPECT_TRUE(capture->Has(log::Op::kWarn, "No blob parts provider found for mimetype 'application/zip'"));
}

TEST(BlobInfoTest, ReadErrorFailsCalc) {
  log::testing::ScopedCapture capture;
  FailingReader in(1'500'000);
  BlobInfoProvider provider(std::make_shared<FixedBlockPartsProvider>());
  auto info = provider.Calc(in);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "fanout multiwriter error: disk on fire ");
  FailingReader again(2'500'000);
  auto parts = CalcFixedBlockParts(again, kPartSize);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().Text(), "disk on fire");
}

// A provider that cuts its own way: the whole stream in one part.
class OnePartProvider final : public BlobPartsProvider {
 public:
  zv::Result<std::shared_ptr<Parts>> CalcParts(zv::platform::io::ReadCloser& reader) override {
    auto all = zv::platform::io::ReadAll(reader, 1 << 24);
    if (!all) return zv::Fail(all.error());
    auto parts = std::make_shared<Parts>();
    parts->AddPart(std::make_shared<const Part>(Part{Sha256Hex(*all), 0, static_cast<std::int64_t>(all->size())}));
    return parts;
  }
};

TEST(BlobInfoTest, AProviderOfItsOwnCutsSeesTheWholeStream) {
  const std::string data = Bytes(2'345'678, 3);
  auto in = zv::platform::io::StringReader(data);
  BlobInfoProvider provider(std::make_shared<OnePartProvider>());
  auto info = provider.Calc(*in);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Checksum, Sha256Hex(data));
  ASSERT_EQ(info->Parts->PartsList.size(), 1u);
  EXPECT_EQ(info->Parts->PartsList[0]->Checksum, Sha256Hex(data));
}

TEST(BlobInfoTest, RepeatedBlocksKeepEveryPartAndMapTheFirst) {
  const std::string zeros(3'000'000, '\0');
  auto in = zv::platform::io::StringReader(zeros);
  auto parts = CalcFixedBlockParts(*in, kPartSize);
  ASSERT_TRUE(parts);
  ASSERT_EQ((*parts)->PartsList.size(), 3u);
  ASSERT_EQ((*parts)->ChecksumsOrdinal.size(), 1u);
  EXPECT_EQ((*parts)->ChecksumsOrdinal.begin()->second, 0);
}

std::shared_ptr<Parts> Make(const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>& list) {
  auto p = std::make_shared<Parts>();
  for (const auto& [c, s, e] : list) p->AddPart(std::make_shared<const Part>(Part{c, s, e}));
  return p;
}

std::string Names(const Parts& p) {
  std::string out;
  for (const auto& part : p.PartsList) out += part->Checksum;
  return out;
}

TEST(PartsTest, SubtractAndIntersectKeepOrderAndResortTheReceiver) {
  // The receiver's list out of file order, as a sender may send it.
  auto mine = Make({{"c", 20, 30}, {"a", 0, 10}, {"b", 10, 20}, {"a", 30, 40}});
  auto other = Make({{"b", 0, 10}, {"x", 10, 20}});
  auto diff = mine->Subtract(*other);
  EXPECT_EQ(Names(*diff), "caa");
  EXPECT_EQ(diff->ChecksumsOrdinal.at("a"), 1);
  EXPECT_EQ(diff->Size(), 30);
  EXPECT_EQ(Names(*mine), "abca");
  // The map follows the sorted list.
  EXPECT_EQ(mine->ChecksumsOrdinal.at("a"), 0);
  EXPECT_EQ(mine->ChecksumsOrdinal.at("c"), 2);
  EXPECT_EQ(mine->GetPart("c")->Start, 20);

  auto common = mine->Intersect(*other);
  EXPECT_EQ(Names(*common), "b");
  EXPECT_EQ(mine->GetPart("zz"), nullptr);
}

// Checksums as SHA-256 texts: "a" -> "aaaa...a".
std::string Sum(char c) { return std::string(64, c); }

TEST(PartsTest, ListWithoutMapHoldsNothing) {
  const std::string a = Sum('a');
  auto j = nlohmann::json::parse(R"({"parts_list":[{"checksum":")" + a + R"(","start":0,"end":1}]})");
  auto received = PartsFromJson(j);
  ASSERT_TRUE(received);
  EXPECT_FALSE((*received)->Has(a));
  auto mine = Make({{a, 0, 1}});
  EXPECT_EQ(mine->Subtract(**received)->PartsList.size(), 1u);
  // A map index past the list holds nothing either.
  auto bad = PartsFromJson(nlohmann::json::parse(R"({"parts_list":[],"checksums_ordinal":{")" + a + R"(":3}})"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE((*bad)->Has(a));
}

TEST(BlobJsonTest, RoundTripAndRefusals) {
  const std::string c = Sum('c'), p1 = Sum('1'), p2 = Sum('2');
  BlobInfo info{c, Make({{p1, 0, 5}, {p2, 5, 7}}), "1"};
  const std::string text = ToJson(info).dump();
  EXPECT_EQ(text, R"({"checksum":")" + c + R"(","parts":{"parts_list":[{"checksum":")" + p1 +
                      R"(","start":0,"end":5},{"checksum":")" + p2 + R"(","start":5,"end":7}],"checksums_ordinal":{")" +
                      p1 + R"(":0,")" + p2 + R"(":1}},"version":"1"})");
  auto back = BlobInfoFromJson(nlohmann::json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(ToJson(*back).dump(), text);

  auto no_parts = BlobInfoFromJson(nlohmann::json::parse(R"({"checksum":"abc","parts":null,"extra":[{"x":[1]}]})"));
  ASSERT_TRUE(no_parts);
  EXPECT_EQ(no_parts->Parts, nullptr);
  EXPECT_EQ(no_parts->Version, "");
  EXPECT_EQ(ToJson(*no_parts)["parts"], nullptr);

  // Wrong types, and entries refused as they are read.
  const std::string part = R"({"checksum":")" + p1 + R"(","start":0,"end":1})";
  for (const std::string& bad :
       {std::string(R"({"checksum":1})"), std::string(R"({"parts":{"parts_list":{}}})"),
        std::string(R"({"parts":{"parts_list":[{"start":"0"}]}})"), std::string(R"([])"),
        std::string(R"({"parts":{"parts_list":[{"end":18446744073709551615}]}})"),
        std::string(R"({"parts":{"parts_list":[null]}})"), std::string(R"({"parts":{"parts_list":[{}]}})"),
        std::string(R"({"parts":{"parts_list":[{"checksum":"ab","start":0,"end":1}]}})"),
        std::string(R"({"parts":{"checksums_ordinal":{"a":0}}})"),
        R"({"parts":{"parts_list":[)" + part + R"(],"checksums_ordinal":{")" + p1 + R"(":-1}}})",
        R"({"parts":{"parts_list":[)" + part + R"(],"checksums_ordinal":{")" + p1 + R"(":1.5}}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(BlobInfoFromJson(nlohmann::json::parse(bad)));
  }
}

// What the transfer endpoints refuse before a store or a file sees it.
TEST(BlobCheckTest, RefusesWhatNoComputedBlobInfoHolds) {
  const std::string a = Sum('a'), b = Sum('b'), c = Sum('c');
  auto info = [&](const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>& parts) {
    return BlobInfo{c, Make(parts), "1"};
  };
  struct Case {
    const char* name;
    BlobInfo info;
    const char* error;  // empty: accepted
  };
  BlobInfo nulled = info({{a, 0, 10}});
  nulled.Parts->PartsList.push_back(nullptr);
  BlobInfo far_index = info({{a, 0, 10}});
  far_index.Parts->ChecksumsOrdinal[b] = 1;
  const Case cases[] = {
      {"computed", info({{a, 0, kPartSize}, {b, kPartSize, kPartSize + 7}}), ""},
      {"any order", info({{b, 10, 20}, {a, 0, 10}}), ""},
      {"repeated blocks", info({{a, 0, 10}, {a, 10, 20}}), ""},
      {"empty file", info({}), ""},
      {"no parts", BlobInfo{c, nullptr, "1"}, "x: no parts"},
      {"no checksum", BlobInfo{"", Make({}), "1"}, "x: no SHA-256 checksum"},
      {"short checksum", BlobInfo{"abc", Make({}), "1"}, "x: no SHA-256 checksum"},
      {"null part", nulled, "x: part 1 is null"},
      {"part checksum", info({{"zz", 0, 10}}), "x: part 0 has no SHA-256 checksum"},
      {"negative start", info({{a, -5, 10}}), "x: part 0 has an empty or invalid range [-5, 10)"},
      {"empty part", info({{a, 0, 0}}), "x: part 0 has an empty or invalid range [0, 0)"},
      {"huge end", info({{a, 0, std::int64_t{1} << 62}}), "x: part 0 is longer than 1000000 bytes"},
      {"gap", info({{a, 0, 10}, {b, 11, 20}}), "x: the parts do not tile the file: a gap or an overlap at byte 10"},
      {"overlap", info({{a, 0, 10}, {b, 5, 20}}), "x: the parts do not tile the file: a gap or an overlap at byte 10"},
      {"not from 0", info({{a, 5, 10}}), "x: the parts do not tile the file: a gap or an overlap at byte 0"},
      {"map index", far_index, "x: checksums_ordinal holds index 1 outside the parts list"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = CheckBlobInfo(tc.info, "x");
    if (std::string(tc.error).empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), tc.error);
    }
  }
}

TEST(BlobStringTest, LogRendering) {
  auto p = Make({{"ab", 0, 3}});
  EXPECT_EQ(p->PartsList[0]->String(), "[0 - 3] Checksum: ab");
  EXPECT_EQ(p->String(), "\nPart#0: {Checksum:ab Start:0 End:3} size: 3\nChecksumsOrdinal: map[ab:0]\n");
}

}  // namespace
}  // namespace zv::replicator::blob
