#include "metadata/frame/bodies.h"

#include "platform/sql/error.h"

namespace zv::metadata::frame {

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

namespace {

// The first error of the chain of that kind.
const Error* FirstOfKind(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return e;
  }
  return nullptr;
}

}  // namespace

bool MayPassOnRetry(const Error& err) {
  // A key a concurrent writer took first (find-or-create of a repository,
  // license or file): the next attempt finds its row.
  return platform::sql::MayPassOnRetry(err) || platform::sql::IsDuplicateKey(err);
}

ExecuteResult Internal(const std::string& message, const std::optional<Error>& cause_err) {
  if (cause_err) {
    if (cause_err->Is(ErrorKind::kInvalidArgument)) return Refuse(400, kCouldNotParse, message, cause_err);
    if (const Error* exists = FirstOfKind(*cause_err, ErrorKind::kAlreadyExists)) {
      return Refuse(409, kConflict, exists->Text());
    }
    if (MayPassOnRetry(*cause_err)) return Failure(500, kInternalError, WrapErrors(cause_err, message));
  }
  return Failure(500, kInternalError, Permanent(WrapErrors(cause_err, message)));
}

}  // namespace zv::metadata::frame
