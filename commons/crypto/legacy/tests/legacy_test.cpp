#include "commons/crypto/legacy/legacy.h"

#include <gtest/gtest.h>

#include "commons/crypto/base58/base58.h"
#include "commons/crypto/legacy/testing/vectors.h"

namespace zv::commons::crypto::legacy {
namespace {

using namespace std::string_literals;
namespace tv = testvectors;

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdefghijklmn";
const std::string kKey32 = "0123456789abcdefghijklmnopqrstuv";
const std::string kIv = "IV-IV-IV-IV-IV-!";
const std::string kNonce = "nonce-nonce!";

// Each form, built for a key and a plaintext.
struct Form {
  std::string name;
  std::string (*build)(const std::string& key, const std::string& plaintext);
};

const Form kForms[] = {
    {"form 1", [](const std::string& key, const std::string& pt) {
       return tv::Form1(tv::CbcPayload(key, kIv, pt));
     }},
    {"form 2", [](const std::string& key, const std::string& pt) {
       return tv::Form2(tv::Form2KeyId(key), tv::CbcPayload(key, kIv, pt));
     }},
    {"form 3", [](const std::string& key, const std::string& pt) {
       return tv::Form3(tv::Form3KeyId(key), tv::GcmPayload(key, kNonce, pt));
     }},
};

void ExpectError(const Result<std::string>& got, const std::string& message,
                 const std::string& label) {
  ASSERT_FALSE(got.has_value()) << label << ": decrypted to '" << *got << "'";
  EXPECT_EQ(got.error().Text(), message) << label;
  EXPECT_EQ(got.error().As<NotLegacyEncodedEncryptionErr>(), nullptr) << label;
}

TEST(LegacyDecryptTest, EveryFormWithEveryAesKeySize) {
  const std::string plaintexts[] = {"s3cr3t", "", "exactly16bytes!!", "a\0b with an inner zero"s,
                                    std::string(100, 'x')};
  for (const auto& form : kForms) {
    for (const auto& key : {kKey16, kKey24, kKey32}) {
      for (const auto& pt : plaintexts) {
        const std::string value = form.build(key, pt);
        auto got = Decrypt(value, key);
        ASSERT_TRUE(got.has_value()) << form.name << " key " << key.size() << " '" << pt
                                     << "': " << got.error().Text();
        EXPECT_EQ(*got, pt) << form.name << " key " << key.size();
      }
    }
  }
}

TEST(LegacyDecryptTest, KeyIdsFollowTheirOwnDerivations) {
  // Ids of kKey16 worked out by hand: form 2 takes the first 5 Base58
  // characters of the hex SHA-256 text, form 3 the SHA-256 of the hex key.
  const std::string pt = "pinned";
  auto form2 = Decrypt(tv::Form2("29ZWm", tv::CbcPayload(kKey16, kIv, pt)), kKey16);
  ASSERT_TRUE(form2.has_value()) << form2.error().Text();
  EXPECT_EQ(*form2, pt);
  auto form3 = Decrypt(tv::Form3("301716", tv::GcmPayload(kKey16, kNonce, pt)), kKey16);
  ASSERT_TRUE(form3.has_value()) << form3.error().Text();
  EXPECT_EQ(*form3, pt);
}

TEST(LegacyDecryptTest, KeyIdMismatchIsReportedBeforeDecrypting) {
  const std::string value2 = tv::Form2(tv::Form2KeyId(kKey16), tv::CbcPayload(kKey16, kIv, "pw"));
  ExpectError(Decrypt(value2, kKey32),
              "key-id does not match; provided: '" + tv::Form2KeyId(kKey32) + "', used: '" +
                  tv::Form2KeyId(kKey16) + "'",
              "form 2");
  const std::string value3 = tv::Form3(tv::Form3KeyId(kKey16), tv::GcmPayload(kKey16, kNonce, "pw"));
  ExpectError(Decrypt(value3, kKey32),
              "key-id does not match; provided: '" + tv::Form3KeyId(kKey32) + "', used: '" +
                  tv::Form3KeyId(kKey16) + "'",
              "form 3");
}

// Older writers filled the last block with zero bytes instead of padding it.
TEST(LegacyDecryptTest, ZeroFilledValuesDecrypt) {
  const std::string plaintexts[] = {"abc", "exactly16bytes!!", "seventeen bytes!!", "a\0b"s};
  for (const auto& key : {kKey16, kKey24, kKey32}) {
    for (const auto& pt : plaintexts) {
      std::string filled = pt + std::string(16 - pt.size() % 16, '\0');
      const std::string payload = tv::CbcPayloadOfBlocks(key, kIv, filled);
      const std::string label = "key " + std::to_string(key.size()) + " '" + pt + "'";
      auto one = Decrypt(tv::Form1(payload), key);
      ASSERT_TRUE(one.has_value()) << "form 1, " << label << ": " << one.error().Text();
      EXPECT_EQ(*one, pt) << "form 1, " << label;
      auto two = Decrypt(tv::Form2(tv::Form2KeyId(key), payload), key);
      ASSERT_TRUE(two.has_value()) << "form 2, " << label << ": " << two.error().Text();
      EXPECT_EQ(*two, pt) << "form 2, " << label;
    }
  }
}

// Payloads of forms 1 and 2 that break the layout or fail to decrypt. With
// the key's own id (form 2) each is an error, never a read past the payload
// or a garbage plaintext; form 1 has no id, so a payload without the layout
// of an encryption is no value of that form at all.
TEST(LegacyDecryptTest, BrokenCbcPayloadsAreErrors) {
  const std::string block(16, 'B');
  struct Case {
    std::string name;
    std::string payload;
    std::string key;
    std::string message;
    bool has_layout;  // [16][IV][whole blocks][2 bytes]
  };
  const Case cases[] = {
      {"first byte 0", "\0"s + block + "~~", kKey16, "could not decrypt: IV length is 0", false},
      {"only the length byte 0", "\0"s, kKey16,
       "could not decrypt: payload of 1 bytes is too short for an IV of 0 bytes", false},
      {"IV length beyond the payload", "\x40"s + block, kKey16, "cipher is too short", false},
      {"no room for IV and trailer", "\x10"s + kIv + "~", kKey16,
       "could not decrypt: payload of 18 bytes is too short for an IV of 16 bytes", false},
      {"ciphertext not whole blocks", "\x10"s + kIv + block + "C" + "~~", kKey16,
       "cipher is not a multiple of the block size", false},
      {"IV not one AES block", "\x08"s + kIv.substr(0, 8) + block + "~~", kKey16,
       "could not decrypt: IV length 8 is not the AES block size", false},
      {"no ciphertext", "\x10"s + kIv + "~~", kKey16,
       "could not decrypt: nothing left after trimming zero bytes", false},
      {"plaintext of zero bytes only",
       tv::CbcPayloadOfBlocks(kKey16, kIv, std::string(16, '\0')), kKey16,
       "could not decrypt: nothing left after trimming zero bytes", true},
      {"pad byte above the block size",
       tv::CbcPayloadOfBlocks(kKey16, kIv, std::string(15, 'a') + "\x11"), kKey16,
       "could not decrypt: invalid padding (wrong key or damaged value)", true},
      {"pad bytes that disagree",
       tv::CbcPayloadOfBlocks(kKey16, kIv, std::string(13, 'a') + "\x03\x01\x02"), kKey16,
       "could not decrypt: invalid padding (wrong key or damaged value)", true},
      {"pad longer than what is left",
       tv::CbcPayloadOfBlocks(kKey16, kIv, std::string(15, '\0') + "\x03"), kKey16,
       "could not decrypt: invalid padding (wrong key or damaged value)", true},
      {"neither padded nor zero-filled",
       tv::CbcPayloadOfBlocks(kKey16, kIv, "exactly16bytes!!"), kKey16,
       "could not decrypt: invalid padding (wrong key or damaged value)", true},
      {"wrong key of the same size", tv::CbcPayload(kKey16, kIv, "secret"),
       "fedcba9876543210", "could not decrypt: invalid padding (wrong key or damaged value)", true},
      {"key of no AES size", tv::CbcPayload(kKey16, kIv, "secret"), "short",
       "crypto/aes: invalid key size 5", true},
  };
  for (const auto& c : cases) {
    auto one = Decrypt(tv::Form1(c.payload), c.key);
    if (c.has_layout) {
      ExpectError(one, c.message, "form 1: " + c.name);
    } else {
      ASSERT_FALSE(one.has_value()) << "form 1: " << c.name;
      EXPECT_NE(one.error().As<NotLegacyEncodedEncryptionErr>(), nullptr)
          << "form 1: " << c.name << ": " << one.error().Text();
    }
    ExpectError(Decrypt(tv::Form2(tv::Form2KeyId(c.key), c.payload), c.key), c.message,
                "form 2: " + c.name);
  }
}

TEST(LegacyDecryptTest, BrokenGcmPayloadsAreErrors) {
  const std::string good = tv::GcmPayload(kKey32, kNonce, "secret");
  auto flipped = [&](size_t at) {
    std::string p = good;
    p[at] ^= 0x01;
    return p;
  };
  struct Case {
    std::string name;
    std::string payload;
    std::string message;
  };
  const Case cases[] = {
      {"shorter than the nonce", good.substr(0, 11), "encrypted data too short"},
      {"nonce only", good.substr(0, 12), "cipher: message authentication failed"},
      {"tag cut short", good.substr(0, good.size() - 1), "cipher: message authentication failed"},
      {"altered nonce", flipped(0), "cipher: message authentication failed"},
      {"altered ciphertext", flipped(12), "cipher: message authentication failed"},
      {"altered tag", flipped(good.size() - 1), "cipher: message authentication failed"},
      {"sealed by another key", tv::GcmPayload(kKey16 + kKey16, kNonce, "secret"),
       "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    ExpectError(Decrypt(tv::Form3(tv::Form3KeyId(kKey32), c.payload), kKey32), c.message,
                "form 3: " + c.name);
  }
  ExpectError(Decrypt(tv::Form3(tv::Form3KeyId("short"), good), "short"),
              "crypto/aes: invalid key size 5", "form 3: key of no AES size");
}

TEST(LegacyDecryptTest, ValuesInNoFormAreReportedAsSuch) {
  const std::string payload = tv::CbcPayload(kKey16, kIv, "pw");
  const std::string id3 = tv::Form3KeyId(kKey16);
  const std::string values[] = {
      "",
      "plain password",
      "https://example.com/a?b=c",
      "XK",
      "XK0abc",                     // 0 is not Base58
      "XKabcO",                     // nor O
      "xk" + tv::Form1(payload).substr(2),  // marker is upper case
      tv::Form1(payload) + "\n",
      " " + tv::Form1(payload),
      "XK." + tv::Form2KeyId(kKey16) + ".AES256." + base58::Encode(payload),
      "XK." + tv::Form2KeyId(kKey16) + ".AES128.abcI",
      "XK..AES128." + base58::Encode(payload),
      id3 + "$aes256$",
      id3 + "$aes256$not base64!",
      id3 + "$aes256$YQ",           // padding missing
      id3 + "$aes128$YQ==",
      "ABCDEF$aes256$YQ==",
      id3.substr(0, 5) + "$aes256$YQ==",
      id3 + "$aes256$YQ==\nYQ==",   // "." does not cross a line
      // Clear passwords of Base58 letters: decodable, but no encryption's layout.
      "XKabc",
      "XKcorrecthorsebatterystaple",
      "XK." + tv::Form2KeyId(kKey32) + ".AES128.abc",
      tv::Form3KeyId(kKey32) + "$aes256$YWJjZGVm",
  };
  for (const auto& value : values) {
    auto got = Decrypt(value, kKey16);
    ASSERT_FALSE(got.has_value()) << "'" << value << "'";
    EXPECT_NE(got.error().As<NotLegacyEncodedEncryptionErr>(), nullptr)
        << "'" << value << "': " << got.error().Text();
    EXPECT_EQ(got.error().Text(), "matching decryptor not found") << "'" << value << "'";
  }
}

}  // namespace
}  // namespace zv::commons::crypto::legacy
