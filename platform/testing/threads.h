// The number of threads this process has now, for tests that check that an
// object adds no thread per call.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zv::platform::testing {

// Threads whose name does not start with `skip_prefix` (none left out when
// it is empty): a test leaves out the threads of a stand-in it runs in the
// same process this way.
inline int ThreadCount(std::string_view skip_prefix = {}) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (!skip_prefix.empty()) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with(skip_prefix)) continue;
    }
    ++n;
  }
  return n;
}

}  // namespace zv::platform::testing
