#include "commons/newrelic/middleware/endpoints.h"

#include <gtest/gtest.h>

namespace zv::commons::newrelic::middleware {
namespace {

TEST(EndpointsTest, PatternsCutBeforeTheirParameters) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/items/:id", "/api/v1/items"},
      {"/api/v1/items/:id/parts/:n", "/api/v1/items"},
      {"/api-docs/*any", "/api-docs"},
      {"/:name", "/"},
      {"/*rest", "/"},
      {"/a:b", "/a"},
      {"/api/v1/metrics", "/api/v1/metrics"},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(CleanRoutePathFromParameters(pattern), want) << pattern;
}

TEST(EndpointsTest, RequestsAreNamedAfterTheMostSpecificEndpoint) {
  const auto endpoints = MetricEndpoints({"/api/v1/subscriptions", "/api/v1/subscriptions/:key",
                                          "/api/v1/subscriptions/test", "/api/v1/domains"});
  EXPECT_EQ(endpoints, (std::vector<std::string>{"/api/v1/subscriptions/test", "/api/v1/subscriptions",
                                                 "/api/v1/domains"}));
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/subscriptions/abc", "GET /api/v1/subscriptions"},
      {"/api/v1/subscriptions/test", "GET /api/v1/subscriptions/test"},
      {"/api/v1/domains", "GET /api/v1/domains"},
      {"/api/v1/other", "GET UNMAPPED_ENDPOINT"},
      {"", "GET UNMAPPED_ENDPOINT"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(MetricName(endpoints, "GET", path), want) << path;
}

}  // namespace
}  // namespace zv::commons::newrelic::middleware
