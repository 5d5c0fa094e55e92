// State-file lines: any line parses or fails cleanly, and an entry read
// back from its own formatting is the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/client/storage/bitfield_storage.h"

namespace storage = zv::p2p::client::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto parsed = storage::ParseStateLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed || parsed->kind != storage::StateLine::Kind::kEntry) return 0;
  auto again = storage::ParseStateLine(storage::FormatStateLine(parsed->name, parsed->state));
  if (!again || again->kind != storage::StateLine::Kind::kEntry) std::abort();
  const auto& a = parsed->state;
  const auto& b = again->state;
  if (again->name != parsed->name || a.Status != b.Status || a.Checksum != b.Checksum || a.Size != b.Size ||
      a.FilePath != b.FilePath || a.Bitfield != b.Bitfield || a.Pieces.size() != b.Pieces.size()) {
    std::abort();
  }
  for (const auto& [n, p] : a.Pieces) {
    auto it = b.Pieces.find(n);
    if (it == b.Pieces.end() || it->second.Checksum != p.Checksum || it->second.Size != p.Size) std::abort();
  }
  return 0;
}
