// AsyncClient: many calls in flight on a few threads.
//
// Each thread runs an Asio loop that drives one libcurl multi handle; calls
// are spread over the threads. Completion callbacks and timers run on those
// threads and must not block. A call ends at its time limit (its own, or
// its context's deadline) even while it waits for a connection or curl is
// late. Safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/http/client/client.h"

namespace zv::platform::http {

class AsyncClient {
 public:
  using Callback = std::function<void(Result<ClientResponse>)>;

  AsyncClient(ClientOptions options, std::size_t threads = 1);
  // Ends the calls still in flight (their callbacks get an error of kind
  // kCanceled) and joins the threads.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Starts a call; `done` runs exactly once with its outcome. When `ctx`
  // ends first the call is dropped and `done` gets the context's error.
  void Do(const zv::Context& ctx, ClientRequest request, Callback done);
  // The same for a request the caller keeps, to send it again without a
  // copy: it must stay unchanged until `done` runs.
  void Do(const zv::Context& ctx, std::shared_ptr<const ClientRequest> request, Callback done);
  // Runs `fn` once after `delay` on one of the client's threads.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs `fn` once on one of the client's threads: with success after
  // `delay`, or earlier with the error of `ctx` when it ends first, or of
  // kind kCanceled when the client closes. Waits hold no thread.
  void Schedule(const zv::Context& ctx, std::chrono::nanoseconds delay, std::function<void(Status)> fn);
  // Calls started and not yet completed.
  std::size_t InFlight() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform::http
