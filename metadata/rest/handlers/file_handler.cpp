#include "metadata/rest/handlers/file_handler.h"

#include "metadata/base/logger_bearer.h"
#include "metadata/frame/bodies.h"
#include "metadata/rest/handlers/data_handlers.h"
#include "platform/format/format.h"

namespace zv::metadata::rest::handlers {

// Every handler answers through the execution frame.
using namespace frame;
namespace {

namespace file = model::file;
using zv::format::Sprintf;

class fileHandler final : public FileHandler {
 public:
  fileHandler(std::shared_ptr<services::files::FileService> service, std::shared_ptr<DatabaseBearer> db,
              std::shared_ptr<commons::log::Logger> logger)
      : fileService(std::move(service)), databaseBearer(std::move(db)), logger(std::move(logger)) {}

  void CreateFile(HandlerContext& c) override {
    auto raw = c.GetRawData();
    // One attempt: no back-off.
    ExecuteInTransactionWithRetryAndSetResponse(
        *databaseBearer, *logger, c, nullptr, [&](const zv::Context& ctx) -> ExecuteResult {
          auto body = raw ? ParseObject(*raw) : Result<Json>(Fail(raw.error()));
          auto model = body ? file::FromRequestModel(*body) : Result<std::shared_ptr<file::Model>>(Fail(body.error()));
          if (!model) {
            logger->Errorfc(ctx, "Reading request parameters failed, failed parsing json in 'createFileByName' with error: %+v",
                            model.error());
            return Refuse(400, kCouldNotParse, "failed parsing request body", model.error());
          }
          if (auto st = fileService->Create(ctx, *model); !st) {
            logger->Errorfc(ctx, "Could not create file with name (%s) %v", (*model)->Name, st.error());
            return Internal("Failed to create file", st.error());
          }
          return Text(201, kCreated);
        });
  }

  void GetFileBySimpleQuery(HandlerContext& c) override {
    ExecuteWithoutTransactionReadOnlyQueriesWithRetry(
        *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          const std::string sha256 = c.Query("sha256");
          if (sha256.empty()) {
            logger->Infofc(ctx, "Received empty query. Sha256 empty in request");
            return Refuse(400, kCouldNotParse, "Sha256 empty in request. sha256 is required");
          }
          auto found = fileService->FindBySha256(ctx, sha256);
          if (!found) return Internal("Error while trying to find file", found.error());
          if (found->size() > 1) {
            logger->Errorfc(ctx, "Finding file by query failed. data inconsistency, more than one files with the same sha256: %v",
                            sha256);
          }
          if (found->empty()) return Refuse(404, kNotFound, Sprintf("File with sha256 not found (%v)", sha256));
          return ModelResult(200, *found->front());
        });
  }

 private:
  std::shared_ptr<services::files::FileService> fileService;
  std::shared_ptr<DatabaseBearer> databaseBearer;
  std::shared_ptr<commons::log::Logger> logger;
};

class pathHandler final : public PathHandler {
 public:
  pathHandler(std::shared_ptr<services::paths::PathService> service, std::shared_ptr<DatabaseBearer> db,
              std::shared_ptr<commons::log::Logger> logger)
      : pathService(std::move(service)), databaseBearer(std::move(db)), logger(std::move(logger)) {}

  void DeletePath(HandlerContext& c) override {
    auto [repoKey, path] = extractParams(c);
    if (repoKey.empty()) {
      logger->Infofc(c.AsContext(), "Missing repoKey (%s)", repoKey);
      c.String(400, "repoKey is required");
      return;
    }
    ExecuteWithoutTransaction(*logger, c, [&](const zv::Context& ctx) -> ExecuteResult {
      // Each step of the deletion commits on its own, retried on failure.
      auto runner = CriticalSectionInTransactionWithRetryExecution(*databaseBearer, *logger, c, GetDefaultBackoff());
      auto deleted = pathService->DeletePath(ctx, repoKey, path, runner);
      if (!deleted) {
        const std::string message = Sprintf("Error while trying to find path '%s' under repo '%s'", path, repoKey);
        // A path the store cannot take (a NUL character) is the request's fault.
        if (deleted.error().Is(ErrorKind::kInvalidArgument)) {
          return Refuse(400, kCouldNotParse, message, deleted.error());
        }
        return Failure(500, message, deleted.error());
      }
      if (*deleted) return Text(200, Sprintf("Path %s/%s was deleted", repoKey, path));
      return Text(404, Sprintf("Path  %s/%s wasn't found", repoKey, path));
    });
  }

