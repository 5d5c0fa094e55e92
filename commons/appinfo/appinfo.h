// Which build the running program is: version, revision and build date,
// stamped in at build time.
#pragma once

#include <string>

namespace zv::commons::appinfo {

// The identity of a build. A plain value; copy it freely.
class AppVersion {
 public:
  // Builds a version from its three texts; programs use Version() instead.
  AppVersion(std::string name, std::string revision, std::string build_date);

  // The build time in UTC, as 2020-01-02T03:04:05Z.
  const std::string& BuildDate() const { return build_date_; }
  // "<name> (revision: <revision>, build date: <build date>)".
  std::string InfoString() const;
  // The release number, such as 1.2.3.
  const std::string& Name() const { return name_; }
  // The revision the build was made from.
  const std::string& Revision() const { return revision_; }
  // The default text form: the release number.
  const std::string& String() const { return name_; }

 private:
  std::string name_;
  std::string revision_;
  std::string build_date_;
};

// Lets "%v" and "%s" print a version as its release number.
inline std::string GoFormat(const AppVersion& version, bool /*plus*/) { return version.String(); }

// The version of the running program.
AppVersion Version();

}  // namespace zv::commons::appinfo
