#include "commons/crypto/secret_key.h"

#include <openssl/crypto.h>

#include "commons/crypto/primitives/cipher.h"
#include "commons/crypto/primitives/encoding.h"

namespace zv::commons::crypto {
namespace {

class SimpleSecretKey final : public SecretKey, public HasBitSize {
 public:
  explicit SimpleSecretKey(std::string value)
      : value_(std::move(value)),
        id_(primitives::HexEncode(primitives::Sha256(value_)).substr(0, 6)) {}
  ~SimpleSecretKey() override { OPENSSL_cleanse(value_.data(), value_.size()); }

  std::string Id() const override { return id_; }
  const std::string& Value() const override { return value_; }
  unsigned BitSize() const override { return static_cast<unsigned>(value_.size() * 8); }

 private:
  std::string value_;
  std::string id_;
};

}  // namespace

SecretKeyPtr NewSecretKey(std::string value) {
  return std::make_shared<const SimpleSecretKey>(std::move(value));
}

Result<SecretKeyPtr> DecodeSecretKeyFromHex(std::string_view text) {
  auto bytes = primitives::HexDecode(text);
  if (!bytes) return Fail(bytes.error());
  SecretKeyPtr key = NewSecretKey(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

}  // namespace zv::commons::crypto
