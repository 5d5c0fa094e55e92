// The API description as the program serves it: valid for swagger-cli,
// clean for redocly's lint, and describing exactly the route table (every
// route with its path parameters, the bearer token on the routes that refuse
// a request without one, no fixed host). A route added without its
// description fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "metadata/base/assets.h"
#include "metadata/rest/router/tests/routes_fixture.h"
#include "platform/testing/temp_dir.h"
#include "testing/process/process.h"

namespace zv::metadata::rest::router {
namespace {

namespace fs = std::filesystem;
namespace proc = zv::testing::process;
using json = nlohmann::json;

struct ToolRun {
  int status = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

class DescriptionTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // What GET /api-docs/v1/... serves, version stamped in.
    auto assets = base::NewAssetsBearer();
    auto names = assets->FindAll("api");
    ASSERT_TRUE(names) << names.error().Text();
    for (const auto& name : *names) {
      auto text = assets->ReadString("api/" + name);
      ASSERT_TRUE(text) << name;
      const fs::path file = fs::path(dir_.Path()) / "api" / name;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << *text;
    }
    index_ = dir_.Path() + "/api/v1/index.yaml";
    ASSERT_TRUE(fs::exists(index_));
  }

  // Runs a tool of the npm tools folder; a tool that is missing fails the
  // test (scripts/install-deps installs them).
  ToolRun Tool(const std::string& path, std::vector<std::string> args) {
    if (!fs::exists(path)) {
      ADD_FAILURE() << path << " is missing: run scripts/install-deps";
      return {};
    }
    args.insert(args.begin(), path);
    proc::Options o;
    o.argv = std::move(args);
    // Nothing leaves the machine; the tools keep their caches here.
    o.env = {"HOME=" + dir_.Path(), "REDOCLY_TELEMETRY=off", "REDOCLY_SUPPRESS_UPDATE_NOTICE=true",
             "NO_COLOR=1"};
    const std::string log = dir_.Path() + "/tool-" + std::to_string(++runs_);
    o.log_path = log + ".out";
    o.err_path = log + ".err";
    std::string error;
    auto p = proc::Process::Start(o, &error);
    if (!p) {
      ADD_FAILURE() << error;
      return {};
    }
    auto status = p->Wait(std::chrono::seconds(120));
    return {status.value_or(-1), p->Log(), p->Err()};
  }

  // The whole description with every reference resolved.
  json Bundled() {
    const std::string out = dir_.Path() + "/bundled.json";
    auto r = Tool(ZV_SWAGGER_CLI, {"bundle", "--dereference", "--type", "json", "--outfile", out, index_});
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    std::ifstream in(out);
    return json::parse(in, nullptr, false);
  }

  platform::testing::TempDir dir_{"zv-api-description"};
  std::string index_;
  int runs_ = 0;
};

TEST_F(DescriptionTest, SwaggerCliFindsItValid) {
  auto r = Tool(ZV_SWAGGER_CLI, {"validate", index_});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("is valid"), std::string::npos) << r.output;
}

TEST_F(DescriptionTest, RedoclyLintFindsNoProblem) {
  // The recommended rules; only the licence (which this API does not name) is
  // left out.
  auto r = Tool(ZV_REDOCLY, {"lint", "--config", ZV_REDOCLY_CONFIG, "--format", "json", index_});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  // The report alone is on standard output.
  const json report = json::parse(r.output, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.output << r.errors;
  EXPECT_EQ(report["totals"]["errors"], 0) << r.output;
  EXPECT_EQ(report["totals"]["warnings"], 0) << r.output;
  EXPECT_EQ(report["totals"]["ignored"], 0) << r.output;
}

// "/api/v1/packages/:pkgid" as the description writes it; the catch-all
// "*any" stays as it is.
std::string DescribedPath(const std::string& pattern) {
  std::string out;
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t end = std::min(pattern.find('/', at + 1), pattern.size());
    std::string seg = pattern.substr(at, end - at);
    if (seg.size() > 1 && seg[1] == ':') seg = "/{" + seg.substr(2) + "}";
    out += seg;
    at = end;
  }
  return out;
}

