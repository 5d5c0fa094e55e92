#include "p2p/client/network_probe/network_probe.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "p2p/common/serving/file_service.h"
#include "p2p/common/serving/throttle.h"
#include "platform/grpcutil/metadata.h"
#include "random_file_provider.grpc.pb.h"

namespace zv::p2p::client::service::networkinspect {

namespace {

namespace randompb = com::zorvik::p2p::v1::common;
namespace trackerpb = com::zorvik::p2p::v1::tracker;
using Clock = std::chrono::system_clock;

// A failed download's record: the error alone.
common::stats::Recorder FailureRecord(const zv::Error& err) {
  common::stats::Recorder rec;
  rec.Err = err.Text();
  return rec;
}

class PeerService final : public NetworkInspectPeerService {
 public:
  PeerService(std::shared_ptr<config::ClientConfig> cfg, std::shared_ptr<commons::log::Logger> logger,
              std::shared_ptr<certificate::ClientCertificateService> certs)
      : cfg_(std::move(cfg)),
        logger_(std::move(logger)),
        certs_(std::move(certs)),
        upload_(common::throttle::NewRateLimiter(cfg_->GetUploadRateLimit())),
        download_(common::throttle::NewRateLimiter(cfg_->GetDownloadRateLimit())) {}

  zv::Status GenerateTestSeedFile(std::int32_t size_mb) override {
    if (size_mb <= 0 || size_mb > kMaxSeedMb) {
      return zv::Fail(zv::Error("test file size must be more than 0 and less than 2048 MiB, got " +
                                    std::to_string(size_mb),
                                zv::ErrorKind::kInvalidArgument));
    }
    std::error_code ec;
    std::filesystem::create_directories(cfg_->GetTestFolderPath(), ec);
    if (ec) return zv::Fail(zv::Error("creating the test folder: " + ec.message()));
    const std::string path = cfg_->GetTestFolderPath() + "/file";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
    std::string block(1 << 20, '\0');
    zv::Status st = zv::Ok();
    for (std::int32_t i = 0; i < size_mb && st; ++i) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(block.data()), static_cast<int>(block.size())) != 1) {
        st = zv::Fail(zv::Error("no random bytes for the test file"));
        break;
      }
      for (std::string_view rest = block; !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          st = zv::Fail(zv::SystemError("write", path, errno));
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    if (!st) return st;
    std::lock_guard lock(mu_);
    filepath_ = path;
    return zv::Ok();
  }

