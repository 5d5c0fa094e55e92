// system.yaml as a source of values and as the FileHandler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "commons/sysconfig/internal.h"
#include "commons/utils/osutil/osutil.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"

namespace zv::commons::sysconfig::internal {
namespace {

using platform::yamldoc::Kind;
using platform::yamldoc::KindName;
using platform::yamldoc::Node;
using platform::yamldoc::Style;

std::vector<std::string> SplitKey(std::string_view key) { return platform::strings::Split(key, '.'); }

std::string JoinParts(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

Error UnexpectedNodeKind(const std::string& key, Kind expected, Kind actual) {
  return Error("unexpected node kind at key '" + key + "'. expected '" + KindName(expected) + "' but found '" +
               KindName(actual) + "'");
}

// The value node of `key` in a mapping, or nullptr; an error for a key node
// that is not a scalar or a key without a value node.
Result<Node*> FindChild(Node& map, const std::string& part, const std::string& key_so_far) {
  if (map.kind != Kind::kMapping) return nullptr;
  for (std::size_t i = 0; i < map.children.size(); i += 2) {
    Node& k = map.children[i];
    if (k.kind != Kind::kScalar) return std::unexpected(UnexpectedNodeKind(key_so_far, Kind::kScalar, k.kind));
    if (k.value != part) continue;
    if (i + 1 >= map.children.size()) {
      return std::unexpected(Error("key '" + key_so_far + "' found but has no matching content node"));
    }
    return &map.children[i + 1];
  }
  return nullptr;
}

// The value node of the dotted key below the document's top node.
Result<Node*> FindNode(Node& doc, const std::vector<std::string>& parts) {
  if (doc.children.empty()) return std::unexpected(Error("empty file - no content found"));
  Node* cur = &doc.children[0];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string so_far = JoinParts(parts, i + 1);
    auto next = FindChild(*cur, parts[i], so_far);
    if (!next) return std::unexpected(next.error());
    if (*next == nullptr) return std::unexpected(ConfigKeyNotFound(so_far));
    cur = *next;
  }
  return cur;
}

std::string StrconvError(std::string_view fn, std::string_view text, bool range = false) {
  return "strconv." + std::string(fn) + ": parsing " + format::Quote(text) + ": " +
         (range ? "value out of range" : "invalid syntax");
}

// A scalar node's value by its tag.
Result<Value> ScalarValue(const Node& n, const std::string& key) {
  if (n.kind != Kind::kScalar) return std::unexpected(UnexpectedNodeKind(key, Kind::kScalar, n.kind));
  const std::string& t = n.value;
  if (n.tag == "!!bool") {
    if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return Value(true);
    if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return Value(false);
    return std::unexpected(Error(StrconvError("ParseBool", t)));
  }
  if (n.tag == "!!null") return Value();
  if (n.tag == "!!float") {
    std::string s = t;
    bool negative = !s.empty() && s[0] == '-';
    std::string_view body = std::string_view(s).substr(!s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0);
    if (body == ".inf" || body == ".Inf" || body == ".INF") return Value(negative ? -HUGE_VAL : HUGE_VAL);
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::nan(""));
    char* end = nullptr;
    errno = 0;
    double d = s.empty() || std::isspace(static_cast<unsigned char>(s[0])) ? 0 : std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) return std::unexpected(Error(StrconvError("ParseFloat", t)));
    if (errno == ERANGE && std::isinf(d)) return std::unexpected(Error(StrconvError("ParseFloat", t, true)));
    return Value(d);
  }
  if (n.tag == "!!int") {
    std::string_view s = t;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec == std::errc::result_out_of_range) return std::unexpected(Error(StrconvError("ParseInt", t, true)));
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || s[0] == '+') {
      return std::unexpected(Error(StrconvError("ParseInt", t)));
    }
    return Value(i);
  }
  return Value(t);
}

void ClearOrigins(Node& n) {
  n.origin = -1;
  for (Node& c : n.children) ClearOrigins(c);
}

std::string ScalarText(const Value& v) {
  if (v.IsNull()) return "";
  return ValueText(v);
}

