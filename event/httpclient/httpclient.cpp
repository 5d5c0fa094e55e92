#include "event/httpclient/httpclient.h"

#include "event/utils/tracing/tracing.h"
#include "event/utils/version/version.h"
#include "platform/format/format.h"

namespace zv::event::httpclient {

zv::Error NewHttpStatusError(int status_code, std::string message) {
  auto detail = std::make_shared<HttpStatusError>();
  detail->StatusCode = status_code;
  detail->Message = message;
  return zv::Error(zv::format::Sprintf("%s (returned %d)", message, status_code)).WithDetail(std::move(detail));
}

Client::Client(platform::http::ClientOptions options, std::shared_ptr<commons::log::Logger> logger,
               utils::nodeinfo::HolderPtr node_info)
    : client_(std::make_unique<platform::http::Client>(std::move(options))),
      logger_(std::move(logger)),
      node_info_(std::move(node_info)) {}

namespace {

// "Zorvik Event/<version>", fixed for the life of the process.
const std::string& UserAgent() {
  static const std::string agent =
      std::string(utils::version::kProductName) + "/" + utils::version::EventVersion().InfoString();
  return agent;
}

}  // namespace

void DecorateRequest(const zv::Context& ctx, commons::log::Logger& logger, const utils::nodeinfo::HolderPtr& node_info,
                     platform::http::ClientRequest& request) {
  if (node_info) {
    request.headers.Set("X-Zorvik-Service-Id", node_info->GetServiceId().GetFormatName());
    request.headers.Set("X-Zorvik-Node-Id", node_info->NodeId());
  }
  request.headers.Set("User-Agent", UserAgent());
  const std::string* trace = ctx.Value(utils::tracing::kUberTraceIdKey);
  if (trace == nullptr) {
    logger.Warningfc(ctx, "Missing trace ID in context");
  } else if (!trace->empty()) {
    request.headers.Set("uber-trace-id", *trace);
  }
}

Result<platform::http::ClientResponse> Client::Do(const zv::Context& ctx, platform::http::ClientRequest request) const {
  DecorateRequest(ctx, *logger_, node_info_, request);
  return client_->Do(ctx, std::move(request));
}

void DiscardResponseBody(const zv::Context&, commons::log::Logger&, platform::http::ClientResponse& response) {
  // The client has read the answer whole; only the copy is dropped.
  std::string().swap(response.body);
}

}  // namespace zv::event::httpclient
