// The finish of a transfer: every part of the new version is joined in
// order, from its uploaded file or from the version the target holds, while
// the result is hashed, and a result that matches the new checksum is
// stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "platform/digest/sha256.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"
#include "replicator/blob/records.h"
#include "replicator/log/log.h"
#include "replicator/server/internal.h"
#include "replicator/server/server.h"
#include "replicator/stream/stream.h"
#include "replicator/utils/utils.h"

namespace zv::replicator::server {

namespace fs = std::filesystem;
namespace http = zv::platform::http;
namespace io = zv::platform::io;

namespace {

// The assembled file is built in segments of at most this many bytes, each
// read with one store request at most; a few readers fill the next segments
// while earlier ones are hashed and written, so that the digest, which must
// see every byte in order, never waits for a disk or a store. A multiple of
// kDirectAlign, so that every segment but the last may go to the disk
// straight from its buffer.
constexpr std::int64_t kSegmentBytes = 10 << 20;
// Offsets, lengths and buffer addresses of writes around the page cache
// are multiples of this (the largest logical block size of common disks).
constexpr std::size_t kDirectAlign = 4096;
static_assert(kSegmentBytes % kDirectAlign == 0);
constexpr std::size_t kSegmentSlots = 4;  // segments held in memory at once
constexpr int kSegmentReaders = 3;

// Bytes of the assembled file and where they come from: a part file of the
// transaction, or (`file` empty) a range of the existing blob.
struct Piece {
  const blob::Part* part = nullptr;  // the new version's part, for messages
  std::string file;
  std::int64_t offset = 0;  // in the part file or in the existing blob
  std::int64_t length = 0;
};

struct Segment {
  std::int64_t at = 0;  // offset in the assembled file
  std::int64_t size = 0;
  std::vector<Piece> pieces;
};

struct Plan {
  std::vector<Segment> segments;
  std::int64_t total = 0;
  std::int64_t shared_bytes = 0;  // of all parts shared with the existing version
};

// Where each part of the new version comes from, in list order: its file in
// the transaction directory when it was uploaded, else the same part of the
// existing blob. A part found in neither fails before anything is read.
zv::Result<Plan> PlanAssembly(const blob::BlobInfo& new_version, const blob::BlobInfo& existing,
                              const std::string& tx_dir) {
  // A copy of the existing version's list: Intersect sorts its receiver.
  auto mine = std::make_shared<blob::Parts>(*existing.Parts);
  auto shared = mine->Intersect(*new_version.Parts);
  std::map<std::string, blob::PartRef> shared_by_sum;
  for (const auto& p : shared->PartsList) shared_by_sum.try_emplace(p->Checksum, p);

  Plan plan;
  plan.shared_bytes = shared->Size();
  Segment current;
  auto close_segment = [&] {
    if (!current.pieces.empty()) plan.segments.push_back(std::move(current));
    current = Segment{plan.total, 0, {}};
  };
  for (const auto& p : new_version.Parts->PartsList) {
    Piece piece{p.get(), {}, 0, 0};
    const std::string path = tx_dir + "/" + p->Checksum;
    log::Get()->Debug("Writing to New Part Path:", path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      piece.file = path;
      piece.length = st.st_size;
    } else if (auto it = shared_by_sum.find(p->Checksum); it != shared_by_sum.end()) {
      piece.offset = it->second->Start;
      piece.length = it->second->Size();
    } else {
      log::Get()->Errorf("new part '%s' does not exists in the transaction folder", p->Checksum);
      return zv::Fail(zv::Errorf("new part '%s' does not exit in the transaction folder", p->Checksum));
    }
    // A part longer than what the current segment has room for goes on in
    // the next ones.
    while (piece.length > 0) {
      if (current.size >= kSegmentBytes) close_segment();
      Piece cut = piece;
      cut.length = std::min(piece.length, kSegmentBytes - current.size);
      current.pieces.push_back(cut);
      current.size += cut.length;
      plan.total += cut.length;
      piece.offset += cut.length;
      piece.length -= cut.length;
    }
  }
  close_segment();
  return plan;
}

// Fills exactly `out` from the stream.
zv::Status ReadExactly(io::ReadCloser& in, std::span<char> out) {
  auto got = io::ReadFull(in, out);
  if (!got) return zv::Fail(got.error());
  if (*got < out.size()) return zv::Fail(zv::Error("unexpected EOF"));
  return zv::Ok();
}

// Fills exactly `out` from the piece's part file, failing with the message
// of the step that failed.
zv::Status ReadFileRange(const Piece& piece, std::span<char> out) {
  const int fd = ::open(piece.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return zv::Fail(zv::Errorf("failed to open new part path '%s' file: %v", piece.part->Checksum,
                               zv::SystemError("open", piece.file, errno)));
  }
  std::int64_t at = piece.offset;
  zv::Status result = zv::Ok();
  while (!out.empty()) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = zv::Fail(zv::Errorf("failed to copy new part '%s' to the new assembled file: %v", piece.part->Checksum,
                                   n < 0 ? zv::SystemError("read", piece.file, errno) : zv::Error("unexpected EOF")));
      break;
    }
    out = out.subspan(static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  return result;
}

// Reads the bytes of one segment into `buf`; its shared ranges come from
// one store request.
zv::Status ReadSegment(const Segment& seg, const blob::BlobInfo& existing, store::BlobStore& blob_store, char* buf) {
  std::vector<store::BlobPart> ranges;
  std::string ranges_text;
  for (const auto& piece : seg.pieces) {
    if (!piece.file.empty()) continue;
    ranges.push_back({piece.offset, piece.offset + piece.length});
    ranges_text += zv::format::Sprintf("{%d %d}", piece.offset, piece.offset + piece.length);
  }
  std::unique_ptr<store::BlobStream> shared;
  if (!ranges.empty()) {
    log::Get()->Debug("Downloading from local:", ranges_text);
    auto in = blob_store.GetBinaryParts(zv::Context::Background(), existing.Checksum, ranges);
    if (!in) {
      log::Get()->Error("problem when getting bulk files from blobstore, checksum: ", existing.Checksum);
      return zv::Fail(in.error());
    }
    shared = std::move(*in);
  }
  zv::Status result = zv::Ok();
  std::span<char> out(buf, static_cast<std::size_t>(seg.size));
  for (const auto& piece : seg.pieces) {
    auto dst = out.first(static_cast<std::size_t>(piece.length));
    out = out.subspan(dst.size());
    if (!piece.file.empty()) {
      result = ReadFileRange(piece, dst);
    } else if (result = ReadExactly(*shared, dst); !result) {
      result = zv::Fail(zv::Errorf("failed to copy new part '%s' to the new assembled file: %v", piece.part->Checksum,
                                   result.error()));
    }
    if (!result) break;
  }
  if (shared) (void)shared->Close();  // read only
  return result;
}

// pwrite of all of `data` at `at`: 0, or the errno of the failure.
int WriteAt(int fd, std::span<const char> data, std::int64_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data = data.subspan(static_cast<std::size_t>(n));
    at += n;
  }
  return 0;
}

// The result file: `fd` for every write, and, when the file is to stay on
// the disk, `direct` (-1 when none) opened around the page cache, for the
// aligned bulk of each segment. Bytes written so go to the disk once, with
// no page of the cache to fill and write back; a file system that refuses
// them turns it off, and the rest goes through `fd` with its writes started
// early.
struct ResultFile {
  int fd = -1;
  int direct = -1;
  bool write_back = false;
};

zv::Status WriteSegment(ResultFile& out, std::span<const char> data, std::int64_t at) {
  const auto fail = [](int err) { return zv::Fail(zv::SystemError("write", "result file", err)); };
  if (out.direct >= 0 && at % static_cast<std::int64_t>(kDirectAlign) == 0) {
    const std::size_t head = data.size() - data.size() % kDirectAlign;
    const int err = WriteAt(out.direct, data.first(head), at);
    if (err == 0) {
      data = data.subspan(head);
      at += static_cast<std::int64_t>(head);
    } else if (err == EINVAL) {
      out.direct = -1;  // closed by the caller; the whole segment goes through fd
    } else {
      return fail(err);
    }
  }
  if (data.empty()) return zv::Ok();
  if (const int err = WriteAt(out.fd, data, at); err != 0) return fail(err);
  // Only a hint: the final fsync of the store is what counts.
  if (out.write_back) (void)::sync_file_range(out.fd, at, static_cast<off64_t>(data.size()), SYNC_FILE_RANGE_WRITE);
  return zv::Ok();
}

struct FreeAligned {
  void operator()(char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char[], FreeAligned>;

// Writes the planned segments into the result file and returns the SHA-256
// of their bytes in order. Readers fill a few segment buffers ahead; one
// thread writes each segment at its offset while the calling thread hashes
// it; a buffer is read again once both are done with it. All threads are
// joined before it returns; the first failure stops every step.
zv::Result<std::string> WriteAndHash(const Plan& plan, const blob::BlobInfo& existing, store::BlobStore& blob_store,
                                     ResultFile& result) {
  const std::size_t n = plan.segments.size();
  const std::size_t slots = std::min(kSegmentSlots, n);
  std::int64_t largest = 0;
  for (const auto& seg : plan.segments) largest = std::max(largest, seg.size);
  const std::size_t buffer_bytes = (static_cast<std::size_t>(largest) + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  std::vector<AlignedBuffer> buffers;
  for (std::size_t i = 0; i < slots; ++i) {
    buffers.emplace_back(static_cast<char*>(std::aligned_alloc(kDirectAlign, buffer_bytes)));
    if (!buffers.back()) return zv::Fail(zv::Error("can't start the assembly: out of memory"));
  }

  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;                // guarded by mu: the next segment a reader takes
  std::size_t hashed = 0;              // guarded by mu: segments hashed, in order
  std::size_t written = 0;             // guarded by mu: segments written, in order
  std::vector<char> ready(n, 0);       // guarded by mu
  std::optional<zv::Error> error;      // guarded by mu
  auto fail = [&](zv::Error e) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(e);
    cv.notify_all();
  };
  auto step = [&](auto body) {
    return [&, body] {
      try {
        body();
      } catch (const std::exception& e) {  // no memory or the like: this assembly fails, the process goes on
        fail(zv::Error(e.what()));
      }
    };
  };
  // Waits until segment `k` is read; false once anything failed.
  auto wait_ready = [&](std::size_t k) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return error || ready[k]; });
    return !error;
  };
  auto read = step([&] {
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mu);
        if (error || next == n) return;
        k = next++;
        // The buffer is free once the segment it held before is hashed and written.
        cv.wait(lock, [&] { return error || k < slots || (hashed > k - slots && written > k - slots); });
        if (error) return;
      }
      if (auto st = ReadSegment(plan.segments[k], existing, blob_store, buffers[k % slots].get()); !st) {
        return fail(st.error());
      }
      std::lock_guard lock(mu);
      ready[k] = 1;
      cv.notify_all();
    }
  });
  auto write = step([&] {
    for (std::size_t k = 0; k < n; ++k) {
      if (!wait_ready(k)) return;
      const Segment& seg = plan.segments[k];
      auto data = std::span<const char>(buffers[k % slots].get(), static_cast<std::size_t>(seg.size));
      if (auto st = WriteSegment(result, data, seg.at); !st) {
        return fail(zv::Errorf("failed to copy new part '%s' to the new assembled file: %v",
                               seg.pieces.front().part->Checksum, st.error()));
      }
      std::lock_guard lock(mu);
      ++written;
      cv.notify_all();
    }
  });

  std::vector<std::thread> threads;
  try {
    if (n > 0) threads.emplace_back(write);
    for (int i = 0; i < kSegmentReaders && static_cast<std::size_t>(i) < n; ++i) threads.emplace_back(read);
  } catch (const std::system_error& e) {  // no thread to be had: this assembly fails
    fail(zv::Errorf("can't start the assembly: %s", e.what()));
  }
  zv::platform::digest::Sha256 sha;
  step([&] {
    for (std::size_t k = 0; k < n; ++k) {
      if (!wait_ready(k)) return;
      sha.Update(std::string_view(buffers[k % slots].get(), static_cast<std::size_t>(plan.segments[k].size)));
      std::lock_guard lock(mu);
      ++hashed;
      cv.notify_all();
    }
  })();
  for (auto& t : threads) t.join();
  if (error) return zv::Fail(*error);
  return sha.HexDigest();
}

