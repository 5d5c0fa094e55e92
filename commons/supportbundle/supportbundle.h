// Support bundles: a service's effective configuration (secrets masked), its
// log files of a range of days, a description of the machine and the
// process, and runtime dumps, written as a folder tree with one sub-folder
// per part. ZipDir (commons/utils/ziputil) packs the tree afterwards.
//
// An Aggregator is built per request and used once. Every failure inside a
// bundle is reported through the error logger set with SetLogger and never
// fails the aggregation; only the end of the caller's context, or a bundle id
// that is not a plain name, does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/log/logger.h"
#include "commons/utils/stringutil/secrets.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle {

using TimePoint = std::chrono::system_clock::time_point;

// One unit of work of a part, writing one or more files into the part's
// folder. Safe to run on a thread of its own.
class AggregationDescriptor {
 public:
  virtual ~AggregationDescriptor() = default;
  // `dir` is the part's folder. Returns an error only when the context ended
  // while the descriptor worked; other failures are logged.
  virtual zv::Status WriteToFile(const zv::Context& ctx, const std::string& dir, const std::string& bundle_id) = 0;
};

// One part of a bundle: a folder and the work that fills it. Programs add
// parts of their own by implementing it.
class PartAggregator {
 public:
  virtual ~PartAggregator() = default;
  virtual zv::Result<std::vector<std::shared_ptr<AggregationDescriptor>>> Descriptors() = 0;
  // The part's folder name; must be a plain name (see IsValidName).
  virtual std::string DirName() const = 0;
};

class Aggregator {
 public:
  virtual ~Aggregator() = default;
  // Writes all parts under `root`, creating it when needed. Returns the
  // context's error when the context ends first (descriptors already started
  // then finish on their own), an invalid-argument error when `bundle_id` is
  // not a plain name, and success otherwise.
  virtual zv::Status AggregateInto(const zv::Context& ctx, const std::string& root, const std::string& bundle_id) = 0;
};

// The options of NewAggregator: each appends parts, in the order given.
using OptFunc = std::function<void(std::vector<std::shared_ptr<PartAggregator>>& parts)>;

enum class ConfigFileType : int { kYaml = 0, kToml = 1, kJson = 2 };

// A configuration record as it is to be written: its fields as a tree of
// mappings, lists and scalars, under the keys the record declares for the
// given format (formats may name a field differently). Implementations must
// be safe to call from any thread.
class ConfigRecord {
 public:
  virtual ~ConfigRecord() = default;
  virtual zv::Result<nlohmann::ordered_json> Tree(ConfigFileType type) const = 0;
};

// A record whose keys are the same in every format.
std::shared_ptr<const ConfigRecord> ConfigTree(nlohmann::ordered_json tree);

struct ConfigFile {
  std::shared_ptr<const ConfigRecord> EffectiveConfig;
  std::string FileName;  // written as "effective-" + FileName
  ConfigFileType FileType = ConfigFileType::kYaml;
};

// Takes a log file by its base name.
using FilenameFilterFunc = std::function<bool(std::string_view base_name)>;

// Sets the process-wide error logger. Call once, before the first bundle.
void SetLogger(std::shared_ptr<log::ErrorLogger> logger);

// Builds an aggregator from the options, in order. Aborts the program when
// no option added a part (a programming error).
std::unique_ptr<Aggregator> NewAggregator(const std::vector<OptFunc>& options);

template <class... O>
  requires(std::is_constructible_v<OptFunc, O &&> && ...)
std::unique_ptr<Aggregator> NewAggregator(O&&... options) {
  return NewAggregator(std::vector<OptFunc>{OptFunc(std::forward<O>(options))...});
}

// The configuration files, in folder "conf", secrets masked.
OptFunc WithConfiguration(std::vector<ConfigFile> files);
// Log files of `logs_dir` (sub-folders included) whose modification time lies
// in [start, end] and whose base name `filter` accepts (none takes all), in
// folder "logs".
OptFunc WithLogs(std::string logs_dir, TimePoint start, TimePoint end, FilenameFilterFunc filter = nullptr);
// system/system-info.json: processors, memory, host and process.
void WithSystemInfo(std::vector<std::shared_ptr<PartAggregator>>& parts);
// `count` rounds, `interval` apart, of six dumps in "thread_dumps", and a CPU
// profile over count × interval.
OptFunc WithStackAndHeapDumps(int count, std::chrono::nanoseconds interval);

// For the descriptors of parts: copies the regular file `src` to `dest`,
// making the missing folders on the way; the copy is readable by the
// service's own user only. A link or anything else that is not a regular file
// is refused (an error), so that a bundle never carries what a link points
// at and a FIFO cannot block it.
zv::Status CopyRegularFile(const std::string& src, const std::string& dest);

// Whether `name` may be a bundle id or a part's folder name: one or more of
// A-Z, a-z, 0-9, "_" and "-".
bool IsValidName(std::string_view name);
// Whether `name` may be a file name of a bundle: as IsValidName, with "."
// allowed too but not as the whole name or at its start.
bool IsValidFileName(std::string_view name);

// The text that replaces secret values.
inline constexpr std::string_view kMask = utils::stringutil::kMask;

// Replaces, in place, every value under a secret key by kMask, and the
// password (or, without one, the user) of every URL inside text values.
void MaskSecrets(nlohmann::ordered_json& tree);


// Marshals a configuration tree in a format (YAML, TOML, or JSON indented
// with one tab per level).
zv::Result<std::string> MarshalConfig(const nlohmann::ordered_json& tree, ConfigFileType type);

}  // namespace zv::commons::supportbundle
