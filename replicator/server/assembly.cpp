// The finish of a transfer: the parts shared with the version the target
// holds are copied from the blob store, every part is joined in order while
// the result is hashed, and a result that matches the new checksum is
// stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>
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
#include "wrenbox/parallel/parallel.h"

namespace zv::replicator::server {

namespace fs = std::filesystem;
namespace http = zv::platform::http;
namespace io = zv::platform::io;

namespace {

constexpr std::int64_t kLocalBulkBytes = 10'000'000;
constexpr int kLocalWorkers = 10;
constexpr std::size_t kMaxFinishBody = 256u << 20;

bool IsHex(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Checksums become file names and store keys.
zv::Status CheckBlobInfo(const blob::BlobInfo& bi, std::string_view name) {
  if (!bi.Parts) return zv::Fail(zv::Errorf("%s has no parts", std::string(name)));
  if (!IsHex(bi.Checksum)) return zv::Fail(zv::Errorf("%s has an invalid checksum", std::string(name)));
  for (const auto& p : bi.Parts->PartsList) {
    if (!p) return zv::Fail(zv::Errorf("%s has a null part", std::string(name)));
    if (!IsHex(p->Checksum)) return zv::Fail(zv::Errorf("%s has an invalid part checksum", std::string(name)));
    if (p->Start < 0 || p->End < p->Start) return zv::Fail(zv::Errorf("%s has an invalid part range", std::string(name)));
  }
  return zv::Ok();
}

// Copies exactly `length` bytes of `in` into a new file at `target`
// (through a temporary name), refusing bytes that do not hash to
// `checksum`; with `skip` only reads past them.
zv::Status CopyPart(io::ReadCloser& in, std::int64_t length, const std::string& checksum, const std::string& tx_dir,
                    const std::string& target, bool skip) {
  std::optional<internal::TempFile> tmp;
  if (!skip) {
    auto t = internal::CreateTempFile(tx_dir + "/temp", checksum);
    if (!t) {
      log::Get()->Error("failed to open file for write", target, t.error().Text());
      return zv::Fail(zv::Errorf("failed to open file for write '%s': %v", target, t.error()));
    }
    tmp = *t;
  }
  auto drop = [&] {
    if (tmp) {
      ::close(tmp->fd);
      ::unlink(tmp->path.c_str());
    }
  };
  zv::platform::digest::Sha256 sha;
  std::int64_t left = length;
  while (left > 0) {
    auto chunk = in.Read(static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 20)));
    if (!chunk || chunk->empty()) {
      zv::Error e = chunk ? zv::Error("unexpected EOF") : chunk.error();
      log::Get()->Error("failed on write.", e.Text());
      drop();
      return zv::Fail(e);
    }
    left -= static_cast<std::int64_t>(chunk->size());
    if (skip) continue;
    sha.Update(*chunk);
    if (int err = zv::platform::fs::WriteAll(tmp->fd, *chunk); err != 0) {
      auto e = zv::SystemError("write", tmp->path, err);
      log::Get()->Error("failed on write.", e.Text());
      drop();
      return zv::Fail(e);
    }
  }
  if (skip) return zv::Ok();
  if (auto got = sha.HexDigest(); got != checksum) {
    drop();
    return zv::Fail(zv::Errorf("local part '%s' hashes to '%s'", checksum, got));
  }
  int fd = tmp->fd;
  tmp->fd = -1;
  if (::close(fd) != 0) {
    ::unlink(tmp->path.c_str());
    return zv::Fail(zv::SystemError("close", tmp->path, errno));
  }
  auto st = internal::Rename(tmp->path, target);
  if (!st) ::unlink(tmp->path.c_str());
  return st;
}

zv::Status DoDownload(const blob::BlobInfo& existing, store::BlobStore& blob_store, const std::string& tx_dir,
                      const std::vector<blob::PartRef>& bulk) {
  std::vector<store::BlobPart> ranges;
  std::string ranges_text;
  for (const auto& p : bulk) {
    ranges.push_back({p->Start, p->End});
    ranges_text += zv::format::Sprintf("{%d %d}", p->Start, p->End);
  }
  log::Get()->Debug("Downloading from local:", ranges_text);
  auto in = blob_store.GetBinaryParts(zv::Context::Background(), existing.Checksum, ranges);
  if (!in) {
    log::Get()->Error("problem when getting bulk files from blobstore, checksum: ", existing.Checksum);
    return zv::Fail(in.error());
  }
  zv::Status result = zv::Ok();
  for (const auto& p : bulk) {
    const std::string target = tx_dir + "/" + p->Checksum;
    log::Get()->Debug("writing to", target);
    std::error_code ec;
    const bool exists = fs::exists(target, ec);
    if (exists) log::Get()->Debug("File part already exists", target);
    result = CopyPart(**in, p->Size(), p->Checksum, tx_dir, target, exists);
    if (!result) break;
  }
  (void)(*in)->Close();  // read only
  return result;
}

// Copies the parts `existing` shares with `new_version` into the
// transaction directory; returns their total size.
zv::Result<std::int64_t> DownloadFromLocalBlobStore(const blob::BlobInfo& new_version, blob::BlobInfo existing,
                                                    store::BlobStore& blob_store, const std::string& tx_dir) {
  // A copy of the existing version's list: Intersect sorts its receiver.
  auto mine = std::make_shared<blob::Parts>(*existing.Parts);
  auto shared = mine->Intersect(*new_version.Parts);
  const std::int64_t shared_bytes = shared->Size();
  if (shared->PartsList.empty()) return shared_bytes;
  if (auto st = zv::platform::fs::MakeDirAll(tx_dir + "/temp", 0777); !st) return zv::Fail(st.error());

  auto runner = wrenbox::parallel::NewParallelRunner(kLocalWorkers, true);
  std::thread producer([&] {
    utils::RecoverFromPanic([&] {
      std::vector<blob::PartRef> bulk;
      std::int64_t total = 0;
      auto hand_over = [&] {
        auto parts = std::move(bulk);
        bulk.clear();
        (void)runner->AddTask([&, parts](int) -> zv::Status {
          auto st = DoDownload(existing, blob_store, tx_dir, parts);
          if (!st) log::Get()->Error("failed on doDownload");
          return st;
        });  // refused once the runner stopped
      };
      for (const auto& p : shared->PartsList) {
        if (total >= kLocalBulkBytes) {
          hand_over();
          total = 0;
        }
        bulk.push_back(p);
        total += p->Size();
      }
      if (!bulk.empty()) hand_over();
    });
    runner->Done();
  });
  runner->Run();
  producer.join();
  auto errors = runner->Errors();
  if (!errors.empty()) return zv::Fail(errors.begin()->second);
  return shared_bytes;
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

zv::Result<std::int64_t> copyReaderToWriterWhileComputingChecksum(io::ReadCloser& in, int out_fd,
                                                                  zv::platform::digest::Sha256& sha) {
  std::int64_t written = 0;
  for (;;) {
    auto chunk = in.Read(1 << 20);
    if (!chunk) return zv::Fail(chunk.error());
    if (chunk->empty()) return written;
    sha.Update(*chunk);
    if (int err = zv::platform::fs::WriteAll(out_fd, *chunk); err != 0) {
      return zv::Fail(zv::SystemError("write", "result file", err));
    }
    written += static_cast<std::int64_t>(chunk->size());
  }
}

zv::Result<std::string> Assemble(const blob::BlobInfo& new_version, const blob::BlobInfo& existing,
                                 store::BlobStore& blob_store, const std::string& tx_dir) {
  ::mkdir(tx_dir.c_str(), 0777);  // missing when nothing was uploaded; a failure shows at the first write
  auto shared_bytes = DownloadFromLocalBlobStore(new_version, existing, blob_store, tx_dir);
  if (!shared_bytes) {
    log::Get()->Error("Could not download local parts");
    return zv::Fail(shared_bytes.error());
  }
  const std::string result_path = tx_dir + "/" + kAssembledName;
  int fd = ::open(result_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    auto e = zv::SystemError("open", result_path, errno);
    ::unlink(result_path.c_str());
    return zv::Fail(zv::Errorf("failed to open result file '%s': %v", result_path, e));
  }
  auto fail = [&](zv::Error e) -> zv::Result<std::string> {
    ::close(fd);
    ::unlink(result_path.c_str());
    return zv::Fail(std::move(e));
  };
  zv::platform::digest::Sha256 sha;
  std::int64_t total = 0;
  for (const auto& p : new_version.Parts->PartsList) {
    const std::string part_path = tx_dir + "/" + p->Checksum;
    log::Get()->Debug("Writing to New Part Path:", part_path);
    std::error_code ec;
    if (!fs::exists(part_path, ec)) {
      log::Get()->Errorf("new part '%s' does not exists in the transaction folder", p->Checksum);
      return fail(zv::Errorf("new part '%s' does not exit in the transaction folder", p->Checksum));
    }
    auto in = io::OpenFile(part_path);
    if (!in) return fail(zv::Errorf("failed to open new part path '%s' file: %v", p->Checksum, in.error()));
    auto n = copyReaderToWriterWhileComputingChecksum(**in, fd, sha);
    (void)(*in)->Close();  // read only
    if (!n) return fail(zv::Errorf("failed to copy new part '%s' to the new assembled file: %v", p->Checksum, n.error()));
    total += *n;
  }
  log::Get()->Infof("Copied total of %d bytes to the result file\n", total);
  const double share = total > 0 ? 100.0 * static_cast<double>(*shared_bytes) / static_cast<double>(total) : 0.0;
  log::Get()->Infof("%d bytes from existing file (%.f%%)\n", *shared_bytes, share);
  const std::string computed = sha.HexDigest();
  if (computed != new_version.Checksum) {
    RemoveCorruptParts(new_version, tx_dir);
    return fail(zv::Errorf("computed binary checksum '%s' differs from passed checksum '%s'", computed,
                           new_version.Checksum));
  }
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
  auto body = r.Body().ReadAll(kMaxFinishBody);
  zv::Result<blob::FinishUploadRequest> req = zv::Fail(zv::Error("no body"));
  if (!body) {
    req = zv::Fail(body.error());
  } else if (auto j = blob::ParseFirstJsonValue(*body); !j) {
    req = zv::Fail(j.error());
  } else {
    req = blob::FinishUploadRequestFromJson(*j);
  }
  if (req) {
    if (auto st = CheckBlobInfo(req->NewVersionBi, "new_version_bi"); !st) req = zv::Fail(st.error());
  }
  if (req) {
    if (auto st = CheckBlobInfo(req->ExistingVersionBi, "existing_version_bi"); !st) req = zv::Fail(st.error());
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
  auto assembled = Assemble(req->NewVersionBi, req->ExistingVersionBi, *Store, tx_dir);
  if (!assembled) {
    log::Get()->Errorf("Failed to assemble file on blob upload request: %v\n", assembled.error());
    resp.Error = "Failed to assemble file";
  } else if (auto st = Store->StoreBinary(Context, req->NewVersionBi.Checksum, req->Path, *assembled); !st) {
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
