#include "platform/gantry/config.h"

#include <sstream>

#include <toml++/toml.h>

#include "platform/format/format.h"

namespace zv::platform::gantry {
namespace {

using namespace std::chrono_literals;

zv::Error TypeError(std::string_view key, std::string_view want) {
  return zv::Error("toml: key " + std::string(key) + " must be " + std::string(want),
                   zv::ErrorKind::kInvalidArgument);
}

// One decoder per TOML table; each Read* leaves the target untouched when the
// key is absent, which is what makes layering work.
class Reader {
 public:
  Reader(const toml::table& t, std::string path) : t_(t), path_(std::move(path)) {}

  std::string Key(std::string_view k) const {
    return path_.empty() ? std::string(k) : path_ + "." + std::string(k);
  }

  zv::Status Str(std::string_view k, std::string& out) const {
    const toml::node* n = t_.get(k);
    if (!n) return zv::Ok();
    if (!n->is_string()) return zv::Fail(TypeError(Key(k), "a string"));
    out = n->as_string()->get();
    return zv::Ok();
  }
  zv::Status Bool(std::string_view k, bool& out) const {
    const toml::node* n = t_.get(k);
    if (!n) return zv::Ok();
    if (!n->is_boolean()) return zv::Fail(TypeError(Key(k), "a boolean"));
    out = n->as_boolean()->get();
    return zv::Ok();
  }
  template <class I>
  zv::Status Int(std::string_view k, I& out) const {
    const toml::node* n = t_.get(k);
    if (!n) return zv::Ok();
    if (!n->is_integer()) return zv::Fail(TypeError(Key(k), "an integer"));
    out = static_cast<I>(n->as_integer()->get());
    return zv::Ok();
  }
  zv::Status Float(std::string_view k, double& out) const {
    const toml::node* n = t_.get(k);
    if (!n) return zv::Ok();
    if (n->is_floating_point()) {
      out = n->as_floating_point()->get();
    } else if (n->is_integer()) {
      out = static_cast<double>(n->as_integer()->get());
    } else {
      return zv::Fail(TypeError(Key(k), "a number"));
    }
    return zv::Ok();
  }
  // A duration is Go text ("10s", "1m30s") or an integer of seconds.
  zv::Status Dur(std::string_view k, Duration& out) const {
    const toml::node* n = t_.get(k);
    if (!n) return zv::Ok();
    if (n->is_integer()) {
      out = std::chrono::seconds(n->as_integer()->get());
      return zv::Ok();
    }
    if (!n->is_string()) return zv::Fail(TypeError(Key(k), "a duration"));
    auto d = zv::format::ParseDuration(n->as_string()->get());
    if (!d) {
      return zv::Fail(zv::Error("toml: key " + Key(k) + ": " + d.error().Text(),
                                zv::ErrorKind::kInvalidArgument));
    }
    out = *d;
    return zv::Ok();
  }
  zv::Status StrList(std::string_view k, std::vector<std::string>& out) const {
    const toml::node* n = t_.get(k);
    if (!n) return zv::Ok();
    if (!n->is_array()) return zv::Fail(TypeError(Key(k), "an array of strings"));
    std::vector<std::string> v;
    for (const toml::node& e : *n->as_array()) {
      if (!e.is_string()) return zv::Fail(TypeError(Key(k), "an array of strings"));
      v.push_back(e.as_string()->get());
    }
    out = std::move(v);
    return zv::Ok();
  }
  // Sub-table, or nullptr when absent; a non-table value is an error.
  zv::Result<const toml::table*> Table(std::string_view k) const {
    const toml::node* n = t_.get(k);
    if (!n) return nullptr;
    if (!n->is_table()) return zv::Fail(TypeError(Key(k), "a table"));
    return n->as_table();
  }
  Reader Sub(const toml::table& t, std::string_view k) const { return Reader(t, Key(k)); }

