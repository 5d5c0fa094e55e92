// The runtime profiles over HTTP, under the group the caller gives (which
// carries the caller's guards): the index, the stacks of every thread
// ("goroutine") and a CPU profile ("profile?seconds=N"), as gzip'd profile
// messages the pprof tool reads.
//
// The handlers keep no state of their own; one CPU profile runs at a time
// (a second is answered 409).
#pragma once

#include "platform/http/server/router.h"

namespace zv::commons::supportbundle::profiling {

// GET <group>/ , <group>/goroutine and <group>/profile?seconds=N (30 by
// default, 1 to 300; the wait ends early when the request's context ends).
void SetUpPprofRoutes(platform::http::RouteGroup group);

}  // namespace zv::commons::supportbundle::profiling
