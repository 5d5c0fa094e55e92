// AccessClientBase: the REST caller installed as the process-wide
// BaseClient. It adds the trace id header, maps answers of 400 and above to
// the access service's error record, and starts a rejoin when the access
// service refuses the admin token (401 to a call that carried it).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/join/join_executor.h"
#include "accessclient/models/trace_id.h"

namespace zv::accessclient::client {

using clientbase::Headers;
using clientbase::HTTPClient;

// `headers` with the trace id of `ctx` under the supplier's header, unless
// the supplier is absent, finds none, or the caller set that header already.
Headers AppendTraceId(const zv::Context& ctx, const models::TraceIdSupplier* supplier, Headers headers);

class AccessClientBase final : public clientbase::ClientBase {
 public:
  // `supplier` may be absent (no trace header is then added).
  AccessClientBase(std::optional<models::TraceIdSupplier> supplier, std::shared_ptr<join::JoinExecutor> executor);

  Result<std::string> Create(const zv::Context& ctx, const std::string& url, const std::string& content_type,
                             std::string body, HTTPClient& client, Headers headers) override;
  Result<std::string> Find(const zv::Context& ctx, const std::string& url, HTTPClient& client,
                           Headers headers) override;
  Status Delete(const zv::Context& ctx, const std::string& url, HTTPClient& client, Headers headers) override;
  Result<std::string> Replace(const zv::Context& ctx, const std::string& url, std::string body, HTTPClient& client,
                              Headers headers) override;
  Result<std::string> Update(const zv::Context& ctx, const std::string& url, std::string body, HTTPClient& client,
                             Headers headers) override;

 private:
  Result<std::string> Finish(const zv::Context& ctx, Result<utils::xhttp::Response> answer, const Headers& sent);
  // The access service's error record for a failed answer; after a refused
  // admin token, waits (bounded) for the shared rejoin it may start.
  Error HandleError(const zv::Context& ctx, const utils::xhttp::Response& response, const Headers& sent);

  std::optional<models::TraceIdSupplier> supplier_;
  std::shared_ptr<join::JoinExecutor> executor_;
};

}  // namespace zv::accessclient::client
