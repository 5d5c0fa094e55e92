#include "p2p/client/storage/bitfield_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include "commons/utils/osutil/osutil.h"
#include "p2p/client/storage/file/file.h"
#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/util/sanitize.h"
#include "piece_table.pb.h"
#include "platform/encoding/base64.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"

namespace zv::p2p::client::storage {
namespace {

namespace enc = platform::encoding;
constexpr std::string_view kDownloadingSuffix = ".downloading";
// Completed downloads remembered for their first recalculation.
constexpr std::size_t kCompletedKept = 64;

std::string B64(std::string_view data) { return enc::Base64Encode(data, enc::Base64Scheme{}); }
zv::Result<std::string> UnB64(std::string_view text) { return enc::Base64Decode(text, enc::Base64Scheme{}); }

std::string EncodePieces(const std::map<std::int64_t, common::store::MetaPiece>& pieces) {
  PieceTable table;
  for (const auto& [n, p] : pieces) {
    auto& stored = (*table.mutable_pieces())[n];
    stored.set_checksum(p.Checksum);
    stored.set_size(p.Size);
  }
  std::string bytes;
  table.SerializeToString(&bytes);
  return B64(bytes);
}

zv::Result<std::map<std::int64_t, common::store::MetaPiece>> DecodePieces(std::string_view text) {
  auto bytes = UnB64(text);
  if (!bytes) return zv::Fail(bytes.error());
  PieceTable table;
  if (!table.ParseFromString(*bytes)) return zv::Fail(zv::Error("piece table: not a valid message"));
  std::map<std::int64_t, common::store::MetaPiece> out;
  for (const auto& [n, p] : table.pieces()) out[n] = common::store::MetaPiece{p.checksum(), p.size()};
  return out;
}

template <class T>
bool ParseInt(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string FormatStateLine(const std::string& name, const FileState& s) {
  return zv::format::Sprintf("%s|%d|%s|%d|%s|%s|%s", name, static_cast<int>(s.Status), B64(s.Checksum), s.Size,
                             s.FilePath, B64(s.Bitfield), EncodePieces(s.Pieces));
}

zv::Result<StateLine> ParseStateLine(std::string_view line) {
  std::vector<std::string_view> f;
  std::string_view rest = line;
  while (f.size() < 6) {
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    f.push_back(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  f.push_back(rest);
  StateLine out;
  if (f.size() < 7) {
    out.kind = StateLine::Kind::kTooFewFields;
    return out;
  }
  auto bitfield = UnB64(f[5]);
  if (!bitfield) return zv::Fail(bitfield.error());
  int status = 0;
  if (!ParseInt(f[1], status)) {
    return zv::Fail(zv::Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(f[1])));
  }
  auto checksum = UnB64(f[2]);
  if (!checksum) return zv::Fail(checksum.error());
  if (!ParseInt(f[3], out.state.Size)) {
    out.kind = StateLine::Kind::kBadSize;
    return out;
  }
  auto pieces = DecodePieces(f[6]);
  if (!pieces) return zv::Fail(pieces.error());
  out.name = std::string(f[0]);
  out.state.Status = static_cast<FileStatus>(status);
  out.state.Checksum = std::move(*checksum);
  out.state.FilePath = std::string(f[4]);
  out.state.Bitfield = std::move(*bitfield);
  out.state.Pieces = std::move(*pieces);
  return out;
}

BitfieldStorage::BitfieldStorage(std::shared_ptr<config::ClientConfig> cfg,
                                 std::shared_ptr<commons::log::Logger> logger, SyncDataFunc sync_data)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      sync_data_(sync_data ? std::move(sync_data) : SyncDataFunc(platform::fs::SyncFileData)),
      writer_(std::make_unique<StateFileWriter>([this](const Snapshot& s) { return SaveStateToFile(s); },
                                                kPieceStateSpacing)) {}

zv::Result<std::shared_ptr<BitfieldStorage>> BitfieldStorage::New(const zv::Context& ctx,
                                                                  std::shared_ptr<config::ClientConfig> cfg,
                                                                  common::config::LoggerBearer& loggers,
                                                                  SyncDataFunc sync_data) {
  std::shared_ptr<BitfieldStorage> s(
      new BitfieldStorage(std::move(cfg), loggers.GetLogger("bitfield_storage"), std::move(sync_data)));
  if (auto st = s->ReadStateFromFile(ctx); !st) return zv::Fail(st.error());
  s->pruner_ = std::thread([raw = s.get()] { raw->PruneLoop(); });
  s->RequestPruning();
  return s;
}

BitfieldStorage::~BitfieldStorage() {
  {
    std::lock_guard<std::mutex> lock(prune_mu_);
    stopping_ = true;
  }
  prune_cv_.notify_all();
  if (pruner_.joinable()) pruner_.join();
}

zv::Status BitfieldStorage::ReadStateFromFile(const zv::Context& ctx) {
  const std::string path = cfg_->GetStateFilePath();
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = platform::fs::MakeDirAll(path.substr(0, slash), 0755); !st) return st;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  ::close(fd);
  state_ = std::make_unique<LruSizeCache>(
      ctx, logger_, cfg_->GetMaximumFilesToKeep(), cfg_->GetMaximumMBToKeep(),
      [this](const zv::Context&, const std::string&, const Entry&, const Snapshot& remaining) {
        writer_->Submit(remaining);  // a failure is logged by the writer
      });
  std::ifstream in(path, std::ios::binary);
  if (!in) return zv::Fail(zv::SystemError("open", path, errno));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    if (auto st = AppendLineToCache(line, number); !st) return st;
  }
  if (in.bad()) return zv::Fail(zv::SystemError("read", path, errno));
  return zv::Ok();
}

zv::Status BitfieldStorage::AppendLineToCache(const std::string& line, int number) {
  auto parsed = ParseStateLine(line);
  if (!parsed) return zv::Fail(parsed.error());
  switch (parsed->kind) {
    case StateLine::Kind::kTooFewFields:
      logger_->Errorfc(zv::Context::Background(), "Unexpected number of pieces in state file %s, line %d",
                       cfg_->GetStateFilePath(), number);
      return zv::Ok();
    case StateLine::Kind::kBadSize:
      return zv::Ok();  // skipped without a message
    case StateLine::Kind::kEntry:
      state_->Set(parsed->name, std::make_shared<FileState>(std::move(parsed->state)));
      return zv::Ok();
  }
  return zv::Ok();
}

zv::Status BitfieldStorage::SyncPieceData() {
  std::set<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(unsynced_mu_);
    paths.swap(unsynced_);
  }
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    auto st = sync_data_(*it);
    if (st || st.error().Is(zv::ErrorKind::kNotFound)) continue;
    std::lock_guard<std::mutex> lock(unsynced_mu_);
    unsynced_.insert(it, paths.end());
    return st;
  }
  return zv::Ok();
}

