// The download engine end to end: two providers serving the file over TLS
// with certificates of a test authority, the tracker's own registry behind
// its gRPC service, the peer's tracker client and TLS connections trusting
// that authority. Two clients wait for the same file.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "accessclient/service/services.h"
#include "p2p/client/peer/download/download.h"
#include "p2p/client/peer/download/grpc_peer.h"
#include "p2p/client/peer/download/wiring.h"
#include "p2p/client/peer/download/tests/recording_client.h"
#include "p2p/client/service/certificate/pool_credentials.h"
#include "p2p/client/peer/tracker/tests/tracking_server.h"
#include "p2p/client/service/testing/fixed_keys.h"
#include "p2p/client/storage/tests/storage_fixture.h"
#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/serving/provider.h"
#include "platform/digest/sha256.h"
#include "platform/jws/keys.h"
#include "platform/testing/bytes.h"
#include "testing/standin/pki.h"

namespace zv::p2p::client::peer::download {
namespace {

using namespace std::chrono_literals;
namespace trackerpb = com::zorvik::p2p::v1::tracker;
const zv::Context kCtx = zv::Context::Background();
constexpr const char* kFile = "repo/lib/big.bin";

std::string MakeContent(std::int64_t size) {
  return zv::platform::testing::PseudoRandomBytes(static_cast<std::size_t>(size), 5);
}

// One file held in memory, described with its real checksum; counts the
// pieces read.
class OneFile final : public common::store::PieceRetrieverConsumer {
 public:
  explicit OneFile(std::string content) : content_(std::move(content)) {}
  std::atomic<int> reads{0};
  // When the first piece was asked for.
  std::atomic<std::chrono::steady_clock::time_point> first_read{};
  zv::Result<common::store::FileInfo> FileInfoByFilename(const zv::Context&, const std::string& filename) override {
    if (filename != kFile) return zv::Fail(zv::Error("no such file " + filename, zv::ErrorKind::kNotFound));
    common::store::FileInfo info;
    info.Size = static_cast<std::int64_t>(content_.size());
    info.Checksum = RawFromHex(zv::platform::digest::Sha256Hex(content_));
    for (std::int64_t n = 0; n < common::byteutil::PieceCount(info.Size); ++n) {
      const auto r = common::byteutil::PieceBounds(n, info.Size);
      const std::string_view piece(content_.data() + r.start, static_cast<std::size_t>(r.end - r.start));
      info.Pieces[n] = {common::byteutil::Crc32Bytes(common::byteutil::CalcCrc32(piece)), r.end - r.start};
    }
    return info;
  }
  zv::Result<std::string> GetBinaryPartsByPathOrChecksum(const zv::Context&, const std::string&, const std::string&,
                                                         const std::vector<common::store::BlobPart>& parts) override {
    if (reads++ == 0) first_read = std::chrono::steady_clock::now();
    std::string out;
    for (const auto& p : parts) {
      out += content_.substr(static_cast<std::size_t>(p.Start), static_cast<std::size_t>(p.End - p.Start));
    }
    return out;
  }

 private:
  const std::string content_;
};

// A provider on a loopback TLS port with a certificate for 127.0.0.1.
class Provider {
 public:
  Provider(const zv::testing::standin::CertificateAuthority& ca, std::shared_ptr<OneFile> file) : file_(file) {
    auto pair = accessclient::service::CertificateService::GenerateTlsKeyPair();
    if (!pair) throw std::runtime_error(pair.error().Text());
    auto leaf = ca.Sign(pair->first, "127.0.0.1", "provider");
    if (!leaf) throw std::runtime_error(leaf.error().Text());
    auto files = common::file::NewFileService(kCtx, cfg_, loggers_, file_);
    service_ = common::handler::NewFileProviderResource(
        kCtx, cfg_, loggers_, files, std::make_shared<p2p::tracker::service::testing::Auth>());
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back(
        {platform::jws::PemEncode("RSA PRIVATE KEY", pair->second), platform::jws::PemEncode("CERTIFICATE", *leaf)});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    b.RegisterService(service_.get());
    server_ = b.BuildAndStart();
    if (!server_) throw std::runtime_error("provider did not start");
  }
  ~Provider() { server_->Shutdown(std::chrono::system_clock::now() + 5s); }
  std::string Url() const { return "127.0.0.1:" + std::to_string(port_); }
  int Reads() const { return file_->reads; }
  std::chrono::steady_clock::time_point FirstRead() const { return file_->first_read; }

