#include "metadata/rest/handlers/version_handler.h"

#include <optional>
#include <variant>

#include "metadata/base/logger_bearer.h"
#include "metadata/frame/bodies.h"
#include "metadata/rest/handlers/data_handlers.h"
#include "platform/format/format.h"

namespace zv::metadata::rest::handlers {

// Every handler answers through the execution frame.
using namespace frame;
namespace {

namespace ver = model::version;
using VersionPatch = services::versions::VersionService::VersionPatch;
using zv::format::Sprintf;

constexpr const char* kIncomplete = "Incomplete request. Package id and version id is required";

class versionHandler final : public VersionHandler {
 public:
  versionHandler(std::shared_ptr<services::versions::VersionService> service, std::shared_ptr<DatabaseBearer> db,
                 std::shared_ptr<commons::log::Logger> logger)
      : versionService(std::move(service)), databaseBearer(std::move(db)), logger(std::move(logger)) {}

  void CreateOrUpdateVersion(HandlerContext& c, platform::http::Request&, platform::http::ResponseWriter&) override {
    auto raw = c.GetRawData();
    if (!raw) {
      SetResponse(*logger, c, Refuse(400, kCouldNotParse, "failed parsing request body", raw.error()));
      return;
    }
    ExecuteInTransactionWithRetryAndSetResponse(
        *databaseBearer, *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          auto params = extractParams(c);
          if (!params) return Refuse(400, kCouldNotParse, kIncomplete);
          const auto& [pkgid, name] = *params;
          std::optional<ExecuteResult> refused;
          // Locked, read, merged and written in one service call: no other
          // writer of the package comes between the read and the write.
          auto patched = versionService->Patch(ctx, pkgid, name, [&]() -> Result<VersionPatch> {
            auto patch = handlePatchUpdateRequest(ctx, *raw, pkgid, name);
            if (std::holds_alternative<ExecuteResult>(patch)) {
              refused = std::get<ExecuteResult>(std::move(patch));
              return Fail(*refused->err);
            }
            return std::get<VersionPatch>(std::move(patch));
          });
          if (refused) return *refused;
          if (!patched) {
            logger->Errorfc(ctx, "Patching version failed, error updating version with version (%v) package id (%v), %+v",
                            name, pkgid, patched.error());
            return Internal(Sprintf("Error while trying to patch version (%v)", name), patched.error());
          }
          if (*patched) return Text(200, kCompleted);
          return createVersion(ctx, raw, pkgid, name, "error reading service id from context",
                               Sprintf("Error creating version [%v @ %v]", pkgid, name));
        });
  }

  void CreateVersion(HandlerContext& c) override {
    auto raw = c.GetRawData();
    ExecuteInTransactionWithRetryAndSetResponse(
        *databaseBearer, *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          const std::string pkgid = c.Param("pkgid");
          if (pkgid.empty()) return Refuse(400, kCouldNotParse, "Package id empty in request. Package id is required");
          return createVersion(ctx, raw, pkgid, "", "Failed to create version. Service id not found",
                               "Failed to create version");
        });
  }

