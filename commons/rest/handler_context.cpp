#include "commons/rest/handler_context.h"

#include <arpa/inet.h>

#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "platform/http/url.h"
#include "platform/strings/strings.h"

namespace zv::commons::rest {

namespace {

// The request-store key of a body kept for ShouldBindBodyWith.
constexpr std::string_view kBodyKey = "zv.rest.body";

// "1.2.3.4:80" -> "1.2.3.4", "[::1]:80" -> "::1"; "" when it cannot be split.
std::string HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find("]:");
    if (close == std::string_view::npos) return {};
    return std::string(addr.substr(1, close - 1));
  }
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return {};
  return std::string(addr.substr(0, colon));
}

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Query or form pairs as a JSON object: one value as a text, several as a list.
nlohmann::json PairsToTree(const http::QueryValues& values) {
  nlohmann::json tree = nlohmann::json::object();
  for (const auto& [k, v] : values.pairs()) {
    auto it = tree.find(k);
    if (it == tree.end()) {
      tree[k] = v;
    } else if (it->is_array()) {
      it->push_back(v);
    } else {
      *it = nlohmann::json::array({*it, v});
    }
  }
  return tree;
}

nlohmann::json YAMLToTree(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(YAMLToTree(item));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : node) out[kv.first.as<std::string>()] = YAMLToTree(kv.second);
      return out;
    }
    case YAML::NodeType::Scalar: {
      // Quoted scalars are texts; plain ones are typed as YAML reads them.
      if (node.Tag() == "!") return node.Scalar();
      std::int64_t i;
      if (YAML::convert<std::int64_t>::decode(node, i)) return i;
      double d;
      if (YAML::convert<double>::decode(node, d)) return d;
      bool b;
      if (YAML::convert<bool>::decode(node, b)) return b;
      return node.Scalar();
    }
    default:
      return nullptr;
  }
}

void EmitTree(YAML::Emitter& out, const nlohmann::json& tree) {
  if (tree.is_object()) {
    out << YAML::BeginMap;
    for (const auto& [k, v] : tree.items()) {
      out << YAML::Key << k << YAML::Value;
      EmitTree(out, v);
    }
    out << YAML::EndMap;
  } else if (tree.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& v : tree) EmitTree(out, v);
    out << YAML::EndSeq;
  } else if (tree.is_string()) {
    out << YAML::DoubleQuoted << tree.get<std::string>();
  } else if (tree.is_null()) {
    out << YAML::Null;
  } else {
    out << tree.dump();
  }
}

Result<nlohmann::json> Decode(BodyDecoder decoder, std::string_view body) {
  try {
    switch (decoder) {
      case BodyDecoder::kJSON:
        return nlohmann::json::parse(body);
      case BodyDecoder::kYAML:
        return YAMLToTree(YAML::Load(std::string(body)));
      case BodyDecoder::kForm:
        return PairsToTree(http::ParseQuery(body));
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what(), ErrorKind::kInvalidArgument));
  }
  return Fail(Error("unknown body decoder", ErrorKind::kInvalidArgument));
}

class handlerContext final : public HandlerContext {
 public:
  handlerContext(http::ResponseWriter* w, http::Request* r) : w_(w), r_(r) {}
  // A read-only copy owning its request.
  explicit handlerContext(std::shared_ptr<http::Request> owned) : r_(owned.get()), owned_(std::move(owned)) {}

  std::shared_ptr<handlerContext> Copy() const {
    return std::make_shared<handlerContext>(std::make_shared<http::Request>(*r_));
  }

  // The peer's address, or, when the peer is this machine (the local router
  // in front of us), the address that router vouched for: the last
  // X-Forwarded-For entry (the one it appended) or its X-Real-Ip. Entries a
  // client wrote itself are never trusted.
  std::string ClientIP() const override {
    std::string peer = HostOf(r_->RemoteAddr());
    if (!IsLoopback(peer)) return peer;
    std::vector<std::string> forwarded = r_->Headers().Values("X-Forwarded-For");
    if (!forwarded.empty()) {
      std::string_view last = forwarded.back();
      std::size_t comma = last.rfind(',');
      if (comma != std::string_view::npos) last.remove_prefix(comma + 1);
      last = platform::strings::TrimSpace(last);
      if (!last.empty()) return std::string(last);
    }
    const std::string real_header = r_->Headers().Get("X-Real-Ip");  // outlives the view below
    std::string_view real = platform::strings::TrimSpace(real_header);
    if (!real.empty()) return std::string(real);
    return peer;
  }

