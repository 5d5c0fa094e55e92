// The HTTP middleware that opens one APM transaction per request.
//
// The transaction is named by the GenerateMetricName function from the
// method and URL path, sees the request and the answer's status and headers,
// and is stored in the request's values under "newRelicTransaction"
// (a std::shared_ptr<newrelic::Transaction>) for the handlers. The status is
// reported once, at the first body write or when the chain returns.
#pragma once

#include <memory>

#include "commons/newrelic/agent.h"
#include "platform/core/result.h"
#include "platform/http/server/handler.h"

namespace zv::commons::newrelic::middleware {

// The request-value key of the transaction.
inline constexpr std::string_view kTransactionKey = "newRelicTransaction";

// A middleware over `agent`'s application, taken once, now. Without an
// application it only passes requests on. Fails when either argument is
// absent.
Result<platform::http::Middleware> NewMiddleware(std::shared_ptr<Agent> agent, GenerateMetricName metric_name);

}  // namespace zv::commons::newrelic::middleware
