#include "p2p/common/stats/stats.h"

#include <cstdint>

#include "platform/format/format.h"

namespace zv::p2p::common::stats {
namespace {

using PbDuration = google::protobuf::Duration;

void Put(PbDuration* out, Duration d) {
  out->set_seconds(d.count() / 1'000'000'000);
  out->set_nanos(static_cast<std::int32_t>(d.count() % 1'000'000'000));
}

zv::Result<Duration> Get(const PbDuration& d) {
  constexpr std::int64_t kMaxSeconds = 315'576'000'000;  // protobuf's ±10,000 years
  const std::int64_t s = d.seconds();
  const std::int32_t n = d.nanos();
  if (s < -kMaxSeconds || s > kMaxSeconds || n <= -1'000'000'000 || n >= 1'000'000'000 || (s > 0 && n < 0) ||
      (s < 0 && n > 0)) {
    return zv::Fail(zv::Errorf("duration (%v, %v) is out of range", s, n));
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(s, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, n, &ns)) {
    return zv::Fail(zv::Errorf("duration (%v, %v) does not fit in nanoseconds", s, n));
  }
  return Duration(ns);
}

}  // namespace

com::zorvik::p2p::v1::tracker::TestSummary ToTestSummary(const Recorder& r, const std::string& self_url) {
  com::zorvik::p2p::v1::tracker::TestSummary s;
  s.set_target_peer_url(r.PeerUrl);
  for (const auto& p : r.PieceInfos) Put(s.add_pieces_duration(), p.Duration);
  Put(s.mutable_file_duration(), r.File ? r.File->Duration : Duration(1));
  if (r.Err) s.set_err(zv::format::Sprintf("Peer %s downloaded from peer %s. error: %s", self_url, r.PeerUrl, *r.Err));
  return s;
}

zv::Result<Recorder> FromTestSummary(const com::zorvik::p2p::v1::tracker::TestSummary& s) {
  Recorder r;
  r.PeerUrl = s.target_peer_url();
  for (const auto& d : s.pieces_duration()) {
    auto ns = Get(d);
    if (!ns) return zv::Fail(ns.error());
    PieceInfo p;
    p.Duration = *ns;
    r.PieceInfos.push_back(p);
  }
  auto file = Get(s.file_duration());
  if (!file) return zv::Fail(file.error());
  r.File = FileInfo{*file, {}, {}};
  if (!s.err().empty()) r.Err = s.err();
  return r;
}

}  // namespace zv::p2p::common::stats
