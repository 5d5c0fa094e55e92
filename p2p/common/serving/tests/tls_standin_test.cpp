// Piece serving end to end: a provider on loopback TLS with a certificate of
// the stand-in's CA, a connection that trusts the access root it finds
// through the access client, and path tokens issued by the repository
// server for the file served.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "accessclient/service/access_client.h"
#include "accessclient/service/process_services.h"
#include "fixtures.h"
#include "p2p/common/auth/depotrix.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "p2p/common/serving/provider.h"
#include "platform/jws/base64.h"
#include "testing/standin/standin.h"

namespace zv::p2p::common {
namespace {

using namespace std::chrono_literals;
namespace pb = com::zorvik::p2p::v1::client;

std::string Pem(const char* type, const std::string& der) {
  const std::string b64 = zv::platform::jws::Base64StdEncode(der);
  std::string out = std::string("-----BEGIN ") + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

TEST(ProviderOverTls, StandinCaTokensAndPieces) {
  zv::testing::standin::Options opts;
  opts.admin_password = "pw";
  auto standin = zv::testing::standin::Standin::Start(opts);
  ASSERT_TRUE(standin) << standin.error().Text();
  auto admin = (*standin)->IssueAdminToken("zvrp@node1");
  ASSERT_TRUE(admin);
  auto client = accessclient::service::NewAccessClientImpl(
      accessclient::utils::credentials::NewCredentialsService((*standin)->RepositoryUrl(), (*standin)->AccessUrl(),
                                                              *admin),
      accessclient::models::DefaultTraceIdSupplier());
  auto access = accesswrapper::NewAccessWrapper(client);

  // The provider's certificate, signed by the stand-in's CA.
  auto pair = accessclient::service::CertificateService::GenerateTlsKeyPair();
  ASSERT_TRUE(pair) << pair.error().Text();
  auto leaf = (*standin)->Authority().Sign(pair->first, "127.0.0.1", "peer");
  ASSERT_TRUE(leaf) << leaf.error().Text();

  auto cfg = std::make_shared<testing::Settings>();
  cfg->depotrix_url = (*standin)->RepositoryUrl();
  testing::Loggers loggers;
  auto store = std::make_shared<testing::MemoryStore>();
  const std::string content = testing::Content(5000000);
  store->Put("repo/f.bin", content);
  auto auth = depotrix::NewPeerAuthService(*cfg, loggers, access,
                                           depotrix::NewClient(zv::Context::Background(), loggers, *cfg));
  auto files = file::NewFileService(zv::Context::Background(), cfg, loggers, store);
  auto service = handler::NewFileProviderResource(zv::Context::Background(), cfg, loggers, files, auth);

  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({Pem("RSA PRIVATE KEY", pair->second), Pem("CERTIFICATE", *leaf)});
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  b.RegisterService(service.get());
  auto server = b.BuildAndStart();
  ASSERT_NE(port, 0);

  auto conn = bootstrap::InitGrpcTlsConnection(zv::Context::Background(), *access, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto stub = pb::ProviderResource::NewStub(*conn);

  // No path token can be had for a file the repository does not hold, so the
  // token is minted by the stand-in with the scope the repository gives.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  auto token = (*standin)->IssueToken({{"aud", "zvdp@*"}, {"iat", now}, {"exp", now + 600},
                                      {"scp", "path.checksum:" + authentication::Sha1Hex("repo/f.bin") + ":read api:*"}});
  ASSERT_TRUE(token);

  grpc::ClientContext mc;
  mc.AddMetadata("user-auth", *token);
  mc.set_deadline(std::chrono::system_clock::now() + 60s);
  pb::GetMetaInfoRequest mreq;
  mreq.set_filename("repo/f.bin");
  pb::GetMetaInfoResponse meta;
  auto st = stub->GetMetaInfo(&mc, mreq, &meta);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(meta.pieces_size(), 3);

  std::string joined;
  for (int n = 0; n < 3; ++n) {
    grpc::ClientContext c;
    c.AddMetadata("user-auth", *token);
    c.set_deadline(std::chrono::system_clock::now() + 60s);
    pb::GetPieceRequest req;
    req.set_filename("repo/f.bin");
    req.set_piecenumber(n);
    auto reader = stub->GetPiece(&c, req);
    pb::GetPieceResponse msg;
    while (reader->Read(&msg)) joined += msg.data();
    ASSERT_TRUE(reader->Finish().ok());
  }
  EXPECT_EQ(joined, content);

  grpc::ClientContext other;
  other.AddMetadata("user-auth", *token);
  pb::GetMetaInfoRequest oreq;
  oreq.set_filename("repo/other.bin");
  auto refused = stub->GetMetaInfo(&other, oreq, &meta);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);

  conn->reset();
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  (void)client->Close();
  accessclient::service::internal::ForgetProcessServices();
}

}  // namespace
}  // namespace zv::p2p::common
