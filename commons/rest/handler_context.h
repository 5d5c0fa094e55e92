// HandlerContext: what a REST handler sees of its request.
//
// One interface gives a handler its path and query parameters, headers and
// body, decoding of the body into records (nlohmann::json conversions), the
// request's key-value store and the ways to answer. It also stands in for a
// context: Deadline/Done/Err/Value follow the context contract, and
// AsContext() gives the request's zv::Context for loggers and other calls.
//
// A HandlerContext is made per request and used by that request's thread
// only. CopyOf() makes one that may outlive the request, for reading only.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"
#include "platform/http/server/handler.h"

namespace zv::commons::rest {

namespace http = zv::platform::http;

// How a request body is turned into a JSON tree before it fills a record.
enum class BodyDecoder { kJSON, kYAML, kForm };

// The key of Value(): the integer 0 names the HTTP request, a text names a
// value stored with Set().
using ValueKey = std::variant<int, std::string>;

// Request-store key under which decoding failures of Bind are recorded
// (a std::vector<zv::Error>).
inline constexpr std::string_view kErrorsKey = "zv.rest.errors";

// Content types of the answers.
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kYAMLContentType = "application/x-yaml; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

class HandlerContext {
 public:
  virtual ~HandlerContext() = default;

  // Fills `record` from the request: query fields for GET, otherwise the body
  // by its content type (JSON, YAML, form; JSON when unknown). On failure the
  // request is answered 400, the error recorded under kErrorsKey and returned.
  template <class T>
  zv::Status Bind(T& record) {
    return BindTree(DecodeRequest(), record);
  }
  // As Bind, always decoding the body as JSON.
  template <class T>
  zv::Status BindJSON(T& record) {
    return BindTree(DecodeBody(BodyDecoder::kJSON), record);
  }
  // Decodes the body with `decoder` without answering on failure. The body is
  // read once and kept, so several calls may decode it.
  template <class T>
  zv::Status ShouldBindBodyWith(T& record, BodyDecoder decoder) {
    auto tree = DecodeKeptBody(decoder);
    if (!tree) return Fail(tree.error());
    return Fill(*tree, record);
  }

  // The client's address (see ClientIP in the .cpp for which headers count).
  virtual std::string ClientIP() const = 0;
  // The media type of "Content-Type", without parameters.
  virtual std::string ContentType() const = 0;
  // The first value of the request header `name`, "" when absent.
  virtual std::string GetHeader(std::string_view name) const = 0;
  // The whole request body; fails with the body's read error.
  virtual Result<std::string> GetRawData() = 0;
  // The decoded path parameter, "" when the route has none of that name.
  virtual std::string Param(std::string_view name) const = 0;
  // The first value of the query parameter, "" when absent.
  virtual std::string Query(std::string_view key) const = 0;
  // The first value, or `fallback` only when the key is not in the query.
  virtual std::string DefaultQuery(std::string_view key, std::string_view fallback) const = 0;
  // Every value of the query parameter, in request order.
  virtual std::vector<std::string> QueryArray(std::string_view key) const = 0;
  // The parameters written key[name]=value, by name.
  virtual std::map<std::string, std::string> QueryMap(std::string_view key) const = 0;

  // The request's key-value store, shared with the middlewares.
  virtual std::optional<std::any> Get(std::string_view key) const = 0;
  virtual void Set(std::string key, std::any value) = 0;

  // Sets a response header; an empty value removes it.
  virtual void Header(std::string_view name, std::string_view value) = 0;
  // Sets the response status.
  virtual void Status(int code) = 0;
  // Answers with `status`, `content_type` and `body`.
  virtual void Data(int status, std::string_view content_type, std::string_view body) = 0;
  // Answers with the extra headers, the body copied from `source`, and the
  // declared length (negative: unknown).
  virtual void DataFromReader(int status, std::int64_t content_length, std::string_view content_type,
                              http::BodyReader& source, const std::map<std::string, std::string>& headers) = 0;
  // Answers with a redirect; `status` must be 300..308 or 201, otherwise
  // std::invalid_argument is thrown (a failure of the request).
  virtual void Redirect(int status, std::string_view location) = 0;
  // Calls `step` and flushes after each call until it returns false (result
  // false) or the client has gone (result true).
  virtual bool Stream(const std::function<bool(http::ResponseWriter&)>& step) = 0;

