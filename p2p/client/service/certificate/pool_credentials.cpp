#include "p2p/client/service/certificate/pool_credentials.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "platform/format/format.h"

namespace zv::p2p::client::service::certificate {

class ParsedPool {
 public:
  explicit ParsedPool(X509_STORE* store) : store_(store) {}
  ~ParsedPool() { X509_STORE_free(store_); }
  ParsedPool(const ParsedPool&) = delete;
  ParsedPool& operator=(const ParsedPool&) = delete;
  X509_STORE* store() const { return store_; }

 private:
  X509_STORE* const store_;
};

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

grpc::Status Refuse(std::string why) { return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(why)); }

// "host", "host:port", "[v6]" or "[v6]:port" → the host alone.
std::string HostOnly(std::string_view target) {
  if (!target.empty() && target.front() == '[') {
    const auto end = target.find(']');
    return std::string(end == std::string_view::npos ? target.substr(1) : target.substr(1, end - 1));
  }
  const auto colon = target.find(':');
  if (colon != std::string_view::npos && target.find(':', colon + 1) == std::string_view::npos) {
    return std::string(target.substr(0, colon));
  }
  return std::string(target);  // a bare IPv6 address, or no port
}

class PoolVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit PoolVerifier(std::shared_ptr<const ParsedPool> pool) : pool_(std::move(pool)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    const auto target = request->target_name();
    const auto chain = request->peer_cert_full_chain();
    *sync_status = CheckServerChain(*pool_, std::string_view(target.data(), target.size()),
                                    std::string_view(chain.data(), chain.size()));
    return true;  // answered at once
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const std::shared_ptr<const ParsedPool> pool_;
};

}  // namespace

std::shared_ptr<const ParsedPool> ParsePool(const std::string& pool_pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  auto pool = std::make_shared<const ParsedPool>(store);
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pool_pem.data(), static_cast<int>(pool_pem.size())));
  if (!in) return nullptr;
  int added = 0;
  // As the SSL credentials load a pool: up to the first block that does
  // not read as a certificate.
  while (true) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return nullptr;
  return pool;
}

grpc::Status CheckServerChain(const ParsedPool& pool, std::string_view host_text, std::string_view chain_pem) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  if (!in) return Refuse("can't read the server's certificates");
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return Refuse("the server sent no certificate");
  }
  std::unique_ptr<STACK_OF(X509), ChainFree> rest(sk_X509_new_null());
  if (!rest) return Refuse("out of memory");
  while (true) {
    X509* more = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (more == nullptr) break;
    if (sk_X509_push(rest.get(), more) == 0) {
      X509_free(more);
      return Refuse("out of memory");
    }
  }
  ERR_clear_error();
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> check(X509_STORE_CTX_new());
  if (!check || X509_STORE_CTX_init(check.get(), pool.store(), leaf.get(), rest.get()) != 1) {
    return Refuse("can't check the server's certificate");
  }
  X509_STORE_CTX_set_default(check.get(), "ssl_server");
  const std::string host = HostOnly(host_text);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check.get());
  // An IP address must be among the certificate's IP addresses; a name
  // among its DNS names (or, without any, its common name).
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    ERR_clear_error();
    if (host.empty() || X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return Refuse(zv::format::Sprintf("can't check the server's certificate for host %q", host));
    }
  }
  if (X509_verify_cert(check.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(check.get());
    ERR_clear_error();
    return Refuse(zv::format::Sprintf("server certificate for %q not trusted: %s", host,
                                      X509_verify_cert_error_string(err)));
  }
  return grpc::Status::OK;
}

zv::Result<std::shared_ptr<grpc::ChannelCredentials>> NewPoolCredentials(const std::string& pool_pem) {
  auto pool = ParsePool(pool_pem);
  if (!pool) return zv::Fail(zv::Error("couldn't append certificate to pool"));
  grpc::experimental::TlsChannelCredentialsOptions options;
  // The pool's check below takes the place of gRPC's own.
  options.set_verify_server_certs(false);
  options.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<PoolVerifier>(pool));
  auto creds = grpc::experimental::TlsCredentials(options);
  if (creds == nullptr) return zv::Fail(zv::Error("failed to create TLS credentials"));
  return creds;
}

}  // namespace zv::p2p::client::service::certificate