  zv::Status Download(const zv::Context&, std::int64_t piece, const SendPiece& send) override {
    std::string path;
    {
      std::lock_guard lock(mu_);
      path = filepath_;
    }
    if (path.empty()) return zv::Fail(zv::Error("this peer serves no test file"));
    if (piece < 0) return zv::Fail(zv::Error("negative piece number", zv::ErrorKind::kInvalidArgument));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
    std::string buf(static_cast<std::size_t>(kPieceBytes), '\0');
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), piece * kPieceBytes);
    const int err = errno;
    ::close(fd);
    if (n < 0) return zv::Fail(zv::SystemError("read", path, err));
    if (n == 0) return zv::Ok();  // past the end: nothing to send
    buf.resize(static_cast<std::size_t>(n));
    auto each = [&](std::string_view data, const common::file::PieceBytes&) { return send(data); };
    return common::file::BreakIntoSubpiecesAndSend(cfg_->GetSubpieceSize(), buf, *upload_, each);
  }

  std::optional<common::stats::Recorder> DoTestDownload(const zv::Context& ctx, const std::string& url,
                                                        std::int64_t size, bool write_file) override {
    auto channel = certificate::InitGrpcTlsClient(ctx, *certs_, url);
    if (!channel) {
      logger_->Errorfc(ctx, "Can't connect to peer %+v", channel.error());
      return std::nullopt;
    }
    int fd = -1;
    std::string target;
    if (write_file) {
      static thread_local std::mt19937 rng{std::random_device{}()};
      target = cfg_->GetTestFolderPath() + "/dest" + std::to_string(std::uniform_int_distribution<int>(0, 999998)(rng));
      logger_->Infofc(ctx, "file name is %s", target);
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        logger_->Errorfc(ctx, "creating download target failed %+v", zv::SystemError("open", target, errno));
        return std::nullopt;
      }
    }
    auto stub = randompb::RandomFileProvider::NewStub(*channel);
    common::stats::Recorder rec;
    rec.PeerUrl = url;
    const std::int64_t pieces = (size + kPieceBytes - 1) / kPieceBytes;
    const auto start = Clock::now();
    std::int64_t offset = 0;
    for (std::int64_t i = 0; i < pieces; ++i) {
      const auto piece_start = Clock::now();
      grpc::ClientContext call;
      zv::platform::grpcutil::PrepareClientContext(ctx, call, cfg_->GetMaximumCallTimeout());
      randompb::FilePieceRequest req;
      req.set_piece_number(static_cast<std::int32_t>(i));
      auto reader = stub->DownloadPiece(&call, req);
      randompb::FilePieceResponse msg;
      auto data = common::file::ReceivePieceFromStreaming(
          cfg_->GetDownloadRateLimit(), *download_, [&]() -> zv::Result<std::optional<std::string>> {
            if (reader->Read(&msg)) return std::optional<std::string>(std::move(*msg.mutable_data()));
            const auto st = reader->Finish();
            if (!st.ok()) return zv::Fail(zv::Error(st.error_message()));
            return std::optional<std::string>();
          });
      if (!data) {
        logger_->Errorfc(ctx, "Downloading random data from %s failed %+v", url, data.error());
        call.TryCancel();
        rec = FailureRecord(data.error());
        break;
      }
      if (fd >= 0 && ::pwrite(fd, data->data(), data->size(), offset) != static_cast<ssize_t>(data->size())) {
        const zv::Error err = zv::SystemError("write", target, errno);
        logger_->Errorfc(ctx, "Test failed writing to offset %+v", err);
        rec = FailureRecord(err);
        break;
      }
      const auto finish = Clock::now();
      logger_->Debugfc(ctx, "Downloaded a test file piece #%d from peer %s with length %d in %v", i, url, data->size(),
                       finish - piece_start);
      rec.PieceInfos.push_back({finish - piece_start, piece_start, finish, url});
      offset += static_cast<std::int64_t>(data->size());
    }
    if (!rec.Err) rec.File = common::stats::FileInfo{Clock::now() - start, start, Clock::now()};
    if (fd >= 0) {
      if (::close(fd) != 0) logger_->Errorfc(ctx, "error %s test file %+v", "closing", zv::SystemError("close", target, errno));
      if (::unlink(target.c_str()) != 0) {
        logger_->Errorfc(ctx, "error %s test file %+v", "removing", zv::SystemError("unlink", target, errno));
      }
    }
    return rec;
  }

 private:
  const std::shared_ptr<config::ClientConfig> cfg_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<certificate::ClientCertificateService> certs_;
  const std::shared_ptr<common::throttle::RateLimiter> upload_;
  const std::shared_ptr<common::throttle::RateLimiter> download_;
  std::mutex mu_;
  std::string filepath_;  // GUARDED_BY(mu_)
};

class InspectTracker final : public peer::tracker::AvailabilityReporterObserver {
 public:
  InspectTracker(std::shared_ptr<commons::log::Logger> logger, InspectTrackerOptions o)
      : logger_(std::move(logger)), o_(std::move(o)) {}

