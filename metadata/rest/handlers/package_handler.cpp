#include "metadata/rest/handlers/package_handler.h"

#include "metadata/base/logger_bearer.h"
#include "metadata/frame/bodies.h"
#include "metadata/rest/handlers/data_handlers.h"
#include "platform/format/format.h"

namespace zv::metadata::rest::handlers {

// Every handler answers through the execution frame.
using namespace frame;
namespace {

namespace pkg = model::package;
using zv::format::Sprintf;

constexpr const char* kPkgidRequired = "Package id is empty in request. Package id is required";

class packageHandler final : public PackageHandler {
 public:
  packageHandler(std::shared_ptr<services::packages::PackageService> service,
                 std::shared_ptr<commons::log::Logger> logger, std::shared_ptr<DatabaseBearer> db)
      : packageService(std::move(service)), logger(std::move(logger)), databaseBearer(std::move(db)) {}

  void CreateOrUpdatePackage(HandlerContext& c, platform::http::Request&, platform::http::ResponseWriter&) override {
    const zv::Context& rctx = c.AsContext();
    auto raw = c.GetRawData();
    if (!raw) {
      SetResponse(*logger, c, Refuse(400, kCouldNotParse, "failed parsing request body", raw.error()));
      return;
    }
    const std::string pkgid = c.Param("pkgid");
    if (pkgid.empty()) {
      SetResponse(*logger, c, Refuse(400, kCouldNotParse, kPkgidRequired));
      return;
    }
    auto body = bodyToJson(*raw);
    if (!body) {
      SetResponse(*logger, c, Refuse(400, kCouldNotParse, "failed parsing request body", body.error()));
      return;
    }
    resetIgnoredStats(c, pkgid, *body);
    auto caller = CallerOf(rctx);
    if (!caller) {
      logger->Errorfc(rctx, "Security error while create/update package. Error reading service id from context for pkgid %v",
                      pkgid);
      SetResponse(*logger, c, Unauthorized("error reading service id from context"));
      return;
    }
    // The members present (null included) are the patch: the parsed object itself.
    const Json& patch = *body;
    auto model = pkg::FromRequestModel(*body, caller->writeLevel, caller->baseModelComplete);
    if (!model) {
      logger->Errorfc(rctx,
                      "Reading request parameters failed, error parsing body as map in patch request for package id "
                      "(%v), %+v",
                      pkgid, model.error());
      SetResponse(*logger, c, Refuse(400, kCouldNotParse, "failed parsing request body", model.error()));
      return;
    }
    ExecuteInTransactionWithRetryAndSetResponse(
        *databaseBearer, *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          auto created = packageService->Upsert(ctx, pkgid, **model, patch);
          if (!created) {
            // A body the service refuses (a new package under another pkgid,
            // a package without name) is no better on a second try.
            if (created.error().Is(ErrorKind::kInvalidArgument)) {
              return Refuse(400, kCouldNotParse, Sprintf("Error patching package with id: (%v)", pkgid),
                            created.error());
            }
            return Internal(Sprintf("Error patching package with id: (%v)", pkgid), created.error());
          }
          return *created ? Text(201, kCreated) : Text(200, kCompleted);
        });
  }

  void CreatePackage(HandlerContext& c) override {
    auto raw = c.GetRawData();
    ExecuteInTransactionWithRetryAndSetResponse(
        *databaseBearer, *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          if (!raw) return Refuse(400, kCouldNotParse, "failed parsing request body", raw.error());
          auto body = bodyToJson(*raw);
          if (!body) return Refuse(400, kCouldNotParse, "failed parsing request body", body.error());
          const std::string pkgid = body->value("pkgid", Json()).is_string() ? (*body)["pkgid"].get<std::string>() : "";
          resetIgnoredStats(c, pkgid, *body);
          auto caller = CallerOf(ctx);
          if (!caller) return Unauthorized("Failed to create package. Service id not found");
          auto model = pkg::FromRequestModel(*body, caller->writeLevel, caller->baseModelComplete);
          if (!model) return Refuse(400, kCouldNotParse, "failed parsing request body", model.error());
          if (auto st = packageService->Create(ctx, *model); !st) {
            return Internal(Sprintf("Failed to create package Error: %v", st.error()), st.error());
          }
          return Text(201, kCreated);
        });
  }

