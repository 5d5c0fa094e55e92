#include "accessclient/permissions_cache/acl.h"

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "platform/glob/ant_pattern.h"
#include "accessclient/traceid_appender/traceid_appender.h"
#include "accessclient/utils/changestream/changestream.h"
#include "accessclient/utils/grpcutils/grpcutils.h"

namespace zv::accessclient::permissions_cache {

namespace {

namespace perm = ::zv::api::access::permission;
using platform::glob::CompileAntPattern;
using platform::glob::CompiledPattern;
using platform::glob::Matches;
using caches::PermissionPtr;
using custom_data::DepotrixRepoType;
using utils::logger::Logger;

// One pattern as the checks use it: compiled, or why it does not compile.
struct Pattern {
  std::string text;
  std::shared_ptr<const CompiledPattern> compiled;
  std::optional<Error> error;
};

// Custom data parsed once per distinct text.
struct Parsed {
  bool usable = false;
  std::vector<Pattern> include, exclude;
  std::vector<std::string> repo_keys;
};

constexpr std::size_t kMaxParsed = 16384;

std::vector<Pattern> CompileAll(const std::vector<std::string>& texts) {
  std::vector<Pattern> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    Pattern p{t, nullptr, std::nullopt};
    if (auto c = CompileAntPattern(t)) {
      p.compiled = *c;
    } else {
      p.error = c.error();
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<ResourceType> TypeFromText(const std::string& text, bool fold) {
  std::string name = text;
  if (fold) {
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  ResourceType t;
  if (!perm::ResourceType_Parse(name, &t)) return std::nullopt;
  return t;
}

bool Lists(const std::map<std::string, std::vector<std::string>>& m, const std::string& name,
           const std::string& action) {
  auto it = m.find(name);
  if (it == m.end()) return false;
  for (const auto& a : it->second) {
    if (a == action) return true;
  }
  return false;
}

class AclImpl final : public Acl {
 public:
  AclImpl(std::shared_ptr<caches::PermissionsLoadingCache> permissions, std::shared_ptr<caches::UserLoadingCache> users,
          std::shared_ptr<caches::GroupLoadingCache> groups, std::shared_ptr<Logger> logger)
      : permissions_(std::move(permissions)),
        users_(std::move(users)),
        groups_(std::move(groups)),
        logger_(std::move(logger)) {}

  // Stops the change subscriber and waits for it.
  ~AclImpl() override {
    if (stop_subscriber_) stop_subscriber_();
    if (subscriber_.joinable()) subscriber_.join();
  }

  // Runs `run` on the list's own thread until `stop` makes it return.
  void StartSubscriber(std::function<void()> run, std::function<void()> stop) {
    stop_subscriber_ = std::move(stop);
    subscriber_ = std::thread(std::move(run));
  }

  Result<bool> CanDelete(const zv::Context& ctx, const std::string& user, const ResourceDetails& res, bool apply,
                         const Names& extra) override {
    return CanDoAction(ctx, user, res, "delete", apply, extra);
  }
  Result<bool> CanManageData(const zv::Context& ctx, const std::string& user, const ResourceDetails& res, bool apply,
                             const Names& extra) override {
    return CanDoAction(ctx, user, res, "manage_data", apply, extra);
  }
  Result<bool> CanRead(const zv::Context& ctx, const std::string& user, const ResourceDetails& res, bool apply,
                       const Names& extra) override {
    return CanDoAction(ctx, user, res, "r", apply, extra);
  }

  Result<bool> CanDoAction(const zv::Context& ctx, const std::string& user, const ResourceDetails& res,
                           const std::string& action, bool apply, const Names& extra) override {
    if (user.empty()) return Fail(zv::Error("userName cannot be empty"));
    if (res.Name.empty()) return Fail(zv::Error("repository cannot be empty"));
    if (res.Type != ResourceType::REPO && res.Type != ResourceType::BUILD &&
        res.Type != ResourceType::RELEASE_BUNDLE) {
      return Fail(zv::Error("resource type is not valid"));
    }
    auto eff = GetUserInfo(ctx, user, apply, extra);
    if (!eff) return Fail(LoadFailure(user));
    if (IsAdminUser(*eff)) return true;
    const Names groups = GroupNames(*eff);
    for (const auto& p : Relevant(ctx, user, apply, groups)) {
      auto type = TypeFromText(p->ResourceType, true);
      if (!type || *type != res.Type) continue;
      if (!Grants(*p, action, user, apply, groups)) continue;
      if (ResourceGranted(ctx, *p, res)) return true;
    }
    return false;
  }

  void CleanCache() override {
    users_->CleanUserCache();
    groups_->CleanGroupCache();
    permissions_->CleanPermissionCache();
  }

  std::vector<models::PermissionsResponse> GetEffectivePermissionsInfo(const zv::Context& ctx,
                                                                       const std::string& user, bool,
                                                                       const Names& extra) override {
    return Copies(permissions_->EffectivePermissions(ctx, user, extra));
  }

  std::vector<models::Group> GetGroupInfo(const zv::Context& ctx, const Names& names) override {
    std::vector<models::Group> out;
    for (const auto& g : groups_->Groups(ctx, names)) out.push_back(*g);
    return out;
  }

  Result<std::vector<models::PermissionsResponse>> GetPermissionsInfo(const zv::Context& ctx,
                                                                      const std::string& user, bool apply,
                                                                      const Names& extra) override {
    auto eff = GetUserInfo(ctx, user, apply, extra);
    if (!eff) return Fail(LoadFailure(user));
    return Copies(permissions_->Permissions(ctx, user, GroupNames(*eff)));
  }

  Result<std::map<std::string, std::string>> GetPermittedActions(const zv::Context& ctx, const std::string& user,
                                                                 bool apply, const Names& extra) override {
    auto eff = GetUserInfo(ctx, user, apply, extra);
    if (!eff) return Fail(LoadFailure(user));
    const Names groups = GroupNames(*eff);
    std::map<std::string, std::string> out;
    auto collect = [&](const std::map<std::string, std::vector<std::string>>& m, const std::string& name) {
      if (auto it = m.find(name); it != m.end()) {
        for (const auto& a : it->second) out[a] = a;
      }
    };
    for (const auto& p : Relevant(ctx, user, apply, groups)) {
      if (!p->Actions) continue;
      if (apply) collect(p->Actions->Users, user);
      for (const auto& g : groups) collect(p->Actions->Groups, g);
    }
    return out;
  }

  Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundleForAction(const zv::Context& ctx,
                                                                             const std::string& user,
                                                                             const std::string& action, bool apply,
                                                                             const Names& extra) override {
    return Permitted(ctx, user, &action, apply, extra);
  }

  Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundles(const zv::Context& ctx,
                                                                     const std::string& user, bool apply,
                                                                     const Names& extra) override {
    return Permitted(ctx, user, nullptr, apply, extra);
  }

  std::optional<models::UserResponse> GetUserInfo(const zv::Context& ctx, const std::string& user, bool apply,
                                                  const Names& extra) override {
    auto [cached, found] = users_->User(user);
    if (!found) return std::nullopt;
    auto additional = groups_->Groups(ctx, extra);
    models::UserResponse out;
    if (!cached) {
      out.UserName = user;
    } else {
      out = *cached;
      if (!apply) out.Groups.clear();
    }
    for (const auto& g : additional) out.Groups.push_back(*g);
    return out;
  }

  Result<bool> IsAdmin(const zv::Context& ctx, const std::string& user, bool apply, const Names& extra) override {
    auto eff = GetUserInfo(ctx, user, apply, extra);
    if (!eff) return Fail(LoadFailure(user));
    return IsAdminUser(*eff);
  }

 private:
  static zv::Error LoadFailure(const std::string& user) { return zv::Error("failed to load user: " + user); }

  static bool IsAdminUser(const models::UserResponse& u) {
    if (custom_data::HasAdminCustomData(u.CustomData)) return true;
    for (const auto& g : u.Groups) {
      if (custom_data::HasAdminCustomData(g.CustomData)) return true;
    }
    return false;
  }

  static Names GroupNames(const models::UserResponse& u) {
    Names out;
    out.reserve(u.Groups.size());
    for (const auto& g : u.Groups) out.push_back(g.GroupName);
    return out;
  }

  static std::vector<models::PermissionsResponse> Copies(const std::vector<PermissionPtr>& list) {
    std::vector<models::PermissionsResponse> out;
    out.reserve(list.size());
    for (const auto& p : list) out.push_back(*p);
    return out;
  }

  std::vector<PermissionPtr> Relevant(const zv::Context& ctx, const std::string& user, bool apply,
                                      const Names& groups) {
    return permissions_->Permissions(ctx, apply ? user : std::string(), groups);
  }

  // Entries of other users, and of groups the user is not in, never grant.
  static bool Grants(const models::PermissionsResponse& p, const std::string& action, const std::string& user,
                     bool apply, const Names& groups) {
    if (!p.Actions) return false;
    if (apply && Lists(p.Actions->Users, user, action)) return true;
    for (const auto& g : groups) {
      if (Lists(p.Actions->Groups, g, action)) return true;
    }
    return false;
  }

  std::shared_ptr<const Parsed> Parse(const zv::Context& ctx, const std::string& text) {
    {
      std::shared_lock lock(parsed_mu_);
      if (auto it = parsed_.find(text); it != parsed_.end()) {
        if (!it->second->usable) ParseWarning(ctx, text);
        return it->second;
      }
    }
    auto parsed = std::make_shared<Parsed>();
    if (auto data = custom_data::ParsePermissionCustomData(ctx, logger_, text)) {
      parsed->usable = true;
      parsed->include = CompileAll(data->IncludePattern);
      parsed->exclude = CompileAll(data->ExcludePattern);
      parsed->repo_keys = std::move(data->RepoKeys);
    }
    std::unique_lock lock(parsed_mu_);
    if (parsed_.size() >= kMaxParsed) parsed_.clear();
    parsed_.emplace(text, parsed);
    return parsed;
  }

  void ParseWarning(const zv::Context& ctx, const std::string& text) {
    logger_->Warnf(ctx, "[depo_utils] failed to parse user custom data: '%v'. Assuming no custom data.", text);
  }

  static bool AnyMatches(const std::vector<Pattern>& patterns, const std::string& path) {
    for (const auto& p : patterns) {
      if (p.compiled && Matches(*p.compiled, path)) return true;
    }
    return false;
  }

  static bool KeysMatch(const std::vector<std::string>& keys, const ResourceDetails& res) {
    if (keys.empty()) return false;
    const std::string& first = keys.front();
    if (first == "ANY") return true;
    if (first == "ANY LOCAL" && res.RepoType == DepotrixRepoType::LOCAL) return true;
    if (first == "ANY REMOTE" && res.RepoType == DepotrixRepoType::REMOTE) return true;
    static constexpr std::string_view kCache = "-cache";
    std::string alt;
    if (!res.Name.empty()) {
      alt = res.Name.ends_with(kCache) ? res.Name.substr(0, res.Name.size() - kCache.size()) : res.Name + "-cache";
    }
    for (const auto& k : keys) {
      if (k == res.Name || k == alt) return true;
    }
    return false;
  }

  // A pattern that does not compile makes its permission grant nothing: a
  // broken exclude pattern must not open what it was meant to close.
  bool AnyBroken(const zv::Context& ctx, const Parsed& parsed, const ResourceDetails& res) {
    const std::string path = res.Paths.empty() ? std::string() : res.Paths.front();
    bool broken = false;
    for (const auto* list : {&parsed.exclude, &parsed.include}) {
      for (const auto& p : *list) {
        if (!p.error) continue;
        logger_->Errorf(ctx, "Error on matching Ant pattern %s on string %s: %v", p.text, path, *p.error);
        broken = true;
      }
    }
    return broken;
  }

  bool ResourceGranted(const zv::Context& ctx, const models::PermissionsResponse& p, const ResourceDetails& res) {
    auto parsed = Parse(ctx, p.CustomData);
    if (!parsed->usable) return false;
    if (AnyBroken(ctx, *parsed, res)) return false;
    if (res.Type == ResourceType::REPO) {
      if (!KeysMatch(parsed->repo_keys, res)) return false;
      if (res.Paths.empty()) return true;
    }
    for (const auto& path : res.Paths) {
      if (AnyMatches(parsed->exclude, path)) continue;
      if (AnyMatches(parsed->include, path)) return true;
    }
    return false;
  }

  Result<PermittedResources> Permitted(const zv::Context& ctx, const std::string& user, const std::string* action,
                                       bool apply, const Names& extra) {
    auto eff = GetUserInfo(ctx, user, apply, extra);
    if (!eff) return Fail(LoadFailure(user));
    const Names groups = GroupNames(*eff);
    PermittedResources out;
    for (const auto& p : Relevant(ctx, user, apply, groups)) {
      auto parsed = Parse(ctx, p->CustomData);
      if (!parsed->usable) continue;
      std::optional<ResourceType> type;
      if (action) {
        if (!Grants(*p, *action, user, apply, groups)) continue;
        type = TypeFromText(p->ResourceType, false);
        if (!type) continue;
      } else {
        type = TypeFromText(p->ResourceType, true);
        if (!type) {
          logger_->Errorf(ctx, "failed to parse resource type '%v'. skipping permission custom data parsing",
                          p->ResourceType);
          continue;
        }
      }
      std::vector<std::string>* dest = *type == ResourceType::REPO             ? &out.Repos
                                       : *type == ResourceType::BUILD          ? &out.Builds
                                       : *type == ResourceType::RELEASE_BUNDLE ? &out.ReleaseBundles
                                                                               : nullptr;
      if (dest) dest->insert(dest->end(), parsed->repo_keys.begin(), parsed->repo_keys.end());
    }
    return out;
  }

  std::shared_ptr<caches::PermissionsLoadingCache> permissions_;
  std::shared_ptr<caches::UserLoadingCache> users_;
  std::shared_ptr<caches::GroupLoadingCache> groups_;
  std::shared_ptr<Logger> logger_;
  std::shared_mutex parsed_mu_;
  std::unordered_map<std::string, std::shared_ptr<const Parsed>> parsed_;  // guarded by parsed_mu_
  std::function<void()> stop_subscriber_;
  std::thread subscriber_;
};

// How long entries are answered while no change stream is open: nobody
// would tell the caches about a revoked permission meanwhile.
constexpr std::chrono::seconds kOfflineMaxAge{10};

using ClientMaker = std::function<Result<std::unique_ptr<perm::PermissionResourceClient>>()>;

// The subscriber owns what it touches; it runs on the list's thread until
// `init_ctx` ends.
struct Subscriber {
  zv::Context init_ctx;
  std::shared_ptr<caches::UserLoadingCache> users;
  std::shared_ptr<caches::GroupLoadingCache> groups;
  std::shared_ptr<caches::PermissionsLoadingCache> permissions;
  ClientMaker make_client;
  std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer;
  std::shared_ptr<Logger> logger;
  std::chrono::nanoseconds cycle;

  void EmptyAll() const {
    users->CleanUserCache();
    groups->CleanGroupCache();
    permissions->CleanPermissionCache();
  }

  void LimitAge(std::chrono::steady_clock::time_point stored_before) const {
    users->LimitAge(kOfflineMaxAge, stored_before);
    groups->LimitAge(kOfflineMaxAge, stored_before);
    permissions->LimitAge(kOfflineMaxAge, stored_before);
  }

  void Run() {
    namespace gu = utils::grpcutils;
    namespace cs = utils::changestream;
    const zv::Context& ctx = init_ctx;
    cs::ChangeStream<perm::AffectedEntitiesResponse> stream;
    stream.backoff_label = "permission cache invalidation";
    stream.stream_name = "permissions cache invalidation";
    stream.cycle = cycle;
    stream.on_down = [this] { LimitAge(std::chrono::steady_clock::time_point::max()); };
    stream.connect = [this] { return Connect(); };
    stream.on_open_failed = [this, &ctx](const zv::Error& err) {
      logger->Errorf(ctx, "failed to subscribe to cache invalidation. Retrying. err: %+v", err);
    };
    // Whatever was loaded while no stream was open may have missed a
    // notice: it stays bounded; what is loaded from now on is not.
    stream.on_live = [this] { LimitAge(std::chrono::steady_clock::now()); };
    stream.on_message = [this, &ctx](const perm::AffectedEntitiesResponse& msg) {
      logger->Debugf(ctx, "On permissions affected - received message: %v", msg);
      Apply(msg);
    };
    stream.on_context_done = [this, &ctx] {
      logger->Warnf(ctx,
                    "affected permissions stream stopped gracefully (init context) - if not resubscribed immediate "
                    "cache invalidation will not work without restart");
    };
    stream.on_ended = [this, &ctx](const grpc::Status& st) {
      logger->Debugf(ctx, "On permissions affected - received message: %v", std::string());
      logger->Debugf(ctx, "On permissions affected - received error: %v", gu::StatusToError(st));
      return true;
    };
    stream.on_resubscribe = [this, &ctx] {
      logger->Debugf(ctx, "Clearing permission caches and attempting to resubscribe to invalidation events");
      EmptyAll();
    };
    cs::RunChangeStream(ctx, logger, stream);
  }

  std::optional<utils::changestream::StreamCall<perm::AffectedEntitiesResponse>> Connect() {
    const zv::Context& ctx = init_ctx;
    auto client = make_client();
    if (!client) {
      logger->Errorf(ctx, "failed to get grpc permissions client. Retrying. err: %+v", client.error());
      return std::nullopt;
    }
    auto grpc = producer->GetOrCreateGrpcClient();
    if (!grpc) {
      logger->Errorf(ctx, "failed to get grpc permissions client. Retrying. err: %+v", grpc.error());
      return std::nullopt;
    }
    // The end of `init_ctx` cancels the stream, not its call context.
    std::shared_ptr<perm::PermissionResourceClient> stub = std::move(*client);
    return utils::changestream::MakeStreamCall<perm::AffectedEntitiesResponse>(
        std::shared_ptr<traceid_appender::CallContext>((*grpc)->NewCallContext(zv::Context::Background())),
        [stub](grpc::ClientContext* c) {
          return stub->OnPermissionsAffected(c, perm::OnPermissionsAffectedRequest());
        });
  }

  void Apply(const perm::AffectedEntitiesResponse& msg) const {
    // A full invalidation means every cached entry may be stale, whatever
    // names the notice carries.
    if (msg.type() == perm::AffectedEntitiesType::FULL_INVALIDATION) {
      EmptyAll();
      return;
    }
    Names user_names(msg.user_names().begin(), msg.user_names().end());
    Names group_names(msg.group_names().begin(), msg.group_names().end());
    for (const auto& u : user_names) users->DeleteUser(u);
    for (const auto& g : group_names) groups->DeleteGroup(g);
    permissions->DeletePermission(user_names, group_names);
  }
};

}  // namespace

std::shared_ptr<Acl> NewAclByLoaders(const zv::Context& ctx, caches::LoadUser load_user,
                                     caches::LoadGroups load_groups, caches::LoadPermissions load_permissions,
                                     std::shared_ptr<grpc_client::AccessGrpcClientProducer> grpc_client_producer,
                                     PermissionResourceClientProducer permission_client_producer,
                                     std::chrono::nanoseconds duration, std::shared_ptr<utils::logger::Logger> logger,
                                     std::chrono::nanoseconds resubscribe_cycle) {
  logger = utils::logger::OrDefault(std::move(logger));
  if (duration.count() < 0) duration = std::chrono::seconds(300);
  auto permissions = caches::NewPermissionsLoadingCache(ctx, std::move(load_permissions), duration, logger);
  auto users = caches::NewUsersLoadingCache(ctx, std::move(load_user), duration, logger);
  auto groups = caches::NewGroupsLoadingCache(ctx, std::move(load_groups), duration, logger);
  if (!permissions || !users || !groups) return nullptr;

  if (resubscribe_cycle.count() == 0) resubscribe_cycle = std::chrono::seconds(300);
  ClientMaker make_client = [grpc_client_producer, permission_client_producer]()
      -> Result<std::unique_ptr<perm::PermissionResourceClient>> {
    if (!grpc_client_producer) return Fail(zv::Error("no gRPC client producer"));
    auto client = grpc_client_producer->GetOrCreateGrpcClient();
    if (!client) return Fail(client.error());
    return permission_client_producer((*client)->GetConnection());
  };
  // The subscriber ends with `ctx` or with the list, whichever comes first.
  auto [sub_ctx, stop] = zv::WithCancel(ctx);
  auto sub = std::make_shared<Subscriber>(Subscriber{sub_ctx, users, groups, permissions, std::move(make_client),
                                                     grpc_client_producer, logger, resubscribe_cycle});
  auto acl = std::make_shared<AclImpl>(permissions, users, groups, logger);
  acl->StartSubscriber([sub] { sub->Run(); }, stop);
  return acl;
}

}  // namespace zv::accessclient::permissions_cache
