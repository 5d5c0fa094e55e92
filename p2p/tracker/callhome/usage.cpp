#include "p2p/tracker/callhome/usage.h"

#include <chrono>

#include "platform/format/format.h"

namespace zv::p2p::tracker::callhome {
namespace {

class Service final : public UsageService {
 public:
  Service(common::config::LoggerBearer& loggers, std::shared_ptr<common::authentication::CommonAuthService> auth,
          UnixClock now)
      : logger_(loggers.GetLogger("usage-service")),
        traffic_(loggers.GetTrafficLogger()),
        auth_(std::move(auth)),
        now_(std::move(now)) {}

  zv::Status LogTraffic(const zv::Context& ctx, const Usage& u) override {
    if (auto st = auth_->AssertPeerSystemToken(ctx, u.PeerAddress); !st) {
      logger_->Errorfc(ctx, "Logging traffic failed %+v", st.error());
      return st;
    }
    traffic_->Infofc(ctx, "%s", TrafficLine(now_(), u));
    return zv::Ok();
  }

 private:
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<commons::log::Logger> traffic_;
  std::shared_ptr<common::authentication::CommonAuthService> auth_;
  UnixClock now_;
};

}  // namespace

std::string ToDepotrixPath(const std::string& path) {
  const auto slash = path.find('/');
  if (slash == std::string::npos) return path;
  return path.substr(0, slash) + ":" + path.substr(slash + 1);
}

std::string TrafficLine(std::int64_t unix_seconds, const Usage& u) {
  return zv::format::Sprintf("%d|%s|%s|%s|%s|%s|%d|%d", unix_seconds, u.DownloadId, u.Action, u.PeerAddress,
                             u.ClientAddress, ToDepotrixPath(u.Path), u.DownloadedSize, u.AdditionalSize);
}

std::shared_ptr<UsageService> NewUsageService(const zv::Context&, common::config::LoggerBearer& loggers,
                                              std::shared_ptr<common::authentication::CommonAuthService> auth,
                                              UnixClock now) {
  if (!now) {
    now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  return std::make_shared<Service>(loggers, std::move(auth), std::move(now));
}

}  // namespace zv::p2p::tracker::callhome
