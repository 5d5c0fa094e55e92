// The counting operator new (platform/core/heap_objects.cpp) is in the two
// programs that report rt_memstats_heap_objects_total and in no other: the
// router, the replicator and the peer keep the C++ library's allocator.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Whether `program` defines operator new(std::size_t) itself, from the
// symbol table that nm prints ("<address> T _Znwm").
bool DefinesOperatorNew(const std::string& program, std::string* error) {
  const std::string command = std::string(ZV_NM) + " --defined-only '" + program + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
  if (!out) {
    *error = "cannot run " + command;
    return false;
  }
  bool found = false;
  std::size_t lines = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, out.get()) != nullptr) {
    ++lines;
    const std::string l(line);
    if (l.ends_with(" T _Znwm\n")) found = true;
  }
  if (lines < 100) *error = "nm printed " + std::to_string(lines) + " lines for " + program;
  return found;
}

TEST(AllocatorTest, OnlyTheProgramsThatCountObjectsReplaceOperatorNew) {
  const struct {
    const char* program;
    bool counts;
  } cases[] = {
      {ZV_METADATA_BINARY, true}, {ZV_EVENT_BINARY, true}, {ZV_ROUTER_BINARY, false},
      {ZV_REPLICATOR_BINARY, false}, {ZV_PEER_BINARY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::string error;
    EXPECT_EQ(DefinesOperatorNew(c.program, &error), c.counts);
    EXPECT_EQ(error, "");
  }
}

}  // namespace
