#include "p2p/common/serving/wire_buffers.h"

#include <array>
#include <cstdint>

#include "file_provider.pb.h"

namespace zv::p2p::common::file {
namespace {

namespace pb = com::zorvik::p2p::v1::client;

// Field 1, length-delimited: the tag protobuf writes before `data`.
constexpr unsigned char kDataTag = 0x0a;

void ReleaseKept(void* keep) { delete static_cast<std::shared_ptr<const std::string>*>(keep); }

// The bytes of `slices` one at a time, across slice ends.
class SliceCursor {
 public:
  explicit SliceCursor(const std::vector<grpc::Slice>& slices) : slices_(slices) {}
  bool Next(unsigned char& out) {
    while (slice_ < slices_.size() && at_ == slices_[slice_].size()) {
      ++slice_;
      at_ = 0;
    }
    if (slice_ == slices_.size()) return false;
    out = slices_[slice_].begin()[at_++];
    ++consumed_;
    return true;
  }
  std::size_t consumed() const { return consumed_; }

 private:
  const std::vector<grpc::Slice>& slices_;
  std::size_t slice_ = 0;
  std::size_t at_ = 0;
  std::size_t consumed_ = 0;
};

// The length after the tag when the message is exactly one `data` field,
// as protobuf writes it; the header's size in `header`.
bool SingleDataField(const std::vector<grpc::Slice>& slices, std::size_t total, std::size_t& header) {
  SliceCursor in(slices);
  unsigned char b = 0;
  if (!in.Next(b) || b != kDataTag) return false;
  std::uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    if (shift > 28 || !in.Next(b)) return false;  // protobuf lengths fit 32 bits
    len |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  header = in.consumed();
  return header + len == total;
}

}  // namespace

grpc::ByteBuffer EncodePieceResponse(std::string_view data, std::shared_ptr<const std::string> keep) {
  if (data.empty()) {
    // proto3 leaves an empty field out: the message has no bytes.
    grpc::Slice none;
    return grpc::ByteBuffer(&none, 1);
  }
  std::array<char, 11> head{};
  std::size_t n = 0;
  head[n++] = static_cast<char>(kDataTag);
  for (std::uint64_t len = data.size(); ; len >>= 7) {
    const auto low = static_cast<unsigned char>(len & 0x7f);
    if (len < 0x80) {
      head[n++] = static_cast<char>(low);
      break;
    }
    head[n++] = static_cast<char>(low | 0x80);
  }
  std::array<grpc::Slice, 2> slices{grpc::Slice(head.data(), n), grpc::Slice()};
  if (keep) {
    auto* held = new std::shared_ptr<const std::string>(std::move(keep));
    slices[1] = grpc::Slice(const_cast<char*>(data.data()), data.size(), ReleaseKept, held);
  } else {
    slices[1] = grpc::Slice(data.data(), data.size());
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

zv::Status DecodePieceResponse(grpc::ByteBuffer& message, std::vector<grpc::Slice>& slices, std::string& scratch,
                               std::vector<std::string_view>& parts) {
  parts.clear();
  slices.clear();
  if (!message.Dump(&slices).ok()) return zv::Fail(zv::Error("can't read the piece message"));
  std::size_t total = 0;
  for (const auto& s : slices) total += s.size();
  std::size_t header = 0;
  if (SingleDataField(slices, total, header)) {
    for (const auto& s : slices) {
      const std::size_t skip = std::min(header, s.size());
      header -= skip;
      if (s.size() > skip) parts.emplace_back(reinterpret_cast<const char*>(s.begin()) + skip, s.size() - skip);
    }
    return zv::Ok();
  }
  // Any other layout (unknown fields, the field repeated) means what
  // protobuf makes of it.
  scratch.clear();
  scratch.reserve(total);
  for (const auto& s : slices) scratch.append(reinterpret_cast<const char*>(s.begin()), s.size());
  pb::GetPieceResponse parsed;
  if (!parsed.ParseFromString(scratch)) return zv::Fail(zv::Error("can't parse the piece message"));
  scratch = std::move(*parsed.mutable_data());
  if (!scratch.empty()) parts.emplace_back(scratch);
  return zv::Ok();
}

}  // namespace zv::p2p::common::file
