#include "p2p/common/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <mutex>
#include <sstream>

#include "file_provider.grpc.pb.h"
#include "p2p/common/testing/doubles.h"
#include "platform/http/testing/pki.h"

namespace zv::p2p::common::bootstrap {
namespace {

using namespace std::chrono_literals;
namespace log = zv::commons::log;
namespace pb = com::zorvik::p2p::v1::client;

TEST(LogSettings, DefaultsAndOverrides) {
  struct Case {
    const char* name;
    GenericLogConfigAdapter block;
    bool console;
    log::FileConfig want;
  };
  GenericLogConfigAdapter named;
  named.LogFileName = "own.log";
  GenericLogConfigAdapter console;
  console.ConsoleOut = true;
  console.MaxSizeInMb = 5;
  console.MaxAmountOfFiles = 3;
  console.MaxAgeInDays = 1;
  console.RotationIntervalSeconds = 60;
  console.ShouldCompress = true;
  const Case cases[] = {
      {"nothing set", {}, false, {false, false, "tracker-request.log", 7, 7, 50, 0}},
      {"service log always on console", {}, true, {false, true, "tracker-request.log", 7, 7, 50, 0}},
      {"file name replaced", named, false, {false, false, "own.log", 7, 7, 50, 0}},
      {"everything set", console, false, {true, true, "tracker-request.log", 1, 3, 5, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = LogContextContainer(c.block.AsFileConfig(), "tracker-request.log", c.console);
    EXPECT_EQ(got.FileName, c.want.FileName);
    EXPECT_EQ(got.MaxSizeMb, c.want.MaxSizeMb);
    EXPECT_EQ(got.MaxFiles, c.want.MaxFiles);
    EXPECT_EQ(got.MaxAgeDays, c.want.MaxAgeDays);
    EXPECT_EQ(got.RotationIntervalSecs, c.want.RotationIntervalSecs);
    EXPECT_EQ(got.Compress, c.want.Compress);
    EXPECT_EQ(got.Console, c.want.Console);
  }
}

// A service home whose log folder is `dir`.
class TempHome final : public zv::commons::home::ZorvikServiceHome {
 public:
  explicit TempHome(std::string dir) : dir_(std::move(dir)) {}
  std::string ArchivedLogDir() const override { return dir_ + "/archived"; }
  std::string BackupDir() const override { return ""; }
  std::string BootstrapDir() const override { return ""; }
  std::string CustomKeysDir() const override { return ""; }
  std::string CustomTrustedCertsDir() const override { return ""; }
  std::string DataDir() const override { return ""; }
  std::string EtcDir() const override { return ""; }
  std::string LogDir() const override { return dir_; }
  std::string ProductHomeDir() const override { return ""; }
  std::string ProductVarDir() const override { return ""; }
  std::string SecurityDir() const override { return ""; }
  std::string SystemConfigFile() const override { return ""; }
  std::string WorkDir() const override { return ""; }

 private:
  std::string dir_;
};

TEST(LogSettings, FourFilesNamedAfterTheService) {
  testing::Settings cfg;
  const auto c = NewLoggerConfigAdapter(zv::Context::Background(), "tracker", TempHome("/h/log"), "debug", cfg);
  EXPECT_EQ(c.ServiceName, "tracker");
  EXPECT_EQ(c.ServiceNameColor, "34;1m");
  EXPECT_EQ(c.ApplicationLevel, "debug");
  EXPECT_TRUE(c.PackageLevels.empty());
  EXPECT_EQ(c.LogFolder, "/h/log");
  EXPECT_EQ(c.ArchivedLogFolder, "/h/log/archived");
  EXPECT_EQ(c.ApplicationLog.FileName, "tracker-service.log");
  EXPECT_TRUE(c.ApplicationLog.Console);
  EXPECT_EQ(c.RequestLog.FileName, "tracker-request.log");
  EXPECT_EQ(c.MetricsLog.FileName, "tracker-metrics.log");
  EXPECT_EQ(c.TrafficLog.FileName, "tracker-traffic.log");
  EXPECT_FALSE(c.RequestLog.Console || c.MetricsLog.Console || c.TrafficLog.Console);
}

TEST(InitLogger, WritesTheServiceLogWithTheTraceId) {
  const auto dir = std::filesystem::temp_directory_path() / ("p2p-logs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  testing::Settings cfg;
  std::mutex mu;
  std::string console;
  log::LoggerFactoryOptions options;
  std::string errors;
  options.error_output = [&](std::string_view t) {
    std::lock_guard l(mu);
    errors += t;
  };
  options.console = [&](std::string_view line) {
    std::lock_guard l(mu);
    console += line;
    return zv::Ok();
  };
  {
    auto bearer = InitLogger(zv::Context::Background(), "peer", TempHome(dir.string()), "info", cfg, options);
    const auto ctx = zv::Context::Background().WithValue(kTraceIdKey, std::string("trace-77"));
    EXPECT_TRUE(bearer->GetLogger("grpc")->Enabled(log::Level::kInfo));
    bearer->GetLogger("grpc")->Infofc(ctx, "hello %s", "world");
    bearer->GetLogger("grpc")->Debugfc(ctx, "not at info");
  }
  std::ifstream in(dir / "peer-service.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The service log starts messages with a capital letter.
  EXPECT_NE(text.find("Hello world"), std::string::npos) << text << errors;
  EXPECT_NE(text.find("trace-77"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at info"), std::string::npos);
  {
    std::lock_guard l(mu);
    EXPECT_NE(console.find("Hello world"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(TraceId, OnlyText) {
  const auto bg = zv::Context::Background();
  EXPECT_EQ(ExtractTraceId(bg), "");
  EXPECT_EQ(ExtractTraceId(bg.WithValue(kTraceIdKey, std::string("abc"))), "abc");
  const zv::ContextKey<int> other{"traceid"};  // same name, another kind of value
  EXPECT_EQ(ExtractTraceId(bg.WithValue(other, 5)), "");
}

// Keeps each line with the trace id of its context.
class TraceLogger final : public log::Logger {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Log(log::Level level, const zv::Context& ctx, const log::FormatText& f, zv::format::Args args) override {
    std::lock_guard l(mu);
    lines.push_back(std::string(log::LevelName(level)) + " [" + ExtractTraceId(ctx) + "] " +
                    zv::format::Vsprintf(f.text, args));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class OneLogger final : public config::LoggerBearer {
 public:
  std::shared_ptr<TraceLogger> log = std::make_shared<TraceLogger>();
  std::shared_ptr<log::Logger> GetLogger(std::string_view) override { return log; }
  std::shared_ptr<log::Logger> GetTrafficLogger() override { return log; }
};

class Provider final : public pb::ProviderResource::Service {
 public:
  grpc::Status GetMetaInfo(grpc::ServerContext*, const pb::GetMetaInfoRequest* req, pb::GetMetaInfoResponse*) override {
    if (req->filename() == "bad") return grpc::Status(grpc::StatusCode::UNKNOWN, "no such file");
    return grpc::Status::OK;
  }
  grpc::Status GetPiece(grpc::ServerContext*, const pb::GetPieceRequest*,
                        grpc::ServerWriter<pb::GetPieceResponse>* w) override {
    pb::GetPieceResponse r;
    r.set_data("x");
    w->Write(r);
    return grpc::Status::OK;
  }
};

std::vector<std::string> Masked(std::vector<std::string> lines) {
  // The elapsed time varies; keep its unit-free shape out of the comparison.
  for (auto& l : lines) {
    const auto a = l.find("][", l.find("[grpc]["));
    if (a == std::string::npos) continue;
    const auto b = l.find("][", a + 2);
    const auto c = l.find("][", b + 2);
    if (c == std::string::npos) continue;
    l = l.substr(0, b + 2) + "T" + l.substr(c);
  }
  return lines;
}

TEST(GrpcServer, LineShapeAndAddressInUse) {
  EXPECT_EQ(GrpcLogLine(true, 850us, "/a.B/C", 0), "[grpc][unary][850µs][/a.B/C][0]");
  EXPECT_EQ(GrpcLogLine(false, 1200ms, "/a.B/D", 8), "[grpc][stream][1.2s][/a.B/D][8]");

  OneLogger loggers;
  Provider svc;
  // Take a port, then ask for it again.
  grpc::ServerBuilder holder_builder;
  int port = 0;
  holder_builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  holder_builder.RegisterService(&svc);
  auto holder = holder_builder.BuildAndStart();
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto again = StartGrpcServer(zv::Context::Background(), loggers, [](grpc::ServerBuilder&) {}, addr);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Text().starts_with("Failed to listen: " + addr + ", Cause: ")) << again.error().Text();
  std::lock_guard l(loggers.log->mu);
  ASSERT_FALSE(loggers.log->lines.empty());
  EXPECT_TRUE(loggers.log->lines.back().starts_with("panic [] Failed to listen: " + addr));
  holder->Shutdown(std::chrono::system_clock::now() + 2s);
}

int FreePort() {
  Provider svc;
  grpc::ServerBuilder b;
  b.RegisterService(&svc);
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto s = b.BuildAndStart();
  s->Shutdown(std::chrono::system_clock::now());
  s->Wait();
  return port;
}

TEST(GrpcServer, CallsAreLogged) {
  OneLogger loggers;
  Provider svc;
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  auto server = StartGrpcServer(zv::Context::Background(), loggers,
                                [&](grpc::ServerBuilder& b) { b.RegisterService(&svc); }, addr);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto stub = pb::ProviderResource::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  for (const char* name : {"good", "bad"}) {
    grpc::ClientContext c;
    c.AddMetadata("traceid", "t-9");
    pb::GetMetaInfoRequest req;
    req.set_filename(name);
    pb::GetMetaInfoResponse resp;
    (void)stub->GetMetaInfo(&c, req, &resp);
  }
  {
    grpc::ClientContext c;
    c.AddMetadata("traceid", "t-9");
    pb::GetPieceRequest req;
    auto r = stub->GetPiece(&c, req);
    pb::GetPieceResponse m;
    while (r->Read(&m)) {
    }
    EXPECT_TRUE(r->Finish().ok());
  }
  (*server)->Shutdown(std::chrono::system_clock::now() + 5s);
  (*server)->Wait();
  std::lock_guard l(loggers.log->mu);
  auto lines = Masked(loggers.log->lines);
  std::sort(lines.begin() + 1, lines.end());
  const std::string m = "/com.zorvik.p2p.v1.client.ProviderResource/";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "info [] Starting on " + addr,
                       "info [] [grpc][stream][T][" + m + "GetPiece][0]",
                       "info [t-9] [grpc][unary][T][" + m + "GetMetaInfo][0]",
                       "info [t-9] [grpc][unary][T][" + m + "GetMetaInfo][2]",
                   }));
}

std::string DerBase64(const std::string& pem) {
  std::string out;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("-----")) out += line;
  }
  return out;
}

TEST(TlsConnection, TrustsOnlyTheGivenRoot) {
  const auto pki = zv::platform::http::testing::MakePki();
  const auto other = zv::platform::http::testing::MakePki();
  Provider svc;
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({pki.server_key_pem, pki.server_cert_pem});
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  ASSERT_NE(port, 0);
  const std::string target = "localhost:" + std::to_string(port);

  struct Case {
    const char* name;
    std::string root;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"the server's CA", DerBase64(pki.ca_pem), grpc::StatusCode::OK},
      {"another CA", DerBase64(other.ca_pem), grpc::StatusCode::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = TlsConnectionFromRootCa(c.root, target);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto stub = pb::ProviderResource::NewStub(*conn);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pb::GetMetaInfoRequest req;
    pb::GetMetaInfoResponse resp;
    EXPECT_EQ(stub->GetMetaInfo(&ctx, req, &resp).error_code(), c.code);
  }
  server->Shutdown(std::chrono::system_clock::now() + 2s);

  struct Bad {
    const char* root;
    const char* text;
  };
  const Bad bad[] = {
      {"not base64!", "failed to decode certificate"},
      {"aGVsbG8=", "couldn't append certificate to pool"},
  };
  for (const auto& c : bad) {
    auto conn = TlsConnectionFromRootCa(c.root, target);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().Text().starts_with(c.text)) << conn.error().Text();
  }
}

}  // namespace
}  // namespace zv::p2p::common::bootstrap
