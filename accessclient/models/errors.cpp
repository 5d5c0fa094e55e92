#include "accessclient/models/errors.h"

#include <memory>

#include "platform/format/format.h"

namespace zv::accessclient::models {
namespace {

struct AccessErrorDetail : ErrorDetail {
  explicit AccessErrorDetail(AccessError v) : value(std::move(v)) {}
  AccessError value;
};

struct AccessErrorsDetail : ErrorDetail {
  explicit AccessErrorsDetail(AccessErrors v) : value(std::move(v)) {}
  AccessErrors value;
};

}  // namespace

std::string GoSyntax(const AccessError& e) {
  return format::Sprintf("models.AccessError{Code:%#v, Message:%#v, Detail:%#v}", e.Code, e.Message, e.Detail);
}

std::string GoFormat(const AccessError& e, bool) { return e.ErrorText(); }
std::string GoFormat(const AccessErrors& e, bool) { return e.ErrorText(); }

std::string AccessError::ErrorText() const { return format::Sprintf("%#v\n", *this); }

std::string AccessErrors::ErrorText() const {
  std::string text = format::Sprintf("statusCode: %#v,\n ", StatusCode);
  for (const auto& e : Errors) {
    text += e.ErrorText();
    text += '\n';
  }
  return text;
}

Error ToError(const AccessError& e) {
  return Error(e.ErrorText()).WithDetail(std::make_shared<AccessErrorDetail>(e));
}

Error ToError(const AccessErrors& e) {
  return Error(e.ErrorText()).WithDetail(std::make_shared<AccessErrorsDetail>(e));
}

const AccessError* AsAccessError(const Error& err) {
  const auto* d = err.As<AccessErrorDetail>();
  return d == nullptr ? nullptr : &d->value;
}

const AccessErrors* AsAccessErrors(const Error& err) {
  const auto* d = err.As<AccessErrorsDetail>();
  return d == nullptr ? nullptr : &d->value;
}

}  // namespace zv::accessclient::models
