// Keys shared by the JWS tests: generated once per test binary, since RSA
// generation is slow.
#pragma once

#include <string>

#include "platform/jws/keys.h"

namespace zv::platform::jws::testing {

const Key& Rsa2048();
const Key& OtherRsa2048();
const Key& Ec(Curve curve);

// A self-signed certificate (DER) over `key`, signed by it.
std::string SelfSignedCertificateDer(const Key& key);

// The RSA public key as a PKCS #1 "RSA PUBLIC KEY" PEM block.
std::string RsaPublicKeyPkcs1Pem(const Key& key);

}  // namespace zv::platform::jws::testing
