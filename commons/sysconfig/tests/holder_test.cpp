#include <optional>

#include <gtest/gtest.h>

#include "commons/crypto/crypto.h"
#include "commons/sysconfig/sysconfig.h"
#include "commons/sysconfig/testing/product_home.h"

extern char** environ;

namespace zv::commons::sysconfig {
namespace {

using testing::ScopedEnv;
using testing::TempProductHome;

constexpr std::string_view kMasterHex = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kJoinHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

crypto::SecretKeyPtr KeyOf(std::string_view hex) { return *crypto::DecodeSecretKeyFromHex(hex); }

std::string Sealed(std::string_view clear, std::string_view hex = kMasterHex) {
  return *crypto::Encrypt(clear, crypto::kAesGcm128, *KeyOf(hex));
}

class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables of the machine running the tests must not leak in.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string name(entry.substr(0, entry.find('=')));
      if (name.starts_with("ZV_") && name != "ZV_PRODUCT_HOME") names_.push_back(name);
    }
    for (const std::string& name : names_) env_.Unset(name);
  }

  std::shared_ptr<Holder> LoadYaml(const std::string& yaml, std::vector<LoadOpt> opts = {}) {
    TempProductHome::Write(home_.ConfigFile(), yaml);
    opts.push_back(WithLogger(log::NilLogger()));
    auto holder = Load(home_.ConfigFile(), opts);
    EXPECT_TRUE(holder.has_value()) << holder.error().Text();
    return holder.value_or(nullptr);
  }

  void WriteKeys(std::string_view master = kMasterHex, std::string_view join = kJoinHex) {
    TempProductHome::Write(home_.SecurityDir() + "/master.key", std::string(master) + "\n", 0600);
    TempProductHome::Write(home_.SecurityDir() + "/join.key", std::string(join) + "\n", 0600);
  }

  TempProductHome home_;
  ScopedEnv env_;
  std::vector<std::string> names_;
};

