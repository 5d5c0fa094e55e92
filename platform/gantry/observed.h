#pragma once

// One client request as the request observer sees it: started when made,
// ended once, by Finish or at destruction (a request given up half-way ends
// with the status it had reached, or 0).

#include <chrono>

#include "platform/gantry/server.h"

namespace zv::platform::gantry {

class ObservedRequest {
 public:
  // `status` (optional) is read at destruction when Finish was not called.
  ObservedRequest(const RequestObserver& observer, const RequestStart& start, const unsigned* status = nullptr)
      : status_(status) {
    if (!observer) return;
    try {
      end_ = observer(start);
    } catch (...) {
      end_ = nullptr;  // an observer that fails loses its own record, nothing else
    }
    // Only a request that is recorded is timed (from when the observer is done).
    if (end_) start_ = std::chrono::steady_clock::now();
  }
  ~ObservedRequest() { Finish(status_ ? *status_ : 0); }
  ObservedRequest(const ObservedRequest&) = delete;
  ObservedRequest& operator=(const ObservedRequest&) = delete;

  void Finish(unsigned status) {
    if (!end_) return;
    RequestEndHook end = std::move(end_);
    end_ = nullptr;
    try {
      end(RequestEnd{status, std::chrono::steady_clock::now() - start_});
    } catch (...) {
    }
  }

 private:
  const unsigned* status_;
  std::chrono::steady_clock::time_point start_{};
  RequestEndHook end_;
};

}  // namespace zv::platform::gantry
