#include <nlohmann/json.hpp>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/byteutil/byteutil.h"
#include "platform/format/format.h"
#include "replicator/log/log.h"
#include "replicator/store/store.h"

namespace zv::replicator::store {
namespace {

namespace io = zv::platform::io;
namespace byteutil = zv::p2p::common::byteutil;
using json = nlohmann::json;

// The storage answer is a small JSON record.
constexpr std::size_t kMaxStorageAnswer = 1 << 20;

bool Success(int status) { return status >= 200 && status < 300; }

// Reads up to one piece from `in`; fewer bytes only at the end of the stream.
zv::Result<std::string> FillPiece(io::ReadCloser& in) {
  std::string piece(static_cast<std::size_t>(byteutil::kPieceSize), '\0');
  auto n = io::ReadFull(in, piece);
  if (!n) return zv::Fail(n.error());
  piece.resize(*n);
  return piece;
}

}  // namespace

zv::Result<services::Response> DepotrixBlobStore::Call(const std::string& method, const std::string& url,
                                                       services::BodyFactory body,
                                                       std::map<std::string, std::string> headers) {
  headers["Authorization"] = "Bearer " + dtx_->GetAccessToken();  // read for each attempt
  return client_->DoRequest(method, url, std::move(body), headers, 0);
}

zv::Result<services::Response> DepotrixBlobStore::DoDepotrixRequest(const Attempt& attempt) {
  auto resp = attempt();
  if (!resp) return zv::Fail(zv::Errorf("depotrix http request failed: %v", resp.error()));
  if (resp->status == 401 || resp->status == 403) {
    log::Get()->Warnf("Request was not authorized (status %d).\ntrying to refresh access token before aborting...",
                      resp->status);
    (void)resp->body->Close();
    if (auto st = dtx_->Reload(); !st) {
      return zv::Fail(zv::Errorf("Failed to reload depotrix config from file\n%v", st.error()));
    }
    resp = attempt();
    if (!resp) return zv::Fail(zv::Errorf("Can't make http request: %v", resp.error()));
    if (Success(resp->status)) {
      log::Get()->Info("Token was reloaded successfully");
    } else {
      log::Get()->Error("Reloading the token didn't help. request is still unauthorized");
    }
  }
  // Only a 2xx answer carries the blob: a redirect's page is not its bytes.
  if (!Success(resp->status)) {
    (void)resp->body->Close();
    return zv::Fail(zv::Errorf("depotrix blob store request: failed with status: %d", resp->status));
  }
  return resp;
}

zv::Result<std::unique_ptr<BlobStream>> DepotrixBlobStore::GetBinary(const zv::Context&, const std::string& checksum) {
  if (auto st = CheckChecksum(checksum); !st) return zv::Fail(st.error());
  const std::string url = dtx_->GetBaseUrl() + "/api/binary/services/file/" + checksum;
  auto resp = DoDepotrixRequest([&] { return Call("GET", url, nullptr, {}); });
  if (!resp) return zv::Fail(zv::Errorf("can't get binary from blob store: %v", resp.error()));
  return std::move(resp->body);
}

zv::Result<std::unique_ptr<BlobStream>> DepotrixBlobStore::GetBinaryParts(const zv::Context&,
                                                                          const std::string& checksum,
                                                                          const std::vector<BlobPart>& parts) {
  if (auto st = CheckChecksum(checksum); !st) return zv::Fail(st.error());
  if (auto st = CheckRanges(parts); !st) return zv::Fail(st.error());
  json ranges = json::array();
  for (const auto& p : parts) ranges.push_back({{"start", p.Start}, {"end", p.End}});
  const std::string body = json{{"parts", std::move(ranges)}}.dump();
  const std::string url = dtx_->GetBaseUrl() + "/api/binary/services/parts/" + checksum;
  auto resp = DoDepotrixRequest([&] {
    return Call("POST", url, [body] { return zv::Result<std::unique_ptr<io::ReadCloser>>(io::StringReader(body)); },
                {{"Content-Type", "application/json"}});
  });
  if (!resp) return zv::Fail(zv::Errorf("can't Get Binary parts blob store: %v", resp.error()));
  return std::move(resp->body);
}

zv::Result<std::unique_ptr<BlobStream>> DepotrixBlobStore::GetBinaryPartsByPathOrChecksum(
    const zv::Context& ctx, const std::string& checksum, const std::string&, const std::vector<BlobPart>& parts) {
  return GetBinaryParts(ctx, checksum, parts);
}

zv::Status DepotrixBlobStore::StoreBinary(const zv::Context&, const std::string& checksum, const std::string& repo_path,
                                          const std::string& local_path) {
  (void)checksum;  // the repository server computes its own
  if (auto st = CheckRepoPath(repo_path); !st) return zv::Fail(st.error());
  const std::string url = dtx_->GetBaseUrl() + "/" + EscapePath(repo_path);
  auto body = [local_path]() -> zv::Result<std::unique_ptr<io::ReadCloser>> {
    auto file = io::OpenFile(local_path);
    if (!file) return zv::Fail(zv::Errorf("can't open file for storing: %s - %v", local_path, file.error()));
    return file;
  };
  auto resp = DoDepotrixRequest([&] { return Call("PUT", url, body, {}); });
  if (!resp) return zv::Fail(zv::Errorf("can't store binary: %v", resp.error()));
  (void)resp->body->Close();
  return zv::Ok();
}

zv::Result<FileInfo> DepotrixBlobStore::FileInfoByPath(const zv::Context& ctx, const std::string& path,
                                                       const PieceProcessor& processor) {
  if (auto st = CheckRepoPath(path); !st) return zv::Fail(st.error());
  std::string_view relative = path;
  if (relative.starts_with("/")) relative.remove_prefix(1);
  const std::string url = dtx_->GetBaseUrl() + "/api/storage/" + EscapePath(relative);
  auto resp = DoDepotrixRequest([&] { return Call("GET", url, nullptr, {}); });
  if (!resp) return zv::Fail(zv::Errorf("can't get file info from depotrix: %+v", resp.error().Text()));
  auto text = io::ReadAll(*resp->body, kMaxStorageAnswer);
  (void)resp->body->Close();
  if (!text) return zv::Fail(text.error());

  const json answer = json::parse(*text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return zv::Fail(zv::Error("can't decode the storage answer: not a JSON object"));
  }
  const auto size_it = answer.find("size");
  const std::string size_text = size_it != answer.end() && size_it->is_string() ? size_it->get<std::string>() : "";
  std::string sha256;
  if (auto c = answer.find("checksums"); c != answer.end() && c->is_object()) {
    if (auto s = c->find("sha256"); s != c->end() && s->is_string()) sha256 = s->get<std::string>();
  }
  FileInfo info;
  if (!size_text.empty()) {
    std::size_t used = 0;
    try {
      info.Size = std::stoll(size_text, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != size_text.size() || info.Size < 0) {
      return zv::Fail(zv::Errorf("can't read the size %q of the storage answer", size_text));
    }
  }

  // The pieces: the whole blob is read once, one 2 MiB piece at a time.
  auto blob = GetBinary(ctx, sha256);
  if (!blob) return zv::Fail(blob.error());
  auto raw = commons::crypto::primitives::HexDecode(sha256);
  if (!raw) {
    (void)(*blob)->Close();
    return zv::Fail(raw.error());
  }
  info.Checksum = *raw;
  const std::int64_t count = byteutil::PieceCount(info.Size);
  for (std::int64_t n = 0; n < count; ++n) {
    auto piece = FillPiece(**blob);
    if (!piece) {
      (void)(*blob)->Close();
      return zv::Fail(piece.error());
    }
    if (piece->empty()) break;
    MetaPiece meta{byteutil::Crc32Bytes(byteutil::CalcCrc32(*piece)), static_cast<std::int64_t>(piece->size())};
    if (processor) processor(info.Checksum, n, meta, *piece);
    const bool short_piece = piece->size() < static_cast<std::size_t>(byteutil::kPieceSize);
    info.Pieces.emplace(n, std::move(meta));
    if (short_piece) break;
  }
  if (auto st = (*blob)->Close(); !st) return zv::Fail(st.error());
  return info;
}

}  // namespace zv::replicator::store
