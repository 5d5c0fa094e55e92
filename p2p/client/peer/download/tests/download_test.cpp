// The download engine in one process against scripted peers and a scripted
// tracker (the tracker servers are not built yet): real state store, real
// registrar, splicer and results proxy.
#include "p2p/client/peer/download/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "p2p/client/peer/download/piece_map.h"
#include "p2p/client/peer/download/tests/recording_client.h"
#include "p2p/client/storage/tests/storage_fixture.h"
#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/proto/grpc_error.h"
#include "platform/digest/sha256.h"
#include "platform/testing/sync.h"

namespace zv::p2p::client::peer::download {
namespace {

namespace trackerpb = com::zorvik::p2p::v1::tracker;
const zv::Context kCtx = zv::Context::Background();

std::string RawSha(const std::string& bytes) { return RawFromHex(zv::platform::digest::Sha256Hex(bytes)); }

std::string MakeContent(std::int64_t size, char salt = 0) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((i * 131 + i / 4099 + salt) & 0xff);
  return s;
}

std::string PieceOf(const std::string& c, std::int64_t n) {
  return c.substr(static_cast<std::size_t>(n * kPieceSize),
                  static_cast<std::size_t>(std::min<std::int64_t>(kPieceSize, static_cast<std::int64_t>(c.size()) - n * kPieceSize)));
}

// A scripted peer: the pieces it holds of `content`, and how it misbehaves.
struct FakePeer {
  std::string url;
  std::string content;  // what it serves
  std::string described;  // what its metas describe (the served bytes unless it lies)
  std::set<std::int64_t> has;
  PeerInfo::Type type = PeerInfo::SEEDER;
  bool badCrc = false;
  std::atomic<bool> down{false};  // every call fails as with a stopped process
  std::atomic<int> exhaustedLeft{0};
  std::atomic<int> pieces{0};
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;

