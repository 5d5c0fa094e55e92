#include <sys/stat.h>

#include <limits>

#include <gtest/gtest.h>

#include "commons/sysconfig/sysconfig.h"
#include "commons/sysconfig/testing/product_home.h"

namespace zv::commons::sysconfig {
namespace {

using testing::TempProductHome;

class FileHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileHandler> LoadFile(const std::string& yaml, mode_t mode = 0644) {
    TempProductHome::Write(home_.ConfigFile(), yaml, mode);
    auto holder = Load(home_.ConfigFile(), {WithLogger(log::NilLogger())});
    EXPECT_TRUE(holder.has_value()) << holder.error().Text();
    holder_ = *holder;
    return holder_->FileHandler();
  }
  std::string File() const { return TempProductHome::Read(home_.ConfigFile()); }
  ino_t Inode() const {
    struct stat st{};
    ::stat(home_.ConfigFile().c_str(), &st);
    return st.st_ino;
  }

  TempProductHome home_;
  std::shared_ptr<Holder> holder_;
};

TEST_F(FileHandlerTest, ReadsValuesByTheirTags) {
  auto file = LoadFile(
      "router:\n"
      "  port: 8082\n"
      "  name: \"123\"\n"
      "  on: true\n"
      "  ratio: 1.5\n"
      "  none: ~\n"
      "  plainYes: yes\n"
      "  badBool: !!bool yes\n"
      "  hexInt: !!int 0x1F\n"
      "  list: [a, 1, true]\n"
      "  badList: [a, {b: c}]\n"
      "odd:\n"
      "  ? [complex]\n"
      "  : key\n");
  struct Case {
    std::string key;
    Value value;
    std::string source;
    std::string details;
  };
  const std::string kFile(kSourceFile), kNone(kSourceNone);
  const Case cases[] = {
      {"router.port", Value(8082), kFile, "router.port"},
      {"router.name", Value("123"), kFile, "router.name"},
      {"router.on", Value(true), kFile, "router.on"},
      {"router.ratio", Value(1.5), kFile, "router.ratio"},
      {"router.none", Value(), kFile, "router.none"},
      {"router.plainYes", Value("yes"), kFile, "router.plainYes"},
      {"router.badBool", Value(), kNone, "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"router.hexInt", Value(), kNone, "strconv.ParseInt: parsing \"0x1F\": invalid syntax"},
      {"router.list", Value(Value::List{Value("a"), Value(1), Value(true)}), kFile, "router.list"},
      {"router.badList", Value(), kNone,
       "unexpected node kind at key 'router.badList[1]'. expected 'Scalar' but found 'Mapping'"},
      {"router", Value(), kNone, "key 'router' resolved as unexpected node kind: Mapping"},
      {"router.port.x", Value(), kNone, "config key not found: router.port.x"},
      {"router.missing.deeper", Value(), kNone, "config key not found: router.missing"},
      {"odd.anything", Value(), kNone,
       "unexpected node kind at key 'odd.anything'. expected 'Scalar' but found 'Sequence'"},
  };
  for (const Case& c : cases) {
    ConfigValue v = file->GetValue(c.key);
    EXPECT_EQ(v.value, c.value) << c.key;
    EXPECT_EQ(v.source, c.source) << c.key;
    EXPECT_EQ(v.source_details, c.details) << c.key;
  }
}

TEST_F(FileHandlerTest, SetValueEditsTheTreeInPlace) {
  auto file = LoadFile(
      "# settings\n"
      "router:\n"
      "  name: old   # keep me\n"
      "  quoted: 'q'\n"
      "  gone: ~\n"
      "  list:\n"
      "    - x\n"
      "text: word\n");
  ASSERT_TRUE(file->SetValue("router.name", Value(true)));
  ASSERT_TRUE(file->SetValue("router.quoted", Value("it's")));
  ASSERT_TRUE(file->SetValue("router.gone", Value("back")));
  ASSERT_TRUE(file->SetValue("router.list", Value(Value::List{Value("a"), Value(2.5)})));
  ASSERT_TRUE(file->SetValue("a.b.c", Value("x")));
  ASSERT_TRUE(file->SetValue("router.count", Value(std::uint64_t{7})));
  ASSERT_TRUE(file->SetValue("router.big", Value(1e6)));
  EXPECT_EQ(file->GetValue("router.name").value, Value(true));
  EXPECT_EQ(file->GetValue("a.b.c").value, Value("x"));

  auto below_text = file->SetValue("text.deeper", Value("y"));
  ASSERT_FALSE(below_text.has_value());
  EXPECT_EQ(below_text.error().Text(),
            "could not set value for key 'text.deeper': unexpected node kind at key 'text'. expected 'Mapping' but "
            "found 'Scalar'");
  auto nested_list = file->SetValue("router.list", Value(Value::List{Value(Value::List{})}));
  ASSERT_FALSE(nested_list.has_value());
  EXPECT_EQ(nested_list.error().Text(),
            "could not set value for key 'router.list': could not set slice at index 0 to value '[]': unsupported "
            "value type: []interface {} (value: [])");

  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(File(),
            "# settings\n"
            "router:\n"
            "  name: true   # keep me\n"
            "  quoted: 'it''s'\n"
            "  gone: \"back\"\n"
            "  list:\n"
            "    - \"a\"\n"
            "    - 2.5\n"
            "  count: 7\n"
            "  big: 1e+06\n"
            "text: word\n"
            "a:\n"
            "  b:\n"
            "    c: \"x\"\n");
}

TEST_F(FileHandlerTest, SaveWritesOnlyWhenTheTextChangesAndKeepsTheMode) {
  const std::string text = "# comment\r\n\r\na:   1   \r\n\r\nb: 'two'\r\n";
  auto file = LoadFile(text, 0640);
  ino_t before = Inode();
  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(Inode(), before);  // not rewritten
  EXPECT_EQ(File(), text);

  ASSERT_TRUE(file->SetValue("b", Value("three")));
  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(File(), "# comment\r\n\r\na:   1   \r\n\r\nb: 'three'\r\n");
  struct stat st{};
  ASSERT_EQ(::stat(home_.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::remove(home_.ConfigFile().c_str());
  auto gone = file->Save(Context::Background());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "stat " + home_.ConfigFile() + ": no such file or directory");
}

TEST_F(FileHandlerTest, EmptyFileResolvesNothingAndSavesOnlyWhatWasAdded) {
  auto file = LoadFile("");
  EXPECT_EQ(file->GetValue("a").source_details, "config key not found: a");
  EXPECT_TRUE(holder_->GetString("shared.security.masterKeyFile").has_value());
  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(File(), "");
  ASSERT_TRUE(file->SetValue("a.b", Value(1)));
  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(File(), "a:\n  b: 1\n");
}

TEST_F(FileHandlerTest, SaveRefusesTextThatCannotBeWritten) {
  auto file = LoadFile("a: 1\n");
  ASSERT_TRUE(file->SetValue("a", Value(std::string("\xff\xfe"))));
  auto saved = file->Save(Context::Background());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(),
            "could not save system.yaml (possibly unknown invalid character) error: invalid UTF-8 in a text value");
  EXPECT_EQ(File(), "a: 1\n");
}

// A record tree as a program declares it.
struct Package {
  std::string level;
};
struct Rotation {
  int max_files = 10;
  std::uint16_t max_size_mb = 0;
  bool compress = true;
  std::chrono::seconds interval{0};
};
struct Logging {
  std::string level = "info";
  std::map<std::string, Package> packages;
  Rotation rotation;
};
struct Service {
  int port = 0;
  double ratio = 0;
  std::string password;
  std::string untouched = "kept";
  std::vector<std::string> exclude;
  std::vector<int> ports;
  std::chrono::nanoseconds timeout{0};
  std::chrono::milliseconds join_timeout{0};
  std::map<std::string, std::string> labels;
  std::int64_t count = 0;
  std::uint64_t total = 0;
  Logging logging;
};
struct Config {
  Service metadata;
};

const Fields<Config>& ConfigFields() {
  static const auto kPackage = Fields<Package>().Add("level", &Package::level);
  static const auto kRotation = Fields<Rotation>()
                                    .Add("maxFiles", &Rotation::max_files)
                                    .Add("maxSizeMb", &Rotation::max_size_mb)
                                    .Add("compress", &Rotation::compress)
                                    .Add("intervalSeconds", &Rotation::interval);
  static const auto kLogging = Fields<Logging>()
                                   .Add("level", &Logging::level)
                                   .Add("packages", &Logging::packages, kPackage)
                                   .Add("rotation", &Logging::rotation, kRotation);
  static const auto kService = Fields<Service>()
                                   .Add("port", &Service::port)
                                   .Add("ratio", &Service::ratio)
                                   .Add("password", &Service::password)
                                   .Add("untouched", &Service::untouched)
                                   .Add("exclude", &Service::exclude)
                                   .Add("ports", &Service::ports)
                                   .Add("timeout", &Service::timeout)
                                   .Add("joinTimeout", &Service::join_timeout)
                                   .Add("labels", &Service::labels)
                                   .Add("count", &Service::count)
                                   .Add("total", &Service::total)
                                   .Add("logging", &Service::logging, kLogging);
  static const auto kConfig = Fields<Config>().Add("metadata", &Config::metadata, kService);
  return kConfig;
}

TEST_F(FileHandlerTest, UnmarshalFillsTheRecordWithLooseConversions) {
  testing::ScopedEnv env;
  env.Set("ZV_METADATA_PORT", "0x1F90");
  env.Set("ZV_METADATA_LOGGING_ROTATION_COMPRESS", "");
  LoadFile(
      "metadata:\n"
      "  RATIO: 3\n"
      "  exclude: a,b,,c\n"
      "  ports: 1\n"
      "  timeout: 1m30s\n"
      "  joinTimeout: 2500000000\n"
      "  count: -9223372036854775808.0\n"
      "  total: 18446744073709549568.0\n"
      "  labels: {zone: eu, weight: 2, on: true}\n"
      "  logging:\n"
      "    level: DEBUG\n"
      "    packages:\n"
      "      db: {level: warn}\n"
      "      http:\n"
      "        level: error\n"
      "    rotation:\n"
      "      maxFiles: \"12\"\n"
      "      maxSizeMb: 1.9\n"
      "      intervalSeconds: 30s\n");
  Config cfg;
  auto st = holder_->Unmarshal(Bind(cfg, ConfigFields()));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  const Service& m = cfg.metadata;
  EXPECT_EQ(m.port, 8080);
  EXPECT_EQ(m.ratio, 3.0);
  EXPECT_EQ(m.count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(m.total, 18446744073709549568ULL);  // the largest double below 2^64
  EXPECT_EQ(m.untouched, "kept");
  EXPECT_EQ(m.exclude, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(m.ports, (std::vector<int>{1}));
  EXPECT_EQ(m.timeout, std::chrono::seconds(90));
  EXPECT_EQ(m.join_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(m.labels, (std::map<std::string, std::string>{{"on", "1"}, {"weight", "2"}, {"zone", "eu"}}));
  EXPECT_EQ(m.logging.level, "DEBUG");
  EXPECT_EQ(m.logging.packages.at("db").level, "warn");
  EXPECT_EQ(m.logging.packages.at("http").level, "error");
  EXPECT_EQ(m.logging.rotation.max_files, 12);
  EXPECT_EQ(m.logging.rotation.max_size_mb, 1);
  EXPECT_FALSE(m.logging.rotation.compress);
  EXPECT_EQ(m.logging.rotation.interval, std::chrono::seconds(30));
}

TEST_F(FileHandlerTest, UnmarshalReportsEveryValueThatDoesNotConvert) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"metadata:\n  port: abc\n",
       "1 error(s) decoding:\n\n* cannot parse 'metadata.port' as int: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {"metadata:\n  port: \"\"\n  timeout: soon\n",
       "2 error(s) decoding:\n\n* cannot parse 'metadata.port' as int: strconv.ParseInt: parsing \"\": invalid "
       "syntax\n* error decoding 'metadata.timeout': time: invalid duration \"soon\""},
      {"metadata:\n  logging:\n    rotation:\n      maxSizeMb: 70000\n",
       "1 error(s) decoding:\n\n* cannot parse 'metadata.logging.rotation.maxSizeMb', 70000 overflows uint16"},
      // 2^63 and 2^64 are the first floats past the 64-bit ranges.
      {"metadata:\n  count: 9223372036854775808.0\n",
       "1 error(s) decoding:\n\n* cannot parse 'metadata.count', 9.223372036854776e+18 overflows int64"},
      {"metadata:\n  count: -9223372036854777856.0\n",
       "1 error(s) decoding:\n\n* cannot parse 'metadata.count', -9.223372036854778e+18 overflows int64"},
      {"metadata:\n  total: 18446744073709551616.0\n",
       "1 error(s) decoding:\n\n* cannot parse 'metadata.total', 1.8446744073709552e+19 overflows uint64"},
      {"metadata:\n  total: -1.0\n", "1 error(s) decoding:\n\n* cannot parse 'metadata.total', -1 overflows uint64"},
      {"metadata:\n  logging:\n    rotation:\n      compress: maybe\n",
       "1 error(s) decoding:\n\n* cannot parse 'metadata.logging.rotation.compress' as bool: strconv.ParseBool: "
       "parsing \"maybe\": invalid syntax"},
      {"metadata:\n  logging: verbose\n", "1 error(s) decoding:\n\n* 'metadata.logging' expected a map, got 'string'"},
      {"metadata:\n  port:\n    inner: 1\n",
       "1 error(s) decoding:\n\n* 'metadata.port' expected type 'int', got unconvertible type 'map[string]interface "
       "{}'"},
  };
  for (const Case& c : cases) {
    LoadFile(c.yaml);
    Config cfg;
    auto st = holder_->Unmarshal(Bind(cfg, ConfigFields()));
    ASSERT_FALSE(st.has_value()) << c.yaml;
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST_F(FileHandlerTest, UnmarshalRefusesAValueBelowAValue) {
  testing::ScopedEnv env;
  env.Set("ZV_A_B_C", "y");
  LoadFile("a:\n  b: x\n");
  Config cfg;
  auto st = holder_->Unmarshal(Bind(cfg, ConfigFields()));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "invalid configuration. While trying to populate config value for key 'a.b.c', found a value for a "
            "parent key 'a.b': x");
}

}  // namespace
}  // namespace zv::commons::sysconfig