// Removes the part files of the transaction that do not hash to their
// names, so that a resume sends them again.
void RemoveCorruptParts(const blob::BlobInfo& new_version, const std::string& tx_dir) {
  std::set<std::string> seen;
  for (const auto& p : new_version.Parts->PartsList) {
    if (!seen.insert(p->Checksum).second) continue;
    const std::string path = tx_dir + "/" + p->Checksum;
    auto got = internal::HashFile(path);
    if (got && *got != p->Checksum) {
      log::Get()->Warn("Removing corrupted part file ", path);
      ::unlink(path.c_str());
    }
  }
}

}  // namespace

zv::Result<std::string> Assemble(const blob::BlobInfo& new_version, const blob::BlobInfo& existing,
                                 store::BlobStore& blob_store, const std::string& tx_dir, bool write_back) {
  ::mkdir(tx_dir.c_str(), 0777);  // missing when nothing was uploaded; a failure shows when the result is opened
  auto plan = PlanAssembly(new_version, existing, tx_dir);
  if (!plan) return zv::Fail(plan.error());
  const std::string result_path = tx_dir + "/" + kAssembledName;
  // An earlier result may be a stored blob under a second name (the file
  // store keeps it by a link): a new one is a new file, never that one cut.
  ::unlink(result_path.c_str());
  int fd = ::open(result_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    auto e = zv::SystemError("open", result_path, errno);
    ::unlink(result_path.c_str());
    return zv::Fail(zv::Errorf("failed to open result file '%s': %v", result_path, e));
  }
  ResultFile result{fd, -1, write_back};
  if (write_back) result.direct = ::open(result_path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);  // -1: not here
  const int direct = result.direct;
  auto fail = [&](zv::Error e) -> zv::Result<std::string> {
    if (direct >= 0) ::close(direct);
    ::close(fd);
    ::unlink(result_path.c_str());
    return zv::Fail(std::move(e));
  };
  auto computed = WriteAndHash(*plan, existing, blob_store, result);
  if (!computed) return fail(computed.error());
  log::Get()->Infof("Copied total of %d bytes to the result file\n", plan->total);
  const double share =
      plan->total > 0 ? 100.0 * static_cast<double>(plan->shared_bytes) / static_cast<double>(plan->total) : 0.0;
  log::Get()->Infof("%d bytes from existing file (%.f%%)\n", plan->shared_bytes, share);
  if (*computed != new_version.Checksum) {
    RemoveCorruptParts(new_version, tx_dir);
    return fail(zv::Errorf("computed binary checksum '%s' differs from passed checksum '%s'", *computed,
                           new_version.Checksum));
  }
  if (direct >= 0 && ::close(direct) != 0) return fail(zv::SystemError("close", result_path, errno));
  if (::close(fd) != 0) {
    auto e = zv::SystemError("close", result_path, errno);
    ::unlink(result_path.c_str());
    return zv::Fail(e);
  }
  return result_path;
}

