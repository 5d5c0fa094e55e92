// An in-process DepotrixClient for tests of its users: answers are set by
// the test (a queue of one-off answers ahead of a standing one) and calls
// are counted.
//
// Safe to share between threads.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "event/httpclient/depotrix/depotrix.h"
#include "platform/context/tasks.h"

namespace zv::event::httpclient::depotrix::testing {

class FakeDepotrixClient final : public DepotrixClient {
 public:
  template <class T>
  struct Answers {
    std::deque<Result<T>> once;  // used first, in order
    Result<T> standing = Fail(zv::Error("not set"));
  };

  Result<std::string> GetBaseUrl(const zv::Context&) override { return Take(base_url_, base_url_calls_); }
  Result<std::vector<Domain>> GetDomains(const zv::Context&) override { return Take(domains_, domains_calls_); }
  Result<ProxyList> GetProxies(const zv::Context&) override { return Take(proxies_, proxies_calls_); }
  Result<ValidationResult> ValidateSubscription(const zv::Context&, const Subscription&) override {
    std::lock_guard lock(mu_);
    ++validation_calls_;
    return validation_;
  }

  void SetBaseUrl(Result<std::string> r) { Set(base_url_, std::move(r)); }
  void SetDomains(Result<std::vector<Domain>> r) { Set(domains_, std::move(r)); }
  void SetProxies(Result<ProxyList> r) { Set(proxies_, std::move(r)); }
  void SetValidation(Result<ValidationResult> r) {
    std::lock_guard lock(mu_);
    validation_ = std::move(r);
  }
  // One-off answers given before the standing one.
  void QueueProxies(Result<ProxyList> r) { Queue(proxies_, std::move(r)); }
  void QueueDomains(Result<std::vector<Domain>> r) { Queue(domains_, std::move(r)); }
  void QueueBaseUrl(Result<std::string> r) { Queue(base_url_, std::move(r)); }

  int BaseUrlCalls() const { return base_url_calls_; }
  int DomainsCalls() const { return domains_calls_; }
  int ProxiesCalls() const { return proxies_calls_; }
  int ValidationCalls() const { return validation_calls_; }

 private:
  template <class T>
  Result<T> Take(Answers<T>& a, std::atomic<int>& calls) {
    std::lock_guard lock(mu_);
    ++calls;
    if (a.once.empty()) return a.standing;
    auto r = std::move(a.once.front());
    a.once.pop_front();
    return r;
  }
  template <class T>
  void Set(Answers<T>& a, Result<T> r) {
    std::lock_guard lock(mu_);
    a.standing = std::move(r);
  }
  template <class T>
  void Queue(Answers<T>& a, Result<T> r) {
    std::lock_guard lock(mu_);
    a.once.push_back(std::move(r));
  }

  std::mutex mu_;
  Answers<std::string> base_url_;              // guarded by mu_
  Answers<std::vector<Domain>> domains_;       // guarded by mu_
  Answers<ProxyList> proxies_;                 // guarded by mu_
  Result<ValidationResult> validation_ = Fail(zv::Error("not set"));  // guarded by mu_
  std::atomic<int> base_url_calls_{0}, domains_calls_{0}, proxies_calls_{0}, validation_calls_{0};
};

// A context whose background tasks are ended and joined when this goes.
class OwnedContext {
 public:
  OwnedContext() { std::tie(ctx_, cancel_) = zv::WithCancel(zv::WithTaskOwner(zv::Context::Background(), owner_)); }
  ~OwnedContext() {
    cancel_();
    owner_->Join();
  }
  const zv::Context& Get() const { return ctx_; }

 private:
  std::shared_ptr<zv::TaskOwner> owner_ = std::make_shared<zv::TaskOwner>();
  zv::Context ctx_ = zv::Context::Background();
  std::function<void()> cancel_;
};

}  // namespace zv::event::httpclient::depotrix::testing
