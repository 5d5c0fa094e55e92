#include "metadata/rest/handlers/search/search_handler.h"

#include "metadata/base/config_bearer.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/frame/bodies.h"
#include "metadata/rest/handlers/search/search_query.h"
#include "metadata/services/packages/package_service.h"
#include "metadata/services/versions/version_service.h"
#include "platform/format/format.h"
#include "platform/sql/error.h"
#include "platform/strings/strings.h"

namespace zv::metadata::rest::handlers {

// Every handler answers through the execution frame.
using namespace frame;
namespace {

using namespace search;
using Json = nlohmann::ordered_json;

// The longest query text read; a query is a few lines.
constexpr std::size_t kMaxQueryBytes = 1 << 20;
// Rows of one answer when metadata.api.maxSearchRows gives none.
constexpr std::int64_t kDefaultMaxRows = 100000;

// The engine refused a value of the query for its column (SQLSTATE class
// 22, "data exception"): the caller's fault, whatever the checks before let
// through.
bool isDataException(const Error& err) {
  const auto* detail = platform::sql::DetailOf(err);
  return detail != nullptr && detail->sqlstate.size() == 5 && detail->sqlstate.rfind("22", 0) == 0;
}

// The answer of both searches; "count" is the number of results answered.
template <class Ptr>
Json answerOf(const services::filters::FoundWithAcl<Ptr>& found) {
  Json results = Json::array();
  for (const auto& model : found.entries) results.push_back(model->ToRequestModel());
  return Json{{"count", static_cast<std::int64_t>(found.entries.size())},
              {"exhausted", found.exhausted},
              {"results", std::move(results)}};
}

class searchHandler final : public SearchHandler {
 public:
  searchHandler(std::shared_ptr<commons::log::Logger> logger, std::shared_ptr<base::ConfigBearer> config,
                std::shared_ptr<services::packages::PackageService> packages,
                std::shared_ptr<services::versions::VersionService> versions)
      : logger(std::move(logger)),
        config(std::move(config)),
        packageService(std::move(packages)),
        versionService(std::move(versions)),
        parser(newSearchParser()) {}

  void Query(commons::rest::HandlerContext& c) override {
    ExecuteWithoutTransactionReadOnlyQueriesWithRetry(
        *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          auto raw = c.GetRawData();
          if (raw && raw->size() > kMaxQueryBytes) {
            raw =
                Fail(Error(format::Sprintf("query longer than %d bytes", kMaxQueryBytes), ErrorKind::kInvalidArgument));
          }
          if (!raw) {
            logger->Errorfc(ctx, "Reading request parameters failed, error: %v", raw.error());
            return Refuse(400, kCouldNotParse, "failed parsing request body", raw.error());
          }
          logger->Debugfc(ctx, "Processing query %s", *raw);
          auto parts = parser->parseParts(*raw);
          if (!parts) return Refuse(400, kCouldNotParse, kFailedParsingQuery, parts.error());
          const std::string entity = platform::strings::ToLowerAscii(parts->component);
          if (entity == "packages") return handlePackages(ctx, *parts);
          if (entity == "versions") return handleVersions(ctx, *parts);
          logger->Errorfc(ctx, "Cannot query %v, no entity called %v", parts->component, parts->component);
          return Refuse(400, kCouldNotParse,
                        format::Sprintf("Incomplete request. No entity called %v", parts->component));
        });
  }

 private:
  // What tells the two searches apart in their answers and log lines.
  struct Entity {
    const char* notFound;          // "Error while trying to find ..."
    const char* invalidClauseLog;  // debug line of a refused clause
    const char* failureLog;        // error line of a failed search
    bool isPackages;
  };
  static constexpr Entity kPackages{"Error while trying to find packages",
                                    "Package search failed, invalid clause while querying packages, err %+v",
                                    "Package search failed, error querying packages %+v", true};
  static constexpr Entity kVersions{"Error while trying to find versions",
                                    "Cannot find versions, invalid clause while querying versions, err %+v",
                                    "Cannot find versions, error while querying versions %+v", false};

