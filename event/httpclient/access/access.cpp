#include "event/httpclient/access/access.h"

#include <nlohmann/json.hpp>

#include "commons/utils/jobutil/jobutil.h"
#include "event/httpclient/httpclient.h"
#include "platform/format/format.h"

namespace zv::event::httpclient::access {
namespace {

constexpr std::string_view kPingPath = "access/api/v1/system/ping";
constexpr std::string_view kServicePath = "access/api/v1/system/service";

std::string StatusLine(int code) {
  static const std::map<int, std::string> texts = {
      {200, "OK"},          {400, "Bad Request"},         {401, "Unauthorized"},       {403, "Forbidden"},
      {404, "Not Found"},   {500, "Internal Server Error"}, {502, "Bad Gateway"},      {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto it = texts.find(code);
  return it == texts.end() ? std::to_string(code) : std::to_string(code) + " " + it->second;
}

platform::http::ClientOptions Options() {
  platform::http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.timeout = std::chrono::seconds(30);
  return o;
}

platform::http::ClientRequest Get(std::string url) {
  platform::http::ClientRequest r;
  r.url = std::move(url);
  return r;
}

class accessThinClient final : public AccessThinClient {
 public:
  accessThinClient(std::string router_url, std::shared_ptr<commons::log::Logger> logger)
      : router_url_(std::move(router_url)),
        logger_(std::move(logger)),
        http_(Options(), logger_, nullptr) {}

  const std::string& RouterUrl() const override { return router_url_; }

  Result<ServiceInfo> GetServiceInfo(const zv::Context& ctx) override {
    auto resp = http_.Do(ctx, Get(router_url_ + std::string(kServicePath)));
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) {
      DiscardResponseBody(ctx, *logger_, *resp);
      return Fail(NewHttpStatusError(
          resp->status, zv::format::Sprintf("Failed to fetch access service info, response status: %s",
                                            StatusLine(resp->status))));
    }
    try {
      const auto json = nlohmann::json::parse(resp->body);
      ServiceInfo info;
      if (json.contains("type")) info.Type = json.at("type").get<std::string>();
      if (json.contains("id")) info.Id = json.at("id").get<std::string>();
      return info;
    } catch (const std::exception& e) {
      return Fail(zv::Errorf("Failed to parse access service info: %w", zv::Error(e.what())));
    }
  }

  Status WaitForPing(const zv::Context& ctx, std::chrono::nanoseconds timeout) override {
    logger_->Debugfc(ctx, "Cluster join: Pinging service registry on '%s'", router_url_);
    auto [limited, cancel] = zv::WithTimeout(ctx, std::chrono::duration_cast<zv::Context::Clock::duration>(timeout));
    int attempt = 0;
    auto outcome = commons::utils::jobutil::RetryWithContext(
        limited, nullptr, "Service registry ping", std::chrono::seconds(1), [&](const zv::Context& c) -> Result<bool> {
          ++attempt;
          auto st = Ping(c);
          if (st) return true;
          const Error mapped = MapPingError(st.error());
          if (attempt % 5 == 0) {
            logger_->Infofc(c, "Cluster join: Retry %d: Service registry ping failed, will retry. Error: %v", attempt,
                            mapped);
          } else {
            logger_->Debugfc(c, "Cluster join: Retry %d: Service registry ping failed, will retry. Error: %v",
                             attempt, mapped);
          }
          return Fail(mapped);
        });
    cancel();
    if (!outcome) return Fail(zv::Errorf("Cluster join: Service registry ping failed; %w", outcome.error()));
    logger_->Debugfc(ctx, "Cluster join: Successfully pinged service registry");
    return Ok();
  }

 private:
  Status Ping(const zv::Context& ctx) {
    auto resp = http_.Do(ctx, Get(router_url_ + std::string(kPingPath)));
    if (!resp) return Fail(resp.error());
    if (resp->status == 200) return Ok();
    DiscardResponseBody(ctx, *logger_, *resp);
    return Fail(NewHttpStatusError(
        resp->status, zv::format::Sprintf("Failed to ping access, response status: %s", StatusLine(resp->status))));
  }

  Error MapPingError(const Error& err) const {
    if (const auto* status = err.As<HttpStatusError>()) {
      if (status->StatusCode == 502) {
        return Error(
            "Error while trying to connect to service registry (Bad Gateway). Please review router request log for "
            "additional information");
      }
      return err;
    }
    return zv::Errorf("Error while trying to connect to local router at address '%s%s': %w", router_url_, kPingPath,
                      err);
  }

  std::string router_url_;
  std::shared_ptr<commons::log::Logger> logger_;
  Client http_;
};

}  // namespace

std::shared_ptr<AccessThinClient> NewAccessThinClient(std::string router_url,
                                                      std::shared_ptr<commons::log::Logger> logger) {
  return std::make_shared<accessThinClient>(std::move(router_url), std::move(logger));
}

}  // namespace zv::event::httpclient::access
