#include "p2p/client/peer/download/clients/registrar.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "p2p/client/storage/tests/storage_fixture.h"
#include "platform/digest/sha256.h"

// Every sync of a folder in this process, with the names the folder held at
// that moment: tells whether a rename had happened before its folder reached
// the disk.
struct FolderSync {
  std::string dir;
  std::vector<std::string> names;
};
std::mutex folder_syncs_mu;
std::vector<FolderSync> folder_syncs;  // GUARDED_BY(folder_syncs_mu)

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    FolderSync sync{std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string(), {}};
    for (const auto& e : std::filesystem::directory_iterator(sync.dir, ec)) {
      sync.names.push_back(e.path().filename().string());
    }
    std::lock_guard<std::mutex> lock(folder_syncs_mu);
    folder_syncs.push_back(std::move(sync));
  }
  return real(fd);
}

namespace zv::p2p::client::peer::download::clients {
namespace {

const zv::Context kCtx = zv::Context::Background();

std::vector<FolderSync> FolderSyncsOf(const std::string& dir) {
  std::vector<FolderSync> out;
  std::lock_guard<std::mutex> lock(folder_syncs_mu);
  for (const auto& s : folder_syncs) {
    if (s.dir == std::filesystem::canonical(dir).string()) out.push_back(s);
  }
  return out;
}

// What one client received, in order.
struct Sink {
  std::vector<std::string> pieces;
  std::vector<bool> finished;
  bool failNext = false;
  SendDownloadData Fn() {
    return [this](const Content& c, std::int64_t, bool last) -> zv::Status {
      if (failNext) return std::unexpected(zv::Error("client went away"));
      pieces.push_back(*c);
      finished.push_back(last);
      return zv::Ok();
    };
  }
  std::string Bytes() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

// Piece n of a file: 2 MiB of one letter, the last one shorter.
std::string PieceBytes(std::int64_t n, std::int64_t size) {
  const auto len = std::min<std::int64_t>(kPieceSize, size - n * kPieceSize);
  return std::string(static_cast<std::size_t>(len), static_cast<char>('a' + n % 26));
}

PieceEvent Piece(std::int64_t n, std::int64_t size) {
  return PieceEvent{.PieceNumber = n, .Content = std::make_shared<const std::string>(PieceBytes(n, size)),
                    .OriginUrl = "peer", .PieceInfo = {}, .Crc = {}};
}

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = fixture_.Open();
    ASSERT_TRUE(store_);
    registrar_ = NewDownloadingClientsRegistrar(store_, fixture_.loggers_.log);
    local_ = fixture_.Dir() + "/f.bin.downloading";
    auto file = zv::platform::fs::DirectWriter::Open(local_, O_CREAT, 0644, kPieceSize);
    ASSERT_TRUE(file);
    file_ = std::move(*file);
    fd_ = file_->Fd();
  }

  Registration Register(Sink& sink, const std::string& who) {
    return registrar_->RegisterClientForFile(kCtx, sink.Fn(), who, "repo/f.bin", local_);
  }
  // Writes, records and hands over piece n as the splicer does.
  zv::Status Deliver(FilePiecesSender& s, std::int64_t n, std::int64_t size) {
    auto p = Piece(n, size);
    EXPECT_TRUE(s.SavePieceToFile(kCtx, p, *file_));
    EXPECT_TRUE(store_->SavePieceAvailable(kCtx, "repo/f.bin", local_, size, n, *p.Content));
    return s.SendPieceToClients(kCtx, std::move(p), size);
  }
  std::string Expected(std::int64_t size) {
    std::string all;
    for (std::int64_t n = 0; n < PieceCount(size); ++n) all += PieceBytes(n, size);
    return all;
  }
  static std::string RawSha(const std::string& bytes) { return RawFromHex(zv::platform::digest::Sha256Hex(bytes)); }

