// The GraphQL endpoint of the metadata service (POST /api/v1/query) and its
// interactive page (GET /api/v1/query/graphiql).
//
// The endpoint builds a fresh set of loaders for each request, marks the
// request read-only, bounds its database connections, runs the document and
// answers the GraphQL response through the service's REST frame, so bodies
// it cannot read get the service's error body and honour "trace". Resolver
// failures are logged and answered as "see logs for details" (500); errors
// the caller caused are shown (400).
//
// Built once at wiring and only read afterwards: safe to serve any number
// of requests at once.
#pragma once

#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "commons/rest/handler_context.h"
#include "metadata/common/context/container/container.h"
#include "metadata/graphql/dataloaders.h"
#include "metadata/graphql/resolvers.h"
#include "metadata/services/filters/permissions_filter.h"
#include "platform/graphql/executor.h"
#include "platform/graphql/task_pool.h"
#include "platform/http/server/handler.h"

namespace zv::metadata::graphql {

// How a query ended, worst last.
enum class queryOutcome { kSuccess = 0, kBadRequest = 1, kInternalFailure = 2 };

// Replaces resolver errors in `response`: a SyntaxError by "syntax error for
// resolver '<path>': <text>", any other by "failed fetching data for
// resolver '<path>': see logs for details", each logged with its details.
// Errors of the document stay as they are; a refusal for the budget names
// its setting. Returns the outcome.
queryOutcome logAndRedactQueryErrors(const zv::Context& ctx, commons::log::Logger& logger,
                                     platform::graphql::Response& response);

class GraphqlHandler {
 public:
  virtual ~GraphqlHandler() = default;
  // Answers graphiql.html (200, text/html), or 500 "Could not find
  // graphiql.html".
  virtual void GraphIql(commons::rest::HandlerContext& c) = 0;
  // Answers one GraphQL request.
  virtual void Query(commons::rest::HandlerContext& c) = 0;
};

// The schema text carried inside the program, read whole.
std::string getSchemaString();

// Parses the schema against `root` once, with the executor settings of the
// service (1000 resolvers in flight, metadata.api.maxQueryDepth, and the budget
// of one request: metadata.api.maxResultNodes and maxResponseBytes). The
// schema's error when it does not parse or fit the resolvers.
Result<std::shared_ptr<GraphqlHandler>> NewGraphqlHandler(
    std::shared_ptr<const AppContainer> container, std::shared_ptr<const Resolver> root,
    std::shared_ptr<services::filters::PermissionsFilter> permissions,
    std::shared_ptr<const GraphqlDataLoaderFactory> loaders);

// The handler's operations as HTTP handlers, for the route table.
platform::http::Handler QueryRoute(std::shared_ptr<GraphqlHandler> handler);
platform::http::Handler GraphIqlRoute(std::shared_ptr<GraphqlHandler> handler);

}  // namespace zv::metadata::graphql
