#include "commons/log/process.h"
#include "platform/fs/fs.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace zv::commons::log::internal {

zv::Status WriteFd(int fd, std::string_view text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (const int err = platform::fs::WriteAll(fd, text); err != 0) {
    return zv::Fail(zv::SystemError("write", fd == 1 ? "/dev/stdout" : "/dev/stderr", err));
  }
  return zv::Ok();
}

std::string CurrentStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    std::string frame = symbols ? symbols.get()[i] : "?";
    // "binary(_ZN2zv3FooEv+0x1a) [0x...]": demangle the name between "(" and "+".
    const auto open = frame.find('(');
    const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(frame.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && name) frame = frame.substr(0, open + 1) + name.get() + frame.substr(plus);
    }
    out += frame;
    if (i + 1 < n) out += '\n';
  }
  return out;
}

void ExitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zv::commons::log::internal