  storage::testing::StoreFixture fixture_;
  std::shared_ptr<storage::BitfieldStorage> store_;
  std::shared_ptr<DownloadingClientsRegistrar> registrar_;
  std::string local_;
  std::unique_ptr<zv::platform::fs::DirectWriter> file_;
  int fd_ = -1;
};

TEST_F(RegistrarTest, TwoClientsShareOneInOrderDelivery) {
  const std::int64_t size = 3 * kPieceSize + 10;  // pieces 0-3
  Sink a, b;
  auto ra = Register(a, "a");
  auto rb = Register(b, "b");
  ASSERT_TRUE(ra.Sender);
  EXPECT_FALSE(rb.Sender);
  ASSERT_TRUE(rb.Joined);
  for (std::int64_t n : {3, 1, 0}) ASSERT_TRUE(Deliver(*ra.Sender, n, size));
  EXPECT_EQ(a.pieces.size(), 2u);  // 3 waits for 2
  ASSERT_TRUE(Deliver(*ra.Sender, 1, size));  // a repeat is dropped
  ASSERT_TRUE(Deliver(*ra.Sender, 2, size));
  // The last piece waits for the whole-file check and the final name.
  EXPECT_EQ(a.pieces.size(), 3u);
  const auto sha = ra.Sender->HandedOverChecksum(kCtx, size);
  ASSERT_TRUE(sha);
  EXPECT_EQ(*sha, RawSha(Expected(size)));
  ASSERT_TRUE(ra.Sender->FinishSavingFile(kCtx, "repo/f.bin", local_, *sha, size));
  ra.Sender->NotifyResultToClients(kCtx, std::nullopt, nullptr);
  for (const Sink* s : {&a, &b}) {
    EXPECT_EQ(s->Bytes(), Expected(size));
    EXPECT_EQ(s->finished, (std::vector<bool>{false, false, false, true}));
  }
  for (const auto& q : {ra.Queue, rb.Queue}) {
    auto r = q->TryTake();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Err);
    EXPECT_FALSE(q->TryTake());
  }
  // The file is complete now: a new client is served from it.
  Sink c;
  EXPECT_TRUE(Register(c, "c").Complete);
  std::ifstream in(fixture_.Dir() + "/f.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Expected(size));
}

// A full disk fails the piece's save with the file's name and cause; the
// piece is not taken for written.
TEST_F(RegistrarTest, FullDiskFailsTheSave) {
  Sink a;
  auto ra = Register(a, "a");
  ASSERT_TRUE(ra.Sender);
  auto full = zv::platform::fs::DirectWriter::Open("/dev/full", 0, 0, kPieceSize);
  ASSERT_TRUE(full);
  for (const std::int64_t size : {kPieceSize, std::int64_t{10}}) {
    auto saved = ra.Sender->SavePieceToFile(kCtx, Piece(0, size), **full);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().Text().find("write " + local_), std::string::npos) << saved.error().Text();
    EXPECT_NE(saved.error().Text().find(zv::ErrnoText(ENOSPC)), std::string::npos);
  }
  // The client ends before its sink goes, as the splicer ends it.
  ra.Sender->NotifyResultToClients(kCtx, zv::Error("the disk is full"), nullptr);
}

TEST_F(RegistrarTest, FinishedFileKeepsItsNameThroughACrash) {
  const std::int64_t size = kPieceSize + 3;
  Sink a;
  auto ra = Register(a, "a");
  for (std::int64_t n : {0, 1}) ASSERT_TRUE(Deliver(*ra.Sender, n, size));
  const auto sha = ra.Sender->HandedOverChecksum(kCtx, size);
  ASSERT_TRUE(sha);
  ASSERT_TRUE(FolderSyncsOf(fixture_.Dir()).empty());
  ASSERT_TRUE(ra.Sender->FinishSavingFile(kCtx, "repo/f.bin", local_, *sha, size));
  // The folder reached the disk after the rename: its new entry is durable.
  const auto syncs = FolderSyncsOf(fixture_.Dir());
  ASSERT_FALSE(syncs.empty());
  const auto& names = syncs.back().names;
  EXPECT_NE(std::find(names.begin(), names.end(), "f.bin"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "f.bin.downloading"), names.end());
  ra.Sender->NotifyResultToClients(kCtx, std::nullopt, nullptr);
}

TEST_F(RegistrarTest, LateClientCatchesUpFromTheFile) {
  const std::int64_t size = 12 * kPieceSize;
  Sink a, late;
  auto ra = Register(a, "a");
  for (std::int64_t n = 0; n < 10; ++n) ASSERT_TRUE(Deliver(*ra.Sender, n, size));
  Register(late, "late");
  ASSERT_EQ(late.pieces.size(), 10u);
  for (std::int64_t n = 10; n < 12; ++n) ASSERT_TRUE(Deliver(*ra.Sender, n, size));
  ASSERT_TRUE(ra.Sender->FinishSavingFile(kCtx, "repo/f.bin", local_, "", size));
  EXPECT_EQ(late.Bytes(), Expected(size));
  EXPECT_EQ(late.pieces.size(), 12u);
  EXPECT_EQ(late.finished.back(), true);
  EXPECT_EQ(std::count(late.finished.begin(), late.finished.end(), true), 1);
}

