// The repository server's path tokens: for a file of the repository folder,
// a short-lived token whose scope names the SHA-1 of the file's path.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>

#include "accessclient/utils/ulidutils/ulid.h"
#include "commons/crypto/primitives/encoding.h"
#include "platform/core/path.h"
#include "testing/standin/internal.h"

namespace zv::testing::standin {
namespace {

namespace http = platform::http;
using json = nlohmann::ordered_json;

constexpr std::size_t kMaxTokenRequest = 64 << 10;
constexpr std::int64_t kPathTokenSeconds = 3600;

std::string Sha1Hex(std::string_view text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return commons::crypto::primitives::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

void Reply(http::ResponseWriter& w, int status, const std::string& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The file of `repo_path` under `folder`, or "" when there is none or the
// path would leave the folder.
std::string FileOf(const std::string& folder, const std::string& repo_path) {
  if (folder.empty() || repo_path.empty() || repo_path.front() == '/') return "";
  for (std::string_view rest = repo_path; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem == ".." || elem == "." || elem.empty()) return "";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string file = zv::path::Join({folder, repo_path});
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return file;
}

void PathToken(Standin::State* s, http::ResponseWriter& w, http::Request& r, bool by_filename,
               const std::function<bool(std::string_view)>& authorized) {
  if (!authorized(r.Headers().Get("Authorization"))) {
    return Reply(w, 401, ErrorBody("UNAUTHORIZED", "Bad credentials"));
  }
  auto body = r.Body().ReadAll(kMaxTokenRequest);
  if (!body) return Reply(w, 400, ErrorBody("BAD_REQUEST", body.error().Text()));
  auto req = json::parse(*body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return Reply(w, 400, ErrorBody("BAD_REQUEST", "invalid body"));
  auto text = [&](const char* key) {
    auto it = req.find(key);
    return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string path = by_filename ? text("repoKey") + "/" + text("filename") : text("path");
  if (FileOf(s->opts.repository_folder, path).empty()) {
    return Reply(w, 404, ErrorBody("NOT_FOUND", "File not found"));
  }
  const std::int64_t now = NowSeconds();
  json claims = {{"sub", s->repo_id + "/users/path-token"},
                 {"scp", "path.checksum:" + Sha1Hex(path) + ":read api:*"},
                 {"aud", "zvdp@*"},
                 {"iss", s->repo_id},
                 {"exp", now + kPathTokenSeconds},
                 {"iat", now},
                 {"jti", accessclient::utils::ulidutils::New().String()},
                 {"ext", req.dump()}};
  auto token = s->Mint(claims);
  if (!token) return Reply(w, 500, ErrorBody("INTERNAL_ERROR", token.error().Text()));
  Reply(w, 200, json{{"token", *token}, {"path", path}}.dump());
}

// A repository file as the repository server serves it: anonymous reads
// are allowed, offered credentials must be valid.
void ServeFile(Standin::State* s, http::ResponseWriter& w, http::Request& r,
               const std::function<bool(std::string_view)>& authorized) {
  const std::string auth = r.Headers().Get("Authorization");
  if (!auth.empty() && !authorized(auth)) return Reply(w, 401, ErrorBody("UNAUTHORIZED", "Bad credentials"));
  std::string path(r.Param("repo"));
  path += r.Param("path");
  const std::string file = FileOf(s->opts.repository_folder, path);
  if (file.empty()) return Reply(w, 404, ErrorBody("NOT_FOUND", "File not found."));
  std::ifstream in(file, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.Method() == "HEAD") return w.WriteHeaderNow();
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0 || !w.Write(std::string_view(buf.data(), n))) break;
  }
}

}  // namespace

void AddRepositoryFileRoutes(platform::http::RouteGroup g, Standin::State* s,
                             std::function<bool(std::string_view authorization)> authorized) {
  for (const char* method : {"GET", "HEAD"}) {
    g.Handle(method, "/:repo/*path", [s, authorized](http::ResponseWriter& w, http::Request& r) {
      ServeFile(s, w, r, authorized);
    });
  }
}

void AddPathTokenRoutes(platform::http::RouteGroup g, Standin::State* s,
                        std::function<bool(std::string_view authorization)> authorized) {
  g.Handle("POST", "/api/security/token/path", [s, authorized](http::ResponseWriter& w, http::Request& r) {
    PathToken(s, w, r, false, authorized);
  });
  g.Handle("POST", "/api/security/token/filename", [s, authorized](http::ResponseWriter& w, http::Request& r) {
    PathToken(s, w, r, true, authorized);
  });
}

}  // namespace zv::testing::standin
