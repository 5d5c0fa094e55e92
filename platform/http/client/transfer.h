// One call's libcurl state, shared by the blocking and the asynchronous
// client. Internal.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client/client.h"

namespace zv::platform::http::client_internal {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // "[v6]" keeps its brackets
  std::string port;    // the scheme's default when absent
};

std::optional<UrlParts> SplitUrl(std::string_view url);

// curl_global_init, once per process.
void GlobalInit();

// The request's URL joined to the base URL when it is not absolute.
std::string JoinUrl(std::string_view base, std::string_view url);

// What decides which options a handle gets beyond each call's own values
// (URL, body, header list, time-out, callback data). A handle whose last
// call had the same profile keeps those options: a reset and setting them
// all again costs more than the rest of a small call.
struct EasyProfile {
  enum class Body { kNone, kHead, kMemory, kUpload, kUploadChunked };
  const ClientOptions* options = nullptr;  // null: the handle is fresh or unknown
  std::string method;
  Body body = Body::kNone;
  bool follow_redirects = false;
  bool keep_response_headers = true;
  bool request_proxy = false;
  std::string proxy;  // the request's proxy URL, else the client's choice
  std::string proxy_username;
  std::string proxy_password;

  bool operator==(const EasyProfile&) const = default;
};

// One request field's line in EasyState::header_text: "Name: value", or
// "Name;" for an empty value, then a NUL.
struct HeaderLine {
  std::size_t start = 0;
  std::size_t name_size = 0;
  std::size_t value_size = 0;

  std::size_t End() const { return start + name_size + (value_size == 0 ? 1 : 2 + value_size) + 1; }
};

// A handle's state between calls: the profile it was last set up with and
// the header list curl reads during a call (it keeps no copy), whose room is
// used again by the next call. The lines of the fields that the last call
// sent as given come first (`fields`); a call whose fields start with the
// same names and values keeps those lines and writes only the rest.
struct EasyState {
  EasyProfile profile;
  std::string header_text;  // the lines, NUL-ended
  std::vector<std::size_t> header_ends;
  std::vector<curl_slist> header_nodes;
  std::vector<HeaderLine> fields;  // the first lines of header_text
  // curl's error text for the handle's call; set on the handle with its
  // profile options.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The last call's URL, parsed, while calls send the same one: curl copies
  // a parsed URL where it would parse the text again for every call.
  struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlFree> url;
  std::string url_text;  // what `url` holds; empty when it holds nothing usable
  std::string url_normal;  // `url` as curl writes it again
  bool text_url_set = false;  // the handle has a URL as text (CURLOPT_URL)
};

class Transfer {
 public:
  Transfer(const ClientOptions& options, ClientRequest request, zv::Context ctx);
  // Reads a request that the caller keeps (to send it again, say) and
  // leaves unchanged while the call runs.
  Transfer(const ClientOptions& options, std::shared_ptr<const ClientRequest> request, zv::Context ctx);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets every option of the call on `easy`: all of them after a reset
  // unless the profile in `state`, the handle's, matches this call's, else
  // only the call's own values. `state` is updated and must outlive the
  // call. `spent` is the part of the call's own limit already used (waiting
  // for a connection): curl gets what is left of it. Fails when the context
  // has already ended or the URL is unusable.
  Status Configure(CURL* easy, EasyState& state, std::chrono::milliseconds spent = {});
  // The outcome once curl reports `code` for the call.
  Result<ClientResponse> Finish(CURL* easy, CURLcode code);
  // The call's error for a failure that happened outside curl.
  Error Wrap(const Error& cause) const;
  // The call's own time limit (0: none; the context's deadline apart), and
  // its error once `elapsed` passed it.
  std::chrono::milliseconds OwnLimit() const { return request_.timeout.value_or(options_.timeout); }
  Error TimedOut(std::chrono::milliseconds elapsed) const;
  // What the call's connection is to: "scheme://host:port" of the URL, or
  // the proxy it goes through.
  std::string Lane() const;

  const zv::Context& Ctx() const { return ctx_; }
  // True when the last Configure reset the handle, dropping options set
  // on it by others.
  bool ResetHandle() const { return reset_; }

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnRead(char* data, std::size_t size, std::size_t n, void* self);
  // Opens a connection's socket as curl would, noting a lack of descriptors.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  EasyProfile Profile() const;
  // The body in memory: the shared one when set.
  const std::string& Body() const { return request_.shared_body ? *request_.shared_body : request_.body; }
  // The options `profile` decides, on a handle just reset.
  void SetProfileOptions(CURL* easy, const EasyProfile& profile);
  // The call's own values, set on every call.
  void SetCallOptions(CURL* easy, EasyState& state);

  static int OnPrereq(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port, int conn_local_port);

  const ClientOptions& options_;
  std::optional<ClientRequest> owned_;           // the request, when handed over
  std::shared_ptr<const ClientRequest> shared_;  // else the caller's
  const ClientRequest& request_;
  std::string method_;  // "GET" when the request names none
  zv::Context ctx_;
  std::string url_;
  bool parsed_url_ = false;    // sent as the handle's parsed URL
  std::string effective_url_;  // then what curl reports, when not url_
  bool ctx_deadline_first_ = false;
  curl_slist* resolve_ = nullptr;
  const char* errbuf_ = nullptr;  // the handle's, from Configure on
  std::chrono::milliseconds spent_{0};  // of the own limit, before Configure
  CURL* easy_ = nullptr;
  bool reset_ = false;
  ClientResponse response_;
  std::optional<Error> callback_error_;
  std::size_t body_pos_ = 0;
  int sends_ = 0;  // times curl was about to send the request
  int no_descriptor_ = 0;  // EMFILE or ENFILE when a socket could not be opened for want of one
};

}  // namespace zv::platform::http::client_internal
