#include "platform/graphql/coerce.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <fmt/format.h>

#include "platform/encoding/json_dump.h"

namespace zv::platform::graphql {
namespace {

using json = nlohmann::json;

bool FitsInt32(double d) { return std::trunc(d) == d && d >= INT32_MIN && d <= INT32_MAX; }

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string Path(const std::string& path) { return path.empty() ? "" : fmt::format(" at \"value{}\"", path); }

Result<Value> CoerceInputAt(const Type* type, const json& in, const std::string& path) {
  auto fail = [&](std::string msg) -> Result<Value> {
    return Fail(Error(msg + Path(path), ErrorKind::kInvalidArgument));
  };
  if (type->kind == TypeKind::kNonNull) {
    if (in.is_null()) return fail(fmt::format("Expected non-nullable type \"{}\" not to be null", type->ToString()));
    return CoerceInputAt(type->of, in, path);
  }
  if (in.is_null()) return Value();
  switch (type->kind) {
    case TypeKind::kList: {
      if (!in.is_array()) {
        auto item = CoerceInputAt(type->of, in, path);
        if (!item) return item;
        return Value(List{std::move(*item)});
      }
      List out;
      out.reserve(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        auto item = CoerceInputAt(type->of, in[i], fmt::format("{}[{}]", path, i));
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return Value(std::move(out));
    }
    case TypeKind::kInputObject: {
      if (!in.is_object()) return fail(fmt::format("Expected type \"{}\" to be an object", type->name));
      for (auto it = in.begin(); it != in.end(); ++it)
        if (type->FindInputField(it.key()) == nullptr)
          return fail(fmt::format("Field \"{}\" is not defined by type \"{}\"", it.key(), type->name));
      Record r;
      for (const auto& f : type->input_fields) {
        auto it = in.find(f.name);
        if (it == in.end()) {
          if (f.default_value) r.Set(f.name, *f.default_value);
          else if (f.type->kind == TypeKind::kNonNull)
            return fail(fmt::format("Field \"{}\" of required type \"{}\" was not provided", f.name, f.type->ToString()));
          continue;
        }
        auto v = CoerceInputAt(f.type, *it, path + "." + f.name);
        if (!v) return v;
        r.Set(f.name, std::move(*v));
      }
      return Value(std::move(r));
    }
    case TypeKind::kEnum: {
      if (in.is_string() && type->FindEnumValue(in.get_ref<const std::string&>()) != nullptr)
        return Value(in.get<std::string>());
      return fail(fmt::format("Value {} does not exist in \"{}\" enum", in.dump(), type->name));
    }
    case TypeKind::kScalar: {
      const std::string& n = type->name;
      if (!type->builtin_scalar) {
        if (type->hooks.parse) {
          auto v = type->hooks.parse(Value::FromJson(in));
          if (!v) return fail(fmt::format("Expected type \"{}\". {}", n, v.error().Text()));
          return v;
        }
        return Value::FromJson(in);
      }
      if (n == "Int") {
        if (in.is_number_integer() && in.get<std::int64_t>() >= INT32_MIN && in.get<std::int64_t>() <= INT32_MAX &&
            !(in.is_number_unsigned() && in.get<std::uint64_t>() > INT32_MAX))
          return Value(in.get<std::int64_t>());
        if (in.is_number_float() && FitsInt32(in.get<double>())) return Value(static_cast<std::int64_t>(in.get<double>()));
        return fail(fmt::format("Int cannot represent non 32-bit signed integer value: {}", in.dump()));
      }
      if (n == "Float") {
        if (in.is_number()) return Value(in.get<double>());
        return fail(fmt::format("Float cannot represent non numeric value: {}", in.dump()));
      }
      if (n == "String") {
        if (in.is_string()) return Value(in.get<std::string>());
        return fail(fmt::format("String cannot represent a non string value: {}", in.dump()));
      }
      if (n == "Boolean") {
        if (in.is_boolean()) return Value(in.get<bool>());
        return fail(fmt::format("Boolean cannot represent a non boolean value: {}", in.dump()));
      }
      if (n == "ID") {
        if (in.is_string()) return Value(in.get<std::string>());
        if (in.is_number_integer()) return Value(in.dump());
        return fail(fmt::format("ID cannot represent value: {}", in.dump()));
      }
      return fail("Unknown scalar");
    }
    default: return fail("Not an input type");
  }
}

// The value of a literal without a type (for custom scalars).
Value UntypedLiteral(const AstValue& lit, const Record* vars) {
  switch (lit.kind) {
    case AstValueKind::kVariable: return vars != nullptr ? vars->Get(lit.text) : Value();
    case AstValueKind::kInt: {
      if (auto i = ParseInt(lit.text)) return Value(*i);
      return Value(ParseDouble(lit.text).value_or(0));
    }
    case AstValueKind::kFloat: return Value(ParseDouble(lit.text).value_or(0));
    case AstValueKind::kString:
    case AstValueKind::kEnum: return Value(lit.text);
    case AstValueKind::kBoolean: return Value(lit.boolean);
    case AstValueKind::kNull: return Value();
    case AstValueKind::kList: {
      List l;
      for (const auto& i : lit.items) l.push_back(UntypedLiteral(i, vars));
      return Value(std::move(l));
    }
    case AstValueKind::kObject: {
      Record r;
      for (const auto& [k, v] : lit.fields) r.Set(k, UntypedLiteral(v, vars));
      return Value(std::move(r));
    }
  }
  return Value();
}

// Shared by validation (check_only: variables always fit) and execution.
std::optional<Value> Literal(const Type* type, const AstValue& lit, const Record* vars, bool check_only,
                             std::string* why) {
  auto bad = [&](std::string msg) -> std::optional<Value> {
    if (why != nullptr && why->empty()) *why = std::move(msg);
    return std::nullopt;
  };
  if (lit.kind == AstValueKind::kVariable) {
    if (check_only) return Value();
    const Value* v = vars != nullptr ? vars->Find(lit.text) : nullptr;
    if (v == nullptr) return std::nullopt;  // absent
    if (v->IsNull() && type->kind == TypeKind::kNonNull) return std::nullopt;
    return *v;
  }
  if (type->kind == TypeKind::kNonNull) {
    if (lit.kind == AstValueKind::kNull)
      return bad(fmt::format("Expected value of type \"{}\", found null.", type->ToString()));
    return Literal(type->of, lit, vars, check_only, why);
  }
  if (lit.kind == AstValueKind::kNull) return Value();
  switch (type->kind) {
    case TypeKind::kList: {
      if (lit.kind != AstValueKind::kList) {
        auto one = Literal(type->of, lit, vars, check_only, why);
        if (!one) return std::nullopt;
        return Value(List{std::move(*one)});
      }
      List out;
      out.reserve(lit.items.size());
      for (const auto& item : lit.items) {
        if (item.kind == AstValueKind::kVariable && !check_only &&
            (vars == nullptr || vars->Find(item.text) == nullptr)) {
          if (type->of->kind == TypeKind::kNonNull) return std::nullopt;
          out.emplace_back();
          continue;
        }
        auto v = Literal(type->of, item, vars, check_only, why);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case TypeKind::kInputObject: {
      if (lit.kind != AstValueKind::kObject)
        return bad(fmt::format("Expected value of type \"{}\", found a non-object.", type->name));
      for (const auto& [k, v] : lit.fields)
        if (type->FindInputField(k) == nullptr)
          return bad(fmt::format("Field \"{}\" is not defined by type \"{}\".", k, type->name));
      Record r;
      for (const auto& f : type->input_fields) {
        const AstValue* given = nullptr;
        for (const auto& [k, v] : lit.fields)
          if (k == f.name) given = &v;
        bool absent = given == nullptr || (given->kind == AstValueKind::kVariable && !check_only &&
                                           (vars == nullptr || vars->Find(given->text) == nullptr));
        if (absent) {
          if (f.default_value) r.Set(f.name, *f.default_value);
          else if (f.type->kind == TypeKind::kNonNull)
            return bad(fmt::format("Field \"{}.{}\" of required type \"{}\" was not provided.", type->name, f.name,
                                   f.type->ToString()));
          continue;
        }
        auto v = Literal(f.type, *given, vars, check_only, why);
        if (!v) return std::nullopt;
        r.Set(f.name, std::move(*v));
      }
      return Value(std::move(r));
    }
    case TypeKind::kEnum:
      if (lit.kind == AstValueKind::kEnum && type->FindEnumValue(lit.text) != nullptr) return Value(lit.text);
      return bad(fmt::format("Value \"{}\" does not exist in \"{}\" enum.", lit.text, type->name));
    case TypeKind::kScalar: {
      const std::string& n = type->name;
      if (!type->builtin_scalar) {
        Value raw = UntypedLiteral(lit, vars);
        if (type->hooks.parse) {
          auto v = type->hooks.parse(raw);
          if (!v) return bad(fmt::format("Expected value of type \"{}\": {}", n, v.error().Text()));
          return std::move(*v);
        }
        return raw;
      }
      if (n == "Int") {
        if (lit.kind == AstValueKind::kInt) {
          auto i = ParseInt(lit.text);
          if (i && *i >= INT32_MIN && *i <= INT32_MAX) return Value(*i);
          return bad(fmt::format("Int cannot represent non 32-bit signed integer value: {}", lit.text));
        }
        return bad("Int cannot represent non-integer value.");
      }
      if (n == "Float") {
        if (lit.kind == AstValueKind::kInt || lit.kind == AstValueKind::kFloat) {
          if (auto d = ParseDouble(lit.text)) return Value(*d);
        }
        return bad("Float cannot represent non numeric value.");
      }
      if (n == "String") {
        if (lit.kind == AstValueKind::kString) return Value(lit.text);
        return bad("String cannot represent a non string value.");
      }
      if (n == "Boolean") {
        if (lit.kind == AstValueKind::kBoolean) return Value(lit.boolean);
        return bad("Boolean cannot represent a non boolean value.");
      }
      if (n == "ID") {
        if (lit.kind == AstValueKind::kString || lit.kind == AstValueKind::kInt) return Value(lit.text);
        return bad("ID cannot represent a non-string and non-integer value.");
      }
      return bad("Unknown scalar.");
    }
    default: return bad("Not an input type.");
  }
}

std::string PrintString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string PrintUntypedJson(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return j.get<bool>() ? "true" : "false";
    case nlohmann::ordered_json::value_t::string: return PrintString(j.get<std::string>());
    case nlohmann::ordered_json::value_t::number_float: return JsNumber(j.get<double>());
    case nlohmann::ordered_json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ", ";
        first = false;
        out += PrintUntypedJson(e);
      }
      return out + "]";
    }
    case nlohmann::ordered_json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += it.key() + ": " + PrintUntypedJson(it.value());
      }
      return out + "}";
    }
    default: return j.dump();
  }
}

}  // namespace

