#include "metadata/graphql/filters.h"

#include <array>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/strings/strings.h"

namespace zv::metadata::graphql {
namespace {

namespace daos = db::daos;

struct Sort {
  std::string column;
  std::string direction;
};

// The column of an order field; the direction passes through when it is
// "ASC" or "DESC".
Result<Sort> ResolveSort(const std::optional<OrderByArgs>& order,
                         std::span<const std::pair<std::string_view, std::string_view>> columns) {
  if (!order) return Sort{};
  Sort out;
  for (const auto& [field, column] : columns) {
    if (order->Field == field) out.column = column;
  }
  if (out.column.empty()) return Fail(NewSyntaxError("invalid orderBy field: " + order->Field));
  if (order->Direction != "ASC" && order->Direction != "DESC") {
    return Fail(NewSyntaxError("invalid orderBy direction: " + order->Direction));
  }
  out.direction = order->Direction;
  return out;
}

constexpr std::pair<std::string_view, std::string_view> kPackageColumns[] = {
    {"NAME", "name"},       {"LATEST_VERSION", "latest_version_name"}, {"DESCRIPTION", "trimmed_description"},
    {"ISSUES_URL", "issues_url"}, {"VCS_URL", "vcs_url"},              {"MODIFIED", "modified"},
    {"CREATED", "created"}, {"PACKAGE_TYPE", "package_type"}};
constexpr std::pair<std::string_view, std::string_view> kVersionColumns[] = {
    {"NAME", "name"}, {"CREATED", "created"}, {"SIZE", "version_size"}};
constexpr std::pair<std::string_view, std::string_view> kFileColumns[] = {
    {"NAME", "name"},    {"MD5", "md5"},   {"SHA1", "sha1"},           {"SHA256", "sha256"},
    {"IS_LEAD", "is_lead"}, {"SIZE", "length"}, {"MIME_TYPE", "mime_type"}};

daos::ListFilter ToDao(const ListFilter& f) { return daos::ListFilter{f.Patterns, f.Empty}; }

// Later entries of the same name pattern replace earlier ones.
std::map<std::string, std::string> ToDao(const NameValuePatternArray& patterns) {
  std::map<std::string, std::string> out;
  for (const auto& p : patterns) out[p.Name] = p.Value;
  return out;
}

std::optional<util::jobs::Time> TimeMember(const gql::Record& r, std::string_view name) {
  const gql::Value* v = r.Find(name);
  if (v == nullptr || v->kind() != gql::Value::Kind::kInt) return std::nullopt;
  return util::jobs::TimeFromUnixMillis(v->AsInt());
}

}  // namespace

Status Check(const VulnerabilitiesFilterArray& filters) {
  std::set<std::string> seen;
  for (const auto& f : filters) {
    if (!seen.insert(f.Level).second) return Fail(Error(fmt::format("'level' {} must appear only once", f.Level)));
  }
  return Ok();
}

PackageFilterInput PackageFilterFrom(const gql::Record& r) {
  PackageFilterInput f;
  f.Name = TextMember(r, "name");
  f.PackageTypeIn = TextListMember(r, "packageTypeIn");
  f.CreatedMin = TimeMember(r, "createdMin");
  f.CreatedMax = TimeMember(r, "createdMax");
  f.ModifiedMin = TimeMember(r, "modifiedMin");
  f.ModifiedMax = TimeMember(r, "modifiedMax");
  f.LatestVersion = TextMember(r, "latestVersion");
  f.VersionCountMin = IntMember(r, "versionCountMin");
  f.VersionCountMax = IntMember(r, "versionCountMax");
  f.Tags = ListFilterMember(r, "tags");
  f.Properties = PatternsMember(r, "properties");
  f.Licenses = ListFilterMember(r, "licenses");
  return f;
}

VersionSearchFilter VersionFilterFrom(const gql::Record& r) {
  VersionSearchFilter f;
  f.Name = TextMember(r, "name");
  f.CreatedMin = TimeMember(r, "createdMin");
  f.CreatedMax = TimeMember(r, "createdMax");
  f.SizeMin = TextMember(r, "sizeMin");
  f.SizeMax = TextMember(r, "sizeMax");
  f.Licenses = ListFilterMember(r, "licenses");
  f.Tags = ListFilterMember(r, "tags");
  f.Properties = PatternsMember(r, "properties");
  if (const gql::Value* v = r.Find("vulnerabilities"); v != nullptr && v->kind() == gql::Value::Kind::kList) {
    f.Vulnerabilities.emplace();
    for (const auto& e : v->AsList()) {
      if (e.kind() != gql::Value::Kind::kRecord) continue;
      f.Vulnerabilities->push_back(
          {TextMember(e.AsRecord(), "level").value_or(""), IntMember(e.AsRecord(), "countMin").value_or(0)});
    }
  }
  return f;
}

FileSearchFilter FileFilterFrom(const gql::Record& r) {
  FileSearchFilter f;
  f.Name = TextMember(r, "name");
  f.SizeMin = TextMember(r, "sizeMin");
  f.SizeMax = TextMember(r, "sizeMax");
  f.Md5 = TextMember(r, "md5");
  f.Sha1 = TextMember(r, "sha1");
  f.Sha256 = TextMember(r, "sha256");
  f.TargetArch = TextMember(r, "targetArch");
  f.TargetDist = TextMember(r, "targetDist");
  f.TargetCompiler = TextMember(r, "targetCompiler");
  f.TargetCompilerVersion = TextMember(r, "targetCompilerVersion");
  return f;
}

Result<std::int64_t> ParseInt64(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t out = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out);
  if (digits.empty() || (ec == std::errc() && ptr != end) || ec == std::errc::invalid_argument) {
    return Fail(Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text),
                      ErrorKind::kInvalidArgument));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Error(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", text),
                      ErrorKind::kInvalidArgument));
  }
  return out;
}

