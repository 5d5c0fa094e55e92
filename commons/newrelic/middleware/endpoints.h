// The names of APM transactions, made from a server's routes: each route
// pattern cut before its parameters is an endpoint, and a request is named
// after the first endpoint its path starts with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::commons::newrelic::middleware {

// The endpoint of one route pattern: cut at the first "/*" past the first
// character, then at the first "*", at the first "/:" past the first
// character and at the first ":" ("/api/v1/items/:id" gives "/api/v1/items").
std::string CleanRoutePathFromParameters(std::string pattern);

// The endpoints of `patterns`, without duplicates, longest first, so that
// the most specific endpoint names a path.
std::vector<std::string> MetricEndpoints(const std::vector<std::string>& patterns);

// "<method> <endpoint>" for the first of `endpoints` that `path` starts
// with, else "<method> UNMAPPED_ENDPOINT" (also for an empty path).
std::string MetricName(const std::vector<std::string>& endpoints, std::string_view method, std::string_view path);

}  // namespace zv::commons::newrelic::middleware
