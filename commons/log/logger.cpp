#include "commons/log/logger.h"
#include "platform/strings/strings.h"

#include <array>
#include <cctype>

namespace zv::commons::log {

namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn",
                                                         "error", "fatal", "panic"};

class NullLogger final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }
  void Log(Level, const zv::Context&, const FormatText&, zv::format::Args) override {}
};

}  // namespace

Level ParseLevel(std::string_view text) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (platform::strings::EqualFoldAscii(text, kLevelNames[i])) return static_cast<Level>(i);
  }
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  const auto i = static_cast<size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : std::string_view("info");
}

std::shared_ptr<Logger> NilLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<NullLogger>();
  return logger;
}

}  // namespace zv::commons::log
