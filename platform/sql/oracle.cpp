// Oracle driver: the Oracle client library is loaded when the first
// connection is made, so programs run where it is not installed. Without it
// every connection fails with "ORA-00000: DPI-1047: " and the loader's
// message, which callers recognise as missing client libraries.
#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/oracle_oci.h"

namespace zv::platform::sql::driver {
namespace {

constexpr std::string_view kDriver = "oracle";

// The client library, loaded once per process; never unloaded, since
// connections may outlive any owner we could give it.
struct ClientLibrary {
  void* handle = nullptr;
  std::string error;
};

const ClientLibrary& LoadClient() {
  static const ClientLibrary lib = [] {
    ClientLibrary l;
    for (const char* name : {"libclntsh.so", "libclntsh.so.23.1", "libclntsh.so.21.1", "libclntsh.so.19.1"}) {
      dlerror();
      l.handle = ::dlopen(name, RTLD_NOW | RTLD_GLOBAL);
      if (l.handle != nullptr) return l;
      if (l.error.empty()) {
        const char* e = dlerror();
        l.error = e != nullptr ? e : "cannot load libclntsh.so";
      }
    }
    return l;
  }();
  return lib;
}

class OracleConnector final : public driver::Connector {
 public:
  explicit OracleConnector(std::string dsn) : dsn_(std::move(dsn)) {}

  Result<std::unique_ptr<driver::Conn>> Connect(const Context& ctx) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    const ClientLibrary& lib = LoadClient();
    if (lib.handle == nullptr) {
      // The text begins with the code callers look for; no driver prefix.
      auto d = std::make_shared<DriverErrorDetail>();
      d->driver = kDriver;
      d->message = fmt::format("DPI-1047: {}", lib.error);
      return Fail(Error(fmt::format("ORA-00000: {}", d->message), ErrorKind::kUnavailable).WithDetail(d));
    }
    return internal::OciConnect(lib.handle, dsn_, ctx);
  }

 private:
  std::string dsn_;
};

}  // namespace

Result<std::unique_ptr<driver::Connector>> NewOracleConnector(std::string_view dsn) {
  if (dsn.find('/') == std::string_view::npos || dsn.find('@') == std::string_view::npos) {
    return Fail(Error("oracle: data source must read \"user/password@connect\"", ErrorKind::kInvalidArgument));
  }
  return std::unique_ptr<driver::Connector>(new OracleConnector(std::string(dsn)));
}

}  // namespace zv::platform::sql::driver
