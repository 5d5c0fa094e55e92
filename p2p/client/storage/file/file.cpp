#include "p2p/client/storage/file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "p2p/common/byteutil/byteutil.h"
#include "platform/format/format.h"

namespace zv::p2p::client::storage::file {
namespace {

using common::byteutil::kPieceSize;

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

zv::Result<int> Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return zv::Fail(zv::Errorf("failed to open file: %+v", zv::SystemError("open", path, errno)));
  }
  return fd;
}

// Reads up to one piece at `offset` into `buf`; returns the bytes read and
// whether the end of the file was reached.
struct ReadResult {
  std::size_t n = 0;
  bool eof = false;
};
zv::Result<ReadResult> ReadPiece(int fd, const std::string& path, std::int64_t offset, std::string& buf) {
  buf.resize(kPieceSize);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<std::int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return zv::Fail(zv::SystemError("read", path, errno));
    }
    if (r == 0) {
      buf.resize(got);
      return ReadResult{got, true};
    }
    got += static_cast<std::size_t>(r);
  }
  return ReadResult{got, false};
}

// Reads pieces 0.. up to `limit`; `fresh` gives each piece a buffer of its own.
zv::Status ReadPieces(const zv::Context& ctx, const std::string& path, std::int64_t limit, bool fresh,
                      const PieceFunc& fn) {
  auto fd = Open(path);
  if (!fd) return zv::Fail(fd.error());
  Fd guard(*fd);
  std::string buf;
  for (std::int64_t number = 0; number < limit; ++number) {
    if (fresh) buf = std::string();
    auto r = ReadPiece(guard.get(), path, number * kPieceSize, buf);
    if (!r) return zv::Fail(r.error());
    if (r->n == 0) break;
    if (auto st = fn(ctx, buf, number); !st) return st;
    if (r->eof) break;
  }
  return zv::Ok();
}

}  // namespace

zv::Status DoOnFullFileInOrder(const zv::Context& ctx, const std::string& path, const PieceFunc& fn) {
  return ReadPieces(ctx, path, INT64_MAX, false, fn);
}

zv::Status StreamFileInPieces(const zv::Context& ctx, const std::string& path, std::int64_t pieces,
                              const PieceFunc& fn) {
  return ReadPieces(ctx, path, pieces, true, fn);
}

zv::Result<Checksums> CalcChecksums(const zv::Context& ctx, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return zv::Fail(zv::Error("sha256 init failed"));
  Checksums out;
  auto st = DoOnFullFileInOrder(ctx, path, [&](const zv::Context&, std::string& piece, std::int64_t number) {
    EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
    out.Pieces[number] = common::store::MetaPiece{
        common::byteutil::Crc32Bytes(common::byteutil::CalcCrc32(piece)), static_cast<std::int64_t>(piece.size())};
    out.Size += static_cast<std::int64_t>(piece.size());
    return zv::Ok();
  });
  if (!st) return zv::Fail(st.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  out.Sha256.assign(reinterpret_cast<const char*>(digest), len);
  return out;
}

}  // namespace zv::p2p::client::storage::file
