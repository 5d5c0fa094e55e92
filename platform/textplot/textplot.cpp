#include "platform/textplot/textplot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zv::platform::textplot {

std::vector<double> Interpolate(const std::vector<double>& series, std::size_t width) {
  if (series.empty() || width == 0) return series;
  std::vector<double> out(width);
  if (width == 1 || series.size() == 1) {
    std::fill(out.begin(), out.end(), series.front());
    if (width > 1) out.back() = series.back();
    return out;
  }
  const double step = static_cast<double>(series.size() - 1) / static_cast<double>(width - 1);
  for (std::size_t i = 0; i < width; ++i) {
    const double pos = step * static_cast<double>(i);
    const auto lo = std::min(static_cast<std::size_t>(pos), series.size() - 1);
    const auto hi = std::min(lo + 1, series.size() - 1);
    const double frac = pos - static_cast<double>(lo);
    out[i] = series[lo] + (series[hi] - series[lo]) * frac;
  }
  return out;
}

std::string Plot(const std::vector<double>& input, const Options& options) {
  if (input.empty()) return {};
  std::vector<double> data = Interpolate(input, options.width);
  for (double& v : data) {
    if (!std::isfinite(v)) v = 0;
  }
  const auto [min_it, max_it] = std::minmax_element(data.begin(), data.end());
  const double lo = *min_it;
  const double hi = *max_it;
  const int rows = static_cast<int>(std::max<std::size_t>(options.height, 1));
  const double ratio = hi > lo ? rows / (hi - lo) : 0;
  const int lo_row = static_cast<int>(std::lround(lo * ratio));
  auto level = [&](double v) { return static_cast<int>(std::lround(v * ratio)) - lo_row; };  // 0..rows

  const std::size_t offset = std::max<std::size_t>(options.offset, 1);
  const std::size_t cols = offset + data.size();
  // Each cell holds one (possibly multi-byte) character.
  std::vector<std::vector<std::string>> grid(static_cast<std::size_t>(rows) + 1,
                                             std::vector<std::string>(cols, " "));
  auto cell = [&](int lvl, std::size_t col) -> std::string& {
    return grid[static_cast<std::size_t>(rows - lvl)][col];
  };

  // Labels and axis.
  const int label_width = static_cast<int>(offset) - 1;
  for (int lvl = 0; lvl <= rows; ++lvl) {
    const double value = ratio > 0 ? lo + (hi - lo) * lvl / rows : lo;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%*.2f", label_width > 0 ? label_width : 1, value);
    std::string label = buf;
    if (label.size() > offset - 1) label = label.substr(label.size() - (offset - 1));
    auto& row = grid[static_cast<std::size_t>(rows - lvl)];
    for (std::size_t i = 0; i < label.size(); ++i) row[i] = std::string(1, label[i]);
    row[offset - 1] = "┤";
  }
  cell(level(data[0]), offset - 1) = "┼";

  for (std::size_t x = 0; x + 1 < data.size(); ++x) {
    const int y0 = level(data[x]);
    const int y1 = level(data[x + 1]);
    const std::size_t col = offset + x;
    if (y0 == y1) {
      cell(y0, col) = "─";
      continue;
    }
    cell(y0, col) = y1 > y0 ? "╯" : "╮";
    cell(y1, col) = y1 > y0 ? "╭" : "╰";
    for (int y = std::min(y0, y1) + 1; y < std::max(y0, y1); ++y) cell(y, col) = "│";
  }
  if (data.size() == 1) cell(level(data[0]), offset) = "─";

  std::string out;
  for (std::size_t r = 0; r < grid.size(); ++r) {
    std::string line;
    for (const auto& c : grid[r]) line += c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (r > 0) out += '\n';
    out += line;
  }
  if (!options.caption.empty()) {
    out += '\n';
    out += std::string(offset, ' ');
    out += options.caption;
  }
  return out;
}

}  // namespace zv::platform::textplot
