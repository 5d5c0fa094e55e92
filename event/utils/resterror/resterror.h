// The REST error body of the event service:
// {"errors":[{"message":"...","status":401,"details":["..."]}]}, "details"
// left out when empty.
#pragma once

#include <string>
#include <vector>

#include "platform/http/server/response_writer.h"

namespace zv::event::utils::resterror {

struct Error {
  std::string Message;
  int Status = 0;
  std::vector<std::string> Details;
};

// The body of `errors`.
std::string ErrorsBody(const std::vector<Error>& errors);

// One error "Validation Error", status 400, with `details` in order.
std::vector<Error> BadRequestErrorWithDetails(std::vector<std::string> details);

// Answers `status` with the body of one error of that status.
void WriteError(platform::http::ResponseWriter& w, int status, const std::string& message);

}  // namespace zv::event::utils::resterror
