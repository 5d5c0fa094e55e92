// The usage service: traffic reports and network-test summaries.
#include "commons/log/logger.h"
#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/stats/stats.h"
#include "p2p/tracker/handlers/handlers.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::tracker::handlers {
namespace {

using common::grpcerror::ToStatus;

class UsageHandler final : public pb::UsageResource::Service {
 public:
  UsageHandler(const zv::Context& ctx, common::config::LoggerBearer& loggers,
               std::shared_ptr<callhome::UsageService> usage, std::shared_ptr<networktests::NetworkInspectService> tests,
               std::shared_ptr<common::authentication::CommonAuthService> auth)
      : ctx_(ctx),
        logger_(loggers.GetLogger("usage-handler")),
        usage_(std::move(usage)),
        tests_(std::move(tests)),
        auth_(std::move(auth)) {}

  grpc::Status ReportUsage(grpc::ServerContext* sc, const pb::ReportUsageRequest* r,
                           pb::ReportUsageResponse*) override {
    auto ctx = platform::grpcutil::CallContext(ctx_, *sc);
    callhome::Usage u;
    u.Path = r->path();
    u.DownloadedSize = r->downloaded_size();
    u.AdditionalSize = r->additional_size();
    u.ClientAddress = r->client_address();
    u.PeerAddress = r->peer_address();
    u.DownloadId = r->download_id();
    u.Status = UsageStatusName(r->status());
    u.Action = UsageActionName(r->action());
    if (auto st = usage_->LogTraffic(ctx, u); !st) {
      logger_->Errorfc(ctx, "Failed to log traffic %+v", st.error());
      return ToStatus(st.error());
    }
    return grpc::Status::OK;
  }

  grpc::Status ReportTestSummaries(grpc::ServerContext* sc, const pb::TestSummariesRequest* r,
                                   pb::TestSummariesResponse*) override {
    auto ctx = platform::grpcutil::CallContext(ctx_, *sc);
    // Like every other peer call, only the peer itself may report.
    if (auto st = auth_->AssertPeerSystemToken(ctx, r->source_peer_url()); !st) return ToStatus(st.error());
    std::vector<common::stats::Recorder> results;
    for (const auto& s : r->summaries()) {
      auto rec = s.has_file_duration() ? common::stats::FromTestSummary(s)
                                       : zv::Result<common::stats::Recorder>(
                                             zv::Fail(zv::Error("the summary has no file duration")));
      if (!rec) {
        logger_->Errorfc(ctx, "Could not save report for %s. Convert summaries failed. error: %+v", r->test_name(),
                         rec.error());
        return ToStatus(rec.error());
      }
      results.push_back(std::move(*rec));
    }
    tests_->HandleReport(ctx, r->test_name(), r->source_peer_url(), std::move(results));
    return grpc::Status::OK;
  }

 private:
  zv::Context ctx_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<callhome::UsageService> usage_;
  std::shared_ptr<networktests::NetworkInspectService> tests_;
  std::shared_ptr<common::authentication::CommonAuthService> auth_;
};

}  // namespace

std::string UsageStatusName(int value) {
  if (pb::ReportUsageRequest::Status_IsValid(value)) {
    return pb::ReportUsageRequest::Status_Name(static_cast<pb::ReportUsageRequest::Status>(value));
  }
  return std::to_string(value);
}

std::string UsageActionName(int value) {
  if (pb::ReportUsageRequest::Action_IsValid(value)) {
    return pb::ReportUsageRequest::Action_Name(static_cast<pb::ReportUsageRequest::Action>(value));
  }
  return std::to_string(value);
}

std::shared_ptr<pb::UsageResource::Service> NewUsageHandler(
    const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<callhome::UsageService> usage,
    std::shared_ptr<networktests::NetworkInspectService> tests,
    std::shared_ptr<common::authentication::CommonAuthService> auth) {
  return std::make_shared<UsageHandler>(ctx, loggers, std::move(usage), std::move(tests), std::move(auth));
}

}  // namespace zv::p2p::tracker::handlers
