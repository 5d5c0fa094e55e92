#include "commons/crypto/crypto.h"

#include <gtest/gtest.h>

#include "commons/crypto/legacy/testing/vectors.h"

namespace zv::commons::crypto {
namespace {

using namespace std::string_literals;
namespace tv = testvectors;

const std::string kBytes16 = "0123456789abcdef";
const std::string kBytes32 = "0123456789abcdefghijklmnopqrstuv";
const std::string kNonce = "nonce-nonce!";

struct Parts {
  std::string key_id, algo, payload;
};

Parts Split(const std::string& value) {
  size_t a = value.find('.');
  size_t b = value.find('.', a + 1);
  return {value.substr(0, a), value.substr(a + 1, b - a - 1), value.substr(b + 1)};
}

// A current-form value built with OpenSSL alone.
std::string CurrentForm(const std::string& key_id, const std::string& algo,
                        const std::string& payload) {
  return key_id + "." + algo + "." + tv::Base64Url(payload, false);
}

// A key that does not report its size.
class OpaqueKey final : public SecretKey {
 public:
  std::string Id() const override { return "000000"; }
  const std::string& Value() const override { return value_; }

 private:
  std::string value_ = kBytes16;
};

class CryptoTest : public ::testing::Test {
 protected:
  SecretKeyPtr key128_ = NewSecretKey(kBytes16);
  SecretKeyPtr key256_ = NewSecretKey(kBytes32);
  SecretKeyPtr other128_ = NewSecretKey("fedcba9876543210");
};

TEST_F(CryptoTest, RoundTripsAndWritesTheDocumentedShape) {
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 7);
  const std::string plaintexts[] = {"", "p", "pass word", "exactly16bytes!!", binary};
  const std::pair<SecretKeyPtr, std::string> keys[] = {{key128_, "aesgcm128"},
                                                       {key256_, "aesgcm256"}};
  for (const auto& [key, algo] : keys) {
    for (const auto& pt : plaintexts) {
      auto value = Encrypt(pt, algo, *key);
      ASSERT_TRUE(value.has_value()) << value.error().Text();
      Parts parts = Split(*value);
      EXPECT_EQ(parts.key_id, key->Id());
      EXPECT_EQ(parts.algo, algo);
      EXPECT_EQ(parts.payload.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << "payload not URL-safe or padded: " << parts.payload;
      const std::string payload = tv::FromBase64Url(parts.payload);
      EXPECT_EQ(payload.size(), pt.size() + 28);
      EXPECT_EQ(tv::GcmOpen(key->Value(), payload), pt) << "payload is not nonce|ct|tag";

      auto back = Decrypt(*value, *key);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(*back, pt);
    }
  }
}

TEST_F(CryptoTest, EachEncryptionUsesAFreshNonce) {
  auto a = Encrypt("same text", kAesGcm128, *key128_);
  auto b = Encrypt("same text", kAesGcm128, *key128_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_NE(Split(*a).payload.substr(0, 16), Split(*b).payload.substr(0, 16));
  EXPECT_EQ(Decrypt(*a, *key128_).value(), "same text");
  EXPECT_EQ(Decrypt(*b, *key128_).value(), "same text");
}

TEST_F(CryptoTest, DecryptsValuesBuiltElsewhere) {
  const std::string value =
      CurrentForm(key256_->Id(), "aesgcm256", tv::GcmPayload(kBytes32, kNonce, "from outside"));
  auto got = Decrypt(value, *key256_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "from outside");
}

TEST_F(CryptoTest, EncryptRefusesAlgorithmAndKeyMismatches) {
  const SecretKeyPtr key192 = NewSecretKey(std::string(24, 'k'));
  const SecretKeyPtr empty = NewSecretKey("");
  struct Case {
    std::string algo;
    SecretKeyPtr key;
    std::string message;
  };
  const Case cases[] = {
      {"aes", key128_, "encryption algorithm not supported: aes"},
      {"AESGCM128", key128_, "encryption algorithm not supported: AESGCM128"},
      {"aesgcm256", key128_, "key bit size does not match expectation. expected: 256, got: 128"},
      {"aesgcm128", key256_, "key bit size does not match expectation. expected: 128, got: 256"},
      {"aesgcm128", key192, "key bit size does not match expectation. expected: 128, got: 192"},
      {"aesgcm128", empty, "key bit size does not match expectation. expected: 128, got: 0"},
  };
  for (const auto& c : cases) {
    auto value = Encrypt("text", c.algo, *c.key);
    ASSERT_FALSE(value.has_value()) << c.algo;
    EXPECT_EQ(value.error().Text(), c.message);
  }
}

TEST_F(CryptoTest, CurrentFormValuesThatFailAreErrors) {
  const std::string good = tv::GcmPayload(kBytes16, kNonce, "secret");
  auto flipped = [&](size_t at) {
    std::string p = good;
    p[at] ^= 0x80;
    return p;
  };
  const std::string id = key128_->Id();
  const std::string auth_failed = "cipher: message authentication failed";
  struct Case {
    std::string name;
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"encrypted with another key", Encrypt("secret", kAesGcm128, *other128_).value(),
       "key-id does not match; provided: '" + id + "', used: '" + other128_->Id() + "'"},
      {"algorithm of another key size", CurrentForm(id, "aesgcm256", good),
       "key bit size does not match expectation. expected: 256, got: 128"},
      {"tag cut short", CurrentForm(id, "aesgcm128", good.substr(0, good.size() - 1)),
       auth_failed},
      {"altered nonce", CurrentForm(id, "aesgcm128", flipped(3)), auth_failed},
      {"altered ciphertext", CurrentForm(id, "aesgcm128", flipped(12)), auth_failed},
      {"altered tag", CurrentForm(id, "aesgcm128", flipped(good.size() - 1)), auth_failed},
      {"wrong key under the right id",
       CurrentForm(id, "aesgcm128", tv::GcmPayload("fedcba9876543210", kNonce, "secret")),
       auth_failed},
  };
  for (const auto& c : cases) {
    auto got = Decrypt(c.value, *key128_);
    ASSERT_FALSE(got.has_value()) << c.name << ": decrypted to '" << *got << "'";
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
    EXPECT_EQ(got.error().As<NotEncodedEncryptionErr>(), nullptr) << c.name;
  }
}

TEST_F(CryptoTest, ValuesInNoKnownFormAreNotEncoded) {
  const std::string valid = Encrypt("secret", kAesGcm128, *key128_).value();
  Parts parts = Split(valid);
  std::string upper_id = parts.key_id;
  for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string values[] = {
      "",
      "hunter2",
      "P@ssw0rd!",
      "https://user@example.com/path?q=1",
      valid + "=",                                        // padded
      upper_id + "." + parts.algo + "." + parts.payload,  // upper-case id
      " " + valid,
      valid + "\n",
      parts.key_id + ".aesgcm128.A",                      // payload of one character
      parts.key_id.substr(1) + ".aesgcm128." + parts.payload,
      "XK0abc",
      "XKOabc",
      "XKIabc",
      "XKlabc",
      // Clear texts that fit a pattern but hold no encryption: an unknown
      // algorithm, a payload without room for nonce and tag, a Base58 word.
      "abcdef.x.y",
      parts.key_id + ".aesgcm512." + parts.payload,
      CurrentForm(parts.key_id, "aesgcm128", std::string(27, 'n')),
      "XKabc",
      "XKhunter2",
      "XK" + base58::Encode("\x10" + std::string(16, 'i') + "~~"),  // no ciphertext block
      "XK" + base58::Encode("\0" + std::string(18, 'x')),
  };
  for (const auto& value : values) {
    auto got = Decrypt(value, *key128_);
    ASSERT_FALSE(got.has_value()) << "'" << value << "'";
    auto* detail = got.error().As<NotEncodedEncryptionErr>();
    ASSERT_NE(detail, nullptr) << "'" << value << "': " << got.error().Text();
    EXPECT_EQ(got.error().Text(),
              "could not decode value (including legacy encodings), probably not encrypted");
    EXPECT_EQ(detail->Message(), got.error().Text());
  }
}

TEST_F(CryptoTest, LegacyFormsAreReadAndTheirFailuresWrapped) {
  const std::string iv = "IV-IV-IV-IV-IV-!";
  const std::string form1 = tv::Form1(tv::CbcPayload(kBytes16, iv, "one"));
  const std::string form2 =
      tv::Form2(tv::Form2KeyId(kBytes16), tv::CbcPayload(kBytes16, iv, "two"));
  const std::string form3 =
      tv::Form3(tv::Form3KeyId(kBytes16), tv::GcmPayload(kBytes16, kNonce, "three"));
  EXPECT_EQ(Decrypt(form1, *key128_).value(), "one");
  EXPECT_EQ(Decrypt(form2, *key128_).value(), "two");
  EXPECT_EQ(Decrypt(form3, *key128_).value(), "three");
  const std::string zero_filled = tv::Form1(tv::CbcPayloadOfBlocks(kBytes16, iv, "four" + std::string(12, '\0')));
  EXPECT_EQ(Decrypt(zero_filled, *key128_).value(), "four");

  const std::string cause = "could not decrypt legacy encrypted value; cause: ";
  struct Case {
    std::string name;
    std::string value;
    std::string message;  // empty: only the prefix is fixed
  };
  const Case cases[] = {
      {"form 1 with the wrong key", tv::Form1(tv::CbcPayload("fedcba9876543210", iv, "x")),
       cause + "could not decrypt: invalid padding (wrong key or damaged value)"},
      {"form 2 of another key", tv::Form2("abcde", tv::CbcPayload(kBytes16, iv, "x")),
       cause + "key-id does not match; provided: '" + tv::Form2KeyId(kBytes16) +
           "', used: 'abcde'"},
      {"form 3 altered", tv::Form3(tv::Form3KeyId(kBytes16), std::string(40, 'x')),
       cause + "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto got = Decrypt(c.value, *key128_);
    ASSERT_FALSE(got.has_value()) << c.name << ": decrypted to '" << *got << "'";
    EXPECT_EQ(got.error().As<NotEncodedEncryptionErr>(), nullptr) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(got.error().Text().rfind(cause, 0), 0u) << c.name << ": " << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.message) << c.name;
    }
  }
}

TEST_F(CryptoTest, EncryptFuncPicksTheAlgorithmByKeySize) {
  const std::pair<SecretKeyPtr, std::string> keys[] = {{key128_, "aesgcm128"},
                                                       {key256_, "aesgcm256"}};
  for (const auto& [key, algo] : keys) {
    auto fn = EncryptFuncBySecretKey(key);
    ASSERT_TRUE(fn.has_value()) << fn.error().Text();
    auto value = (*fn)("db-password");
    ASSERT_TRUE(value.has_value()) << value.error().Text();
    EXPECT_EQ(Split(*value).algo, algo);
    EXPECT_EQ(Decrypt(*value, *key).value(), "db-password");
  }
}

TEST_F(CryptoTest, EncryptFuncKeepsItsKey) {
  auto fn = EncryptFuncBySecretKey(NewSecretKey(kBytes32));
  ASSERT_TRUE(fn.has_value());
  auto value = (*fn)("x");  // the caller's reference to the key is gone
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(Decrypt(*value, *key256_).value(), "x");
}

TEST_F(CryptoTest, EncryptFuncRefusesOtherKeys) {
  struct Case {
    std::string name;
    SecretKeyPtr key;
    std::string message;
  };
  const Case cases[] = {
      {"192 bits", NewSecretKey(std::string(24, 'k')),
       "secret key has unsupported bit size: 192"},
      {"empty", DecodeSecretKeyFromHex("").value(), "secret key has unsupported bit size: 0"},
      {"no size", std::make_shared<OpaqueKey>(), "provided secret key is unsupported"},
      {"null", nullptr, "provided secret key is unsupported"},
  };
  for (const auto& c : cases) {
    auto fn = EncryptFuncBySecretKey(c.key);
    ASSERT_FALSE(fn.has_value()) << c.name;
    EXPECT_EQ(fn.error().Text(), c.message) << c.name;
  }
}

// A getter that counts its calls and hands out `key`, or fails without one.
struct CountingGetter {
  SecretKeyPtr key;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  SecretKeyGetter Get() const {
    return [key = key, calls = calls]() -> Result<SecretKeyPtr> {
      ++*calls;
      if (!key) return Fail(Error("master key is not available"));
      return key;
    };
  }
};

TEST_F(CryptoTest, SecretKeyWrappersRoundTripByKeySize) {
  for (const auto& [key, algo] : {std::pair{key128_, kAesGcm128}, std::pair{key256_, kAesGcm256}}) {
    CountingGetter g{key};
    auto a = EncryptWithSecretKey("s3cret", g.Get());
    auto b = EncryptWithSecretKey("s3cret", g.Get());
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(Split(*a).algo, algo);
    EXPECT_NE(*a, *b);  // a fresh nonce each time
    EXPECT_EQ(DecryptWithSecretKey(*a, g.Get()).value(), "s3cret");
    EXPECT_EQ(DecryptWithSecretKey(*b, g.Get()).value(), "s3cret");
  }
}

TEST_F(CryptoTest, SecretKeyWrappersLeaveTheEmptyTextAloneAndPassErrorsOn) {
  CountingGetter failing{nullptr};
  EXPECT_EQ(EncryptWithSecretKey("", failing.Get()).value(), "");
  EXPECT_EQ(DecryptWithSecretKey("", failing.Get()).value(), "");
  EXPECT_EQ(*failing.calls, 0);
  EXPECT_EQ(EncryptWithSecretKey("x", failing.Get()).error().Text(), "master key is not available");
  EXPECT_EQ(DecryptWithSecretKey("x", failing.Get()).error().Text(), "master key is not available");

  CountingGetter g{key128_}, other{other128_};
  auto value = EncryptWithSecretKey("s3cret", g.Get()).value();
  auto wrong = DecryptWithSecretKey(value, other.Get());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "key-id does not match; provided: '" + other128_->Id() + "', used: '" +
                                      key128_->Id() + "'");
  auto plain = DecryptWithSecretKey("just text", g.Get());
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(plain.error().As<NotEncodedEncryptionErr>(), nullptr);
  EXPECT_EQ(EncryptWithSecretKey("x", CountingGetter{NewSecretKey(std::string(24, 'k'))}.Get()).error().Text(),
            "secret key has unsupported bit size: 192");
}

}  // namespace
}  // namespace zv::commons::crypto
