// Prints what Usable() answers for the process it runs in.
#include <cstdio>

#include "platform/cpus/cpus.h"

int main() {
  std::printf("%d\n", zv::platform::cpus::Usable());
  return 0;
}
