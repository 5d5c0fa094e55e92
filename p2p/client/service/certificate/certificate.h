// The peer's trust and identity for TLS: the access service's root
// certificate (from a configured file, or from the tracker's plain port in
// a token the access service signed), the pool of trusted roots built from
// it, the peer's key pair and its certificate signed through the tracker,
// and TLS gRPC connections that trust that pool.
//
// Built once during start-up; afterwards only read: safe to share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "p2p/client/global/config/config.h"
#include "p2p/client/service/key_service.h"
#include "p2p/common/auth/access_wrapper.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "root_certificate.grpc.pb.h"

namespace zv::p2p::client::service::certificate {

using RootStub = com::zorvik::p2p::v1::tracker::RootCertificateResource::StubInterface;
// A client of the tracker's root-certificate service: over TLS trusting the
// system's roots when `secured`, plain otherwise.
using RootClientFactory = std::function<zv::Result<std::shared_ptr<RootStub>>(bool secured)>;

inline constexpr const char* kAccessRootFile = "zorvik_access_root.crt";
inline constexpr const char* kPeerCertFile = "zorvik_peer.crt";
inline constexpr const char* kPeerKeyFile = "zorvik_peer.key";

struct SignedCertificate {
  std::string certificate;  // standard Base64 of the certificate's PEM
  std::string private_key;  // PKCS #1 DER of the RSA key
};

class ClientCertificateService {
 public:
  virtual ~ClientCertificateService() = default;
  // A new RSA key pair and its certificate signed by the access service at
  // the tracker's request, for the host of the own gRPC address.
  virtual zv::Result<SignedCertificate> GenerateSignedCertificate(const zv::Context& ctx, JoinStub& join) = 0;
  // The trusted roots as PEM: the system's and the access service's.
  virtual std::string GetCertificatePool(const zv::Context& ctx) = 0;
  // TLS credentials trusting that pool (see pool_credentials.h), shared by
  // every connection; none when they cannot be made.
  virtual std::shared_ptr<grpc::ChannelCredentials> GetChannelCredentials(const zv::Context& ctx) = 0;
};

// Loads the root certificate and writes it to the certificates folder
// (created 0700; files 0600). Errors carry the start-up messages ("Unable
// to create certificates folder %v", "Couldn't decode root certificate %+v",
// "error getting root certificate from Access %+v", ...); the caller ends
// the start with them.
zv::Result<std::shared_ptr<ClientCertificateService>> NewCertificateService(
    const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<config::ClientConfig> cfg,
    std::shared_ptr<common::accesswrapper::AccessWrapper> access, RootClientFactory factory);

// The system's trusted roots as PEM, or empty (logged) when none are found.
std::string InitOsPool(const zv::Context& ctx, commons::log::Logger& logger);

// A TLS gRPC connection to `target` ("host:port") trusting the service's
// pool; it connects in the background.
zv::Result<std::shared_ptr<grpc::Channel>> InitGrpcTlsClient(const zv::Context& ctx,
                                                             ClientCertificateService& certs,
                                                             const std::string& target);

// Writes zorvik_peer.crt (the PEM) and zorvik_peer.key (a "PRIVATE KEY"
// block holding the PKCS #1 bytes, as other readers of the folder expect),
// both 0600, and returns the key as a correctly labelled PEM ("RSA PRIVATE
// KEY") for the TLS server, which is never read back from the file.
struct ServerIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};
zv::Result<ServerIdentity> WritePeerIdentity(const zv::Context& ctx, const std::string& folder,
                                             const SignedCertificate& signed_cert);

}  // namespace zv::p2p::client::service::certificate
