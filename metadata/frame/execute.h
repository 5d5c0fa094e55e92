// The frame every REST handler of the metadata service answers through. A
// handler puts its work into a body (a function of a context giving an
// ExecuteResult) and runs it in one of four modes:
//
//   - ExecuteInTransactionWithRetryAndSetResponse: writes. Each attempt runs
//     in a transaction of its own; a failed attempt is rolled back and, unless
//     its error is Permanent, tried again after the back-off (at most 21
//     attempts within 15 minutes). For a request the HTTP server serves, the
//     wait is the server's (Request::RunAgainAfter): the handler returns and
//     runs again after it, holding no thread meanwhile. A client that leaves
//     (its request's context ends) stops the attempts.
//   - CriticalSectionInTransactionWithRetryExecution: a runner for services
//     that commit several steps, each step treated as above.
//   - ExecuteWithoutTransactionReadOnlyQueriesWithRetry: reads, run once in a
//     read-only context.
//   - ExecuteWithoutTransaction: run once as it is.
//
// SetResponse turns the result into the answer: the error body {"cause",
// "message"}, a JSON value, a streamed file or plain text.
//
// The functions keep no state between calls; a Backoff belongs to one
// request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "commons/log/logger.h"
#include "commons/rest/handler_context.h"
#include "metadata/base/db/bearer.h"
#include "metadata/frame/errors.h"
#include "metadata/util/serviceid/serviceid.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::frame {

using commons::rest::HandlerContext;
using base::db::DatabaseBearer;

inline constexpr const char* kInternalError = "Internal error while processing request";
inline constexpr const char* kCouldNotParse = "Could not parse request";
inline constexpr const char* kNotFound = "Resource not found";
inline constexpr const char* kConflict = "Resource already exists";
inline constexpr const char* kAuthorizationError = "Authorization error";
inline constexpr const char* kCreated = "Requested entity was created";
inline constexpr const char* kCompleted = "Requested completed successfully";
inline constexpr const char* kBearerRealm = "Bearer realm=\"MetadataServer\"";

struct FileToReturn {
  std::string path;
  std::string mimeType;
};

// The outcome of a body.
struct ExecuteResult {
  // The failure: makes the answer an error answer; in the transaction modes
  // the signal to roll back and (unless Permanent) to try again.
  std::optional<Error> err;
  // Without error and JSON: the plain-text answer; with an error: "cause".
  std::string strToReturn;
  // Answered as JSON; replaced by the error body when err is set.
  std::optional<nlohmann::ordered_json> jsonToReturn;
  // Answered as JSON already written out; replaced by the error body when
  // err is set.
  std::optional<std::string> jsonTextToReturn;
  // 0 or less: 500 with an error, 200 without.
  int statusCode = 0;
  std::map<std::string, std::string> headers;
  // Log the failure at error level even below 500.
  bool logCompleteError = false;
  std::shared_ptr<FileToReturn> fileToReturn;
};

// Shorthands for the common results.
ExecuteResult Failure(int status, std::string cause, Error err);
ExecuteResult Text(int status, std::string text);
ExecuteResult JsonResult(int status, nlohmann::ordered_json value);
// `text` is a JSON text (an entity model's RequestText) answered as it is.
ExecuteResult JsonTextResult(int status, std::string text);

using Body = std::function<ExecuteResult(const zv::Context& ctx)>;

// An exponential back-off with a limit on retries. The clock, the sleep and
// the random source are injectable so tests run without waiting.
class Backoff {
 public:
  struct Settings {
    std::chrono::nanoseconds initialInterval = std::chrono::milliseconds(10);
    double randomizationFactor = 8.0;
    double multiplier = 1.5;
    std::chrono::nanoseconds maxInterval = std::chrono::seconds(1);
    std::chrono::nanoseconds maxElapsedTime = std::chrono::minutes(15);
    int maxRetries = 20;
  };
  struct Seams {
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady clock
    std::function<void(std::chrono::nanoseconds)> sleep;         // empty: waits on the context
    std::function<double()> random;                              // [0, 1); empty: a seeded generator
  };
  explicit Backoff(Settings settings, Seams seams = {});

