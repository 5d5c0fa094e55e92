#include "commons/utils/panicutil/panicutil.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace zv::commons::utils::panicutil {

void DoOrPanicWithMessage(std::string_view message, const std::function<zv::Status()>& fn) {
  auto st = fn();
  if (st) return;
  // Without a message the cause stands alone, not behind ": ".
  std::string text = message.empty() ? std::string() : std::string(message) + ": ";
  text += st.error().Text();
  text += "\n";
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // Other threads may still run: no destructors.
  ::_exit(2);
}

}  // namespace zv::commons::utils::panicutil
