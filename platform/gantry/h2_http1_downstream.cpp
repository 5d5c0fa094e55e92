// An HTTP/1.1 request of the engine forwarded as a stream of a pooled
// upstream connection (an "h2c" or "https" backend): the Downstream of its
// exchange, read and written by the HTTP/1.1 session's coroutine.

#include "platform/gantry/h2_internal.h"
#include "platform/gantry/h2_upstream_pool.h"
#include "platform/gantry/h2_upstream_session.h"
#include "platform/gantry/recycle.h"

namespace zv::platform::gantry::h2 {
namespace {

// The Downstream of one HTTP/1.1 request: what the upstream side reports
// wakes the coroutine that waits in Write, ReadHead or ReadSome.
class Http1Downstream final : public Downstream, public H2Forward, public std::enable_shared_from_this<Http1Downstream> {
 public:
  explicit Http1Downstream(asio::any_io_executor ex) : event_(ex) {}
  ~Http1Downstream() override { Cancel(); }

  void Start(const std::shared_ptr<const H2Env>& env, H2Decision decision, bool has_body) {
    ex_ = std::allocate_shared<Exchange>(Recycling<Exchange>());
    ex_->down = shared_from_this();
    ex_->decision = std::move(decision);
    ex_->req.eof = !has_body;
    if (!ex_->decision.target) return Answer(*ex_, 502, "Bad Gateway");  // routed to no server
    auto pool = std::static_pointer_cast<UpstreamPool>(env->pool);
    pool->Get(env, *ex_->decision.target, event_.get_executor())->Add(ex_);
  }

  bool Answered() const override { return head_; }

  awaitable<bool> Write(const char* data, size_t n) override {
    ex_->req.Append(reinterpret_cast<const uint8_t*>(data), n);
    ex_->Moved();
    Resume();
    // Back-pressure: no more than a window's worth waits here.
    while (ex_->req.size() > static_cast<size_t>(kStreamWindow) && !failed_ && !head_) co_await Wait();
    co_return !failed_;
  }

  void End() override {
    ex_->req.eof = true;
    Resume();
  }

  awaitable<bool> ReadHead(Head& out) override {
    while (!head_ && !failed_) co_await Wait();
    if (!head_) co_return false;
    out.status = ex_->status;
    out.headers = std::move(ex_->res_headers);
    ex_->res_headers.clear();
    out.body_follows = !head_end_;
    co_return true;
  }

  awaitable<bool> ReadSome(std::string& out) override {
    out.clear();
    while (ex_->res.size() == 0 && !ex_->res.eof && !failed_) co_await Wait();
    if (ex_->res.size() > 0) {
      out.assign(ex_->res.data, ex_->res.off, std::string::npos);
      ex_->res.off = ex_->res.data.size();
      if (!ex_->own_answer && ex_->up_open) {
        if (auto up = ex_->up.lock()) up->Consumed(ex_->up_id, out.size());
      }
      co_return true;
    }
    co_return !failed_;
  }

  const H2Headers& Trailers() const override { return ex_->res.trailers; }

  void Cancel() override {
    if (!ex_ || !ex_->down_open) return;
    ex_->down_open = false;
    if (auto up = ex_->up.lock()) up->Reset(*ex_, NGHTTP2_CANCEL);
  }

  // Downstream
  void SubmitResponse(Exchange&, bool end) override {
    head_ = true;
    head_end_ = end;
    event_.cancel();
  }
  void ResumeResponse(Exchange&) override { event_.cancel(); }
  void Consumed(int32_t, size_t) override { event_.cancel(); }
  void Answer(Exchange& ex, unsigned status, std::string body) override {
    if (head_) {
      Reset(ex, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    ex.own_answer = true;
    ex.status = status;
    ex.res_headers = {{"content-type", "text/plain; charset=utf-8"}, {"content-length", std::to_string(body.size())}};
    ex.res.data = std::move(body);
    ex.res.off = 0;
    ex.res.eof = true;
    ex.res.trailers.clear();
    SubmitResponse(ex, ex.res.data.empty());
  }
  void Reset(Exchange&, uint32_t) override {
    failed_ = true;
    event_.cancel();
  }

 private:
  void Resume() {
    if (auto up = ex_->up.lock()) up->ResumeRequest(*ex_);
  }

  // Woken by any change the backend side makes.
  awaitable<void> Wait() {
    event_.expires_at(asio::steady_timer::time_point::max());
    co_await event_.async_wait(asio::as_tuple(use_awaitable));
  }

  asio::steady_timer event_;
  std::shared_ptr<Exchange> ex_;
  bool head_ = false;
  bool head_end_ = false;
  bool failed_ = false;
};

}  // namespace
}  // namespace zv::platform::gantry::h2

namespace zv::platform::gantry {

std::shared_ptr<H2Forward> NewH2Forward(const std::shared_ptr<const H2Env>& env, H2Decision decision, bool has_body,
                                        boost::asio::any_io_executor executor) {
  auto b = std::make_shared<h2::Http1Downstream>(std::move(executor));
  b->Start(env, std::move(decision), has_body);
  return b;
}

}  // namespace zv::platform::gantry
