#include "p2p/client/service/authentication.h"

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/models/trace_id.h"
#include "accessclient/service/access_client.h"
#include "accessclient/utils/credentials/credentials.h"

namespace zv::p2p::client::service {

void MinimalLoggerAdapter::Log(accessclient::utils::logger::Level level, const zv::Context& ctx,
                               std::string_view format, zv::format::Args args) {
  using In = accessclient::utils::logger::Level;
  using Out = commons::log::Level;
  Out out = Out::kInfo;
  switch (level) {
    case In::kDebug: out = Out::kDebug; break;
    case In::kInfo: out = Out::kInfo; break;
    case In::kWarn: out = Out::kWarn; break;
    case In::kError: out = Out::kError; break;
    case In::kPanic: out = Out::kPanic; break;
  }
  if (!logger_->Enabled(out)) return;
  logger_->Log(out, ctx, commons::log::FormatText(format), args);
}

std::shared_ptr<common::accesswrapper::AccessWrapper> InitAccessClient(const common::config::CommonConfig& cfg,
                                                                      std::shared_ptr<commons::log::Logger> logger) {
  accessclient::clientbase::SetLogger(std::make_shared<MinimalLoggerAdapter>(std::move(logger)));
  auto creds = accessclient::utils::credentials::NewCredentialsService(cfg.GetDepotrixUrl(), cfg.GetAccessUrl(), "");
  auto client = accessclient::service::NewAccessClientImpl(std::move(creds),
                                                           accessclient::models::DefaultTraceIdSupplier());
  return common::accesswrapper::NewAccessWrapper(std::move(client));
}

}  // namespace zv::p2p::client::service
