#include "commons/sysconfig/value.h"

#include "platform/format/format.h"

namespace zv::commons::sysconfig {

const std::string& Value::Str() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&data_);
  return s != nullptr ? *s : kEmpty;
}

namespace {

std::string NumberText(const Value& v, double d) { return format::FormatFloat(d, 'g', -1, v.IsFloat32() ? 32 : 64); }

template <class Join>
std::string Text(const Value& v, Join join) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<X, double>) {
          return NumberText(v, x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else {
          return join(x);
        }
      },
      v.data());
}

}  // namespace

std::string ValueText(const Value& v) {
  return Text(v, [](const Value::List& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      out += list[i].IsNull() ? "" : ValueText(list[i]);
    }
    return out;
  });
}

std::string ValueDisplay(const Value& v) {
  return Text(v, [](const Value::List& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ' ';
      out += ValueDisplay(list[i]);
    }
    return out + "]";
  });
}

std::string ValueTypeName(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return "nil";
        else if constexpr (std::is_same_v<X, bool>) return "bool";
        else if constexpr (std::is_same_v<X, std::int64_t>) return "int";
        else if constexpr (std::is_same_v<X, std::uint64_t>) return "uint64";
        else if constexpr (std::is_same_v<X, double>) return "float64";
        else if constexpr (std::is_same_v<X, std::string>) return "string";
        else return "[]interface {}";
      },
      v.data());
}

}  // namespace zv::commons::sysconfig
