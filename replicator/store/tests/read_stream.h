// Reads a store's answer whole in tests, closing the stream.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "replicator/store/store.h"

namespace zv::replicator::store::testing {

inline std::string Read(zv::Result<std::unique_ptr<BlobStream>> stream) {
  EXPECT_TRUE(stream.has_value()) << stream.error().Text();
  if (!stream) return "";
  auto all = zv::platform::io::ReadAll(**stream, 1 << 26);
  (void)(*stream)->Close();
  EXPECT_TRUE(all.has_value());
  return all.value_or("");
}

}  // namespace zv::replicator::store::testing