  void Hold(bool h) {
    {
      std::lock_guard<std::mutex> l(mu);
      held = h;
    }
    cv.notify_all();
  }
  PeerInfo Info() const {
    PeerInfo p;
    p.set_client_url(url);
    p.set_peer_type(type);
    std::string bits;
    for (auto n : has) {
      if (bits.size() <= static_cast<std::size_t>(n / 8)) bits.resize(static_cast<std::size_t>(n / 8) + 1, '\0');
      bits[static_cast<std::size_t>(n / 8)] |= static_cast<char>(1 << (n % 8));
    }
    p.set_bitfield(bits);
    return p;
  }
};

zv::Error Unavailable() {
  return common::grpcerror::FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"));
}

class FakeConnection final : public PeerConnection {
 public:
  explicit FakeConnection(FakePeer& p) : p_(p) {}
  zv::Result<providerpb::GetMetaInfoResponse> GetMetaInfo(const zv::Context&, const std::string&) override {
    if (p_.down) return std::unexpected(Unavailable());
    providerpb::GetMetaInfoResponse r;
    const auto& d = p_.described.empty() ? p_.content : p_.described;
    for (auto n : p_.has) {
      auto* m = r.add_pieces();
      m->set_pos(static_cast<std::int32_t>(n));
      const auto piece = PieceOf(d, n);
      m->set_checksum(common::byteutil::Crc32Bytes(common::byteutil::CalcCrc32(piece)));
      if (static_cast<std::int64_t>(piece.size()) != kPieceSize) m->mutable_size()->set_value(static_cast<std::int32_t>(piece.size()));
    }
    return r;
  }
  zv::Result<Content> GetPiece(const zv::Context& ctx, const std::string&, std::int32_t n,
                                   std::chrono::steady_clock::time_point*) override {
    {
      std::unique_lock<std::mutex> l(p_.mu);
      while (p_.held && !ctx.Done()) p_.cv.wait_for(l, std::chrono::milliseconds(5));
    }
    if (ctx.Done()) return std::unexpected(zv::Error("context canceled"));
    if (p_.down) return std::unexpected(Unavailable());
    if (p_.exhaustedLeft.fetch_sub(1) > 0) {
      return std::unexpected(common::grpcerror::FromStatus(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy")));
    }
    ++p_.pieces;
    auto piece = PieceOf(p_.content, n);
    if (p_.badCrc) piece[0] = static_cast<char>(piece[0] ^ 1);
    return std::make_shared<const std::string>(std::move(piece));
  }

 private:
  FakePeer& p_;
};

class FakeTracker final : public tracker::TrackerService {
 public:
  std::vector<FakePeer*> peers;
  std::int64_t size = 0;
  std::string checksum;
  bool fail = false;
  std::atomic<bool> unreachable{false};  // answers as a stopped tracker does
  std::atomic<int> asked{0};
  std::atomic<int> registered{0};

  void Close(const zv::Context&) override {}
  zv::Status DeleteFile(const zv::Context&, const std::string&) override { return zv::Ok(); }
  zv::Result<trackerpb::GetMorePeersResponse> MorePeers(const zv::Context&, const trackerpb::GetMorePeersRequest&) override {
    if (unreachable) return std::unexpected(Unavailable());
    return trackerpb::GetMorePeersResponse{};
  }
  zv::Result<trackerpb::GetPeersInfoResponse> PeersInfo(const zv::Context&, const trackerpb::GetPeersInfoRequest&) override {
    // Counted once its answer is decided: a test that changes the tracker
    // when it sees the count move never changes the answer in flight.
    const bool failing = fail, down = unreachable;
    ++asked;
    if (failing) return std::unexpected(zv::Error("tracker down"));
    if (down) return std::unexpected(Unavailable());
    trackerpb::GetPeersInfoResponse r;
    for (auto* p : peers) *r.add_peers() = p->Info();
    r.set_size(size);
    r.set_checksum(checksum);
    return r;
  }
  zv::Status RegisterOnTracker(const zv::Context&) override {
    ++registered;
    if (unreachable) return zv::Fail(Unavailable());
    return zv::Ok();
  }
  zv::Status ReportFile(const zv::Context&, const std::string&, std::int64_t, const std::string&, const std::string&) override {
    return zv::Ok();
  }
  zv::Status ReportPiece(const zv::Context&, const std::string&, const std::string&, std::int64_t) override { return zv::Ok(); }
  void SetObserver(const zv::Context&, std::shared_ptr<tracker::AvailabilityReporterObserver>) override {}
};

using testing::Client;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.raw_.MaximumErrorDelay = std::chrono::milliseconds(64);  // pauses of 2, 4, 8 ms ...
    fixture_.raw_.MaximumNumberOfCallRetries = 5;
    fixture_.raw_.WatchFolder = fixture_.Dir() + "/watch";
    store_ = fixture_.Open();
    ASSERT_TRUE(store_);
    config_ = config::NewClientConfig(fixture_.raw_, nullptr);
    config_->SetSelfGrpcAddress("self:1");
    Start();
  }
  void TearDown() override { Stop(); }
  void Start() {
    auto log = fixture_.loggers_.log;
    splicer_ = NewSplicerService(
        config_, store_, [](const zv::Context&, const std::string&, const std::string&, std::int64_t) { return zv::Ok(); },
        log);
    service_ = NewDownloadService(DownloadDeps{
        .config = config_,
        .logger = log,
        .splicer = splicer_,
        .store = store_,
        .tracker = tracker_,
        .trafficWatcher = nullptr,
        .registrar = clients::NewDownloadingClientsRegistrar(store_, log),
        .resultsProxy = proxy::NewDownloadResultsProxy(log, 200, 5),
        .connector = [this](const zv::Context&, const std::string& url) -> zv::Result<std::shared_ptr<PeerConnection>> {
          for (auto* p : tracker_->peers) {
            if (p->url == url) return std::make_shared<FakeConnection>(*p);
          }
          return std::unexpected(common::grpcerror::FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no peer")));
        }});
  }
  void Stop() {
    if (service_) service_->Close();
    if (splicer_) splicer_->Close();
  }
  void Serve(std::int64_t size, std::vector<FakePeer*> peers, bool announce = true) {
    content_ = MakeContent(size);
    tracker_->size = size;
    tracker_->checksum = announce ? RawSha(content_) : "";
    tracker_->peers = std::move(peers);
  }
  FakePeer& Peer(const std::string& url, bool full = true) {
    auto p = std::make_unique<FakePeer>();
    p->url = url;
    p->content = content_;
    if (full) {
      for (std::int64_t n = 0; n < PieceCount(static_cast<std::int64_t>(content_.size())); ++n) p->has.insert(n);
    }
    owned_.push_back(std::move(p));
    return *owned_.back();
  }
  DownloadResult Get(Client& c, const zv::Context& ctx = kCtx) {
    return service_->DownloadFromPeers(ctx, "client", "repo/f.bin", "", c.Fn());
  }
  std::string Final() { return fixture_.raw_.WatchFolder + "/repo/f.bin"; }

  storage::testing::StoreFixture fixture_;
  std::shared_ptr<storage::BitfieldStorage> store_;
  std::shared_ptr<config::ClientConfig> config_;
  std::shared_ptr<FakeTracker> tracker_ = std::make_shared<FakeTracker>();
  std::shared_ptr<SplicerService> splicer_;
  std::shared_ptr<DownloadService> service_;
  std::vector<std::unique_ptr<FakePeer>> owned_;
  std::string content_;
};

TEST_F(DownloadTest, FullSeedersThenTheCache) {
  const std::int64_t size = 3 * kPieceSize + 100;
  content_ = MakeContent(size);
  auto& a = Peer("a:1");
  auto& b = Peer("b:1");
  Serve(size, {&a, &b});
  Client c;
  auto r = Get(c);
  ASSERT_FALSE(r.err) << r.err->Text();
  ASSERT_TRUE(r.recorder);
  EXPECT_EQ(c.bytes, content_);
  EXPECT_EQ(c.lasts, 1);
  EXPECT_EQ(a.pieces + b.pieces, 4);
  std::ifstream in(Final(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content_);
  // A second request comes from the cache: no recorder, no tracker call.
  const int asked = tracker_->asked;
  Client again;
  auto cached = Get(again);
  EXPECT_FALSE(cached.err);
  EXPECT_FALSE(cached.recorder);
  EXPECT_EQ(again.bytes, content_);
  EXPECT_EQ(tracker_->asked, asked);
}

TEST_F(DownloadTest, PartialPeersAndTrackerOnlyPieces) {
  const std::int64_t size = 4 * kPieceSize;
  content_ = MakeContent(size);
  auto& a = Peer("a:1", false);
  a.has = {0, 1};
  auto& b = Peer("b:1", false);
  b.has = {1, 2};
  auto& t = Peer("tracker:1");
  t.type = PeerInfo::TRACKER;
  auto& self = Peer("self:1");  // left out, and last: the batch still ends
  Serve(size, {&a, &b, &t, &self});
  Client c;
  auto r = Get(c);
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(c.bytes, content_);
  EXPECT_EQ(t.pieces, 1);  // piece 3 only: nobody else has it
  EXPECT_EQ(self.pieces, 0);
}

TEST_F(DownloadTest, WrongCrcCountsAgainstThePeerUntilItIsLeftOut) {
  const std::int64_t size = 2 * kPieceSize;
  content_ = MakeContent(size);
  auto& bad = Peer("bad:1");
  bad.badCrc = true;
  auto& good = Peer("good:1", false);
  good.has = {1};  // the bad peer is needed for piece 0 until it is left out
  auto& late = Peer("late:1", false);
  late.has = {0};
  Serve(size, {&bad, &good, &late});
  Client c;
  auto r = Get(c);
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(c.bytes, content_);
  EXPECT_GE(bad.pieces, 3);  // three critical errors, then never asked again
  EXPECT_LE(bad.pieces, 6);
}

TEST_F(DownloadTest, ExhaustedPeerRecalculatesWithoutCountingARetry) {
  fixture_.raw_.MaximumNumberOfCallRetries = 0;  // any counted retry would fail the download at its second error
  Stop();
  config_ = config::NewClientConfig(fixture_.raw_, nullptr);
  config_->SetSelfGrpcAddress("self:1");
  Start();
  const std::int64_t size = kPieceSize;
  content_ = MakeContent(size);
  auto& a = Peer("a:1");
  a.exhaustedLeft = 3;
  Serve(size, {&a});
  Client c;
  auto r = Get(c);
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(c.bytes, content_);
  EXPECT_GE(tracker_->asked, 4);
}

TEST_F(DownloadTest, RetryLimitOfOneGivesThreeFailedAttempts) {
  fixture_.raw_.MaximumNumberOfCallRetries = 1;
  Stop();
  config_ = config::NewClientConfig(fixture_.raw_, nullptr);
  config_->SetSelfGrpcAddress("self:1");
  Start();
  tracker_->fail = true;
  Client c;
  auto r = Get(c);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->Text().find("could not get file download info from tracker on url"), std::string::npos);
  EXPECT_EQ(tracker_->asked, 3);
  EXPECT_EQ(tracker_->registered, 2);
}

TEST_F(DownloadTest, EmptyFileCompletes) {
  content_ = "";
  Serve(0, {});
  Client c;
  auto r = Get(c);
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(c.lasts, 1);
  EXPECT_TRUE(std::filesystem::exists(Final()));
  Client again;  // from the cache, with its one empty last piece
  EXPECT_FALSE(Get(again).err);
  EXPECT_EQ(again.lasts, 1);
}

// Whatever the widths, a download with nothing to fetch ends: an empty
// file, and a file whose pieces are all on disk already (a resumed
// download). The attempt's own events reach the splicer; a dropped end of
// batch would leave the client waiting until its deadline.
TEST_F(DownloadTest, NothingToFetchEndsAtNarrowWidths) {
  struct Width {
    int workers, peers;
  };
  const Width widths[] = {{1, 1}, {1, 2}, {2, 1}};
  int n = 0;
  for (const auto& wd : widths) {
    for (const bool local : {false, true}) {
      const std::string path = "repo/narrow-" + std::to_string(n++) + ".bin";
      SCOPED_TRACE(path + " workers " + std::to_string(wd.workers) + " peers " + std::to_string(wd.peers) +
                   (local ? " all pieces local" : " empty file"));
      Stop();
      fixture_.raw_.NumberOfDownloadFromPeerWorkers = wd.workers;
      fixture_.raw_.MaximumPeersToServe = wd.peers;
      config_ = config::NewClientConfig(fixture_.raw_, nullptr);
      config_->SetSelfGrpcAddress("self:1");
      Start();
      const std::int64_t size = local ? 2 * kPieceSize + 100 : 0;
      content_ = MakeContent(size);
      FakePeer* seeder = nullptr;
      if (local) {
        seeder = &Peer("a:1");
        const std::string downloading = fixture_.raw_.WatchFolder + "/" + path + ".downloading";
        std::filesystem::create_directories(std::filesystem::path(downloading).parent_path());
        std::ofstream(downloading, std::ios::binary) << content_;
        for (std::int64_t p = 0; p < PieceCount(size); ++p) {
          ASSERT_TRUE(store_->SavePieceAvailable(kCtx, path, downloading, size, p, PieceOf(content_, p)));
        }
        Serve(size, {seeder});
      } else {
        Serve(0, {});
      }
      auto [ctx, cancel] = zv::WithDeadline(kCtx, std::chrono::steady_clock::now() + std::chrono::seconds(20));
      Client c;
      auto r = service_->DownloadFromPeers(ctx, "client", path, "", c.Fn());
      cancel();
      ASSERT_FALSE(r.err) << r.err->Text();
      EXPECT_EQ(c.lasts, 1);
      EXPECT_TRUE(c.bytes == content_) << c.bytes.size();
      EXPECT_TRUE(std::filesystem::exists(fixture_.raw_.WatchFolder + "/" + path));
      if (seeder != nullptr) {
        EXPECT_EQ(seeder->pieces, 0);
      }
    }
  }
}

// The tracker stops while a file downloads (and with it its own source of
// pieces): the download goes on from the peers the tracker named, and when
// none of them has what is missing it ends with that said once the outage
// lasts trackerOutageTimeout, without asking the tracker for good.
TEST_F(DownloadTest, ATrackerOutageKeepsTheKnownSourcesAndThenEnds) {
  fixture_.raw_.TrackerOutageTimeout = std::chrono::milliseconds(300);
  fixture_.raw_.MaximumNumberOfCallRetries = 1000;
  Stop();
  config_ = config::NewClientConfig(fixture_.raw_, nullptr);
  config_->SetSelfGrpcAddress("self:1");
  Start();
  struct Case {
    const char* name;
    bool seeder;  // another peer holds the whole file
  };
  const Case cases[] = {{"with a seeder", true}, {"the tracker alone", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "repo/outage-" + std::to_string(n++) + ".bin";
    const std::int64_t size = 4 * kPieceSize;
    content_ = MakeContent(size);
    auto& tracker_source = Peer("tracker:1");
    tracker_source.type = PeerInfo::TRACKER;
    std::vector<FakePeer*> listed{&tracker_source};
    FakePeer* seeder = c.seeder ? &Peer("a:1") : nullptr;
    if (seeder) listed.push_back(seeder);
    for (auto* p : listed) p->Hold(true);
    Serve(size, listed);
    tracker_->unreachable = false;
    const int asked = tracker_->asked;
    Client client;
    DownloadResult r;
    std::thread t([&] { r = service_->DownloadFromPeers(kCtx, "client", path, "", client.Fn()); });
    ASSERT_TRUE(platform::testing::Eventually([&] { return tracker_->asked != asked; }));
    // The tracker stops, and the pieces it was to serve with it.
    tracker_->unreachable = true;
    tracker_source.down = true;
    // A busy seeder makes the download ask the tracker again.
    if (seeder) seeder->exhaustedLeft = 1;
    const auto stopped = std::chrono::steady_clock::now();
    for (auto* p : listed) p->Hold(false);
    t.join();
    if (c.seeder) {
      ASSERT_FALSE(r.err) << r.err->Text();
      EXPECT_TRUE(client.bytes == content_);
      EXPECT_GT(tracker_->asked, asked + 1);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err->Text().find("tracker localhost:8852 is unreachable and no peer known to the download of " + path),
                std::string::npos)
          << r.err->Text();
      EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20));
    }
    EXPECT_EQ(tracker_->registered, 0);
  }
}

