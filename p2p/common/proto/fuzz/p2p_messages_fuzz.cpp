// Every p2p message as a peer or tracker receives it: the first byte picks
// the message, the rest is parsed. A parsed message must serialise and parse
// back to itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file_consumer.pb.h"
#include "file_provider.pb.h"
#include "peer_join.pb.h"
#include "peer_tracking.pb.h"
#include "random_file_provider.pb.h"
#include "report_usage.pb.h"
#include "root_certificate.pb.h"
#include "tracker_peer_tracking.pb.h"

namespace {

namespace client = com::zorvik::p2p::v1::client;
namespace common = com::zorvik::p2p::v1::common;
namespace tracker = com::zorvik::p2p::v1::tracker;

std::unique_ptr<google::protobuf::Message> Pick(uint8_t b) {
  switch (b % 20) {
    case 0: return std::make_unique<tracker::RegisterPeerRequest>();
    case 1: return std::make_unique<tracker::PeerAvailableRequest>();
    case 2: return std::make_unique<tracker::PeerAvailableResponse>();
    case 3: return std::make_unique<tracker::GetPeersInfoRequest>();
    case 4: return std::make_unique<tracker::GetPeersInfoResponse>();
    case 5: return std::make_unique<tracker::GetMorePeersResponse>();
    case 6: return std::make_unique<tracker::ReportPieceRequest>();
    case 7: return std::make_unique<tracker::ReportFileRequest>();
    case 8: return std::make_unique<tracker::ReportDeletedFileRequest>();
    case 9: return std::make_unique<tracker::ReportTrackerPeerAvailableRequest>();
    case 10: return std::make_unique<tracker::ExchangeAuthRequest>();
    case 11: return std::make_unique<tracker::SignCertificateRequest>();
    case 12: return std::make_unique<tracker::GetRootCertificateRequest>();
    case 13: return std::make_unique<tracker::ReportUsageRequest>();
    case 14: return std::make_unique<tracker::TestSummariesRequest>();
    case 15: return std::make_unique<client::GetMetaInfoRequest>();
    case 16: return std::make_unique<client::GetMetaInfoResponse>();
    case 17: return std::make_unique<client::GetPieceRequest>();
    case 18: return std::make_unique<client::DownloadRequest>();
    default: return std::make_unique<common::FilePieceRequest>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto msg = Pick(data[0]);
  if (!msg->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  const std::string once = msg->SerializeAsString();
  auto again = Pick(data[0]);
  if (!again->ParseFromString(once) || again->SerializeAsString() != once) __builtin_trap();
  (void)msg->DebugString();
  return 0;
}
