// The certificates of intercepted CONNECT tunnels: the peer's own root
// (zorvik_proxy.crt and zorvik_proxy.key in the certificates folder, an
// ECDSA P-521 authority made once and reused) and the server certificates
// it signs for the names that clients ask for in their TLS hellos.
//
// A client that trusts zorvik_proxy.crt accepts every certificate forged
// here; the key file is therefore written 0600 and never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cache/cache.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::service::certificate {

inline constexpr const char* kProxyCertFile = "zorvik_proxy.crt";
inline constexpr const char* kProxyKeyFile = "zorvik_proxy.key";

// A certificate and its private key in PEM.
struct CertificatePair {
  std::string certificate_pem;  // one "CERTIFICATE" block
  std::string key_pem;          // the SEC 1 DER key; see the block types below
};

// A new self-signed root for the host (without port) of `address`, a URL
// ("http://" is put in front of a bare "host:port"): serial 1, valid from
// now for 1825 days, a certificate authority with path length 2, the host
// as DNS name (and as IP address when it is one), signed with ECDSA and
// SHA-512. Its key is the block "ECDSA PRIVATE KEY".
zv::Result<CertificatePair> GenerateForgeryRootCa(const std::string& address);

// The root of `folder`: read when both files are there, otherwise made for
// `self_http_address` and written (both replaced, 0600, the key only once
// the certificate is written). Fails when the files are there but cannot be
// read or do not make a matching pair, and when making or writing fails.
zv::Result<CertificatePair> LoadForgeryRootCa(const zv::Context& ctx, const std::string& folder,
                                              const std::string& self_http_address);

// Signs server certificates with a root. Safe to share between threads.
class CertificateForger {
 public:
  // How long a forged certificate is handed out again for the same name
  // (it stays valid 11 hours longer), and how many names are kept.
  static constexpr std::chrono::hours kReuseFor{12};
  static constexpr std::size_t kMaxNames = 1024;

  // Fails when the pair does not parse or does not match.
  static zv::Result<std::shared_ptr<CertificateForger>> New(const CertificatePair& root);

  // A new certificate for `host`: a new P-521 key, a random 128-bit serial,
  // common name and DNS name `host` (neither when it is empty), valid from
  // one hour ago for 24 hours, not an authority, signed by the root. Its key
  // is the block "EC PRIVATE KEY".
  zv::Result<CertificatePair> CreateChildCertificate(std::string_view host) const;

  // The certificate for one handshake: the one made for `host` in the last
  // kReuseFor, or a new one (the least fresh name makes room when full).
  zv::Result<CertificatePair> ForHandshake(std::string_view host);

  struct Root;
  explicit CertificateForger(std::shared_ptr<const Root> root);

 private:
  std::shared_ptr<const Root> root_;
  platform::cache::ExpiringCache<std::string, CertificatePair> issued_;
};

}  // namespace zv::p2p::client::service::certificate
