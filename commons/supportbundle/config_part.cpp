#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>
#include <toml++/toml.h>

#include <fmt/format.h>

#include "commons/supportbundle/internal.h"
#include "commons/supportbundle/supportbundle.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"

namespace zv::commons::supportbundle {

namespace stringutil = utils::stringutil;

namespace {

using json = nlohmann::ordered_json;

class StaticConfig final : public ConfigRecord {
 public:
  explicit StaticConfig(json tree) : tree_(std::move(tree)) {}
  zv::Result<json> Tree(ConfigFileType) const override { return tree_; }

 private:
  json tree_;
};

// ---- YAML ----

// Texts that a YAML reader would take for another type keep their quotes.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  try {
    YAML::Node n = YAML::Load(s);
    if (!n.IsScalar() || n.Tag() == "!" || n.Scalar() != s) return true;
    static const char* kSpecial[] = {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~"};
    const std::string lower = platform::strings::ToLowerAscii(s);
    for (const char* w : kSpecial) {
      if (lower == w) return true;
    }
    double d;
    std::int64_t i;
    return YAML::convert<double>::decode(n, d) || YAML::convert<std::int64_t>::decode(n, i);
  } catch (const YAML::Exception&) {
    return true;
  }
}

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

void EmitYaml(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, child] : v.items()) {
        out << YAML::Key << k << YAML::Value;
        EmitYaml(out, child);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& child : v) EmitYaml(out, child);
      out << YAML::EndSeq;
      break;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (NeedsQuotes(s)) {
        out << YAML::DoubleQuoted << s;
      } else {
        out << s;
      }
      break;
    }
    case json::value_t::boolean:
      out << v.get<bool>();
      break;
    case json::value_t::number_integer:
      out << v.get<std::int64_t>();
      break;
    case json::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      break;
    case json::value_t::number_float:
      out << FloatText(v.get<double>());
      break;
    default:
      out << YAML::Null;
      break;
  }
}

zv::Result<std::string> MarshalYaml(const json& tree) {
  YAML::Emitter out;
  EmitYaml(out, tree);
  if (!out.good()) return zv::Fail(zv::Error("yaml: " + out.GetLastError()));
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

// ---- TOML ----

zv::Status FillTable(toml::table& t, const json& obj);
zv::Status FillArray(toml::array& a, const json& arr);

// Hands the TOML form of `v` to `put`; null, which TOML cannot hold, is left out.
template <class Put>
zv::Status PutToml(const json& v, Put&& put) {
  switch (v.type()) {
    case json::value_t::object: {
      toml::table t;
      if (auto st = FillTable(t, v); !st) return st;
      put(std::move(t));
      return zv::Ok();
    }
    case json::value_t::array: {
      toml::array a;
      if (auto st = FillArray(a, v); !st) return st;
      put(std::move(a));
      return zv::Ok();
    }
    case json::value_t::string:
      put(v.get<std::string>());
      return zv::Ok();
    case json::value_t::boolean:
      put(v.get<bool>());
      return zv::Ok();
    case json::value_t::number_integer:
      put(v.get<std::int64_t>());
      return zv::Ok();
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return zv::Fail(zv::Error(zv::format::Sprintf("toml: integer %d does not fit in 64 signed bits", u)));
      }
      put(static_cast<std::int64_t>(u));
      return zv::Ok();
    }
    case json::value_t::number_float:
      put(v.get<double>());
      return zv::Ok();
    default:
      return zv::Ok();
  }
}

zv::Status FillTable(toml::table& t, const json& obj) {
  for (const auto& [k, child] : obj.items()) {
    const std::string key = k;
    if (auto st = PutToml(child, [&](auto&& value) { t.insert(key, std::forward<decltype(value)>(value)); }); !st) {
      return st;
    }
  }
  return zv::Ok();
}

zv::Status FillArray(toml::array& a, const json& arr) {
  for (const auto& child : arr) {
    if (auto st = PutToml(child, [&](auto&& value) { a.push_back(std::forward<decltype(value)>(value)); }); !st) {
      return st;
    }
  }
  return zv::Ok();
}

