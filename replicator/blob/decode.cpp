#include "replicator/blob/decode.h"

#include <istream>
#include <map>
#include <optional>
#include <streambuf>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/format/format.h"
#include "replicator/blob/json_fields.h"

namespace zv::replicator::blob {

namespace {

using nlohmann::json;
using internal::TypeError;

// Nesting the records need (request, blob info, parts, list, part) with
// room for unknown members; deeper input is refused rather than followed.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kReadChunk = 1 << 20;

// The bytes of a ByteSource as a stream buffer for the JSON reader, which
// stops at `max` bytes.
class SourceBuf final : public std::streambuf {
 public:
  SourceBuf(const ByteSource& in, std::size_t max) : in_(in), max_(max), buf_(kReadChunk) {}

  const std::optional<zv::Error>& Error() const { return error_; }
  std::size_t Total() const { return total_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (error_) return traits_type::eof();
    // One byte past the limit tells a body that ends there from a longer one.
    const std::size_t room = max_ - total_;
    const std::size_t want = room == 0 ? 1 : std::min(buf_.size(), room);
    auto n = in_(std::span<char>(buf_.data(), want));
    if (!n) {
      error_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    if (room == 0) {
      error_ = zv::Errorf("the body is longer than %d bytes", max_).WithKind(zv::ErrorKind::kInvalidArgument);
      return traits_type::eof();
    }
    total_ += *n;
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const ByteSource& in_;
  const std::size_t max_;
  std::vector<char> buf_;
  std::size_t total_ = 0;
  std::optional<zv::Error> error_;
};

// What a value read next becomes.
enum class Kind : std::uint8_t {
  kSkip,           // an unknown member: read and dropped
  kString,         // std::string
  kInt,            // std::int64_t
  kReplicate,      // ReplicateRequest
  kFinish,         // FinishUploadRequest
  kExistingParts,  // GetExistingPartsResponse
  kStringList,     // std::optional<std::vector<std::string>> of checksums
  kStringItem,     // an element of a kStringList
  kBlobInfo,       // BlobInfo
  kParts,          // std::shared_ptr<Parts>
  kPartsList,      // the list of a Parts
  kPart,           // an element of a kPartsList
  kOrdinal,        // the map of a Parts
  kOrdinalValue,   // one index of a kOrdinal
};

struct Slot {
  Kind kind = Kind::kSkip;
  void* target = nullptr;
  const char* name = "";
};

// An object or array being read.
struct Frame {
  Kind kind = Kind::kSkip;
  void* target = nullptr;
  const char* name = "";
  Slot next;          // objects: the slot of the member whose key was read last
  Part part;          // kPart: the part being read
  std::string key;    // kOrdinal: the key whose index comes next
};

// Builds the records from the reader's events; the first fault stops the
// reading with its error.
class RecordReader {
 public:
  explicit RecordReader(Slot root) : root_(root) { stack_.reserve(kMaxDepth); }

  const std::optional<zv::Error>& Error() const { return error_; }
  bool Done() const { return done_; }

  bool null() {
    const Slot s = Take();
    switch (s.kind) {
      case Kind::kSkip:
      case Kind::kString:
      case Kind::kInt:
      case Kind::kStringList:
      case Kind::kBlobInfo:
      case Kind::kParts:
      case Kind::kPartsList:
      case Kind::kOrdinal:
        return true;  // null leaves the field as it is
      case Kind::kPart:
        return Fail(Prefixed(CheckPart(nullptr, ListOf(s)->PartsList.size()).error()));
      default:
        return Fail(TypeError(s.name));
    }
  }
  bool boolean(bool) { return Other(); }
  bool number_float(double, const std::string&) { return Other(); }
  bool binary(json::binary_t&) { return Other(); }
  bool number_integer(std::int64_t v) { return Integer(v); }
  bool number_unsigned(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return Other();
    return Integer(static_cast<std::int64_t>(v));
  }
  bool string(std::string& v) {
    const Slot s = Take();
    switch (s.kind) {
      case Kind::kSkip:
        return true;
      case Kind::kString:
        *static_cast<std::string*>(s.target) = std::move(v);
        return true;
      case Kind::kStringItem:
        // Names of parts a target holds: one that is no checksum names no
        // part, and dropping it keeps a list of short strings from growing.
        if (IsChecksum(v)) static_cast<std::optional<std::vector<std::string>>*>(s.target)->value().push_back(std::move(v));
        return true;
      default:
        return Fail(TypeError(s.name));
    }
  }

  bool start_object(std::size_t) {
    const Slot s = Take();
    if (stack_.size() == kMaxDepth) return Fail(zv::Error("json: too deeply nested", zv::ErrorKind::kInvalidArgument));
    Frame f{s.kind, s.target, s.name, {}, {}, {}};
    switch (s.kind) {
      case Kind::kSkip:
      case Kind::kReplicate:
      case Kind::kFinish:
      case Kind::kExistingParts:
        break;
      case Kind::kBlobInfo: {
        auto* info = static_cast<BlobInfo*>(s.target);
        *info = BlobInfo{};
        info->Version.clear();
        break;
      }
      case Kind::kParts: {
        auto& parts = *static_cast<std::shared_ptr<Parts>*>(s.target);
        parts = std::make_shared<Parts>();
        f.target = parts.get();
        break;
      }
      case Kind::kPart:
        break;
      case Kind::kOrdinal:
        static_cast<Parts*>(s.target)->ChecksumsOrdinal.clear();  // a repeated member replaces the first
        break;
      default:
        return Fail(TypeError(s.name));
    }
    stack_.push_back(std::move(f));
    return true;
  }
  bool start_array(std::size_t) {
    const Slot s = Take();
    if (stack_.size() == kMaxDepth) return Fail(zv::Error("json: too deeply nested", zv::ErrorKind::kInvalidArgument));
    switch (s.kind) {
      case Kind::kSkip:
        break;
      case Kind::kPartsList:
        static_cast<Parts*>(s.target)->PartsList.clear();
        break;
      case Kind::kStringList:
        static_cast<std::optional<std::vector<std::string>>*>(s.target)->emplace();
        break;
      default:
        return Fail(TypeError(s.name));
    }
    stack_.push_back(Frame{s.kind, s.target, s.name, {}, {}, {}});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    f.next = MemberSlot(f, k);
    if (f.kind == Kind::kOrdinal) {
      if (!IsChecksum(k)) return Fail(Prefixed(zv::Error("checksums_ordinal holds a key that is no SHA-256 checksum")));
      f.key = std::move(k);
    }
    return true;
  }
  bool end_object() { return End(); }
  bool end_array() { return End(); }

  // Not JSON: told by Decode, which knows whether there was any byte.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The slot of the value that comes now; the root's once, then a member's
  // (after its key) or an array's element.
  Slot Take() {
    if (stack_.empty()) {
      Slot s = root_;
      root_ = Slot{};
      return s;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::kSkip:
        return Slot{};
      case Kind::kPartsList:
        return Slot{Kind::kPart, f.target, "part"};
      case Kind::kStringList:
        return Slot{Kind::kStringItem, f.target, f.name};
      default: {
        Slot s = f.next;
        f.next = Slot{};
        return s;
      }
    }
  }

  Slot MemberSlot(Frame& f, const std::string& k) {
    switch (f.kind) {
      case Kind::kReplicate: {
        auto* r = static_cast<ReplicateRequest*>(f.target);
        if (k == "url") return {Kind::kString, &r->TargetUrl, "url"};
        if (k == "target_version") return {Kind::kString, &r->TargetVersion, "target_version"};
        if (k == "new_version_bi") return {Kind::kBlobInfo, &r->NewVersionBi, "new_version_bi"};
        if (k == "existing_version_bi") return {Kind::kBlobInfo, &r->ExistingVersionBi, "existing_version_bi"};
        if (k == "path") return {Kind::kString, &r->Path, "path"};
        return {};
      }
      case Kind::kFinish: {
        auto* r = static_cast<FinishUploadRequest*>(f.target);
        if (k == "new_version_bi") return {Kind::kBlobInfo, &r->NewVersionBi, "new_version_bi"};
        if (k == "existing_version_bi") return {Kind::kBlobInfo, &r->ExistingVersionBi, "existing_version_bi"};
        if (k == "path") return {Kind::kString, &r->Path, "path"};
        if (k == "delegate_token") return {Kind::kString, &r->DelegateToken, "delegate_token"};
        return {};
      }
      case Kind::kExistingParts: {
        auto* r = static_cast<GetExistingPartsResponse*>(f.target);
        if (k == "parts_checksums") return {Kind::kStringList, &r->PartsChecksums, "parts_checksums"};
        return {};
      }
      case Kind::kBlobInfo: {
        auto* info = static_cast<BlobInfo*>(f.target);
        if (k == "checksum") return {Kind::kString, &info->Checksum, "checksum"};
        if (k == "version") return {Kind::kString, &info->Version, "version"};
        if (k == "parts") return {Kind::kParts, &info->Parts, "parts"};
        return {};
      }
      case Kind::kParts: {
        if (k == "parts_list") return {Kind::kPartsList, f.target, "parts_list"};
        if (k == "checksums_ordinal") return {Kind::kOrdinal, f.target, "checksums_ordinal"};
        return {};
      }
      case Kind::kPart: {
        if (k == "checksum") return {Kind::kString, &f.part.Checksum, "checksum"};
        if (k == "start") return {Kind::kInt, &f.part.Start, "start"};
        if (k == "end") return {Kind::kInt, &f.part.End, "end"};
        return {};
      }
      case Kind::kOrdinal:
        return {Kind::kOrdinalValue, f.target, "checksums_ordinal"};
      default:
        return {};
    }
  }

  bool Integer(std::int64_t v) {
    const Slot s = Take();
    switch (s.kind) {
      case Kind::kSkip:
        return true;
      case Kind::kInt:
        *static_cast<std::int64_t*>(s.target) = v;
        return true;
      case Kind::kOrdinalValue:
        if (v < 0) return Fail(Prefixed(zv::Errorf("checksums_ordinal holds index %d outside the parts list", v)));
        static_cast<Parts*>(s.target)->ChecksumsOrdinal[stack_.back().key] = v;
        return true;
      default:
        return Fail(TypeError(s.name));
    }
  }

  // A boolean, a float, an integer out of range or a binary value.
  bool Other() {
    const Slot s = Take();
    if (s.kind == Kind::kSkip) return true;
    return Fail(TypeError(s.name));
  }

  bool End() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.kind == Kind::kPart) {
      auto* parts = static_cast<Parts*>(f.target);
      if (auto st = CheckPart(&f.part, parts->PartsList.size()); !st) return Fail(Prefixed(st.error()));
      parts->PartsList.push_back(std::make_shared<const Part>(std::move(f.part)));
    }
    if (stack_.empty()) done_ = true;
    return true;
  }

