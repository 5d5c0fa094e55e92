// TLS client credentials for gRPC that trust one pool of roots, parsed once.
//
// gRPC's own SSL credentials parse the PEM pool again for every connection
// (some 40 ms for the system's roots); these keep the parsed pool and check
// each server's chain and name against it in the handshake's verification
// step. The checks are those of the plain SSL credentials: a chain up to a
// root of the pool for a TLS server, and the target's host (a DNS name or
// an IP address) in the leaf certificate.
//
// Thread-safe: one credentials object serves every channel of the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/security/credentials.h>

#include "platform/core/result.h"

namespace zv::p2p::client::service::certificate {

// Credentials trusting the certificates of `pool_pem` (PEM blocks); an
// error when it holds none.
zv::Result<std::shared_ptr<grpc::ChannelCredentials>> NewPoolCredentials(const std::string& pool_pem);

// The check the credentials run for a server: OK, or UNAUTHENTICATED with
// the reason. `host` may carry a port or brackets around an IPv6 address;
// `chain_pem` is the server's chain, leaf first.
class ParsedPool;
std::shared_ptr<const ParsedPool> ParsePool(const std::string& pool_pem);
grpc::Status CheckServerChain(const ParsedPool& pool, std::string_view host, std::string_view chain_pem);

}  // namespace zv::p2p::client::service::certificate
