// The state store and its state file: lines read at start, what each
// operation records, and what survives a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p2p/client/storage/tests/storage_fixture.h"
#include "p2p/common/byteutil/byteutil.h"

namespace zv::p2p::client::storage {
namespace {

const zv::Context kCtx = zv::Context::Background();

TEST(StateFileTest, MissingFileStartsEmptyAndIsCreated) {
  testing::StoreFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s) << f.last_error_;
  EXPECT_TRUE(s->KnownFiles(kCtx).first.empty());
  EXPECT_TRUE(std::filesystem::exists(f.raw_.StateFilePath));
}

TEST(StateFileTest, LinesReadAtStart) {
  FileState good;
  good.Status = FileStatus::kComplete;
  good.Checksum = std::string(32, '\x01');
  good.FilePath = "/x/a";
  good.Bitfield = "\x03";
  good.Size = 3000000;
  good.Pieces[0] = {"abcd", 2097152};
  good.Pieces[1] = {"efgh", 902848};
  const std::string line = FormatStateLine("a", good);
  struct Case {
    std::string text;
    bool starts;
    std::vector<std::string> names;
    std::string log;
  } cases[] = {
      {line + "\n", true, {"a"}, ""},
      {"\n\n" + line + "\n\n", true, {"a"}, ""},
      {"b|1|||/x/b|\n" + line + "\n", true, {"a"}, "Unexpected number of pieces in state file"},
      {"c|1||12x|/x/c||\n" + line + "\n", true, {"a"}, ""},
      {"d|1||5|/x/d|!!notbase64|\n", false, {}, ""},
      {"e|one||5|/x/e||\n", false, {}, ""},
      {"f|2||5|/x/f||\n", true, {"f"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::StoreFixture f;
    f.WriteStateText(c.text);
    auto s = f.Open();
    ASSERT_EQ(static_cast<bool>(s), c.starts) << f.last_error_;
    if (!s) continue;
    EXPECT_EQ(s->KnownFiles(kCtx).first, c.names);
    if (!c.log.empty()) {
      EXPECT_TRUE(f.loggers_.log->Has(c.log)) << f.loggers_.log->All();
    }
  }
  testing::StoreFixture f;
  f.WriteStateText(line + "\n");
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto a = s->FileStateIfExist(kCtx, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Checksum, good.Checksum);
  EXPECT_EQ(a->Size, good.Size);
  EXPECT_EQ(a->Pieces.at(1).Checksum, "efgh");
  EXPECT_EQ(a->Pieces.at(1).Size, 902848);
  EXPECT_EQ(a->Bitfield, "\x03");
}

TEST(StateFileTest, LinesReadBackAsWritten) {
  FileState s;
  s.Status = FileStatus::kDownloading;
  s.FilePath = "/data/repo/x.downloading";
  s.Bitfield = std::string("\x00\x02", 2);
  s.Size = 30000000;
  s.Pieces[9] = {std::string("\x01\x00\xff\x7f", 4), 2097152};
  auto back = ParseStateLine(FormatStateLine("repo/x", s));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->kind, StateLine::Kind::kEntry);
  EXPECT_EQ(back->name, "repo/x");
  EXPECT_EQ(back->state.Status, s.Status);
  EXPECT_EQ(back->state.Bitfield, s.Bitfield);
  EXPECT_EQ(back->state.Pieces.at(9).Checksum, s.Pieces.at(9).Checksum);
  EXPECT_EQ(back->state.Checksum, "");
  // The empty checksum and bitfield are empty fields.
  EXPECT_EQ(FormatStateLine("n", FileState{}).substr(0, 8), "n|1||0||");
}

TEST(StateStoreTest, PieceNineOfANewDownload) {
  testing::StoreFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SavePieceAvailable(kCtx, "repo/big", f.Dir() + "/big.downloading", 30000000, 9, "piece"));
  auto e = s->FileStateIfExist(kCtx, "repo/big");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, FileStatus::kDownloading);
  ASSERT_EQ(e->Bitfield.size(), 2u);
  EXPECT_EQ(e->Bitfield[0], 0);
  EXPECT_EQ(e->Bitfield[1], 0x02);
  EXPECT_EQ(e->Pieces.size(), 1u);
  EXPECT_EQ(e->Size, 30000000);
  // It survives a restart as it was recorded (the store writes what is
  // pending when it closes).
  s.reset();
  s = f.Open();
  ASSERT_TRUE(s);
  auto again = s->FileStateIfExist(kCtx, "repo/big");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Bitfield, e->Bitfield);
  EXPECT_EQ(again->Status, FileStatus::kDownloading);
  // A piece found bad on disk is forgotten, in memory and in the file.
  ASSERT_TRUE(s->SavePieceAvailable(kCtx, "repo/big", f.Dir() + "/big.downloading", 30000000, 10, "other"));
  ASSERT_TRUE(s->ForgetPiece(kCtx, "repo/big", 9));
  s.reset();
  s = f.Open();
  ASSERT_TRUE(s);
  auto forgotten = s->FileStateIfExist(kCtx, "repo/big");
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->Bitfield[1], 0x04);
  EXPECT_EQ(forgotten->Pieces.count(9), 0u);
  EXPECT_EQ(forgotten->Pieces.count(10), 1u);
  EXPECT_TRUE(s->ForgetPiece(kCtx, "repo/none", 1));
}

