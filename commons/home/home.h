// The directory layout of one service under the product home (the directory
// named by ZV_PRODUCT_HOME), and the creation of the directories it needs.
//
// Layout, with H the product home and S the service name:
//   H/var/etc/system.yaml                       shared configuration file
//   H/var/etc/S, H/var/data/S, H/var/work/S,    one per service
//   H/var/backup/S, H/var/bootstrap/S
//   H/var/etc/security[/keys[/trusted]]         shared key files
//   H/var/log[/archived]                        shared logs
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::commons::home {

// The name of the environment variable that names the product home.
inline constexpr std::string_view kProductHomeEnv = "ZV_PRODUCT_HOME";

// The paths of one service's home. Every accessor returns a cleaned absolute
// or relative path (as the product home was given), built afresh on each
// call. Immutable; safe to share between threads.
class ZorvikServiceHome {
 public:
  virtual ~ZorvikServiceHome() = default;

  virtual std::string ArchivedLogDir() const = 0;
  virtual std::string BackupDir() const = 0;
  virtual std::string BootstrapDir() const = 0;
  virtual std::string CustomKeysDir() const = 0;
  virtual std::string CustomTrustedCertsDir() const = 0;
  virtual std::string DataDir() const = 0;
  virtual std::string EtcDir() const = 0;
  virtual std::string LogDir() const = 0;
  virtual std::string ProductHomeDir() const = 0;
  virtual std::string ProductVarDir() const = 0;
  virtual std::string SecurityDir() const = 0;
  virtual std::string SystemConfigFile() const = 0;
  virtual std::string WorkDir() const = 0;
};

// Resolves the product home from ZV_PRODUCT_HOME (which must name an existing
// directory, symbolic links followed) and creates the service's directories
// with mode 0755. Returns the first resolution or creation error; directories
// made before a failure stay. An empty service name is a programming error:
// the process aborts.
zv::Result<std::shared_ptr<const ZorvikServiceHome>> Create(std::string_view service_name);

// The product home's "var" directory, resolved and verified as Create does.
// Creates nothing.
zv::Result<std::string> ResolveProductVarDir();

// Creates `path` with its missing parents, each with `mode` (less the umask),
// unless something of any kind already stands there. A status error other
// than "does not exist" is returned unchanged.
zv::Status EnsureDirExists(const std::string& path, mode_t mode);

}  // namespace zv::commons::home
