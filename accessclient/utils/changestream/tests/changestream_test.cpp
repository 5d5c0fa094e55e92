#include "accessclient/utils/changestream/changestream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::accessclient::utils::changestream {
namespace {

using namespace std::chrono_literals;

// A server stream that hands out its messages, then ends with `end`.
class ScriptedReader final : public grpc::ClientReaderInterface<std::string> {
 public:
  ScriptedReader(std::vector<std::string> messages, grpc::Status end)
      : messages_(std::move(messages)), end_(std::move(end)) {}
  bool Read(std::string* msg) override {
    if (next_ == messages_.size()) return false;
    *msg = messages_[next_++];
    return true;
  }
  bool NextMessageSize(uint32_t* size) override {
    *size = 0;
    return next_ < messages_.size();
  }
  grpc::Status Finish() override { return end_; }
  void WaitForInitialMetadata() override {}

 private:
  std::vector<std::string> messages_;
  grpc::Status end_;
  std::size_t next_ = 0;
};

// One subscription attempt of a script: the connection fails, the stream
// cannot be opened, or it delivers messages and ends with `end`.
struct Attempt {
  enum { kConnectFails, kOpenFails, kStream } what = kStream;
  std::vector<std::string> messages;
  grpc::StatusCode end = grpc::StatusCode::UNAVAILABLE;
};

// Writes the back-off lines into the trace of a run.
class BackoffTrace : public logger::Logger {
 public:
  explicit BackoffTrace(std::vector<std::string>* trace) : trace_(trace) {}
  void Log(logger::Level, const zv::Context&, std::string_view format, zv::format::Args args) override {
    std::string line = zv::format::Vsprintf(format, args);
    if (line.starts_with("Subscribe to")) trace_->push_back(line);
  }

 private:
  std::vector<std::string>* trace_;
};

TEST(ChangeStreamLoop, ScriptedServer) {
  using grpc::StatusCode;
  using A = Attempt;
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    std::vector<std::string> want;
    bool stop_on_unavailable = false;  // on_ended refuses an UNAVAILABLE end
    bool cancel_on_message = false;    // the context ends inside on_message
  };
  const Case cases[] = {
      {"a stream the server cancels is reopened after a back-off",
       {{A::kStream, {"a", "b"}, StatusCode::CANCELLED}, {A::kStream, {}, StatusCode::UNAVAILABLE}},
       {"down", "before", "connect", "live", "msg a", "msg b", "ended 1", "resubscribe", "down", "before",
        "Subscribe to test stream - backoff: 10ms", "connect", "ended 14"},
       true},
      {"ended streams are reopened; back-off only after one without news",
       {{A::kStream, {"a"}, StatusCode::OK},
        {A::kStream, {}, StatusCode::DEADLINE_EXCEEDED},
        {A::kStream, {}, StatusCode::UNAVAILABLE}},
       {"down", "before", "connect", "live", "msg a", "ended 0", "resubscribe", "down", "before", "connect",
        "ended 4", "resubscribe", "down", "before", "Subscribe to test stream - backoff: 10ms", "connect", "ended 14"},
       true},
      {"failed connects and opens are retried with a growing back-off",
       {{A::kConnectFails, {}}, {A::kOpenFails, {}}, {A::kStream, {"a"}, StatusCode::UNAVAILABLE}},
       {"down", "before", "connect", "down", "before", "Subscribe to test stream - backoff: 10ms", "connect",
        "open failed: stream could not be opened", "down", "before", "Subscribe to test stream - backoff: 20ms",
        "connect", "live", "msg a", "ended 14"},
       true},
      {"a reset after news still waits the first back-off",
       {{A::kStream, {"a"}, StatusCode::INTERNAL}, {A::kStream, {}, StatusCode::UNAVAILABLE}},
       {"down", "before", "connect", "live", "msg a", "ended 13", "resubscribe", "down", "before",
        "Subscribe to test stream - backoff: 10ms", "connect", "ended 14"},
       true},
      {"the end of the context stops an open stream",
       {{A::kStream, {"a", "b"}, StatusCode::OK}},
       {"down", "before", "connect", "live", "msg a", "context done"},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancellable = zv::WithCancel(zv::Context::Background());
    const zv::Context ctx = cancellable.first;
    const auto cancel = cancellable.second;
    std::vector<std::string> trace;
    std::size_t next = 0;
    ChangeStream<std::string> stream;
    stream.backoff_label = "test stream";
    stream.stream_name = "test";
    stream.cycle = 1h;
    stream.on_down = [&] { trace.push_back("down"); };
    stream.before_attempt = [&] { trace.push_back("before"); };
    stream.on_live = [&] { trace.push_back("live"); };
    stream.connect = [&]() -> std::optional<StreamCall<std::string>> {
      trace.push_back("connect");
      if (next == c.attempts.size()) {
        // Past the script: end the run instead of spinning.
        ADD_FAILURE() << "attempt beyond the script";
        cancel();
        return std::nullopt;
      }
      const Attempt& a = c.attempts[next++];
      if (a.what == Attempt::kConnectFails) return std::nullopt;
      return StreamCall<std::string>{
          std::make_shared<grpc::ClientContext>(),
          [a](grpc::ClientContext*) -> std::unique_ptr<grpc::ClientReaderInterface<std::string>> {
            if (a.what == Attempt::kOpenFails) return nullptr;
            return std::make_unique<ScriptedReader>(a.messages, grpc::Status(a.end, ""));
          }};
    };
    stream.on_open_failed = [&](const zv::Error& err) { trace.push_back("open failed: " + err.Text()); };
    stream.on_message = [&](const std::string& msg) {
      trace.push_back("msg " + msg);
      if (c.cancel_on_message) cancel();
    };
    stream.on_context_done = [&] { trace.push_back("context done"); };
    stream.on_ended = [&](const grpc::Status& st) {
      trace.push_back("ended " + std::to_string(static_cast<int>(st.error_code())));
      return !(c.stop_on_unavailable && st.error_code() == StatusCode::UNAVAILABLE);
    };
    stream.on_resubscribe = [&] { trace.push_back("resubscribe"); };
    RunChangeStream<std::string>(ctx, std::make_shared<BackoffTrace>(&trace), stream);
    EXPECT_EQ(trace, c.want);
    cancel();
  }
}

}  // namespace
}  // namespace zv::accessclient::utils::changestream