zv::Result<std::string> MarshalToml(const json& tree) {
  if (!tree.is_object()) return zv::Fail(zv::Error("toml: the top level must be a mapping"));
  toml::table t;
  if (auto st = FillTable(t, tree); !st) return zv::Fail(st.error());
  std::ostringstream out;
  out << toml::toml_formatter(t, toml::format_flags::none);
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

// ---- the part ----

class configDescriptor final : public AggregationDescriptor {
 public:
  explicit configDescriptor(ConfigFile file) : file_(std::move(file)) {}

  zv::Status WriteToFile(const zv::Context& ctx, const std::string& dir, const std::string& bundle_id) override {
    auto logger = internal::Logger();
    auto fail = [&](const zv::Error& err) {
      if (logger) {
        logger->Errorfc(ctx, "Failed writing '%s' config for support bundle id '%s'; error: %+v", file_.FileName,
                        bundle_id, err);
      }
      return zv::Ok();
    };
    const int code = static_cast<int>(file_.FileType);
    if (code < 0 || code > 2) {
      return fail(zv::Error(zv::format::Sprintf("unsupported configuration file type with code: %d", code)));
    }
    if (!IsValidFileName(file_.FileName)) {
      return fail(zv::Error(zv::format::Sprintf("invalid file name %q: only letters, digits, '.', '_' and '-' are allowed",
                                                file_.FileName),
                            zv::ErrorKind::kInvalidArgument));
    }
    if (!file_.EffectiveConfig) return fail(zv::Error("no configuration given"));
    auto tree = file_.EffectiveConfig->Tree(file_.FileType);
    if (!tree) return fail(tree.error());
    MaskSecrets(*tree);
    auto bytes = MarshalConfig(*tree, file_.FileType);
    if (!bytes) return fail(bytes.error());

    const std::string path = internal::Join(dir, "effective-" + file_.FileName);
    auto fd = internal::CreateFile(path);
    if (!fd) return fail(fd.error());
    auto st = internal::WriteAll(*fd, *bytes, path);
    ::close(*fd);
    if (!st) return fail(st.error());
    return zv::Ok();
  }

 private:
  ConfigFile file_;
};

class configAggregator final : public PartAggregator {
 public:
  explicit configAggregator(std::vector<ConfigFile> files) : configFiles(std::move(files)) {}

  zv::Result<std::vector<std::shared_ptr<AggregationDescriptor>>> Descriptors() override {
    std::vector<std::shared_ptr<AggregationDescriptor>> out;
    for (const auto& f : configFiles) out.push_back(std::make_shared<configDescriptor>(f));
    return out;
  }
  std::string DirName() const override { return "conf"; }

 private:
  std::vector<ConfigFile> configFiles;
};

}  // namespace

std::shared_ptr<const ConfigRecord> ConfigTree(nlohmann::ordered_json tree) {
  return std::make_shared<StaticConfig>(std::move(tree));
}

void MaskSecrets(nlohmann::ordered_json& tree) {
  if (tree.is_object()) {
    for (auto& [k, v] : tree.items()) {
      if (stringutil::IsSecretKey(k)) {
        v = std::string(kMask);
      } else {
        MaskSecrets(v);
      }
    }
  } else if (tree.is_array()) {
    for (auto& v : tree) MaskSecrets(v);
  } else if (tree.is_string()) {
    const auto& s = tree.get_ref<const std::string&>();
    if (s.find("://") != std::string::npos) tree = stringutil::MaskUrlCredentials(s);
  }
}

zv::Result<std::string> MarshalConfig(const nlohmann::ordered_json& tree, ConfigFileType type) {
  switch (type) {
    case ConfigFileType::kYaml:
      return MarshalYaml(tree);
    case ConfigFileType::kToml:
      return MarshalToml(tree);
    case ConfigFileType::kJson:
      return tree.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return zv::Fail(zv::Error(zv::format::Sprintf("unsupported configuration file type with code: %d", static_cast<int>(type))));
}

OptFunc WithConfiguration(std::vector<ConfigFile> files) {
  return [files = std::move(files)](std::vector<std::shared_ptr<PartAggregator>>& parts) {
    parts.push_back(std::make_shared<configAggregator>(files));
  };
}

}  // namespace zv::commons::supportbundle