std::string JsNumber(double d) {
  if (std::trunc(d) == d && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
  return fmt::format("{}", d);
}

Result<Value> CoerceInput(const Type* type, const json& input) { return CoerceInputAt(type, input, ""); }

std::optional<Value> LiteralValue(const Type* type, const AstValue& literal, const Record* variables) {
  return Literal(type, literal, variables, false, nullptr);
}

bool LiteralFits(const Type* type, const AstValue& literal, std::string* why) {
  return Literal(type, literal, nullptr, true, why).has_value();
}

std::string PrintLiteral(const Type* type, const Value& v) {
  if (type->kind == TypeKind::kNonNull) return PrintLiteral(type->of, v);
  if (v.IsNull()) return "null";
  switch (type->kind) {
    case TypeKind::kList: {
      if (v.kind() != Value::Kind::kList) return PrintLiteral(type->of, v);
      std::string out = "[";
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out += ", ";
        first = false;
        out += PrintLiteral(type->of, item);
      }
      return out + "]";
    }
    case TypeKind::kInputObject: {
      if (v.kind() != Value::Kind::kRecord) return "null";
      std::string out = "{";
      bool first = true;
      for (const auto& f : type->input_fields) {
        const Value* m = v.AsRecord().Find(f.name);
        if (m == nullptr) continue;
        if (!first) out += ", ";
        first = false;
        out += f.name + ": " + PrintLiteral(f.type, *m);
      }
      return out + "}";
    }
    case TypeKind::kEnum: return v.kind() == Value::Kind::kString ? v.AsString() : "null";
    case TypeKind::kScalar: {
      auto j = SerializeLeaf(type, v);
      if (!j) return "null";
      if (type->name == "ID" && j->is_string() && ParseInt(j->get<std::string>()) &&
          !j->get<std::string>().starts_with("+"))
        return j->get<std::string>();
      return PrintUntypedJson(*j);
    }
    default: return "null";
  }
}

