// logrotate's rename rotation of a running program under load, for the
// programs' tests: the logs are renamed and the program sent SIGHUP (what a
// "postrotate" script does) while clients keep it busy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/process.h"

namespace zv::testing::process {

// The line every program logs into its new file once it has reopened its logs.
inline constexpr std::string_view kLogsReopened = "Received OS signal: hangup; log files reopened";

struct RenameRotation {
  // Renamed to "<log>.<round>" (round 1, 2, ...) before each signal.
  std::vector<std::string> logs;
  // The renamed log whose new file must show kLogsReopened after each signal.
  std::string report_log;
  int clients = 4;
  int per_client = 100;
  int rounds = 2;
};

// Runs `request` per_client times on each of `clients` threads; after each
// share of 1/(rounds+1) of every client's calls (the clients wait for it),
// renames the logs, signals `program` and waits for the report. Returns "" when every step and every request
// went well, else what did not.
std::string RotateUnderLoad(Process& program, const RenameRotation& rotation, const std::function<bool()>& request);

// The number of lines of `files` (missing ones have none) that hold `part`.
int CountLines(const std::vector<std::string>& files, std::string_view part);

}  // namespace zv::testing::process