zv::Status BitfieldStorage::SaveStateToFile(const Snapshot& snapshot) {
  // A write covers many callers: none of their contexts may cut it short.
  const zv::Context ctx = zv::Context::Background();
  // Every piece this snapshot names was written before it was taken, so a
  // sync now covers them all.
  if (auto st = SyncPieceData(); !st) {
    logger_->Errorfc(ctx, "Could not save state to state file %s: %+v", cfg_->GetStateFilePath(), st.error());
    return st;
  }
  std::string text;
  for (const auto& [name, entry] : snapshot.entries) {
    text += FormatStateLine(name, *entry);
    text += '\n';
  }
  if (auto st = commons::utils::osutil::AtomicWriteFileHelper().WriteFile(ctx, cfg_->GetStateFilePath(), text, 0644);
      !st) {
    logger_->Errorfc(ctx, "Could not save state to state file %s: %+v", cfg_->GetStateFilePath(), st.error());
    return st;
  }
  return zv::Ok();
}

void BitfieldStorage::RequestPruning() {
  {
    std::lock_guard<std::mutex> lock(prune_mu_);
    ++prune_asked_;
  }
  prune_cv_.notify_all();
}

void BitfieldStorage::PruneLoop() {
  std::unique_lock<std::mutex> lock(prune_mu_);
  for (;;) {
    prune_cv_.wait(lock, [&] { return stopping_ || prune_asked_ > prune_done_; });
    if (stopping_) return;
    const std::uint64_t asked = prune_asked_;
    lock.unlock();
    state_->PruneCache();  // one pass serves every request made before it
    lock.lock();
    prune_done_ = asked;
    prune_cv_.notify_all();
  }
}

