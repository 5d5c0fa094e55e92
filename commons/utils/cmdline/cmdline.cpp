#include "commons/utils/cmdline/cmdline.h"

#include <cstdio>
#include <string>

namespace zv::commons::utils::cmdline {
namespace {

int UsageError(std::string_view message, std::string_view set_name, std::string_view description) {
  std::string text(message);
  if (!text.empty()) text += "\n";
  text += "Usage of " + std::string(set_name) + ":\n  -version\n    \t" + std::string(description) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 2;
}

}  // namespace

std::optional<bool> ParseVersionFlag(int argc, char** argv, std::string_view set_name, std::string_view description,
                                     int& exit_status) {
  auto fail = [&](std::string_view message) -> std::optional<bool> {
    exit_status = UsageError(message, set_name, description);
    return std::nullopt;
  };
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "-") break;  // first non-option
    if (arg == "--") break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg.empty() || arg[0] == '-' || arg[0] == '=') return fail("bad flag syntax: " + std::string(argv[i]));
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    if (name == "h" || name == "help") return fail("");
    if (name != "version") return fail("flag provided but not defined: -" + std::string(name));
    if (eq == std::string_view::npos) {
      version = true;
      continue;
    }
    const std::string_view value = arg.substr(eq + 1);
    if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
      version = true;
    } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
               value == "False") {
      version = false;
    } else {
      return fail("invalid boolean value \"" + std::string(value) + "\" for -version: parse error");
    }
  }
  return version;
}

}  // namespace zv::commons::utils::cmdline
