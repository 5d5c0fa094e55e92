#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "commons/crypto/crypto.h"
#include "commons/sysconfig/internal.h"
#include "commons/sysconfig/sysconfig.h"
#include "commons/sysconfig/testing/product_home.h"

namespace zv::commons::sysconfig {
namespace {

using testing::ScopedEnv;
using testing::TempProductHome;

constexpr std::string_view kMasterHex = "000102030405060708090a0b0c0d0e0f";  // id be45cb
constexpr std::string_view kJoinHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string Golden(const std::string& name) {
  std::string text = TempProductHome::Read(std::string(ZV_SYSCONFIG_TESTDATA) + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Encrypted values carry a fresh nonce: show them as "<sealed:KEYID>".
std::string Normalised(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t algo = text.find(".aesgcm", pos);
    if (algo == std::string::npos || algo < pos + 6) break;
    std::size_t begin = algo - 6;
    std::size_t end = text.find('.', algo + 1);
    if (end == std::string::npos) break;
    ++end;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                                 text[end] == '_')) {
      ++end;
    }
    out.append(text, pos, begin - pos);
    out += "<sealed:" + text.substr(begin, 6) + ">";
    pos = end;
  }
  out.append(text, pos);
  return out;
}

struct FileState {
  std::string content;
  ino_t inode = 0;
  mode_t mode = 0;
};

FileState StateOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileState{TempProductHome::Read(path), st.st_ino, st.st_mode & 07777};
}

class EncryptTest : public ::testing::Test {
 protected:
  std::shared_ptr<Holder> LoadHolder() {
    auto holder = Load(home_.ConfigFile(), {WithLogger(log::NilLogger())});
    EXPECT_TRUE(holder.has_value()) << holder.error().Text();
    return holder.value_or(nullptr);
  }
  Result<EncryptReport> EncryptWith(const std::shared_ptr<Holder>& holder) {
    auto encryptor = std::dynamic_pointer_cast<ConfigFileEncryptor>(holder);
    EXPECT_NE(encryptor, nullptr);
    return encryptor->Encrypt();
  }
  std::string Report(const EncryptReport& r) { return ReplaceAll(r.String(), home_.Dir(), "$HOME") + "\n"; }

  TempProductHome home_;
  ScopedEnv env_;
};

TEST_F(EncryptTest, EncryptsClearSecretsInPlaceKeepingTheFileAsWritten) {
  env_.Set("ZV_ROUTER_ENVONLYPASSWORD", "from-env");
  TempProductHome::Write(home_.ConfigFile(), Golden("encrypt_input.yaml"), 0600);
  const std::string master_path = home_.SecurityDir() + "/master.key";
  const std::string join_path = home_.SecurityDir() + "/join.key";
  const std::string outside_path = home_.VarDir() + "/outside/cert.pass";
  TempProductHome::Write(master_path, std::string(kMasterHex) + "\n", 0600);
  TempProductHome::Write(join_path, std::string(kJoinHex) + "\n", 0640);
  TempProductHome::Write(outside_path, "not ours\n", 0644);
  const FileState master_before = StateOf(master_path);
  const FileState join_before = StateOf(join_path);

  auto holder = LoadHolder();
  auto report = EncryptWith(holder);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_EQ(Report(*report), Golden("encrypt_report.txt"));
  ASSERT_TRUE(holder->FileHandler()->Save(Context::Background()));
  EXPECT_EQ(Normalised(TempProductHome::Read(home_.ConfigFile())), Golden("encrypt_output.yaml"));
  EXPECT_EQ(StateOf(home_.ConfigFile()).mode, 0600u);

  // The clear texts stay readable through the holder.
  auto again = LoadHolder();
  const std::pair<std::string, std::string> secrets[] = {
      {"shared.database.password", "clear pass"},
      {"shared.newrelic.licenseKey", "abc123"},
      {"router.apiToken", "plain-token"},
      {"router.emptySecret", ""},
  };
  for (const auto& [key, clear] : secrets) EXPECT_EQ(again->GetString(key).value_or("?"), clear) << key;
  EXPECT_EQ(again->GetJoinKey().value_or("?"), kJoinHex);

  // Key files: the join key replaced whole with its mode, the master key and
  // files outside the security folder untouched.
  const FileState join_after = StateOf(join_path);
  EXPECT_NE(join_after.inode, join_before.inode);
  EXPECT_EQ(join_after.mode, 0640u);
  EXPECT_EQ(Normalised(join_after.content), "<sealed:be45cb>");
  const FileState master_after = StateOf(master_path);
  EXPECT_EQ(master_after.content, master_before.content);
  EXPECT_EQ(master_after.inode, master_before.inode);
  EXPECT_EQ(TempProductHome::Read(outside_path), "not ours\n");

  // A second run finds everything done.
  auto second = EncryptWith(again);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Report(*second), Golden("encrypt_report_again.txt"));
  const std::string saved = TempProductHome::Read(home_.ConfigFile());
  ASSERT_TRUE(again->FileHandler()->Save(Context::Background()));
  EXPECT_EQ(TempProductHome::Read(home_.ConfigFile()), saved);
  EXPECT_EQ(StateOf(master_path).inode, master_before.inode);
}