Result<daos::packages::PackageSearchFilter> SearchPackageFilterToDao(const PackageFilterInput& in,
                                                                    const std::optional<OrderByArgs>& order,
                                                                    std::int64_t limit) {
  if (in.Tags) {
    if (auto st = in.Tags->Check(); !st) return Fail(NewSyntaxError("tag filter is not valid", st.error()));
  }
  if (in.Properties) {
    if (auto st = Check(*in.Properties); !st) return Fail(NewSyntaxError("properties filter is not valid", st.error()));
  }
  if (in.Licenses) {
    if (auto st = in.Licenses->Check(); !st) return Fail(NewSyntaxError("license filter is not valid", st.error()));
  }
  const bool any = in.Name || (in.PackageTypeIn && !in.PackageTypeIn->empty()) || in.CreatedMin || in.CreatedMax ||
                   in.ModifiedMin || in.ModifiedMax || in.LatestVersion || in.VersionCountMin ||
                   in.VersionCountMax || in.Tags || in.Properties || in.Licenses;
  if (!any) return Fail(NewSyntaxError("one filter must be specified"));
  auto sort = ResolveSort(order, kPackageColumns);
  if (!sort) return Fail(sort.error());

  daos::packages::PackageSearchFilter out;
  out.NamePattern = in.Name;
  if (in.PackageTypeIn) {
    out.PackageTypeIn.emplace();
    for (const auto& t : *in.PackageTypeIn) out.PackageTypeIn->push_back(platform::strings::ToLowerAscii(t));
  }
  out.CreatedMin = in.CreatedMin;
  out.CreatedMax = in.CreatedMax;
  out.ModifiedMin = in.ModifiedMin;
  out.ModifiedMax = in.ModifiedMax;
  out.LatestVersionPattern = in.LatestVersion;
  out.VersionCountMin = in.VersionCountMin;
  out.VersionCountMax = in.VersionCountMax;
  if (in.Tags) out.Tags = ToDao(*in.Tags);
  if (in.Properties) out.Properties = ToDao(*in.Properties);
  if (in.Licenses) out.Licenses = ToDao(*in.Licenses);
  out.OrderByField = sort->column;
  out.OrderByDirection = sort->direction;
  out.Limit = limit;
  out.Offset = 0;
  return out;
}

