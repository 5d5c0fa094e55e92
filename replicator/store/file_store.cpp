#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "platform/format/format.h"
#include "platform/fs/fs.h"
#include "replicator/store/store.h"

namespace zv::replicator::store {
namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

// Reads ranges of one open file one after another; owns the descriptor.
class SectionsStream final : public zv::platform::io::DirectReadCloser {
 public:
  SectionsStream(int fd, std::vector<BlobPart> parts) : fd_(fd), parts_(std::move(parts)) {}
  ~SectionsStream() override { (void)Close(); }

  zv::Result<std::size_t> ReadInto(std::span<char> out) override {
    while (index_ < parts_.size()) {
      const BlobPart& p = parts_[index_];
      const std::int64_t at = p.Start + offset_;
      if (at >= p.End) {
        Next();
        continue;
      }
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), p.End - at));
      ssize_t n;
      do {
        n = ::pread(fd_, out.data(), want, at);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return zv::Fail(zv::SystemError("read", "", errno));
      if (n == 0) {  // the file ends inside this range: on to the next one
        Next();
        continue;
      }
      offset_ += n;
      return static_cast<std::size_t>(n);
    }
    return std::size_t{0};
  }

  zv::Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return zv::Ok();
  }

 private:
  void Next() {
    ++index_;
    offset_ = 0;
  }
  int fd_;
  std::vector<BlobPart> parts_;
  std::size_t index_ = 0;
  std::int64_t offset_ = 0;
};

zv::Result<int> OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  return fd;
}

zv::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zv::Fail(zv::SystemError("write", "", errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return zv::Ok();
}

// A name no checksum can take: checksums are hexadecimal only.
std::string TempName() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return zv::format::Sprintf(".upload-%016x", rng());
}

}  // namespace

zv::Result<FileInfo> FileBlobStore::FileInfoByPath(const zv::Context&, const std::string&, const PieceProcessor&) {
  return FileInfo{};
}

zv::Result<std::unique_ptr<BlobStream>> FileBlobStore::GetBinary(const zv::Context&, const std::string& checksum) {
  if (auto st = CheckChecksum(checksum); !st) return zv::Fail(st.error());
  return zv::platform::io::OpenFile(base_path_ + "/" + checksum);
}

zv::Result<std::unique_ptr<BlobStream>> FileBlobStore::GetBinaryParts(const zv::Context&, const std::string& checksum,
                                                                      const std::vector<BlobPart>& parts) {
  if (auto st = CheckChecksum(checksum); !st) return zv::Fail(st.error());
  if (auto st = CheckRanges(parts); !st) return zv::Fail(st.error());
  auto fd = OpenRead(base_path_ + "/" + checksum);
  if (!fd) return zv::Fail(fd.error());
  return std::make_unique<SectionsStream>(*fd, parts);
}

zv::Result<std::unique_ptr<BlobStream>> FileBlobStore::GetBinaryPartsByPathOrChecksum(
    const zv::Context& ctx, const std::string& checksum, const std::string&, const std::vector<BlobPart>& parts) {
  return GetBinaryParts(ctx, checksum, parts);
}

zv::Status FileBlobStore::StoreBinary(const zv::Context&, const std::string& checksum, const std::string&,
                                      const std::string& local_path) {
  if (auto st = CheckChecksum(checksum); !st) return zv::Fail(st.error());
  auto src = OpenRead(local_path);
  if (!src) return zv::Fail(zv::Errorf("failed to open file '%s' to store in binary store: %v", local_path, src.error()));
  const std::string tmp = base_path_ + "/" + TempName();
  const int dst = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (dst < 0) {
    const int err = errno;
    ::close(*src);
    return zv::Fail(zv::SystemError("open", tmp, err));
  }
  auto fail = [&](const zv::Error& err) {
    ::close(*src);
    ::close(dst);
    ::unlink(tmp.c_str());
    return zv::Fail(err);
  };
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(*src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(zv::Errorf("failed to copy binary with checksum '%s' to blob store: %v", checksum,
                             zv::SystemError("read", local_path, errno)));
    }
    if (n == 0) break;
    if (auto st = WriteAll(dst, std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
      return fail(zv::Errorf("failed to copy binary with checksum '%s' to blob store: %v", checksum, st.error()));
    }
  }
  if (::fsync(dst) != 0) return fail(zv::SystemError("fsync", tmp, errno));
  ::close(*src);
  ::close(dst);
  return Publish(tmp, checksum);
}

zv::Status FileBlobStore::StoreBinaryFile(const zv::Context& ctx, const std::string& checksum,
                                          const std::string& repo_path, const std::string& local_path) {
  if (auto st = CheckChecksum(checksum); !st) return zv::Fail(st.error());
  const std::string tmp = base_path_ + "/" + TempName();
  // Another file system, or one without links (or no such file): a copy,
  // which also tells what is wrong.
  if (::link(local_path.c_str(), tmp.c_str()) != 0) return StoreBinary(ctx, checksum, repo_path, local_path);
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const auto err = zv::SystemError(fd < 0 ? "open" : "fsync", tmp, errno);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return zv::Fail(err);
  }
  ::close(fd);
  return Publish(tmp, checksum);
}

zv::Status FileBlobStore::Publish(const std::string& tmp, const std::string& checksum) {
  const std::string target = base_path_ + "/" + checksum;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return zv::Fail(zv::SystemError("rename", tmp, err));
  }
  // The rename itself reaches the disk with the folder; a blob whose name
  // may not survive a crash is not reported stored.
  return platform::fs::SyncDir(base_path_);
}

}  // namespace zv::replicator::store