 private:
  const toml::table& t_;
  std::string path_;
};

#define ZV_TRY(expr)                                 \
  do {                                               \
    if (auto zv_st = (expr); !zv_st) return zv_st;   \
  } while (0)

#define ZV_SUB(reader, key, var)                                  \
  auto var##_r = (reader).Table(key);                             \
  if (!var##_r) return zv::Fail(var##_r.error());                 \
  const toml::table* var = *var##_r

zv::Status ReadModes(const Reader& r, const toml::table& t, std::string_view key,
                     std::map<std::string, std::string>& out, bool canonical) {
  for (auto&& [k, v] : t) {
    if (!v.is_string()) return zv::Fail(TypeError(r.Key(key) + "." + std::string(k.str()), "a string"));
    std::string name(k.str());
    out[canonical ? CanonicalHeaderKey(name) : name] = v.as_string()->get();
  }
  return zv::Ok();
}

zv::Status ReadTls(const Reader& r, TlsConfig& tls) {
  ZV_TRY(r.Str("minVersion", tls.minVersion));
  return zv::Ok();
}

zv::Status ReadEntryPoint(const Reader& r, const toml::table& t, EntryPoint& ep) {
  ZV_TRY(r.Str("address", ep.address));
  ZV_SUB(r, "tls", tls);
  if (tls) {
    TlsConfig cfg;
    Reader tr = r.Sub(*tls, "tls");
    ZV_TRY(ReadTls(tr, cfg));
    if (const toml::node* certs = tls->get("certificates")) {
      auto add = [&](const toml::table& ct) -> zv::Status {
        Certificate c;
        Reader cr = tr.Sub(ct, "certificates");
        ZV_TRY(cr.Str("certFile", c.certFile));
        ZV_TRY(cr.Str("keyFile", c.keyFile));
        cfg.certificates.push_back(std::move(c));
        return zv::Ok();
      };
      if (certs->is_array_of_tables()) {
        for (const toml::node& c : *certs->as_array()) ZV_TRY(add(*c.as_table()));
      } else if (certs->is_table()) {
        ZV_TRY(add(*certs->as_table()));
      } else {
        return zv::Fail(TypeError(tr.Key("certificates"), "a table or an array of tables"));
      }
    }
    ep.tls = std::move(cfg);
  }
  (void)t;
  return zv::Ok();
}

zv::Status Decode(const toml::table& root, GlobalConfig& c) {
  Reader r(root, "");
  ZV_TRY(r.Bool("debug", c.debug));
  ZV_TRY(r.Str("logLevel", c.logLevel));
  ZV_TRY(r.Bool("checkNewVersion", c.checkNewVersion));
  ZV_TRY(r.Bool("keepTrailingSlash", c.keepTrailingSlash));
  ZV_TRY(r.Bool("insecureSkipVerify", c.insecureSkipVerify));
  ZV_TRY(r.StrList("rootCAs", c.rootCAs));
  ZV_TRY(r.StrList("defaultEntryPoints", c.defaultEntryPoints));
  ZV_TRY(r.StrList("constraints", c.constraints));
  ZV_TRY(r.Dur("providersThrottleDuration", c.providersThrottleDuration));
  ZV_TRY(r.Int("maxIdleConnsPerHost", c.maxIdleConnsPerHost));
  ZV_TRY(r.Dur("idleTimeout", c.idleTimeout));

  ZV_SUB(r, "entryPoints", eps);
  if (eps) {
    for (auto&& [name, node] : *eps) {
      if (!node.is_table()) return zv::Fail(TypeError("entryPoints." + std::string(name.str()), "a table"));
      EntryPoint ep;  // named again: replaced whole
      ZV_TRY(ReadEntryPoint(r.Sub(*node.as_table(), "entryPoints." + std::string(name.str())),
                            *node.as_table(), ep));
      c.entryPoints[std::string(name.str())] = std::move(ep);
    }
  }
  ZV_SUB(r, "lifeCycle", lc);
  if (lc) {
    Reader s = r.Sub(*lc, "lifeCycle");
    ZV_TRY(s.Dur("graceTimeOut", c.lifeCycle.graceTimeOut));
    ZV_TRY(s.Dur("requestAcceptGraceTimeout", c.lifeCycle.requestAcceptGraceTimeout));
  }
  ZV_SUB(r, "respondingTimeouts", rt);
  if (rt) {
    Reader s = r.Sub(*rt, "respondingTimeouts");
    ZV_TRY(s.Dur("readTimeout", c.respondingTimeouts.readTimeout));
    ZV_TRY(s.Dur("writeTimeout", c.respondingTimeouts.writeTimeout));
    ZV_TRY(s.Dur("idleTimeout", c.respondingTimeouts.idleTimeout));
    ZV_TRY(s.Dur("readHeaderTimeout", c.respondingTimeouts.readHeaderTimeout));
  }
  ZV_SUB(r, "forwardingTimeouts", ft);
  if (ft) {
    Reader s = r.Sub(*ft, "forwardingTimeouts");
    ZV_TRY(s.Dur("dialTimeout", c.forwardingTimeouts.dialTimeout));
    ZV_TRY(s.Dur("responseHeaderTimeout", c.forwardingTimeouts.responseHeaderTimeout));
  }
  ZV_SUB(r, "healthCheck", hc);
  if (hc) ZV_TRY(r.Sub(*hc, "healthCheck").Dur("interval", c.healthCheck.interval));
  ZV_SUB(r, "api", api);
  if (api) {
    if (!c.api) c.api.emplace();
    Reader s = r.Sub(*api, "api");
    ZV_TRY(s.Str("entryPoint", c.api->entryPoint));
    ZV_TRY(s.Bool("dashboard", c.api->dashboard));
  }
  ZV_SUB(r, "ping", ping);
  if (ping) {
    if (!c.ping) c.ping.emplace();
    ZV_TRY(r.Sub(*ping, "ping").Str("entryPoint", c.ping->entryPoint));
  }
  ZV_SUB(r, "accessLog", al);
  if (al) {
    if (!c.accessLog) c.accessLog.emplace();
    AccessLogConfig& a = *c.accessLog;
    Reader s = r.Sub(*al, "accessLog");
    ZV_TRY(s.Str("filePath", a.filePath));
    ZV_TRY(s.Str("format", a.format));
    ZV_TRY(s.Int("bufferingSize", a.bufferingSize));
    ZV_SUB(s, "fields", fields);
    if (fields) {
      Reader f = s.Sub(*fields, "fields");
      ZV_TRY(f.Str("defaultMode", a.fields.defaultMode));
      ZV_SUB(f, "names", names);
      if (names) ZV_TRY(ReadModes(f, *names, "names", a.fields.names, false));
      ZV_SUB(f, "headers", headers);
      if (headers) {
        Reader h = f.Sub(*headers, "headers");
        ZV_TRY(h.Str("defaultMode", a.fields.headers.defaultMode));
        ZV_SUB(h, "names", hnames);
        if (hnames) ZV_TRY(ReadModes(h, *hnames, "names", a.fields.headers.names, true));
      }
    }
  }
  ZV_SUB(r, "tracing", tr);
  if (tr) {
    if (!c.tracing) c.tracing.emplace();
    TracingConfig& t = *c.tracing;
    Reader s = r.Sub(*tr, "tracing");
    ZV_TRY(s.Str("backend", t.backend));
    ZV_TRY(s.Str("serviceName", t.serviceName));
    ZV_TRY(s.Int("spanNameLimit", t.spanNameLimit));
    ZV_SUB(s, "jaeger", jg);
    if (jg) {
      if (!t.jaeger) t.jaeger.emplace();
      Reader j = s.Sub(*jg, "jaeger");
      ZV_TRY(j.Str("samplingServerURL", t.jaeger->samplingServerURL));
      ZV_TRY(j.Str("samplingType", t.jaeger->samplingType));
      ZV_TRY(j.Float("samplingParam", t.jaeger->samplingParam));
      ZV_TRY(j.Str("localAgentHostPort", t.jaeger->localAgentHostPort));
      ZV_TRY(j.Str("traceContextHeaderName", t.jaeger->traceContextHeaderName));
    }
  }
  ZV_SUB(r, "file", file);
  if (file) {
    if (!c.file) c.file.emplace();
    Reader s = r.Sub(*file, "file");
    ZV_TRY(s.Str("directory", c.file->directory));
    ZV_TRY(s.Str("filename", c.file->filename));
    ZV_TRY(s.Bool("watch", c.file->watch));
  }
  ZV_SUB(r, "retry", retry);
  if (retry) {
    if (!c.retry) c.retry.emplace();
    ZV_TRY(r.Sub(*retry, "retry").Int("attempts", c.retry->attempts));
  }
  return zv::Ok();
}

std::string DurText(Duration d) { return zv::format::Duration(d); }

toml::array StrArray(const std::vector<std::string>& v) {
  toml::array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

toml::table ModesTable(const std::map<std::string, std::string>& m) {
  toml::table t;
  for (const auto& [k, v] : m) t.insert_or_assign(k, v);
  return t;
}

}  // namespace

bool AccessLogFields::KeepField(std::string_view field) const {
  auto it = names.find(std::string(field));
  std::string_view mode = it != names.end() ? std::string_view(it->second) : defaultMode;
  return mode != "drop";
}

std::string_view AccessLogFields::HeaderMode(std::string_view canonical_name) const {
  auto it = headers.names.find(std::string(canonical_name));
  std::string_view mode = it != headers.names.end() ? std::string_view(it->second) : headers.defaultMode;
  if (mode == "keep" || mode == "redact") return mode;
  return "drop";
}

void AppendCanonicalHeaderKey(std::string& out, std::string_view name) {
  const size_t at = out.size();
  out.resize(at + name.size());
  char* p = out.data() + at;
  bool upper = true;
  for (char ch : name) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    else if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    *p++ = ch;
    upper = ch == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendCanonicalHeaderKey(out, name);
  return out;
}

zv::Status DecodeGlobalConfig(std::string_view toml_text, GlobalConfig& config) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "toml: line " << e.source().begin.line << ": " << e.description();
    return zv::Fail(zv::Error(msg.str(), zv::ErrorKind::kInvalidArgument));
  }
  return Decode(root, config);
}

void CompleteGlobalConfig(GlobalConfig& c) {
  if (c.lifeCycle.graceTimeOut <= Duration::zero()) c.lifeCycle.graceTimeOut = 10s;
  if (c.providersThrottleDuration < Duration::zero()) c.providersThrottleDuration = 2s;
  if (c.maxIdleConnsPerHost <= 0) c.maxIdleConnsPerHost = 200;
  if (c.respondingTimeouts.idleTimeout <= Duration::zero()) {
    c.respondingTimeouts.idleTimeout = c.idleTimeout > Duration::zero() ? c.idleTimeout : Duration(180s);
  }
  if (c.respondingTimeouts.readHeaderTimeout == Duration::zero()) c.respondingTimeouts.readHeaderTimeout = 60s;
  if (c.forwardingTimeouts.dialTimeout <= Duration::zero()) c.forwardingTimeouts.dialTimeout = 30s;
  if (c.healthCheck.interval <= Duration::zero()) c.healthCheck.interval = 30s;
  if (c.api && c.api->entryPoint.empty()) c.api->entryPoint = "api";
  if (c.ping && c.ping->entryPoint.empty()) c.ping->entryPoint = "api";
  if (c.accessLog) {
    if (c.accessLog->format.empty()) c.accessLog->format = "json";
    if (c.accessLog->fields.defaultMode.empty()) c.accessLog->fields.defaultMode = "keep";
    if (c.accessLog->fields.headers.defaultMode.empty()) c.accessLog->fields.headers.defaultMode = "drop";
  }
  if (c.tracing) {
    if (!c.tracing->jaeger) c.tracing->jaeger.emplace();
    if (c.tracing->jaeger->traceContextHeaderName.empty()) {
      c.tracing->jaeger->traceContextHeaderName = "uber-trace-id";
    }
  }
}

std::string EncodeGlobalConfig(const GlobalConfig& c) {
  toml::table root;
  root.insert_or_assign("debug", c.debug);
  if (!c.logLevel.empty()) root.insert_or_assign("logLevel", c.logLevel);
  root.insert_or_assign("checkNewVersion", c.checkNewVersion);
  root.insert_or_assign("keepTrailingSlash", c.keepTrailingSlash);
  root.insert_or_assign("insecureSkipVerify", c.insecureSkipVerify);
  root.insert_or_assign("rootCAs", StrArray(c.rootCAs));
  root.insert_or_assign("defaultEntryPoints", StrArray(c.defaultEntryPoints));
  root.insert_or_assign("constraints", StrArray(c.constraints));
  root.insert_or_assign("providersThrottleDuration", DurText(c.providersThrottleDuration));
  root.insert_or_assign("maxIdleConnsPerHost", c.maxIdleConnsPerHost);
  root.insert_or_assign("idleTimeout", DurText(c.idleTimeout));
  toml::table eps;
  for (const auto& [name, ep] : c.entryPoints) {
    toml::table e;
    e.insert_or_assign("address", ep.address);
    if (ep.tls) {
      toml::table t;
      if (!ep.tls->minVersion.empty()) t.insert_or_assign("minVersion", ep.tls->minVersion);
      toml::array certs;
      for (const auto& cert : ep.tls->certificates) {
        certs.push_back(toml::table{{"certFile", cert.certFile}, {"keyFile", cert.keyFile}});
      }
      t.insert_or_assign("certificates", std::move(certs));
      e.insert_or_assign("tls", std::move(t));
    }
    eps.insert_or_assign(name, std::move(e));
  }
  root.insert_or_assign("entryPoints", std::move(eps));
  root.insert_or_assign("lifeCycle", toml::table{{"graceTimeOut", DurText(c.lifeCycle.graceTimeOut)},
                                                 {"requestAcceptGraceTimeout",
                                                  DurText(c.lifeCycle.requestAcceptGraceTimeout)}});
  root.insert_or_assign("respondingTimeouts",
                        toml::table{{"readTimeout", DurText(c.respondingTimeouts.readTimeout)},
                                    {"writeTimeout", DurText(c.respondingTimeouts.writeTimeout)},
                                    {"idleTimeout", DurText(c.respondingTimeouts.idleTimeout)},
                                    {"readHeaderTimeout", DurText(c.respondingTimeouts.readHeaderTimeout)}});
  root.insert_or_assign("forwardingTimeouts",
                        toml::table{{"dialTimeout", DurText(c.forwardingTimeouts.dialTimeout)},
                                    {"responseHeaderTimeout",
                                     DurText(c.forwardingTimeouts.responseHeaderTimeout)}});
  root.insert_or_assign("healthCheck", toml::table{{"interval", DurText(c.healthCheck.interval)}});
  if (c.api) {
    root.insert_or_assign("api", toml::table{{"entryPoint", c.api->entryPoint}, {"dashboard", c.api->dashboard}});
  }
  if (c.ping) root.insert_or_assign("ping", toml::table{{"entryPoint", c.ping->entryPoint}});
  if (c.accessLog) {
    const AccessLogConfig& a = *c.accessLog;
    toml::table headers{{"defaultMode", a.fields.headers.defaultMode},
                        {"names", ModesTable(a.fields.headers.names)}};
    toml::table fields{{"defaultMode", a.fields.defaultMode}, {"names", ModesTable(a.fields.names)}};
    fields.insert_or_assign("headers", std::move(headers));
    toml::table t{{"filePath", a.filePath}, {"format", a.format}, {"bufferingSize", a.bufferingSize}};
    t.insert_or_assign("fields", std::move(fields));
    root.insert_or_assign("accessLog", std::move(t));
  }
  if (c.tracing) {
    toml::table t{{"backend", c.tracing->backend},
                  {"serviceName", c.tracing->serviceName},
                  {"spanNameLimit", c.tracing->spanNameLimit}};
    if (c.tracing->jaeger) {
      const JaegerConfig& j = *c.tracing->jaeger;
      t.insert_or_assign("jaeger", toml::table{{"samplingServerURL", j.samplingServerURL},
                                               {"samplingType", j.samplingType},
                                               {"samplingParam", j.samplingParam},
                                               {"localAgentHostPort", j.localAgentHostPort},
                                               {"traceContextHeaderName", j.traceContextHeaderName}});
    }
    root.insert_or_assign("tracing", std::move(t));
  }
  if (c.file) {
    root.insert_or_assign("file", toml::table{{"directory", c.file->directory},
                                              {"filename", c.file->filename},
                                              {"watch", c.file->watch}});
  }
  if (c.retry) root.insert_or_assign("retry", toml::table{{"attempts", c.retry->attempts}});
  std::ostringstream out;
  out << root;
  return out.str();
}

}  // namespace zv::platform::gantry
