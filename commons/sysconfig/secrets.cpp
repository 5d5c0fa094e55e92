// Encrypted values in the holder: the master and join keys, and the
// decryption of values that are encrypted.
#include <filesystem>

#include "commons/crypto/crypto.h"
#include "commons/home/home.h"
#include "commons/sysconfig/internal.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"

namespace zv::commons::sysconfig::internal {

bool LooksEncrypted(std::string_view text) {
  // Any key tells an encrypted form from clear text: only the form test
  // answers "not encoded".
  static const crypto::SecretKeyPtr kProbe = crypto::NewSecretKey(std::string(16, '\x5a'));
  auto r = crypto::Decrypt(text, *kProbe);
  return r.has_value() || r.error().As<crypto::NotEncodedEncryptionErr>() == nullptr;
}

Result<std::string> SecurityDir() {
  auto var = home::ResolveProductVarDir();
  if (!var) return std::unexpected(var.error());
  return (std::filesystem::path(*var) / "etc" / "security").lexically_normal().string();
}

Result<std::string> ConfigHolder::DecryptIfNeeded(std::string_view key, const std::string& text,
                                                  const Result<crypto::SecretKeyPtr>& master) const {
  std::string_view trimmed = platform::strings::TrimSpace(text);
  if (!master) {
    if (IsSecretKey(key) && LooksEncrypted(trimmed)) {
      return std::unexpected(Errorf("config key '%s' holds an encrypted value, but the master key cannot be read: %w",
                                    std::string(key), master.error()));
    }
    return text;
  }
  auto plain = crypto::Decrypt(trimmed, **master);
  if (plain) return *plain;
  if (plain.error().As<crypto::NotEncodedEncryptionErr>() != nullptr || !IsSecretKey(key)) return text;
  // Never hand out an encrypted text as the secret itself.
  return std::unexpected(Errorf("config key '%s' holds an encrypted value that does not decrypt with the master key "
                                "(id %s): %w",
                                std::string(key), (*master)->Id(), plain.error()));
}

Result<crypto::SecretKeyPtr> ConfigHolder::GetMasterKey() const {
  auto text = GetStringFromPropertyOrFile(kMasterKey);
  if (!text) return std::unexpected(text.error());
  return crypto::DecodeSecretKeyFromHex(platform::strings::TrimSpace(*text));
}

Result<std::string> ConfigHolder::GetJoinKey() const {
  auto text = GetStringFromPropertyOrFile(kJoinKey);
  if (!text) return text;
  auto plain = DecryptIfNeeded(kJoinKey, *text, GetMasterKey());
  if (!plain) return plain;
  return std::string(platform::strings::TrimSpace(*plain));
}

}  // namespace zv::commons::sysconfig::internal
