// A logger that keeps every line it is given, formatted, for tests that check
// what was logged. Every level is enabled. Safe to share between threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/logger.h"
#include "platform/format/format.h"

namespace zv::commons::log::testing {

class RecordingLogger final : public Logger {
 public:
  bool Enabled(Level) const override { return true; }
  void Log(Level level, const zv::Context&, const FormatText& format, zv::format::Args args) override {
    std::string text = zv::format::Vsprintf(format.text, args);
    std::lock_guard<std::mutex> lock(mu_);
    levels_.push_back(level);
    lines_.push_back(std::move(text));
  }

  // The formatted texts, oldest first.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The level of each line of Lines().
  std::vector<Level> Levels() const {
    std::lock_guard<std::mutex> lock(mu_);
    return levels_;
  }
  // Each line as "<level name> <text>", as "debug Master key resolved".
  std::vector<std::string> LeveledLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i) out.push_back(std::string(LevelName(levels_[i])) + " " + lines_[i]);
    return out;
  }
  // The texts holding `needle`.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  // Whether some leveled line holds `text`, which may start with the level.
  bool Has(std::string_view text) const {
    for (const auto& l : LeveledLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // All leveled lines, one per line, for failure messages.
  std::string All() const {
    std::string out;
    for (const auto& l : LeveledLines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Level> levels_;
  std::vector<std::string> lines_;
};

}  // namespace zv::commons::log::testing
