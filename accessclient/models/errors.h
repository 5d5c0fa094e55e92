// Error bodies of the access service and their error values.
#pragma once

#include <string>
#include <vector>

#include "accessclient/models/json_codec.h"
#include "platform/core/error.h"

namespace zv::accessclient::models {

struct AccessError {
  std::string Code{};
  std::string Message{};
  std::string Detail{};

  // models.AccessError{Code:"…", Message:"…", Detail:"…"} and a line feed,
  // the texts quoted with escapes.
  std::string ErrorText() const;
};

// The failed answer of an access service call: its HTTP status and errors.
struct AccessErrors {
  int StatusCode = 0;
  std::vector<AccessError> Errors{};

  // "statusCode: %#v,\n " with the status, then each error's text followed
  // by one more line feed.
  std::string ErrorText() const;
};

struct ErrorMsg {
  std::string ErrMsg{};
};

// The record as an error value: ErrorText() as its text, the record itself
// found again with AsAccessError / AsAccessErrors.
Error ToError(const AccessError& e);
Error ToError(const AccessErrors& e);
const AccessError* AsAccessError(const Error& err);
const AccessErrors* AsAccessErrors(const Error& err);

// For the formatter: "%v" prints the error text, "%#v" the record.
std::string GoFormat(const AccessError& e, bool plus);
std::string GoSyntax(const AccessError& e);
std::string GoFormat(const AccessErrors& e, bool plus);

template <>
struct JsonSchema<AccessError> {
  static constexpr std::string_view kName = "AccessError";
  static constexpr auto Fields() {
    return std::make_tuple(Field("code", &AccessError::Code), Field("message", &AccessError::Message),
                           Field("detail", &AccessError::Detail));
  }
};

template <>
struct JsonSchema<AccessErrors> {
  static constexpr std::string_view kName = "AccessErrors";
  static constexpr auto Fields() {
    return std::make_tuple(Field("status_code", &AccessErrors::StatusCode), Field("errors", &AccessErrors::Errors));
  }
};

template <>
struct JsonSchema<ErrorMsg> {
  static constexpr std::string_view kName = "ErrorMsg";
  static constexpr auto Fields() { return std::make_tuple(OmitEmpty("error", &ErrorMsg::ErrMsg)); }
};

}  // namespace zv::accessclient::models
