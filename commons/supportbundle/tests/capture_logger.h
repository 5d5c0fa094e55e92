// A logger that keeps every formatted line, for checking what a bundle
// reported.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "platform/format/format.h"

namespace zv::commons::supportbundle::testing {

class CaptureLogger final : public log::Logger {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Log(log::Level, const zv::Context&, const log::FormatText& format, zv::format::Args args) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(zv::format::Vsprintf(format.text, args));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines holding `needle`.
  std::vector<std::string> Matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zv::commons::supportbundle::testing
