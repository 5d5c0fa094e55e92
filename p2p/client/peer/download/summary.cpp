#include "p2p/client/peer/download/summary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "platform/format/format.h"
#include "platform/textplot/textplot.h"

namespace zv::p2p::client::peer::download {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

common::stats::FileInfo FileOf(const common::stats::Recorder& r) { return r.File.value_or(common::stats::FileInfo{}); }

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::map<std::string, int> toDownloadInfo(const std::vector<common::stats::PieceInfo>& pieceInfos) {
  std::map<std::string, int> counts;
  for (const auto& p : pieceInfos) ++counts[p.PeerUrl];
  return counts;
}

std::string buildSummary(const std::map<std::string, int>& counts) {
  std::string out;
  for (const auto& [url, n] : counts) {
    if (!out.empty()) out += ", ";
    out += zv::format::Sprintf("%s: %d", url, n);
  }
  return out;
}

std::pair<std::vector<double>, double> breakIntoBuckets(int numberOfBuckets, const common::stats::Recorder& recorder) {
  const int n = std::max(numberOfBuckets, 1);
  std::vector<double> buckets(static_cast<std::size_t>(n), 0.0);
  const auto file = FileOf(recorder);
  const auto total_ms = duration_cast<milliseconds>(file.Duration).count();
  // Under one millisecond per bucket every position would divide by zero.
  const double length = total_ms < n ? 1.0 : static_cast<double>(total_ms) / n;
  const long last_bucket = n - 1;

  for (const auto& p : recorder.PieceInfos) {
    const double s =
        static_cast<double>(std::max<long long>(0, duration_cast<milliseconds>(p.Start - file.Start).count())) / length;
    const double e =
        static_cast<double>(std::max<long long>(0, duration_cast<milliseconds>(p.Finish - file.Start).count())) / length;
    const long first = static_cast<long>(s);
    const long last = std::max(first, static_cast<long>(e));
    const double count = static_cast<double>(last - first + 1);
    const double secs = Seconds(p.Duration);
    const double rate = secs > 0 ? 2.0 / secs : 0.0;
    auto share = [&](long b) {
      if (first == last) return (e - static_cast<double>(last)) - (s - static_cast<double>(first));
      if (b == first) return 1.0 - (s - static_cast<double>(first));
      if (b == last) return e - static_cast<double>(last);
      return 1.0;
    };
    for (long b = first; b <= std::min(last, last_bucket); ++b) buckets[static_cast<std::size_t>(b)] += rate / count * share(b);
    if (last > last_bucket) {
      // Shares past the end are summed without walking every bucket.
      const long lo = std::max(first, last_bucket + 1);
      double extra = share(last);
      if (lo < last) extra += share(lo) + static_cast<double>(last - lo - 1);
      buckets[static_cast<std::size_t>(last_bucket)] += rate / count * extra;
    }
  }
  for (double& v : buckets) {
    if (v == 0) v = 0.00001;
  }
  return {buckets, length};
}

std::string generateGraph(const zv::Context&, const common::stats::Recorder& recorder) {
  const auto [series, length] = breakIntoBuckets(kNumberOfBuckets, recorder);
  const auto bucket = milliseconds(static_cast<long long>(length));
  return zv::platform::textplot::Plot(
      series, {.height = 10,
               .width = 20,
               .offset = 10,
               .caption = zv::format::Sprintf("Y axis is MB/s. File duration %v. Bucket size %v", FileOf(recorder).Duration,
                                              std::chrono::nanoseconds(bucket))});
}

zv::Status printSummary(const zv::Context& ctx, commons::log::Logger& logger, const common::stats::Recorder& recorder,
                        const std::string& path, const std::string& finalPath) {
  struct stat st {};
  if (::lstat(finalPath.c_str(), &st) != 0) return std::unexpected(zv::SystemError("lstat", finalPath, errno));
  const auto file = FileOf(recorder);
  const long long mb = static_cast<long long>(st.st_size) / 1048576;
  const double speed = static_cast<double>(mb) / Seconds(file.Duration);
  logger.Infofc(ctx,
                "Download file %s finished successfully. Download summary: %dMB downloaded in %v; checksum calculation "
                "in %v; total time %v; download speed: %fMB/s; downloaded from: %s\n%s",
                path, mb, file.Duration, recorder.ChecksumDuration, file.Duration + recorder.ChecksumDuration, speed,
                buildSummary(toDownloadInfo(recorder.PieceInfos)), generateGraph(ctx, recorder));
  return zv::Ok();
}

}  // namespace zv::p2p::client::peer::download
