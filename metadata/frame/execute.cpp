#include "metadata/frame/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "metadata/base/db/context_keys.h"
#include "metadata/base/db/tx.h"
#include "metadata/frame/bodies.h"
#include "metadata/services/auth/request_values.h"
#include "platform/format/format.h"
#include "platform/sql/db.h"

namespace zv::metadata::frame {
namespace {

namespace auth = services::auth;
namespace sdb = base::db;

std::mutex g_seams_mu;
Backoff::Seams g_default_seams;  // guarded by g_seams_mu

// A file as a response body; closes the file when done.
class FileBody final : public platform::http::BodyReader {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { ::close(fd_); }
  Result<std::size_t> Read(std::span<char> out) override {
    for (;;) {
      const auto n = ::read(fd_, out.data(), out.size());
      if (n == 0 && !out.empty()) done_ = true;
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(SystemError("read", "", errno));
    }
  }

 bool Done() const override { return done_; }

 private:
  int fd_;
  bool done_ = false;
};

template <class T>
Status copyValue(const HandlerContext& c, std::string_view key, T& out) {
  auto v = c.Get(key);
  T* typed = v ? std::any_cast<T>(&*v) : nullptr;
  if (typed == nullptr) return Fail(Error(zv::format::Sprintf("failed to read '%v' from handler context", key)));
  out = std::move(*typed);
  return Ok();
}

// A draw in [0, 1) from this thread's generator: seeded once per thread, not
// once per request (every request makes a back-off, few of them wait).
double ThreadRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

void logRetry(commons::log::Logger& logger, const zv::Context& ctx, const Error& err) {
  logger.Debugfc(ctx, "[RETRY] Request execution returned with err (a retry operation might occur): %s", err.Text());
}

// The request values' key of the back-off that a write's runs share.
constexpr std::string_view kRetryBackoffKey = "zv.metadata.retry_backoff";

// The HTTP request behind `c` when a server serves it, else null.
platform::http::Request* ServedRequest(const HandlerContext& c) {
  const std::any v = c.Value(0);
  auto* const* r = std::any_cast<platform::http::Request*>(&v);
  return r == nullptr ? nullptr : *r;
}

}  // namespace

ExecuteResult Failure(int status, std::string cause, Error err) {
  ExecuteResult r;
  r.statusCode = status;
  r.strToReturn = std::move(cause);
  r.err = std::move(err);
  return r;
}

ExecuteResult Text(int status, std::string text) {
  ExecuteResult r;
  r.statusCode = status;
  r.strToReturn = std::move(text);
  return r;
}

ExecuteResult JsonResult(int status, nlohmann::ordered_json value) {
  ExecuteResult r;
  r.statusCode = status;
  r.jsonToReturn = std::move(value);
  return r;
}

ExecuteResult JsonTextResult(int status, std::string text) {
  ExecuteResult r;
  r.statusCode = status;
  r.jsonTextToReturn = std::move(text);
  return r;
}

Backoff::Backoff(Settings settings, Seams seams) : settings_(settings), seams_(std::move(seams)) {
  if (!seams_.now) seams_.now = [] { return std::chrono::steady_clock::now(); };
  if (!seams_.random) seams_.random = ThreadRandom;
  Reset();
}

void Backoff::Reset() {
  current_ = static_cast<double>(settings_.initialInterval.count());
  retries_ = 0;
  start_ = seams_.now();
}

std::optional<std::chrono::nanoseconds> Backoff::NextBackOff() {
  if (retries_ >= settings_.maxRetries) return std::nullopt;
  ++retries_;
  if (seams_.now() - start_ > settings_.maxElapsedTime) return std::nullopt;
  const double x = current_;
  const double delta = settings_.randomizationFactor * x;
  const double low = x - delta;
  const double high = x + delta;
  const double wait = low + seams_.random() * (high - low + 1);
  const double max = static_cast<double>(settings_.maxInterval.count());
  current_ = x >= max / settings_.multiplier ? max : x * settings_.multiplier;
  return std::chrono::nanoseconds(wait <= 0 ? 0 : static_cast<std::int64_t>(wait));
}

void Backoff::Wait(std::chrono::nanoseconds d, const zv::Context& ctx) const {
  if (d.count() <= 0) return;
  if (seams_.sleep) return seams_.sleep(d);
  (void)ctx.WaitFor(d);
}

std::shared_ptr<Backoff> GetDefaultBackoff() {
  std::lock_guard lock(g_seams_mu);
  return std::make_shared<Backoff>(Backoff::Settings{}, g_default_seams);
}

void SetDefaultBackoffSeamsForTesting(Backoff::Seams seams) {
  std::lock_guard lock(g_seams_mu);
  g_default_seams = std::move(seams);
}

TraceLevel getTraceLevel(const HandlerContext& c) {
  const TraceLevel level = TraceLevelOf(c.Query("trace"));
  if (level != TraceLevel::kError && level != TraceLevel::kDebug) return level;
  // Function names and stacks are for administrators only.
  auto admin = c.Get(auth::kIsAdmin);
  const bool* is_admin = admin ? std::any_cast<bool>(&*admin) : nullptr;
  return is_admin != nullptr && *is_admin ? level : TraceLevel::kInfo;
}

std::pair<std::string, std::string> NewRestErrorResponse(const ExecuteResult& result, const HandlerContext& c) {
  return {result.strToReturn, result.err ? UnWrapErrors(*result.err, getTraceLevel(c)) : ""};
}

void logRequest(const zv::Context& ctx, const ExecuteResult& result, commons::log::Logger& logger) {
  if (!result.err) return;
  if (result.statusCode > 499 || result.logCompleteError) {
    logger.Errorfc(ctx, "%s\n%s, \n Stacktrace: %s", result.err->Text(), result.strToReturn,
                   DetailedForm(*result.err));
  } else {
    logger.Debugfc(ctx, "Request returned status code %d: %s", result.statusCode, result.err->Text());
  }
}

Status streamFile(commons::log::Logger& logger, HandlerContext& c, const std::string& path,
                  const std::string& mime_type) {
  logger.Debugfc(c.AsContext(), "Initiating stream '%s' to client", path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  FileBody body(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", path, errno));
  const std::string name = std::filesystem::path(path).filename().string();
  c.DataFromReader(200, st.st_size, mime_type, body, {{"Content-Disposition", "attachment; filename=" + name}});
  return Ok();
}

bool SetResponse(commons::log::Logger& logger, HandlerContext& c, ExecuteResult result) {
  if (result.err) {
    if (result.statusCode <= 0) result.statusCode = 500;
    logRequest(c.AsContext(), result, logger);
    auto [cause, message] = NewRestErrorResponse(result, c);
    nlohmann::ordered_json body;
    body["cause"] = cause;
    body["message"] = message;
    result.jsonToReturn = std::move(body);
    result.jsonTextToReturn.reset();
  } else if (result.statusCode <= 0) {
    result.statusCode = 200;
  }
  for (const auto& [name, value] : result.headers) c.Header(name, value);
  if (result.jsonToReturn) {
    c.Data(result.statusCode, commons::rest::kJSONContentType,
           result.jsonToReturn->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return true;
  }
  if (result.jsonTextToReturn) {
    c.Data(result.statusCode, commons::rest::kJSONContentType, *result.jsonTextToReturn);
    return true;
  }
  if (result.fileToReturn) {
    if (auto st = streamFile(logger, c, result.fileToReturn->path, result.fileToReturn->mimeType); !st) {
      SetResponse(logger, c,
                  Failure(500, kInternalError,
                          WrapErrors(st.error(), zv::format::Sprintf("could not stream support bundle file %v",
                                                                     result.fileToReturn->path))));
      return false;
    }
    return true;
  }
  c.Data(result.statusCode, commons::rest::kTextContentType, result.strToReturn);
  return true;
}

Result<zv::Context> appendValuesToContext(const HandlerContext& c, const zv::Context& ctx) {
  auth::CallerValues v;
  // The one value not taken from the handler's values stays as the request has it.
  if (const auto* had = auth::CallerFrom(ctx)) v.user_permissions_apply = had->user_permissions_apply;
  if (auto st = copyValue(c, auth::kServiceIdValue, v.service_id); !st) return Fail(st.error());
  if (auto st = copyValue(c, auth::kIsServiceAdmin, v.is_service_admin); !st) return Fail(st.error());
  if (auto st = copyValue(c, auth::kIsAdmin, v.is_admin); !st) return Fail(st.error());
  if (auto st = copyValue(c, auth::kOriginUser, v.origin_user); !st) return Fail(st.error());
  if (auto st = copyValue(c, auth::kUserGroups, v.user_groups); !st) return Fail(st.error());
  return ctx.WithValue(auth::kCallerKey, std::move(v));
}

std::pair<ExecuteResult, std::optional<Error>> toRetry(DatabaseBearer& db, commons::log::Logger& logger,
                                                       const zv::Context& ctx, const HandlerContext& values,
                                                       const Body& body) {
  auto tctx = sdb::WithTransaction(ctx, logger, db);
  if (!tctx) {
    auto err = WrapErrors(tctx.error(), "Failed to start a transaction");
    return {Failure(500, kInternalError, err), tctx.error()};
  }
  ExecuteResult result;
  std::optional<Error> signal;
  auto current_signal = [&]() -> Status {
    if (signal) return Fail(*signal);
    return Ok();
  };
  try {
    auto vctx = appendValuesToContext(values, *tctx);
    if (!vctx) {
      result = Failure(500, kInternalError, WrapErrors(vctx.error(), "Missing value in the context handler"));
      signal = Permanent(vctx.error());
    } else {
      result = body(*vctx);
      signal = result.err;
    }
  } catch (...) {
    // Rolls back and throws again, for the server's panic recovery.
    (void)sdb::FinishTransaction(*tctx, db, logger, std::current_exception(), current_signal);
    throw;
  }
  if (auto fin = sdb::FinishTransaction(*tctx, db, logger, nullptr, current_signal); !fin) {
    const bool is_signal = signal && fin.error().Text() == signal->Text();
    if (!is_signal) {
      result = Failure(500, kInternalError, WrapErrors(fin.error(), "Failed to finish the transaction"));
      signal = fin.error();
    }
  }
  return {std::move(result), std::move(signal)};
}

ExecuteResult executeInTransactionWithRetry(DatabaseBearer& db, commons::log::Logger& logger, HandlerContext& c,
                                            const std::shared_ptr<Backoff>& backoff, const Body& body) {
  // The body runs here, within the request: the request's own values serve,
  // no copy of the request is needed.
  const zv::Context ctx = c.AsContext();
  if (!backoff) return toRetry(db, logger, ctx, c, body).first;
  backoff->Reset();
  for (;;) {
    auto [result, signal] = toRetry(db, logger, ctx, c, body);
    if (!signal) return result;
    logRetry(logger, ctx, *signal);
    // A client that has left is owed no further attempt.
    if (IsPermanent(*signal) || ctx.Done()) return result;
    auto wait = backoff->NextBackOff();
    if (!wait) return result;
    backoff->Wait(*wait, ctx);
  }
}

void ExecuteInTransactionWithRetryAndSetResponse(DatabaseBearer& db, commons::log::Logger& logger,
                                                 HandlerContext& c, const std::shared_ptr<Backoff>& backoff,
                                                 const Body& body) {
  platform::http::Request* served = backoff ? ServedRequest(c) : nullptr;
  if (served == nullptr) {
    SetResponse(logger, c, executeInTransactionWithRetry(db, logger, c, backoff, body));
    return;
  }
  // Served by the HTTP server: between attempts the handler returns and the
  // server runs it again after the wait, so a waiting write holds no thread.
  // The back-off of the first run goes on over the next ones.
  std::shared_ptr<Backoff> shared = backoff;
  if (const auto* kept = served->Values().Get<std::shared_ptr<Backoff>>(kRetryBackoffKey)) {
    shared = *kept;
  } else {
    shared->Reset();
    served->Values().Set(std::string(kRetryBackoffKey), shared);
  }
  const zv::Context ctx = c.AsContext();
  for (;;) {
    auto [result, signal] = toRetry(db, logger, ctx, c, body);
    std::optional<std::chrono::nanoseconds> wait;
    if (signal) {
      logRetry(logger, ctx, *signal);
      if (!IsPermanent(*signal) && !ctx.Done()) wait = shared->NextBackOff();
    }
    if (!wait) {
      SetResponse(logger, c, std::move(result));
      return;
    }
    if (served->RunAgainAfter(*wait)) return;
    shared->Wait(*wait, ctx);  // the server cannot run it again (it is stopping)
  }
}

CriticalSectionRunner CriticalSectionInTransactionWithRetryExecution(DatabaseBearer& db,
                                                                     commons::log::Logger& logger,
                                                                     HandlerContext& c,
                                                                     std::shared_ptr<Backoff> backoff) {
  return [&db, &logger, &c, backoff = std::move(backoff)](const Step& step) -> Status {
    auto result = executeInTransactionWithRetry(db, logger, c, backoff, [&step](const zv::Context& ctx) {
      ExecuteResult r;
      // Only what may pass on a new attempt is tried again (bodies.h).
      if (auto st = step(ctx); !st) r.err = MayPassOnRetry(st.error()) ? st.error() : Permanent(st.error());
      return r;
    });
    if (result.err) return Fail(*result.err);
    return Ok();
  };
}

bool ExecuteWithoutTransactionReadOnlyQueriesWithRetry(commons::log::Logger& logger, HandlerContext& c,
                                                       const std::shared_ptr<Backoff>& /*backoff*/,
                                                       const Body& body) {
  ExecuteResult result;
  {
    // The request's statements share one connection, given back before the
    // answer is written: no trip to the pool, and no connection closed and
    // opened again, between them.
    // A cancellation state of the request's own: every statement watches
    // the context, and the server's shared one would put all requests'
    // watches behind one mutex.
    auto [own, cancel] = zv::WithCancel(c.AsContext().WithValue(sdb::kReadOnly, true));
    platform::sql::ConnectionHold hold(own);
    const zv::Context& ctx = hold.context();
    result = body(ctx);
    if (result.err) logRetry(logger, ctx, *result.err);
  }
  return SetResponse(logger, c, std::move(result));
}

bool ExecuteWithoutTransaction(commons::log::Logger& logger, HandlerContext& c, const Body& body) {
  return SetResponse(logger, c, body(c.AsContext()));
}

std::optional<util::serviceid::ServiceId> ServiceIdFromContext(const zv::Context& ctx) {
  const auto* caller = auth::CallerFrom(ctx);
  if (caller == nullptr || !caller->service_id || caller->service_id->UniqueServiceId().empty()) return std::nullopt;
  return *caller->service_id;
}

}  // namespace zv::metadata::frame
