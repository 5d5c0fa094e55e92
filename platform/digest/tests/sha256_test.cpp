#include "platform/digest/sha256.h"

#include <gtest/gtest.h>

namespace zv::platform::digest {
namespace {

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  // Starts afresh after a digest.
  EXPECT_EQ(h.HexDigest(), Sha256Hex(""));
}

}  // namespace
}  // namespace zv::platform::digest
