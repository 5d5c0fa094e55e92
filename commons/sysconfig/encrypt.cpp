// In-place encryption of the secrets of system.yaml and of the key files
// that secret "...File" keys name.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "commons/sysconfig/internal.h"
#include "commons/utils/osutil/osutil.h"
#include "platform/strings/strings.h"

namespace zv::commons::sysconfig::internal {
namespace {

using ReadFunc = std::function<Result<std::string>()>;
using WriteFunc = std::function<Status(const std::string&)>;

// The outcome of encrypting one value unless it already is encrypted.
// `trim_clear` also trims the clear text before encrypting it (key files,
// whose line end means nothing); a text in system.yaml is kept exact.
std::string EncryptIfNeeded(const ReadFunc& read, const WriteFunc& write, const crypto::SecretKey& master,
                            const crypto::EncryptFunc& encrypt, bool trim_clear) {
  auto text = read();
  if (!text) return text.error().Text();
  std::string_view trimmed = platform::strings::TrimSpace(*text);
  auto plain = crypto::Decrypt(trimmed, master);
  if (plain) return "already encrypted";
  if (plain.error().As<crypto::NotEncodedEncryptionErr>() == nullptr) {
    // Encrypted, but not with this key (or damaged): encrypting it again
    // would bury the old secret under a second layer.
    return "not encrypted again: holds an encrypted value that does not decrypt with the master key (id " +
           master.Id() + "): " + plain.error().Text();
  }
  auto sealed = encrypt(trim_clear ? trimmed : std::string_view(*text));
  if (!sealed) return "content could not be encrypted. Error: " + sealed.error().Text();
  if (auto st = write(*sealed); !st) return "could not update value. Error: " + st.error().Text();
  return "encrypted successfully";
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::unexpected(SystemError("open", path, errno));
  return std::string(buf);
}

}  // namespace

std::string ConfigHolder::EncryptKeyFile(const std::string& key, const crypto::SecretKey& master,
                                         const crypto::EncryptFunc& encrypt) {
  auto file = GetRawString(key);
  if (!file) return file.error().Text();
  std::string base = key.substr(0, key.size() - 4);
  auto path = ResolveFilePath(base, *file);
  if (!path) return path.error().Text();
  const std::string prefix = "file '" + *path + "' - ";

  // Only the key files of the security folder are ours to rewrite; a secret
  // "...File" key may name any file on the machine.
  auto real = RealPath(*path);
  if (!real) return prefix + real.error().Text();
  auto security = SecurityDir();
  if (!security) return prefix + security.error().Text();
  auto real_security = RealPath(*security);
  if (!real_security || !real->starts_with(*real_security + "/")) {
    return prefix + "left alone: not a file of the security folder " + *security;
  }

  struct stat st{};
  auto read = [&]() -> Result<std::string> {
    if (::stat(real->c_str(), &st) != 0) return std::unexpected(SystemError("stat", *real, errno));
    return utils::osutil::ReadFile(*real);
  };
  std::string owner_note;
  auto write = [&](const std::string& sealed) -> Status {
    // A key file mounted on its own cannot be replaced by a rename.
    utils::osutil::AtomicWriteFileHelper writer(logger_, rename_);
    auto written = writer.WriteFileOrInPlace(Context::Background(), *real, sealed, st.st_mode & 07777);
    if (!written) return written;
    struct stat now{};
    if (::stat(real->c_str(), &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
        ::chown(real->c_str(), st.st_uid, st.st_gid) != 0) {
      owner_note = "; the file's owner could not be kept: " + SystemError("chown", *real, errno).Text();
    }
    return Ok();
  };
  return prefix + EncryptIfNeeded(read, write, master, encrypt, true) + owner_note;
}

Result<EncryptReport> ConfigHolder::Encrypt() {
  auto master = GetMasterKey();
  if (!master) return std::unexpected(master.error());
  auto encrypt = crypto::EncryptFuncBySecretKey(*master);
  if (!encrypt) return std::unexpected(encrypt.error());
  EncryptReport report;
  for (const std::string& key : AllKeys()) {
    bool key_file = key.size() >= 4 && platform::strings::EqualFoldAscii(std::string_view(key).substr(key.size() - 4), "file");
    std::string base = key_file ? key.substr(0, key.size() - 4) : key;
    if (platform::strings::EqualFoldAscii(base, kMasterKey) || !IsSecretKey(base)) continue;
    if (key_file) {
      report.keys_result[key] = EncryptKeyFile(key, **master, *encrypt);
      continue;
    }
    auto read = [&]() -> Result<std::string> {
      ConfigValue v = file_handler->GetValue(key);
      if (v.source == kSourceNone) return std::unexpected(Error("does not exist in the config file"));
      if (!v.value.IsString()) return std::unexpected(Error("ignored, not a string value"));
      return v.value.Str();
    };
    auto write = [&](const std::string& sealed) { return file_handler->SetValue(key, Value(sealed)); };
    report.keys_result[key] = EncryptIfNeeded(read, write, **master, *encrypt, false);
  }
  return report;
}

}  // namespace zv::commons::sysconfig::internal

namespace zv::commons::sysconfig {

std::string EncryptReport::String() const {
  std::string out;
  for (const auto& [key, outcome] : keys_result) {
    if (!out.empty()) out += '\n';
    out += key + ": " + outcome;
  }
  return out;
}

}  // namespace zv::commons::sysconfig
