// An OpenSSL BIO that writes to a connected non-blocking socket.
//
// Sealed records are gathered and sent in batches of some hundred KiB with
// send(2) and MSG_NOSIGNAL; a flush (BIO_flush) sends what is held. A full
// socket makes a write or a flush retryable (SSL_ERROR_WANT_WRITE) once the
// BIO holds all it may; a peer that has gone is an error, never a SIGPIPE.
// Write-only: reading from it fails. The descriptor stays the caller's and
// must outlive the BIO. Safe to create from any thread; one BIO serves one
// thread at a time.
#pragma once

#include <openssl/bio.h>

namespace zv::platform::http::server_internal {

// A new BIO over `fd`, owned by the caller (or by the SSL object it is
// handed to); null when OpenSSL cannot make one. Bytes still held when it
// is freed are dropped: flush it first.
BIO* NewSendBio(int fd);

// The errno of the send that failed on `b`, 0 when none did.
int SendBioError(BIO* b);

}  // namespace zv::platform::http::server_internal
