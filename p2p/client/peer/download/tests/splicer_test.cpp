#include "p2p/client/peer/download/splicer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "p2p/client/storage/tests/storage_fixture.h"
#include "platform/digest/sha256.h"
#include "platform/testing/sync.h"

namespace zv::p2p::client::peer::download {
namespace {

const zv::Context kCtx = zv::Context::Background();


// A sender that writes pieces and records what it was handed, in order.
class RecordingSender final : public clients::FilePiecesSender {
 public:
  zv::Status SavePieceToFile(const zv::Context&, const PieceEvent& p, zv::platform::fs::DirectWriter& file) override {
    if (p.PieceNumber == failWriteOf) return std::unexpected(zv::Error("write f.bin: no space left on device"));
    if (file.WriteAt(*p.Content, p.PieceNumber * kPieceSize) != 0) return std::unexpected(zv::Error("write failed"));
    return zv::Ok();
  }
  zv::Status SendPieceToClients(const zv::Context&, PieceEvent p, std::int64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    handed.push_back(p.PieceNumber);
    // A client that joins later reads the pieces before it from the file.
    std::string back(p.Content->size(), '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto n = fd < 0 ? -1 : ::pread(fd, back.data(), back.size(), p.PieceNumber * kPieceSize);
    if (fd >= 0) ::close(fd);
    if (n != static_cast<ssize_t>(back.size()) || back != *p.Content) unwrittenHanded.push_back(p.PieceNumber);
    return failSend ? std::unexpected(zv::Error("all downloading clients failed sending pieces")) : zv::Ok();
  }
  zv::Status FinishSavingFile(const zv::Context&, const std::string&, const std::string& path,
                              const std::string& checksum, std::int64_t size) override {
    finished = true;
    finishedChecksum = checksum;
    finishedSize = size;
    finishedPath = path;
    return zv::Ok();
  }
  void NotifyResultToClients(const zv::Context&, const std::optional<zv::Error>&,
                             std::shared_ptr<common::stats::Recorder>) override {}
  void SetLocalPieces(const zv::Context&, std::map<std::int64_t, common::store::MetaPiece>, std::int64_t) override {}
  std::vector<std::int64_t> HandOverLocalPieces(const zv::Context&) override { return {}; }
  std::optional<std::string> HandedOverChecksum(const zv::Context&, std::int64_t) override { return std::nullopt; }
  void SetDownloadCancel(std::function<void()>) override {}
  void Leave(const zv::Context&, const std::string&) override {}

  std::vector<std::int64_t> Handed() {
    std::lock_guard<std::mutex> lock(mu);
    return handed;
  }

  std::mutex mu;
  std::vector<std::int64_t> handed;
  std::vector<std::int64_t> unwrittenHanded;  // handed over before they were in the file
  std::string path;
  std::int64_t failWriteOf = -1;
  bool failSend = false;
  bool finished = false;
  std::string finishedChecksum, finishedPath;
  std::int64_t finishedSize = -1;
};

PieceEvent Piece(std::int64_t n, const std::string& bytes, const std::string& from = "peer-a") {
  return PieceEvent{.PieceNumber = n, .Content = std::make_shared<const std::string>(bytes), .OriginUrl = from,
                    .PieceInfo = {.Duration = std::chrono::milliseconds(1), .Start = {}, .Finish = {}, .PeerUrl = from},
                    .Crc = {}};
}

class SplicerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = fixture_.Open();
    ASSERT_TRUE(store_);
    auto raw = fixture_.raw_;
    config_ = config::NewClientConfig(raw, nullptr);
    splicer_ = NewSplicerService(
        config_, store_,
        [this](const zv::Context&, const std::string&, const std::string&, std::int64_t) {
          ++reports_;
          return zv::Ok();
        },
        fixture_.loggers_.log);
    path_ = fixture_.Dir() + "/f.bin.downloading";
    sender_->path = path_;
  }

  // The pieces of the file's state in the store.
  std::vector<std::int64_t> StoredPieces() {
    std::vector<std::int64_t> out;
    if (auto state = store_->FileStateIfExist(kCtx, "repo/f.bin")) {
      for (const auto& [n, piece] : state->Pieces) out.push_back(n);
    }
    return out;
  }