void BitfieldStorage::WaitForPruning() {
  std::unique_lock<std::mutex> lock(prune_mu_);
  const std::uint64_t target = prune_asked_;
  prune_cv_.wait(lock, [&] { return stopping_ || prune_done_ >= target; });
}

std::pair<std::vector<std::string>, std::vector<std::string>> BitfieldStorage::KnownFiles(const zv::Context&) {
  std::shared_lock lock(lock_);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& [name, entry] : state_->FullData().entries) {
    out.first.push_back(name);
    out.second.push_back(entry->FilePath);
  }
  return out;
}

std::optional<FileState> BitfieldStorage::FileStateIfExist(const zv::Context& ctx, const std::string& name) {
  auto entry = SharedFileState(ctx, name);
  if (!entry) return std::nullopt;
  return *entry;
}

std::shared_ptr<const FileState> BitfieldStorage::SharedFileState(const zv::Context&, const std::string& name) {
  std::shared_lock lock(lock_);
  auto entry = state_->Get(name);
  if (!entry) return nullptr;
  return *entry;
}

zv::Result<FileState> BitfieldStorage::GetFileState(const zv::Context& ctx, const std::string& name,
                                                    const std::string& path) {
  if (auto existing = FileStateIfExist(ctx, name); existing && !existing->Bitfield.empty()) return *existing;
  return RecalculateFileState(ctx, name, path);
}

std::optional<FileState> BitfieldStorage::CompletedUnchanged(const std::string& name, const std::string& path) {
  platform::fs::FileStamp then;
  std::shared_ptr<const FileState> entry;
  {
    std::unique_lock lock(lock_);
    auto it = completed_.find(name);
    if (it == completed_.end()) return std::nullopt;
    then = it->second;
    completed_.erase(it);  // once: any later recalculation reads the file
    auto existing = state_->Get(name);
    if (!existing) return std::nullopt;
    entry = *existing;
  }
  if (entry->Status != FileStatus::kComplete || entry->FilePath != path || entry->Checksum.empty()) return std::nullopt;
  auto now = platform::fs::StampOf(path);
  if (!now || !(*now == then) || static_cast<std::int64_t>(now->size) != entry->Size) return std::nullopt;
  FileState s;
  s.Status = FileStatus::kComplete;
  s.Checksum = entry->Checksum;
  s.FilePath = path;
  s.Pieces = entry->Pieces;
  s.Size = entry->Size;
  s.Bitfield = common::byteutil::FullBitfieldForSize(s.Size);
  return s;
}

zv::Result<FileState> BitfieldStorage::RecalculateFileState(const zv::Context& ctx, const std::string& name,
                                                            const std::string& path) {
  FileState s;
  s.FilePath = common::sanitize::Path(path);
  if (EndsWith(s.FilePath, kDownloadingSuffix)) {
    s.Status = FileStatus::kDownloading;
  } else if (auto known = CompletedUnchanged(name, s.FilePath)) {
    s = std::move(*known);
  } else {
    auto sums = file::CalcChecksums(ctx, s.FilePath);  // outside the lock: it reads the whole file
    if (!sums) return zv::Fail(sums.error());
    s.Status = FileStatus::kComplete;
    s.Checksum = std::move(sums->Sha256);
    s.Size = sums->Size;
    s.Pieces = std::move(sums->Pieces);
    s.Bitfield = common::byteutil::FullBitfieldForSize(s.Size);
  }
  Snapshot snapshot;
  {
    std::unique_lock lock(lock_);
    state_->Set(name, std::make_shared<FileState>(s));
    snapshot = state_->FullData();
  }
  if (auto st = writer_->Write(std::move(snapshot)); !st) return zv::Fail(st.error());
  return s;
}