// Every source and fallback, read through one fixture.
TEST_F(HolderTest, ResolvesKeysInPrecedenceOrder) {
  env_.Set("ZV_ROUTER_LOGGING_LEVEL", "debug");
  env_.Set("ZV_ROUTER_ENVEMPTY", "");
  env_.Set("ZV_SHARED_ONLY", "from-env");
  WriteKeys();
  auto holder = LoadYaml(
      "# precedence fixture\n"
      "shared:\n"
      "  logging:\n"
      "    level: warn\n"
      "  port: 9000\n"
      "  nulled: from-shared\n"
      "  ratio: 2.0\n"
      "  big: 1000000.0\n"
      "  small: 0.00001\n"
      "  timeout: 1m30s\n"
      "router:\n"
      "  logging:\n"
      "    level: info\n"
      "  nulled: null\n"
      "  envEmpty: from-file\n"
      "  list: [a, b, \"c\"]\n"
      "  ratio: 0.5\n"
      "  answer: yes\n"
      "  quoted: \"123\"\n"
      "  badBool: !!bool yes\n"
      "  badInt: !!int 0x1F\n",
      {WithDefaultValues({{"router.port", 8082},
                          {"router.onlyDefault", "rd"},
                          {"shared.defaultOnly", "sd"},
                          {"router.badBool", false},
                          {"router.badInt", 7}})});
  ASSERT_NE(holder, nullptr);

  struct Case {
    std::string key;
    std::optional<std::string> want;  // nullopt: an error
    bool nil = false;
  };
  const Case cases[] = {
      {"router.logging.level", "debug"},      // environment over file
      {"metadata.logging.level", "warn"},     // shared key from the file
      {"router.port", "9000"},                // shared file value over the key's own default
      {"router.onlyDefault", "rd"},           // own default
      {"metadata.defaultOnly", "sd"},         // default of the shared key
      {"router.nulled", std::nullopt, true},  // null in the file ends the lookup
      {"router.envEmpty", ""},                // a variable set to "" still wins
      {"metadata.only", "from-env"},          // shared key from the environment
      {"router.list", "a,b,c"},
      {"shared.ratio", "2"},
      {"shared.big", "1e+06"},
      {"shared.small", "1e-05"},
      {"router.ratio", "0.5"},
      {"router.answer", "yes"},
      {"router.quoted", "123"},
      {"router.badBool", "false"},  // does not convert: falls back to the default
      {"router.badInt", "7"},
      {"shared.timeout", "1m30s"},
      {"router.timeout", "1m30s"},
      {"router.missing", std::nullopt},
      {"shared.missing", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = holder->GetString(c.key);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.key << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.key;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.key << " gave " << *got;
    if (c.nil) {
      ASSERT_NE(got.error().As<ConfigNilValueError>(), nullptr) << c.key;
      EXPECT_EQ(got.error().Text(), "cannot process unexpected nil value: " + c.key);
      EXPECT_EQ(holder->GetStringOrDefault(c.key, "fallback"), "fallback");
    } else {
      const auto* nf = got.error().As<ConfigKeyNotFoundError>();
      ASSERT_NE(nf, nullptr) << c.key;
      EXPECT_EQ(nf->Key(), c.key);
      EXPECT_EQ(got.error().Text(), "config key not found: " + c.key);
    }
  }

  // Key files ending in a line feed.
  auto master = holder->GetMasterKey();
  ASSERT_TRUE(master.has_value()) << master.error().Text();
  EXPECT_EQ((*master)->Id(), KeyOf(kMasterHex)->Id());
  EXPECT_EQ(holder->GetJoinKey().value_or("?"), kJoinHex);
}

TEST_F(HolderTest, MissingMasterKeyIsNotFoundForTheKeyItself) {
  auto holder = LoadYaml("a: 1\n");
  auto key = holder->GetMasterKey();
  ASSERT_FALSE(key.has_value());
  const auto* nf = key.error().As<ConfigKeyNotFoundError>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->Key(), "shared.security.masterKey");
  EXPECT_EQ(key.error().Text(), "failed resolving 'shared.security.masterKey' key; file does not exist: " +
                                    home_.VarDir() + "/etc/security/master.key");
  EXPECT_TRUE(IsMasterKeyNotFoundError(key.error()));
  EXPECT_FALSE(IsJoinKeyNotFoundError(key.error()));
  // Only the error itself counts, not one it wraps.
  EXPECT_FALSE(IsMasterKeyNotFoundError(Errorf("outer: %w", key.error())));
  EXPECT_TRUE(IsJoinKeyNotFoundError(holder->GetJoinKey().error()));
}

TEST_F(HolderTest, KeyFilesAreFoundWhereTheirKeysSay) {
  struct Case {
    std::string file_value;
    std::string path;  // where the key is written
  };
  const Case cases[] = {
      {"keys/m.key", home_.VarDir() + "/keys/m.key"},
      {home_.Dir() + "/elsewhere/m.key", home_.Dir() + "/elsewhere/m.key"},
  };
  for (const Case& c : cases) {
    TempProductHome::Write(c.path, "  " + std::string(kMasterHex) + "\r\n");
    auto holder = LoadYaml("shared:\n  security:\n    masterKeyFile: " + c.file_value + "\n");
    auto key = holder->GetMasterKey();
    ASSERT_TRUE(key.has_value()) << c.file_value << ": " << key.error().Text();
    EXPECT_EQ((*key)->Id(), KeyOf(kMasterHex)->Id());
  }
}

TEST_F(HolderTest, NullSecurityKeyDoesNotFallBackToItsFile) {
  WriteKeys();
  auto holder = LoadYaml("shared:\n  security:\n    masterKey:\n");
  auto key = holder->GetMasterKey();
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error().As<ConfigNilValueError>(), nullptr);
}

