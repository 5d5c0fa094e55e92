#include "platform/jws/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "platform/jws/tests/test_keys.h"

namespace zv::platform::jws {
namespace {

using testing::Ec;
using testing::Rsa2048;

// Signs with `signer` and checks that `verifier` accepts it.
void ExpectVerifies(const Key& signer, const Key& verifier, Algorithm alg) {
  auto token = Sign(alg, {{"sub", "x"}}, signer);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  auto verified = ParseAndVerify(*token, verifier, {alg});
  EXPECT_TRUE(verified.has_value()) << verified.error().Text();
}

TEST(PemTest, EncodeWrapsAt64AndHandlesEmptyBytes) {
  EXPECT_EQ(PemEncode("CERTIFICATE", ""), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");

  const std::string der(100, '\x01');  // 136 Base64 characters: lines of 64, 64, 8
  const std::string pem = PemEncode("X", der);
  const std::string b64 = Base64StdEncode(der);
  EXPECT_EQ(pem, "-----BEGIN X-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64, 64) + "\n" + b64.substr(128) +
                     "\n-----END X-----\n");

  auto block = PemDecode("leading text\n" + pem + "trailing");
  ASSERT_TRUE(block.has_value()) << block.error().Text();
  EXPECT_EQ(block->type, "X");
  EXPECT_EQ(block->bytes, der);
}

TEST(PemTest, DecodeRefusesMissingAndEncryptedBlocks) {
  const std::string encrypted =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n"
      "AAAA\n-----END RSA PRIVATE KEY-----\n";
  for (const std::string& text : {std::string(""), std::string("no pem here"), encrypted,
                                  std::string("-----BEGIN X-----\n!!!!\n-----END X-----\n")}) {
    EXPECT_FALSE(PemDecode(text).has_value()) << text;
  }
  EXPECT_FALSE(ParsePrivateKeyPem(encrypted).has_value());
}

TEST(KeysTest, RsaKeyPairRoundTripsThroughPemAndDer) {
  const Key& key = Rsa2048();
  EXPECT_EQ(key.Type(), KeyType::kRsa);
  EXPECT_EQ(key.Bits(), 2048);
  EXPECT_TRUE(key.HasPrivate());

  auto private_pem = key.PrivateKeyPem();
  ASSERT_TRUE(private_pem.has_value());
  EXPECT_EQ(private_pem->rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  auto public_pem = key.PublicKeyPem();
  ASSERT_TRUE(public_pem.has_value());
  EXPECT_EQ(public_pem->rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

  auto reread_private = ParsePrivateKeyPem(*private_pem);
  ASSERT_TRUE(reread_private.has_value()) << reread_private.error().Text();
  auto reread_public = ParsePublicKeyPem(*public_pem);
  ASSERT_TRUE(reread_public.has_value()) << reread_public.error().Text();
  EXPECT_FALSE(reread_public->HasPrivate());
  EXPECT_EQ(*reread_public->PublicKeyDer(), *key.PublicKeyDer());
  ExpectVerifies(*reread_private, *reread_public, Algorithm::kRS256);

  // A public key travels inside claims as standard Base64 of its PKIX DER.
  auto sent = Base64StdDecode(Base64StdEncode(*key.PublicKeyDer()));
  ASSERT_TRUE(sent.has_value());
  auto received = ParsePublicKeyDer(*sent);
  ASSERT_TRUE(received.has_value());
  ExpectVerifies(key, *received, Algorithm::kRS256);

  // The PKCS #1 DER is what the router writes as its private key file; the
  // PKCS #8 form must name the same key.
  auto pkcs1 = key.PrivateKeyDer();
  auto pkcs8 = key.PrivateKeyPkcs8Der();
  ASSERT_TRUE(pkcs1.has_value() && pkcs8.has_value());
  EXPECT_NE(*pkcs1, *pkcs8);
  for (const std::string* der : {&*pkcs1, &*pkcs8}) {
    auto reread = ParsePrivateKeyDer(*der);
    ASSERT_TRUE(reread.has_value()) << reread.error().Text();
    EXPECT_EQ(*reread->PublicKeyDer(), *key.PublicKeyDer());
  }
  // The PKCS #1 DER of an RSA private key is one SEQUENCE starting with version 0.
  EXPECT_EQ(static_cast<unsigned char>((*pkcs1)[0]), 0x30);
}

TEST(KeysTest, PublicKeyFormsAllNameTheSameKey) {
  const Key& key = Rsa2048();
  const std::string cert_der = testing::SelfSignedCertificateDer(key);
  const std::string forms[] = {
      *key.PublicKeyPem(),
      testing::RsaPublicKeyPkcs1Pem(key),
      PemEncode("CERTIFICATE", cert_der),
  };
  for (const auto& pem : forms) {
    auto pub = ParsePublicKeyPem(pem);
    ASSERT_TRUE(pub.has_value()) << pem << pub.error().Text();
    ExpectVerifies(key, *pub, Algorithm::kRS256);
  }
  auto from_der = PublicKeyFromCertificateDer(cert_der);
  ASSERT_TRUE(from_der.has_value());
  ExpectVerifies(key, *from_der, Algorithm::kRS256);
  auto from_pem = PublicKeyFromCertificatePem(PemEncode("CERTIFICATE", cert_der));
  ASSERT_TRUE(from_pem.has_value());
  EXPECT_EQ(*from_pem->PublicKeyDer(), *key.PublicKeyDer());
}

TEST(KeysTest, EcKeysKnowTheirCurveAndRoundTrip) {
  for (Curve curve : {Curve::kP256, Curve::kP384, Curve::kP521}) {
    const Key& key = Ec(curve);
    EXPECT_EQ(key.Type(), KeyType::kEc);
    ASSERT_EQ(key.EcCurve().value(), curve);
    auto pem = key.PrivateKeyPem();
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(pem->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
    auto reread = ParsePrivateKeyPem(*pem);
    ASSERT_TRUE(reread.has_value()) << reread.error().Text();
    EXPECT_EQ(reread->EcCurve().value(), curve);
    auto pub = key.Public();
    ASSERT_TRUE(pub.has_value());
    EXPECT_FALSE(pub->HasPrivate());
    EXPECT_EQ(*pub->PublicKeyDer(), *key.PublicKeyDer());
  }
}

TEST(KeysTest, RefusesWhatItCannotUse) {
  // Wrong block types, garbage DER, a key type JWS here does not sign with.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(ed, &buf);
  const std::string ed_der(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  EVP_PKEY_free(ed);

  auto ed_key = ParsePublicKeyDer(ed_der);
  ASSERT_FALSE(ed_key.has_value());
  EXPECT_EQ(ed_key.error().Text(), "unsupported key type: ED25519");

  EXPECT_FALSE(ParsePublicKeyPem(*Rsa2048().PrivateKeyPem()).has_value());
  EXPECT_FALSE(ParsePrivateKeyPem(*Rsa2048().PublicKeyPem()).has_value());
  EXPECT_FALSE(ParsePublicKeyDer("\x30\x03\x02\x01\x00").has_value());
  EXPECT_FALSE(ParsePublicKeyDer(*Rsa2048().PublicKeyDer() + "x").has_value());  // trailing bytes
  EXPECT_FALSE(PublicKeyFromCertificateDer("not a certificate").has_value());
  EXPECT_FALSE(Key::Hmac("").has_value());
  EXPECT_FALSE(GenerateRsaKey(512).has_value());

  auto hmac = Key::Hmac("secret");
  ASSERT_TRUE(hmac.has_value());
  EXPECT_FALSE(hmac->Public().has_value());
  EXPECT_FALSE(hmac->PublicKeyDer().has_value());
  EXPECT_FALSE(hmac->PrivateKeyDer().has_value());
  EXPECT_FALSE(Rsa2048().Public()->PrivateKeyDer().has_value());
}

}  // namespace
}  // namespace zv::platform::jws
