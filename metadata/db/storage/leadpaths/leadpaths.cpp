#include "metadata/db/storage/leadpaths/leadpaths.h"

#include <map>
#include <set>
#include <utility>

#include "metadata/base/logger_bearer.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::leadpaths {
namespace {

// The full lead paths of one call, split and each kept once.
struct Wanted {
  std::set<std::pair<std::string, std::string>> pairs;  // (repository, lead path)
  std::vector<std::string> repo_names;
  std::vector<std::string> lead_paths;
};

class StatsStorageServiceImpl final : public StatsStorageService {
 public:
  StatsStorageServiceImpl(const AppContainer& container, std::shared_ptr<daos::versions::VersionsDao> versions,
                          std::shared_ptr<daos::repos::VersionReposDao> version_repos,
                          std::shared_ptr<daos::repos::ReposDao> repos)
      : versions_(std::move(versions)),
        version_repos_(std::move(version_repos)),
        repos_(std::move(repos)),
        log_(container.Logger()->GetLogger("stats_storage")) {}

  Result<std::vector<VersionIdentifier>> FindVersionIdentifiersForFullLeadPaths(
      const zv::Context& ctx, const std::vector<std::string>& full_lead_paths) override {
    auto wanted = Split(ctx, full_lead_paths);
    if (wanted.pairs.empty()) return std::vector<VersionIdentifier>{};

    auto repos = repos_->FindByName(ctx, wanted.repo_names);
    if (!repos) return Fail(repos.error());
    std::map<std::int64_t, std::string> names_by_id;
    for (const auto& [name, repo] : *repos) names_by_id.emplace(repo.Id, repo.Name);
    if (names_by_id.empty()) return std::vector<VersionIdentifier>{};

    auto links = version_repos_->FindByLeadPaths(ctx, wanted.lead_paths);
    if (!links) return Fail(links.error());
    // A link counts only under the repository its full lead path named.
    std::vector<std::pair<const model::records::MetadataVersionRepo*, const std::string*>> kept;
    std::vector<std::int64_t> version_ids;
    for (const auto& link : *links) {
      auto repo = names_by_id.find(link.RepoId);
      if (repo == names_by_id.end() || !link.LeadFilePath) continue;
      if (!wanted.pairs.contains({repo->second, *link.LeadFilePath})) continue;
      kept.emplace_back(&link, &repo->second);
      version_ids.push_back(link.VersionId);
    }
    if (kept.empty()) return std::vector<VersionIdentifier>{};

    auto versions = versions_->FindById(ctx, version_ids);
    if (!versions) return Fail(versions.error());
    std::vector<VersionIdentifier> out;
    out.reserve(kept.size());
    for (const auto& [link, repo_name] : kept) {
      auto version = versions->find(link->VersionId);
      // A link refers to a stored version; one deleted meanwhile counts
      // for nobody.
      if (version == versions->end()) continue;
      out.push_back({link->VersionId, version->second.PackageId, *repo_name + "/" + *link->LeadFilePath});
    }
    return out;
  }

 private:
  // Each full lead path cut at its first "/". A path without one, or one
  // already given, is skipped with a warning; an empty lead path can match
  // no link (those keep no lead hash) and is not looked up.
  Wanted Split(const zv::Context& ctx, const std::vector<std::string>& full_lead_paths) {
    Wanted out;
    std::set<std::string> repo_names, lead_paths;
    for (const auto& full : full_lead_paths) {
      auto slash = full.find('/');
      if (slash == std::string::npos) {
        log_->Warningfc(ctx, "Ignoring update of stats for %s", full);
        continue;
      }
      auto repo = full.substr(0, slash);
      auto lead = full.substr(slash + 1);
      if (lead.empty()) continue;
      if (!out.pairs.emplace(repo, lead).second) {
        log_->Warningfc(ctx, "Ignoring update of stats for %s", full);
        continue;
      }
      if (repo_names.insert(repo).second) out.repo_names.push_back(repo);
      if (lead_paths.insert(lead).second) out.lead_paths.push_back(lead);
    }
    return out;
  }

  std::shared_ptr<daos::versions::VersionsDao> versions_;
  std::shared_ptr<daos::repos::VersionReposDao> version_repos_;
  std::shared_ptr<daos::repos::ReposDao> repos_;
  std::shared_ptr<commons::log::Logger> log_;
};

}  // namespace

std::unique_ptr<StatsStorageService> NewStatsStorageService(const AppContainer& container,
                                                            std::shared_ptr<daos::versions::VersionsDao> versions,
                                                            std::shared_ptr<daos::repos::VersionReposDao> version_repos,
                                                            std::shared_ptr<daos::repos::ReposDao> repos) {
  return std::make_unique<StatsStorageServiceImpl>(container, std::move(versions), std::move(version_repos),
                                                   std::move(repos));
}

Result<std::vector<std::int64_t>> DeleteByRepoNameAndLeadPath(const zv::Context& ctx, daos::repos::ReposDao& repos,
                                                              daos::repos::VersionReposDao& version_repos,
                                                              commons::log::Logger& logger,
                                                              const std::string& repo_name,
                                                              const std::string& lead_path) {
  auto found = repos.FindByName(ctx, {repo_name});
  if (!found) {
    return Fail(zv::Errorf("delete repo failed, failed to find repo with name '%s': %w", repo_name, found.error()));
  }
  // Exactly that name: a database comparing names without letter case may
  // answer another repository.
  auto repo = found->find(repo_name);
  if (repo == found->end()) {
    logger.Debugfc(ctx, "Didn't find repo %v, skipping", repo_name);
    return std::vector<std::int64_t>{};
  }
  return version_repos.DeleteByRepoIdAndLeadPath(ctx, repo->second.Id, lead_path);
}

}  // namespace zv::metadata::db::storage::leadpaths
