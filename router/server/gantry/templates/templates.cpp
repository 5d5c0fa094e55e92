#include "router/server/gantry/templates/templates.h"

#include <toml++/toml.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>


namespace zv::router::server::gantry::templates {

namespace tt = ::zv::platform::texttemplate;

namespace {

constexpr const char* kDefault = R"(# Defaults of the embedded proxy engine; a user file "gantry.toml" may
# change any of them.
keepTrailingSlash = true

[accessLog.fields]
defaultMode = "drop"

[accessLog.fields.names]
BackendAddr = "keep"
ClientAddr = "keep"
DownstreamContentSize = "keep"
DownstreamStatus = "keep"
Duration = "keep"
RequestMethod = "keep"
RequestPath = "keep"
StartUTC = "keep"

[accessLog.fields.headers]
defaultMode = "drop"

[accessLog.fields.headers.names]
User-Agent = "keep"
X-B3-Traceid = "keep"
Uber-Trace-Id = "keep"

[tracing.jaeger]
samplingParam = 0.0
samplingType = "const"
)";

constexpr const char* kEnforced = R"(# Settings the router always imposes, whatever the user file says.
debug = {{ .Config.Router.Profiling.Enabled }}
checkNewVersion = false
defaultEntryPoints = []
rootCAs = [{{ range .Home.AllTrustedCertFiles }}{{ tomlString . }},{{ end }}]

[entryPoints.internal]
address = "{{ .LocalEntryPointsAddressHost }}:{{ .Config.Router.Entrypoints.InternalPort }}"

[entryPoints.api]
address = "{{ .LocalEntryPointsAddressHost }}:{{ .Config.Router.Entrypoints.GantryApiPort }}"

[entryPoints.external]
address = ":{{ .Config.Router.Entrypoints.ExternalPort }}"
{{- if .TlsEnabled }}

[entryPoints.external.tls]
{{- if .TlsMinimalVersion }}
minVersion = {{ tomlString .TlsMinimalVersion }}
{{- end }}

[[entryPoints.external.tls.certificates]]
certFile = {{ tomlString .Home.ServerCertFile }}
keyFile = {{ tomlString .Home.ServerKeyFile }}
{{- end }}

[lifeCycle]
graceTimeOut = {{ tomlString .Config.Router.Lifecycle.Shutdown.EntrypointsGraceTimeout }}

[respondingTimeouts]
readHeaderTimeout = {{ tomlString .Config.Router.Entrypoints.ClientHeaderTimeout }}

[api]
entryPoint = "api"
dashboard = false

[ping]
entryPoint = "api"

[accessLog]
format = "json"
{{- if .Config.Router.Logging.Request.Verbose }}

[accessLog.fields]
defaultMode = "keep"

[accessLog.fields.names]
BackendAddr = "drop"
ClientHost = "drop"
ClientPort = "drop"
ClientUsername = "drop"
RequestLine = "drop"
RequestHost = "drop"
RequestPort = "drop"
RequestCount = "drop"
StartLocal = "drop"

[accessLog.fields.headers]
defaultMode = "drop"

[accessLog.fields.headers.names]
User-Agent = "keep"
X-B3-Traceid = "keep"
Uber-Trace-Id = "keep"
Content-Length = "keep"
Content-Type = "keep"
X-Replaced-Path = "keep"
X-Forwarded-Host = "keep"
X-Forwarded-Prefix = "keep"
X-Zorvik-Service-Id = "keep"
X-Zorvik-Node-Id = "keep"
X-Zorvik-Route-To = "keep"
{{- end }}

[tracing]
backend = "jaeger"
serviceName = "zorvik-router"

[tracing.jaeger]
traceContextHeaderName = "uber-trace-id"

[file]
directory = {{ tomlString .Home.RoutesDir }}
watch = true
)";

std::string Quote(std::string_view text) {
  std::ostringstream out;
  out << toml::value<std::string>(std::string(text));
  return out.str();
}

zv::Result<tt::Value> OneText(std::string_view fn, std::span<const tt::Value> args) {
  if (args.size() != 1 || !std::holds_alternative<std::string>(args[0].get())) {
    return zv::Fail(zv::Error(std::string(fn) + " takes one text"));
  }
  return tt::Value(std::get<std::string>(args[0].get()));
}

}  // namespace

const std::string& GetTemplateStringOrPanic(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTemplates{
      {std::string(kDefaultGantryConfig), kDefault},
      {std::string(kEnforcedGantryConfig), kEnforced},
  };
  auto it = kTemplates.find(name);
  if (it == kTemplates.end()) {
    std::fprintf(stderr, "open templates/%.*s: file does not exist\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return it->second;
}

const tt::FuncMap& TemplateFuncs() {
  static const tt::FuncMap kFuncs{
      {"tomlString",
       [](std::span<const tt::Value> args) -> zv::Result<tt::Value> {
         auto text = OneText("tomlString", args);
         if (!text) return text;
         return tt::Value(Quote(std::get<std::string>(text->get())));
       }},
  };
  return kFuncs;
}

}  // namespace zv::router::server::gantry::templates
