#include "metadata/graphql/handler.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "embed/metadata_graphql_assets.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/db/bearer.h"
#include "metadata/base/db/context_keys.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/frame/execute.h"
#include "platform/encoding/json_depth.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"

namespace zv::metadata::graphql {
namespace {

namespace pg = ::zv::platform::graphql;

// Variables nest no deeper than this.
constexpr std::size_t kMaxBodyDepth = 64;
// A whole query never runs longer than this, however slow the store.
constexpr auto kQueryTimeout = std::chrono::minutes(5);

// A file of the program's "graphql" box, or nullopt.
std::optional<std::string_view> Asset(std::string_view name) {
  for (const auto& f : zv::embed::metadata_graphql_assets()) {
    if (f.path == name) return f.data;
  }
  return std::nullopt;
}

// Where the page's editor files come from: beside the API description
// viewer, named relative to the page (.../api/v1/query/graphiql) so that the
// prefix it came through holds; or a public CDN of the same layout.
std::string GraphiqlPage(std::string_view page, bool cdn) {
  return platform::strings::ReplaceAll(page, "{{assets}}",
                                       cdn ? "https://cdn.jsdelivr.net/npm" : "../../../api-docs/graphiql");
}

std::string JoinPath(const std::vector<pg::PathElement>& path) {
  std::string out;
  for (const auto& e : path) {
    if (!out.empty()) out += '.';
    if (const auto* s = std::get_if<std::string>(&e)) out += *s;
    else out += std::to_string(std::get<std::int64_t>(e));
  }
  return out;
}

// The answer of a query that ran: its status by outcome, and the GraphQL
// response as the body in every case (the text stays in the log only).
frame::ExecuteResult buildResponse(queryOutcome outcome, const pg::Response& response) {
  namespace h = frame;
  const auto [status, text] = outcome == queryOutcome::kSuccess      ? std::pair{200, h::kCompleted}
                              : outcome == queryOutcome::kBadRequest ? std::pair{400, h::kCouldNotParse}
                                                                     : std::pair{500, h::kInternalError};
  auto r = h::JsonResult(status, response.ToJson());
  r.strToReturn = text;
  return r;
}

struct graphqlParams {
  std::string Query;
  std::string OperationName;
  nlohmann::json Variables;
};

// The request body: a JSON object whose members, when present, have their
// types ("variables" an object or null).
Result<graphqlParams> DecodeParams(std::string_view body) {
  if (!zv::encoding::JsonNestingWithin(body, kMaxBodyDepth)) {
    return Fail(Error(fmt::format("the request body nests deeper than {} levels", kMaxBodyDepth),
                      ErrorKind::kInvalidArgument));
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what(), ErrorKind::kInvalidArgument));
  }
  if (!j.is_object()) return Fail(Error("the request body is not a JSON object", ErrorKind::kInvalidArgument));
  graphqlParams out;
  auto text = [&](const char* name, std::string& into) -> Status {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) {
      return Fail(Error(fmt::format("member \"{}\" is not a text", name), ErrorKind::kInvalidArgument));
    }
    into = it->get<std::string>();
    return Ok();
  };
  if (auto st = text("query", out.Query); !st) return Fail(st.error());
  if (auto st = text("operationName", out.OperationName); !st) return Fail(st.error());
  if (auto it = j.find("variables"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail(Error("member \"variables\" is not a JSON object", ErrorKind::kInvalidArgument));
    }
    out.Variables = *it;
  }
  return out;
}

class graphqlHandler final : public GraphqlHandler {
 public:
  graphqlHandler(std::shared_ptr<const AppContainer> container, std::shared_ptr<commons::log::Logger> logger,
                 std::shared_ptr<services::filters::PermissionsFilter> permissions,
                 std::shared_ptr<const GraphqlDataLoaderFactory> loaders, std::shared_ptr<pg::TaskPool> pool,
                 std::shared_ptr<const pg::Schema> schema, pg::ExecutorOptions options)
      : container_(std::move(container)),
        logger_(std::move(logger)),
        permissions_(std::move(permissions)),
        loaders_(std::move(loaders)),
        pool_(std::move(pool)),
        executor_(std::move(schema), std::move(options)) {}

  ~graphqlHandler() override { pool_->Stop(); }

  void GraphIql(commons::rest::HandlerContext& c) override {
    auto page = Asset("graphiql.html");
    if (!page) return c.String(500, "Could not find graphiql.html");
    c.Data(200, "text/html", GraphiqlPage(*page, container_->Config()->Get()->Graphiql.Cdn));
  }

  void Query(commons::rest::HandlerContext& c) override {
    auto loaders = std::make_shared<const RequestLoaders>(loaders_->NewRequestLoaders(permissions_));
    AttachLoaders(c, *loaders);
    frame::ExecuteWithoutTransaction(
        *logger_, c, [&](const zv::Context& ctx) { return queryBody(c, WithLoaders(ctx, loaders)); });
  }

