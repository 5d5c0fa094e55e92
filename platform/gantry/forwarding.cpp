#include "platform/gantry/forwarding.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "platform/gantry/field_list.h"
#include "platform/http/hop_by_hop.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

// `v` in lower-case hex without leading zeros; `dst` holds 16 bytes.
size_t Hex(char* dst, uint64_t v) { return static_cast<size_t>(std::to_chars(dst, dst + 16, v, 16).ptr - dst); }

}  // namespace

bool IsHopByHop(http::field f) {
  switch (f) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

void RemoveHopByHop(http::fields& f) {
  std::string joined;
  // A copy: erasing moves the fields.
  const std::string tokens(ConnectionList(f, joined));
  ForEachListElement(tokens, [&f](std::string_view t) { f.erase(t); });
  for (std::string_view h : platform::http::kHopByHopFields) f.erase(h);
}

std::string_view ConnectionList(const http::fields& f, std::string& joined) {
  std::string_view list;
  auto [first, last] = f.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    JoinListLine(list, std::string_view(it->value().data(), it->value().size()), joined);
  }
  return list;
}

ConnectionTokens::ConnectionTokens(std::string_view value) {
  ForEachListElement(value, [this](std::string_view t) {
    if (iequals(t, "upgrade")) upgrade = true;
    if (count < names.size()) names[count++] = t;
    else extra = true;
  });
}

bool ConnectionTokens::Names(std::string_view name, std::string_view raw) const {
  for (size_t i = 0; i < count; ++i) {
    if (iequals(names[i], name)) return true;
  }
  if (!extra) return false;
  // Rare: a Connection header with many names.
  return !ForEachListElement(raw, [name](std::string_view t) { return !iequals(t, name); });
}

bool NamedIn(std::string_view name, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (iequals(n, name)) return true;
  }
  return false;
}

bool NamedIn(std::string_view name, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [n, v] : pairs) {
    if (iequals(n, name)) return true;
  }
  return false;
}

uint64_t RandomId() {
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  uint64_t v = 0;
  while (v == 0) v = rng();
  return v;
}

void AppendTraceContext(std::string& out, std::string_view current, const JaegerConfig& jaeger) {
  char id[16];
  const size_t id_len = Hex(id, RandomId());
  out.reserve(out.size() + current.size() + 2 * id_len + 8);  // one allocation, not one per piece
  const size_t c1 = current.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : current.find(':', c1 + 1);
  const size_t c3 = c2 == std::string_view::npos ? c2 : current.find(':', c2 + 1);
  if (c3 != std::string_view::npos && c1 > 0) {
    out.append(current.substr(0, c1));
    out += ':';
    out.append(id, id_len);
    out += ':';
    out.append(current.substr(c1 + 1, c2 - c1 - 1));
    out += ':';
    out.append(current.substr(c3 + 1));
    return;
  }
  out.append(id, id_len);
  out += ':';
  out.append(id, id_len);
  out.append(jaeger.samplingType == "const" && jaeger.samplingParam >= 1 ? ":0:1" : ":0:0");
}

std::string NextTraceContext(std::string_view current, const JaegerConfig& jaeger) {
  std::string out;
  AppendTraceContext(out, current, jaeger);
  return out;
}

const JaegerConfig* TraceContextJaeger(const std::optional<TracingConfig>& tracing) {
  return tracing && tracing->backend == "jaeger" && tracing->jaeger ? &*tracing->jaeger : nullptr;
}

void FieldWriter::Add(std::string_view name, std::string_view value) {
  Begin(name).append(value);
  End();
}

ForwardedFields::ForwardedFields(const Request& r)
    : r_(r),
      custom_((r.set_headers && !r.set_headers->empty()) || (r.remove_headers && !r.remove_headers->empty())) {}

bool ForwardedFields::Overridden(std::string_view name) const {
  return custom_ && ((r_.remove_headers && NamedIn(name, *r_.remove_headers)) ||
                     (r_.set_headers && NamedIn(name, *r_.set_headers)));
}

bool ForwardedFields::Forwards(std::string_view name, std::string_view value) {
  // The X- names first, by their shape: most fields are none of them.
  if (name.size() >= 15 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-') {
    if (iequals(name, "X-Forwarded-For")) {
      JoinListLine(forwarded_for_, value, forwarded_for_joined_);
      return false;
    }
    if (iequals(name, "X-Forwarded-Host") || iequals(name, "X-Forwarded-Proto")) return false;
    if (!r_.forwarded_prefix.empty() && iequals(name, "X-Forwarded-Prefix")) return false;
    if (r_.replaced && iequals(name, "X-Replaced-Path")) return false;
  }
  if (r_.jaeger && iequals(name, r_.jaeger->traceContextHeaderName)) {
    if (!std::exchange(has_trace_, true)) trace_ = value;
    return false;
  }
  if (!r_.hop_header.empty() && iequals(name, r_.hop_header)) return false;
  return !Overridden(name);
}

void ForwardedFields::Append(FieldWriter& out) const {
  if (!r_.forwarded_prefix.empty() && !Overridden("X-Forwarded-Prefix")) {
    out.Add("X-Forwarded-Prefix", r_.forwarded_prefix);
  }
  if (r_.replaced && !Overridden("X-Replaced-Path")) out.Add("X-Replaced-Path", r_.original_path);
  if (!Overridden("X-Forwarded-For")) {
    std::string& v = out.Begin("X-Forwarded-For");
    if (!forwarded_for_.empty()) v.append(forwarded_for_).append(", ");
    v.append(r_.client_ip);
    out.End();
  }
  if (!Overridden("X-Forwarded-Host")) out.Add("X-Forwarded-Host", r_.host);
  if (!Overridden("X-Forwarded-Proto")) out.Add("X-Forwarded-Proto", r_.tls ? "https" : "http");
  if (r_.jaeger && !Overridden(r_.jaeger->traceContextHeaderName)) {
    AppendTraceContext(out.Begin(r_.jaeger->traceContextHeaderName), trace_, *r_.jaeger);
    out.End();
  }
  if (r_.set_headers) {
    for (const auto& [name, value] : *r_.set_headers) {
      if (!iequals(name, "Host")) out.Add(name, value);
    }
  }
  if (!r_.hop_header.empty()) {
    char count[16];
    const auto end = std::to_chars(count, count + sizeof count, r_.hops + 1).ptr;
    out.Add(r_.hop_header, std::string_view(count, static_cast<size_t>(end - count)));
  }
}

}  // namespace zv::platform::gantry
