#include "replicator/blob/blob.h"

#include <algorithm>
#include <any>
#include <mutex>

#include "platform/digest/sha256.h"
#include "platform/format/format.h"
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

ordered_json ToJson(const Part& part) {
  return ordered_json{{"checksum", part.Checksum}, {"start", part.Start}, {"end", part.End}};
}

ordered_json ToJson(const Parts& parts) {
  ordered_json list = ordered_json::array();
  for (const auto& p : parts.PartsList) list.push_back(p ? ToJson(*p) : ordered_json(nullptr));
  ordered_json map = ordered_json::object();
  for (const auto& [k, v] : parts.ChecksumsOrdinal) map[k] = v;
  return ordered_json{{"parts_list", std::move(list)}, {"checksums_ordinal", std::move(map)}};
}

ordered_json ToJson(const BlobInfo& info) {
  return ordered_json{{"checksum", info.Checksum},
                      {"parts", info.Parts ? ToJson(*info.Parts) : ordered_json(nullptr)},
                      {"version", info.Version}};
}

using internal::Int;
using internal::Str;
using internal::TypeError;

zv::Result<Part> PartFromJson(const json& j) {
  if (!j.is_object()) return zv::Fail(TypeError("part"));
  Part p;
  if (auto st = Str(j, "checksum", p.Checksum); !st) return zv::Fail(st.error());
  if (auto st = Int(j, "start", p.Start); !st) return zv::Fail(st.error());
  if (auto st = Int(j, "end", p.End); !st) return zv::Fail(st.error());
  return p;
}

zv::Result<std::shared_ptr<Parts>> PartsFromJson(const json& j) {
  if (!j.is_object()) return zv::Fail(TypeError("parts"));
  auto parts = std::make_shared<Parts>();
  if (auto it = j.find("parts_list"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return zv::Fail(TypeError("parts_list"));
    parts->PartsList.reserve(it->size());
    for (const auto& e : *it) {
      if (e.is_null()) {
        parts->PartsList.push_back(nullptr);
        continue;
      }
      auto p = PartFromJson(e);
      if (!p) return zv::Fail(p.error());
      parts->PartsList.push_back(std::make_shared<const Part>(std::move(*p)));
    }
  }
  if (auto it = j.find("checksums_ordinal"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return zv::Fail(TypeError("checksums_ordinal"));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_number_integer()) return zv::Fail(TypeError("checksums_ordinal"));
      parts->ChecksumsOrdinal[k] = v.get<std::int64_t>();
    }
  }
  return parts;
}

zv::Result<BlobInfo> BlobInfoFromJson(const json& j) {
  if (!j.is_object()) return zv::Fail(TypeError("blob_info"));
  BlobInfo info;
  info.Version.clear();
  if (auto st = Str(j, "checksum", info.Checksum); !st) return zv::Fail(st.error());
  if (auto st = Str(j, "version", info.Version); !st) return zv::Fail(st.error());
  if (auto it = j.find("parts"); it != j.end() && !it->is_null()) {
    auto parts = PartsFromJson(*it);
    if (!parts) return zv::Fail(parts.error());
    info.Parts = std::move(*parts);
  }
  return info;
}

zv::Result<std::shared_ptr<Parts>> CalcFixedBlockParts(io::ReadCloser& reader, std::int64_t block_size) {
  auto parts = std::make_shared<Parts>(50);
  std::int64_t offset = 0;
  zv::platform::digest::Sha256 sha;
  const auto block = static_cast<std::size_t>(block_size);
  for (;;) {
    // Hashing as the bytes arrive keeps one block's worth of work per part
    // without a second pass over a block buffer.
    std::size_t got = 0;
    bool ended = false;
    while (got < block) {
      auto chunk = reader.Read(std::min<std::size_t>(block - got, 1 << 20));
      if (!chunk) return zv::Fail(chunk.error());
      if (chunk->empty()) {
        ended = true;
        break;
      }
      sha.Update(*chunk);
      got += chunk->size();
    }
    if (got == 0) break;
    auto end = offset + static_cast<std::int64_t>(got);
    parts->AddPart(std::make_shared<const Part>(Part{sha.HexDigest(), offset, end}));
    offset = end;
    if (ended) break;
  }
  return parts;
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
