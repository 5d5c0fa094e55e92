// The repository server's path tokens: a short-lived token for one file that
// the repository server issues on the user's own credentials, and that
// AssertDownloadPathMatchToken later checks. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "p2p/common/auth/authentication.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/http/client/client.h"

namespace zv::p2p::common::depotrix {

struct PathTokenFilePathRequest {
  std::string path;
  std::int64_t expiresIn = 3600;
};
struct PathTokenFilenameRequest {
  std::string repoKey;
  std::string filename;
  std::int64_t expiresIn = 3600;
};
using PathTokenRequest = std::variant<PathTokenFilePathRequest, PathTokenFilenameRequest>;

struct PathToken {
  std::string token;
  std::string path;
};

inline constexpr std::string_view kFilePathTarget = "/api/security/token/path";
inline constexpr std::string_view kFilenameTarget = "/api/security/token/filename";
// Answers are read up to this size; a token answer is a few hundred bytes.
inline constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;
// A token request ends after this long, or when the caller's context ends.
inline constexpr std::chrono::seconds kRequestTimeout{60};

class Client {
 public:
  virtual ~Client() = default;
  // POSTs `request` as JSON to the base URL + `target` with `auth_header` as
  // "Authorization". Failures are UnauthorizedError (401), NotFoundError
  // (404) or InternalServerError (anything else). `auth_header` never
  // appears in an error or a log line.
  virtual zv::Result<PathToken> GetToken(const zv::Context& ctx, const PathTokenRequest& request,
                                         const std::string& auth_header, std::string_view target) = 0;
};

// Base URL from GetDepotrixUrl, at most GetHttpClientMaxConnections
// connections, no proxy, the platform's CAs. `options` overrides the HTTP
// settings for tests (the base URL and limits above are always applied).
std::shared_ptr<Client> NewClient(const zv::Context& ctx, config::LoggerBearer& loggers,
                                  const config::CommonConfig& cfg,
                                  zv::platform::http::ClientOptions options = {});

class PeerAuthService : public authentication::CommonAuthService {
 public:
  virtual zv::Result<PathToken> GenerateTokenForBlob(const zv::Context& ctx, const std::string& repo_key,
                                                     const std::string& filename, const std::string& auth_header) = 0;
  virtual zv::Result<PathToken> GenerateTokenForFilePath(const zv::Context& ctx, const std::string& file_path,
                                                         const std::string& auth_header) = 0;
};

std::shared_ptr<PeerAuthService> NewPeerAuthService(const config::CommonConfig& cfg, config::LoggerBearer& loggers,
                                                    std::shared_ptr<accesswrapper::AccessWrapper> access,
                                                    std::shared_ptr<Client> client);

// The request's JSON body, keys in order.
std::string EncodeRequest(const PathTokenRequest& request);
// Reads a 200 answer's body.
zv::Result<PathToken> DecodeAnswer(std::string_view body);

}  // namespace zv::p2p::common::depotrix