  static Parts* ListOf(const Slot& s) { return static_cast<Parts*>(s.target); }

  // A refused entry, with the name of the blob information it is in.
  zv::Error Prefixed(const zv::Error& e) const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->kind == Kind::kBlobInfo) return InvalidBlobInfoError(std::string(it->name) + ": " + e.Text());
    }
    return InvalidBlobInfoError(e.Text());
  }

  bool Fail(zv::Error e) {
    error_ = std::move(e);
    return false;
  }

  Slot root_;
  std::vector<Frame> stack_;
  std::optional<zv::Error> error_;
  bool done_ = false;
};

// Reads the first JSON value of `in` into the record that `root` names.
zv::Status Decode(const ByteSource& in, std::size_t max_bytes, Slot root) {
  SourceBuf buf(in, max_bytes);
  std::istream stream(&buf);
  RecordReader reader(root);
  bool ok = false;
  try {
    // Not strict: a value followed by more bytes is read as a stream
    // decoder reads its first value.
    ok = json::sax_parse(stream, &reader, json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {  // no memory for the records: this body fails
    return zv::Fail(zv::Error(e.what(), zv::ErrorKind::kInvalidArgument));
  }
  if (buf.Error()) return zv::Fail(*buf.Error());
  if (reader.Error()) return zv::Fail(*reader.Error());
  if (!ok || !reader.Done()) {
    return zv::Fail(zv::Error(buf.Total() == 0 ? "EOF" : "invalid JSON value", zv::ErrorKind::kInvalidArgument));
  }
  return zv::Ok();
}

template <typename T>
zv::Result<T> DecodeAs(const ByteSource& in, std::size_t max_bytes, Kind kind, const char* name) {
  T out{};
  if (auto st = Decode(in, max_bytes, Slot{kind, &out, name}); !st) return zv::Fail(st.error());
  return out;
}

}  // namespace

ByteSource SourceOf(std::string text) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(text), 0);
  return [state](std::span<char> out) -> zv::Result<std::size_t> {
    auto& [data, at] = *state;
    const std::size_t n = std::min(out.size(), data.size() - at);
    std::copy_n(data.data() + at, n, out.data());
    at += n;
    return n;
  };
}

