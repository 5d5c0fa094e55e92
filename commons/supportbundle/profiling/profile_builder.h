// Builds profile messages in the format the pprof tool reads, and writes them
// gzip'd.
//
// A ProfileBuilder is used by one thread at a time; the profiles it returns
// are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/supportbundle/profiling/profile.pb.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle::profiling {

// Program counters of one stack, innermost first. The first entry is the
// exact address being executed; the others are return addresses.
using Stack = std::vector<std::uintptr_t>;

// One label of a sample: a text (str) or a number (num), never both.
struct SampleLabel {
  std::string key;
  std::string str;
  std::int64_t num = 0;
};

class ProfileBuilder {
 public:
  // `sample_types` are (type, unit) pairs, e.g. {"cpu", "nanoseconds"}.
  explicit ProfileBuilder(std::initializer_list<std::pair<std::string_view, std::string_view>> sample_types);

  void SetPeriod(std::string_view type, std::string_view unit, std::int64_t period);
  void SetTime(std::chrono::system_clock::time_point start, std::chrono::nanoseconds duration);

  // Adds a sample over a real stack; addresses are symbolised where the
  // dynamic symbol table names them, and tied to the loaded object holding them.
  void AddSample(const Stack& stack, std::vector<std::int64_t> values, const std::vector<SampleLabel>& labels);
  // Adds a sample whose only frame is a named pseudo-function (no address),
  // for figures that have no stack of their own.
  void AddNamedSample(std::string_view frame, std::vector<std::int64_t> values, const std::vector<SampleLabel>& labels);

  // The finished message. The builder must not be used afterwards.
  zv::profiling::Profile Build();

 private:
  std::int64_t Intern(std::string_view text);
  std::uint64_t FunctionId(const std::string& name);
  std::uint64_t LocationForAddress(std::uintptr_t address);
  void AddLabels(zv::profiling::Sample& sample, const std::vector<SampleLabel>& labels);
  void LoadMappings();

  zv::profiling::Profile profile_;
  std::unordered_map<std::string, std::int64_t> strings_;
  std::unordered_map<std::string, std::uint64_t> functions_;
  std::unordered_map<std::uintptr_t, std::uint64_t> locations_;
  // Executable segments of loaded objects, by start address: (limit, mapping id).
  std::map<std::uintptr_t, std::pair<std::uintptr_t, std::uint64_t>> mappings_;
  bool mappings_loaded_ = false;
};

// The demangled name of the dynamic symbol holding `address`, or nullopt when
// the dynamic symbol tables name none (static functions, stripped objects).
std::optional<std::string> SymbolName(std::uintptr_t address);

// Serialises `profile` and compresses it with gzip.
zv::Result<std::string> GzipProfile(const zv::profiling::Profile& profile);
// The inverse, for readers of our own dumps.
zv::Result<zv::profiling::Profile> ParseGzipProfile(std::string_view data);

}  // namespace zv::commons::supportbundle::profiling
