// The router home: every directory and file the router owns under the
// product home. Paths are computed on each call; nothing is cached.
// Immutable; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <expected>
#include <variant>
#include <vector>

#include "commons/home/home.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::router::utils::home {

class AppHome {
 public:
  virtual ~AppHome() = default;

  // The ".crt" files (exact case; folders skipped) of TrustedCertsDir, then
  // of CustomTrustedCertsDir, each sorted by name; a listing error fails.
  virtual zv::Result<std::vector<std::string>> AllTrustedCertFiles() const = 0;
  virtual std::string ArchivedLogDir() const = 0;
  virtual std::string BackupDir() const = 0;
  virtual std::string BootstrapDir() const = 0;
  virtual std::string CustomKeysDir() const = 0;
  virtual std::string CustomTrustedCertsDir() const = 0;
  virtual std::string DataDir() const = 0;
  virtual std::string EtcDir() const = 0;
  virtual std::string ExternalRoutesDir() const = 0;
  virtual std::string KeysDir() const = 0;
  virtual std::string LocalRoutesDir() const = 0;
  virtual std::string LocalServicesDir() const = 0;
  virtual std::string LogDir() const = 0;
  virtual std::string NodeInfoDir() const = 0;
  virtual std::string ProductHomeDir() const = 0;
  virtual std::string ProductVarDir() const = 0;
  virtual std::string RootCertFile() const = 0;
  virtual std::string RoutesDir() const = 0;
  virtual std::string SecurityDir() const = 0;
  virtual std::string ServerCertFile() const = 0;
  virtual std::string ServerKeyFile() const = 0;
  virtual std::string ServerRoutesDir() const = 0;
  virtual std::string ServiceIdFile() const = 0;
  virtual std::string SystemConfigFile() const = 0;
  virtual std::string TmpDir() const = 0;
  virtual std::string GantryConfigFile() const = 0;
  virtual std::string TrustedCertsDir() const = 0;
  virtual std::string WorkDir() const = 0;
};

using AppHomePtr = std::shared_ptr<const AppHome>;

// The router home over a commons service home (for tests; creates nothing).
AppHomePtr Wrap(std::shared_ptr<const commons::home::ZorvikServiceHome> service_home);

// The error of making one of the router's own folders.
struct DirError {
  std::string dir;
  zv::Error cause;
};

// Resolves the product home from ZV_PRODUCT_HOME and creates every folder
// of the router (0755). Fails with the commons home error, or with the
// folder that could not be made.
std::expected<AppHomePtr, std::variant<zv::Error, DirError>> TryCreate();

// TryCreate for start-up: a commons home failure is the fatal line "Could
// not create service home: %+v" (status 1); a router folder failure ends the
// process with status 2 and "failed to ensure directory '%s' exists: ...".
AppHomePtr Create(const zv::Context& ctx);

}  // namespace zv::router::utils::home
