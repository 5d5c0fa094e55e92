#include "commons/newrelic/apm.h"

#include <cctype>
#include <utility>

#include "platform/format/format.h"

namespace zv::commons::newrelic {

namespace http = platform::http;

namespace {
// Error events kept between two harvests; more are only counted.
constexpr std::size_t kMaxErrorEvents = 100;
// Product and operation pairs summed between two harvests; the statements
// of a service make a few dozen, so more means something is amiss.
constexpr std::size_t kMaxDatastorePairs = 200;
constexpr std::size_t kMaxOperationLength = 32;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string SqlOperation(std::string_view statement) {
  std::size_t i = 0;
  while (i < statement.size() && (statement[i] == '(' || std::isspace(static_cast<unsigned char>(statement[i])))) ++i;
  std::string op;
  for (; i < statement.size() && IsAsciiLetter(statement[i]) && op.size() < kMaxOperationLength; ++i) {
    op.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(statement[i]))));
  }
  return op.empty() ? std::string("OTHER") : op;
}

ConfigOption ConfigAppName(std::string name) {
  return [name = std::move(name)](Config& c) { c.app_name = name; };
}
ConfigOption ConfigLicense(std::string key) {
  return [key = std::move(key)](Config& c) { c.license = key; };
}
ConfigOption ConfigDistributedTracerEnabled(bool enabled) {
  return [enabled](Config& c) { c.distributed_tracer_enabled = enabled; };
}
ConfigOption ConfigLogger(std::shared_ptr<AgentLogger> logger) {
  return [logger = std::move(logger)](Config& c) { c.logger = logger; };
}
ConfigOption ConfigMetricsLogger(std::shared_ptr<log::Logger> logger) {
  return [logger = std::move(logger)](Config& c) { c.metrics_logger = logger; };
}
ConfigOption ConfigHarvestPeriod(std::chrono::nanoseconds period) {
  return [period](Config& c) { c.harvest_period = period; };
}

// Records the status and headers once, at the answer's WriteHeader or first
// body write, and forwards everything.
class Transaction::ResponseRecorder final : public http::ResponseWriter {
 public:
  ResponseRecorder(Transaction& txn, http::ResponseWriter& w) : txn_(txn), w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    Record(status);
    w_.WriteHeader(status);
  }
  void WriteHeaderNow() override {
    Record(w_.StatusCode());
    w_.WriteHeaderNow();
  }
  zv::Status Write(std::string_view data) override {
    Record(w_.StatusCode());
    return w_.Write(data);
  }
  zv::Status Flush() override { return w_.Flush(); }
  int StatusCode() const override { return w_.StatusCode(); }
  bool Written() const override { return w_.Written(); }
  bool Committed() const override { return w_.Committed(); }
  std::uint64_t BytesWritten() const override { return w_.BytesWritten(); }
  Result<std::unique_ptr<http::HijackedConn>> Hijack() override { return w_.Hijack(); }

 private:
  void Record(int status) {
    if (recorded_) return;
    recorded_ = true;
    txn_.RecordResponse(status, w_.Headers());
  }
  Transaction& txn_;
  http::ResponseWriter& w_;
  bool recorded_ = false;
};

Transaction::Transaction(std::shared_ptr<Application> app, std::string name)
    : app_(std::move(app)), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

Transaction::~Transaction() = default;

void Transaction::SetWebRequest(const http::Request& r) {
  std::lock_guard lock(mu_);
  method_ = r.Method();
  url_ = r.Path();
  if (app_->Settings().distributed_tracer_enabled) trace_parent_ = r.Headers().Get("traceparent");
}

http::ResponseWriter& Transaction::SetWebResponse(http::ResponseWriter& w) {
  std::lock_guard lock(mu_);
  writer_ = std::make_unique<ResponseRecorder>(*this, w);
  return *writer_;
}

void Transaction::RecordResponse(int status, const http::Header& headers) {
  std::lock_guard lock(mu_);
  status_ = status;
  content_type_ = headers.Get("Content-Type");
}

void Transaction::NoticeError(const Error& err) {
  std::lock_guard lock(mu_);
  errors_.push_back(err.Text());
}

void Transaction::RecordDatastoreSegment(DatastoreSegment segment) {
  std::lock_guard lock(mu_);
  if (segments_.size() < kMaxDatastoreSegments) {
    segments_.push_back(std::move(segment));
  } else {
    ++dropped_segments_;
  }
}

int Transaction::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::vector<std::string> Transaction::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void Transaction::End() {
  int status;
  std::vector<std::string> errors;
  std::vector<DatastoreSegment> segments;
  std::uint64_t dropped_segments;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    status = status_;
    errors = errors_;
    segments.swap(segments_);
    dropped_segments = std::exchange(dropped_segments_, 0);
  }
  app_->Record(*this, std::chrono::steady_clock::now() - start_, status, errors, segments, dropped_segments);
}