void Server::OnBlobUpload(http::ResponseWriter& w, http::Request& r) const {
  log::Get()->Info("Blob upload request from: ", r.Host());
  auto txid = internal::AssertTxid(w, r);
  if (!txid) return;
  const std::string tx_dir = TxDir(*txid);
  // Checksums become file names and store keys; ranges are read from the
  // store.
  auto req = blob::DecodeFinishUploadRequest(internal::BodySource(r), kMaxTransferJsonBytes);
  if (req) {
    if (auto st = blob::CheckBlobInfo(req->NewVersionBi, "new_version_bi"); !st) req = zv::Fail(st.error());
  }
  if (req) {
    if (auto st = blob::CheckBlobInfo(req->ExistingVersionBi, "existing_version_bi"); !st) req = zv::Fail(st.error());
  }
  if (!req) {
    log::Get()->Errorf("Failed to decode FinishUploadRequest msg for transaction %s: %v", *txid, req.error());
    return internal::AnswerEmpty(w, 400);
  }

  stream::ChunkEncondingHandlerImpl out(w, KeepAliveInterval);
  out.KeepAlive();
  // Two finishes of one transaction would share the assembled file.
  auto lock_holder = FinishLocks->For(*txid);
  std::lock_guard lock(*lock_holder);
  blob::BasicResp resp;
  auto assembled = Assemble(req->NewVersionBi, req->ExistingVersionBi, *Store, tx_dir, Store->KeepsLocalFiles());
  if (!assembled) {
    log::Get()->Errorf("Failed to assemble file on blob upload request: %v\n", assembled.error());
    resp.Error = "Failed to assemble file";
  } else if (auto st = Store->StoreBinaryFile(Context, req->NewVersionBi.Checksum, req->Path, *assembled); !st) {
    log::Get()->Errorf("Failed to store file on blob upload request: %v\n", st.error());
    resp.Error = "Failed to store file on blob upload request";
    // The parts stay for a resume, which assembles again; the assembled copy
    // would only hold the space a full disk lacks.
    std::error_code ec;
    if (!fs::remove(*assembled, ec) && ec) {
      log::Get()->Warnf("Failed to remove temporary reassembled file '%s': %v", *assembled, ec.message());
    }
  } else {
    std::error_code ec;
    if (!fs::remove(*assembled, ec) && ec) {
      log::Get()->Warnf("Failed to remove temporary reassembled file '%s': %v", *assembled, ec.message());
    }
    fs::remove_all(tx_dir, ec);
    if (ec) log::Get()->Warnf("Failed to remove transaction dir '%s': %v", tx_dir, ec.message());
    resp.Message = "Successfully stored file";
    log::Get()->Debug("blob upload request done with response: ", resp.Message);
  }
  out.WriteResponse(resp);
}

}  // namespace zv::replicator::server
