// The start-up configuration line.
#include <sstream>
#include <vector>

#include "p2p/tracker/application/application.h"
#include "platform/format/format.h"

namespace zv::p2p::tracker::application {
namespace {

std::string Block(const config::LogBlock& b) {
  return zv::format::Sprintf("{LogFileName:%s MaxSizeInMb:%d MaxAmountOfFiles:%d MaxAgeInDays:%d ShouldCompress:%t "
                             "ConsoleOut:%t RotationIntervalSeconds:%d}",
                             b.LogFileName, b.MaxSizeInMb, b.MaxAmountOfFiles, b.MaxAgeInDays, b.ShouldCompress,
                             b.ConsoleOut, b.RotationIntervalSeconds);
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

std::string LogTrackerConfig(const config::TrackerConfigImpl& c) {
  using zv::format::Sprintf;
  std::string text = Sprintf(
      "&{Port:%d InternalPort:%d InsecurePort:%d SelfAddress:%s ForceInsecureServer:%t "
      "MinimumPeerUnavailableLeewaySecs:%d MinimumPeerUnavailableLeeway:%v UploadRateLimit:%d SubpieceSize:%d "
      "MaximumPeersToServe:%d FileInfoCacheSize:%d ContentCacheSize:%d MaximumPeersPerFile:%d DepotrixUrl:%s "
      "AccessUrl:%s HttpClientMaxConnections:%d JoinKey:%s TrackerServiceId:%s GenericErrorRetryPeriodSecs:%d "
      "GenericErrorRetryPeriod:%v RateLimitSleepRangeSecs:%d RateLimitSleepRangeDuration:%v "
      "RateLimitSleepMinimumMillis:%d RateLimitSleepMinimum:%v RateLimitSleepMaximumMillis:%d "
      "RateLimitSleepMaximum:%v MinimalSeedersToExcludeTracker:%d NodeId:%s RouterUrl:%s LogLevel:%s "
      "ReportTrackerAvailablePeriodSecs:%d ReportTrackerAvailablePeriod:%v RefreshPeerTokenPeriodMinutes:%d "
      "RefreshPeerTokenPeriod:%v CallHomeCronExpression:%s CallHomeMetricsCollectionPeriodMinutes:%d "
      "CallHomeMetricsCollectionPeriod:%v CallHomeUrl:%s MaximumRegistryBytesPerPeer:%d MaximumRegistryBytes:%d",
      c.Port, c.InternalPort, c.InsecurePort, c.SelfAddress, c.ForceInsecureServer,
      c.MinimumPeerUnavailableLeewaySecs, c.MinimumPeerUnavailableLeeway, c.UploadRateLimit, c.SubpieceSize,
      c.MaximumPeersToServe, c.FileInfoCacheSize, c.ContentCacheSize, c.MaximumPeersPerFile, c.DepotrixUrl,
      c.AccessUrl, c.HttpClientMaxConnections, c.JoinKey, c.TrackerServiceId, c.GenericErrorRetryPeriodSecs,
      c.GenericErrorRetryPeriod, c.RateLimitSleepRangeSecs, c.RateLimitSleepRangeDuration,
      c.RateLimitSleepMinimumMillis, c.RateLimitSleepMinimum, c.RateLimitSleepMaximumMillis, c.RateLimitSleepMaximum,
      c.MinimalSeedersToExcludeTracker, c.NodeId, c.RouterUrl, c.LogLevel, c.ReportTrackerAvailablePeriodSecs,
      c.ReportTrackerAvailablePeriod, c.RefreshPeerTokenPeriodMinutes, c.RefreshPeerTokenPeriod,
      c.CallHomeCronExpression, c.CallHomeMetricsCollectionPeriodMinutes, c.CallHomeMetricsCollectionPeriod,
      c.CallHomeUrl, c.MaximumRegistryBytesPerPeer, c.MaximumRegistryBytes);
  text += " ServiceLog:" + Block(c.ServiceLog) + " TrafficLog:" + Block(c.TrafficLog) +
          " RequestLog:" + Block(c.RequestLog) + " MetricsLog:" + Block(c.MetricsLog) + "}";
  // Cut "&", "{", "}" and ";" from both ends of the whole text.
  const std::string_view cut = "&{};";
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && cut.find(text[b]) != std::string_view::npos) ++b;
  while (e > b && cut.find(text[e - 1]) != std::string_view::npos) --e;
  text = text.substr(b, e - b);
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto blank = text.find(' ', start);
    if (blank == std::string::npos) blank = text.size();
    std::string_view item(text.data() + start, blank - start);
    const bool drop = item.find("JoinKey") != std::string_view::npos || EndsWith(item, ":") ||
                      EndsWith(item, "0") || EndsWith(item, "0s") || EndsWith(item, "false");
    if (!drop) {
      out += item;
      out += "; ";
    }
    start = blank + 1;
  }
  return out;
}

}  // namespace zv::p2p::tracker::application