  void DeleteVersionByName(HandlerContext& c) override {
    ExecuteInTransactionWithRetryAndSetResponse(
        *databaseBearer, *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          auto params = extractParams(c);
          if (!params) return Refuse(400, kCouldNotParse, kIncomplete);
          const auto& [pkgid, name] = *params;
          auto deleted = versionService->Delete(ctx, pkgid, name);
          if (!deleted) {
            logger->Errorfc(ctx, "Error while trying to delete version by name(%v) package id (%v) : %+v", name, pkgid,
                            deleted.error());
            return Internal(Sprintf("Error while trying to delete version by name (%v)", name), deleted.error());
          }
          if (!*deleted) return Refuse(404, kNotFound, Sprintf("Version not found (%v@%v)", pkgid, name));
          return Text(200, kCompleted);
        });
  }

  void GetVersionByName(HandlerContext& c) override {
    ExecuteWithoutTransactionReadOnlyQueriesWithRetry(
        *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) -> ExecuteResult {
          auto params = extractParams(c);
          if (!params) return Refuse(400, kCouldNotParse, kIncomplete);
          const auto& [pkgid, name] = *params;
          auto found = versionService->FindByPkgidAndName(ctx, pkgid, name);
          if (!found) {
            logger->Errorfc(ctx, "Error while trying to find version by name(%v) and package id (%v) :  %+v", name,
                            pkgid, found.error());
            return Internal(Sprintf("Error while trying to find version by name(%v) and package id (%v)", name, pkgid),
                            found.error());
          }
          if (*found == nullptr) return Refuse(404, kNotFound, Sprintf("Package id not found (%v)", pkgid));
          return ModelResult(200, **found);
        });
  }

 private:
  // The create branch of POST and of PATCH: the body under the path's
  // package id (and, when given, the path's version name).
  ExecuteResult createVersion(const zv::Context& ctx, const Result<std::string>& raw, const std::string& pkgid,
                              const std::string& name, const char* unauthorized, const std::string& failed) const {
    auto body = raw ? bodyToJson(*raw) : Result<Json>(Fail(raw.error()));
    if (!body) {
      logger->Errorfc(ctx, "Reading request parameters failed, failed parsing json in 'createVersion'");
      return Refuse(400, kCouldNotParse, "failed parsing request body", body.error());
    }
    resetIgnoredStats(ctx, *body);
    auto caller = CallerOf(ctx);
    if (!caller) {
      logger->Errorfc(ctx,
                      "Security error while creating version. Error reading service id from context for pkgid %v, "
                      "version %v",
                      body->value("pkgid", Json()).dump(), body->value("name", Json()).dump());
      return Unauthorized(unauthorized);
    }
    (*body)["pkgid"] = pkgid;
    if (!name.empty()) (*body)["name"] = name;
    auto model = ver::FromRequestModel(*body, caller->writeLevel, caller->baseModelComplete);
    if (!model) return Refuse(400, kCouldNotParse, "failed parsing request body", model.error());
    if (auto st = versionService->Create(ctx, *model); !st) return Internal(failed, st.error());
    return Text(201, kCreated);
  }

  std::optional<std::pair<std::string, std::string>> extractParams(HandlerContext& c) const {
    std::string pkgid = c.Param("pkgid");
    std::string name = c.Param("name");
    if (pkgid.empty() || name.empty()) {
      logger->Infofc(c.AsContext(), "Missing pkgid (%s) or name (%s)", pkgid, name);
      return std::nullopt;
    }
    return std::make_pair(std::move(pkgid), std::move(name));
  }

  static Result<Json> bodyToJson(std::string_view raw) { return ParseObject(raw); }

  void resetIgnoredStats(const zv::Context& ctx, Json& body) const {
    if (auto old = ResetDownloadCount(body)) {
      logger->Warningfc(ctx, "Ignoring version.stats.download_count %v of %v[%v]", old->dump(),
                        body.value("pkgid", Json()).dump(), body.value("name", Json()).dump());
    }
  }

  // The update branch of a PATCH: the body read as the patch the service
  // merges into the stored version, or the refusal to answer.
  std::variant<VersionPatch, ExecuteResult> handlePatchUpdateRequest(const zv::Context& ctx, std::string_view raw,
                                                                     const std::string& pkgid,
                                                                     const std::string& name) const {
    auto caller = CallerOf(ctx);
    if (!caller) {
      logger->Errorfc(ctx,
                      "Security error while patching version. Error reading service id from context for version "
                      "name(%v) @ package (%v)",
                      name, pkgid);
      return Unauthorized("Error reading service id");
    }
    auto patchMap = bodyToJson(raw);
    if (!patchMap) {
      logger->Errorfc(ctx,
                      "Reading request parameters failed, error parsing body as map in patch request for version [%v @ "
                      "%v], %+v",
                      pkgid, name, patchMap.error());
      return Refuse(400, kCouldNotParse, "failed parsing request body", patchMap.error());
    }
    auto patch = ver::FromRequestModel(*patchMap, caller->writeLevel, caller->baseModelComplete);
    if (!patch) {
      logger->Errorfc(ctx,
                      "Reading request parameters failed, error parsing body as model patch request for version [%v @ "
                      "%v], %+v",
                      pkgid, name, patch.error());
      return Refuse(400, kCouldNotParse, "failed parsing request body", patch.error());
    }
    return VersionPatch{std::move(*patch), std::move(*patchMap), caller->writeLevel};
  }

  std::shared_ptr<services::versions::VersionService> versionService;
  std::shared_ptr<DatabaseBearer> databaseBearer;
  std::shared_ptr<commons::log::Logger> logger;
};

}  // namespace

std::shared_ptr<VersionHandler> NewVersionHandler(const AppContainer& container,
                                                  std::shared_ptr<services::versions::VersionService> service) {
  return std::make_shared<versionHandler>(std::move(service), container.Database(),
                                          container.Logger()->GetLogger("versions_handler"));
}

}  // namespace zv::metadata::rest::handlers
