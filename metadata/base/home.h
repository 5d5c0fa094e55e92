// The metadata service's folders and files under the product home.
//
// Immutable after creation; safe to share between threads.
#pragma once

#include <memory>
#include <string>

#include "commons/home/home.h"
#include "platform/core/result.h"

namespace zv::metadata::base {

// With H the product home:
class HomeDirBearer {
 public:
  virtual ~HomeDirBearer() = default;
  virtual std::string AccessTokenFilePath() const = 0;   // <etc>/access_token
  virtual std::string ArchivedLogDir() const = 0;        // H/var/log/archived
  virtual std::string DataDirectory() const = 0;         // H/var/data/metadata
  virtual std::string DefaultMasterKeyPath() const = 0;  // <security>/master.key
  virtual std::string EtcDirectory() const = 0;          // H/var/etc/metadata
  virtual std::string HomeVarDirectory() const = 0;      // H/var
  virtual std::string LogDirectory() const = 0;          // H/var/log
  virtual std::string SecurityDirectory() const = 0;     // H/var/etc/security
  virtual std::string ServerIdFilePath() const = 0;      // <etc>/serverid
  virtual std::string SystemConfigFilePath() const = 0;  // H/var/etc/system.yaml
  virtual std::string TmpDirectory() const = 0;          // H/var/work/metadata/tmp (not created)
};

// Sets ZV_PRODUCT_HOME to `home_path` unless it is empty, then creates the
// service's folders. Fails with "Could not set home directory, cannot
// continue" or "Could not determine home directory, cannot continue : %v";
// the program ends on either.
Result<std::shared_ptr<const HomeDirBearer>> NewHomeDirBearer(const std::string& home_path);

}  // namespace zv::metadata::base