zv::Status BitfieldStorage::SavePieceAvailable(const zv::Context&, const std::string& name,
                                               const std::string& path, std::int64_t full_size, std::int64_t piece,
                                               const std::string& content, const std::string& known_crc) {
  const auto crc = known_crc.empty() ? common::byteutil::Crc32Bytes(common::byteutil::CalcCrc32(content))  // outside the lock
                                     : known_crc;
  std::unique_lock lock(lock_);
  FileState s;
  if (auto existing = state_->Get(name)) {
    s = **existing;
  } else {
    s.Status = FileStatus::kDownloading;
    s.FilePath = common::sanitize::Path(path);
  }
  s.Pieces[piece] = common::store::MetaPiece{crc, static_cast<std::int64_t>(content.size())};
  const auto need = static_cast<std::size_t>((piece + 8) / 8);
  if (s.Bitfield.size() < need) s.Bitfield.resize(need, '\0');
  s.Bitfield[static_cast<std::size_t>(piece / 8)] |= static_cast<char>(1u << (piece % 8));
  s.Size = full_size;
  {
    std::lock_guard<std::mutex> unsynced(unsynced_mu_);
    unsynced_.insert(s.FilePath);
  }
  state_->Set(name, std::make_shared<FileState>(std::move(s)));
  Snapshot snapshot = state_->FullData();
  lock.unlock();
  writer_->Submit(std::move(snapshot));
  return writer_->LastStatus();
}

zv::Status BitfieldStorage::ForgetPiece(const zv::Context&, const std::string& name, std::int64_t piece) {
  std::unique_lock lock(lock_);
  auto existing = state_->Get(name);
  if (!existing || piece < 0) return zv::Ok();
  FileState s = **existing;
  s.Pieces.erase(piece);
  const auto byte = static_cast<std::size_t>(piece / 8);
  if (byte < s.Bitfield.size()) s.Bitfield[byte] &= static_cast<char>(~(1u << (piece % 8)));
  state_->Set(name, std::make_shared<FileState>(std::move(s)));
  Snapshot snapshot = state_->FullData();
  lock.unlock();
  return writer_->Write(std::move(snapshot));
}

zv::Status BitfieldStorage::FinishDownloading(const zv::Context&, const std::string& name,
                                              const std::string& new_path, const std::string& checksum,
                                              std::int64_t size) {
  Snapshot snapshot;
  {
    std::unique_lock lock(lock_);
    auto existing = state_->Get(name);
    if (!existing) return zv::Ok();
    FileState s = **existing;
    s.Status = FileStatus::kComplete;
    s.Checksum = checksum;
    s.Size = size;
    s.FilePath = new_path;
    const bool sized = static_cast<std::int64_t>(s.Pieces.size()) == common::byteutil::PieceCount(size);
    state_->Set(name, std::make_shared<FileState>(std::move(s)));
    snapshot = state_->FullData();
    completed_.erase(name);
    if (auto stamp = platform::fs::StampOf(new_path); stamp && sized && !checksum.empty()) {
      if (completed_.size() >= kCompletedKept) completed_.erase(completed_.begin());
      completed_.emplace(name, *stamp);
    }
  }
  if (auto st = writer_->Write(std::move(snapshot)); !st) return st;
  RequestPruning();
  return zv::Ok();
}

void BitfieldStorage::ErrorDownloading(const zv::Context&, const std::string& name) {
  std::unique_lock lock(lock_);
  auto existing = state_->Get(name);
  if (!existing) return;
  FileState s = **existing;
  s.Status = FileStatus::kError;
  state_->Set(name, std::make_shared<FileState>(std::move(s)));
}

zv::Status BitfieldStorage::RemoveFileState(const zv::Context&, const std::string& name) {
  std::unique_lock lock(lock_);
  completed_.erase(name);
  state_->Remove(name);
  Snapshot snapshot = state_->FullData();
  lock.unlock();
  return writer_->Write(std::move(snapshot));
}

std::optional<std::pair<std::string, FileState>> BitfieldStorage::FileStateIfExistByFilePath(
    const zv::Context&, const std::string& path) {
  std::unique_lock lock(lock_);
  for (const auto& [name, entry] : state_->FullData().entries) {
    if (entry->FilePath == path) return std::make_pair(name, *entry);
  }
  return std::nullopt;
}

}  // namespace zv::p2p::client::storage
