// Blob information: a stored file described as the SHA-256 of its content
// and an ordered list of parts (byte ranges of 1,000,000 bytes, the last one
// shorter), each named by the SHA-256 of its bytes; the set operations that
// find the parts a target lacks; and their JSON form, which every transfer
// endpoint speaks.
//
// Part records are never changed once made and may be shared. A Parts is
// not safe for concurrent change: Subtract and Intersect sort the receiver's
// own list, so no other thread may read it meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/io/io.h"

namespace zv::replicator::blob {

inline constexpr std::int64_t kPartSize = 1'000'000;

// Bytes [Start, End) of a file, named by their SHA-256.
struct Part {
  std::string Checksum;
  std::int64_t Start = 0;
  std::int64_t End = 0;

  std::int64_t Size() const { return End - Start; }
  // "[start - end] Checksum: <checksum>".
  std::string String() const;
};

using PartRef = std::shared_ptr<const Part>;

class Parts {
 public:
  Parts() = default;
  explicit Parts(std::size_t capacity) { PartsList.reserve(capacity); }

  // The parts in file order as computed, or in the sender's order as received.
  std::vector<PartRef> PartsList;
  // For each checksum, the index in PartsList of its first part. A list
  // received without a map holds no checksum for Has.
  std::map<std::string, std::int64_t> ChecksumsOrdinal;

  // Appends the part; maps its checksum when the map lacks it.
  void AddPart(PartRef part);
  // The part at the checksum's mapped index, or null.
  PartRef GetPart(const std::string& checksum) const;
  // True when the map holds the checksum and the list has its index.
  bool Has(const std::string& checksum) const;
  // The sum of the lengths of the listed parts.
  std::int64_t Size() const;
  // The parts of this list (in its order) whose checksum `other` lacks, or
  // holds. Both then sort this list by Start and rebuild its map, so that
  // a list handed on after the call matches its map.
  std::shared_ptr<Parts> Subtract(const Parts& other);
  std::shared_ptr<Parts> Intersect(const Parts& other);
  // A rendering for logs: "\nPart#i: {...} size: n" per part, then the map.
  std::string String() const;

 private:
  std::shared_ptr<Parts> Filter(const Parts& other, bool keep_present);
};

struct BlobInfo {
  std::string Checksum;           // SHA-256 of the whole file
  std::shared_ptr<blob::Parts> Parts;  // null: "parts" absent or JSON null
  std::string Version = "1";
};

// True for a SHA-256 in hexadecimal: 64 digits of either case.
bool IsChecksum(std::string_view text);

// Carried by the errors of CheckPart and CheckBlobInfo, also when a decoder
// stops at what they refuse: the JSON was read, but it describes no file.
struct InvalidBlobInfo final : zv::ErrorDetail {};
bool IsInvalidBlobInfo(const zv::Error& e);
// An error of `text` that carries InvalidBlobInfo.
zv::Error InvalidBlobInfoError(std::string text);

// Refuses a part that no computed blob information holds: a null entry, a
// checksum that is not a SHA-256 in hexadecimal, an empty, inverted or
// negative range, or more than kPartSize bytes. The error names the part
// by its index in the list.
zv::Status CheckPart(const Part* part, std::size_t index);

// Refuses blob information that no computed one has, before any of it
// reaches a store or a file name: no parts record, a file checksum that is
// not a SHA-256, a part refused by CheckPart, parts that do not tile the
// file from byte 0 without gap or overlap (in any list order), or a map
// index outside the list. The error starts with `name`.
zv::Status CheckBlobInfo(const BlobInfo& info, std::string_view name);

// JSON: {"checksum","parts":{"parts_list":[{"checksum","start","end"}],
// "checksums_ordinal":{...}},"version"}, members in this order. The
// Append forms write the text without building a JSON tree (the lists of
// large files); ToJson gives the same as a tree.
void AppendJson(std::string& out, const Parts& parts);
void AppendJson(std::string& out, const BlobInfo& info);
nlohmann::ordered_json ToJson(const Parts& parts);
nlohmann::ordered_json ToJson(const BlobInfo& info);
// Decoding through the streaming decoders of decode.h: unknown members are
// ignored, a member of the wrong type fails, a null or absent member stays
// empty, and every part and map key is checked as it is read (CheckPart; a
// map key must be a checksum).
zv::Result<std::shared_ptr<Parts>> PartsFromJson(const nlohmann::json& j);
zv::Result<BlobInfo> BlobInfoFromJson(const nlohmann::json& j);

// Cuts a byte stream into parts.
class BlobPartsProvider {
 public:
  virtual ~BlobPartsProvider() = default;
  virtual zv::Result<std::shared_ptr<Parts>> CalcParts(zv::platform::io::ReadCloser& reader) = 0;
  // The size of every part but the last when the provider cuts fixed
  // blocks (so that its parts may be hashed side by side), else 0.
  virtual std::int64_t FixedBlockSize() const { return 0; }
};

// Fixed blocks of kPartSize bytes, the last one shorter. Stateless.
class FixedBlockPartsProvider final : public BlobPartsProvider {
 public:
  zv::Result<std::shared_ptr<Parts>> CalcParts(zv::platform::io::ReadCloser& reader) override;
  std::int64_t FixedBlockSize() const override { return kPartSize; }
};

// Parts of `block_size` (> 0) bytes read from `reader` until it ends; an
// empty stream gives an empty Parts, a length that is a multiple of the
// block size ends with a full part. A read error ends it with that error.
// The parts are hashed on a few threads; a few blocks are held at once.
zv::Result<std::shared_ptr<Parts>> CalcFixedBlockParts(zv::platform::io::ReadCloser& reader,
                                                       std::int64_t block_size);

// The provider registered for `mime_type`, else (with a warning) the
// fixed-block one. Nothing registers any in this system.
std::shared_ptr<BlobPartsProvider> GetBlobPartsProvider(const std::string& mime_type);

// Blob information of a stream, read once: the whole-file SHA-256 and the
// parts are computed side by side (for fixed blocks, the parts on a few
// threads over a few shared block buffers). A read error fails it as
// "fanout multiwriter error: <error> ".
class BlobInfoProvider {
 public:
  explicit BlobInfoProvider(std::shared_ptr<BlobPartsProvider> bpp) : Bpp(std::move(bpp)) {}
  zv::Result<BlobInfo> Calc(zv::platform::io::ReadCloser& reader);

  std::shared_ptr<BlobPartsProvider> Bpp;
};

}  // namespace zv::replicator::blob
