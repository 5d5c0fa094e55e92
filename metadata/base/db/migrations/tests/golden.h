// Golden files of the migration tests: compared with what a test produced,
// or rewritten from it when ZV_UPDATE_GOLDEN=1 is set (then reviewed).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zv::metadata::base::db::migrations::testing {

inline void ExpectGolden(const std::string& name, const std::string& actual) {
  std::string path = std::string(ZV_MIGRATIONS_TESTDATA) + "/" + name;
  const char* update = std::getenv("ZV_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), actual) << "golden file " << path << " differs";
}

}  // namespace zv::metadata::base::db::migrations::testing