 private:
  std::shared_ptr<common::testing::Settings> cfg_ = std::make_shared<common::testing::Settings>();
  common::testing::Loggers loggers_;
  std::shared_ptr<OneFile> file_;
  std::unique_ptr<common::handler::pb::ProviderResource::Service> service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Trusts the test authority only.
class AuthorityPool final : public service::certificate::ClientCertificateService {
 public:
  explicit AuthorityPool(std::string root_pem) : root_pem_(std::move(root_pem)) {}
  zv::Result<service::certificate::SignedCertificate> GenerateSignedCertificate(const zv::Context&,
                                                                                service::JoinStub&) override {
    return zv::Fail(zv::Error("not in this test"));
  }
  std::string GetCertificatePool(const zv::Context&) override { return root_pem_; }
  std::shared_ptr<grpc::ChannelCredentials> GetChannelCredentials(const zv::Context&) override {
    auto creds = service::certificate::NewPoolCredentials(root_pem_);
    return creds ? *creds : nullptr;
  }

 private:
  const std::string root_pem_;
};

using testing::Client;

class TlsDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = zv::testing::standin::CertificateAuthority::Generate("download test root");
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    store_.raw_.WatchFolder = store_.Dir() + "/watch";
    store_.raw_.SelfGrpcAddress = "127.0.0.1:1";  // this peer serves nothing here
    store_.raw_.MaximumErrorDelay = 64ms;
    store_.raw_.MaximumNumberOfCallRetries = 5;
    std::filesystem::create_directories(store_.raw_.WatchFolder);
    ASSERT_TRUE(store_.Open()) << store_.last_error_;
    config_ = config::NewClientConfig(store_.raw_, nullptr);
  }
  void TearDown() override {
    if (service_) service_->Close();
    if (splicer_) splicer_->Close();
    if (tracker_) tracker_->Close(kCtx);
  }

