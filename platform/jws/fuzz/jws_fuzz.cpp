// Parses a compact token and verifies it with keys of every type. A token
// that verifies must carry the signature we compute ourselves, and no key may
// verify an algorithm of another key type, whatever the allowed list says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jws/jws.h"

namespace {

using namespace zv::platform::jws;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "jws: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class T>
T Must(zv::Result<T> r) {
  if (!r) Fail("set-up failed", r.error().Text());
  return std::move(*r);
}

struct Keys {
  // The seeds in the corpus are signed with this secret.
  Key hmac = Must(Key::Hmac("zv-fuzz-secret"));
  Key rsa = Must(GenerateRsaKey(2048));
  Key rsa_public = Must(rsa.Public());
  Key p256 = Must(GenerateEcKey(Curve::kP256));
  Key p521 = Must(GenerateEcKey(Curve::kP521));
};

const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

const Algorithms kEvery = {Algorithm::kHS256, Algorithm::kHS384, Algorithm::kHS512,
                           Algorithm::kRS256, Algorithm::kRS384, Algorithm::kRS512,
                           Algorithm::kES256, Algorithm::kES384, Algorithm::kES512};

void Check(const Token& token, const Key& key) {
  auto st = VerifySignature(token, key, kEvery);
  if (!st) return;
  auto alg_name = token.header.find("alg");
  if (alg_name == token.header.end() || !alg_name->is_string()) Fail("verified without \"alg\"", token.raw);
  auto alg = AlgorithmFromName(alg_name->get<std::string>());
  if (!alg) Fail("verified with an unknown algorithm", token.raw);
  if (KeyTypeOf(*alg) != key.Type()) Fail("verified with a key of another type", token.raw);
  if (KeyTypeOf(*alg) == KeyType::kHmac) {
    auto mac = SignBytes(*alg, token.signing_input, key);
    if (!mac || *mac != token.signature) Fail("HMAC verified with a wrong signature", token.raw);
  }
  // Narrowing the list to another algorithm must refuse the token.
  const Algorithm other = *alg == Algorithm::kHS256 ? Algorithm::kHS512 : Algorithm::kHS256;
  if (VerifySignature(token, key, {other})) Fail("verified outside the allowed list", token.raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Keys& keys = TheKeys();
  const std::string_view compact(reinterpret_cast<const char*>(data), size);
  auto token = Parse(compact);
  if (!token) {
    if (!token.error().Is(ErrTokenMalformed())) Fail("parse failed without the malformed class", token.error().Text());
    return 0;
  }
  if (token->raw != compact) Fail("raw token differs from the input", token->raw);
  if (!token->header.is_object() || !token->claims.is_object()) Fail("header or claims not objects", token->raw);
  for (const Key* key : {&keys.hmac, &keys.rsa, &keys.rsa_public, &keys.p256, &keys.p521}) Check(*token, *key);

  // Re-signing what was read gives a token that reads back the same (one that
  // names critical extensions is refused by design).
  if (token->header.contains("crit")) return 0;
  auto resigned = Sign(token->header, token->claims, keys.hmac);
  if (!resigned) return 0;  // the header names no HMAC algorithm
  auto again = ParseAndVerify(*resigned, keys.hmac, kEvery);
  if (!again) Fail("re-signed token does not verify", again.error().Text() + "\n" + *resigned);
  if (again->header != token->header || again->claims != token->claims) Fail("re-signed token reads differently", *resigned);
  return 0;
}
