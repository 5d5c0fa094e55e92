#include "metadata/rest/handlers/bodies.h"

namespace zv::metadata::rest::handlers {

Result<Json> ParseObject(std::string_view raw) {
  Json body = Json::parse(raw, nullptr, false);
  if (body.is_discarded()) return Fail(Error("invalid JSON in request body", ErrorKind::kInvalidArgument));
  if (!body.is_object()) return Fail(Error("request body is not a JSON object", ErrorKind::kInvalidArgument));
  return body;
}

std::optional<Caller> CallerOf(const zv::Context& ctx) {
  auto id = ServiceIdFromContext(ctx);
  if (!id) return std::nullopt;
  return Caller{*id, id->ServiceTypeWriteLevel(), id->ServiceTypeBaseModelComplete()};
}

std::optional<Json> ResetDownloadCount(Json& body) {
  auto stats = body.find("stats");
  if (stats == body.end() || !stats->is_object()) return std::nullopt;
  auto count = stats->find("download_count");
  if (count == stats->end() || !count->is_number() || *count == 0) return std::nullopt;
  Json old = *count;
  *count = 0;
  return old;
}

ExecuteResult Refuse(int status, const std::string& cause, const std::string& message,
                     const std::optional<Error>& cause_err) {
  return Failure(status, cause, Permanent(WrapErrors(cause_err, message)));
}

ExecuteResult Unauthorized(const std::string& message) {
  auto r = Refuse(401, kAuthorizationError, message);
  r.headers["WWW-Authenticate"] = kBearerRealm;
  return r;
}

ExecuteResult Internal(const std::string& message, const std::optional<Error>& cause_err) {
  return Failure(500, kInternalError, WrapErrors(cause_err, message));
}

}  // namespace zv::metadata::rest::handlers
