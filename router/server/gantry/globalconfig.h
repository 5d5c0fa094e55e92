// The proxy engine's global configuration as the router builds it: initial
// values, then three template layers rendered with the router's input
// (the compiled-in default layer, the optional user file "gantry.toml" of the
// etc folder, the compiled-in enforced layer, which alone decides the entry
// points), then the engine's completion step.
//
// Each call builds its own record; safe to run from several threads.
#pragma once

#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/gantry/config.h"
#include "platform/texttemplate/template.h"
#include "router/utils/home/home.h"
#include "router/utils/configmodel/config.h"

namespace zv::router::server::gantry {

using GlobalConfig = ::zv::platform::gantry::GlobalConfig;

// What the layers are rendered from, besides the environment.
struct GlobalConfigSources {
  utils::configmodel::Config Config;
  utils::home::AppHomePtr Home;
  bool TlsEnabled = false;
  std::string AccessTlsMinimalVersion;  // the access service's "TLS-1.2" form
};

// "TLS-1.0".."TLS-1.3" to the engine's "VersionTLS10".."VersionTLS13"; empty
// for empty; any other value is logged and gives empty.
std::string convertAccessTlsIntoGantryTls(const zv::Context& ctx, const std::string& access_value);

// The template input record GantryGlobalConfigInput, as templates see it.
platform::texttemplate::Value NewGlobalConfigInput(const zv::Context& ctx, const GlobalConfigSources& sources);

// Renders `text` as the template "gantry-config" and decodes it onto `config`.
zv::Status applyGantryConfigTemplate(const zv::Context& ctx, const GlobalConfigSources& sources,
                                     GlobalConfig& config, std::string_view text);

// The content of `path`, or "" when it is missing or unreadable (logged).
std::string readFileIfExists(const zv::Context& ctx, const std::string& path);

// Builds the whole configuration and registers it for support bundles as
// "gantry.toml". Fails with the first layer's template or TOML error.
zv::Result<GlobalConfig> CreateGlobalConfiguration(const zv::Context& ctx, const GlobalConfigSources& sources);

// Logs the configuration as TOML at debug level (only when the application
// logger is at debug or trace).
void logDebugEffectiveConfiguration(const zv::Context& ctx, const GlobalConfig& config);

}  // namespace zv::router::server::gantry