TEST_F(EncryptTest, KeyFileEndingInALineFeedIsRecognisedAsEncrypted) {
  TempProductHome::Write(home_.SecurityDir() + "/master.key", std::string(kMasterHex));
  auto master = *crypto::DecodeSecretKeyFromHex(kMasterHex);
  const std::string sealed = *crypto::Encrypt(kJoinHex, crypto::kAesGcm128, *master);
  TempProductHome::Write(home_.SecurityDir() + "/join.key", sealed + "\n");
  TempProductHome::Write(home_.ConfigFile(), "a: 1\n");
  auto holder = LoadHolder();
  auto report = EncryptWith(holder);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->keys_result.at("shared.security.joinKeyFile"),
            "file '" + home_.SecurityDir() + "/join.key' - already encrypted");
  EXPECT_EQ(TempProductHome::Read(home_.SecurityDir() + "/join.key"), sealed + "\n");
  EXPECT_EQ(holder->GetJoinKey().value_or("?"), kJoinHex);
}

TEST_F(EncryptTest, ClearSecretsThatLookEncryptedAreEncrypted) {
  TempProductHome::Write(home_.SecurityDir() + "/master.key", std::string(kMasterHex));
  TempProductHome::Write(home_.ConfigFile(),
                         "router:\n  apiToken: abcdef.x.y\n  dbPassword: XKcorrecthorse\n");
  auto holder = LoadHolder();
  auto report = EncryptWith(holder);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  for (const std::string key : {"router.apiToken", "router.dbPassword"}) {
    EXPECT_EQ(report->keys_result.at(key), "encrypted successfully") << key;
  }
  ASSERT_TRUE(holder->FileHandler()->Save(Context::Background()));
  EXPECT_EQ(Normalised(TempProductHome::Read(home_.ConfigFile())),
            "router:\n  apiToken: <sealed:be45cb>\n  dbPassword: <sealed:be45cb>\n");
  auto again = LoadHolder();
  EXPECT_EQ(again->GetString("router.apiToken").value_or("?"), "abcdef.x.y");
  EXPECT_EQ(again->GetString("router.dbPassword").value_or("?"), "XKcorrecthorse");
}

// A key file mounted alone into a container: the rename onto it fails.
TEST_F(EncryptTest, KeyFileThatCannotBeRenamedOntoIsRewrittenInPlace) {
  struct Case {
    int rename_errno;
    bool rewritten;
  };
  const Case cases[] = {{EBUSY, true}, {EXDEV, true}, {EACCES, false}};
  const std::string join_path = home_.SecurityDir() + "/join.key";
  TempProductHome::Write(home_.SecurityDir() + "/master.key", std::string(kMasterHex));
  TempProductHome::Write(home_.ConfigFile(), "a: 1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rename_errno);
    TempProductHome::Write(join_path, std::string(kJoinHex) + "\n", 0640);
    const FileState before = StateOf(join_path);
    auto holder = LoadHolder();
    auto* inner = dynamic_cast<internal::ConfigHolder*>(holder.get());
    ASSERT_NE(inner, nullptr);
    int renames = 0;
    inner->SetRenameFunc([&](const char*, const char*) {
      ++renames;
      errno = c.rename_errno;
      return -1;
    });
    auto report = EncryptWith(holder);
    ASSERT_TRUE(report.has_value()) << report.error().Text();
    EXPECT_EQ(renames, 1);
    const std::string outcome = report->keys_result.at("shared.security.joinKeyFile");
    const FileState after = StateOf(join_path);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mode, 0640u);
    if (c.rewritten) {
      EXPECT_EQ(outcome, "file '" + join_path + "' - encrypted successfully");
      EXPECT_EQ(Normalised(after.content), "<sealed:be45cb>");
      EXPECT_EQ(LoadHolder()->GetJoinKey().value_or("?"), kJoinHex);
    } else {
      EXPECT_TRUE(outcome.starts_with("file '" + join_path + "' - could not update value. Error: ")) << outcome;
      EXPECT_EQ(after.content, before.content);
    }
    // No temporary file is left beside the key.
    for (const auto& entry : std::filesystem::directory_iterator(home_.SecurityDir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("tmp-")) << entry.path();
    }
  }
}

TEST_F(EncryptTest, NeedsAUsableMasterKey) {
  TempProductHome::Write(home_.ConfigFile(), "router:\n  apiToken: x\n");
  auto missing = EncryptWith(LoadHolder());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsMasterKeyNotFoundError(missing.error()));

  TempProductHome::Write(home_.SecurityDir() + "/master.key", "0011223344556677889900aabbccddeeff0011223344556677");
  auto odd = EncryptWith(LoadHolder());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "secret key has unsupported bit size: 200");
  EXPECT_EQ(TempProductHome::Read(home_.ConfigFile()), "router:\n  apiToken: x\n");
}

}  // namespace
}  // namespace zv::commons::sysconfig
