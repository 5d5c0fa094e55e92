// One value of one metrics provider.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace zv::commons::metrics::model {

// Selects a metric's name suffix and type word. Values other than these
// behave like MetricTypeNone.
enum MetricType : std::int32_t {
  MetricTypeNone = 0,     // no suffix, no type line
  MetricTypeBytes = 1,    // "_bytes", gauge
  MetricTypeCount = 2,    // "_total", gauge
  MetricTypeRatio = 3,    // "_ratio", gauge
  MetricTypeSeconds = 4,  // "_seconds", gauge
  MetricTypeCounter = 5,  // "_total", counter
};

// A label's value: printed in its default text form.
using LabelValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Metric {
  double Value = 0;
  std::map<std::string, LabelValue> Labels;  // printed sorted by key
  std::string Name;                          // may be empty
  MetricType Type = MetricTypeNone;
  std::string Description;                   // may be empty
};

}  // namespace zv::commons::metrics::model
