// Runs the three-level query (200 packages x 10 versions x 5 files) over
// in-memory data for a number of seconds on one thread and prints
// "<queries per second> <answer bytes>".
// Usage: zv_bench_graphql <schema.graphql> <query.graphql> [seconds]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/graphql/executor.h"

namespace gql = zv::platform::graphql;

namespace {

std::string Read(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The same data as reference_bench.js builds.
gql::Value Data() {
  gql::List packages;
  for (int i = 0; i < 200; ++i) {
    gql::List versions;
    for (int j = 0; j < 10; ++j) {
      gql::List files;
      for (int k = 0; k < 5; ++k)
        files.push_back(gql::Record{{"name", "file-" + std::to_string(k) + ".bin"},
                                    {"size", std::to_string(k * 100)},
                                    {"sha256", "sha-" + std::to_string(i) + "-" + std::to_string(j) + "-" + std::to_string(k)}});
      versions.push_back(gql::Record{{"name", std::to_string(i) + "." + std::to_string(j) + ".0"},
                                     {"size", std::to_string(1024 * j)},
                                     {"files", gql::Value(std::move(files))}});
    }
    packages.push_back(gql::Record{{"name", "pkg-" + std::to_string(i)},
                                   {"description", "Package number " + std::to_string(i)},
                                   {"versions", gql::Value(std::move(versions))}});
  }
  return gql::Value(std::move(packages));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s schema.graphql query.graphql [seconds]\n", argv[0]);
    return 2;
  }
  double seconds = argc > 3 ? std::stod(argv[3]) : 3;
  gql::Value data = Data();
  gql::SchemaBuilder b(Read(argv[1]));
  b.Resolve("Query", "packages", [data](const gql::ResolveParams&) -> gql::FieldResult { return data; });
  auto schema = b.Build();
  if (!schema) {
    std::fprintf(stderr, "%s\n", schema.error().Text().c_str());
    return 1;
  }
  gql::Executor exec(*schema, {});
  std::string query = Read(argv[2]);
  gql::Request req;
  req.query = query;
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  long count = 0;
  std::size_t bytes = 0;
  while (Clock::now() < until) {
    std::string text = exec.Execute(req).ToText();
    bytes = text.size();
    ++count;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.1f %zu\n", count / elapsed, bytes);
  return 0;
}
