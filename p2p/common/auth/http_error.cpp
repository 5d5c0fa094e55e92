#include "p2p/common/auth/http_error.h"

#include <memory>

namespace zv::p2p::common::httperror {
namespace {
zv::Error Wrap(const zv::Error& err, Kind kind) {
  return zv::Error(err.Text()).WithCause(err).WithDetail(std::make_shared<HttpErrorDetail>(kind));
}
}  // namespace

zv::Error UnauthorizedError(const zv::Error& err) { return Wrap(err, Kind::kUnauthorized); }
zv::Error NotFoundError(const zv::Error& err) { return Wrap(err, Kind::kNotFound); }
zv::Error InternalServerError(const zv::Error& err) { return Wrap(err, Kind::kInternalServer); }
zv::Error BadRequestError(const zv::Error& err) { return Wrap(err, Kind::kBadRequest); }

std::optional<Kind> KindOf(const zv::Error& err) {
  if (const auto* d = err.As<HttpErrorDetail>()) return d->kind;
  return std::nullopt;
}

int HttpStatusOf(const zv::Error& err) {
  switch (KindOf(err).value_or(Kind::kInternalServer)) {
    case Kind::kUnauthorized: return 401;
    case Kind::kNotFound: return 404;
    case Kind::kBadRequest: return 400;
    case Kind::kInternalServer: break;
  }
  return 500;
}

}  // namespace zv::p2p::common::httperror
