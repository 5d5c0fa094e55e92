#include "metadata/common/queries/queries.h"

#include <array>
#include <utility>

namespace zv::metadata::common::queries {
namespace {

constexpr std::array<std::string_view, 8> kUserPropertyNames = {
    "userprop", "userprops", "user_prop", "user_props", "userproperty", "user_property", "userproperties",
    "user_properties"};
constexpr std::array<std::string_view, 6> kVulnNames = {"vuln",        "vulns",         "vulnSummary",
                                                        "vulnsSummary", "vulnerability", "vulnerabilities"};

template <class C, std::size_t N>
bool In(std::string_view name, const std::array<C, N>& names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

template <class C>
struct Names {
  C component;
  std::initializer_list<std::string_view> names;
};

// The component of `name` by the shared names, then `table`, else `other`.
template <class C, std::size_t N>
C Lookup(std::string_view name, const Names<C> (&table)[N], C user_properties, C vulns, C other) {
  if (In(name, kUserPropertyNames)) return user_properties;
  if (In(name, kVulnNames)) return vulns;
  for (const auto& row : table) {
    for (auto n : row.names) {
      if (n == name) return row.component;
    }
  }
  return other;
}

}  // namespace

PackageComponent ToPackageComponent(std::string_view name) {
  using P = PackageComponent;
  static const Names<P> kTable[] = {
      {P::kQualifiers, {"qualifier", "qualifiers"}},
      {P::kLicenses, {"license", "licenses"}},
      {P::kTags, {"tag", "tags"}},
      {P::kStats, {"stat", "stats"}},
      {P::kSources, {"source", "sources"}},
      {P::kVersions, {"ver", "vers", "version", "versions"}},
      {P::kVersionRepos, {"version.repo", "version.repos", "versions.repo", "versions.repos"}},
      {P::kVersionFiles,
       {"checksum", "file.checksum", "files.checksum", "version.file", "version.files", "versions.file",
        "versions.files"}},
  };
  return Lookup(name, kTable, P::kUserProperties, P::kVulnsSummary, P::kPackage);
}

std::vector<PackageComponent> IncludeToPackageComponents(const std::vector<std::string>& names) {
  std::vector<PackageComponent> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto c = ToPackageComponent(n);
    if (c == PackageComponent::kVersionRepos || c == PackageComponent::kVersionFiles) c = PackageComponent::kVersions;
    out.push_back(c);
  }
  return out;
}

VersionComponent ToVersionComponent(std::string_view name) {
  using V = VersionComponent;
  static const Names<V> kTable[] = {
      {V::kQualifiers, {"qualifier", "qualifiers"}},
      {V::kTags, {"tag", "tags"}},
      {V::kStats, {"stat", "stats"}},
      {V::kLicenses, {"license", "licenses"}},
      {V::kFiles, {"file", "files", "checksum"}},
      {V::kRepos, {"repo", "repos", "repository", "repositories"}},
      {V::kContributors, {"contributor", "contributors"}},
      {V::kPackage, {"pkg", "package", "packages"}},
  };
  return Lookup(name, kTable, V::kUserProperties, V::kVulnsSummary, V::kVersion);
}

std::vector<VersionComponent> ToVersionComponents(const std::vector<std::string>& names) {
  std::vector<VersionComponent> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(ToVersionComponent(n));
  return out;
}

}  // namespace zv::metadata::common::queries
