// The proxy engine's global configuration templates compiled into the
// router: the default layer and the enforced layer, rendered with the
// router's global configuration input (fields Config, Home,
// LocalEntryPointsAddressHost, TlsEnabled, TlsMinimalVersion). The route
// files are not templates: they are built as TOML documents (service/routes).
#pragma once

#include <string>
#include <string_view>

#include "platform/texttemplate/template.h"

namespace zv::router::server::gantry::templates {

inline constexpr std::string_view kDefaultGantryConfig = "default_gantry_config.toml_template";
inline constexpr std::string_view kEnforcedGantryConfig = "enforced_gantry_config.toml_template";

// The text of the named template; an unknown name ends the process with the
// lookup error (a build fault, never an input fault).
const std::string& GetTemplateStringOrPanic(std::string_view name);

// The function the templates call: "tomlString", a text as a quoted TOML
// string (backslashes and quotes escaped on every system), so that no path or
// value can change the layer's TOML structure.
const platform::texttemplate::FuncMap& TemplateFuncs();

}  // namespace zv::router::server::gantry::templates
