// A temporary product home for the metadata service's bearers: the home
// bearer over it, system.yaml written so that a watcher sees every change, and the environment overrides the tests
// depend on cleared.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "commons/sysconfig/testing/product_home.h"
#include "metadata/base/home.h"

namespace zv::metadata::base::testing {

class MetadataHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZV_SHARED_NODE_ID", "ZV_METADATA_LOGGING_APPLICATION_LEVEL",
                             "ZV_SHARED_SECURITY_MASTERKEY", "ZV_SHARED_SECURITY_JOINKEY"}) {
      env_.Unset(name);
    }
    auto home = NewHomeDirBearer("");
    ASSERT_TRUE(home.has_value()) << home.error().Text();
    home_ = *home;
  }

  // Writes system.yaml with a modification time later than any before.
  void WriteConfig(const std::string& yaml) { writer_.Write(dir_.ConfigFile(), yaml); }

  // Polls `cond` until it holds or a generous deadline passes.
  static bool Eventually(const std::function<bool()>& cond) {
    return commons::sysconfig::testing::Eventually(cond, std::chrono::seconds(60));
  }

  commons::sysconfig::testing::TempProductHome dir_;
  commons::sysconfig::testing::ScopedEnv env_;
  std::shared_ptr<const HomeDirBearer> home_;

 private:
  commons::sysconfig::testing::NewerWriter writer_;
};

}  // namespace zv::metadata::base::testing
