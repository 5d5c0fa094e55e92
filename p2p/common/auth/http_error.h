// The error kinds p2p callers branch on: the peer's HTTP front end answers
// 401, 404, 500 (and 400) for them; on gRPC they travel as UNKNOWN. Each
// wraps a cause and reads as the cause's text.
#pragma once

#include <optional>

#include "platform/core/error.h"

namespace zv::p2p::common::httperror {

enum class Kind { kUnauthorized, kNotFound, kInternalServer, kBadRequest };

struct HttpErrorDetail : zv::ErrorDetail {
  explicit HttpErrorDetail(Kind k) : kind(k) {}
  Kind kind;
};

zv::Error UnauthorizedError(const zv::Error& err);
zv::Error NotFoundError(const zv::Error& err);
zv::Error InternalServerError(const zv::Error& err);
zv::Error BadRequestError(const zv::Error& err);

// The kind of the first p2p error kind along the chain.
std::optional<Kind> KindOf(const zv::Error& err);
// 401, 404, 500 or 400 for the kinds; 500 for any other error.
int HttpStatusOf(const zv::Error& err);

}  // namespace zv::p2p::common::httperror