TEST_F(DownloadTest, SharedDeliverySurvivesTheFirstClientsCancel) {
  const std::int64_t size = 3 * kPieceSize;
  content_ = MakeContent(size);
  auto& a = Peer("a:1");
  a.Hold(true);
  Serve(size, {&a});
  auto [ctx1, cancel1] = zv::WithCancel(kCtx);
  Client first, second;
  DownloadResult r1, r2;
  std::thread t1([&, ctx1 = ctx1] { r1 = Get(first, ctx1); });
  // The second joins once the download runs.
  ASSERT_TRUE(platform::testing::Eventually([&] { return tracker_->asked != 0; }));
  std::thread t2([&] { r2 = Get(second); });
  auto registered = [&] {
    int n = 0;
    for (const auto& l : fixture_.loggers_.log->Lines()) n += l.starts_with("Registering a new downloading client") ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(platform::testing::Eventually([&] { return registered() >= 2; }));
  ASSERT_EQ(registered(), 2);
  cancel1();
  t1.join();
  EXPECT_TRUE(r1.err);
  a.Hold(false);
  t2.join();
  ASSERT_FALSE(r2.err) << r2.err->Text();
  EXPECT_EQ(second.bytes, content_);
}

TEST_F(DownloadTest, DownloadStopsWhenAllClientsAreGone) {
  const std::int64_t size = 2 * kPieceSize;
  content_ = MakeContent(size);
  auto& a = Peer("a:1");
  a.Hold(true);
  Serve(size, {&a});
  auto [ctx, cancel] = zv::WithCancel(kCtx);
  Client c;
  std::thread t([&, ctx = ctx] { Get(c, ctx); });
  EXPECT_TRUE(platform::testing::Eventually([&] { return tracker_->asked != 0; }));
  cancel();
  t.join();
  // The held piece calls end with the download's context; Close joins at once.
  service_->Close();
  EXPECT_EQ(a.pieces, 0);
}

TEST_F(DownloadTest, ResumeDeliversEveryByteAndRefetchesACorruptPiece) {
  const std::int64_t size = 4 * kPieceSize;
  content_ = MakeContent(size);
  const std::string local = Final() + ".downloading";
  std::filesystem::create_directories(std::filesystem::path(local).parent_path());
  {
    std::ofstream out(local, std::ios::binary);
    out << PieceOf(content_, 0) << PieceOf(content_, 1);
  }
  for (std::int64_t n : {0, 1}) ASSERT_TRUE(store_->SavePieceAvailable(kCtx, "repo/f.bin", local, size, n, PieceOf(content_, n)));
  {  // piece 1 rots on disk
    std::fstream f(local, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kPieceSize + 5);
    f.put('!');
  }
  auto& a = Peer("a:1");
  Serve(size, {&a});
  Client c;
  auto r = Get(c);
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(c.bytes, content_);
  EXPECT_EQ(a.pieces, 3);  // 1 again, 2 and 3
}

TEST_F(DownloadTest, AfterAFailedFinalCheckTheNextDownloadSucceeds) {
  const std::int64_t size = 2 * kPieceSize;
  content_ = MakeContent(size);
  auto& liar = Peer("liar:1");
  liar.content = MakeContent(size, 7);  // consistent CRCs, wrong bytes
  liar.described = liar.content;
  Serve(size, {&liar});
  Client c;
  auto r = Get(c);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->Text().find("doesn't have the same properties as the tracker file"), std::string::npos);
  EXPECT_EQ(c.lasts, 0);  // the answer ends short
  auto& good = Peer("good:1");
  tracker_->peers = {&good};
  Client again;
  auto ok = Get(again);
  ASSERT_FALSE(ok.err) << ok.err->Text();
  EXPECT_EQ(again.bytes, content_);
}

}  // namespace
}  // namespace zv::p2p::client::peer::download
