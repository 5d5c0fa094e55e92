#include "router/server/gantry/globalconfig.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "platform/format/format.h"
#include "router/server/gantry/templates/templates.h"
#include "router/service/routes/pathfuncs.h"
#include "router/service/support/support.h"
#include "router/utils/log/log.h"

namespace zv::router::server::gantry {
namespace {

namespace tt = ::zv::platform::texttemplate;
namespace routes = ::zv::router::service::routes;
using utils::log::Level;
using utils::log::logf;

// A JSON tree as a template object: members are fields.
class JsonObject : public tt::Object {
 public:
  explicit JsonObject(nlohmann::ordered_json j) : j_(std::move(j)) {}
  zv::Result<tt::Value> Get(std::string_view name, std::span<const tt::Value> args) const override {
    auto it = j_.find(std::string(name));
    if (it == j_.end() || !args.empty()) {
      return zv::Fail(zv::Error(zv::format::Sprintf("can't evaluate field %s", name)));
    }
    return ToValue(*it);
  }
  static tt::Value ToValue(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return tt::Value(v.get<bool>());
    if (v.is_number_integer()) return tt::Value(v.get<std::int64_t>());
    if (v.is_number()) return tt::Value(v.get<double>());
    if (v.is_string()) return tt::Value(v.get<std::string>());
    if (v.is_array()) {
      tt::List l;
      for (const auto& e : v) l.push_back(ToValue(e));
      return tt::Value(std::move(l));
    }
    if (v.is_object()) return tt::Value(std::make_shared<const JsonObject>(v));
    return tt::Value();
  }

 private:
  nlohmann::ordered_json j_;
};

class HomeObject : public tt::Object {
 public:
  explicit HomeObject(utils::home::AppHomePtr home) : home_(std::move(home)) {}
  zv::Result<tt::Value> Get(std::string_view name, std::span<const tt::Value>) const override {
    using H = utils::home::AppHome;
    static const std::map<std::string, std::string (H::*)() const, std::less<>> kPaths{
        {"ArchivedLogDir", &H::ArchivedLogDir}, {"CustomTrustedCertsDir", &H::CustomTrustedCertsDir},
        {"DataDir", &H::DataDir},               {"EtcDir", &H::EtcDir},
        {"ExternalRoutesDir", &H::ExternalRoutesDir}, {"KeysDir", &H::KeysDir},
        {"LocalRoutesDir", &H::LocalRoutesDir}, {"LocalServicesDir", &H::LocalServicesDir},
        {"LogDir", &H::LogDir},                 {"ProductHomeDir", &H::ProductHomeDir},
        {"RootCertFile", &H::RootCertFile},     {"RoutesDir", &H::RoutesDir},
        {"ServerCertFile", &H::ServerCertFile}, {"ServerKeyFile", &H::ServerKeyFile},
        {"ServerRoutesDir", &H::ServerRoutesDir}, {"TmpDir", &H::TmpDir},
        {"GantryConfigFile", &H::GantryConfigFile}, {"TrustedCertsDir", &H::TrustedCertsDir},
    };
    if (name == "AllTrustedCertFiles") {
      auto files = home_->AllTrustedCertFiles();
      if (!files) return zv::Fail(files.error());
      tt::List l;
      for (auto& f : *files) l.push_back(tt::Value(f));  // quoted by tomlString
      return tt::Value(std::move(l));
    }
    auto it = kPaths.find(name);
    if (it == kPaths.end()) return zv::Fail(zv::Error(zv::format::Sprintf("can't evaluate field %s", name)));
    return tt::Value(((*home_).*(it->second))());
  }

 private:
  utils::home::AppHomePtr home_;
};

class InputObject : public tt::Object {
 public:
  InputObject(tt::Value config, tt::Value home, std::string host, bool tls, std::string min_version)
      : config_(std::move(config)), home_(std::move(home)), host_(std::move(host)), tls_(tls),
        min_version_(std::move(min_version)) {}
  zv::Result<tt::Value> Get(std::string_view name, std::span<const tt::Value> args) const override {
    if (name == "Config") return config_;
    if (name == "Home") return home_;
    if (name == "LocalEntryPointsAddressHost") return tt::Value(host_);
    if (name == "TlsEnabled") return tt::Value(tls_);
    if (name == "TlsMinimalVersion") return tt::Value(min_version_);
    if (name == "NormalizeFilePath") {
      if (args.size() != 1 || !std::holds_alternative<std::string>(args[0].get())) {
        return zv::Fail(zv::Error("NormalizeFilePath takes one text"));
      }
      return tt::Value(routes::NormalizeFilePath(std::get<std::string>(args[0].get())));
    }
    return zv::Fail(zv::Error(zv::format::Sprintf("can't evaluate field %s", name)));
  }

