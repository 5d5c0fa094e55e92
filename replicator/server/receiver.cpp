// The receiving side of a transfer: which parts a transaction holds, and
// the bulk uploads that bring more.
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <system_error>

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
using internal::AnswerEmpty;

void Server::OnExistingParts(http::ResponseWriter& w, http::Request& r) const {
  log::Get()->Info("Get Existing Parts request at: ", r.Host());
  auto txid = internal::AssertTxid(w, r);
  if (!txid) return;
  blob::GetExistingPartsResponse answer;
  std::error_code ec;
  fs::directory_iterator it(TxDir(*txid), ec);
  if (ec == std::errc::no_such_file_or_directory) {
    (void)w.Write(blob::ToJson(answer).dump());
    return;
  }
  auto fail = [&](const std::error_code& e) {
    log::Get()->Error("Get Existing Parts: Reading from transaction directory failed with error: ", e.message());
    w.WriteHeader(500);
    (void)w.Write("error during reading from transaction directory: " + e.message());
  };
  if (ec) return fail(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec);
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name == kAssembledName) continue;
    if (!answer.PartsChecksums) answer.PartsChecksums.emplace();
    answer.PartsChecksums->push_back(std::move(name));
  }
  if (ec) return fail(ec);
  (void)w.Write(blob::ToJson(answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// A signed 64-bit decimal as Go's ParseInt reads it.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Reads into `out` until it is full or the body ends: the count of bytes.
zv::Result<std::size_t> ReadBodyInto(http::BodyReader& body, std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = body.Read(out.subspan(got));
    if (!r) return zv::Fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

// Reads up to `n` bytes of the body (fewer when it ends first).
zv::Result<std::string> ReadBodyBytes(http::BodyReader& body, std::size_t n) {
  std::string out(n, '\0');
  auto got = ReadBodyInto(body, out);
  if (!got) return zv::Fail(got.error());
  out.resize(*got);
  return out;
}

zv::Status HandleErrorOn(std::string_view step, const std::string& txid, const zv::Error& err) {
  auto e = zv::Errorf("Failed to process part upload request of transaction %s: error on %s: %v\n", txid,
                      std::string(step), err);
  log::Get()->Error(e.Text());
  return zv::Fail(e);
}

zv::Status CreateTxdirIfNeeded(const std::string& tx_dir) {
  if (auto st = zv::platform::fs::MakeDirAll(tx_dir + "/temp", 0777); !st) {
    log::Get()->Errorf("Error on creating temp dir: %v\n", st.error());
    return st;
  }
  return zv::Ok();
}

// Checks one part against its checksum and files it; nothing is written
// for a part that does not match.
zv::Status DoPartUpload(const std::string& passed, const std::string& txid, const std::string& tx_dir,
                        std::string_view data) {
  const std::string computed = zv::platform::digest::Sha256Hex(data);
  if (computed != passed) {
    auto e = zv::Errorf(
        "Error on processing part upload request of transaction %s: computed checksum '%s' is not equal to passed "
        "checksum '%s'\n",
        txid, computed, passed);
    log::Get()->Error(e.Text());
    return zv::Fail(e);
  }
  const std::string final_path = tx_dir + "/" + computed;
  if (auto st = internal::WritePartFile(tx_dir + "/temp", final_path, data); !st) {
    return HandleErrorOn("copying data to the blob store", txid, st.error());
  }
  log::Get()->Debugf("Part upload request done. Copied %d bytes to the new file '%s'\n", data.size(), final_path);
  return zv::Ok();
}

void MultiPartsUpload(const Server& s, const std::string& txid, const std::vector<std::string>& checksums,
                      const std::vector<std::int64_t>& sizes, const std::string& path, http::ResponseWriter& w,
                      http::Request& r) {
  auto [peer, peer_err] = stream::GetRemoteClientIp(r);
  if (peer_err) log::Get()->Warnf("Failed to get IP from request, using %s: %v\n", peer, *peer_err);
  if (sizes.size() < checksums.size()) return AnswerEmpty(w, 400);
  // Parts are held in memory whole before their check, one at a time: each
  // must fit the protocol's part size, and the bulk only a generous count
  // of parts, whatever this site's own bulk setting. Both are refused
  // before anything is read.
  if (static_cast<std::int64_t>(checksums.size()) > kMaxBulkParts) {
    log::Get()->Errorf("Refused bulk upload of transaction %s: %d parts, more than %d", txid, checksums.size(),
                       kMaxBulkParts);
    return AnswerEmpty(w, 400);
  }
  for (std::size_t i = 0; i < checksums.size(); ++i) {
    if (sizes[i] < 0 || sizes[i] > kMaxPartBytes) {
      log::Get()->Errorf("Refused bulk upload of transaction %s: part %d of %d bytes, outside 0 to %d", txid, i,
                         sizes[i], kMaxPartBytes);
      return AnswerEmpty(w, 400);
    }
  }
  const std::string tx_dir = s.TxDir(txid);
  if (auto st = CreateTxdirIfNeeded(tx_dir); !st) {
    log::Get()->Error("Error while creating transaction directory: ", st.error().Text());
    return AnswerEmpty(w, 500);
  }
  // One buffer serves every part of the bulk: fresh memory for each would
  // cost a page fault per page.
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < checksums.size(); ++i) largest = std::max(largest, sizes[i]);
  std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(largest)]);
  std::int64_t counted = 0;
  for (std::size_t i = 0; i < checksums.size(); ++i) {
    auto data = ReadBodyInto(r.Body(), std::span<char>(buffer.get(), static_cast<std::size_t>(sizes[i])));
    zv::Status st = data ? DoPartUpload(checksums[i], txid, tx_dir, std::string_view(buffer.get(), *data))
                         : zv::Status(zv::Fail(data.error()));
    if (!data) log::Get()->Errorf("Error on processing part upload request: %v\n", data.error());
    if (!st) {
      log::Get()->Error("Error on part upload: ", st.error().Text());
      if (counted > 0) s.PostTraffic(traffic::kUpload, peer, path, counted);
      return AnswerEmpty(w, 500);
    }
    counted += sizes[i];
  }
  s.PostTraffic(traffic::kUpload, peer, path, counted);
  AnswerEmpty(w, 200);
}

}  // namespace

