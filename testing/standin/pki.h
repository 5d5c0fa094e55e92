// The stand-in's certificate authority: one RSA key that signs the access
// tokens and is the key of the self-signed root certificate, which in turn
// signs the certificates handed out at joins and signing requests.
//
// A CertificateAuthority is immutable after creation and safe to share
// between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/jws/keys.h"

namespace zv::testing::standin {

class CertificateAuthority {
 public:
  // A new 2048-bit RSA key and a root certificate for it, valid from an hour
  // ago for ten years, named `common_name`.
  static Result<std::shared_ptr<const CertificateAuthority>> Generate(std::string_view common_name);

  // The token signing key (private half included).
  const platform::jws::Key& Key() const { return *key_; }
  // The root certificate in DER and PEM form.
  const std::string& RootDer() const { return root_der_; }
  const std::string& RootPem() const { return root_pem_; }

  // A leaf certificate (DER) for `public_key_der` (PKIX), valid for one
  // year, for TLS servers and clients. `subject` is an IP address (written
  // as an IP entry of the subject alternative names) or a DNS name (letters,
  // digits, '-', '.', a leading "*." allowed); anything else is refused with
  // kInvalidArgument, so a requester cannot smuggle other names in.
  Result<std::string> Sign(std::string_view public_key_der, std::string_view subject,
                           std::string_view common_name) const;

 private:
  CertificateAuthority() = default;
  std::optional<platform::jws::Key> key_;
  std::string root_der_;
  std::string root_pem_;
};

// True for a DNS name the authority accepts as a certificate subject.
bool ValidDnsName(std::string_view name);

}  // namespace zv::testing::standin
