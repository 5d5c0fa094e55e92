// The runtime profiles over HTTP: one route table that every program mounts
// under a group of its own, which carries the program's guards (local
// clients only, or authentication and an administrator).
//
// Below the group's prefix:
//   /                  the index (text): every entry below, one a line
//   /cmdline           the process's arguments, separated by NUL bytes
//   /profile?seconds=N a CPU profile over N seconds (30 by default, 1 to 300)
//   /symbol            GET: "num_symbols: 1"; POST (or GET with a query):
//                      the names of the addresses "0x1a2b+0x3c4d", one
//                      "0x1a2b name" line each (a body of at most 1 MiB)
//   /trace?seconds=N   the stacks of every thread sampled ten times a second
//                      over N seconds (1 by default, 1 to 60), each sample
//                      labelled with its thread and its time
//   /allocs /block /goroutine /heap /mutex /threadcreate /threads
//                      the named dumps ("goroutine" and "threads" are both
//                      the stacks of every thread)
// Any other name below the prefix answers the index. Profiles are gzip'd
// profile messages (application/octet-stream), as the pprof tool reads them.
// Only "symbol" takes POST; another method or POST elsewhere is 405.
//
// The handlers keep no state of their own and may run on any number of
// threads; one CPU profile runs at a time in the process (a second is
// answered 409). The waits of "profile" and "trace" end early when the
// request's context ends.
#pragma once

#include <functional>
#include <string>

#include "platform/http/server/response_writer.h"
#include "platform/http/server/router.h"

namespace zv::commons::supportbundle::profiling {

struct PprofOptions {
  // Writes an error answer (status and message) in the program's own form;
  // a text/plain answer when empty.
  std::function<void(platform::http::ResponseWriter&, int status, const std::string& message)> write_error;
};

// Registers the table on `group` (GET and POST on "<prefix>/*name").
void SetUpPprofRoutes(platform::http::RouteGroup group, PprofOptions options = {});

}  // namespace zv::commons::supportbundle::profiling
