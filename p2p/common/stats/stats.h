// Download statistics of network tests: what a peer records while it
// downloads, the summary it reports, and the records the tracker rebuilds
// from a summary. Plain values; pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "report_usage.pb.h"

namespace zv::p2p::common::stats {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

struct PieceInfo {
  stats::Duration Duration{0};
  TimePoint Start{};
  TimePoint Finish{};
  std::string PeerUrl;
};

struct FileInfo {
  stats::Duration Duration{0};
  TimePoint Start{};
  TimePoint Finish{};
};

struct Recorder {
  std::string PeerUrl;
  std::vector<PieceInfo> PieceInfos;
  std::optional<FileInfo> File;
  stats::Duration ChecksumDuration{0};
  std::optional<std::string> Err;
};

// The summary of one download: piece durations in order, the file's
// duration (1 ns without one), and "Peer %s downloaded from peer %s. error:
// %s" with `self_url` when the download failed.
com::zorvik::p2p::v1::tracker::TestSummary ToTestSummary(const Recorder& r, const std::string& self_url);

// The records the tracker rebuilds from a summary. Fails on a duration that
// protobuf's rules refuse or that does not fit signed 64-bit nanoseconds.
zv::Result<Recorder> FromTestSummary(const com::zorvik::p2p::v1::tracker::TestSummary& s);

}  // namespace zv::p2p::common::stats