TEST_F(HolderTest, DecryptsEncryptedValuesAndRefusesUndecryptableSecrets) {
  WriteKeys();
  const std::string other = "ffeeddccbbaa99887766554433221100";
  const std::string old_url = Sealed("lost", other);
  env_.Set("ZV_ROUTER_ENV_PASSWORD", Sealed("from-env") + "\n");
  auto holder = LoadYaml("router:\n"
                         "  db:\n"
                         "    password: " + Sealed("s3cret") + "\n"
                         "    url: " + Sealed("plain-but-sealed") + "\n"
                         "    oldPassword: " + Sealed("lost", other) + "\n"
                         "    oldUrl: " + old_url + "\n"
                         "    host: server.example.com\n");
  struct Case {
    std::string key;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"router.db.password", "s3cret"},
      {"router.db.url", "plain-but-sealed"},
      {"router.env.password", "from-env"},       // trimmed before decryption
      {"router.db.oldPassword", std::nullopt},   // a secret is never handed out encrypted
      {"router.db.oldUrl", old_url},             // no secret: the text as it stands
      {"router.db.host", "server.example.com"},  // looks like the encrypted form
  };
  for (const Case& c : cases) {
    auto got = holder->GetString(c.key);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.key << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.key;
    EXPECT_TRUE(got.error().Text().starts_with("config key '" + c.key +
                                               "' holds an encrypted value that does not decrypt with the master "
                                               "key (id " + KeyOf(kMasterHex)->Id() + "): key-id does not match"))
        << got.error().Text();
  }
}

// Passwords that merely fit a pattern of the encrypted forms are clear texts,
// with or without a master key, and never fail the whole configuration.
TEST_F(HolderTest, ClearSecretsThatLookEncryptedAreReadAsTheyStand) {
  const std::string looks[] = {
      "abcdef.x.y",                // current form, unknown algorithm
      "abcdef.aesgcm128.c2hvcnQ",  // no room for nonce and tag
      "XKcorrecthorse",            // Base58 letters after the marker
      "XK.abcde.AES128.xyz",
      "abcdef$aes256$YQ==",
  };
  struct Service {
    std::string password;
  };
  static const auto kService = Fields<Service>().Add("password", &Service::password);
  struct Config {
    Service router;
  };
  static const auto kConfig = Fields<Config>().Add("router", &Config::router, kService);
  for (bool with_keys : {false, true}) {
    if (with_keys) WriteKeys();
    for (const std::string& clear : looks) {
      SCOPED_TRACE(clear + (with_keys ? " with keys" : " without keys"));
      env_.Set("ZV_ROUTER_PASSWORD", clear);
      auto holder = LoadYaml("shared:\n  db:\n    password: \"" + clear + "\"\n");
      EXPECT_EQ(holder->GetString("shared.db.password").value_or("<error>"), clear);
      Config cfg;
      auto st = holder->Unmarshal(Bind(cfg, kConfig));
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(cfg.router.password, clear);
    }
  }
}

TEST_F(HolderTest, EncryptedSecretWithoutMasterKeyIsAnError) {
  auto holder = LoadYaml("shared:\n  db:\n    password: " + Sealed("x") + "\n    user: " + Sealed("y") + "\n");
  auto got = holder->GetString("shared.db.password");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with(
      "config key 'shared.db.password' holds an encrypted value, but the master key cannot be read: "));
  EXPECT_TRUE(holder->GetString("shared.db.user").has_value());
}

TEST_F(HolderTest, RouterBaseUrl) {
  EXPECT_EQ(LoadYaml("shared:\n  entrypoints:\n    internalPort: 9000\n")->GetRouterBaseUrl(), "http://localhost:9000");
  EXPECT_EQ(LoadYaml("a: 1\n")->GetRouterBaseUrl(), "http://localhost:8046");
  env_.Set("ZV_ROUTER_ENTRYPOINTS_INTERNALPORT", "9046");
  EXPECT_EQ(LoadYaml("router:\n  entrypoints:\n    internalPort: 8046\n")->GetRouterBaseUrl(), "http://localhost:9046");
}

