#include "accessclient/clientbase/clientbase.h"

#include <mutex>

#include "platform/format/format.h"

namespace zv::accessclient::clientbase {

namespace {
struct Globals {
  std::mutex mu;
  std::shared_ptr<ClientBase> base;
  std::shared_ptr<utils::logger::Logger> logger;
};
Globals& G() {
  static auto* g = new Globals();
  return *g;
}
}  // namespace

std::shared_ptr<ClientBase> BaseClient() {
  std::lock_guard lock(G().mu);
  return G().base;
}

Result<std::shared_ptr<ClientBase>> Base() {
  auto base = BaseClient();
  if (!base) return Fail(Error("access client base is not installed"));
  return base;
}

void SetBaseClient(std::shared_ptr<ClientBase> client) {
  std::lock_guard lock(G().mu);
  G().base = std::move(client);
}

std::shared_ptr<utils::logger::Logger> Logger() {
  std::lock_guard lock(G().mu);
  return utils::logger::OrDefault(G().logger);
}

void SetLogger(std::shared_ptr<utils::logger::Logger> logger) {
  std::lock_guard lock(G().mu);
  G().logger = std::move(logger);
}

Result<std::string> DecodeText(const std::string& body) {
  auto j = models::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded()) return body;
  if (j.is_string()) return j.get<std::string>();
  return Fail(Error(zv::format::Sprintf("json: cannot unmarshal %s into Go value of type string",
                                        models::json_internal::JsonKind(j)),
                    ErrorKind::kInvalidArgument));
}

}  // namespace zv::accessclient::clientbase
