// What the data handlers share: reading a JSON body, the caller's write
// level, and the results every handler gives in the same words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/frame/execute.h"
#include "metadata/model/common/body.h"

namespace zv::metadata::frame {

using Json = model::common::Json;

// The body as a JSON object; anything else (also an empty body) fails.
Result<Json> ParseObject(std::string_view raw);

// `status` with the request body of the entity model `m`, written as text
// straight away (the same bytes as its ToRequestModel dumped).
template <class M>
ExecuteResult ModelResult(int status, const M& m) {
  return JsonTextResult(status, model::common::RequestText(m));
}

// The writer's standing: the write level of its service type and whether
// it is the repository server.
struct Caller {
  util::serviceid::ServiceId id;
  std::int64_t writeLevel = 0;
  bool baseModelComplete = false;
};
std::optional<Caller> CallerOf(const zv::Context& ctx);

// Sets a non-zero "download_count" of body["stats"] to 0; the old value, or
// nothing when it was 0 or absent.
std::optional<Json> ResetDownloadCount(Json& body);

// A refusal answered after one attempt: `status` with `cause` and a new
// error of `message` (wrapping `cause_err` when given), marked permanent.
ExecuteResult Refuse(int status, const std::string& cause, const std::string& message,
                     const std::optional<Error>& cause_err = std::nullopt);
// 401 "Authorization error" with the realm header, permanent.
ExecuteResult Unauthorized(const std::string& message);
// The answer to a service's failure, `message` wrapping `cause_err`:
//   - an invalid argument (the request's fault): 400 "Could not parse
//     request", permanent;
//   - an entity that already exists (kAlreadyExists, raised by the service
//     with its own message): 409 "Resource already exists" with that message
//     alone, no engine text, permanent;
//   - what may pass on a new attempt (MayPassOnRetry): 500 "Internal error
//     while processing request", retried in the transaction modes;
//   - anything else: the same 500, permanent.
ExecuteResult Internal(const std::string& message, const std::optional<Error>& cause_err);

// Whether a failure may pass when the work runs again: a busy or locked
// database, a deadlock, a lost or refused connection (the store's kinds, see
// platform::sql::MayPassOnRetry), a lost race on a package's latest version
// name (kUnavailable, "retry expected") and a unique key that a concurrent
// writer took first (the services report their own entities that already
// exist as kAlreadyExists before they write).
bool MayPassOnRetry(const Error& err);

}  // namespace zv::metadata::frame
