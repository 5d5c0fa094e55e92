// A GetPieceResponse as a seeding peer sends it, read the way the receiver
// reads it: straight from the transport's slices. The first byte cuts the
// rest into slices; what is read must be what protobuf reads, and a message
// protobuf refuses must be refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_provider.pb.h"
#include "p2p/common/serving/wire_buffers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;  // slice length, 1 to 16 bytes
  const std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<grpc::Slice> cut;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    cut.emplace_back(wire.data() + at, std::min(step, wire.size() - at));
  }
  grpc::ByteBuffer message(cut.data(), cut.size());

  std::vector<grpc::Slice> slices;
  std::string scratch;
  std::vector<std::string_view> parts;
  const bool ours = zv::p2p::common::file::DecodePieceResponse(message, slices, scratch, parts).has_value();
  com::zorvik::p2p::v1::client::GetPieceResponse want;
  const bool theirs = want.ParseFromString(wire);
  if (ours != theirs) std::abort();
  if (ours) {
    std::string got;
    for (auto p : parts) got.append(p);
    if (got != want.data()) std::abort();
  }
  return 0;
}