TEST_F(RegistrarTest, FailedOrLeavingClientsAreDroppedAlone) {
  const std::int64_t size = 4 * kPieceSize;
  Sink a, b;
  auto ra = Register(a, "a");
  auto rb = Register(b, "b");
  std::atomic<int> cancels{0};
  ra.Sender->SetDownloadCancel([&] { ++cancels; });
  ASSERT_TRUE(Deliver(*ra.Sender, 0, size));
  // The first client leaves: the second is still served.
  ra.Joined->Leave(kCtx, ra.ClientId);
  ASSERT_TRUE(Deliver(*ra.Sender, 1, size));
  EXPECT_EQ(a.pieces.size(), 1u);
  EXPECT_EQ(b.pieces.size(), 2u);
  EXPECT_EQ(cancels, 0);
  // The last client fails its delivery: it gets the error, the download stops.
  b.failNext = true;
  auto sent = Deliver(*ra.Sender, 2, size);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "all downloading clients failed sending pieces");
  EXPECT_EQ(cancels, 1);
  auto r = rb.Queue->TryTake();
  ASSERT_TRUE(r && r->Err);
  EXPECT_EQ(r->Err->Text(), "client went away");
  // The next request starts a new download.
  Sink c;
  auto rc = Register(c, "c");
  ASSERT_TRUE(rc.Sender);
  // Ended like any download, which lets go of what it holds.
  rc.Sender->NotifyResultToClients(kCtx, zv::Error("the test is over"), nullptr);
}

TEST_F(RegistrarTest, LastPieceWithheldWhenTheFinishFails) {
  const std::int64_t size = kPieceSize + 1;
  Sink a;
  auto ra = Register(a, "a");
  ASSERT_TRUE(Deliver(*ra.Sender, 1, size));
  ASSERT_TRUE(Deliver(*ra.Sender, 0, size));
  ASSERT_EQ(::unlink(local_.c_str()), 0);  // the move cannot happen
  auto done = ra.Sender->FinishSavingFile(kCtx, "repo/f.bin", local_, "", size);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().Text().find("could not rename fileRef repo/f.bin from"), std::string::npos);
  ra.Sender->NotifyResultToClients(kCtx, done.error(), nullptr);
  EXPECT_EQ(a.finished, (std::vector<bool>{false}));  // the answer ends short
  auto r = ra.Queue->TryTake();
  ASSERT_TRUE(r && r->Err);
}

TEST_F(RegistrarTest, ResumedDownloadDeliversPiecesOnDisk) {
  const std::int64_t size = 3 * kPieceSize;
  // An earlier download left pieces 0 and 1; piece 1 went bad on disk.
  for (std::int64_t n : {0, 1}) {
    const auto bytes = PieceBytes(n, size);
    ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), n * kPieceSize), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(store_->SavePieceAvailable(kCtx, "repo/f.bin", local_, size, n, bytes));
  }
  ASSERT_EQ(::pwrite(fd_, "X", 1, kPieceSize + 7), 1);
  Sink a;
  auto ra = Register(a, "a");
  ra.Sender->SetLocalPieces(kCtx, store_->FileStateIfExist(kCtx, "repo/f.bin")->Pieces, size);
  EXPECT_EQ(ra.Sender->HandOverLocalPieces(kCtx), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(a.pieces.size(), 1u);
  EXPECT_EQ(store_->FileStateIfExist(kCtx, "repo/f.bin")->Pieces.count(1), 0u);  // missing again
  for (std::int64_t n : {2, 1}) ASSERT_TRUE(Deliver(*ra.Sender, n, size));
  const auto sha = ra.Sender->HandedOverChecksum(kCtx, size);
  ASSERT_TRUE(sha);
  EXPECT_EQ(*sha, RawSha(Expected(size)));
  ASSERT_TRUE(ra.Sender->FinishSavingFile(kCtx, "repo/f.bin", local_, *sha, size));
  EXPECT_EQ(a.Bytes(), Expected(size));
}

TEST_F(RegistrarTest, EmptyFileEndsWithOneEmptyLastPiece) {
  Sink a;
  auto ra = Register(a, "a");
  const auto sha = ra.Sender->HandedOverChecksum(kCtx, 0);
  ASSERT_TRUE(sha);
  EXPECT_EQ(*sha, RawSha(""));
  ASSERT_TRUE(ra.Sender->FinishSavingFile(kCtx, "repo/f.bin", local_, *sha, 0));
  EXPECT_EQ(a.pieces, (std::vector<std::string>{""}));
  EXPECT_EQ(a.finished, (std::vector<bool>{true}));
}

}  // namespace
}  // namespace zv::p2p::client::peer::download::clients
