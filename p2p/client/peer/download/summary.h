// The one line a successful download leaves in the service log: size,
// durations, speed, pieces per peer and a throughput chart. Pure functions
// but printSummary, which examines the final file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/common/stats/stats.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::peer::download {

inline constexpr int kNumberOfBuckets = 20;

// Pieces taken per peer URL.
std::map<std::string, int> toDownloadInfo(const std::vector<common::stats::PieceInfo>& pieceInfos);

// "url: n" items joined by ", "; empty for an empty map.
std::string buildSummary(const std::map<std::string, int>& counts);

// The throughput in MB/s per bucket over the file's duration, and the bucket
// length in milliseconds. A file under `numberOfBuckets` ms uses 1 ms
// buckets; what lies past the last bucket counts in the last one.
std::pair<std::vector<double>, double> breakIntoBuckets(int numberOfBuckets, const common::stats::Recorder& recorder);

// The chart of the bucketed throughput with its caption.
std::string generateGraph(const zv::Context& ctx, const common::stats::Recorder& recorder);

// Logs the summary of the download of `path`, stored at `finalPath`, at
// info level; fails only when the final file cannot be examined.
zv::Status printSummary(const zv::Context& ctx, commons::log::Logger& logger, const common::stats::Recorder& recorder,
                        const std::string& path, const std::string& finalPath);

}  // namespace zv::p2p::client::peer::download