 private:
  static std::pair<std::string, std::string> extractParams(HandlerContext& c) {
    return {c.Param("repoKey"), c.Param("path")};
  }

  std::shared_ptr<services::paths::PathService> pathService;
  std::shared_ptr<DatabaseBearer> databaseBearer;
  std::shared_ptr<commons::log::Logger> logger;
};

class statsHandler final : public StatsHandler {
 public:
  statsHandler(std::shared_ptr<services::stats::StatsService> service, std::shared_ptr<DatabaseBearer> db,
               std::shared_ptr<commons::log::Logger> logger)
      : statsService(std::move(service)), databaseBearer(std::move(db)), logger(std::move(logger)) {}

  void CountPackages(HandlerContext& c) override {
    ExecuteWithoutTransactionReadOnlyQueriesWithRetry(
        *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          auto count = statsService->CountPackages(ctx);
          if (!count) {
            return Internal(Sprintf("Error while trying to count packages Error: %v", count.error()), count.error());
          }
          nlohmann::ordered_json body;
          body["count"] = *count;
          return JsonResult(200, std::move(body));
        });
  }

  void Put(HandlerContext& c) override {
    auto entries = extractBody(c);
    if (!entries) {
      SetResponse(*logger, c, Refuse(400, kCouldNotParse, "failed parsing request body", entries.error()));
      return;
    }
    if (entries->Items.empty()) {
      SetResponse(*logger, c, Text(200, kCompleted));
      return;
    }
    ExecuteInTransactionWithRetryAndSetResponse(
        *databaseBearer, *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          if (auto st = statsService->UpdateForVersionsAndPackagesUsingPaths(ctx, entries->Items); !st) {
            return Internal(Sprintf("Failed to update stats with error %v", st.error()), st.error());
          }
          return Text(200, kCompleted);
        });
  }

 private:
  static Result<services::stats::StatsEntries> extractBody(HandlerContext& c) {
    auto raw = c.GetRawData();
    if (!raw) return Fail(raw.error());
    auto body = ParseObject(*raw);
    if (!body) return Fail(body.error());
    return services::stats::StatsEntriesFromRequestModel(*body);
  }

  std::shared_ptr<services::stats::StatsService> statsService;
  std::shared_ptr<DatabaseBearer> databaseBearer;
  std::shared_ptr<commons::log::Logger> logger;
};

}  // namespace

std::shared_ptr<FileHandler> NewFileHandler(const AppContainer& container,
                                            std::shared_ptr<services::files::FileService> service) {
  return std::make_shared<fileHandler>(std::move(service), container.Database(),
                                       container.Logger()->GetLogger("files_handler"));
}

std::shared_ptr<PathHandler> NewPathHandler(const AppContainer& container,
                                            std::shared_ptr<services::paths::PathService> service) {
  return std::make_shared<pathHandler>(std::move(service), container.Database(),
                                       container.Logger()->GetLogger("path_handler"));
}

std::shared_ptr<StatsHandler> NewStatsHandler(const AppContainer& container,
                                              std::shared_ptr<services::stats::StatsService> service) {
  return std::make_shared<statsHandler>(std::move(service), container.Database(),
                                        container.Logger()->GetLogger("stats_handler"));
}

}  // namespace zv::metadata::rest::handlers