Result<nlohmann::ordered_json> SerializeLeaf(const Type* t, const Value& v) {
  using K = Value::Kind;
  auto fail = [](std::string msg) -> Result<nlohmann::ordered_json> { return Fail(Error(std::move(msg))); };
  auto shown = [&]() { return v.kind() == K::kString ? PrintString(v.AsString()) : encoding::DumpJson(v.ToJson()); };
  if (t->kind == TypeKind::kEnum) {
    if (v.kind() == K::kString && t->FindEnumValue(v.AsString()) != nullptr) return nlohmann::ordered_json(v.AsString());
    return fail(fmt::format("Enum \"{}\" cannot represent value: {}", t->name, shown()));
  }
  if (!t->builtin_scalar) {
    if (t->hooks.serialize) return t->hooks.serialize(v);
    return v.ToJson();
  }
  const std::string& n = t->name;
  if (n == "Int") {
    switch (v.kind()) {
      case K::kInt:
        if (v.AsInt() >= INT32_MIN && v.AsInt() <= INT32_MAX) return nlohmann::ordered_json(v.AsInt());
        return fail(fmt::format("Int cannot represent non 32-bit signed integer value: {}", v.AsInt()));
      case K::kFloat:
        if (FitsInt32(v.AsFloat())) return nlohmann::ordered_json(static_cast<std::int64_t>(v.AsFloat()));
        return fail(fmt::format("Int cannot represent non-integer value: {}", JsNumber(v.AsFloat())));
      case K::kBool: return nlohmann::ordered_json(v.AsBool() ? 1 : 0);
      case K::kString: {
        auto d = ParseDouble(v.AsString());
        if (d && FitsInt32(*d)) return nlohmann::ordered_json(static_cast<std::int64_t>(*d));
        return fail(fmt::format("Int cannot represent non-integer value: {}", shown()));
      }
      default: return fail(fmt::format("Int cannot represent non-integer value: {}", shown()));
    }
  }
  if (n == "Float") {
    switch (v.kind()) {
      case K::kInt: return nlohmann::ordered_json(v.AsInt());
      case K::kFloat:
        if (!std::isfinite(v.AsFloat())) return fail("Float cannot represent non numeric value");
        if (std::trunc(v.AsFloat()) == v.AsFloat() && std::fabs(v.AsFloat()) < 9.0e15)
          return nlohmann::ordered_json(static_cast<std::int64_t>(v.AsFloat()));
        return nlohmann::ordered_json(v.AsFloat());
      case K::kBool: return nlohmann::ordered_json(v.AsBool() ? 1 : 0);
      case K::kString:
        if (auto d = ParseDouble(v.AsString())) return nlohmann::ordered_json(*d);
        return fail(fmt::format("Float cannot represent non numeric value: {}", shown()));
      default: return fail(fmt::format("Float cannot represent non numeric value: {}", shown()));
    }
  }
  if (n == "String" || n == "ID") {
    switch (v.kind()) {
      case K::kString: return nlohmann::ordered_json(v.AsString());
      case K::kInt: return nlohmann::ordered_json(std::to_string(v.AsInt()));
      case K::kFloat:
        if (n == "String") return nlohmann::ordered_json(JsNumber(v.AsFloat()));
        if (std::trunc(v.AsFloat()) == v.AsFloat()) return nlohmann::ordered_json(JsNumber(v.AsFloat()));
        break;
      case K::kBool:
        if (n == "String") return nlohmann::ordered_json(v.AsBool() ? "true" : "false");
        break;
      default: break;
    }
    return fail(fmt::format("{} cannot represent value: {}", n, shown()));
  }
  if (n == "Boolean") {
    switch (v.kind()) {
      case K::kBool: return nlohmann::ordered_json(v.AsBool());
      case K::kInt: return nlohmann::ordered_json(v.AsInt() != 0);
      case K::kFloat:
        if (std::isfinite(v.AsFloat())) return nlohmann::ordered_json(v.AsFloat() != 0);
        break;
      default: break;
    }
    return fail(fmt::format("Boolean cannot represent a non boolean value: {}", shown()));
  }
  return fail("unknown scalar");
}

}  // namespace zv::platform::graphql
