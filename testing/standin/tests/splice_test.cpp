#include "testing/standin/splice.h"

#include <gtest/gtest.h>

namespace zv::testing::standin {
namespace {

TEST(ClassifyTest, TellsHttp2PrefaceFromHttp1) {
  struct Case {
    std::string head;
    std::optional<Protocol> want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n", Protocol::kHttp1},
      {"P", std::nullopt},
      {"POST /x HTTP/1.1", Protocol::kHttp1},  // differs from the preface at its second byte
      {"PRI * HTTP/2.0\r\n", std::nullopt},
      {std::string(kHttp2Preface), Protocol::kHttp2},
      {"PRI * HTTP/2.0\r\n\r\nXX", Protocol::kHttp1},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.head), c.want) << c.head;
}

}  // namespace
}  // namespace zv::testing::standin