  ExecuteResult handlePackages(const zv::Context& ctx, const QueryParts& parts) const {
    return run<PackageQuery>(
        ctx, kPackages, parts, packageQueryOf,
        [this](const std::string& op, const std::string& key, const Operand& value, PackageQuery& q) {
          return packageService->QueryParser(op, key, value, q);
        },
        [this, &ctx](const PackageQuery& q) { return packageService->FindByQueryWithVersionsCount(ctx, q); });
  }

  ExecuteResult handleVersions(const zv::Context& ctx, const QueryParts& parts) const {
    return run<VersionQuery>(
        ctx, kVersions, parts, versionQueryOf,
        [this](const std::string& op, const std::string& key, const Operand& value, VersionQuery& q) {
          return versionService->QueryParser(op, key, value, q);
        },
        [this, &ctx](const VersionQuery& q) { return versionService->FindByQuery(ctx, q); });
  }

  // The record of `parts` (`queryOf` without conditions, then the find
  // object's through `parse`), the search, and its answer.
  template <class Query, class Find>
  ExecuteResult run(const zv::Context& ctx, const Entity& entity, const QueryParts& parts,
                    Query (*queryOf)(const QueryParts&, bool&), const ConditionParser<Query>& parse,
                    const Find& search) const {
    auto find = readObject(parts.find);
    if (!find) {
      if (entity.isPackages) {
        logger->Errorfc(ctx, "%s : %+v", "reading request parameters failed, error while trying to parse query",
                        find.error());
      } else {
        logger->Errorfc(ctx, "Reading request parameters failed, error while trying to parse versions query %+v",
                        find.error());
      }
      return Refuse(400, kCouldNotParse, kFailedParsingQuery, find.error());
    }
    bool unreadableSort = false;
    Query query = queryOf(parts, unreadableSort);
    if (unreadableSort) logger->Warningfc(ctx, "Could not parse sort part (%v) of query", parts.sort);
    if (auto st = loopAndParseQuery(*find, query, parse); !st) {
      // Only the package search logs a refused condition.
      if (entity.isPackages) {
        logger->Errorfc(ctx, "%s", "reading request parameters failed, error while trying to parse query");
      }
      return Refuse(400, kCouldNotParse, "", st.error());
    }
    // No limit, or one past the budget: the search stops one row past the
    // budget, and an answer that reaches it is refused instead of built.
    const std::int64_t most = maxRows();
    const bool capped = query.Limit <= 0 || query.Limit > most;
    if (capped) query.Limit = most + 1;
    auto checked = checkConditionValues(query);
    auto found = checked ? search(query) : decltype(search(query))(Fail(checked.error()));
    if (!found) {
      if (found.error().template As<db::daos::InvalidClauseError>() != nullptr || isDataException(found.error())) {
        logger->Debugfc(ctx, entity.invalidClauseLog, found.error());
        return Refuse(400, kCouldNotParse, entity.notFound, found.error());
      }
      logger->Errorfc(ctx, entity.failureLog, found.error());
      return Internal(entity.notFound, found.error());
    }
    if (capped && static_cast<std::int64_t>(found->entries.size()) > most) {
      return Refuse(400, kCouldNotParse,
                    format::Sprintf("the answer would hold more than %d results, the most that "
                                    "metadata.api.maxSearchRows allows: give a limit of at most %d",
                                    most, most));
    }
    return JsonResult(200, answerOf(*found));
  }

  std::int64_t maxRows() const {
    const auto n = config->Get()->Api.MaxSearchRows;
    return n > 0 ? n : kDefaultMaxRows;
  }

  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<base::ConfigBearer> config;
  std::shared_ptr<services::packages::PackageService> packageService;
  std::shared_ptr<services::versions::VersionService> versionService;
  std::unique_ptr<searchParser> parser;
};

}  // namespace

std::shared_ptr<SearchHandler> NewSearchHandler(const common::context::container::AppContainer& container,
                                                std::shared_ptr<services::packages::PackageService> package_service,
                                                std::shared_ptr<services::versions::VersionService> version_service) {
  return std::make_shared<searchHandler>(container.Logger()->GetLogger("search_handler"), container.Config(),
                                         std::move(package_service), std::move(version_service));
}

}  // namespace zv::metadata::rest::handlers
