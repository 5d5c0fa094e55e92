// Route files of the file provider: parsed, their rules compiled into a
// route table, and a few requests matched against it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "platform/gantry/dynamic.h"
#include "platform/gantry/rules.h"

using namespace zv::platform::gantry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  auto cfg = ParseRouteFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) return 0;
  (void)ConfigurationToJson(*cfg);
  auto table = RouteTable::Build(*cfg, {"web"}, [](std::string_view) {});
  boost::beast::http::fields headers;
  headers.set("Host", "front.test");
  headers.set("X-Test", "1");
  const int ep = table->EntryPointIndex("web");
  for (std::string_view path : {"/", "/svc/a/b", "/old/x", "/%2e%2e/", "/a//b"}) {
    RouteMatch match;
    RequestView view{"GET", path, "front.test", &headers};
    (void)table->Match(ep, view, match);
  }
  return 0;
}
