// What a support bundle request asks for: the JSON body services accept
// ({"name", "description", "parameters": {...}}), its defaults, and the
// aggregator options that collect it.
//
// Values and pure functions; safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/supportbundle/supportbundle.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle {

struct BundleLogsParameters {
  bool Include = true;
  std::string StartDate;  // "YYYY-MM-DD"
  std::string EndDate;    // "YYYY-MM-DD"
};

struct BundleThreadDumpParameters {
  std::int64_t Count = 1;     // rounds of runtime dumps
  std::int64_t Interval = 0;  // milliseconds between two rounds
};

struct BundleParameters {
  bool Configuration = true;
  BundleLogsParameters Logs;
  bool System = true;
  BundleThreadDumpParameters ThreadDump;
};

struct BundleRequest {
  std::string Name;
  std::string Description;
  BundleParameters Parameters;
};

// The defaults of a request made at `now`: configuration, system information
// and one round of dumps, and the logs from the local date 24 hours before
// `now` through the local date of `now`.
BundleRequest DefaultSupportBundleRequest(std::chrono::system_clock::time_point now);

// Decodes a JSON body over `request`: members present replace what is there,
// members absent keep it, also inside "logs" and "thread_dump". Members of
// the wrong type (a count of 1.5) fail; unknown members are ignored.
Status DecodeBundleRequest(std::string_view body, BundleRequest& request);

// The aggregator options of `params`, in order: dumps (always), system
// information, the configuration files `config_files` gives, the logs of
// `log_dir` that `filter` takes from the start of the UTC day "start_date"
// (no lower bound when empty) through the end of the UTC day "end_date" (up
// to `now` when empty). A date that does not parse fails with "failed
// parsing start date for log collection: %+v" (or "end").
Result<std::vector<OptFunc>> BundleOptions(const BundleParameters& params,
                                           const std::function<std::vector<ConfigFile>()>& config_files,
                                           const std::string& log_dir, FilenameFilterFunc filter,
                                           TimePoint now = std::chrono::system_clock::now());

}  // namespace zv::commons::supportbundle
