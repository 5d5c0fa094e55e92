#include "event/utils/resterror/resterror.h"

#include <nlohmann/json.hpp>

#include "platform/encoding/json_dump.h"

namespace zv::event::utils::resterror {

std::string ErrorsBody(const std::vector<Error>& errors) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : errors) {
    nlohmann::ordered_json one = {{"message", e.Message}, {"status", e.Status}};
    if (!e.Details.empty()) one["details"] = e.Details;
    list.push_back(std::move(one));
  }
  // Messages quote what callers sent, whatever its bytes.
  return platform::encoding::DumpJson(nlohmann::ordered_json{{"errors", std::move(list)}});
}

std::vector<Error> BadRequestErrorWithDetails(std::vector<std::string> details) {
  return {Error{"Validation Error", 400, std::move(details)}};
}

void WriteError(platform::http::ResponseWriter& w, int status, const std::string& message) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(ErrorsBody({Error{message, status, {}}}));  // a client gone is no error of ours
}

}  // namespace zv::event::utils::resterror
