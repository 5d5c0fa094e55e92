// Builds encrypted values in the legacy and current forms straight with
// OpenSSL, independently of the library under test, so that the tests check
// the library against the formats rather than against itself.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "commons/crypto/base58/base58.h"

namespace zv::commons::crypto::testvectors {

inline const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(U(data), data.size(), digest);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

inline const EVP_CIPHER* Aes(std::string_view key, bool gcm) {
  switch (key.size()) {
    case 16: return gcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc();
    case 24: return gcm ? EVP_aes_192_gcm() : EVP_aes_192_cbc();
    case 32: return gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
  }
  throw std::invalid_argument("bad AES key size");
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-CBC over whole blocks, no padding added.
inline std::string CbcEncryptBlocks(std::string_view key, std::string_view iv,
                                    std::string_view blocks) {
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(blocks.size() + 16, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptInit_ex(ctx.get(), Aes(key, false), nullptr, U(key), U(iv)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, U(blocks), static_cast<int>(blocks.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &m) != 1) {
    throw std::runtime_error("cbc encrypt");
  }
  out.resize(n + m);
  return out;
}

inline std::string Pkcs7(std::string data) {
  size_t pad = 16 - data.size() % 16;
  data.append(pad, static_cast<char>(pad));
  return data;
}

// The form 1 and 2 payload: IV length, IV, ciphertext, two ignored bytes.
inline std::string CbcPayloadOfBlocks(std::string_view key, std::string_view iv,
                                      std::string_view blocks) {
  return std::string(1, static_cast<char>(iv.size())) + std::string(iv) +
         CbcEncryptBlocks(key, iv, blocks) + "~~";
}

inline std::string CbcPayload(std::string_view key, std::string_view iv,
                              std::string_view plaintext) {
  return CbcPayloadOfBlocks(key, iv, Pkcs7(std::string(plaintext)));
}

// AES-GCM, no additional data: nonce, ciphertext, tag.
inline std::string GcmPayload(std::string_view key, std::string_view nonce,
                              std::string_view plaintext) {
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string ct(plaintext.size() + 16, '\0');
  unsigned char tag[16];
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(ct.data());
  if (EVP_EncryptInit_ex(ctx.get(), Aes(key, true), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
    throw std::runtime_error("gcm encrypt");
  }
  ct.resize(n + m);
  return std::string(nonce) + ct + std::string(reinterpret_cast<char*>(tag), 16);
}

// Opens nonce, ciphertext, tag; throws when authentication fails.
inline std::string GcmOpen(std::string_view key, std::string_view payload) {
  std::string_view nonce = payload.substr(0, 12);
  std::string_view ct = payload.substr(12, payload.size() - 28);
  std::string tag(payload.substr(payload.size() - 16));
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(ct.size() + 16, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptInit_ex(ctx.get(), Aes(key, true), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &n, U(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + n, &m) != 1) {
    throw std::runtime_error("gcm open");
  }
  out.resize(n + m);
  return out;
}

// URL-safe Base64 through OpenSSL's standard-alphabet coder.
inline std::string Base64Url(std::string_view bytes, bool padded) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(bytes),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!padded) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

inline std::string FromBase64Url(std::string text) {
  for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(text),
                          static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  out.resize(n - pad);  // the decoder counts the padded bytes too
  return out;
}

inline std::string Form1(std::string_view payload) { return "XK" + base58::Encode(payload); }

inline std::string Form2KeyId(std::string_view key) {
  return base58::Encode(Sha256Hex(key)).substr(0, 5);
}

inline std::string Form2(std::string_view key_id, std::string_view payload) {
  return "XK." + std::string(key_id) + ".AES128." + base58::Encode(payload);
}

inline std::string Form3KeyId(std::string_view key) { return Sha256Hex(Hex(key)).substr(0, 6); }

inline std::string Form3(std::string_view key_id, std::string_view payload) {
  return std::string(key_id) + "$aes256$" + Base64Url(payload, true);
}

}  // namespace zv::commons::crypto::testvectors
