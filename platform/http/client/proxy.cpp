#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/http/client/client.h"
#include "platform/http/client/transfer.h"
#include "platform/strings/strings.h"

namespace zv::platform::http {

namespace {

struct Ip {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address counts as the IPv4 address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool PrefixMatch(const Ip& net, int bits, const Ip& ip) {
  if (net.family != ip.family) return false;
  for (int i = 0; i < bits / 8; ++i) {
    if (net.bytes[i] != ip.bytes[i]) return false;
  }
  if (bits % 8 != 0) {
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    if ((net.bytes[bits / 8] & mask) != (ip.bytes[bits / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY exempts host:port (host lower-case, without brackets).
bool NoProxyMatches(std::string_view no_proxy, const std::string& host, const std::string& port) {
  auto host_ip = ParseIp(host);
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string entry = strings::ToLowerAscii(strings::Trim(no_proxy.substr(0, comma), " \t"));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIp(entry.substr(0, slash));
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (net && host_ip && bits >= 0 && bits <= (net->family == AF_INET ? 32 : 128) &&
          PrefixMatch(*net, bits, *host_ip)) {
        return true;
      }
      continue;
    }
    std::string entry_host = entry;
    std::string entry_port;
    // "host:port" and "[v6]:port"; a bare IPv6 address has several colons.
    if (entry.front() == '[') {
      std::size_t close = entry.find(']');
      if (close != std::string::npos) {
        entry_host = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      std::size_t colon = entry.find(':');
      entry_host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto ip = ParseIp(entry_host)) {
      if (host_ip && ip->family == host_ip->family && ip->bytes == host_ip->bytes) return true;
      continue;
    }
    if (entry_host.rfind("*.", 0) == 0) entry_host.erase(0, 1);
    bool match_host = entry_host.front() != '.';
    if (match_host) entry_host.insert(entry_host.begin(), '.');
    if (host.size() >= entry_host.size() && host.compare(host.size() - entry_host.size(), entry_host.size(), entry_host) == 0) {
      return true;
    }
    if (match_host && host == entry_host.substr(1)) return true;
  }
  return false;
}

const char* EnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? "" : v;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = strings::ToLowerAscii(host);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  auto ip = ParseIp(h);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const std::array<unsigned char, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoop;
}

ProxyOptions ProxyOptions::Explicit(std::string url, std::string username, std::string password) {
  ProxyOptions p;
  p.mode = Mode::kExplicit;
  p.url = std::move(url);
  p.username = std::move(username);
  p.password = std::move(password);
  return p;
}

ProxyOptions ProxyOptions::FromEnvironment() {
  ProxyOptions p;
  p.mode = Mode::kEnvironment;
  p.http_proxy = EnvAny("HTTP_PROXY", "http_proxy");
  p.https_proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  p.no_proxy = EnvAny("NO_PROXY", "no_proxy");
  return p;
}

std::string ChooseProxy(const ProxyOptions& proxy, std::string_view url) {
  if (proxy.mode == ProxyOptions::Mode::kNone) return "";
  auto parts = client_internal::SplitUrl(url);
  if (!parts) return "";
  std::string host = strings::ToLowerAscii(parts->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (IsLoopbackHost(host)) return "";
  if (proxy.mode == ProxyOptions::Mode::kExplicit) return proxy.url;
  const std::string& chosen = parts->scheme == "https" ? proxy.https_proxy : proxy.http_proxy;
  if (chosen.empty()) return "";
  if (NoProxyMatches(proxy.no_proxy, host, parts->port)) return "";
  return chosen;
}

}  // namespace zv::platform::http
