// A small line-chart plotter: a series of values drawn with box-drawing
// characters on a grid of text lines, with the value of every line as a
// label left of the axis. Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zv::platform::textplot {

struct Options {
  std::size_t height = 10;  // lines above the lowest one; 0 means 1
  std::size_t width = 0;    // columns; 0 keeps the series' own length
  std::size_t offset = 3;   // columns taken by the labels and the axis
  std::string caption;      // printed under the chart when not empty
};

// Resamples `series` to `width` points by linear interpolation.
std::vector<double> Interpolate(const std::vector<double>& series, std::size_t width);

// The chart as lines joined by '\n' (no trailing newline). Values that are
// not finite count as 0. An empty series gives an empty text.
std::string Plot(const std::vector<double>& series, const Options& options);

}  // namespace zv::platform::textplot