Result<daos::versions::VersionSearchFilter> SearchVersionFilterToDao(const VersionSearchFilter& in,
                                                                    const std::optional<OrderByArgs>& order,
                                                                    std::int64_t limit) {
  daos::versions::VersionSearchFilter out;
  if (in.SizeMax) {
    auto n = ParseInt64(*in.SizeMax);
    if (!n) return Fail(NewSyntaxError("sizeMax is not valid", n.error()));
    out.SizeMax = *n;
  }
  if (in.SizeMin) {
    auto n = ParseInt64(*in.SizeMin);
    if (!n) return Fail(NewSyntaxError("sizeMin is not valid", n.error()));
    out.SizeMin = *n;
  }
  if (in.Licenses) {
    if (auto st = in.Licenses->Check(); !st) return Fail(NewSyntaxError("license filter is not valid", st.error()));
  }
  if (in.Vulnerabilities) {
    if (auto st = Check(*in.Vulnerabilities); !st) {
      return Fail(NewSyntaxError("vulnerabilities filter is not valid", st.error()));
    }
    static constexpr std::array<std::string_view, 6> kLevels = {"HIGH", "MEDIUM", "LOW", "INFO", "UNKNOWN", "SKIPPED"};
    out.Vulnerabilities.emplace();
    for (const auto& v : *in.Vulnerabilities) {
      auto it = std::find(kLevels.begin(), kLevels.end(), v.Level);
      if (it == kLevels.end()) return Fail(NewSyntaxError(fmt::format("vulnerability level '{}' is not valid", v.Level)));
      out.Vulnerabilities->push_back(
          {static_cast<daos::versions::VulnLevel>(it - kLevels.begin()), v.CountMin});
    }
  }
  if (in.Tags) {
    if (auto st = in.Tags->Check(); !st) return Fail(NewSyntaxError("tag filter is not valid", st.error()));
  }
  if (in.Properties) {
    if (auto st = Check(*in.Properties); !st) return Fail(NewSyntaxError("properties filter is not valid", st.error()));
  }
  const bool any = in.Name || in.CreatedMin || in.CreatedMax || in.SizeMin || in.SizeMax || in.Licenses || in.Tags ||
                   in.Properties || in.Vulnerabilities;
  if (!any) return Fail(NewSyntaxError("one filter must be specified"));
  auto sort = ResolveSort(order, kVersionColumns);
  if (!sort) return Fail(sort.error());

  out.NamePattern = in.Name;
  out.CreatedMin = in.CreatedMin;
  out.CreatedMax = in.CreatedMax;
  if (in.Licenses) out.Licenses = ToDao(*in.Licenses);
  if (in.Tags) out.Tags = ToDao(*in.Tags);
  if (in.Properties) out.Properties = ToDao(*in.Properties);
  out.OrderByField = sort->column;
  out.OrderByDirection = sort->direction;
  out.Limit = limit;
  out.Offset = 0;
  return out;
}

Result<daos::files::FileSearchFilter> SearchFileFilterToDao(const FileSearchFilter& in,
                                                           const std::optional<OrderByArgs>& order,
                                                           std::int64_t limit) {
  daos::files::FileSearchFilter out;
  if (in.SizeMax) {
    auto n = ParseInt64(*in.SizeMax);
    if (!n) return Fail(n.error());
    out.SizeMax = *n;
  }
  if (in.SizeMin) {
    auto n = ParseInt64(*in.SizeMin);
    if (!n) return Fail(n.error());
    out.SizeMin = *n;
  }
  const bool any = in.Name || in.SizeMin || in.SizeMax || in.Md5 || in.Sha1 || in.Sha256 || in.TargetArch ||
                   in.TargetDist || in.TargetCompiler || in.TargetCompilerVersion;
  if (!any) return Fail(Error("one filter must be specified"));
  auto sort = ResolveSort(order, kFileColumns);
  if (!sort) return Fail(sort.error());
  out.Name = in.Name;
  out.MD5 = in.Md5;
  out.SHA1 = in.Sha1;
  out.SHA256 = in.Sha256;
  out.Arch = in.TargetArch;
  out.Dist = in.TargetDist;
  out.Compiler = in.TargetCompiler;
  out.CompilerVersion = in.TargetCompilerVersion;
  out.OrderByField = sort->column;
  out.OrderByDirection = sort->direction;
  out.Limit = limit;
  out.Offset = 0;
  return out;
}

}  // namespace zv::metadata::graphql
