// The APM layer the services report their HTTP transactions to.
//
// An Application is created from settings (name, licence key, tracing
// switch, a logger for its own messages, where to report). It records each
// transaction (name, duration, status, errors, datastore calls) and reports
// them, summed per transaction name and per datastore operation, as lines of
// the reporting logger at every harvest and at Shutdown. Nothing leaves the
// process.
//
// Application is safe to share between threads. A Transaction belongs to one
// request; its methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/log/logger.h"
#include "platform/core/result.h"
#include "platform/http/server/handler.h"

namespace zv::commons::newrelic {

// Context entries of a message of the APM layer.
using LogContext = std::map<std::string, std::string>;

// Receives the APM layer's own messages.
class AgentLogger {
 public:
  virtual ~AgentLogger() = default;
  virtual void Error(std::string_view msg, const LogContext& context) = 0;
  virtual void Warn(std::string_view msg, const LogContext& context) = 0;
  virtual void Info(std::string_view msg, const LogContext& context) = 0;
  virtual void Debug(std::string_view msg, const LogContext& context) = 0;
  // Whether Debug messages are wanted; asked before each one.
  virtual bool DebugEnabled() const = 0;
};

struct Config {
  std::string app_name;
  std::string license;
  bool distributed_tracer_enabled = false;
  std::shared_ptr<AgentLogger> logger;
  // Where the transaction reports go; the `logger` (info) when unset.
  std::shared_ptr<log::Logger> metrics_logger;
  std::chrono::nanoseconds harvest_period = std::chrono::seconds(60);
};

using ConfigOption = std::function<void(Config&)>;

ConfigOption ConfigAppName(std::string name);
ConfigOption ConfigLicense(std::string key);
ConfigOption ConfigDistributedTracerEnabled(bool enabled);
ConfigOption ConfigLogger(std::shared_ptr<AgentLogger> logger);
ConfigOption ConfigMetricsLogger(std::shared_ptr<log::Logger> logger);
ConfigOption ConfigHarvestPeriod(std::chrono::nanoseconds period);

// The length of a valid licence key.
inline constexpr std::size_t kLicenseLength = 40;

// Datastore segments one transaction keeps; more are only counted.
inline constexpr std::size_t kMaxDatastoreSegments = 1000;

// One call to a datastore made within a transaction.
struct DatastoreSegment {
  std::string product;    // the datastore, e.g. "SQLite", "Postgres", "MySQL"
  std::string operation;  // e.g. "SELECT", see SqlOperation
  std::chrono::nanoseconds duration{0};
};

// The operation of a SQL statement: its first keyword upper-cased (leading
// blanks and parentheses skipped, at most 32 letters), "OTHER" when it does
// not start with one.
std::string SqlOperation(std::string_view statement);

class Application;

class Transaction {
 public:
  Transaction(std::shared_ptr<Application> app, std::string name);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& Name() const { return name_; }
  // Records the request's method, URL and headers.
  void SetWebRequest(const platform::http::Request& r);
  // Returns a writer that records the status and response headers into the
  // transaction when its WriteHeader is called (or at the first body write),
  // and forwards everything to `w`. Valid while this transaction lives.
  platform::http::ResponseWriter& SetWebResponse(platform::http::ResponseWriter& w);
  // Records an error of this transaction.
  void NoticeError(const Error& err);
  // Records a datastore call of this transaction; beyond
  // kMaxDatastoreSegments the call is counted as dropped instead.
  void RecordDatastoreSegment(DatastoreSegment segment);
  // Ends the transaction and hands it to the application; later calls do
  // nothing.
  void End();

  // The recorded status (0 before one was), for tests and handlers.
  int Status() const;
  std::vector<std::string> Errors() const;

 private:
  class ResponseRecorder;
  friend class ResponseRecorder;
  void RecordResponse(int status, const platform::http::Header& headers);

  std::shared_ptr<Application> app_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::string method_;
  std::string url_;
  std::string trace_parent_;
  int status_ = 0;
  std::string content_type_;
  std::vector<std::string> errors_;
  std::vector<DatastoreSegment> segments_;
  std::uint64_t dropped_segments_ = 0;
  bool ended_ = false;
  std::unique_ptr<ResponseRecorder> writer_;
};

class Application : public std::enable_shared_from_this<Application> {
 public:
  // Checks the settings: a non-empty application name and a licence key of
  // kLicenseLength characters; fails with kInvalidArgument otherwise.
  static Result<std::shared_ptr<Application>> New(const std::vector<ConfigOption>& options);
  ~Application();

  const Config& Settings() const { return config_; }
  std::shared_ptr<Transaction> StartTransaction(std::string name);
  // Reports what is pending and stops the harvest task, waiting at most
  // `timeout` for it; later transactions are dropped.
  void Shutdown(std::chrono::nanoseconds timeout);

  // Writes the pending report now.
  void Harvest();

 private:
  friend class Transaction;
  explicit Application(Config config);
  void Record(const Transaction& txn, std::chrono::nanoseconds duration, int status,
              const std::vector<std::string>& errors, const std::vector<DatastoreSegment>& segments,
              std::uint64_t dropped_segments);
  void RecordSegmentsLocked(const std::vector<DatastoreSegment>& segments, std::uint64_t dropped);
  void HarvestLoop();
  void Report(std::string_view line);

  struct Totals {
    std::uint64_t count = 0;
    std::uint64_t errors = 0;
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds max{0};
  };
  struct ErrorEvent {
    std::string transaction;
    int status;
    std::string message;
  };

  Config config_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Totals> totals_;
  // Per product and operation (count, total, max); guarded by mu_.
  std::map<std::pair<std::string, std::string>, Totals> datastore_;
  std::uint64_t dropped_segments_ = 0;  // guarded by mu_
  std::vector<ErrorEvent> error_events_;
  std::uint64_t dropped_errors_ = 0;
  std::thread harvester_;
};

}  // namespace zv::commons::newrelic
