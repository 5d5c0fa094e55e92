// Process-wide settings of the locks inside gRPC.
#pragma once

namespace zv::platform::grpcutil {

// gRPC's locks (absl::Mutex) record the order in which every thread takes
// them, to report lock-order cycles, whenever the library was built without
// NDEBUG: a global graph updated under one global lock on each acquisition.
// This turns that bookkeeping off; locking itself is unchanged. Call it at
// start, before gRPC runs. Safe from any thread.
void StopLockOrderTracking();

}  // namespace zv::platform::grpcutil