  // Tells the tracker that `url` seeds the whole file.
  void Seed(const std::string& url, const std::string& content) {
    trackerpb::RegisterPeerRequest req;
    req.set_client_url(url);
    req.set_version("test");
    auto* f = req.add_files();
    f->set_filename(kFile);
    f->set_size(static_cast<std::int64_t>(content.size()));
    f->set_checksum(RawFromHex(zv::platform::digest::Sha256Hex(content)));
    f->set_bitfield(common::byteutil::FullBitfieldForSize(static_cast<std::int64_t>(content.size())));
    grpc::ClientContext c;
    c.AddMetadata("system-auth", "provider-token");
    trackerpb::RegisterPeerResponse resp;
    auto st = tracking_.Stub()->RegisterPeer(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  void StartEngine() {
    tracker_ = tracker::NewTrackerService(kCtx, config_, store_.loggers_, store_.store_,
                                          std::make_shared<service::testing::FixedKeys>(), tracking_.Stub());
    ASSERT_TRUE(tracker_->RegisterOnTracker(kCtx));
    auto deps = NewDownloadDeps(config_, store_.loggers_, store_.store_, tracker_, nullptr,
                                TlsChannels(std::make_shared<AuthorityPool>(ca_->RootPem())));
    splicer_ = deps.splicer;
    service_ = NewDownloadService(std::move(deps));
  }

  storage::testing::StoreFixture store_;
  tracker::testing::TrackingServer tracking_;
  std::shared_ptr<const zv::testing::standin::CertificateAuthority> ca_;
  std::shared_ptr<config::ClientConfig> config_;
  std::shared_ptr<tracker::TrackerService> tracker_;
  std::shared_ptr<SplicerService> splicer_;
  std::shared_ptr<DownloadService> service_;
};

TEST_F(TlsDownloadTest, TwoProvidersOverTlsServeTwoClientsTheWholeFile) {
  const std::string content = MakeContent(9 * kPieceSize + 12345);
  Provider a(*ca_, std::make_shared<OneFile>(content)), b(*ca_, std::make_shared<OneFile>(content));
  Seed(a.Url(), content);
  Seed(b.Url(), content);
  StartEngine();

  Client first, second;
  DownloadResult r1, r2;
  std::thread t1([&] { r1 = service_->DownloadFromPeers(kCtx, "client-1", kFile, "", first.Fn()); });
  std::thread t2([&] { r2 = service_->DownloadFromPeers(kCtx, "client-2", kFile, "", second.Fn()); });
  t1.join();
  t2.join();
  ASSERT_FALSE(r1.err) << r1.err->Text();
  ASSERT_FALSE(r2.err) << r2.err->Text();
  EXPECT_TRUE(first.bytes == content) << first.bytes.size();
  EXPECT_TRUE(second.bytes == content) << second.bytes.size();
  EXPECT_EQ(first.lasts, 1);
  EXPECT_EQ(second.lasts, 1);
  // Every piece fetched once, from both providers.
  EXPECT_EQ(a.Reads() + b.Reads(), 10);
  EXPECT_GT(a.Reads(), 0);
  EXPECT_GT(b.Reads(), 0);
  std::ifstream in(store_.raw_.WatchFolder + "/" + kFile, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
  EXPECT_GE(tracking_.Count("PeersInfo"), 1u);
  EXPECT_EQ(tracking_.Count("ReportPiece"), 10u);
}

// A provider whose certificate the peer does not trust is never used: its
// pieces come from the trusted one.
TEST_F(TlsDownloadTest, AProviderWithAnUntrustedCertificateIsNotUsed) {
  const std::string content = MakeContent(3 * kPieceSize);
  auto stranger_ca = zv::testing::standin::CertificateAuthority::Generate("another root");
  ASSERT_TRUE(stranger_ca);
  Provider trusted(*ca_, std::make_shared<OneFile>(content)), stranger(**stranger_ca, std::make_shared<OneFile>(content));
  Seed(trusted.Url(), content);
  Seed(stranger.Url(), content);
  StartEngine();
  Client c;
  auto r = service_->DownloadFromPeers(kCtx, "client", kFile, "", c.Fn());
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_TRUE(c.bytes == content);
  EXPECT_EQ(stranger.Reads(), 0);
  EXPECT_EQ(trusted.Reads(), 3);
}

// The download throttle as the program wires it: a download gets the
// configured limit, within 5 %. Eight seconds at the limit, timed from the
// first piece asked for, so that the tracker call and the handshake weigh
// nothing and the final check little.
TEST_F(TlsDownloadTest, ADownloadGetsTheConfiguredRate) {
  constexpr std::int64_t kLimit = 1024;  // KiB per second
  store_.raw_.DownloadRateLimit = kLimit;
  config_ = config::NewClientConfig(store_.raw_, nullptr);
  const std::string content = MakeContent(4 * kPieceSize);
  Provider a(*ca_, std::make_shared<OneFile>(content));
  Seed(a.Url(), content);
  StartEngine();
  Client c;
  auto r = service_->DownloadFromPeers(kCtx, "client", kFile, "", c.Fn());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - a.FirstRead();
  ASSERT_FALSE(r.err) << r.err->Text();
  ASSERT_TRUE(c.bytes == content);
  const double rate = static_cast<double>(content.size()) / 1024.0 / took.count();
  EXPECT_NEAR(rate, static_cast<double>(kLimit), 0.05 * kLimit) << took.count() << " s";
}

}  // namespace
}  // namespace zv::p2p::client::peer::download
