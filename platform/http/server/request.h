// Request: one HTTP request as a handler sees it.
//
// A Request is built by the server for one exchange and handed to the
// handler chain by reference; it is used by the request's own thread only.
// The server has read the whole body before the first handler runs (unless
// the server was told to stream it); everything else is parsed then too.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace zv::platform::http {

// "http: request body too large": the body passed the server's limit or the
// limit given to ReadAll (kind kInvalidArgument; compare with Error::Is).
const Error& ErrBodyTooLarge();

// The request body as a stream of bytes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to out.size() bytes into `out`; 0 means the body has ended.
  // Fails on a broken or timed-out connection and with ErrBodyTooLarge().
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
  // True once the whole body was read.
  virtual bool Done() const = 0;
  // Starts the body over from its first byte; false when it cannot (a body
  // still arriving from the connection).
  virtual bool Rewind() { return false; }
  // Reads the rest of the body; fails with ErrBodyTooLarge() past `limit`.
  Result<std::string> ReadAll(std::size_t limit = SIZE_MAX);
};

// A body that is already in memory (tests, requests built by hand).
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> out) override;
  bool Done() const override { return pos_ >= data_.size(); }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Per-request values, shared by the middlewares and the handler.
class ValueMap {
 public:
  void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  // The value under `key`, or nullptr.
  const std::any* Find(std::string_view key) const;
  // The value under `key` when it holds a T, else nullptr.
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* v = Find(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }
  bool Erase(std::string_view key);
  std::size_t size() const { return values_.size(); }
  const std::map<std::string, std::any, std::less<>>& items() const { return values_; }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

using PathParams = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  struct Line {
    std::string method;
    std::string target;  // the request-target as received
    int version = 11;    // 10 or 11
  };

  // Builds a request; `body` may be null for an empty body. Used by the
  // server and by tests that call handlers directly.
  Request(Line line, Header headers, std::shared_ptr<BodyReader> body = nullptr);

  const std::string& Method() const { return line_.method; }
  // The request-target as received: origin form "/a%2Fb?x=1", absolute form
  // "http://host/a" (proxies) or authority form "host:443" (CONNECT).
  const std::string& Target() const { return line_.target; }
  // The path as received, still escaped ("" for CONNECT).
  const std::string& RawPath() const { return raw_path_; }
  // The path with escapes decoded (the raw path when it cannot be decoded).
  std::string Path() const;
  // The text after '?', without it.
  const std::string& RawQuery() const { return raw_query_; }
  const QueryValues& Query() const { return query_; }
  const Header& Headers() const { return headers_; }
  // The host the request names: from an absolute target, else "Host".
  const std::string& Host() const { return host_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return line_.version; }
  // The declared body length; nullopt when chunked.
  std::optional<std::uint64_t> ContentLength() const { return content_length_; }

  // "ip:port" of the peer ("[v6]:port" for IPv6) and of the local end.
  const std::string& RemoteAddr() const { return remote_addr_; }
  const std::string& LocalAddr() const { return local_addr_; }
  bool Tls() const { return tls_; }

  // The route pattern that matched ("" before routing or when none did).
  const std::string& Pattern() const { return pattern_; }
  // The decoded value of the path parameter `name`, "" when absent.
  std::string_view Param(std::string_view name) const;
  const PathParams& Params() const { return params_; }

  BodyReader& Body() { return *body_; }
  ValueMap& Values() { return values_; }
  const ValueMap& Values() const { return values_; }

  // The request's context: it ends when the client closes its connection
  // (seen while the handler runs or waits to run again) and when the server
  // gives up on its requests (a stop whose grace time ran out). Middlewares
  // may replace it with a child that carries more values.
  const zv::Context& Context() const { return ctx_; }
  void SetContext(zv::Context ctx) { ctx_ = std::move(ctx); }

  // Asks the server to run the handler chain on this request once more
  // after `delay`, instead of sending the answer when the handler returns:
  // a wait that holds no thread. The next run sees the same request, body
  // read again from its start, values kept, the answer started afresh; it
  // comes early when the context ends (so a client that left is not kept
  // waiting on). A handler that asks writes nothing. False (and nothing
  // asked) when the request cannot run again: not served by a server, the
  // body cannot be read again, or the server is stopping.
  bool RunAgainAfter(std::chrono::nanoseconds delay);
  // The delay asked for by this run, if any.
  const std::optional<std::chrono::nanoseconds>& RunAgainAsked() const { return run_again_; }
  // How many runs came before this one (0 on the first).
  int Reruns() const { return reruns_; }

  // Set by the server and the router.
  void SetPeer(std::string remote, std::string local, bool tls);
  void SetRoute(std::string pattern, PathParams params);
  void SetContentLength(std::optional<std::uint64_t> length) { content_length_ = length; }
  // Whether RunAgainAfter may be granted; by the server before each run.
  void AllowRunAgain(bool allowed) { run_again_allowed_ = allowed; }
  // Clears what the last run asked and counts it; by the server.
  void StartNextRun() {
    run_again_.reset();
    ++reruns_;
  }


 private:
  Line line_;
  Header headers_;
  std::shared_ptr<BodyReader> body_;
  std::string raw_path_;
  std::string raw_query_;
  QueryValues query_;
  std::string host_;
  std::optional<std::uint64_t> content_length_;
  std::string remote_addr_;
  std::string local_addr_;
  bool tls_ = false;
  std::string pattern_;
  PathParams params_;
  ValueMap values_;
  zv::Context ctx_ = zv::Context::Background();
  bool run_again_allowed_ = false;
  std::optional<std::chrono::nanoseconds> run_again_;
  int reruns_ = 0;
};

}  // namespace zv::platform::http
