#include "p2p/client/handler/proxy/proxy.h"

#include <gtest/gtest.h>

#include "p2p/common/auth/http_error.h"

namespace zv::p2p::client::handler::proxy {
namespace {

TEST(Join, RemovesOneSlashOnEachSide) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"http://r/depotrix/", "/libs/a.jar", "http://r/depotrix/libs/a.jar"},
      {"http://r/depotrix", "libs/a.jar", "http://r/depotrix/libs/a.jar"},
      {"http://r//", "//x", "http://r///x"},
      {"", "x", "/x"},
  };
  for (const auto& [prefix, suffix, want] : cases) EXPECT_EQ(Join(prefix, suffix), want);
}

TEST(AppendHttp, AddsTheSchemeOnlyWhenMissing) {
  EXPECT_EQ(AppendHttp("https://h:1"), "https://h:1");
  EXPECT_EQ(AppendHttp("http://h"), "http://h");
  EXPECT_EQ(AppendHttp("10.0.0.1:8089"), "http://10.0.0.1:8089");
}

TEST(MountResponseStatus, MapsTheErrorKinds) {
  namespace he = common::httperror;
  const zv::Error cause("x");
  const std::pair<std::optional<zv::Error>, int> cases[] = {
      {std::nullopt, 200},
      {he::BadRequestError(cause), 400},
      {he::UnauthorizedError(cause), 401},
      {he::NotFoundError(cause), 404},
      {he::InternalServerError(cause), 500},
      {cause, 500},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(MountResponseStatus(err), want);
}

TEST(DescribeForLog, MasksCredentials) {
  http::Header h;
  h.Set("Authorization", "Basic c2VjcmV0");
  h.Set("Proxy-Authorization", "Bearer tok");
  h.Set("Cookie", "session=abc");
  h.Set("Accept", "*/*");
  http::Request r({"GET", "/api/v1/peer/download/a", 11}, h);
  const std::string line = DescribeForLog(r);
  for (const char* secret : {"c2VjcmV0", "tok", "abc"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_NE(line.find("Accept: */*"), std::string::npos) << line;
}

}  // namespace
}  // namespace zv::p2p::client::handler::proxy
