#include "metadata/services/packages/rules.h"

#include <chrono>
#include <limits>
#include <tuple>

namespace zv::metadata::services::packages {

Status JoinedChecks(const std::vector<std::string>& failed, const std::string& context) {
  if (failed.empty()) return Ok();
  std::string text;
  for (const auto& m : failed) text += (text.empty() ? "" : ",") + m;
  Error cause(text, ErrorKind::kInvalidArgument);
  if (context.empty()) return Fail(cause);
  return Fail(Error(context + ": " + text, ErrorKind::kInvalidArgument).WithCause(cause));
}

std::int64_t MaxFetches(const model::Config& config) {
  const auto n = config.PermissionFilter.MaximumCountFetches;
  return n > 0 ? n : 20;
}

DateTime NowUtc() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  DateTime t;
  t.unix_seconds = seconds.count();
  t.nanos = static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  t.offset_seconds = 0;
  return t;
}

bool Before(const DateTime& a, const DateTime& b) {
  return std::tie(a.unix_seconds, a.nanos) < std::tie(b.unix_seconds, b.nanos);
}

namespace {

// a + b held at the 64-bit bounds: the counts come from request bodies.
std::int64_t AddCounts(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t RepoDownloads(const model::version::Model& version) {
  std::int64_t sum = 0;
  if (!version.Repos) return sum;
  for (const auto& r : *version.Repos) {
    if (r != nullptr) sum = AddCounts(sum, r->DownloadCount);
  }
  return sum;
}

}  // namespace

std::shared_ptr<model::package::stat::Model> calcPackageStats(const model::package::Model& package) {
  std::int64_t sum = 0;
  if (package.Versions) {
    for (const auto& v : *package.Versions) {
      if (v == nullptr) continue;
      sum = AddCounts(sum, RepoDownloads(*v));
      if (v->Stats != nullptr) sum = AddCounts(sum, v->Stats->DownloadCount);
    }
  }
  if (sum == 0) return package.Stats;
  auto out = std::make_shared<model::package::stat::Model>();
  if (package.Stats != nullptr) *out = *package.Stats;
  out->DownloadCount = AddCounts(out->DownloadCount, sum);
  return out;
}

std::shared_ptr<model::version::stat::Model> calcVersionStats(const model::version::Model& version) {
  const std::int64_t sum = RepoDownloads(version);
  if (sum == 0) return version.Stats;
  auto out = std::make_shared<model::version::stat::Model>();
  out->DownloadCount = AddCounts(version.Stats != nullptr ? version.Stats->DownloadCount : 0, sum);
  return out;
}

void setVersionsCreatedModified(model::package::Model& package, const DateTime& now) {
  if (!package.Versions) return;
  for (const auto& v : *package.Versions) {
    if (v == nullptr) continue;
    v->Created = now;
    if (v->Modified.IsZero()) v->Modified = now;
  }
}

void setPackageModified(model::package::Model& package) {
  if (!package.Versions) return;
  for (const auto& v : *package.Versions) {
    if (v != nullptr && Before(package.Modified, v->Modified)) package.Modified = v->Modified;
  }
}

Status populateFieldsConsideringDbVersionsIfNeeded(model::package::Model& package,
                                                   const model::package::Model& source, bool was_semver,
                                                   const MaxModifiedFinder& find, const std::string& fail_text) {
  if (!was_semver || package.RespectsSemver) return Ok();
  auto latest = find();
  if (!latest) return Fail(Error(fail_text + ": " + latest.error().Text()).WithCause(latest.error()));
  if (*latest == nullptr) return Ok();
  if (package.Versions) {
    for (const auto& v : *package.Versions) {
      if (v != nullptr && v->Name == (*latest)->Name) return Ok();
    }
  }
  package.PopulateUnchangedFieldsFromLatestVersion(source, **latest);
  return Ok();
}

}  // namespace zv::metadata::services::packages
