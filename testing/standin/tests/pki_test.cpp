#include "testing/standin/pki.h"

#include <gtest/gtest.h>

namespace zv::testing::standin {
namespace {

TEST(ValidDnsNameTest, AcceptsHostNamesOnly) {
  struct Case {
    const char* name;
    bool ok;
  };
  for (const auto& c : {Case{"localhost", true}, Case{"peer-1.example.com", true}, Case{"*.example.com", true},
                        Case{"", false}, Case{"a..b", false}, Case{".a", false}, Case{"a.", false},
                        Case{"a,IP:1.2.3.4", false}, Case{"a b", false}, Case{"a*.b", false},
                        Case{"a\nb", false}}) {
    EXPECT_EQ(ValidDnsName(c.name), c.ok) << c.name;
  }
  EXPECT_FALSE(ValidDnsName(std::string(64, 'a')));
  EXPECT_TRUE(ValidDnsName(std::string(63, 'a')));
}

}  // namespace
}  // namespace zv::testing::standin
