// An OpenSSL BIO that writes straight to a connected non-blocking socket.
//
// A write is one send(2) with MSG_NOSIGNAL: a full socket makes it
// retryable (SSL_ERROR_WANT_WRITE), a peer that has gone an error, never a
// SIGPIPE. Write-only: reading from it fails. The descriptor stays the
// caller's and must outlive the BIO. Safe to create from any thread.
#pragma once

#include <openssl/bio.h>

namespace zv::platform::http::server_internal {

// A new BIO over `fd`, owned by the caller (or by the SSL object it is
// handed to); null when OpenSSL cannot make one.
BIO* NewSendBio(int fd);

}  // namespace zv::platform::http::server_internal
