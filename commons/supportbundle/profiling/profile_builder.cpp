#include "commons/supportbundle/profiling/profile_builder.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace zv::commons::supportbundle::profiling {

namespace {

struct LoadedSegment {
  std::uintptr_t start = 0;
  std::uintptr_t limit = 0;
  std::uint64_t file_offset = 0;
  std::string file;
  std::string build_id;
};

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string HexBytes(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xf]);
  }
  return out;
}

// The GNU build id of a loaded object, from its PT_NOTE segments.
std::string BuildId(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof(note));
      const unsigned char* name = p + sizeof(note);
      const unsigned char* desc = name + ((note.n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return HexBytes(desc, note.n_descsz);
      }
      p = next;
    }
  }
  return {};
}

struct SegmentWalk {
  std::vector<LoadedSegment> segments;
  int objects = 0;
};

int CollectSegment(dl_phdr_info* info, size_t, void* data) {
  auto* walk = static_cast<SegmentWalk*>(data);
  auto* out = &walk->segments;
  std::string file = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The main program comes first and reports no name.
  if (walk->objects++ == 0 && file.empty()) file = ExecutablePath();
  std::string build_id;
  bool id_read = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    if (!id_read) {
      build_id = BuildId(info);
      id_read = true;
    }
    LoadedSegment seg;
    seg.start = info->dlpi_addr + ph.p_vaddr;
    seg.limit = seg.start + ph.p_memsz;
    seg.file_offset = ph.p_offset;
    seg.file = file;
    seg.build_id = build_id;
    out->push_back(std::move(seg));
  }
  return 0;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::optional<std::string> SymbolName(std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return std::nullopt;
  return Demangle(info.dli_sname);
}

ProfileBuilder::ProfileBuilder(std::initializer_list<std::pair<std::string_view, std::string_view>> sample_types) {
  profile_.add_string_table("");
  strings_.emplace("", 0);
  for (const auto& [type, unit] : sample_types) {
    auto* vt = profile_.add_sample_type();
    vt->set_type(Intern(type));
    vt->set_unit(Intern(unit));
  }
}

void ProfileBuilder::SetPeriod(std::string_view type, std::string_view unit, std::int64_t period) {
  auto* pt = profile_.mutable_period_type();
  pt->set_type(Intern(type));
  pt->set_unit(Intern(unit));
  profile_.set_period(period);
}

void ProfileBuilder::SetTime(std::chrono::system_clock::time_point start, std::chrono::nanoseconds duration) {
  profile_.set_time_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
  profile_.set_duration_nanos(duration.count());
}

std::int64_t ProfileBuilder::Intern(std::string_view text) {
  auto it = strings_.find(std::string(text));
  if (it != strings_.end()) return it->second;
  const auto id = static_cast<std::int64_t>(profile_.string_table_size());
  profile_.add_string_table(std::string(text));
  strings_.emplace(std::string(text), id);
  return id;
}

std::uint64_t ProfileBuilder::FunctionId(const std::string& name) {
  auto it = functions_.find(name);
  if (it != functions_.end()) return it->second;
  const auto id = static_cast<std::uint64_t>(profile_.function_size()) + 1;
  auto* fn = profile_.add_function();
  fn->set_id(id);
  fn->set_name(Intern(name));
  fn->set_system_name(fn->name());
  functions_.emplace(name, id);
  return id;
}

void ProfileBuilder::LoadMappings() {
  mappings_loaded_ = true;
  SegmentWalk walk;
  dl_iterate_phdr(CollectSegment, &walk);
  for (const auto& seg : walk.segments) {
    const auto id = static_cast<std::uint64_t>(profile_.mapping_size()) + 1;
    auto* m = profile_.add_mapping();
    m->set_id(id);
    m->set_memory_start(seg.start);
    m->set_memory_limit(seg.limit);
    m->set_file_offset(seg.file_offset);
    m->set_filename(Intern(seg.file));
    m->set_build_id(Intern(seg.build_id));
    mappings_.emplace(seg.start, std::make_pair(seg.limit, id));
  }
}

std::uint64_t ProfileBuilder::LocationForAddress(std::uintptr_t address) {
  auto it = locations_.find(address);
  if (it != locations_.end()) return it->second;
  if (!mappings_loaded_) LoadMappings();

  const auto id = static_cast<std::uint64_t>(profile_.location_size()) + 1;
  auto* loc = profile_.add_location();
  loc->set_id(id);
  loc->set_address(address);
  auto seg = mappings_.upper_bound(address);
  if (seg != mappings_.begin()) {
    --seg;
    if (address < seg->second.first) loc->set_mapping_id(seg->second.second);
  }
  if (auto name = SymbolName(address)) loc->add_line()->set_function_id(FunctionId(*name));
  locations_.emplace(address, id);
  return id;
}

void ProfileBuilder::AddLabels(zv::profiling::Sample& sample, const std::vector<SampleLabel>& labels) {
  for (const auto& l : labels) {
    auto* label = sample.add_label();
    label->set_key(Intern(l.key));
    if (!l.str.empty()) {
      label->set_str(Intern(l.str));
    } else {
      label->set_num(l.num);
    }
  }
}

void ProfileBuilder::AddSample(const Stack& stack, std::vector<std::int64_t> values,
                               const std::vector<SampleLabel>& labels) {
  auto* sample = profile_.add_sample();
  for (size_t i = 0; i < stack.size(); ++i) {
    // Return addresses point after the call; one byte back lands inside it,
    // which is what a symboliser must look up.
    const std::uintptr_t pc = i == 0 || stack[i] == 0 ? stack[i] : stack[i] - 1;
    sample->add_location_id(LocationForAddress(pc));
  }
  for (auto v : values) sample->add_value(v);
  AddLabels(*sample, labels);
}

void ProfileBuilder::AddNamedSample(std::string_view frame, std::vector<std::int64_t> values,
                                    const std::vector<SampleLabel>& labels) {
  const std::string key = "\x01" + std::string(frame);  // keeps pseudo frames apart from real addresses
  std::uint64_t loc_id;
  auto it = functions_.find(key);
  if (it != functions_.end()) {
    loc_id = it->second;
  } else {
    loc_id = static_cast<std::uint64_t>(profile_.location_size()) + 1;
    auto* loc = profile_.add_location();
    loc->set_id(loc_id);
    loc->add_line()->set_function_id(FunctionId(std::string(frame)));
    functions_.emplace(key, loc_id);
  }
  auto* sample = profile_.add_sample();
  sample->add_location_id(loc_id);
  for (auto v : values) sample->add_value(v);
  AddLabels(*sample, labels);
}

zv::profiling::Profile ProfileBuilder::Build() { return std::move(profile_); }

zv::Result<std::string> GzipProfile(const zv::profiling::Profile& profile) {
  std::string raw;
  if (!profile.SerializeToString(&raw)) return zv::Fail(zv::Error("profile: serialisation failed"));
  z_stream zs{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return zv::Fail(zv::Error("profile: gzip initialisation failed"));
  }
  std::string out(deflateBound(&zs, raw.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return zv::Fail(zv::Error("profile: gzip compression failed"));
  return out;
}

zv::Result<zv::profiling::Profile> ParseGzipProfile(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return zv::Fail(zv::Error("profile: gzip initialisation failed"));
  std::string raw;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    raw.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return zv::Fail(zv::Error("profile: not a complete gzip stream"));
  zv::profiling::Profile profile;
  if (!profile.ParseFromString(raw)) return zv::Fail(zv::Error("profile: not a profile message"));
  return profile;
}

}  // namespace zv::commons::supportbundle::profiling
