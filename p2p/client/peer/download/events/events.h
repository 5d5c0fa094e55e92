// The events that travel from the sources of a download batch to the
// splicer, one value each, and the min-heap that puts pieces in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/common/stats/stats.h"
#include "platform/core/error.h"

namespace zv::p2p::client::peer::download {

inline constexpr std::int64_t kPieceSize = 2097152;

// A piece's bytes are shared by every client that gets them: the bytes are
// copied once, from the stream into this buffer.
using Content = std::shared_ptr<const std::string>;

struct PieceEvent {
  std::int64_t PieceNumber = 0;
  download::Content Content;
  std::string OriginUrl;
  common::stats::PieceInfo PieceInfo;
  // The CRC-32 that Content was checked against by its source (4 bytes,
  // least significant first); empty when nobody checked it.
  std::string Crc;
};
struct MetaPropertiesEvent {
  std::string Checksum;
  std::int64_t Size = 0;
  bool HasFullFile = false;
  std::string OriginUrl;
};
struct ErrorEvent {
  zv::Error Err{""};
  std::string OriginUrl;
  bool AllowFollowingEvents = false;
};
struct FinishEvent {
  bool RecalculateDownloads = false;
  bool HasFullFile = false;
};
struct CanceledEvent {
  std::string Reason;
};
struct FinishBatchEvent {};

using Event = std::variant<PieceEvent, MetaPropertiesEvent, ErrorEvent, FinishEvent, CanceledEvent, FinishBatchEvent>;

// Pieces by ascending number; equal numbers come out in no fixed order.
class PiecesHeap {
 public:
  std::size_t Len() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  void Push(PieceEvent e) {
    items_.push_back(std::move(e));
    std::push_heap(items_.begin(), items_.end(), Greater);
  }
  const PieceEvent& Top() const { return items_.front(); }
  PieceEvent Pop() {
    std::pop_heap(items_.begin(), items_.end(), Greater);
    PieceEvent e = std::move(items_.back());
    items_.pop_back();
    return e;
  }

 private:
  static bool Greater(const PieceEvent& a, const PieceEvent& b) { return a.PieceNumber > b.PieceNumber; }
  std::vector<PieceEvent> items_;
};

// Checksums in log and error texts: lower-case hexadecimal.
inline std::string LowerHex(const std::string& raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The bytes that lower-case or upper-case hexadecimal digits stand for.
inline std::string RawFromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return out;
}

// The number of pieces of a file of `size` bytes.
inline std::int64_t PieceCount(std::int64_t size) { return size <= 0 ? 0 : (size + kPieceSize - 1) / kPieceSize; }

}  // namespace zv::p2p::client::peer::download
