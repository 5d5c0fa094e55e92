#include "commons/metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/format/format.h"

namespace zv::commons::metrics {

namespace {

std::string LabelValueText(const model::LabelValue& v) {
  return std::visit([](const auto& x) -> std::string { return zv::format::Sprintf("%v", x); }, v);
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, in scientific form: "d[.ddd]e±XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  if (exp < -4 || exp > 5) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return out;
  }
  const auto int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits.substr(0, int_len));
    out.push_back('.');
    out.append(digits.substr(int_len));
  }
  return out;
}

std::string labelsToString(const std::map<std::string, model::LabelValue>& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out.push_back(',');
    first = false;
    out.append(key);
    out.append("=\"");
    // Outside text (an error message) must not be able to end the value.
    AppendEscaped(out, LabelValueText(value));
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

TypeText parseType(model::MetricType type) {
  switch (type) {
    case model::MetricTypeBytes: return {"_bytes", "gauge"};
    case model::MetricTypeCount: return {"_total", "gauge"};
    case model::MetricTypeRatio: return {"_ratio", "gauge"};
    case model::MetricTypeSeconds: return {"_seconds", "gauge"};
    case model::MetricTypeCounter: return {"_total", "counter"};
    default: return {"", ""};
  }
}

}  // namespace zv::commons::metrics
