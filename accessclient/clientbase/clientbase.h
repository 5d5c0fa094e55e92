// The generic REST caller of the access client and its process-wide
// instance (BaseClient), through which every REST call of the library goes,
// and the library-wide logger.
//
// Calls return the answer body (an empty body reads as "{}"); the typed
// helpers below decode it. An answer of 400 or above fails with the access
// service's error record (models::AccessErrors, see models::AsAccessErrors).
#pragma once

#include <memory>
#include <string>

#include "accessclient/models/json_codec.h"
#include "accessclient/utils/logger/logger.h"
#include "accessclient/utils/xhttp/xhttp.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::clientbase {

using utils::xhttp::Headers;
using utils::xhttp::HTTPClient;

// Safe to share between threads.
class ClientBase {
 public:
  virtual ~ClientBase() = default;
  // POST with `content_type`.
  virtual Result<std::string> Create(const zv::Context& ctx, const std::string& url, const std::string& content_type,
                                     std::string body, HTTPClient& client, Headers headers) = 0;
  // GET.
  virtual Result<std::string> Find(const zv::Context& ctx, const std::string& url, HTTPClient& client,
                                   Headers headers) = 0;
  // DELETE; the body is not read.
  virtual Status Delete(const zv::Context& ctx, const std::string& url, HTTPClient& client, Headers headers) = 0;
  // PUT, "application/json".
  virtual Result<std::string> Replace(const zv::Context& ctx, const std::string& url, std::string body,
                                      HTTPClient& client, Headers headers) = 0;
  // PATCH, "application/json".
  virtual Result<std::string> Update(const zv::Context& ctx, const std::string& url, std::string body,
                                     HTTPClient& client, Headers headers) = 0;
};

// The process-wide caller; null until the facade installs one. Reads and
// replacements are atomic: a reader keeps the instance it got.
std::shared_ptr<ClientBase> BaseClient();
// BaseClient(), or the error "access client base is not installed".
Result<std::shared_ptr<ClientBase>> Base();
void SetBaseClient(std::shared_ptr<ClientBase> client);

// The library-wide logger the embedding program sets; DefaultLogger() until
// then.
std::shared_ptr<utils::logger::Logger> Logger();
void SetLogger(std::shared_ptr<utils::logger::Logger> logger);

// Decodes a JSON answer body into `out`.
template <class T>
Status DecodeInto(const std::string& body, T& out) {
  return models::UnmarshalInto(body, out);
}
template <class T>
Result<T> Decode(const std::string& body) {
  return models::Unmarshal<T>(body);
}

// A text answer: a body that is not JSON is the text itself, a JSON string
// is decoded; any other JSON fails.
Result<std::string> DecodeText(const std::string& body);

}  // namespace zv::accessclient::clientbase