TEST(StateStoreTest, RecalculateReadsCompleteFilesOnly) {
  testing::StoreFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto dl = s->RecalculateFileState(kCtx, "part", f.Dir() + "/absent.downloading");
  ASSERT_TRUE(dl) << dl.error().Text();
  EXPECT_EQ(dl->Status, FileStatus::kDownloading);
  EXPECT_TRUE(dl->Bitfield.empty());

  auto full = s->RecalculateFileState(kCtx, "whole", f.MakeFile("whole", 5 * 1048576));
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->Status, FileStatus::kComplete);
  EXPECT_EQ(full->Size, 5 * 1048576);
  EXPECT_EQ(full->Pieces.size(), 3u);
  EXPECT_EQ(full->Bitfield, common::byteutil::FullBitfieldForSize(5 * 1048576));
  EXPECT_EQ(full->Checksum.size(), 32u);

  EXPECT_FALSE(s->RecalculateFileState(kCtx, "gone", f.Dir() + "/gone"));
  EXPECT_FALSE(s->FileStateIfExist(kCtx, "gone"));
}

// A file just completed by a download keeps the sums checked on its way in
// for its first recalculation, but only while the file is unchanged: the
// completion below records a made-up checksum, so a recalculation that
// returns it did not read the file, and one that returns the real SHA-256 did.
TEST(StateStoreTest, RecalculationAfterCompletionReadsOnlyAChangedFile) {
  const std::string kRecorded(32, '\x07');
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> after;  // what happens to the file after completion
    bool reused;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << "z"; }, false},
      {"replaced", [](const std::string& p) {
         std::filesystem::remove(p);
         std::ofstream(p) << std::string(3 * 1048576, 'y');
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StoreFixture f;
    auto s = f.Open();
    ASSERT_TRUE(s);
    const std::string path = f.MakeFile("done", 3 * 1048576);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::int64_t n : {0, 1}) {
      const auto piece = bytes.substr(static_cast<std::size_t>(n * 2097152), 2097152);
      ASSERT_TRUE(s->SavePieceAvailable(kCtx, "done", path + ".downloading", 3 * 1048576, n, piece));
    }
    ASSERT_TRUE(s->FinishDownloading(kCtx, "done", path, kRecorded, 3 * 1048576));
    c.after(path);
    auto again = s->RecalculateFileState(kCtx, "done", path);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->Checksum == kRecorded, c.reused);
    EXPECT_EQ(again->Status, FileStatus::kComplete);
    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    EXPECT_EQ(again->Size, size);
    EXPECT_EQ(again->Pieces.size(), 2u);
    EXPECT_EQ(again->Bitfield, common::byteutil::FullBitfieldForSize(size));
    // Only the first recalculation: the next one reads the file.
    auto third = s->RecalculateFileState(kCtx, "done", path);
    ASSERT_TRUE(third);
    EXPECT_NE(third->Checksum, kRecorded);
  }
}