TEST_F(HolderTest, CustomValuesRankAfterEnvironmentAndFileAndBeforeShared) {
  env_.Set("ZV_ROUTER_A", "env");
  auto custom = WithCustomResolver({"router.a", "router.b", "router.c"}, [](std::string_view key) -> std::optional<Value> {
    if (key == "router.d") return Value("never asked for unknown keys");
    return Value("custom:" + std::string(key));
  });
  auto holder = LoadYaml("router:\n  b: file\nshared:\n  c: shared\n  d: shared\n", {custom});
  EXPECT_EQ(holder->GetString("router.a").value_or("?"), "env");
  EXPECT_EQ(holder->GetString("router.b").value_or("?"), "file");
  EXPECT_EQ(holder->GetString("router.c").value_or("?"), "custom:router.c");
  EXPECT_NE(holder->PrintableEffectiveConfig().find("router.c (Applicative Resolution): custom:router.c"),
            std::string::npos);
}

TEST_F(HolderTest, PrintableEffectiveConfigMasksSecretsAndUrlCredentials) {
  env_.Set("ZV_SHARED_NODE_ID", "node-1");
  env_.Set("ZV_ROUTER_LOGLEVEL", "warn");  // lists as the file's router.logLevel
  auto holder = LoadYaml(
      "router:\n"
      "  logLevel: info\n"
      "  port: 8082\n"
      "  apiToken: abc\n"
      "  proxy: http://admin:pa55@proxy.local:3128/x\n"
      "  mirrors: [\"https://tok@a.example/\", https://b.example/]\n"
      "  database: \"go:host=db1 user=md password=s3cret dbname=meta\"\n"
      "  empty:\n"
      "shared:\n"
      "  port: 8086\n",
      {WithDefaultValues({{"metadata.port", 1}})});
  EXPECT_EQ(holder->PrintableEffectiveConfig(),
            "metadata.port (File: shared.port): 8086\n"
            "product.home (Environment Variable: ZV_PRODUCT_HOME): " + home_.Dir() + "\n"
            "router.apiToken (File): *****\n"
            "router.database (File): go:host=db1 user=md password=***** dbname=meta\n"
            "router.empty (File): <nil>\n"
            "router.logLevel (Environment Variable: ZV_ROUTER_LOGLEVEL): warn\n"
            "router.mirrors (File): [https://*****@a.example/ https://b.example/]\n"
            "router.port (File): 8082\n"
            "router.proxy (File): http://admin:*****@proxy.local:3128/x\n"
            "shared.node.id (Environment Variable: ZV_SHARED_NODE_ID): node-1\n"
            "shared.port (File): 8086\n"
            "shared.security.joinKeyFile (Default Value): etc/security/join.key\n"
            "shared.security.masterKeyFile (Default Value): etc/security/master.key");
}

TEST(SecretKeyMatcherTest, MatchesTheLastPartsEnding) {
  const std::pair<std::string_view, bool> cases[] = {
      {"shared.security.masterKey", true},  {"shared.security.joinKey", true},   {"a.apiToken", true},
      {"a.b.PASSWORD", true},               {"a.clientSecret", true},            {"a.monkey", true},
      {"shared.security.masterKeyFile", false}, {"a.password.length", false},   {"token", true},
      {"a.tokens", false},
  };
  for (auto [key, want] : cases) EXPECT_EQ(DefaultSecretKeyMatcher(key), want) << key;
  EXPECT_EQ(KeyToEnvVarName("shared.security.masterKey"), "ZV_SHARED_SECURITY_MASTERKEY");
}

TEST(LoadTest, FailsOnlyForAnUnreadableOrInvalidFile) {
  TempProductHome home;
  auto missing = Load(home.ConfigFile(), {WithLogger(log::NilLogger())});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE((*missing)->FileHandler()->Exists());
  EXPECT_EQ((*missing)->FileHandler()->SetValue("a", Value(1)).error().Text(), "file does not exist");

  TempProductHome::Write(home.ConfigFile(), "a: [1, 2\n");
  auto invalid = Load(home.ConfigFile(), {WithLogger(log::NilLogger())});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), "yaml: line 2: did not find expected ',' or ']'");

  if (::geteuid() != 0) {  // root reads anything
    TempProductHome::Write(home.ConfigFile(), "a: 1\n", 0000);
    auto unreadable = Load(home.ConfigFile(), {WithLogger(log::NilLogger())});
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().Text(), "open " + home.ConfigFile() + ": permission denied");
  }
}

}  // namespace
}  // namespace zv::commons::sysconfig
