// POST /api/v1/search: runs a query of the search language (search_parser.h)
// once, read-only, and answers {"count", "exhausted", "results"} with the
// packages or versions the caller may read. An answer is at most
// metadata.api.maxSearchRows results: a query without a limit, or with a
// larger one, whose answer would hold more is refused.
//
// Built once at start; safe to share between request tasks.
#pragma once

#include <memory>

#include "commons/rest/handler_context.h"
#include "metadata/common/context/container/container.h"

namespace zv::metadata::services::packages {
class PackageService;
}
namespace zv::metadata::services::versions {
class VersionService;
}

namespace zv::metadata::rest::handlers {

class SearchHandler {
 public:
  virtual ~SearchHandler() = default;
  // 200 with the results; 400 for a query that cannot be read, names a
  // field the entity lacks, gives a value its field cannot take or whose
  // answer would pass the budget; 500 when the store fails.
  virtual void Query(commons::rest::HandlerContext& c) = 0;
};

std::shared_ptr<SearchHandler> NewSearchHandler(const common::context::container::AppContainer& container,
                                                std::shared_ptr<services::packages::PackageService> package_service,
                                                std::shared_ptr<services::versions::VersionService> version_service);

}  // namespace zv::metadata::rest::handlers
