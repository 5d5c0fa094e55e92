// Pieces of the metrics text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "commons/metrics/model/metric.h"

namespace zv::commons::metrics {

// The shortest decimal text that reads back as `v`: plain when its decimal
// exponent is in [-4, 5], otherwise scientific with a signed exponent of at
// least two digits (0.05, 12345.5, 1e-05, 1e+06).
std::string FormatValue(double v);

// "{a="x",b="2"}" with keys sorted; empty for no labels. Backslashes, double
// quotes and line feeds in values are escaped.
std::string labelsToString(const std::map<std::string, model::LabelValue>& labels);

// The name suffix and type word of a type ("_bytes", "gauge"); each empty
// when the type has none.
struct TypeText {
  std::string_view suffix;
  std::string_view word;
};
TypeText parseType(model::MetricType type);

}  // namespace zv::commons::metrics
