#include "replicator/blob/blob.h"

#include <algorithm>
#include <any>
#include <mutex>
#include <span>

#include "platform/digest/block_sha256.h"
#include "platform/digest/sha256.h"
#include "platform/format/format.h"
#include "replicator/blob/decode.h"
#include "replicator/blob/json_fields.h"
#include "replicator/log/log.h"
#include "wrenbox/fanout/fanout.h"

namespace zv::replicator::blob {

namespace io = zv::platform::io;
using nlohmann::json;
using nlohmann::ordered_json;

std::string Part::String() const { return zv::format::Sprintf("[%d - %d] Checksum: %s", Start, End, Checksum); }

void Parts::AddPart(PartRef part) {
  const auto index = static_cast<std::int64_t>(PartsList.size());
  ChecksumsOrdinal.try_emplace(part->Checksum, index);
  PartsList.push_back(std::move(part));
}

bool Parts::Has(const std::string& checksum) const {
  auto it = ChecksumsOrdinal.find(checksum);
  return it != ChecksumsOrdinal.end() && it->second >= 0 &&
         it->second < static_cast<std::int64_t>(PartsList.size());
}

PartRef Parts::GetPart(const std::string& checksum) const {
  if (!Has(checksum)) return nullptr;
  return PartsList[static_cast<std::size_t>(ChecksumsOrdinal.at(checksum))];
}

std::int64_t Parts::Size() const {
  std::int64_t total = 0;
  for (const auto& p : PartsList) {
    if (p) total += p->Size();
  }
  return total;
}

std::shared_ptr<Parts> Parts::Filter(const Parts& other, bool keep_present) {
  auto result = std::make_shared<Parts>(PartsList.size());
  for (const auto& p : PartsList) {
    if (p && other.Has(p->Checksum) == keep_present) result->AddPart(p);
  }
  // The target joins parts in list order, so the list handed on must be in
  // file order, and its map must point at the same parts.
  std::stable_sort(PartsList.begin(), PartsList.end(), [](const PartRef& a, const PartRef& b) {
    if (!a || !b) return static_cast<bool>(a) && !b;
    return a->Start < b->Start;
  });
  ChecksumsOrdinal.clear();
  for (std::size_t i = 0; i < PartsList.size(); ++i) {
    if (PartsList[i]) ChecksumsOrdinal.try_emplace(PartsList[i]->Checksum, static_cast<std::int64_t>(i));
  }
  return result;
}

std::shared_ptr<Parts> Parts::Subtract(const Parts& other) { return Filter(other, false); }
std::shared_ptr<Parts> Parts::Intersect(const Parts& other) { return Filter(other, true); }

std::string Parts::String() const {
  std::string out;
  for (std::size_t i = 0; i < PartsList.size(); ++i) {
    const auto& p = PartsList[i];
    if (!p) {
      out += zv::format::Sprintf("\nPart#%d: <nil> size: 0", i);
      continue;
    }
    out += zv::format::Sprintf("\nPart#%d: {Checksum:%s Start:%d End:%d} size: %d", i, p->Checksum, p->Start, p->End,
                               p->Size());
  }
  std::string map_text = "map[";
  bool first = true;
  for (const auto& [k, v] : ChecksumsOrdinal) {
    if (!first) map_text += ' ';
    first = false;
    map_text += k + ":" + std::to_string(v);
  }
  map_text += "]";
  out += "\nChecksumsOrdinal: " + map_text + "\n";
  return out;
}

bool IsChecksum(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool IsInvalidBlobInfo(const zv::Error& e) { return e.As<InvalidBlobInfo>() != nullptr; }

zv::Error InvalidBlobInfoError(std::string text) {
  static const auto detail = std::make_shared<const InvalidBlobInfo>();
  return zv::Error(std::move(text), zv::ErrorKind::kInvalidArgument).WithDetail(detail);
}

zv::Status CheckPart(const Part* part, std::size_t index) {
  auto fail = [](std::string text) { return zv::Fail(InvalidBlobInfoError(std::move(text))); };
  if (part == nullptr) return fail(zv::format::Sprintf("part %d is null", index));
  if (!IsChecksum(part->Checksum)) return fail(zv::format::Sprintf("part %d has no SHA-256 checksum", index));
  if (part->Start < 0 || part->End <= part->Start) {
    return fail(zv::format::Sprintf("part %d has an empty or invalid range [%d, %d)", index, part->Start, part->End));
  }
  if (part->End - part->Start > kPartSize) {
    return fail(zv::format::Sprintf("part %d is longer than %d bytes", index, kPartSize));
  }
  return zv::Ok();
}

zv::Status CheckBlobInfo(const BlobInfo& info, std::string_view name) {
  auto fail = [&](const zv::Error& e) { return zv::Fail(InvalidBlobInfoError(std::string(name) + ": " + e.Text())); };
  if (!info.Parts) return fail(zv::Error("no parts"));
  if (!IsChecksum(info.Checksum)) return fail(zv::Error("no SHA-256 checksum"));
  const auto& list = info.Parts->PartsList;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto st = CheckPart(list[i].get(), i); !st) return fail(st.error());
  }
  // Ranges are read from stores and joined into files: together they must
  // cover [0, size) exactly once, whatever order the list is in.
  std::vector<const Part*> by_start;
  by_start.reserve(list.size());
  for (const auto& p : list) by_start.push_back(p.get());
  std::sort(by_start.begin(), by_start.end(), [](const Part* a, const Part* b) { return a->Start < b->Start; });
  std::int64_t at = 0;
  for (const Part* p : by_start) {
    if (p->Start != at) return fail(zv::Errorf("the parts do not tile the file: a gap or an overlap at byte %d", at));
    at = p->End;
  }
  for (const auto& [sum, index] : info.Parts->ChecksumsOrdinal) {
    if (index < 0 || index >= static_cast<std::int64_t>(list.size())) {
      return fail(zv::Errorf("checksums_ordinal holds index %d outside the parts list", index));
    }
  }
  return zv::Ok();
}

