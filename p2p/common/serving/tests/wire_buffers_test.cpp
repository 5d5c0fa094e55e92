// Piece messages as raw byte buffers must be the bytes protobuf writes and
// read as protobuf reads them.
#include <gtest/gtest.h>

#include "file_provider.pb.h"
#include "p2p/common/serving/wire_buffers.h"

namespace zv::p2p::common::file {
namespace {

namespace pb = com::zorvik::p2p::v1::client;

std::string Flat(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(b.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// `wire` cut into slices at `cuts`, as a transport may hand it over.
grpc::ByteBuffer Sliced(const std::string& wire, std::vector<std::size_t> cuts) {
  std::vector<grpc::Slice> slices;
  std::size_t from = 0;
  cuts.push_back(wire.size());
  for (auto to : cuts) {
    slices.emplace_back(wire.data() + from, to - from);
    from = to;
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string Joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

TEST(WireBuffers, EncodedAsProtobufWritesIt) {
  for (std::size_t size : {0u, 1u, 127u, 128u, 16383u, 16384u, 524288u, 2097152u}) {
    SCOPED_TRACE(size);
    auto kept = std::make_shared<const std::string>(size + 6, 'k');
    const std::string_view data(kept->data() + 3, size);
    pb::GetPieceResponse want;
    want.set_data(std::string(data));
    EXPECT_EQ(Flat(EncodePieceResponse(data, kept)), want.SerializeAsString());
    EXPECT_EQ(Flat(EncodePieceResponse(data, nullptr)), want.SerializeAsString());
  }
}

TEST(WireBuffers, KeptBytesLiveAsLongAsTheBuffer) {
  auto kept = std::make_shared<const std::string>(1000, 'x');
  std::weak_ptr<const std::string> watch = kept;
  {
    grpc::ByteBuffer b = EncodePieceResponse(*kept, kept);
    kept.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(Flat(b).substr(3), std::string(1000, 'x'));
  }
  EXPECT_TRUE(watch.expired());
}

TEST(WireBuffers, DecodedAsProtobufReadsIt) {
  pb::GetPieceResponse plain;
  plain.set_data(std::string(300000, 'p'));
  const std::string wire = plain.SerializeAsString();
  // An unknown field, and the field twice (the last one wins).
  const std::string unknown = std::string("\x10\x05", 2) + wire;
  const std::string twice = std::string("\x0a\x02xy", 4) + std::string("\x0a\x03" "abc", 5);
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::size_t> cuts;
    std::optional<std::string> want;  // nullopt: unreadable
  };
  const Case cases[] = {
      {"one slice", wire, {}, plain.data()},
      {"header split across slices", wire, {1, 2, 4000}, plain.data()},
      {"empty message: empty data", "", {}, ""},
      {"unknown field first", unknown, {}, plain.data()},
      {"field repeated", twice, {3}, "abc"},
      {"length beyond the message", std::string("\x0a\x05" "abc", 5), {}, std::nullopt},
      {"not a message", std::string("\xff\xff\xff", 3), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ByteBuffer b = Sliced(c.wire, c.cuts);
    std::vector<grpc::Slice> slices;
    std::string scratch;
    std::vector<std::string_view> parts;
    const auto st = DecodePieceResponse(b, slices, scratch, parts);
    if (!c.want) {
      EXPECT_FALSE(st.has_value());
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(Joined(parts), *c.want);
  }
}

}  // namespace
}  // namespace zv::p2p::common::file