 private:
  // Reads the request, runs the document read-only with its connections
  // bounded, and answers the (redacted) GraphQL response.
  frame::ExecuteResult queryBody(commons::rest::HandlerContext& c, const zv::Context& with_loaders) {
    auto body = c.GetRawData();
    if (!body) {
      return frame::Failure(400, frame::kCouldNotParse,
                                     frame::WrapErrors(body.error(), "failed reading request body"));
    }
    auto params = DecodeParams(*body);
    if (!params) {
      return frame::Failure(400, frame::kCouldNotParse,
                                     frame::WrapErrors(params.error(), "failed unmarshalling request body"));
    }

    zv::Context ctx = with_loaders.WithValue(base::db::kReadOnly, true);
    ctx = container_->Database()->WithChildConnectionSemaphore(ctx, ConnectionsPerQuery());
    auto [bounded, cancel] = zv::WithTimeout(ctx, kQueryTimeout);

    pg::Request request;
    request.query = params->Query;
    request.operation_name = params->OperationName;
    request.variables = params->Variables;
    pg::Response response = executor_.Execute(request, bounded);
    cancel();

    const queryOutcome outcome = logAndRedactQueryErrors(with_loaders, *logger_, response);
    return buildResponse(outcome, response);
  }

  int ConnectionsPerQuery() const {
    const auto n = container_->Config()->Get()->Api.MaxDbConnectionsPerQuery;
    return n > 0 ? static_cast<int>(std::min<std::int64_t>(n, 1000)) : 5;
  }

  std::shared_ptr<const AppContainer> container_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<services::filters::PermissionsFilter> permissions_;
  std::shared_ptr<const GraphqlDataLoaderFactory> loaders_;
  std::shared_ptr<pg::TaskPool> pool_;
  pg::Executor executor_;
};

}  // namespace

queryOutcome logAndRedactQueryErrors(const zv::Context& ctx, commons::log::Logger& logger, pg::Response& response) {
  queryOutcome outcome = queryOutcome::kSuccess;
  auto raise = [&](queryOutcome o) {
    if (static_cast<int>(o) > static_cast<int>(outcome)) outcome = o;
  };
  for (auto& e : response.errors) {
    raise(queryOutcome::kBadRequest);
    if (const auto* over = e.cause ? e.cause->As<pg::BudgetExceeded>() : nullptr) {
      e.message += over->limit == pg::BudgetExceeded::Limit::kNodes ? " (metadata.api.maxResultNodes)"
                                                                     : " (metadata.api.maxResponseBytes)";
      e.cause.reset();
      continue;
    }
    if (e.path.empty()) continue;
    const std::string path = JoinPath(e.path);
    const Error cause = e.cause ? *e.cause : Error(e.message);
    if (IsSyntaxError(cause)) {
      logger.Debugfc(ctx, "Syntax error for resolver '%s': %+v", path, cause);
      e.message = fmt::format("syntax error for resolver '{}': {}", path, cause.Text());
    } else {
      logger.Warningfc(ctx, "Failed fetching data for resolver '%s': %+v", path, cause);
      e.message = fmt::format("failed fetching data for resolver '{}': see logs for details", path);
      raise(queryOutcome::kInternalFailure);
    }
    e.locations.clear();
    e.path.clear();
    e.cause.reset();
  }
  return outcome;
}

std::string getSchemaString() { return std::string(Asset("metadata.graphql").value_or("")); }

Result<std::shared_ptr<GraphqlHandler>> NewGraphqlHandler(std::shared_ptr<const AppContainer> container,
                                                          std::shared_ptr<const Resolver> root,
                                                          std::shared_ptr<services::filters::PermissionsFilter> permissions,
                                                          std::shared_ptr<const GraphqlDataLoaderFactory> loaders) {
  auto logger = container->Logger()->GetLogger("graphql_handler");
  // Runs the root queries and the permission checks of nested lists.
  auto pool = std::make_shared<pg::TaskPool>(32, 100000);
  auto schema = BuildSchema(getSchemaString(), std::move(root), pool);
  if (!schema) {
    pool->Stop();
    return Fail(schema.error());
  }
  pg::ExecutorOptions options;
  options.max_in_flight = 1000;
  const auto& api = container->Config()->Get()->Api;
  options.validation.max_depth = api.MaxQueryDepth > 0 ? static_cast<std::size_t>(api.MaxQueryDepth) : 20;
  // Settings of 0 or less keep the engine's own bounds (the same defaults).
  if (api.MaxResultNodes > 0) options.budget.max_nodes = static_cast<std::size_t>(api.MaxResultNodes);
  if (api.MaxResponseBytes > 0) options.budget.max_bytes = static_cast<std::size_t>(api.MaxResponseBytes);
  options.resolver_pool = pool;
  options.on_panic = [logger](const pg::ResolveInfo&, const std::string& what, const std::string& stack) {
    logger->Errorfc(zv::Context::Background(), "Graphql: panic occurred: %v\n%s", what, stack);
  };
  return std::shared_ptr<GraphqlHandler>(std::make_shared<graphqlHandler>(
      std::move(container), std::move(logger), std::move(permissions), std::move(loaders), std::move(pool),
      std::move(*schema), std::move(options)));
}

platform::http::Handler QueryRoute(std::shared_ptr<GraphqlHandler> handler) {
  return commons::rest::CastContext([handler](commons::rest::HandlerContext& c) { handler->Query(c); });
}

platform::http::Handler GraphIqlRoute(std::shared_ptr<GraphqlHandler> handler) {
  return commons::rest::CastContext([handler](commons::rest::HandlerContext& c) { handler->GraphIql(c); });
}

}  // namespace zv::metadata::graphql