  void Observe(const zv::Context& ctx, const trackerpb::PeerNetworkInspectDescriptor& d) override {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    if (d.time_to_start() < now) {
      logger_->Errorfc(ctx, "Failed to schedule a test because of bad timing: test required time %d, current time %d",
                       d.time_to_start(), now);
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(o_.cfg->GetTestFolderPath(), ec);
    if (ec) logger_->Warningfc(ctx, "Couldn't create test directory %+v", zv::Error(ec.message()));
    // Fail closed: a token that cannot be checked, or that is refused, runs nothing.
    auto verified = o_.access->GetTokenService()->VerifyToken(ctx, d.test_token(),
                                                              accessclient::models::ServiceId{"zvrp", "*"});
    if (!verified || verified->VerificationError) {
      logger_->Errorfc(ctx, "Failed to verify the test token %+v",
                       verified ? *verified->VerificationError : verified.error());
      return;
    }
    const std::string self = o_.cfg->GetSelfGrpcAddress();
    for (const auto& p : d.serving_peers()) {
      if (p != self) continue;
      logger_->Infofc(ctx, "Should serve files for the network test %s, generating a file with size %d to seed",
                      d.name(), d.file_size_in_mb());
      if (auto st = o_.peer->GenerateTestSeedFile(d.file_size_in_mb()); !st) {
        logger_->Errorfc(ctx, "Failed to participate in the network test %s as a seeder %+v", d.name(), st.error());
      }
      return;
    }
    if (d.file_size_in_mb() <= 0 || d.file_size_in_mb() > kMaxSeedMb) {
      logger_->Errorfc(ctx, "Failed to participate in the network test %s: file size %d MiB out of range", d.name(),
                       d.file_size_in_mb());
      return;
    }
    const auto wait = std::chrono::nanoseconds(d.time_to_start() - now);
    std::vector<common::stats::Recorder> records;
    if (!d.filepath().empty()) {
      logger_->Infofc(ctx, "Scheduling download full flow in %v of file %s", wait, d.filepath());
      if (ctx.WaitFor(wait)) return;
      const zv::Context call = o_.keys->AttachTokenToContext(ctx);
      auto result = o_.downloads->DownloadFromPeers(
          call, "network-test", d.filepath(), "",
          [](const peer::download::Content&, std::int64_t, bool) { return zv::Ok(); });
      common::stats::Recorder rec = result.recorder ? *result.recorder : common::stats::Recorder{};
      if (result.err) rec.Err = result.err->Text();
      records.push_back(std::move(rec));
    } else {
      logger_->Infofc(ctx, "Scheduling to download a test file in %v from peers %v", wait, Join(d.serving_peers()));
      if (ctx.WaitFor(wait)) return;
      logger_->Infofc(ctx, "Downloading now from peers %v", Join(d.serving_peers()));
      std::mutex mu;
      std::vector<std::thread> workers;
      const std::int64_t size = static_cast<std::int64_t>(d.file_size_in_mb()) * 1048576;
      for (const auto& url : d.serving_peers()) {
        workers.emplace_back([&, url] {
          auto rec = o_.peer->DoTestDownload(ctx, url, size, d.peers_should_persist_test_file());
          if (!rec) return;
          std::lock_guard lock(mu);
          records.push_back(std::move(*rec));
        });
      }
      for (auto& t : workers) t.join();
      logger_->Infofc(ctx, "Finish download %d pieces from peers %v", records.size(), Join(d.serving_peers()));
    }
    trackerpb::TestSummariesRequest report;
    report.set_test_name(d.name());
    report.set_source_peer_url(self);
    for (const auto& r : records) *report.add_summaries() = common::stats::ToTestSummary(r, self);
    // The tracker checks the work token of every peer call, reports included.
    grpc::ClientContext call;
    zv::platform::grpcutil::PrepareClientContext(o_.keys->AttachTokenToContext(ctx), call,
                                                 o_.cfg->GetMaximumCallTimeout());
    trackerpb::TestSummariesResponse resp;
    const auto st = o_.usage->ReportTestSummaries(&call, report, &resp);
    if (!st.ok()) logger_->Errorfc(ctx, "Reporting test results to the tracker failed %+v", zv::Error(st.error_message()));
  }

 private:
  static std::string Join(const google::protobuf::RepeatedPtrField<std::string>& list) {
    std::string out = "[";
    for (const auto& s : list) out += (out.size() > 1 ? " " : "") + s;
    return out + "]";
  }
  const std::shared_ptr<commons::log::Logger> logger_;
  const InspectTrackerOptions o_;
};

}  // namespace

std::shared_ptr<NetworkInspectPeerService> NewNetworkInspectPeerService(
    std::shared_ptr<config::ClientConfig> cfg, common::config::LoggerBearer& loggers,
    std::shared_ptr<certificate::ClientCertificateService> certs) {
  return std::make_shared<PeerService>(std::move(cfg), loggers.GetLogger("network-inspect-handler"), std::move(certs));
}

std::shared_ptr<peer::tracker::AvailabilityReporterObserver> NewInspectTrackerService(
    common::config::LoggerBearer& loggers, InspectTrackerOptions opts) {
  return std::make_shared<InspectTracker>(loggers.GetLogger("test-service"), std::move(opts));
}

}  // namespace zv::p2p::client::service::networkinspect