void AppendJson(std::string& out, const Parts& parts) {
  out += R"({"parts_list":[)";
  bool first = true;
  for (const auto& p : parts.PartsList) {
    if (!first) out += ',';
    first = false;
    if (!p) {
      out += "null";
      continue;
    }
    out += R"({"checksum":)";
    internal::AppendJsonString(out, p->Checksum);
    out += R"(,"start":)" + std::to_string(p->Start) + R"(,"end":)" + std::to_string(p->End) + '}';
  }
  out += R"(],"checksums_ordinal":{)";
  first = true;
  for (const auto& [k, v] : parts.ChecksumsOrdinal) {
    if (!first) out += ',';
    first = false;
    internal::AppendJsonString(out, k);
    out += ':' + std::to_string(v);
  }
  out += "}}";
}

void AppendJson(std::string& out, const BlobInfo& info) {
  out += R"({"checksum":)";
  internal::AppendJsonString(out, info.Checksum);
  out += R"(,"parts":)";
  if (info.Parts) {
    AppendJson(out, *info.Parts);
  } else {
    out += "null";
  }
  out += R"(,"version":)";
  internal::AppendJsonString(out, info.Version);
  out += '}';
}

namespace {

template <typename T>
ordered_json TreeOf(const T& value) {
  std::string text;
  AppendJson(text, value);
  return ordered_json::parse(text);
}

}  // namespace

ordered_json ToJson(const Parts& parts) { return TreeOf(parts); }
ordered_json ToJson(const BlobInfo& info) { return TreeOf(info); }

zv::Result<std::shared_ptr<Parts>> PartsFromJson(const json& j) { return DecodeParts(SourceOf(j.dump())); }

zv::Result<BlobInfo> BlobInfoFromJson(const json& j) { return DecodeBlobInfo(SourceOf(j.dump())); }

