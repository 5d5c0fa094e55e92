#include "accessclient/utils/joinkey/joinkey.h"

#include <openssl/crypto.h>

#include "commons/crypto/primitives/encoding.h"
#include "commons/crypto/secret_key.h"

namespace zv::accessclient::utils::joinkey {

namespace internal {

std::string pkcs7(std::string key, std::size_t blockSize) {
  std::size_t n = (blockSize - key.size() % blockSize) % blockSize;
  if (key.empty()) n = blockSize;
  key.append(n, static_cast<char>(n));
  return key;
}

Result<std::string> hexDecodeAndPad(std::string_view hexEncodedKey, std::size_t minSize) {
  auto decoded = commons::crypto::primitives::HexDecode(hexEncodedKey);
  if (!decoded) return decoded;
  std::string padded = pkcs7(*decoded, minSize);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return padded;
}

}  // namespace internal

namespace {

constexpr std::size_t kSigningKeyBlock = 32;

}  // namespace

Result<std::string> GetKeyId(std::string_view join_key_hex) {
  auto key = commons::crypto::DecodeSecretKeyFromHex(join_key_hex);
  if (!key) return Fail(key.error());
  return (*key)->Id();
}

Result<std::string> GetSigningKey(std::string_view join_key_hex) {
  return internal::hexDecodeAndPad(join_key_hex, kSigningKeyBlock);
}

}  // namespace zv::accessclient::utils::joinkey