zv::Result<ReplicateRequest> DecodeReplicateRequest(const ByteSource& in, std::size_t max_bytes) {
  ReplicateRequest r;
  r.NewVersionBi.Version.clear();
  r.ExistingVersionBi.Version.clear();
  if (auto st = Decode(in, max_bytes, Slot{Kind::kReplicate, &r, "ReplicateRequest"}); !st) return zv::Fail(st.error());
  return r;
}

zv::Result<FinishUploadRequest> DecodeFinishUploadRequest(const ByteSource& in, std::size_t max_bytes) {
  FinishUploadRequest r;
  r.NewVersionBi.Version.clear();
  r.ExistingVersionBi.Version.clear();
  if (auto st = Decode(in, max_bytes, Slot{Kind::kFinish, &r, "FinishUploadRequest"}); !st) return zv::Fail(st.error());
  return r;
}

zv::Result<GetExistingPartsResponse> DecodeGetExistingPartsResponse(const ByteSource& in, std::size_t max_bytes) {
  return DecodeAs<GetExistingPartsResponse>(in, max_bytes, Kind::kExistingParts, "GetExistingPartsResponse");
}

zv::Result<BlobInfo> DecodeBlobInfo(const ByteSource& in, std::size_t max_bytes) {
  BlobInfo info;
  info.Version.clear();
  if (auto st = Decode(in, max_bytes, Slot{Kind::kBlobInfo, &info, "blob_info"}); !st) return zv::Fail(st.error());
  return info;
}

zv::Result<std::shared_ptr<Parts>> DecodeParts(const ByteSource& in, std::size_t max_bytes) {
  std::shared_ptr<Parts> parts;
  if (auto st = Decode(in, max_bytes, Slot{Kind::kParts, &parts, "parts"}); !st) return zv::Fail(st.error());
  if (!parts) return zv::Fail(TypeError("parts"));
  return parts;
}

}  // namespace zv::replicator::blob