void Server::OnBulkPartUpload(http::ResponseWriter& w, http::Request& r) const {
  log::Get()->Info("Bulk Upload Parts request received");
  auto txid = internal::AssertTxid(w, r);
  if (!txid) return;
  std::vector<std::int64_t> sizes;
  for (const auto& field : Split(r.Headers().Get("X-Multi-Upload-Sizes"))) {
    auto v = ParseInt64(field);
    if (!v) {
      log::Get()->Error("error parsing", "X-Multi-Upload-Sizes", field);
      return AnswerEmpty(w, 400);
    }
    sizes.push_back(*v);
  }
  auto checksums = Split(r.Headers().Get("X-Multi-Upload-Checksums"));
  MultiPartsUpload(*this, *txid, checksums, sizes, r.Headers().Get("X-Multi-Upload-Path"), w, r);
}

void Server::OnBulkPartUploadV2(http::ResponseWriter& w, http::Request& r) const {
  log::Get()->Info("Bulk Upload Parts v2 request received");
  auto txid = internal::AssertTxid(w, r);
  if (!txid) return;
  const std::string value = r.Headers().Get("X-Multi-Upload-Meta-Size");
  auto meta_size = ParseInt64(value);
  if (!meta_size || *meta_size < 0 || *meta_size > kMaxMetaBytes) {
    log::Get()->Error("error parsing ", "X-Multi-Upload-Meta-Size", " value: ", value);
    return AnswerEmpty(w, 400);
  }
  auto meta_bytes = ReadBodyBytes(r.Body(), static_cast<std::size_t>(*meta_size));
  if (!meta_bytes || meta_bytes->size() < static_cast<std::size_t>(*meta_size)) {
    log::Get()->Errorf("Failed to deserialize replicate request: %v\n",
                       meta_bytes ? zv::Error("unexpected EOF") : meta_bytes.error());
    return AnswerEmpty(w, 500);
  }
  auto j = blob::ParseFirstJsonValue(*meta_bytes);
  auto meta = j ? blob::BulkUploadMetaFromJson(*j) : zv::Result<blob::BulkUploadMeta>(zv::Fail(j.error()));
  if (!meta) {
    log::Get()->Errorf("Failed to deserialize replicate request: %v\n", meta.error());
    return AnswerEmpty(w, 500);
  }
  MultiPartsUpload(*this, *txid, meta->Checksums, meta->Sizes, meta->Path, w, r);
}

void CleanTxDir(const std::string& tx_root, std::chrono::seconds age, std::chrono::system_clock::time_point now) {
  log::Get()->Info("Cleaning tx dir:" + tx_root);
  std::error_code ec;
  fs::directory_iterator it(tx_root, ec);
  if (ec) {
    log::Get()->Error("Failed reading tx dir: ", ec.message());
    return;
  }
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& p : entries) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone meanwhile
    auto mtime_sys = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto entry_age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime_sys);
    log::Get()->Debug("file age:", entry_age.count(), "cleanup age:", age.count());
    if (entry_age >= age) {
      const std::string path = tx_root + "/" + p.filename().string();
      log::Get()->Info("Deleting:" + path);
      std::error_code rm_ec;
      fs::remove_all(p, rm_ec);
      if (rm_ec) log::Get()->Error("Failed to delete path: ", path);
    }
  }
}

TxDirCleanUpJob::TxDirCleanUpJob(std::int64_t interval_secs, std::int64_t age_secs, std::string tx_root) {
  thread_ = std::thread([this, interval_secs, age_secs, tx_root = std::move(tx_root)] {
    utils::RecoverFromPanic([&] {
      std::unique_lock lock(mu_);
      for (;;) {
        if (interval_secs <= 0) {
          cv_.wait(lock, [this] { return stop_; });  // never cleans
          return;
        }
        if (cv_.wait_for(lock, std::chrono::seconds(interval_secs), [this] { return stop_; })) return;
        lock.unlock();
        CleanTxDir(tx_root, std::chrono::seconds(age_secs), std::chrono::system_clock::now());
        lock.lock();
      }
    });
  });
}

TxDirCleanUpJob::~TxDirCleanUpJob() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<TxDirCleanUpJob> StartTxDirCleanUpJob(std::int64_t interval_secs, std::int64_t age_secs,
                                                      std::string tx_root) {
  return std::make_unique<TxDirCleanUpJob>(interval_secs, age_secs, std::move(tx_root));
}

}  // namespace zv::replicator::server