void SetScalar(Node& n, const Value& v) {
  n.kind = Kind::kScalar;
  n.children.clear();
  if (n.style == Style::kFlow) n.style = Style::kPlain;
  n.value = ScalarText(v);
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          n.tag = "!!bool";
        } else if constexpr (std::is_same_v<X, double>) {
          n.tag = "!!float";
        } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t>) {
          n.tag = "!!int";
        } else if constexpr (std::is_same_v<X, std::string>) {
          // A new or formerly null node is written quoted; a text keeps its style.
          if (n.tag.empty() || n.tag == "!!null") n.style = Style::kDoubleQuoted;
          n.tag = "!!str";
        } else if constexpr (std::is_same_v<X, std::nullptr_t>) {
          if (n.tag.empty()) {
            n.style = Style::kDoubleQuoted;
            n.tag = "!!str";
          }
        }
      },
      v.data());
}

Status SetSequence(Node& n, const Value::List& list) {
  Node seq = Node::Sequence();
  seq.tag = "!!seq";
  seq.style = n.kind == Kind::kSequence || n.kind == Kind::kMapping ? n.style : Style::kPlain;
  seq.anchor = n.anchor;
  seq.origin = n.origin;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].IsList()) {
      return std::unexpected(Error("could not set slice at index " + std::to_string(i) + " to value '" +
                                   ValueDisplay(list[i]) + "': unsupported value type: " + ValueTypeName(list[i]) +
                                   " (value: " + ValueDisplay(list[i]) + ")"));
    }
    Node item;
    SetScalar(item, list[i]);
    seq.children.push_back(std::move(item));
  }
  n = std::move(seq);
  return Ok();
}

// The value node of `parts`, created with the mappings on its way when missing.
Result<Node*> FindOrCreate(Node& doc, const std::vector<std::string>& parts) {
  if (doc.children.empty()) doc.children.push_back(Node::Mapping());
  Node* cur = &doc.children[0];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto next = FindChild(*cur, parts[i], JoinParts(parts, i + 1));
    if (!next) return std::unexpected(next.error());
    if (*next != nullptr) {
      cur = *next;
      continue;
    }
    if (cur->kind != Kind::kMapping) {
      // Only an empty (null) value may turn into a mapping; writing below a
      // text or a list would be lost when the file is written.
      bool null_scalar = cur->kind == Kind::kScalar && (cur->tag == "!!null" || (cur->tag.empty() && cur->value.empty()));
      if (!null_scalar) return std::unexpected(UnexpectedNodeKind(JoinParts(parts, i), Kind::kMapping, cur->kind));
      Node map = Node::Mapping();
      map.anchor = cur->anchor;
      map.origin = cur->origin;
      *cur = std::move(map);
    }
    cur->children.push_back(Node::Scalar(parts[i]));
    cur->children.push_back(i + 1 < parts.size() ? Node::Mapping() : Node::Scalar(""));
    cur = &cur->children.back();
  }
  return cur;
}

}  // namespace

ConfigFileResolver::ConfigFileResolver(std::string path, std::shared_ptr<log::Logger> logger)
    : path_(std::move(path)), logger_(std::move(logger)) {}

Status ConfigFileResolver::ReadFile() {
  auto text = utils::osutil::ReadFile(path_);
  if (!text) return std::unexpected(text.error());
  auto doc = platform::yamldoc::Document::Parse(*text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->Root().children.empty()) doc->Root().children.push_back(Node::Mapping());
  std::unique_lock lock(mu_);
  doc_ = std::move(*doc);
  return Ok();
}

ConfigValue ConfigFileResolver::GetValue(std::string_view key) const {
  std::shared_lock lock(mu_);
  std::string k(key);
  auto node = FindNode(const_cast<Node&>(doc_.Root()), SplitKey(key));
  if (!node) return ConfigValue{Value(), std::string(kSourceNone), node.error().Text()};
  const Node& n = **node;
  if (n.kind == Kind::kSequence) {
    Value::List list;
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      auto v = ScalarValue(n.children[i], k + "[" + std::to_string(i) + "]");
      if (!v) return ConfigValue{Value(), std::string(kSourceNone), v.error().Text()};
      list.push_back(std::move(*v));
    }
    return ConfigValue{Value(std::move(list)), std::string(kSourceFile), k};
  }
  if (n.kind == Kind::kScalar) {
    auto v = ScalarValue(n, k);
    if (!v) return ConfigValue{Value(), std::string(kSourceNone), v.error().Text()};
    return ConfigValue{std::move(*v), std::string(kSourceFile), k};
  }
  return ConfigValue{Value(), std::string(kSourceNone),
                     "key '" + k + "' resolved as unexpected node kind: " + KindName(n.kind)};
}