  void DeletePackageByName(HandlerContext& c) override {
    ExecuteInTransactionWithRetryAndSetResponse(
        *databaseBearer, *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          const std::string pkgid = c.Param("pkgid");
          if (pkgid.empty()) return Refuse(400, kCouldNotParse, kPkgidRequired);
          auto deleted = packageService->Delete(ctx, pkgid);
          if (!deleted) return Internal(Sprintf("Could not delete package with pkgid %v", pkgid), deleted.error());
          if (!*deleted) return Refuse(404, kNotFound, Sprintf("Package id not found (%v)", pkgid));
          return Text(200, kCompleted);
        });
  }

  void GetPackageById(HandlerContext& c) override {
    ExecuteWithoutTransactionReadOnlyQueriesWithRetry(
        *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          const std::string pkgid = c.Param("pkgid");
          if (pkgid.empty()) return Refuse(400, kCouldNotParse, kPkgidRequired);
          auto found = packageService->FindByPkgid(ctx, pkgid);
          if (!found) return Internal(Sprintf("Error while trying to find package id (%v)", pkgid), found.error());
          if (*found == nullptr) return Refuse(404, kNotFound, Sprintf("Package id not found (%v)", pkgid));
          return ModelResult(200, **found);
        });
  }

  void GetPackageBySimpleQuery(HandlerContext& c) override {
    ExecuteWithoutTransactionReadOnlyQueriesWithRetry(
        *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          const std::string name = c.Query("name");
          if (name.empty()) {
            return Refuse(400, kCouldNotParse, "Package name empty in request. Package name is required");
          }
          auto found = packageService->FindByName(ctx, name, true);
          if (!found) {
            return Internal(Sprintf("Error while trying to find package name (%v) Error: %v", name, found.error()),
                            found.error());
          }
          if (found->empty()) return Refuse(404, kNotFound, Sprintf("Package name not found (%v)", name));
          if (found->size() > 1) {
            logger->Errorfc(ctx, "Find package failed, data inconsistency, more than one packages with the same name (%v)",
                            name);
          }
          return ModelResult(200, *found->front());
        });
  }

 private:
  static Result<Json> bodyToJson(std::string_view raw) { return ParseObject(raw); }

  // Download counts are the platform's to count, not the writer's to set.
  void resetIgnoredStats(HandlerContext& c, const std::string& pkgid, Json& body) const {
    if (auto old = ResetDownloadCount(body)) {
      logger->Warningfc(c.AsContext(), "Ignoring package.stats.download_count %v of %v", old->dump(), pkgid);
    }
    auto versions = body.find("versions");
    if (versions == body.end() || !versions->is_array()) return;
    for (auto& v : *versions) {
      if (!v.is_object()) continue;
      if (auto old = ResetDownloadCount(v)) {
        const std::string name = v.value("name", Json()).is_string() ? v["name"].get<std::string>() : "";
        logger->Warningfc(c.AsContext(), "Ignoring package.versions['%v'].stats.download_count (%v) of %v", name,
                          old->dump(), pkgid);
      }
    }
  }

  std::shared_ptr<services::packages::PackageService> packageService;
  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<DatabaseBearer> databaseBearer;
};

}  // namespace

std::shared_ptr<PackageHandler> NewPackageHandler(const AppContainer& container,
                                                  std::shared_ptr<services::packages::PackageService> service) {
  return std::make_shared<packageHandler>(std::move(service), container.Logger()->GetLogger("packages_handler"),
                                          container.Database());
}

}  // namespace zv::metadata::rest::handlers
