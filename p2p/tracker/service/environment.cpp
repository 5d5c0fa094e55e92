#include "p2p/tracker/service/environment.h"

#include <mutex>
#include <random>

namespace zv::p2p::tracker::service {
namespace {

class Real final : public Environment {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void Sleep(const zv::Context& ctx, std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) (void)ctx.WaitFor(d);  // an ended context cuts it short
  }
  std::int64_t Int63n(std::int64_t n) override {
    if (n <= 0) return 0;
    std::lock_guard l(mu_);
    return std::uniform_int_distribution<std::int64_t>(0, n - 1)(rng_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 rng_{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};  // guarded by mu_
};

}  // namespace

std::shared_ptr<Environment> RealEnvironment() { return std::make_shared<Real>(); }

}  // namespace zv::p2p::tracker::service
