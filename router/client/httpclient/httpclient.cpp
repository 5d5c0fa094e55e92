#include "router/client/httpclient/httpclient.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "platform/format/format.h"
#include "router/utils/version/version.h"
#include "router/utils/tracing/tracing.h"
#include "router/utils/log/log.h"

namespace zv::router::client::httpclient {
namespace {

using utils::log::Level;
using utils::log::logf;

std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The CERTIFICATE blocks of `pem` that parse, re-encoded; empty when none.
std::string Certificates(const std::string& pem) {
  std::string out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(mem, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    out.append(data, static_cast<std::size_t>(n));
    BIO_free(mem);
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

class ClientHolder final : public Holder {
 public:
  ClientHolder(utils::nodeinfo::HolderPtr node_info, HolderOptions options)
      : node_info_(std::move(node_info)), options_(std::move(options)) {
    insecure_ = Build(false, "");
  }

  zv::Result<ClientResponse> Do(const zv::Context& ctx, ClientRequest request) const override {
    std::shared_ptr<const platform::http::Client> client;
    {
      std::shared_lock lock(mu_);
      client = secure_;
    }
    return Send(*client, ctx, std::move(request));
  }

  zv::Result<ClientResponse> DoInsecure(const zv::Context& ctx, ClientRequest request) const override {
    return Send(*insecure_, ctx, std::move(request));
  }

  zv::Status LoadTrustedCAs(const zv::Context& ctx, const utils::home::AppHomePtr& home) override {
    if (!home) return zv::Fail(zv::Error("CAs home path wasn't provided"));
    std::string pool;
    if (auto system = ReadAll(options_.system_ca_bundle)) {
      pool = *system;
      logf(ctx, Level::kInfo, "System cert pool contents were loaded as trusted CAs for TLS communication");
    } else {
      logf(ctx, Level::kWarn, "Failed resolving system certificate pool, using provided certificates only; error: %v",
           zv::SystemError("open", options_.system_ca_bundle, errno));
    }
    auto files = home->AllTrustedCertFiles();
    if (!files) return zv::Fail(zv::Errorf("failed reading TLS CA files: %v", files.error()));
    std::vector<std::string> added;
    for (const auto& file : *files) {
      auto content = ReadAll(file);
      if (!content) {
        logf(ctx, Level::kWarn, "Failed reading TLS CA file '%s'. will not be added to trusted CAs; error: %v", file,
             zv::SystemError("open", file, errno));
        continue;
      }
      const std::string certs = Certificates(*content);
      if (certs.empty()) {
        logf(ctx, Level::kWarn, "Failed loading TLS CA file '%s'. will not be added to trusted CAs; error: %v", file,
             "no certificate found");
        continue;
      }
      pool += "\n" + certs;
      added.push_back(file);
    }
    if (!added.empty()) {
      logf(ctx, Level::kInfo, "Following certificates were successfully loaded as trusted CAs for TLS communication:\n%v",
           added);
    }
    auto client = Build(true, pool);
    std::unique_lock lock(mu_);
    secure_ = std::move(client);
    return zv::Ok();
  }

 private:
  std::shared_ptr<const platform::http::Client> Build(bool verify, const std::string& pool) const {
    platform::http::ClientOptions o;
    o.timeout = options_.timeout;
    o.tls.verify = verify;
    o.tls.ca_pem = pool;
    // Proxies come from the variables the configuration exported before.
    o.proxy = platform::http::ProxyOptions::FromEnvironment();
    return std::make_shared<const platform::http::Client>(std::move(o));
  }

  zv::Result<ClientResponse> Send(const platform::http::Client& client, const zv::Context& ctx,
                                  ClientRequest request) const {
    request.headers.Set("X-Zorvik-Service-Id", node_info_->GetServiceId().GetFormatName());
    request.headers.Set("X-Zorvik-Node-Id", node_info_->NodeId());
    request.headers.Set("User-Agent", "Zorvik-Router/" + utils::version::RouterVersion().Name());
    utils::tracing::AddTraceIdHeader(ctx, request);
    return client.Do(ctx, std::move(request));
  }

  utils::nodeinfo::HolderPtr node_info_;
  HolderOptions options_;
  std::shared_ptr<const platform::http::Client> insecure_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const platform::http::Client> secure_;
};

}  // namespace

zv::Result<std::shared_ptr<Holder>> NewHolder(const zv::Context& ctx, utils::nodeinfo::HolderPtr node_info,
                                              const utils::home::AppHomePtr& home, HolderOptions options) {
  if (!node_info || !home) return std::unexpected(zv::Error("Invalid arguments were provided"));
  auto holder = std::make_shared<ClientHolder>(std::move(node_info), std::move(options));
  if (auto st = holder->LoadTrustedCAs(ctx, home); !st) return std::unexpected(st.error());
  return holder;
}

std::shared_ptr<Holder> MustCreateNewHolder(const zv::Context& ctx, utils::nodeinfo::HolderPtr node_info,
                                            const utils::home::AppHomePtr& home) {
  if (!node_info || !home) utils::log::Fatalfc(ctx, "Invalid arguments were provided");
  auto holder = NewHolder(ctx, std::move(node_info), home);
  if (!holder) utils::log::Fatalfc(ctx, "Could not load trusted CAs");
  return *holder;
}

}  // namespace zv::router::client::httpclient