 private:
  tt::Value config_, home_;
  std::string host_;
  bool tls_;
  std::string min_version_;
};

GlobalConfig InitialValues() {
  GlobalConfig c;
  c.lifeCycle.graceTimeOut = std::chrono::seconds(10);
  c.checkNewVersion = true;
  c.defaultEntryPoints = {"http"};
  c.providersThrottleDuration = std::chrono::seconds(2);
  c.maxIdleConnsPerHost = 200;
  c.idleTimeout = std::chrono::nanoseconds(0);
  c.healthCheck.interval = std::chrono::seconds(30);
  return c;
}

// The configuration as a tree for the support bundle's TOML writer.
nlohmann::ordered_json ConfigAsTree(const GlobalConfig& config) {
  try {
    auto table = toml::parse(platform::gantry::EncodeGlobalConfig(config));
    std::ostringstream out;
    out << toml::json_formatter(table);
    return nlohmann::ordered_json::parse(out.str());
  } catch (const std::exception&) {
    return nlohmann::ordered_json::object();
  }
}

void registerSupportBundleConfigFile(const GlobalConfigSources& sources, const GlobalConfig& config) {
  const std::string name = std::filesystem::path(sources.Home->GantryConfigFile()).filename().string();
  auto tree = commons::supportbundle::ConfigTree(ConfigAsTree(config));
  service::support::RegisterConfigFileProvider(name, [tree, name] {
    return commons::supportbundle::ConfigFile{tree, name, commons::supportbundle::ConfigFileType::kToml};
  });
}

}  // namespace

std::string convertAccessTlsIntoGantryTls(const zv::Context& ctx, const std::string& v) {
  static const std::map<std::string, std::string, std::less<>> kTable{{"", ""},
                                                                      {"TLS-1.0", "VersionTLS10"},
                                                                      {"TLS-1.1", "VersionTLS11"},
                                                                      {"TLS-1.2", "VersionTLS12"},
                                                                      {"TLS-1.3", "VersionTLS13"}};
  auto it = kTable.find(v);
  if (it != kTable.end()) return it->second;
  logf(ctx, Level::kError,
       "Unknown Access configured tls-minimal-version value: %s, ignoring tls minimal version configuration", v);
  return "";
}

tt::Value NewGlobalConfigInput(const zv::Context& ctx, const GlobalConfigSources& s) {
  std::string host = "localhost";
  const char* pub = std::getenv("ZV_ROUTER_DEV_MAKE_INTERNAL_PORTS_PUBLIC");
  if (pub && std::string_view(pub) == "true") {
    logf(ctx, Level::kWarn, "Binding local entrypoint ports (internal, gantry) to any host (not just localhost)");
    host.clear();
  }
  return tt::Value(std::make_shared<const InputObject>(
      JsonObject::ToValue(service::support::ConfigRecordJson(s.Config)),
      tt::Value(std::make_shared<const HomeObject>(s.Home)), host, s.TlsEnabled,
      convertAccessTlsIntoGantryTls(ctx, s.AccessTlsMinimalVersion)));
}

zv::Status applyGantryConfigTemplate(const zv::Context& ctx, const GlobalConfigSources& sources, GlobalConfig& config,
                                     std::string_view text) {
  auto t = tt::Template::Parse("gantry-config", text, templates::TemplateFuncs());
  if (!t) return zv::Fail(t.error());
  auto rendered = t->Execute(NewGlobalConfigInput(ctx, sources));
  if (!rendered) return zv::Fail(rendered.error());
  return platform::gantry::DecodeGlobalConfig(*rendered, config);
}

std::string readFileIfExists(const zv::Context& ctx, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    logf(ctx, Level::kDebug, "File does not exist: %s", path);
    return "";
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) {
    logf(ctx, Level::kError, "Could not read file %s: %+v", path, zv::SystemError("read", path, EIO));
    return "";
  }
  return out.str();
}

zv::Result<GlobalConfig> CreateGlobalConfiguration(const zv::Context& ctx, const GlobalConfigSources& sources) {
  GlobalConfig config = InitialValues();
  if (auto st = applyGantryConfigTemplate(ctx, sources, config,
                                          templates::GetTemplateStringOrPanic(templates::kDefaultGantryConfig));
      !st) {
    return zv::Fail(st.error());
  }
  const std::string user_file = sources.Home->GantryConfigFile();
  const std::string user = readFileIfExists(ctx, user_file);
  if (!user.empty()) {
    logf(ctx, Level::kDebug, "Applying Gantry configuration override values from file: %s", user_file);
    if (auto st = applyGantryConfigTemplate(ctx, sources, config, user); !st) return zv::Fail(st.error());
  }
  // The entry points are the router's alone: none of a user file survives.
  config.entryPoints.clear();
  if (auto st = applyGantryConfigTemplate(ctx, sources, config,
                                          templates::GetTemplateStringOrPanic(templates::kEnforcedGantryConfig));
      !st) {
    return zv::Fail(st.error());
  }
  platform::gantry::CompleteGlobalConfig(config);
  registerSupportBundleConfigFile(sources, config);
  return config;
}

void logDebugEffectiveConfiguration(const zv::Context& ctx, const GlobalConfig& config) {
  if (!utils::log::Current()->Enabled(commons::log::Level::kDebug)) return;
  logf(ctx, Level::kDebug, "Effective Gantry configuration:\n%s", platform::gantry::EncodeGlobalConfig(config));
}

}  // namespace zv::router::server::gantry