namespace {

zv::platform::digest::BlockFill FillFrom(io::ReadCloser& reader) {
  return [&reader](std::span<char> out) { return io::ReadFull(reader, out); };
}

std::shared_ptr<Parts> PartsOf(zv::platform::digest::BlockHashes& hashes) {
  auto parts = std::make_shared<Parts>(std::max<std::size_t>(50, hashes.blocks.size()));
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < hashes.blocks.size(); ++i) {
    const auto end = offset + static_cast<std::int64_t>(hashes.sizes[i]);
    parts->AddPart(std::make_shared<const Part>(Part{std::move(hashes.blocks[i]), offset, end}));
    offset = end;
  }
  return parts;
}

}  // namespace

zv::Result<std::shared_ptr<Parts>> CalcFixedBlockParts(io::ReadCloser& reader, std::int64_t block_size) {
  if (block_size <= 0) return zv::Fail(zv::Errorf("invalid block size %d", block_size));
  auto hashes = zv::platform::digest::HashBlocks(FillFrom(reader), {static_cast<std::size_t>(block_size), false});
  if (!hashes) return zv::Fail(hashes.error());
  return PartsOf(*hashes);
}

zv::Result<std::shared_ptr<Parts>> FixedBlockPartsProvider::CalcParts(io::ReadCloser& reader) {
  return CalcFixedBlockParts(reader, kPartSize);
}

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<BlobPartsProvider>> providers;  // guarded by mu
};

Registry& ProviderRegistry() {
  static Registry registry;  // once per process: empty, and nothing adds to it
  return registry;
}

}  // namespace

std::shared_ptr<BlobPartsProvider> GetBlobPartsProvider(const std::string& mime_type) {
  auto& reg = ProviderRegistry();
  {
    std::shared_lock lock(reg.mu);
    if (auto it = reg.providers.find(mime_type); it != reg.providers.end()) return it->second;
  }
  log::Get()->Warnf("No blob parts provider found for mimetype '%s'. Using fixed block parts provider.\n", mime_type);
  return std::make_shared<FixedBlockPartsProvider>();
}

zv::Result<BlobInfo> BlobInfoProvider::Calc(io::ReadCloser& reader) {
  if (const auto block = Bpp->FixedBlockSize(); block > 0) {
    // Fixed blocks: the parts are hashed side by side while the whole-file
    // digest runs in order over the same buffers.
    auto hashes = zv::platform::digest::HashBlocks(FillFrom(reader), {static_cast<std::size_t>(block), true});
    // A read error as the fan-out copy reports it.
    if (!hashes) return zv::Fail(zv::Errorf("fanout multiwriter error: %v ", hashes.error()));
    return BlobInfo{std::move(hashes->whole), PartsOf(*hashes), "1"};
  }
  auto whole = std::make_shared<wrenbox::fanout::ReadAllConsumerFunc>([](io::ReadCloser& in) -> zv::Result<wrenbox::fanout::Output> {
    zv::platform::digest::Sha256 sha;
    for (;;) {
      auto chunk = in.Read(1 << 20);
      if (!chunk) return zv::Fail(chunk.error());
      if (chunk->empty()) break;
      sha.Update(*chunk);
    }
    return std::make_shared<std::string>(sha.HexDigest());
  });
  auto bpp = Bpp;
  auto cut = std::make_shared<wrenbox::fanout::ReadAllConsumerFunc>([bpp](io::ReadCloser& in) -> zv::Result<wrenbox::fanout::Output> {
    auto parts = bpp->CalcParts(in);
    if (!parts) return zv::Fail(parts.error());
    return std::make_shared<std::shared_ptr<Parts>>(std::move(*parts));
  });
  wrenbox::fanout::ReadAllReader fan(reader, {whole, cut});
  auto results = fan.ReadAll();
  if (!results) return zv::Fail(results.error());
  BlobInfo info;
  info.Checksum = *std::static_pointer_cast<std::string>((*results)[0]);
  info.Parts = *std::static_pointer_cast<std::shared_ptr<Parts>>((*results)[1]);
  info.Version = "1";
  return info;
}

}  // namespace zv::replicator::blob
