#include "commons/newrelic/middleware/middleware.h"

#include <exception>

#include "platform/format/format.h"

namespace zv::commons::newrelic::middleware {

namespace http = platform::http;

namespace {

// Offers the request's header map to the transaction and nothing else: the
// real answer goes through replacementResponseWriter.
class headerResponseWriter final : public http::ResponseWriter {
 public:
  explicit headerResponseWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int) override {}
  void WriteHeaderNow() override {}
  Status Write(std::string_view) override { return Ok(); }
  Status Flush() override { return Ok(); }
  int StatusCode() const override { return w_.StatusCode(); }
  bool Written() const override { return w_.Written(); }
  bool Committed() const override { return w_.Committed(); }
  std::uint64_t BytesWritten() const override { return 0; }
  Result<std::unique_ptr<http::HijackedConn>> Hijack() override {
    return Fail(Error("apm: the header writer cannot hijack", ErrorKind::kInvalidArgument));
  }

 private:
  http::ResponseWriter& w_;
};

// The request's writer for the rest of the chain: the status goes to the
// transaction once, at the first body write or at the end.
class replacementResponseWriter final : public http::ResponseWriter {
 public:
  replacementResponseWriter(http::ResponseWriter& w, http::ResponseWriter& replacement)
      : w_(w), replacement_(replacement) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    w_.WriteHeader(status);  // throws on an impossible code before we keep it
    code_ = status;
  }
  void WriteHeaderNow() override {
    flushHeader();
    w_.WriteHeaderNow();
  }
  Status Write(std::string_view data) override {
    flushHeader();
    return w_.Write(data);
  }
  Status Flush() override { return w_.Flush(); }
  int StatusCode() const override { return w_.StatusCode(); }
  bool Written() const override { return w_.Written(); }
  bool Committed() const override { return w_.Committed(); }
  std::uint64_t BytesWritten() const override { return w_.BytesWritten(); }
  Result<std::unique_ptr<http::HijackedConn>> Hijack() override { return w_.Hijack(); }

  void flushHeader() {
    if (written_) return;
    written_ = true;
    replacement_.WriteHeader(code_);
  }
  // A handler that failed before answering: what the client gets is a 500.
  void Failed() {
    if (!written_ && !w_.Written()) code_ = 500;
  }

 private:
  http::ResponseWriter& w_;
  http::ResponseWriter& replacement_;
  int code_ = 200;
  bool written_ = false;
};

// A nil-or-agent argument for "%+v".
struct AgentArg {
  const Agent* agent;
};
std::string GoFormat(const AgentArg& a, bool plus) {
  return a.agent == nullptr ? "<nil>" : newrelic::GoFormat(*a.agent, plus);
}

}  // namespace

Result<http::Middleware> NewMiddleware(std::shared_ptr<Agent> agent, GenerateMetricName metric_name) {
  if (!agent || !metric_name) {
    const void* fn = metric_name ? static_cast<const void*>(&metric_name) : nullptr;
    return Fail(zv::Errorf("cannot create middleware with nil parameters, agent [%+v] metricNameGenerator [%p]",
                           AgentArg{agent.get()}, fn));
  }
  std::shared_ptr<Application> app = agent->GetNewRelicApp();
  return http::Middleware(
      [app = std::move(app), metric_name = std::move(metric_name)](http::ResponseWriter& w, http::Request& r,
                                                                   const http::Next& next) {
        if (!app) {
          next(w, r);
          return;
        }
        auto txn = app->StartTransaction(metric_name(r.Method(), r.Path()));
        txn->SetWebRequest(r);
        headerResponseWriter header_writer(w);
        http::ResponseWriter& replacement = txn->SetWebResponse(header_writer);
        replacementResponseWriter installed(w, replacement);
        r.Values().Set(std::string(kTransactionKey), txn);
        try {
          next(installed, r);
        } catch (const std::exception& e) {
          txn->NoticeError(Error(e.what()));
          installed.Failed();
          installed.flushHeader();
          txn->End();
          throw;
        } catch (...) {
          txn->NoticeError(Error("unknown exception"));
          installed.Failed();
          installed.flushHeader();
          txn->End();
          throw;
        }
        installed.flushHeader();
        txn->End();
      });
}

}  // namespace zv::commons::newrelic::middleware
