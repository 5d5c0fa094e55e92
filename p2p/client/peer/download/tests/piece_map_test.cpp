#include "p2p/client/peer/download/piece_map.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "p2p/client/peer/download/events/events.h"
#include "p2p/client/storage/tests/storage_fixture.h"

namespace zv::p2p::client::peer::download {
namespace {

const zv::Context kCtx = zv::Context::Background();

PeerInfo Peer(const std::string& url, std::string bits, PeerInfo::Type type = PeerInfo::SEEDER) {
  PeerInfo p;
  p.set_client_url(url);
  p.set_bitfield(std::move(bits));
  p.set_peer_type(type);
  return p;
}

std::string Full(int pieces) {
  std::string b(static_cast<std::size_t>((pieces + 7) / 8), '\0');
  for (int n = 0; n < pieces; ++n) b[static_cast<std::size_t>(n / 8)] |= static_cast<char>(1 << (n % 8));
  return b;
}

class PieceMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = fixture_.Open();
    ASSERT_TRUE(store_);
  }
  zv::Result<FullMap> Map(const std::vector<PeerInfo>& peers, std::int64_t total, std::int64_t window = 80,
                          const std::map<std::string, int>& blacklist = {}) {
    return calculateBitfieldFullMap(kCtx, *store_, "repo/f", peers, blacklist, "self:1", window, total);
  }
  storage::testing::StoreFixture fixture_;
  std::shared_ptr<storage::BitfieldStorage> store_;
};

TEST_F(PieceMapTest, BitOrderAndFileLength) {
  auto m = Map({Peer("a", std::string("\0\x05", 2))}, 16);
  ASSERT_TRUE(m);
  std::set<std::int64_t> held;
  for (const auto& e : m->map.bitfields) {
    if (!e.peers.empty()) held.insert(e.pieceNumber);
  }
  EXPECT_EQ(held, (std::set<std::int64_t>{8, 10}));
  // A bitfield longer than the file grows the map only to its piece count.
  auto short_file = Map({Peer("a", std::string(100, '\xff'))}, 3);
  ASSERT_TRUE(short_file);
  EXPECT_EQ(short_file->map.bitfields.size(), 3u);
}

TEST_F(PieceMapTest, PeerFilter) {
  const std::map<std::string, int> blacklist{{"three", 3}, {"two", 2}};
  auto m = Map({Peer("self:1", Full(8)), Peer("empty", ""), Peer("three", Full(8)), Peer("two", Full(8))}, 8, 80,
               blacklist);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->accepted, (std::vector<int>{3}));
  auto none = Map({Peer("self:1", Full(8)), Peer("empty", "")}, 8);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no peers to download from (file may not exist). Filename: repo/f");
  auto empty = Map({}, 8);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->accepted.empty());
}

TEST_F(PieceMapTest, TrackerServesOnlyWhatNobodyElseHas) {
  // Piece 0: peer and tracker; piece 1: tracker only.
  auto m = Map({Peer("p", "\x01"), Peer("t", "\x03", PeerInfo::TRACKER)}, 2);
  ASSERT_TRUE(m);
  MissingPieces missing;
  auto lists = findPiecesNumbersToDownload(m->map, m->accepted, missing);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], (std::vector<std::int64_t>{0}));
  EXPECT_EQ(lists[1], (std::vector<std::int64_t>{1}));
}

TEST_F(PieceMapTest, LocalPiecesAreNeitherAvailableNorMissing) {
  ASSERT_TRUE(store_->SavePieceAvailable(kCtx, "repo/f", fixture_.Dir() + "/f.downloading", 3 * kPieceSize, 1, "x"));
  auto m = Map({Peer("a", Full(3))}, 3);
  ASSERT_TRUE(m);
  const auto c = countPiecesToDownload(m->map, 3 * kPieceSize);
  EXPECT_EQ(c.total, 3);
  EXPECT_EQ(c.needed, 2);
  EXPECT_EQ(c.available, 2);
  MissingPieces missing;
  findPiecesNumbersToDownload(m->map, m->accepted, missing);
  EXPECT_EQ(missing.count(1), 0u);
  EXPECT_EQ(missing.size(), 2u);
  for (std::int64_t n : {0, 2}) ASSERT_TRUE(store_->SavePieceAvailable(kCtx, "repo/f", fixture_.Dir() + "/f.downloading", 3 * kPieceSize, n, "x"));
  auto all = Map({Peer("a", Full(3))}, 3);
  const auto none = countPiecesToDownload(all->map, 3 * kPieceSize);
  EXPECT_EQ(none.needed, 0);
  EXPECT_EQ(none.available, 0);
}

TEST_F(PieceMapTest, WindowsAndDealing) {
  auto m = Map({Peer("a", Full(160)), Peer("left-out", ""), Peer("b", Full(160)), Peer("c", Full(160))}, 160);
  ASSERT_TRUE(m);
  for (std::size_t i = 0; i < 80; ++i) EXPECT_LT(m->map.bitfields[i].pieceNumber, 80) << i;
  MissingPieces missing;
  auto lists = findPiecesNumbersToDownload(m->map, m->accepted, missing);
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_TRUE(lists[1].empty());
  for (std::size_t p : {0u, 2u, 3u}) EXPECT_NEAR(static_cast<double>(lists[p].size()), 53.3, 1.0);
  EXPECT_EQ(missing.size(), 160u);
  // Offering more: pieces the peer holds and nobody took.
  ASSERT_TRUE(assignPieceToDownload(lists[0][0], missing));
  std::map<std::int64_t, common::store::MetaPiece> metas{{lists[0][0], {}}, {lists[2][0], {}}};
  EXPECT_EQ(appendPossiblePiecesToDownload(Peer("a", ""), missing, {}, metas), (std::vector<std::int64_t>{lists[2][0]}));
  EXPECT_TRUE(appendPossiblePiecesToDownload(Peer("t", "", PeerInfo::TRACKER), missing, {}, metas).empty());
}

TEST_F(PieceMapTest, APieceIsTakenOnce) {
  MissingPieces missing;
  missing[7] = std::make_unique<MissingPieceState>();
  std::atomic<int> granted{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back([&] { granted += assignPieceToDownload(7, missing) ? 1 : 0; });
  for (auto& w : workers) w.join();
  EXPECT_EQ(granted, 1);
  EXPECT_FALSE(assignPieceToDownload(8, missing));
}

}  // namespace
}  // namespace zv::p2p::client::peer::download