  // Starts over: first interval, no retries taken, the clock read anew.
  void Reset();
  // After a failed attempt: the wait before the next one, or nothing when
  // the retries or the time ran out. Counts the retry.
  std::optional<std::chrono::nanoseconds> NextBackOff();
  // Waits `d` (nothing for zero or less), less when `ctx` ends first.
  void Wait(std::chrono::nanoseconds d, const zv::Context& ctx) const;

 private:
  Settings settings_;
  Seams seams_;
  double current_ = 0;  // nanoseconds
  int retries_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// A new back-off of the default settings; one per handler call.
std::shared_ptr<Backoff> GetDefaultBackoff();

// Tests set the seams of every default back-off made from now on; empty
// seams restore the real ones.
void SetDefaultBackoffSeamsForTesting(Backoff::Seams seams);

// The "trace" parameter's level; "error" and "debug" only for a caller whose
// "is_admin" is true, others get "info".
TraceLevel getTraceLevel(const HandlerContext& c);

// The error body's two texts.
std::pair<std::string, std::string> NewRestErrorResponse(const ExecuteResult& result, const HandlerContext& c);

// Writes the answer; false when a file answer could not be streamed (an
// error answer was written instead).
bool SetResponse(commons::log::Logger& logger, HandlerContext& c, ExecuteResult result);

// Logs a result that carries an error.
void logRequest(const zv::Context& ctx, const ExecuteResult& result, commons::log::Logger& logger);

// `ctx` with the five caller values of `c`; "failed to read '%v' from handler
// context" for the first that is missing or of another type.
Result<zv::Context> appendValuesToContext(const HandlerContext& c, const zv::Context& ctx);

// Streams `path` as the answer (200, its length, "Content-Disposition").
Status streamFile(commons::log::Logger& logger, HandlerContext& c, const std::string& path,
                  const std::string& mime_type);

// One attempt: the result and the retry signal.
std::pair<ExecuteResult, std::optional<Error>> toRetry(DatabaseBearer& db, commons::log::Logger& logger,
                                                       const zv::Context& ctx, const HandlerContext& values,
                                                       const Body& body);

// The result of the last attempt; a null back-off makes one attempt.
ExecuteResult executeInTransactionWithRetry(DatabaseBearer& db, commons::log::Logger& logger, HandlerContext& c,
                                            const std::shared_ptr<Backoff>& backoff, const Body& body);

void ExecuteInTransactionWithRetryAndSetResponse(DatabaseBearer& db, commons::log::Logger& logger,
                                                 HandlerContext& c, const std::shared_ptr<Backoff>& backoff,
                                                 const Body& body);

// Runs one step of a service in a transaction with retries; the step's last
// error, or Ok.
using Step = std::function<Status(const zv::Context& ctx)>;
using CriticalSectionRunner = std::function<Status(const Step& step)>;
// `db`, `logger` and `c` must outlive the runner.
CriticalSectionRunner CriticalSectionInTransactionWithRetryExecution(DatabaseBearer& db,
                                                                     commons::log::Logger& logger,
                                                                     HandlerContext& c,
                                                                     std::shared_ptr<Backoff> backoff);

bool ExecuteWithoutTransactionReadOnlyQueriesWithRetry(commons::log::Logger& logger, HandlerContext& c,
                                                       const std::shared_ptr<Backoff>& backoff, const Body& body);

bool ExecuteWithoutTransaction(commons::log::Logger& logger, HandlerContext& c, const Body& body);

// The caller's service id from the request values of `ctx`; none for a user.
std::optional<util::serviceid::ServiceId> ServiceIdFromContext(const zv::Context& ctx);

}  // namespace zv::metadata::frame