  template <class T>
  void JSON(int status, const T& value) {
    Render(status, kJSONContentType, platform::encoding::DumpJson(nlohmann::json(value)));
  }
  template <class T>
  void YAML(int status, const T& value) {
    Render(status, kYAMLContentType, ToYAML(nlohmann::json(value)));
  }
  // Answers with text: `format` with Go verbs filled from `values`, or
  // `format` unchanged when there are none.
  template <class... A>
  void String(int status, std::string_view format, const A&... values) {
    if constexpr (sizeof...(A) == 0) {
      Render(status, kTextContentType, format);
    } else {
      Render(status, kTextContentType, zv::format::Sprintf(format, values...));
    }
  }

  // As a context: no deadline, never done, no error.
  std::optional<zv::Context::Clock::time_point> Deadline() const { return std::nullopt; }
  bool Done() const { return false; }
  std::optional<Error> Err() const { return std::nullopt; }
  // Key 0: the http::Request* itself; a text key: the value stored with Set;
  // anything else: empty.
  virtual std::any Value(const ValueKey& key) const = 0;
  // The request's zv::Context (trace id and the other request values).
  virtual const zv::Context& AsContext() const = 0;

  // The request this context serves.
  virtual const http::Request& Request() const = 0;

 protected:
  // Answers through the render step: status, content type, body (the body is
  // dropped for statuses that carry none).
  virtual void Render(int status, std::string_view content_type, std::string_view body) = 0;
  // The request as a JSON tree, chosen by method and content type.
  virtual Result<nlohmann::json> DecodeRequest() = 0;
  virtual Result<nlohmann::json> DecodeBody(BodyDecoder decoder) = 0;
  virtual Result<nlohmann::json> DecodeKeptBody(BodyDecoder decoder) = 0;
  // Answers 400 and records `err` on the request.
  virtual void AbortWithError(const Error& err) = 0;

  static std::string ToYAML(const nlohmann::json& tree);

 private:
  template <class T>
  static zv::Status Fill(const nlohmann::json& tree, T& record) {
    try {
      tree.get_to(record);
      return Ok();
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error(e.what(), ErrorKind::kInvalidArgument));
    }
  }
  template <class T>
  zv::Status BindTree(Result<nlohmann::json> tree, T& record) {
    zv::Status st = tree ? Fill(*tree, record) : zv::Status(Fail(tree.error()));
    if (!st) AbortWithError(st.error());
    return st;
  }
};

// A HandlerContext over the request `r` answered through `w`; both must
// outlive it.
std::unique_ptr<HandlerContext> NewHandlerContext(http::ResponseWriter& w, http::Request& r);

// A context that stays valid after the request was answered: for one made by
// this package, a new one over a copy of the request (same parameters, a
// copied key-value store, no writer: answering through it throws
// std::logic_error); for any other implementation the argument itself (not
// owned), and null for null.
std::shared_ptr<HandlerContext> CopyOf(HandlerContext* c);
inline std::shared_ptr<HandlerContext> CopyOf(HandlerContext& c) { return CopyOf(&c); }

using ContextHandler = std::function<void(HandlerContext& c)>;
using FullContextHandler = std::function<void(HandlerContext& c, http::Request& r, http::ResponseWriter& w)>;

// A server handler calling `fn` with a HandlerContext over each request.
http::Handler CastContext(ContextHandler fn);
// As CastContext, also handing over the request and the writer currently
// installed (possibly a middleware's wrapper).
http::Handler CastFullContext(FullContextHandler fn);

}  // namespace zv::commons::rest
