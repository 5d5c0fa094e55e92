// What a test peer does against a tracker: sign its join and approve tokens
// with the join key, join over TLS, register. Shared by the in-process and
// the end-to-end tests.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/auth/key_util.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "peer_join.grpc.pb.h"
#include "peer_tracking.grpc.pb.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "root_certificate.grpc.pb.h"
#include "testing/standin/standin.h"

namespace zv::p2p::tracker::testpeer {

namespace pb = com::zorvik::p2p::v1::tracker;
using json = nlohmann::ordered_json;

inline std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::chrono::system_clock::time_point Deadline() {
  return std::chrono::system_clock::now() + std::chrono::seconds(30);
}

// A token signed with the padded join key, as a peer makes it.
inline std::string JoinSigned(const std::string& key_hex, const json& claims) {
  auto raw = commons::crypto::primitives::HexDecode(key_hex);
  if (!raw) return "";
  auto key = platform::jws::Key::Hmac(common::keyutil::Pkcs7(*raw));
  return platform::jws::Sign(platform::jws::Algorithm::kHS256, claims, *key).value_or("");
}

// A TLS connection that trusts only the stand-in's certificate authority.
inline std::shared_ptr<grpc::Channel> Tls(const testing::standin::Standin& s, const std::string& target) {
  auto ch = common::bootstrap::TlsConnectionFromRootCa(platform::jws::Base64StdEncode(s.Authority().RootDer()), target);
  EXPECT_TRUE(ch) << ch.error().Text();
  return ch ? *ch : nullptr;
}

inline grpc::Status RootCertificate(const std::string& plain_target, const std::string& key) {
  auto stub = pb::RootCertificateResource::NewStub(
      grpc::CreateChannel(plain_target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext call;
  call.set_deadline(Deadline());
  pb::GetRootCertificateRequest req;
  req.set_approve_token(JoinSigned(key, json::object()));
  pb::GetRootCertificateResponse resp;
  auto st = stub->GetRootCertificate(&call, req, &resp);
  if (st.ok() && resp.root_certificate().empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "empty answer");
  return st;
}

// ExchangeAuth with a join token for `peer_url`; the work token, or "".
inline std::string Join(std::shared_ptr<grpc::Channel> ch, const std::string& key, const std::string& peer_url) {
  auto stub = pb::PeerJoinResource::NewStub(ch);
  grpc::ClientContext call;
  call.set_deadline(Deadline());
  pb::ExchangeAuthRequest req;
  const auto now = NowMillis();
  req.set_join_token(JoinSigned(key, {{"iat", now}, {"exp", now + 3600}, {"iss", peer_url}}));
  pb::ExchangeAuthResponse resp;
  auto st = stub->ExchangeAuth(&call, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return resp.access_token();
}

// A work token whose subject is "peer/" + the URL, as the tracker's checks
// read it. (The stand-in's own token endpoint writes "<issuer>/users/" in
// front of the user name.)
inline std::string WorkToken(testing::standin::Standin& s, const std::string& peer_url) {
  const auto now = NowMillis() / 1000;
  auto t = s.IssueToken({{"sub", "peer/" + peer_url},
                         {"scp", "api:*"},
                         {"aud", "zvrp@*"},
                         {"iss", s.AccessServiceId()},
                         {"exp", now + 600},
                         {"iat", now},
                         {"jti", "work-" + peer_url + "-" + std::to_string(NowMillis())}});
  EXPECT_TRUE(t);
  return t ? *t : "";
}

// One call of the peer-tracking service with `key: token` in its metadata.
template <class Req, class Resp>
grpc::Status TrackingCall(std::shared_ptr<grpc::Channel> ch, const char* key, const std::string& token,
                          grpc::Status (pb::PeerTrackingResource::Stub::*method)(grpc::ClientContext*, const Req&,
                                                                                   Resp*),
                          const Req& req, Resp* resp) {
  auto stub = pb::PeerTrackingResource::NewStub(ch);
  grpc::ClientContext call;
  call.set_deadline(Deadline());
  call.AddMetadata(key, token);
  return ((*stub).*method)(&call, req, resp);
}

inline grpc::Status Register(std::shared_ptr<grpc::Channel> ch, const std::string& token,
                             const std::string& peer_url) {
  pb::RegisterPeerRequest req;
  req.set_client_url(peer_url);
  req.set_cache_max_files(10);
  pb::RegisterPeerResponse resp;
  return TrackingCall(ch, "system-auth", token, &pb::PeerTrackingResource::Stub::RegisterPeer, req, &resp);
}

inline grpc::Status ReportPiece(std::shared_ptr<grpc::Channel> ch, const std::string& token,
                                const std::string& peer_url, const std::string& file, const std::string& checksum,
                                std::int32_t piece = 0) {
  pb::ReportPieceRequest req;
  req.set_peer_url(peer_url);
  req.set_filename(file);
  req.set_checksum(checksum);
  req.set_piece_number(piece);
  req.set_package_type("Generic");
  pb::ReportPieceResponse resp;
  return TrackingCall(ch, "system-auth", token, &pb::PeerTrackingResource::Stub::ReportPiece, req, &resp);
}

// PeersInfo with `path_token` in "user-auth"; the peers offered.
inline grpc::Status PeersInfo(std::shared_ptr<grpc::Channel> ch, const std::string& path_token,
                              const std::string& peer_url, const std::string& file, const std::string& checksum,
                              pb::GetPeersInfoResponse* out) {
  pb::GetPeersInfoRequest req;
  req.set_client_url(peer_url);
  req.set_filename(file);
  req.set_checksum(checksum);
  return TrackingCall(ch, "user-auth", path_token, &pb::PeerTrackingResource::Stub::PeersInfo, req, out);
}

}  // namespace zv::p2p::tracker::testpeer