  std::string ContentType() const override {
    std::string v = r_->Headers().Get("Content-Type");
    std::size_t end = v.find_first_of("; ");
    return end == std::string::npos ? v : v.substr(0, end);
  }

  std::string GetHeader(std::string_view name) const override { return r_->Headers().Get(name); }

  Result<std::string> GetRawData() override { return r_->Body().ReadAll(); }

  std::string Param(std::string_view name) const override { return std::string(r_->Param(name)); }

  std::string Query(std::string_view key) const override { return r_->Query().Get(key).value_or(""); }

  std::string DefaultQuery(std::string_view key, std::string_view fallback) const override {
    auto v = r_->Query().Get(key);
    return v ? *v : std::string(fallback);
  }

  std::vector<std::string> QueryArray(std::string_view key) const override { return r_->Query().All(key); }

  std::map<std::string, std::string> QueryMap(std::string_view key) const override {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : r_->Query().pairs()) {
      // key[name]: the first value of each name wins, as with Query.
      if (k.size() > key.size() + 2 && k.compare(0, key.size(), key) == 0 && k[key.size()] == '[') {
        std::size_t close = k.find(']', key.size() + 1);
        if (close == std::string::npos || close == key.size() + 1) continue;
        out.try_emplace(k.substr(key.size() + 1, close - key.size() - 1), v);
      }
    }
    return out;
  }

  std::optional<std::any> Get(std::string_view key) const override {
    const std::any* v = r_->Values().Find(key);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  void Set(std::string key, std::any value) override { r_->Values().Set(std::move(key), std::move(value)); }

  void Header(std::string_view name, std::string_view value) override {
    if (value.empty()) {
      Writer().Headers().Del(name);
    } else {
      Writer().Headers().Set(name, value);
    }
  }

  void Status(int code) override { Writer().WriteHeader(code); }

  void Data(int status, std::string_view content_type, std::string_view body) override {
    Render(status, content_type, body);
  }

  void DataFromReader(int status, std::int64_t content_length, std::string_view content_type,
                      http::BodyReader& source, const std::map<std::string, std::string>& headers) override {
    http::ResponseWriter& w = Writer();
    for (const auto& [k, v] : headers) w.Headers().Set(k, v);
    w.Headers().Set("Content-Type", content_type);
    if (content_length >= 0) w.Headers().Set("Content-Length", std::to_string(content_length));
    w.WriteHeader(status);
    if (!BodyAllowed(status)) {
      w.WriteHeaderNow();
      return;
    }
    char buf[32 * 1024];
    while (true) {
      auto n = source.Read(buf);
      if (!n) throw std::runtime_error("rest: reading the answer's source: " + n.error().Text());
      if (*n == 0) break;
      if (auto st = w.Write(std::string_view(buf, *n)); !st) {
        throw std::runtime_error("rest: writing the answer: " + st.error().Text());
      }
    }
    w.WriteHeaderNow();
  }

  void Redirect(int status, std::string_view location) override {
    if ((status < 300 || status > 308) && status != 201) {
      throw std::invalid_argument("rest: cannot redirect with status code " + std::to_string(status));
    }
    http::ResponseWriter& w = Writer();
    w.Headers().Set("Location", location);
    w.WriteHeader(status);
    w.WriteHeaderNow();
  }

  bool Stream(const std::function<bool(http::ResponseWriter&)>& step) override {
    http::ResponseWriter& w = Writer();
    while (true) {
      if (r_->Context().Done()) return true;
      bool more = step(w);
      if (!w.Flush()) return true;
      if (!more) return false;
    }
  }

  std::any Value(const ValueKey& key) const override {
    if (const int* i = std::get_if<int>(&key)) {
      if (*i == 0) return r_;
      return {};
    }
    const std::any* v = r_->Values().Find(std::get<std::string>(key));
    return v == nullptr ? std::any() : *v;
  }

  const zv::Context& AsContext() const override { return r_->Context(); }
  const http::Request& Request() const override { return *r_; }

 protected:
  void Render(int status, std::string_view content_type, std::string_view body) override {
    http::ResponseWriter& w = Writer();
    w.Headers().Set("Content-Type", content_type);
    w.WriteHeader(status);
    if (!BodyAllowed(status)) {
      w.WriteHeaderNow();
      return;
    }
    if (auto st = w.Write(body); !st) throw std::runtime_error("rest: writing the answer: " + st.error().Text());
    w.WriteHeaderNow();
  }

  Result<nlohmann::json> DecodeRequest() override {
    if (r_->Method() == "GET") return PairsToTree(r_->Query());
    std::string type = ContentType();
    if (type == "application/x-yaml" || type == "application/yaml" || type == "text/yaml") {
      return DecodeBody(BodyDecoder::kYAML);
    }
    if (type == "application/x-www-form-urlencoded") {
      // Form fields join the query fields, as a form post names both.
      auto body = DecodeBody(BodyDecoder::kForm);
      if (!body) return body;
      nlohmann::json tree = PairsToTree(r_->Query());
      for (auto& [k, v] : body->items()) tree[k] = v;
      return tree;
    }
    return DecodeBody(BodyDecoder::kJSON);
  }

  Result<nlohmann::json> DecodeBody(BodyDecoder decoder) override {
    auto body = r_->Body().ReadAll();
    if (!body) return Fail(body.error());
    return Decode(decoder, *body);
  }

  Result<nlohmann::json> DecodeKeptBody(BodyDecoder decoder) override {
    const std::string* kept = r_->Values().Get<std::string>(kBodyKey);
    if (kept == nullptr) {
      auto body = r_->Body().ReadAll();
      if (!body) return Fail(body.error());
      r_->Values().Set(std::string(kBodyKey), std::move(*body));
      kept = r_->Values().Get<std::string>(kBodyKey);
    }
    return Decode(decoder, *kept);
  }

  void AbortWithError(const Error& err) override {
    std::vector<Error> errors;
    if (const auto* earlier = r_->Values().Get<std::vector<Error>>(kErrorsKey)) errors = *earlier;
    errors.push_back(err);
    r_->Values().Set(std::string(kErrorsKey), std::move(errors));
    if (w_ != nullptr) {
      w_->WriteHeader(400);
      w_->WriteHeaderNow();
    }
  }

 private:
  http::ResponseWriter& Writer() {
    if (w_ == nullptr) throw std::logic_error("rest: a copied handler context cannot answer");
    return *w_;
  }

  http::ResponseWriter* w_ = nullptr;
  http::Request* r_;
  std::shared_ptr<http::Request> owned_;
};

}  // namespace

std::string HandlerContext::ToYAML(const nlohmann::json& tree) {
  YAML::Emitter out;
  EmitTree(out, tree);
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

std::unique_ptr<HandlerContext> NewHandlerContext(http::ResponseWriter& w, http::Request& r) {
  return std::make_unique<handlerContext>(&w, &r);
}

std::shared_ptr<HandlerContext> CopyOf(HandlerContext* c) {
  if (c == nullptr) return nullptr;
  if (auto* own = dynamic_cast<handlerContext*>(c)) return own->Copy();
  // Not ours: hand the same object back without taking ownership.
  return std::shared_ptr<HandlerContext>(std::shared_ptr<void>(), c);
}

http::Handler CastContext(ContextHandler fn) {
  return [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
    handlerContext c(&w, &r);
    fn(c);
  };
}

http::Handler CastFullContext(FullContextHandler fn) {
  return [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
    handlerContext c(&w, &r);
    fn(c, r, w);
  };
}

}  // namespace zv::commons::rest