std::vector<std::string> ConfigFileResolver::AllKeys() const {
  std::shared_lock lock(mu_);
  std::set<std::string> keys;
  std::function<void(const Node&, const std::string&)> collect = [&](const Node& n, const std::string& prefix) {
    switch (n.kind) {
      case Kind::kScalar:
      case Kind::kSequence:
        if (!prefix.empty()) keys.insert(prefix);
        return;
      case Kind::kMapping:
        for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
          collect(n.children[i + 1], prefix.empty() ? n.children[i].value : prefix + "." + n.children[i].value);
        }
        return;
      default:
        if (logger_) {
          logger_->Warningfc(Context::Background(),
                             "Unexpected node kind in config file while collecting config keys: %s, ignoring.",
                             KindName(n.kind));
        }
        return;
    }
  };
  if (!doc_.Root().children.empty()) collect(doc_.Root().children[0], "");
  return {keys.begin(), keys.end()};
}

Status ConfigFileResolver::SetValue(std::string_view key, const Value& value) {
  auto fail = [&](const Error& err) {
    return std::unexpected(Error("could not set value for key '" + std::string(key) + "': " + err.Text(), err.Kind())
                               .WithCause(err));
  };
  std::unique_lock lock(mu_);
  auto node = FindOrCreate(doc_.Root(), SplitKey(key));
  if (!node) return fail(node.error());
  Node& n = **node;
  if (value.IsNull() && n.kind == Kind::kSequence) {
    n.children.clear();
    return Ok();
  }
  if (value.IsList()) {
    auto set = SetSequence(n, std::get<Value::List>(value.data()));
    if (!set) return fail(set.error());
    return Ok();
  }
  SetScalar(n, value);
  return Ok();
}

Status ConfigFileResolver::Save(const Context& ctx) {
  std::string text;
  {
    std::shared_lock lock(mu_);
    const Node& root = doc_.Root();
    // Nothing to write for an empty file that nothing was added to.
    if (root.children.empty() ||
        (root.children.size() == 1 && root.children[0].tag.empty() && root.children[0].children.empty())) {
      return Ok();
    }
    auto emitted = doc_.Emit();
    if (!emitted) {
      const std::string message =
          "could not save system.yaml (possibly unknown invalid character) error: " + emitted.error().Verbose();
      if (logger_) {
        logger_->Tracefc(ctx, "Could not save system.yaml (possibly unknown invalid character) error: %+v",
                         emitted.error());
      }
      return std::unexpected(Error(message, ErrorKind::kInvalidArgument).WithCause(emitted.error()));
    }
    text = std::move(*emitted);
  }
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return std::unexpected(SystemError("stat", path_, errno));
  auto current = utils::osutil::ReadFile(path_);
  if (!current) return std::unexpected(current.error());
  // The tree keeps the file's own text wherever nothing changed, so equal
  // bytes mean nothing to write.
  if (*current == text) return Ok();
  utils::osutil::AtomicWriteFileHelper writer(logger_);
  return writer.WriteFile(ctx, path_, text, st.st_mode & 07777);
}

bool ConfigFileResolver::RefreshFrom(std::string_view key, const ConfigFileResolver& newer) {
  std::vector<std::string> parts = SplitKey(key);
  std::optional<Node> fresh;
  {
    std::shared_lock lock(newer.mu_);
    auto node = FindNode(const_cast<Node&>(newer.doc_.Root()), parts);
    if (node) {
      fresh = **node;
      ClearOrigins(*fresh);
    }
  }
  std::unique_lock lock(mu_);
  if (fresh) {
    auto node = FindOrCreate(doc_.Root(), parts);
    if (node) **node = std::move(*fresh);
    return true;
  }
  // Gone from the file: drop the entry, as a fresh load would not have it.
  std::vector<std::string> parent(parts.begin(), parts.end() - 1);
  Node* map = nullptr;
  if (parent.empty()) {
    map = doc_.Root().children.empty() ? nullptr : &doc_.Root().children[0];
  } else if (auto found = FindNode(doc_.Root(), parent)) {
    map = *found;
  }
  if (map == nullptr || map->kind != Kind::kMapping) return false;
  for (std::size_t i = 0; i + 1 < map->children.size(); i += 2) {
    if (map->children[i].kind == Kind::kScalar && map->children[i].value == parts.back()) {
      map->children.erase(map->children.begin() + static_cast<std::ptrdiff_t>(i),
                          map->children.begin() + static_cast<std::ptrdiff_t>(i + 2));
      break;
    }
  }
  return false;
}

}  // namespace zv::commons::sysconfig::internal