TEST(StateStoreTest, FinishErrorAndRemoveAcrossRestarts) {
  testing::StoreFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->FinishDownloading(kCtx, "nobody", "/x", "sum", 1));
  EXPECT_FALSE(s->FileStateIfExist(kCtx, "nobody"));

  const std::string kept = f.MakeFile("kept", 10);
  ASSERT_TRUE(s->RecalculateFileState(kCtx, "kept", kept));
  ASSERT_TRUE(s->SavePieceAvailable(kCtx, "failing", f.Dir() + "/failing.downloading", 10, 0, "0123456789"));
  s->ErrorDownloading(kCtx, "failing");
  EXPECT_EQ(s->FileStateIfExist(kCtx, "failing")->Status, FileStatus::kError);

  // The failure was not written: a restart shows the entry as last written.
  s.reset();
  s = f.Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->FileStateIfExist(kCtx, "failing")->Status, FileStatus::kDownloading);

  ASSERT_TRUE(s->RemoveFileState(kCtx, "kept"));
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(f.StateText().find("kept|"), std::string::npos);
  s = f.Open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->FileStateIfExist(kCtx, "kept"));
  EXPECT_TRUE(s->FileStateIfExist(kCtx, "failing"));

  auto by_path = s->FileStateIfExistByFilePath(kCtx, s->FileStateIfExist(kCtx, "failing")->FilePath);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->first, "failing");
  EXPECT_FALSE(s->FileStateIfExistByFilePath(kCtx, "/nowhere"));
}

TEST(StateStoreTest, GetFileStateRecalculatesOnlyWithoutPieces) {
  testing::StoreFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  const std::string path = f.MakeFile("g", 100);
  ASSERT_TRUE(s->RecalculateFileState(kCtx, "g", path));
  std::filesystem::remove(path);
  auto cached = s->GetFileState(kCtx, "g", path);  // not read again
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Size, 100);
  EXPECT_FALSE(s->GetFileState(kCtx, "h", path));
}

TEST(StateStoreTest, CountBoundEvictsTheFirstAndItsLine) {
  testing::StoreFixture f(2);
  auto s = f.Open();
  ASSERT_TRUE(s);
  std::vector<std::string> paths;
  for (const char* name : {"A", "B"}) {
    paths.push_back(f.MakeFile(name, 10));
    ASSERT_TRUE(s->SavePieceAvailable(kCtx, name, paths.back(), 10, 0, "0123456789"));
    ASSERT_TRUE(s->FinishDownloading(kCtx, name, paths.back(), "sum", 10));
  }
  ASSERT_TRUE(s->FileStateIfExist(kCtx, "A"));  // A is now the most recent
  paths.push_back(f.MakeFile("C", 10));
  ASSERT_TRUE(s->SavePieceAvailable(kCtx, "C", paths.back(), 10, 0, "0123456789"));
  EXPECT_EQ(s->KnownFiles(kCtx).first.size(), 3u);  // C downloading is protected
  ASSERT_TRUE(s->FinishDownloading(kCtx, "C", paths.back(), "sum", 10));
  s->WaitForPruning();
  EXPECT_FALSE(s->FileStateIfExist(kCtx, "B"));
  EXPECT_FALSE(std::filesystem::exists(paths[1]));
  EXPECT_EQ(f.StateText().find("B|"), std::string::npos);
  EXPECT_TRUE(s->FileStateIfExist(kCtx, "A"));
  EXPECT_TRUE(s->FileStateIfExist(kCtx, "C"));
}

}  // namespace
}  // namespace zv::p2p::client::storage

