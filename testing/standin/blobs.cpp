// The repository server's binaries over the repository folder, as the
// replicator reads and writes them: the transfer check, a file or byte
// ranges of it by SHA-256, storage information by path, and deploy by PUT.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commons/crypto/primitives/encoding.h"
#include "platform/core/path.h"
#include "testing/standin/internal.h"

namespace zv::testing::standin {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr std::size_t kMaxPartsRequest = 1 << 20;
constexpr std::uint64_t kMaxDeployBytes = 256ull << 20;

void Reply(http::ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  if (!content_type.empty()) w.Headers().Set("Content-Type", content_type);
  w.WriteHeader(status);
  (void)w.Write(body);
}

void NotFound(http::ResponseWriter& w) { Reply(w, 404, "application/json", ErrorBody("NOT_FOUND", "File not found")); }

std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return commons::crypto::primitives::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::optional<std::string> ReadWhole(const std::string& file) {
  // In blocks, not character by character: benchmarks serve files of a GiB.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char block[1 << 16];
  while (in.read(block, sizeof(block)) || in.gcount() > 0) out.append(block, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return out;
}

// The repository path `repo_path` below `folder` when it names no "." or
// ".." segment and no empty one; "" otherwise.
std::string Below(const std::string& folder, std::string_view repo_path) {
  if (folder.empty() || repo_path.empty()) return "";
  for (std::string_view rest = repo_path;;) {
    const auto slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return "";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return zv::path::Join({folder, std::string(repo_path)});
}

// The content of the folder's file whose SHA-256 is `sha256`.
std::optional<std::string> BySha256(const std::string& folder, std::string_view sha256) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto data = ReadWhole(it->path().string());
    if (data && Sha256Hex(*data) == sha256) return data;
  }
  return std::nullopt;
}

std::string StripLeadingSlash(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

}  // namespace

void AddBlobRoutes(http::RouteGroup g, Standin::State* s, std::function<bool(std::string_view authorization)> bearer_signed,
                   std::function<bool(std::string_view authorization)> authorized) {
  g.Handle("GET", "/api/replicator/authorized",
           [bearer_signed](http::ResponseWriter& w, http::Request& r) {
             if (bearer_signed(r.Headers().Get("Authorization"))) return Reply(w, 200, "", "");
             Reply(w, 401, "text/plain", "not allowed to replicate");
           });
  auto guarded = [authorized](http::Handler h) {
    return [authorized, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      if (!authorized(r.Headers().Get("Authorization"))) {
        return Reply(w, 401, "application/json", ErrorBody("UNAUTHORIZED", "Bad credentials"));
      }
      h(w, r);
    };
  };
  g.Handle("GET", "/api/binary/services/file/:sha256", guarded([s](http::ResponseWriter& w, http::Request& r) {
             auto data = BySha256(s->opts.repository_folder, r.Param("sha256"));
             if (!data) return NotFound(w);
             Reply(w, 200, "application/octet-stream", *data);
           }));
  g.Handle("POST", "/api/binary/services/parts/:sha256", guarded([s](http::ResponseWriter& w, http::Request& r) {
             auto body = r.Body().ReadAll(kMaxPartsRequest);
             if (!body) return Reply(w, 400, "application/json", ErrorBody("BAD_REQUEST", body.error().Text()));
             auto req = json::parse(*body, nullptr, false);
             if (req.is_discarded() || !req.contains("parts") || !req["parts"].is_array()) {
               return Reply(w, 400, "application/json", ErrorBody("BAD_REQUEST", "invalid body"));
             }
             auto data = BySha256(s->opts.repository_folder, r.Param("sha256"));
             if (!data) return NotFound(w);
             std::string out;
             for (const auto& part : req["parts"]) {
               const auto start = std::clamp<std::int64_t>(part.value("start", std::int64_t{0}), 0, data->size());
               const auto end = std::clamp<std::int64_t>(part.value("end", std::int64_t{0}), start, data->size());
               out.append(*data, static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
             }
             Reply(w, 200, "application/octet-stream", out);
           }));
  g.Handle("GET", "/api/storage/*path", guarded([s](http::ResponseWriter& w, http::Request& r) {
             const std::string file = Below(s->opts.repository_folder, StripLeadingSlash(r.Param("path")));
             auto data = file.empty() ? std::nullopt : ReadWhole(file);
             if (!data) return NotFound(w);
             json info = {{"path", "/" + StripLeadingSlash(r.Param("path"))},
                          {"size", std::to_string(data->size())},
                          {"checksums", {{"sha256", Sha256Hex(*data)}}}};
             Reply(w, 200, "application/json", info.dump());
           }));
  g.Handle("PUT", "/*path", guarded([s](http::ResponseWriter& w, http::Request& r) {
             const std::string file = Below(s->opts.repository_folder, StripLeadingSlash(r.Param("path")));
             if (file.empty()) return Reply(w, 400, "application/json", ErrorBody("BAD_REQUEST", "invalid path"));
             auto body = r.Body().ReadAll(kMaxDeployBytes);
             if (!body) return Reply(w, 400, "application/json", ErrorBody("BAD_REQUEST", body.error().Text()));
             std::error_code ec;
             fs::create_directories(fs::path(file).parent_path(), ec);
             std::ofstream(file, std::ios::binary | std::ios::trunc) << *body;
             Reply(w, 201, "application/json", json{{"path", StripLeadingSlash(r.Param("path"))}}.dump());
           }));
}

}  // namespace zv::testing::standin
