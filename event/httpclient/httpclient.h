// Outgoing HTTP of the event service: a client that marks every request as
// the event service's ("User-Agent", the trace of the request's context and,
// once the service has its id, "X-Zorvik-Service-Id" and "X-Zorvik-Node-Id"),
// the error of an unexpected status, and the draining of unwanted answers.
//
// A Client is safe to share between threads.
#pragma once

#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "event/utils/nodeinfo/nodeinfo.h"
#include "platform/context/context.h"
#include "platform/core/error.h"
#include "platform/http/client/client.h"

namespace zv::event::httpclient {

// An answer with an unexpected status; the error's text is
// "<message> (returned <code>)".
struct HttpStatusError final : ErrorDetail {
  int StatusCode = 0;
  std::string Message;
};
zv::Error NewHttpStatusError(int status_code, std::string message);

class Client {
 public:
  // `node_info` may be null (the start-up requests, made before the service
  // has its id).
  Client(platform::http::ClientOptions options, std::shared_ptr<commons::log::Logger> logger,
         utils::nodeinfo::HolderPtr node_info);

  // Sends `request` with the service's headers (each replacing a value the
  // request set). A context without a trace is logged as a warning "Missing
  // trace ID in context" and sent without "uber-trace-id".
  Result<platform::http::ClientResponse> Do(const zv::Context& ctx, platform::http::ClientRequest request) const;

 private:
  std::unique_ptr<platform::http::Client> client_;
  std::shared_ptr<commons::log::Logger> logger_;
  utils::nodeinfo::HolderPtr node_info_;
};

// Sets the service's headers on `request` as Client::Do does (for callers
// with a client of their own).
void DecorateRequest(const zv::Context& ctx, commons::log::Logger& logger, const utils::nodeinfo::HolderPtr& node_info,
                     platform::http::ClientRequest& request);

// Drops the body of an answer nobody reads.
void DiscardResponseBody(const zv::Context& ctx, commons::log::Logger& logger, platform::http::ClientResponse& response);

}  // namespace zv::event::httpclient
