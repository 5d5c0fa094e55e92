// URL helpers shared by the server and the client: percent-decoding, query
// strings, path cleaning and redaction of credentials for logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform::http {

// Decodes %XX escapes; with `plus_is_space` a '+' becomes ' ' (query form).
// Returns nullopt when an escape is malformed.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space);

// Escapes a text for use as one path segment ("/" becomes "%2F").
std::string PathEscape(std::string_view segment);
// Escapes a text for use as a query key or value (" " becomes "+").
std::string QueryEscape(std::string_view text);
// Escapes a user name or password for a URL's user information (RFC 3986
// 3.2.1): unreserved characters and sub-delimiters stay, everything else,
// ":" and "@" among them, becomes %XX (" " becomes "%20").
std::string UserinfoEscape(std::string_view text);

// The key-value pairs of a query string, in request order.
class QueryValues {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of `key`, or nullopt when the key is absent.
  std::optional<std::string> Get(std::string_view key) const;
  // Every value of `key`, in order.
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

  // "k=v&k2=v2" with both sides escaped, in insertion order.
  std::string Encode() const;

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=2&a=3". Pairs with malformed escapes or a ';' are skipped, as
// are empty pieces; a key without '=' has the empty value.
QueryValues ParseQuery(std::string_view raw);

// Cleans a (still escaped) URL path: a leading "/" is ensured, repeated
// slashes collapse, "." and ".." segments are resolved (never above the
// root) and a trailing slash is kept.
std::string CleanPath(std::string_view path);

// The URL with the password of its user information replaced by "xxxxx", for
// logs and error texts.
std::string RedactUrl(std::string_view url);

// "host:port" for a URL's authority; an IPv6 address (any host holding a
// ":") is put in brackets: "[::1]:8082".
std::string JoinHostPort(std::string_view host, long long port);

// "OK", "Not Found", ...; "" for unknown codes.
std::string_view StatusText(int code);

}  // namespace zv::platform::http