namespace zv::p2p::client::storage {
namespace {

// A model of one download's file: pieces written reach the disk only when
// the store syncs the file. At every sync, the state file then on disk must
// claim durable pieces only; a failing sync keeps the state file as it was.
struct ModelFile {
  std::mutex mu;
  std::set<std::int64_t> written;  // GUARDED_BY(mu): in the page cache
  std::set<std::int64_t> durable;  // GUARDED_BY(mu)
  int fail_syncs = 0;              // GUARDED_BY(mu): the next n syncs fail
  int syncs = 0;                   // GUARDED_BY(mu)
  std::vector<std::string> violations;  // GUARDED_BY(mu)

  void Check(const testing::StoreFixture& f, const std::string& name) {
    for (const auto& [n, crc] : f.ClaimedPieces(name)) {
      if (durable.count(n) == 0) violations.push_back("piece " + std::to_string(n) + " claimed, not synced");
    }
  }
  BitfieldStorage::SyncDataFunc Func(const testing::StoreFixture& f, const std::string& name) {
    return [this, &f, name](const std::string&) -> zv::Status {
      std::lock_guard lock(mu);
      ++syncs;
      Check(f, name);
      if (fail_syncs > 0) {
        --fail_syncs;
        return zv::Fail(zv::Error("sync: input/output error"));
      }
      durable = written;
      return zv::Ok();
    };
  }
};

TEST(StateStoreTest, TheStateFileNeverClaimsAPieceBeforeItsDataIsSynced) {
  testing::StoreFixture f;
  ModelFile file;
  f.sync_data_ = file.Func(f, "big");
  auto s = f.Open();
  ASSERT_TRUE(s) << f.last_error_;
  const std::string path = f.Dir() + "/big.downloading";
  constexpr std::int64_t kPieces = 40;
  const std::int64_t size = kPieces * 10;
  const auto save = [&](std::int64_t n) {
    {
      std::lock_guard lock(file.mu);
      file.written.insert(n);
    }
    // A failed write would show at a later call; none fails here.
    ASSERT_TRUE(s->SavePieceAvailable(kCtx, "big", path, size, n, "0123456789"));
  };
  save(0);
  // A failing sync fails the write that needed it, and the state file
  // keeps what it had; the next write syncs the file again (else the
  // model finds piece 1 claimed and never synced).
  {
    std::lock_guard lock(file.mu);
    file.fail_syncs = 1;
  }
  save(1);
  // The failure falls on this write, or on the spaced one before it when
  // that one started first.
  if (!s->RemoveFileState(kCtx, "none")) {
    EXPECT_EQ(f.ClaimedPieces("big").count(1), 0u);
  }
  ASSERT_TRUE(s->RemoveFileState(kCtx, "none"));
  EXPECT_EQ(f.ClaimedPieces("big").size(), 2u);
  {
    std::lock_guard lock(file.mu);
    EXPECT_EQ(file.fail_syncs, 0);
  }
  int syncs_before = 0;
  {
    std::lock_guard lock(file.mu);
    syncs_before = file.syncs;
  }
  for (std::int64_t n = 2; n < kPieces; ++n) save(n);
  // The download ends: a waited change covers every piece.
  ASSERT_TRUE(s->FinishDownloading(kCtx, "big", f.Dir() + "/big", "", size));
  {
    std::lock_guard lock(file.mu);
    file.Check(f, "big");
    EXPECT_EQ(file.violations, std::vector<std::string>{});
    // Piece saves are coalesced: far fewer syncs, hence writes, than pieces.
    EXPECT_LT(file.syncs - syncs_before, kPieces / 2);
  }
  EXPECT_EQ(f.ClaimedPieces("big").size(), static_cast<std::size_t>(kPieces));
}

}  // namespace
}  // namespace zv::p2p::client::storage