  // Runs one batch over `events` (a FinishBatchEvent is appended).
  zv::Status Run(std::vector<Event> events, std::int64_t size, const zv::Context& ctx = kCtx, bool finish = true) {
    EventQueue q(200);
    for (auto& e : events) EXPECT_TRUE(q.TryPut(std::move(e)));
    if (finish) {
      EXPECT_TRUE(q.TryPut(FinishBatchEvent{}));
    }
    auto out = splicer_->AggregatePieces(ctx, "repo/f.bin", path_, size, [this] { ++cancels_; }, sender_, q, recorder_);
    q.Close();
    return out;
  }

  storage::testing::StoreFixture fixture_;
  std::shared_ptr<storage::BitfieldStorage> store_;
  std::shared_ptr<config::ClientConfig> config_;
  std::shared_ptr<SplicerService> splicer_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  common::stats::Recorder recorder_;
  std::string path_;
  std::atomic<int> reports_{0};
  std::atomic<int> cancels_{0};
};

TEST_F(SplicerTest, PiecesOfOneWindowAreHandedOverInOrderBeforeTheEnd) {
  const std::string p = "abc";
  auto out = Run({MetaPropertiesEvent{"", 5 * kPieceSize, true, "tracker"}, Piece(4, p), Piece(2, p), Piece(3, p)},
                 5 * kPieceSize);
  ASSERT_FALSE(out);
  EXPECT_TRUE(IsDownloadKind(out.error(), DownloadErrorKind::kRecalculate));
  EXPECT_EQ(out.error().Text(), "finished batch");
  EXPECT_EQ(sender_->handed, (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(recorder_.PieceInfos.size(), 3u);
  EXPECT_FALSE(sender_->finished);
}

TEST_F(SplicerTest, PeerAnnouncingAnotherChecksumIsRefused) {
  const std::string sum(32, 'T');
  auto out = Run({MetaPropertiesEvent{sum, 3 * kPieceSize, true, "tracker"}, Piece(0, "x", "peer-b"),
                  MetaPropertiesEvent{std::string(32, 'P'), 0, true, "peer-b"}, Piece(1, "y", "peer-b")},
                 3 * kPieceSize);
  ASSERT_FALSE(out);
  const auto* kind = DownloadKindOf(out.error());
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->kind, DownloadErrorKind::kCriticalPeer);
  EXPECT_EQ(kind->clientUrl, "peer-b");
  EXPECT_NE(out.error().Text().find("peer file repo/f.bin reported checksum 5050"), std::string::npos);
  EXPECT_EQ(sender_->handed, (std::vector<std::int64_t>{0}));  // before the announcement only
  EXPECT_GE(cancels_, 1);
}

TEST_F(SplicerTest, ErrorThatAllowsFollowingEventsKeepsThePeersPieces) {
  auto out = Run({MetaPropertiesEvent{"", 3 * kPieceSize, true, "tracker"},
                  ErrorEvent{zv::Error("context was canceled"), "peer-a", true}, Piece(0, "x")},
                 3 * kPieceSize);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "context was canceled");
  EXPECT_EQ(sender_->handed, (std::vector<std::int64_t>{0}));
}

TEST_F(SplicerTest, WholeFileCheck) {
  const std::string bytes = "hello";
  const std::string good = RawFromHex(zv::platform::digest::Sha256Hex(bytes));
  struct Case {
    const char* name;
    std::string trackerSum;
    std::int64_t trackerSize;
    bool ok;
  } cases[] = {
      {"matching checksum", good, 5, true},
      {"no checksum, size matches: the computed one is recorded", "", 5, true},
      {"no checksum, size differs", "", 6, false},
      {"other checksum", std::string(32, 'z'), 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    (void)store_->RemoveFileState(kCtx, "repo/f.bin");
    sender_ = std::make_shared<RecordingSender>();
    auto out = Run({MetaPropertiesEvent{c.trackerSum, c.trackerSize, true, "tracker"}, Piece(0, bytes)}, c.trackerSize);
    EXPECT_EQ(out.has_value(), c.ok) << (out ? "" : out.error().Text());
    EXPECT_EQ(sender_->finished, c.ok);
    if (c.ok) {
      EXPECT_EQ(sender_->finishedChecksum, good);
      EXPECT_EQ(sender_->finishedSize, 5);
      continue;
    }
    EXPECT_TRUE(IsDownloadKind(out.error(), DownloadErrorKind::kNonRecoverable));
    // A failed check starts the next download afresh.
    EXPECT_FALSE(store_->FileStateIfExist(kCtx, "repo/f.bin"));
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

// Pieces are written on a thread of their own while the one before goes to
// the clients: each is still on disk and recorded before it is handed over,
// and a failed write keeps its piece out of both.
TEST_F(SplicerTest, PiecesAreHandedOverOnlyOnceWritten) {
  struct Case {
    const char* name;
    std::int64_t failWriteOf;
    std::vector<std::int64_t> handed;
  };
  const Case cases[] = {
      {"all written", -1, {0, 1, 2, 3}},
      {"a write fails", 2, {0, 1, 3}},
      {"the first write fails", 0, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    (void)store_->RemoveFileState(kCtx, "repo/f.bin");
    sender_ = std::make_shared<RecordingSender>();
    sender_->path = path_;
    sender_->failWriteOf = c.failWriteOf;
    const std::int64_t size = 3 * kPieceSize + 5;
    std::vector<Event> events{MetaPropertiesEvent{"", size, true, "tracker"}};
    for (std::int64_t n = 0; n < 4; ++n) {
      const auto len = static_cast<std::size_t>(n < 3 ? kPieceSize : 5);
      events.push_back(Piece(n, std::string(len, static_cast<char>('a' + n))));
    }
    auto out = Run(std::move(events), size);
    EXPECT_EQ(sender_->handed, c.handed);
    EXPECT_TRUE(sender_->unwrittenHanded.empty());
    EXPECT_EQ(StoredPieces(), c.handed);
    if (c.failWriteOf < 0) {
      EXPECT_TRUE(out) << out.error().Text();
      EXPECT_TRUE(sender_->finished);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_FALSE(sender_->finished);
    EXPECT_NE(out.error().Text().find("Error while writing file repo/f.bin to " + path_ +
                                      ": write f.bin: no space left on device"),
              std::string::npos)
        << out.error().Text();
  }
}

// The piece written last is handed over although no event follows it.
TEST_F(SplicerTest, LastPieceWrittenIsHandedOverWithoutAFollowingEvent) {
  EventQueue q(8);
  ASSERT_TRUE(q.TryPut(MetaPropertiesEvent{"", 3 * kPieceSize, true, "tracker"}));
  ASSERT_TRUE(q.TryPut(Piece(1, "y")));
  auto [ctx, cancel] = zv::WithCancel(kCtx);
  std::thread run([&, ctx = ctx] {
    (void)splicer_->AggregatePieces(ctx, "repo/f.bin", path_, 3 * kPieceSize, [] {}, sender_, q, recorder_);
  });
  EXPECT_TRUE(platform::testing::Eventually([&] { return !sender_->Handed().empty(); }));
  EXPECT_EQ(sender_->Handed(), (std::vector<std::int64_t>{1}));
  cancel();
  run.join();
  q.Close();
}

TEST_F(SplicerTest, AllClientsGoneEndsWithoutRetryAndContextEnd) {
  sender_->failSend = true;
  auto out = Run({MetaPropertiesEvent{"", 3 * kPieceSize, true, "tracker"}, Piece(0, "x"), Piece(1, "y")},
                 3 * kPieceSize);
  ASSERT_FALSE(out);
  EXPECT_TRUE(IsDownloadKind(out.error(), DownloadErrorKind::kNonRecoverable));

  auto [ctx, cancel] = zv::WithCancel(kCtx);
  cancel();
  auto ended = Run({}, kPieceSize, ctx, false);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "context is done before finished downloading file " + path_);
}

}  // namespace
}  // namespace zv::p2p::client::peer::download
