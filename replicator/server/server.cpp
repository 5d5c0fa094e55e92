#include "replicator/server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "platform/digest/sha256.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"
#include "replicator/log/log.h"
#include "replicator/server/internal.h"

namespace zv::replicator::server {

std::shared_ptr<std::mutex> TxLocks::For(const std::string& txid) {
  std::lock_guard lock(mu_);
  // Entries of finished transactions go as new ones come, so the map holds
  // no more than the finishes in progress and a few done.
  for (auto it = locks_.begin(); it != locks_.end();) {
    it = it->second.expired() ? locks_.erase(it) : std::next(it);
  }
  auto& weak = locks_[txid];
  auto strong = weak.lock();
  if (!strong) {
    strong = std::make_shared<std::mutex>();
    weak = strong;
  }
  return strong;
}

void Server::PostTraffic(const traffic::TrafficAction& action, std::string peer, std::string path,
                         std::int64_t bytes) const {
  if (!Traffic) return;
  Traffic(traffic::TrafficEvent{Context, action, std::move(peer), std::move(path), bytes});
}

std::shared_ptr<Server> NewServer(std::shared_ptr<store::BlobStore> blob_store,
                                  const config::ReplicatorInternalConfig& internal_config,
                                  std::shared_ptr<config::AppConfig> app_config,
                                  std::shared_ptr<store::BinaryInfoRepository> repository,
                                  std::shared_ptr<p2p::common::accesswrapper::TokenServiceWrapper> token_service,
                                  zv::Context ctx) {
  const std::string tx_dir = internal_config.GetTxDir();
  if (auto st = zv::platform::fs::MakeDirAll(tx_dir, 0700); !st) {
    log::Fatal("Could not create tx dir:", tx_dir, st.error().Text());
  }
  auto s = std::make_shared<Server>();
  s->Store = std::move(blob_store);
  s->TransactionsDir = tx_dir;
  if (app_config) {
    if (auto dtx = app_config->GetDtxConfig()) s->DepotrixBaseUrl = dtx->GetBaseUrl();
  }
  s->AuthenticationProvider = internal_config.GetAuthProvider();
  s->BinaryInfoRepository = std::move(repository);
  s->AppConfig = std::move(app_config);
  s->TokenService = std::move(token_service);
  s->Context = std::move(ctx);
  return s;
}

zv::Result<std::string> GenerateTxId(const blob::BlobInfo& new_version) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    return zv::Fail(zv::Errorf("failed to generate uuid for upload transaction: %v\n", zv::Error("no random bytes")));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string uuid;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += kHex[b[i] >> 4];
    uuid += kHex[b[i] & 0xf];
  }
  return zv::format::Sprintf("%s-%s", new_version.Checksum, uuid);
}

namespace internal {

std::optional<std::string> AssertTxid(zv::platform::http::ResponseWriter& w, const zv::platform::http::Request& r) {
  std::string txid = r.Headers().Get("X-Zvrp-Txid");
  if (txid.empty()) {
    log::Get()->Error("Transaction ID header missing from request. url: ", r.Target());
    AnswerEmpty(w, 400);
    return std::nullopt;
  }
  if (txid == "." || txid == ".." || txid.find('/') != std::string::npos || txid.find('\0') != std::string::npos) {
    log::Get()->Error("Transaction ID header is not a single path element. url: ", r.Target());
    AnswerEmpty(w, 400);
    return std::nullopt;
  }
  return txid;
}

blob::ByteSource BodySource(zv::platform::http::Request& r) {
  return [&body = r.Body()](std::span<char> out) { return body.Read(out); };
}

void AnswerEmpty(zv::platform::http::ResponseWriter& w, int status) {
  w.WriteHeader(status);
  w.WriteHeaderNow();
}

zv::Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1) return zv::Fail(zv::Error("no random bytes for a temporary name"));
    std::string name = zv::format::Sprintf("%s.%x", std::string(prefix), std::string(reinterpret_cast<char*>(r), 8));
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{fd, path};
    if (errno != EEXIST) return zv::Fail(zv::SystemError("open", path, errno));
  }
  return zv::Fail(zv::Error("no free temporary name in " + dir));
}

zv::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return zv::Ok();
  if (errno == ENOENT) {
    log::Get()->Debugf("Ignoring error during Rename: %v\n", zv::SystemError("rename", from, errno).Text());
    return zv::Ok();
  }
  return zv::Fail(zv::SystemError("rename", from, errno));
}

zv::Status WritePartFile(const std::string& temp_dir, const std::string& final_path, std::string_view data) {
  auto slash = final_path.rfind('/');
  auto tmp = CreateTempFile(temp_dir, final_path.substr(slash + 1));
  if (!tmp) return zv::Fail(tmp.error());
  int err = zv::platform::fs::WriteAll(tmp->fd, data);
  if (::close(tmp->fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp->path.c_str());
    return zv::Fail(zv::SystemError("write", tmp->path, err));
  }
  auto st = Rename(tmp->path, final_path);
  if (!st) ::unlink(tmp->path.c_str());
  return st;
}

zv::Result<std::string> HashFile(const std::string& path) {
  auto in = zv::platform::io::OpenFile(path);
  if (!in) return zv::Fail(in.error());
  zv::platform::digest::Sha256 sha;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    auto n = (*in)->ReadInto(std::span<char>(buf.get(), 1 << 20));
    if (!n) return zv::Fail(n.error());
    if (*n == 0) break;
    sha.Update(std::string_view(buf.get(), *n));
  }
  (void)(*in)->Close();  // read only
  return sha.HexDigest();
}

}  // namespace internal

}  // namespace zv::replicator::server