// A request path for the pattern: parameters filled, the catch-all an index.
std::string SampleTarget(const std::string& pattern) {
  std::string out;
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t end = std::min(pattern.find('/', at + 1), pattern.size());
    std::string seg = pattern.substr(at, end - at);
    if (seg.size() > 1 && seg[1] == ':') seg = "/x";
    if (seg.size() > 1 && seg[1] == '*') seg = "/index.html";
    out += seg;
    at = end;
  }
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST_F(DescriptionTest, DescribesEveryRouteAndNothingElse) {
  const json doc = Bundled();
  ASSERT_TRUE(doc.is_object());
  // The server is wherever the description was fetched from.
  EXPECT_FALSE(doc.contains("host"));
  EXPECT_FALSE(doc.contains("schemes"));
  ASSERT_EQ(doc["securityDefinitions"]["bearer"], (json{{"type", "apiKey"},
                                                        {"in", "header"},
                                                        {"name", "Authorization"},
                                                        {"description", "An access token as \"Bearer <token>\"."}}));
  ASSERT_GE(routes_.registered.size(), 23u);

  std::set<std::pair<std::string, std::string>> described;  // path, method
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      if (method != "parameters") described.insert({path, method});
    }
  }
  std::set<std::pair<std::string, std::string>> matched;
  for (const auto& route : routes_.registered) {
    SCOPED_TRACE(route.method + " " + route.pattern);
    const std::string method = Lower(route.method);
    std::vector<std::string> paths;
    if (const auto star = route.pattern.find("/*"); star != std::string::npos) {
      // A catch-all is described by the files it serves.
      const std::string head = route.pattern.substr(0, star + 1);
      for (const auto& [path, m] : described) {
        if (m == method && path.rfind(head, 0) == 0) paths.push_back(path);
      }
    } else if (described.count({DescribedPath(route.pattern), method})) {
      paths.push_back(DescribedPath(route.pattern));
    }
    ASSERT_FALSE(paths.empty()) << "the route has no description";

    // A route that refuses a caller without a token says it needs one.
    const bool needsToken = Call(route.method, SampleTarget(route.pattern), "").first == 401;
    for (const auto& path : paths) {
      SCOPED_TRACE(path);
      matched.insert({path, method});
      const json& item = doc["paths"][path];
      const json& op = item[method];
      const json security = op.contains("security") ? op["security"] : doc["security"];
      EXPECT_EQ(security, needsToken ? json::parse(R"([{"bearer": []}])") : json::array());
      EXPECT_TRUE(op.contains("operationId"));
      // Every path parameter is declared, on the path or on the operation.
      std::set<std::string> declared;
      for (const json* list : {&item, &op}) {
        for (const auto& p : list->value("parameters", json::array())) {
          if (p["in"] == "path" && p.value("required", false)) declared.insert(p["name"]);
        }
      }
      for (std::size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
        const std::string name = path.substr(open + 1, path.find('}', open) - open - 1);
        EXPECT_TRUE(declared.count(name)) << "path parameter " << name << " is not declared";
      }
    }
  }
  // Nothing is described that the program does not serve.
  for (const auto& d : described) EXPECT_TRUE(matched.count(d)) << d.second << " " << d.first << " is no route";
}

TEST_F(DescriptionTest, TheSupportBundleNamesTheHeadersItNeeds) {
  const json doc = Bundled();
  std::set<std::string> headers;
  for (const auto& p : doc["paths"]["/api/v1/system/support/bundle/{id}"]["put"]["parameters"]) {
    if (p["in"] == "header" && p.value("required", false)) headers.insert(p["name"]);
  }
  EXPECT_EQ(headers, (std::set<std::string>{"X-Zorvik-Service-Id", "X-Zorvik-Node-Id"}));
}

}  // namespace
}  // namespace zv::metadata::rest::router
