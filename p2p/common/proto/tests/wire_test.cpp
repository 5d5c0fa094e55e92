// Bytes on the wire and full method names that peers already in the field
// depend on.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "commons/crypto/primitives/encoding.h"
#include "file_consumer.grpc.pb.h"
#include "file_provider.grpc.pb.h"
#include "peer_join.grpc.pb.h"
#include "peer_tracking.grpc.pb.h"
#include "random_file_provider.grpc.pb.h"
#include "report_usage.grpc.pb.h"
#include "root_certificate.grpc.pb.h"
#include "tracker_peer_tracking.grpc.pb.h"

namespace {

namespace client = com::zorvik::p2p::v1::client;
namespace common = com::zorvik::p2p::v1::common;
namespace tracker = com::zorvik::p2p::v1::tracker;

using zv::commons::crypto::primitives::HexEncode;

TEST(Wire, GoldenBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* hex;
  };
  common::FilePieceRequest piece0;
  common::FilePieceRequest piece5;
  piece5.set_piece_number(5);

  client::Meta full;
  full.set_pos(2);
  full.set_checksum(std::string("\x44\x33\x22\x11", 4));
  client::Meta last = full;
  last.mutable_size()->set_value(805696);

  client::GetPieceRequest get;
  get.set_filename("a");
  get.set_piecenumber(3);
  client::GetPieceRequest negative;
  negative.set_piecenumber(-1);

  tracker::PeerInfo seeder;
  seeder.set_client_url("h:1");
  seeder.set_peer_type(tracker::PeerInfo::SEEDER);

  tracker::ReportUsageRequest usage;
  usage.set_status(tracker::ReportUsageRequest::FINISHED);
  usage.set_action(tracker::ReportUsageRequest::DOWNLOAD);

  const std::vector<Case> cases = {
      {"piece 0 is an empty message", piece0.SerializeAsString(), ""},
      {"piece 5", piece5.SerializeAsString(), "0805"},
      {"meta of a full piece has no size", full.SerializeAsString(), "08021204" "44332211"},
      {"meta of the short last piece", last.SerializeAsString(), "08021204" "44332211" "1a0408c09631"},
      {"piece request", get.SerializeAsString(), "0a0161" "1003"},
      {"negative piece number is ten bytes", negative.SerializeAsString(), "10ffffffffffffffffff01"},
      {"seeder", seeder.SerializeAsString(), "0a03683a31" "1802"},
      {"usage enums", usage.SerializeAsString(), "3803" "4001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(c.bytes), c.hex);
  }
}

TEST(Wire, AbsentSizeReadsBackAsAbsent) {
  client::Meta m;
  ASSERT_TRUE(m.ParseFromString(std::string("\x08\x01", 2)));
  EXPECT_FALSE(m.has_size());
  EXPECT_EQ(m.pos(), 1);
}

TEST(Wire, PieceNumberKeepsItsCamelCaseName) {
  const auto* field = client::GetPieceRequest::descriptor()->FindFieldByNumber(2);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->name(), "pieceNumber");
  EXPECT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_INT32);
}

std::vector<std::string> MethodsOf(const char* service) {
  const auto* sd = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
  std::vector<std::string> out;
  if (sd == nullptr) return out;
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    std::string name = "/" + sd->full_name() + "/" + m->name();
    if (m->server_streaming()) name += " stream";
    if (m->client_streaming()) name += " client-stream";
    out.push_back(name);
  }
  return out;
}

TEST(Wire, FullMethodNamesInOrder) {
  // Linking the generated stubs registers their descriptors.
  (void)tracker::PeerTrackingResource::service_full_name();
  (void)tracker::TrackerPeersResource::service_full_name();
  (void)tracker::PeerJoinResource::service_full_name();
  (void)tracker::RootCertificateResource::service_full_name();
  (void)tracker::UsageResource::service_full_name();
  (void)client::ProviderResource::service_full_name();
  (void)client::ConsumerResource::service_full_name();
  (void)common::RandomFileProvider::service_full_name();
  (void)tracker::RegisterPeerRequest::descriptor();
  (void)tracker::ReportTrackerPeerAvailableRequest::descriptor();
  (void)tracker::ExchangeAuthRequest::descriptor();
  (void)tracker::GetRootCertificateRequest::descriptor();
  (void)tracker::ReportUsageRequest::descriptor();
  (void)client::GetPieceRequest::descriptor();
  (void)client::DownloadRequest::descriptor();
  (void)common::FilePieceRequest::descriptor();

  const std::string t = "/com.zorvik.p2p.v1.tracker.";
  const std::string c = "/com.zorvik.p2p.v1.client.";
  struct Case {
    const char* service;
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"com.zorvik.p2p.v1.tracker.PeerTrackingResource",
       {t + "PeerTrackingResource/RegisterPeer", t + "PeerTrackingResource/PeerAvailable",
        t + "PeerTrackingResource/PeerUnavailable", t + "PeerTrackingResource/PeersInfo",
        t + "PeerTrackingResource/MorePeers", t + "PeerTrackingResource/ReportPiece",
        t + "PeerTrackingResource/ReportFile", t + "PeerTrackingResource/ReportDeletedFile"}},
      {"com.zorvik.p2p.v1.tracker.TrackerPeersResource",
       {t + "TrackerPeersResource/ReportTrackerPeerAvailable"}},
      {"com.zorvik.p2p.v1.tracker.PeerJoinResource",
       {t + "PeerJoinResource/SignCertificate", t + "PeerJoinResource/FindIp",
        t + "PeerJoinResource/ExchangeAuth"}},
      {"com.zorvik.p2p.v1.tracker.RootCertificateResource",
       {t + "RootCertificateResource/GetRootCertificate"}},
      {"com.zorvik.p2p.v1.tracker.UsageResource",
       {t + "UsageResource/ReportUsage", t + "UsageResource/ReportTestSummaries"}},
      {"com.zorvik.p2p.v1.client.ProviderResource",
       {c + "ProviderResource/GetMetaInfo", c + "ProviderResource/GetPiece stream"}},
      {"com.zorvik.p2p.v1.client.ConsumerResource", {c + "ConsumerResource/Download stream"}},
      {"com.zorvik.p2p.v1.common.RandomFileProvider",
       {"/com.zorvik.p2p.v1.common.RandomFileProvider/DownloadPiece stream"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.service);
    EXPECT_EQ(MethodsOf(cs.service), cs.methods);
  }
}

TEST(Wire, ProtoFileNamesAreTheRegisteredOnes) {
  const std::vector<std::pair<const google::protobuf::Descriptor*, const char*>> cases = {
      {tracker::RegisterPeerRequest::descriptor(), "peer_tracking.proto"},
      {tracker::ReportTrackerPeerAvailableRequest::descriptor(), "tracker_peer_tracking.proto"},
      {tracker::ExchangeAuthRequest::descriptor(), "peer_join.proto"},
      {tracker::GetRootCertificateRequest::descriptor(), "root_certificate.proto"},
      {tracker::ReportUsageRequest::descriptor(), "report_usage.proto"},
      {client::GetPieceRequest::descriptor(), "file_provider.proto"},
      {client::DownloadRequest::descriptor(), "file_consumer.proto"},
      {common::FilePieceRequest::descriptor(), "random_file_provider.proto"},
  };
  for (const auto& [d, file] : cases) EXPECT_EQ(d->file()->name(), file);
}

}  // namespace