Result<std::shared_ptr<Application>> Application::New(const std::vector<ConfigOption>& options) {
  Config config;
  for (const auto& option : options) {
    if (option) option(config);
  }
  if (config.app_name.empty()) {
    return Fail(Error("APM: the application name is empty", ErrorKind::kInvalidArgument));
  }
  if (config.license.size() != kLicenseLength) {
    return Fail(zv::Errorf("APM: the licence key has %d characters, it must have %d", config.license.size(),
                           kLicenseLength)
                    .WithKind(ErrorKind::kInvalidArgument));
  }
  std::shared_ptr<Application> app(new Application(std::move(config)));
  if (app->config_.logger) app->config_.logger->Info("application created", {{"app", app->config_.app_name}});
  return app;
}

Application::Application(Config config) : config_(std::move(config)) {
  if (config_.harvest_period > std::chrono::nanoseconds::zero()) harvester_ = std::thread([this] { HarvestLoop(); });
}

Application::~Application() { Shutdown(std::chrono::seconds(0)); }

std::shared_ptr<Transaction> Application::StartTransaction(std::string name) {
  return std::make_shared<Transaction>(shared_from_this(), std::move(name));
}

void Application::Record(const Transaction& txn, std::chrono::nanoseconds duration, int status,
                         const std::vector<std::string>& errors, const std::vector<DatastoreSegment>& segments,
                         std::uint64_t dropped_segments) {
  // A server error is an error of the transaction even when nobody noticed one.
  bool failed = !errors.empty() || status >= 500;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    Totals& t = totals_[txn.Name()];
    ++t.count;
    t.total += duration;
    if (duration > t.max) t.max = duration;
    if (failed) {
      ++t.errors;
      std::string message = errors.empty() ? zv::format::Sprintf("HTTP status %d", status) : errors.front();
      if (error_events_.size() < kMaxErrorEvents) {
        error_events_.push_back(ErrorEvent{txn.Name(), status, std::move(message)});
      } else {
        ++dropped_errors_;
      }
    }
    RecordSegmentsLocked(segments, dropped_segments);
  }
  if (config_.logger && config_.logger->DebugEnabled()) {
    config_.logger->Debug("transaction ended", {{"name", txn.Name()}, {"status", std::to_string(status)}});
  }
}

void Application::RecordSegmentsLocked(const std::vector<DatastoreSegment>& segments, std::uint64_t dropped) {
  dropped_segments_ += dropped;
  for (const DatastoreSegment& seg : segments) {
    auto key = std::make_pair(seg.product, seg.operation);
    auto it = datastore_.find(key);
    if (it == datastore_.end()) {
      if (datastore_.size() >= kMaxDatastorePairs) {
        ++dropped_segments_;
        continue;
      }
      it = datastore_.emplace(std::move(key), Totals{}).first;
    }
    Totals& t = it->second;
    ++t.count;
    t.total += seg.duration;
    if (seg.duration > t.max) t.max = seg.duration;
  }
}

void Application::Report(std::string_view line) {
  if (config_.metrics_logger) {
    config_.metrics_logger->Infofc(zv::Context::Background(), "%s", line);
  } else if (config_.logger) {
    config_.logger->Info(line, {});
  }
}

void Application::Harvest() {
  std::map<std::string, Totals> totals;
  std::map<std::pair<std::string, std::string>, Totals> datastore;
  std::vector<ErrorEvent> errors;
  std::uint64_t dropped;
  std::uint64_t dropped_segments;
  {
    std::lock_guard lock(mu_);
    totals.swap(totals_);
    datastore.swap(datastore_);
    errors.swap(error_events_);
    dropped = std::exchange(dropped_errors_, 0);
    dropped_segments = std::exchange(dropped_segments_, 0);
  }
  using zv::format::Sprintf;
  auto avg = [](const Totals& t) {
    return std::chrono::nanoseconds(t.total.count() / static_cast<std::int64_t>(t.count));
  };
  for (const auto& [name, t] : totals) {
    Report(Sprintf("apm transaction app=%q name=%q count=%d errors=%d avg=%v max=%v", config_.app_name, name,
                   t.count, t.errors, avg(t), t.max));
  }
  for (const auto& [key, t] : datastore) {
    Report(Sprintf("apm datastore app=%q product=%q operation=%q count=%d avg=%v max=%v", config_.app_name, key.first,
                   key.second, t.count, avg(t), t.max));
  }
  if (dropped_segments > 0) Report(Sprintf("apm datastore app=%q dropped=%d", config_.app_name, dropped_segments));
  for (const auto& e : errors) {
    Report(Sprintf("apm error app=%q transaction=%q status=%d message=%q", config_.app_name, e.transaction, e.status,
                   e.message));
  }
  if (dropped > 0) Report(Sprintf("apm error app=%q dropped=%d", config_.app_name, dropped));
}

void Application::HarvestLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (cv_.wait_for(lock, config_.harvest_period, [&] { return stopping_; })) break;
    lock.unlock();
    Harvest();
    lock.lock();
  }
}

void Application::Shutdown(std::chrono::nanoseconds) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // The harvest task only waits between reports, so joining it is prompt;
  // the last report is written here and needs no waiting.
  if (harvester_.joinable()) harvester_.join();
  Harvest();
}

}  // namespace zv::commons::newrelic
