#include "accessclient/platform_config_cache/config_value.h"

#include <cxxabi.h>

#include <cstdlib>

namespace zv::accessclient::platform_config_cache {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

}  // namespace zv::accessclient::platform_config_cache
