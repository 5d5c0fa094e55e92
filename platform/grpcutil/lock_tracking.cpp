#include "platform/grpcutil/lock_tracking.h"

#include <absl/synchronization/mutex.h>

namespace zv::platform::grpcutil {

void StopLockOrderTracking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace zv::platform::grpcutil
