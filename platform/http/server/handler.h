// Handlers and middlewares of the HTTP server.
//
// A Handler answers one request synchronously on a worker thread. A
// Middleware wraps the rest of the chain: it may act before and after calling
// `next`, pass a wrapped writer or a changed request on, or answer itself and
// not call `next` at all (which aborts the chain).
#pragma once

#include <functional>

#include "platform/http/server/request.h"
#include "platform/http/server/response_writer.h"

namespace zv::platform::http {

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// Calls the rest of the chain; valid only during the middleware call that
// received it.
class Next {
 public:
  using Fn = void (*)(const void* state, ResponseWriter& w, Request& r);
  Next(Fn fn, const void* state) : fn_(fn), state_(state) {}
  void operator()(ResponseWriter& w, Request& r) const { fn_(state_, w, r); }

 private:
  Fn fn_;
  const void* state_;
};

using Middleware = std::function<void(ResponseWriter& w, Request& r, const Next& next)>;

}  // namespace zv::platform::http
